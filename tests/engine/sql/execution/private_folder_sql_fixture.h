// Statements over real tables with the session's private folder in the
// fixture's folder ("work"), and the engine restarted as a fresh reader or
// started anew in a child sees the files.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "engine/sql/execution/cursor_sql_fixture.h"

namespace kelpar::sqltest {

class PrivateFolderSqlFixture : public CursorSqlFixture {
protected:
    void SetUp() override {
        CursorSqlFixture::SetUp();
        work_ = Folder() + "work";
        std::filesystem::create_directory(work_);
        session_->SetPrivateDir(work_);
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
