/*
 * Runs CREATE TABLE, CREATE INDEX, ALTER TABLE, DROP TABLE and DROP INDEX on a table of the
 * directory. Each goes through a fresh cursor that is exclusive, set to the table name and placed
 * in memory as the query says. The query's column and index definitions become field and index
 * descriptors, with names, descriptions and value texts cut to the engine's lengths. ALTER TABLE
 * reads the open table's definition, applies the query's column and index changes to a copy,
 * closes that cursor, and hands the new definition to a restructure by a second cursor. A guard
 * closes opened cursors.
 */
#include "engine/sql/execution/definition_executor.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/definitions/table_definitions.h"
#include "engine/core/directory/data_directory.h"
#include "engine/files/names/table_name_lock.h"
#include "engine/library/base/utils.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/binding/query_binder.h"
#include "engine/sql/query/data_query.h"

namespace kelpar {

namespace {

std::string FirstCharacters(const std::string& text, size_t count) {
    // Keeps at most count characters, so "Description" with count 4 gives "Desc".
    return text.size() <= count ? text : text.substr(0, count);
}

void CheckFieldCount(size_t count) {
    if (count > kMaxTableFields) RaiseSqlError("Maximum number of columns (1024) in a table exceeded");
}

// Type, subtype and size or scale of a column definition into a descriptor.
void LoadTypeInto(const TCreateField& c, TFieldDesc& d) {
    d.FieldType = c.FieldType;
    d.SubType = c.FieldSubType;
    d.Size = 0;
    d.Scale = 0;
    // Only string, bytes and varbytes columns take a size, and only BCD takes a scale; every other
    // type keeps 0 for both.
    if (c.FieldType == kFieldTypeString || c.FieldType == kFieldTypeBytes || c.FieldType == kFieldTypeVarBytes)
        d.Size = c.FieldSize;
    if (c.FieldType == kFieldTypeBCD) d.Scale = c.FieldScale;
}

TFieldDesc NewFieldDesc(const TCreateField& c, int16_t number) {
    TFieldDesc d;
    // The field number comes from the caller and counts from 1.
    d.FieldNo = number;
    d.FieldName = FirstCharacters(c.Name, kFieldNameLength);
    d.Description = FirstCharacters(c.Description, kFieldDescriptionLength);
    LoadTypeInto(c, d);
    d.Required = c.Required ? 1 : 0;
    d.CharCase = c.CharCase;
    d.MinValue = FirstCharacters(c.Minimum, kFieldValueTextLength);
    d.MaxValue = FirstCharacters(c.Maximum, kFieldValueTextLength);
    d.DefaultValue = FirstCharacters(c.DefaultValue, kFieldValueTextLength);
    d.Computed = 0;
    return d;
}

size_t FindField(const std::vector<TFieldDesc>& fields, const std::string& name) {
    for (size_t i = 0; i < fields.size(); ++i)
        if (SameNameText(fields[i].FieldName, name)) return i;
    RaiseSqlError("Column " + name + " not found");
}

TIndexDesc PrimaryIndexOf(TDataQuery& query, const std::vector<TFieldDesc>& fields) {
    // The first index of the query that is not a drop becomes the primary index; without one, an
    // empty descriptor is answered.
    for (auto& index : query.CreateIndexes)
        if (!index->IsDrop) return BuildIndexDesc(*index, fields);
    return TIndexDesc{};
}

// The cursor of a data-definition statement: exclusive, on the named table.
void PrepareCursor(TDataCursor& cursor, const TDataQuery& query, const std::string& tableName) {
    cursor.SetTableName(tableName);
    cursor.SetExclusive(true);
    cursor.SetInMemory(query.InMemory);
}

// Closes the cursor finally however the block ends.
class TCursorCloser {
public:
    explicit TCursorCloser(TDataCursor& cursor) : cursor_(cursor) {}
    // CloseCursor errors are swallowed in the destructor, so they cannot replace an error already
    // under way.
    ~TCursorCloser() {
        try {
            cursor_.CloseCursor(true);
        } catch (...) {
            // The statement's own error is the one the caller sees.
        }
    }
    TCursorCloser(const TCursorCloser&) = delete;
    TCursorCloser& operator=(const TCursorCloser&) = delete;

private:
    TDataCursor& cursor_;
};

}  // namespace

std::vector<TFieldDesc> BuildCreateFieldDescs(TDataQuery& query) {
    CheckFieldCount(query.CreateFields.size());
    std::vector<TFieldDesc> fields;
    fields.reserve(query.CreateFields.size());
    int16_t number = 0;
    for (auto& column : query.CreateFields) {
        // Columns are numbered 1, 2, ... in their written order.
        column->LoadType(++number);
        fields.push_back(NewFieldDesc(*column, number));
    }
    return fields;
}

TIndexDesc BuildIndexDesc(TCreateIndex& index, const std::vector<TFieldDesc>& fields) {
    // An index that names no columns builds its column list first.
    if (index.ColumnNames.empty()) index.BuildColumnList();
    if (index.ColumnNames.size() > kMaxKeyFields)
        RaiseSqlError("Maximum number of columns (16) in an index exceeded");
    TIndexDesc d;
    // Index names are cut to 30 characters.
    d.IndexName = FirstCharacters(index.IndexName, 30);
    d.Descending = index.Descending ? 1 : 0;
    d.CaseInsensitive = index.NoCase ? 1 : 0;
    d.Unique = index.Unique ? 1 : 0;
    d.Compression = static_cast<uint8_t>(index.Compression);
    d.KeyFieldCount = static_cast<uint8_t>(index.ColumnNames.size());
    for (size_t k = 0; k < index.ColumnNames.size(); ++k) {
        int16_t number = 0;
        for (const TFieldDesc& f : fields) {
            // Each key column takes the number of the first field with a matching name.
            if (SameNameText(f.FieldName, index.ColumnNames[k])) {
                number = f.FieldNo;
                break;
            }
        }
        d.KeyFields[k] = number;
    }
    return d;
}

void ApplyAlterColumns(TDataQuery& query, std::vector<TFieldDesc>& fields) {
    int16_t maxNumber = 0;
    // Added fields are numbered above the highest existing number, so fields 1, 2 and 5 give a new
    // field number 6 and no number of a remaining field is reused.
    for (const TFieldDesc& f : fields) maxNumber = std::max(maxNumber, f.FieldNo);
    for (auto& item : query.CreateFields) {
        TCreateField& c = *item;
        const size_t count = fields.size();
        // AT is checked against the field count before this item (0 means no AT). With 3 fields,
        // ADD AT 3 puts the new column third and moves the old third column to fourth; ADD without
        // AT appends.
        if (c.Position != 0 && (c.Position < 1 || static_cast<size_t>(c.Position) > count))
            RaiseSqlError("AT column position must be between 1 and " + std::to_string(count));
        if (c.IsAdd) {
            CheckFieldCount(count + 1);
            c.LoadType(static_cast<int16_t>(count + 1));
            TFieldDesc d = NewFieldDesc(c, ++maxNumber);
            if (c.Position != 0) fields.insert(fields.begin() + (c.Position - 1), std::move(d));
            else fields.push_back(std::move(d));
        } else if (c.IsRedefine) {
            c.LoadType(0);
            const size_t at = FindField(fields, c.Name);
            TFieldDesc d = fields[at];
            // The type changes only when the REDEFINE wrote one. Every other part changes only
            // when it was given, and the field keeps its number.
            if (c.FieldType != kFieldTypeNone) LoadTypeInto(c, d);
            if (!c.NewName.empty()) d.FieldName = FirstCharacters(c.NewName, kFieldNameLength);
            if (c.DescriptionGiven) d.Description = FirstCharacters(c.Description, kFieldDescriptionLength);
            if (c.CharCaseGiven) d.CharCase = c.CharCase;
            if (c.RequiredGiven) d.Required = c.Required ? 1 : 0;
            if (c.DefaultGiven) d.DefaultValue = FirstCharacters(c.DefaultValue, kFieldValueTextLength);
            if (c.MinimumGiven) d.MinValue = FirstCharacters(c.Minimum, kFieldValueTextLength);
            if (c.MaximumGiven) d.MaxValue = FirstCharacters(c.Maximum, kFieldValueTextLength);
            d.Computed = 0;
            // The field is removed and then reinserted at its AT position or its old place,
            // clamped to the shortened list: with 4 fields, redefining the first AT 4 leaves 3 and
            // appends it last.
            fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(at));
            const size_t to = c.Position != 0 ? static_cast<size_t>(c.Position - 1) : at;
            fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(std::min(to, fields.size())), std::move(d));
        } else if (c.IsDrop) {
            c.LoadType(0);
            // DROP removes the field found by name; an unknown name raises.
            fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(FindField(fields, c.Name)));
        }
    }
}

void TDefinitionExecutor::Execute() {
    switch (query_.StatementKind) {
        case TStatementKind::CreateTable: CreateTable(); break;
        case TStatementKind::CreateIndex: CreateIndex(); break;
        case TStatementKind::AlterTable: AlterTable(); break;
        case TStatementKind::DropTable: DropTable(); break;
        case TStatementKind::DropIndex: DropIndex(); break;
        default: RaiseSqlError("Internal error: not a data-definition statement");
    }
}

void TDefinitionExecutor::CreateTable() {
    TTableDefinition definition;
    // The definition is built before the IF NOT EXISTS check, so a bad column list raises even
    // when the table already exists.
    definition.Fields = BuildCreateFieldDescs(query_);
    definition.Indexes.push_back(PrimaryIndexOf(query_, definition.Fields));
    // A table may have no primary index only when the first index has no key fields.
    definition.AllowNoPrimaryIndex = definition.Indexes.front().KeyFieldCount == 0;
    definition.LanguageId = static_cast<int16_t>(query_.LanguageId);
    definition.SortId = static_cast<uint16_t>(query_.SortId);
    definition.UserMajorVersion = query_.UserMajorVersion;
    definition.UserMinorVersion = query_.UserMinorVersion;
    definition.Encrypted = query_.Encrypted;
    definition.Password = query_.Password;
    definition.Description = query_.Description;
    // A negative BLOB block size is stored as 0.
    definition.BlobBlockSize = static_cast<uint16_t>(std::max<int16_t>(query_.BlobBlockSize, 0));
    if (query_.IfNotExists && directory_.TableExists(tableName_, query_.InMemory)) return;
    TDataCursor cursor(directory_);
    PrepareCursor(cursor, query_, tableName_);
    cursor.CreateTable(definition);
}

void TDefinitionExecutor::CreateIndex() {
    if (query_.CreateIndexes.empty()) RaiseSqlError("Internal error: CREATE INDEX without an index");
    TDataCursor cursor(directory_);
    PrepareCursor(cursor, query_, tableName_);
    cursor.OpenCursor();
    TCursorCloser closer(cursor);
    // Fields come from the open table, so the index columns resolve against the names it holds
    // now.
    std::vector<TFieldDesc> fields(cursor.FieldDescs().begin(), cursor.FieldDescs().end());
    cursor.AddSecondaryIndex(BuildIndexDesc(*query_.CreateIndexes.front(), fields));
}

void TDefinitionExecutor::AlterTable() {
    // The new definition is made from the table as read here: its name is
    // held until the restructure is done, so no other change of its files
    // comes in between.
    std::optional<TTableNameLock> name_hold;
    // Tables in memory take no name lock; for the others, the names of the table's files are held.
    if (!query_.InMemory) {
        name_hold.emplace(
            std::vector<std::string>{TTableDefinitions(directory_, tableName_, false).FileNames(false).Data});
    }
    TTableDefinition definition;
    {
        TDataCursor cursor(directory_);
        PrepareCursor(cursor, query_, tableName_);
        // The hook answers true when the query's password hook returns nonzero.
        cursor.SetPasswordHook([this](TDataCursor&) { return query_.PasswordHook() != 0; });
        cursor.OpenCursor();
        TCursorCloser closer(cursor);
        // Every option not written keeps the table's value.
        definition.Encrypted = query_.EncryptionGiven ? query_.Encrypted : cursor.GetEncrypted();
        definition.Password = query_.EncryptionGiven ? query_.Password : cursor.GetPassword();
        definition.LanguageId = query_.LanguageGiven ? static_cast<int16_t>(query_.LanguageId) : cursor.GetLanguageId();
        definition.SortId = query_.SortGiven ? static_cast<uint16_t>(query_.SortId) : cursor.GetSortId();
        definition.BlobBlockSize = query_.BlobBlockSizeGiven
                                       ? static_cast<uint16_t>(std::max<int16_t>(query_.BlobBlockSize, 0))
                                       : cursor.GetBlobBlockSize();
        definition.Description = query_.DescriptionGiven ? query_.Description : cursor.GetDescription();
        definition.UserMajorVersion = query_.MajorVersionGiven ? query_.UserMajorVersion : cursor.GetUserMajorVersion();
        definition.UserMinorVersion = query_.MinorVersionGiven ? query_.UserMinorVersion : cursor.GetUserMinorVersion();
        definition.Fields.assign(cursor.FieldDescs().begin(), cursor.FieldDescs().end());
        ApplyAlterColumns(query_, definition.Fields);
        // Slot 0 is taken as the primary index, then slots 1 through GetIndexCount follow.
        definition.Indexes.push_back(cursor.GetIndexDesc(0));
        for (int slot = 1; slot <= cursor.GetIndexCount(); ++slot) definition.Indexes.push_back(cursor.GetIndexDesc(slot));
        // A primary index counted only when the table is not flagged as having none and slot 0 has
        // key fields.
        const bool hadPrimary = !cursor.GetNoPrimaryIndex() && definition.Indexes.front().KeyFieldCount != 0;
        // Each index item replaces slot 0 in turn: a drop empties it, any other item rebuilds it
        // against the altered fields, and ADD is refused when a primary index already existed.
        for (auto& index : query_.CreateIndexes) {
            if (index->IsDrop) {
                definition.Indexes.front() = TIndexDesc{};
            } else {
                if (index->IsAdd && hadPrimary)
                    RaiseSqlError("Cannot REDEFINE the primary key using the ADD keyword");
                definition.Indexes.front() = BuildIndexDesc(*index, definition.Fields);
            }
        }
        // Recomputed, since the index items may have emptied or filled slot 0.
        definition.AllowNoPrimaryIndex = definition.Indexes.front().KeyFieldCount == 0;
    }
    // The reading cursor was closed at the end of the block before this second exclusive cursor
    // restructures the table.
    TDataCursor cursor(directory_);
    PrepareCursor(cursor, query_, tableName_);
    cursor.SetPasswordHook([this](TDataCursor&) { return query_.PasswordHook() != 0; });
    cursor.RestructureTable(definition, query_.LastAutoInc, query_.NoBackup);
}

void TDefinitionExecutor::DropTable() {
    // With IF EXISTS, a table that does not exist is passed over without an error.
    if (query_.IfExists && !directory_.TableExists(tableName_, query_.InMemory)) return;
    TDataCursor cursor(directory_);
    PrepareCursor(cursor, query_, tableName_);
    cursor.DeleteTable();
}

void TDefinitionExecutor::DropIndex() {
    TDataCursor cursor(directory_);
    PrepareCursor(cursor, query_, tableName_);
    cursor.OpenCursor();
    TCursorCloser closer(cursor);
    // The name PRIMARY, matched by SameNameText, drops the primary index by passing an empty name.
    if (SameNameText(query_.IndexName, "PRIMARY")) cursor.DeleteIndex("", true);
    else cursor.DeleteIndex(query_.IndexName, true);
}

}  // namespace kelpar
