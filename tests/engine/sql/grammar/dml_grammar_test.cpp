// The INSERT, UPDATE and DELETE grammars: texts and the query each makes,
// or its exact error.
#include "engine/sql/sql_test_support.h"

namespace kelpar::sqltest {
namespace {

// Each RunCases pair is a statement text and its expected description. The cases show several
// rules: a missing column list reads set=*, and a quoted column 'name' loses its quotes. MEMORY
// prefixes the table with M:. INSERT ... SELECT shows insert-select in place of vals, followed by
// any noautoinc, commit=n and flush.
TEST(DmlGrammar, InsertFillsTheQuery) {
    RunCases({
        {"INSERT INTO t VALUES (1, 'a')", "k2 from=t#1 set=* vals=1,'a'"},
        {"INSERT INTO t (a, t.b, 'name') VALUES (?, 1+2, NULL);",
         "k2 from=t#1 set=a,t.b,name vals=?,1+2,NULL"},
        {"INSERT INTO MEMORY m x VALUES (1)", "k2 from=M:m x#1 set=* vals=1"},
        {"INSERT INTO t (a) SELECT b FROM u COMMIT INTERVAL 100",
         "k2 from=t#1 set=a insert-select commit=100"},
        {"INSERT INTO t SELECT b FROM u NOAUTOINC COMMIT FLUSH", "k2 from=t#1 set=* insert-select noautoinc flush"},
        {"INSERT INTO t VALUES (1) COMMIT INTERVAL 5 FLUSH", "k2 from=t#1 set=* vals=1 commit=5 flush"},
    });
    FakeDatabase database;
    TQueryStatement statement(database);
    // The statement ends up with three queries: the INSERT master, the SELECT feeding it and the
    // IN sub-select. Index 1 is the feeding SELECT over u u2, marked sub live, and its WHERE
    // carries the IN-SELECT.
    statement.Prepare("INSERT INTO t (a) SELECT b FROM u u2 WHERE b IN (SELECT c FROM v) NOAUTOINC");
    ASSERT_EQ(statement.Queries.size(), 3u);
    EXPECT_EQ(Describe(*statement.Queries[1]),
              "k1 sub live cols=b from=u u2#1 conds where=(IN-SELECT [b] (SELECT))");
    // NOAUTOINC comes after the whole nested SELECT, yet it lands on the master INSERT query
    // rather than on the SELECT just before it.
    EXPECT_TRUE(statement.MasterQuery->NoAutoInc);
    // A string literal names its column.
    const TExpToken* named = nullptr;
    // Prepare runs a second time on the same statement, and the checks below expect UpdateFields
    // to come from this text alone.
    statement.Prepare("INSERT INTO t ('name') VALUES ('x')");
    // The quoted 'name' in the column list becomes a Column token, not a string value, and it
    // remembers that it came from a literal.
    named = statement.MasterQuery->UpdateFields[0]->Column.get();
    EXPECT_EQ(named->TokenClass, TExpTokenClass::Column);
    EXPECT_TRUE(named->FromLiteral);
    EXPECT_EQ(named->LiteralType, 1);
    // Five is the length of name with the quotes left out.
    EXPECT_EQ(named->LiteralSize, 5u);
}

// In UPDATE, set lists the columns and vals lists their expressions in the same order. A FROM
// clause must open with the table being updated, written as t or as 'T.dat' AS X against t x.
// Further tables are numbered from #2, and their ON conditions join the where. DELETE has no SET,
// so its description stops after the conditions and flags.
TEST(DmlGrammar, UpdateAndDeleteFillTheQuery) {
    RunCases({
        {"UPDATE t SET a = a + 1, t.b = 'x' WHERE k = 1",
         "k3 from=t#1 conds where=(= [k] i:1) set=a,t.b vals=a + 1,'x'"},
        {"UPDATE t SET a = ? WHERE k = ?", "k3 from=t#1 conds where=(= [k] ?) set=a vals=?"},
        {"UPDATE MEMORY t AS x SET a = 1", "k3 from=M:t x#1 set=a vals=1"},
        {"UPDATE t SET a = a + 1 FROM t, u WHERE t.k = u.k",
         "k3 from=t#1,u#2 joins conds where=(= [t].[k] [u].[k]) set=a vals=a + 1"},
        {"UPDATE t x SET a = 1 FROM 'T.dat' AS X JOIN u ON x.k = u.k NOAUTOINC COMMIT INTERVAL 10 NOJOINOPTIMIZE",
         "k3 from=t x#1,u#2 joins conds where=(= [x].[k] [u].[k]) nojoinopt set=a vals=1 noautoinc commit=10"},
        {"DELETE FROM t", "k4 from=t#1"},
        {"DELETE FROM t x, u WHERE x.k = u.k COMMIT FLUSH NOJOINOPTIMIZE",
         "k4 from=t x#1,u#2 joins conds where=(= [x].[k] [u].[k]) nojoinopt flush"},
        {"DELETE FROM t LEFT JOIN u ON t.k = u.k", "k4 from=t#1,u#2 joins conds where=(= [t].[k] [u].[k])"},
    });
}

// Each message is compared in full, including the double space in "VALUES or SELECT  keyword". In
// "UPDATE SET a = 1", SET is read as the table name and a as its correlation name, so the missing
// SET is reported at '='. The last case shows that DELETE reads NOAUTOINC as t's correlation name
// and does not take it as a keyword.
TEST(DmlGrammar, ErrorsGiveTheirExactText) {
    RunCases({
        {"INSERT t VALUES (1)", "error: INTO keyword expected, instead found 't'"},
        {"INSERT INTO (a) VALUES (1)", "error: Table name expected after INTO clause, instead found '('"},
        {"INSERT INTO MEMORY (a)", "error: Table name expected after INTO keyword, instead found '('"},
        {"INSERT INTO t AS x VALUES (1)", "error: VALUES or SELECT  keyword expected, instead found 'x'"},
        {"INSERT INTO t (a VALUES (1)", "error: Right parentheses expected after list of table columns, instead found 'VALUES'"},
        {"INSERT INTO t VALUES 1", "error: Left parentheses expected after VALUES keyword, instead found '1'"},
        {"INSERT INTO t VALUES (1 2)", "error: Right parentheses expected after list of values, instead found '2'"},
        {"INSERT INTO t VALUES (1) COMMIT 5",
         "error: INTERVAL and/or FLUSH keywords expected after COMMIT keyword, instead found '5'"},
        {"INSERT INTO t VALUES (1) COMMIT INTERVAL x", "error: Integer value expected after INTERVAL keyword, instead found 'x'"},
        {"INSERT INTO t VALUES (1) x", "error: End of INSERT statement expected, instead found 'x'"},
        {"INSERT INTO t VALUES (a LIKE 'x')",
         "error: Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in value expression"},
        {"INSERT INTO t VALUES (SUM(a))", "error: Aggregate functions are not allowed in value expression"},
        {"INSERT INTO t (?) VALUES (1)", "error: Parameters are not allowed in table column"},
        {"INSERT INTO t SELECT a FROM u INTO r", "error: End of INSERT statement expected, instead found 'r'"},
        {"UPDATE SET a = 1", "error: SET keyword expected, instead found '='"},
        {"UPDATE (t) SET a = 1", "error: Table name expected, instead found '('"},
        {"UPDATE t AS SET a = 1", "error: SET keyword expected, instead found 'a'"},
        {"UPDATE t AS 1 SET a = 1", "error: Symbol or string expected after AS keyword, instead found '1'"},
        {"UPDATE t SET a 1", "error: Assignment (=) operator expected after column name, instead found '1'"},
        {"UPDATE t SET ? = 1", "error: Parameters are not allowed in table column"},
        {"UPDATE t SET a = 1 FROM u", "error: The first source table specified in FROM clause must match "
                                      "the table being updated in the UPDATE statement"},
        {"UPDATE t x SET a = 1 FROM t y", "error: The first source table specified in FROM clause must match "
                                          "the table being updated in the UPDATE statement"},
        {"UPDATE t SET a = 1 FROM MEMORY t", "error: The first source table specified in FROM clause must match "
                                             "the table being updated in the UPDATE statement"},
        {"UPDATE t SET a = 1 FROM t, t", "error: Duplicate table correlation name 't' found in source tables"},
        {"UPDATE t SET a = 1 FROM t FULL JOIN u ON t.k = u.k",
         "error: Full outer joins are currently not supported in KELPAR SQL UPDATE statements"},
        {"UPDATE t SET a = 1 WHERE k = 1 x", "error: End of UPDATE statement expected, instead found 'x'"},
        {"DELETE t", "error: FROM keyword expected, instead found 't'"},
        {"DELETE FROM a FULL JOIN b ON a.x = b.x",
         "error: Full outer joins are currently not supported in KELPAR SQL DELETE statements"},
        {"DELETE FROM t NOAUTOINC", "k4 from=t NOAUTOINC#1"},  // no NOAUTOINC in DELETE
    });
}

// RIGHT JOIN puts its table first, where UPDATE and DELETE find the table
// they change: DELETE FROM a RIGHT JOIN b would have deleted from b.
TEST(DmlGrammar, RightJoinIsRefusedWhereTheFirstTableIsChanged) {
    // RIGHT JOIN is refused with or without OUTER, and also when another table (c) sits between
    // the changed table and the join. SELECT still accepts it and lists b (#2) before a (#1) in
    // from.
    RunCases({
        {"DELETE FROM a RIGHT JOIN b ON a.x = b.x",
         "error: Right outer joins are currently not supported in KELPAR SQL DELETE statements"},
        {"DELETE FROM a RIGHT OUTER JOIN b ON a.x = b.x",
         "error: Right outer joins are currently not supported in KELPAR SQL DELETE statements"},
        {"UPDATE a SET x = 1 FROM a RIGHT JOIN b ON a.x = b.x",
         "error: Right outer joins are currently not supported in KELPAR SQL UPDATE statements"},
        {"UPDATE a SET x = 1 FROM a, c RIGHT JOIN b ON c.x = b.x",
         "error: Right outer joins are currently not supported in KELPAR SQL UPDATE statements"},
        // SELECT keeps it.
        {"SELECT x FROM a RIGHT JOIN b ON a.x = b.x", "k1 cols=x from=b#2,a#1 joins conds where=(= [a].[x] [b].[x])"},
    });
}

// A value of INSERT ... VALUES has no row to read a column from: refused
// when the statement is bound, not left to fail when it runs.
TEST(DmlGrammar, ColumnsInInsertValuesAreRefusedAtBinding) {
    // UPDATE t SET a = b stays allowed, because an UPDATE value is computed against the row being
    // changed. The second error quotes the whole value expression, not only the column reference
    // inside it.
    RunCases({
        {"INSERT INTO t VALUES (a)",
         "error: Column references are not allowed in the values of an INSERT statement, instead found 'a'"},
        {"INSERT INTO t (a, b) VALUES (1, UPPER(t.c) || 'x')",
         "error: Column references are not allowed in the values of an INSERT statement, instead found "
         "'UPPER(t.c) || 'x''"},
        {"UPDATE t SET a = b", "k3 from=t#1 set=a vals=b"},
    });
    // The refusal comes before the runner binds anything.
    FakeDatabase database;
    // RecordingRunner appends each call it receives to runner.log. Handing it to the statement
    // lets the test see what Prepare asked of it before the error.
    RecordingRunner runner;
    TQueryStatement statement(database, &runner);
    // Raised runs the lambda and returns the error it raised, so a nonzero code means Prepare
    // failed. The bracketed [a] is still refused as a column.
    EXPECT_NE(Raised([&] { statement.Prepare("INSERT INTO t VALUES ([a])"); }).code, 0);
    // rfind("bind", 0) returns 0 only when the entry starts with bind, so this fails for any
    // logged entry beginning with bind.
    for (const std::string& entry : runner.log) EXPECT_NE(entry.rfind("bind", 0), 0u) << entry;
}

}  // namespace
}  // namespace kelpar::sqltest
