// What the data file asks of the layer above it. The shared table and the
// cursor live above the table files, so they reach the data file's questions
// through these two small interfaces, which they implement.
#pragma once

#include <cstdint>
#include <string>

namespace kelpar {

// The shared table that owns a data file.
class TDataFileOwner {
public:
    virtual ~TDataFileOwner() = default;

    // Session settings: flush the operating-system buffers after every write;
    // never run the change check on a record-cache miss.
    virtual bool ForceBufferFlush() = 0;
    virtual bool StrictChangeDetection() = 0;
    // The table holds the data file's transaction lock.
    virtual bool TransactionLocked() = 0;
    // Whether anything of the table has been written since it was opened, and
    // the mark set at each write.
    virtual bool WrittenSinceOpened() = 0;
    virtual void MarkWrittenSinceOpened() = 0;
    // The index file says the table has no primary index; such a table never
    // reuses deleted records.
    virtual bool NoPrimaryIndex() = 0;
    // Error context: the table's name and its database (folder or remote name).
    virtual std::string TableName() = 0;
    virtual std::string DatabaseName() = 0;
};

// The cursor that asks for a record.
class TRecordCursor {
public:
    virtual ~TRecordCursor() = default;

    // Run on a record-cache miss unless change detection is strict: takes the
    // change-check lock and, when the table has changed, rebuilds the
    // cursor's view and answers true (the fetch then gives up).
    virtual bool ReadLockAndResync() = 0;
    // How many records from the one asked for onwards, in the direction of
    // travel, the cursor will visit one after the other and that lie next to
    // each other in the file: at least 1, at most maximum.
    virtual int32_t VisibleRunLength(int32_t maximum, bool forward) = 0;
};

// An owner that stands alone: settings as given, names fixed, no index file.
// For a data file used outside a shared table (tools, tests, benchmarks).
class TStandaloneDataFileOwner : public TDataFileOwner {
public:
    bool ForceBufferFlush() override { return force_buffer_flush; }
    bool StrictChangeDetection() override { return strict_change_detection; }
    bool TransactionLocked() override { return transaction_locked; }
    bool WrittenSinceOpened() override { return written_since_opened; }
    void MarkWrittenSinceOpened() override { written_since_opened = true; }
    bool NoPrimaryIndex() override { return no_primary_index; }
    std::string TableName() override { return table_name; }
    std::string DatabaseName() override { return database_name; }

    bool force_buffer_flush = false;
    bool strict_change_detection = false;
    bool transaction_locked = false;
    bool written_since_opened = false;
    bool no_primary_index = false;
    std::string table_name;
    std::string database_name;
};

}  // namespace kelpar
