/*
 * Converts parameter descriptors to and from the stored field-descriptor bytes, lays out the value
 * buffer, and reads one parameter's value from it with type and bounds checks. Encode and Decode
 * copy the seven descriptor fields through a TFieldDesc and leave the byte layout to
 * EncodeFieldDesc and DecodeFieldDesc. LayOutParamSlots assigns the numbers and offsets that
 * ReadParamValue later reads back. The failures found here raise KELPAR_SQLPARSE.
 */
#include "engine/sql/statement/param_desc.h"

#include <cstring>

#include "engine/files/data/field_desc_format.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar {

namespace {

[[noreturn]] void RaiseParamError(const std::string& message) {
    RaiseEngineError(KELPAR_SQLPARSE, {}, {}, {}, {}, {}, {}, message);
}

// index is 0-based, so index 0 reads as "parameter 1".
std::string ParamLabel(size_t index) { return "parameter " + std::to_string(index + 1); }

// Only these sixteen type codes may be given as parameters; ReadParamValue refuses any other.
bool IsParamType(uint8_t type) {
    switch (type) {
        case kFieldTypeString:
        case kFieldTypeDate:
        case kFieldTypeBlob:
        case kFieldTypeBoolean:
        case kFieldTypeSmallInt:
        case kFieldTypeInteger:
        case kFieldTypeFloat:
        case kFieldTypeBCD:
        case kFieldTypeBytes:
        case kFieldTypeTime:
        case kFieldTypeTimeStamp:
        case kFieldTypeWord:
        case kFieldTypeLongWord:
        case kFieldTypeExtended:
        case kFieldTypeVarBytes:
        case kFieldTypeLargeInt:
            return true;
        default:
            return false;
    }
}

// Little-endian whatever the host order: the bytes 01 00 00 00 read as 1.
uint32_t ReadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void EncodeParamDesc(const TParamDesc& desc, uint8_t* bytes) {
    TFieldDesc field;
    field.FieldNo = static_cast<int16_t>(desc.ParamNo);
    field.FieldName = desc.Name;
    field.FieldType = desc.FieldType;
    field.SubType = desc.SubType;
    field.StoredSize = desc.StoredSize;
    field.StoredScale = desc.StoredScale;
    field.Offset = desc.Offset;
    if (!EncodeFieldDesc(field, bytes)) RaiseParamError("Parameter name '" + desc.Name + "' is too long");
}

TParamDesc DecodeParamDesc(const uint8_t* bytes) {
    TFieldDesc field;
    if (DecodeFieldDesc(bytes, field) != TFieldDescFault::None)
        RaiseParamError("Invalid parameter descriptor");
    TParamDesc desc;
    desc.ParamNo = static_cast<uint16_t>(field.FieldNo);
    desc.Name = field.FieldName;
    desc.FieldType = field.FieldType;
    desc.SubType = field.SubType;
    desc.StoredSize = field.StoredSize;
    desc.StoredScale = field.StoredScale;
    desc.Offset = field.Offset;
    return desc;
}

size_t LayOutParamSlots(std::vector<TParamDesc>& descs) {
    size_t offset = 0;
    for (size_t i = 0; i < descs.size(); ++i) {
        // Example: StoredSize 4 then 8 gives the numbers 1 and 2, the offsets 0 and 5, and a
        // buffer of 14 bytes. A start offset past 65535 would not fit the 16-bit Offset, so it is
        // refused.
        if (offset > UINT16_MAX) RaiseParamError("Parameter value buffer is larger than 65535 bytes");
        descs[i].ParamNo = static_cast<uint16_t>(i + 1);
        descs[i].Offset = static_cast<uint16_t>(offset);
        offset += descs[i].StoredSize + 1u;
    }
    return offset;
}

TParamValue ReadParamValue(const TParamDesc& desc, size_t index, std::span<const uint8_t> buffer,
                           std::span<const std::span<const uint8_t>> blobs) {
    if (!IsParamType(desc.FieldType)) RaiseParamError("Invalid data type for " + ParamLabel(index));
    const bool blob = desc.FieldType == kFieldTypeBlob;
    // Where FixedStoredSize answers non-zero, StoredSize must equal it. A BLOB slot must be
    // kBlobParamSlotSize bytes, and no size may be 0.
    const uint16_t fixed = FixedStoredSize(desc.FieldType);
    if ((blob && desc.StoredSize != kBlobParamSlotSize) || (fixed != 0 && desc.StoredSize != fixed) ||
        desc.StoredSize == 0) {
        RaiseParamError("Invalid value size for " + ParamLabel(index));
    }
    // Computed in size_t. Example: Offset 10 and StoredSize 4 need a buffer of at least 15 bytes.
    const size_t slotEnd = static_cast<size_t>(desc.Offset) + desc.StoredSize + 1;
    if (slotEnd > buffer.size())
        RaiseParamError("The value of " + ParamLabel(index) + " lies outside the parameter buffer");
    const uint8_t* slot = buffer.data() + desc.Offset;

    TParamValue value;
    value.DataType = desc.FieldType;
    value.SubType = desc.SubType;
    value.IsNull = slot[0] == 0;
    if (blob) {
        // The count sits at bytes 1 to 4 of the slot and the span index at bytes 5 to 8.
        const uint32_t count = ReadU32(slot + 1);
        const uint32_t which = ReadU32(slot + 5);
        // A NULL BLOB is not checked against the spans and keeps empty Bytes.
        if (!value.IsNull) {
            // The span may hold more than count bytes; only the first count are taken.
            if (which >= blobs.size() || count > blobs[which].size())
                RaiseParamError("The BLOB bytes of " + ParamLabel(index) + " were not given");
            value.Bytes.assign(blobs[which].begin(), blobs[which].begin() + count);
        }
    } else {
        value.Scale = desc.StoredScale;
        // Exactly StoredSize bytes are copied after the presence byte, NULL or not.
        value.Bytes.assign(slot + 1, slot + 1 + desc.StoredSize);
    }
    return value;
}

}  // namespace kelpar
