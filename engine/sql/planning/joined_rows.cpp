/*
 * Steps through the rows of one execution. Prepare must run first; then First and Next walk the
 * nested loops through FirstRow and NextRow, skipping each row on which RowHolds fails.
 */
#include "engine/sql/planning/joined_rows.h"

#include "engine/library/base/errorcodes.h"
#include "engine/library/expressions/expression_check.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/query/query_sources.h"

namespace kelpar {

namespace {
constexpr const char* kConditionContext = "WHERE or JOIN clause";
}  // namespace

void TJoinedRows::CheckCondition(TExpToken* condition) {
    if (!condition) return;
    CheckExpression(KELPAR_SQLPARSE, {}, {}, kConditionContext, condition, nullptr, &binder_,
                    &TQueryBinder::ResolveSourceColumn, true);
    if (condition->DataType != kFieldTypeBoolean) RaiseSqlError("WHERE or JOIN clause must be a boolean expression");
}

void TJoinedRows::CheckJoinConditions() {
    for (auto& source : query_.SourceTables) {
        for (auto& link : source->Joins) {
            // Cross links are skipped because they carry no condition.
            if (link->Kind != kJoinCross) CheckCondition(link->Condition.get());
        }
    }
}

// Old filters and the row condition are cleared first, so a repeated execution does not stack
// them. Every condition is checked before any term is placed.
void TJoinedRows::Prepare() {
    ResetSourceFilters(query_);
    planner_.ResetPlacement();
    AllocRecordBuffers(query_);
    CheckCondition(query_.WhereCondition.get());
    CheckCondition(query_.ResidualCondition.get());
    CheckJoinConditions();
    if (!query_.Live) {
        planner_.PlaceWhere(placement_, true);
        planner_.ReorderJoins(placement_);
    }
    planner_.PlaceWhere(placement_, false);
}

bool TJoinedRows::RowHolds() {
    return IsConditionTrue(query_, query_.RowCondition.get()) &&
           IsConditionTrue(query_, query_.ResidualCondition.get());
}

bool TJoinedRows::First() {
    for (bool on = FirstRow(query_); on; on = NextRow(query_)) {
        if (RowHolds()) return true;
    }
    return false;
}

// Continues from the row that First or the previous Next left, rather than restarting the loops.
bool TJoinedRows::Next() {
    for (bool on = NextRow(query_); on; on = NextRow(query_)) {
        if (RowHolds()) return true;
    }
    return false;
}

}  // namespace kelpar
