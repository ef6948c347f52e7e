// Key ranges over the current index: the low and high keys of a comparison,
// padding, the smallest and largest keys, successor and predecessor, and
// the walks that count and mark the records of the keys between two bounds.
//
// Key layout: per key field a not-null byte (1 = value present) followed by
// its key image; a non-unique index appends the record identifier. A table
// is collated when its language is not 0; the internal index never is.
// Under a collation a string's bytes step and pad through the table's
// character order (char_map_: entry i is the byte at sorted position i).
//
// A range is built in the field's own value order (low before high) and
// then turned into index order: exchanged for a descending index, and for
// a descending field of a language-0 index, whose stored image is the
// complement of the value's, complemented and exchanged.
#include <algorithm>
#include <cstring>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/cursor/held_index_page.h"
#include "engine/core/table/data_table.h"
#include "engine/files/index/index_file.h"
#include "engine/files/index/index_page.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar {

std::vector<TDataCursor::TKeyFieldSpan> TDataCursor::KeyFieldSpans() const {
    std::vector<TKeyFieldSpan> spans;
    if (IsPhysicalOrder() || index_no_ == kRecordIdIndex || table_ == nullptr) return spans;
    const TIndexDesc& desc = keys_.IndexDesc();
    const size_t count = KeyFieldListLength(desc);
    uint16_t offset = 0;
    for (size_t i = 0; i < count; ++i) {
        TFieldDesc field;
        if (!table_->FindFieldDescByNumber(desc.KeyFields[i], field)) break;
        const uint16_t length = FieldKeyLength(field);
        spans.push_back(TKeyFieldSpan{offset, length, field.FieldType});
        offset = static_cast<uint16_t>(offset + length + 1);
    }
    return spans;
}

bool TDataCursor::KeyIsCollated() const { return language_id_ != 0 && index_no_ != kRecordIdIndex; }

uint8_t TDataCursor::KeyFieldTypeAt(int position) const try {
    TSessionCall call(SessionOf(directory_));
    for (const TKeyFieldSpan& span : KeyFieldSpans()) {
        // Its not-null byte up to one byte past its image.
        if (position >= span.Offset && position <= span.Offset + span.Length + 1) return span.Type;
    }
    return kFieldTypeNone;
} catch (...) {
    LeaveFailedCall();
}

uint8_t TDataCursor::CollationRank(uint8_t c) const try {
    TSessionCall call(SessionOf(directory_));
    for (int i = 0; i < 256; ++i) {
        if (char_map_[static_cast<size_t>(i)] == c) return static_cast<uint8_t>(i);
    }
    return 0;
} catch (...) {
    LeaveFailedCall();
}

// Whether byte position i lies inside a string image (not its not-null byte).
bool TDataCursor::InStringImage(const std::vector<TKeyFieldSpan>& spans, int i) {
    for (const auto& span : spans) {
        if (i > span.Offset && i <= span.Offset + span.Length) return span.Type == kFieldTypeString;
    }
    return false;
}

void TDataCursor::PadKeyLow(uint8_t* key, int from) const try {
    TSessionCall call(SessionOf(directory_));
    const int length = GetKeyLength();
    const bool collated = KeyIsCollated();
    const auto spans = collated ? KeyFieldSpans() : std::vector<TKeyFieldSpan>{};
    for (int i = std::max(from, 0); i < length; ++i) {
        key[i] = collated && InStringImage(spans, i) ? char_map_[0] : 0x00;
    }
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::PadKeyHigh(uint8_t* key, int from) const try {
    TSessionCall call(SessionOf(directory_));
    const int length = GetKeyLength();
    const bool collated = KeyIsCollated();
    const auto spans = collated ? KeyFieldSpans() : std::vector<TKeyFieldSpan>{};
    for (int i = std::max(from, 0); i < length; ++i) {
        key[i] = collated && InStringImage(spans, i) ? char_map_[255] : 0xFF;
    }
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::SetMinKey(uint8_t* key) const try {
    TSessionCall call(SessionOf(directory_));
    const int length = GetKeyLength();
    std::memset(key, 0x00, static_cast<size_t>(length));
    if (!KeyIsCollated()) return;
    for (const TKeyFieldSpan& span : KeyFieldSpans()) {
        if (span.Type != kFieldTypeString) continue;
        std::memset(key + span.Offset + 1, char_map_[0], span.Length);
    }
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::SetMaxKey(uint8_t* key) const try {
    TSessionCall call(SessionOf(directory_));
    const int length = GetKeyLength();
    std::memset(key, 0xFF, static_cast<size_t>(length));
    if (!KeyIsCollated()) return;
    for (const TKeyFieldSpan& span : KeyFieldSpans()) {
        key[span.Offset] = 1;
        if (span.Type == kFieldTypeString) std::memset(key + span.Offset + 1, char_map_[255], span.Length);
    }
} catch (...) {
    LeaveFailedCall();
}

// The first key field's not-null byte (byte 0) never takes a carry: a value
// beyond the largest (below the smallest) of its type is no key at all, so
// the caller learns that the range is empty instead of getting a key of
// the NULLs (or every non-NULL key).
bool TDataCursor::IncrementKey(uint8_t* key, int count) const { return StepKey(key, count, true); }

bool TDataCursor::DecrementKey(uint8_t* key, int count) const { return StepKey(key, count, false); }

// The next (up) or previous key of the first count bytes, in the index's
// order: the last byte that can move does, the bytes behind it wrap round.
// Bytes of collated strings move by collation rank, the others by value.
bool TDataCursor::StepKey(uint8_t* key, int count, bool up) const try {
    TSessionCall call(SessionOf(directory_));
    count = std::min<int>(count, GetKeyLength());
    if (count < 2) return false;
    const bool collated = KeyIsCollated();
    const auto spans = collated ? KeyFieldSpans() : std::vector<TKeyFieldSpan>{};
    const uint8_t last = up ? 0xFF : 0x00;
    const uint8_t wrap = up ? 0x00 : 0xFF;
    std::vector<uint8_t> work(key, key + count);
    for (int i = count - 1; i >= 1; --i) {
        uint8_t& b = work[static_cast<size_t>(i)];
        if (collated && InStringImage(spans, i)) {
            const uint8_t rank = CollationRank(b);
            if (rank != last) {
                b = char_map_[static_cast<size_t>(up ? rank + 1 : rank - 1)];
                std::memcpy(key, work.data(), work.size());
                return true;
            }
            b = char_map_[wrap];
        } else {
            if (b != last) {
                b = static_cast<uint8_t>(up ? b + 1 : b - 1);
                std::memcpy(key, work.data(), work.size());
                return true;
            }
            b = wrap;
        }
    }
    return false;
} catch (...) {
    LeaveFailedCall();
}

bool TDataCursor::BuildKeyRange(TExpOperator op, uint8_t field_type, uint8_t* first, uint8_t* last, bool descending,
                                int32_t prefix_length, uint16_t field_key_length) const try {
    TSessionCall call(SessionOf(directory_));
    const bool between = op == TExpOperator::Between || op == TExpOperator::NotBetween;
    const bool null_test = op == TExpOperator::IsNull || op == TExpOperator::IsNotNull;
    const int significant = null_test ? 1 : prefix_length > 0 ? prefix_length + 1 : field_key_length + 1;
    bool empty = false;
    if (!between) {
        const int d = field_key_length + (field_type == kFieldTypeString ? 0 : 1);
        if (op == TExpOperator::Greater) empty = !IncrementKey(first, d);
        if (op == TExpOperator::Less) empty = !DecrementKey(first, d);
        if (op == TExpOperator::Less || op == TExpOperator::LessEqual) {
            std::memcpy(last, first, kKeyBufferSize);
            SetMinKey(first);
        } else {
            SetMaxKey(last);
        }
    }
    if (op != TExpOperator::IsNull) first[0] = last[0] = 1;
    // A NULL string orders as the empty string, before every other: the
    // keys of NULLs (not-null byte 0, the smallest) belong below any bound.
    if (field_type == kFieldTypeString && (op == TExpOperator::Less || op == TExpOperator::LessEqual)) first[0] = 0;
    if (null_test || op == TExpOperator::Equal || op == TExpOperator::NotEqual) std::memcpy(last, first, kKeyBufferSize);

    // The first key field's stored form: a language-0 descending field of
    // an ascending index holds the complement of its value's image (the
    // terminator of a string excepted).
    const TIndexDesc& desc = keys_.IndexDesc();
    const bool complemented = language_id_ == 0 && desc.Descending == 0 && desc.FieldDescending[0] != 0;
    if (complemented) {
        const int bytes = std::min(significant, field_key_length + (field_type == kFieldTypeString ? 0 : 1));
        for (int i = 0; i < bytes; ++i) {
            first[i] = static_cast<uint8_t>(~first[i]);
            last[i] = static_cast<uint8_t>(~last[i]);
        }
    }
    const bool reversed = descending || complemented;
    if (reversed) {
        std::swap_ranges(first, first + kKeyBufferSize, last);
    }
    if (descending) {
        PadKeyHigh(first, significant);
        PadKeyLow(last, significant);
    } else {
        PadKeyLow(first, significant);
        PadKeyHigh(last, significant);
    }
    return !empty;
} catch (...) {
    LeaveFailedCall();
}

// ---- Walks ----

void TDataCursor::MarkEntry(TRecordsBitmap& bitmap, int32_t ref) const {
    if (ref < 1 || ref > table_->GetPhysicalRecordCount()) RaiseIndexCorrupt();
    bitmap.SetBit(ref);
}

TDataCursor::TDescentResult TDataCursor::SeekAtOrAfter(const uint8_t* key, THeldIndexPage& leaf, int& slot,
                                                       int32_t& ordinal, bool& found) {
    found = false;
    TDescentGoal goal;
    goal.Kind = TDescentGoal::Key;
    goal.SearchFor = key;
    goal.Nearest = true;
    TPage* page = nullptr;
    const TDescentResult result = DescendToLeaf(goal, page, slot, ordinal);
    if (result != TDescentResult::Leaf) return result;
    leaf.Hold(page);
    found = goal.Found;
    if (!found && CompareKeys(leaf->GetKey(slot), key, GetKeyLength()) < 0) {
        // Every key of this leaf is before the key: the next leaf starts
        // with the first one at or after it.
        bool restart = false;
        if (!NextLeafPage(leaf, restart, slot)) {
            leaf.Release();
            return restart ? TDescentResult::Restart : TDescentResult::Empty;
        }
        ++ordinal;
    }
    return TDescentResult::Leaf;
}

int32_t TDataCursor::TotalIndexKeys(bool& restart) {
    restart = false;
    TPage* root = nullptr;
    bool changed = false;
    if (!table_->GetRootPage(*this, root, changed) || root == nullptr) {
        restart = changed;
        return 0;
    }
    THeldIndexPage held(*table_, root);
    return held->GetTotalKeys();
}

int32_t TDataCursor::CountKeysBetween(const uint8_t* low, const uint8_t* high, bool& restart) try {
    TSessionCall call(SessionOf(directory_));
    restart = false;
    OpenTable();
    const uint16_t length = GetKeyLength();
    if (CompareKeys(low, high, length) > 0) return 0;
    THeldIndexPage leaf(*table_, nullptr);
    int slot = 0;
    int32_t start = 0;
    bool found = false;
    TDescentResult result = SeekAtOrAfter(low, leaf, slot, start, found);
    if (result == TDescentResult::Restart) {
        restart = true;
        return 0;
    }
    if (result == TDescentResult::Empty) return 0;
    if (CompareKeys(leaf->GetKey(slot), high, length) > 0) return 0;
    leaf.Release();
    int32_t end = 0;
    result = SeekAtOrAfter(high, leaf, slot, end, found);
    if (result == TDescentResult::Restart) {
        restart = true;
        return 0;
    }
    if (result == TDescentResult::Empty) {
        // Every key is at or before high: the range runs to the last key.
        end = TotalIndexKeys(restart);
        if (restart) return 0;
    } else if (!found) {
        --end;
    }
    return end >= start ? end - start + 1 : 0;
} catch (...) {
    LeaveFailedCall();
}

bool TDataCursor::MarkFrom(THeldIndexPage& leaf, int slot, const uint8_t* high, TRecordsBitmap& bitmap) {
    const uint16_t length = GetKeyLength();
    // A chain that visits more leaves than the file has pages loops.
    const int32_t leaf_limit = table_->IndexFile().GetPageCount();
    int32_t leaves = 0;
    for (;;) {
        const TPage& page = *leaf;
        for (int i = slot; i <= page.KeyCount(); ++i) {
            if (high != nullptr && CompareKeys(page.GetKey(i), high, length) > 0) return true;
            MarkEntry(bitmap, page.GetRef(i));
        }
        bool restart = false;
        if (!NextLeafPage(leaf, restart, slot)) return !restart;
        if (++leaves > leaf_limit) RaiseIndexCorrupt();
    }
}

void TDataCursor::MarkKeysBetween(const uint8_t* low, const uint8_t* high, bool& restart, TRecordsBitmap& bitmap) try {
    TSessionCall call(SessionOf(directory_));
    restart = false;
    OpenTable();
    bitmap.ClearAll();
    if (CompareKeys(low, high, GetKeyLength()) > 0) return;
    THeldIndexPage leaf(*table_, nullptr);
    int slot = 0;
    int32_t ordinal = 0;
    bool found = false;
    const TDescentResult result = SeekAtOrAfter(low, leaf, slot, ordinal, found);
    if (result == TDescentResult::Restart) restart = true;
    if (result != TDescentResult::Leaf) return;
    if (!MarkFrom(leaf, slot, high, bitmap)) restart = true;
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::MarkKeysOutside(const uint8_t* low, const uint8_t* high, bool& restart, TRecordsBitmap& bitmap) {
    restart = false;
    OpenTable();
    bitmap.ClearAll();
    const uint16_t length = GetKeyLength();
    // Before low: from the first key of the index.
    {
        TDescentGoal goal;
        goal.Kind = TDescentGoal::First;
        TPage* page = nullptr;
        int slot = 0;
        int32_t ordinal = 0;
        const TDescentResult result = DescendToLeaf(goal, page, slot, ordinal);
        if (result == TDescentResult::Restart) {
            restart = true;
            return;
        }
        if (result == TDescentResult::Empty) return;
        THeldIndexPage leaf(*table_, page);
        const int32_t leaf_limit = table_->IndexFile().GetPageCount();
        int32_t leaves = 0;
        bool done = false;
        slot = std::max(slot, 1);
        while (!done) {
            for (int i = slot; i <= leaf->KeyCount(); ++i) {
                if (CompareKeys(leaf->GetKey(i), low, length) >= 0) {
                    done = true;
                    break;
                }
                MarkEntry(bitmap, leaf->GetRef(i));
            }
            if (done) break;
            bool changed = false;
            if (!NextLeafPage(leaf, changed, slot)) {
                if (changed) {
                    restart = true;
                    return;
                }
                break;
            }
            if (++leaves > leaf_limit) RaiseIndexCorrupt();
        }
    }
    // After high: from the first key beyond it to the end.
    THeldIndexPage leaf(*table_, nullptr);
    int slot = 0;
    int32_t ordinal = 0;
    bool found = false;
    const TDescentResult result = SeekAtOrAfter(high, leaf, slot, ordinal, found);
    if (result == TDescentResult::Restart) {
        restart = true;
        return;
    }
    if (result == TDescentResult::Empty) return;
    if (found) {
        if (slot < leaf->KeyCount()) {
            ++slot;
        } else {
            bool changed = false;
            if (!NextLeafPage(leaf, changed, slot)) {
                restart = changed;
                return;
            }
        }
    }
    if (!MarkFrom(leaf, slot, nullptr, bitmap)) restart = true;
}

}  // namespace kelpar
