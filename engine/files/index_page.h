// An index page: its 4096-byte image in the index file and the in-memory page
// object TPage that the page cache hands out. This file owns the page layout
// and the key compression of leaf pages.
//
// Page image (scrambled as a whole with the table key pair when the table is
// encrypted):
//   offset size  field
//   0      1     page type     0 root non-leaf, 1 non-leaf, 2 leaf, 3 root leaf
//   1      2     key count     entries; 0 on a freed page
//   3      4     prior         previous page of the same level, 0 none
//   7      4     next          next page of the same level, 0 none; on a freed
//                              page the next page of the free list
//   11     2     packed size   bytes of a compressed leaf's entries, else 0
//   13     4083  entries       in key order; the rest of the page is zero
//
// Entry forms (K = the index's key length, integers int32):
//   non-leaf              key, child page, leaf entries under the child   K + 8
//   leaf, compression 0   key, record number                              K + 4
//   leaf, compression 1   dup, key[dup..K), record number                 K - dup + 5
//   leaf, compression 2   trail, key without its trail zeros, record no.  K - trail + 5
//   leaf, compression 3   dup, trail, key[dup..) without the zeros, rec.  K - dup - trail + 6
// dup: leading bytes shared with the previous key of the page (at most 254;
// 0 for the first entry, whose byte mode 3 ignores). trail: zero bytes at the
// end of the key (at most 254); for a non-unique index the last 4 bytes (the
// record identifier) are always stored and the zeros are counted before them.
//
// In memory every entry takes K + 10 bytes: key (K), reference (int32: child
// page or record number), subtree count (int32, non-leaf pages), dup, trail.
// Positions are 1-based.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/files/cache_object.h"
#include "engine/files/index_desc.h"
#include "engine/files/object_cache.h"

namespace kelpar {

class TPage;

namespace index_page_layout {
inline constexpr size_t kPageType = 0;
inline constexpr size_t kKeyCount = 1;
inline constexpr size_t kPrior = 3;
inline constexpr size_t kNext = 7;
inline constexpr size_t kPackedSize = 11;
inline constexpr size_t kHeaderSize = 13;
inline constexpr size_t kEntryRoom = kIndexPageSize - kHeaderSize;  // 4083
}  // namespace index_page_layout

inline constexpr uint8_t kPageRootNonLeaf = 0;
inline constexpr uint8_t kPageNonLeaf = 1;
inline constexpr uint8_t kPageLeaf = 2;
inline constexpr uint8_t kPageRootLeaf = 3;

// Largest dup and trail count (they are stored in one byte each).
inline constexpr int kMaxPackCount = 254;

// Bytes an in-memory entry takes beyond its key, and where they sit.
inline constexpr size_t kEntryExtra = 10;
inline constexpr size_t kEntryRefOffset = 0;      // after the key
inline constexpr size_t kEntrySubtreeOffset = 4;  // after the key
inline constexpr size_t kEntryDupOffset = 8;      // after the key
inline constexpr size_t kEntryTrailOffset = 9;    // after the key

// How a page's entries are stored: taken from its index's descriptor when the
// page is taken for that index's slot.
struct TPageFormat {
    uint16_t KeyLength = 0;
    uint8_t IndexSlot = 0;
    uint8_t Descending = 0;
    uint8_t Unique = 0;
    uint8_t Compression = kCompressNone;
    bool Scrambled = false;  // the table is encrypted

    friend bool operator==(const TPageFormat&, const TPageFormat&) = default;
};

class TPage : public TCacheObject {
public:
    // The owner raises corruption errors with its table's names; without one
    // they are raised without names.
    explicit TPage(TObjectCacheOwner<TPage>* owner = nullptr);

    int32_t PageNo() const { return Number(); }

    // Takes the format of an index slot. A different key length drops the
    // entries (they would no longer fit their slots).
    void SetFormat(const TPageFormat& format);
    const TPageFormat& Format() const { return format_; }
    uint16_t KeyLength() const { return format_.KeyLength; }
    uint8_t IndexSlot() const { return format_.IndexSlot; }
    void SetIndexSlot(uint8_t slot) { format_.IndexSlot = slot; }
    bool Unique() const { return format_.Unique != 0; }
    bool Descending() const { return format_.Descending != 0; }
    uint8_t Compression() const { return format_.Compression; }

    // Header fields.
    uint8_t PageType() const { return page_type_; }
    void SetPageType(uint8_t type);
    int32_t Prior() const { return prior_; }
    void SetPrior(int32_t page);
    int32_t Next() const { return next_; }
    void SetNext(int32_t page);
    uint16_t KeyCount() const { return key_count_; }
    // Grows the entry buffer to count entries; bytes behind the last entry are
    // zeroed. Modified when the count differs.
    void SetKeyCount(uint16_t count);
    uint16_t PackedSize() const { return packed_size_; }
    bool Freed() const { return freed_; }
    void SetFreed(bool freed) { freed_ = freed; }
    bool IsLeaf() const { return page_type_ == kPageLeaf || page_type_ == kPageRootLeaf; }
    bool IsRoot() const { return page_type_ == kPageRootNonLeaf || page_type_ == kPageRootLeaf; }
    // A leaf of an index with compression 1 to 3: its entries pack to a variable size.
    bool IsCompressedLeaf() const { return IsLeaf() && format_.Compression != kCompressNone; }
    // The header as last read or written.
    const std::array<uint8_t, index_page_layout::kHeaderSize>& RawHeader() const { return raw_header_; }

    // Entries (positions 1..KeyCount). A position outside the page raises
    // KELPAR_INDEXCORRUPT: it can only come from a corrupt tree or path.
    size_t EntrySize() const { return size_t{format_.KeyLength} + kEntryExtra; }
    uint8_t* Entry(int position);
    const uint8_t* Entry(int position) const;
    uint8_t* GetKey(int position) { return Entry(position); }
    const uint8_t* GetKey(int position) const { return Entry(position); }
    // The reference of an entry: child page or record number; 0 on an empty page.
    int32_t GetRef(int position) const;
    void SetRef(int position, int32_t ref);
    // Leaf entries under a non-leaf entry; 1 for every leaf entry.
    int32_t GetSubtreeKeys(int position) const;
    // Non-leaf pages only (a leaf's count is always 1).
    void SetSubtreeKeys(int position, int32_t count);
    // Leaf: the key count; non-leaf: the sum of the subtree counts.
    int32_t GetTotalKeys() const;
    uint8_t GetDup(int position) const;
    uint8_t GetTrail(int position) const;

    // Image operations.
    // Builds the page from a 4096-byte image (unscrambled in place first when
    // the table is encrypted). Allocating drops the entries (the page comes
    // from a free list); otherwise every count, size and prefix is checked and
    // a bad one raises KELPAR_INDEXCORRUPT. Not modified afterwards.
    void ReadFromBuffer(uint8_t* image, bool allocating);
    // Writes the 4096-byte image (packing recomputed; a freed page with key
    // count 0 and no entries), scrambled when encrypted. The modified mark is
    // the cache's to clear once the write has succeeded.
    void WriteToBuffer(uint8_t* buffer);
    // Dup and trail of every entry and the packed size, for a compressed leaf
    // with entries; packed size 0 for every other page.
    void ComputePacking();
    // The disk forms of the entries into dest (room for 4083 bytes); returns
    // the bytes written. Entries that need more room raise KELPAR_INDEXCORRUPT.
    size_t PackEntries(uint8_t* dest) const;
    // The inverse of PackEntries over the entry area of an image, whose header
    // gave type, key count and packed size; every length is checked.
    void UnpackEntries(const uint8_t* source, uint16_t key_count);
    // Zero entries; type, counts, links, freed and modified cleared.
    void Clear();
    // Copies header fields, raw header and entries (not the page number, which
    // belongs to the cache) and takes over the other page's modified mark.
    bool Assign(const TPage& other);

protected:
    void ClearImage() override { Clear(); }

private:
    [[noreturn]] void RaiseCorrupt() const;
    size_t EntryOffset(int position) const;
    void EnsureCapacity(size_t bytes);

    TObjectCacheOwner<TPage>* owner_;
    TPageFormat format_;
    uint16_t packed_size_ = 0;
    uint16_t key_count_ = 0;
    std::array<uint8_t, index_page_layout::kHeaderSize> raw_header_{};
    std::vector<uint8_t> entries_;  // size is the capacity; bytes behind the last entry are zero
    int32_t prior_ = 0;
    int32_t next_ = 0;
    uint8_t page_type_ = kPageRootNonLeaf;
    bool freed_ = false;
};

using TPageStack = TObjectStack<TPage>;

}  // namespace kelpar
