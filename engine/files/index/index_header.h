// The index file header: the first 4096 bytes of the index file. This file
// owns its layout. When the table is encrypted the whole 4096 bytes are
// scrambled in one pass with the table key pair (by the index file).
//
//   offset          size  field
//   0               4     ChangeCount     +1 at every header write and every mark of a change
//   4               4     reserved        0
//   8               1     Version         5
//   9               4     NextPageNo      the number the next appended page takes
//   13              1     IndexCount      secondary indexes, 0 to 30
//   14 + 120 * i    120   slot i          i = 0..32: 0 primary, 1..IndexCount secondary,
//                                         31 the deleted-records index, 32 reserved
//   3974            4     RecordCount     active records of the table
//   3978            1     NoPrimaryIndex  1: slot 0 is cleared
//   3979            1     Modified        its value at the last write
//   3980            116   reserved        0
//
// Pages follow the header: page p (1 .. NextPageNo - 1) at 4096 * p.
// Integers are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/files/index/index_desc.h"

namespace kelpar {

inline constexpr size_t kIndexHeaderSize = 4096;
inline constexpr int kIndexSlotCount = 33;
inline constexpr int kPrimarySlot = 0;
inline constexpr int kDeletedIndexSlot = 31;
inline constexpr int kReservedSlot = 32;
// Secondary indexes take slots 1..30: the descriptor slots' limit.
inline constexpr uint8_t kMaxSecondaryIndexes = 30;
inline constexpr uint8_t kIndexFileVersion = 5;
inline constexpr size_t kIndexHeaderTailSize = 116;
// Slot 31's name and key length (status byte and record identifier).
inline constexpr const char* kDeletedIndexName = "Sys Deleted";
inline constexpr uint16_t kDeletedIndexKeyLength = 5;

namespace index_header_layout {
inline constexpr size_t kChangeCount = 0;
inline constexpr size_t kReserved4 = 4;
inline constexpr size_t kVersion = 8;
inline constexpr size_t kNextPageNo = 9;
inline constexpr size_t kIndexCount = 13;
inline constexpr size_t kSlots = 14;
inline constexpr size_t kRecordCount = 3974;
inline constexpr size_t kNoPrimaryIndex = 3978;
inline constexpr size_t kModified = 3979;
inline constexpr size_t kTail = 3980;
static_assert(kSlots + kIndexSlotCount * kIndexDescSize == kRecordCount);
static_assert(kTail + kIndexHeaderTailSize == kIndexHeaderSize);
}  // namespace index_header_layout

struct TIndexFileHeader {
    int32_t ChangeCount = 0;
    int32_t Reserved4 = 0;
    uint8_t Version = 0;
    int32_t NextPageNo = 0;
    uint8_t IndexCount = 0;
    std::array<TIndexDesc, kIndexSlotCount> Slots{};
    int32_t RecordCount = 0;
    uint8_t NoPrimaryIndex = 0;
    uint8_t Modified = 0;
    std::array<uint8_t, kIndexHeaderTailSize> Tail{};

    friend bool operator==(const TIndexFileHeader&, const TIndexFileHeader&) = default;
};

// Writes the 4096 bytes (unscrambled).
void EncodeIndexHeader(const TIndexFileHeader& header, uint8_t* out);

// Reads 4096 unscrambled bytes; false (header unchanged) when the image is
// unusable: an IndexCount above 30, a NextPageNo outside 1..kMaxNextPageNo,
// a slot name longer than 30 characters, or a negative RecordCount.
[[nodiscard]] bool DecodeIndexHeader(const uint8_t* in, TIndexFileHeader& header);

// Appended pages end at byte 4,000,000,000 at most, so page numbers stay
// below this (page p ends at 4096 * (p + 1)).
inline constexpr int64_t kIndexFileEndLimit = 4'000'000'000;
inline constexpr int32_t kMaxNextPageNo = static_cast<int32_t>(kIndexFileEndLimit / 4096);

}  // namespace kelpar
