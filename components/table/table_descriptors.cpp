/*
 * Translates between the dataset's definitions and the engine's descriptors. EngineFieldType maps
 * each dataset field type to an engine type and subtype, and EncodeTableFieldDesc builds a field
 * descriptor on that. The two index functions turn an index definition into a descriptor of
 * 1-based field numbers, and a descriptor back into ";"-joined names. Encoding raises an error on
 * a bad size or too many key fields instead of truncating. Decoding skips stray field numbers.
 * Both sides number fields by position in the same TFieldDefs, so they need the definitions in the
 * same order.
 */
#include "components/table/table_descriptors.h"

#include "components/framework/db_errors.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar {

TEngineFieldType EngineFieldType(TFieldType type) {
    switch (type) {
        case ftString: return {kFieldTypeString, kSubTypeNone};
        case ftSmallint: return {kFieldTypeSmallInt, kSubTypeNone};
        case ftInteger: return {kFieldTypeInteger, kSubTypeNone};
        case ftWord: return {kFieldTypeWord, kSubTypeNone};
        case ftBoolean: return {kFieldTypeBoolean, kSubTypeNone};
        case ftFloat: return {kFieldTypeFloat, kSubTypeNone};
        // Currency has no engine type of its own: it is stored as a float marked by the money
        // subtype, and the same pattern gives AutoInc (integer) and the memo and graphic kinds
        // (blob).
        case ftCurrency: return {kFieldTypeFloat, kSubTypeMoney};
        case ftBCD: return {kFieldTypeBCD, kSubTypeNone};
        case ftDate: return {kFieldTypeDate, kSubTypeNone};
        case ftTime: return {kFieldTypeTime, kSubTypeNone};
        case ftDateTime: return {kFieldTypeTimeStamp, kSubTypeNone};
        case ftBytes: return {kFieldTypeBytes, kSubTypeNone};
        case ftVarBytes: return {kFieldTypeVarBytes, kSubTypeNone};
        case ftAutoInc: return {kFieldTypeInteger, kSubTypeAutoInc};
        case ftBlob: return {kFieldTypeBlob, kSubTypeNone};
        case ftMemo: return {kFieldTypeBlob, kSubTypeMemo};
        case ftGraphic: return {kFieldTypeBlob, kSubTypeGraphic};
        case ftFmtMemo: return {kFieldTypeBlob, kSubTypeFormattedMemo};
        case ftParadoxOle:
        case ftDBaseOle: return {kFieldTypeBlob, kSubTypeNone};
        case ftTypedBinary: return {kFieldTypeBlob, kSubTypeTypedBinary};
        case ftCursor: return {17, kSubTypeNone};
        case ftFixedChar: return {kFieldTypeString, kSubTypeFixed};
        case ftWideString: return {kFieldTypeString, kSubTypeUnicode};
        case ftLargeint: return {kFieldTypeLargeInt, kSubTypeNone};
        case ftADT: return {20, kSubTypeNone};
        case ftArray: return {21, kSubTypeNone};
        case ftReference: return {22, kSubTypeNone};
        case ftDataSet: return {23, kSubTypeNone};
        case ftOraBlob:
        case ftOraClob: return {kFieldTypeBlob, kSubTypeNone};
        case ftGuid: return {kFieldTypeString, kSubTypeNone};
        // Any type not listed gives the zero-initialised pair.
        default: return {};
    }
}

TFieldDesc EncodeTableFieldDesc(const std::string& name, TFieldType type, int size) {
    TFieldDesc desc;
    desc.FieldName = name.substr(0, kFieldNameLength);
    const TEngineFieldType engine = EngineFieldType(type);
    desc.FieldType = engine.Type;
    desc.SubType = engine.SubType;
    // Only strings and bytes carry a byte size in the descriptor. BCD's size goes into Scale
    // instead, and every other type leaves both at zero.
    const bool sized = type == ftString || type == ftBytes || type == ftVarBytes;
    if (sized || type == ftBCD) {
        // One byte holds the size: 300 would be stored as 44.
        if (size < 0 || size > kMaxFieldSize) RaiseEngineError(KELPAR_INVALIDFLDTYPE, {}, {}, {}, {}, desc.FieldName);
        if (sized) {
            desc.Size = static_cast<uint8_t>(size);
        } else {
            desc.Scale = static_cast<uint8_t>(size);
        }
    }
    return desc;
}

TIndexDesc EncodeTableIndexDesc(const std::string& name, TIndexOptions options, const std::string& fields,
                                const TFieldDefs& field_defs) {
    TIndexDesc desc;
    desc.IndexName = name.substr(0, kIndexNameLength);
    desc.Descending = options.Contains(ixDescending) ? 1 : 0;
    // A descending index marks every per-field slot descending too, so there is no way here to mix
    // directions within one key.
    desc.FieldDescending.fill(desc.Descending);
    desc.CaseInsensitive = options.Contains(ixCaseInsensitive) ? 1 : 0;
    desc.Unique = options.Contains(ixUnique) ? 1 : 0;
    desc.Compression = kCompressNone;
    // For example, "Name;Date" yields two names; an empty string yields none and a key count of
    // zero.
    const std::vector<std::string> names = SplitFieldNames(fields);
    // Checked before any name is looked up: a cut key would index other
    // fields than the ones asked for.
    if (names.size() > kMaxKeyFields) RaiseEngineError(KELPAR_INVALIDIDXDESC, {}, {}, {}, {}, {}, desc.IndexName);
    for (size_t i = 0; i < names.size(); ++i) {
        const int position = field_defs.IndexOf(names[i]);
        if (position < 0) DatabaseErrorFmt(messages::SFieldNotFound, {names[i]});
        // Key fields are numbered from 1. With definitions Id, Name, Title, the fields "Title;Id"
        // give KeyFields 3 and 1 and a count of 2.
        desc.KeyFields[i] = static_cast<int16_t>(position + 1);
    }
    desc.KeyFieldCount = static_cast<uint8_t>(names.size());
    return desc;
}

TIndexDef DecodeTableIndexDesc(const TIndexDesc& desc, int index_no, const TFieldDefs& field_defs) {
    TIndexDef def;
    def.Name = desc.IndexName;
    const size_t count = KeyFieldListLength(desc);
    for (size_t i = 0; i < count; ++i) {
        const int number = desc.KeyFields[i];
        // A number of 0, a negative number or one past the definitions is dropped rather than
        // raising an error, so a descriptor read from a table whose fields differ still decodes.
        if (number < 1 || number > field_defs.Count()) continue;
        if (!def.Fields.empty()) def.Fields += ';';
        // With definitions Id, Name, Title, KeyFields 3 and 1 give "Title;Id".
        def.Fields += field_defs[number - 1].Name;
    }
    // The primary flag comes only from the descriptor's position: slot 0 is the primary index,
    // whatever the descriptor holds.
    if (index_no == 0) def.Options.Include(ixPrimary);
    if (desc.Descending != 0) def.Options.Include(ixDescending);
    if (desc.CaseInsensitive != 0) def.Options.Include(ixCaseInsensitive);
    if (desc.Unique != 0) def.Options.Include(ixUnique);
    return def;
}

}  // namespace kelpar
