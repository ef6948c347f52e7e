// What the BLOB file asks of the layer above it: the shared table that owns
// it (session settings, its transaction lock, its written mark) and the
// cursor on whose behalf a block is fetched (the change check on a cache
// miss). The table and cursor implement these; tests use fakes.
#pragma once

namespace kelpar {

class TBlobTableLink {
public:
    virtual ~TBlobTableLink() = default;
    // Session setting: the cursor checks for changes before every read, so a
    // cache miss needs no change check of its own.
    virtual bool StrictChangeDetection() = 0;
    // Session setting: every write is flushed to the device.
    virtual bool ForceBufferFlush() = 0;
    // While the table holds its transaction lock, a full cache grows instead
    // of writing, and appended blocks may not be on disk yet.
    virtual bool HoldsTransactionLock() = 0;
    // The table has been written since it was opened.
    virtual bool WrittenSinceOpened() = 0;
    virtual void MarkWritten() = 0;
};

class TBlobCursorLink {
public:
    virtual ~TBlobCursorLink() = default;
    // Takes the change-check lock and, when the table has changed, rebuilds
    // the cursor's view and returns true: the fetch is then abandoned.
    virtual bool ReadLockAndResync() = 0;
};

}  // namespace kelpar
