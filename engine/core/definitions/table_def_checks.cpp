#include "engine/core/definitions/table_def_checks.h"

#include <string>

#include "engine/files/data/data_header.h"
#include "engine/files/data/field_desc_format.h"
#include "engine/files/data/record_image.h"
#include "engine/files/index/index_header.h"
#include "engine/library/base/errors.h"
#include "engine/library/base/ident_chars.h"
#include "engine/library/base/utils.h"
#include "engine/library/collation/collation.h"
#include "engine/library/files/path_helpers.h"
#include "engine/library/values/fieldconvert.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar {

namespace {

[[noreturn]] void Raise(uint16_t code, const TDefinitionContext& context, const std::string& field = {},
                        const std::string& index = {}) {
    RaiseEngineError(code, {}, {}, context.DatabaseName, context.TableName, field, index);
}

bool IsKnownFieldType(uint8_t type) {
    return (type >= kFieldTypeString && type <= kFieldTypeVarBytes) || type == kFieldTypeLargeInt;
}

bool HasDeclaredSize(uint8_t type) {
    return type == kFieldTypeString || type == kFieldTypeBytes || type == kFieldTypeVarBytes;
}

// A name must start with an identifier start character once upper-cased;
// only "ÿ" changes class by that (its capital lies in 129..254).
bool StartsAsIdentifier(const std::string& name) {
    if (name.empty()) return false;
    const uint8_t first = static_cast<uint8_t>(name.front());
    return first == 0xFF || IsIdentStartChar(first);
}

std::string NormalFieldName(const std::string& name) { return TrimBlanks(name).substr(0, kFieldNameLength); }

}  // namespace

void ValidateTableDef(TTableDefinition& definition, int32_t last_auto_inc, const TDefinitionContext& context) {
    if (definition.Encrypted) {
        const std::string password = TrimBlanks(definition.Password);
        if (password.empty() || password.size() > kMaxTablePasswordLength) Raise(KELPAR_INVALIDPASSWORD, context);
    }
    if (definition.LanguageId != 0 &&
        !IsLocaleInstalled(MakeLcid(static_cast<uint16_t>(definition.LanguageId), definition.SortId))) {
        Raise(KELPAR_CANNOTLOADLDDRV, context);
    }
    if (definition.Fields.size() > kMaxFieldCount || last_auto_inc < -1) Raise(KELPAR_FLDLIMIT, context);
    // The index file holds 30 secondary indexes; refusing more here keeps a
    // creation from failing after its first file exists.
    if (definition.Indexes.size() > static_cast<size_t>(kMaxSecondaryIndexes) + 1) {
        Raise(KELPAR_INDEXLIMIT, context);
    }
    // 0 asks for the default block size (512), as the stored header reads it.
    if (definition.BlobBlockSize != 0 && definition.BlobBlockSize < kMinBlobBlockSize) {
        Raise(KELPAR_BLOBLIMIT, context);
    }
    ValidateFieldDefs(definition.Fields, true, context);
    int blob_fields = 0;
    for (const TFieldDesc& field : definition.Fields) {
        if (field.FieldType == kFieldTypeBlob) ++blob_fields;
    }
    if (blob_fields > kMaxBlobFieldCount) Raise(KELPAR_BLOBLIMIT, context);
    if (definition.Indexes.empty()) definition.Indexes.emplace_back();
    ValidateIndexDefs(definition.AllowNoPrimaryIndex, definition.Indexes, definition.Fields, context);
}

uint32_t ValidateFieldDefs(std::vector<TFieldDesc>& fields, bool assign_offsets, const TDefinitionContext& context) {
    // Names are compared in their stored form, the later ones too.
    std::vector<std::string> names;
    names.reserve(fields.size());
    for (const TFieldDesc& field : fields) names.push_back(NormalFieldName(field.FieldName));

    // Summed in 32 bits: 1024 fields of 252 bytes overflow the 16-bit size.
    uint32_t next_offset = record_image::kFields;
    bool auto_inc_seen = false;
    for (size_t i = 0; i < fields.size(); ++i) {
        TFieldDesc& field = fields[i];
        field.FieldName = names[i];
        const std::string& name = field.FieldName;
        if (!StartsAsIdentifier(name)) Raise(KELPAR_INVALIDFIELDNAME, context, name);
        for (size_t j = 0; j < fields.size(); ++j) {
            if (j != i && SameNameText(names[j], name)) Raise(KELPAR_INVALIDFIELDNAME, context, name);
        }
        // Descriptors are found by number as by position (keys, records, the
        // data file), so the two must agree.
        if (static_cast<size_t>(field.FieldNo) != i + 1 || field.FieldNo <= 0) {
            Raise(KELPAR_INVALIDFLDTYPE, context, name);
        }
        if (!IsKnownFieldType(field.FieldType)) Raise(KELPAR_INVALIDFLDTYPE, context, name);
        if (HasDeclaredSize(field.FieldType)) {
            if (field.Size > kMaxFieldSize) Raise(KELPAR_INVALIDFLDTYPE, context, name);
        } else {
            field.Size = 0;
        }
        if (!IsValidConstantText(field.DefaultValue, field.FieldType) ||
            !IsValidConstantText(field.MinValue, field.FieldType) ||
            !IsValidConstantText(field.MaxValue, field.FieldType)) {
            Raise(KELPAR_INVALIDVCHKSTRUCT, context, name);
        }
        // Texts the descriptor's slots cannot hold are refused, never cut.
        switch (CheckFieldDescTexts(field)) {
            case TFieldDescFault::None: break;
            case TFieldDescFault::MinValue:
            case TFieldDescFault::MaxValue:
            case TFieldDescFault::DefaultValue: Raise(KELPAR_INVALIDVCHKSTRUCT, context, name);
            default: Raise(KELPAR_INVALIDFLDTYPE, context, name);
        }
        if (field.FieldType != kFieldTypeBCD) field.Scale = 0;
        FieldDescSetStoredSize(field);
        FieldDescSetStoredScale(field);
        if (!context.QueryResult) field.Computed = 0;
        // The record has one identifier slot; a query result's columns linked
        // to the table's field all read that slot.
        if (IsAutoIncField(field) && !(context.QueryResult && field.BaseField != 0)) {
            if (auto_inc_seen) Raise(KELPAR_INVALIDFLDTYPE, context, name);
            auto_inc_seen = true;
        }
        if (field.Computed != 0) continue;
        if (IsAutoIncField(field)) {
            if (assign_offsets) field.Offset = kAutoIncOffset;
            continue;
        }
        if (assign_offsets) {
            if (next_offset > kMaxRecordSize) Raise(KELPAR_RECTOOBIG, context);
            field.Offset = static_cast<uint16_t>(next_offset);
        }
        next_offset += field.StoredSize + 1u;
    }
    if (next_offset > kMaxRecordSize) Raise(KELPAR_RECTOOBIG, context);
    return next_offset;
}

void ValidateIndexDefs(bool allow_no_primary, std::vector<TIndexDesc>& indexes, const std::vector<TFieldDesc>& fields,
                       const TDefinitionContext& context) {
    for (size_t i = 0; i < indexes.size(); ++i) {
        TIndexDesc& index = indexes[i];
        const bool primary = i == 0;
        if (primary) {
            index.IndexName.clear();
            index.Unique = 1;
        } else {
            index.IndexName = TrimIndexName(index.IndexName);
            // A name the index file cannot hold is refused, never cut.
            if (!StartsAsIdentifier(index.IndexName) || index.IndexName.size() > kIndexNameLength) {
                Raise(KELPAR_INVALIDINDEXNAME, context, {}, index.IndexName);
            }
            for (size_t j = 1; j < indexes.size(); ++j) {
                if (j != i && SameIndexName(TrimIndexName(indexes[j].IndexName), index.IndexName)) {
                    Raise(KELPAR_INDEXEXISTS, context, {}, index.IndexName);
                }
            }
        }
        const std::string& index_name = index.IndexName;
        uint32_t key_length = 0;
        size_t taken = 0;
        for (; taken < kMaxKeyFields && index.KeyFields[taken] != 0; ++taken) {
            const int16_t field_no = index.KeyFields[taken];
            // Searched by number: a number from outside never becomes an
            // array position.
            const TFieldDesc* field = nullptr;
            for (const TFieldDesc& candidate : fields) {
                if (candidate.FieldNo == field_no) {
                    field = &candidate;
                    break;
                }
            }
            if (field == nullptr) {
                if (primary && allow_no_primary) break;
                Raise(KELPAR_INVALIDIDXDESC, context, std::to_string(field_no), index_name);
            }
            if (field->FieldType == kFieldTypeBlob) Raise(KELPAR_SEARCHCOLREQD, context, {}, index_name);
            key_length += FieldKeyLength(*field) + 1u;
        }
        // What follows the fields taken is not part of the key.
        for (size_t k = taken; k < kMaxKeyFields; ++k) {
            index.KeyFields[k] = 0;
            index.FieldDescending[k] = 0;
        }
        if (key_length > kMaxKeyFieldBytes || (key_length == 0 && (!primary || !allow_no_primary))) {
            Raise(KELPAR_INVALIDKEY, context, {}, index_name);
        }
        if (index.Unique == 0) key_length += kRecordIdLength;
        index.KeyFieldCount = static_cast<uint8_t>(taken);
        index.KeyLength = static_cast<uint16_t>(key_length);
        index.RootPage = 0;
        index.FreePageHead = 0;
    }
}

TFieldListLayout LayOutFieldList(std::vector<TFieldDesc>& fields, uint16_t table_field_count,
                                 uint16_t table_record_size, const TDefinitionContext& context) {
    ValidateFieldDefs(fields, false, context);
    TFieldListLayout layout;
    layout.RecordSize = table_record_size;
    for (size_t i = 0; i < fields.size(); ++i) {
        TFieldDesc& field = fields[i];
        if (field.Computed != 0) layout.HasComputed = true;
        // A column linked to a table field (a live result naming a field
        // twice, or after more columns than the table has) reads that field.
        if (field.Computed == 0 && (i < table_field_count || field.BaseField != 0)) continue;
        if (layout.RecordSize > kMaxRecordSize) Raise(KELPAR_RECTOOBIG, context);
        field.Offset = static_cast<uint16_t>(layout.RecordSize);
        layout.RecordSize += field.StoredSize + 1u;
    }
    if (layout.RecordSize > kMaxRecordSize) Raise(KELPAR_RECTOOBIG, context);
    return layout;
}

}  // namespace kelpar
