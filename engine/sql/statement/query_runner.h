// The hook points where parsed queries are bound, planned and executed.
//
// The grammars turn a text into query objects (TDataQuery); everything that
// needs tables and cursors — binding the names, planning, running, freeing
// the cursors a query opened — is done by a query runner the statement is
// given. Until a real runner is installed, a statement uses the parse-only
// runner: binding leaves the queries as parsed, there is nothing to free,
// and executing raises an engine error.
#pragma once

#include <cstdint>

namespace kelpar {

class TDataCursor;  // engine core
class TDataQuery;
class TExpToken;
class TSourceTable;

class TQueryRunner {
public:
    virtual ~TQueryRunner() = default;

    // Resolves names and types, opens the source tables and makes the result
    // (sets the query's Live, OwnCursor, ResultCursor, TargetTable). Called
    // for every query of a statement, last to first, before any parameter
    // value is known.
    virtual void Bind(TDataQuery& query) = 0;
    // The member's rows go into the result of `query` (UNION).
    virtual void HandUnionResult(TDataQuery& query, TDataQuery& member) = 0;
    // Runs the query: fills ExecutionTime and RowsAffected and, for a
    // SELECT, sets `cursor` to its result (owned by the query).
    virtual void Execute(TDataQuery& query, TDataCursor*& cursor, bool progressWanted) = 0;

    // Freeing, in the order the query's destructor calls them. Never throw.
    // The source table's cursor, directory reference and record buffer.
    virtual void FreeSource(TSourceTable& table) noexcept = 0;
    // The query's result cursor, closed first, when the query owns it (not
    // OwnCursor, and the master or a sub-select: a UNION member writes into
    // the result of the query before it), and its result directory reference.
    virtual void FreeResult(TDataQuery& query) noexcept = 0;

    // A bound sub-select as the expression engine sees it (TSubSelectQuery).
    virtual int SubSelectColumnCount(TDataQuery& query) = 0;
    virtual bool DescribeSubSelectColumn(TDataQuery& query, TExpToken* node) = 0;
    virtual void FilterSubSelectResult(TDataQuery& query, TExpToken* comparison) = 0;
    virtual int64_t SubSelectRecordCount(TDataQuery& query) = 0;
};

// Binds nothing, frees nothing, and refuses to execute.
class TParseOnlyRunner final : public TQueryRunner {
public:
    void Bind(TDataQuery&) override {}
    void HandUnionResult(TDataQuery&, TDataQuery&) override {}
    void Execute(TDataQuery& query, TDataCursor*& cursor, bool progressWanted) override;
    void FreeSource(TSourceTable&) noexcept override {}
    void FreeResult(TDataQuery&) noexcept override {}
    int SubSelectColumnCount(TDataQuery& query) override;
    bool DescribeSubSelectColumn(TDataQuery&, TExpToken*) override { return false; }
    void FilterSubSelectResult(TDataQuery&, TExpToken*) override {}
    int64_t SubSelectRecordCount(TDataQuery&) override { return 0; }
};

// The runner of statements that were given none.
TQueryRunner& ParseOnlyRunner();

}  // namespace kelpar
