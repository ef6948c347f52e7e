#include "engine/library/expressions/flatexpression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/library/expressions/expression_builders.h"

namespace kelpar {
namespace {

using namespace exptest;
using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The integer constant 5, text "5": 103 bytes.
const Bytes kConstant5 = {
    0x01, 0x00, 0x00, 0x00, '5',                          // Text
    0x01, 0x00, 0x00, 0x00, 0x05,                         // TokenClass: constant
    0x01, 0x00, 0x00, 0x00, 0x00,                         // Operator
    0x01, 0x00, 0x00, 0x00, 0x00,                         // OptimizeLevel
    0x00, 0x00, 0x00, 0x00,                               // ColumnName: empty
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00,                   // FieldNo
    0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,       // DataSize 4
    0x04, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,       // Value 5
    0x01, 0x00, 0x00, 0x00, 0x00,                         // IsNull
    0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,       // PrefixLength
    0x01, 0x00, 0x00, 0x00, 0x00,                         // CaseInsensitive
    0x01, 0x00, 0x00, 0x00, 0x06,                         // DataType: 32-bit integer
    0x01, 0x00, 0x00, 0x00, 0x00,                         // SubType
    0x01, 0x00, 0x00, 0x00, 0x00,                         // Scale
    0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,       // Left: none
    0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,       // Right: none
    0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,       // Third: none
};

// The tail of a record from IsNull on, for a node that is not NULL, with no
// prefix or case option: DataType, SubType and Scale given, then the offsets.
Bytes Tail(uint8_t type, uint32_t left, uint32_t right, uint32_t third) {
    auto le = [](uint32_t v) {
        return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    };
    return Cat({{0x01, 0, 0, 0, 0x00},
                {0x04, 0, 0, 0, 0, 0, 0, 0},
                {0x01, 0, 0, 0, 0x00},
                {0x01, 0, 0, 0, type},
                {0x01, 0, 0, 0, 0x00},
                {0x01, 0, 0, 0, 0x00},
                {0x04, 0, 0, 0}, le(left),
                {0x04, 0, 0, 0}, le(right),
                {0x04, 0, 0, 0}, le(third)});
}

class FlatForm : public PoolBalanceTest {};

TEST_F(FlatForm, IntegerConstant) {
    TExpToken* five = IntConstant(5);
    Bytes flat;
    EXPECT_EQ(FlattenExpression(five, flat), 103);
    EXPECT_EQ(flat, kConstant5);
    EXPECT_EQ(five->FlatPosition, 103);  // the write position ended after the record
    FreeExpression(five);
}

TEST_F(FlatForm, ColumnEqualsConstant) {
    TExpToken* tree = Equals(Column("a", kFieldTypeInteger, 1), IntConstant(5));
    tree->Left->Value[0] = 0x33;  // a column's value bytes are sent as they stand
    const Bytes equalsRecord = Cat({
        {0x01, 0, 0, 0, '='},
        {0x01, 0, 0, 0, 0x02},                 // binary
        {0x01, 0, 0, 0, 0x03},                 // =
        {0x01, 0, 0, 0, 0x00},
        {0x00, 0, 0, 0},
        {0x02, 0, 0, 0, 0x00, 0x00},
        {0x04, 0, 0, 0, 0x02, 0, 0, 0},        // DataSize 2
        {0x02, 0, 0, 0, 0x00, 0x00},           // boolean result, not yet computed
        Tail(4, 101, 205, 0),
    });
    const Bytes columnRecord = Cat({
        {0x01, 0, 0, 0, 'a'},
        {0x01, 0, 0, 0, 0x04},                 // column
        {0x01, 0, 0, 0, 0x00},
        {0x01, 0, 0, 0, 0x00},
        {0x01, 0, 0, 0, 'a'},
        {0x02, 0, 0, 0, 0x01, 0x00},           // FieldNo 1
        {0x04, 0, 0, 0, 0x04, 0, 0, 0},
        {0x04, 0, 0, 0, 0x33, 0, 0, 0},
        Tail(6, 0, 0, 0),
    });
    ASSERT_EQ(equalsRecord.size(), 101u);
    ASSERT_EQ(columnRecord.size(), 104u);

    Bytes flat;
    EXPECT_EQ(FlattenExpression(tree, flat), 308);
    EXPECT_EQ(flat, Cat({equalsRecord, columnRecord, kConstant5}));
    EXPECT_EQ(tree->LeftOffset, 101);
    EXPECT_EQ(tree->RightOffset, 205);
    EXPECT_EQ(tree->ThirdOffset, 0);

    // Written again, the form is the same: stale work fields do not leak in.
    tree->Left->LeftOffset = 555;
    Bytes again;
    EXPECT_EQ(FlattenExpression(tree, again), 308);
    EXPECT_EQ(again, flat);
    FreeExpression(tree);
}

TEST_F(FlatForm, ThreeOperandNode) {
    // IF(c THEN 1 ELSE 2): the only node with a Third operand.
    TExpToken* tree = MakeNode(TExpTokenClass::Function, TExpOperator::If, "IF",
                               Column("c", kFieldTypeBoolean, 2), IntConstant(1), IntConstant(2));
    tree->DataType = kFieldTypeInteger;
    tree->SetDataSize(4);
    tree->OptimizeLevel = 1;
    const Bytes ifRecord = Cat({
        {0x02, 0, 0, 0, 'I', 'F'},
        {0x01, 0, 0, 0, 0x0A},                 // function
        {0x01, 0, 0, 0, 0x3F},                 // IF
        {0x01, 0, 0, 0, 0x01},                 // partly optimised
        {0x00, 0, 0, 0},
        {0x02, 0, 0, 0, 0x00, 0x00},
        {0x04, 0, 0, 0, 0x04, 0, 0, 0},
        {0x04, 0, 0, 0, 0, 0, 0, 0},
        Tail(6, 104, 206, 309),
    });
    const Bytes columnRecord = Cat({
        {0x01, 0, 0, 0, 'c'},
        {0x01, 0, 0, 0, 0x04},
        {0x01, 0, 0, 0, 0x00},
        {0x01, 0, 0, 0, 0x00},
        {0x01, 0, 0, 0, 'c'},
        {0x02, 0, 0, 0, 0x02, 0x00},
        {0x04, 0, 0, 0, 0x02, 0, 0, 0},
        {0x02, 0, 0, 0, 0, 0},
        Tail(4, 0, 0, 0),
    });
    const Bytes one = Cat({{0x01, 0, 0, 0, '1'}, {0x01, 0, 0, 0, 0x05}, {0x01, 0, 0, 0, 0},
                           {0x01, 0, 0, 0, 0}, {0, 0, 0, 0}, {0x02, 0, 0, 0, 0, 0},
                           {0x04, 0, 0, 0, 0x04, 0, 0, 0}, {0x04, 0, 0, 0, 0x01, 0, 0, 0},
                           Tail(6, 0, 0, 0)});
    Bytes two = one;
    two[4] = '2';
    two[42] = 0x02;  // the value byte
    ASSERT_EQ(ifRecord.size(), 104u);
    ASSERT_EQ(columnRecord.size(), 102u);

    Bytes flat;
    EXPECT_EQ(FlattenExpression(tree, flat), 412);
    EXPECT_EQ(flat, Cat({ifRecord, columnRecord, one, two}));
    FreeExpression(tree);
}

TEST_F(FlatForm, ValueLongerThanTheFirstBufferStep) {
    const std::string text(300, 'x');
    TExpToken* tree = StringConstant(text);
    ASSERT_EQ(tree->DataSize, 301);
    ASSERT_EQ(tree->ValueCapacity(), 512);
    Bytes expected = Cat({{0x2E, 0x01, 0, 0}});  // Text: 302 characters with the quotes
    expected.push_back('\'');
    expected.insert(expected.end(), text.begin(), text.end());
    expected.push_back('\'');
    expected = Cat({expected,
                    {0x01, 0, 0, 0, 0x05},
                    {0x01, 0, 0, 0, 0x00},
                    {0x01, 0, 0, 0, 0x00},
                    {0x00, 0, 0, 0},
                    {0x02, 0, 0, 0, 0, 0},
                    {0x04, 0, 0, 0, 0x2D, 0x01, 0, 0},   // DataSize 301
                    {0x2D, 0x01, 0, 0}});
    expected.insert(expected.end(), text.begin(), text.end());
    expected.push_back(0);  // the terminator, and nothing of the rest of the buffer
    expected = Cat({expected, Tail(1, 0, 0, 0)});
    ASSERT_EQ(expected.size(), 98u + 302 + 301);

    Bytes flat;
    EXPECT_EQ(FlattenExpression(tree, flat), 701);
    EXPECT_EQ(flat, expected);
    FreeExpression(tree);
}

TEST_F(FlatForm, InconsistentNodesNeverReadOutsideTheirBuffers) {
    // A DataSize beyond the value buffer sends zeros past the buffer; a name
    // beyond its 255 characters is sent as its field would hold it.
    TExpToken* node = IntConstant(7);
    node->SetCapacity(0);
    node->DataSize = 40;
    node->ColumnName = std::string(300, 'n');
    Bytes flat;
    const int32_t size = FlattenExpression(node, flat);
    EXPECT_EQ(size, 98 + 1 + 255 + 40);
    const size_t nameItem = 5 + 5 + 5 + 5;
    EXPECT_EQ(flat[nameItem], 0xFF);  // 255
    const size_t valueItem = nameItem + 4 + 255 + 6 + 8;
    EXPECT_EQ(flat[valueItem], 40);
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ(flat[valueItem + 4 + i], 0);
    FreeExpression(node);
}

}  // namespace
}  // namespace kelpar
