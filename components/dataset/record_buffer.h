// The dataset record buffer and the key buffer: the layouts every dataset
// component over an engine cursor shares.
//
// Record buffer (one per buffered row, plus the old-value buffer), zero
// filled, RecBufSize bytes:
//
//   offset                 bytes           content
//   0                      RecordSize      record image, in the cursor's layout
//   RecordSize             CalcFieldsSize  calculated-field area: per field a
//                                          not-null byte, then its data
//   RecInfoOffset          5               RecInfo: RecordNumber (int32, 1-based
//                                          place in the view, -1 new record),
//                                          BookmarkFlag (uint8)
//   BookmarkOffset         BookmarkSize    the engine bookmark
//
// RecInfoOffset = RecordSize + CalcFieldsSize; BookmarkOffset = RecInfoOffset
// + 5; RecBufSize = BookmarkOffset + BookmarkSize. Every size and offset is a
// size_t: a record of 65,535 bytes plus its calculated area and bookmark does
// not fit 16 bits, and a wrapped sum would make a buffer too small for the
// record the cursor copies into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "components/framework/db_types.h"

namespace kelpar {

namespace rec_info {
inline constexpr size_t kRecordNumber = 0;  // int32
inline constexpr size_t kBookmarkFlag = 4;  // uint8
inline constexpr size_t kSize = 5;
}  // namespace rec_info

struct TRecordBufferLayout {
    size_t RecordSize = 0;
    size_t CalcFieldsSize = 0;
    size_t BookmarkSize = 0;
    size_t RecInfoOffset = 0;
    size_t BookmarkOffset = 0;
    size_t RecBufSize = 0;

    // Fills the three offsets from the three sizes.
    void Compute() {
        RecInfoOffset = RecordSize + CalcFieldsSize;
        BookmarkOffset = RecInfoOffset + rec_info::kSize;
        RecBufSize = BookmarkOffset + BookmarkSize;
    }

    int32_t RecordNumber(const uint8_t* buffer) const {
        int32_t n;
        std::memcpy(&n, buffer + RecInfoOffset + rec_info::kRecordNumber, sizeof n);
        return n;
    }
    void SetRecordNumber(uint8_t* buffer, int32_t n) const {
        std::memcpy(buffer + RecInfoOffset + rec_info::kRecordNumber, &n, sizeof n);
    }
    TBookmarkFlag BookmarkFlag(const uint8_t* buffer) const {
        return static_cast<TBookmarkFlag>(buffer[RecInfoOffset + rec_info::kBookmarkFlag]);
    }
    void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) const {
        buffer[RecInfoOffset + rec_info::kBookmarkFlag] = static_cast<uint8_t>(flag);
    }
    uint8_t* CalcArea(uint8_t* buffer) const { return buffer + RecordSize; }
    uint8_t* Bookmark(uint8_t* buffer) const { return buffer + BookmarkOffset; }
};

// A key buffer: the values of a search or range key held in a record image
// of the cursor's layout, with the set-key state's marks. Five per open
// dataset (range start, range end, current range start, current range end,
// save). Equality is the byte-for-byte comparison the range code needs.
struct TDataSetKeyBuffer {
    bool Modified = false;   // edited in the set-key state
    int32_t FieldCount = 0;  // key fields given; 0 all
    std::vector<uint8_t> Image;

    friend bool operator==(const TDataSetKeyBuffer&, const TDataSetKeyBuffer&) = default;
};

enum TKeyIndex : int {
    kiRangeStart = 0,
    kiRangeEnd = 1,
    kiCurRangeStart = 2,
    kiCurRangeEnd = 3,
    kiSave = 4,
};
inline constexpr int kKeyBufferCount = 5;

}  // namespace kelpar
