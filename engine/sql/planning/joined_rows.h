// The joined rows of one execution of a bound and planned query: the step
// between planning and what execution does with each row (copying it into a
// result table, aggregating, updating or deleting it).
//
// Typical use, once per execution:
//
//   TCursorPlacement placement(query);
//   TJoinedRows rows(query, binder, planner, placement);
//   rows.Prepare();                  // filters dropped, conditions checked,
//                                    // WHERE placed, joins reordered
//   for (bool on = rows.First(); on; on = rows.Next()) {
//       // each source's RecordBuffer holds its part of the row; read the
//       // columns with FetchSourceValue (query_sources.h)
//   }
//
// A row is given when the nested loops over the links produce it and both
// the row condition and the residual condition hold on it.
#pragma once

#include "engine/sql/binding/query_binder.h"
#include "engine/sql/planning/query_planner.h"

namespace kelpar {

class TJoinedRows {
public:
    TJoinedRows(TDataQuery& query, TQueryBinder& binder, TQueryPlanner& planner, TFilterPlacement& placement)
        : query_(query), binder_(binder), planner_(planner), placement_(placement) {}

    // Drops the filters of an earlier execution, gives every source a record
    // buffer, type-checks WHERE, the residual condition and the join
    // conditions (each must be boolean), then places the WHERE terms: for a
    // canned query a first pass, the join reordering and a second pass; for
    // a live one the second pass only.
    void Prepare();
    bool First();
    bool Next();

    // CheckExpression of a condition with the source columns; not boolean
    // raises "WHERE or JOIN clause must be a boolean expression".
    void CheckCondition(TExpToken* condition);
    // The same for every link that is not a cross link.
    void CheckJoinConditions();

private:
    bool RowHolds();

    TDataQuery& query_;
    TQueryBinder& binder_;
    TQueryPlanner& planner_;
    TFilterPlacement& placement_;
};

}  // namespace kelpar
