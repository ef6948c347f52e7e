// The stored field descriptor (TFieldDesc), 768 bytes per field; the data file
// keeps F of them behind its header, descriptor i (1-based) at
// 127 + 768 x (i - 1). Integers are little-endian; texts are ShortStrings.
//
//   offset size  type             field
//   0      2     int16            FieldNo
//   2      31    ShortString[30]  FieldName
//   33     51    ShortString[50]  Description
//   84     1     uint8            FieldType
//   85     1     uint8            SubType
//   86     1     uint8            Size
//   87     1     uint8            Scale
//   88     1     uint8            StoredSize
//   89     1     uint8            StoredScale
//   90     2     uint16           Offset
//   92     1     uint8            Required
//   93     1     uint8            CharCase
//   94     51    ShortString[50]  MinValue
//   145    51    ShortString[50]  MaxValue
//   196    51    ShortString[50]  DefaultValue
//   247    1     uint8            Computed
//   248    4     int32            Expression
//   252    1     uint8            Hidden
//   253    1     uint8            Descending
//   254    101   ShortString[100] SourceName
//   355    2     int16            BaseField
//   357    411   bytes            reserved (0)
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/library/values/fielddesc.h"

namespace kelpar {

namespace field_desc {
inline constexpr size_t kFieldNo = 0;
inline constexpr size_t kFieldName = 2;
inline constexpr size_t kDescription = 33;
inline constexpr size_t kFieldType = 84;
inline constexpr size_t kSubType = 85;
inline constexpr size_t kSize = 86;
inline constexpr size_t kScale = 87;
inline constexpr size_t kStoredSize = 88;
inline constexpr size_t kStoredScale = 89;
inline constexpr size_t kOffset = 90;
inline constexpr size_t kRequired = 92;
inline constexpr size_t kCharCase = 93;
inline constexpr size_t kMinValue = 94;
inline constexpr size_t kMaxValue = 145;
inline constexpr size_t kDefaultValue = 196;
inline constexpr size_t kComputed = 247;
inline constexpr size_t kExpression = 248;
inline constexpr size_t kHidden = 252;
inline constexpr size_t kDescending = 253;
inline constexpr size_t kSourceName = 254;
inline constexpr size_t kBaseField = 355;
inline constexpr size_t kReserved = 357;
}  // namespace field_desc

// Which text of a descriptor does not fit its slot.
enum class TFieldDescFault { None, FieldName, Description, MinValue, MaxValue, DefaultValue, SourceName };

// The first text that is longer than its slot; None when all fit.
TFieldDescFault CheckFieldDescTexts(const TFieldDesc& desc);

// Writes the 768 bytes; false (nothing written) when a text does not fit.
bool EncodeFieldDesc(const TFieldDesc& desc, uint8_t* bytes);

// Reads the 768 bytes; any fault but None (a length byte beyond its slot)
// leaves desc unchanged.
TFieldDescFault DecodeFieldDesc(const uint8_t* bytes, TFieldDesc& desc);

// The auto-increment field keeps its value in the record identifier and
// takes no bytes of its own.
bool IsAutoIncField(const TFieldDesc& desc);
// Whether the field has bytes of its own in the record image.
bool HasRecordStorage(const TFieldDesc& desc);
// Whether the declared size and scale are ones the type takes: a size of at
// most 250 for string, bytes and variable bytes and 0 for every other type
// (their values have a fixed size), a scale only for BCD. The first-opening
// check and the creation of a data file share it, so that no table is made
// that its own check then refuses.
bool FieldDescSizesSound(const TFieldDesc& desc);

}  // namespace kelpar
