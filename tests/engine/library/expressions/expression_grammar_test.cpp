// The expression grammar: tree shapes, node texts and types set by the
// parser, the parse flags, the grammar's messages, data types, parameter
// markers and sub-selects through the statement interface, and that every
// node goes back to the pool after an error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/library/values/datetime.h"
#include "engine/library/expressions/expression_builders.h"
#include "engine/library/expressions/expression_parse_support.h"

namespace kelpar {
namespace {

using exptest::FakeStatement;
using exptest::ParseSql;
using exptest::Raised;
using exptest::SExpr;
using exptest::SqlParseError;

// kAll turns on all five parse features; the error tests clear exactly one of them with & ~ so
// that only that feature is refused.
constexpr TParseFlags kAll = kParseAggregates | kParseAllColumns | kParseExtendedPredicates |
                             kParseParameters | kParseSubSelects;

// The fixture counts the node pool around each test, so a parse that keeps a node fails here even
// when every assertion in the test passes.
class ExpressionGrammar : public exptest::PoolBalanceTest {};

// One case is a source text and the S-expression SExpr prints for its tree: an operator in
// parentheses followed by its operands, names in brackets, and constants with a tag such as i:,
// l:, f:, s: or b: in front.
struct ShapeCase {
    const char* text;
    const char* shape;
};

TEST_F(ExpressionGrammar, ShapesOfTexts) {
    // Each row is one rule of the grammar as the tree shows it. "a - b - c" puts the first
    // subtraction on the left of the second, so the chain is left-associative. "||" builds a '+'
    // node, even with a blank between the two bars. 2147483647 stays i: but one more turns to l:.
    // A quoted file path as a table name keeps only the base name without its extension, so
    // 'c:\data\orders.dat' prints as [orders].
    const ShapeCase cases[] = {
        // Precedence and associativity.
        {"a OR b AND c", "(OR [a] (AND [b] [c]))"},
        {"a AND b OR c AND d", "(OR (AND [a] [b]) (AND [c] [d]))"},
        {"a OR b OR c", "(OR (OR [a] [b]) [c])"},
        {"a - b - c", "(- (- [a] [b]) [c])"},
        {"a + b * c - d / e", "(- (+ [a] (* [b] [c])) (/ [d] [e]))"},
        {"(a + b) * c", "(* (+ [a] [b]) [c])"},
        {"a || b || 'c'", "(+ (+ [a] [b]) s:'c')"},
        {"a | | b", "(+ [a] [b])"},
        {"-5", "(neg i:5)"},
        {"+a * -b", "(* (pos [a]) (neg [b]))"},
        {"-(-(5))", "(neg (neg i:5))"},
        // NOT binds to one comparison.
        {"NOT a = 1 AND b = 2", "(AND (NOT (= [a] i:1)) (= [b] i:2))"},
        {"NOT (a = 1 OR b = 2)", "(NOT (OR (= [a] i:1) (= [b] i:2)))"},
        {"NOT NOT", "(NOT [NOT])"},
        // Comparisons, with blanks allowed between the halves.
        {"x < > 1", "(<> [x] i:1)"},
        {"x<>1", "(<> [x] i:1)"},
        {"x <= 1", "(<= [x] i:1)"},
        {"x >= 1", "(>= [x] i:1)"},
        {"x < 1", "(< [x] i:1)"},
        {"x > 1", "(> [x] i:1)"},
        {"a + 1 = b * 2", "(= (+ [a] i:1) (* [b] i:2))"},
        // Predicates.
        {"a IS NULL", "(= [a] NULL)"},
        {"a IS NOT NULL", "(<> [a] NULL)"},
        {"a LIKE 'x%'", "(LIKE [a] s:'x%')"},
        {"a NOT LIKE 'x' + 'y'", "(NOT-LIKE [a] (+ s:'x' s:'y'))"},
        {"a BETWEEN 1 AND 2 + 3", "(BETWEEN [a] i:1 (+ i:2 i:3))"},
        {"a NOT BETWEEN -1 AND +1", "(NOT-BETWEEN [a] (neg i:1) (pos i:1))"},
        {"a BETWEEN 1 AND 2 AND b = 3", "(AND (BETWEEN [a] i:1 i:2) (= [b] i:3))"},
        {"a IN (1, 2, 3)", "(IN [a] i:1 i:2 i:3)"},
        {"a NOT IN ('x')", "(NOT-IN [a] s:'x')"},
        {"a NOT IN (UPPER(b), -c)", "(NOT-IN [a] (UPPER [b]) (neg [c]))"},
        {"a IN (1) OR NOT b IN (2)", "(OR (IN [a] i:1) (NOT (IN [b] i:2)))"},
        // Literals and names.
        {"TRUE AND FALSE", "(AND b:1 b:0)"},
        {"''", "s-null:''"},
        {"#65", "s:'A'"},
        {"2147483647", "i:2147483647"},
        {"2147483648", "l:2147483648"},
        {"123456789012345678901234567890", "f:1.23457e+29"},
        {"1e3", "f:1000"},
        {"[count] + [my col]", "(+ [count] [my col])"},
        {"t.a = [T 2].[b c]", "(= [t].[a] [T 2].[b c])"},
        {"'c:\\data\\orders.dat'.amount", "[orders].[amount]"},
        {"\"x/y/Parts.DAT\".\"no\"", "[Parts].[no]"},
        {"t.*", "[t].[*]"},
        {"*", "[*]"},
        {"?", "?"},
        // Aggregates and functions.
        {"COUNT(*)", "(COUNT [*])"},
        {"sum(a + 1)", "(SUM (+ [a] i:1))"},
        {"UPPER(a) = LOWER(b)", "(= (UPPER [a]) (LOWER [b]))"},
        {"LENGTH(a || b)", "(LENGTH (+ [a] [b]))"},
        {"SUBSTRING(a FROM 2)", "(SUBSTRING [a] i:2)"},
        {"SUBSTRING(a FROM 2 FOR 3)", "(SUBSTRING [a] i:2 i:3)"},
        {"REPLACE('a' WITH 'b' IN c)", "(REPLACE [c] s:'a' s:'b')"},
        {"POS('a' IN c)", "(POS [c] s:'a')"},
        {"OCCURS('a' IN c)", "(OCCURS [c] s:'a')"},
        {"TRIM(LEADING 'x' FROM a)", "(TRIM-LEADING [a] s:'x')"},
        {"TRIM(trailing 'x' FROM a)", "(TRIM-TRAILING [a] s:'x')"},
        {"TRIM(BOTH ' ' FROM a || b)", "(TRIM-BOTH (+ [a] [b]) s:' ')"},
        {"EXTRACT(YEAR FROM d)", "(YEAR [d])"},
        {"EXTRACT(dayofweek FROM d)", "(DAYOFWEEK [d])"},
        {"ABS(-a)", "(ABS (neg [a]))"},
        {"ROUND(a)", "(ROUND [a])"},
        {"ROUND(a TO 2)", "(ROUND [a] i:2)"},
        {"IF(a > 1 OR b THEN 'x' ELSE 'y')", "(IF (OR (> [a] i:1) [b]) s:'x' s:'y')"},
        {"CAST(a AS CHAR(10))", "(CAST type:1 [a] i:10)"},
        {"CAST(a = 1 AS BOOLEAN)", "(CAST type:4 (= [a] i:1))"},
        {"CAST(a AS DECIMAL(10, 2))", "(CAST type:8 [a] i:10 i:2)"},
        {"CAST(a AS BLOB(1, 1))", "(CAST type:3 [a] i:1 i:1)"},
        // Comments anywhere between tokens.
        {"a /* x */ = /**/ 1", "(= [a] i:1)"},
    };
    // Every text is parsed with every feature on. Raised hands back any error it catches instead
    // of letting it end the test, so a bad case is reported and the loop moves on to the next one.
    for (const ShapeCase& c : cases) {
        // The tree is declared outside the lambda so that it still exists after Raised returns and
        // SExpr can print it.
        OwnedTree tree;
        const auto e = Raised([&] { tree = ParseSql(c.text, kAll); });
        // An empty message means nothing was raised. Streaming c.text into the failure names the
        // row that broke.
        EXPECT_EQ(e.message, "") << c.text;
        EXPECT_EQ(SExpr(tree.get()), c.shape) << c.text;
    }
}

// The test checks what the parser writes into each node beyond the tree's shape: the operator text
// kept from the source, and the data type and size set while parsing.
TEST_F(ExpressionGrammar, NodeTextsAndParserTypes) {
    // The six terms joined by AND build a left-deep chain. The walk therefore meets the five AND
    // nodes first and then each term from left to right. In the last term '=' is the parent of
    // '||', which is why "=" comes before "||".
    OwnedTree tree = ParseSql("a <>  1 AND b IS  not NULL AND c NOT BETWEEN 1 AND 2 AND d NOT IN (1) "
                              "AND e not like 'x' AND f || g = 'h'",
                              kAll);
    // Comparison and predicate texts: operator tokens joined by one blank.
    std::vector<std::string> texts;
    // NodesOf yields nodes parent first, then the left side, then the right side, as the expected
    // order below shows.
    for (TExpToken* n : exptest::NodesOf(tree.get())) {
        if (n->TokenClass == TExpTokenClass::Binary || n->TokenClass == TExpTokenClass::Predicate)
            texts.push_back(n->Text);
    }
    // Keyword case is kept as typed ("not", "like") and runs of blanks shrink to one. "<>" is
    // stored as its two tokens, "< >".
    EXPECT_EQ(texts, (std::vector<std::string>{"AND", "AND", "AND", "AND", "AND", "< >", "IS not NULL",
                                               "NOT BETWEEN", "IN", "like", "=", "||"}));
    for (TExpToken* n : exptest::NodesOf(tree.get())) {
        // '||' is a Binary node too, but it joins strings. Every other Binary node in this tree is
        // an AND or a comparison, and the parser types those Boolean.
        if (n->TokenClass == TExpTokenClass::Binary && n->Text != "||") {
            EXPECT_EQ(n->DataType, kFieldTypeBoolean) << n->Text;
        }
    }

    // Arithmetic and signs copy the data type of their (left) operand.
    OwnedTree sum = ParseSql("-1.5 * 2", kAll);
    // The root '*' takes Float from its left operand, the negated 1.5, even though the right
    // operand 2 is an integer. The sign node in turn copied Float from its constant.
    EXPECT_EQ(sum->DataType, kFieldTypeFloat);
    EXPECT_EQ(sum->Left->DataType, kFieldTypeFloat);

    OwnedTree constant = ParseSql("'abc'", kAll);
    // The stored Text drops the quotes. DataSize is one more than the three characters.
    EXPECT_EQ(constant->Text, "abc");
    EXPECT_EQ(constant->DataSize, 4);
    // A non-empty string is not null. Compare "''", which SExpr prints as s-null.
    EXPECT_FALSE(constant->IsNull);
    OwnedTree character = ParseSql("#66", kAll);
    // Text holds the digits written after '#', not the character they stand for.
    EXPECT_EQ(character->Text, "66");
    EXPECT_EQ(character->DataSize, 2);

    // Addition is left-associative here, so the tree is ((LENGTH + ROUND) + ABS). That puts LENGTH
    // at Left->Left, ROUND at Left->Right and ABS at Right.
    OwnedTree functions = ParseSql("LENGTH(a) + ROUND(b) + ABS(1.5)", kAll);
    // LENGTH is Integer no matter what its argument is; a column's type is not known at parse
    // time.
    EXPECT_EQ(functions->Left->Left->DataType, kFieldTypeInteger);  // LENGTH
    // ROUND is typed Float even though b has no known type yet.
    EXPECT_EQ(functions->Left->Right->DataType, kFieldTypeFloat);   // ROUND
    EXPECT_EQ(functions->Right->DataType, kFieldTypeFloat);         // ABS copies its operand
    // The size 8 comes with the Float type that ABS copied from 1.5.
    EXPECT_EQ(functions->Right->DataSize, 8);
}

// The clock keywords are read when the text is parsed, and the raw value is stored in the node's
// Value bytes. The date is a 4-byte day number, the time is 4-byte milliseconds since midnight,
// and the timestamp is an 8-byte double of milliseconds.
TEST_F(ExpressionGrammar, ClockKeywordsReadTheClockWhenParsed) {
    OwnedTree tree = ParseSql("CURRENT_DATE + CURRENT_TIME + CURRENT_TIMESTAMP", kAll);
    const TExpToken* date = tree->Left->Left;
    const TExpToken* time = tree->Left->Right;
    const TExpToken* stamp = tree->Right;
    EXPECT_EQ(date->DataType, kFieldTypeDate);
    EXPECT_EQ(date->DataSize, 4);
    EXPECT_EQ(time->DataType, kFieldTypeTime);
    EXPECT_EQ(time->DataSize, 4);
    EXPECT_EQ(stamp->DataType, kFieldTypeTimeStamp);
    EXPECT_EQ(stamp->DataSize, 8);
    int32_t day = 0;
    int32_t ms = 0;
    double msecs = 0;
    // memcpy copies the raw bytes out of the buffer. This avoids casting the byte storage to a
    // wider type, which may be misaligned.
    std::memcpy(&day, date->Value.data(), 4);
    std::memcpy(&ms, time->Value.data(), 4);
    std::memcpy(&msecs, stamp->Value.data(), 8);
    // Some day after 2020-01-01 and before 2200-01-01.
    EXPECT_GT(day, 737425);
    EXPECT_LT(day, 803000);
    // The time is a millisecond count within one day.
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, kMSecsPerDay);
    // The timestamp divided by milliseconds per day falls within one day of the date's day number,
    // so both count days from the same origin. The tolerance of 1.0 covers the time-of-day
    // fraction and a midnight that passes between the three readings.
    EXPECT_NEAR(msecs / kMSecsPerDay, day, 1.0);
}

// One case holds a text, the features allowed for it, and the exact message expected; any change
// in wording fails the test.
struct ErrorCase {
    const char* text;
    TParseFlags flags;
    const char* message;
};

// Each row refuses one feature. The same text must then parse with all features on, which shows
// the message comes from the refused feature and not from some other grammar error. COUNT(*)
// appears under two flags: as an aggregate, and for its '*'.
TEST_F(ExpressionGrammar, EachFlagTurnedOffGivesItsMessage) {
    const ErrorCase cases[] = {
        {"SUM(a)", kAll & ~kParseAggregates, "Aggregate functions are not allowed in SQL statement"},
        {"count(*)", kAll & ~kParseAggregates, "Aggregate functions are not allowed in SQL statement"},
        {"COUNT(*)", kAll & ~kParseAllColumns, "* (all columns) symbol is not allowed in SQL statement"},
        {"t.*", kAll & ~kParseAllColumns, "* (all columns) symbol is not allowed in SQL statement"},
        {"a LIKE 'x'", kAll & ~kParseExtendedPredicates,
         "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in SQL statement"},
        {"a BETWEEN 1 AND 2", kAll & ~kParseExtendedPredicates,
         "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in SQL statement"},
        {"a IN (1)", kAll & ~kParseExtendedPredicates,
         "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in SQL statement"},
        {"a IS NULL", kAll & ~kParseExtendedPredicates,
         "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in SQL statement"},
        {"a NOT LIKE 'x'", kAll & ~kParseExtendedPredicates,
         "Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in SQL statement"},
        {"a = ?", kAll & ~kParseParameters, "Parameters are not allowed in SQL statement"},
        {"a IN (SELECT b FROM t)", kAll & ~kParseSubSelects,
         "Sub-select queries are not allowed in SQL statement"},
    };
    for (const ErrorCase& c : cases) {
        // A statement owner is needed. Without one a sub-select fails even with its flag on (see
        // the sub-select test), so the "flag on" check on the last row would fail.
        FakeStatement statement;
        // With the flag cleared, the error code must be the SQL parse code and the message must
        // match exactly.
        const auto e = SqlParseError(c.text, c.flags, &statement);
        EXPECT_EQ(e.code, KELPAR_SQLPARSE) << c.text;
        EXPECT_EQ(e.message, c.message) << c.text;
        // With the flag on the text parses.
        EXPECT_EQ(SqlParseError(c.text, kAll, &statement).code, 0) << c.text;
    }
}

// Every row parses with all features on, and each must raise the SQL parse code with its exact
// message. The messages quote the offending token as written. An empty text or a text cut short
// quotes ''. Comparisons do not chain: in "a = b = c" the second '=' is the stray symbol. "a IN 1"
// and "a NOT IN 1" give different wordings.
TEST_F(ExpressionGrammar, GrammarMessages) {
    const ErrorCase cases[] = {
        {"a = b = c", kAll, "Unknown or unexpected symbol '=' found in SQL statement"},
        {"x =< 1", kAll, "Unknown or unexpected symbol '<' found in SQL statement"},
        {"--5", kAll, "Unknown or unexpected symbol '-' found in SQL statement"},
        {"- +5", kAll, "Unknown or unexpected symbol '+' found in SQL statement"},
        {"", kAll, "Unknown or unexpected symbol '' found in SQL statement"},
        {"a +", kAll, "Unknown or unexpected symbol '' found in SQL statement"},
        {"a | b", kAll,
         "Second concatenation symbol '|' expected after first concatentation symbol, instead found 'b' in SQL statement"},
        {"(a + 1", kAll, "Right parentheses expected, instead found '' in SQL statement"},
        {"a NOT b", kAll, "Unknown or unexpected symbol 'b' in SQL statement"},
        {"a IS 1", kAll, "Unknown or unexpected symbol '1' found in SQL statement"},
        {"a IS NOT 1", kAll, "Unknown or unexpected symbol '1' found in SQL statement"},
        {"a BETWEEN 1 OR 2", kAll, "Expected AND operator in BETWEEN operator, instead found 'OR' in SQL statement"},
        {"a NOT BETWEEN 1, 2", kAll, "Expected AND operator in BETWEEN operator, instead found ',' in SQL statement"},
        {"a IN 1", kAll, "Expected left parentheses after IN operator, instead found '1' in SQL statement"},
        {"a NOT IN 1", kAll, "Expected left parentheses for IN operator, instead found '1' in SQL statement"},
        {"a IN (1, 2", kAll, "Expected right parentheses after IN operator, instead found '' in SQL statement"},
        {"a IN (1 2)", kAll, "Expected right parentheses after IN operator, instead found '2' in SQL statement"},
        {"a IN ()", kAll, "Unknown or unexpected symbol ')' found in SQL statement"},
        {"#", kAll, "Character constants (#) must be within the range of 0 to 255 in SQL statement"},
        {"#256", kAll, "Character constants (#) must be within the range of 0 to 255 in SQL statement"},
        {"#99999999999999999999", kAll, "Character constants (#) must be within the range of 0 to 255 in SQL statement"},
        {"1.2.3", kAll, "Constant '1.2.3' is not a valid number  in SQL statement"},
        {"1e", kAll, "Constant '1e' is not a valid number  in SQL statement"},
        {"1e999", kAll, "Constant '1e999' is not a valid number  in SQL statement"},
        {"t.", kAll,
         "Symbol or string expression expected after table correlation name separator '.', instead found '' in SQL statement"},
        {"t.(", kAll,
         "Symbol or string expression expected after table correlation name separator '.', instead found '(' in SQL statement"},
        // ".5" is a number.
        {"t.5", kAll, "Unknown or unexpected symbol '.5' found in SQL statement"},
        // Items chained through their Right link cannot use it themselves.
        {"a IN (1 + 1, 2)", kAll, "Constant expression expected after IN operator, instead found '+' in SQL statement"},
        {"a NOT IN (ROUND(b TO 1), 2)", kAll, "Constant expression expected after NOT IN operator, instead found 'ROUND' in SQL statement"},
        {"a BETWEEN 1 * 2 AND 3", kAll, "Constant expression expected after BETWEEN operator, instead found '*' in SQL statement"},
        {"a NOT BETWEEN POS('x' IN b) AND 3", kAll, "Constant expression expected after NOT BETWEEN operator, instead found 'POS' in SQL statement"},
        {"SUBSTRING(a FROM (1 + 1) FOR 2)", kAll, "FROM argument of SUBSTRING function must be an integer constant in SQL statement"},
        {"REPLACE('a' || 'b' WITH 'c' IN d)", kAll, "Search argument of REPLACE function must be a string constant in SQL statement"},
        {"CAST(a AS DECIMAL((1 + 1), 2))", kAll, "Precision argument must be an integer in SQL statement"},
        {"CAST(a AS BLOB((1 - 1), 2))", kAll, "First BLOB type argument must be an integer in SQL statement"},
        {"foo(1)", kAll, "Unknown or unexpected function 'foo' found in SQL statement"},
        {")", kAll, "Unknown or unexpected symbol ')' found in SQL statement"},
        {"SUM a", kAll,
         "Left parentheses expectedafter aggregate function 'SUM', instead found 'a' in SQL statement"},
        {"max(a", kAll,
         "Right parentheses expected after aggregate max function argument, instead found '' in SQL statement"},
        {"LOWER a", kAll, "Left parentheses expectedafter LOWER keyword, instead found 'a' in SQL statement"},
        {"upper a", kAll, "Left parentheses expectedafter UPPER keyword, instead found 'a' in SQL statement"},
        {"LENGTH a", kAll, "Left parentheses expectedafter LENGTH keyword, instead found 'a' in SQL statement"},
        {"ABS a", kAll, "Left parentheses expectedafter ABS keyword, instead found 'a' in SQL statement"},
        {"ROUND a", kAll, "Left parentheses expectedafter ROUND keyword, instead found 'a' in SQL statement"},
        {"IF a", kAll, "Left parentheses expectedafter IF keyword, instead found 'a' in SQL statement"},
        {"SUBSTRING a", kAll, "Left parentheses expected after SUBSTRING keyword, instead found 'a' in SQL statement"},
        {"REPLACE a", kAll, "Left parentheses expected after REPLACE keyword, instead found 'a' in SQL statement"},
        {"POS a", kAll, "Left parentheses expected after POS keyword, instead found 'a' in SQL statement"},
        {"OCCURS a", kAll, "Left parentheses expected after OCCURS keyword, instead found 'a' in SQL statement"},
        {"CAST a", kAll, "Left parentheses expected after CAST keyword, instead found 'a' in SQL statement"},
        {"TRIM a", kAll, "Left parentheses expected after TRIM keyword, instead found 'a' in SQL statement"},
        {"EXTRACT a", kAll, "Left parentheses expected after EXTRACT keyword, instead found 'a' in SQL statement"},
        {"LOWER(a b", kAll, "Right parentheses expected after LOWER function argument, instead found 'b' in SQL statement"},
        {"UPPER(a", kAll, "Right parentheses expected after UPPER function argument, instead found '' in SQL statement"},
        {"LENGTH(a,", kAll, "Right parentheses expected after LENGTH function argument, instead found ',' in SQL statement"},
        {"ABS(a,", kAll, "Right parentheses expected after ABS function argument, instead found ',' in SQL statement"},
        {"ROUND(a,", kAll, "Right parentheses expected after ROUND function arguments, instead found ',' in SQL statement"},
        {"IF(a THEN 1 ELSE 2,", kAll, "Right parentheses expected after IF function arguments, instead found ',' in SQL statement"},
        {"SUBSTRING(a FROM 1,", kAll, "Right parentheses expected after SUBSTRING function arguments, instead found ',' in SQL statement"},
        {"REPLACE('a' WITH 'b' IN c,", kAll, "Right parentheses expected after REPLACE function arguments, instead found ',' in SQL statement"},
        {"POS('a' IN c,", kAll, "Right parentheses expected after POS function arguments, instead found ',' in SQL statement"},
        {"OCCURS('a' IN c,", kAll, "Right parentheses expected after OCCURS function arguments, instead found ',' in SQL statement"},
        {"CAST(a AS INT,", kAll, "Right parentheses expected after CAST function arguments, instead found ',' in SQL statement"},
        {"TRIM(BOTH 'x' FROM a,", kAll, "Right parentheses expected after TRIM function arguments, instead found ',' in SQL statement"},
        {"EXTRACT(DAY FROM a,", kAll, "Right parentheses expected after EXTRACT function arguments, instead found ',' in SQL statement"},
        {"SUBSTRING(a, 1)", kAll, "FROM keyword expected after first SUBSTRING function argument, instead found ',' in SQL statement"},
        {"REPLACE('a', 'b')", kAll, "WITH keyword expected after first REPLACE function argument, instead found ',' in SQL statement"},
        {"REPLACE('a' WITH 'b' FROM c)", kAll, "IN keyword expected after second REPLACE function argument, instead found 'FROM' in SQL statement"},
        {"POS('a', c)", kAll, "IN keyword expected after first POS function argument, instead found ',' in SQL statement"},
        {"OCCURS('a', c)", kAll, "IN keyword expected after first OCCURS function argument, instead found ',' in SQL statement"},
        {"CAST(a, INT)", kAll, "AS keyword expected after first CAST function argument, instead found ',' in SQL statement"},
        {"TRIM('x' FROM a)", kAll, "LEADING, TRAILING, or BOTH keyword expected after TRIM keyword, instead found 'x' in SQL statement"},
        {"TRIM(BOTH 'x' IN a)", kAll, "FROM keyword expected after second TRIM function argument, instead found 'IN' in SQL statement"},
        {"EXTRACT(CENTURY FROM a)", kAll,
         "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, HOUR, MINUTE, or SECOND keyword expected after EXTRACT keyword, instead found 'CENTURY' in SQL statement"},
        {"EXTRACT(YEAR OF a)", kAll, "FROM keyword expected after second EXTRACT function argument, instead found 'OF' in SQL statement"},
        {"IF(a, 1, 2)", kAll, "THEN keyword expected after first IF function argument, instead found ',' in SQL statement"},
        {"IF(a THEN 1, 2)", kAll, "ELSE keyword expected after second IF function argument, instead found ',' in SQL statement"},
        // Type names.
        {"CAST(a AS STRING)", kAll, "SQL data type keyword expected, instead found 'STRING' in SQL statement"},
        {"CAST(a AS 'INT')", kAll, "SQL data type keyword expected, instead found 'INT' in SQL statement"},
        {"CAST(a AS CHAR)", kAll, "Left parentheses expected after CHARACTER or CHAR data type, instead found ')' in SQL statement"},
        {"CAST(a AS CHARACTER(1 2))", kAll, "Right parentheses expected after CHARACTER or CHAR data type arguments, instead found '2' in SQL statement"},
        {"CAST(a AS VARCHAR)", kAll, "Left parentheses expected after VARCHAR data type, instead found ')' in SQL statement"},
        {"CAST(a AS VARCHAR(1,", kAll, "Right parentheses expected after VARCHAR data type arguments, instead found ',' in SQL statement"},
        {"CAST(a AS DECIMAL(1 2))", kAll, "Comma expected after first DECIMAL argument, instead found '2' in SQL statement"},
        {"CAST(a AS DECIMAL(1, 2 3))", kAll, "Right parentheses expected after DECIMAL data type arguments, instead found '3' in SQL statement"},
        {"CAST(a AS NUMERIC(1 2))", kAll, "Comma expected after first NUMERIC argument, instead found '2' in SQL statement"},
        {"CAST(a AS NUMERIC(1, 2 3))", kAll, "Right parentheses expected after NUMERIC data type arguments, instead found '3' in SQL statement"},
        {"CAST(a AS FLOAT(1 2))", kAll, "Comma expected after first FLOAT argument, instead found '2' in SQL statement"},
        {"CAST(a AS FLOAT(1, 2 3))", kAll, "Right parentheses expected after FLOAT data type arguments, instead found '3' in SQL statement"},
        {"CAST(a AS BLOB)", kAll, "Left parentheses expected after BLOB data type, instead found ')' in SQL statement"},
        {"CAST(a AS BLOB(1))", kAll, "Comma expected after first BLOB argument, instead found ')' in SQL statement"},
        {"CAST(a AS BLOB(1, 2, 3))", kAll, "Right parentheses expected after BLOB data type arguments, instead found ',' in SQL statement"},
        {"CAST(a AS BYTES(1, 2))", kAll, "Right parentheses expected after BYTES data type argument, instead found ',' in SQL statement"},
    };
    // No statement is passed here. None of these rows contains a sub-select or a parameter marker,
    // so the owner does not matter.
    for (const ErrorCase& c : cases) {
        const auto e = SqlParseError(c.text, c.flags);
        EXPECT_EQ(e.code, KELPAR_SQLPARSE) << c.text;
        EXPECT_EQ(e.message, c.message) << c.text;
    }
}

// The test shows that a word naming an aggregate or function always opens that form. Only brackets
// turn such a word into a column name.
TEST_F(ExpressionGrammar, KeywordFormsWinOverNames) {
    // A keyword form is that form whatever follows; brackets make a name.
    EXPECT_EQ(SqlParseError("count + 1", kAll).message,
              "Left parentheses expectedafter aggregate function 'count', instead found '+' in SQL statement");
    // Brackets make count an ordinary column name.
    EXPECT_EQ(SExpr(ParseSql("[count] + 1", kAll).get()), "(+ [count] i:1)");
    EXPECT_EQ(SqlParseError("upper = 1", kAll).message,
              "Left parentheses expectedafter UPPER keyword, instead found '=' in SQL statement");
    // Lower-case null and true still read as the NULL constant and Boolean true, so keyword
    // matching ignores case.
    EXPECT_EQ(SExpr(ParseSql("null = true", kAll).get()), "(= NULL b:1)");
}

// One case is a type name, the data type and subtype ParseDataType must set, and the size
// arguments it hangs on the node's Right chain.
struct TypeCase {
    const char* text;
    uint8_t type;
    uint8_t subType;
    const char* arguments;  // the argument chain as printed
};

// ParseDataType is called on its own, on a fresh node. A trailing " next" shows that it consumes
// exactly the type name and its arguments. NUMERIC gives Float while DECIMAL gives BCD. AUTOINC
// and MONEY differ from INTEGER and FLOAT only in their subtype.
TEST_F(ExpressionGrammar, DataTypeNames) {
    const TypeCase cases[] = {
        {"SMALLINT", kFieldTypeSmallInt, 0, ""},
        {"WORD", kFieldTypeWord, 0, ""},
        {"INTEGER", kFieldTypeInteger, 0, ""},
        {"int", kFieldTypeInteger, 0, ""},
        {"LARGEINT", kFieldTypeLargeInt, 0, ""},
        {"AUTOINC", kFieldTypeInteger, kSubTypeAutoInc, ""},
        {"DECIMAL", kFieldTypeBCD, 0, ""},
        {"DECIMAL(10)", kFieldTypeBCD, 0, " i:10"},
        {"DECIMAL(10,2)", kFieldTypeBCD, 0, " i:10 i:2"},
        {"NUMERIC(8, 3)", kFieldTypeFloat, 0, " i:8 i:3"},
        {"FLOAT", kFieldTypeFloat, 0, ""},
        {"MONEY", kFieldTypeFloat, kSubTypeMoney, ""},
        {"CHARACTER(5)", kFieldTypeString, 0, " i:5"},
        {"CHAR(5)", kFieldTypeString, 0, " i:5"},
        {"VARCHAR(20)", kFieldTypeString, 0, " i:20"},
        {"DATE", kFieldTypeDate, 0, ""},
        {"TIME", kFieldTypeTime, 0, ""},
        {"TIMESTAMP", kFieldTypeTimeStamp, 0, ""},
        {"BOOLEAN", kFieldTypeBoolean, 0, ""},
        {"BYTES", kFieldTypeBytes, 0, ""},
        {"BYTES(8)", kFieldTypeBytes, 0, " i:8"},
        {"BLOB(10, 2)", kFieldTypeBlob, 0, " i:10 i:2"},
    };
    for (const TypeCase& c : cases) {
        TExpressionParser parser;
        exptest::SetUpSqlParser(parser, std::string(c.text) + " next");
        // The node comes from the pool through AllocToken and is held by an OwnedTree, like the
        // parsed trees, for the fixture's balance check.
        OwnedTree node(AllocToken());
        parser.ParseDataType(node.get(), 0, false);
        EXPECT_EQ(node->DataType, c.type) << c.text;
        EXPECT_EQ(node->SubType, c.subType) << c.text;
        std::string arguments;
        // Each argument is printed with a blank in front, so an empty string means no arguments
        // were attached.
        for (const TExpToken* a = node->Right; a; a = a->Right) arguments += " " + SExpr(a);
        EXPECT_EQ(arguments, c.arguments) << c.text;
        // After the type, the current token must be "next": nothing was left unread and nothing
        // past the type was taken.
        EXPECT_TRUE(parser.TokenIsKeyword("next")) << c.text;
    }

    // Optional: a token that names no type is left current.
    TExpressionParser parser;
    exptest::SetUpSqlParser(parser, "NOT NULL");
    OwnedTree node(AllocToken());
    // The value is set beforehand so the check can tell that ParseDataType wrote nothing into the
    // node.
    node->DataType = 77;
    // The last argument true makes the type optional. A token that names no type is then neither
    // an error nor consumed.
    parser.ParseDataType(node.get(), 0, true);
    EXPECT_EQ(node->DataType, 77);
    EXPECT_TRUE(parser.TokenIsKeyword("NOT"));
}

// Each '?' is recorded by the owning statement as it is parsed, including the one inside the IN
// list.
TEST_F(ExpressionGrammar, ParameterMarkersGoToTheOwningStatementInTextOrder) {
    FakeStatement statement;
    OwnedTree tree = ParseSql("a = ? AND b IN (?, 1) AND c = ?", kAll, &statement);
    // ASSERT stops the test here if the count is wrong, because the list comparison below would
    // only repeat the failure.
    ASSERT_EQ(statement.markers.size(), 3u);
    const std::vector<TExpToken*> nodes = exptest::NodesOf(tree.get());
    std::vector<TExpToken*> markers;
    for (TExpToken* n : nodes) {
        if (n->IsParam) markers.push_back(n);
    }
    ASSERT_EQ(markers.size(), 3u);
    // Pre-order here is text order.
    EXPECT_EQ(statement.markers, markers);
    for (TExpToken* m : markers) {
        EXPECT_EQ(m->Text, "?");
        EXPECT_EQ(m->TokenClass, TExpTokenClass::Constant);
        // A marker is a Constant node with no data type while parsing.
        EXPECT_EQ(m->DataType, kFieldTypeNone);
    }
    // Without a statement owner a marker is still a marker.
    EXPECT_EQ(SExpr(ParseSql("a = ?", kAll).get()), "(= [a] ?)");
}

// "IN (SELECT" builds an IN-SELECT node whose Right is a SELECT node. That node points at the
// query object the statement created. The statement keeps its queries in text order, and the
// node's Text keeps the keyword's case.
TEST_F(ExpressionGrammar, SubSelectsAreParsedByTheOwningStatement) {
    FakeStatement statement;
    OwnedTree tree = ParseSql("a IN (SELECT b FROM t) OR a NOT IN (select c)", kAll, &statement);
    EXPECT_EQ(SExpr(tree.get()), "(OR (IN-SELECT [a] (SELECT)) (NOT-IN-SELECT [a] (SELECT)))");
    ASSERT_EQ(statement.queries.size(), 2u);
    // tree->Left is the IN-SELECT node, and its Right is the SELECT node.
    EXPECT_EQ(tree->Left->Right->SubQuery, statement.queries[0].get());
    EXPECT_EQ(tree->Left->Right->Text, "SELECT");
    EXPECT_EQ(tree->Right->Right->SubQuery, statement.queries[1].get());
    EXPECT_EQ(tree->Right->Right->Text, "select");
    // A parser whose owner is no statement has no sub-selects.
    EXPECT_EQ(SqlParseError("a IN (SELECT b)", kAll).message,
              "Sub-select queries are not allowed in SQL statement");
    // With an owner, the sub-select is read up to the end of the text. Control then returns to the
    // IN rule, which finds '' where ')' belongs and reports its own message.
    EXPECT_EQ(SqlParseError("a IN (SELECT b", kAll, &statement).message,
              "Expected right parentheses after IN operator, instead found '' in SQL statement");
}

// ParseExpression stops at the first token it cannot use and leaves that token current. The "a = b
// = c" error in the grammar test therefore comes from the caller's check that the whole text was
// read. ParsePrimary reads one operand only, so a caller can go on through a list separated by
// commas.
TEST_F(ExpressionGrammar, ParseExpressionLeavesTheNextTokenCurrent) {
    TExpressionParser parser;
    exptest::SetUpSqlParser(parser, "a = b = c");
    // ParseExpression returns a bare node pointer, which is handed straight to an OwnedTree.
    OwnedTree tree(parser.ParseExpression(kAll));
    EXPECT_EQ(SExpr(tree.get()), "(= [a] [b])");
    EXPECT_TRUE(parser.TokenIs('='));

    // The same parser is set up again with a new text.
    exptest::SetUpSqlParser(parser, "a, b FROM t");
    OwnedTree first(parser.ParsePrimary(0));
    EXPECT_EQ(SExpr(first.get()), "[a]");
    EXPECT_TRUE(parser.TokenIs(','));
}

// Every error case above also gives back every node it took: the fixture
// checks the pool's balance after each test. This one runs errors at every
// depth of a larger text.
TEST_F(ExpressionGrammar, NoNodeIsLostOnErrorsAtAnyPoint) {
    // The text mixes arithmetic, IN, BETWEEN, LIKE, functions, IF, CAST and IS NOT NULL. That way
    // cuts and broken characters fall at many depths of nesting.
    const std::string text =
        "a + 1 = 2 AND b IN (1, 2, 3) AND c BETWEEN 1 AND 2 AND UPPER(d) LIKE 'x' AND "
        "IF(e THEN SUBSTRING(f FROM 1 FOR 2) ELSE CAST(g AS CHAR(2))) = 'y' OR h IS NOT NULL";
    // The whole text must parse, so any failure below comes from the cut or the replaced
    // character.
    ASSERT_EQ(SqlParseError(text, kAll).code, 0);
    // Cut the text after every character: each prefix parses or fails cleanly.
    for (size_t n = 0; n < text.size(); ++n) {
        const auto e = SqlParseError(text.substr(0, n), kAll);
        if (e.code != 0) {
            EXPECT_EQ(e.code, KELPAR_SQLPARSE);
        }
    }
    // And replace each token by a stray symbol.
    for (size_t n = 0; n < text.size(); ++n) {
        std::string broken = text;
        // A ')' inside a string or a name can leave the text valid: 'x' becomes the string ')'.
        // For that reason the code is checked only when a parse fails.
        broken[n] = ')';
        const auto e = SqlParseError(broken, kAll);
        if (e.code != 0) {
            EXPECT_EQ(e.code, KELPAR_SQLPARSE);
        }
    }
}

}  // namespace
}  // namespace kelpar
