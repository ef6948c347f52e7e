// Statements over real tables with the session's private folder in the
// fixture's folder ("work"), and the engine restarted as a fresh reader or
// started anew in a child sees the files; no restructure step hook is left
// behind by a test.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/restructure/restructure_files.h"
#include "engine/sql/execution/cursor_sql_fixture.h"

namespace kelpar::sqltest {

// Whether a failure's text says the change stands.
inline bool Saved(const std::string& text) { return text.starts_with("The change was saved"); }

class PrivateFolderSqlFixture : public CursorSqlFixture {
protected:
    void SetUp() override {
        CursorSqlFixture::SetUp();
        work_ = Folder() + "work";
        std::filesystem::create_directory(work_);
        session_->SetPrivateDir(work_);
    }
    void TearDown() override {
        SetRestructureStepHook(nullptr);
        CursorSqlFixture::TearDown();
    }

    // Forty books with long notes (every third one NULL) into table.
    void Fill(const std::string& table) {
        const char* titles[] = {"Emma", "Ulysses", "Walden", "Dracula", "Beloved"};
        for (int i = 0; i < 40; ++i) {
            const std::string note = i % 3 == 0 ? "NULL" : "'note " + std::to_string(i) + std::string(60 + i * 7, 'x') + "'";
            Change("INSERT INTO " + table + " VALUES ('" + titles[i % 5] + "', " + std::to_string((i * 37) % 500) +
                   ", " + note + ")");
        }
    }

    // This process's engine started anew, as a fresh reader sees the files.
    void Restart() {
        statement_.reset();
        runner_.reset();
        backend_.reset();
        session_->CloseDataDirectory(directory_);
        StopEngine();
        StartEngine();
        session_ = GetCurrentSession();
        session_->SetPrivateDir(work_);
        directory_ = OpenDirectory();
        backend_ = std::make_unique<TCursorBackend>(*session_, *directory_);
        runner_ = std::make_unique<TExecutingRunner>(*backend_);
    }

    // What a fresh reader finds under the name after a restart: "none", or
    // its rows (in the table's own order, or sorted), then the three-file
    // check's problems.
    std::vector<std::string> FreshRead(const std::string& name, bool sorted) {
        Restart();
        if (!std::filesystem::exists(Folder() + name + ".DAT")) return {"none"};
        std::vector<std::string> rows;
        try {
            rows = Run("SELECT * FROM " + name);
        } catch (const EKELPAREngineError& e) {
            return {"failed " + std::to_string(e.ErrorCode) + " " + e.ErrorText};
        }
        statement_.reset();
        if (sorted) std::sort(rows.begin(), rows.end());
        for (const std::string& problem : kelpar::testing::CheckTableFiles(Folder(), name)) {
            rows.push_back("check: " + problem);
        }
        return rows;
    }

    // The files of the folder other than the tables' own three.
    std::string OthersInFolder() {
        std::string left;
        for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
            const std::string file = entry.path().filename().string();
            if (entry.is_directory() || file.ends_with(".DAT") || file.ends_with(".IDX") || file.ends_with(".BLB")) {
                continue;
            }
            left += " " + file;
        }
        return left;
    }

    // A child with an engine of its own over this folder.
    TDataDirectory* ChildDirectory() {
        kelpar::testing::FreshEngine();
        TDataSession* session = GetCurrentSession();
        session->SetPrivateDir(work_);
        return session->OpenDataDirectory("Books", Folder());
    }

    std::string work_;
};

}  // namespace kelpar::sqltest
