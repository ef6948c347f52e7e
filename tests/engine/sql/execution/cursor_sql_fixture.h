// Statements run by the executing runner over real tables that the engine
// makes in the fixture's folder.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "engine/core/support/core_fixture.h"
#include "engine/sql/execution/cursor_backend.h"
#include "engine/sql/execution/exec_test_support.h"

namespace kelpar::sqltest {

// The SQL database of a folder: table names in statements are its files.
class FolderFakeDatabase : public FakeDatabase {
public:
    explicit FolderFakeDatabase(std::string folder) : folder_(std::move(folder)) {}
    std::string Folder() const override { return folder_; }

private:
    std::string folder_;
};

class CursorSqlFixture : public kelpar::testing::CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        directory_ = OpenDirectory();
        database_ = std::make_unique<FolderFakeDatabase>(Folder());
        backend_ = std::make_unique<TCursorBackend>(*session_, *directory_);
        runner_ = std::make_unique<TExecutingRunner>(*backend_);
    }
    void TearDown() override {
        statement_.reset();
        runner_.reset();
        backend_.reset();
        session_->CloseDataDirectory(directory_);
        CoreFixture::TearDown();
    }

    TDataDirectory* directory_ = nullptr;
    std::unique_ptr<FolderFakeDatabase> database_;
    std::unique_ptr<TCursorBackend> backend_;
    std::unique_ptr<TExecutingRunner> runner_;
    std::unique_ptr<TQueryStatement> statement_;
};

}  // namespace kelpar::sqltest
