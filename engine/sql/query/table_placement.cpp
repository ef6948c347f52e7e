/*
 * Decides where a named table lives and opens the directory that holds it. PlaceTable splits a
 * name into table and database: in-memory names go to the memory database, names with a folder
 * keep that folder (backslashes stripped in server mode), and bare names use the statement's
 * database, marked StatementDatabase. OpenPlacedDirectory opens a directory reference for that
 * database; TPlacedTable reuses the statement's directory for bare names and opens, then closes,
 * its own reference only for the others.
 */
#include "engine/sql/query/table_placement.h"

#include "engine/core/directory/data_directory.h"
#include "engine/core/session/data_session.h"
#include "engine/library/files/path_helpers.h"
#include "engine/sql/statement/sql_database.h"

namespace kelpar {

namespace {

constexpr const char* kTableExtension = ".DAT";

// The folder part of a path, with its trailing separator.
std::string FolderPart(const std::string& name) {
    // A backslash, slash or colon ends the folder: "data\\orders.dat" gives "data\\"; a name with
    // none of them gives an empty folder.
    const size_t last = name.find_last_of("\\/:");
    return last == std::string::npos ? std::string() : name.substr(0, last + 1);
}

bool HoldsFolder(const std::string& name) { return name.find_first_of("\\/:") != std::string::npos; }

}  // namespace

bool NamesMemoryTable(const TSqlDatabase& database, const std::string& name) {
    // A name counts as an in-memory table only when the statement's database is the memory
    // database and the name has no folder separator.
    return database.IsMemoryDatabase() && !HoldsFolder(name);
}

TTablePlace PlaceTable(const std::string& name, bool inMemory, TSqlDatabase& database) {
    TTablePlace place;
    if (inMemory) {
        place.TableName = TableNameFromPath(name, kTableExtension);
        place.DatabaseName = kMemoryDatabaseName;
    } else if (HoldsFolder(name)) {
        place.TableName = TableNameFromPath(name, kTableExtension);
        place.DatabaseName = database.IsServerMode() ? StripBackslashes(FolderPart(name)) : FolderPart(name);
    } else {
        place.TableName = RemoveExtension(name, kTableExtension);
        place.DatabaseName = database.IsServerMode() ? database.DatabaseName() : database.Folder();
        place.StatementDatabase = true;
    }
    return place;
}

TDataDirectory* OpenPlacedDirectory(TDataSession& session, const std::string& databaseName, bool inMemory) {
    if (inMemory) {
        std::string path;
        session.DoGetMemoryPath(path);
        return session.OpenDataDirectory(databaseName, path, false);
    }
    if (session.ServerMode()) {
        std::string folder;
        session.DoTranslateDatabase(databaseName, folder);
        TDataDirectory* directory = session.OpenDataDirectory(databaseName, folder, false);
        // The session receives the directory's current rights and may change them; the result is
        // stored back on the directory.
        uint8_t rights = directory->Rights;
        session.DoGetDatabaseRights(databaseName, rights);
        directory->Rights = rights;
        return directory;
    }
    return session.OpenDataDirectory({}, databaseName, false);
}

TPlacedTable::TPlacedTable(TDataDirectory& statementDirectory, const std::string& name, bool inMemory,
                           TSqlDatabase& database) {
    TTablePlace place = PlaceTable(name, inMemory, database);
    tableName_ = std::move(place.TableName);
    // The statement's directory is borrowed, so opened_ stays false and the destructor releases
    // nothing.
    if (place.StatementDatabase) {
        directory_ = &statementDirectory;
        return;
    }
    directory_ = OpenPlacedDirectory(statementDirectory.Session(), place.DatabaseName, inMemory);
    opened_ = true;
}

TPlacedTable::~TPlacedTable() {
    if (!opened_) return;
    try {
        directory_->Session().CloseDataDirectory(directory_, false);
    } catch (...) {
        // Releasing a reference of a local directory does not fail; a
        // remote one's close reply is not waited for here.
    }
}

}  // namespace kelpar
