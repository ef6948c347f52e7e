// The operator kernels through the evaluator: NULL rules of every operator,
// integer, float and BCD arithmetic at the edges, date and time arithmetic,
// comparisons across types, LIKE and the conversion of constants.
#include "engine/library/expressions/expoperators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "engine/library/collation/collation.h"
#include "engine/library/values/datetime.h"
#include "engine/library/expressions/evaluator_builders.h"
#include "platform/convert_error.h"
#include "platform/math_error.h"

namespace kelpar {
namespace {

using namespace exptest;
using Op = TExpOperator;

constexpr uint8_t kInt = kFieldTypeInteger;
constexpr uint8_t kBool = kFieldTypeBoolean;

// Field numbers of the record used by the NULL table.
constexpr int16_t kNullInt = 1;
constexpr int16_t kNullText = 2;
constexpr int16_t kNullBool = 3;
// Five is the one field of the NULL record that holds a value (5, set in NullRecord), so it is the
// non-NULL side in the table's mixed comparisons.
constexpr int16_t kFive = 4;
constexpr int16_t kNullBcd = 5;
constexpr int16_t kNullDate = 6;

// Each helper builds a fresh column token on every call, so each lambda in the table gets its own
// tree. The field number ties the column to the matching slot that NullRecord fills.
TExpToken* NullInt() { return TypedColumn("NullInt", kInt, kNullInt); }
TExpToken* NullText() { return TypedColumn("NullText", kFieldTypeString, kNullText, 21); }
TExpToken* NullBool() { return TypedColumn("NullBool", kBool, kNullBool); }
TExpToken* Five() { return TypedColumn("Five", kInt, kFive); }
TExpToken* NullBcd() { return TypedColumn("NullBcd", kFieldTypeBCD, kNullBcd, 34, 2); }
TExpToken* NullDate() { return TypedColumn("NullDate", kFieldTypeDate, kNullDate); }

// Builds the record every NULL case reads. Every field is NULL except Five. The boolean is written
// through SetRaw so that its value bytes and its NULL state disagree.
FakeRecord NullRecord() {
    FakeRecord r;
    r.SetNull(kNullInt).SetNull(kNullText).SetNull(kNullBcd).SetNull(kNullDate).Set<int32_t>(kFive, 5);
    // A NULL boolean whose record bytes still say true.
    r.SetRaw(kNullBool, {1, 0}, true);
    return r;
}

// One row of the NULL table. make builds a new expression tree for each run. resultNull says
// whether the evaluated constant must be NULL. When truth is 0 or 1, the result must also be a
// boolean with exactly that value.
struct NullCase {
    const char* name;
    std::function<TExpToken*()> make;
    bool resultNull;
    int truth;  // expected boolean answer, -1 when the result is not boolean
};

// Alias for Pred, used by the IN rows so the list operand reads as a list. It builds the same node
// as any other predicate.
TExpToken* In(Op op, TExpToken* value, TExpToken* list) { return Pred(op, value, list); }

// The expected answers are not three-valued SQL logic. NULL equals NULL, a comparison against NULL
// is plainly true or false, a NULL boolean acts as false, and empty text counts as NULL.
// Arithmetic and string functions pass a NULL operand through as a NULL result.
const NullCase kNullCases[] = {
    {"NULL = NULL", [] { return Cmp(Op::Equal, NullInt(), NullConstant()); }, false, 1},
    {"NULL <> NULL", [] { return Cmp(Op::NotEqual, NullInt(), NullConstant()); }, false, 0},
    {"5 = NULL", [] { return Cmp(Op::Equal, Five(), NullConstant()); }, false, 0},
    {"5 <> NULL", [] { return Cmp(Op::NotEqual, Five(), NullConstant()); }, false, 1},
    {"NullInt = 5", [] { return Cmp(Op::Equal, NullInt(), IntConstant(5)); }, false, 0},
    {"NullInt <> 5", [] { return Cmp(Op::NotEqual, NullInt(), IntConstant(5)); }, false, 1},
    {"NullInt = NullBcd", [] { return Cmp(Op::Equal, NullInt(), NullBcd()); }, false, 1},
    {"NullInt > 3", [] { return Cmp(Op::Greater, NullInt(), IntConstant(3)); }, false, 0},
    {"NullInt < 3", [] { return Cmp(Op::Less, NullInt(), IntConstant(3)); }, false, 0},
    {"NullInt >= 3", [] { return Cmp(Op::GreaterEqual, NullInt(), IntConstant(3)); }, false, 0},
    {"NullInt <= 3", [] { return Cmp(Op::LessEqual, NullInt(), IntConstant(3)); }, false, 0},
    {"NullDate <= NullDate", [] { return Cmp(Op::LessEqual, NullDate(), NullDate()); }, false, 1},
    {"(NullInt + 1) >= (NullInt + 1)",
     [] {
         // Both sides evaluate to NULL, so NULL >= NULL is true here in the same way as NULL =
         // NULL. The next row shows that NULL > NULL stays false.
         return Cmp(Op::GreaterEqual, Op2(Op::Add, NullInt(), IntConstant(1), kInt),
                    Op2(Op::Add, NullInt(), IntConstant(1), kInt));
     },
     false, 1},
    {"(NullInt + 1) > (NullInt + 1)",
     [] {
         return Cmp(Op::Greater, Op2(Op::Add, NullInt(), IntConstant(1), kInt),
                    Op2(Op::Add, NullInt(), IntConstant(1), kInt));
     },
     false, 0},
    {"NullText < 'a' (an empty text orders first)", [] { return Cmp(Op::Less, NullText(), Text("a")); }, false, 1},
    {"NullText >= 'a'", [] { return Cmp(Op::GreaterEqual, NullText(), Text("a")); }, false, 0},
    {"NullText = ''", [] { return Cmp(Op::Equal, NullText(), Text("")); }, false, 1},
    {"NOT (NullInt = 3)", [] { return Op1(Op::Not, Cmp(Op::Equal, NullInt(), IntConstant(3)), kBool); }, false, 1},
    {"NOT NullBool", [] { return Op1(Op::Not, NullBool(), kBool); }, false, 1},
    {"NullBool AND TRUE", [] { return Cmp(Op::And, NullBool(), BoolConstant(true)); }, false, 0},
    {"TRUE AND NullBool", [] { return Cmp(Op::And, BoolConstant(true), NullBool()); }, false, 0},
    {"NullBool OR FALSE", [] { return Cmp(Op::Or, NullBool(), BoolConstant(false)); }, false, 0},
    {"NullBool = TRUE", [] { return Cmp(Op::Equal, NullBool(), BoolConstant(true)); }, false, 0},
    {"IS NULL (unary) of NullInt", [] { return Op1(Op::IsNull, NullInt(), kBool); }, false, 1},
    {"IS NOT NULL (unary) of NullInt", [] { return Op1(Op::IsNotNull, NullInt(), kBool); }, false, 0},
    {"IS NULL (unary) of 5", [] { return Op1(Op::IsNull, Five(), kBool); }, false, 0},
    {"NullInt + 1", [] { return Op2(Op::Add, NullInt(), IntConstant(1), kInt); }, true, -1},
    {"1 - NullInt", [] { return Op2(Op::Subtract, IntConstant(1), NullInt(), kInt); }, true, -1},
    {"NullInt * 2", [] { return Op2(Op::Multiply, NullInt(), IntConstant(2), kInt); }, true, -1},
    {"NullInt / 2", [] { return Op2(Op::Divide, NullInt(), IntConstant(2), kFieldTypeFloat); }, true, -1},
    {"NullBcd + 1", [] { return Op2(Op::Add, NullBcd(), IntConstant(1), kFieldTypeBCD, 34, 2); }, true, -1},
    {"NullDate + 1", [] { return Op2(Op::Add, NullDate(), IntConstant(1), kFieldTypeDate); }, true, -1},
    {"-NullInt", [] { return Op1(Op::Negate, NullInt(), kInt); }, true, -1},
    {"+NullInt", [] { return Op1(Op::Plus, NullInt(), kInt); }, true, -1},
    {"NullText LIKE '%'", [] { return Pred(Op::Like, NullText(), Text("%")); }, false, 0},
    {"NullText NOT LIKE 'x'", [] { return Pred(Op::NotLike, NullText(), Text("x")); }, false, 1},
    {"'' LIKE '%'", [] { return Pred(Op::Like, Text(""), Text("%")); }, false, 0},
    {"NullInt IN (1, NULL)", [] { return In(Op::InList, NullInt(), Chain({IntConstant(1), NullConstant()})); }, false, 1},
    {"NullInt IN (1, 2)", [] { return In(Op::InList, NullInt(), Chain({IntConstant(1), IntConstant(2)})); }, false, 0},
    {"NullInt NOT IN (1, 2)", [] { return In(Op::NotInList, NullInt(), Chain({IntConstant(1), IntConstant(2)})); }, false, 1},
    {"NullInt BETWEEN 1 AND 10", [] { return Pred(Op::Between, NullInt(), Chain({IntConstant(1), IntConstant(10)})); }, false, 0},
    {"NullInt NOT BETWEEN 1 AND 10", [] { return Pred(Op::NotBetween, NullInt(), Chain({IntConstant(1), IntConstant(10)})); }, false, 1},
    {"UPPER(NullText)", [] { return Fn(Op::Upper, kFieldTypeString, 21, NullText()); }, true, -1},
    {"LENGTH(NullText)", [] { return Fn(Op::Length, kInt, 4, NullText()); }, true, -1},
    {"POS('a' IN NullText)", [] { return Fn(Op::Pos, kInt, 4, NullText(), Text("a")); }, true, -1},
    {"OCCURS('a' IN NullText)", [] { return Fn(Op::Occurs, kInt, 4, NullText(), Text("a")); }, true, -1},
    {"SUBSTRING(NullText FROM 1)", [] { return Fn(Op::Substring, kFieldTypeString, 21, NullText(), IntConstant(1)); }, true, -1},
    {"TRIM(BOTH 'a' FROM NullText)", [] { return Fn(Op::TrimBoth, kFieldTypeString, 21, NullText(), Text("a")); }, true, -1},
    {"REPLACE('a' WITH 'b' IN NullText)",
     [] { return Fn(Op::Replace, kFieldTypeString, 21, NullText(), Chain({Text("a"), Text("b")})); }, true, -1},
    {"ABS(NullInt)", [] { return Fn(Op::Abs, kInt, 4, NullInt()); }, true, -1},
    {"ROUND(NullBcd)", [] { return Fn(Op::Round, kFieldTypeFloat, 8, NullBcd()); }, true, -1},
    {"EXTRACT(YEAR FROM NullDate)", [] { return Fn(Op::Year, kInt, 4, NullDate()); }, true, -1},
    {"CAST(NullInt AS CHAR(5))", [] { return Fn(Op::Cast, kFieldTypeString, 6, NullInt()); }, true, -1},
    {"NullText || 'ab' (no NULL rule)",
     [] { return Op2(Op::Add, NullText(), Text("ab"), kFieldTypeString, 23); }, false, -1},
};

// The fixtures for each group of tests derive from PoolBalanceTest. The shown code adds no state
// of its own.
class NullTableTest : public PoolBalanceTest {};

// Every case in kNullCases runs against the same record. SCOPED_TRACE tags any failure with the
// case name, because all rows share one test body.
TEST_F(NullTableTest, EveryOperatorFollowsItsNullRule) {
    const FakeRecord record = NullRecord();
    for (const NullCase& c : kNullCases) {
        SCOPED_TRACE(c.name);
        const TokenRef r = EvalTree(c.make(), &record);
        // Whatever the operator, evaluation must fold the tree down to a single Constant token.
        EXPECT_EQ(r->TokenClass, TExpTokenClass::Constant);
        EXPECT_EQ(r->IsNull, c.resultNull);
        if (c.resultNull) {
            // NULL results carry zero value bytes.
            for (int32_t i = 0; i < r->DataSize; ++i) ASSERT_EQ(r->Value[static_cast<size_t>(i)], 0) << "byte " << i;
        }
        // Rows whose result is not boolean set truth to -1 and skip this check.
        if (c.truth >= 0) {
            EXPECT_EQ(r->DataType, kBool);
            EXPECT_EQ(Word16Value(*r), c.truth);  // normalised to 0 or 1
        }
    }
}

// The row in the NULL table only checks that NullText || 'ab' is not NULL. This test also checks
// the text that comes out: the NULL side adds nothing.
TEST_F(NullTableTest, ConcatenationKeepsTheOtherText) {
    const FakeRecord record = NullRecord();
    const TokenRef r = EvalTree(Op2(Op::Add, NullText(), Text("ab"), kFieldTypeString, 23), &record);
    EXPECT_EQ(AsText(r), "ab");
    // Two empty texts make an empty result. Since empty text counts as NULL, the concatenation is
    // NULL.
    const TokenRef e = EvalTree(Op2(Op::Add, Text(""), Text(""), kFieldTypeString, 1));
    EXPECT_TRUE(e->IsNull) << "an empty concatenation is the empty text, which is NULL";
}

// ---- integers ----

struct IntegerCase {
    // One integer row. expected is held in 64 bits so that one field can carry results of any
    // width, signed or unsigned.
    const char* name;
    std::function<TExpToken*()> make;
    int64_t expected;
};

// The result type given to Op2 or Op1 sets the width at which the sum wraps. For example, 65536 *
// 65536 = 2^32 leaves 0 in 32 bits. Likewise 65535 * 65535 = 4294836225, and subtracting 2^32
// leaves -131071.
const IntegerCase kIntegerCases[] = {
    {"2147483647 + 1 wraps", [] { return Op2(Op::Add, IntConstant(INT32_MAX), IntConstant(1), kInt); }, INT32_MIN},
    {"-2147483648 - 1 wraps", [] { return Op2(Op::Subtract, IntConstant(INT32_MIN), IntConstant(1), kInt); }, INT32_MAX},
    {"-2147483648 * -1 wraps", [] { return Op2(Op::Multiply, IntConstant(INT32_MIN), IntConstant(-1), kInt); }, INT32_MIN},
    {"65536 * 65536 wraps to 0", [] { return Op2(Op::Multiply, IntConstant(65536), IntConstant(65536), kInt); }, 0},
    {"2147483647 + 1 (64-bit)",
     [] { return Op2(Op::Add, IntConstant(INT32_MAX), LargeIntConstant(1), kFieldTypeLargeInt); }, 2147483648LL},
    {"INT64_MAX + 1 wraps",
     [] { return Op2(Op::Add, LargeIntConstant(INT64_MAX), IntConstant(1), kFieldTypeLargeInt); }, INT64_MIN},
    {"INT64_MIN - 1 wraps",
     [] { return Op2(Op::Subtract, LargeIntConstant(INT64_MIN), IntConstant(1), kFieldTypeLargeInt); }, INT64_MAX},
    {"INT64_MIN * -1 wraps",
     [] { return Op2(Op::Multiply, LargeIntConstant(INT64_MIN), IntConstant(-1), kFieldTypeLargeInt); }, INT64_MIN},
    {"32767 + 32767 (16-bit operands, 32-bit result)",
     [] { return Op2(Op::Add, SmallIntConstant(32767), SmallIntConstant(32767), kInt); }, 65534},
    {"65535 * 65535 (16-bit unsigned) wraps at 32 bits",
     [] { return Op2(Op::Multiply, WordConstant(65535), WordConstant(65535), kInt); }, -131071},
    {"-32768 - 1 (16-bit)", [] { return Op2(Op::Subtract, SmallIntConstant(-32768), SmallIntConstant(1), kInt); }, -32769},
    {"-(-2147483648) stays", [] { return Op1(Op::Negate, IntConstant(INT32_MIN), kInt); }, INT32_MIN},
    {"-(-32768) (16-bit) stays", [] { return Op1(Op::Negate, SmallIntConstant(-32768), kFieldTypeSmallInt); }, -32768},
    {"-(INT64_MIN) stays", [] { return Op1(Op::Negate, LargeIntConstant(INT64_MIN), kFieldTypeLargeInt); }, INT64_MIN},
    {"-(5)", [] { return Op1(Op::Negate, IntConstant(5), kInt); }, -5},
    {"+65535 (16-bit unsigned)", [] { return Op1(Op::Plus, WordConstant(65535), kFieldTypeWord); }, 65535},
    {"ABS(-32768) (16-bit) stays", [] { return Fn(Op::Abs, kFieldTypeSmallInt, 2, SmallIntConstant(-32768)); }, -32768},
    {"ABS(-2147483648) stays", [] { return Fn(Op::Abs, kInt, 4, IntConstant(INT32_MIN)); }, INT32_MIN},
    {"ABS(INT64_MIN) stays", [] { return Fn(Op::Abs, kFieldTypeLargeInt, 8, LargeIntConstant(INT64_MIN)); }, INT64_MIN},
    {"ABS(-7)", [] { return Fn(Op::Abs, kInt, 4, IntConstant(-7)); }, 7},
    {"ABS(65535) (16-bit unsigned)", [] { return Fn(Op::Abs, kFieldTypeWord, 2, WordConstant(65535)); }, 65535},
};

// Collects integer edge cases that are checked in a loop, plus division and comparisons across
// widths.
class IntegerTest : public PoolBalanceTest {};

// None of these rows may give NULL. Overflow wraps silently instead of raising an error or
// producing NULL.
TEST_F(IntegerTest, ArithmeticWrapsAtItsWidth) {
    for (const IntegerCase& c : kIntegerCases) {
        SCOPED_TRACE(c.name);
        const TokenRef r = EvalTree(c.make());
        EXPECT_FALSE(r->IsNull);
        EXPECT_EQ(AsInt(r), c.expected);
    }
}

// Integer division goes through floating point. So INT64_MIN / -1 gives 2^63 as a double instead
// of overflowing. A divisor of 0, 0.0 or -0.0 gives NULL, never an error.
TEST_F(IntegerTest, DivisionGivesAFloatAndZeroDivisorsGiveNull) {
    const TokenRef half = EvalTree(Op2(Op::Divide, IntConstant(7), IntConstant(2), kFieldTypeFloat));
    EXPECT_DOUBLE_EQ(AsDouble(half), 3.5);
    const TokenRef big = EvalTree(Op2(Op::Divide, LargeIntConstant(INT64_MIN), IntConstant(-1), kFieldTypeFloat));
    EXPECT_DOUBLE_EQ(AsDouble(big), 9223372036854775808.0);
    EXPECT_TRUE(EvalTree(Op2(Op::Divide, IntConstant(7), IntConstant(0), kFieldTypeFloat))->IsNull);
    EXPECT_TRUE(EvalTree(Op2(Op::Divide, DoubleConstant(7.5), DoubleConstant(0.0), kFieldTypeFloat))->IsNull);
    EXPECT_TRUE(EvalTree(Op2(Op::Divide, DoubleConstant(7.5), DoubleConstant(-0.0), kFieldTypeFloat))->IsNull);
}

// Mixed comparisons must not simply turn both sides into doubles. 2^53 + 1 would round to 2^53 and
// INT64_MAX would round to 2^63, which would make the '= false' and '< true' rows fail.
TEST_F(IntegerTest, ComparisonsAcrossWidthsAreExact) {
    struct Row {
        const char* name;
        std::function<TExpToken*()> make;
        bool expected;
    } rows[] = {
        {"65535 (unsigned) > -1", [] { return Cmp(Op::Greater, WordConstant(65535), SmallIntConstant(-1)); }, true},
        {"INT64_MAX > INT32_MAX", [] { return Cmp(Op::Greater, LargeIntConstant(INT64_MAX), IntConstant(INT32_MAX)); }, true},
        {"2^53 + 1 = 2^53 (float)",
         [] { return Cmp(Op::Equal, LargeIntConstant(9007199254740993LL), DoubleConstant(9007199254740992.0)); }, false},
        {"2^53 + 1 > 2^53 (float)",
         [] { return Cmp(Op::Greater, LargeIntConstant(9007199254740993LL), DoubleConstant(9007199254740992.0)); }, true},
        {"INT64_MAX < 2^63 (float)",
         [] { return Cmp(Op::Less, LargeIntConstant(INT64_MAX), DoubleConstant(9223372036854775808.0)); }, true},
        {"5 = 5.0", [] { return Cmp(Op::Equal, IntConstant(5), DoubleConstant(5.0)); }, true},
        {"5.5 > 5", [] { return Cmp(Op::Greater, DoubleConstant(5.5), IntConstant(5)); }, true},
        {"-0.5 < 0", [] { return Cmp(Op::Less, DoubleConstant(-0.5), IntConstant(0)); }, true},
        {"NaN = NaN", [] { return Cmp(Op::Equal, DoubleConstant(std::nan("")), DoubleConstant(std::nan(""))); }, false},
        {"NaN <> 1.0", [] { return Cmp(Op::NotEqual, DoubleConstant(std::nan("")), DoubleConstant(1.0)); }, true},
        {"NaN >= 1", [] { return Cmp(Op::GreaterEqual, DoubleConstant(std::nan("")), IntConstant(1)); }, false},
    };
    // NaN compares unequal to everything, including another NaN. So = and >= are false for it
    // while <> is true.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(AsBool(EvalTree(row.make())), row.expected);
    }
}

// ---- floats ----

class FloatTest : public PoolBalanceTest {};

// Floating results that overflow raise EOverflow: for example, 1e300 / 1e-300 = 1e600, which is
// past the double range. Infinity minus infinity raises EInvalidOp. An in-range product such as
// 1.5 * 4 still gives 6.0.
TEST_F(FloatTest, ResultsBeyondTheDoubleRangeRaise) {
    EXPECT_THROW(EvalTree(Op2(Op::Multiply, DoubleConstant(1e308), IntConstant(10), kFieldTypeFloat)), EOverflow);
    EXPECT_THROW(EvalTree(Op2(Op::Add, DoubleConstant(1.7e308), DoubleConstant(1.7e308), kFieldTypeFloat)), EOverflow);
    EXPECT_THROW(EvalTree(Op2(Op::Divide, DoubleConstant(1e300), DoubleConstant(1e-300), kFieldTypeFloat)), EOverflow);
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_THROW(EvalTree(Op2(Op::Subtract, DoubleConstant(inf), DoubleConstant(inf), kFieldTypeFloat)), EInvalidOp);
    const TokenRef r = EvalTree(Op2(Op::Multiply, DoubleConstant(1.5), IntConstant(4), kFieldTypeFloat));
    EXPECT_DOUBLE_EQ(AsDouble(r), 6.0);
}

// Unary minus, unary plus and ABS on a double keep the value and change only the sign as expected.
TEST_F(FloatTest, SignsFlipAndKeepValues) {
    EXPECT_DOUBLE_EQ(AsDouble(EvalTree(Op1(Op::Negate, DoubleConstant(2.5), kFieldTypeFloat))), -2.5);
    EXPECT_DOUBLE_EQ(AsDouble(EvalTree(Op1(Op::Plus, DoubleConstant(2.5), kFieldTypeFloat))), 2.5);
    EXPECT_DOUBLE_EQ(AsDouble(EvalTree(Fn(Op::Abs, kFieldTypeFloat, 8, DoubleConstant(-2.5)))), 2.5);
}

// ---- BCD ----

struct BcdCase {
    // One BCD row. expected is the Currency amount in ten-thousandths, so 75000 means 7.5. places
    // is the number of decimal places the result must report.
    const char* name;
    std::function<TExpToken*()> make;
    Currency expected;  // ten-thousandths
    int places;
};

// Where both operands are BCD, the result keeps the places of the left one. For example, 0.5 (1) +
// 1.25 (2) = 1.75 becomes 1.8 at one place, which is 18000. The product 1.25 * 0.5 = 0.625 becomes
// 0.62 at two places, while 2/3 at four places becomes 6667.
const BcdCase kBcdCases[] = {
    {"2.5 (1) * 3", [] { return Op2(Op::Multiply, BcdConstant(25000, 1), IntConstant(3), kFieldTypeBCD, 34, 1); }, 75000, 1},
    {"3 * 2.5 (1)", [] { return Op2(Op::Multiply, IntConstant(3), BcdConstant(25000, 1), kFieldTypeBCD, 34, 1); }, 75000, 1},
    {"1.25 (2) + 0.5 (1)", [] { return Op2(Op::Add, BcdConstant(12500, 2), BcdConstant(5000, 1), kFieldTypeBCD, 34, 2); }, 17500, 2},
    {"0.5 (1) + 1.25 (2) keeps one place",
     [] { return Op2(Op::Add, BcdConstant(5000, 1), BcdConstant(12500, 2), kFieldTypeBCD, 34, 2); }, 18000, 1},
    {"1.25 (2) * 0.5 (1): 6,250 then two places",
     [] { return Op2(Op::Multiply, BcdConstant(12500, 2), BcdConstant(5000, 1), kFieldTypeBCD, 34, 2); }, 6200, 2},
    {"1 / 3.00 (2)", [] { return Op2(Op::Divide, IntConstant(1), BcdConstant(30000, 2), kFieldTypeBCD, 34, 2); }, 3300, 2},
    {"1.00 (2) / 3", [] { return Op2(Op::Divide, BcdConstant(10000, 2), IntConstant(3), kFieldTypeBCD, 34, 2); }, 3300, 2},
    {"1.0000 (4) / 3", [] { return Op2(Op::Divide, BcdConstant(10000, 4), IntConstant(3), kFieldTypeBCD, 34, 4); }, 3333, 4},
    {"2.0000 (4) / 3.0000 (4)",
     [] { return Op2(Op::Divide, BcdConstant(20000, 4), BcdConstant(30000, 4), kFieldTypeBCD, 34, 4); }, 6667, 4},
    {"10.00 (2) - 3", [] { return Op2(Op::Subtract, BcdConstant(100000, 2), IntConstant(3), kFieldTypeBCD, 34, 2); }, 70000, 2},
    {"3 - 10.00 (2)", [] { return Op2(Op::Subtract, IntConstant(3), BcdConstant(100000, 2), kFieldTypeBCD, 34, 2); }, -70000, 2},
    {"-(1.50) (2)", [] { return Op1(Op::Negate, BcdConstant(15000, 2), kFieldTypeBCD, 34, 2); }, -15000, 2},
    {"ABS(-1.50) (2)", [] { return Fn(Op::Abs, kFieldTypeBCD, 34, BcdConstant(-15000, 2)); }, 15000, 2},
};

// Checks BCD arithmetic, which is carried out through the fixed-point Currency form.
class BcdTest : public PoolBalanceTest {};

// Each row must give a BCD token, not just the right amount. A result that fell back to float or
// integer would fail the DataType check.
TEST_F(BcdTest, ArithmeticGoesThroughTheCurrencyForm) {
    for (const BcdCase& c : kBcdCases) {
        SCOPED_TRACE(c.name);
        const TokenRef r = EvalTree(c.make());
        EXPECT_EQ(r->DataType, kFieldTypeBCD);
        EXPECT_EQ(AsCurrency(r), c.expected);
        EXPECT_EQ(BcdPlaces(r), c.places);
    }
}

// When either operand is a double, BCD arithmetic produces a float result. These rows also cover
// the BCD operand on either side.
TEST_F(BcdTest, FloatOperandsGiveFloats) {
    EXPECT_DOUBLE_EQ(AsDouble(EvalTree(Op2(Op::Add, BcdConstant(12500, 2), DoubleConstant(0.25), kFieldTypeFloat))), 1.5);
    EXPECT_DOUBLE_EQ(AsDouble(EvalTree(Op2(Op::Subtract, DoubleConstant(2.0), BcdConstant(5000, 1), kFieldTypeFloat))), 1.5);
    EXPECT_DOUBLE_EQ(AsDouble(EvalTree(Op2(Op::Subtract, BcdConstant(5000, 1), DoubleConstant(2.0), kFieldTypeFloat))), -1.5);
    EXPECT_DOUBLE_EQ(AsDouble(EvalTree(Op2(Op::Multiply, BcdConstant(5000, 1), DoubleConstant(3.0), kFieldTypeFloat))), 1.5);
    EXPECT_DOUBLE_EQ(AsDouble(EvalTree(Op2(Op::Divide, BcdConstant(30000, 1), DoubleConstant(2.0), kFieldTypeFloat))), 1.5);
}

// As with integers, a zero BCD divisor gives NULL. That holds whether the result is BCD or float.
TEST_F(BcdTest, ZeroDivisorsGiveNull) {
    EXPECT_TRUE(EvalTree(Op2(Op::Divide, BcdConstant(10000, 2), IntConstant(0), kFieldTypeBCD, 34, 2))->IsNull);
    // Below half a ten-thousandth a BCD divisor counts as zero.
    EXPECT_TRUE(EvalTree(Op2(Op::Divide, IntConstant(1), BcdConstant(0, 4), kFieldTypeBCD, 34, 4))->IsNull);
    // A float dividend over a zero BCD divisor also gives NULL, not infinity.
    EXPECT_TRUE(EvalTree(Op2(Op::Divide, DoubleConstant(1.0), BcdConstant(0, 2), kFieldTypeFloat))->IsNull);
}

// Every way of leaving the Currency range raises EOverflow: addition, multiplication, an integer
// operand too large to hold, negating or taking ABS of the minimum, and a quotient too large. max
// / 3 * 3 shows that a product right at the limit does not raise.
TEST_F(BcdTest, AmountsBeyondTheCurrencyRangeRaise) {
    const Currency max = std::numeric_limits<Currency>::max();
    const Currency min = std::numeric_limits<Currency>::min();
    EXPECT_THROW(EvalTree(Op2(Op::Add, BcdConstant(max, 4), IntConstant(1), kFieldTypeBCD, 34, 4)), EOverflow);
    EXPECT_THROW(EvalTree(Op2(Op::Multiply, BcdConstant(max / 2, 4), IntConstant(3), kFieldTypeBCD, 34, 4)), EOverflow);
    EXPECT_THROW(EvalTree(Op2(Op::Add, BcdConstant(10000, 4), LargeIntConstant(INT64_MAX), kFieldTypeBCD, 34, 4)), EOverflow);
    EXPECT_THROW(EvalTree(Op1(Op::Negate, BcdConstant(min, 4), kFieldTypeBCD, 34, 4)), EOverflow);
    EXPECT_THROW(EvalTree(Fn(Op::Abs, kFieldTypeBCD, 34, BcdConstant(min, 4))), EOverflow);
    EXPECT_THROW(EvalTree(Op2(Op::Divide, LargeIntConstant(INT64_MAX), BcdConstant(1, 4), kFieldTypeBCD, 34, 4)), EOverflow);
    // The largest product that fits.
    const TokenRef r = EvalTree(Op2(Op::Multiply, BcdConstant(max / 3, 4), IntConstant(3), kFieldTypeBCD, 34, 4));
    EXPECT_EQ(AsCurrency(r), max / 3 * 3);
}

// BCD compares with integers and doubles by value, in either operand order. 0.1 in BCD (1000)
// equals the double 0.1 but is less than 0.10001.
TEST_F(BcdTest, ComparisonsAgainstOtherNumbers) {
    EXPECT_TRUE(AsBool(EvalTree(Cmp(Op::Equal, BcdConstant(50000, 2), IntConstant(5)))));
    EXPECT_TRUE(AsBool(EvalTree(Cmp(Op::Equal, IntConstant(5), BcdConstant(50000, 2)))));
    EXPECT_TRUE(AsBool(EvalTree(Cmp(Op::Equal, BcdConstant(1000, 1), DoubleConstant(0.1)))));
    EXPECT_TRUE(AsBool(EvalTree(Cmp(Op::Less, BcdConstant(1000, 1), DoubleConstant(0.10001)))));
    EXPECT_TRUE(AsBool(EvalTree(Cmp(Op::Greater, BcdConstant(1, 4), BcdConstant(0, 4)))));
    // An integer far beyond the currency range still compares exactly.
    EXPECT_TRUE(AsBool(EvalTree(Cmp(Op::Less, BcdConstant(std::numeric_limits<Currency>::max(), 4),
                                    LargeIntConstant(INT64_MAX)))));
}

// ---- dates and times ----

int32_t Day(int y, int m, int d) {
    // n stays 0 if TryEncodeDayNumber fails. The EXPECT_TRUE records that failure while the caller
    // still gets a number.
    int32_t n = 0;
    EXPECT_TRUE(TryEncodeDayNumber(y, m, d, n));
    return n;
}

double Stamp(int y, int mo, int d, int h, int mi, int s) {
    // Builds a timestamp value as milliseconds: the day number times kMSecsPerDay, plus the time
    // of day. For example, 10:30:00 adds (10*60+30)*60*1000 = 37800000.
    return static_cast<double>(Day(y, mo, d)) * kMSecsPerDay + ((h * 60 + mi) * 60 + s) * 1000.0;
}

// Checks date, time and timestamp arithmetic.
class DateArithmeticTest : public PoolBalanceTest {};

// Dates count in days, times in milliseconds, and adding an integer to a timestamp adds whole
// days. 2024 is a leap year, so Jan 31 + 30 lands on Mar 1, and Feb 28 + 1 lands on Feb 29.
TEST_F(DateArithmeticTest, DaysTimesAndTimestamps) {
    constexpr uint8_t kDate = kFieldTypeDate;
    constexpr uint8_t kTime = kFieldTypeTime;
    constexpr uint8_t kStamp = kFieldTypeTimeStamp;
    // Rows that use jan31 capture it by reference; they run inside this test while it still
    // exists.
    const int32_t jan31 = Day(2024, 1, 31);
    struct Row {
        const char* name;
        std::function<TExpToken*()> make;
        double expected;
    } rows[] = {
        {"date + 30", [&] { return Op2(Op::Add, DateConstant(jan31), IntConstant(30), kDate); }, double(Day(2024, 3, 1))},
        {"30 + date", [&] { return Op2(Op::Add, IntConstant(30), DateConstant(jan31), kDate); }, double(Day(2024, 3, 1))},
        {"date + 64-bit 1", [&] { return Op2(Op::Add, DateConstant(jan31), LargeIntConstant(1), kDate); }, double(jan31 + 1)},
        {"date - 31", [&] { return Op2(Op::Subtract, DateConstant(jan31), IntConstant(31), kDate); }, double(Day(2023, 12, 31))},
        {"date - date", [&] { return Op2(Op::Subtract, DateConstant(Day(2024, 3, 1)), DateConstant(jan31), kInt); }, 30},
        {"time + 1000", [] { return Op2(Op::Add, TimeConstant(3600000), IntConstant(1000), kTime); }, 3601000},
        {"time + one day does not wrap",
         [] { return Op2(Op::Add, TimeConstant(3600000), IntConstant(86400000), kTime); }, 90000000},
        {"time - time", [] { return Op2(Op::Subtract, TimeConstant(5000), TimeConstant(7000), kInt); }, -2000},
        {"time - 500", [] { return Op2(Op::Subtract, TimeConstant(5000), IntConstant(500), kTime); }, 4500},
        {"timestamp + 1", [] { return Op2(Op::Add, TimeStampConstant(Stamp(2024, 2, 28, 10, 30, 0)), IntConstant(1), kStamp); },
         Stamp(2024, 2, 29, 10, 30, 0)},
        {"1 + timestamp", [] { return Op2(Op::Add, IntConstant(1), TimeStampConstant(Stamp(2024, 2, 28, 10, 30, 0)), kStamp); },
         Stamp(2024, 2, 29, 10, 30, 0)},
        {"timestamp - 2", [] { return Op2(Op::Subtract, TimeStampConstant(Stamp(2024, 3, 1, 23, 59, 59)), IntConstant(2), kStamp); },
         Stamp(2024, 2, 28, 23, 59, 59)},
        {"timestamp - date ignores the time of day",
         [&] { return Op2(Op::Subtract, TimeStampConstant(Stamp(2024, 2, 2, 23, 0, 0)), DateConstant(jan31), kInt); }, 2},
        {"timestamp - time", [] { return Op2(Op::Subtract, TimeStampConstant(Stamp(2024, 2, 2, 1, 0, 0)), TimeConstant(1000), kInt); },
         3599000},
        {"timestamp - timestamp",
         [] {
             return Op2(Op::Subtract, TimeStampConstant(Stamp(2024, 2, 2, 1, 0, 0)),
                        TimeStampConstant(Stamp(2024, 2, 1, 0, 0, 0)), kFieldTypeFloat);
         },
         90000000.0},
        {"-date", [] { return Op1(Op::Negate, DateConstant(5), kDate); }, -5},
        {"-timestamp", [] { return Op1(Op::Negate, TimeStampConstant(1000.0), kStamp); }, -1000.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const TokenRef r = EvalTree(row.make());
        // Timestamp and float results hold a double, while dates, times and integer differences
        // are read as integers. Reading them the wrong way would compare the wrong bytes.
        const double got = r->DataType == kStamp || r->DataType == kFieldTypeFloat ? AsDouble(r) : double(AsInt(r));
        EXPECT_EQ(got, row.expected);
    }
}

// A date equals a timestamp at midnight of the same day. One millisecond later the timestamp is
// greater, seen from either side.
TEST_F(DateArithmeticTest, DatesCompareWithTimestampsAtMidnight) {
    const int32_t day = Day(2001, 5, 7);
    EXPECT_TRUE(AsBool(EvalTree(Cmp(Op::Equal, DateConstant(day), TimeStampConstant(day * 86400000.0)))));
    EXPECT_TRUE(AsBool(EvalTree(Cmp(Op::Less, DateConstant(day), TimeStampConstant(day * 86400000.0 + 1)))));
    EXPECT_TRUE(AsBool(EvalTree(Cmp(Op::Greater, TimeStampConstant(day * 86400000.0 + 1), DateConstant(day)))));
    EXPECT_TRUE(AsBool(EvalTree(Cmp(Op::LessEqual, TimeConstant(1), TimeConstant(1)))));
}

// ---- text, booleans, bytes ----

class TextCompareTest : public PoolBalanceTest {};

// For text, + is concatenation, and an empty operand leaves the other text unchanged. Comparison
// runs from the first byte, so 'b' > 'abc' and 'ab' < 'abc', and it is case-sensitive.
TEST_F(TextCompareTest, ConcatenationAndComparison) {
    EXPECT_EQ(AsText(EvalTree(Op2(Op::Add, Text("ab"), Text("cd"), kFieldTypeString, 5))), "abcd");
    EXPECT_EQ(AsText(EvalTree(Op2(Op::Add, Text("ab"), Text(""), kFieldTypeString, 3))), "ab");
    EXPECT_TRUE(AsBool(EvalTree(Cmp(Op::Less, Text("ab"), Text("abc")))));
    EXPECT_TRUE(AsBool(EvalTree(Cmp(Op::Greater, Text("b"), Text("abc")))));
    EXPECT_FALSE(AsBool(EvalTree(Cmp(Op::Equal, Text("abc"), Text("ABC")))));
    EXPECT_TRUE(AsBool(EvalTree(Cmp(Op::NotEqual, Text("abc"), Text("ABC")))));
}

TEST_F(TextCompareTest, ComparisonsUseTheCollation) {
    const uint16_t german = MakeLangId(0x07, 0x01);
    // Byte order puts every capital before every small letter; German order
    // puts b before C.
    EXPECT_FALSE(AsBool(EvalTree(Cmp(Op::Less, Text("b"), Text("C")))));
    // The extra EvalTree arguments pass the locale. Only with it does the comparison follow that
    // locale's order instead of byte order.
    EXPECT_TRUE(AsBool(EvalTree(Cmp(Op::Less, Text("b"), Text("C")), nullptr, nullptr, german, 0)));
}

// Switching a node to StringCompare makes = and <> look at the first PrefixLength characters,
// optionally ignoring case. With a length of 0 the whole text must match, so 'SMITHS' is not
// 'smith'. A value shorter than the prefix, such as 'S' against 'Sm', does not match.
TEST_F(TextCompareTest, PrefixComparison) {
    auto prefix = [](Op op, const char* value, const char* text, int32_t length, bool ci) {
        TExpToken* node = Cmp(op, Text(value), Text(text));
        node->TokenClass = TExpTokenClass::StringCompare;
        node->PrefixLength = length;
        node->CaseInsensitive = ci;
        return AsBool(EvalTree(node));
    };
    EXPECT_TRUE(prefix(Op::Equal, "Smith", "Sm", 2, false));
    EXPECT_FALSE(prefix(Op::Equal, "S", "Sm", 2, false));
    EXPECT_FALSE(prefix(Op::Equal, "smith", "Sm", 2, false));
    EXPECT_TRUE(prefix(Op::Equal, "smith", "Sm", 2, true));
    EXPECT_TRUE(prefix(Op::Equal, "SMITH", "smith", 0, true));
    EXPECT_FALSE(prefix(Op::Equal, "SMITHS", "smith", 0, true));
    EXPECT_TRUE(prefix(Op::NotEqual, "Jones", "Sm", 2, false));
    // The NULL cases are those of =.
    EXPECT_TRUE(prefix(Op::Equal, "", "", 0, true));
    EXPECT_FALSE(prefix(Op::Equal, "", "Sm", 2, false));
    EXPECT_TRUE(prefix(Op::NotEqual, "", "Sm", 2, false));
}

// A stored boolean of 2 still equals TRUE, and NOT FALSE comes out as exactly 1. Byte strings
// compare byte by byte.
TEST_F(TextCompareTest, BooleansAndBytes) {
    TExpToken* two = BoolConstant(true);
    two->Value[0] = 2;  // any non-zero value is true
    EXPECT_TRUE(AsBool(EvalTree(Cmp(Op::Equal, two, BoolConstant(true)))));
    const TokenRef notTwo = EvalTree(Op1(Op::Not, BoolConstant(false), kBool));
    EXPECT_EQ(Word16Value(*notTwo), 1);
    // The helper copies the vector's bytes into a constant token of type bytes. The result does
    // not hold on to the vector, so a temporary argument is fine.
    auto bytes = [](std::vector<uint8_t> v) {
        return TypedConstant(kFieldTypeBytes, v.data(), v.size(), "bytes");
    };
    EXPECT_TRUE(AsBool(EvalTree(Cmp(Op::Equal, bytes({1, 2, 3}), bytes({1, 2, 3})))));
    EXPECT_FALSE(AsBool(EvalTree(Cmp(Op::Equal, bytes({1, 2, 3}), bytes({1, 2, 4})))));
}

// Pairs that have no meaning do not raise. Text compared with a number is neither equal nor
// unequal. TRUE + 1 reads back as 0, as though nothing had been stored in the result.
TEST_F(TextCompareTest, RefusedPairsWriteNothing) {
    // Text against a number: neither = nor <> holds.
    EXPECT_FALSE(AsBool(EvalTree(Cmp(Op::Equal, Text("5"), IntConstant(5)))));
    EXPECT_FALSE(AsBool(EvalTree(Cmp(Op::NotEqual, Text("5"), IntConstant(5)))));
    const TokenRef sum = EvalTree(Op2(Op::Add, BoolConstant(true), IntConstant(1), kInt));
    EXPECT_EQ(AsInt(sum), 0);
}

// ---- LIKE ----

TEST(LikeMatchTest, Patterns) {
    struct Row {
        const char* value;
        const char* pattern;
        bool expected;
    } rows[] = {
        {"abc", "a%", true},     {"abc", "a_c", true},    {"abc", "A%", false},   {"a%c", "a%c", true},
        {"abc", "a%c", true},    {"abc", "%", true},      {"abc", "a%b%c", true}, {"abc", "ab", false},
        {"ac", "a%c", true},     {"abc", "%c", true},     {"abc", "%b", false},   {"abc", "___", true},
        {"abc", "____", false},  {"abc", "__", false},    {"abc", "%%", true},    {"abc", "abc%", true},
        {"abc", "abc%%", true},  {"a", "a%%", true},      {"abc", "%a%b%c%", true}, {"aXbXc", "a%b%c", true},
        {"abab", "%ab", true},   {"abacab", "%a_ab", true}, {"mississippi", "%iss%ppi", true},
        {"mississippi", "%iss%ipp", false}, {"", "", true}, {"", "%", true},
    };
    for (const auto& row : rows) {
        // A failed row prints the value and the pattern, since the loop has no SCOPED_TRACE.
        EXPECT_EQ(LikeMatch(0, 0, row.value, row.pattern), row.expected) << row.value << " LIKE " << row.pattern;
    }
}

// The text is 200000 bytes. Without 'b' in it, every pattern ending in b must fail; with 'b'
// appended, the patterns that end in 'b' after a % must succeed.
TEST(LikeMatchTest, BacktrackingPatternsOverLongTextsStayLinear) {
    // A backtracking matcher that tries every split takes exponential time
    // here; remembering only the latest % makes it one pass per %.
    const std::string value(200000, 'a');
    EXPECT_FALSE(LikeMatch(0, 0, value.c_str(), "%a%a%a%a%a%b"));
    EXPECT_TRUE(LikeMatch(0, 0, (value + "b").c_str(), "%a%a%a%a%a%b"));
    EXPECT_FALSE(LikeMatch(0, 0, value.c_str(), "%aaaaaaaaaaaaaaaaaaaab"));
    EXPECT_TRUE(LikeMatch(0, 0, (value + "b").c_str(), "a%a%a%a%a%_b"));
}

// Passing the locale as the first argument switches LikeMatch from comparing bytes to comparing
// characters. Under the locale, case still matters, so 'Cafe' does not match 'cafe'.
TEST(LikeMatchTest, LocaleComparesCharacters) {
    const uint16_t german = MakeLangId(0x07, 0x01);
    // Under the locale a and an a with an accent match (non-spacing marks
    // are ignored); bytes do not.
    EXPECT_FALSE(LikeMatch(0, 0, "caf\xE9", "cafe"));
    EXPECT_TRUE(LikeMatch(german, 0, "caf\xE9", "cafe"));
    EXPECT_FALSE(LikeMatch(german, 0, "Cafe", "cafe"));
}

// ---- conversion of constants ----

struct ConversionCase {
    // One conversion row. exact is the return value ConvertConstantValue must give. value is the
    // expected result read back by target type. For BCD it is in ten-thousandths, and 0 means the
    // value is not checked.
    const char* name;
    std::function<TExpToken*()> source;
    uint8_t targetType;
    uint8_t targetScale;
    bool exact;
    double value;  // the converted value as a number (currency for BCD)
};

// Integer narrowing keeps the low bits. For example, 70000 - 65536 = 4464, and -1 becomes 65535.
// Doubles are truncated toward zero, and 1e20 wraps modulo 2^64 to 7766279631452241920. A
// conversion counts as exact only when no information is lost, such as a timestamp at exactly
// midnight becoming a date.
const ConversionCase kConversions[] = {
    {"5 to 64-bit", [] { return IntConstant(5); }, kFieldTypeLargeInt, 0, true, 5},
    {"70000 to 16-bit keeps the low bits", [] { return IntConstant(70000); }, kFieldTypeSmallInt, 0, false, 4464},
    {"-1 to 16-bit unsigned", [] { return IntConstant(-1); }, kFieldTypeWord, 0, false, 65535},
    {"65535 to 16-bit unsigned", [] { return IntConstant(65535); }, kFieldTypeWord, 0, true, 65535},
    {"5.7 to 32-bit truncates", [] { return DoubleConstant(5.7); }, kInt, 0, false, 5},
    {"-5.7 to 32-bit truncates", [] { return DoubleConstant(-5.7); }, kInt, 0, false, -5},
    {"5.0 to 32-bit", [] { return DoubleConstant(5.0); }, kInt, 0, true, 5},
    {"1e20 to 64-bit", [] { return DoubleConstant(1e20); }, kFieldTypeLargeInt, 0, false, 7766279631452241920.0},
    {"NaN to 32-bit", [] { return DoubleConstant(std::nan("")); }, kInt, 0, false, 0},
    {"2^31 (64-bit) to 32-bit", [] { return LargeIntConstant(2147483648LL); }, kInt, 0, false, -2147483648.0},
    {"12.0000 (BCD) to 32-bit", [] { return BcdConstant(120000, 4); }, kInt, 0, true, 12},
    {"12.5 (BCD) to 32-bit", [] { return BcdConstant(125000, 1); }, kInt, 0, false, 12},
    {"2^53 + 1 to float", [] { return LargeIntConstant(9007199254740993LL); }, kFieldTypeFloat, 0, false, 9007199254740992.0},
    {"7 to float", [] { return IntConstant(7); }, kFieldTypeFloat, 0, true, 7},
    {"0.1 (BCD) to float", [] { return BcdConstant(1000, 1); }, kFieldTypeFloat, 0, true, 0.1},
    {"3 to BCD (2)", [] { return IntConstant(3); }, kFieldTypeBCD, 2, true, 30000},
    {"1.5 to BCD (2)", [] { return DoubleConstant(1.5); }, kFieldTypeBCD, 2, true, 15000},
    {"1.005 to BCD (2)", [] { return DoubleConstant(1.005); }, kFieldTypeBCD, 2, false, 10000},
    {"1e300 to BCD", [] { return DoubleConstant(1e300); }, kFieldTypeBCD, 2, false, 0},
    {"INT64_MAX to BCD", [] { return LargeIntConstant(INT64_MAX); }, kFieldTypeBCD, 2, false, 0},
    {"midnight timestamp to date", [] { return TimeStampConstant(730000.0 * 86400000.0); }, kFieldTypeDate, 0, true, 730000},
    {"10:00 timestamp to date", [] { return TimeStampConstant(730000.0 * 86400000.0 + 36000000.0); }, kFieldTypeDate, 0, false, 730000},
    {"date to timestamp", [] { return DateConstant(730000); }, kFieldTypeTimeStamp, 0, true, 730000.0 * 86400000.0},
    {"text to integer has no conversion", [] { return Text("5"); }, kInt, 0, false, 0},
};

class ConversionTest : public PoolBalanceTest {};

// Each row converts a constant token into the type of a column token. The result goes into a
// zeroed buffer of kBcdSize bytes. That buffer is then copied into the target's value, so the
// target's own accessor can read the result back.
TEST_F(ConversionTest, ConstantsConvertExactlyOrSayTheyDoNot) {
    for (const ConversionCase& c : kConversions) {
        SCOPED_TRACE(c.name);
        OwnedTree source(c.source());
        OwnedTree target(TypedColumn("target", c.targetType, 1, -1, c.targetScale));
        uint8_t out[kBcdSize] = {};
        EXPECT_EQ(ConvertConstantValue(*source, source->Value.data(), *target, out), c.exact);
        // A value of 0 marks rows whose output is undefined or refused, such as NaN, out-of-range
        // BCD and text. For those rows only the exact flag is checked.
        if (c.value == 0) continue;
        std::memcpy(ValueRoom(*target, kBcdSize), out, kBcdSize);
        // The target type picks the accessor. Float and timestamp are read as a double, BCD as a
        // Currency amount, and every other type as an integer widened to double.
        switch (c.targetType) {
            case kFieldTypeFloat:
            case kFieldTypeTimeStamp: EXPECT_EQ(DoubleValue(*target), c.value); break;
            case kFieldTypeBCD: EXPECT_EQ(CurrencyValue(*target), static_cast<Currency>(c.value)); break;
            default: EXPECT_EQ(static_cast<double>(IntegerValue(*target)), c.value); break;
        }
    }
}

// Any non-zero word, including 0xFFFF and 2, becomes 1, while zero stays 0. The NULL table and
// BooleansAndBytes expect the same 0-or-1 values.
TEST(NormalizeBooleanTest, OnlyZeroIsFalse) {
    EXPECT_EQ(NormalizeBoolean(0), 0);
    EXPECT_EQ(NormalizeBoolean(1), 1);
    EXPECT_EQ(NormalizeBoolean(0xFFFF), 1);
    EXPECT_EQ(NormalizeBoolean(2), 1);
}

}  // namespace
}  // namespace kelpar
