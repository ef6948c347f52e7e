// CREATE TABLE, CREATE INDEX, ALTER TABLE, DROP TABLE and DROP INDEX: field
// and index descriptors built from the statement's clause records and
// handed to the cursor's table operations on a cursor opened exclusively.
//
// Limits are refused before any descriptor array is filled: at most 1024
// fields in a table and 16 key columns in an index.
#pragma once

#include <string>
#include <vector>

#include "engine/files/index/index_desc.h"
#include "engine/library/values/fielddesc.h"

namespace kelpar {

class TCreateIndex;
class TDataDirectory;
class TDataQuery;

inline constexpr size_t kMaxTableFields = 1024;

// One descriptor per column definition, numbered by position (CREATE TABLE).
std::vector<TFieldDesc> BuildCreateFieldDescs(TDataQuery& query);
// An index descriptor; key columns named by the first field of that name
// (case-blind; number 0 when none, left for the table check to refuse).
TIndexDesc BuildIndexDesc(TCreateIndex& index, const std::vector<TFieldDesc>& fields);
// ALTER TABLE's column items applied to the current fields (position
// order): ADD (at AT n or appended, numbered above the largest number),
// REDEFINE (keeping its number) and DROP.
void ApplyAlterColumns(TDataQuery& query, std::vector<TFieldDesc>& fields);

class TDefinitionExecutor {
public:
    // `directory` and `tableName` are where the statement's table name
    // places the table (table_placement.h).
    TDefinitionExecutor(TDataDirectory& directory, TDataQuery& query, std::string tableName)
        : directory_(directory), query_(query), tableName_(std::move(tableName)) {}
    // By the statement kind.
    void Execute();

    void CreateTable();
    void CreateIndex();
    void AlterTable();
    void DropTable();
    void DropIndex();

private:
    TDataDirectory& directory_;
    TDataQuery& query_;
    std::string tableName_;
};

}  // namespace kelpar
