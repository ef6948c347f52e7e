// The data-definition grammars: texts and the query each makes, or its
// exact error.
#include "engine/sql/sql_test_support.h"

namespace kelpar::sqltest {
namespace {

// Each case pairs a text with the summary RunCases expects, and every CREATE TABLE here yields one
// starting k5. A column shows as name:pair (INTEGER as 6/4, CHAR(10) as 1/11), followed by its own
// options. A DESCRIPTION inside a column gives d'x', while one standing alone after a comma gives
// the table's desc'x'.
TEST(DdlGrammar, CreateTableFillsTheQuery) {
    // [user] is bracketed because a bare user is read as the start of USER MAJOR VERSION, as an
    // error case below shows. LAST AUTOINC takes one sign: +7 is stored as 7, and -2147483648, the
    // least 32-bit integer, is accepted whole.
    RunCases({
        {"CREATE TABLE t (a INTEGER, b CHAR(10) NOT NULL DEFAULT 'x', PRIMARY KEY (a))",
         "k5 table=t defs=a:6/4,b:1/11 notnull def'x' idx=(a)"},
        {"CREATE TABLE IF NOT EXISTS MEMORY \"my t\" (a INTEGER DESCRIPTION 'x')",
         "k5 MEMORY table=my t defs=a:6/4 d'x' ifnotexists"},
        {"CREATE TABLE t (a INTEGER, DESCRIPTION 'x')", "k5 table=t defs=a:6/4 desc'x'"},
        {"CREATE TABLE t ([user] VARCHAR(20) MIN 'a' MAXIMUM 'z' CHARCASE UPPER, 'd e' DECIMAL(10,2), "
         "m BLOB(1, 1), y BYTES(8), f FLOAT(10, 3), k AUTOINC, s SMALLINT, w WORD, l LARGEINT, "
         "c MONEY, bo BOOLEAN, da DATE, ti TIME, ts TIMESTAMP)",
         "k5 table=t defs=user:1/21 min'a' max'z' case2,d e:8/34.2,m:3/0,y:9/8,f:7/8.3,k:6/4,s:5/2,w:12/2,"
         "l:18/8,c:7/8,bo:4/2,da:2/4,ti:10/4,ts:11/8"},
        {"CREATE TABLE t (a INTEGER, CONSTRAINT pk UNIQUE DESC NOCASE PRIMARY KEY (a, 'b') COMPRESS FULL "
         "DESCRIPTION 'd' BLOB BLOCK SIZE 1024 LANGUAGE 'German (Swiss)' SORT 'Default Order' "
         "ENCRYPTED WITH 'pw' USER MAJOR VERSION 3 USER MINOR VERSION 4 LAST AUTOINC 100);",
         "k5 table=t lang=2055 sort=0 pw=pw defs=a:6/4 idx=(a,b) unique desc nocase c3 desc'd' block=1024 "
         "major=3 minor=4 lastautoinc=100"},
        {"CREATE TABLE t (a INTEGER LAST AUTOINC -5)", "k5 table=t defs=a:6/4 lastautoinc=-5"},
        {"CREATE TABLE t (a INTEGER LAST AUTOINC +7)", "k5 table=t defs=a:6/4 lastautoinc=7"},
        {"CREATE TABLE t (a INTEGER LAST AUTOINC -2147483648)", "k5 table=t defs=a:6/4 lastautoinc=-2147483648"},
    });
}

// CREATE INDEX yields k8, DROP TABLE k7 and DROP INDEX k9. COMPRESS DUPBYTE, TRAILBYTE and FULL
// show as c1, c2 and c3; NONE, like ASCENDING, adds nothing to the summary.
TEST(DdlGrammar, IndexAndDropStatementsFillTheQuery) {
    // A DROP INDEX table written as a quoted path shows only as t, while DROP TABLE keeps 'x.dat'
    // whole. DROP INDEX i with no table writes no table= at all, and PRIMARY is taken as an
    // ordinary index name.
    RunCases({
        {"CREATE UNIQUE DESC NOCASE INDEX i ON t (a, b) COMPRESS FULL", "k8 table=t idx=i(a,b) unique desc nocase c3"},
        {"CREATE INDEX 'by name' ON MEMORY t ([a b]) COMPRESS DUPBYTE;", "k8 MEMORY table=t idx=by name(a b) c1"},
        {"CREATE ASCENDING INDEX i ON t (a) COMPRESS TRAILBYTE", "k8 table=t idx=i(a) c2"},
        {"CREATE NOCASE INDEX i ON t (a) COMPRESS NONE", "k8 table=t idx=i(a) nocase"},
        {"DROP TABLE t", "k7 table=t"},
        {"DROP TABLE IF EXISTS MEMORY 'x.dat';", "k7 MEMORY table=x.dat ifexists"},
        {"DROP INDEX t.i", "k9 table=t index=i"},
        {"DROP INDEX t.PRIMARY", "k9 table=t index=PRIMARY"},
        {"DROP INDEX 'c:\\db\\t.dat'.i", "k9 table=t index=i"},
        {"DROP INDEX i", "k9 index=i"},
        {"DROP INDEX MEMORY t.[my index]", "k9 MEMORY table=t index=my index"},
    });
}

// In ALTER TABLE, defs mark an added column with +, a dropped one with - and a redefined one with
// ~, with a new name after >. DROP PRIMARY KEY shows as idx=-(). given= lists table options
// written, e.g. enc,block,desc,major,minor for the five written in the seventh case.
TEST(DdlGrammar, AlterTableFillsTheQuery) {
    RunCases({
        {"ALTER TABLE t ADD c INTEGER, DROP d, DROP PRIMARY KEY", "k6 table=t defs=+c:6/4,-d idx=-()"},
        {"ALTER TABLE t REDEFINE a b VARCHAR(20)", "k6 table=t defs=~a>b:1/21"},
        {"ALTER TABLE t REDEFINE a VARCHAR(20) AT 1", "k6 table=t defs=~a:1/21 at1"},
        {"ALTER TABLE t REDEFINE COLUMN a INTEGER b DESCRIPTION 'x' NOT NULL DEFAULT '1' MIN 0 MAX 9 "
         "CHARCASE NOCHANGE",
         "k6 table=t defs=~a:6>b d'x' notnull def'1' min'0' max'9' given"},
        {"ALTER TABLE MEMORY t ADD COLUMN c CHAR(5) AT 2, ADD CONSTRAINT k PRIMARY KEY (c), "
         "REDEFINE UNIQUE PRIMARY KEY (c, d) COMPRESS FULL",
         "k6 MEMORY table=t defs=+c:1/6 at2 idx=+(c),~(c,d) unique c3"},
        {"ALTER TABLE t DROP CONSTRAINT pk PRIMARY KEY, DESCRIPTION 'only'", "k6 table=t idx=-() desc'only' given=desc"},
        {"ALTER TABLE t DESCRIPTION 'd' BLOB BLOCK SIZE 2048 ENCRYPTED WITH '' USER MAJOR VERSION 2 "
         "USER MINOR VERSION 1 NOBACKUP",
         "k6 table=t desc'd' block=2048 major=2 minor=1 nobackup given=enc,block,desc,major,minor"},
        {"ALTER TABLE t REDEFINE a b", "k6 table=t defs=~a>b"},
    });
    // Only the options written are marked as given.
    FakeDatabase database;
    // The summary shows given= only for some options, so the flags are read from the prepared
    // MasterQuery directly. LanguageGiven, SortGiven and CommitIntervalGiven must stay false as
    // well.
    TQueryStatement statement(database);
    statement.Prepare("ALTER TABLE t DESCRIPTION 'x'");
    const TDataQuery& q = *statement.MasterQuery;
    EXPECT_TRUE(q.DescriptionGiven);
    EXPECT_FALSE(q.EncryptionGiven || q.LanguageGiven || q.SortGiven || q.BlobBlockSizeGiven ||
                 q.MajorVersionGiven || q.MinorVersionGiven || q.CommitIntervalGiven);
}

// The second definition of a REDEFINE (the new name) stops at NOBACKUP, the
// table options and the end of the statement: NOBACKUP once became the
// column's new name.
TEST(DdlGrammar, RedefineStopsBeforeNoBackupAndTableOptions) {
    // A bare NOBACKUP, a table option keyword or the semicolon ends the redefined column, and the
    // option still lands on the table. Only the bracketed [NOBACKUP] is taken as the new name, so
    // the last case renames a to NOBACKUP and still sets nobackup.
    RunCases({
        {"ALTER TABLE t REDEFINE a INTEGER NOBACKUP", "k6 table=t defs=~a:6/4 nobackup"},
        {"ALTER TABLE t REDEFINE a INTEGER;", "k6 table=t defs=~a:6/4"},
        {"ALTER TABLE t REDEFINE a INTEGER LANGUAGE 'ANSI Standard'", "k6 table=t lang=0 defs=~a:6/4"},
        {"ALTER TABLE t REDEFINE a INTEGER USER MAJOR VERSION 2", "k6 table=t defs=~a:6/4 major=2 given=major"},
        {"ALTER TABLE t REDEFINE a INTEGER LAST AUTOINC 9", "k6 table=t defs=~a:6/4 lastautoinc=9"},
        {"ALTER TABLE t REDEFINE a INTEGER ENCRYPTED WITH 'p'", "k6 table=t pw=p defs=~a:6/4 given=enc"},
        {"ALTER TABLE t REDEFINE a INTEGER [NOBACKUP] NOBACKUP", "k6 table=t defs=~a:6>NOBACKUP nobackup"},
    });
}

// LAST AUTOINC with a value that is no integer once stored 0.
TEST(DdlGrammar, LastAutoIncRefusesBadValues) {
    // Each refused value fails with its token quoted as found: 1.5, 'x' with its quotes kept,
    // NULL, and 2147483648, one past the largest 32-bit integer. --1 fails at the second minus
    // with a different message, so one sign is read but a second is not.
    RunCases({
        {"CREATE TABLE t (a INTEGER LAST AUTOINC x)", "error: Integer value expected after AUTOINC keyword, instead found 'x'"},
        {"CREATE TABLE t (a INTEGER LAST AUTOINC 1.5)", "error: Integer value expected after AUTOINC keyword, instead found '1.5'"},
        {"CREATE TABLE t (a INTEGER LAST AUTOINC 'x')", "error: Integer value expected after AUTOINC keyword, instead found ''x''"},
        {"CREATE TABLE t (a INTEGER LAST AUTOINC 2147483648)",
         "error: Integer value expected after AUTOINC keyword, instead found '2147483648'"},
        {"CREATE TABLE t (a INTEGER LAST AUTOINC --1)", "error: Unknown or unexpected symbol '-' found in next auto-increment number"},
        {"ALTER TABLE t LAST AUTOINC NULL", "error: Integer value expected after AUTOINC keyword, instead found 'NULL'"},
    });
}

// The found token is quoted as the parser saw it, and '' at the end of input, as in the unclosed
// index column list. Column expressions such as (b + 1) and UPPER(a) are refused as names and
// quoted whole.
TEST(DdlGrammar, ErrorsGiveTheirExactText) {
    // Ranges have their own messages: CHAR takes lengths 1 to 250, DECIMAL a scale up to 4, and
    // BLOB a type of 1, 2, 3, 5 or 7. After PRIMARY KEY only the closing parenthesis may come, so
    // a table DESCRIPTION after it is refused at the comma.
    RunCases({
        {"CREATE TABLE IF EXISTS t (a INTEGER)", "error: NOT keyword expected after IF keyword, instead found 'EXISTS'"},
        {"CREATE TABLE IF NOT t (a INTEGER)", "error: EXISTS keyword expected after NOT keyword, instead found 't'"},
        {"CREATE TABLE (a INTEGER)", "error: Table name expected after CREATE TABLE keywords, instead found '('"},
        {"CREATE TABLE MEMORY (a INTEGER)", "error: Table name expected, instead found '('"},
        {"CREATE TABLE t a INTEGER", "error: Left parentheses expected before list of table columns, instead found 'a'"},
        {"CREATE TABLE t (a)", "error: SQL data type keyword expected, instead found ')' in table column"},
        {"CREATE TABLE t (a CHAR)", "error: Left parentheses expected after CHARACTER or CHAR data type, instead found ')' in table column"},
        {"CREATE TABLE t (a CHAR(0))",
         "error: Length argument must be an integer greater than 0 and less than or equal to 250 in table column"},
        {"CREATE TABLE t (a DECIMAL(10, 5))",
         "error: Scale argument must be an integer less than or equal to 4 for the BCD data type table column"},
        {"CREATE TABLE t (a BLOB(1, 4))",
         "error: BLOB type argument must be an integer with a value of 1,2,3,5, or 7 in table column"},
        {"CREATE TABLE t (a INTEGER NOT x)", "error: NULL keyword expected after NOT keyword, instead found 'x'"},
        {"CREATE TABLE t (a INTEGER CHARCASE MIXED)",
         "error: UPPER, LOWER, or NOCHANGE keyword expected after CHARCASE keyword, instead found 'MIXED'"},
        {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a), DESCRIPTION 'x')",
         "error: Right parentheses expected after CREATE TABLE statement, instead found ','"},
        {"CREATE TABLE t (a INTEGER, UNIQUE KEY (a))", "error: PRIMARY keyword expected, instead found 'KEY'"},
        {"CREATE TABLE t (a INTEGER, PRIMARY (a))", "error: KEY keyword expected after PRIMARY keyword, instead found '('"},
        {"CREATE TABLE t (a INTEGER, PRIMARY KEY a)", "error: Left parentheses expected after KEY keyword, instead found 'a'"},
        {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a b))", "error: Right parentheses expected after primary key clause, instead found 'b'"},
        {"CREATE TABLE t (a INTEGER, PRIMARY KEY (a) COMPRESS ALL)",
         "error: FULL, DUPBYTE, TRAILBYTE, or NONE keyword expected after COMPRESS keyword, instead found 'ALL'"},
        {"CREATE TABLE t (a INTEGER BLOB SIZE 5)", "error: BLOCK keyword expected after BLOB keyword, instead found 'SIZE'"},
        {"CREATE TABLE t (a INTEGER BLOB BLOCK 5)", "error: SIZE keyword expected after BLOCK keyword, instead found '5'"},
        {"CREATE TABLE t (a INTEGER BLOB BLOCK SIZE x)", "error: Integer value expected after SIZE keyword, instead found 'x'"},
        {"CREATE TABLE t (a INTEGER USER MINOR VERSION 2)", "error: MAJOR keyword expected after USER keyword, instead found 'MINOR'"},
        {"CREATE TABLE t (a INTEGER USER MAJOR 2)", "error: VERSION keyword expected after MAJOR keyword, instead found '2'"},
        {"CREATE TABLE t (a INTEGER USER MAJOR VERSION 1 USER MINOR 2)",
         "error: VERSION keyword expected after MINOR keyword, instead found '2'"},
        {"CREATE TABLE t (a INTEGER USER MAJOR VERSION x)", "error: Integer value expected after VERSION keyword, instead found 'x'"},
        {"CREATE TABLE t (a INTEGER LAST 5)", "error: AUTOINC keyword expected after LAST keyword, instead found '5'"},
        {"CREATE TABLE t (a INTEGER LANGUAGE 'x')", "error: Invalid language constant 'x' specified after LANGUAGE keyword"},
        {"CREATE TABLE t (a INTEGER ENCRYPTED 'x')", "error: WITH keyword expected after ENCRYPTED keyword, instead found 'x'"},
        {"CREATE TABLE t (a INTEGER) x", "error: End of CREATE TABLE statement expected, instead found 'x'"},
        {"CREATE TABLE t (user INTEGER)", "error: MAJOR keyword expected after USER keyword, instead found 'INTEGER'"},
        {"CREATE TABLE t (a INTEGER, (b + 1) INTEGER)", "error: Column name expected, instead found '(b + 1)' in table column"},
        {"CREATE TABLE t (IF(a THEN b ELSE c) INTEGER)",
         "error: Column name expected, instead found 'IF(a THEN b ELSE c)' in table column"},
        {"CREATE INDEX (a) ON t", "error: Index name expected after INDEX keyword, instead found '('"},
        {"CREATE UNIQUE i ON t (a)", "error: INDEX keyword expected, instead found 'i'"},
        {"CREATE INDEX i t (a)", "error: ON keyword expected after index name, instead found 't'"},
        {"CREATE INDEX i ON (a)", "error: Table name expected after ON keyword, instead found '('"},
        {"CREATE INDEX i ON t a", "error: Left parentheses expected before list of index columns, instead found 'a'"},
        {"CREATE INDEX i ON t (a", "error: Right parentheses expected after list of index columns, instead found ''"},
        {"CREATE INDEX i ON t (UPPER(a))", "error: Column name expected, instead found 'UPPER(a)' in index column"},
        {"CREATE INDEX i ON t (a) x", "error: End of CREATE INDEX statement expected, instead found 'x'"},
        {"ALTER TABLE (a)", "error: Table name expected after ALTER TABLE keywords, instead found '('"},
        {"ALTER TABLE t ADD c", "error: SQL data type keyword expected, instead found '' in table column"},
        {"ALTER TABLE t REDEFINE c AT x", "error: Integer value expected after AT keyword, instead found 'x'"},
        {"ALTER TABLE t DROP CONSTRAINT pk KEY", "error: PRIMARY keyword expected, instead found 'KEY'"},
        {"ALTER TABLE t DROP PRIMARY INDEX", "error: KEY keyword expected after PRIMARY keyword, instead found 'INDEX'"},
        {"ALTER TABLE t ADD c INTEGER x", "error: End of ALTER TABLE statement expected, instead found 'x'"},
        {"DROP TABLE IF t", "error: EXISTS keyword expected after IF keyword, instead found 't'"},
        {"DROP TABLE (t)", "error: Table name expected after TABLE keyword, instead found '('"},
        {"DROP TABLE t x", "error: End of DROP TABLE statement expected, instead found 'x'"},
        {"DROP INDEX [t].i", "error: Table name expected after INDEX keyword, instead found 't'"},
        {"DROP INDEX MEMORY (i)", "error: Table name expected, instead found '('"},
        {"DROP INDEX t.i j", "error: End of DROP INDEX statement expected, instead found 'j'"},
        {"DROP INDEX t.+", "error: Symbol or string expression expected after table correlation name separator "
                           "'.', instead found '+' in index name expression"},
    });
}

// Each of the four definitions of one ALTER TABLE is loaded with its position, 1 to 4, and
// FieldNumber then equals that argument: d BYTES(7), loaded with 3, reads FieldNumber 3.
TEST(DdlGrammar, CreateFieldLoadsItsType) {
    FakeDatabase database;
    TQueryStatement statement(database);
    statement.Prepare("ALTER TABLE t REDEFINE a b CHAR(10), REDEFINE c DECIMAL(8, 3), ADD d BYTES(7), ADD 'e f' WORD");
    // CreateFields holds one entry per ADD or REDEFINE, in statement order.
    auto& fields = statement.MasterQuery->CreateFields;
    ASSERT_EQ(fields.size(), 4u);
    // REDEFINE a b splits into Name a and NewName b. FieldSize holds the written length 10, where
    // the summaries above show CHAR(10) as 1/11.
    fields[0]->LoadType(1);
    EXPECT_EQ(fields[0]->Name, "a");
    EXPECT_EQ(fields[0]->NewName, "b");
    EXPECT_EQ(fields[0]->FieldType, 1);
    EXPECT_EQ(fields[0]->FieldSize, 10);
    fields[1]->LoadType(2);
    EXPECT_EQ(fields[1]->Name, "c");
    // With no second name NewName stays empty, and DECIMAL(8, 3) keeps its scale 3 in FieldScale.
    EXPECT_EQ(fields[1]->NewName, "");
    EXPECT_EQ(fields[1]->FieldType, 8);
    EXPECT_EQ(fields[1]->FieldScale, 3);
    fields[2]->LoadType(3);
    EXPECT_EQ(fields[2]->FieldSize, 7);
    EXPECT_EQ(fields[2]->FieldNumber, 3);
    fields[3]->LoadType(4);
    // Name drops the quotes of 'e f', while SourceText keeps the definition as written, quotes and
    // type word included.
    EXPECT_EQ(fields[3]->Name, "e f");
    EXPECT_EQ(fields[3]->FieldType, 12);
    EXPECT_EQ(fields[3]->SourceText, "'e f' WORD");
}

}  // namespace
}  // namespace kelpar::sqltest
