// The SQL benchmarks' two sides: this engine's statements on a plain local
// folder (every right granted) and SQLite's on a database file beside it,
// both in a scratch folder of their own that goes with them.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/data_session.h"
#include "engine/core/session/engine_state.h"
#include "engine/sql/execution/cursor_backend.h"
#include "engine/sql/statement/query_statement.h"

namespace kelpar::bench {

class BenchDatabase : public TSqlDatabase {
public:
    explicit BenchDatabase(std::string folder) : folder_(std::move(folder)) {}
    void RegisterStatement(TQueryStatement*) override {}
    void UnregisterStatement(TQueryStatement*) noexcept override {}
    bool IsServerMode() const override { return false; }
    std::string DatabaseName() const override { return "bench"; }
    std::string Folder() const override { return folder_; }
    void CheckRights(TSqlRight) override {}
    int ProgressSteps() const override { return 0; }

private:
    std::string folder_;
};

class SqlBenchSides {
public:
    // `name` names the scratch folder and this engine's database; the
    // pragmas are run on SQLite's connection first. With `own_engine` the
    // engine is started here and stopped at the end.
    SqlBenchSides(const std::string& name, const std::string& sqlite_pragmas, bool own_engine)
        : own_engine_(own_engine) {
        static int serial = 0;
        folder_ = (std::filesystem::temp_directory_path() /
                   ("kelpar-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial)))
                      .string();
        std::filesystem::create_directories(folder_ + "/k");
        if (own_engine_) StartEngine();
        directory_ = GetCurrentSession()->OpenDataDirectory(name, folder_ + "/k");
        database_ = std::make_unique<BenchDatabase>(directory_->Path());
        backend_ = std::make_unique<TCursorBackend>(*GetCurrentSession(), *directory_);
        runner_ = std::make_unique<TExecutingRunner>(*backend_);
        sqlite3_open((folder_ + "/sqlite.db").c_str(), &db_);
        RunTheirs(sqlite_pragmas);
    }
    ~SqlBenchSides() {
        sqlite3_close(db_);
        runner_.reset();
        backend_.reset();
        GetCurrentSession()->CloseDataDirectory(directory_);
        if (own_engine_) StopEngine();
        std::filesystem::remove_all(folder_);
    }
    SqlBenchSides(const SqlBenchSides&) = delete;
    SqlBenchSides& operator=(const SqlBenchSides&) = delete;

    TDataDirectory& Directory() { return *directory_; }

    // Runs one statement of this engine's; each row of a result is handed to
    // `row` with its cursor's field descriptors.
    void RunOurs(const std::string& sql,
                 const std::function<void(const std::vector<TFieldDesc>&, const uint8_t*)>& row = {}) {
        TQueryStatement statement(*database_, runner_.get());
        statement.Prepare(sql);
        TDataCursor* cursor = nullptr;
        statement.Execute(cursor, false);
        if (!row || cursor == nullptr) return;
        record_.resize(cursor->RecordSize());
        cursor->SetToBegin();
        while (cursor->GetNextRecord(record_.data()) == 0) row(cursor->FieldDescs(), record_.data());
    }
    // Runs SQLite statements; with `row`, one statement whose rows are handed
    // to it.
    void RunTheirs(const std::string& sql, const std::function<void(sqlite3_stmt*)>& row = {}) {
        if (!row) {
            char* error = nullptr;
            if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
                std::string message = error ? error : "?";
                sqlite3_free(error);
                throw std::runtime_error("SQLite: " + message + " in " + sql);
            }
            return;
        }
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db_) + " in " + sql);
        int rc = 0;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
        sqlite3_finalize(statement);
        if (rc != SQLITE_DONE) throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db_) + " in " + sql);
    }

protected:
    std::unique_ptr<BenchDatabase> database_;
    std::unique_ptr<TExecutingRunner> runner_;
    sqlite3* db_ = nullptr;
    std::vector<uint8_t> record_;

private:
    bool own_engine_;
    std::string folder_;
    TDataDirectory* directory_ = nullptr;
    std::unique_ptr<TCursorBackend> backend_;
};

}  // namespace kelpar::bench
