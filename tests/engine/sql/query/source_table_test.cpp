// Source tables over real tables: the nested loops of inner, cross and left
// outer links, the NULL rows of unmatched outer rows, the filter a link binds
// from its owner's row, placement on outer-join targets, and the password
// hook of a source cursor.
#include "engine/core/cursor/data_cursor.h"
#include "engine/sql/query/source_test_support.h"

namespace kelpar::sqltest {
namespace {

using Rows = std::vector<std::string>;

class SourceTableTest : public SourceTablesFixture {
protected:
    void SetUp() override {
        SourceTablesFixture::SetUp();
        const uint8_t I = kFieldTypeInteger;
        const uint8_t S = kFieldTypeString;
        MakeTable("a", {{"x", I}, {"name", S, 8}},
                  {{Num(1), Text("one")}, {Num(2), Text("two")}, {Num(3), Text("three")}, {Null(), Text("nul")}});
        MakeTable("b", {{"id", I, 0, kSubTypeAutoInc}, {"x", I}, {"k", I}},
                  {{Null(), Num(1), Num(10)}, {Null(), Num(1), Num(11)}, {Null(), Num(3), Null()},
                   {Null(), Null(), Num(12)}});
        MakeTable("e", {{"id", I, 0, kSubTypeAutoInc}, {"x", I}}, {});
        MakeTable("c", {{"k", I}, {"w", S, 8}}, {{Num(10), Text("ten")}, {Null(), Text("none")}});
        MakeTable("c2", {{"k", I}, {"w", S, 8}}, {{Num(10), Text("ten")}});
        MakeTable("d", {{"x", I}, {"t", S, 4}}, {{Num(1), Text("p")}, {Num(1), Text("q")}});
    }
};

TEST_F(SourceTableTest, NestedLoopsInRowOrder) {
    const SqlCase cases[] = {
        // Every owner row; the empty target reads NULL, its auto-increment
        // column included.
        {"SELECT a.x, e.id, e.x FROM a LEFT OUTER JOIN e ON a.x = e.x",
         "1|NULL|NULL,2|NULL|NULL,3|NULL|NULL,NULL|NULL|NULL"},
        // One row per match and no NULL row beside them; NULL keys match.
        {"SELECT a.x, b.id, b.k FROM a LEFT OUTER JOIN b ON a.x = b.x",
         "1|1|10,1|2|11,2|NULL|NULL,3|3|NULL,NULL|4|12"},
        {"SELECT a.x, b.k FROM a, b WHERE a.x = b.x", "1|10,1|11,3|NULL,NULL|12"},
        {"SELECT a.x, b.k FROM a INNER JOIN b ON b.x = a.x AND b.k > 10", "1|11,NULL|12"},
        {"SELECT a.x FROM a, e", ""},
        // Bare boolean terms are placed too.
        {"SELECT a.x FROM a WHERE FALSE", ""},
        {"SELECT a.x, d.t FROM a, d WHERE TRUE AND a.x = 2 AND d.t > 'p'", "2|q"},
        {"SELECT a.x, d.t FROM a, d WHERE FALSE OR d.t = 'p' AND a.x = 2", "2|p"},
        {"SELECT a.x, e.x FROM e RIGHT OUTER JOIN a ON a.x = e.x WHERE a.x > 1", "2|NULL,3|NULL"},
        // Two links of one table: the second link's target varies fastest
        // and restarts from its first match.
        {"SELECT a.x, b.k, d.t FROM a, b, d WHERE b.x = a.x AND d.x = a.x AND a.x = 1 NOJOINOPTIMIZE",
         "1|10|p,1|10|q,1|11|p,1|11|q"},
        // Cross links: the last table varies fastest.
        {"SELECT d.t, c2.w, a.x FROM d, c2, a WHERE a.x < 3 NOJOINOPTIMIZE",
         "p|ten|1,p|ten|2,q|ten|1,q|ten|2"},
    };
    for (const SqlCase& c : cases) EXPECT_EQ(Join(Run(c.text)), c.expected) << c.text;
}

// A table behind an unmatched outer row is joined to that NULL row like to
// any other: an inner link that finds nothing for it drops the row (left
// alone it would keep the row with the inner table at its end). Joins apply
// as written: b's matches that c refuses drop a's row (a = NULL matches
// b's k = 12, which no c has), no NULL row stands in for them.
TEST_F(SourceTableTest, InnerLinkBehindAnOuterNullRowIsEvaluated) {
    const SqlCase cases[] = {
        {"SELECT a.x, b.k, c.w FROM a LEFT OUTER JOIN b ON a.x = b.x INNER JOIN c ON b.k = c.k NOJOINOPTIMIZE",
         "1|10|ten,2|NULL|none,3|NULL|none"},
        {"SELECT a.x, b.k, c2.w FROM a LEFT OUTER JOIN b ON a.x = b.x INNER JOIN c2 ON b.k = c2.k NOJOINOPTIMIZE",
         "1|10|ten"},
    };
    for (const SqlCase& c : cases) {
        TDataQuery& q = Bind(c.text);
        ASSERT_EQ(q.SourceTables[1]->Joins.size(), 1u) << c.text;
        EXPECT_EQ(q.SourceTables[1]->Joins[0]->Kind, kJoinInner) << c.text;
        EXPECT_EQ(Join(Execute()), c.expected) << c.text;
    }
}

// The filter a link installs compares the target's own column with the
// owner's current value, the operator mirrored.
TEST_F(SourceTableTest, LinkFilterBindsTheOwnersValues) {
    TDataQuery& q = Bind("SELECT a.x, b.k FROM a, b WHERE a.x < b.k AND a.x + 0 = b.x NOJOINOPTIMIZE");
    ASSERT_EQ(q.SourceTables[0]->Joins.size(), 1u);
    TCursorPlacement placement(q);
    TJoinedRows rows(q, *binder_, *planner_, placement);
    rows.Prepare();
    // The owner on its first row (x = 1).
    TSourceTable& a = *q.SourceTables[0];
    TSourceTable& b = *q.SourceTables[1];
    ASSERT_TRUE(a.Cursor->GoToFirst());
    std::memcpy(a.RecordBuffer.data(), a.Cursor->CurrentRecord(), a.RecordBuffer.size());
    OwnedTree bound(BindOuterValues(a.Joins[0]->Condition.get(), b, q));
    EXPECT_EQ(SExpr(bound.get()), "(AND (> [b].[k] i:1) (= [b].[x] i:1))");
    // The condition itself is untouched.
    EXPECT_EQ(SExpr(a.Joins[0]->Condition.get()), "(AND (< [a].[x] [b].[k]) (= (+ [a].[x] i:0) [b].[x]))");
    EXPECT_EQ(Join(Execute()), "1|10,1|11");
    // Bound for the wrong side, a comparison would keep the other table's
    // column, which the cursor would read from its own record: refused.
    const RaisedError e = Raised([&] { OwnedTree wrong(BindOuterValues(a.Joins[0]->Condition.get(), a, q)); });
    EXPECT_EQ(e.code, KELPAR_SQLPARSE);
}

// A WHERE term on an outer-join target is tested on the joined row. As a
// target filter it would leave the owner with only the NULL row where its
// matches fail the term, and the NULL row passes "k <> 10 AND k <> 11":
// such a term filters rows only, never the target.
TEST_F(SourceTableTest, OuterTargetTermTrueOnTheNullRowIsNoFilter) {
    const SqlCase cases[] = {
        {"SELECT a.x, b.k FROM a LEFT OUTER JOIN b ON a.x = b.x WHERE b.k <> 10 AND b.k <> 11",
         "2|NULL,3|NULL,NULL|12"},
        {"SELECT a.x, b.k FROM a LEFT OUTER JOIN b ON a.x = b.x WHERE b.k > 10", "1|11,NULL|12"},
        {"SELECT a.x, b.k FROM a LEFT OUTER JOIN b ON a.x = b.x WHERE b.k IS NULL", "2|NULL,3|NULL"},
        // The ON clause narrows the matches: the NULL row is right there.
        {"SELECT a.x, b.k FROM a LEFT OUTER JOIN b ON a.x = b.x AND b.k <> 10 AND b.k <> 11",
         "1|NULL,2|NULL,3|NULL,NULL|12"},
    };
    for (const SqlCase& c : cases) {
        EXPECT_EQ(Join(Run(c.text)), c.expected) << c.text;
        for (uint32_t seed = 0; seed < 3; ++seed) {
            Rows rows = Run(c.text, [&](TDataQuery& q) { return std::make_unique<MadeUpLevelPlacement>(q, seed); });
            EXPECT_EQ(Join(rows), c.expected) << c.text << " seed " << seed;
        }
    }
}

// Plans that the planner must not make: a reordering that leaves a table
// reached by no link, a cycle of links, an ON term tested like a WHERE term.
TEST_F(SourceTableTest, PlansKeepTheLinkTreeAndTheClauses) {
    const SqlCase cases[] = {
        // e is empty and smallest, but its inner chain hangs under a cross
        // link: turned round it would leave e unscanned, reading NULL.
        {"SELECT a.x, b.k, e.x FROM a, b, e WHERE b.k = e.x", ""},
        // The third term closes a cycle: tested on the joined rows.
        {"SELECT a.x, b.k, d.t FROM a, b, d WHERE a.x = b.x AND b.x = d.x AND d.x = a.x",
         "1|10|p,1|10|q,1|11|p,1|11|q"},
        // The ON term narrows b's matches; the WHERE term tests the rows.
        {"SELECT a.x, b.k FROM a LEFT OUTER JOIN b ON a.x = b.x AND b.k > 10 WHERE b.k IS NULL", "2|NULL,3|NULL"},
        // An owner-side ON term joins the link of its own ON clause, not
        // the owner's first outer link.
        {"SELECT a.x, b.k, d.t FROM a LEFT OUTER JOIN b ON a.x = b.x LEFT OUTER JOIN d ON a.x = d.x AND "
         "a.name = 'two'",
         "1|10|NULL,1|11|NULL,2|NULL|NULL,3|NULL|NULL,NULL|12|NULL"},
        // Both ON clauses' owner terms leave WHERE; what is left is whole.
        {"SELECT a.x, b.k, d.t FROM a LEFT OUTER JOIN b ON a.x = b.x AND a.x > 0 LEFT OUTER JOIN d ON "
         "a.x = d.x AND a.x < 3 WHERE a.x = 1",
         "1|10|p,1|10|q,1|11|p,1|11|q"},
    };
    for (const SqlCase& c : cases) {
        std::vector<std::string> rows = Run(c.text);
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(Join(rows), c.expected) << c.text;
    }
    TDataQuery& q = Bind(cases[1].text);
    EXPECT_EQ(SExpr(q.ResidualCondition.get()), "(= [a].[x] [b].[x])");
}

// With an index on the column, the cursor's optimiser serves the term: it
// is a cursor filter from the first pass, and the rows are the same.
TEST_F(SourceTableTest, IndexedTermsAreServedFilters) {
    MakeTable("ix", {{"x", kFieldTypeInteger}, {"y", kFieldTypeInteger}},
              {{Num(2), Num(1)}, {Num(1), Num(2)}, {Null(), Num(3)}, {Num(2), Num(4)}}, {}, {1});
    TDataQuery& q = Bind("SELECT ix.y, a.name FROM ix, a WHERE ix.x = 2 AND a.x = 1");
    EXPECT_EQ(Join(Execute()), "1|one,4|one");
    TCursorPlacement placement(q);
    EXPECT_EQ(placement.OptimizeLevel(*q.SourceTables[0], q.WhereCondition->Left), kOptimizeFull);
    EXPECT_EQ(placement.OptimizeLevel(*q.SourceTables[1], q.WhereCondition->Right), kOptimizeNone);
}

uint8_t AddPasswordAndRetry(void* data, TQueryStatement&) {
    auto* asked = static_cast<std::pair<TDataSession*, int>*>(data);
    ++asked->second;
    asked->first->AddPassword("sesame");
    return 1;
}

TEST_F(SourceTableTest, PasswordHookOfTheStatement) {
    MakeTable("locked", {{"x", kFieldTypeInteger}}, {{Num(7)}}, "sesame");
    session_->RemoveAllPasswords();
    std::pair<TDataSession*, int> asked{session_, 0};
    statement_ = std::make_unique<TQueryStatement>(database_);
    statement_->SetPasswordCallback(&asked, &AddPasswordAndRetry);
    statement_->Prepare("SELECT x FROM locked");
    TDataQuery& q = *statement_->MasterQuery;
    OpenSourceTables(q, *session_);
    EXPECT_EQ(asked.second, 1);
    EXPECT_FALSE(q.SourceTables[0]->Cursor->HasPasswordHook());
    binder_ = std::make_unique<TQueryBinder>(q, catalogue_);
    binder_->BindSelectList();
    planner_ = std::make_unique<TQueryPlanner>(q, *binder_, catalogue_);
    planner_->PlanSelect(true);
    EXPECT_EQ(Join(Execute()), "7");

    // Declined: the cursor's own error, and nothing left open.
    session_->RemoveAllPasswords();
    statement_ = std::make_unique<TQueryStatement>(database_);
    statement_->Prepare("SELECT x FROM locked");
    TDataQuery& declined = *statement_->MasterQuery;
    const RaisedError e = Raised([&] { OpenSourceTables(declined, *session_); });
    EXPECT_NE(e.code, 0);
    EXPECT_EQ(declined.SourceTables[0]->Cursor, nullptr);
}

}  // namespace
}  // namespace kelpar::sqltest
