// The query runner that binds and executes SELECT statements into canned
// results, INSERT, UPDATE and DELETE on their target's cursor, and the
// data-definition statements (query_runner.h). What it needs of the tables comes through a
// TExecutionBackend: the catalogue of the source tables' fields, opening
// the sources, the joined rows of a query, the placement of WHERE terms and
// the directory where result tables are made. The runner over real cursors
// is one backend; tests give one over plain record lists.
//
// Results: the master and every sub-select get a temporary result table;
// UNION members append into the result of the chain's master. A sub-select
// answers IN (SELECT ...) from a hash set of its result column, built once
// each time the sub-select runs.
#pragma once

#include <map>
#include <memory>

#include "engine/sql/execution/result_table.h"
#include "engine/sql/execution/row_source.h"
#include "engine/sql/execution/subselect_set.h"
#include "engine/sql/query/table_placement.h"
#include "engine/sql/statement/query_runner.h"

namespace kelpar {

class TDataDirectory;
class TDataQuery;
class TQueryBinder;
class TSourceCatalogue;

class TExecutionBackend {
public:
    virtual ~TExecutionBackend() = default;
    virtual TSourceCatalogue& Catalogue() = 0;
    // Opens the query's source tables: Position := list index + 1, record
    // buffers of their record size.
    virtual void OpenSources(TDataQuery& query) = 0;
    virtual void FreeSource(TSourceTable&) noexcept {}
    // Plans a SELECT after its select list is bound: by default WHERE is
    // checked and kept whole as the residual condition, evaluated per row.
    virtual void PlanSelect(TDataQuery& query, TQueryBinder& binder);
    // Plans an UPDATE or DELETE (the target stays the first source); by
    // default as a SELECT.
    virtual void PlanDataChange(TDataQuery& query, TQueryBinder& binder) { PlanSelect(query, binder); }
    // A live result (the planner found the query's rows readable straight
    // from its source): the source cursor, its filters placed by the rows'
    // Prepare, in the ORDER BY index. Nil when the backend has none.
    virtual TDataCursor* LiveResult(TDataQuery&) { return nullptr; }
    // WITH LOCKS: the read lock of every source table for one scan.
    virtual void LockSourcesForRead(TDataQuery&) {}
    virtual void UnlockSources(TDataQuery&) noexcept {}
    // The joined rows of the query's sources.
    virtual std::unique_ptr<TRowSource> Rows(TDataQuery& query) = 0;
    virtual TDataDirectory& ResultDirectory() = 0;
    // The statement's own database: where a data-definition statement or
    // SELECT ... INTO finds a table named without folder and MEMORY
    // (table_placement.h places the others).
    virtual TDataDirectory& TableDirectory(TDataQuery&) { return ResultDirectory(); }
    // The language and sort of the query's expressions and strings.
    virtual uint16_t LanguageId(TDataQuery&) { return 0; }
    virtual uint16_t SortId(TDataQuery&) { return 0; }
};

class TExecutingRunner final : public TQueryRunner {
public:
    explicit TExecutingRunner(TExecutionBackend& backend) : backend_(backend) {}

    void Bind(TDataQuery& query) override;
    void HandUnionResult(TDataQuery& query, TDataQuery& member) override;
    // Fills the query's result; `cursor` becomes the cursor over it (owned
    // by the runner, at its beginning), nil for the other statements.
    void Execute(TDataQuery& query, TDataCursor*& cursor, bool progressWanted) override;
    void FreeSource(TSourceTable& table) noexcept override { backend_.FreeSource(table); }
    void FreeResult(TDataQuery& query) noexcept override;
    int SubSelectColumnCount(TDataQuery& query) override;
    bool DescribeSubSelectColumn(TDataQuery& query, TExpToken* node) override;
    void FilterSubSelectResult(TDataQuery& query, TExpToken* comparison) override;
    int64_t SubSelectRecordCount(TDataQuery& query) override;

    // The result the query writes into (its own, or its UNION master's).
    TResultTable* ResultOf(const TDataQuery& query);

private:
    struct TQueryState {
        // The directory of a named result (SELECT ... INTO), held while the
        // result is: declared first, so that it goes last.
        std::unique_ptr<TPlacedTable> Placed;
        std::unique_ptr<TTemporaryResult> Own;
        const TDataQuery* ResultOwner = nullptr;
        bool IsMember = false;
        bool IsLive = false;
        TSubSelectSet Values;
        bool LastFound = false;
    };
    TQueryState& State(const TDataQuery& query) { return states_[&query]; }
    void BindDataChange(TDataQuery& query);
    void ExecuteDataChange(TDataQuery& query, bool progressWanted);

    TExecutionBackend& backend_;
    std::map<const TDataQuery*, TQueryState> states_;
};

}  // namespace kelpar
