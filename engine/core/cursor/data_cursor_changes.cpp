// The change check that starts every read, the change-check lock, Refresh
// and the return to the current record after a change.
#include "engine/core/cursor/cursor_read_scope.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/data_session.h"
#include "engine/core/table/data_table.h"

namespace kelpar {

void TDataCursor::SaveChangeCounters() try {
    TSessionCall call(SessionOf(directory_));
    if (table_ == nullptr) return;
    saved_data_count_ = table_->GetDataChangeCount();
    saved_index_count_ = table_->GetIndexChangeCount();
    saved_blob_count_ = table_->GetBlobChangeCount();
} catch (...) {
    LeaveFailedCall();
}

bool TDataCursor::TableChanged() try {
    TSessionCall call(SessionOf(directory_));
    if (table_ == nullptr || files_read_only_) return false;
    // Nobody else can change the table of a lone exclusive cursor. Its
    // clones share the table object, so once there is more than one opener
    // the original must look as well: the clone may have written.
    if (exclusive_ && !clone_of_exclusive_ && table_->OpenCount() <= 1) return false;
    if (saved_data_count_ == table_->GetDataChangeCount() && saved_index_count_ == table_->GetIndexChangeCount() &&
        saved_blob_count_ == table_->GetBlobChangeCount()) {
        return false;
    }
    SaveChangeCounters();
    return true;
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::CheckChangedUnlocked() try {
    TSessionCall call(SessionOf(directory_));
    if (table_ == nullptr || files_read_only_) return;
    if (TableChanged()) Resynchronise();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::BeginRead() try {
    TSessionCall call(SessionOf(directory_));
    if (!open_) return;
    if (directory_.Session().StrictChangeDetection()) {
        ReadLockAndResync();
    } else {
        CheckChangedUnlocked();
    }
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::ReadUnlock() try {
    TSessionCall call(SessionOf(directory_), TSessionCall::TMode::WaitForStop);
    if (table_ != nullptr) table_->UnlockForChangeCheck();
} catch (...) {
    LeaveFailedCall();
}

bool TDataCursor::ReadLockAndResync() try {
    TSessionCall call(SessionOf(directory_));
    if (table_ == nullptr) return false;
    // The table's own refresh (the files' counters moved) and the cursor's
    // counters (another cursor of this process wrote) both count.
    return ResyncAfterLock(table_->LockForChangeCheck());
} catch (...) {
    LeaveFailedCall();
}

bool TDataCursor::ResyncAfterLock(bool files_changed) try {
    TSessionCall call(SessionOf(directory_));
    // A writer that died part way: repaired before anything is read.
    files_changed = RepairCutWrite() || files_changed;
    const bool changed = TableChanged() || files_changed;
    if (changed) {
        SaveChangeCounters();
        Resynchronise();
    }
    return changed;
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::Refresh() try {
    TSessionCall call(SessionOf(directory_));
    if (!open_) return;
    if (IsRemote()) return RemoteRefresh();
    // The lock is taken whatever the session's setting, and given back at
    // the end; the view is rebuilt whether or not anything changed.
    TCursorReadScope read(*this, TCursorReadScope::TStart::Join);
    if (!ReadLockAndResync()) Resynchronise();
} catch (...) {
    LeaveFailedCall();
}

// After a change: the descriptors as the files now hold them, then back to
// the record the cursor was on (by its key in index order, else by number).
void TDataCursor::Resynchronise() {
    // The return to the record reads under the lock its caller took and
    // gives back: the reads it runs must not end that lock.
    TCursorReadScope read(*this, TCursorReadScope::TStart::Hold);
    ++resync_count_;
    std::vector<uint8_t> bookmark(GetKeyLength());
    const bool positioned = physical_record_no_ > 0;
    if (positioned) GetBookmark(bookmark);
    const int32_t record_no = physical_record_no_;
    language_id_ = static_cast<uint16_t>(table_->GetLanguageId());
    sort_id_ = table_->GetSortId();
    LoadFieldDescs();
    LoadIndexDesc();
    // The range's keys stay; where they fall in the changed index does not.
    ComputeRangeBounds();
    // Records another user changed may enter or leave a filtered view.
    if (filtered_view_) RebuildView();
    if (!positioned) return;
    if (SetToBookmark(bookmark, true, true)) {
        // Landed past the bookmark: the record is gone from its place and
        // the cursor stands in the gap it left, so that the next forward
        // read returns the record that followed it.
        if (bof_ || eof_) return;
        std::vector<uint8_t> now(GetKeyLength());
        GetBookmark(now);
        vanished_ = CompareBookmarks(now, bookmark) > 0;
        return;
    }
    // The key moved (its record was changed): the same record by number.
    if (!GoToRecord(record_no)) {
        const bool bof = bof_;
        ResetPosition();
        bof_ = bof;
    }
}

}  // namespace kelpar
