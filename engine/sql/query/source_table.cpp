#include "engine/sql/query/source_table.h"

#include "engine/library/files/path_helpers.h"
#include "engine/sql/query/data_query.h"
#include "engine/sql/statement/query_statement.h"

namespace kelpar {

namespace {

constexpr const char* kTableExtension = ".DAT";

// The folder part of a path, with its trailing separator.
std::string FolderPart(const std::string& name) {
    const size_t last = name.find_last_of("\\/:");
    return last == std::string::npos ? std::string() : name.substr(0, last + 1);
}

bool HoldsFolder(const std::string& name) { return name.find_first_of("\\/:") != std::string::npos; }

}  // namespace

TSourceTable::~TSourceTable() {
    while (!Joins.empty()) Joins.pop_back();
}

void TSourceTable::SetTableName(const std::string& name) {
    if (Cursor || name == TableName) return;
    TSqlDatabase& database = Query->Statement->Directory;
    if (InMemory) {
        TableName = TableNameFromPath(name, kTableExtension);
        DatabaseName = kMemoryDatabaseName;
    } else if (HoldsFolder(name)) {
        TableName = TableNameFromPath(name, kTableExtension);
        DatabaseName = database.IsServerMode() ? StripBackslashes(FolderPart(name)) : FolderPart(name);
    } else {
        TableName = RemoveExtension(name, kTableExtension);
        DatabaseName = database.IsServerMode() ? database.DatabaseName() : database.Folder();
    }
    if (CorrelationName.empty()) CorrelationName = TableName;
}

void TSourceTable::SetCorrelationName(const std::string& name) {
    if (Cursor || name == CorrelationName) return;
    CorrelationName = name;
}

namespace {
int CompareUnsigned(uint16_t a, uint16_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
}  // namespace

int CompareSourceTablesByNumber(const TSourceTable* a, const TSourceTable* b) {
    return CompareUnsigned(a->DeclarationNumber, b->DeclarationNumber);
}

int CompareSourceTablesByPosition(const TSourceTable* a, const TSourceTable* b) {
    return CompareUnsigned(a->Position, b->Position);
}

}  // namespace kelpar
