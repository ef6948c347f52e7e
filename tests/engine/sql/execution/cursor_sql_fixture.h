// Statements run by the executing runner over real tables that the engine
// makes in the fixture's folder.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/support/core_fixture.h"
#include "engine/sql/execution/cursor_backend.h"
#include "engine/sql/execution/exec_test_support.h"
#include "support/table_check.h"

namespace kelpar::sqltest {

// The SQL database of a folder: table names in statements are its files.
class FolderFakeDatabase : public FakeDatabase {
public:
    explicit FolderFakeDatabase(std::string folder) : folder_(std::move(folder)) {}
    // Table names in a statement are looked up as files of this folder; the fixture passes its own
    // Folder(), where its tables are made.
    std::string Folder() const override { return folder_; }

private:
    std::string folder_;
};

class CursorSqlFixture : public kelpar::testing::CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        // The order matters: the backend is built over the session and this directory, and the
        // runner over the backend, so each is made after what it holds.
        directory_ = OpenDirectory();
        database_ = std::make_unique<FolderFakeDatabase>(Folder());
        backend_ = std::make_unique<TCursorBackend>(*session_, *directory_);
        runner_ = std::make_unique<TExecutingRunner>(*backend_);
    }
    // Every table a test leaves behind must pass the three-file check.
    void TearDown() override {
        // Teardown frees in the reverse order of SetUp, starting with the statement made over the
        // runner, so nothing is freed while an object built over it still exists; the directory is
        // closed last.
        statement_.reset();
        runner_.reset();
        backend_.reset();
        session_->CloseDataDirectory(directory_);
        // The table check runs only after the directory has been closed.
        EXPECT_TRUE(kelpar::testing::FolderTablesSound(Folder()));
        CoreFixture::TearDown();
    }

    // Each row of a table of books as "title/pages".
    static std::set<std::string> BookRows(TDataDirectory& directory, const std::string& table) {
        TDataCursor c(directory);
        c.SetTableName(table);
        c.OpenCursor();
        // A set keeps one entry per distinct row, so two identical 'Emma', 300 rows give a single
        // 'Emma/300'.
        std::set<std::string> out;
        std::vector<uint8_t> image(c.RecordSize());
        c.SetToBegin();
        while (c.GetNextRecord(image.data()) == 0) {
            uint8_t title[16] = {};
            uint8_t pages[2] = {};
            bool blank = true;
            c.GetField(1, image.data(), title, blank);
            c.GetField(2, image.data(), pages, blank);
            // Pages is read as two bytes, low byte first: bytes 0x2C, 0x01 give 44 | 256 = 300.
            out.insert(std::string(reinterpret_cast<const char*>(title)) + "/" + std::to_string(pages[0] | (pages[1] << 8)));
        }
        c.CloseCursor(false);
        return out;
    }

    // Runs a statement that changes rows; its row count.
    int32_t Change(const std::string& sql) {
        statement_ = std::make_unique<TQueryStatement>(*database_, runner_.get());
        statement_->Prepare(sql);
        TDataCursor* cursor = nullptr;
        statement_->Execute(cursor, false);
        // RowsAffected is read before the statement is freed; if Execute raises, the reset below
        // is skipped and statement_ stays set until the next statement or TearDown.
        const int32_t rows = statement_->RowsAffected;
        statement_.reset();
        return rows;
    }
    RaisedError ChangeError(const std::string& sql) {
        // Raised runs Change and returns the error it raised, with its code and message.
        return Raised([&] { Change(sql); });
    }

    // The rows of a SELECT's result, each the visible values joined by "|".
    std::vector<std::string> Run(const std::string& sql, TQueryStatement::TQueryProgressCallback progress = nullptr,
             void* data = nullptr) {
        statement_ = std::make_unique<TQueryStatement>(*database_, runner_.get());
        statement_->Prepare(sql);
        if (progress) statement_->SetQueryProgressCallback(data, progress);
        TDataCursor* cursor = nullptr;
        // The second argument is true only when a progress callback was given.
        statement_->Execute(cursor, progress != nullptr);
        std::vector<std::string> rows;
        // The result is looked up in the runner by the statement's master query; unlike Change,
        // statement_ stays alive after Run returns.
        TResultTable* result = runner_->ResultOf(*statement_->MasterQuery);
        EXPECT_NE(result, nullptr);
        if (!result) return rows;
        result->ForEachRecord([&](const uint8_t* record) {
            std::string line;
            for (const TFieldDesc& f : result->Fields()) {
                // Hidden fields are skipped, so a grouped row reads like 'Emma|420|2'.
                if (f.Hidden) continue;
                line += (line.empty() ? "" : "|") + ValueText(f, record);
            }
            rows.push_back(line);
            return true;
        });
        return rows;
    }

    // Opened by SetUp and closed through the session in TearDown, not deleted.
    TDataDirectory* directory_ = nullptr;
    std::unique_ptr<FolderFakeDatabase> database_;
    std::unique_ptr<TCursorBackend> backend_;
    std::unique_ptr<TExecutingRunner> runner_;
    std::unique_ptr<TQueryStatement> statement_;
};

}  // namespace kelpar::sqltest
