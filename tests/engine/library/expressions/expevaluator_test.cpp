// The evaluator: scalar functions, CAST, EXTRACT and the ISO week, the order
// in which operands are evaluated, results that grow, long chains, the
// sub-select hook, and the pool staying balanced when something raises.
#include "engine/library/expressions/expevaluator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "engine/library/values/datetime.h"
#include "engine/library/base/errors.h"
#include "engine/library/expressions/evaluator_builders.h"
#include "engine/library/expressions/expoperators.h"
#include "engine/library/expressions/subselect_query.h"
#include "platform/convert_error.h"
#include "platform/math_error.h"

namespace kelpar {
namespace {

using namespace exptest;
using Op = TExpOperator;

constexpr uint8_t kInt = kFieldTypeInteger;
constexpr uint8_t kStr = kFieldTypeString;
constexpr uint8_t kBool = kFieldTypeBoolean;

// A date that fails to encode records a test failure and yields day 0.
int32_t Day(int y, int m, int d) {
    int32_t n = 0;
    EXPECT_TRUE(TryEncodeDayNumber(y, m, d, n));
    return n;
}

// A blob column with the memo subtype and size 0, so FakeFetcher grows it to the stored text.
TExpToken* Memo(const std::string& name, int16_t fieldNo) {
    return TypedColumn(name, kFieldTypeBlob, fieldNo, 0, 0, kSubTypeMemo);
}

class FunctionTest : public PoolBalanceTest {};

// Each row gives the result size the check would give, e.g. 3 for SUBSTRING FROM 3 FOR 2: two
// characters plus a terminator. Rows whose result would be empty expect NULL, e.g. removing every
// 'ab' from 'abab'.
TEST_F(FunctionTest, StringFunctions) {
    struct Row {
        const char* name;
        std::function<TExpToken*()> make;
        const char* expected;  // nullptr: NULL
    } rows[] = {
        {"SUBSTRING('abcdef' FROM 3 FOR 2)",
         [] { return Fn(Op::Substring, kStr, 3, Text("abcdef"), Chain({IntConstant(3), IntConstant(2)})); }, "cd"},
        {"SUBSTRING('abcdef' FROM 3)", [] { return Fn(Op::Substring, kStr, 5, Text("abcdef"), IntConstant(3)); }, "cdef"},
        {"SUBSTRING('abcdef' FROM 5 FOR 10)",
         [] { return Fn(Op::Substring, kStr, 11, Text("abcdef"), Chain({IntConstant(5), IntConstant(10)})); }, "ef"},
        {"SUBSTRING('abc' FROM 5)", [] { return Fn(Op::Substring, kStr, 1, Text("abc"), IntConstant(5)); }, nullptr},
        {"REPLACE('a' WITH 'b' IN 'banana')",
         [] { return Fn(Op::Replace, kStr, 7, Text("banana"), Chain({Text("a"), Text("b")})); }, "bbnbnb"},
        {"REPLACE('x' WITH 'y' IN 'abc')", [] { return Fn(Op::Replace, kStr, 4, Text("abc"), Chain({Text("x"), Text("y")})); }, "abc"},
        {"REPLACE('a' WITH 'a' IN 'banana')",
         [] { return Fn(Op::Replace, kStr, 7, Text("banana"), Chain({Text("a"), Text("a")})); }, "banana"},
        {"REPLACE('an' WITH '' IN 'banana')",
         [] { return Fn(Op::Replace, kStr, 7, Text("banana"), Chain({Text("an"), Text("")})); }, "ba"},
        {"REPLACE('ab' WITH '' IN 'abab')", [] { return Fn(Op::Replace, kStr, 5, Text("abab"), Chain({Text("ab"), Text("")})); }, nullptr},
        {"TRIM(BOTH '*' FROM '**ab**')", [] { return Fn(Op::TrimBoth, kStr, 7, Text("**ab**"), Text("*")); }, "ab"},
        {"TRIM(LEADING '*' FROM '**ab**')", [] { return Fn(Op::TrimLeading, kStr, 7, Text("**ab**"), Text("*")); }, "ab**"},
        {"TRIM(TRAILING '*' FROM '**ab**')", [] { return Fn(Op::TrimTrailing, kStr, 7, Text("**ab**"), Text("*")); }, "**ab"},
        {"TRIM(LEADING 'x' FROM 'xxx')", [] { return Fn(Op::TrimLeading, kStr, 4, Text("xxx"), Text("x")); }, nullptr},
        {"UPPER('abc')", [] { return Fn(Op::Upper, kStr, 4, Text("abc")); }, "ABC"},
        {"LOWER('ABC\xC4')", [] { return Fn(Op::Lower, kStr, 5, Text("ABC\xC4")); }, "abc\xE4"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row builds a fresh tree through make, because EvalTree frees the tree it evaluates.
        const TokenRef r = EvalTree(row.make());
        if (!row.expected) {
            EXPECT_TRUE(r->IsNull);
            // A NULL result must also carry no leftover text.
            EXPECT_EQ(AsText(r), "");
        } else {
            EXPECT_FALSE(r->IsNull);
            EXPECT_EQ(AsText(r), row.expected);
        }
    }
}

// POS is 1-based and gives 0 when the text is absent. OCCURS counts non-overlapping matches, so
// 'ana' counts once in 'banana' although it starts at both 2 and 4. A comparison read as an
// integer gives 1.
TEST_F(FunctionTest, IntegerResults) {
    struct Row {
        const char* name;
        std::function<TExpToken*()> make;
        int64_t expected;
    } rows[] = {
        {"POS('an' IN 'banana')", [] { return Fn(Op::Pos, kInt, 4, Text("banana"), Text("an")); }, 2},
        {"POS('x' IN 'banana')", [] { return Fn(Op::Pos, kInt, 4, Text("banana"), Text("x")); }, 0},
        {"OCCURS('ana' IN 'banana')", [] { return Fn(Op::Occurs, kInt, 4, Text("banana"), Text("ana")); }, 1},
        {"OCCURS('a' IN 'banana')", [] { return Fn(Op::Occurs, kInt, 4, Text("banana"), Text("a")); }, 3},
        {"LENGTH('abc')", [] { return Fn(Op::Length, kInt, 4, Text("abc")); }, 3},
        {"LENGTH('abc') > 2", [] { return Cmp(Op::Greater, Fn(Op::Length, kInt, 4, Text("abc")), IntConstant(2)); }, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const TokenRef r = EvalTree(row.make());
        EXPECT_FALSE(r->IsNull);
        EXPECT_EQ(AsInt(r), row.expected);
    }
    // LENGTH keeps the integer type and 4-byte size the check assigned.
    const TokenRef length = EvalTree(Fn(Op::Length, kInt, 4, Text("abc")));
    EXPECT_EQ(length->DataType, kInt);
    EXPECT_EQ(length->DataSize, 4);
}

TEST_F(FunctionTest, RoundAndAbs) {
    // Places may be nullptr, which leaves ROUND with no second argument.
    auto round = [](TExpToken* x, TExpToken* places = nullptr) {
        return AsDouble(EvalTree(Fn(Op::Round, kFieldTypeFloat, 8, x, places)));
    };
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. BCD 12500 at 4 places is 1.25,
    // which rounds to 1.3 at one place.
    EXPECT_EQ(round(DoubleConstant(2.5)), 3.0);
    EXPECT_EQ(round(DoubleConstant(-2.5)), -3.0);
    EXPECT_EQ(round(DoubleConstant(1.2345), IntConstant(2)), 1.23);
    EXPECT_EQ(round(BcdConstant(12500, 4), IntConstant(1)), 1.3);
    // ABS of a BCD keeps its operand's 2 decimal places.
    const TokenRef abs = EvalTree(Fn(Op::Abs, kFieldTypeBCD, 34, BcdConstant(-15000, 2)));
    EXPECT_EQ(AsCurrency(abs), 15000);
    EXPECT_EQ(BcdPlaces(abs), 2);
}

// In a per-record evaluation, SUM of a column yields that record's value as a constant node.
TEST_F(FunctionTest, AggregatesGiveThisRecordsValue) {
    FakeRecord rec;
    rec.Set<int32_t>(1, 42);
    const TokenRef r = EvalTree(Fn(Op::Sum, kInt, 4, TypedColumn("Qty", kInt, 1)), &rec);
    EXPECT_EQ(AsInt(r), 42);
    EXPECT_EQ(r->TokenClass, TExpTokenClass::Constant);
}

// ---- CAST ----

class CastTest : public PoolBalanceTest {};

// Fn leaves Scale and SubType unset, so they are stamped on afterwards.
TExpToken* Cast(uint8_t type, int32_t size, TExpToken* x, uint8_t scale = 0, uint8_t subType = 0) {
    TExpToken* t = Fn(Op::Cast, type, size, x);
    t->Scale = scale;
    t->SubType = subType;
    return t;
}

// Failed conversions must give NULL with every value byte zero, so no partial result remains.
// Cases include a February 30, 25:00, 1e999 (beyond double range), 1e300 (beyond integer range),
// NaN and a 300-digit text.
TEST_F(CastTest, ValuesThatDoNotConvertGiveNull) {
    struct Row {
        const char* name;
        std::function<TExpToken*()> make;
    } rows[] = {
        {"CAST('abc' AS INTEGER)", [] { return Cast(kInt, 4, Text("abc")); }},
        {"CAST('' AS INTEGER)", [] { return Cast(kInt, 4, Text("")); }},
        {"CAST('2001-02-30' AS DATE)", [] { return Cast(kFieldTypeDate, 4, Text("2001-02-30")); }},
        {"CAST('tomorrow' AS TIMESTAMP)", [] { return Cast(kFieldTypeTimeStamp, 8, Text("tomorrow")); }},
        {"CAST('25:00' AS TIME)", [] { return Cast(kFieldTypeTime, 4, Text("25:00")); }},
        {"CAST('maybe' AS BOOLEAN)", [] { return Cast(kBool, 2, Text("maybe")); }},
        {"CAST('1e999' AS FLOAT)", [] { return Cast(kFieldTypeFloat, 8, Text("1e999")); }},
        {"CAST(1e300 AS INTEGER)", [] { return Cast(kInt, 4, DoubleConstant(1e300)); }},
        {"CAST(NaN AS LARGEINT)", [] { return Cast(kFieldTypeLargeInt, 8, DoubleConstant(std::nan(""))); }},
        {"CAST(1e300 AS DECIMAL)", [] { return Cast(kFieldTypeBCD, 34, DoubleConstant(1e300), 2); }},
        {"CAST(a 300-character text AS INTEGER)", [] { return Cast(kInt, 4, Text(std::string(300, '1'))); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const TokenRef r = EvalTree(row.make());
        EXPECT_TRUE(r->IsNull);
        // ASSERT stops a row at its first nonzero byte.
        for (int32_t i = 0; i < r->DataSize; ++i) ASSERT_EQ(r->Value[static_cast<size_t>(i)], 0);
    }
}

TEST_F(CastTest, ValuesThatConvert) {
    EXPECT_EQ(AsInt(EvalTree(Cast(kInt, 4, Text("12")))), 12);
    // Float to integer truncates toward zero: 1.9 gives 1 and -1.9 gives -1. A text of size 4
    // keeps three characters plus a terminator, and '1.25' at scale 2 gives Currency 12500.
    EXPECT_EQ(AsInt(EvalTree(Cast(kInt, 4, DoubleConstant(1.9)))), 1);
    EXPECT_EQ(AsInt(EvalTree(Cast(kInt, 4, DoubleConstant(-1.9)))), -1);
    EXPECT_EQ(AsInt(EvalTree(Cast(kFieldTypeDate, 4, Text("2001-05-07")))), Day(2001, 5, 7));
    EXPECT_EQ(AsText(EvalTree(Cast(kStr, 11, DoubleConstant(12.5)))), "12.5");
    EXPECT_EQ(AsText(EvalTree(Cast(kStr, 4, Text("abcdef")))), "abc");
    EXPECT_EQ(AsText(EvalTree(Cast(kStr, 11, DateConstant(Day(2001, 5, 7))))), "2001-05-07");
    EXPECT_TRUE(AsBool(EvalTree(Cast(kBool, 2, Text("true")))));
    EXPECT_EQ(AsCurrency(EvalTree(Cast(kFieldTypeBCD, 34, Text("1.25"), 2))), 12500);
    // Day 10 as a timestamp is 10 days of 86400000 ms each.
    EXPECT_EQ(AsDouble(EvalTree(Cast(kFieldTypeTimeStamp, 8, DateConstant(10)))), 10 * 86400000.0);
    // A long text to a text without a length keeps all of it.
    const std::string longText(400, 'x');
    // Size 401 is the 400 characters plus a terminator.
    EXPECT_EQ(AsText(EvalTree(Cast(kStr, 401, Text(longText)))), longText);
}

TEST_F(CastTest, Blobs) {
    FakeRecord rec;
    rec.SetText(1, "hello world");  // memo text with its terminator
    rec.SetRaw(2, {0x2A, 0, 0, 0, 0xFF});  // binary BLOB
    rec.SetText(3, "42");
    // Memo to a short text: the first bytes and a terminator.
    EXPECT_EQ(AsText(EvalTree(Cast(kStr, 6, Memo("M", 1)), &rec)), "hello");
    // A binary BLOB is no number, whatever its first bytes.
    const TokenRef binary = EvalTree(Cast(kInt, 4, TypedColumn("B", kFieldTypeBlob, 2, 0, 0, kSubTypeBinary)), &rec);
    // The cast gives NULL with integer value 0, even though the first byte is 0x2A.
    EXPECT_TRUE(binary->IsNull);
    EXPECT_EQ(AsInt(binary), 0);
    EXPECT_TRUE(EvalTree(Cast(kFieldTypeFloat, 8, TypedColumn("B", kFieldTypeBlob, 2, 0, 0, kSubTypeBinary)), &rec)->IsNull);
    // Memo text reads as a number.
    EXPECT_EQ(AsInt(EvalTree(Cast(kInt, 4, Memo("M", 3)), &rec)), 42);
    // Anything to a BLOB keeps its size and bytes.
    const TokenRef blob = EvalTree(Cast(kFieldTypeBlob, 0, Text("abc"), 0, kSubTypeMemo));
    // The blob takes 'abc' with its terminator, 4 bytes, although the cast itself gave size 0.
    EXPECT_EQ(blob->DataSize, 4);
    EXPECT_EQ(AsText(blob), "abc");
    // The 5 raw bytes keep their size and last byte 0xFF.
    const TokenRef bytes = EvalTree(Cast(kFieldTypeBytes, 5, TypedColumn("B", kFieldTypeBlob, 2, 0, 0, kSubTypeBinary)), &rec);
    EXPECT_EQ(bytes->DataSize, 5);
    EXPECT_EQ(bytes->Value[4], 0xFF);
}

// ---- EXTRACT and the ISO week ----

class ExtractTest : public PoolBalanceTest {};

// Builds the EXTRACT function with a 4-byte integer result and evaluates it to a number.
int64_t Extract(Op part, TExpToken* x) { return AsInt(EvalTree(Fn(part, kInt, 4, x))); }

// 29 February 2024 is a leap day; time is 10:20:30.999 in milliseconds, and the stamp adds it to
// the day in milliseconds. A date has hour 0, a time has no date parts (0), and the 999 ms are
// dropped from the second.
TEST_F(ExtractTest, PartsOfDatesTimesAndTimestamps) {
    const int32_t day = Day(2024, 2, 29);
    const int32_t time = ((10 * 60 + 20) * 60 + 30) * 1000 + 999;
    const double stamp = static_cast<double>(day) * 86400000.0 + time;
    EXPECT_EQ(Extract(Op::Year, DateConstant(day)), 2024);
    EXPECT_EQ(Extract(Op::Month, DateConstant(day)), 2);
    EXPECT_EQ(Extract(Op::Day, DateConstant(day)), 29);
    EXPECT_EQ(Extract(Op::Hour, DateConstant(day)), 0);
    EXPECT_EQ(Extract(Op::Year, TimeConstant(time)), 0);
    EXPECT_EQ(Extract(Op::Week, TimeConstant(time)), 0);
    EXPECT_EQ(Extract(Op::DayOfWeek, TimeConstant(time)), 0);
    EXPECT_EQ(Extract(Op::Hour, TimeConstant(time)), 10);
    EXPECT_EQ(Extract(Op::Minute, TimeConstant(time)), 20);
    EXPECT_EQ(Extract(Op::Second, TimeConstant(time)), 30);
    EXPECT_EQ(Extract(Op::Year, TimeStampConstant(stamp)), 2024);
    EXPECT_EQ(Extract(Op::Second, TimeStampConstant(stamp)), 30);
    // Day of week counts Monday as 1, so Thursday is 4.
    EXPECT_EQ(Extract(Op::DayOfWeek, TimeStampConstant(stamp)), 4);  // a Thursday
    // A time beyond one day shows its time of day.
    EXPECT_EQ(Extract(Op::Hour, TimeConstant(90000000)), 1);
    // A NaN timestamp raises EConvertError instead of giving NULL.
    EXPECT_THROW(Extract(Op::Year, TimeStampConstant(std::nan(""))), EConvertError);
}

// Rows give a date, its ISO week and its day of week. For example, Monday 2014-12-29 falls in week
// 1 of the next year, and Friday 2016-01-01 falls in week 53 of 2015. The first and last dates the
// encoder takes are included.
TEST_F(ExtractTest, IsoWeeks) {
    struct Row {
        int y, m, d;
        int week;
        int dayOfWeek;
    } rows[] = {
        {2014, 12, 29, 1, 1},  {2016, 1, 1, 53, 5},  {2015, 12, 28, 53, 1}, {2019, 12, 31, 1, 2},
        {2021, 1, 3, 53, 7},   {2021, 1, 4, 1, 1},   {2008, 12, 29, 1, 1},  {2010, 1, 3, 53, 7},
        {2005, 1, 2, 53, 7},   {2005, 1, 3, 1, 1},   {2024, 12, 30, 1, 1},  {2020, 12, 31, 53, 4},
        {1, 1, 1, 1, 1},       {9999, 12, 31, 52, 5}, {1899, 12, 30, 52, 6}, {2023, 1, 1, 52, 7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.y) + "-" + std::to_string(row.m) + "-" + std::to_string(row.d));
        const int32_t day = Day(row.y, row.m, row.d);
        EXPECT_EQ(Extract(Op::Week, DateConstant(day)), row.week);
        EXPECT_EQ(Extract(Op::DayOfWeek, DateConstant(day)), row.dayOfWeek);
        // The same day at 18:00 as a floating date-time (before 1899 its
        // fraction counts without its sign).
        const double dateTime = static_cast<double>(day - kDateDelta);
        // Adding 0.75 is 18:00; below zero it is subtracted, so the fraction moves away from zero
        // under the sign rule.
        const double evening = dateTime >= 0 ? dateTime + 0.75 : dateTime - 0.75;
        EXPECT_EQ(IsoWeekNumber(evening), row.week);
        EXPECT_EQ(IsoDayOfWeek(evening), row.dayOfWeek);
    }
}

TEST_F(ExtractTest, IsoWeekAgreesWithTheDefinitionOverTwoCenturies) {
    // Week 1 holds 4 January; a week begins on Monday; the week number is
    // (days since the Monday of the week 1 in force + 7) / 7.
    auto mondayOfWeekOne = [](int year) {
        // Steps back from 4 January to its Monday: if 4 January is a Thursday (4), the Monday is 1
        // January.
        const int32_t jan4 = Day(year, 1, 4);
        return jan4 - (IsoDayOfWeekOfDay(jan4) - 1);
    };
    // Checks every day from 1900 through 2100.
    for (int32_t day = Day(1900, 1, 1); day <= Day(2100, 12, 31); ++day) {
        int y = 0, m = 0, d = 0;
        DecodeDayNumber(day, y, m, d);
        int32_t start = mondayOfWeekOne(y);
        // A day before this year's week 1 belongs to the previous year's weeks, and one on or
        // after next year's week 1 belongs to next year's.
        if (day < start) start = mondayOfWeekOne(y - 1);
        else if (day >= mondayOfWeekOne(y + 1)) start = mondayOfWeekOne(y + 1);
        // The day equal to start gives (0+7)/7 = 1, start+6 gives 13/7 = 1 and start+7 gives 2.
        ASSERT_EQ(IsoWeekNumberOfDay(day), (day - start + 7) / 7) << y << "-" << m << "-" << d;
    }
    EXPECT_EQ(IsoDayOfWeekOfDay(Day(2024, 6, 2)), 7);  // a Sunday
}

// ---- order of evaluation ----

class EvaluationOrderTest : public PoolBalanceTest {};

// Field numbers shared by the column builders and the records below.
constexpr int16_t kPrice = 1;
constexpr int16_t kCategory = 2;
constexpr int16_t kQty = 3;

TExpToken* Price() { return TypedColumn("Price", kFieldTypeFloat, kPrice); }
// Size 11 leaves room for ten characters plus a terminator.
TExpToken* Category() { return TypedColumn("Category", kStr, kCategory, 11); }
TExpToken* Qty() { return TypedColumn("Qty", kInt, kQty); }

TEST_F(EvaluationOrderTest, AndEvaluatesItsRightOperandFirstAndSkipsTheLeft) {
    // Price > 100 AND Category = 'x'
    auto tree = [] {
        return Cmp(Op::And, Cmp(Op::Greater, Price(), IntConstant(100)), Cmp(Op::Equal, Category(), Text("x")));
    };
    // Category 'y' makes the right operand false, so Price, though above 100, is never fetched.
    FakeRecord other;
    other.Set<double>(kPrice, 500).SetText(kCategory, "y");
    FakeFetcher f1;
    EXPECT_FALSE(AsBool(EvalTree(tree(), &other, &f1)));
    EXPECT_EQ(f1.order, std::vector<std::string>{"Category"});

    // With both operands true, both are fetched, Category first.
    FakeRecord match;
    match.Set<double>(kPrice, 500).SetText(kCategory, "x");
    FakeFetcher f2;
    EXPECT_TRUE(AsBool(EvalTree(tree(), &match, &f2)));
    EXPECT_EQ(f2.order, (std::vector<std::string>{"Category", "Price"}));
}

TEST_F(EvaluationOrderTest, OrSkipsItsLeftOperandWhenTheRightIsTrue) {
    auto tree = [] {
        return Cmp(Op::Or, Cmp(Op::Greater, Price(), IntConstant(100)), Cmp(Op::Equal, Category(), Text("x")));
    };
    // A true right operand ('x') decides OR, so Price is never fetched.
    FakeRecord rec;
    rec.Set<double>(kPrice, 5).SetText(kCategory, "x");
    FakeFetcher f;
    EXPECT_TRUE(AsBool(EvalTree(tree(), &rec, &f)));
    EXPECT_EQ(f.Calls("Price"), 0);
    // A left operand that alone would decide is still evaluated after the right.
    FakeRecord other;
    other.Set<double>(kPrice, 500).SetText(kCategory, "y");
    FakeFetcher g;
    EXPECT_TRUE(AsBool(EvalTree(tree(), &other, &g)));
    EXPECT_EQ(g.order, (std::vector<std::string>{"Category", "Price"}));
}

// 2 * 3 + 2 = 8; Qty is fetched again at each occurrence, with no caching between them.
TEST_F(EvaluationOrderTest, OtherOperatorsEvaluateLeftThenRightAndFetchEachOccurrence) {
    FakeRecord rec;
    rec.Set<int32_t>(kQty, 2).Set<double>(kPrice, 3);
    FakeFetcher f;
    // Qty * Price + Qty
    const TokenRef r = EvalTree(Op2(Op::Add, Op2(Op::Multiply, Qty(), Price(), kFieldTypeFloat), Qty(), kFieldTypeFloat),
                                &rec, &f);
    EXPECT_EQ(AsDouble(r), 8.0);
    EXPECT_EQ(f.order, (std::vector<std::string>{"Qty", "Price", "Qty"}));
}

TEST_F(EvaluationOrderTest, IfEvaluatesOneBranch) {
    // IF(Qty > 0 THEN Price / Qty ELSE 0)
    auto tree = [] {
        return Fn(Op::If, kFieldTypeFloat, 8, Cmp(Op::Greater, Qty(), IntConstant(0)),
                  Op2(Op::Divide, Price(), Qty(), kFieldTypeFloat), DoubleConstant(0));
    };
    // Qty 0 fails the condition, so only the ELSE constant is evaluated: the division by zero
    // never happens, Price is never fetched, and Qty is fetched once.
    FakeRecord zero;
    zero.Set<int32_t>(kQty, 0).Set<double>(kPrice, 10);
    FakeFetcher f;
    const TokenRef r = EvalTree(tree(), &zero, &f);
    EXPECT_FALSE(r->IsNull);
    EXPECT_EQ(AsDouble(r), 0.0);
    EXPECT_EQ(f.Calls("Price"), 0);
    EXPECT_EQ(f.Calls("Qty"), 1);

    FakeRecord four;
    four.Set<int32_t>(kQty, 4).Set<double>(kPrice, 10);
    FakeFetcher g;
    // 10 / 4 = 2.5; Qty is fetched once in the condition and once in the division.
    EXPECT_EQ(AsDouble(EvalTree(tree(), &four, &g)), 2.5);
    EXPECT_EQ(g.Calls("Qty"), 2);

    // A NULL condition is false, whatever its record bytes hold.
    FakeRecord nullCondition;
    // Field 5 holds a true word {1, 0} but is flagged NULL, so IF takes its ELSE branch and gives
    // 2.
    nullCondition.SetRaw(5, {1, 0}, true);
    FakeFetcher h;
    const TokenRef n = EvalTree(Fn(Op::If, kInt, 4, TypedColumn("Flag", kBool, 5), IntConstant(1), IntConstant(2)),
                                &nullCondition, &h);
    EXPECT_EQ(AsInt(n), 2);
}

TEST_F(EvaluationOrderTest, BetweenSkipsTheUpperBoundAndInStopsAtAMatch) {
    FakeRecord rec;
    rec.Set<int32_t>(kQty, 0).Set<int32_t>(10, 1).Set<int32_t>(11, 10);
    auto bound = [](const char* name, int16_t no) { return TypedColumn(name, kInt, no); };
    FakeFetcher f;
    // Qty 0 is below the lower bound 1, so the upper bound Hi is never fetched, and NOT BETWEEN is
    // true.
    EXPECT_FALSE(AsBool(EvalTree(Pred(Op::Between, Qty(), Chain({bound("Lo", 10), bound("Hi", 11)})), &rec, &f)));
    EXPECT_EQ(f.Calls("Hi"), 0);
    FakeFetcher g;
    EXPECT_TRUE(AsBool(EvalTree(Pred(Op::NotBetween, Qty(), Chain({bound("Lo", 10), bound("Hi", 11)})), &rec, &g)));

    FakeRecord three;
    three.Set<int32_t>(kQty, 3).Set<int32_t>(20, 1).Set<int32_t>(21, 2).Set<int32_t>(22, 3).Set<int32_t>(23, 4);
    FakeFetcher h;
    // Qty 3 matches E3, so E4 is never fetched.
    EXPECT_TRUE(AsBool(EvalTree(
        Pred(Op::InList, Qty(), Chain({bound("E1", 20), bound("E2", 21), bound("E3", 22), bound("E4", 23)})), &three, &h)));
    EXPECT_EQ(h.order, (std::vector<std::string>{"Qty", "E1", "E2", "E3"}));
    // 5 is not among {1, 2}, so NOT IN is true.
    EXPECT_TRUE(AsBool(EvalTree(Pred(Op::NotInList, IntConstant(5), Chain({IntConstant(1), IntConstant(2)})))));
}

TEST_F(EvaluationOrderTest, ColumnWithoutFetcher) {
    OwnedTree tree(Qty());
    try {
        // A column with no fetcher raises KELPAR_SQLPARSE, naming the column in the error text.
        TokenRef(EvaluateExpression(tree.get(), nullptr, nullptr, nullptr, 0, 0));
        FAIL() << "a column without a fetcher must raise";
    } catch (const EKELPAREngineError& e) {
        EXPECT_EQ(e.ErrorCode, KELPAR_SQLPARSE);
        EXPECT_EQ(e.ErrorText, "Internal error: Column 'Qty' specified illegally");
    }
    // A column made from a string constant is returned as it stands.
    OwnedTree literal(Qty());
    // With FromLiteral set, the same column needs no fetcher.
    literal->FromLiteral = true;
    const TokenRef r(EvaluateExpression(literal.get(), nullptr, nullptr, nullptr, 0, 0));
    EXPECT_EQ(r->TokenClass, TExpTokenClass::Constant);
}

// ---- long chains and deep nesting ----

class ChainTest : public PoolBalanceTest {};

TEST_F(ChainTest, LongAndChainsAndSumsRunOnASmallStack) {
    // Both trees are left-deep: each loop makes the old tree the left child of a new root, so
    // depth grows with kTerms.
    constexpr int kTerms = 100000;
    OwnedTree conj(Cmp(Op::Equal, Qty(), IntConstant(3)));
    for (int i = 1; i < kTerms; ++i) conj = OwnedTree(Cmp(Op::And, conj.release(), Cmp(Op::Equal, Qty(), IntConstant(3))));
    OwnedTree sum(IntConstant(0));
    for (int i = 1; i < kTerms; ++i) sum = OwnedTree(Op2(Op::Add, sum.release(), IntConstant(1), kInt));
    FakeRecord rec;
    rec.Set<int32_t>(kQty, 3);
    FakeFetcher f;
    RunOnSmallStack([&] {
        const TokenRef all(EvaluateExpression(conj.get(), &rec, &f, &FakeFetcher::Fetch, 0, 0));
        EXPECT_TRUE(TruthValue(*all));
        const TokenRef total(EvaluateExpression(sum.get(), nullptr, nullptr, nullptr, 0, 0));
        // 0 plus 1 added 99999 times gives kTerms - 1.
        EXPECT_EQ(IntegerValue(*total), kTerms - 1);
    });
    // Every one of the 100000 terms is true, so Qty is fetched once per term.
    EXPECT_EQ(f.Calls("Qty"), kTerms);
    // The first false term from the right stops the chain at once.
    rec.Set<int32_t>(kQty, 4);
    FakeFetcher g;
    const TokenRef none(EvaluateExpression(conj.get(), &rec, &g, &FakeFetcher::Fetch, 0, 0));
    EXPECT_FALSE(TruthValue(*none));
    // The root's right operand is the last term added; once it is false, the whole left subtree of
    // 99999 terms is skipped.
    EXPECT_EQ(g.Calls("Qty"), 1);
}

TEST_F(ChainTest, NestingBeyondTheLimitIsRefused) {
    OwnedTree tree(IntConstant(1));
    // Builds a Negate chain five levels deeper than kMaxEvaluationDepth; evaluating it must raise
    // KELPAR_SQLPARSE.
    for (int i = 0; i < kMaxEvaluationDepth + 5; ++i) tree = OwnedTree(Op1(Op::Negate, tree.release(), kInt));
    try {
        TokenRef(EvaluateExpression(tree.get(), nullptr, nullptr, nullptr, 0, 0));
        FAIL() << "expected a refusal";
    } catch (const EKELPAREngineError& e) {
        EXPECT_EQ(e.ErrorCode, KELPAR_SQLPARSE);
    }
}

// ---- results that grow ----

class GrowingResultTest : public PoolBalanceTest {};

TEST_F(GrowingResultTest, ConcatenationReplaceAndMemosStayInsideTheirBuffers) {
    const std::string a(300, 'a');
    const std::string b(500, 'b');
    FakeRecord rec;
    rec.SetText(1, a).SetText(2, b);
    // Memo || memo: the result holds both, whatever the check's size said.
    const TokenRef both =
        EvalTree(Op2(Op::Add, Memo("A", 1), Memo("B", 2), kFieldTypeBlob, 1), &rec);
    EXPECT_EQ(AsText(both), a + b);
    EXPECT_GE(both->ValueCapacity(), both->DataSize);
    // REPLACE that triples a 250-character text.
    const std::string x(250, 'x');
    // Each of the 250 characters becomes three, so 750 characters need size 751, although the
    // check gave 251.
    const TokenRef replaced = EvalTree(Fn(Op::Replace, kStr, 251, Text(x), Chain({Text("x"), Text("xyz")})));
    EXPECT_EQ(replaced->DataSize, 751);
    EXPECT_EQ(TextLength(*replaced), 750u);
    // UPPER of a long memo maps it in place.
    const TokenRef upper = EvalTree(Fn(Op::Upper, kFieldTypeBlob, 0, Memo("A", 1)), &rec);
    EXPECT_EQ(AsText(upper), std::string(300, 'A'));
    // A concatenation whose result node is too small is cut, never overrun.
    OwnedTree l(Text("abc"));
    OwnedTree r(Text("def"));
    // Built straight from the pool and held by TokenRef, so BinaryOperator writes into a node of
    // size 4 with no growing.
    TokenRef small(AllocToken());
    small->DataType = kStr;
    small->SetDataSize(4);
    BinaryOperator(Op::Add, *l, *r, *small, 0, 0);
    // "abc" plus "def" is cut to three characters plus a terminator.
    EXPECT_EQ(AsText(small), "abc");
}

TEST_F(GrowingResultTest, AFetcherThatOverstatesItsSizeCannotMakeTheEvaluatorOverrun) {
    // The fetcher sets a size beyond the buffer without growing it and
    // leaves no terminator.
    auto sloppy = [](void*, const void*, TExpToken* node) {
        // Fills the whole buffer, leaving no terminator, and claims 1000 bytes.
        std::memset(node->Value.data(), 'q', node->Value.size());
        node->DataSize = 1000;
        node->IsNull = false;
    };
    OwnedTree tree(Fn(Op::Upper, kFieldTypeBlob, 0, Memo("M", 1)));
    // The record and fetcher data are null, and the sloppy fetcher ignores both.
    const TokenRef r(EvaluateExpression(tree.get(), nullptr, nullptr, sloppy, 0, 0));
    EXPECT_GE(r->ValueCapacity(), 1000);
    // 256 fetched bytes means the buffer the fetcher filled held 256 bytes.
    EXPECT_EQ(TextLength(*r), 256u);  // the fetched bytes; the rest of the grown buffer is zero
}

// ---- sub-selects ----

// A sub-select's query whose result holds the given values; it checks the
// comparison it is given, as a result cursor's filter would use it.
class FakeQuery : public TSubSelectQuery {
public:
    // values_ is the query's result column; each filter counts how many values equal the probed
    // one.
    explicit FakeQuery(std::vector<int32_t> values = {}) : values_(std::move(values)) {}
    int SubSelectColumnCount() override { return 1; }
    bool DescribeSubSelectColumn(TExpToken*) override { return true; }
    // Counts every call and, if raise is set, throws before checking. The comparison must be Equal
    // with the probed value on the left and a column referring to this query on the right. A NULL
    // probe matches nothing.
    void FilterResult(TExpToken* comparison) override {
        ++filters;
        if (raise) throw std::runtime_error("sub-select failed");
        EXPECT_EQ(comparison->TokenClass, TExpTokenClass::Binary);
        EXPECT_EQ(comparison->Operator, Op::Equal);
        EXPECT_EQ(comparison->Right->TokenClass, TExpTokenClass::Column);
        EXPECT_EQ(comparison->Right->SubQuery, this);
        matches_ = 0;
        if (comparison->Left->IsNull) return;
        const int64_t v = IntegerValue(*comparison->Left);
        matches_ = std::count(values_.begin(), values_.end(), v);
    }
    // The count from the last filter; the tests expect IN to be true only when it is nonzero.
    int64_t ResultRecordCount() override { return matches_; }

    int filters = 0;
    bool raise = false;

private:
    std::vector<int32_t> values_;
    int64_t matches_ = 0;
};

// The node refers to q without owning it, so q must outlive the evaluation.
TExpToken* SubSelect(FakeQuery& q) {
    TExpToken* s = MakeNode(TExpTokenClass::SubSelect, Op::None, "SELECT");
    s->SubQuery = &q;
    return Typed(s, kInt);
}

class SubSelectTest : public PoolBalanceTest {};

TEST_F(SubSelectTest, InFiltersTheQuerysResult) {
    FakeQuery q({1, 3, 5});
    // 3 is in {1, 3, 5} and 4 is not; a NULL probe gives false.
    EXPECT_TRUE(AsBool(EvalTree(Pred(Op::InSubSelect, IntConstant(3), SubSelect(q)))));
    EXPECT_FALSE(AsBool(EvalTree(Pred(Op::InSubSelect, IntConstant(4), SubSelect(q)))));
    EXPECT_TRUE(AsBool(EvalTree(Pred(Op::NotInSubSelect, IntConstant(4), SubSelect(q)))));
    EXPECT_FALSE(AsBool(EvalTree(Pred(Op::InSubSelect, NullConstant(), SubSelect(q)))));
    // All four evaluations filtered, the NULL probe included.
    EXPECT_EQ(q.filters, 4);
    // A sub-select evaluates to a column still referring to its query.
    const TokenRef column = EvalTree(SubSelect(q));
    EXPECT_EQ(column->TokenClass, TExpTokenClass::Column);
    EXPECT_EQ(column->SubQuery, &q);
}

TEST_F(SubSelectTest, WithoutItsQueryItRaises) {
    TExpToken* s = MakeNode(TExpTokenClass::SubSelect, Op::None, "SELECT");
    // A sub-select with no query raises an engine error.
    EXPECT_THROW(EvalTree(Pred(Op::InSubSelect, IntConstant(3), Typed(s, kInt))), EKELPAREngineError);
}

// ---- nothing leaks when something raises ----

class RaiseLeakTest : public PoolBalanceTest {};

// Each row raises either at a fetch of Qty or inside an operator. Currency overflows when
// INT64_MAX / 2 + 1 is doubled, and the float product 1.5e308 times 2 leaves double range.
TEST_F(RaiseLeakTest, FetcherAndOperatorFailuresReturnEveryNode) {
    FakeRecord rec;
    rec.Set<int32_t>(kQty, 2).Set<double>(kPrice, 1.5).SetText(kCategory, "abc");
    struct Row {
        const char* name;
        std::function<TExpToken*()> make;
        const char* raiseAt;  // the column whose fetch raises; nullptr: an operator raises
    } rows[] = {
        {"deep in a concatenation",
         [] {
             return Fn(Op::Upper, kStr, 40,
                       Op2(Op::Add, Op2(Op::Add, Category(), Text("-"), kStr, 12), Fn(Op::Cast, kStr, 12, Qty()), kStr, 23));
         },
         "Qty"},
        {"in an AND chain after the right operand",
         [] { return Cmp(Op::And, Cmp(Op::Greater, Qty(), IntConstant(0)), Cmp(Op::Equal, Category(), Text("abc"))); }, "Qty"},
        {"inside an IN list", [] { return Pred(Op::InList, Price(), Chain({DoubleConstant(1), Qty()})); }, "Qty"},
        {"in the upper bound of BETWEEN", [] { return Pred(Op::Between, Price(), Chain({DoubleConstant(1), Qty()})); }, "Qty"},
        {"in an IF branch",
         [] { return Fn(Op::If, kInt, 4, Cmp(Op::Equal, Category(), Text("abc")), Op2(Op::Add, Qty(), IntConstant(1), kInt), IntConstant(0)); },
         "Qty"},
        {"currency overflow",
         [] {
             return Cmp(Op::Greater, Op2(Op::Multiply, BcdConstant(INT64_MAX / 2 + 1, 4), Qty(), kFieldTypeBCD, 34, 4),
                        IntConstant(0));
         },
         nullptr},
        {"float overflow", [] { return Op2(Op::Multiply, Op2(Op::Multiply, Price(), DoubleConstant(1e308), kFieldTypeFloat), Qty(), kFieldTypeFloat); },
         nullptr},
        {"EXTRACT from a bad timestamp",
         [] { return Op2(Op::Add, Qty(), Fn(Op::Year, kInt, 4, TimeStampConstant(std::nan(""))), kInt); }, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Counts are taken before the tree is built, so its nodes count on both sides.
        const TokenPoolCounts before = TokenPool().Counts();
        FakeFetcher f;
        if (row.raiseAt) f.raiseAt = row.raiseAt;
        OwnedTree tree(row.make());
        EXPECT_ANY_THROW(TokenRef(EvaluateExpression(tree.get(), &rec, &f, &FakeFetcher::Fetch, 0, 0)));
        // Freeing the tree before the second count lets its nodes count as returned.
        tree = OwnedTree();
        const TokenPoolCounts after = TokenPool().Counts();
        // Nodes taken during the row must all be returned, whatever raised.
        EXPECT_EQ(after.Taken - before.Taken, after.Returned - before.Returned);
    }
}

TEST_F(RaiseLeakTest, ASubSelectThatRaisesLeavesNothingBehind) {
    FakeQuery q({1});
    q.raise = true;
    // The query's own exception propagates unchanged out of the evaluator.
    EXPECT_THROW(EvalTree(Pred(Op::InSubSelect, IntConstant(1), SubSelect(q))), std::runtime_error);
}

}  // namespace
}  // namespace kelpar

namespace kelpar {
namespace {

// The pool's batch calls, which the evaluator takes its nodes with.
TEST(TokenPoolBatch, NodesComeClearedAndGoBackLastFirst) {
    // Released nodes come back cleared, last released first.
    TExpToken* a = AllocToken();
    TExpToken* b = AllocToken();
    a->Text = "dirty";
    a->Value[0] = 7;
    TExpToken* back[3] = {a, nullptr, b};
    const TokenPoolCounts before = TokenPool().Counts();
    // Null entries are skipped and each released entry is set to nullptr, so two are counted as
    // returned.
    ReleaseTokens(back, 3);
    EXPECT_EQ(back[0], nullptr);
    EXPECT_EQ(back[2], nullptr);
    EXPECT_EQ(TokenPool().Counts().Returned - before.Returned, 2u);
    // Released a then b: b comes back first, then a, cleared; a third is new
    // or an older one.
    TExpToken* out[3] = {};
    // b was released last and so comes out first, then a with Text and Value cleared.
    AllocTokens(out, 3);
    EXPECT_EQ(out[0], b);
    EXPECT_EQ(out[1], a);
    EXPECT_TRUE(out[1]->Text.empty());
    EXPECT_EQ(out[1]->Value[0], 0);
    ASSERT_NE(out[2], nullptr);
    const TokenPoolCounts after = TokenPool().Counts();
    EXPECT_EQ(after.Taken - before.Taken, 3u);
    // Returns all three so the pool is left balanced.
    ReleaseTokens(out, 3);
}

}  // namespace
}  // namespace kelpar
