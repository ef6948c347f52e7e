// One read of a public cursor operation: BeginRead when the outermost
// operation starts, ReadUnlock when it ends, also when an error passes.
// Operations called inside it (SetToBegin runs GoToFirst and Skip) share the
// read, so an inner one never drops the change-check lock the outer one
// relies on, and the lock a cache miss takes never outlives the operation:
// held on, it would keep other processes' writers out and hide their
// changes, since the table looks for changes only when it takes the lock.
#pragma once

#include "engine/core/cursor/data_cursor.h"

namespace kelpar {

class TCursorReadScope {
public:
    explicit TCursorReadScope(TDataCursor& cursor) : cursor_(cursor), outer_(cursor.read_scopes_ == 0) {
        ++cursor_.read_scopes_;
        if (!outer_) return;
        try {
            cursor_.BeginRead();
        } catch (...) {
            End();
            throw;
        }
    }
    ~TCursorReadScope() { End(); }
    TCursorReadScope(const TCursorReadScope&) = delete;
    TCursorReadScope& operator=(const TCursorReadScope&) = delete;

private:
    void End() noexcept {
        if (ended_) return;
        ended_ = true;
        --cursor_.read_scopes_;
        if (!outer_) return;
        try {
            cursor_.ReadUnlock();
        } catch (...) {
            // An unlock that fails leaves nothing more to do here.
        }
    }

    TDataCursor& cursor_;
    bool outer_;
    bool ended_ = false;
};

// Releases the change-check lock when the scope ends, whatever it ends
// with: for operations that take the lock themselves (ReadLockAndResync)
// rather than through a read scope. A failing unlock is dropped, so it never
// replaces the error on its way out.
class TReadUnlockOnExit {
public:
    explicit TReadUnlockOnExit(TDataCursor& cursor) : cursor_(cursor) {}
    ~TReadUnlockOnExit() {
        try {
            cursor_.ReadUnlock();
        } catch (...) {
        }
    }
    TReadUnlockOnExit(const TReadUnlockOnExit&) = delete;
    TReadUnlockOnExit& operator=(const TReadUnlockOnExit&) = delete;

private:
    TDataCursor& cursor_;
};

}  // namespace kelpar
