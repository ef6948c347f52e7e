#include "engine/sql/statement/query_statement.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/sql/grammar/grammar_support.h"

namespace kelpar {

namespace {

[[noreturn]] void RaiseStatementError(const std::string& message) {
    RaiseEngineError(KELPAR_SQLPARSE, {}, {}, {}, {}, {}, {}, message);
}

// A value larger than this cannot be held by a parameter node.
constexpr size_t kMaxParamValueSize = INT32_MAX / 2;

void ApplyParamValue(TExpToken* marker, const TParamValue& value) {
    if (value.Bytes.size() > kMaxParamValueSize) RaiseStatementError("Parameter value is too large");
    const int32_t size = static_cast<int32_t>(value.Bytes.size());
    marker->DataType = value.DataType;
    marker->SubType = value.SubType;
    marker->Scale = value.Scale;
    marker->IsNull = value.IsNull;
    marker->SetDataSize(size);
    // Room for a terminator behind the value, so that a string without one
    // still ends inside the buffer.
    marker->SetCapacity(size + 1);
    if (size > 0) std::memcpy(marker->Value.data(), value.Bytes.data(), value.Bytes.size());
    std::fill(marker->Value.begin() + size, marker->Value.end(), 0);
}

}  // namespace

TQueryStatement::TQueryStatement(TSqlDatabase& directory, TQueryRunner* runner) try
    : Directory(directory), runner_(runner ? runner : &ParseOnlyRunner()) {
    parser_ = std::make_unique<TExpressionParser>(this);
    NewQueryList();
    remoteDatabase_ = Directory.Remote();
    if (remoteDatabase_) {
        remote_ = std::make_unique<TRemoteStatementRequests>(remoteDatabase_->Link(), remoteHooks_);
        remote_->Create(remoteDatabase_->DirectoryHandle());
    }
    Directory.RegisterStatement(this);
} catch (...) {
    // Members made so far are gone by now; what ran out of memory leaves
    // as the engine error it is.
    LeaveFailedCall();
}

TQueryStatement::~TQueryStatement() {
    if (remote_) {
        // Freeing the statement frees its result cursor on the server; the
        // client's side of that cursor is then closed without a request.
        remote_->Free();
        CloseRemoteResult();
    }
    FreeQueries();
    ParamMarkers.clear();
    parser_.reset();
    Directory.UnregisterStatement(this);
}

void TQueryStatement::SetPasswordCallback(void* data, TPasswordCallback callback) {
    passwordData_ = data;
    passwordCallback_ = callback;
}

void TQueryStatement::SetQueryProgressCallback(void* data, TQueryProgressCallback callback) {
    progressData_ = data;
    progressCallback_ = callback;
}

uint8_t TQueryStatement::DoPassword() {
    return passwordCallback_ ? passwordCallback_(passwordData_, *this) : 0;
}

bool TQueryStatement::DoQueryProgress(uint16_t percent) {
    uint8_t abort = 0;
    if (progressCallback_) progressCallback_(progressData_, *this, percent, abort);
    return abort != 0;
}

TDataQuery* TQueryStatement::AddQuery() {
    Queries.push_back(std::make_unique<TDataQuery>(this));
    return Queries.back().get();
}

void TQueryStatement::AddParameterMarker(TExpToken* marker) { ParamMarkers.push_back(marker); }

TSubSelectQuery* TQueryStatement::ParseSubSelect(TExpressionParser&) {
    TDataQuery* query = AddQuery();
    query->RequestLive = true;
    query->Parse(true, kUnionNone);
    return query;
}

void TQueryStatement::NewQueryList() {
    MasterQuery = AddQuery();
}

void TQueryStatement::FreeQueries() noexcept {
    // Last to first: a query's UNION member and sub-selects come after it,
    // and their results close before the results that use them.
    while (!Queries.empty()) Queries.pop_back();
    MasterQuery = nullptr;
}

void TQueryStatement::StartText() {
    TExpressionParser& p = *parser_;
    p.ErrorCode = KELPAR_SQLPARSE;
    p.ErrorTable.clear();
    p.ErrorDatabase.clear();
    p.ContextText = sqlgrammar::kStatementContext;
    p.SetText(text_);
    p.NextToken();
}

void TQueryStatement::ParseMaster() {
    ParamMarkers.clear();
    try {
        MasterQuery->Parse(false, kUnionNone);
    } catch (...) {
        // The markers' trees went back to the pool with the error.
        ParamMarkers.clear();
        throw;
    }
}

// The later statements of a script run after the caller's parameter values
// were handed to the first: a marker there would never receive one.
void TQueryStatement::RefuseLaterMarkers() const {
    const TExpressionParser& p = *parser_;
    if (p.TokenIs(TScanTokenKind::EndOfText)) return;
    TExpressionParser scanner(nullptr);
    scanner.ErrorCode = KELPAR_SQLPARSE;
    scanner.ContextText = sqlgrammar::kStatementContext;
    scanner.SetText(text_.substr(std::min(p.TokenStart(), text_.size())));
    while (scanner.NextToken() != TScanTokenKind::EndOfText) {
        if (scanner.TokenIs('?'))
            scanner.RaiseParseError("Parameters are only allowed in the first statement of an SQL script");
    }
}

void TQueryStatement::BindQueries() {
    TDataQuery& master = *MasterQuery;
    StatementKind = master.StatementKind;
    if (master.StatementKind == TStatementKind::Select) {
        master.RequestLive = RequestLive;
        master.MaxRowCount = MaxRowCount;
    } else {
        master.RequestLive = true;
        master.MaxRowCount = -1;
    }
    // TOP n limits a result as the row limit does, whichever is smaller.
    for (const auto& query : Queries) {
        if (query->StatementKind == TStatementKind::Select) query->MaxRowCount = query->RowLimit();
    }
    // Sub-selects and UNION members are bound before the queries using them.
    for (size_t i = Queries.size(); i-- > 0;) Queries[i]->Bind();
    for (const auto& query : Queries) {
        if (query->UnionMember) runner_->HandUnionResult(*query, *query->UnionMember);
    }
    Live = master.Live;
    OwnCursor = master.OwnCursor;
}

void TQueryStatement::CloseRemoteResult() noexcept {
    if (remoteResult_) remoteDatabase_->CloseRemoteResult(remoteResult_);
    remoteResult_ = nullptr;
}

void TQueryStatement::RemotePrepare(const std::string& text) {
    const TRemoteStatementStatus& status = remote_->Prepare(text, RequestLive, MaxRowCount);
    StatementKind = static_cast<TStatementKind>(status.StatementKind);
    Live = status.Live;
    OwnCursor = status.OwnCursor;
    prepared_ = true;
}

void TQueryStatement::RemoteExecute(TDataCursor*& cursor, bool progressWanted) {
    CloseRemoteResult();
    double time = 0;
    int32_t rows = 0;
    try {
        // The result's description is read inside the exchange, so one that
        // does not decode is taken as the broken reply it is.
        remote_->Execute(progressWanted, time, rows, [&](TReplyMessage& reply) {
            // A status callback during the execution may have changed the kind.
            const TRemoteStatementStatus& status = remote_->Status();
            StatementKind = static_cast<TStatementKind>(status.StatementKind);
            Live = status.Live;
            OwnCursor = status.OwnCursor;
            if (StatementKind == TStatementKind::Select) remoteResult_ = remoteDatabase_->OpenRemoteResult(reply, Live);
        });
    } catch (...) {
        // A result read from a reply the link then threw out is not one.
        CloseRemoteResult();
        throw;
    }
    ExecutionTime = time;
    RowsAffected = rows;
    cursor = remoteResult_;
}

void TQueryStatement::Prepare(const std::string& text) try {
    if (remote_) {
        prepared_ = false;
        text_ = text;
        RemotePrepare(text);
        return;
    }
    prepared_ = false;
    scriptRan_ = false;
    paramValues_.clear();
    ParamMarkers.clear();
    FreeQueries();
    NewQueryList();
    text_ = text;
    try {
        StartText();
        ParseMaster();
        RefuseLaterMarkers();
        BindQueries();
    } catch (...) {
        ParamMarkers.clear();
        throw;
    }
    prepared_ = true;
} catch (...) {
    // The statement's own work (parsing, binding, results) runs out of
    // memory as the engine error it is.
    LeaveFailedCall();
}

uint16_t TQueryStatement::SetParams(uint16_t count, const uint8_t* const* descriptors,
                                    std::span<const uint8_t> buffer,
                                    std::span<const std::span<const uint8_t>> blobs) try {
    if (count > kMaxParamCount)
        RaiseStatementError("More than " + std::to_string(kMaxParamCount) + " parameters");
    if (count > 0 && !descriptors) RaiseStatementError("Invalid parameter descriptor");
    if (remote_) return remote_->SetParams(count, descriptors, buffer, blobs);
    for (size_t i = 0; i < count; ++i) {
        if (i >= ParamMarkers.size()) RaiseStatementError("Internal parameter error");
        if (!descriptors || !descriptors[i]) RaiseStatementError("Invalid parameter descriptor");
        const TParamValue value = ReadParamValue(DecodeParamDesc(descriptors[i]), i, buffer, blobs);
        ApplyParamValue(ParamMarkers[i], value);
        if (paramValues_.size() <= i) paramValues_.resize(i + 1);
        paramValues_[i] = value;
    }
    return 0;
} catch (...) {
    LeaveFailedCall();
}

void TQueryStatement::ApplyParamValues() {
    const size_t n = std::min(paramValues_.size(), ParamMarkers.size());
    for (size_t i = 0; i < n; ++i) ApplyParamValue(ParamMarkers[i], paramValues_[i]);
}

void TQueryStatement::ExecuteQueries(TDataCursor*& cursor, bool progressWanted) {
    for (size_t i = Queries.size(); i-- > 1;) {
        TDataCursor* discarded = nullptr;
        runner_->Execute(*Queries[i], discarded, progressWanted);
    }
    cursor = nullptr;
    runner_->Execute(*MasterQuery, cursor, progressWanted);
    ExecutionTime = MasterQuery->ExecutionTime;
    RowsAffected = MasterQuery->RowsAffected;
}

void TQueryStatement::Execute(TDataCursor*& cursor, bool progressWanted) try {
    cursor = nullptr;
    if (!prepared_) RaiseStatementError("The SQL statement has not been prepared");
    if (remote_) {
        RemoteExecute(cursor, progressWanted);
        return;
    }
    if (scriptRan_) {
        // The queries held are the script's last statement: start again at
        // the first, with the parameter values it was given.
        FreeQueries();
        NewQueryList();
        StartText();
        ParseMaster();
        BindQueries();
        ApplyParamValues();
    }
    ExecuteQueries(cursor, progressWanted);
    double totalTime = ExecutionTime;
    int64_t totalRows = RowsAffected;
    while (!parser_->TokenIs(TScanTokenKind::EndOfText)) {
        scriptRan_ = true;
        cursor = nullptr;
        FreeQueries();
        ParamMarkers.clear();
        NewQueryList();
        ParseMaster();
        if (!ParamMarkers.empty()) {
            ParamMarkers.clear();
            RaiseStatementError("Parameters are only allowed in the first statement of an SQL script");
        }
        BindQueries();
        ExecuteQueries(cursor, progressWanted);
        totalTime += ExecutionTime;
        totalRows += RowsAffected;
    }
    ExecutionTime = totalTime;
    RowsAffected = static_cast<int32_t>(std::clamp<int64_t>(totalRows, INT32_MIN, INT32_MAX));
} catch (...) {
    // The statement's own work (parsing, binding, results) runs out of
    // memory as the engine error it is.
    LeaveFailedCall();
}

}  // namespace kelpar
