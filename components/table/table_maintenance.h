// Creating, deleting and testing a table on an engine data directory from
// the dataset's field and index definitions. The table component holds its
// database open around each call; these are the calls themselves.
#pragma once

#include <string>

#include "components/framework/field_defs.h"
#include "engine/core/table/table_definition.h"

namespace kelpar {

class TDataDirectory;

// The definition CreateTable hands to the engine: language and sort 0, user
// version 1.0, not scrambled, no description or password, BLOB blocks of
// 512 bytes, one field descriptor per field definition (numbered by
// position) and the index descriptors with the primary one first. Without a
// primary definition the first descriptor is empty and the table has no
// primary index. More than 1024 fields (KELPAR_FLDLIMIT) or more than 30
// secondary indexes (KELPAR_INDEXLIMIT) are refused here, before anything
// is made.
TTableDefinition BuildTableDefinition(const TFieldDefs& field_defs, const TIndexDefs& index_defs,
                                      const std::string& table_name);

// The index definitions with the first primary one moved to the front, the
// others in their order (nothing changes when it is first or missing).
void MovePrimaryIndexFirst(TIndexDefs& index_defs);

// Creates the table (an existing one raises KELPAR_TABLEEXISTS) and leaves
// it closed.
void CreateTableOn(TDataDirectory& directory, const std::string& table_name, bool in_memory,
                   TTableDefinition& definition);
// Deletes the closed table's files.
void DeleteTableOn(TDataDirectory& directory, const std::string& table_name, bool in_memory);

}  // namespace kelpar
