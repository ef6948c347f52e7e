// The execution backend over real tables: source tables opened as
// query-source cursors of the session, their fields from the open tables,
// WHERE placed by the planner at each execution, the joined rows of the
// nested loops, result tables in the in-memory database, and WITH LOCKS
// as the read lock of every source table.
#pragma once

#include <map>
#include <memory>

#include "engine/sql/binding/cursor_catalogue.h"
#include "engine/sql/execution/executing_runner.h"

namespace kelpar {

class TDataSession;
class TQueryBinder;
class TQueryPlanner;
class TCursorPlacement;

class TCursorBackend final : public TExecutionBackend {
public:
    // Result tables and the data-definition statements use `directory`.
    TCursorBackend(TDataSession& session, TDataDirectory& directory);
    ~TCursorBackend() override;

    TSourceCatalogue& Catalogue() override { return catalogue_; }
    void OpenSources(TDataQuery& query) override;
    // The query's plan goes with its sources.
    void FreeSource(TSourceTable& table) noexcept override;
    void PlanSelect(TDataQuery& query, TQueryBinder& binder) override;
    void PlanDataChange(TDataQuery& query, TQueryBinder& binder) override;
    std::unique_ptr<TRowSource> Rows(TDataQuery& query) override;
    TDataDirectory& ResultDirectory() override { return directory_; }
    uint16_t LanguageId(TDataQuery& query) override;
    uint16_t SortId(TDataQuery& query) override;
    TDataCursor* LiveResult(TDataQuery& query) override;
    void LockSourcesForRead(TDataQuery& query) override;
    void UnlockSources(TDataQuery& query) noexcept override;

private:
    struct TPlan;
    TDataSession& session_;
    TDataDirectory& directory_;
    TCursorCatalogue catalogue_;
    std::map<const TDataQuery*, std::unique_ptr<TPlan>> plans_;
};

}  // namespace kelpar
