// The SQL parameter descriptor and the parameter value buffer.
//
// A TParamDesc is 768 bytes in the layout of the stored field descriptor
// (engine/files/data/field_desc_format.h, which owns those bytes); it uses
// only these fields, and every other byte is 0 (the declared size and
// scale included). It travels whole to a database server, so the layout is
// a wire format.
//
//   offset width  field        content
//   0      2      FieldNo      parameter number, 1 for the first (16-bit unsigned)
//   2      31     FieldName    name: a length byte and at most 30 characters
//   84     1      FieldType    engine data type; 3 (BLOB) for BLOB parameters
//                              and for strings of more than 250 characters
//   85     1      SubType      engine subtype (BLOB parameters)
//   88     1      StoredSize   value size in bytes; 8 for a BLOB parameter
//   89     1      StoredScale  4 for BCD parameters, else 0
//   90     2      Offset       the parameter's slot in the value buffer
//
// Value buffer: one slot per parameter at its Offset, StoredSize + 1 bytes:
// byte 0 is 1 for a value and 0 for NULL, the value follows in the engine's
// stored form. A BLOB slot holds a 32-bit byte count and a 32-bit index into
// the table of BLOB byte spans given with the buffer (a slot never holds an
// address); the bytes must stay valid until SetParams returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/library/values/fielddesc.h"

namespace kelpar {

inline constexpr size_t kParamDescSize = kFieldDescSize;
inline constexpr uint16_t kMaxParamCount = 1024;
inline constexpr uint8_t kBlobParamSlotSize = 8;
// Strings longer than this travel as BLOB parameters.
inline constexpr size_t kMaxStringParamLength = 250;

struct TParamDesc {
    uint16_t ParamNo = 0;  // 1 for the first
    std::string Name;      // at most 30 characters
    uint8_t FieldType = 0;
    uint8_t SubType = 0;
    uint8_t StoredSize = 0;
    uint8_t StoredScale = 0;
    uint16_t Offset = 0;
};

// Writes the 768 bytes; raises KELPAR_SQLPARSE when the name is too long.
void EncodeParamDesc(const TParamDesc& desc, uint8_t* bytes);
// Reads the 768 bytes; raises KELPAR_SQLPARSE for a name length byte beyond
// its slot.
TParamDesc DecodeParamDesc(const uint8_t* bytes);

// Gives each descriptor its slot, in order, and answers the buffer's size.
size_t LayOutParamSlots(std::vector<TParamDesc>& descs);

// One parameter value as read from its slot.
struct TParamValue {
    uint8_t DataType = 0;
    uint8_t SubType = 0;
    uint8_t Scale = 0;
    bool IsNull = true;
    std::vector<uint8_t> Bytes;  // StoredSize bytes, or a BLOB's bytes
};

// Reads parameter `index` (0-based, for messages) from the buffer. Checks
// the type, that the slot lies inside the buffer and, for a BLOB, that the
// span it names exists and holds the count; raises KELPAR_SQLPARSE.
TParamValue ReadParamValue(const TParamDesc& desc, size_t index, std::span<const uint8_t> buffer,
                           std::span<const std::span<const uint8_t>> blobs);

}  // namespace kelpar
