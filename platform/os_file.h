// One open file of the operating system, reached by name (resolved case-blind,
// see file_names.h) and read and written at explicit 64-bit offsets, so that
// no file pointer is shared between its users.
//
// Sharing between processes. An open file is either shared or exclusive
// toward other processes; the engine's byte-range locks lie below 2^32, and
// the sharing mode is kept by open-file-description locks above them:
//
//   offset       length  held by
//   2^32         1       every opener: a read lock when shared, a write lock
//                        when exclusive on a file it may write
//   2^32 + 1     1       a read lock of an exclusive opener of a file it may
//                        only read (a write lock needs write access)
//
// A shared opener fails while anybody holds 2^32 for writing or 2^32 + 1 at
// all; an exclusive opener fails while anybody else holds 2^32. Open, create
// (which empties an existing file only after it holds the file exclusively),
// delete and rename all take the same locks, so a file opened exclusively
// elsewhere is refused with OsError::SharingViolation.
//
// Byte-range locks are open-file-description locks: they belong to this open
// file, not to the process, so two OsFile objects of one process exclude each
// other as two processes do, and they are dropped when the file is closed or
// the process ends.
//
// A process made by fork (or _Fork, or a bare fork or clone system call:
// no fork handler need run) inherits the open files with their locks, which
// stay its parent's: through an OsFile it inherited, a child never locks,
// unlocks or removes anything (a lock fails, an unlock succeeds without
// asking the system), and closing it only lets go of the child's
// descriptor, which leaves the parent's locks in place. Nor does it change
// the parent's file: a write, a change of size or a sync through it fails
// with AccessDenied, whatever call of the parent's the child goes on with
// (only reads are served). The check is a memory read, as Inherited's. The
// parent's close, in turn, gives back every lock before the descriptor
// goes, so that a child still holding the inherited descriptor keeps
// nothing of the parent's held. A file opened only for reading can take
// read locks only; its exclusive locks are then read locks, which exclude
// writers but not other readers. Ranges must lie below 2^32
// (kReservedLockOffset).
#pragma once

#include <cstdint>
#include <string>

#include "platform/fork_stamp.h"
#include "platform/os_error.h"

namespace kelpar::os {

// The kernel copies a write into the file page by page: a process killed
// part way through a write leaves it stopped at one of these boundaries of
// the file, each page's bytes wholly new or wholly old.
inline constexpr int64_t kWritePageSize = 4096;
// Whether the count bytes at offset lie on both sides of such a boundary.
inline constexpr bool CrossesWritePage(int64_t offset, int64_t count) {
    return count > 0 && offset / kWritePageSize != (offset + count - 1) / kWritePageSize;
}

// First byte reserved for the sharing locks; every engine lock lies below it.
inline constexpr int64_t kReservedLockOffset = INT64_C(0x100000000);
inline constexpr int64_t kShareLockOffset = kReservedLockOffset;
inline constexpr int64_t kReadOnlyExclusiveLockOffset = kReservedLockOffset + 1;

enum class FileAccess { ReadOnly, ReadWrite };
enum class FileSharing { Shared, Exclusive };

class OsFile {
public:
    OsFile() = default;
    ~OsFile();
    OsFile(const OsFile&) = delete;
    OsFile& operator=(const OsFile&) = delete;
    OsFile(OsFile&& other) noexcept;
    OsFile& operator=(OsFile&& other) noexcept;

    // Opens an existing regular file. Folders and other kinds of file are
    // refused with AccessDenied.
    OsError Open(const std::string& name, FileAccess access, FileSharing sharing);
    // Creates the file read-write and exclusive, or empties an existing one once
    // no other process has it open. A read-only file is refused with AccessDenied.
    OsError Create(const std::string& name);

    bool IsOpen() const { return fd_ >= 0; }
    // Open, and opened by the process this one was forked from (or an
    // earlier one): its locks are not this process's.
    bool Inherited() const;
    bool CanWrite() const { return writable_; }
    // The path the file was opened under (resolved, with "/").
    const std::string& Path() const { return path_; }
    // The error of the last failed call on this object.
    OsError LastError() const { return last_error_; }

    // Bytes read (fewer at the end of the file), or -1.
    int64_t ReadAt(int64_t offset, void* buffer, int64_t count);
    // Bytes written (all of them), or -1. Writes, SetSize and Flush fail
    // with AccessDenied on an inherited file.
    int64_t WriteAt(int64_t offset, const void* buffer, int64_t count);
    // Size in bytes, or -1.
    int64_t Size();
    // Cuts or extends the file to size bytes (new bytes read as zeros).
    OsError SetSize(int64_t size);
    // Writes the file's data to the device.
    OsError Flush();

    // Locks a byte range exclusively without waiting; false when another open
    // file holds any part of it, or the range is empty, negative or reaches
    // kReservedLockOffset. Locking a range this file holds already is not
    // refused by the system: callers that share one OsFile keep a RangeLockTable.
    // An inherited file locks nothing, and its unlock asks nothing of the
    // system: the locks of its open file are the parent's.
    bool LockRange(int64_t offset, int64_t length);
    bool UnlockRange(int64_t offset, int64_t length);

    // True when no other open file holds the file: this file then holds it
    // exclusively (a shared opener's lock is converted).
    bool TryMakeExclusive();

    // Drops every lock this open file holds, sharing locks included, and
    // keeps it open: to other processes the file is as closed. False (and
    // the file closed) when the system refuses, and for an inherited file.
    bool ReleaseAll();
    // Takes a released file up again as a new opening under name would:
    // only in the process that opened it, while name still leads to this
    // very file with the same write permission, and once the sharing locks
    // are granted. False otherwise, the file staying released.
    bool Resume(const std::string& name, FileSharing sharing);
    // Whether name leads to this open file now (no case-blind matching).
    bool IsReachedBy(const std::string& name) const;
    // Closes the file (its locks go with it). With remove set, the file is
    // deleted first, unless another open file still has it open. An
    // inherited file is only let go of: no lock given back, nothing removed.
    void Close(bool remove = false);

private:
    OsError OpenDescriptor(const std::string& path, int flags);
    OsError Fail(OsError error);
    // Inherited, or opened by another process id.
    bool NotOpenedHere() const;

    int fd_ = -1;
    bool writable_ = false;
    // The file's identity, for Resume, and the fork generation and process
    // id of its opener (see os::ForkGeneration).
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
    ForkStamp opened_in_;
    uint32_t opener_ = 0;
    std::string path_;
    OsError last_error_ = OsError::None;
};

}  // namespace kelpar::os
