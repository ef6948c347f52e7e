// The table's write lock for the length of one operation: taken when the
// scope is built, released when it ends, also when an error passes (a
// failing release is dropped so that it never replaces that error).
#pragma once

#include "engine/core/table/data_table.h"

namespace kelpar {

class TTableWriteLock {
public:
    explicit TTableWriteLock(TDataTable& table) : table_(table) { table_.LockForWrite(); }
    ~TTableWriteLock() {
        try {
            table_.UnlockForWrite();
        } catch (...) {
            // The operation's own outcome is what the caller needs to see.
        }
    }
    TTableWriteLock(const TTableWriteLock&) = delete;
    TTableWriteLock& operator=(const TTableWriteLock&) = delete;

private:
    TDataTable& table_;
};

}  // namespace kelpar
