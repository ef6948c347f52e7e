/*
 * Prepares and carries out table creation and deletion. MovePrimaryIndexFirst reorders index
 * definitions so a primary index sits in slot 0. BuildTableDefinition checks the engine's limits
 * and encodes the fields and indexes into a TTableDefinition. CreateTableOn and DeleteTableOn hand
 * the work to a fresh exclusive, writable cursor on the directory. BuildTableDefinition recognises
 * a primary index only in slot 0, so the reordering has to happen before it.
 */
#include "components/table/table_maintenance.h"

#include <memory>

#include "components/table/table_descriptors.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/table/data_table.h"
#include "engine/files/blob/blob_format.h"
#include "engine/files/data/data_header.h"
#include "engine/files/index/index_header.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/files/path_helpers.h"

namespace kelpar {

namespace {

// Through a closed cursor, as every table is made and removed: in a remote
// session the cursor sends the server its requests.
std::unique_ptr<TDataCursor> CursorFor(TDataDirectory& directory, const std::string& table_name, bool in_memory) {
    auto cursor = std::make_unique<TDataCursor>(directory);
    cursor->SetTableName(TableNameFromPath(table_name, kDataFileExtension));
    cursor->SetInMemory(in_memory);
    cursor->SetExclusive(true);
    cursor->SetReadOnly(false);
    return cursor;
}

}  // namespace

void MovePrimaryIndexFirst(TIndexDefs& index_defs) {
    int primary = -1;
    for (int i = 0; i < index_defs.Count(); ++i) {
        if (index_defs[i].Options.Contains(ixPrimary)) {
            primary = i;
            break;
        }
    }
    // A result of -1 (no primary) or 0 (already first) leaves the definitions untouched. Otherwise
    // [ByName, Prim, ByDate] becomes [Prim, ByName, ByDate], with the others keeping their
    // relative order.
    if (primary <= 0) return;
    std::vector<TIndexDef> ordered;
    ordered.push_back(index_defs[primary]);
    for (int i = 0; i < index_defs.Count(); ++i) {
        if (i != primary) ordered.push_back(index_defs[i]);
    }
    index_defs.Clear();
    for (const TIndexDef& def : ordered) {
        TIndexDef& added = index_defs.AddIndexDef();
        added = def;
    }
}

TTableDefinition BuildTableDefinition(const TFieldDefs& field_defs, const TIndexDefs& index_defs,
                                      const std::string& table_name) {
    // The limits come first: nothing is encoded for a definition the engine
    // cannot hold.
    if (field_defs.Count() > kMaxFieldCount) RaiseEngineError(KELPAR_FLDLIMIT, {}, {}, {}, table_name);
    // A primary index anywhere but slot 0 counts as a secondary index here.
    const bool has_primary = index_defs.Count() > 0 && index_defs[0].Options.Contains(ixPrimary);
    const int secondary = has_primary ? index_defs.Count() - 1 : index_defs.Count();
    if (secondary > kMaxSecondaryIndexes) RaiseEngineError(KELPAR_INDEXLIMIT, {}, {}, {}, table_name);

    TTableDefinition definition;
    definition.UserMajorVersion = 1;
    definition.UserMinorVersion = 0;
    definition.BlobBlockSize = kDefaultBlobBlockSize;
    definition.AllowNoPrimaryIndex = true;
    for (int i = 0; i < field_defs.Count(); ++i) {
        const TFieldDef& def = field_defs[i];
        TFieldDesc desc = EncodeTableFieldDesc(def.Name, def.DataType, def.Size);
        // Field numbers start at 1, matching the key field numbers that EncodeTableIndexDesc
        // writes.
        desc.FieldNo = static_cast<int16_t>(i + 1);
        desc.Required = def.Required ? 1 : 0;
        definition.Fields.push_back(std::move(desc));
    }
    // With no primary index, an empty descriptor fills slot 0, so secondary indexes still start at
    // slot 1. Two non-primary definitions therefore give three descriptors.
    if (!has_primary) definition.Indexes.emplace_back();
    for (int i = 0; i < index_defs.Count(); ++i) {
        const TIndexDef& def = index_defs[i];
        definition.Indexes.push_back(EncodeTableIndexDesc(def.Name, def.Options, def.Fields, field_defs));
    }
    return definition;
}

void CreateTableOn(TDataDirectory& directory, const std::string& table_name, bool in_memory,
                   TTableDefinition& definition) {
    // The cursor is temporary and is destroyed as soon as the call returns.
    CursorFor(directory, table_name, in_memory)->CreateTable(definition);
}

void DeleteTableOn(TDataDirectory& directory, const std::string& table_name, bool in_memory) {
    CursorFor(directory, table_name, in_memory)->DeleteTable();
}

}  // namespace kelpar
