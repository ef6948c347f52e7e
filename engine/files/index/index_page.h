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

#include "engine/files/cache/cache_object.h"
#include "engine/files/index/index_desc.h"
#include "engine/library/values/keybytes.h"
#include "engine/files/cache/object_cache.h"

namespace kelpar {

class TPage;
class TBTreeCursorLink;
class TRecordsBitmap;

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

    // ReadFromBuffer rebuilds every part of the page that a load sets (the
    // cache types the page for its slot first), so a page reused for a read
    // is not cleared beforehand.
    static constexpr bool kLoadRebuildsObject = true;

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
    // Inline: a walk along a leaf asks for every entry.
    uint8_t* Entry(int position) { return entries_.data() + EntryOffset(position); }
    const uint8_t* Entry(int position) const { return entries_.data() + EntryOffset(position); }
    uint8_t* GetKey(int position) { return Entry(position); }
    const uint8_t* GetKey(int position) const { return Entry(position); }
    // The reference of an entry: child page or record number; 0 on an empty page.
    int32_t GetRef(int position) const {
        if (key_count_ == 0) return 0;
        return LoadLE<int32_t>(Entry(position) + KeyLength() + kEntryRefOffset);
    }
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

    // --- B-tree operations (index_page_search.cpp, index_btree.cpp) ---
    // The cursor drives them: it descends, keeps the path and compares keys;
    // an operation that changes the tree walks back up the path itself.

    // Entries a page holds by count: 4083 div (K + 9) in a non-leaf page,
    // 4083 div (K + 5) in a leaf (one byte more per entry than is stored). A
    // compressed leaf is full by its packed size instead.
    int GetMaxKeyCount() const;
    // Count above the capacity, or for a compressed leaf (packing computed)
    // a packed size above 4083.
    bool IsOverfull() const;
    // Count below half the capacity; compressed leaves never are.
    bool IsUnderfull() const;

    // Binary searches over one page. Those marked * raise KELPAR_INDEXCORRUPT
    // on an empty page; the seeks leave position 0 there. The ordinal grows
    // by the keys before the position (subtree counts in a non-leaf page);
    // counts that take it outside 0..INT32_MAX raise KELPAR_INDEXCORRUPT.
    // * True only for an equal key in a leaf; in a non-leaf the position is
    // the last separator not above the key, or 1.
    bool FindExact(TBTreeCursorLink& cursor, const uint8_t* key, int& position) const;
    // * The position after which the key belongs (0: before the first
    // entry); an equal entry's own position.
    void FindInsertPos(TBTreeCursorLink& cursor, const uint8_t* key, int& position) const;
    // * As FindInsertPos but never below 1.
    void FindDeletePos(TBTreeCursorLink& cursor, const uint8_t* key, int& position) const;
    // * True when an equal key is found. In a leaf, after: the first entry
    // above the key; else the last entry below it. In a non-leaf the last
    // separator below the key, or 1.
    bool FindKeyCounting(TBTreeCursorLink& cursor, const uint8_t* key, int32_t& ordinal, int& position,
                         bool after) const;
    // Leaf: the equal entry, else the first above the key (the last when all
    // are below). Non-leaf: the equal separator, else the last one below, or 1.
    void SeekOnOrAfter(TBTreeCursorLink& cursor, int32_t& ordinal, const uint8_t* key, int& position) const;
    void SeekOnOrAfterRange(TBTreeCursorLink& cursor, int32_t& ordinal, const uint8_t* key, int& position) const;
    // The equal entry, else the last below the key, or 1.
    void SeekOnOrBefore(TBTreeCursorLink& cursor, int32_t& ordinal, const uint8_t* key, int& position) const;
    void SeekOnOrBeforeRange(TBTreeCursorLink& cursor, int32_t& ordinal, const uint8_t* key, int& position) const;
    // A walk from entry 1 while entries are not after the bound key. Leaf:
    // true on an equal entry. Otherwise false, the position on the entry to
    // go on from (the child that holds the key, or the last entry below it).
    bool ScanForKey(TBTreeCursorLink& cursor, const uint8_t* key, bool exact, int& position, int32_t& ordinal,
                    const uint8_t* bound) const;
    void GetFirstPos(int& position, int32_t& ordinal) const;
    void GetLastPos(int32_t& ordinal, int& position) const;
    // Leaf entries before the position (leaf: position - 1).
    int32_t CountKeysBefore(int position) const;
    // * Entries from the position on (forward) or back whose record numbers
    // run n, n + 1, ... (or n, n - 1, ...), at most maximum, at least 1.
    int32_t CountConsecutiveRecords(int32_t maximum, bool forward, int position) const;

    // Steps through a leaf by record bitmap, starting at the position itself;
    // ordinal and position move together. False at the page's end (start)
    // or, for the bounded forms, at the first entry beyond the bound key.
    bool NextInBitmap(int32_t& ordinal, int& position, const TRecordsBitmap& bitmap) const;
    bool PriorInBitmap(int32_t& ordinal, int& position, const TRecordsBitmap& bitmap) const;
    bool NextInBitmapUpTo(TBTreeCursorLink& cursor, int32_t& ordinal, const TRecordsBitmap& bitmap,
                          const uint8_t* bound, int& position) const;
    bool PriorInBitmapDownTo(TBTreeCursorLink& cursor, int32_t& ordinal, const TRecordsBitmap& bitmap,
                             const uint8_t* bound, int& position) const;
    // Sets the bits of the entries from the position up to the last one not
    // after the bound key. True when the rest of the page was marked (the
    // position ends behind the last entry); false when the bound was reached
    // (the position on the first entry after it).
    bool MarkBitmapUpTo(TBTreeCursorLink& cursor, const uint8_t* bound, int& position,
                        TRecordsBitmap& bitmap) const;

    // Tree changes, on the page at the path's current depth. Pages fetched on
    // the way are released and the depth restored, also when an error passes.
    // Inserts the key after the path slot (the slot then names the new
    // entry), propagates a new first key and splits upward when overfull.
    void InsertKey(TBTreeCursorLink& cursor, const uint8_t* key, int32_t ref, int32_t subtree_keys);
    // Removes the entry at the path slot and repairs the tree: merges or
    // redistributes an underfull page, collapses the root, unlinks an empty
    // compressed leaf (and splits one that the removal made overfull).
    void DeleteKey(TBTreeCursorLink& cursor);
    // Opens a slot after the position and copies the key there (reference
    // and counts zero), position + 1.
    void InsertEntry(const uint8_t* key, int& position);
    // Closes the slot at the position; the position is clamped to the new count.
    void RemoveEntry(int& position);
    void ReplaceKey(const uint8_t* key, int position);
    // When the page is its parent's first child on the path, the key becomes
    // the parent's separator, and so on upward.
    void PropagateFirstKey(TBTreeCursorLink& cursor, const uint8_t* key);
    // The last half of the entries go to the new page, linked in after this
    // one (before next, this page's next, fetched by the caller); compressed
    // leaves are evened out until both halves fit. Takes no memory once the
    // new page has room for every entry of this one (ReserveEntries).
    void Split(TPage& new_page, TPage* next);
    // Every entry of the new page back in this one and the new page out of
    // the level: the page as before Split (the new page is left empty, for
    // the free list). Takes no memory.
    void TakeBackSplit(TPage& new_page, TPage* next, uint8_t page_type) noexcept;
    // Room for count entries, taken now so that later moves take no memory.
    void ReserveEntries(int count) { EnsureCapacity(static_cast<size_t>(count) * EntrySize()); }
    // Shares the entries of this page and a sibling, the sibling taking the
    // larger half (uncompressed pages).
    void BalanceWithPrior(TPage& sibling);
    void BalanceWithNext(TPage& sibling);
    // Moves every entry into the sibling and takes this page out of its level.
    void MergeIntoPrior(TBTreeCursorLink& cursor, TPage& sibling);
    void MergeIntoNext(TBTreeCursorLink& cursor, TPage& sibling);

protected:
    void ClearImage() override { Clear(); }

private:
    [[noreturn]] void RaiseCorrupt() const;
    size_t EntryOffset(int position) const {
        if (position < 1 || position > key_count_) RaiseCorrupt();
        return static_cast<size_t>(position - 1) * EntrySize();
    }
    void EnsureCapacity(size_t bytes);
    // Key count 0, zeroing only the bytes the entries used (those behind
    // them are zero already).
    void DropEntries();
    // Count entries whose bytes the caller writes in full; the bytes behind
    // them are zeroed.
    void PrepareEntries(uint16_t count);
    // Raw entry moves (whole K + 10 byte entries).
    void OpenSlots(int after, int count);
    void CloseSlots(int first, int count);
    void CopyEntries(int dest_first, const TPage& source, int source_first, int count);
    // Deals the entries of two neighbours (first, then second, in key order)
    // out again, first_count of them to the first page.
    static void ShareEntries(TPage& first, TPage& second, int first_count);
    // Halving probe shared by the searches: see index_page_search.cpp.
    bool BinarySearch(TBTreeCursorLink& cursor, const uint8_t* key, int& position, int min_high,
                      bool take_high, bool take_low) const;
    // Splits an overfull page, inserting the new page into the parent or
    // making a new root.
    void SplitIfOverfull(TBTreeCursorLink& cursor);
    // Takes the entry just inserted at position out again (best effort).
    void TakeBackEntry(TBTreeCursorLink& cursor, int position) noexcept;
    void RepairUnderfull(TBTreeCursorLink& cursor);
    void RemoveEmptyCompressedLeaf(TBTreeCursorLink& cursor);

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
