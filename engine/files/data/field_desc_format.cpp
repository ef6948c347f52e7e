/*
 * Converts a field descriptor between TFieldDesc and its 768-byte stored form, and answers what
 * storage and sizes a descriptor has. Encoding checks the texts first with CheckFieldDescTexts and
 * writes nothing when one does not fit. Decoding reads the texts first into a local copy, so a
 * refused descriptor leaves the caller's one as it was. IsAutoIncField feeds HasRecordStorage, and
 * FieldDescSizesSound judges the declared Size and Scale apart from decoding.
 */
#include "engine/files/data/field_desc_format.h"

#include <cstring>

#include "engine/files/data/data_bytes.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar {

using namespace data_bytes;

// Lengths are bytes of the std::string, tested in slot order: a 31-byte FieldName reports
// FieldName even when SourceName is too long as well.
TFieldDescFault CheckFieldDescTexts(const TFieldDesc& d) {
    if (d.FieldName.size() > kFieldNameLength) return TFieldDescFault::FieldName;
    if (d.Description.size() > kFieldDescriptionLength) return TFieldDescFault::Description;
    if (d.MinValue.size() > kFieldValueTextLength) return TFieldDescFault::MinValue;
    if (d.MaxValue.size() > kFieldValueTextLength) return TFieldDescFault::MaxValue;
    if (d.DefaultValue.size() > kFieldValueTextLength) return TFieldDescFault::DefaultValue;
    if (d.SourceName.size() > kFieldSourceNameLength) return TFieldDescFault::SourceName;
    return TFieldDescFault::None;
}

bool EncodeFieldDesc(const TFieldDesc& d, uint8_t* bytes) {
    using namespace field_desc;
    // Unlike the header's texts, an overlong text is refused here rather than cut, and the buffer
    // is left as it was.
    if (CheckFieldDescTexts(d) != TFieldDescFault::None) return false;
    // Zeroing covers the 411 reserved bytes behind BaseField.
    std::memset(bytes, 0, kFieldDescSize);
    PutI16(bytes + kFieldNo, d.FieldNo);
    PutShortString(bytes + kFieldName, kFieldNameLength, d.FieldName);
    PutShortString(bytes + kDescription, kFieldDescriptionLength, d.Description);
    bytes[kFieldType] = d.FieldType;
    bytes[kSubType] = d.SubType;
    bytes[kSize] = d.Size;
    bytes[kScale] = d.Scale;
    bytes[kStoredSize] = d.StoredSize;
    bytes[kStoredScale] = d.StoredScale;
    PutU16(bytes + kOffset, d.Offset);
    bytes[kRequired] = d.Required;
    bytes[kCharCase] = d.CharCase;
    PutShortString(bytes + kMinValue, kFieldValueTextLength, d.MinValue);
    PutShortString(bytes + kMaxValue, kFieldValueTextLength, d.MaxValue);
    PutShortString(bytes + kDefaultValue, kFieldValueTextLength, d.DefaultValue);
    bytes[kComputed] = d.Computed;
    PutI32(bytes + kExpression, d.Expression);
    bytes[kHidden] = d.Hidden;
    bytes[kDescending] = d.Descending;
    PutShortString(bytes + kSourceName, kFieldSourceNameLength, d.SourceName);
    PutI16(bytes + kBaseField, d.BaseField);
    return true;
}

TFieldDescFault DecodeFieldDesc(const uint8_t* bytes, TFieldDesc& out) {
    using namespace field_desc;
    TFieldDesc d;
    // Every ShortString is read before the plain fields, so a bad length byte returns before
    // anything else is taken from the bytes.
    if (!GetShortString(bytes + kFieldName, kFieldNameLength, d.FieldName)) return TFieldDescFault::FieldName;
    if (!GetShortString(bytes + kDescription, kFieldDescriptionLength, d.Description)) {
        return TFieldDescFault::Description;
    }
    if (!GetShortString(bytes + kMinValue, kFieldValueTextLength, d.MinValue)) return TFieldDescFault::MinValue;
    if (!GetShortString(bytes + kMaxValue, kFieldValueTextLength, d.MaxValue)) return TFieldDescFault::MaxValue;
    if (!GetShortString(bytes + kDefaultValue, kFieldValueTextLength, d.DefaultValue)) {
        return TFieldDescFault::DefaultValue;
    }
    if (!GetShortString(bytes + kSourceName, kFieldSourceNameLength, d.SourceName)) {
        return TFieldDescFault::SourceName;
    }
    // The numeric fields are copied as stored; their size and scale are judged by
    // FieldDescSizesSound, not here.
    d.FieldNo = GetI16(bytes + kFieldNo);
    d.FieldType = bytes[kFieldType];
    d.SubType = bytes[kSubType];
    d.Size = bytes[kSize];
    d.Scale = bytes[kScale];
    d.StoredSize = bytes[kStoredSize];
    d.StoredScale = bytes[kStoredScale];
    d.Offset = GetU16(bytes + kOffset);
    d.Required = bytes[kRequired];
    d.CharCase = bytes[kCharCase];
    d.Computed = bytes[kComputed];
    d.Expression = GetI32(bytes + kExpression);
    d.Hidden = bytes[kHidden];
    d.Descending = bytes[kDescending];
    d.BaseField = GetI16(bytes + kBaseField);
    out = std::move(d);
    return TFieldDescFault::None;
}

bool IsAutoIncField(const TFieldDesc& d) {
    return d.FieldType == kFieldTypeInteger && d.SubType == kSubTypeAutoInc;
}

// False both for the auto-increment field and for any field with Computed set.
bool HasRecordStorage(const TFieldDesc& d) { return !IsAutoIncField(d) && d.Computed == 0; }

bool FieldDescSizesSound(const TFieldDesc& d) {
    const bool sized = d.FieldType == kFieldTypeString || d.FieldType == kFieldTypeBytes ||
                       d.FieldType == kFieldTypeVarBytes;
    // A string with Size 250 passes and one with 251 fails; an integer passes only with Size 0.
    if (sized ? d.Size > kMaxFieldSize : d.Size != 0) return false;
    // A nonzero Scale passes only for BCD: a BCD field with Size 0 and Scale 4 passes, while a
    // string with Scale 2 fails.
    return d.Scale == 0 || d.FieldType == kFieldTypeBCD;
}

}  // namespace kelpar
