// The SELECT grammar: texts and the query each makes, or its exact error.
#include "engine/sql/sql_test_support.h"

namespace kelpar::sqltest {
namespace {

TEST(SelectGrammar, ClausesFillTheQuery) {
    RunCases({
        {"SELECT a FROM t", "k1 cols=a from=t#1"},
        {"select ALL distinct a, b FROM t;", "k1 DISTINCT cols=a,b from=t#1"},
        {"SELECT * FROM t", "k1 cols=* from=t#1"},
        {"SELECT t.* FROM t", "k1 cols=t.* from=t#1"},
        {"SELECT a AS x, b y, c 'z', d [w] FROM t", "k1 cols=a@x,b@y,c@z,d@w from=t#1"},
        {"SELECT a AS [x].y FROM t", "k1 cols=a@y from=t#1"},
        {"SELECT a+1, UPPER(b) u FROM t", "k1 cols=e'a+1',e'UPPER(b)'@u calc from=t#1"},
        {"SELECT COUNT(*) FROM t", "k1 cols=agg6:* from=t#1"},
        {"SELECT SUM(a), AVG(t.b) FROM t", "k1 cols=agg1:a,agg5:t.b avg from=t#1"},
        {"SELECT SUM(a+b) FROM t", "k1 cols=agg1:e'SUM(a+b)' calc from=t#1"},
        {"SELECT MIN(a) AS lo, MAX(a), RUNSUM(a) FROM t", "k1 cols=agg3:a@lo,agg4:a,agg2:a from=t#1"},
        // INTO after the tables is their correlation name.
        {"SELECT a FROM t INTO x", "error: End of SELECT statement expected, instead found 'x'"},
        {"SELECT a INTO res FROM t", "k1 cols=a table=res from=t#1"},
        {"SELECT a INTO MEMORY FROM t", "k1 cols=a MEMORY from=t#1"},
        {"SELECT a INTO MEMORY 'r' FROM t", "k1 cols=a MEMORY table=r from=t#1"},
        {"SELECT a FROM t u, t v", "k1 cols=a from=t u#1,t v#2 joins"},
        {"SELECT a FROM MEMORY m AS x", "k1 cols=a from=M:m x#1"},
        {"SELECT a FROM 'c:\\data\\orders.dat' o", "k1 cols=a from=orders o#1"},
        {"SELECT a FROM t WHERE a = 1 AND b LIKE 'x%'",
         "k1 cols=a from=t#1 conds where=(AND (= [a] i:1) (LIKE [b] s:'x%'))"},
        {"SELECT a FROM t WHERE a = ?", "k1 cols=a from=t#1 conds where=(= [a] ?)"},
        {"SELECT a FROM t JOIN u ON t.k = u.k", "k1 cols=a from=t#1,u#2 joins conds where=(= [t].[k] [u].[k])"},
        {"SELECT a FROM t INNER JOIN u ON t.k=u.k LEFT OUTER JOIN v ON u.j=v.j WHERE a>1",
         "k1 cols=a from=t#1,u#2,v#3 joins conds "
         "where=(AND (AND (= [t].[k] [u].[k]) (= [u].[j] [v].[j])) (> [a] i:1))"},
        {"SELECT a FROM a RIGHT JOIN b ON a.x = b.x", "k1 cols=a from=b#2,a#1 joins conds where=(= [a].[x] [b].[x])"},
        {"SELECT a FROM t WITH LOCKS NOJOINOPTIMIZE", "k1 cols=a from=t#1 locks nojoinopt"},
        {"SELECT a, COUNT(*) FROM t GROUP BY a, t.b, 1 HAVING COUNT(a) > 1",
         "k1 cols=a,agg6:* from=t#1 group=a,t.b,#1 having=(> (COUNT [a]) i:1)"},
        {"SELECT a FROM t ORDER BY a DESC, t.b ASC, 2 DESCENDING NOCASE",
         "k1 cols=a from=t#1 order=a desc,t.b,#2 desc nocase"},
        {"SELECT a FROM t TOP 5", "k1 cols=a from=t#1 top=5"},
        {"SELECT a FROM t ORDER BY a TOP 0 WITH LOCKS", "k1 cols=a from=t#1 locks order=a top=0"},
        {"SELECT a FROM t LANGUAGE 'german (standard)' SORT 'German Phone Book Order'",
         "k1 cols=a from=t#1 lang=1031 sort=1"},
        {"SELECT a FROM t LANGUAGE 'ansi standard'", "k1 cols=a from=t#1 lang=0"},
        {"SELECT a FROM t ENCRYPTED WITH 'secret' NOJOINOPTIMIZE", "k1 cols=a from=t#1 nojoinopt pw=secret"},
        {"SELECT a FROM t ENCRYPTED WITH ''", "k1 cols=a from=t#1"},
        {"SELECT a FROM t /* note */ ;", "k1 cols=a from=t#1"},
    });
}

// Each UNION member hangs off the query before it: union1 marks plain UNION and union2 marks UNION
// ALL, as these cases show. A plain UNION straight after the master sets DISTINCT on it. An ORDER
// BY after the last member is described on the master.
TEST(SelectGrammar, UnionMembersAndSubSelects) {
    RunCases({
        {"SELECT x FROM a UNION SELECT x FROM b ORDER BY 1",
         "k1 DISTINCT cols=x from=a#1 union1{k1 cols=x from=b#1} order=#1"},
        {"SELECT x FROM a UNION ALL SELECT y FROM b UNION SELECT z FROM c",
         "k1 cols=x from=a#1 union2{k1 cols=y from=b#1 union1{k1 cols=z from=c#1}}"},
        {"SELECT x FROM a WHERE x IN (SELECT y FROM b WHERE y > 1)",
         "k1 cols=x from=a#1 conds where=(IN-SELECT [x] (SELECT))"},
    });
    FakeDatabase database;
    RecordingRunner runner;
    TQueryStatement statement(database, &runner);
    // Queries follow parse order: the master, then the IN sub-select, then the union member. That
    // is why index 1 is the sub-select (sub live, with its own ORDER BY kept) and index 2 is the
    // member.
    statement.Prepare("SELECT x FROM a WHERE x IN (SELECT y FROM b ORDER BY y) UNION SELECT x FROM c");
    ASSERT_EQ(statement.Queries.size(), 3u);
    EXPECT_EQ(Describe(*statement.Queries[1]), "k1 sub live cols=y from=b#1 order=y");
    EXPECT_EQ(Describe(*statement.Queries[2]), "k1 cols=x from=c#1");
    // The master reaches its member, and the IN operand reaches its sub-select, through raw
    // pointers into Queries, so both links rely on the statement still holding those queries.
    EXPECT_EQ(statement.MasterQuery->UnionMember, statement.Queries[2].get());
    EXPECT_EQ(statement.MasterQuery->WhereCondition->Right->SubQuery, statement.Queries[1].get());
}

// JoinMark on a join comparison matches the source number of the table that the ON clause joins: 2
// for u and 3 for v. OnClauseMark 1 flags every predicate taken from an ON clause, including a
// comparison against a constant.
TEST(SelectGrammar, JoinConditionsAreMarked) {
    FakeDatabase database;
    TQueryStatement statement(database);
    statement.Prepare("SELECT a FROM t LEFT JOIN u ON t.k = u.k AND u.f = 1 RIGHT JOIN v ON NOT v.k = t.k "
                      "WHERE t.a = u.a");
    // ON conditions are ANDed together first and WHERE comes last. So where->Left holds both ON
    // clauses and where->Right holds the WHERE comparison.
    const TExpToken* where = statement.MasterQuery->WhereCondition.get();
    const TExpToken* left = where->Left->Left;    // t.k = u.k AND u.f = 1
    const TExpToken* right = where->Left->Right;  // NOT v.k = t.k
    EXPECT_EQ(left->OnClauseMark, 1);
    EXPECT_EQ(left->Left->JoinMark, 2);
    EXPECT_EQ(left->Right->JoinMark, 0);  // a column against a constant
    EXPECT_EQ(left->Right->OnClauseMark, 1);
    // Right->Left is the comparison under NOT, and the NOT does not stop it from getting v's join
    // mark.
    EXPECT_EQ(right->Left->JoinMark, 3);
    EXPECT_EQ(where->Right->OnClauseMark, 0);  // WHERE is no ON clause
    EXPECT_EQ(where->Right->JoinMark, 0);
}

// An empty text or a missing word is reported as found ''. A bracketed [t] is refused as a table
// name. Duplicate correlation names are found regardless of case, as x and X show. 40000 is
// refused as a column number, and 99999999999 is refused as TOP's integer. COUNT(*) is refused in
// HAVING, INTO is refused outside the master query, and ORDER BY before UNION ends the statement
// early.
TEST(SelectGrammar, ErrorsGiveTheirExactText) {
    RunCases({
        {"", "error: SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, instead found ''"},
        {"MERGE t", "error: SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, instead found 'MERGE'"},
        {"CREATE VIEW v", "error: TABLE or INDEX keyword expected, instead found 'VIEW'"},
        {"DROP VIEW v", "error: TABLE or INDEX keyword expected, instead found 'VIEW'"},
        {"ALTER INDEX i", "error: TABLE keyword expected, instead found 'INDEX'"},
        {"SELECT a", "error: FROM keyword expected, instead found ''"},
        {"SELECT a FROM", "error: Table name expected after FROM keyword, instead found ''"},
        {"SELECT a FROM [t]", "error: Table name expected after FROM keyword, instead found 't'"},
        {"SELECT a AS 1 FROM t", "error: Symbol or string expected after AS keyword, instead found '1'"},
        {"SELECT a x.+ FROM t", "error: Symbol or string expected after table correlation name, instead found '+'"},
        {"SELECT * FROM t, t", "error: Duplicate table correlation name 't' found in source tables"},
        {"SELECT * FROM t x, u X", "error: Duplicate table correlation name 'X' found in source tables"},
        {"SELECT * FROM t AS", "error: Symbol or string expected after AS keyword, instead found ''"},
        {"SELECT * FROM a FULL OUTER JOIN b ON a.x = b.x",
         "error: Full outer joins are currently not supported in KELPAR SQL SELECT statements"},
        {"SELECT * FROM a JOIN b ON a.x = b.x FULL JOIN c ON b.x = c.x",
         "error: Full outer joins are currently not supported in KELPAR SQL SELECT statements"},
        {"SELECT * FROM a INNER b", "error: JOIN keyword expected after INNER keyword, instead found 'b'"},
        {"SELECT * FROM a LEFT OUTER b", "error: JOIN keyword expected after LEFT or OUTER keyword, instead found 'b'"},
        {"SELECT * FROM a RIGHT b", "error: JOIN keyword expected after RIGHT or OUTER keyword, instead found 'b'"},
        {"SELECT * FROM a JOIN", "error: Table name expected after JOIN keyword, instead found ''"},
        {"SELECT * FROM a JOIN b WHERE x", "error: ON keyword expected in JOIN clause, instead found 'x'"},
        {"SELECT * FROM a JOIN b ON a.x IN (SELECT y FROM c)",
         "error: Sub-select queries are not allowed in WHERE or JOIN clause"},
        {"SELECT * FROM t WITH x", "error: LOCKS keyword expected after WITH keyword, instead found 'x'"},
        {"SELECT * FROM t GROUP a", "error: BY keyword expected after GROUP keyword, instead found 'a'"},
        {"SELECT * FROM t GROUP BY +", "error: Column name or column number expected in GROUP BY clause, instead found '+'"},
        {"SELECT * FROM t ORDER a", "error: BY keyword expected after ORDER keyword, instead found 'a'"},
        {"SELECT * FROM t ORDER BY 1.5", "error: Column name or column number expected in ORDER BY clause, instead found '1.5'"},
        {"SELECT * FROM t ORDER BY 0", "error: Invalid column number '0' specified in ORDER BY clause"},
        {"SELECT * FROM t GROUP BY 40000", "error: Invalid column number '40000' specified in GROUP BY clause"},
        {"SELECT * FROM t GROUP BY a, 0", "error: Invalid column number '0' specified in GROUP BY clause"},
        {"SELECT x FROM a ORDER BY 1 UNION SELECT x FROM b",
         "error: End of SELECT statement expected, instead found 'UNION'"},
        {"SELECT x FROM a UNION UPDATE b", "error: SELECT keyword expected, instead found 'UPDATE'"},
        {"SELECT * FROM t TOP x", "error: Integer value expected after TOP keyword, instead found 'x'"},
        {"SELECT * FROM t TOP 99999999999", "error: Integer value expected after TOP keyword, instead found '99999999999'"},
        {"SELECT * FROM t LANGUAGE 'Klingon'", "error: Invalid language constant 'Klingon' specified after LANGUAGE keyword"},
        {"SELECT * FROM t LANGUAGE 'German (Swiss)' SORT 'Phone'", "error: Invalid sort constant 'Phone' specified after SORT keyword"},
        {"SELECT * FROM t ENCRYPTED 'x'", "error: WITH keyword expected after ENCRYPTED keyword, instead found 'x'"},
        {"SELECT a+SUM(b) FROM t", "error: Aggregate functions cannot be used within expressions"},
        {"SELECT SUM(MAX(a)) FROM t", "error: Aggregate functions cannot be nested"},
        {"SELECT a FROM t HAVING x LIKE 'a%'",
         "error: Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in HAVING clause"},
        {"SELECT a FROM t HAVING x = ?", "error: Parameters are not allowed in HAVING clause"},
        {"SELECT a FROM t HAVING COUNT(*) > 1", "error: * (all columns) symbol is not allowed in HAVING clause"},
        {"SELECT ? FROM t", "error: Parameters are not allowed in source column expression"},
        {"SELECT a FROM t WHERE SUM(a) > 1", "error: Aggregate functions are not allowed in WHERE or JOIN clause"},
        {"SELECT a FROM t WHERE a = 1 b", "error: End of SELECT statement expected, instead found 'b'"},
        {"SELECT a FROM t WHERE a IN (SELECT b INTO r FROM u)",
         "error: The INTO clause can only be used with the master query"},
        {"SELECT a FROM t WHERE a IN (SELECT b FROM u;)",
         "error: Expected right parentheses after IN operator, instead found ';' in SQL statement"},
        {"SELECT a FROM t UNION SELECT b INTO r FROM u",
         "error: The INTO clause can only be used with the master query"},
        {"SELECT 'abc FROM t", "error: Missing single quote after 'abc FROM t' in SQL statement"},
    });
}

// INTO MEMORY directly before FROM once took FROM as the result's name.
TEST(SelectGrammar, IntoMemoryBeforeFromNamesNoTable) {
    // After INTO MEMORY, an unquoted FROM starts the next clause, while a double-quoted "FROM" is
    // kept as the result name. Plain INTO with nothing before FROM is an error found at FROM.
    RunCases({
        {"SELECT a INTO MEMORY FROM t WHERE a = 1", "k1 cols=a MEMORY from=t#1 conds where=(= [a] i:1)"},
        {"SELECT a INTO MEMORY \"FROM\" FROM t", "k1 cols=a MEMORY table=FROM from=t#1"},
        {"SELECT a INTO FROM t", "error: Result table name expected in INTO clause, instead found 'FROM'"},
    });
}

TEST(SelectGrammar, NamesLongerThanAShortStringAreRefused) {
    // 256 characters is one past the 255 limit. The message quotes the first 40 characters
    // followed by "...", and a 255-character name passes and is kept whole.
    const std::string longName(256, 'n');
    EXPECT_EQ(PrepareAndDescribe("SELECT a FROM " + longName),
              "error: Name or value '" + longName.substr(0, 40) + "...' is longer than 255 characters");
    EXPECT_EQ(PrepareAndDescribe("SELECT a FROM " + longName.substr(1)), "k1 cols=a from=" + longName.substr(1) + "#1");
}

}  // namespace
}  // namespace kelpar::sqltest

namespace kelpar::sqltest {
namespace {

// Long UNION chains and deep sub-selects: no text can exhaust the stack.
TEST(SelectGrammar, LongUnionChainsAndDeepSubSelects) {
    // The loop adds 20000 UNION steps, which gives 20001 queries. Odd i adds UNION and even i adds
    // UNION ALL. Each step's kind is stored on the query to its left, so the master holds i=1
    // (distinct) and Queries[1] holds i=2 (all).
    FakeDatabase database;
    TQueryStatement statement(database);
    std::string text = "SELECT a FROM t0";
    for (int i = 1; i <= 20000; ++i) text += (i % 2 ? " UNION SELECT a FROM t" : " UNION ALL SELECT a FROM t") + std::to_string(i);
    text += " ORDER BY 1";
    statement.Prepare(text);
    // A plain UNION after the master sets both UnionKind and Distinct on it, and the trailing
    // ORDER BY lands on the master, not on t20000.
    ASSERT_EQ(statement.Queries.size(), 20001u);
    EXPECT_EQ(statement.MasterQuery->UnionKind, kUnionDistinct);
    EXPECT_TRUE(statement.MasterQuery->Distinct);
    EXPECT_TRUE(statement.MasterQuery->HasOrderBy);
    EXPECT_EQ(statement.Queries[1]->UnionKind, kUnionAll);
    EXPECT_EQ(statement.Queries[1]->UnionMember, statement.Queries[2].get());
    // The last member ends the chain with a null UnionMember and keeps its own table, t20000.
    EXPECT_EQ(statement.Queries[20000]->UnionMember, nullptr);
    EXPECT_EQ(statement.Queries[20000]->SourceTables[0]->TableName, "t20000");

    // nested(depth) wraps depth sub-selects, each opening a parenthesis that is closed at the end.
    // The innermost IN (1) is a value list and adds no query, so nested(100) gives the master plus
    // 100 sub-selects, 101 queries.
    const auto nested = [](int depth) {
        std::string s = "SELECT a FROM t WHERE a IN ";
        for (int i = 0; i < depth; ++i) s += "(SELECT a FROM t WHERE a IN ";
        s += "(1)";
        for (int i = 0; i < depth; ++i) s += ")";
        return s;
    };
    statement.Prepare(nested(100));
    EXPECT_EQ(statement.Queries.size(), 101u);
    // 5000 levels is past the limit, so Prepare raises KELPAR_SQLPARSE with a message naming 256
    // levels. The test checks only that substring, not the full text.
    const RaisedError e = Raised([&] { statement.Prepare(nested(5000)); });
    EXPECT_EQ(e.code, KELPAR_SQLPARSE);
    EXPECT_NE(e.message.find("nested more than 256 levels"), std::string::npos) << e.message;
}

}  // namespace
}  // namespace kelpar::sqltest
