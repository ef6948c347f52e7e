// TKELPARQuery: an SQL text run through one engine statement on the
// database of its DatabaseName; the result cursor of a SELECT is shown as
// the dataset.
//
//   TKELPARQuery query;
//   query.SetDatabaseName("/data/books/");
//   query.SetSQL("SELECT Title FROM books WHERE Year > :year");
//   query.ParamByName("year").SetAsInteger(1900);
//   query.Open();          // prepares, sets the parameters, executes
//   query.Close();         // frees the result and the statement
//   query.SetSQL("DELETE FROM books WHERE Year < 1800");
//   query.ExecSQL();       // a statement that gives no result
//
// The SQL text is a string list; each change of it disconnects the query
// and, unless the text is a script (several statements), rebuilds Params
// from the ":name" markers outside quoted text, keeping the values of
// names still used, and hands the engine the text with "?" markers.
//
// Opening prepares a new statement, fills the engine's parameter block,
// executes and takes the statement's result cursor, which the statement
// owns; closing frees the statement. A text whose last statement is not a
// SELECT runs and then fails to open with "Error creating table handle.".
//
// On a database of a remote session the statement runs on the server; the
// dataset then scrolls (and, for a live result, edits) the server's result
// cursor.
//
// With a DataSource, parameters not bound by the program take the values of
// the master's same-named fields, and the query is run again whenever the
// master's record changes or it opens or closes (not while it edits a key).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/framework/data_source.h"
#include "components/framework/params.h"
#include "components/framework/strings.h"
#include "components/table/kelpar_db_dataset.h"

namespace kelpar {

class TDirectoryStatement;
class TKELPARQuery;
class TQueryStatement;

inline constexpr const char* SNoSQLStatement = "No SQL statement available";
inline constexpr const char* SQueryCircularLinks = "Circular data links are not allowed.";
inline constexpr const char* kQueryEngineVersion = "3.03";

using TQueryProgressEvent = std::function<void(TComponent* sender, uint16_t percentDone, bool& abortQuery)>;
using TQueryProgressNotify = std::function<void(TComponent* sender, uint16_t percent)>;

// The query's link to its master data source.
class TKELPARQueryDataLink : public TDetailDataLink {
public:
    explicit TKELPARQueryDataLink(TKELPARQuery& query) : query_(query) {}
    TDataSet* GetDetailDataSet() override;

protected:
    void ActiveChanged() override;
    void CheckBrowseMode() override;
    void RecordChanged(TField* field) override;

private:
    TKELPARQuery& query_;
};

class TKELPARQuery : public TKELPARDBDataSet {
public:
    explicit TKELPARQuery(TComponent* owner = nullptr);
    ~TKELPARQuery() override;

    std::string EngineVersion() const { return kQueryEngineVersion; }

    // ---- The SQL text ----
    TStringList& SQL() { return sql_; }
    const TStringList& SQL() const { return sql_; }
    // Replaces the text when it differs (case-sensitively): disconnects,
    // then assigns the lines in one change.
    void SetQuery(const std::vector<std::string>& lines);
    void SetSQL(const std::string& text);
    // The text handed to the engine: "?" markers for the parameters, or the
    // SQL text unchanged for a script.
    const std::string& Text() const { return text_; }
    // Several statements: a ";" outside quoted text followed by anything
    // but spaces and line breaks.
    bool IsScript() const;

    // ---- Parameters ----
    TParams& Params() { return params_; }
    // Takes the values of the same-named parameters of `value`.
    void SetParamsList(const TParams& value) { params_.AssignValues(value); }
    TParam& ParamByName(const std::string& name) { return params_.ParamByName(name); }
    int ParamCount() const { return params_.Count(); }
    bool ParamCheck() const { return param_check_; }
    void SetParamCheck(bool value) { param_check_ = value; }

    // ---- Master ----
    TDataSource* DataSource() const { return data_link_->DataSource(); }
    // "Circular data links are not allowed." when the query already feeds
    // `value`.
    void SetDataSource(TDataSource* value);
    TDataSource* GetDataSource() override { return data_link_->DataSource(); }
    TKELPARQueryDataLink& DataLink() { return *data_link_; }

    // ---- Options ----
    bool RequestLive() const { return request_live_; }
    void SetRequestLive(bool value) { request_live_ = value; }
    int32_t MaxRowCount() const { return max_row_count_; }
    // Takes effect when the statement is next prepared.
    void SetMaxRowCount(int32_t value);
    bool ReadOnly() const { return read_only_; }
    void SetReadOnly(bool value);

    // ---- Preparing and running ----
    bool Prepared() const { return prepared_; }
    void SetPrepared(bool value);
    // Prepares and keeps the statement (and the database) until UnPrepare.
    void Prepare();
    void UnPrepare();
    // Runs the text as it is, without opening the dataset.
    void ExecSQL();
    // The engine statement; nullptr while unprepared.
    TQueryStatement* Statement() const;

    int32_t RowsAffected() const { return rows_affected_; }
    double ExecutionTime() const { return execution_time_; }

    // A form's opaque "Data" block; dropped whenever the text changes.
    const std::vector<uint8_t>& SQLBinary() const { return sql_binary_; }
    void SetSQLBinary(std::vector<uint8_t> value) { sql_binary_ = std::move(value); }

    TQueryProgressEvent OnQueryProgress;
    // Kept for forms; no operation fires it.
    TQueryProgressNotify OnSaveProgress;

    void Disconnect() override;
    void SetDBFlag(int flag, bool value) override;

    // Runs the query again for its master (the data link calls it).
    void RefreshParams();

protected:
    TDataCursor* CreateHandle() override;
    bool GetCanModify() override;
    // A calculated column of a live result is computed by the cursor from
    // the record: its field is read-only, so that writing it raises instead
    // of being dropped.
    void InternalInitFieldDefs() override;

private:
    void QueryChanged();
    void PrepareStatement(const std::string& text);
    void FreeStatement() noexcept;
    void SetParamsFromCursor();
    TDataCursor* GetQueryCursor();
    static uint8_t PasswordCallback(void* data, TQueryStatement& statement);
    static void QueryProgressCallback(void* data, TQueryStatement& statement, uint16_t percent, uint8_t& abort);

    TStringList sql_;
    TParams params_;
    std::unique_ptr<TKELPARQueryDataLink> data_link_;
    std::unique_ptr<TDirectoryStatement> statement_;
    std::string text_;
    std::vector<uint8_t> sql_binary_;
    bool prepared_ = false;
    bool request_live_ = false;
    bool param_check_ = true;
    bool read_only_ = false;
    int32_t max_row_count_ = -1;
    int32_t rows_affected_ = 0;
    double execution_time_ = 0;
};

}  // namespace kelpar
