// A reading operation's change check and its end: BeginRead on entry and,
// unless the change-check lock was already held by an operation around
// this one, ReadUnlock on exit.
#pragma once

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/table/data_table.h"

namespace kelpar {

class TReadScope {
public:
    explicit TReadScope(TDataCursor& cursor)
        : cursor_(cursor), held_(cursor.Table() != nullptr && cursor.Table()->ReadLockB()) {
        cursor_.BeginRead();
    }
    ~TReadScope() {
        if (held_) return;
        try {
            cursor_.ReadUnlock();
        } catch (...) {
            // An unlock failure must not replace the error being raised.
        }
    }
    TReadScope(const TReadScope&) = delete;
    TReadScope& operator=(const TReadScope&) = delete;

private:
    TDataCursor& cursor_;
    bool held_;
};

}  // namespace kelpar
