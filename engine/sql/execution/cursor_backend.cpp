/*
 * Carries a query from its opened sources through planning to its rows. OpenSources opens the
 * source tables and their record buffers. PlanSelect or PlanDataChange builds a binder, planner
 * and placement for the query and keeps them in plans_, keyed by the query's address, and Rows
 * wraps that plan's joined rows as a row source. FreeSource drops the plan, so Rows raises until
 * the query is planned again. A live SELECT hands back the master source's own cursor through
 * LiveResult, and read locks are taken over the source cursors in order.
 */
#include "engine/sql/execution/cursor_backend.h"

#include <algorithm>

#include "engine/core/cursor/data_cursor.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/sql/binding/query_binder.h"
#include "engine/sql/planning/cursor_placement.h"
#include "engine/sql/planning/joined_rows.h"
#include "engine/sql/planning/query_planner.h"
#include "engine/sql/query/query_sources.h"
#include "engine/sql/statement/query_statement.h"

namespace kelpar {

// What one query keeps between binding and its executions.
struct TCursorBackend::TPlan {
    // Members are built in declaration order and the planner takes the binder, so Binder must stay
    // declared before Planner.
    TPlan(TDataQuery& query, TSourceCatalogue& catalogue)
        : Binder(query, catalogue), Planner(query, Binder, catalogue), Placement(query) {}
    TQueryBinder Binder;
    TQueryPlanner Planner;
    TCursorPlacement Placement;
};

namespace {

// The first source table serves as the main one for record numbers and counts.
class TJoinedRowSource final : public TRowSource {
public:
    TJoinedRowSource(TDataQuery& query, TJoinedRows rows) : query_(query), rows_(std::move(rows)) {}
    void Prepare() override { rows_.Prepare(); }
    bool FirstRow() override { return rows_.First(); }
    bool NextRow() override { return rows_.Next(); }
    int32_t MainRecordNo() override {
        TSourceTable* main = Main();
        // Answers 0 when the query has no source table or its cursor is not open.
        return main && main->Cursor ? main->Cursor->PhysicalRecordNo() : 0;
    }
    int32_t MainRecordCount() override {
        TSourceTable* main = Main();
        if (!main) return 0;
        const int64_t count = main->FilteredRecordCount();
        // The 64-bit filtered count is clamped, so a larger table reports INT32_MAX rather than a
        // wrapped negative number.
        return static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX));
    }
    bool AppliesConditions() const override { return true; }

private:
    TSourceTable* Main() const { return query_.SourceTables.empty() ? nullptr : query_.SourceTables.front().get(); }
    TDataQuery& query_;
    TJoinedRows rows_;
};

}  // namespace

TCursorBackend::TCursorBackend(TDataSession& session, TDataDirectory& directory)
    : session_(session), directory_(directory) {}

TCursorBackend::~TCursorBackend() = default;

void TCursorBackend::OpenSources(TDataQuery& query) {
    OpenSourceTables(query, session_);
    AllocRecordBuffers(query);
}

// Erasing by the query's address drops its binder, planner and placement together; a query without
// a plan is left as it is.
void TCursorBackend::FreeSource(TSourceTable& table) noexcept { plans_.erase(table.Query); }

void TCursorBackend::PlanSelect(TDataQuery& query, TQueryBinder&) {
    auto plan = std::make_unique<TPlan>(query, catalogue_);
    // The argument tells the planner whether the statement holds this query alone.
    plan->Planner.PlanSelect(query.Statement->Queries.size() == 1);
    // A live result is the master's source cursor with the live field map;
    // the cursor computes the calculated columns from each record it reads
    // or edits, through the trees the query keeps.
    if (query.Live && (query.Statement->MasterQuery != &query || query.SourceTables.size() != 1))
        query.Live = false;
    // Live is kept only for the statement's master query over exactly one source table, since only
    // that one source cursor can stand in for the result.
    if (query.Live) {
        std::vector<TFieldDesc> fields = plan->Planner.BuildLiveFieldMap();
        TDataCursor& cursor = *query.SourceTables.front()->Cursor;
        cursor.SetQueryResult(true);
        cursor.SetCalcExpressions(plan->Planner.LiveExpressions());
        try {
            cursor.SetFieldDefs(fields);
        } catch (...) {
            cursor.SetCalcExpressions({});
            throw;
        }
    }
    // Planning the same query again replaces its earlier plan.
    plans_[&query] = std::move(plan);
}

void TCursorBackend::PlanDataChange(TDataQuery& query, TQueryBinder&) {
    auto plan = std::make_unique<TPlan>(query, catalogue_);
    plan->Planner.PlanDataChange();
    plans_[&query] = std::move(plan);
}

std::unique_ptr<TRowSource> TCursorBackend::Rows(TDataQuery& query) {
    auto it = plans_.find(&query);
    // Rows needs PlanSelect or PlanDataChange to have run for this query first.
    if (it == plans_.end()) RaiseSqlError("Internal error: the query was not planned");
    TPlan& plan = *it->second;
    return std::make_unique<TJoinedRowSource>(query, TJoinedRows(query, plan.Binder, plan.Planner, plan.Placement));
}

TDataCursor* TCursorBackend::LiveResult(TDataQuery& query) {
    if (query.SourceTables.empty() || query.SourceTables.front()->Cursor == nullptr) return nullptr;
    TDataCursor& cursor = *query.SourceTables.front()->Cursor;
    // Switches to the query's order index, or to no index when it has none, then rewinds so the
    // reader starts at the first record.
    cursor.SwitchIndex(query.OrderIndex == kNoOrderIndex ? kNoIndex : query.OrderIndex);
    cursor.SetToBegin();
    return &cursor;
}

uint16_t TCursorBackend::LanguageId(TDataQuery& query) { return query.LanguageId; }

uint16_t TCursorBackend::SortId(TDataQuery& query) { return static_cast<uint16_t>(query.SortId); }

void TCursorBackend::LockSourcesForRead(TDataQuery& query) {
    for (size_t i = 0; i < query.SourceTables.size(); ++i) {
        TSourceTable& source = *query.SourceTables[i];
        if (source.Cursor == nullptr) continue;
        try {
            source.Cursor->LockTableForRead();
        } catch (...) {
            // The tables locked before the failing one (indices below i) are unlocked again before
            // the error goes on; sources without a cursor are skipped both ways.
            for (size_t j = 0; j < i; ++j) {
                TSourceTable& done = *query.SourceTables[j];
                if (done.Cursor) done.Cursor->UnlockTableForRead();
            }
            throw;
        }
    }
}

void TCursorBackend::UnlockSources(TDataQuery& query) noexcept {
    for (auto& source : query.SourceTables) {
        try {
            if (source->Cursor) source->Cursor->UnlockTableForRead();
        } catch (...) {
            // Unlocking goes on for the other tables.
        }
    }
}

}  // namespace kelpar
