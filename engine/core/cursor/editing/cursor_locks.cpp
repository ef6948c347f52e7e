// The cursor's side of the table's locks: after each lock, a write that a
// writer of another process left cut off is repaired, and when the table
// was changed by someone else since the cursor last looked, the view is
// rebuilt and the cursor returns to its record. Record locks taken through
// one table object are marked in its bitmap, so that two cursors of one
// process cannot both hold one record.
#include "engine/core/cursor/cursor_read_scope.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/table/data_table.h"
#include "engine/library/base/errors.h"

namespace kelpar {

namespace {

// Gives back a lock when the re-synchronisation after it fails.
template <typename Resync, typename Unlock>
void ResyncOrUnlock(Resync&& resync, Unlock&& unlock) {
    try {
        resync();
    } catch (...) {
        try {
            unlock();
        } catch (...) {
        }
        throw;
    }
}

}  // namespace

void TDataCursor::LockRecord(int32_t record_no) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    if (IsRemote()) return RemoteLockRecord(record_no);
    if (record_no == 0) record_no = physical_record_no_;
    // No record to lock is a failed record lock, as for the table.
    if (record_no <= 0) Raise(KELPAR_RECLOCKFAILED);
    if (table.IsRecordMarked(record_no)) Raise(KELPAR_RECLOCKFAILED);
    // The table leaves its change-check lock held after a record lock: it
    // goes back at the end of this call, or of the read around it.
    TCursorReadScope read(*this, TCursorReadScope::TStart::Join);
    const bool files_changed = table.LockRecord(record_no);
    table.SetRecordMark(record_no);
    ResyncOrUnlock(
        [&] { ResyncAfterLock(files_changed); },
        [&] {
            table.ClearRecordMark(record_no);
            table.UnlockRecord(record_no);
        });
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::WriteUnlockRecord(int32_t record_no) try {
    TSessionCall call(SessionOf(directory_), TSessionCall::TMode::WaitForStop);
    TDataTable& table = OpenTable();
    if (IsRemote()) return RemoteWriteUnlockRecord(record_no);
    if (record_no == 0) record_no = physical_record_no_;
    if (record_no <= 0) Raise(KELPAR_UNLOCKFAILED);
    table.UnlockRecord(record_no);
    table.ClearRecordMark(record_no);
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::WriteLockAndResync() try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    if (IsRemote()) RaiseRemoteNotAvailable();
    // No read lock is held with the write lock (a shared byte inside the
    // exclusive range would stand in its way).
    ReadUnlock();
    const bool files_changed = table.LockForWrite();
    ResyncOrUnlock(
        [&] { ResyncAfterLock(files_changed); },
        [&] { table.UnlockForWrite(); });
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::WriteUnlock() try {
    TSessionCall call(SessionOf(directory_), TSessionCall::TMode::WaitForStop);
    OpenTable().UnlockForWrite();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::LockTableForRead() try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    if (IsRemote()) RaiseRemoteNotAvailable();
    ReadUnlock();
    const bool files_changed = table.LockForRead();
    ResyncOrUnlock(
        [&] { ResyncAfterLock(files_changed); },
        [&] { table.UnlockForRead(); });
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::UnlockTableForRead() try {
    TSessionCall call(SessionOf(directory_), TSessionCall::TMode::WaitForStop);
    OpenTable().UnlockForRead();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::FlushBuffers(bool force, bool trim, bool data_changed, bool index_changed, bool blob_changed) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    if (IsRemote()) return RemoteFlushBuffers(force, trim, data_changed, index_changed, blob_changed);
    if (!exclusive_ || force) {
        const uint32_t take_backs = table.TakeBackCount();
        try {
            table.FlushBuffers(trim, data_changed, index_changed, blob_changed, false);
        } catch (...) {
            // The table took the failed writes back and holds what the
            // files hold: the view follows it.
            if (table.TakeBackCount() != take_backs) FollowTakeBack();
            throw;
        }
    } else {
        // Nobody else reads the files of an exclusive table: the writes wait
        // for its close, the counters tell its clones.
        table.MarkChangedInTransaction(data_changed, index_changed, blob_changed);
    }
    SaveChangeCounters();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::FollowTakeBack() noexcept {
    // The edit under way must not lay its change over the view again.
    edit_taken_back_ = true;
    try {
        SaveChangeCounters();
        leaf_page_no_ = 0;
        leaf_slot_ = 0;
        // The record the cursor stood on may be one the edit was adding.
        Resynchronise();
    } catch (...) {
        ResetPosition();
    }
}

}  // namespace kelpar
