/*
 * Runs an SQL text as a dataset. Changes to the string list rebuild the engine text and the
 * parameter list, preparing creates one directory statement on the open database, and opening or
 * ExecSQL fills its parameters and executes it. The prepared flag of the database dataset ties the
 * statement's life to the database: clearing the last flag frees the statement. A master data link
 * reruns the query when the master moves, opens or closes, and unbound parameters take the
 * master's field values.
 */
#include "components/query/kelpar_query.h"

#include "components/dataset/engine_error_text.h"
#include "components/framework/db_errors.h"
#include "components/query/directory_statement.h"
#include "components/query/query_params.h"
#include "components/session/kelpar_session.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/sql/statement/query_statement.h"

namespace kelpar {

// ---- The master link ----

TDataSet* TKELPARQueryDataLink::GetDetailDataSet() { return &query_; }

void TKELPARQueryDataLink::ActiveChanged() {
    if (query_.Active()) query_.RefreshParams();
}

void TKELPARQueryDataLink::CheckBrowseMode() {
    if (query_.Active()) query_.CheckBrowseMode();
}

void TKELPARQueryDataLink::RecordChanged(TField* field) {
    // Only a whole-record change (a move) brings new parameter values; a
    // field being edited in the master does not.
    if (field == nullptr && query_.Active()) query_.RefreshParams();
}

// ---- Construction ----

TKELPARQuery::TKELPARQuery(TComponent* owner)
    : TKELPARDBDataSet(owner), data_link_(std::make_unique<TKELPARQueryDataLink>(*this)) {
    // Every change to the list reaches QueryChanged; SetQuery wraps its assignment in
    // BeginUpdate/EndUpdate so the lines arrive as one change.
    sql_.OnChange = [this] { QueryChanged(); };
}

TKELPARQuery::~TKELPARQuery() {
    BeginDestroy();
    try {
        // Closing and unpreparing may raise; the error is swallowed so the statement is still
        // freed and the master link still cut.
        Disconnect();
    } catch (...) {
        // A destructor cannot report; the statement is freed below anyway.
    }
    FreeStatement();
    data_link_->SetDataSource(nullptr);
}

// ---- The SQL text ----

void TKELPARQuery::SetQuery(const std::vector<std::string>& lines) try {
    TStringList next;
    next.Assign(lines);
    // Identical text, compared after joining the lines, leaves an open query and its parameters
    // untouched.
    if (next.Text() == sql_.Text()) return;
    Disconnect();
    sql_.BeginUpdate();
    try {
        sql_.Assign(lines);
    } catch (...) {
        // The update is ended before the error goes on, so the list is not left inside an update.
        sql_.EndUpdate();
        throw;
    }
    sql_.EndUpdate();
} catch (...) {
    RaiseFailedCall();
}

void TKELPARQuery::SetSQL(const std::string& text) try {
    TStringList lines;
    lines.SetText(text);
    SetQuery(lines.Lines());
} catch (...) {
    RaiseFailedCall();
}

bool TKELPARQuery::IsScript() const { return IsScriptText(sql_.Text()); }

void TKELPARQuery::QueryChanged() {
    const std::string sql = sql_.Text();
    if (Loading()) {
        // The parameters come with the form; only the engine's text is made.
        text_ = IsScript() ? sql : params_.ParseSQL(sql, false);
        return;
    }
    Disconnect();
    // The form's binary block belongs to the old text and is dropped with it.
    sql_binary_.clear();
    if ((param_check_ || Designing()) && !IsScript()) {
        TParams list;
        // Parsing into a fresh list and copying values back keeps the value of each name the new
        // text still uses: with parameters a and b and a new text using :b and :c, b keeps its
        // value, c is new and a is gone.
        text_ = list.ParseSQL(sql, true);
        list.AssignValues(params_);
        params_.Clear();
        params_.Assign(list);
    } else {
        text_ = sql;
        // A script's names are not parsed, so it has no parameters: those
        // of an earlier text would be handed to markers it does not have.
        if (param_check_ || Designing()) params_.Clear();
    }
    DataEvent(dePropertyChange, 0);
}

// ---- Master and options ----

void TKELPARQuery::SetDataSource(TDataSource* value) {
    // Checked before linking, so a query that already feeds `value` never becomes its detail.
    if (value != nullptr && IsLinkedTo(value)) DatabaseError(SQueryCircularLinks, this);
    data_link_->SetDataSource(value);
}

void TKELPARQuery::SetMaxRowCount(int32_t value) {
    if (value == max_row_count_) return;
    max_row_count_ = value;
    // A prepared statement gets the new value at once; PrepareStatement copies it into any later
    // one.
    if (statement_) statement_->Statement().MaxRowCount = value;
}

void TKELPARQuery::SetReadOnly(bool value) {
    if (value == read_only_) return;
    CheckInactive();
    read_only_ = value;
}

bool TKELPARQuery::GetCanModify() { return TKELPARDBDataSet::GetCanModify() && !read_only_; }

void TKELPARQuery::InternalInitFieldDefs() {
    TKELPARDBDataSet::InternalInitFieldDefs();
    TDataCursor* cursor = Handle();
    if (cursor == nullptr || !cursor->HasComputed()) return;
    for (int i = 0; i < FieldDefs().Count(); ++i) {
        TFieldDef& def = FieldDefs()[i];
        // FieldNo is range-checked against the cursor before its descriptor is read; only computed
        // columns are marked.
        if (def.FieldNo >= 1 && def.FieldNo <= cursor->FieldCount() && cursor->GetFieldDesc(def.FieldNo).Computed != 0)
            def.ReadOnly = true;
    }
}

TQueryStatement* TKELPARQuery::Statement() const { return statement_ ? &statement_->Statement() : nullptr; }

// ---- Preparing ----

void TKELPARQuery::Disconnect() {
    Close();
    UnPrepare();
}

void TKELPARQuery::UnPrepare() try {
    SetPrepared(false);
    SetDBFlag(kDBFlagPrepared, false);
} catch (...) {
    RaiseFailedCall();
}

void TKELPARQuery::Prepare() try {
    CheckInactive();
    // The flag is set before preparing so the database stays held, and it is cleared again if
    // preparing fails.
    SetDBFlag(kDBFlagPrepared, true);
    try {
        SetPrepared(true);
    } catch (...) {
        SetDBFlag(kDBFlagPrepared, false);
        throw;
    }
} catch (...) {
    RaiseFailedCall();
}

void TKELPARQuery::SetDBFlag(int flag, bool value) {
    // The statement works on the database, so it goes before the last
    // reason to hold the database does: a query is unprepared, and its
    // statement freed, whenever it closes without an explicit Prepare.
    if (!value && HasDBFlag(flag) && (DBFlags() & ~(1u << flag)) == 0) {
        // The mask test is true only when `flag` is the one set bit: with just the prepared flag
        // set and being cleared, the statement is freed; with another flag also set, it stays.
        FreeStatement();
        prepared_ = false;
    }
    TKELPARDBDataSet::SetDBFlag(flag, value);
}

void TKELPARQuery::SetPrepared(bool value) try {
    CheckInactive();
    if (value == prepared_) return;
    if (value) {
        // A text of fewer than two characters, such as an empty one, is refused as no statement.
        if (text_.size() < 2) DatabaseError(SNoSQLStatement, this);
        PrepareStatement(text_);
    } else {
        FreeStatement();
    }
    // prepared_ changes only after the work succeeded, so a failed prepare leaves it false.
    prepared_ = value;
} catch (...) {
    RaiseFailedCall();
}

void TKELPARQuery::PrepareStatement(const std::string& text) {
    TDataDirectory* directory = DBHandle();
    if (directory == nullptr) DatabaseError(SNoSQLStatement, this);
    statement_ = std::make_unique<TDirectoryStatement>(*directory);
    TQueryStatement& statement = statement_->Statement();
    statement.RequestLive = request_live_;
    statement.MaxRowCount = max_row_count_;
    try {
        statement.SetPasswordCallback(DBSession(), &TKELPARQuery::PasswordCallback);
        statement.Prepare(text);
    } catch (...) {
        // A statement whose Prepare failed is not kept, so Statement() stays nullptr.
        statement_.reset();
        throw;
    }
}

void TKELPARQuery::FreeStatement() noexcept { statement_.reset(); }

uint8_t TKELPARQuery::PasswordCallback(void* data, TQueryStatement&) {
    // Without session data the callback answers 0.
    if (data == nullptr) return 0;
    return TKELPARSession::SessionPasswordCallback(data) ? 1 : 0;
}

void TKELPARQuery::QueryProgressCallback(void* data, TQueryStatement&, uint16_t percent, uint8_t& abort) {
    auto* query = static_cast<TKELPARQuery*>(data);
    if (!query->OnQueryProgress) return;
    // The engine's abort byte goes to the handler as a bool, and the handler's choice comes back
    // as 0 or 1.
    bool stop = abort != 0;
    query->OnQueryProgress(query, percent, stop);
    abort = stop ? 1 : 0;
}

// ---- Running ----

TDataCursor* TKELPARQuery::CreateHandle() {
    if (sql_.Count() == 0) DatabaseError(SNoSQLStatement, this);
    SetPrepared(true);
    // Parameter values are copied from the master after preparing and before executing.
    if (DataSource() != nullptr) SetParamsFromCursor();
    return GetQueryCursor();
}

void TKELPARQuery::SetParamsFromCursor() {
    TDataSet* master = DataSource() != nullptr ? DataSource()->DataSet() : nullptr;
    if (master == nullptr) return;
    master->FieldDefs().Update();
    for (int i = 0; i < params_.Count(); ++i) {
        TParam& param = params_[i];
        // Parameters the program bound keep their values; the others take the master's field and
        // are marked unbound again, so the next master record replaces them.
        if (param.Bound) continue;
        param.AssignField(*master->FieldByName(param.Name));
        param.Bound = false;
    }
}

TDataCursor* TKELPARQuery::GetQueryCursor() {
    TQueryStatement& statement = statement_->Statement();
    // An empty list hands the engine no parameter block.
    if (params_.Count() > 0) SetQueryParams(statement, params_);
    statement.SetQueryProgressCallback(this, &TKELPARQuery::QueryProgressCallback);
    TDataCursor* cursor = nullptr;
    // What of a failed change stands is in the engine's text.
    WithEngineText([&] { statement.Execute(cursor, static_cast<bool>(OnQueryProgress)); });
    rows_affected_ = statement.RowsAffected;
    execution_time_ = statement.ExecutionTime;
    // The statement owns the result cursor; the dataset never frees it.
    return cursor;
}

void TKELPARQuery::ExecSQL() try {
    CheckInactive();
    const bool was_prepared = prepared_;
    // The prepared flag holds the database and statement for the run, even when the query was not
    // prepared before.
    SetDBFlag(kDBFlagPrepared, true);
    try {
        if (sql_.Count() == 0) DatabaseError(SNoSQLStatement, this);
        SetPrepared(true);
        if (DataSource() != nullptr) SetParamsFromCursor();
        GetQueryCursor();
    } catch (...) {
        // Whether the run succeeds or fails, a query that was unprepared beforehand ends
        // unprepared, which frees the statement.
        if (!was_prepared) UnPrepare();
        throw;
    }
    // A SELECT's result goes with its statement.
    if (!was_prepared) UnPrepare();
} catch (...) {
    RaiseFailedCall();
}

void TKELPARQuery::RefreshParams() try {
    DisableControls();
    try {
        TDataSet* master = DataSource() != nullptr ? DataSource()->DataSet() : nullptr;
        // A closed master, or one in dsSetKey, leaves the query as it is; otherwise Close then
        // Open reruns it with the master's current values.
        if (master != nullptr && master->Active() && master->State() != dsSetKey) {
            Close();
            Open();
        }
    } catch (...) {
        // Controls are enabled again on failure too, so DisableControls and EnableControls stay
        // paired.
        EnableControls();
        throw;
    }
    EnableControls();
} catch (...) {
    RaiseFailedCall();
}

}  // namespace kelpar
