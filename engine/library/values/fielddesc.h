// The field descriptor in memory. The data file keeps each descriptor as a
// 768-byte record; its encoder and checked decoder belong to the data file.
// This struct holds every field of that record (the reserved tail is not
// kept). Texts are plain strings here; the encoder refuses any that is
// longer than its slot.
//
//   offset size  field          offset size  field
//   0      2     FieldNo        92     1     Required
//   2      31    FieldName      93     1     CharCase
//   33     51    Description    94     51    MinValue
//   84     1     FieldType      145    51    MaxValue
//   85     1     SubType        196    51    DefaultValue
//   86     1     Size           247    1     Computed
//   87     1     Scale          248    4     Expression
//   88     1     StoredSize     252    1     Hidden
//   89     1     StoredScale    253    1     Descending
//   90     2     Offset         254    101   SourceName
//                               355    2     BaseField
//                               357    411   reserved (zero)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelpar {

inline constexpr size_t kFieldDescSize = 768;
// Longest texts of the descriptor's length-prefixed slots.
inline constexpr size_t kFieldNameLength = 30;
inline constexpr size_t kFieldDescriptionLength = 50;
inline constexpr size_t kFieldValueTextLength = 50;  // MinValue, MaxValue, DefaultValue
inline constexpr size_t kFieldSourceNameLength = 100;

// CharCase values.
inline constexpr uint8_t kCharCaseAsEntered = 0;
inline constexpr uint8_t kCharCaseLower = 1;
inline constexpr uint8_t kCharCaseUpper = 2;

struct TFieldDesc {
    int16_t FieldNo = 0;          // 1-based position in a stored file
    std::string FieldName;        // at most 30 characters
    std::string Description;      // at most 50 characters
    uint8_t FieldType = 0;        // engine field type (fieldtypes.h)
    uint8_t SubType = 0;          // engine field subtype
    uint8_t Size = 0;             // declared size: strings and bytes only
    uint8_t Scale = 0;            // declared scale: BCD only
    uint8_t StoredSize = 0;       // value bytes in the record image
    uint8_t StoredScale = 0;      // copy of Scale
    uint16_t Offset = 0;          // the field's null byte in the record image
    uint8_t Required = 0;
    uint8_t CharCase = kCharCaseAsEntered;
    std::string MinValue;         // texts of at most 50 characters
    std::string MaxValue;
    std::string DefaultValue;
    uint8_t Computed = 0;         // no storage in the record image
    int32_t Expression = 0;       // index of a computed column's expression, never an address
    uint8_t Hidden = 0;
    uint8_t Descending = 0;       // as a sort-key field
    std::string SourceName;       // at most 100 characters
    int16_t BaseField = 0;
};

}  // namespace kelpar
