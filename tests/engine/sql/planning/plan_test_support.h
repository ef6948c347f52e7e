// Plans bound queries over a fake catalogue and describes the result: the
// source order, the links with their conditions, what is left of WHERE,
// the residual condition, and the filters and row condition placement made.
#pragma once

#include <map>

#include "engine/sql/binding/bind_test_support.h"
#include "engine/sql/planning/query_planner.h"

namespace kelpar::sqltest {

// Optimiser levels by table name (none by default); filters as they come.
class FakePlacement : public TFilterPlacement {
public:
    uint8_t OptimizeLevel(TSourceTable& table, const TExpToken*) override {
        auto it = levels.find(table.CorrelationName);
        return it == levels.end() ? kOptimizeNone : it->second;
    }
    void AddFilter(TSourceTable& table, OwnedTree term) override {
        filters.push_back(table.CorrelationName + ":" + SExpr(term.get()));
    }
    int64_t RecordCount(TSourceTable& table) override {
        auto it = counts.find(table.CorrelationName);
        return it == counts.end() ? 100 : it->second;
    }
    std::map<std::string, uint8_t> levels;
    std::map<std::string, int64_t> counts;
    std::vector<std::string> filters;
};

inline std::string DescribeLinks(const TDataQuery& q) {
    std::vector<std::string> out;
    for (const auto& s : q.SourceTables) {
        std::string line = s->CorrelationName;
        for (const auto& l : s->Joins) {
            line += " >" + l->Target->CorrelationName + ":" + std::to_string(l->Kind);
            if (l->Condition) line += SExpr(l->Condition.get());
        }
        out.push_back(line);
    }
    std::string text = Join(out);
    if (q.WhereCondition) text += " | where " + SExpr(q.WhereCondition.get());
    if (q.ResidualCondition) text += " | residual " + SExpr(q.ResidualCondition.get());
    return text;
}

struct PlannedStatement : BoundStatement {
    std::unique_ptr<TQueryBinder> binder;
    std::unique_ptr<TQueryPlanner> planner;
    FakePlacement placement;

    // Binds the master and plans it; "" or the error message.
    std::string Plan(const std::string& text) {
        const RaisedError e = Raised([&] {
            Prepare(text);
            TDataQuery& q = Master();
            binder = std::make_unique<TQueryBinder>(q, catalogue);
            planner = std::make_unique<TQueryPlanner>(q, *binder, catalogue);
            if (q.StatementKind == TStatementKind::Select) {
                binder->BindSelectList();
                planner->PlanSelect(statement->Queries.size() == 1);
            } else {
                planner->PlanDataChange();
            }
        });
        if (e.code == 0) return "";
        EXPECT_EQ(e.code, KELPAR_SQLPARSE) << text;
        return "error: " + e.message;
    }

    // Both placement passes (reordering between them); the filters and the
    // row condition made.
    std::string Place() {
        placement.filters.clear();
        planner->ResetPlacement();
        const RaisedError e = Raised([&] {
            if (!Master().Live) {
                planner->PlaceWhere(placement, true);
                planner->ReorderJoins(placement);
            }
            planner->PlaceWhere(placement, false);
        });
        if (e.code != 0) return "error: " + e.message;
        std::string text = Join(placement.filters);
        if (Master().RowCondition) text += " | row " + SExpr(Master().RowCondition.get());
        return text;
    }
};

}  // namespace kelpar::sqltest
