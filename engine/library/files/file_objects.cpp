/*
 * Each public operation takes the object's lock, finds the caller's handle record by id and moves
 * that handle's own position. TAbstractFile keeps only sizes and positions. TMemoryFile wraps its
 * Read and Write: it grows or clears the heap block first, then copies bytes once the base has
 * moved the position. TPhysicalFile instead reads and writes its one system file at explicit
 * offsets. Lock calls consult the process's table (Locks) before asking the system, and change the
 * table only after the system agreed. Derived methods take the lock and then call bases that take
 * it again, so the code relies on CriticalSection letting its holder enter again.
 */
#include "engine/library/files/file_objects.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "engine/library/base/errorcodes.h"
#include "engine/library/files/os_wrappers.h"
#include "engine/library/base/utils.h"
#include "platform/file_system.h"

namespace kelpar {

namespace {

using Guard = std::lock_guard<CriticalSection>;

// position + offset, or -1 when that is negative or overflows.
int64_t AddPosition(int64_t position, int64_t offset) {
    // Callers read -1 as either case: position 10 with offset -20 gives -10, and INT64_MAX with
    // offset 1 overflows; both return -1.
    int64_t result;
    if (__builtin_add_overflow(position, offset, &result) || result < 0) return -1;
    return result;
}

}  // namespace

// ---------------------------------------------------------------- TAbstractFile

TAbstractFile::TAbstractFile(std::string file_name) : FileName(std::move(file_name)) {}

TAbstractFile::~TAbstractFile() = default;

// Emptying Locks leaves the table holding no ranges; setting left_behind_ makes Inherited() answer
// true from now on.
void TAbstractFile::LeaveBehind() {
    Guard guard(lock_);
    Locks.Clear();
    left_behind_ = true;
}

// The index is only valid while the lock is held, because AddHandle and CloseHandle change
// Handles.
int TAbstractFile::FindHandle(int32_t handle_id) {
    Guard guard(lock_);
    if (OpenCount == 0) return -1;
    for (size_t i = 0; i < Handles.size(); ++i)
        if (Handles[i].Id == handle_id) return static_cast<int>(i);
    return -1;
}

// AddHandle does not lock; its callers hold lock_. OpenCount is a uint16_t, so one more handle
// after 65535 would wrap it to 0. Example: with handles 1, 2 and 3 open and 2 closed, the loop
// stops at 2.
int32_t TAbstractFile::AddHandle() {
    if (OpenCount == std::numeric_limits<uint16_t>::max()) return -static_cast<int32_t>(KELPAR_OSEMFILE);
    // Ids stay unique among the open handles, so closing one never touches another's.
    int32_t id = 1;
    while (std::any_of(Handles.begin(), Handles.end(), [&](const THandleRecord& h) { return h.Id == id; }))
        ++id;
    Handles.push_back({id, 0});
    ++OpenCount;
    return id;
}

// The size is reset before the handle is added, so a refused handle still leaves the file empty.
int32_t TAbstractFile::CreateFile() {
    Guard guard(lock_);
    FileSize = 0;
    return AddHandle();
}

int32_t TAbstractFile::OpenFile() {
    Guard guard(lock_);
    return AddHandle();
}

// An unknown id changes nothing, so a second close of one handle cannot lower OpenCount twice.
void TAbstractFile::CloseHandle(int32_t handle_id) {
    Guard guard(lock_);
    const auto it = std::find_if(Handles.begin(), Handles.end(),
                                 [&](const THandleRecord& h) { return h.Id == handle_id; });
    if (it == Handles.end()) return;
    Handles.erase(it);
    --OpenCount;
}

int32_t TAbstractFile::Rename(const std::string& new_name) {
    Guard guard(lock_);
    FileName = new_name;
    return 0;
}

int32_t TAbstractFile::Delete() { return 0; }

// Only the position moves here; TMemoryFile copies the bytes. Example: size 100, position 90,
// count 20 gives n = 10 and position 100. A position at or past the end reads 0.
int64_t TAbstractFile::Read(int32_t handle_id, void*, int64_t count) {
    Guard guard(lock_);
    const int index = FindHandle(handle_id);
    if (index < 0 || count <= 0) return 0;
    THandleRecord& handle = Handles[index];
    if (handle.Position < 0 || handle.Position >= FileSize) return 0;
    const int64_t n = std::min(count, FileSize - handle.Position);
    handle.Position += n;
    return n;
}

// Example: size 60, position 50, count 30 gives end 80, so the size becomes 80 and the position
// 80. A write past the end leaves a gap that counts in the size.
int64_t TAbstractFile::Write(int32_t handle_id, const void*, int64_t count) {
    Guard guard(lock_);
    const int index = FindHandle(handle_id);
    if (index < 0) return 0;
    if (count < 0) return -1;
    THandleRecord& handle = Handles[index];
    if (count == 0) {
        FileSize = handle.Position;
        return 0;
    }
    const int64_t end = AddPosition(handle.Position, count);
    if (end < 0) return -1;
    FileSize = std::max(FileSize, end);
    handle.Position = end;
    return count;
}

bool TAbstractFile::Flush(int32_t) { return true; }

int64_t TAbstractFile::CurrentSize() { return FileSize; }

// kSeekFromEnd uses the virtual CurrentSize, so a disk file asks the system, and a negative answer
// is returned as -1. A position past the end is accepted.
int64_t TAbstractFile::Seek(int32_t handle_id, uint16_t origin, int64_t offset) {
    Guard guard(lock_);
    const int index = FindHandle(handle_id);
    if (index < 0) return 0;
    THandleRecord& handle = Handles[index];
    int64_t base;
    switch (origin) {
        case kSeekFromStart: base = 0; break;
        case kSeekFromCurrent: base = handle.Position; break;
        case kSeekFromEnd:
            base = CurrentSize();
            if (base < 0) return -1;
            break;
        default: return -1;
    }
    const int64_t position = AddPosition(base, offset);
    if (position < 0) return -1;
    handle.Position = position;
    return position;
}

bool TAbstractFile::LockRange(int64_t offset, int64_t length) {
    Guard guard(lock_);
    // The process's own holders first: the system does not refuse a lock of
    // an open file against itself.
    if (Locks.Overlaps(offset, length) || !SystemLock(offset, length)) return false;
    // The range is recorded only after the system took it, so the table never lists a range the
    // system does not hold.
    return Locks.Add(offset, length);
}

bool TAbstractFile::UnlockRange(int64_t offset, int64_t length) {
    Guard guard(lock_);
    if (!Locks.Contains(offset, length) || !SystemUnlock(offset, length)) return false;
    return Locks.Remove(offset, length);
}

bool TAbstractFile::JoinLockedRange(int64_t offset, int64_t length) {
    Guard guard(lock_);
    return Locks.Join(offset, length);
}

// Unrecorded ranges go straight to the result. The rest are sorted by offset, so spans can be
// built from neighbours.
std::vector<TByteRange> TAbstractFile::UnlockRanges(std::vector<TByteRange> ranges) {
    Guard guard(lock_);
    std::vector<TByteRange> left;
    std::erase_if(ranges, [&](const TByteRange& r) {
        if (Locks.Contains(r.Offset, r.Length)) return false;
        left.push_back(r);
        return true;
    });
    std::sort(ranges.begin(), ranges.end(),
              [](const TByteRange& a, const TByteRange& b) { return a.Offset < b.Offset; });
    for (size_t first = 0; first < ranges.size();) {
        // Widen the span over the next range while the gap up to it holds no
        // other recorded range: the system holds nothing there for anybody
        // of this process.
        size_t last = first;
        int64_t end = ranges[first].Offset + ranges[first].Length;
        while (last + 1 < ranges.size()) {
            const int64_t gap = ranges[last + 1].Offset - end;
            // A negative gap means overlapping ranges and ends the span. Example: [0,10), [10,5)
            // and [20,5) become one request (0, 25), but a recorded range at [16,2) splits it into
            // (0, 15) and (20, 5).
            if (gap < 0 || (gap > 0 && Locks.Overlaps(end, gap))) break;
            ++last;
            end = ranges[last].Offset + ranges[last].Length;
        }
        // One system call per span. If it is refused, every range of that span stays in Locks and
        // is returned.
        const bool released = SystemUnlock(ranges[first].Offset, end - ranges[first].Offset);
        for (size_t i = first; i <= last; ++i) {
            if (released) {
                Locks.Remove(ranges[i].Offset, ranges[i].Length);
            } else {
                left.push_back(ranges[i]);
            }
        }
        first = last + 1;
    }
    return left;
}

bool TAbstractFile::LockRangeOver(int64_t offset, int64_t length, const TRangeOwner& own) {
    Guard guard(lock_);
    // A negative offset, an empty length or an end past INT64_MAX is refused before any lookup.
    if (offset < 0 || length < 1 || offset > std::numeric_limits<int64_t>::max() - length) return false;
    const std::vector<os::RangeLock> inside = Locks.Overlapping(offset, length);
    for (const os::RangeLock& r : inside) {
        // Any recorded range that starts before the new one, whose End reaches its end, or that
        // own rejects, fails the call before the system is asked, so nothing changes.
        if (r.Start < offset || r.End >= offset + length || !own(r.Start, r.Length)) return false;
    }
    // The system merges this open file's own locks into the new one.
    if (!SystemLock(offset, length)) return false;
    // Table entries are swapped only after the system accepted the whole range.
    for (const os::RangeLock& r : inside) Locks.Remove(r.Start, r.Length);
    return Locks.Add(offset, length);
}

bool TAbstractFile::UnlockRangeExcept(int64_t offset, int64_t length, const std::vector<TByteRange>& keep) {
    Guard guard(lock_);
    if (!Locks.Contains(offset, length)) return false;
    const int64_t end = offset + length;
    int64_t from = offset;
    // keep must be non-empty ranges, in order, without overlap, inside the range.
    for (const TByteRange& k : keep) {
        if (k.Length < 1 || k.Offset < from || k.Offset > end - k.Length) return false;
        from = k.Offset + k.Length;
    }
    // Gap by gap: a kept byte is never free for a moment.
    bool released = true;
    from = offset;
    for (const TByteRange& k : keep) {
        // Because the call comes before && released, every gap is still asked for after a refusal.
        // Example: (0, 100) keeping [10,10) and [50,5) unlocks (0,10), (20,30) and (55,45).
        if (k.Offset > from) released = SystemUnlock(from, k.Offset - from) && released;
        from = k.Offset + k.Length;
    }
    if (from < end) released = SystemUnlock(from, end - from) && released;
    if (!released) return false;
    Locks.Remove(offset, length);
    for (const TByteRange& k : keep) Locks.Add(k.Offset, k.Length);
    return true;
}

// ---------------------------------------------------------------- TMemoryFile

TMemoryFile::~TMemoryFile() { FreeMemAndNil(Buffer); }

// The old block is freed, so an emptied file keeps none of its bytes; the base then sets the size
// to 0.
int32_t TMemoryFile::CreateFile() {
    Guard guard(lock_);
    FreeMemAndNil(Buffer);
    Capacity = 0;
    return TAbstractFile::CreateFile();
}

int64_t TMemoryFile::Read(int32_t handle_id, void* buffer, int64_t count) {
    Guard guard(lock_);
    const int64_t n = TAbstractFile::Read(handle_id, buffer, count);
    if (n > 0) {
        // The base has already advanced the position by n, so the bytes start at end - n, the old
        // position.
        const int64_t end = Handles[FindHandle(handle_id)].Position;
        std::memcpy(buffer, Buffer + (end - n), static_cast<size_t>(n));
    }
    return n;
}

int64_t TMemoryFile::Write(int32_t handle_id, const void* buffer, int64_t count) {
    Guard guard(lock_);
    const int index = FindHandle(handle_id);
    if (index < 0) return 0;
    if (count < 0) return -1;
    const int64_t position = Handles[index].Position;
    const int64_t end = AddPosition(position, count);
    // The cap is checked before any growth, so a stray position never asks for a huge block.
    if (end < 0 || end > kMaxMemoryFileSize) return -1;
    try {
        if (count == 0) {
            // Cut: clear the dropped bytes so that a later extension reads zeros.
            if (position < FileSize)
                std::memset(Buffer + position, 0, static_cast<size_t>(std::min(FileSize, Capacity) - position));
            ResizeBuffer(position, kMemoryFileStep, Buffer, Capacity);
        } else if (end > FileSize) {
            ResizeBuffer(end, kMemoryFileStep, Buffer, Capacity);
        }
    } catch (const std::bad_alloc&) {
        // Nothing has moved yet, so the size and position are unchanged.
        return kWriteOutOfMemory;
    }
    const int64_t written = TAbstractFile::Write(handle_id, buffer, count);
    // The bytes go at the old position, which the base has just moved past.
    if (written > 0) std::memcpy(Buffer + position, buffer, static_cast<size_t>(written));
    return written;
}

// ---------------------------------------------------------------- TPhysicalFile

TPhysicalFile::TPhysicalFile(std::string file_name, std::string os_name)
    : TAbstractFile(std::move(file_name)), OSName(std::move(os_name)) {}

// Passing Temporary lets a temporary file go with its object.
TPhysicalFile::~TPhysicalFile() { OSHandle.Close(Temporary); }

int32_t TPhysicalFile::CreateFile() {
    Guard guard(lock_);
    // Any open handle of this process refuses the create, so nobody's file is emptied under them.
    if (OpenCount > 0) return -static_cast<int32_t>(KELPAR_OSEACCES);
    if (os::OsError e = OSHandle.Create(OSName); e != os::OsError::None) return -static_cast<int32_t>(MapOSError(e));
    ReadOnlyAccess = false;
    ReadOnly = false;
    Locks.Clear();
    return TAbstractFile::CreateFile();
}

int32_t TPhysicalFile::OpenFile() {
    Guard guard(lock_);
    // Later openers share the system file that is already open and only get a handle.
    if (OpenCount > 0) return AddHandle();
    if (OSHandle.IsOpen()) {
        // Kept from the last close: taken up again only as a new opening
        // would find it, else opened afresh.
        if (!Exclusive && OSHandle.Resume(OSName, os::FileSharing::Shared)) {
            ReadOnly = ReadOnlyAccess;
            Locks.Clear();
            return AddHandle();
        }
        OSHandle.Close();
    }
    ReadOnly = false;
    ReadOnlyAccess = false;
    os::FileAttributes attributes;
    // A file whose attributes say read-only is opened for reading only, and ReadOnly tells the
    // opener so.
    if (os::OsError e = os::GetFileAttributes(OSName, attributes); e != os::OsError::None)
        return -static_cast<int32_t>(MapOSError(e));
    if (attributes.ReadOnly) {
        ReadOnlyAccess = true;
        ReadOnly = true;
    }
    const os::OsError e = OSHandle.Open(
        OSName, ReadOnlyAccess ? os::FileAccess::ReadOnly : os::FileAccess::ReadWrite,
        Exclusive ? os::FileSharing::Exclusive : os::FileSharing::Shared);
    if (e != os::OsError::None) return -static_cast<int32_t>(MapOSError(e));
    Locks.Clear();
    return AddHandle();
}

void TPhysicalFile::CloseHandle(int32_t handle_id) {
    Guard guard(lock_);
    TAbstractFile::CloseHandle(handle_id);
    if (OpenCount == 0 && OSHandle.IsOpen()) {
        Locks.Clear();
        // A shared file may be kept open without locks for a reopening; a
        // temporary file goes with its last opener. An inherited file is
        // only let go of: its locks and its name are the parent's.
        if (OSHandle.Inherited()) {
            OSHandle.Close();
            return;
        }
        // A file is kept only when the registry asked for it, it is shared and not temporary, and
        // every system lock could be dropped. Otherwise it is closed, and a temporary one is
        // removed.
        if (KeepWhenClosed && !Exclusive && !Temporary && OSHandle.ReleaseAll()) return;
        OSHandle.Close(Temporary);
    }
}

// The base runs first, so the object counts as inherited before its system file is closed.
void TPhysicalFile::LeaveBehind() {
    Guard guard(lock_);
    TAbstractFile::LeaveBehind();
    OSHandle.Close(Temporary);
}

int32_t TPhysicalFile::Rename(const std::string& new_name) {
    Guard guard(lock_);
    // FileName changes only after the system rename succeeded.
    if (os::OsError e = os::RenameFile(OSName, new_name); e != os::OsError::None)
        return -static_cast<int32_t>(MapOSError(e));
    return TAbstractFile::Rename(new_name);
}

int32_t TPhysicalFile::RenameHeld(const std::string& new_name) {
    Guard guard(lock_);
    // The third argument marks the file as held exclusively by the caller's own descriptor.
    if (os::OsError e = os::RenameFile(OSName, new_name, true); e != os::OsError::None)
        return -static_cast<int32_t>(MapOSError(e));
    return TAbstractFile::Rename(new_name);
}

int32_t TPhysicalFile::Delete() {
    Guard guard(lock_);
    // Only the system file is deleted; the object's state is left for the registry.
    if (os::OsError e = os::DeleteFile(OSName); e != os::OsError::None)
        return -static_cast<int32_t>(MapOSError(e));
    return 0;
}

int64_t TPhysicalFile::Read(int32_t handle_id, void* buffer, int64_t count) {
    Guard guard(lock_);
    const int index = FindHandle(handle_id);
    if (index < 0) return 0;
    THandleRecord& handle = Handles[index];
    const int64_t n = OSHandle.ReadAt(handle.Position, buffer, count);
    // A failed read (-1) leaves the position where it was.
    if (n > 0) handle.Position += n;
    return n;
}

int64_t TPhysicalFile::Write(int32_t handle_id, const void* buffer, int64_t count) {
    Guard guard(lock_);
    const int index = FindHandle(handle_id);
    if (index < 0) return 0;
    THandleRecord& handle = Handles[index];
    // A count of 0 sets the system file's size to the position, cutting or extending it.
    if (count == 0) return OSHandle.SetSize(handle.Position) == os::OsError::None ? 0 : -1;
    // An end that would overflow is refused before anything is written.
    if (AddPosition(handle.Position, count) < 0) return -1;
    const int64_t n = OSHandle.WriteAt(handle.Position, buffer, count);
    if (n > 0) handle.Position += n;
    return n;
}

bool TPhysicalFile::Flush(int32_t) {
    Guard guard(lock_);
    return OSHandle.Flush() == os::OsError::None;
}

// Asked of the system each time, so a seek from the end sees growth made by other processes.
int64_t TPhysicalFile::CurrentSize() { return OSHandle.Size(); }

int64_t TPhysicalFile::Seek(int32_t handle_id, uint16_t origin, int64_t offset) {
    return TAbstractFile::Seek(handle_id, origin, offset);
}

bool TPhysicalFile::SystemLock(int64_t offset, int64_t length) { return OSHandle.LockRange(offset, length); }

bool TPhysicalFile::SystemUnlock(int64_t offset, int64_t length) { return OSHandle.UnlockRange(offset, length); }

}  // namespace kelpar
