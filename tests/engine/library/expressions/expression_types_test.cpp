// The type rules as tables: every pair the tables list is accepted with its
// result type, and every other pair of types is refused.
#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "engine/library/expressions/expression_types.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar {
namespace {

// A type with its subtype; memo is BLOB 22, other BLOBs are BLOB 23.
struct Typed {
    uint8_t type;
    uint8_t subType;
};

// The types checked: each listed code with subtype 0, plus the two BLOB subtypes, 18 entries in
// all, built once and kept.
const std::vector<Typed>& AllTypes() {
    static const std::vector<Typed> types = [] {
        std::vector<Typed> out;
        for (uint8_t t : {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 18}) out.push_back({t, 0});
        out.push_back({kFieldTypeBlob, kSubTypeMemo});
        out.push_back({kFieldTypeBlob, kSubTypeBinary});
        return out;
    }();
    return types;
}

constexpr Typed kMemo{kFieldTypeBlob, kSubTypeMemo};

// Packs type and subtype into one map key. Since the subtype is a byte, no two pairs collide; type
// 1 with subtype 0 gives 256.
int Key(Typed t) { return t.type * 256 + t.subType; }

// left -> right -> result type
using Table = std::map<int, std::map<int, uint8_t>>;

// Checks all 18 × 18 = 324 ordered pairs. A pair must be allowed exactly when the table lists it,
// and for a listed pair the result type must match; unlisted pairs are not asked for a result.
void ExpectTable(TExpOperator op, const Table& table) {
    for (Typed l : AllTypes()) {
        for (Typed r : AllTypes()) {
            const auto row = table.find(Key(l));
            const bool listed = row != table.end() && row->second.count(Key(r));
            EXPECT_EQ(BinaryOperandsAllowed(op, l.type, l.subType, r.type, r.subType), listed)
                << "operator " << int(op) << " left " << int(l.type) << "/" << int(l.subType)
                << " right " << int(r.type) << "/" << int(r.subType);
            if (listed) {
                // BinaryResultType is given types only, so the subtype part of the key matters
                // only for the allowed check.
                EXPECT_EQ(BinaryResultType(op, l.type, r.type), row->second.at(Key(r)))
                    << "operator " << int(op) << " left " << int(l.type) << " right " << int(r.type);
            }
        }
    }
}

// Numeric type codes. kInteger is the subset that also pairs with the types 2, 10 and 11 under +
// and -.
const std::vector<Typed> kNumeric = {{5, 0}, {6, 0}, {7, 0}, {8, 0}, {12, 0}, {18, 0}};
const std::vector<Typed> kInteger = {{5, 0}, {6, 0}, {12, 0}, {18, 0}};

// Lists each right type with the given result; a later Put for the same pair overwrites the
// earlier one.
void Put(Table& table, Typed l, const std::vector<Typed>& rights, uint8_t result) {
    for (Typed r : rights) table[Key(l)][Key(r)] = result;
}

// Numeric pairs under -, * (and + without the date forms).
void PutNumeric(Table& table) {
    // Among 5, 6 and 12 the result is 6; against 18, 7 or 8 the result is that other type.
    for (uint8_t l : {5, 6, 12}) {
        Put(table, {l, 0}, {{5, 0}, {6, 0}, {12, 0}}, 6);
        Put(table, {l, 0}, {{18, 0}}, 18);
        Put(table, {l, 0}, {{7, 0}}, 7);
        Put(table, {l, 0}, {{8, 0}}, 8);
    }
    Put(table, {18, 0}, kInteger, 18);
    Put(table, {18, 0}, {{7, 0}}, 7);
    Put(table, {18, 0}, {{8, 0}}, 8);
    // On either side, 7 wins against every numeric type, and 8 wins against everything except 7.
    Put(table, {7, 0}, kNumeric, 7);
    Put(table, {8, 0}, {{7, 0}}, 7);
    Put(table, {8, 0}, {{5, 0}, {6, 0}, {8, 0}, {12, 0}, {18, 0}}, 8);
}

TEST(ExpressionTypes, Equality) {
    Table table;
    const Typed null{0, 0};
    const std::vector<Typed> text = {{1, 0}, kMemo};
    for (Typed l : text) {
        Put(table, l, text, 4);
        // Text compares with text and with NULL, type 0. NULL is listed only as a right operand,
        // so NULL on the left is refused.
        Put(table, l, {null}, 4);
    }
    // Types 2 and 11 compare with each other, while 4, 9 and 10 each compare only with themselves;
    // all of them also take NULL on the right.
    for (uint8_t l : {2, 11}) Put(table, {l, 0}, {null, {2, 0}, {11, 0}}, 4);
    for (uint8_t l : {4, 9, 10}) Put(table, {l, 0}, {null, {l, 0}}, 4);
    // A binary BLOB compares only with NULL, while the memo counts as text.
    Put(table, {kFieldTypeBlob, kSubTypeBinary}, {null}, 4);
    for (Typed l : kNumeric) {
        Put(table, l, kNumeric, 4);
        Put(table, l, {null}, 4);
    }
    ExpectTable(TExpOperator::Equal, table);
    ExpectTable(TExpOperator::NotEqual, table);
}

TEST(ExpressionTypes, Ordering) {
    Table table;
    const std::vector<Typed> text = {{1, 0}, kMemo};
    // Ordering has no NULL pairs and no pairs for 4 or 9, which equality allows.
    for (Typed l : text) Put(table, l, text, 4);
    for (uint8_t l : {2, 11}) Put(table, {l, 0}, {{2, 0}, {11, 0}}, 4);
    Put(table, {10, 0}, {{10, 0}}, 4);
    for (Typed l : kNumeric) Put(table, l, kNumeric, 4);
    for (TExpOperator op : {TExpOperator::Greater, TExpOperator::Less, TExpOperator::GreaterEqual,
                            TExpOperator::LessEqual})
        ExpectTable(op, table);
}

TEST(ExpressionTypes, AndOr) {
    Table table;
    // AND and OR take type 4 on both sides and nothing else.
    Put(table, {4, 0}, {{4, 0}}, 4);
    ExpectTable(TExpOperator::And, table);
    ExpectTable(TExpOperator::Or, table);
}

TEST(ExpressionTypes, Addition) {
    Table table;
    PutNumeric(table);
    // Text plus text stays 1, while a memo on either side makes the result 3.
    Put(table, {1, 0}, {{1, 0}}, 1);
    Put(table, {1, 0}, {kMemo}, 3);
    Put(table, kMemo, {{1, 0}, kMemo}, 3);
    // Adding an integer type to 2, 10 or 11, in either order, keeps that type.
    for (uint8_t d : {2, 10, 11}) Put(table, {d, 0}, kInteger, d);
    for (Typed l : kInteger) {
        for (uint8_t d : {2, 10, 11}) Put(table, l, {{d, 0}}, d);
    }
    ExpectTable(TExpOperator::Add, table);
}

TEST(ExpressionTypes, Subtraction) {
    Table table;
    PutNumeric(table);
    // Two 2s or two 10s subtract to 6, and 11 minus 2 or 10 also gives 6, but 11 minus 11 gives 7.
    // Subtracting an integer type keeps the left type, and an integer type minus any of these is
    // refused.
    Put(table, {2, 0}, {{2, 0}}, 6);
    Put(table, {2, 0}, kInteger, 2);
    Put(table, {10, 0}, {{10, 0}}, 6);
    Put(table, {10, 0}, kInteger, 10);
    Put(table, {11, 0}, {{2, 0}, {10, 0}}, 6);
    Put(table, {11, 0}, {{11, 0}}, 7);
    Put(table, {11, 0}, kInteger, 11);
    ExpectTable(TExpOperator::Subtract, table);
}

TEST(ExpressionTypes, MultiplicationAndDivision) {
    Table multiply;
    PutNumeric(multiply);
    ExpectTable(TExpOperator::Multiply, multiply);
    Table divide;
    for (Typed l : kNumeric) {
        for (Typed r : kNumeric) {
            // Only 8 without a 7 keeps 8. For example, 8 / 5 gives 8, 8 / 7 gives 7 and 5 / 6
            // gives 7.
            const bool bcd = (l.type == 8 && r.type != 7) || (r.type == 8 && l.type != 7);
            divide[Key(l)][Key(r)] = bcd ? 8 : 7;
        }
    }
    ExpectTable(TExpOperator::Divide, divide);
}

TEST(ExpressionTypes, UnaryOperators) {
    for (Typed t : AllTypes()) {
        const uint8_t type = t.type;
        const bool minus = type == 2 || type == 5 || type == 6 || type == 7 || type == 8 ||
                           type == 10 || type == 11 || type == 18;
        EXPECT_EQ(UnaryOperandAllowed(TExpOperator::Negate, type), minus) << int(type);
        EXPECT_EQ(UnaryOperandAllowed(TExpOperator::Plus, type), minus || type == 12) << int(type);
        for (TExpOperator op : {TExpOperator::Not, TExpOperator::IsNull, TExpOperator::IsNotNull})
            EXPECT_EQ(UnaryOperandAllowed(op, type), type == 4) << int(type);
    }
    EXPECT_EQ(UnaryResultType(TExpOperator::Not, 4), 4);
    EXPECT_EQ(UnaryResultType(TExpOperator::Negate, 8), 8);
    // The money subtype survives a sign change but not an IS NULL test.
    EXPECT_EQ(UnaryResultSubtype(TExpOperator::Negate, kSubTypeMoney), kSubTypeMoney);
    EXPECT_EQ(UnaryResultSubtype(TExpOperator::IsNull, kSubTypeMoney), 0);
}

TEST(ExpressionTypes, ResultSubtypes) {
    struct Case {
        TExpOperator op;
        Typed left;
        Typed right;
        uint8_t subType;
    };
    const Typed money{7, kSubTypeMoney};
    // Money keeps its subtype on either side of +, on the right of * and on the left of - and /.
    // On the right of - or / it is lost, and a comparison never carries it.
    const Case cases[] = {
        {TExpOperator::Add, kMemo, {1, 0}, kSubTypeMemo},
        {TExpOperator::Add, {1, 0}, kMemo, kSubTypeMemo},
        {TExpOperator::Add, {1, 0}, {1, 0}, 0},
        {TExpOperator::Add, money, {6, 0}, kSubTypeMoney},
        {TExpOperator::Add, {6, 0}, money, kSubTypeMoney},
        {TExpOperator::Multiply, {8, 0}, money, kSubTypeMoney},
        {TExpOperator::Multiply, money, money, kSubTypeMoney},
        {TExpOperator::Subtract, money, {6, 0}, kSubTypeMoney},
        {TExpOperator::Subtract, {6, 0}, money, 0},
        {TExpOperator::Divide, money, {7, 0}, kSubTypeMoney},
        {TExpOperator::Divide, {7, 0}, money, 0},
        {TExpOperator::Equal, money, money, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BinaryResultSubtype(c.op, c.left.type, c.left.subType, c.right.type, c.right.subType),
                  c.subType)
            << int(c.op) << " " << int(c.left.type) << " " << int(c.right.type);
    }
}

TEST(ExpressionTypes, Sizes) {
    // 3 and 4 give 6, one less than their sum.
    EXPECT_EQ(ConcatenatedSize(3, 4), 6);
    // 600 exceeds the limit, so the result is capped. The cap also holds for two INT32_MAX sizes,
    // whose sum would not fit in int32_t.
    EXPECT_EQ(ConcatenatedSize(300, 300), kMaxTextResultSize);
    EXPECT_EQ(ConcatenatedSize(INT32_MAX, INT32_MAX), kMaxTextResultSize);
    EXPECT_EQ(ResultTypeSize(kFieldTypeBCD), 34);
    // A string type has no fixed result size and gets 0.
    EXPECT_EQ(ResultTypeSize(kFieldTypeString), 0);
}

}  // namespace
}  // namespace kelpar
