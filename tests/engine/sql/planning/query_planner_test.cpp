// Planning over fake catalogues: which terms become links, filters, row and
// residual conditions; the live decision and the ORDER BY index; the order
// of the joined tables.
#include "engine/sql/planning/plan_test_support.h"

namespace kelpar::sqltest {
namespace {

struct Planning : ::testing::Test {
    PlannedStatement s;
    void SetUp() override { AddStandardTables(s.catalogue); }
    std::string Links(const std::string& text) {
        const std::string error = s.Plan(text);
        return error.empty() ? DescribeLinks(s.Master()) : error;
    }
};

// Kinds 0 cross, 1 inner, 2 left outer. The owner of a link comes first in
// the join order.
TEST_F(Planning, JoinKindsForWhereLeftAndRight) {
    const SqlCase cases[] = {
        {"SELECT a.x FROM a, b WHERE a.x = b.x", "a >b:1(= [a].[x] [b].[x]),b"},
        {"SELECT a.x FROM a, b WHERE b.x = a.x AND a.lo = 1",
         "a >b:1(= [a].[x] [b].[x]),b | where (= [a].[lo] i:1)"},
        {"SELECT a.x FROM a JOIN b ON a.x = b.x", "a >b:1(= [a].[x] [b].[x]),b"},
        {"SELECT a.x FROM a LEFT OUTER JOIN b ON a.x = b.x", "a >b:2(= [a].[x] [b].[x]),b"},
        {"SELECT a.x FROM a LEFT OUTER JOIN b ON b.x = a.x", "a >b:2(= [a].[x] [b].[x]),b"},
        // RIGHT: the grammar lists the right-hand table first; it owns the link.
        {"SELECT a.x FROM a RIGHT OUTER JOIN b ON a.x = b.x", "b >a:2(= [b].[x] [a].[x]),a"},
        // Three tables chained, written out of order.
        {"SELECT a.x FROM a, b, c WHERE c.k = b.k AND b.x = a.x",
         "a >b:1(= [a].[x] [b].[x]),b >c:1(= [b].[k] [c].[k]),c"},
        // Two terms between the same tables share one link.
        {"SELECT a.x FROM a, b WHERE a.x = b.x AND b.y > a.lo",
         "a >b:1(AND (= [a].[x] [b].[x]) (< [a].[lo] [b].[y])),b"},
        // No condition: cross links in FROM order.
        {"SELECT a.x FROM a, b, c", "a >b:0,b >c:0,c"},
        {"SELECT a.x FROM a, b WHERE a.x = b.x OR a.lo = 1",
         "a >b:0,b | residual (OR (= [a].[x] [b].[x]) (= [a].[lo] i:1))"},
        {"SELECT a.x FROM a, b WHERE a.x + b.y = 3", "a >b:0,b | residual (= (+ [a].[x] [b].[y]) i:3)"},
        {"SELECT a.x FROM a, b WHERE (a.x + b.y) = b.k",
         "error: The join condition cannot contain multiple table correlation names in either the left or right "
         "operand in WHERE or JOIN clause"},
        // c is already a target: b becomes c's target instead.
        {"SELECT a.x FROM a, b, c WHERE a.x = c.x AND b.x = c.x",
         "a >c:1(= [a].[x] [c].[x]),c >b:1(= [c].[x] [b].[x]),b"},
    };
    for (const SqlCase& c : cases) EXPECT_EQ(Links(c.text), c.expected) << c.text;
}

// Terms that must not become links or filters of one table.
TEST_F(Planning, MendedExtraction) {
    const SqlCase cases[] = {
        // A negated comparison keeps the pairs that differ: no join.
        {"SELECT a.x FROM a, b WHERE NOT (a.x = b.x)", "a >b:0,b | residual (NOT (= [a].[x] [b].[x]))"},
        {"SELECT a.x FROM a, b WHERE a.lo = 1 AND NOT (a.x = b.x OR a.x = 2)",
         "a >b:0,b | where (= [a].[lo] i:1) | residual (NOT (OR (= [a].[x] [b].[x]) (= [a].[x] i:2)))"},
        // Every operand of a predicate counts.
        {"SELECT a.x FROM a, b WHERE b.y BETWEEN a.lo AND a.hi",
         "a >b:0,b | residual (BETWEEN [b].[y] [a].[lo] [a].[hi])"},
        {"SELECT a.x FROM a, b WHERE b.y IN (1, a.lo)", "a >b:0,b | residual (IN [b].[y] i:1 [a].[lo])"},
        {"SELECT a.x FROM a, b WHERE b.y BETWEEN 1 AND 3", "a >b:0,b | where (BETWEEN [b].[y] i:1 i:3)"},
        // An outer-join comparison under OR or NOT cannot be answered.
        {"SELECT a.x FROM a LEFT OUTER JOIN b ON a.x = b.x OR a.lo = b.y",
         "error: Unsupported outer join condition: OR or NOT over an outer join comparison in WHERE or JOIN "
         "clause"},
        {"SELECT a.x FROM a LEFT OUTER JOIN b ON NOT a.x = b.x",
         "error: Unsupported outer join condition: OR or NOT over an outer join comparison in WHERE or JOIN "
         "clause"},
        // ON terms of one table: the owner's join the link, the target's stay
        // for placement as target filters.
        {"SELECT a.x FROM a LEFT OUTER JOIN b ON a.x = b.x AND b.k = 1 AND a.lo = 2",
         "a >b:2(AND (= [a].[x] [b].[x]) (= [a].[lo] i:2)),b | where (= [b].[k] i:1)"},
        {"SELECT a.x FROM a LEFT OUTER JOIN b ON a.x = b.x WHERE a.lo = 2",
         "a >b:2(= [a].[x] [b].[x]),b | where (= [a].[lo] i:2)"},
    };
    for (const SqlCase& c : cases) EXPECT_EQ(Links(c.text), c.expected) << c.text;
}

// Every column of an IF is resolved, also those of its THEN and ELSE.
TEST_F(Planning, IfOperandsAreBound) {
    ASSERT_EQ(Links("SELECT a.x FROM a, b WHERE IF(a.x = 1 THEN b.y ELSE a.hi) = 5"),
              "a >b:0,b | residual (= (IF (= [a].[x] i:1) [b].[y] [a].[hi]) i:5)");
    const TExpToken* iff = s.Master().ResidualCondition->Left;
    EXPECT_EQ(iff->Left->Left->SourceTable, s.Master().SourceTables[0].get());
    EXPECT_EQ(iff->Right->SourceTable, s.Master().SourceTables[1].get());
    EXPECT_EQ(iff->Right->FieldNo, 2);
    EXPECT_EQ(iff->Third->SourceTable, s.Master().SourceTables[0].get());
}

TEST_F(Planning, UpdateAndDeleteTargetStaysFirst) {
    const SqlCase cases[] = {
        {"DELETE FROM a, b WHERE b.x = a.x", "a >b:1(= [a].[x] [b].[x]),b"},
        {"DELETE FROM b, a WHERE a.x = b.x", "b >a:1(= [b].[x] [a].[x]),a"},
        {"DELETE FROM a, b, c WHERE a.lo = c.k AND b.x = c.x",
         "a >c:1(= [a].[lo] [c].[k]),c >b:1(= [c].[x] [b].[x]),b"},
        // Without the pin c would own b and a; the plan that keeps the
        // target first cannot be made, so the statement is refused.
        {"DELETE FROM a, b, c WHERE b.x = c.x AND a.lo = c.k",
         "error: Internal join error - table correlation name \"c\" is target of multiple join conditions in "
         "WHERE or JOIN clause"},
        {"UPDATE d SET k = 1 FROM d, c WHERE c.x = d.x", "d >c:1(= [d].[x] [c].[x]),c"},
    };
    for (const SqlCase& c : cases) EXPECT_EQ(Links(c.text), c.expected) << c.text;
    for (const SqlCase& c : cases) {
        if (std::string(c.expected).rfind("error", 0) == 0) continue;
        ASSERT_EQ(s.Plan(c.text), "");
        EXPECT_EQ(s.Master().TargetTable->DeclarationNumber, 1) << c.text;
    }
}

TEST_F(Planning, Placement) {
    struct Case {
        const char* text;
        std::map<std::string, uint8_t> levels;
        const char* expected;
    };
    const Case cases[] = {
        // One table: an indexed term is a filter, another the row condition.
        {"SELECT x FROM a WHERE x = 1 AND lo = 2", {{"a", 2}}, "a:(AND (= [a].[x] i:1) (= [a].[lo] i:2))"},
        {"SELECT x FROM a WHERE x = 1 AND lo = 2", {}, " | row (AND (= [a].[x] i:1) (= [a].[lo] i:2))"},
        // A bare boolean term filters too.
        {"SELECT x FROM a WHERE FALSE", {}, " | row b:0"},
        {"SELECT x FROM a WHERE flag", {{"a", 1}}, "a:[a].[flag]"},
        // An OR over one table is placed whole.
        {"SELECT x FROM a WHERE x = 1 OR TRUE", {{"a", 1}}, "a:(OR (= [a].[x] i:1) b:1)"},
        // The target of an inner join: no index, row condition.
        {"SELECT a.x FROM a, b WHERE a.x = b.x AND b.k = 1", {}, " | row (= [b].[k] i:1)"},
        // Owner of the join, no index: a filter.
        {"SELECT a.x FROM a, b WHERE a.x = b.x AND a.lo = 1", {}, "a:(= [a].[lo] i:1)"},
        // WHERE on an outer target filters and is tested per row; its IS NULL
        // test is per row only.
        {"SELECT a.x FROM a LEFT OUTER JOIN b ON a.x = b.x WHERE b.k = 1", {},
         "b:(= [b].[k] i:1) | row (= [b].[k] i:1)"},
        {"SELECT a.x FROM a LEFT OUTER JOIN b ON a.x = b.x WHERE b.k IS NULL", {}, " | row (= [b].[k] NULL)"},
        // An ON term of the target narrows the matches only: never per row.
        {"SELECT a.x FROM a LEFT OUTER JOIN b ON a.x = b.x AND b.k = 1", {}, "b:(= [b].[k] i:1)"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(s.Plan(c.text), "") << c.text;
        s.placement.levels = c.levels;
        EXPECT_EQ(s.Place(), c.expected) << c.text;
        // Placement copies: the next execution places the same again.
        EXPECT_EQ(s.Place(), c.expected) << c.text;
    }
}

TEST_F(Planning, LiveResults) {
    s.catalogue.AddIndex("a", {{1, false}}, false, false, true);  // primary on x
    s.catalogue.AddIndex("a", {{2, false}, {3, false}});          // lo, hi
    s.catalogue.AddIndex("a", {{3, true}}, true);                 // hi descending
    s.catalogue.AddIndex("a", {{4, false}}, false, true);         // name, case-blind
    struct Case {
        const char* text;
        const char* expected;  // "canned" or "live <slot>"
    };
    const Case cases[] = {
        {"SELECT x, lo FROM a", "live 255"},
        {"SELECT x FROM a WHERE lo = 1", "live 255"},
        {"SELECT x, lo, hi, name FROM a ORDER BY x", "live 0"},
        {"SELECT x, lo, hi, name FROM a ORDER BY lo", "live 1"},
        {"SELECT x, lo, hi, name FROM a ORDER BY lo, hi", "live 1"},
        {"SELECT x, lo, hi, name FROM a ORDER BY hi, lo", "canned"},
        {"SELECT x, lo, hi, name FROM a ORDER BY x, lo", "canned"},
        {"SELECT x, lo, hi, name FROM a ORDER BY hi DESC", "live 2"},
        {"SELECT x, lo, hi, name FROM a ORDER BY hi", "canned"},
        {"SELECT x, lo, hi, name FROM a ORDER BY x DESC", "canned"},
        {"SELECT x, lo, hi, name FROM a ORDER BY name", "canned"},
        {"SELECT x, lo, hi, name FROM a ORDER BY name NOCASE", "live 3"},
        {"SELECT x + 1 AS e FROM a ORDER BY e", "canned"},
        {"SELECT DISTINCT x FROM a", "canned"},
        {"SELECT COUNT(*) FROM a", "canned"},
        {"SELECT x FROM a GROUP BY x", "canned"},
        {"SELECT x FROM a, b", "canned"},
        {"SELECT x INTO r FROM a", "canned"},
        {"SELECT x FROM a UNION SELECT x FROM b", "canned"},
    };
    for (const Case& c : cases) {
        s.database.serverMode = false;
        s.statement.reset();
        s.Prepare(std::string(c.text));
        s.Master().RequestLive = true;
        for (size_t i = s.statement->Queries.size(); i-- > 1;)
            TQueryBinder(*s.statement->Queries[i], s.catalogue).BindSelectList();
        TQueryBinder binder(s.Master(), s.catalogue);
        TQueryPlanner planner(s.Master(), binder, s.catalogue);
        binder.BindSelectList();
        planner.PlanSelect(s.statement->Queries.size() == 1);
        const std::string got = s.Master().Live ? "live " + std::to_string(s.Master().OrderIndex) : "canned";
        EXPECT_EQ(got, c.expected) << c.text;
    }
    // Only an index leads: seventeen ORDER BY items are sorted, never matched.
    std::string many = "SELECT x, lo FROM a ORDER BY x";
    for (int i = 0; i < 16; ++i) many += ", lo";
    s.Prepare(many);
    s.Master().RequestLive = true;
    TQueryBinder binder(s.Master(), s.catalogue);
    TQueryPlanner planner(s.Master(), binder, s.catalogue);
    binder.BindSelectList();
    planner.PlanSelect(true);
    EXPECT_FALSE(s.Master().Live);
    EXPECT_EQ(s.Master().OrderIndex, kNoOrderIndex);
}

TEST_F(Planning, ImplicitGroupAndCountStar) {
    ASSERT_EQ(s.Plan("SELECT COUNT(*) FROM a WHERE lo = 1"), "");
    EXPECT_TRUE(s.planner->ImplicitGroup);
    EXPECT_TRUE(s.planner->CountStarFastPath);
    // The fast path filters the table whatever the optimiser says.
    EXPECT_EQ(s.Place(), "a:(= [a].[lo] i:1)");
    ASSERT_EQ(s.Plan("SELECT COUNT(*), SUM(x) FROM a"), "");
    EXPECT_TRUE(s.planner->ImplicitGroup);
    EXPECT_FALSE(s.planner->CountStarFastPath);
    ASSERT_EQ(s.Plan("SELECT COUNT(*) FROM a, b"), "");
    EXPECT_FALSE(s.planner->CountStarFastPath);
    ASSERT_EQ(s.Plan("SELECT x, COUNT(*) FROM a GROUP BY x"), "");
    EXPECT_FALSE(s.planner->ImplicitGroup);
}

TEST_F(Planning, LiveFieldMap) {
    s.Prepare("SELECT name AS n, x + 1 FROM a");
    s.Master().RequestLive = true;
    TQueryBinder binder(s.Master(), s.catalogue);
    TQueryPlanner planner(s.Master(), binder, s.catalogue);
    binder.BindSelectList();
    planner.PlanSelect(true);
    ASSERT_TRUE(s.Master().Live);
    const std::vector<TFieldDesc> map = planner.BuildLiveFieldMap();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[0].FieldName, "n");
    EXPECT_EQ(map[0].FieldNo, 1);
    EXPECT_EQ(map[0].BaseField, 4);
    EXPECT_EQ(map[0].SourceName, "a.name");
    EXPECT_EQ(map[0].Size, 20);
    EXPECT_EQ(map[1].FieldName, "Expression");
    EXPECT_EQ(map[1].Computed, 1);
    EXPECT_EQ(map[1].BaseField, 0);
    EXPECT_EQ(map[1].FieldNo, 2);
}

// The smallest inner-join target drives the loops: its link is turned round
// and it moves to the front.
// Both passes of one execution place a term by one level: one whose level
// changes between them (another process changed the table) is placed once,
// neither dropped nor doubled, and the optimiser is asked once.
TEST_F(Planning, BothPassesPlaceATermByOneLevel) {
    struct Changing : FakePlacement {
        uint8_t OptimizeLevel(TSourceTable&, const TExpToken*) override { return asked++ == 0 ? first : later; }
        uint8_t first = kOptimizeNone;
        uint8_t later = kOptimizeNone;
        int asked = 0;
    };
    struct Case {
        uint8_t first;
        uint8_t later;
        const char* expected;
    };
    const Case cases[] = {
        {kOptimizeNone, kOptimizeFull, " | row (= [a].[lo] i:2)"},
        {kOptimizeFull, kOptimizeNone, "a:(= [a].[lo] i:2)"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(s.Plan("SELECT x FROM a WHERE lo = 2"), "");
        Changing placement;
        placement.first = c.first;
        placement.later = c.later;
        s.planner->ResetPlacement();
        s.planner->PlaceWhere(placement, true);
        s.planner->ReorderJoins(placement);
        s.planner->PlaceWhere(placement, false);
        std::string text = Join(placement.filters);
        if (s.Master().RowCondition) text += " | row " + SExpr(s.Master().RowCondition.get());
        EXPECT_EQ(text, c.expected) << int(c.first);
        EXPECT_EQ(placement.asked, 1) << int(c.first);
    }
}

TEST_F(Planning, ReorderingPutsTheSmallestInnerTargetFirst) {
    ASSERT_EQ(s.Plan("SELECT a.x FROM a, b, c WHERE a.x = b.x AND b.k = c.k"), "");
    s.placement.counts = {{"a", 100}, {"b", 50}, {"c", 5}};
    EXPECT_EQ(s.Place(), "");
    EXPECT_EQ(DescribeLinks(s.Master()), "c >b:1(= [c].[k] [b].[k]),b >a:1(= [b].[x] [a].[x]),a");
    EXPECT_EQ(s.Master().TargetTable->CorrelationName, "c");

    // NOJOINOPTIMIZE keeps the written order.
    ASSERT_EQ(s.Plan("SELECT a.x FROM a, b WHERE a.x = b.x NOJOINOPTIMIZE"), "");
    s.placement.counts = {{"a", 100}, {"b", 1}};
    s.Place();
    EXPECT_EQ(DescribeLinks(s.Master()), "a >b:1(= [a].[x] [b].[x]),b");

    // DELETE keeps its target first even when another table is smaller.
    ASSERT_EQ(s.Plan("DELETE FROM a, b WHERE a.x = b.x"), "");
    s.Place();
    EXPECT_EQ(DescribeLinks(s.Master()), "a >b:1(= [a].[x] [b].[x]),b");
}

// A condition nested too deeply for the recursive walks is refused, never
// a stack overflow.
TEST_F(Planning, DeepConditionsAreRefused) {
    std::string many = "SELECT a.x FROM a, b WHERE a.x = b.x";
    for (int i = 0; i < 1500; ++i) many += " AND a.lo = " + std::to_string(i);
    EXPECT_EQ(s.Plan(many), "");
    for (int i = 0; i < 1000; ++i) many += " AND b.k = " + std::to_string(i);
    EXPECT_EQ(s.Plan(many), "error: WHERE or JOIN clause is nested too deeply");
}

TEST(PlanningTrees, RemoveNullComparisons) {
    FakeDatabase database;
    TQueryStatement statement(database);
    statement.Prepare("SELECT x FROM a WHERE x IS NULL AND y = 1 AND (z IS NOT NULL OR w = 2)");
    TExpToken* kept = RemoveNullComparisons(CloneExpression(statement.MasterQuery->WhereCondition.get()));
    EXPECT_EQ(SExpr(kept), "(= [y] i:1)");
    FreeExpression(kept);
}

}  // namespace
}  // namespace kelpar::sqltest
