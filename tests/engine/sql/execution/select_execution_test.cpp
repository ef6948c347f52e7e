// SELECT end to end over plain record lists: aggregates, grouping, HAVING,
// DISTINCT, ORDER BY, UNION, the row limit, IN (SELECT ...) and abort.
#include "engine/sql/execution/exec_test_support.h"
#include "engine/sql/execution/result_shaping.h"

namespace kelpar::sqltest {
namespace {

using Rows = std::vector<std::string>;

class SelectExecution : public ExecFixture {
protected:
    void SetUp() override {
        ExecFixture::SetUp();
        // g groups; s a 16-bit value; m only negatives (a NULL first in group 1).
        backend_->AddTable("t", {{"g", kFieldTypeInteger}, {"s", kFieldTypeSmallInt}, {"m", kFieldTypeInteger},
                                 {"f", kFieldTypeFloat}, {"name", kFieldTypeString, 10}});
        backend_->AddRow("t", {1, -30000, RowValue::Null(), 2.0, "b"});
        backend_->AddRow("t", {1, -30000, -7, RowValue::Null(), "a"});
        backend_->AddRow("t", {1, -30000, -3, RowValue::Null(), "b"});
        backend_->AddRow("t", {2, 5, -9, 1.5, "c"});
        backend_->AddRow("t", {2, RowValue::Null(), RowValue::Null(), 2.5, "a"});
        backend_->AddRow("t", {3, 7, -1, RowValue::Null(), RowValue::Null()});
        backend_->AddTable("e", {{"x", kFieldTypeInteger}, {"f", kFieldTypeFloat}});
    }
};

TEST_F(SelectExecution, AggregatesPerGroup) {
    struct Case {
        const char* sql;
        Rows rows;
    } cases[] = {
        // A NULL first in its group does not hide the largest negative value.
        {"SELECT g, MAX(m) FROM t GROUP BY g", {"1|-3", "2|-9", "3|-1"}},
        {"SELECT g, MIN(m) FROM t GROUP BY g", {"1|-7", "2|-9", "3|-1"}},
        // AVG of {2, NULL} is 2; of nothing 0.
        {"SELECT g, AVG(f) FROM t GROUP BY g", {"1|2", "2|2", "3|0"}},
        // 16-bit negatives summed in 32 bits.
        {"SELECT g, SUM(s) FROM t GROUP BY g", {"1|-90000", "2|5", "3|7"}},
        // The running total of the groups before and the group's own values.
        {"SELECT g, RUNSUM(s) FROM t GROUP BY g", {"1|-90000", "2|-89995", "3|-89988"}},
        // COUNT over only NULLs is 0, not NULL.
        {"SELECT g, COUNT(m), COUNT(*) FROM t GROUP BY g", {"1|2|3", "2|1|2", "3|1|1"}},
        {"SELECT g, COUNT(f) FROM t GROUP BY g", {"1|1", "2|2", "3|0"}},
        {"SELECT g, SUM(m) FROM t GROUP BY g HAVING SUM(m) < -5", {"1|-10", "2|-9"}},
        // HAVING finds the aggregate of its own function, not another one
        // over the same column.
        {"SELECT g, SUM(m), MAX(m) FROM t GROUP BY g HAVING MAX(m) > -5", {"1|-10|-3", "3|-1|-1"}},
        {"SELECT g, AVG(f), COUNT(f) FROM t GROUP BY g HAVING COUNT(f) > 1", {"2|2|2"}},
        // The 32-bit sum of a 16-bit column is compared as 32 bits.
        {"SELECT g, SUM(s) FROM t GROUP BY g HAVING SUM(s) < -70000", {"1|-90000"}},
        {"SELECT name, COUNT(*) FROM t GROUP BY name", {"NULL|1", "a|2", "b|2", "c|1"}},
        {"SELECT g, SUM(s) FROM t GROUP BY g ORDER BY g DESC", {"3|7", "2|5", "1|-90000"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.sql), c.rows) << c.sql;
}

TEST(ResultShaping, OrderByEqualToGroupBySortsOnce) {
    struct Case {
        std::vector<int16_t> groups;
        std::vector<std::pair<int16_t, bool>> order;
        bool noCase;
        bool once;
    } cases[] = {
        {{1}, {{1, false}}, false, true},
        {{1, 2}, {{1, false}, {2, false}}, false, true},
        {{1}, {{1, true}}, false, false},           // DESC
        {{1}, {{1, false}}, true, false},           // NOCASE
        {{1, 2}, {{2, false}, {1, false}}, false, false},
        {{1, 2}, {{1, false}}, false, false},
        {{}, {{1, false}}, false, false},
    };
    for (const Case& c : cases) {
        TShapeRequest r;
        r.GroupColumns = c.groups;
        r.OrderColumns = c.order;
        r.OrderNoCase = c.noCase;
        EXPECT_EQ(OrderFollowsGroups(r), c.once);
    }
}

TEST_F(SelectExecution, ImplicitGroup) {
    EXPECT_EQ(Run("SELECT COUNT(*), SUM(s), MAX(m), AVG(f) FROM t"), Rows{"6|-89988|-1|2"});
    EXPECT_EQ(Run("SELECT COUNT(*) FROM t"), Rows{"6"});
    EXPECT_EQ(Run("SELECT COUNT(*) FROM t WHERE g = 2"), Rows{"2"});
    // Over no rows: one row, COUNT 0, AVG 0, the others NULL.
    EXPECT_EQ(Run("SELECT COUNT(x), SUM(x), MIN(x), AVG(f), COUNT(*) FROM e"), Rows{"0|NULL|NULL|0|0"});
    EXPECT_EQ(Run("SELECT COUNT(m), SUM(m) FROM t WHERE g = 5"), Rows{"0|NULL"});
}

TEST_F(SelectExecution, SumThatLeavesItsTypeIsAnError) {
    backend_->AddTable("big", {{"v", kFieldTypeLargeInt}});
    backend_->AddRow("big", {9.0e18});
    backend_->AddRow("big", {9.0e18});
    EXPECT_NE(Failure("SELECT SUM(v) FROM big").find("overflow"), std::string::npos);
}

TEST_F(SelectExecution, DistinctOrderAndUnion) {
    EXPECT_EQ(Run("SELECT DISTINCT g FROM t"), (Rows{"1", "2", "3"}));
    EXPECT_EQ(Run("SELECT name FROM t WHERE g = 1 ORDER BY name"), (Rows{"a", "b", "b"}));
    EXPECT_EQ(Run("SELECT g FROM t WHERE g = 1 UNION SELECT g FROM t WHERE g < 3"), (Rows{"1", "2"}));
    EXPECT_EQ(Run("SELECT g FROM t WHERE g = 1 UNION ALL SELECT g FROM t WHERE g = 2").size(), 5u);
    EXPECT_EQ(Run("SELECT g FROM t WHERE g = 3 UNION ALL SELECT g FROM t WHERE g = 2 ORDER BY g"),
              (Rows{"2", "2", "3"}));
}

TEST_F(SelectExecution, RowLimitCountsFinalRows) {
    maxRowCount_ = 2;
    // Groups are made of every row; two groups come back.
    EXPECT_EQ(Run("SELECT g, COUNT(*) FROM t GROUP BY g"), (Rows{"1|3", "2|2"}));
    EXPECT_EQ(Run("SELECT DISTINCT g FROM t"), (Rows{"1", "2"}));
    EXPECT_EQ(Run("SELECT g FROM t ORDER BY g DESC"), (Rows{"3", "2"}));
    EXPECT_EQ(Run("SELECT g FROM t").size(), 2u);
    EXPECT_EQ(Run("SELECT g FROM t WHERE g = 1 UNION ALL SELECT g FROM t WHERE g = 2").size(), 2u);
}

TEST_F(SelectExecution, InSubSelectWithNulls) {
    backend_->AddTable("u", {{"k", kFieldTypeInteger}});
    backend_->AddRow("u", {-3});
    backend_->AddRow("u", {RowValue::Null()});
    backend_->AddRow("u", {-9});
    EXPECT_EQ(Run("SELECT g FROM t WHERE m IN (SELECT k FROM u)"), (Rows{"1", "1", "2", "2"}));
    EXPECT_EQ(Run("SELECT g FROM t WHERE m NOT IN (SELECT k FROM u)"), (Rows{"1", "3"}));
    // A float against integer values compares by value.
    EXPECT_EQ(Run("SELECT g FROM t WHERE f IN (SELECT k FROM u)"), (Rows{"1", "1", "3"}));
}

TEST_F(SelectExecution, AbortThroughProgress) {
    for (int i = 0; i < 200; ++i) backend_->AddRow("e", {i, 1.0});
    database_.progressSteps = 100;  // a report per percent
    progress_ = [](uint16_t percent) { return percent >= 10; };
    const Rows rows = Run("SELECT x FROM e");
    EXPECT_GT(rows.size(), 0u);
    EXPECT_LT(rows.size(), 200u);
    ASSERT_FALSE(percents_.empty());
    EXPECT_EQ(percents_.front(), 1);
}

}  // namespace
}  // namespace kelpar::sqltest
