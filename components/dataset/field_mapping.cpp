/*
 * Maps one engine field descriptor to the framework's field type, size and precision by switching
 * on the stored type. For BLOB, integer and float fields the subtype chooses among related field
 * types. Only string, byte and BCD fields carry a size or precision. An unlisted type yields no
 * mapping, and the dataset skips that field.
 */
#include "components/dataset/field_mapping.h"

#include "engine/library/values/fieldtypes.h"

namespace kelpar {

std::optional<TFieldMapping> MapEngineField(const TFieldDesc& desc) {
    switch (desc.FieldType) {
        // Only strings and the two byte types take the descriptor's Size; every other mapping
        // leaves Size and Precision at 0.
        case kFieldTypeString: return TFieldMapping{ftString, desc.Size, 0};
        case kFieldTypeDate: return TFieldMapping{ftDate};
        case kFieldTypeBlob:
            switch (desc.SubType) {
                case kSubTypeMemo: return TFieldMapping{ftMemo};
                case kSubTypeFormattedMemo: return TFieldMapping{ftFmtMemo};
                case kSubTypeGraphic: return TFieldMapping{ftGraphic};
                case kSubTypeTypedBinary: return TFieldMapping{ftTypedBinary};
                // Any BLOB subtype not listed, including an unknown one, becomes a plain BLOB
                // field.
                default: return TFieldMapping{ftBlob};
            }
        case kFieldTypeBoolean: return TFieldMapping{ftBoolean};
        case kFieldTypeSmallInt: return TFieldMapping{ftSmallint};
        case kFieldTypeInteger:
            return TFieldMapping{desc.SubType == kSubTypeAutoInc ? ftAutoInc : ftInteger};
        case kFieldTypeFloat: return TFieldMapping{desc.SubType == kSubTypeMoney ? ftCurrency : ftFloat};
        // For BCD the Size slot takes the descriptor's Scale, and the precision is fixed at 32.
        case kFieldTypeBCD: return TFieldMapping{ftBCD, desc.Scale, 32};
        case kFieldTypeBytes: return TFieldMapping{ftBytes, desc.Size, 0};
        case kFieldTypeTime: return TFieldMapping{ftTime};
        case kFieldTypeTimeStamp: return TFieldMapping{ftDateTime};
        case kFieldTypeWord: return TFieldMapping{ftWord};
        // Maps to the same 64-bit field as a true large integer; the dataset converts the 32-bit
        // stored value itself, since the field classes read the stored form directly.
        case kFieldTypeLongWord: return TFieldMapping{ftLargeint};
        case kFieldTypeVarBytes: return TFieldMapping{ftVarBytes, desc.Size, 0};
        case kFieldTypeLargeInt: return TFieldMapping{ftLargeint};
        default: return std::nullopt;
    }
}

}  // namespace kelpar
