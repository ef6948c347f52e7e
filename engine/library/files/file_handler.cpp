/*
 * Implements the table-file handler by passing each call to the process-wide file registry, or to
 * the shared file object that Open or CreateFile obtained from it, and turning the registry's
 * negative results into engine errors that name the file. Open and CreateFile fill HandleId,
 * FileObject, ReadOnly and Opened, and Close hands them back. Write tells an optional write-undo
 * about each transfer before and after it. StartWrites rises on a write at offset 0, on CreateFile
 * and on CopyFrom.
 */
#include "engine/library/files/file_handler.h"

#include "engine/library/base/errors.h"
#include "engine/library/files/file_list.h"
#include "engine/library/files/path_helpers.h"
#include "engine/library/files/write_undo.h"

namespace kelpar {

namespace {

// Raises KELPAR_NOTINITIALIZED when no registry exists, either before InitializeFileList or after
// FinalizeFileList.
TFileList& Registry() {
    TFileList* list = FileList();
    if (!list) RaiseEngineError(KELPAR_NOTINITIALIZED);
    return *list;
}

}  // namespace

TFileHandler::TFileHandler() = default;

TFileHandler::~TFileHandler() {
    if (Opened) TFileHandler::Close();
}

void TFileHandler::RaiseFileError(uint16_t code) const {
    // Out of memory says what stands: the file's owner takes the failed
    // writes back (or raises an error of its own naming what stands).
    if (code == KELPAR_OSENOMEM) RaiseOutOfMemory({}, FileName);
    RaiseEngineError(code, {}, {}, {}, FileName);
}

void TFileHandler::CheckResult(int32_t result) const {
    // The registry reports failures as negated codes, so -KELPAR_OSEACCES is raised as
    // KELPAR_OSEACCES. Zero and positive handle ids pass.
    if (result < 0) RaiseFileError(static_cast<uint16_t>(-result));
}

void TFileHandler::CheckName(const std::string& name) const {
    if (name.size() > kMaxFileNameLength) RaiseFileError(KELPAR_OSUNKNOWN);
}

void TFileHandler::Open() {
    if (Opened) return;
    CheckName(FileName);
    TFileList& list = Registry();
    // ReadOnly is cleared before the call and takes the registry's value only once the result has
    // passed CheckResult. After a refusal, FileObject and Opened are unchanged and HandleId holds
    // the negative code.
    ReadOnly = false;
    bool read_only = false;
    TAbstractFile* file = nullptr;
    // The last argument makes the registry fail a missing name with KELPAR_OSENOENT instead of
    // creating the file.
    HandleId = list.OpenFile(FileName, InMemory, file, read_only, Exclusive, Temporary, true);
    CheckResult(HandleId);
    FileObject = file;
    ReadOnly = read_only;
    Opened = true;
}

void TFileHandler::Close() {
    // Only a handle that actually opened goes back to the registry. Using FileList() here instead
    // of Registry() keeps a close after finalization, such as one run from the destructor, from
    // raising.
    if (HandleId > 0 && FileObject) {
        if (TFileList* list = FileList()) list->CloseFile(FileObject, InMemory, HandleId);
        FileObject = nullptr;
        HandleId = 0;
    }
    Opened = false;
}

void TFileHandler::CreateFile() {
    // A second handle of this handler would hold the file against itself.
    if (Opened || HandleId > 0) TFileHandler::Close();
    CheckName(FileName);
    TAbstractFile* file = nullptr;
    // The count rises before the create, so a header image cached earlier reads as stale even when
    // the create fails part-way.
    ++StartWrites;
    HandleId = Registry().CreateFile(FileName, InMemory, file, Temporary);
    CheckResult(HandleId);
    FileObject = file;
    ReadOnly = false;
    Opened = true;
}

void TFileHandler::DeleteFile() {
    CheckName(FileName);
    CheckResult(Registry().DeleteFile(FileName, InMemory));
}

void TFileHandler::RenameFile(const std::string& new_name) {
    CheckName(FileName);
    CheckName(new_name);
    CheckResult(Registry().RenameFile(FileName, InMemory, new_name));
    FileName = new_name;
}

void TFileHandler::RenameHeldFile(const std::string& new_name) {
    CheckName(FileName);
    CheckName(new_name);
    CheckResult(Registry().RenameFile(FileName, InMemory, new_name, true));
    FileName = new_name;
}

void TFileHandler::CopyTo(const std::string& target_name) {
    if (!Opened) return;
    CheckName(target_name);
    CheckResult(Registry().CopyToFile(FileObject, HandleId, InMemory, target_name));
}

void TFileHandler::CopyFrom(const std::string& source_name) {
    if (!Opened) return;
    CheckName(source_name);
    ++StartWrites;
    CheckResult(Registry().CopyFromFile(FileObject, HandleId, InMemory, source_name));
}

// With allow_short, the object's count is returned as it stands, including a failure. Without it,
// a request for 100 bytes that reads 60 raises KELPAR_READERR, as do a negative count and a
// handler with no file object.
int32_t TFileHandler::Read(void* buffer, int32_t count, bool allow_short) {
    if (FileObject && count >= 0) {
        const int64_t n = FileObject->Read(HandleId, buffer, count);
        if (allow_short || n == count) return static_cast<int32_t>(n);
    }
    RaiseFileError(KELPAR_READERR);
}

int32_t TFileHandler::Write(const void* buffer, int32_t count) {
    if (FileObject && count >= 0) {
        if (Undo != nullptr) Undo->Capture(*this, count);
        // The offset is taken before the write so the undo can be told where the bytes went. A
        // write that starts at 0 counts as a possible header change.
        const int64_t at = FileObject->Seek(HandleId, kSeekFromCurrent, 0);
        if (at == 0) ++StartWrites;
        const int64_t written = FileObject->Write(HandleId, buffer, count);
        if (written == count) {
            if (Undo != nullptr) Undo->NoteWritten(*this, at, count);
            return count;
        }
        // How much of a failed write reached the file is not reported:
        // the undo hears of all of it as bytes that may have moved.
        if (Undo != nullptr) Undo->NoteFailedWrite(*this, at, count);
        // A memory file that cannot grow: the process is out of memory.
        if (written == kWriteOutOfMemory) RaiseFileError(KELPAR_OSENOMEM);
    }
    RaiseFileError(KELPAR_WRITEERR);
}

void TFileHandler::Flush() {
    if (Undo != nullptr) Undo->NoteFlush();
    if (FileObject && !FileObject->Flush(HandleId)) RaiseFileError(KELPAR_WRITEERR);
}

// The base handler has no format flags, so no byte needs a separate final write.
std::vector<int64_t> TFileHandler::BytesPutBackLast(int64_t, const uint8_t*, int64_t) const { return {}; }

bool TFileHandler::LockRange(bool lock, int64_t offset, int64_t length) {
    if (!FileObject) return false;
    return lock ? FileObject->LockRange(offset, length) : FileObject->UnlockRange(offset, length);
}

bool TFileHandler::JoinLockedRange(int64_t offset, int64_t length) {
    return FileObject && FileObject->JoinLockedRange(offset, length);
}

int64_t TFileHandler::Seek(uint16_t origin, int64_t offset) {
    return FileObject ? FileObject->Seek(HandleId, origin, offset) : 0;
}

int64_t TFileHandler::GetSize() {
    if (!FileObject) return 0;
    // Each handle has a position of its own; this one is put back.
    const int64_t position = Seek(kSeekFromCurrent, 0);
    const int64_t size = Seek(kSeekFromEnd, 0);
    Seek(kSeekFromStart, position);
    return size;
}

bool TFileHandler::Exists() { return Registry().FileExists(FileName, InMemory); }

void TFileHandler::LockFileObject() {
    if (FileObject) FileObject->Lock();
}

void TFileHandler::UnlockFileObject() {
    if (FileObject) FileObject->Unlock();
}

// The existence check keeps a missing file from raising anything. Any exception from the delete,
// such as one for a file still open, is swallowed because the function is noexcept.
void DeleteFileQuietly(const std::string& name, bool in_memory) noexcept {
    try {
        if (!EngineFileExists(name, in_memory)) return;
        TFileHandler file;
        file.FileName = name;
        file.InMemory = in_memory;
        file.DeleteFile();
    } catch (...) {
    }
}

}  // namespace kelpar
