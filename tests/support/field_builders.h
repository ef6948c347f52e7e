// One field descriptor as a test or benchmark lays out its table by hand.
#pragma once

#include <cstdint>
#include <string>

#include "engine/library/values/fielddesc.h"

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

}  // namespace kelpar::testing
