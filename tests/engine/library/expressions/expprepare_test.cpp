// Preparation: the rewrites it makes (as tree shapes), the conversion of
// constants to the compared operand's type (which must never change an
// answer: checked against the unprepared tree over many values), and the
// removal of NULL comparisons.
#include "engine/library/expressions/expprepare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/library/values/datetime.h"
#include "engine/library/expressions/evaluator_builders.h"
#include "engine/library/expressions/expnumeric.h"

namespace kelpar {
namespace {

using namespace exptest;
using Op = TExpOperator;

// Short aliases for the two field types the tests use most; every other type is spelled out in
// full.
constexpr uint8_t kInt = kFieldTypeInteger;
constexpr uint8_t kStr = kFieldTypeString;

// Builds a fresh string column named "Name" that reads field 1. The prefix-equivalence test fills
// that field with SetText(1, …), and the rewrite rows use it for the string and LIKE cases.
TExpToken* Name() { return TypedColumn("Name", kStr, 1, 21); }

// Prepares a copy of the tree with the options given and checks that the
// tree itself was left as it was.
OwnedTree Prepared(TExpToken* tree, bool noPartialCompare = false, bool caseInsensitive = false) {
    // Takes ownership of the caller's tree, so it is freed when this helper returns. Callers must
    // therefore pass a newly built tree and must not reuse it.
    OwnedTree original(tree);
    // A clone is taken before preparing, so the original can be compared afterwards; preparation
    // must build a new tree, not edit the one it reads.
    OwnedTree before(CloneExpression(tree));
    FakeFetcher f;
    // Runs preparation with a fake fetcher, passing the two option flags through and zero for the
    // last two arguments.
    OwnedTree prepared(PrepareExpressionTree(tree, &f, &FakeFetcher::Fetch, noPartialCompare, caseInsensitive, 0, 0));
    EXPECT_TRUE(ExpressionsEqual(original.get(), before.get())) << "preparation changed the tree it copies";
    return prepared;
}

// Builds the shape a rewritten string comparison is expected to have: the same comparison,
// reclassed as StringCompare and carrying a prefix length and a case flag. In the rows, length 2
// means only the first two characters are compared, and 0 means the whole text is compared.
TExpToken* Prefix(Op op, TExpToken* left, TExpToken* right, int32_t length, bool ci) {
    TExpToken* t = Cmp(op, left, right);
    t->TokenClass = TExpTokenClass::StringCompare;
    t->PrefixLength = length;
    t->CaseInsensitive = ci;
    return t;
}

class PrepareShapeTest : public PoolBalanceTest {};

// Each row holds factories rather than trees because Prepared consumes its input. Every row
// therefore gets freshly built nodes for both the input and the expected shape. The rows show the
// rules the rewrites follow. A trailing '*' under = or <> becomes a prefix compare of the text
// before it, unless NoPartialCompare is set. LIKE with a single trailing '%' becomes a prefix
// Equal, and NOT LIKE becomes a prefix NotEqual. Ordered comparisons and other LIKE patterns are
// left as they are.
TEST_F(PrepareShapeTest, Rewrites) {
    struct Row {
        const char* name;
        std::function<TExpToken*()> tree;
        std::function<TExpToken*()> expected;
        bool noPartialCompare;
        bool caseInsensitive;
    } rows[] = {
        {"Name = 'Sm*' compares two characters", [] { return Cmp(Op::Equal, Name(), Text("Sm*")); },
         [] { return Prefix(Op::Equal, Name(), Text("Sm"), 2, false); }, false, false},
        {"Name <> 'Sm*'", [] { return Cmp(Op::NotEqual, Name(), Text("Sm*")); },
         [] { return Prefix(Op::NotEqual, Name(), Text("Sm"), 2, false); }, false, false},
        {"Name = 'Sm*' with NoPartialCompare is literal", [] { return Cmp(Op::Equal, Name(), Text("Sm*")); },
         [] { return Prefix(Op::Equal, Name(), Text("Sm*"), 0, false); }, true, false},
        {"Name = 'Smith' with CaseInsensitive", [] { return Cmp(Op::Equal, Name(), Text("Smith")); },
         [] { return Prefix(Op::Equal, Name(), Text("Smith"), 0, true); }, false, true},
        {"Name = 'Sm*' with both options", [] { return Cmp(Op::Equal, Name(), Text("Sm*")); },
         [] { return Prefix(Op::Equal, Name(), Text("Sm*"), 0, true); }, true, true},
        {"Name = 'Smith' without options stays", [] { return Cmp(Op::Equal, Name(), Text("Smith")); },
         [] { return Cmp(Op::Equal, Name(), Text("Smith")); }, false, false},
        {"Name > 'Sm*' stays", [] { return Cmp(Op::Greater, Name(), Text("Sm*")); },
         [] { return Cmp(Op::Greater, Name(), Text("Sm*")); }, false, false},
        {"Name LIKE 'Sm%'", [] { return Pred(Op::Like, Name(), Text("Sm%")); },
         [] { return Prefix(Op::Equal, Name(), Text("Sm"), 2, false); }, false, false},
        {"Name NOT LIKE 'Sm%'", [] { return Pred(Op::NotLike, Name(), Text("Sm%")); },
         [] { return Prefix(Op::NotEqual, Name(), Text("Sm"), 2, false); }, false, false},
        {"Name LIKE '%Sm' stays", [] { return Pred(Op::Like, Name(), Text("%Sm")); },
         [] { return Pred(Op::Like, Name(), Text("%Sm")); }, false, false},
        {"Name LIKE 'S_m%' stays", [] { return Pred(Op::Like, Name(), Text("S_m%")); },
         [] { return Pred(Op::Like, Name(), Text("S_m%")); }, false, false},
        {"Name LIKE 'S%m%' stays", [] { return Pred(Op::Like, Name(), Text("S%m%")); },
         [] { return Pred(Op::Like, Name(), Text("S%m%")); }, false, false},
        {"Name LIKE '%' stays", [] { return Pred(Op::Like, Name(), Text("%")); },
         [] { return Pred(Op::Like, Name(), Text("%")); }, false, false},
        {"LargeIntCol = 5 converts the constant once",
         [] { return Cmp(Op::Equal, TypedColumn("L", kFieldTypeLargeInt, 2), IntConstant(5)); },
         [] { return Cmp(Op::Equal, TypedColumn("L", kFieldTypeLargeInt, 2), LargeIntConstant(5)); }, false, false},
        {"SmallIntCol = 5", [] { return Cmp(Op::Equal, TypedColumn("S", kFieldTypeSmallInt, 2), IntConstant(5)); },
         [] { return Cmp(Op::Equal, TypedColumn("S", kFieldTypeSmallInt, 2), SmallIntConstant(5)); }, false, false},
        {"IntCol > -5 (a signed constant)",
         [] { return Cmp(Op::Greater, TypedColumn("I", kInt, 2), Op1(Op::Negate, IntConstant(5), kInt)); },
         [] { return Cmp(Op::Greater, TypedColumn("I", kInt, 2), IntConstant(-5)); }, false, false},
        {"FloatCol = 5", [] { return Cmp(Op::Equal, TypedColumn("F", kFieldTypeFloat, 2), IntConstant(5)); },
         [] { return Cmp(Op::Equal, TypedColumn("F", kFieldTypeFloat, 2), DoubleConstant(5)); }, false, false},
        {"IntCol = 5.0", [] { return Cmp(Op::Equal, TypedColumn("I", kInt, 2), DoubleConstant(5.0)); },
         [] { return Cmp(Op::Equal, TypedColumn("I", kInt, 2), IntConstant(5)); }, false, false},
        {"5.7 <= IntCol (constant on the left) stays",
         [] { return Cmp(Op::LessEqual, DoubleConstant(5.7), TypedColumn("I", kInt, 2)); },
         [] { return Cmp(Op::LessEqual, DoubleConstant(5.7), TypedColumn("I", kInt, 2)); }, false, false},
        {"IntCol + 1 = 2 + 3 stays (not a constant)",
         [] {
             // The left side is a column expression and the right side is a sum of constants, not
             // a single constant node, so neither side is retyped.
             return Cmp(Op::Equal, Op2(Op::Add, TypedColumn("I", kInt, 2), IntConstant(1), kInt),
                        Op2(Op::Add, IntConstant(2), IntConstant(3), kInt));
         },
         [] {
             // The expected tree matches the input exactly: preparation leaves this comparison
             // untouched.
             return Cmp(Op::Equal, Op2(Op::Add, TypedColumn("I", kInt, 2), IntConstant(1), kInt),
                        Op2(Op::Add, IntConstant(2), IntConstant(3), kInt));
         },
         false, false},
        {"IN converts every element",
         [] { return Pred(Op::InList, TypedColumn("L", kFieldTypeLargeInt, 2), Chain({IntConstant(1), Op1(Op::Negate, IntConstant(2), kInt)})); },
         [] { return Pred(Op::InList, TypedColumn("L", kFieldTypeLargeInt, 2), Chain({LargeIntConstant(1), LargeIntConstant(-2)})); },
         false, false},
        {"BETWEEN converts both bounds",
         [] { return Pred(Op::Between, TypedColumn("F", kFieldTypeFloat, 2), Chain({IntConstant(1), IntConstant(9)})); },
         [] { return Pred(Op::Between, TypedColumn("F", kFieldTypeFloat, 2), Chain({DoubleConstant(1), DoubleConstant(9)})); },
         false, false},
        {"comparisons under AND, OR and NOT are prepared",
         [] {
             // Prefix and constant rewrites are expected to reach comparisons nested under NOT, OR
             // and AND.
             return Cmp(Op::And, Op1(Op::Not, Cmp(Op::Equal, Name(), Text("Sm*")), kFieldTypeBoolean),
                        Cmp(Op::Or, Cmp(Op::Equal, TypedColumn("L", kFieldTypeLargeInt, 2), IntConstant(5)), Pred(Op::Like, Name(), Text("a%"))));
         },
         [] {
             // Worked case: 'Sm*' becomes "Sm" with length 2, 'a%' becomes "a" with length 1, and
             // the integer 5 becomes a LargeInt constant.
             return Cmp(Op::And, Op1(Op::Not, Prefix(Op::Equal, Name(), Text("Sm"), 2, false), kFieldTypeBoolean),
                        Cmp(Op::Or, Cmp(Op::Equal, TypedColumn("L", kFieldTypeLargeInt, 2), LargeIntConstant(5)),
                            Prefix(Op::Equal, Name(), Text("a"), 1, false)));
         },
         false, false},
        {"IF operands are copied unprepared",
         [] { return Fn(Op::If, kInt, 4, Cmp(Op::Equal, Name(), Text("Sm*")), IntConstant(1), IntConstant(2)); },
         [] { return Fn(Op::If, kInt, 4, Cmp(Op::Equal, Name(), Text("Sm*")), IntConstant(1), IntConstant(2)); }, false, false},
        {"function arguments are prepared and copied",
         [] {
             // The column side here is a Substring call rather than a plain column. The '*'
             // rewrite still applies to the comparison that wraps the call.
             return Cmp(Op::Equal, Fn(Op::Substring, kStr, 3, Name(), Chain({IntConstant(2), IntConstant(2)})), Text("mi*"));
         },
         [] {
             // The expected result is a prefix compare of "mi" with length 2, with the Substring
             // call kept as its left operand.
             return Prefix(Op::Equal, Fn(Op::Substring, kStr, 3, Name(), Chain({IntConstant(2), IntConstant(2)})), Text("mi"), 2, false);
         },
         false, false},
    };
    // Every row is prepared with its own flags and compared node by node with its expected tree.
    for (const auto& row : rows) {
        // Names the row in any failure message, since all rows share the same assertions.
        SCOPED_TRACE(row.name);
        OwnedTree prepared = Prepared(row.tree(), row.noPartialCompare, row.caseInsensitive);
        OwnedTree expected(row.expected());
        EXPECT_TRUE(ExpressionsEqual(prepared.get(), expected.get()));
    }
}

// When a constant cannot be held exactly in the column's type, preparation picks an equivalent
// comparison in that type. For example, no integer lies strictly between 5.7 and 6, so IntCol >
// 5.7 becomes IntCol >= 6. An Equal that cannot match folds to False, and NotEqual folds to True.
// A SmallInt bound past the range -32768..32767 is clamped to the nearest end, and the operator is
// adjusted so the answer is the same. An IN member that does not fit is dropped, and an IN with no
// members left folds to a constant. A BETWEEN whose bounds lie wholly outside the range keeps the
// column but gets reversed bounds, 32767 to -32768, so that no value lies between them.
TEST_F(PrepareShapeTest, ConstantsThatDoNotFitAreDecidedInTheColumnsType) {
    // Column factories let every row build its own column nodes; the rows capture these lambdas by
    // reference, and that is valid because they live for the whole test.
    auto S = [] { return TypedColumn("S", kFieldTypeSmallInt, 2); };
    auto I = [] { return TypedColumn("I", kInt, 2); };
    auto W = [] { return TypedColumn("W", kFieldTypeWord, 2); };
    struct Row {
        const char* name;
        std::function<TExpToken*()> tree;
        std::function<TExpToken*()> expected;
    } rows[] = {
        {"IntCol >= 5.7 is IntCol >= 6", [&] { return Cmp(Op::GreaterEqual, I(), DoubleConstant(5.7)); },
         [&] { return Cmp(Op::GreaterEqual, I(), IntConstant(6)); }},
        {"IntCol > 5.7 is IntCol >= 6", [&] { return Cmp(Op::Greater, I(), DoubleConstant(5.7)); },
         [&] { return Cmp(Op::GreaterEqual, I(), IntConstant(6)); }},
        {"IntCol < 5.7 is IntCol <= 5", [&] { return Cmp(Op::Less, I(), DoubleConstant(5.7)); },
         [&] { return Cmp(Op::LessEqual, I(), IntConstant(5)); }},
        {"IntCol <= -5.7 is IntCol <= -6", [&] { return Cmp(Op::LessEqual, I(), DoubleConstant(-5.7)); },
         [&] { return Cmp(Op::LessEqual, I(), IntConstant(-6)); }},
        {"IntCol = 5.7 is False", [&] { return Cmp(Op::Equal, I(), DoubleConstant(5.7)); }, [] { return BoolConstant(false); }},
        {"IntCol <> 5.7 is True", [&] { return Cmp(Op::NotEqual, I(), DoubleConstant(5.7)); }, [] { return BoolConstant(true); }},
        {"SmallIntCol = 70000 is False", [&] { return Cmp(Op::Equal, S(), IntConstant(70000)); }, [] { return BoolConstant(false); }},
        {"SmallIntCol < 70000 is SmallIntCol <= 32767", [&] { return Cmp(Op::Less, S(), IntConstant(70000)); },
         [&] { return Cmp(Op::LessEqual, S(), SmallIntConstant(32767)); }},
        {"SmallIntCol > 70000 is SmallIntCol > 32767", [&] { return Cmp(Op::Greater, S(), IntConstant(70000)); },
         [&] { return Cmp(Op::Greater, S(), SmallIntConstant(32767)); }},
        {"SmallIntCol > -70000 is SmallIntCol >= -32768", [&] { return Cmp(Op::Greater, S(), IntConstant(-70000)); },
         [&] { return Cmp(Op::GreaterEqual, S(), SmallIntConstant(-32768)); }},
        {"SmallIntCol <= -70000 is SmallIntCol < -32768", [&] { return Cmp(Op::LessEqual, S(), IntConstant(-70000)); },
         [&] { return Cmp(Op::Less, S(), SmallIntConstant(-32768)); }},
        {"WordCol = -1 is False", [&] { return Cmp(Op::Equal, W(), IntConstant(-1)); }, [] { return BoolConstant(false); }},
        {"IntCol IN (5.5, 6, 70000000000) keeps 6",
         [&] { return Pred(Op::InList, I(), Chain({DoubleConstant(5.5), IntConstant(6), LargeIntConstant(70000000000LL)})); },
         [&] { return Pred(Op::InList, I(), IntConstant(6)); }},
        {"SmallIntCol IN (70000) is False", [&] { return Pred(Op::InList, S(), IntConstant(70000)); },
         [] { return BoolConstant(false); }},
        {"SmallIntCol NOT IN (70000) is True", [&] { return Pred(Op::NotInList, S(), IntConstant(70000)); },
         [] { return BoolConstant(true); }},
        {"IntCol BETWEEN 1.5 AND 3.5 is BETWEEN 2 AND 3",
         [&] { return Pred(Op::Between, I(), Chain({DoubleConstant(1.5), DoubleConstant(3.5)})); },
         [&] { return Pred(Op::Between, I(), Chain({IntConstant(2), IntConstant(3)})); }},
        {"SmallIntCol BETWEEN 1 AND 70000 is BETWEEN 1 AND 32767",
         [&] { return Pred(Op::Between, S(), Chain({IntConstant(1), IntConstant(70000)})); },
         [&] { return Pred(Op::Between, S(), Chain({SmallIntConstant(1), SmallIntConstant(32767)})); }},
        {"SmallIntCol BETWEEN 40000 AND 50000 is empty",
         [&] { return Pred(Op::Between, S(), Chain({IntConstant(40000), IntConstant(50000)})); },
         [&] { return Pred(Op::Between, S(), Chain({SmallIntConstant(32767), SmallIntConstant(-32768)})); }},
    };
    // Each tree is prepared with both options off, so only the constant conversion is exercised.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        OwnedTree prepared = Prepared(row.tree());
        OwnedTree expected(row.expected());
        EXPECT_TRUE(ExpressionsEqual(prepared.get(), expected.get()));
    }
}

// Builds an AND chain 100000 levels deep and prepares it on a small stack. A stack frame per level
// of depth would not fit there.
TEST_F(PrepareShapeTest, LongChainsArePreparedOnASmallStack) {
    constexpr int kTerms = 100000;
    OwnedTree tree(Cmp(Op::Equal, TypedColumn("L", kFieldTypeLargeInt, 2), IntConstant(0)));
    // Each pass makes the chain so far the left child of a new AND, so the depth grows by one per
    // term. release() hands the old root's ownership to the new node.
    for (int i = 1; i < kTerms; ++i)
        tree = OwnedTree(Cmp(Op::And, tree.release(), Cmp(Op::Equal, TypedColumn("L", kFieldTypeLargeInt, 2), IntConstant(i))));
    OwnedTree prepared;
    // The fetcher and its function are null here, which the test expects preparation of these
    // comparisons to accept.
    RunOnSmallStack([&] { prepared = OwnedTree(PrepareExpressionTree(tree.get(), nullptr, nullptr, false, false, 0, 0)); });
    // The bottom of the chain was converted too.
    const TExpToken* n = prepared.get();
    while (n->Operator == Op::And) n = n->Left;
    // Its IntConstant(0) must have become a LargeInt, showing that the deepest level was reached
    // and not skipped.
    EXPECT_EQ(n->Right->DataType, kFieldTypeLargeInt);
}

// ---- preparation never changes an answer ----

constexpr int16_t kField = 1;

// One column type under test: a label, the field type, a scale (used only by the BCD column), and
// the records to evaluate it against.
struct ColumnCase {
    const char* name;
    uint8_t type;
    uint8_t scale;
    std::vector<FakeRecord> records;
};

// Stores v in field kField at the width of the given type, using int32 for any other type. The
// casts can truncate, so callers pass only values that IntegerRecords has already checked against
// the type's range.
FakeRecord IntegerRecord(uint8_t type, int64_t v) {
    FakeRecord r;
    switch (type) {
        case kFieldTypeSmallInt: r.Set<int16_t>(kField, static_cast<int16_t>(v)); break;
        case kFieldTypeWord: r.Set<uint16_t>(kField, static_cast<uint16_t>(v)); break;
        case kFieldTypeLargeInt: r.Set<int64_t>(kField, v); break;
        default: r.Set<int32_t>(kField, static_cast<int32_t>(v)); break;
    }
    return r;
}

std::vector<FakeRecord> IntegerRecords(uint8_t type) {
    // The values sit at and around each type's limits, the test constants (5.7, 70000,
    // 70000000000), and 2^53+1. That last number is exactly representable as an int64 but not as a
    // double.
    const int64_t values[] = {INT64_MIN, INT32_MIN, -70001, -70000, -69999, -32769, -32768, -32767, -7, -6, -5, -1, 0,
                              1, 2, 3, 5, 6, 7, 32766, 32767, 32768, 65535, 65536, 69999, 70000, 70001,
                              INT32_MAX, 70000000000LL, 9007199254740993LL, INT64_MAX};
    // The type's inclusive bounds, used to keep only the values the column can hold.
    const auto [low, high] = expnum::IntegerRange(type);
    std::vector<FakeRecord> out;
    for (int64_t v : values) {
        // Values outside the range are skipped rather than wrapped, so every record holds the
        // number it was written with.
        if (v >= low && v <= high) out.push_back(IntegerRecord(type, v));
    }
    // A NULL record is added to every list, so comparisons that fold to True or False are also
    // checked against NULL.
    FakeRecord null;
    null.SetNull(kField);
    out.push_back(null);
    return out;
}

// The base day shared by DateRecords and TimeStampConstants, so the two line up around the same
// day.
constexpr int32_t kDay0 = 730000;

std::vector<FakeRecord> DateRecords() {
    std::vector<FakeRecord> out;
    // The days chosen are the base day and its neighbours, plus the extremes of the 32-bit range.
    for (int32_t d : {1, kDay0 - 1, kDay0, kDay0 + 1, kDay0 + 2, 3652059, INT32_MAX, INT32_MIN})
        out.push_back(FakeRecord().Set<int32_t>(kField, d));
    out.push_back(FakeRecord().SetNull(kField));
    return out;
}

// Scale-2 BCD values. The two extremes use integer division and multiplication to round down to a
// multiple of 100 before being stored.
std::vector<FakeRecord> BcdRecords() {
    std::vector<FakeRecord> out;
    for (Currency c : {Currency{-1000000}, Currency{-57000}, Currency{-10100}, Currency{-10000}, Currency{0},
                       Currency{9900}, Currency{10000}, Currency{10100}, Currency{15000}, Currency{50000},
                       Currency{57000}, Currency{60000}, Currency{700000000}, INT64_MAX / 100 * 100,
                       INT64_MIN / 100 * 100})
        out.push_back(FakeRecord().SetBcd(kField, c, 2));
    out.push_back(FakeRecord().SetNull(kField));
    return out;
}

// The list includes 2^53 and 2^53+2, the two doubles next to the 2^53+1 constant, and 1.005, which
// a double cannot hold exactly.
std::vector<FakeRecord> FloatRecords() {
    std::vector<FakeRecord> out;
    for (double d : {-1e300, -70000.0, -5.7, 0.0, 1.005, 5.0, 5.7, 6.0, 70000.0, 9007199254740992.0,
                     9007199254740994.0, 1e30})
        out.push_back(FakeRecord().Set<double>(kField, d));
    out.push_back(FakeRecord().SetNull(kField));
    return out;
}

// Factories, so that every tree gets its own constant nodes. The set mixes fractional doubles,
// infinities, NaN, integers outside the 16-bit range, 64-bit values beyond double precision, BCD
// constants at scales 1 and 4, and a negated double, which is an operator node rather than a plain
// constant.
std::vector<std::function<TExpToken*()>> NumericConstants() {
    const double inf = std::numeric_limits<double>::infinity();
    return {
        [] { return DoubleConstant(5.7); },     [] { return DoubleConstant(-5.7); },
        [] { return DoubleConstant(5.0); },     [] { return DoubleConstant(69999.5); },
        [] { return DoubleConstant(1e30); },    [] { return DoubleConstant(-1e30); },
        [inf] { return DoubleConstant(inf); },  [inf] { return DoubleConstant(-inf); },
        [] { return DoubleConstant(std::nan("")); }, [] { return DoubleConstant(1.005); },
        [] { return IntConstant(6); },          [] { return IntConstant(70000); },
        [] { return IntConstant(-70000); },     [] { return IntConstant(-1); },
        [] { return LargeIntConstant(70000000000LL); }, [] { return LargeIntConstant(9007199254740993LL); },
        [] { return LargeIntConstant(INT64_MIN); }, [] { return BcdConstant(57000, 1); },
        [] { return BcdConstant(60000, 4); },   [] { return BcdConstant(10050, 4); },
        [] { return Op1(Op::Negate, DoubleConstant(5.7), kFieldTypeFloat); },
    };
}

// Timestamps in milliseconds, using 86400000 milliseconds per day. They cover the base day's
// start, a time inside it, one millisecond before it, its last millisecond, values far outside any
// day, and NaN.
std::vector<std::function<TExpToken*()>> TimeStampConstants() {
    const double day = static_cast<double>(kDay0) * 86400000.0;
    return {
        [day] { return TimeStampConstant(day); },
        [day] { return TimeStampConstant(day + 36000000.0); },
        [day] { return TimeStampConstant(day - 1.0); },
        [day] { return TimeStampConstant(day + 86400000.0 - 1.0); },
        [] { return TimeStampConstant(1e20); },
        [] { return TimeStampConstant(-1e20); },
        [] { return TimeStampConstant(std::nan("")); },
    };
}

// Evaluates the tree against one record and reduces the result token to a boolean with TruthValue.
// The TokenRef holds the result only for the duration of this call.
bool AnswerOf(const TExpToken* tree, const FakeRecord& record) {
    FakeFetcher f;
    const TokenRef r(EvaluateExpression(tree, &record, &f, &FakeFetcher::Fetch, 0, 0));
    return TruthValue(*r);
}

// Every constant that the prepared tree compares with the column has the
// column's type, so that an index key can be built from it.
void ExpectConstantsInColumnType(const TExpToken* prepared, uint8_t type) {
    // Walks every node of the prepared tree. NULL constants and boolean constants are skipped,
    // since a folded comparison leaves True or False behind.
    for (TExpToken* n : NodesOf(const_cast<TExpToken*>(prepared))) {
        if (n->TokenClass == TExpTokenClass::Constant && !n->IsNull && n->DataType != kFieldTypeBoolean) {
            EXPECT_EQ(n->DataType, type);
        }
    }
}

class PrepareEquivalenceTest : public PoolBalanceTest {};

// For each column type, every constant is tried with all six comparison operators, in BETWEEN and
// NOT BETWEEN pairs, and in IN and NOT IN pairs. The prepared and unprepared trees must then agree
// on every record, including NULL.
TEST_F(PrepareEquivalenceTest, ConvertedConstantsGiveTheSameAnswers) {
    const ColumnCase columns[] = {
        {"16-bit", kFieldTypeSmallInt, 0, IntegerRecords(kFieldTypeSmallInt)},
        {"16-bit unsigned", kFieldTypeWord, 0, IntegerRecords(kFieldTypeWord)},
        {"32-bit", kInt, 0, IntegerRecords(kInt)},
        {"64-bit", kFieldTypeLargeInt, 0, IntegerRecords(kFieldTypeLargeInt)},
        {"BCD (2)", kFieldTypeBCD, 2, BcdRecords()},
        {"float", kFieldTypeFloat, 0, FloatRecords()},
        {"date", kFieldTypeDate, 0, DateRecords()},
    };
    const Op ops[] = {Op::Equal, Op::NotEqual, Op::Greater, Op::Less, Op::GreaterEqual, Op::LessEqual};
    for (const ColumnCase& column : columns) {
        // Date columns are compared with timestamp constants; all other columns use the numeric
        // set.
        const auto constants = column.type == kFieldTypeDate ? TimeStampConstants() : NumericConstants();
        // Each call builds a new column over kField, carrying the column's scale.
        auto col = [&] { return TypedColumn("C", column.type, kField, -1, column.scale); };
        std::vector<std::pair<std::string, std::function<TExpToken*()>>> trees;
        for (size_t i = 0; i < constants.size(); ++i) {
            for (Op op : ops) {
                // The factories capture col and constants by reference. This holds because all the
                // trees are built inside this column's pass, while both are still alive.
                trees.push_back({"op " + std::to_string(int(op)) + " constant " + std::to_string(i),
                                 [&, op, i] { return Cmp(op, col(), constants[i]()); }});
            }
            // Only every third constant is used as the second bound, which keeps the number of
            // BETWEEN trees down while still pairing each first bound with several others.
            for (size_t j = 0; j < constants.size(); j += 3) {
                for (Op op : {Op::Between, Op::NotBetween}) {
                    trees.push_back({"between constants " + std::to_string(i) + " and " + std::to_string(j),
                                     [&, op, i, j] { return Pred(op, col(), Chain({constants[i](), constants[j]()})); }});
                }
            }
            // Each IN list has two members: constant i and the one five places further on,
            // wrapping at the end of the list.
            for (Op op : {Op::InList, Op::NotInList}) {
                trees.push_back({"in constant " + std::to_string(i),
                                 [&, op, i] { return Pred(op, col(), Chain({constants[i](), constants[(i + 5) % constants.size()]()})); }});
            }
        }
        for (const auto& [name, make] : trees) {
            SCOPED_TRACE(std::string(column.name) + ": " + name);
            OwnedTree original(make());
            // Preparation reads original.get(), and the original stays owned and intact for the
            // evaluation below.
            OwnedTree prepared(PrepareExpressionTree(original.get(), nullptr, nullptr, false, false, 0, 0));
            // Float columns skip the type check but are still checked for equal answers.
            if (column.type != kFieldTypeFloat) ExpectConstantsInColumnType(prepared.get(), column.type);
            for (size_t k = 0; k < column.records.size(); ++k) {
                // ASSERT stops at the first record whose answer differs, and the trace reports the
                // column, the tree and the record index.
                ASSERT_EQ(AnswerOf(original.get(), column.records[k]), AnswerOf(prepared.get(), column.records[k]))
                    << "record " << k;
            }
        }
    }
}

// Each LIKE pattern is prepared under all four combinations of the case and NoPartialCompare
// flags. The rewritten tree must agree with the plain LIKE on names that are empty, shorter than
// the pattern, of different case, or that contain a literal '*'.
TEST_F(PrepareEquivalenceTest, PrefixRewritesGiveTheSameAnswers) {
    const char* names[] = {"", "S", "Sm", "Smith", "smith", "Sn", "Jones", "Sm*", "S*"};
    const char* patterns[] = {"Sm%", "S%", "Sm*", "S*", "*", "Smith", "smith"};
    for (const char* pattern : patterns) {
        for (bool ci : {false, true}) {
            for (bool noPartial : {false, true}) {
                SCOPED_TRACE(std::string(pattern) + (ci ? " case-insensitive" : "") + (noPartial ? " no partial" : ""));
                // The LIKE tree is built once per combination and kept unchanged, so it can serve
                // as the reference answer.
                OwnedTree like(Pred(Op::Like, Name(), Text(pattern)));
                OwnedTree likePrepared(PrepareExpressionTree(like.get(), nullptr, nullptr, noPartial, ci, 0, 0));
                for (const char* name : names) {
                    // The name is written to field 1, the field that Name() reads.
                    const FakeRecord rec = FakeRecord().SetText(1, name);
                    EXPECT_EQ(AnswerOf(like.get(), rec), AnswerOf(likePrepared.get(), rec)) << name;
                }
            }
        }
    }
}

// ---- RemoveNullComparisons ----

class RemoveNullTest : public PoolBalanceTest {};

// = NULL and <> NULL comparisons are what RemoveNullComparisons takes out; Equals1 builds an
// ordinary comparison that stays.
TExpToken* IsNull(const char* column) { return Cmp(Op::Equal, TypedColumn(column, kInt, 1), NullConstant()); }
TExpToken* IsNotNull(const char* column) { return Cmp(Op::NotEqual, TypedColumn(column, kInt, 1), NullConstant()); }
TExpToken* Equals1(const char* column) { return Cmp(Op::Equal, TypedColumn(column, kInt, 1), IntConstant(1)); }

TEST_F(RemoveNullTest, TheOtherOperandTakesTheNodesPlace) {
    // AND of a null test and b = 1: the null test is removed, and b = 1 is expected to fill the
    // AND node's place.
    TExpToken* tree = Cmp(Op::And, IsNull("a"), Equals1("b"));
    // Kept so the test can check that the root pointer, and so any link to it, does not change.
    TExpToken* const root = tree;
    // A snapshot of the pool counters, so the nodes freed by the call can be counted.
    const TokenPoolCounts before = TokenPool().Counts();
    // false means part of the tree remains.
    EXPECT_FALSE(RemoveNullComparisons(tree));
    // The surviving operand's contents are moved into the existing root node rather than the root
    // being replaced.
    ASSERT_EQ(tree, root) << "the node object stays";
    OwnedTree expected(Equals1("b"));
    EXPECT_TRUE(ExpressionsEqual(tree, expected.get()));
    // The moved children must point back to the root as their parent, not to the freed node.
    EXPECT_EQ(tree->Left->Parent, tree);
    // a = NULL (three nodes) and the old b = 1 node went back.
    EXPECT_EQ(TokenPool().Counts().Returned - before.Returned, 4u);
    // The tree is not owned by an OwnedTree here, so it is freed explicitly.
    FreeExpression(tree);
}

// The contract these rows show: a true return means nothing was left, and the tree pointer is set
// to nullptr. Only = and <> against NULL count as null tests. A null test removes any NOT above it
// and any IF whose condition it is. Under AND or OR the other operand takes the node's place, and
// the whole tree goes when both operands are null tests.
TEST_F(RemoveNullTest, Cases) {
    struct Row {
        const char* name;
        std::function<TExpToken*()> tree;
        std::function<TExpToken*()> expected;  // nullptr: nothing left
    } rows[] = {
        {"a IS NULL", [] { return IsNull("a"); }, nullptr},
        {"a IS NOT NULL", [] { return IsNotNull("a"); }, nullptr},
        {"NULL on the left", [] { return Cmp(Op::Equal, NullConstant(), TypedColumn("a", kInt, 1)); }, nullptr},
        {"a = 1 stays", [] { return Equals1("a"); }, [] { return Equals1("a"); }},
        {"a > NULL stays (only = and <>)", [] { return Cmp(Op::Greater, TypedColumn("a", kInt, 1), NullConstant()); },
         [] { return Cmp(Op::Greater, TypedColumn("a", kInt, 1), NullConstant()); }},
        {"NOT (a IS NULL)", [] { return Op1(Op::Not, IsNull("a"), kFieldTypeBoolean); }, nullptr},
        {"(a IS NULL) OR (b IS NOT NULL)", [] { return Cmp(Op::Or, IsNull("a"), IsNotNull("b")); }, nullptr},
        {"(b = 1) OR (a IS NULL)", [] { return Cmp(Op::Or, Equals1("b"), IsNull("a")); }, [] { return Equals1("b"); }},
        {"(a IS NULL AND b = 1) AND c = 1",
         [] { return Cmp(Op::And, Cmp(Op::And, IsNull("a"), Equals1("b")), Equals1("c")); },
         [] { return Cmp(Op::And, Equals1("b"), Equals1("c")); }},
        {"IF(a IS NULL THEN b = 1 ELSE c = 1)",
         [] { return Fn(Op::If, kFieldTypeBoolean, 2, IsNull("a"), Equals1("b"), Equals1("c")); }, nullptr},
        {"IF(b = 1 THEN c = 1 ELSE d = 1) stays",
         [] { return Fn(Op::If, kFieldTypeBoolean, 2, Equals1("b"), Equals1("c"), Equals1("d")); },
         [] { return Fn(Op::If, kFieldTypeBoolean, 2, Equals1("b"), Equals1("c"), Equals1("d")); }},
        {"LIKE is not searched", [] { return Pred(Op::Like, Name(), Text("a%")); }, [] { return Pred(Op::Like, Name(), Text("a%")); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TExpToken* tree = row.tree();
        const bool removed = RemoveNullComparisons(tree);
        // A row expects removal exactly when it has no expected tree.
        EXPECT_EQ(removed, row.expected == nullptr);
        if (removed) {
            // After a full removal the caller's pointer must be cleared, and nothing is left to
            // free.
            EXPECT_EQ(tree, nullptr);
            continue;
        }
        OwnedTree expected(row.expected());
        EXPECT_TRUE(ExpressionsEqual(tree, expected.get()));
        // Trees that survive are not owned by an OwnedTree, so each is freed by hand.
        FreeExpression(tree);
    }
}

// A 100000-deep AND chain that alternates: the first term and each even term are null tests, and
// each odd term is b = 1. Removal must handle it without a stack frame per level.
TEST_F(RemoveNullTest, LongChainsOnASmallStack) {
    constexpr int kTerms = 100000;
    TExpToken* tree = IsNull("a");
    // For i from 1 to 99999, the 50000 odd values of i add b = 1.
    for (int i = 1; i < kTerms; ++i) tree = Cmp(Op::And, tree, i % 2 ? Equals1("b") : IsNull("a"));
    bool removed = true;
    RunOnSmallStack([&] { removed = RemoveNullComparisons(tree); });
    ASSERT_FALSE(removed);
    int terms = 0;
    // Equal nodes with a constant on the right are counted; no null tests remain after removal, so
    // these are the b = 1 terms.
    for (TExpToken* n : NodesOf(tree)) terms += n->Operator == Op::Equal && n->Right->TokenClass == TExpTokenClass::Constant;
    // 50000 is kTerms / 2, the number of b = 1 terms that were added.
    EXPECT_EQ(terms, kTerms / 2);
    FreeExpression(tree);

    // An OR chain made only of null tests, which must be removed entirely, leaving a null pointer.
    TExpToken* allNull = IsNull("a");
    for (int i = 1; i < kTerms; ++i) allNull = Cmp(Op::Or, allNull, IsNotNull("a"));
    RunOnSmallStack([&] { removed = RemoveNullComparisons(allNull); });
    EXPECT_TRUE(removed);
    EXPECT_EQ(allNull, nullptr);
}

}  // namespace
}  // namespace kelpar
