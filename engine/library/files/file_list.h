// The file registry: the one process-wide list of file objects, one per file
// name and namespace (memory or disk), through which the engine opens every
// file. Inside the process it applies the sharing rules; between processes
// the platform's sharing and byte-range locks do.
//
// Names are matched with their leading and trailing blanks removed. In the
// memory namespace letter case and the two separators "\" and "/" do not
// matter. On disk two names match when they reach one file: a name is taken
// exactly when that file exists, otherwise through a case-blind match in its
// folder (platform/file_names.h).
//
// Operations never raise. They return a handle id (1 or more) or 0 on
// success, and a negated engine code on failure: -11013 when the file is open
// in a way that refuses the request, -11010 for an unknown memory file,
// -11047 for a name longer than 255 characters, or a mapped system error.
// A disk file object lives from its first open or create to its last close;
// a memory file until it is deleted, closed for the last time while
// temporary, or the registry is freed. An object still open when the
// registry is freed is left behind instead, closed, for good (see
// TAbstractFile::LeaveBehind).
//
// The last close of a disk file opened shared keeps its object aside with
// the operating-system file open and every lock dropped (kKeptFiles and
// kKeptSeconds at most, the oldest closed first): statements open and close
// the same tables again and again, and a reopening then costs one look-up
// of the name instead of resolving, checking and opening it. To other
// processes a kept file is closed. It is taken up again only while its name
// still leads to the same file with the same write permission, and is
// dropped when this process creates, deletes or renames the name.
//
// The time is measured by the system services' clock (platform/system.h).
// Every registry call lets go of the files whose time is up; so that a
// process that makes no further call does not keep them (nor the disk
// space of a file deleted elsewhere), a timer thread of the registry,
// started with the first kept file, lets them go when their time is up. It
// only ever tries the registry's lock, and a fork never finds it inside
// the registry: a forked child's registry starts a timer of its own. The
// registry, its file objects and the timer's gate are held over every fork
// (see AroundFork), so a child may close what it inherited and open files
// of its own, whatever another thread of its parent was doing. An open
// or create that fails for want of descriptors is tried once more after the
// kept files are closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/library/files/file_objects.h"
#include "platform/critical_section.h"

namespace kelpar {

inline constexpr size_t kMaxFileNameLength = 255;
inline constexpr int64_t kCopyBufferSize = 65536;

class TKeptFileTimer;

class TFileList {
public:
    TFileList();
    // Frees every registered object (temporary disk files are removed) but
    // those still open, which are left behind.
    ~TFileList();
    TFileList(const TFileList&) = delete;
    TFileList& operator=(const TFileList&) = delete;

    // Creates (or empties) the file, exclusively, and opens it.
    int32_t CreateFile(const std::string& name, bool in_memory, TAbstractFile*& file_object, bool temporary);
    // With must_exist a missing file (or a folder) of the name is -11010,
    // as FileExists tells.
    int32_t OpenFile(const std::string& name, bool in_memory, TAbstractFile*& file_object, bool& read_only,
                     bool exclusive, bool temporary, bool must_exist = false);
    // 0, or -11010 when the object is not registered in the namespace or not open.
    int32_t CloseFile(TAbstractFile* file_object, bool in_memory, int32_t handle_id);
    // Never replaces an existing file. held_by_caller: a file on disk that
    // the caller holds exclusively through a descriptor of its own, outside
    // the registry (see os::RenameFile).
    int32_t RenameFile(const std::string& name, bool in_memory, const std::string& new_name,
                       bool held_by_caller = false);
    int32_t DeleteFile(const std::string& name, bool in_memory);
    bool FileExists(const std::string& name, bool in_memory);
    // Copies the open file's whole contents into a new file of the namespace;
    // -9217 or -9218 when a read or write fails.
    int32_t CopyToFile(TAbstractFile* source, int32_t source_handle, bool in_memory,
                       const std::string& target_name);
    // Copies a named file's whole contents over the start of the open file.
    int32_t CopyFromFile(TAbstractFile* target, int32_t target_handle, bool in_memory,
                         const std::string& source_name);

    void Lock() { lock_.Enter(); }
    void Unlock() { lock_.Leave(); }
    // Held over every fork (platform/fork_guard.h), with the lock of every
    // file object and the kept files' timer gate: a child finds none held
    // by a thread it lacks, and no list or object half changed.
    void AroundFork(ForkStep step);

    // The registered object of the name, or nullptr.
    TAbstractFile* FindFile(const std::string& name, bool in_memory);
    size_t Count();

private:
    friend class TKeptFileTimer;

    int32_t CreateOnce(const std::string& name, bool in_memory, TAbstractFile*& file_object, bool temporary);
    int32_t OpenOnce(const std::string& name, bool in_memory, TAbstractFile*& file_object, bool& read_only,
                     bool exclusive, bool temporary, bool must_exist);
    std::string KeyOf(const std::string& name, bool in_memory) const;
    TAbstractFile* FindByKey(const std::string& key, bool in_memory) const;
    bool IsRegistered(const TAbstractFile* file_object, bool in_memory) const;
    void Remove(const TAbstractFile* file_object);
    // Takes the kept object of the key back into the list, or nullptr.
    TAbstractFile* TakeKept(const std::string& key);
    // The key of a kept file that name, exactly as given when it was first
    // opened, still leads to: the name then needs no resolving. Empty when
    // there is none.
    std::string KeptKeyOf(const std::string& name);
    void DropKept(const std::string& key);
    // Closes the kept files beyond the count or the age: a file deleted
    // elsewhere keeps its disk space while it is kept.
    void TrimKept();
    // For the timer: trims when the registry is free; the milliseconds until
    // the oldest kept file's time is up, 0 when the registry was busy, -1
    // when nothing is kept.
    int64_t TrimKeptWhenFree();
    // Closes every kept file; false when none was kept.
    bool DropAllKept();
    // Starts the timer in this process, unless it runs, and tells it that
    // files are kept.
    void ArmKeptTimer();
    // Runs open, and once more after closing the kept files when it failed
    // for want of descriptors.
    template <typename Open>
    int32_t WithDescriptors(const Open& open);
    int32_t CopyChunks(TAbstractFile* from, int32_t from_handle, TAbstractFile* to, int32_t to_handle);

    CriticalSection lock_;
    std::vector<std::unique_ptr<TAbstractFile>> files_;
    // Closed disk files kept open without locks, oldest first, with the
    // time each was kept.
    std::vector<std::unique_ptr<TAbstractFile>> kept_;
    std::vector<uint32_t> kept_since_;  // os::TickCount()
    // Started with the first kept file; never freed in a forked child (its
    // thread is not there).
    TKeptFileTimer* timer_ = nullptr;
};

inline constexpr size_t kKeptFiles = 16;
inline constexpr std::chrono::seconds kKeptSeconds{2};

// The process-wide registry: created at engine start, freed at engine stop;
// nullptr in between.
TFileList* FileList();
void InitializeFileList();
void FinalizeFileList();

}  // namespace kelpar
