// Positioning in the order of the current index: first and last key by a
// descent, the n-th key by the subtree counts, and steps along the leaves.
// A step works on the cached current leaf and follows the leaf links; only
// the first step after the record was reached by number looks its key up.
// Every operation starts again when a page read finds the table changed.
#include <algorithm>
#include <cstring>

#include "engine/core/cursor/cursor_read_scope.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/cursor/held_index_page.h"
#include "engine/core/table/data_table.h"
#include "engine/files/data/data_file.h"
#include "engine/files/index/index_file.h"
#include "engine/files/index/index_page.h"
#include "engine/library/base/errors.h"

namespace kelpar {

// The descent to a goal's leaf slot, made the position. Empty clears the
// position; Restart means the table changed under the descent.
TDataCursor::TDescentResult TDataCursor::DescendToPosition(TDescentGoal& goal) {
    TPage* found_leaf = nullptr;
    int slot = 0;
    int32_t ordinal = 0;
    const TDescentResult result = DescendToLeaf(goal, found_leaf, slot, ordinal);
    if (result == TDescentResult::Empty) ClearPosition();
    if (result != TDescentResult::Leaf) return result;
    THeldIndexPage leaf(*table_, found_leaf);
    const int32_t page_no = leaf->PageNo();
    const int32_t ref = leaf->GetRef(slot);
    std::memcpy(step_key_.data(), leaf->GetKey(slot), GetKeyLength());
    leaf.Release();
    return StoreIndexPosition(page_no, slot, ref, ordinal, step_key_.data()) ? TDescentResult::Leaf
                                                                              : TDescentResult::Restart;
}

bool TDataCursor::IndexGoToEnd(bool last) {
    if (RangeActive()) return RangeGoToEnd(last);
    for (int attempt = 0;; ++attempt) {
        CheckRestart(attempt);
        if (GetRecordCount() <= 0) {
            ClearPosition();
            return false;
        }
        TDescentGoal goal;
        goal.Kind = last ? TDescentGoal::Last : TDescentGoal::First;
        const TDescentResult result = DescendToPosition(goal);
        if (result == TDescentResult::Restart) continue;
        return result == TDescentResult::Leaf;
    }
}

bool TDataCursor::IndexGoToFirst() { return SettleOnVisible(IndexGoToEnd(false), 1); }

bool TDataCursor::IndexGoToLast() { return SettleOnVisible(IndexGoToEnd(true), -1); }

// A filtered view shows only visible records: from a hidden one the cursor
// moves on in the direction to the nearest visible record of the view.
bool TDataCursor::SettleOnVisible(bool positioned, int direction) {
    if (!positioned || !filtered_view_ || physical_record_no_ == 0 || IsRecordInView(physical_record_no_)) {
        return positioned;
    }
    if (IndexSkip(direction) != 0 && IsRecordInView(physical_record_no_)) {
        bof_ = eof_ = false;
        return true;
    }
    ClearPosition();
    return false;
}

// A walk along the leaves fetches the records of the entries in turn, in
// the order of the index, which is seldom the order of the file: their
// memory is asked for a few steps ahead (the cache's table entry first,
// the record once that entry is at hand), so that a step does not wait for
// it. Only hints; nothing changes.
void TDataCursor::PrefetchAhead(const TPage& leaf, int slot, int direction) const {
    constexpr int kObjectDistance = 6;
    constexpr int kEntryDistance = 12;
    const int count = leaf.KeyCount();
    const TDataFile& file = table_->DataFile();
    const int object_slot = slot + direction * kObjectDistance;
    if (object_slot >= 1 && object_slot <= count) file.PrefetchRecord(leaf.GetRef(object_slot), true);
    const int entry_slot = slot + direction * kEntryDistance;
    if (entry_slot >= 1 && entry_slot <= count) file.PrefetchRecord(leaf.GetRef(entry_slot), false);
}

int32_t TDataCursor::IndexSkip(int32_t count) {
    if (count == 0) return 0;
    const int direction = count > 0 ? 1 : -1;
    const int64_t steps = count > 0 ? int64_t{count} : -int64_t{count};
    for (int attempt = 0;; ++attempt) {
        CheckRestart(attempt);
        // On the key that followed one that left the view (a rebuild may
        // have put it there during the last try): that key is the first
        // step forward.
        const bool stepped = TakeVanishedStep(count);
        if (GetRecordCount() <= 0) {
            ClearPosition();
            return 0;
        }
        if (leaf_page_no_ == 0) {
            // Reached by number (or not positioned): find the key first.
            if (has_current_key_ && physical_record_no_ > 0) {
                TKeyBuffer key = current_key_;
                SearchKey(key.data(), true, false);
            } else if (!IndexGoToFirst()) {
                return 0;
            }
            if (leaf_page_no_ == 0) return 0;
        }
        TPage* current = nullptr;
        if (!FetchIndexPage(leaf_page_no_, current)) continue;
        THeldIndexPage leaf(*table_, current);
        if (!leaf->IsLeaf() || leaf->KeyCount() == 0) RaiseIndexCorrupt();
        int slot = leaf_slot_ < 1 ? 1 : leaf_slot_ > leaf->KeyCount() ? leaf->KeyCount() : leaf_slot_;
        int64_t ordinal = sequence_no_;
        // A chain that visits more leaves than the file has pages loops.
        const int32_t leaf_limit = table_->IndexFile().GetPageCount();
        int32_t leaves = 0;
        // Moves onto keys of the view; a move out of the range ends the
        // step on the first key beyond it. A cursor already beyond that end
        // of the range does not move further out.
        int64_t made = stepped ? 1 : 0;
        bool moved_any = false;
        bool restart = false;
        bool left_range = RangeSide(leaf->GetKey(slot)) == direction;
        // In a filtered view only moves onto visible records count, and a
        // step that runs out ends on the last visible record it passed.
        const bool filtered = filtered_view_;
        int32_t visible_page = leaf->PageNo();
        int visible_slot = slot;
        int64_t visible_ordinal = ordinal;
        int32_t visible_ref = leaf->GetRef(slot);
        while (!left_range && made < steps) {
            if (direction > 0 ? slot < leaf->KeyCount() : slot > 1) {
                slot += direction;
            } else {
                const bool moved =
                    direction > 0 ? NextLeafPage(leaf, restart, slot) : PriorLeafPage(leaf, restart, slot);
                if (restart || !moved) break;
                if (++leaves > leaf_limit) RaiseIndexCorrupt();
            }
            ordinal += direction;
            if (RangeSide(leaf->GetKey(slot)) == direction) {
                moved_any = true;
                left_range = true;
                break;
            }
            if (filtered && !IsRecordInView(leaf->GetRef(slot))) continue;
            moved_any = true;
            ++made;
            visible_page = leaf->PageNo();
            visible_slot = slot;
            visible_ordinal = ordinal;
            visible_ref = leaf->GetRef(slot);
        }
        if (restart) continue;
        int32_t page_no = leaf->PageNo();
        int32_t ref = leaf->GetRef(slot);
        if (filtered && !left_range) {
            page_no = visible_page;
            slot = visible_slot;
            ordinal = visible_ordinal;
            ref = visible_ref;
            moved_any = made > (stepped ? 1 : 0);
        }
        if (ordinal < 1 || ordinal > INT32_MAX) RaiseIndexCorrupt();
        // The entry's key, taken before the page goes back to the cache.
        if (moved_any) {
            std::memcpy(step_key_.data(), leaf->GetKey(slot), GetKeyLength());
            PrefetchAhead(*leaf, slot, direction);
        }
        leaf.Release();
        if (moved_any && !StoreIndexPosition(page_no, slot, ref, static_cast<int32_t>(ordinal), step_key_.data(),
                                             direction)) {
            continue;
        }
        // Fewer keys than asked for: on the first or last one, with BOF or
        // EOF. A full step leaves neither set.
        bof_ = made < steps && direction < 0;
        eof_ = made < steps && direction > 0;
        return static_cast<int32_t>(direction * made);
    }
}

bool TDataCursor::IndexGoToSequenceNo(int32_t sequence_no) {
    if (sequence_no < 1) {
        if (IndexGoToFirst()) bof_ = true;
        return false;
    }
    for (int attempt = 0;; ++attempt) {
        CheckRestart(attempt);
        const int32_t count = GetRecordCount();
        if (count <= 0) {
            ClearPosition();
            return false;
        }
        // Within a range the n-th key of the view is the key with ordinal
        // n counted from the range's first.
        int32_t target = sequence_no;
        if (RangeActive()) {
            // Sequence numbers count the range's keys, hidden ones too: the
            // bound is the range's key count, not the records a filter shows.
            const int32_t keys = range_start_ordinal_ > 0 && range_end_ordinal_ > 0
                                     ? std::max(range_end_ordinal_ - range_start_ordinal_ + 1, 0)
                                     : 0;
            if (sequence_no > keys) {
                if (RangeGoToEnd(true)) eof_ = true;
                return false;
            }
            target = static_cast<int32_t>(int64_t{sequence_no} + range_start_ordinal_ - 1);
        }
        // Every key of the index lies under the root's entries.
        TPage* root = nullptr;
        bool changed = false;
        if (!table_->GetRootPage(*this, root, changed) || root == nullptr) {
            if (changed) continue;
            ClearPosition();
            return false;
        }
        THeldIndexPage held_root(*table_, root);
        const int32_t total = held_root->GetTotalKeys();
        held_root.Release();
        if (target > total) {
            if (RangeActive()) {
                // Ordinals from before a change the cursor has not seen.
                ComputeRangeBounds();
                continue;
            }
            if (IndexGoToLast()) eof_ = true;
            return false;
        }
        TDescentGoal goal;
        goal.Kind = TDescentGoal::Ordinal;
        goal.Target = target;
        const TDescentResult result = DescendToPosition(goal);
        if (result == TDescentResult::Restart) continue;
        return result == TDescentResult::Leaf;
    }
}

uint16_t TDataCursor::SetToRecBuf(TDataCursor& other) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsRemote()) return RemoteSetToRecBuf(other);
    TCursorReadScope read(*this);
    if (other.PhysicalRecordNo() == 0) return KELPAR_RECNOTFOUND;
    if (IsPhysicalOrder()) {
        // A record this view does not show is not found, and the cursor stays.
        const int32_t wanted = other.PhysicalRecordNo();
        if (wanted > table_->GetPhysicalRecordCount() || !IsVisibleRecord(wanted)) return KELPAR_RECNOTFOUND;
        return PhysicalGoTo(wanted) && physical_record_no_ == wanted ? 0 : KELPAR_RECNOTFOUND;
    }
    TKeyBuffer key{};
    BuildKey(other.CurrentRecord(), key.data(), other.CurrentRecord());
    return SearchKey(key.data(), false, false) ? 0 : KELPAR_RECNOTFOUND;
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::Resync() try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    // The server finds the record again from the position sent.
    if (IsRemote()) return RemoteRefresh();
    TCursorReadScope read(*this);
    if (physical_record_no_ == 0) return;
    if (IsPhysicalOrder()) {
        GoToPhysicalRecord(physical_record_no_);
        return;
    }
    if (!has_current_key_) return;
    TKeyBuffer key = current_key_;
    SearchKey(key.data(), true, true);
} catch (...) {
    LeaveFailedCall();
}

int32_t TDataCursor::GetRecordCount() const try {
    TSessionCall call(SessionOf(directory_));
    if (IsRemote()) return RemoteRecordCount(false);
    TDataTable& table = OpenTable();
    // Active filters: the records the view shows.
    if (filtered_view_) return visible_count_;
    // Every active record in the range is visible.
    if (RangeActive() && !IsPhysicalOrder()) {
        if (range_start_ordinal_ <= 0 || range_end_ordinal_ <= 0) return 0;
        return std::max(range_end_ordinal_ - range_start_ordinal_ + 1, 0);
    }
    return table.GetRecordCount();
} catch (...) {
    LeaveFailedCall();
}

int32_t TDataCursor::GetTotalRecordCount() const try {
    TSessionCall call(SessionOf(directory_));
    if (IsRemote()) return RemoteRecordCount(true);
    return OpenTable().GetRecordCount();
} catch (...) {
    LeaveFailedCall();
}

}  // namespace kelpar
