// What the data, index and BLOB files ask of the shared table that owns them.
// The table lives above the table files, so the three files put their
// questions through this one interface, which the table implements once.
// The cursor-side questions (change check on a cache miss, visible run, key
// comparison) stay with the cursor links of each file.
#pragma once

#include <string>

namespace kelpar {

class TTableFileOwner {
public:
    virtual ~TTableFileOwner() = default;

    // Session setting: flush the operating-system buffers after every write.
    virtual bool ForceBufferFlush() const = 0;
    // Session setting: cursors check for changes before every read, so a
    // cache miss runs no change check of its own.
    virtual bool StrictChangeDetection() const = 0;
    // The table holds its transaction lock: a full cache grows instead of
    // writing back, and appended objects may not be on the file yet.
    virtual bool HoldsTransactionLock() const = 0;
    // Whether anything of the table has been written since it was opened, and
    // the mark each file sets when it writes.
    virtual bool WrittenSinceOpened() const = 0;
    virtual void MarkWrittenSinceOpened() = 0;
    // Called before a record, descriptor block, BLOB block or (index_file)
    // an index page is written: the table marks its files as being written,
    // so that a process killed before the headers agree again leaves a mark
    // that the next opening finds. Nothing for files outside a shared table.
    virtual void BeforeContentWrite(bool /*index_file*/) {}
    // The index file says the table has no primary index; such a table never
    // reuses deleted records (asked by the data file).
    virtual bool NoPrimaryIndex() const = 0;
    // Error context: the table's name and its database (folder or remote name).
    virtual std::string TableName() const = 0;
    virtual std::string DatabaseName() const = 0;
};

// An owner that stands alone: settings as given, names fixed, no index file.
// For table files used outside a shared table (tools, tests, benchmarks).
class TStandaloneTableFileOwner : public TTableFileOwner {
public:
    bool ForceBufferFlush() const override { return force_buffer_flush; }
    bool StrictChangeDetection() const override { return strict_change_detection; }
    bool HoldsTransactionLock() const override { return transaction_locked; }
    bool WrittenSinceOpened() const override { return written_since_opened; }
    void MarkWrittenSinceOpened() override {
        written_since_opened = true;
        ++written_marks;
    }
    bool NoPrimaryIndex() const override { return no_primary_index; }
    std::string TableName() const override { return table_name; }
    std::string DatabaseName() const override { return database_name; }

    bool force_buffer_flush = false;
    bool strict_change_detection = false;
    bool transaction_locked = false;
    bool written_since_opened = false;
    int written_marks = 0;
    bool no_primary_index = false;
    std::string table_name;
    std::string database_name;
};

}  // namespace kelpar
