// One SQL statement on an engine directory, with what it runs on: the
// directory as the statement's database (on a remote session, the server
// runs the statement), the execution backend over the
// directory's session and the runner over that backend. The statement is
// freed first (it hands its result and sources back to the runner), then
// the runner and the backend.
#pragma once

#include <memory>
#include <string>

#include "engine/sql/execution/cursor_backend.h"
#include "engine/sql/execution/executing_runner.h"
#include "engine/sql/remote/remote_sql_directory.h"
#include "engine/sql/statement/query_statement.h"
#include "engine/sql/statement/sql_database.h"

namespace kelpar {

class TDataDirectory;

// The statement's view of an opened engine directory.
class TDirectorySqlDatabase final : public TSqlDatabase {
public:
    explicit TDirectorySqlDatabase(TDataDirectory& directory) : directory_(directory) {}

    // The component's statements run in the client: a directory lists
    // statements only inside a server, so there is nothing to register.
    void RegisterStatement(TQueryStatement*) override {}
    void UnregisterStatement(TQueryStatement*) noexcept override {}
    bool IsServerMode() const override;
    std::string DatabaseName() const override;
    std::string Folder() const override;
    bool IsMemoryDatabase() const override;
    void CheckRights(TSqlRight right) override;
    int ProgressSteps() const override;
    // A database of a remote session runs its statements on the server;
    // their results are cursors in the session's "Remote_Query" directory.
    TRemoteSqlDatabase* Remote() override;

private:
    TDataDirectory& directory_;
    std::unique_ptr<TRemoteSqlDirectory> remote_;
};

class TDirectoryStatement {
public:
    explicit TDirectoryStatement(TDataDirectory& directory);
    ~TDirectoryStatement();
    TDirectoryStatement(const TDirectoryStatement&) = delete;
    TDirectoryStatement& operator=(const TDirectoryStatement&) = delete;

    TQueryStatement& Statement() { return *statement_; }

private:
    TDirectorySqlDatabase database_;
    TCursorBackend backend_;
    TExecutingRunner runner_;
    std::unique_ptr<TQueryStatement> statement_;
};

}  // namespace kelpar
