// One SQL text of one caller on one database: the only entry point of the
// SQL engine. The caller creates it, prepares it with a text, hands it
// parameter values, executes it (getting the result cursor of a SELECT) and
// frees it.
//
// The statement owns the parser over its text and the list of its queries:
// the master query of the current statement of the text, then every
// sub-select, UNION member and INSERT's SELECT in the order the grammars
// create them. A text may hold several statements separated by ";": they
// run in order, and only the first may hold "?" parameter markers.
//
// Binding and execution are the query runner's (query_runner.h); the
// database is reached through TSqlDatabase. On a database of a remote
// session (TSqlDatabase::Remote) the statement holds only the server's
// statement and forwards Prepare, SetParams and Execute to it
// (remote_statement_requests.h); the server's callbacks reach the password
// and progress callbacks, and a SELECT's result is a cursor over the
// server's result cursor, owned by the statement.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/library/expressions/expression_parser.h"
#include "engine/sql/remote/remote_statement_requests.h"
#include "engine/sql/query/data_query.h"
#include "engine/sql/statement/param_desc.h"
#include "engine/sql/statement/query_runner.h"
#include "engine/sql/statement/sql_database.h"
#include "engine/sql/statement/statement_kind.h"

namespace kelpar {

class TDataCursor;  // engine core

class TQueryStatement final : public TParserOwner {
public:
    // Non-zero: a password was supplied, try the open again.
    using TPasswordCallback = uint8_t (*)(void* data, TQueryStatement& statement);
    // Setting abort to non-zero stops the query.
    using TQueryProgressCallback = void (*)(void* data, TQueryStatement& statement,
                                            uint16_t percent, uint8_t& abort);

    // Registers with the database; without a runner the statement parses
    // only (ParseOnlyRunner).
    explicit TQueryStatement(TSqlDatabase& directory, TQueryRunner* runner = nullptr);
    // Frees the queries (last to first), the markers and the parser, then
    // leaves the database's list.
    ~TQueryStatement() override;
    TQueryStatement(const TQueryStatement&) = delete;
    TQueryStatement& operator=(const TQueryStatement&) = delete;

    void SetPasswordCallback(void* data, TPasswordCallback callback);
    void SetQueryProgressCallback(void* data, TQueryProgressCallback callback);

    // Parses and binds the first statement of the text; the rest of the text
    // is only scanned for "?" markers, which it may not hold.
    void Prepare(const std::string& text);
    // Descriptor i gives marker i its type and value; returns 0 (errors
    // raise). More descriptors than markers: "Internal parameter error",
    // the earlier markers set.
    uint16_t SetParams(uint16_t count, const uint8_t* const* descriptors,
                       std::span<const uint8_t> buffer,
                       std::span<const std::span<const uint8_t>> blobs = {});
    // Runs the text: the statements in order, totals of time and rows
    // summed; `cursor` receives the last statement's SELECT result (owned by
    // the statement) or nil. Running a script again runs it all again.
    void Execute(TDataCursor*& cursor, bool progressWanted = false);

    // Appends a query to the list (sub-selects, UNION members, INSERT's
    // SELECT) and answers it.
    TDataQuery* AddQuery();

    uint8_t DoPassword();
    // Answers true when the callback asked to abort.
    bool DoQueryProgress(uint16_t percent);

    TExpressionParser& Parser() { return *parser_; }
    TQueryRunner& Runner() { return *runner_; }

    // TParserOwner: markers and sub-selects.
    bool IsQueryStatement() const override { return true; }
    void AddParameterMarker(TExpToken* marker) override;
    TSubSelectQuery* ParseSubSelect(TExpressionParser& parser) override;

    TSqlDatabase& Directory;
    TDataQuery* MasterQuery = nullptr;
    std::vector<std::unique_ptr<TDataQuery>> Queries;
    std::vector<TExpToken*> ParamMarkers;  // the "?" nodes in text order
    TStatementKind StatementKind = TStatementKind::None;
    double ExecutionTime = 0;
    bool RequestLive = false;   // set before Prepare
    int32_t MaxRowCount = -1;   // set before Prepare; -1 no limit
    bool Live = false;
    bool OwnCursor = false;
    int32_t RowsAffected = 0;

private:
    void StartText();
    void NewQueryList();
    void FreeQueries() noexcept;
    void ParseMaster();
    void BindQueries();
    void ExecuteQueries(TDataCursor*& cursor, bool progressWanted);
    void RefuseLaterMarkers() const;
    void ApplyParamValues();
    bool IsRemote() const { return remote_ != nullptr; }
    void RemotePrepare(const std::string& text);
    void RemoteExecute(TDataCursor*& cursor, bool progressWanted);
    void CloseRemoteResult() noexcept;
    // The server's callbacks, passed to this statement's callbacks.
    class TRemoteHooks final : public TRemoteStatementHooks {
    public:
        explicit TRemoteHooks(TQueryStatement& statement) : statement_(statement) {}
        uint8_t DoPassword() override { return statement_.DoPassword(); }
        void DoQueryProgress(uint16_t percent, uint8_t& abort) override {
            if (statement_.DoQueryProgress(percent)) abort = 1;
        }

    private:
        TQueryStatement& statement_;
    };

    std::unique_ptr<TExpressionParser> parser_;
    TQueryRunner* runner_;
    std::string text_;
    bool prepared_ = false;
    bool scriptRan_ = false;  // Execute has gone past the first statement
    std::vector<TParamValue> paramValues_;
    TPasswordCallback passwordCallback_ = nullptr;
    void* passwordData_ = nullptr;
    TQueryProgressCallback progressCallback_ = nullptr;
    void* progressData_ = nullptr;
    // Remote database only.
    TRemoteSqlDatabase* remoteDatabase_ = nullptr;
    TRemoteHooks remoteHooks_{*this};
    std::unique_ptr<TRemoteStatementRequests> remote_;
    TDataCursor* remoteResult_ = nullptr;
};

}  // namespace kelpar
