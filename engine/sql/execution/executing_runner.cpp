/*
 * Runs each statement down one of three paths chosen by its kind. Data-definition statements go to
 * TDefinitionExecutor at Execute. INSERT, UPDATE and DELETE are bound against their first source
 * and run by TDataChangeExecutor. A SELECT is bound, planned and given a result table at Bind,
 * then filled by TSelectExecutor at Execute. Per-query state lives in a map keyed by the query's
 * address, and a UNION member holds no table of its own but writes into the table of its
 * ResultOwner. Bind must come before Execute for SELECT and data changes, and HandUnionResult must
 * link a member before it runs.
 */
#include "engine/sql/execution/executing_runner.h"

#include <chrono>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/expressions/expression_check.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/binding/query_binder.h"
#include "engine/sql/execution/data_change_executor.h"
#include "engine/sql/execution/definition_executor.h"
#include "engine/sql/execution/update_binding.h"
#include "engine/sql/execution/select_executor.h"
#include "engine/sql/statement/query_statement.h"

namespace kelpar {

// The condition is typed through the binder's column resolver and refused unless boolean. It is
// then moved whole into ResidualCondition, which leaves WhereCondition empty; a query without
// WHERE is left untouched.
void TExecutionBackend::PlanSelect(TDataQuery& query, TQueryBinder& binder) {
    if (TExpToken* where = query.WhereCondition.get()) {
        CheckExpression(KELPAR_SQLPARSE, {}, {}, "WHERE clause", where, nullptr, &binder,
                        &TQueryBinder::ResolveSourceColumn, true);
        if (where->DataType != kFieldTypeBoolean) RaiseSqlError("WHERE clause must be a boolean expression");
        query.ResidualCondition.reset(query.WhereCondition.release());
    }
}

namespace {

// The five statement kinds that Bind skips and Execute hands to TDefinitionExecutor.
bool IsDefinition(TStatementKind kind) {
    return kind == TStatementKind::CreateTable || kind == TStatementKind::CreateIndex ||
           kind == TStatementKind::AlterTable || kind == TStatementKind::DropTable ||
           kind == TStatementKind::DropIndex;
}

bool IsDataChange(TStatementKind kind) {
    return kind == TStatementKind::Insert || kind == TStatementKind::Update || kind == TStatementKind::Delete;
}

// The SELECT of INSERT ... SELECT: the statement's second query.
TDataQuery* InsertSelectOf(TDataQuery& query) {
    auto& queries = query.Statement->Queries;
    // Nil for a plain INSERT ... VALUES and whenever the statement holds fewer than two queries,
    // so callers can test for an INSERT source without checking the kind.
    if (!query.InsertSelect || queries.size() < 2) return nullptr;
    return queries[1].get();
}

}  // namespace

// The first opened source is the target. UPDATE and DELETE are planned like a SELECT, while INSERT
// skips planning.
void TExecutingRunner::BindDataChange(TDataQuery& query) {
    backend_.OpenSources(query);
    query.TargetTable = query.SourceTables.empty() ? nullptr : query.SourceTables.front().get();
    TQueryBinder binder(query, backend_.Catalogue());
    if (query.StatementKind != TStatementKind::Insert) backend_.PlanDataChange(query, binder);
    // Read again after planning, so the target is whatever the source list holds first once the
    // plan is made; with no sources it stays nil.
    query.TargetTable = query.SourceTables.empty() ? nullptr : query.SourceTables.front().get();
    query.CheckRights(query.Statement->Directory);
    // DELETE names no columns or values, so its binding ends once rights are checked.
    if (query.StatementKind == TStatementKind::Delete) return;
    // For INSERT ... SELECT the values are built from the SELECT first, so the column resolution
    // and value checks below cover them too.
    if (TDataQuery* select = InsertSelectOf(query)) BuildInsertValuesFromSelect(query, *select);
    ResolveUpdateColumns(query, binder, backend_.Catalogue(), query.StatementKind == TStatementKind::Insert);
    CheckUpdateValues(query, binder);
}

void TExecutingRunner::ExecuteDataChange(TDataQuery& query, bool progressWanted) {
    TDataChangeExecutor executor(query, backend_.Catalogue());
    executor.LanguageId = backend_.LanguageId(query);
    executor.SortId = backend_.SortId(query);
    executor.ProgressStep = query.GetProgressStep();
    if (progressWanted) {
        TQueryStatement* statement = query.Statement;
        // The callback captures the statement pointer, so the statement must outlive the run; its
        // return value goes back to the executor.
        executor.Progress = [statement](uint16_t percent) { return statement->DoQueryProgress(percent); };
    }
    // Reset first, so a statement that throws inside the executor reports no rows.
    query.RowsAffected = 0;
    if (query.StatementKind == TStatementKind::Insert) {
        if (TDataQuery* select = InsertSelectOf(query)) {
            // The rows come from the table the SELECT filled, found through ResultOf; a missing
            // table is an internal error.
            TResultTable* result = ResultOf(*select);
            if (result == nullptr) RaiseSqlError("Internal error: the SELECT of the INSERT has no result");
            query.RowsAffected = executor.InsertFromSelect(*result);
        } else {
            query.RowsAffected = executor.InsertValues();
        }
        return;
    }
    // UPDATE and DELETE walk the backend's joined rows, and the count each returns becomes
    // RowsAffected.
    std::unique_ptr<TRowSource> rows = backend_.Rows(query);
    query.RowsAffected =
        query.StatementKind == TStatementKind::Update ? executor.UpdateRows(*rows) : executor.DeleteRows(*rows);
}

// Anything other than definitions, data changes and SELECT is refused. A SELECT opens its sources,
// binds the select list, checks HAVING and then is planned; the result's fields are built last.
void TExecutingRunner::Bind(TDataQuery& query) {
    // The data-definition statements open their table when they run.
    if (IsDefinition(query.StatementKind)) return;
    if (IsDataChange(query.StatementKind)) {
        BindDataChange(query);
        return;
    }
    if (query.StatementKind != TStatementKind::Select)
        RaiseSqlError("This statement cannot be run by this query engine");
    backend_.OpenSources(query);
    TQueryBinder binder(query, backend_.Catalogue());
    binder.BindSelectList();
    // HAVING is checked before its aggregates are replaced, and both steps come after the select
    // list is bound.
    if (query.HavingGiven) {
        binder.CheckHaving();
        binder.ReplaceHavingAggregates();
    }
    backend_.PlanSelect(query, binder);
    TQueryState& state = State(query);
    // A query that is neither the statement's master nor a sub-select is a UNION member, and it
    // gets no table of its own here.
    state.IsMember = query.Statement->MasterQuery != &query && !query.IsSubSelect;
    // A live query owns itself but gets no TTemporaryResult, so ResultOf answers nil for it, and
    // Execute takes its cursor from the backend's LiveResult instead.
    if (query.Live) {
        // Read straight from the source cursor: no result table.
        state.IsLive = true;
        state.ResultOwner = &query;
        return;
    }
    std::vector<TFieldDesc> fields;
    // ORDER BY, GROUP BY and DISTINCT shape the whole result, so only a non-member resolves them;
    // with GROUP BY the DISTINCT check is not made.
    if (!state.IsMember) {
        if (query.HasOrderBy) binder.ResolveOrderBy();
        if (query.HasGroupBy) binder.ResolveGroupBy();
        else if (query.Distinct) binder.CheckDistinct();
    }
    // Also for a member: it numbers the hidden AVG counts as its master does.
    fields = binder.BuildResultFields();
    if (!state.IsMember) {
        const auto language = static_cast<int16_t>(backend_.LanguageId(query));
        if (!query.TableName.empty()) {
            // SELECT ... INTO name: the result is a table of the database
            // the name places it in.
            query.CheckRights(query.Statement->Directory);
            // The placement is kept in the state, so the directory it resolves stays valid for as
            // long as the result made in it.
            state.Placed = std::make_unique<TPlacedTable>(backend_.TableDirectory(query), query.TableName,
                                                          query.InMemory, query.Statement->Directory);
            // If a local on-disk work table can't be made, the nothing-saved text goes in front of
            // the error, keeping any earlier text in parentheses. For example, "disk full" becomes
            // that text followed by " (disk full)". In-memory and remote targets rethrow
            // unchanged.
            try {
                state.Own = std::make_unique<TTemporaryResult>(state.Placed->Directory(), std::move(fields), language,
                                                               backend_.SortId(query), state.Placed->TableName(),
                                                               query.InMemory);
            } catch (EKELPAREngineError& error) {
                // On disk the work table failed: the table of the name stands.
                if (!query.InMemory && !state.Placed->Directory().IsRemote()) {
                    const std::string text =
                        TTemporaryResult::NothingSavedText(state.Placed->Directory(), state.Placed->TableName());
                    error.ErrorText = error.ErrorText.empty() ? text : text + " (" + error.ErrorText + ")";
                }
                throw;
            }
        } else {
            // Without INTO, the result is an unnamed table in the backend's result directory.
            state.Own = std::make_unique<TTemporaryResult>(backend_.ResultDirectory(), std::move(fields), language,
                                                           backend_.SortId(query));
        }
        state.ResultOwner = &query;
    }
    query.Live = false;
}

// A query that already has an owner passes it on; otherwise the query itself owns. For master M
// with member A, and A with member B, A gets M and B gets A's owner M, so every member writes into
// M's table.
void TExecutingRunner::HandUnionResult(TDataQuery& query, TDataQuery& member) {
    const TDataQuery* owner = State(query).ResultOwner;
    State(member).ResultOwner = owner ? owner : &query;
}

// Looks states up without creating entries. Answers nil when the query or its owner has no state,
// no owner was set, or the owner holds no table, as for a live query.
TResultTable* TExecutingRunner::ResultOf(const TDataQuery& query) {
    auto it = states_.find(&query);
    if (it == states_.end() || it->second.ResultOwner == nullptr) return nullptr;
    auto owner = states_.find(it->second.ResultOwner);
    if (owner == states_.end() || !owner->second.Own) return nullptr;
    return &owner->second.Own->Result();
}

void TExecutingRunner::Execute(TDataQuery& query, TDataCursor*& cursor, bool progressWanted) {
    // Cleared first, so definitions and data changes hand back no cursor.
    cursor = nullptr;
    const auto start = std::chrono::steady_clock::now();
    if (IsDefinition(query.StatementKind)) {
        query.CheckRights(query.Statement->Directory);
        // The table name is placed as for SELECT ... INTO, and the definition runs in the
        // directory that placement finds.
        const TPlacedTable table(backend_.TableDirectory(query), query.TableName, query.InMemory,
                                 query.Statement->Directory);
        TDefinitionExecutor(table.Directory(), query, table.TableName()).Execute();
        query.RowsAffected = 0;
        query.Executed = true;
        query.ExecutionTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return;
    }
    if (IsDataChange(query.StatementKind)) {
        ExecuteDataChange(query, progressWanted);
        query.Executed = true;
        query.ExecutionTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return;
    }
    TQueryState& state = State(query);
    if (state.IsLive) {
        std::unique_ptr<TRowSource> rows = backend_.Rows(query);
        // Prepare places the query's filters on the source cursor before the backend hands that
        // cursor out.
        rows->Prepare();
        cursor = backend_.LiveResult(query);
        if (cursor == nullptr) RaiseSqlError("Internal error: the live query has no result cursor");
        query.RowsAffected = cursor->GetRecordCount();
        query.Executed = true;
        query.ExecutionTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return;
    }
    // A named result installed by an earlier run is made afresh: the
    // table of the name stays whole until this run's result replaces it.
    if (!state.IsMember && state.Own) state.Own->StartRun();
    // A UNION member finds its chain owner's table here.
    TResultTable* result = ResultOf(query);
    if (result == nullptr) RaiseSqlError("Internal error: the query has no result table");
    std::unique_ptr<TRowSource> rows = backend_.Rows(query);
    TSelectExecutor executor(query, backend_.Catalogue(), *rows, *result);
    executor.LanguageId = backend_.LanguageId(query);
    executor.SortId = backend_.SortId(query);
    executor.ProgressStep = query.GetProgressStep();
    if (progressWanted) {
        TQueryStatement* statement = query.Statement;
        executor.Progress = [statement](uint16_t percent) { return statement->DoQueryProgress(percent); };
    }
    // The last query of a UNION chain (or a query without one) starts the
    // shared result afresh; only the master shapes the whole. WITH LOCKS
    // holds the sources' read locks from before the scan until after the sorts.
    if (query.WithLocks) backend_.LockSourcesForRead(query);
    // Locks are released on every exit: both handlers unlock before rethrowing, and the success
    // path unlocks after the call.
    try {
        executor.Execute(query.UnionMember == nullptr, !state.IsMember);
    } catch (EKELPAREngineError& error) {
        if (query.WithLocks) backend_.UnlockSources(query);
        // Only the work table was written: the table of the name stands.
        if (!state.IsMember && state.Own && state.Own->Staged()) {
            error.ErrorText = error.ErrorText.empty() ? state.Own->NothingSavedText()
                                                      : state.Own->NothingSavedText() + " (" + error.ErrorText + ")";
        }
        throw;
    } catch (...) {
        if (query.WithLocks) backend_.UnlockSources(query);
        throw;
    }
    if (query.WithLocks) backend_.UnlockSources(query);
    // The named table is indexed after the locks are released and before the result is installed.
    if (!state.IsMember && state.Own) state.Own->IndexNamedTable();
    // The SELECT of an INSERT is read whole; only a sub-select of a
    // condition answers IN (SELECT ...).
    const bool insertSource = InsertSelectOf(*query.Statement->MasterQuery) == &query;
    // The IN set is rebuilt from the result on every run of the sub-select.
    if (query.IsSubSelect && !insertSource) state.Values.Build(*result);
    // For a UNION member this counts the shared table, so it includes rows already written there
    // by the chain's other queries.
    query.RowsAffected = result->RecordCount();
    // The complete result takes the place of the table of its name.
    if (!state.IsMember && state.Own) state.Own->Install();
    query.Executed = true;
    // The master's (and a sub-select's) own result is read through a cursor.
    if (!state.IsMember && state.Own) cursor = &state.Own->ResultCursor();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Clamped so the reported time is never negative.
    query.ExecutionTime = seconds > 0 ? seconds : 0;
}

// Erasing the state drops this query's result table and placement; a member's erase leaves its
// owner's table in place.
void TExecutingRunner::FreeResult(TDataQuery& query) noexcept { states_.erase(&query); }

int TExecutingRunner::SubSelectColumnCount(TDataQuery& query) { return static_cast<int>(query.ResultFields.size()); }

// Only the first result column describes the sub-select, and its number, type, size and scale are
// copied onto the node. The result is false when the sub-select has no columns.
bool TExecutingRunner::DescribeSubSelectColumn(TDataQuery& query, TExpToken* node) {
    if (query.ResultFields.empty()) return false;
    const TResultField& column = *query.ResultFields.front();
    node->FieldNo = column.ResultNumber;
    node->TableName = column.TableName;
    node->DataType = column.DataType;
    node->SubType = column.SubType;
    node->SetDataSize(column.DataSize);
    node->Scale = column.Scale;
    return true;
}

void TExecutingRunner::FilterSubSelectResult(TDataQuery& query, TExpToken* comparison) {
    TQueryState& state = State(query);
    // A null comparison, or one with no left operand, counts as not found.
    state.LastFound = comparison != nullptr && comparison->Left != nullptr && state.Values.Contains(*comparison->Left);
}

// The sub-select reads as one row after a match and as empty otherwise, so an IN test is true only
// on a match.
int64_t TExecutingRunner::SubSelectRecordCount(TDataQuery& query) { return State(query).LastFound ? 1 : 0; }

}  // namespace kelpar
