// Which field of the dataset framework an engine field becomes. The engine
// keeps the value in its stored form and the field classes read that form
// directly, so the mapping is by type alone, with one exception: a 32-bit
// unsigned field becomes a 64-bit integer field (an int32 field would show
// values of 2^31 and above as negative numbers), and the dataset widens and
// narrows its value on the way.
#pragma once

#include <cstdint>
#include <optional>

#include "components/framework/db_types.h"
#include "engine/library/values/fielddesc.h"

namespace kelpar {

struct TFieldMapping {
    TFieldType DataType = ftUnknown;
    int Size = 0;
    int Precision = 0;
};

// The field for a descriptor; none for a type without a field (the 10-byte
// float, types 16 and 17, and type 0).
std::optional<TFieldMapping> MapEngineField(const TFieldDesc& desc);

}  // namespace kelpar
