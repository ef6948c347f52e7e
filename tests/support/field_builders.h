// Field and index descriptors as a test or benchmark lays out its table by hand.
#pragma once

#include <cstdint>
#include <string>

#include "engine/files/index/index_desc.h"
#include "engine/library/values/fielddesc.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar::testing {

inline TFieldDesc Field(int16_t no, const std::string& name, uint8_t type, uint8_t size, uint8_t stored_size,
                        uint16_t offset, uint8_t sub_type = 0) {
    TFieldDesc d;
    d.FieldNo = no;
    d.FieldName = name;
    d.FieldType = type;
    d.SubType = sub_type;
    d.Size = size;
    d.StoredSize = stored_size;
    d.Offset = offset;
    return d;
}

// A unique primary index on one integer field (a 4-byte value and its
// null byte).
inline TIndexDesc UniqueIntegerIndex(int16_t field_no) {
    TIndexDesc index;
    index.KeyLength = 5;
    index.Unique = 1;
    index.KeyFieldCount = 1;
    index.KeyFields[0] = field_no;
    return index;
}

// An index on one field: unique, or keyed on the record identifier too.
inline TIndexDesc OneFieldIndex(const TFieldDesc& field, bool unique, const std::string& name = {}) {
    TIndexDesc index;
    index.IndexName = name;
    index.KeyLength = static_cast<uint16_t>(FieldKeyLength(field) + 1 + (unique ? 0 : kRecordIdLength));
    index.Unique = unique ? 1 : 0;
    index.KeyFieldCount = 1;
    index.KeyFields[0] = field.FieldNo;
    return index;
}

}  // namespace kelpar::testing
