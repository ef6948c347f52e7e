// The engine's handle of one table file: its name, namespace and open options,
// and one logical handle on the registry's shared file object. It raises the
// registry's codes as engine errors naming the file, so everything above it
// works with exceptions. The data, index and BLOB files derive from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/library/files/file_objects.h"

namespace kelpar {

class TWriteUndo;

class TFileHandler {
public:
    // All fields cleared.
    TFileHandler();
    // Closes the file when it is open. Only this class's Close runs here: a
    // derived class closes in its own destructor.
    virtual ~TFileHandler();
    TFileHandler(const TFileHandler&) = delete;
    TFileHandler& operator=(const TFileHandler&) = delete;

    // Opens the file through the registry (nothing when open already); raises
    // 11010 for a missing file and the registry's code on a refusal.
    virtual void Open();
    // Closes the handle; a closed handler only clears Opened.
    virtual void Close();
    // Creates or empties the file, exclusively, and leaves it open; an open
    // handle of this handler is closed first.
    virtual void CreateFile();
    // Deletes the (closed) file; 11013 while anybody has it open.
    virtual void DeleteFile();
    // Renames the (closed) file, never over an existing one, and takes the new name.
    virtual void RenameFile(const std::string& new_name);
    // RenameFile of a file on disk that the caller holds exclusively through
    // a descriptor of its own (os::OsFile), outside the registry.
    void RenameHeldFile(const std::string& new_name);
    // Copies the open file's contents into a new file of that name.
    virtual void CopyTo(const std::string& target_name);
    // Bytes read at the handle's position; a short read raises 9217 unless
    // allow_short is set (then a failed read gives -1).
    virtual int32_t Read(void* buffer, int32_t count, bool allow_short = false);
    // Writes all bytes or raises 9218; a count of 0 cuts the file at the position.
    virtual int32_t Write(const void* buffer, int32_t count);
    // Flushes the file to the device; raises 9218 on failure.
    virtual void Flush();
    // The places among the count bytes at offset that a write-undo putting
    // those bytes back must write last, each by a write of its own after the
    // rest went with that byte's low bit flipped (a format's flag that keeps
    // a half-written unit from reading as whole); none by default.
    virtual std::vector<int64_t> BytesPutBackLast(int64_t offset, const uint8_t* bytes, int64_t count) const;

    // Locks (lock set) or unlocks a byte range, exclusively and without
    // waiting; false when refused or when nothing is open. Callers retry.
    bool LockRange(bool lock, int64_t offset, int64_t length);
    // Makes the slices of a range this handler locked one by one a single
    // lock (see TAbstractFile::JoinLockedRange).
    bool JoinLockedRange(int64_t offset, int64_t length);
    // The new position; -1 when it would be negative; 0 when nothing is open.
    int64_t Seek(uint16_t origin, int64_t offset);
    // The file's size; the position is kept.
    int64_t GetSize();
    // Copies a named file's contents over the start of the open file.
    void CopyFrom(const std::string& source_name);
    bool Exists();
    // The open file was inherited from the process this one was forked
    // from (see TAbstractFile::Inherited): no lock can be had through it,
    // and what this process caches of it is not to be written.
    bool Inherited() const { return FileObject != nullptr && FileObject->Inherited(); }
    // Held around a seek and the transfer that follows, by callers that share
    // a handler between threads.
    void LockFileObject();
    void UnlockFileObject();

    bool InMemory = false;
    TAbstractFile* FileObject = nullptr;  // not owned
    std::string FileName;                 // full name, folder included
    int32_t HandleId = 0;                 // negative after a failed open or create
    bool Exclusive = false;
    bool ReadOnly = false;
    bool Opened = false;
    bool Temporary = false;
    // When set, each write is first handed to it, so that it can be taken
    // back (write_undo.h); not owned.
    TWriteUndo* Undo = nullptr;
    // Counts the writes that began at offset 0 and every change of the file
    // as a whole: a header image that an owner kept from its last read or
    // write of the header is the stored one only while this is unchanged.
    uint32_t StartWrites = 0;

protected:
    // Raises the code with the file's name as the table context.
    [[noreturn]] void RaiseFileError(uint16_t code) const;
    void CheckResult(int32_t result) const;
    // Refuses a name the registry cannot hold (11047), never cutting it.
    void CheckName(const std::string& name) const;
};

// Holds a handler's file-object lock across a seek and the transfer that
// follows it.
class TFileObjectLock {
public:
    explicit TFileObjectLock(TFileHandler& file) : file_(file) { file_.LockFileObject(); }
    ~TFileObjectLock() { file_.UnlockFileObject(); }
    TFileObjectLock(const TFileObjectLock&) = delete;
    TFileObjectLock& operator=(const TFileObjectLock&) = delete;

private:
    TFileHandler& file_;
};

// Deletes a file by name when it exists; failures are left to the caller's
// own error, which is already on its way.
void DeleteFileQuietly(const std::string& name, bool in_memory) noexcept;

}  // namespace kelpar
