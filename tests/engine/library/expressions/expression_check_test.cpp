// The semantic check: the type of every construct, the messages of every
// rule under the filter and the SQL codes, string constants that name
// columns, date texts, the boolean rule and CAST's type arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/library/values/datetime.h"
#include "engine/library/expressions/expression_types.h"
#include "engine/library/expressions/expression_builders.h"
#include "engine/library/expressions/expression_parse_support.h"

namespace kelpar {
namespace {

using exptest::FakeStatement;
using exptest::FakeTable;
using exptest::Raised;
using exptest::SExpr;

// Every parse flag at once, so aggregates, *, extended predicates, ? markers and sub-selects all
// parse in CheckSql.
constexpr TParseFlags kAll = kParseAggregates | kParseAllColumns | kParseExtendedPredicates |
                             kParseParameters | kParseSubSelects;

// CheckSql and CheckFilter run the same CheckExpression with different error codes, contexts and
// modes. The base class fails any test that keeps pool nodes.
class ExpressionCheck : public exptest::PoolBalanceTest {
protected:
    // Parses and checks an SQL expression: code 11949, context "WHERE clause".
    OwnedTree CheckSql(const std::string& text, bool logical = false) {
        // statement_ collects the sub-selects the parser meets; SubSelectColumns inspects them
        // through statement_.queries.
        OwnedTree tree = exptest::ParseSql(text, kAll, &statement_);
        // No database, no table and no parent node. The logical flag decides whether the tree is
        // checked as a condition, which decides whether boolean columns are rewritten as
        // comparisons with TRUE.
        CheckExpression(KELPAR_SQLPARSE, "", "", "WHERE clause", tree.get(), nullptr, &table_,
                        &FakeTable::Resolve, logical);
        return tree;
    }
    exptest::RaisedError SqlError(const std::string& text, bool logical = false) {
        // Raised runs the callable and returns what it raised. As TypesOfExpressions shows, an
        // empty message means nothing was raised.
        return Raised([&] { CheckSql(text, logical); });
    }
    // Parses and checks a filter of table Orders in database db.
    OwnedTree CheckFilter(const std::string& text) {
        TExpressionParser parser;
        // ParseFilterText raises its own errors as well. FilterError therefore also sees parse
        // messages such as an unexpected symbol or an empty filter.
        OwnedTree tree(ParseFilterText(parser, text, "Orders", "db"));
        // A filter is always checked as a condition (logical true), with the filter error code and
        // the filter context text.
        CheckExpression(KELPAR_INVALIDFILTER, "db", "Orders", kFilterContextText, tree.get(), nullptr,
                        &table_, &FakeTable::Resolve, true);
        return tree;
    }
    exptest::RaisedError FilterError(const std::string& text) {
        return Raised([&] { CheckFilter(text); });
    }

    // Resolves column names for the check. Its asked list records each name the resolver was asked
    // about.
    FakeTable table_;
    FakeStatement statement_;
};

// The expected type, subtype, size in bytes and scale of a checked tree's root.
struct TypeCase {
    const char* text;
    uint8_t type;
    uint8_t subType;
    int32_t size;
    uint8_t scale;
};

TEST_F(ExpressionCheck, TypesOfExpressions) {
    // Text sizes count one terminating byte. Name is 21 and 'abc' is 4, so 'ab' + 'cde' is 3 + 4 -
    // 1 = 6 and Name || City is 21 + 21 - 1 = 41. SUBSTRING(Name FROM 3) drops two characters,
    // giving 19. FOR 5 gives 5 + 1 = 6, and FROM 30 leaves only the terminator. Money keeps its
    // subtype except where it is the right operand of - or /. CHAR(250) gives 251, while BYTES has
    // no terminator: BYTES(5) is 5, and BYTES without a length takes Name's 21.
    const TypeCase cases[] = {
        {"Name", kFieldTypeString, 0, 21, 0},
        {"BcdCol2", kFieldTypeBCD, 0, 34, 2},
        {"1", kFieldTypeInteger, 0, 4, 0},
        {"'abc'", kFieldTypeString, 0, 4, 0},
        // Arithmetic.
        {"SmallIntCol + SmallIntCol", kFieldTypeInteger, 0, 4, 0},
        {"WordCol * SmallIntCol", kFieldTypeInteger, 0, 4, 0},
        {"IntCol / IntCol", kFieldTypeFloat, 0, 8, 0},
        {"IntCol + LargeCol", kFieldTypeLargeInt, 0, 8, 0},
        {"LargeCol - 1", kFieldTypeLargeInt, 0, 8, 0},
        {"FloatCol + BcdCol2", kFieldTypeFloat, 0, 8, 0},
        {"BcdCol2 + BcdCol4", kFieldTypeBCD, 0, 34, 4},
        {"BcdCol2 * 2", kFieldTypeBCD, 0, 34, 2},
        {"BcdCol2 / FloatCol", kFieldTypeFloat, 0, 8, 0},
        {"IntCol / BcdCol2", kFieldTypeBCD, 0, 34, 2},
        {"MoneyCol + 1", kFieldTypeFloat, kSubTypeMoney, 8, 0},
        {"1 + MoneyCol", kFieldTypeFloat, kSubTypeMoney, 8, 0},
        {"MoneyCol - 1", kFieldTypeFloat, kSubTypeMoney, 8, 0},
        {"1 - MoneyCol", kFieldTypeFloat, 0, 8, 0},
        {"2 * MoneyCol", kFieldTypeFloat, kSubTypeMoney, 8, 0},
        {"MoneyCol / 2", kFieldTypeFloat, kSubTypeMoney, 8, 0},
        {"2 / MoneyCol", kFieldTypeFloat, 0, 8, 0},
        // Dates and times.
        {"DateCol + 1", kFieldTypeDate, 0, 4, 0},
        {"1 + DateCol", kFieldTypeDate, 0, 4, 0},
        {"DateCol - DateCol", kFieldTypeInteger, 0, 4, 0},
        {"TimeCol + LargeCol", kFieldTypeTime, 0, 4, 0},
        {"TimeCol - TimeCol", kFieldTypeInteger, 0, 4, 0},
        {"StampCol - DateCol", kFieldTypeInteger, 0, 4, 0},
        {"StampCol - TimeCol", kFieldTypeInteger, 0, 4, 0},
        {"StampCol - StampCol", kFieldTypeFloat, 0, 8, 0},
        {"StampCol - 2", kFieldTypeTimeStamp, 0, 8, 0},
        {"CURRENT_DATE - DateCol", kFieldTypeInteger, 0, 4, 0},
        // Text.
        {"'ab' + 'cde'", kFieldTypeString, 0, 6, 0},
        {"Name || City", kFieldTypeString, 0, 41, 0},
        {"Name || MemoCol", kFieldTypeBlob, kSubTypeMemo, 30, 0},
        {"MemoCol + Name", kFieldTypeBlob, kSubTypeMemo, 30, 0},
        // Signs and NOT.
        {"-IntCol", kFieldTypeInteger, 0, 4, 0},
        {"-DateCol", kFieldTypeDate, 0, 4, 0},
        {"+WordCol", kFieldTypeWord, 0, 2, 0},
        {"-BcdCol2", kFieldTypeBCD, 0, 34, 2},
        {"-MoneyCol", kFieldTypeFloat, kSubTypeMoney, 8, 0},
        {"NOT Active", kFieldTypeBoolean, 0, 2, 0},
        // Comparisons.
        {"IntCol = NULL", kFieldTypeBoolean, 0, 2, 0},
        {"IntCol IS NOT NULL", kFieldTypeBoolean, 0, 2, 0},
        {"Active = TRUE", kFieldTypeBoolean, 0, 2, 0},
        {"BytesCol = BytesCol", kFieldTypeBoolean, 0, 2, 0},
        {"BlobCol = NULL", kFieldTypeBoolean, 0, 2, 0},
        {"Name = MemoCol", kFieldTypeBoolean, 0, 2, 0},
        {"MemoCol > Name", kFieldTypeBoolean, 0, 2, 0},
        {"DateCol < StampCol", kFieldTypeBoolean, 0, 2, 0},
        {"FloatCol >= LargeCol", kFieldTypeBoolean, 0, 2, 0},
        {"Active AND Paid OR NOT Active", kFieldTypeBoolean, 0, 2, 0},
        // Predicates.
        {"Name LIKE 'a%'", kFieldTypeBoolean, 0, 2, 0},
        {"MemoCol NOT LIKE 'a%'", kFieldTypeBoolean, 0, 2, 0},
        {"IntCol IN (1, -2, +3, NULL, ?)", kFieldTypeBoolean, 0, 2, 0},
        {"Name NOT IN ('a', 'b')", kFieldTypeBoolean, 0, 2, 0},
        {"IntCol BETWEEN 1 AND 2.5", kFieldTypeBoolean, 0, 2, 0},
        {"IntCol IN (SELECT x FROM t)", kFieldTypeBoolean, 0, 2, 0},
        // Aggregates.
        {"SUM(IntCol)", kFieldTypeInteger, 0, 4, 0},
        {"AVG(BcdCol2)", kFieldTypeBCD, 0, 34, 2},
        {"MIN(DateCol)", kFieldTypeDate, 0, 4, 0},
        {"MAX(MoneyCol)", kFieldTypeFloat, kSubTypeMoney, 8, 0},
        {"RUNSUM(WordCol)", kFieldTypeWord, 0, 2, 0},
        {"COUNT(*)", kFieldTypeInteger, 0, 4, 0},
        {"COUNT(Name)", kFieldTypeInteger, 0, 4, 0},
        // Functions.
        {"UPPER(Name)", kFieldTypeString, 0, 21, 0},
        {"LOWER(MemoCol)", kFieldTypeBlob, kSubTypeMemo, 10, 0},
        {"SUBSTRING(Name FROM 3)", kFieldTypeString, 0, 19, 0},
        {"SUBSTRING(Name FROM 3 FOR 5)", kFieldTypeString, 0, 6, 0},
        {"SUBSTRING(Name FROM 30)", kFieldTypeString, 0, 1, 0},
        {"REPLACE('a' WITH 'bb' IN Name)", kFieldTypeString, 0, 21, 0},
        {"POS('a' IN Name)", kFieldTypeInteger, 0, 4, 0},
        {"OCCURS('a' IN MemoCol)", kFieldTypeInteger, 0, 4, 0},
        {"TRIM(BOTH 'x' FROM Name)", kFieldTypeString, 0, 21, 0},
        {"TRIM(LEADING #0 FROM MemoCol)", kFieldTypeBlob, kSubTypeMemo, 10, 0},
        {"LENGTH(MemoCol)", kFieldTypeInteger, 0, 4, 0},
        {"EXTRACT(YEAR FROM DateCol)", kFieldTypeInteger, 0, 4, 0},
        {"EXTRACT(SECOND FROM TimeCol)", kFieldTypeInteger, 0, 4, 0},
        {"EXTRACT(WEEK FROM StampCol)", kFieldTypeInteger, 0, 4, 0},
        {"ABS(BcdCol2)", kFieldTypeBCD, 0, 34, 2},
        {"ABS(SmallIntCol)", kFieldTypeSmallInt, 0, 2, 0},
        {"ROUND(FloatCol TO 2)", kFieldTypeFloat, 0, 8, 0},
        {"ROUND(BcdCol2)", kFieldTypeFloat, 0, 8, 0},
        {"IF(IntCol > 1 THEN NULL ELSE 'x')", kFieldTypeString, 0, 2, 0},
        {"IF(Active THEN 'abc' ELSE 'x')", kFieldTypeString, 0, 4, 0},
        {"IF(Active THEN BcdCol2 ELSE BcdCol4)", kFieldTypeBCD, 0, 34, 4},
        {"IF(Active THEN 1 ELSE NULL)", kFieldTypeInteger, 0, 4, 0},
        // CAST.
        {"CAST(IntCol AS CHAR(250))", kFieldTypeString, 0, 251, 0},
        {"CAST(Name AS VARCHAR(1))", kFieldTypeString, 0, 2, 0},
        {"CAST(Name AS INTEGER)", kFieldTypeInteger, 0, 4, 0},
        {"CAST(Name AS AUTOINC)", kFieldTypeInteger, kSubTypeAutoInc, 4, 0},
        {"CAST(Name AS SMALLINT)", kFieldTypeSmallInt, 0, 2, 0},
        {"CAST(Name AS WORD)", kFieldTypeWord, 0, 2, 0},
        {"CAST(Name AS LARGEINT)", kFieldTypeLargeInt, 0, 8, 0},
        {"CAST(Name AS DECIMAL(10,2))", kFieldTypeBCD, 0, 34, 2},
        {"CAST(Name AS DECIMAL)", kFieldTypeBCD, 0, 34, 0},
        {"CAST(Name AS NUMERIC(10,3))", kFieldTypeFloat, 0, 8, 3},
        {"CAST(Name AS MONEY)", kFieldTypeFloat, kSubTypeMoney, 8, 0},
        {"CAST(Name AS DATE)", kFieldTypeDate, 0, 4, 0},
        {"CAST(Name AS TIME)", kFieldTypeTime, 0, 4, 0},
        {"CAST(Name AS TIMESTAMP)", kFieldTypeTimeStamp, 0, 8, 0},
        {"CAST(Name AS BOOLEAN)", kFieldTypeBoolean, 0, 2, 0},
        {"CAST(Name AS BYTES)", kFieldTypeBytes, 0, 21, 0},
        {"CAST(Name AS BYTES(5))", kFieldTypeBytes, 0, 5, 0},
        {"CAST(Name AS BLOB(1, 1))", kFieldTypeBlob, kSubTypeMemo, 21, 0},
        {"CAST(Name AS BLOB(1, 7))", kFieldTypeBlob, kSubTypeTypedBinary, 21, 0},
        {"CAST(BytesCol AS BLOB(1, 2))", kFieldTypeBlob, kSubTypeBinary, 10, 0},
    };
    for (const TypeCase& c : cases) {
        OwnedTree tree;
        // tree is assigned inside the callable, so a case that raises leaves it empty. ASSERT_EQ
        // then stops the test before tree is dereferenced.
        const auto e = Raised([&] { tree = CheckSql(c.text); });
        ASSERT_EQ(e.message, "") << c.text;
        EXPECT_EQ(tree->DataType, c.type) << c.text;
        EXPECT_EQ(tree->SubType, c.subType) << c.text;
        EXPECT_EQ(tree->DataSize, c.size) << c.text;
        EXPECT_EQ(tree->Scale, c.scale) << c.text;
        // The value buffer must be at least as large as the size the check declared.
        EXPECT_GE(tree->ValueCapacity(), tree->DataSize) << c.text;
    }
}

struct MessageCase {
    const char* text;
    const char* message;
};

TEST_F(ExpressionCheck, MessagesOfTheRules) {
    // Messages are compared character for character, including their spacing. Operands are named
    // by their class and text: column 'x', constant 'x', expression '+' for an operator node, and
    // function 'UPPER'.
    const MessageCase cases[] = {
        // Operators.
        {"NULL = IntCol", "Type mismatch between constant 'NULL' and column 'IntCol' in WHERE clause"},
        {"IntCol > NULL", "Type mismatch between column 'IntCol' and constant 'NULL' in WHERE clause"},
        {"Active = 1", "Type mismatch between column 'Active' and constant '1' in WHERE clause"},
        {"Active < Paid", "Type mismatch between column 'Active' and column 'Paid' in WHERE clause"},
        {"BlobCol = BlobCol", "Type mismatch between column 'BlobCol' and column 'BlobCol' in WHERE clause"},
        {"LongWordCol = NULL", "Type mismatch between column 'LongWordCol' and constant 'NULL' in WHERE clause"},
        {"IntCol = LongWordCol", "Type mismatch between column 'IntCol' and column 'LongWordCol' in WHERE clause"},
        {"VarBytesCol = VarBytesCol", "Type mismatch between column 'VarBytesCol' and column 'VarBytesCol' in WHERE clause"},
        {"TimeCol = DateCol", "Type mismatch between column 'TimeCol' and column 'DateCol' in WHERE clause"},
        {"Name > 1", "Type mismatch between column 'Name' and constant '1' in WHERE clause"},
        {"(IntCol + 1) = 'x'", "Type mismatch between expression '+' and constant 'x' in WHERE clause"},
        {"UPPER(Name) = 1", "Type mismatch between function 'UPPER' and constant '1' in WHERE clause"},
        {"Active AND IntCol", "Type mismatch between column 'Active' and column 'IntCol' in WHERE clause"},
        {"DateCol + DateCol", "Type mismatch between column 'DateCol' and column 'DateCol' in WHERE clause"},
        {"LargeCol - DateCol", "Type mismatch between column 'LargeCol' and column 'DateCol' in WHERE clause"},
        {"DateCol * 2", "Type mismatch between column 'DateCol' and constant '2' in WHERE clause"},
        {"Name - 'a'", "Type mismatch between column 'Name' and constant 'a' in WHERE clause"},
        {"IntCol + (IntCol IN (1))", "Type mismatch between column 'IntCol' and  'IN' in WHERE clause"},
        {"-WordCol", "Type mismatch between '-' operator and 'WordCol' in WHERE clause"},
        {"NOT IntCol", "Type mismatch between 'NOT' operator and 'IntCol' in WHERE clause"},
        {"-Name", "Type mismatch between '-' operator and 'Name' in WHERE clause"},
        // Columns and date texts.
        {"Unknown = 1", "Invalid column name 'Unknown' or table correlation name '' specified in WHERE clause"},
        {"t.Unknown = 1", "Invalid column name 'Unknown' or table correlation name 't' specified in WHERE clause"},
        {"DateCol = 'tomorrow'", "Date, time, or timestamp expression expected, instead found 'tomorrow' in WHERE clause"},
        {"'tomorrow' = StampCol", "Date, time, or timestamp expression expected, instead found 'tomorrow' in WHERE clause"},
        {"TimeCol > '25:00'", "Date, time, or timestamp expression expected, instead found '25:00' in WHERE clause"},
        // Aggregates.
        {"SUM(Name)", "SUM aggregate function must contain a numeric, date, time, or timestamp expression in WHERE clause"},
        {"RUNSUM(Active)", "RUNSUM aggregate function must contain a numeric, date, time, or timestamp expression in WHERE clause"},
        {"min(MemoCol)", "MIN aggregate function must contain a numeric, date, time, or timestamp expression in WHERE clause"},
        {"MAX(BytesCol)", "MAX aggregate function must contain a numeric, date, time, or timestamp expression in WHERE clause"},
        {"AVG(*)", "AVG aggregate function must contain a numeric, date, time, or timestamp expression in WHERE clause"},
        // Functions.
        {"UPPER(IntCol)", "Type mismatch between UPPER function and function argument in WHERE clause"},
        {"LOWER(1)", "Type mismatch between LOWER function and function argument in WHERE clause"},
        {"SUBSTRING(IntCol FROM 1)", "Expression argument of SUBSTRING function must be a string or memo in WHERE clause"},
        {"SUBSTRING(Name FROM 0)", "FROM argument of SUBSTRING function must be an integer constant greater than 0 in WHERE clause"},
        {"SUBSTRING(Name FROM 'a')", "FROM argument of SUBSTRING function must be an integer constant in WHERE clause"},
        {"SUBSTRING(Name FROM IntCol)", "FROM argument of SUBSTRING function must be an integer constant in WHERE clause"},
        {"SUBSTRING(Name FROM 3000000000)", "FROM argument of SUBSTRING function must be an integer constant in WHERE clause"},
        {"SUBSTRING(Name FROM ?)", "FROM argument of SUBSTRING function must be an integer constant in WHERE clause"},
        {"SUBSTRING(Name FROM 2 FOR 0)", "FOR argument of SUBSTRING function must be an integer constant greater than 0 in WHERE clause"},
        {"SUBSTRING(Name FROM 2 FOR 1.5)", "FOR argument of SUBSTRING function must be an integer constant in WHERE clause"},
        {"REPLACE('a' WITH 'b' IN IntCol)", "IN argument of REPLACE function must be a string or memo in WHERE clause"},
        {"REPLACE(1 WITH 'b' IN Name)", "Search argument of REPLACE function must be a string constant in WHERE clause"},
        {"REPLACE(Name WITH 'b' IN Name)", "Search argument of REPLACE function must be a string constant in WHERE clause"},
        {"REPLACE('a' WITH 2 IN Name)", "WITH argument of REPLACE function must be a string constant in WHERE clause"},
        {"POS('a' IN IntCol)", "Type mismatch between POS function and IN argument in WHERE clause"},
        {"OCCURS('a' IN 1)", "Type mismatch between OCCURS function and IN argument in WHERE clause"},
        {"POS(1 IN Name)", "Search string argument of POS function must be a string constant in WHERE clause"},
        {"OCCURS(Name IN Name)", "Search string argument of OCCURS function must be a string constant in WHERE clause"},
        {"TRIM(LEADING 'ab' FROM Name)", "Trim character argument of TRIM function must be a single character constant in WHERE clause"},
        {"TRIM(LEADING '' FROM Name)", "Trim character argument of TRIM function must be a single character constant in WHERE clause"},
        {"TRIM(TRAILING 'a' FROM IntCol)", "FROM argument of TRIM function must be a string or memo in WHERE clause"},
        {"LENGTH(IntCol)", "Type mismatch between LENGTH function and function argument in WHERE clause"},
        {"EXTRACT(DAY FROM Name)", "FROM argument of EXTRACT function must be a date, time, or timestamp in WHERE clause"},
        {"IF(IntCol THEN 1 ELSE 2)", "First expression argument of IF function must be a boolean type in WHERE clause"},
        {"IF(Active THEN NULL ELSE NULL)", "At least one of the second and third IF expression arguments in WHERE clause must be a non-NULL value"},
        {"IF(Active THEN 1 ELSE 'x')", "Type mismatch between second and third IF expression arguments in WHERE clause"},
        {"IF(Active THEN MoneyCol ELSE FloatCol)", "Type mismatch between second and third IF expression arguments in WHERE clause"},
        {"ABS(Name)", "Expression argument of ABS function must be an integer or floating-point type in WHERE clause"},
        {"ABS(DateCol)", "Expression argument of ABS function must be an integer or floating-point type in WHERE clause"},
        {"ROUND(IntCol)", "Expression argument of ROUND function must be a floating-point type in WHERE clause"},
        {"ROUND(FloatCol TO 33)", "Decimal places argument of ROUND function must be an integer constant between 0 and 32 in WHERE clause"},
        {"ROUND(FloatCol TO 1.5)", "Decimal places argument of ROUND function must be an integer constant in WHERE clause"},
        // Predicates.
        {"Name LIKE 1", "Type mismatch between LIKE operator and expression '1' in WHERE clause"},
        {"IntCol LIKE 'a'", "Type mismatch between LIKE operator and expression 'IntCol' in WHERE clause"},
        {"Name NOT LIKE City", "Constant expression expected after NOT LIKE operator, instead found 'City' in WHERE clause"},
        {"IntCol IN (1, 'a')", "Type mismatch between IN operator and expression 'a' in WHERE clause"},
        {"IntCol IN (1, IntCol)", "Constant expression expected after IN operator, instead found 'IntCol' in WHERE clause"},
        {"IntCol NOT IN (1 + 1)", "Constant expression expected after NOT IN operator, instead found '+' in WHERE clause"},
        {"IntCol IN (-'a')", "Type mismatch between '-' operator and 'a' in WHERE clause"},
        {"IntCol IN (-(-1))", "Constant expression expected after IN operator, instead found '-' in WHERE clause"},
        {"IntCol BETWEEN 'a' AND 2", "Type mismatch between BETWEEN operator and expression 'a' in WHERE clause"},
        {"IntCol BETWEEN 1 AND 'b'", "Type mismatch between BETWEEN operator and expression 'b' in WHERE clause"},
        {"IntCol NOT BETWEEN 1 AND IntCol", "Constant expression expected after NOT BETWEEN operator, instead found 'IntCol' in WHERE clause"},
        {"DateCol BETWEEN '2001-01-01' AND 'x'", "Date, time, or timestamp expression expected, instead found 'x' in WHERE clause"},
        {"DateCol IN ('2001-01-01', 'never')", "Date, time, or timestamp expression expected, instead found 'never' in WHERE clause"},
        // CAST.
        {"CAST(Name AS CHAR(0))", "Length argument must be an integer greater than 0 and less than or equal to 250 in WHERE clause"},
        {"CAST(Name AS CHAR(251))", "Length argument must be an integer greater than 0 and less than or equal to 250 in WHERE clause"},
        {"CAST(Name AS CHAR('a'))", "Length argument must be an integer in WHERE clause"},
        {"CAST(Name AS CHAR(3000000000))", "Length argument must be an integer in WHERE clause"},
        {"CAST(Name AS BYTES(0))", "Length argument must be an integer greater than 0 and less than or equal to 250 in WHERE clause"},
        {"CAST(Name AS BYTES(251))", "Length argument must be an integer greater than 0 and less than or equal to 250 in WHERE clause"},
        {"CAST(Name AS BYTES(1.0))", "Length argument must be an integer in WHERE clause"},
        {"CAST(NULL AS BYTES)", "Length argument must be an integer greater than 0 and less than or equal to 250 in WHERE clause"},
        {"CAST(Name AS DECIMAL(10,5))", "Scale argument must be an integer less than or equal to 4 for the BCD data type WHERE clause"},
        {"CAST(Name AS DECIMAL(10,'a'))", "Scale argument must be an integer in WHERE clause"},
        {"CAST(Name AS FLOAT(10,1.5))", "Scale argument must be an integer in WHERE clause"},
        {"CAST(Name AS NUMERIC(10,300))", "Scale argument must be an integer in WHERE clause"},
        {"CAST(Name AS BLOB(1,4))", "BLOB type argument must be an integer with a value of 1,2,3,5, or 7 in WHERE clause"},
        {"CAST(Name AS BLOB(1,0))", "BLOB type argument must be an integer with a value of 1,2,3,5, or 7 in WHERE clause"},
        {"CAST(Name AS BLOB('a',1))", "First BLOB type argument must be an integer in WHERE clause"},
        {"CAST(Name AS BLOB(1,'a'))", "BLOB type argument must be an integer in WHERE clause"},
    };
    for (const MessageCase& c : cases) {
        const auto e = SqlError(c.text);
        // Every SQL error has code 11949. Its full text is a fixed prefix followed by the message.
        EXPECT_EQ(e.code, KELPAR_SQLPARSE) << c.text;
        EXPECT_EQ(e.message, c.message) << c.text;
        EXPECT_EQ(e.full, std::string("KELPAR Engine Error # 11949 SQL error - ") + c.message) << c.text;
    }
}

TEST_F(ExpressionCheck, FilterErrorsCarryTheFilterCodeTableAndDatabase) {
    // Each error, whether raised by parsing or by checking, carries code 10051, table Orders and
    // database db. Its message ends in "filter expression" instead of "WHERE clause". An empty
    // filter and one holding only a comment both count as empty.
    const MessageCase cases[] = {
        {"Unknown = 1", "Invalid column name 'Unknown' or table correlation name '' specified in filter expression"},
        {"DateCol = 'tomorrow'", "Date, time, or timestamp expression expected, instead found 'tomorrow' in filter expression"},
        {"Name LIKE 1", "Type mismatch between LIKE operator and expression '1' in filter expression"},
        {"Amount = 1 Paid", "Unknown or unexpected symbol 'Paid' found in filter expression"},
        {"Amount > 1)", "Unknown or unexpected symbol ')' found in filter expression"},
        {"a = b = c", "Unknown or unexpected symbol '=' found in filter expression"},
        {"SUM(Amount) > 1", "Aggregate functions are not allowed in filter expression"},
        {"Amount = ?", "Parameters are not allowed in filter expression"},
        {"'abc", "Missing single quote after 'abc' in filter expression"},
        {"", "filter expression is empty"},
        {" /* nothing */ ", "filter expression is empty"},
    };
    for (const MessageCase& c : cases) {
        const auto e = FilterError(c.text);
        EXPECT_EQ(e.code, KELPAR_INVALIDFILTER) << c.text;
        EXPECT_EQ(e.message, c.message) << c.text;
        EXPECT_EQ(e.table, "Orders") << c.text;
        EXPECT_EQ(e.database, "db") << c.text;
        EXPECT_EQ(e.full, std::string("KELPAR Engine Error # 10051 Filter error for the table 'Orders' - ") +
                              c.message)
            << c.text;
    }
}

TEST_F(ExpressionCheck, StringConstantsThatNameColumns) {
    // 'City' = 'Paris': the column City against the text Paris.
    OwnedTree tree = CheckFilter("'City' = 'Paris'");
    // 'City' names a column, so it becomes that column, with the column's size of 21. LiteralType
    // and LiteralSize keep the text it came from: 4 characters plus a terminator is 5.
    EXPECT_EQ(tree->Left->TokenClass, TExpTokenClass::Column);
    EXPECT_TRUE(tree->Left->FromLiteral);
    EXPECT_EQ(tree->Left->ColumnName, "City");
    EXPECT_EQ(tree->Left->DataSize, 21);
    EXPECT_EQ(tree->Left->LiteralType, kFieldTypeString);
    EXPECT_EQ(tree->Left->LiteralSize, 5u);
    // 'Paris' names no column, so it stays a text constant without a column name.
    EXPECT_EQ(tree->Right->TokenClass, TExpTokenClass::Constant);
    EXPECT_EQ(tree->Right->ColumnName, "");

    // 'City' = 'City': the second name is read as text again.
    tree = CheckFilter("'City' = 'City'");
    // The right 'City' ends as text even though it names a column. FromLiteral is false, there is
    // no column name or field number, and its value is the 5 bytes of City with terminator.
    EXPECT_EQ(tree->Left->TokenClass, TExpTokenClass::Column);
    const TExpToken* text = tree->Right;
    EXPECT_EQ(text->TokenClass, TExpTokenClass::Constant);
    EXPECT_FALSE(text->FromLiteral);
    EXPECT_EQ(text->ColumnName, "");
    EXPECT_EQ(text->FieldNo, 0);
    EXPECT_EQ(text->DataType, kFieldTypeString);
    EXPECT_EQ(text->DataSize, 5);
    EXPECT_STREQ(reinterpret_cast<const char*>(text->Value.data()), "City");

    // A text that names no column stays a constant.
    tree = CheckFilter("Name = 'Paris'");
    EXPECT_EQ(SExpr(tree.get()), "(= [Name] s:'Paris')");

    // Constant arguments, list elements and markers are never tried as names.
    table_.asked.clear();
    CheckSql("REPLACE('Name' WITH 'City' IN Name) IN ('Name', 'City') AND POS('Code' IN Name) = ?");
    // Only the two unquoted Name references are looked up. The quoted names in REPLACE, in the IN
    // list and in POS, and the ? marker, never reach the resolver.
    EXPECT_EQ(table_.asked, (std::vector<std::string>{"Name", "Name"}));
}

TEST_F(ExpressionCheck, BooleanColumnsInConditionsBecomeComparisonsWithTrue) {
    // In a filter, each boolean operand of AND, OR and NOT becomes (= column TRUE). A comparison
    // already written is left alone, and the quoted 'Paid' is first resolved to its column.
    EXPECT_EQ(SExpr(CheckFilter("Active AND Amount > 5").get()),
              "(AND (= [Active] b:1) (> [Amount] i:5))");
    EXPECT_EQ(SExpr(CheckFilter("Active = False").get()), "(= [Active] b:0)");
    EXPECT_EQ(SExpr(CheckFilter("NOT Active OR 'Paid'").get()),
              "(OR (NOT (= [Active] b:1)) (= [Paid] b:1))");
    // A lone boolean column is a whole condition, so it gets the same rewrite.
    EXPECT_EQ(SExpr(CheckFilter("Active").get()), "(= [Active] b:1)");
    EXPECT_EQ(SExpr(CheckFilter("CAST(Name AS BOOLEAN) AND Paid").get()),
              "(AND (= (CAST type:4 [Name]) b:1) (= [Paid] b:1))");
    // The condition of IF is no condition of the filter; the branches are values.
    EXPECT_EQ(SExpr(CheckFilter("IF(Active THEN Active ELSE Paid)").get()),
              "(= (IF [Active] [Active] [Paid]) b:1)");
    // Outside a condition a boolean column stays a column.
    EXPECT_EQ(SExpr(CheckSql("Active").get()), "[Active]");
    EXPECT_EQ(SExpr(CheckSql("Active AND Paid").get()), "(AND [Active] [Paid])");
}

TEST_F(ExpressionCheck, ParentLinksFollowTheShape) {
    // Parentheses and NOT give nodes at several depths, and each node's children must point back
    // to it.
    OwnedTree tree = CheckFilter("Amount = 1 AND (Name LIKE 'x' OR NOT Paid)");
    EXPECT_EQ(tree->Parent, nullptr);
    for (TExpToken* n : exptest::NodesOf(tree.get())) {
        if (n->TokenClass == TExpTokenClass::Predicate) continue;  // Right is not checked
        for (TExpToken* c : {n->Left, n->Right, n->Third}) {
            if (c) {
                EXPECT_EQ(c->Parent, n) << n->Text << " / " << c->Text;
            }
        }
    }
    // With a parent given, the root hangs from it.
    OwnedTree parent(AllocToken());
    OwnedTree operand = exptest::ParseSql("Amount", 0);
    CheckExpression(KELPAR_SQLPARSE, "", "", "x", operand.get(), parent.get(), &table_,
                    &FakeTable::Resolve, false);
    EXPECT_EQ(operand->Parent, parent.get());
}

TEST_F(ExpressionCheck, DateTextsAreConvertedWhereTheyMeetDates) {
    int32_t day = 0;
    // day is the encoded day number of the date text used below, compared with what the check
    // stores.
    ASSERT_TRUE(TryEncodeDayNumber(2001, 5, 7, day));

    // The text beside a date column is replaced by a 4-byte date constant holding the day number.
    // Text keeps the original spelling without quotes.
    OwnedTree tree = CheckFilter("DateCol = '2001-05-07'");
    const TExpToken* value = tree->Right;
    EXPECT_EQ(value->TokenClass, TExpTokenClass::Constant);
    EXPECT_EQ(value->DataType, kFieldTypeDate);
    EXPECT_EQ(value->DataSize, 4);
    int32_t stored = 0;
    std::memcpy(&stored, value->Value.data(), 4);
    EXPECT_EQ(stored, day);
    EXPECT_EQ(value->Text, "2001-05-07");

    // A timestamp is an 8-byte double of milliseconds, day times kMSecsPerDay. The text is
    // converted on the left side as well.
    tree = CheckFilter("'2001-05-07' < StampCol");
    EXPECT_EQ(tree->Left->DataType, kFieldTypeTimeStamp);
    EXPECT_EQ(tree->Left->DataSize, 8);
    double stamp = 0;
    std::memcpy(&stamp, tree->Left->Value.data(), 8);
    EXPECT_EQ(stamp, static_cast<double>(day) * kMSecsPerDay);

    tree = CheckFilter("TimeCol = '10:30 AM'");
    int32_t ms = 0;
    std::memcpy(&ms, tree->Right->Value.data(), 4);
    EXPECT_EQ(tree->Right->DataType, kFieldTypeTime);
    // 10:30 AM is 630 minutes, so the time holds 630 * 60000 = 37,800,000 milliseconds in 4 bytes.
    EXPECT_EQ(ms, (10 * 60 + 30) * 60000);

    tree = CheckFilter("DateCol IN ('2001-05-07', '2001-05-08') AND DateCol BETWEEN '2001-01-01' AND '2001-12-31'");
    // List elements and BETWEEN bounds are chained through Right, starting from the predicate's
    // Right, and every one of them is converted to a date.
    for (const TExpToken* e = tree->Left->Right; e; e = e->Right) EXPECT_EQ(e->DataType, kFieldTypeDate);
    for (const TExpToken* e = tree->Right->Right; e; e = e->Right) EXPECT_EQ(e->DataType, kFieldTypeDate);
}

// A string column compared with a date is not converted at check time (its
// value comes from each record): it meets the type rules as a string.
TEST_F(ExpressionCheck, StringColumnsAgainstDatesAreRefusedNotConverted) {
    // CURRENT_DATE is a date-typed constant and Name a string column, so the ordinary mismatch
    // message follows instead of a date conversion.
    const auto e = FilterError("CURRENT_DATE = Name");
    EXPECT_EQ(e.message,
              "Type mismatch between constant 'CURRENT_DATE' and column 'Name' in filter expression");
}

// Signed constants in IN lists and BETWEEN bounds are typed like any sign:
// they carry their operand's type, size and scale into preparation.
TEST_F(ExpressionCheck, SignedConstantsInListsAndRangesCarryTheirSize) {
    OwnedTree tree = CheckSql("IntCol IN (-5, +7) AND BcdCol2 BETWEEN -1.5 AND +2.5 AND LargeCol IN (-2147483648)");
    // AND groups left to right, so the tree is ((IN AND BETWEEN) AND IN).
    const TExpToken* in = tree->Left->Left;
    const TExpToken* between = tree->Left->Right;
    // Each element is a sign node with its constant in Left, which points back to it. The sign
    // takes the operand's integer type and 4-byte size.
    for (const TExpToken* e = in->Right; e; e = e->Right) {
        EXPECT_EQ(e->DataType, kFieldTypeInteger);
        EXPECT_EQ(e->DataSize, 4);
        EXPECT_EQ(e->Left->DataSize, 4);
        EXPECT_EQ(e->Left->Parent, e);
    }
    // The minus is held in the sign node, so the constant under -5 holds 5.
    int32_t five = 0;
    std::memcpy(&five, in->Right->Left->Value.data(), 4);
    EXPECT_EQ(five, 5);
    // 1.5 and 2.5 are float constants, so both signed bounds become 8-byte floats.
    for (const TExpToken* e = between->Right; e; e = e->Right) {
        EXPECT_EQ(e->DataType, kFieldTypeFloat);
        EXPECT_EQ(e->DataSize, 8);
    }
    // 2147483648 is outside the int32 range, so the signed element is an 8-byte large int.
    const TExpToken* large = tree->Right->Right;
    EXPECT_EQ(large->DataType, kFieldTypeLargeInt);
    EXPECT_EQ(large->DataSize, 8);
}

// A FOR longer than the operand cannot make the result longer than what is
// left of it: no length from the text can overflow a size or allocate much.
TEST_F(ExpressionCheck, SubstringLengthIsClampedToTheOperand) {
    // Name is 21 bytes. From position 3 at most 18 characters remain, so the size is 19 whatever
    // FOR says. A FROM past the end leaves 1, and 'abc' keeps its own 4.
    const TypeCase cases[] = {
        {"SUBSTRING(Name FROM 3 FOR 2147483647)", kFieldTypeString, 0, 19, 0},
        {"SUBSTRING(Name FROM 2147483647 FOR 2147483647)", kFieldTypeString, 0, 1, 0},
        {"SUBSTRING(Name FROM 1 FOR 100)", kFieldTypeString, 0, 21, 0},
        {"SUBSTRING('abc' FROM 1 FOR 1000000000)", kFieldTypeString, 0, 4, 0},
    };
    for (const TypeCase& c : cases) {
        OwnedTree tree = CheckSql(c.text);
        EXPECT_EQ(tree->DataSize, c.size) << c.text;
        // The capacity stays at one allocation step, so a huge FOR allocates nothing extra.
        EXPECT_EQ(tree->ValueCapacity(), kTokenValueStep) << c.text;
    }
}

// A concatenation's size stops growing at a cap, so a long chain of them
// costs no more than a chain of anything else.
TEST_F(ExpressionCheck, ConcatenationSizesStopAtTheCap) {
    std::string text = "Name";
    // Builds a chain of 2001 Name operands, which would sum to 2001 * 20 + 1 bytes without the
    // cap.
    for (int i = 0; i < 2000; ++i) text += " || Name";
    OwnedTree tree = CheckSql(text);
    EXPECT_EQ(tree->DataSize, kMaxTextResultSize);
    EXPECT_GT(tree->DataSize, 251);  // still too long for a result column
    const std::string longText = "'" + std::string(1000, 'x') + "'";
    tree = CheckSql(longText + " || 'y'");
    EXPECT_EQ(tree->DataSize, kMaxTextResultSize);
    // The left operand keeps its own size, 1000 characters plus terminator; only the
    // concatenation's result is capped.
    EXPECT_EQ(tree->Left->DataSize, 1001);
}

// CAST to text without a length (a type node built without arguments) keeps
// the whole text form of a number or date, not its first bytes.
TEST_F(ExpressionCheck, CastToCharWithoutLengthHoldsTheWholeTextForm) {
    struct Case {
        TExpToken* operand;
        int32_t size;
    };
    // Sizes are the longest text form plus a terminator. -2147483648 is 11 characters, so 12; a
    // date gets 11 and a timestamp 27. A 40-character string keeps 41, and a NULL operand or no
    // operand at all gets 10.
    const Case cases[] = {
        {exptest::IntConstant(-2147483647 - 1), 12},
        {exptest::FloatConstant(-1.23456789012345e-300, "x"), 24},
        {exptest::Column("DateCol", kFieldTypeDate), 11},
        {exptest::Column("StampCol", kFieldTypeTimeStamp), 27},
        {exptest::StringConstant(std::string(40, 'a')), 41},
        {exptest::MakeNode(TExpTokenClass::Constant, TExpOperator::None, "NULL"), 10},
        {nullptr, 10},
    };
    for (const Case& c : cases) {
        // The operand goes in Left. Setting DataType to string, with no type arguments, makes this
        // a CAST to text without a length.
        OwnedTree cast(exptest::MakeNode(TExpTokenClass::Function, TExpOperator::Cast, "CAST", c.operand));
        cast->DataType = kFieldTypeString;
        // select list is the context that any message from the check would name.
        CheckCastType(KELPAR_SQLPARSE, "", "", cast.get(), "select list");
        EXPECT_EQ(cast->DataSize, c.size) << (c.operand ? c.operand->Text : "no operand");
    }
}

TEST_F(ExpressionCheck, ColumnDefinitionTypes) {
    // A column definition's type node: no operand.
    struct Case {
        const char* type;
        int32_t size;
        uint8_t subType;
        uint8_t scale;
    };
    // CHAR(30) is 30 plus a terminator. BYTES has no terminator and defaults to 10. BLOB(1, 5)
    // takes the graphic subtype from its second argument and size 0, and DECIMAL keeps scale 4 at
    // size 34.
    const Case cases[] = {
        {"CHAR(30)", 31, 0, 0},  {"BYTES(16)", 16, 0, 0}, {"BYTES", 10, 0, 0},
        {"BLOB(1, 5)", 0, kSubTypeGraphic, 0}, {"DECIMAL(12, 4)", 34, 0, 4},
        {"MONEY", 8, kSubTypeMoney, 0},
    };
    for (const Case& c : cases) {
        TExpressionParser parser;
        exptest::SetUpSqlParser(parser, c.type);
        OwnedTree node(AllocToken());
        // The parser reads only the type text and ParseDataType fills the bare node; CheckCastType
        // then sizes the node with no operand present.
        parser.ParseDataType(node.get(), 0, false);
        CheckCastType(KELPAR_SQLPARSE, "", "", node.get(), "CREATE TABLE");
        EXPECT_EQ(node->DataSize, c.size) << c.type;
        EXPECT_EQ(node->SubType, c.subType) << c.type;
        EXPECT_EQ(node->Scale, c.scale) << c.type;
    }
}

TEST_F(ExpressionCheck, SubSelectColumns) {
    OwnedTree tree = CheckSql("IntCol IN (SELECT x FROM t)", true);
    // Parsing the sub-select registers exactly one query with the statement.
    ASSERT_EQ(statement_.queries.size(), 1u);
    EXPECT_EQ(tree->Right->Parent, tree.get());
    EXPECT_EQ(tree->Right->DataType, kFieldTypeInteger);
    // The sub-select node takes the type of its single column as the fake query reports it, field
    // 1, and hangs from the IN node.
    EXPECT_EQ(tree->Right->FieldNo, 1);

    OwnedTree two = exptest::ParseSql("IntCol IN (SELECT x, y)", kAll, &statement_);
    // The fake query is changed after parsing but before the check, so the check reads its column
    // count at check time. With two columns the sub-select is refused.
    statement_.queries.back()->columns = 2;
    auto e = Raised([&] {
        CheckExpression(KELPAR_SQLPARSE, "", "", "WHERE clause", two.get(), nullptr, &table_,
                        &FakeTable::Resolve, true);
    });
    EXPECT_EQ(e.message, "More than 1 column for sub-select  specified in WHERE clause");

    OwnedTree lost = exptest::ParseSql("IntCol IN (SELECT nothing)", kAll, &statement_);
    // A query that cannot describe its column is reported as an invalid column, with empty column
    // and correlation names.
    statement_.queries.back()->describes = false;
    e = Raised([&] {
        CheckExpression(KELPAR_SQLPARSE, "", "", "WHERE clause", lost.get(), nullptr, &table_,
                        &FakeTable::Resolve, true);
    });
    EXPECT_EQ(e.message, "Invalid column name '' or table correlation name '' specified in WHERE clause");

    OwnedTree text = exptest::ParseSql("IntCol NOT IN (SELECT name)", kAll, &statement_);
    // A text column against the integer IntCol fails as a mismatch, named after the NOT IN
    // operator and the SELECT node.
    statement_.queries.back()->type = kFieldTypeString;
    e = Raised([&] {
        CheckExpression(KELPAR_SQLPARSE, "", "", "WHERE clause", text.get(), nullptr, &table_,
                        &FakeTable::Resolve, true);
    });
    EXPECT_EQ(e.message, "Type mismatch between NOT IN operator and expression 'SELECT' in WHERE clause");
}

}  // namespace
}  // namespace kelpar
