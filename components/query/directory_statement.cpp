/*
 * Adapts an engine directory to the statement's database interface and bundles a query statement
 * with the backend and runner it executes through. Most database queries forward to the directory
 * or its session; a remote directory also gets one remote wrapper, made on first request.
 */
#include "components/query/directory_statement.h"

#include "engine/core/directory/data_directory.h"
#include "engine/core/directory/directory_identity.h"
#include "engine/core/session/data_session.h"

namespace kelpar {

bool TDirectorySqlDatabase::IsServerMode() const { return directory_.Session().ServerMode(); }

std::string TDirectorySqlDatabase::DatabaseName() const { return directory_.DatabaseName(); }

std::string TDirectorySqlDatabase::Folder() const { return directory_.Path(); }

// A remote "Memory" is the server's to place.
bool TDirectorySqlDatabase::IsMemoryDatabase() const {
    return !directory_.IsRemote() && kelpar::IsMemoryDatabase(directory_.DatabaseName());
}

void TDirectorySqlDatabase::CheckRights(TSqlRight right) {
    directory_.Session().DoCheckRights(&directory_, static_cast<uint8_t>(right));
}

int TDirectorySqlDatabase::ProgressSteps() const { return directory_.Session().ProgressSteps(); }

TRemoteSqlDatabase* TDirectorySqlDatabase::Remote() {
    if (!directory_.IsRemote()) return nullptr;
    // The wrapper is made once, on the first call for a remote directory, and kept with this
    // object, so every later call returns the same wrapper; a local directory gives nullptr.
    if (!remote_) remote_ = std::make_unique<TRemoteSqlDirectory>(directory_);
    return remote_.get();
}

// Members are built in declaration order: the runner needs the backend, and the statement needs
// both the database and the runner.
TDirectoryStatement::TDirectoryStatement(TDataDirectory& directory)
    : database_(directory),
      backend_(directory.Session(), directory),
      runner_(backend_),
      statement_(std::make_unique<TQueryStatement>(database_, &runner_)) {}

TDirectoryStatement::~TDirectoryStatement() { statement_.reset(); }

}  // namespace kelpar
