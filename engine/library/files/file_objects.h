// File objects of the file registry: one shared object per file name and
// namespace, with the logical handles of its openers (each with its own
// position), the file's size and the byte ranges locked inside the process.
//
// TAbstractFile holds what every file object has and behaves as a memory
// file without bytes; TMemoryFile keeps the bytes in a heap block;
// TPhysicalFile reaches a disk file through one operating-system open file,
// read and written at explicit offsets, whatever the number of its openers.
//
// None of these operations raises: results are counts, handle ids, booleans
// or negated engine codes. Each operation holds the object's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/critical_section.h"
#include "platform/os_file.h"
#include "platform/range_lock_table.h"

namespace kelpar {

// Seek origins.
inline constexpr uint16_t kSeekFromStart = 0;
inline constexpr uint16_t kSeekFromCurrent = 1;
inline constexpr uint16_t kSeekFromEnd = 2;

// Memory files grow in steps of this many bytes.
inline constexpr int64_t kMemoryFileStep = 4096;
// Engine files stay below 4,000,000,000 bytes; a memory file refuses to grow
// beyond this, so a stray position cannot ask for a huge block.
inline constexpr int64_t kMaxMemoryFileSize = INT64_C(0x100000000);
// What a memory file's Write returns when the process has no memory left to
// grow it: nothing of the write reached the file.
inline constexpr int64_t kWriteOutOfMemory = -2;

// One byte range of a lock.
struct TByteRange {
    int64_t Offset = 0;
    int64_t Length = 0;
};

struct THandleRecord {
    int32_t Id = 0;
    int64_t Position = 0;
};

class TAbstractFile {
public:
    explicit TAbstractFile(std::string file_name);
    virtual ~TAbstractFile();
    TAbstractFile(const TAbstractFile&) = delete;
    TAbstractFile& operator=(const TAbstractFile&) = delete;

    // Index of the handle in Handles; -1 when absent or nothing is open.
    virtual int FindHandle(int32_t handle_id);
    // Empties the file and adds a handle; the handle id or a negated code.
    virtual int32_t CreateFile();
    // Adds a handle; the handle id or a negated code.
    virtual int32_t OpenFile();
    // Removes the handle (nothing for an unknown id).
    virtual void CloseHandle(int32_t handle_id);
    // Takes the new name; 0 or a negated code.
    virtual int32_t Rename(const std::string& new_name);
    // 0 or a negated code.
    virtual int32_t Delete();
    // Bytes read at the handle's position (fewer at the end), -1 on failure;
    // the position advances by what was read.
    virtual int64_t Read(int32_t handle_id, void* buffer, int64_t count);
    // Count, the position advanced and the size extended; a count of 0 cuts or
    // extends the file to the position. 0 for an unknown handle, -1 on failure.
    virtual int64_t Write(int32_t handle_id, const void* buffer, int64_t count);
    virtual bool Flush(int32_t handle_id);
    // The new position; -1 (position unchanged) when it would be negative or the
    // origin is unknown; 0 for an unknown handle.
    virtual int64_t Seek(int32_t handle_id, uint16_t origin, int64_t offset);
    // Locks the range for the whole process; false when any part of it is
    // locked already, through this object or elsewhere.
    virtual bool LockRange(int64_t offset, int64_t length);
    // Unlocks a range locked with exactly this offset and length.
    virtual bool UnlockRange(int64_t offset, int64_t length);
    // Makes the slices of a range that one holder locked one by one a single
    // held range, so that one unlock gives it back. The system already keeps
    // adjacent locks of one open file as one; only the process's own table
    // changes. False when the slices do not cover the range.
    bool JoinLockedRange(int64_t offset, int64_t length);
    // Unlocks many ranges, each locked with exactly its offset and length.
    // The system is asked once per span of them with no other recorded range
    // in between: a holder's scattered locks go in one call, where the system
    // would walk its whole list of locks for each. Returns the ranges left:
    // those not recorded, and those of a span the system refused (they stay
    // recorded).
    std::vector<TByteRange> UnlockRanges(std::vector<TByteRange> ranges);
    // Locks a range over recorded ranges that lie inside it and that own
    // accepts (the caller's), which the one range then replaces. False, with
    // nothing changed, when another recorded range shares a byte with it or
    // the system refuses it.
    using TRangeOwner = std::function<bool(int64_t offset, int64_t length)>;
    bool LockRangeOver(int64_t offset, int64_t length, const TRangeOwner& own);
    // Unlocks a range locked with exactly this offset and length except the
    // ranges of keep inside it, which stay locked throughout (the system is
    // asked only for the gaps between them) and are then recorded on their
    // own. False when keep does not lie inside the range in order without
    // overlaps, or the system refuses a gap: the range then stays recorded
    // (a second call asks again for every gap).
    bool UnlockRangeExcept(int64_t offset, int64_t length, const std::vector<TByteRange>& keep);

    virtual bool IsMemoryFile() const = 0;
    // Open on a file that the process this one was forked from opened: its
    // locks are that process's, so this one takes none there, and closing
    // it only lets go of the descriptor (platform/os_file.h). An object
    // left behind by its registry (LeaveBehind) answers so too.
    virtual bool Inherited() const { return left_behind_; }
    // For a registry that goes while the file is still open: a table let go
    // rather than closed (a forked child's inherited one, which the child
    // may close later) still holds it. The system's file is closed as at a
    // last close (an inherited one only let go of), and the object stays
    // for good for that holder, taking no lock and writing nothing.
    virtual void LeaveBehind();

    void Lock() { lock_.Enter(); }
    void Unlock() { lock_.Leave(); }
    bool TryLock() { return lock_.TryEnter(); }
    // The registry's fork hooks (file_list.h).
    void AroundFork(ForkStep step) { lock_.AroundFork(step); }

    bool Exclusive = false;
    bool ReadOnlyAccess = false;
    bool ReadOnly = false;
    bool Temporary = false;
    std::string FileName;  // as first given
    int64_t FileSize = 0;  // kept for memory files; disk files ask the system
    os::RangeLockTable Locks;
    uint16_t OpenCount = 0;
    std::vector<THandleRecord> Handles;

    // The registry's key of the name: one per file and namespace.
    std::string Key;

protected:
    // Adds a handle at position 0: the smallest id not in use.
    int32_t AddHandle();
    virtual int64_t CurrentSize();
    // The system's part of a lock and an unlock, after the process's own
    // table agreed; a memory file has none.
    virtual bool SystemLock(int64_t, int64_t) { return true; }
    virtual bool SystemUnlock(int64_t, int64_t) { return true; }

    CriticalSection lock_;
    bool left_behind_ = false;
};

class TMemoryFile : public TAbstractFile {
public:
    explicit TMemoryFile(std::string file_name) : TAbstractFile(std::move(file_name)) {}
    ~TMemoryFile() override;

    int32_t CreateFile() override;
    int64_t Read(int32_t handle_id, void* buffer, int64_t count) override;
    int64_t Write(int32_t handle_id, const void* buffer, int64_t count) override;
    bool IsMemoryFile() const override { return true; }

    // Bytes beyond FileSize up to Capacity are always zero, so a file that is
    // cut and then extended shows zeros, never its old bytes.
    uint8_t* Buffer = nullptr;
    int64_t Capacity = 0;
};

class TPhysicalFile : public TAbstractFile {
public:
    // os_name is the name the system is asked for (the registry's key).
    TPhysicalFile(std::string file_name, std::string os_name);
    ~TPhysicalFile() override;

    int32_t CreateFile() override;
    int32_t OpenFile() override;
    void CloseHandle(int32_t handle_id) override;
    int32_t Rename(const std::string& new_name) override;
    // A rename of a file the caller holds exclusively through a descriptor
    // of its own (see os::RenameFile).
    int32_t RenameHeld(const std::string& new_name);
    int32_t Delete() override;
    int64_t Read(int32_t handle_id, void* buffer, int64_t count) override;
    int64_t Write(int32_t handle_id, const void* buffer, int64_t count) override;
    bool Flush(int32_t handle_id) override;
    int64_t Seek(int32_t handle_id, uint16_t origin, int64_t offset) override;
    bool IsMemoryFile() const override { return false; }
    bool Inherited() const override { return left_behind_ || OSHandle.Inherited(); }
    void LeaveBehind() override;

    // Set by the registry: the last close keeps the operating-system file
    // open with no lock held (to other processes it is closed), so that a
    // reopening skips the name look-ups and the open.
    bool KeepWhenClosed = false;
    // The one open file of the process for this file; closed (or kept
    // without locks) when nothing is open.
    os::OsFile OSHandle;
    std::string OSName;

protected:
    int64_t CurrentSize() override;
    bool SystemLock(int64_t offset, int64_t length) override;
    bool SystemUnlock(int64_t offset, int64_t length) override;
};

}  // namespace kelpar
