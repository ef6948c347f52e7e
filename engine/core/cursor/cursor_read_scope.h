// One read of a public cursor operation, the only way such an operation
// takes the table's change-check lock. The first scope of a cursor starts
// the read with its change check (BeginRead: under strict change detection
// that takes the lock); the last scope running on the table gives the lock
// back, however the operation ends, whoever took it (the change check or a
// cache miss on the way).
//
// Scopes nest: SetToBegin runs GoToFirst and Skip, GetNextRecord runs Skip
// and then reads the record, a filter or computed column may read another
// cursor of the same table, a clone is positioned inside CloneCursor. An
// inner scope neither checks again nor drops the lock the outer one relies
// on. Held on after the operation, the lock would keep every other
// process's writers out, and hide their changes from this one, since the
// table looks for changes only when it takes the lock.
#pragma once

#include <cstdint>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/table/data_table.h"

namespace kelpar {

class TCursorReadScope {
public:
    enum class TStart : uint8_t {
        // A public read: the cursor's change check starts it.
        ChangeCheck,
        // Joins the read around it, or stands for one without a check of its
        // own (an operation that takes the lock itself): only the release
        // at the end.
        Join,
        // Inside a lock whose caller releases it (the return to the record
        // after ReadLockAndResync, which keeps the lock until ReadUnlock):
        // the reads within are inner ones, and this one releases nothing.
        Hold,
    };

    explicit TCursorReadScope(TDataCursor& cursor, TStart start = TStart::ChangeCheck)
        : depth_(cursor, start != TStart::Hold) {
        // The depth is counted before BeginRead can take the lock, so a
        // check that throws after taking it (a filter raising during the
        // rebuild after a change) still ends in depth_'s release.
        if (start == TStart::ChangeCheck && depth_.FirstOfCursor()) cursor.BeginRead();
    }
    TCursorReadScope(const TCursorReadScope&) = delete;
    TCursorReadScope& operator=(const TCursorReadScope&) = delete;

private:
    class TDepth {
    public:
        TDepth(TDataCursor& cursor, bool releases)
            : cursor_(cursor), table_(cursor.Table()), first_(cursor.read_scopes_ == 0), releases_(releases) {
            ++cursor_.read_scopes_;
            if (table_ != nullptr) table_->EnterCursorRead();
        }
        ~TDepth() {
            // A cursor closed under its read has left the table's count.
            if (cursor_.read_scopes_ == 0) return;
            --cursor_.read_scopes_;
            if (table_ == nullptr || table_ != cursor_.Table() || !table_->LeaveCursorRead() || !releases_) return;
            try {
                table_->UnlockForChangeCheck();
            } catch (...) {
                // An unlock that fails must not replace the error on its way
                // out; the table's close gives the lock back at the latest.
            }
        }
        TDepth(const TDepth&) = delete;
        TDepth& operator=(const TDepth&) = delete;

        bool FirstOfCursor() const { return first_; }

    private:
        TDataCursor& cursor_;
        TDataTable* table_;
        bool first_;
        bool releases_;
    };

    TDepth depth_;
};

}  // namespace kelpar
