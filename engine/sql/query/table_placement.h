// Where a table that a statement names lives, one rule for every statement:
// a name after MEMORY is a table of the in-memory database; a name that
// holds a folder is a table of that folder; any other name is a table of
// the statement's own database. Source tables, the tables of the
// data-definition statements and the result table of SELECT ... INTO are
// all placed by it.
#pragma once

#include <string>

namespace kelpar {

class TDataDirectory;  // engine core
class TDataSession;    // engine core
class TSqlDatabase;

struct TTablePlace {
    std::string TableName;     // without folder and ".DAT"
    std::string DatabaseName;  // "Memory", the folder written, or the statement's database
    // The name named no database of its own: the statement's is meant.
    bool StatementDatabase = false;
};

// The name, written without MEMORY, still names an in-memory table: the
// statement works on the in-memory database and the name has no folder.
bool NamesMemoryTable(const TSqlDatabase& database, const std::string& name);

// The place of `name` (MEMORY written before it: `inMemory`).
TTablePlace PlaceTable(const std::string& name, bool inMemory, TSqlDatabase& database);

// Opens the directory of a placed database (one reference, handed back with
// TDataSession::CloseDataDirectory): the in-memory database, the translated
// database in server mode (its rights stored), else the folder.
TDataDirectory* OpenPlacedDirectory(TDataSession& session, const std::string& databaseName, bool inMemory);

// A table named by a data-definition statement or by SELECT ... INTO: the
// statement's directory when the name places it there, otherwise a
// directory opened for as long as this object lives.
class TPlacedTable {
public:
    TPlacedTable(TDataDirectory& statementDirectory, const std::string& name, bool inMemory,
                 TSqlDatabase& database);
    ~TPlacedTable();
    TPlacedTable(const TPlacedTable&) = delete;
    TPlacedTable& operator=(const TPlacedTable&) = delete;

    TDataDirectory& Directory() const { return *directory_; }
    const std::string& TableName() const { return tableName_; }

private:
    TDataDirectory* directory_ = nullptr;
    bool opened_ = false;
    std::string tableName_;
};

}  // namespace kelpar
