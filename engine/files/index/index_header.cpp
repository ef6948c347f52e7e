/*
 * Converts the index file header between its in-memory struct and the 4096-byte little-endian
 * image, field by field at the offsets the layout namespace fixes. Each of the 33 slot descriptors
 * is handled by EncodeIndexDesc or DecodeIndexDesc. Decoding fills a local copy and moves it into
 * the caller's header only after every check passes, so a rejected image leaves that header as it
 * was.
 */
#include "engine/files/index/index_header.h"

#include <cstring>

#include "engine/library/values/keybytes.h"

namespace kelpar {

namespace L = index_header_layout;

void EncodeIndexHeader(const TIndexFileHeader& header, uint8_t* out) {
    std::memset(out, 0, kIndexHeaderSize);
    StoreLE<int32_t>(out + L::kChangeCount, header.ChangeCount);
    StoreLE<int32_t>(out + L::kReserved4, header.Reserved4);
    out[L::kVersion] = header.Version;
    StoreLE<int32_t>(out + L::kNextPageNo, header.NextPageNo);
    out[L::kIndexCount] = header.IndexCount;
    for (int i = 0; i < kIndexSlotCount; ++i) {
        EncodeIndexDesc(header.Slots[static_cast<size_t>(i)], out + L::kSlots + kIndexDescSize * static_cast<size_t>(i));
    }
    StoreLE<int32_t>(out + L::kRecordCount, header.RecordCount);
    out[L::kNoPrimaryIndex] = header.NoPrimaryIndex;
    out[L::kModified] = header.Modified;
    std::memcpy(out + L::kTail, header.Tail.data(), kIndexHeaderTailSize);
}

bool DecodeIndexHeader(const uint8_t* in, TIndexFileHeader& header) {
    TIndexFileHeader h;
    h.ChangeCount = LoadLE<int32_t>(in + L::kChangeCount);
    h.Reserved4 = LoadLE<int32_t>(in + L::kReserved4);
    h.Version = in[L::kVersion];
    h.NextPageNo = LoadLE<int32_t>(in + L::kNextPageNo);
    h.IndexCount = in[L::kIndexCount];
    // IndexCount and NextPageNo are checked before any slot is decoded. kMaxNextPageNo is
    // 4,000,000,000 / 4096 = 976,562, so the last page that can be appended is 976,561, ending at
    // 4096 * 976,562 = 3,999,997,952 bytes.
    if (h.IndexCount > kMaxSecondaryIndexes) return false;
    if (h.NextPageNo < 1 || h.NextPageNo > kMaxNextPageNo) return false;
    for (int i = 0; i < kIndexSlotCount; ++i) {
        if (!DecodeIndexDesc(in + L::kSlots + kIndexDescSize * static_cast<size_t>(i),
                             h.Slots[static_cast<size_t>(i)])) {
            return false;
        }
    }
    h.RecordCount = LoadLE<int32_t>(in + L::kRecordCount);
    // Counts and sequence numbers are computed from it.
    if (h.RecordCount < 0) return false;
    h.NoPrimaryIndex = in[L::kNoPrimaryIndex];
    h.Modified = in[L::kModified];
    std::memcpy(h.Tail.data(), in + L::kTail, kIndexHeaderTailSize);
    // Moving the finished copy in as the last step is what keeps the caller's header untouched on
    // every false return.
    header = std::move(h);
    return true;
}

}  // namespace kelpar
