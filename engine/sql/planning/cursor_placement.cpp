/*
 * Answers the planner's placement questions from each source table's own cursor, always on a
 * prepared copy of the term. Filters for left outer join targets first pass a trial on a simulated
 * unmatched row, which borrows the table's record buffer and end flag and then puts both back.
 */
#include "engine/sql/planning/cursor_placement.h"

#include "engine/sql/planning/query_planner.h"

#include "engine/core/cursor/data_cursor.h"
#include "engine/library/expressions/expprepare.h"
#include "engine/sql/query/data_query.h"
#include "engine/sql/query/query_sources.h"

namespace kelpar {

uint8_t TCursorPlacement::OptimizeLevel(TSourceTable& table, const TExpToken* term) {
    // The optimiser writes its levels into the tree: it is asked about the
    // prepared form the filter would hold.
    OwnedTree prepared(Prepare(term));
    return table.Cursor->GetOptimizeLevel(TExpOperator::None, prepared.get(), true);
}

TExpToken* TCursorPlacement::Prepare(const TExpToken* term) {
    return PrepareExpressionTree(term, &query_, &FetchSourceValue, true, false, static_cast<uint16_t>(query_.SortId),
                                 query_.LanguageId);
}

bool TCursorPlacement::IsOuterJoinTarget(const TSourceTable& table) const {
    for (const auto& source : query_.SourceTables) {
        for (const auto& link : source->Joins) {
            if (link->Kind == kJoinLeftOuter && link->Target == &table) return true;
        }
    }
    return false;
}

// Zeroes the record and sets AtEnd to stand for the NULL row, evaluates the term, then restores
// both. An exception is swallowed, so the restore always runs and the result stays true.
bool TCursorPlacement::HoldsOnNullRow(TSourceTable& table, const TExpToken* term) {
    const std::vector<uint8_t> saved = table.RecordBuffer;
    const bool savedAtEnd = table.AtEnd;
    std::fill(table.RecordBuffer.begin(), table.RecordBuffer.end(), 0);
    table.AtEnd = true;
    bool holds = true;
    try {
        holds = IsConditionTrue(query_, term);
    } catch (...) {
        // A term that cannot be judged here stays out of the filters.
    }
    table.RecordBuffer = saved;
    table.AtEnd = savedAtEnd;
    return holds;
}

void TCursorPlacement::AddFilter(TSourceTable& table, OwnedTree term) {
    if (!term) return;
    // Single-table queries and outer ON terms skip the trial. The buffer is allocated first
    // because the trial writes into it.
    if (!IsOuterOnTerm(term.get()) && query_.SourceTables.size() > 1 && IsOuterJoinTarget(table)) {
        if (table.RecordBuffer.empty()) table.AllocRecordBuffer();
        if (HoldsOnNullRow(table, term.get())) return;
    }
    table.AddFilter(OwnedTree(Prepare(term.get())));
}

int64_t TCursorPlacement::RecordCount(TSourceTable& table) { return table.FilteredRecordCount(); }

}  // namespace kelpar
