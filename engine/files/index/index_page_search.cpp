// Searches, counts and bitmap steps on one index page. Every key comparison
// goes through the cursor, so the page knows nothing of field types,
// collation or descending order.
#include <algorithm>
#include <cstdint>

#include "engine/files/index/index_file_links.h"
#include "engine/files/index/index_page.h"
#include "engine/library/bitmaps/records_bitmap.h"

namespace kelpar {

namespace L = index_page_layout;

namespace {

// Leaf entries before the position, summed in 64 bits: subtree counts come
// from the file and may add up past what 32 bits hold.
int64_t KeysBefore(const TPage& page, int position) {
    if (position <= 1) return 0;
    const int last = std::min(position - 1, static_cast<int>(page.KeyCount()));
    if (page.IsLeaf()) return last;
    int64_t total = 0;
    for (int i = 1; i <= last; ++i) total += page.GetSubtreeKeys(i);
    return total;
}

// An ordinal counts keys from the start of the index, so a step that leaves
// 0..INT32_MAX can only come from a damaged page; false then, ordinal kept.
bool StepOrdinal(int32_t& ordinal, int64_t keys) {
    const int64_t sum = int64_t{ordinal} + keys;
    if (sum < 0 || sum > INT32_MAX) return false;
    ordinal = static_cast<int32_t>(sum);
    return true;
}

}  // namespace

int TPage::GetMaxKeyCount() const {
    const size_t per_entry = KeyLength() + (IsLeaf() ? 5 : 9);
    return static_cast<int>(L::kEntryRoom / per_entry);
}

bool TPage::IsOverfull() const {
    if (IsCompressedLeaf()) return PackedSize() > L::kEntryRoom;
    return KeyCount() > GetMaxKeyCount();
}

bool TPage::IsUnderfull() const {
    if (IsCompressedLeaf()) return false;
    return KeyCount() < GetMaxKeyCount() / 2;
}

// Halving with the entries below the key left of low and those above it
// right of high. The position follows the middle probe; take_low moves it to
// low when low passes high after an entry below the key (the first entry
// above it), take_high to high when high drops below low after an entry
// above it and high is at least min_high (the last entry below it). Equal
// keys stop at whichever equal entry the halving meets first.
bool TPage::BinarySearch(TBTreeCursorLink& cursor, const uint8_t* key, int& position, int min_high,
                         bool take_high, bool take_low) const {
    const int count = KeyCount();
    const uint16_t k = KeyLength();
    int low = 1;
    int high = count;
    position = 0;
    while (high >= low) {
        const int middle = (low + high) / 2;
        position = middle;
        const int c = cursor.CompareKeys(GetKey(middle), key, k);
        if (c < 0) {
            low = middle + 1;
            if (take_low && low > high && low <= count) position = low;
        } else if (c == 0) {
            return true;
        } else {
            high = middle - 1;
            if (take_high && high < low && high >= min_high) position = high;
        }
    }
    return false;
}

bool TPage::FindExact(TBTreeCursorLink& cursor, const uint8_t* key, int& position) const {
    if (KeyCount() == 0) RaiseCorrupt();
    const bool found = BinarySearch(cursor, key, position, 1, true, false);
    return found && IsLeaf();
}

void TPage::FindInsertPos(TBTreeCursorLink& cursor, const uint8_t* key, int& position) const {
    if (KeyCount() == 0) RaiseCorrupt();
    BinarySearch(cursor, key, position, 0, true, false);
}

void TPage::FindDeletePos(TBTreeCursorLink& cursor, const uint8_t* key, int& position) const {
    if (KeyCount() == 0) RaiseCorrupt();
    BinarySearch(cursor, key, position, 1, true, false);
}

bool TPage::FindKeyCounting(TBTreeCursorLink& cursor, const uint8_t* key, int32_t& ordinal, int& position,
                            bool after) const {
    if (KeyCount() == 0) RaiseCorrupt();
    const bool leaf_after = IsLeaf() && after;
    const bool found = BinarySearch(cursor, key, position, 1, !leaf_after, leaf_after);
    if (!StepOrdinal(ordinal, KeysBefore(*this, position))) RaiseCorrupt();
    return found;
}

void TPage::SeekOnOrAfter(TBTreeCursorLink& cursor, int32_t& ordinal, const uint8_t* key, int& position) const {
    BinarySearch(cursor, key, position, 1, !IsLeaf(), IsLeaf());
    if (!StepOrdinal(ordinal, KeysBefore(*this, position))) RaiseCorrupt();
}

void TPage::SeekOnOrAfterRange(TBTreeCursorLink& cursor, int32_t& ordinal, const uint8_t* key,
                               int& position) const {
    SeekOnOrAfter(cursor, ordinal, key, position);
}

void TPage::SeekOnOrBefore(TBTreeCursorLink& cursor, int32_t& ordinal, const uint8_t* key, int& position) const {
    BinarySearch(cursor, key, position, 1, true, false);
    if (!StepOrdinal(ordinal, KeysBefore(*this, position))) RaiseCorrupt();
}

void TPage::SeekOnOrBeforeRange(TBTreeCursorLink& cursor, int32_t& ordinal, const uint8_t* key,
                                int& position) const {
    SeekOnOrBefore(cursor, ordinal, key, position);
}

bool TPage::ScanForKey(TBTreeCursorLink& cursor, const uint8_t* key, bool exact, int& position, int32_t& ordinal,
                       const uint8_t* bound) const {
    const int count = KeyCount();
    const uint16_t k = KeyLength();
    const bool leaf = IsLeaf();
    position = 1;
    while (position <= count && cursor.CompareKeys(GetKey(position), bound, k) <= 0) {
        const int c = cursor.CompareKeys(GetKey(position), key, k);
        if (c == 0) return leaf;  // a non-leaf page descends at the equal separator
        if (c > 0) {
            if (leaf && exact) return false;
            break;
        }
        if (position == count) return false;
        if (!StepOrdinal(ordinal, GetSubtreeKeys(position))) RaiseCorrupt();
        ++position;
    }
    // The walk stopped on an entry beyond the key or the bound: go on from
    // the one before it.
    if (position > 1) {
        --position;
        if (!StepOrdinal(ordinal, -int64_t{GetSubtreeKeys(position)})) RaiseCorrupt();
    }
    return false;
}

void TPage::GetFirstPos(int& position, int32_t& ordinal) const {
    position = 1;
    ordinal = 1;
}

void TPage::GetLastPos(int32_t& ordinal, int& position) const {
    position = KeyCount();
    if (!StepOrdinal(ordinal, KeysBefore(*this, position))) RaiseCorrupt();
}

int32_t TPage::CountKeysBefore(int position) const {
    // Counts from a damaged page must not overflow; they only mislead counting.
    return static_cast<int32_t>(std::clamp<int64_t>(KeysBefore(*this, position), INT32_MIN, INT32_MAX));
}

int32_t TPage::CountConsecutiveRecords(int32_t maximum, bool forward, int position) const {
    if (KeyCount() == 0) RaiseCorrupt();
    const int step = forward ? 1 : -1;
    int32_t expected = GetRef(position);  // raises for a position outside the page
    int32_t run = 1;
    for (int p = position + step; run < maximum && p >= 1 && p <= KeyCount(); p += step) {
        if (expected == (forward ? INT32_MAX : INT32_MIN)) break;
        expected += step;
        if (GetRef(p) != expected) break;
        ++run;
    }
    return run;
}

bool TPage::NextInBitmap(int32_t& ordinal, int& position, const TRecordsBitmap& bitmap) const {
    if (position < 1) return false;
    for (; position <= KeyCount(); ++position) {
        if (bitmap.GetBit(GetRef(position))) return true;
        if (position == KeyCount()) return false;
        if (!StepOrdinal(ordinal, 1)) RaiseCorrupt();
    }
    return false;
}

bool TPage::PriorInBitmap(int32_t& ordinal, int& position, const TRecordsBitmap& bitmap) const {
    if (position > KeyCount()) return false;
    for (; position >= 1; --position) {
        if (bitmap.GetBit(GetRef(position))) return true;
        if (position == 1) return false;
        if (!StepOrdinal(ordinal, -1)) RaiseCorrupt();
    }
    return false;
}

bool TPage::NextInBitmapUpTo(TBTreeCursorLink& cursor, int32_t& ordinal, const TRecordsBitmap& bitmap,
                             const uint8_t* bound, int& position) const {
    if (position < 1) return false;
    for (; position <= KeyCount(); ++position) {
        if (cursor.CompareKeys(GetKey(position), bound, KeyLength()) > 0) return false;
        if (bitmap.GetBit(GetRef(position))) return true;
        if (position == KeyCount()) return false;
        if (!StepOrdinal(ordinal, 1)) RaiseCorrupt();
    }
    return false;
}

bool TPage::PriorInBitmapDownTo(TBTreeCursorLink& cursor, int32_t& ordinal, const TRecordsBitmap& bitmap,
                                const uint8_t* bound, int& position) const {
    if (position > KeyCount()) return false;
    for (; position >= 1; --position) {
        if (cursor.CompareKeys(GetKey(position), bound, KeyLength()) < 0) return false;
        if (bitmap.GetBit(GetRef(position))) return true;
        if (position == 1) return false;
        if (!StepOrdinal(ordinal, -1)) RaiseCorrupt();
    }
    return false;
}

bool TPage::MarkBitmapUpTo(TBTreeCursorLink& cursor, const uint8_t* bound, int& position,
                           TRecordsBitmap& bitmap) const {
    position = std::max(position, 1);
    for (; position <= KeyCount(); ++position) {
        if (cursor.CompareKeys(GetKey(position), bound, KeyLength()) > 0) return false;
        bitmap.SetBit(GetRef(position));
    }
    return true;
}

}  // namespace kelpar
