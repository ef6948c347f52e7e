// Ranges of the view in index order: the range keys, the ordinals of the
// range's first and last key (counted from the subtree counts, so no leaf is
// walked), bound keys padded in the index's own order, setting and dropping
// a range, and the read-ahead run of the current leaf.
#include <algorithm>
#include <cstring>

#include "engine/core/cursor/cursor_read_scope.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/cursor/held_index_page.h"
#include "engine/core/table/data_table.h"
#include "engine/files/index/index_file.h"
#include "engine/files/index/index_header.h"
#include "engine/files/index/index_page.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar {


void TDataCursor::ClearRange() try {
    TSessionCall call(SessionOf(directory_));
    range_start_key_.fill(0x00);
    range_end_key_.fill(0xFF);
    range_active_ = false;
    range_start_ordinal_ = 1;
    range_end_ordinal_ = table_ != nullptr ? table_->GetRecordCount() : 0;
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::ActivateRange() try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsPhysicalOrder()) return;
    range_active_ = true;
    range_index_no_ = index_no_;
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::SetRangeStartKey(const uint8_t* key) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsPhysicalOrder()) return;
    range_start_key_.fill(0);
    std::memcpy(range_start_key_.data(), key, GetKeyLength());
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::SetRangeEndKey(const uint8_t* key) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsPhysicalOrder()) return;
    range_end_key_.fill(0);
    std::memcpy(range_end_key_.data(), key, GetKeyLength());
} catch (...) {
    LeaveFailedCall();
}

int32_t TDataCursor::RangeStartOrdinal() const try {
    TSessionCall call(SessionOf(directory_));
    if (!RangeActive() || table_ == nullptr || IsPhysicalOrder()) return 1;
    return range_start_ordinal_;
} catch (...) {
    LeaveFailedCall();
}

int32_t TDataCursor::RangeEndOrdinal() const try {
    TSessionCall call(SessionOf(directory_));
    if (!RangeActive() || table_ == nullptr || IsPhysicalOrder()) return table_ != nullptr ? table_->GetRecordCount() : 0;
    return range_end_ordinal_;
} catch (...) {
    LeaveFailedCall();
}

int TDataCursor::RangeSide(const uint8_t* key) {
    if (!RangeActive() || IsPhysicalOrder()) return 0;
    if (CompareKeys(key, range_start_key_.data(), GetKeyLength()) < 0) return -1;
    if (CompareKeys(key, range_end_key_.data(), GetKeyLength()) > 0) return 1;
    return 0;
}

bool TDataCursor::IsKeyInRange(const uint8_t* key) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    return RangeSide(key) == 0;
} catch (...) {
    LeaveFailedCall();
}

bool TDataCursor::CountKeysBelowOnce(const uint8_t* key, bool or_equal, int32_t& count) {
    TDescentGoal goal;
    goal.Kind = or_equal ? TDescentGoal::AtMost : TDescentGoal::Below;
    goal.SearchFor = key;
    TPage* leaf = nullptr;
    int slot = 0;
    int32_t ordinal = 0;
    const TDescentResult result = DescendToLeaf(goal, leaf, slot, ordinal);
    if (result == TDescentResult::Restart) return false;
    if (leaf != nullptr) table_->ReleaseIndexPage(leaf);
    // The ordinal is that of the first key not counted.
    count = result == TDescentResult::Empty ? 0 : ordinal - 1;
    return true;
}

int32_t TDataCursor::CountKeysBelow(const uint8_t* key, bool or_equal) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsPhysicalOrder()) return 0;
    TKeyBuffer copy{};
    std::memcpy(copy.data(), key, GetKeyLength());
    for (int attempt = 0;; ++attempt) {
        CheckRestart(attempt);
        int32_t count = 0;
        if (CountKeysBelowOnce(copy.data(), or_equal, count)) return count;
    }
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::ComputeRangeBounds() try {
    TSessionCall call(SessionOf(directory_));
    if (computing_range_ || table_ == nullptr) return;
    // Without a range the view's ordinals are 1 and the record count (the
    // accessors say so); a range set on another index keeps its own until
    // that index is current again.
    if (IsPhysicalOrder() || !RangeActive()) {
        if (!range_active_) {
            range_start_ordinal_ = 1;
            range_end_ordinal_ = table_->GetRecordCount();
        }
        return;
    }
    const uint16_t length = GetKeyLength();
    if (CompareKeys(range_start_key_.data(), range_end_key_.data(), length) > 0) {
        range_start_ordinal_ = range_end_ordinal_ = 0;
        return;
    }
    computing_range_ = true;
    struct TDone {
        bool& flag;
        ~TDone() { flag = false; }
    } done{computing_range_};
    for (int attempt = 0;; ++attempt) {
        CheckRestart(attempt);
        int32_t below = 0;
        int32_t up_to = 0;
        if (!CountKeysBelowOnce(range_start_key_.data(), false, below)) continue;
        if (!CountKeysBelowOnce(range_end_key_.data(), true, up_to)) continue;
        if (up_to <= below) {
            range_start_ordinal_ = range_end_ordinal_ = 0;
        } else {
            range_start_ordinal_ = below + 1;
            range_end_ordinal_ = up_to;
        }
        return;
    }
} catch (...) {
    LeaveFailedCall();
}

// The filtered view (its bitmaps and count) is kept by the filter code; the
// range's ordinals are what every view needs.
void TDataCursor::RecomputeView() try {
    TSessionCall call(SessionOf(directory_));
    ComputeRangeBounds();
    // A filtered view's bitmaps follow the range and the index.
    if (filtered_view_) RebuildView();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::RecomputeViewAfterChange(int32_t record_no, const uint8_t* record) try {
    TSessionCall call(SessionOf(directory_));
    ComputeRangeBounds();
    ViewRecordChanged(record_no, record);
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::RecomputeViewAfterDelete(int32_t record_no) try {
    TSessionCall call(SessionOf(directory_));
    ComputeRangeBounds();
    ViewRecordDeleted(record_no);
} catch (...) {
    LeaveFailedCall();
}

int32_t TDataCursor::GetSequenceNo() const try {
    TSessionCall call(SessionOf(directory_));
    if (IsRemote()) return RemoteSequenceNo();
    if (!RangeActive() || table_ == nullptr || IsPhysicalOrder()) return sequence_no_;
    if (sequence_no_ <= 0) return 0;
    return std::max(sequence_no_ - range_start_ordinal_ + 1, 0);
} catch (...) {
    LeaveFailedCall();
}

bool TDataCursor::RangeGoToEnd(bool last) {
    for (int attempt = 0;; ++attempt) {
        CheckRestart(attempt);
        if (GetRecordCount() <= 0) {
            ClearPosition();
            return false;
        }
        TDescentGoal goal;
        goal.Kind = last ? TDescentGoal::AtMost : TDescentGoal::Below;
        goal.SearchFor = last ? range_end_key_.data() : range_start_key_.data();
        TPage* found_leaf = nullptr;
        int slot = 0;
        int32_t ordinal = 0;
        const TDescentResult result = DescendToLeaf(goal, found_leaf, slot, ordinal);
        if (result == TDescentResult::Restart) continue;
        if (result == TDescentResult::Empty) {
            ClearPosition();
            return false;
        }
        THeldIndexPage leaf(*table_, found_leaf);
        bool restart = false;
        bool there = true;
        if (!last && slot > leaf->KeyCount()) {
            // Every key of this leaf is below the start: the first one not
            // below it opens the next leaf.
            there = NextLeafPage(leaf, restart, slot);
        } else if (last) {
            // The entry before the first one above the end key.
            --ordinal;
            if (--slot < 1) there = PriorLeafPage(leaf, restart, slot);
        }
        if (restart) continue;
        if (!there || RangeSide(leaf->GetKey(slot)) != 0) {
            ClearPosition();
            return false;
        }
        const int32_t page_no = leaf->PageNo();
        const int32_t ref = leaf->GetRef(slot);
        leaf.Release();
        if (!StoreIndexPosition(page_no, slot, ref, ordinal)) continue;
        return true;
    }
}

void TDataCursor::PadKeyInOrder(uint8_t* key, uint16_t from, bool highest) const try {
    TSessionCall call(SessionOf(directory_));
    const uint16_t length = GetKeyLength();
    if (from >= length || table_ == nullptr || IsPhysicalOrder()) return;
    const TIndexDesc& desc = keys_.IndexDesc();
    const bool index_descending = desc.Descending != 0;
    // The internal index and language 0 compare plain bytes (a descending
    // field's image is complemented already), so one fill does.
    const bool collated = language_id_ != kLanguageAnsiStandard && index_no_ != kRecordIdIndex;
    const uint8_t plain = (highest != index_descending) ? 0xFF : 0x00;
    std::memset(key + from, plain, length - from);
    if (!collated) return;
    // Field by field: a descending field compares the other way round, and
    // a string's lowest and highest characters are those of the collation.
    const std::vector<TFieldDesc>& table_fields = table_->DataFile().FieldDescs();
    const size_t count = KeyFieldListLength(desc);
    uint32_t offset = 0;
    for (size_t i = 0; i < count && offset < length; ++i) {
        const auto found = std::find_if(table_fields.begin(), table_fields.end(),
                                        [&](const TFieldDesc& d) { return d.FieldNo == desc.KeyFields[i]; });
        if (found == table_fields.end()) break;
        const uint32_t image = FieldKeyLength(*found);
        const uint32_t end = std::min<uint32_t>(offset + 1 + image, length);
        const bool reversed = index_descending || desc.FieldDescending[i] != 0;
        const bool high = highest != reversed;
        for (uint32_t p = std::max<uint32_t>(offset, from); p < end; ++p) {
            const bool in_image = p > offset;
            if (in_image && found->FieldType == kFieldTypeString) {
                key[p] = high ? char_map_[255] : char_map_[0];
            } else {
                key[p] = high ? 0xFF : 0x00;
            }
        }
        offset = end;
    }
} catch (...) {
    LeaveFailedCall();
}

uint16_t TDataCursor::BuildBoundKey(bool is_key, const uint8_t* source, int32_t field_count, uint8_t partial_length,
                                    bool padded, bool highest, uint8_t* key) {
    const uint16_t length = GetKeyLength();
    std::memset(key, 0, kKeyBufferSize);
    if (is_key) {
        std::memcpy(key, source, length);
    } else {
        BuildKey(source, key, source);
    }
    if (!padded) return length;
    const TIndexDesc& desc = keys_.IndexDesc();
    const bool record_ids = index_no_ == kRecordIdIndex;
    const int32_t key_fields = record_ids ? 1 : static_cast<int32_t>(KeyFieldListLength(desc));
    const bool unique = record_ids || desc.Unique != 0;
    // Counts beyond the index mean the whole key; a negative one none.
    field_count = std::clamp(field_count, 0, key_fields);
    // Partial characters belong to the field after the given ones.
    if (field_count >= key_fields) partial_length = 0;
    const bool partial = (field_count > 0 && field_count < key_fields) || !unique || partial_length > 0;
    if (!partial || record_ids) return length;
    if (!unique && field_count == 0 && partial_length == 0) field_count = key_fields;
    const std::vector<TFieldDesc>& table_fields = table_->DataFile().FieldDescs();
    uint32_t significant = 0;
    for (int32_t i = 0; i <= field_count && i < key_fields; ++i) {
        const auto found = std::find_if(table_fields.begin(), table_fields.end(), [&](const TFieldDesc& d) {
            return d.FieldNo == desc.KeyFields[static_cast<size_t>(i)];
        });
        if (found == table_fields.end()) RaiseIndexCorrupt();
        const uint32_t image = FieldKeyLength(*found);
        if (i < field_count) {
            significant += image + 1;
        } else if (partial_length > 0) {
            // The not-null byte and at most the field's own bytes.
            significant += 1 + std::min<uint32_t>(partial_length, image);
        }
    }
    significant = std::min<uint32_t>(significant, length);
    PadKeyInOrder(key, static_cast<uint16_t>(significant), highest);
    return static_cast<uint16_t>(significant);
}

void TDataCursor::SetRange(bool is_key, const uint8_t* start, int32_t start_field_count, const uint8_t* end,
                           int32_t end_field_count) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsRemote()) return RemoteSetRange(is_key, start, start_field_count, end, end_field_count);
    if (IsPhysicalOrder()) return;
    TCursorReadScope read(*this);
    TKeyBuffer low{};
    TKeyBuffer high{};
    // An open end is the lowest (highest) key of the index's order.
    if (start == nullptr) {
        PadKeyInOrder(low.data(), 0, false);
    } else {
        BuildBoundKey(is_key, start, start_field_count, 0, true, false, low.data());
    }
    if (end == nullptr) {
        PadKeyInOrder(high.data(), 0, true);
    } else {
        BuildBoundKey(is_key, end, end_field_count, 0, true, true, high.data());
    }
    SetRangeStartKey(low.data());
    SetRangeEndKey(high.data());
    ActivateRange();
    RecomputeView();
    Resync();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::ResetRange() try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsRemote()) return RemoteResetRange();
    if (IsPhysicalOrder()) return;
    TCursorReadScope read(*this);
    ClearRange();
    RecomputeView();
    Resync();
} catch (...) {
    LeaveFailedCall();
}

// How far the records of the leaf entries from the one being read run on
// with consecutive numbers: so many records one read of the data file can
// bring in for the steps to come.
int32_t TDataCursor::VisibleRunLength(int32_t maximum, bool forward) try {
    TSessionCall call(SessionOf(directory_));
    if (maximum <= 1 || table_ == nullptr) return 1;
    if (IsPhysicalOrder()) {
        // Every active record is visible: the run is cut by the file's end.
        const int32_t last = table_->GetPhysicalRecordCount();
        const int32_t at = std::max(physical_record_no_, 1);
        return std::clamp(forward ? last - at + 1 : at, 1, maximum);
    }
    // The entry being read, else the current one (a read of the current
    // record).
    const int32_t page_no = run_page_no_ != 0 ? run_page_no_ : leaf_page_no_;
    const int slot = run_page_no_ != 0 ? run_slot_ : leaf_slot_;
    if (page_no == 0) return 1;
    TPage* page = nullptr;
    if (!FetchIndexPage(page_no, page)) return 1;
    THeldIndexPage leaf(*table_, page);
    if (!leaf->IsLeaf() || slot < 1 || slot > leaf->KeyCount()) return 1;
    return leaf->CountConsecutiveRecords(maximum, forward, slot);
} catch (...) {
    LeaveFailedCall();
}

// A step along the leaves that misses the record cache: the records of the
// entries after it on the same leaf, in the step's direction, are the ones
// the next steps read. Those of hidden records are left out, and the walk
// stops where the range ends.
void TDataCursor::FollowingRecordNos(int32_t maximum, std::vector<int32_t>& numbers) try {
    TSessionCall call(SessionOf(directory_));
    numbers.clear();
    if (maximum < 1 || table_ == nullptr || run_walk_ == 0 || run_page_no_ == 0 || IsPhysicalOrder()) return;
    TPage* page = nullptr;
    if (!FetchIndexPage(run_page_no_, page)) return;
    THeldIndexPage leaf(*table_, page);
    const int count = leaf->KeyCount();
    if (!leaf->IsLeaf() || run_slot_ < 1 || run_slot_ > count) return;
    for (int slot = run_slot_ + run_walk_;
         slot >= 1 && slot <= count && numbers.size() < static_cast<size_t>(maximum); slot += run_walk_) {
        if (RangeSide(leaf->GetKey(slot)) == run_walk_) break;
        const int32_t ref = leaf->GetRef(slot);
        if (filtered_view_ && !IsRecordInView(ref)) continue;
        numbers.push_back(ref);
    }
} catch (...) {
    LeaveFailedCall();
}

}  // namespace kelpar
