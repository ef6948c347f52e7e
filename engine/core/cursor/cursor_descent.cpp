// Descents of the current index: searching for a key (exact or nearest),
// inserting and removing keys with the subtree counts kept on the way down,
// and stepping from leaf to leaf. Every link read from the file is checked
// (page range, page kind, links back) and every walk is bounded, so a
// damaged index raises KELPAR_INDEXCORRUPT instead of looping.
#include <algorithm>
#include <cstring>

#include "engine/core/cursor/cursor_read_scope.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/cursor/held_index_page.h"
#include "engine/core/table/data_table.h"
#include "engine/files/index/index_file.h"
#include "engine/files/index/index_page.h"
#include "engine/library/base/errors.h"

namespace kelpar {

namespace {

// A table that changes under every try is not worth waiting for forever.
constexpr int kMaxRestarts = 64;

}  // namespace

void TDataCursor::CheckRestart(int attempt) const {
    if (attempt >= kMaxRestarts) Raise(KELPAR_LOCKTIMEOUT, "The table kept changing during a search");
}

void TDataCursor::RaiseIndexCorrupt() const { table_->IndexFile().RaiseTableError(KELPAR_INDEXCORRUPT, index_name_); }

[[noreturn]] void TDataCursor::RaiseKeyViolation() const {
    RaiseEngineError(KELPAR_KEYVIOL, {}, {}, GetDatabaseName(), table_name_, {}, index_name_);
}

bool TDataCursor::FetchIndexPage(int32_t page_no, TPage*& page) {
    page = nullptr;
    if (!table_->GetIndexPage(*this, page_no, false, page) || page == nullptr) {
        page = nullptr;
        return false;
    }
    return true;
}

TDataCursor::TDescentResult TDataCursor::DescendToLeaf(TDescentGoal& goal, TPage*& leaf, int& slot,
                                                       int32_t& ordinal) {
    TDataTable& table = *table_;
    leaf = nullptr;
    slot = 0;
    ordinal = 1;
    path_.Reset();
    path_.SetPathSlot(1);
    const bool changing = goal.Kind == TDescentGoal::Insert || goal.Kind == TDescentGoal::Delete;
    TPage* root = nullptr;
    bool changed = false;
    if (!table.GetRootPage(*this, root, changed) || root == nullptr) {
        if (changing) RaiseIndexCorrupt();
        return changed ? TDescentResult::Restart : TDescentResult::Empty;
    }
    THeldIndexPage page(table, root);
    if (!page->IsRoot()) RaiseIndexCorrupt();
    for (;;) {
        const TPage& p = *page;
        if (p.KeyCount() == 0) RaiseIndexCorrupt();
        int position = 1;
        switch (goal.Kind) {
            case TDescentGoal::First:
                break;
            case TDescentGoal::Last:
                p.GetLastPos(ordinal, position);
                break;
            case TDescentGoal::Key:
                goal.Found = p.FindKeyCounting(*this, goal.SearchFor, ordinal, position, goal.Nearest);
                break;
            case TDescentGoal::Ordinal: {
                // The entry whose keys hold the wanted ordinal.
                int64_t before = ordinal;
                const int count = p.KeyCount();
                position = count + 1;
                for (int i = 1; i <= count; ++i) {
                    const int64_t keys = p.IsLeaf() ? 1 : p.GetSubtreeKeys(i);
                    if (before + keys > goal.Target) {
                        position = i;
                        break;
                    }
                    before += keys;
                }
                // Subtree counts that do not add up to the ordinal.
                if (position > count || before > INT32_MAX) RaiseIndexCorrupt();
                ordinal = static_cast<int32_t>(before);
                break;
            }
            case TDescentGoal::Below:
            case TDescentGoal::AtMost: {
                // The first entry that is not counted: in a leaf the slot
                // after the counted keys (KeyCount + 1 when all are), in a
                // non-leaf the child holding the boundary.
                const bool or_equal = goal.Kind == TDescentGoal::AtMost;
                int low = 1;
                int high = p.KeyCount() + 1;
                while (low < high) {
                    const int middle = (low + high) / 2;
                    const int c = CompareKeys(p.GetKey(middle), goal.SearchFor, GetKeyLength());
                    if (c < 0 || (or_equal && c == 0)) {
                        low = middle + 1;
                    } else {
                        high = middle;
                    }
                }
                position = p.IsLeaf() ? low : std::max(low - 1, 1);
                const int64_t counted = int64_t{ordinal} + p.CountKeysBefore(position);
                if (counted > INT32_MAX || counted < 1) RaiseIndexCorrupt();
                ordinal = static_cast<int32_t>(counted);
                break;
            }
            case TDescentGoal::Insert:
                p.FindInsertPos(*this, goal.SearchFor, position);
                break;
            case TDescentGoal::Delete:
                p.FindDeletePos(*this, goal.SearchFor, position);
                break;
        }
        path_.SetPathSlot(position);
        if (p.IsLeaf()) {
            slot = position;
            leaf = page.Take();
            return TDescentResult::Leaf;
        }
        // An insertion before every key goes into the first child; the
        // path keeps 0 so that the page code inserts in front.
        const int entry = std::max(position, 1);
        if (changing) {
            const int64_t keys = int64_t{p.GetSubtreeKeys(entry)} + (goal.Kind == TDescentGoal::Insert ? 1 : -1);
            if (keys < 0 || keys > INT32_MAX) RaiseIndexCorrupt();
            page->SetSubtreeKeys(entry, static_cast<int32_t>(keys));
            goal.CountedPages[static_cast<size_t>(goal.Counted)] = p.PageNo();
            goal.CountedEntries[static_cast<size_t>(goal.Counted)] = entry;
            ++goal.Counted;
        }
        const int32_t child = p.GetRef(entry);
        const int32_t parent = p.PageNo();
        if (child == parent || !path_.PushPath()) RaiseIndexCorrupt();
        path_.SetPathPage(parent);
        page.Release();
        TPage* next = nullptr;
        if (!FetchIndexPage(child, next)) {
            // Changes run under the write lock, where nothing else writes.
            if (changing) RaiseIndexCorrupt();
            return TDescentResult::Restart;
        }
        page.Hold(next);
        // Only the top of the tree is a root: one met lower down is a loop.
        if (page->IsRoot()) RaiseIndexCorrupt();
    }
}

// The neighbouring leaf replaces the held page only once it is checked:
// a leaf that does not link back, an empty one, a page of another kind or a
// link to itself is a damaged index.
bool TDataCursor::NextLeafPage(THeldIndexPage& page, bool& restart, int& slot) {
    restart = false;
    const int32_t from = page->PageNo();
    const int32_t next_no = page->Next();
    if (next_no == 0) return false;
    if (next_no == from) RaiseIndexCorrupt();
    TPage* next = nullptr;
    if (!FetchIndexPage(next_no, next)) {
        restart = true;
        return false;
    }
    THeldIndexPage fetched(*table_, next);
    if (!next->IsLeaf() || next->IsRoot() || next->KeyCount() == 0 || next->Prior() != from) RaiseIndexCorrupt();
    page.Hold(fetched.Take());
    slot = 1;
    return true;
}

bool TDataCursor::PriorLeafPage(THeldIndexPage& page, bool& restart, int& slot) {
    restart = false;
    const int32_t from = page->PageNo();
    const int32_t prior_no = page->Prior();
    if (prior_no == 0) return false;
    if (prior_no == from) RaiseIndexCorrupt();
    TPage* prior = nullptr;
    if (!FetchIndexPage(prior_no, prior)) {
        restart = true;
        return false;
    }
    THeldIndexPage fetched(*table_, prior);
    if (!prior->IsLeaf() || prior->IsRoot() || prior->KeyCount() == 0 || prior->Next() != from) RaiseIndexCorrupt();
    page.Hold(fetched.Take());
    slot = page->KeyCount();
    return true;
}

bool TDataCursor::StoreIndexPosition(int32_t page_no, int slot, int32_t ref, int32_t ordinal,
                                     const uint8_t* leaf_key, int walk) {
    const uint64_t resyncs = resync_count_;
    run_page_no_ = page_no;
    run_slot_ = slot;
    run_key_ = leaf_key;
    run_walk_ = walk;
    bool read = false;
    try {
        read = GoToRecord(ref);
    } catch (...) {
        run_page_no_ = 0;
        run_key_ = nullptr;
        run_walk_ = 0;
        throw;
    }
    run_page_no_ = 0;
    run_key_ = nullptr;
    run_walk_ = 0;
    // A rebuild during the read moved the cursor: the caller starts again.
    if (resync_count_ != resyncs) return false;
    // A leaf entry names an active record; anything else is a damaged index.
    if (!read) RaiseIndexCorrupt();
    leaf_page_no_ = page_no;
    leaf_slot_ = slot;
    sequence_no_ = ordinal;
    bof_ = eof_ = false;
    return true;
}

bool TDataCursor::SearchKey(const uint8_t* search_key, bool nearest, bool restore_crack) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    TCursorReadScope read(*this);
    // The key may be the cursor's own, which the search overwrites.
    TKeyBuffer key{};
    std::memcpy(key.data(), search_key, GetKeyLength());
    for (int attempt = 0;; ++attempt) {
        CheckRestart(attempt);
        if (GetRecordCount() <= 0) {
            ClearPosition();
            return false;
        }
        const bool was_bof = bof_;
        const bool was_eof = eof_;
        // A key outside the range: nearest lands on the range's first or
        // last record (the last with EOF, as beyond the last key of the
        // index); an exact search misses and keeps the position.
        const int side = RangeSide(key.data());
        if (side != 0) {
            if (!nearest) return false;
            const uint64_t resyncs = resync_count_;
            const bool on = RangeGoToEnd(side > 0);
            if (resync_count_ != resyncs) continue;
            if (on && side > 0) eof_ = true;
            return false;
        }
        TDescentGoal goal;
        goal.Kind = TDescentGoal::Key;
        goal.SearchFor = key.data();
        goal.Nearest = nearest;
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
        if (!goal.Found && !nearest) return false;
        bool at_end = false;
        if (!goal.Found && CompareKeys(leaf->GetKey(slot), key.data(), GetKeyLength()) < 0) {
            // Every key of this leaf is below the search key: the nearest
            // one above starts the next leaf, if there is one.
            bool restart = false;
            const bool moved = NextLeafPage(leaf, restart, slot);
            if (restart) continue;
            if (moved) {
                ++ordinal;
            } else {
                at_end = true;
            }
        }
        if (RangeActive() && !goal.Found && RangeSide(leaf->GetKey(slot)) > 0) {
            // Above every key of the range: its last record, with EOF.
            leaf.Release();
            const uint64_t resyncs = resync_count_;
            const bool on = RangeGoToEnd(true);
            if (resync_count_ != resyncs) continue;
            if (on) eof_ = true;
            return false;
        }
        const int32_t page_no = leaf->PageNo();
        const int32_t ref = leaf->GetRef(slot);
        leaf.Release();
        // An exact search for a key whose record the view hides misses, and
        // a miss keeps the position.
        if (!nearest && filtered_view_ && !IsRecordInView(ref)) return false;
        if (!StoreIndexPosition(page_no, slot, ref, ordinal)) continue;
        eof_ = at_end;
        if (filtered_view_ && !IsRecordInView(ref)) {
            // A hidden record: the nearest visible one after it, else the
            // last one before it with EOF.
            if (!SettleOnVisible(true, 1)) {
                if (IndexGoToLast()) eof_ = true;
                return false;
            }
            return false;
        }
        if (restore_crack) {
            if (was_bof && Skip(-1) != 0) Skip(1);
            if (was_eof && Skip(1) != 0) Skip(-1);
            if (at_end) eof_ = true;
        }
        return goal.Found;
    }
} catch (...) {
    LeaveFailedCall();
}

bool TDataCursor::FindKey(const uint8_t* key) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsPhysicalOrder()) return false;
    // No change check of its own (the edits ask under their write lock);
    // a cache miss's change-check lock still ends with the call.
    TCursorReadScope read(*this, TCursorReadScope::TStart::Join);
    return FindKeyRecordNo(key) != 0;
} catch (...) {
    LeaveFailedCall();
}

bool TDataCursor::KeyExists(const uint8_t* key) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsPhysicalOrder()) return false;
    if (index_no_ != kRecordIdIndex && table_->GetIndexDesc(index_no_).Unique == 0) return false;
    return FindKey(key);
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::InsertKeyInTree(const uint8_t* key, int32_t ref) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    if (IsPhysicalOrder()) RaiseIndexCorrupt();
    TIndexFile& file = table.IndexFile();
    if (file.GetRootPageNo(index_no_) == 0) {
        TPage* fresh = nullptr;
        file.AllocatePage(*this, fresh);
        THeldIndexPage page(table, fresh);
        try {
            page->SetPageType(kPageRootLeaf);
            page->SetKeyCount(1);
            std::memcpy(page->GetKey(1), key, GetKeyLength());
            page->SetRef(1, ref);
            page->ComputePacking();
        } catch (...) {
            // Not the root yet (out of memory for its entries): the page goes
            // back to the free list, not left in no tree.
            try {
                page->Clear();
                file.FreePage(*this, fresh);
            } catch (...) {
            }
            throw;
        }
        file.SetRootPageNo(index_no_, page->PageNo());
        return;
    }
    TDescentGoal goal;
    goal.Kind = TDescentGoal::Insert;
    goal.SearchFor = key;
    ChangeKeyInTree(goal, [&](TPage& leaf) { leaf.InsertKey(*this, key, ref, 1); });
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::DeleteKeyInTree(const uint8_t* key) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    if (IsPhysicalOrder() || table.IndexFile().GetRootPageNo(index_no_) == 0) RaiseIndexCorrupt();
    TDescentGoal goal;
    goal.Kind = TDescentGoal::Delete;
    goal.SearchFor = key;
    ChangeKeyInTree(goal, [&](TPage& leaf) { leaf.DeleteKey(*this); });
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::UndoSubtreeCounts(const TDescentGoal& goal) noexcept {
    const int32_t back = goal.Kind == TDescentGoal::Insert ? -1 : 1;
    for (int i = goal.Counted - 1; i >= 0; --i) {
        try {
            TPage* page = nullptr;
            if (!FetchIndexPage(goal.CountedPages[static_cast<size_t>(i)], page)) continue;
            THeldIndexPage held(*table_, page);
            const int entry = goal.CountedEntries[static_cast<size_t>(i)];
            held->SetSubtreeKeys(entry, held->GetSubtreeKeys(entry) + back);
        } catch (...) {
            // The page cannot be read back: nothing more can be put right.
        }
    }
}

// The counts on the way down are changed before the leaf is: when the key
// does not get into (or out of) the leaf they are put back, so that a
// failed change leaves the sequence numbers true.
template <typename LeafChange>
void TDataCursor::ChangeKeyInTree(TDescentGoal& goal, LeafChange&& change) {
    TPage* found_leaf = nullptr;
    int slot = 0;
    int32_t ordinal = 0;
    try {
        DescendToLeaf(goal, found_leaf, slot, ordinal);
    } catch (...) {
        UndoSubtreeCounts(goal);
        throw;
    }
    THeldIndexPage leaf(*table_, found_leaf);
    const uint16_t keys_before = leaf->KeyCount();
    try {
        change(*leaf);
    } catch (...) {
        // Once the leaf holds the change the counts above it are right
        // whatever failed later (a split, a merge).
        if (leaf->KeyCount() == keys_before) UndoSubtreeCounts(goal);
        throw;
    }
}

void TDataCursor::RemoveKey(const uint8_t* key) try {
    TSessionCall call(SessionOf(directory_));
    if (!FindKey(key)) RaiseIndexCorrupt();
    DeleteKeyInTree(key);
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::ReplaceKey(const uint8_t* old_key, const uint8_t* new_key, int32_t ref) try {
    TSessionCall call(SessionOf(directory_));
    if (!FindKey(old_key)) RaiseIndexCorrupt();
    DeleteKeyInTree(old_key);
    try {
        InsertKeyInTree(new_key, ref);
    } catch (...) {
        // The old key goes back: a failed replacement changes nothing.
        TOutOfMemoryUndo undo_room(std::current_exception());
        try {
            InsertKeyInTree(old_key, ref);
        } catch (...) {
        }
        throw;
    }
} catch (...) {
    LeaveFailedCall();
}

}  // namespace kelpar
