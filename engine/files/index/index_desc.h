// The index descriptor: one 120-byte slot of the index file header, and the
// form in which the cursor, the components and the SQL engine hand an index
// description to the index file and get it back. This file owns its layout.
//
//   offset size  field
//   0      31    IndexName        length byte + room for 30 characters
//   31     2     KeyLength        bytes of one key (record identifier included)
//   33     1     Descending
//   34     1     CaseInsensitive
//   35     1     Unique
//   36     1     Compression      0 none, 1 leading duplicates, 2 trailing zeros, 3 both
//   37     1     KeyFieldCount    at most 16
//   38     16    FieldDescending  per key field
//   54     32    KeyFields        16 field numbers (int16), 0 after the last
//   86     4     RootPage         0 when the index is empty
//   90     4     FreePageHead     first page of the index's free list, 0 when none
//   94     1     Changed          restructuring's own mark, written 0
//   95     25    reserved         byte 95 survives redefinition of the slot
//
// Integers are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelpar {

inline constexpr size_t kIndexDescSize = 120;
inline constexpr size_t kIndexNameLength = 30;
inline constexpr size_t kMaxKeyFields = 16;
inline constexpr size_t kIndexDescReservedSize = 25;

namespace index_desc_layout {
inline constexpr size_t kIndexName = 0;
inline constexpr size_t kKeyLength = 31;
inline constexpr size_t kDescending = 33;
inline constexpr size_t kCaseInsensitive = 34;
inline constexpr size_t kUnique = 35;
inline constexpr size_t kCompression = 36;
inline constexpr size_t kKeyFieldCount = 37;
inline constexpr size_t kFieldDescending = 38;
inline constexpr size_t kKeyFields = 54;
inline constexpr size_t kRootPage = 86;
inline constexpr size_t kFreePageHead = 90;
inline constexpr size_t kChanged = 94;
inline constexpr size_t kReserved = 95;
}  // namespace index_desc_layout

// Compression modes of an index's leaf pages.
inline constexpr uint8_t kCompressNone = 0;
inline constexpr uint8_t kCompressDuplicates = 1;
inline constexpr uint8_t kCompressTrailing = 2;
inline constexpr uint8_t kCompressBoth = 3;

// Longest key: the key fields take at most 522 bytes, a non-unique index adds
// the 4-byte record identifier.
inline constexpr uint16_t kMaxKeyFieldBytes = 522;
inline constexpr uint16_t kMaxKeyLength = 526;
inline constexpr uint16_t kRecordIdLength = 4;

struct TIndexDesc {
    std::string IndexName;  // at most 30 characters; empty for the primary index
    uint16_t KeyLength = 0;
    uint8_t Descending = 0;
    uint8_t CaseInsensitive = 0;
    uint8_t Unique = 0;
    uint8_t Compression = kCompressNone;
    uint8_t KeyFieldCount = 0;
    std::array<uint8_t, kMaxKeyFields> FieldDescending{};
    std::array<int16_t, kMaxKeyFields> KeyFields{};
    int32_t RootPage = 0;
    int32_t FreePageHead = 0;
    uint8_t Changed = 0;
    std::array<uint8_t, kIndexDescReservedSize> Reserved{};

    friend bool operator==(const TIndexDesc&, const TIndexDesc&) = default;
};

// Writes the 120 bytes. A name longer than 30 characters raises
// KELPAR_INVALIDIDXDESC (names are checked where they enter, so this is a
// caller's fault, never a stored file's).
void EncodeIndexDesc(const TIndexDesc& desc, uint8_t* out);
// Reads 120 bytes; false (desc unchanged) when the name's length byte is above 30.
[[nodiscard]] bool DecodeIndexDesc(const uint8_t* in, TIndexDesc& desc);

// The key fields in key order: at most 16, up to the first 0.
size_t KeyFieldListLength(const TIndexDesc& desc);

// Index names: trimmed of spaces and control characters at both ends, and
// compared without regard to case (one byte to one byte, Windows-1252).
std::string TrimIndexName(const std::string& name);
bool SameIndexName(const std::string& a, const std::string& b);

}  // namespace kelpar
