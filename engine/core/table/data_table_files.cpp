// The shared table's file operations: creating, deleting, renaming and
// emptying the three files, the index backup, and the first-opening checks.
#include <exception>

#include "engine/core/directory/data_directory.h"
#include "engine/core/restructure/restructure_files.h"
#include "engine/core/restructure/table_file_moves.h"
#include "engine/core/table/data_table.h"
#include "engine/library/base/errors.h"
#include "engine/library/base/handled_error.h"
#include "engine/library/files/os_wrappers.h"
#include "engine/library/files/path_helpers.h"
#include "platform/durable_files.h"
#include "platform/file_names.h"

namespace kelpar {

namespace {

void DeleteIfExists(const std::string& name, bool in_memory) {
    if (!EngineFileExists(name, in_memory)) return;
    TFileHandler file;
    file.FileName = name;
    file.InMemory = in_memory;
    file.DeleteFile();
}

}  // namespace

void TDataTable::CreateFiles(const TTableDefinition& definition) {
    open_count_ = 1;
    is_open_ = true;
    if (IsRemote()) return;
    index_recreated_ = false;
    files_read_only_ = read_only_ = false;
    // New files: nothing to mark until their first headers are written.
    write_marked_ = true;
    mark_at_ = -1;
    SetFileNames();
    bool data_made = false, index_made = false, blob_made = false;
    try {
        data_file_.CreateDataFile(definition.LanguageId, definition.SortId, definition.UserMajorVersion,
                                  definition.UserMinorVersion, definition.Encrypted, definition.Password,
                                  definition.Description, definition.BlobBlockSize, definition.Fields);
        data_made = true;
        index_file_.Encrypted = definition.Encrypted;
        index_file_.CreateFile();
        index_made = true;
        const std::vector<TKeyFieldInfo> fields = KeyFields();
        index_file_.DefinePrimaryIndex(definition.Indexes.empty() ? TIndexDesc{} : definition.Indexes.front(), fields);
        for (size_t i = 1; i < definition.Indexes.size(); ++i) {
            index_file_.DefineSecondaryIndex(definition.Indexes[i], fields);
        }
        if (HasBlobFields()) {
            blob_file_.SetEncrypted(definition.Encrypted);
            blob_file_.SetBlockSize(data_file_.GetBlobBlockSize());
            blob_file_.CreateFile();
            blob_made = true;
        }
        // The files are complete on disk at once, not only at the close.
        FlushBuffers(false, true, true, HasBlobFields(), false);
    } catch (...) {
        CloseFiles();
        // Only what this call made: a definition refused before the data
        // file was made leaves an existing table alone.
        if (blob_made) DeleteFileQuietly(blob_file_.FileName, in_memory_);
        if (index_made) DeleteFileQuietly(index_file_.FileName, in_memory_);
        if (data_made) DeleteFileQuietly(data_file_.FileName, in_memory_);
        is_open_ = false;
        open_count_ = 0;
        throw;
    }
    counters_known_ = false;
    SizeBitmaps();
}

void TDataTable::DeleteFiles() {
    if (IsRemote()) return;
    SetFileNames();
    if (!in_memory_) {
        // The data file first (the table ends there), then the rest, an
        // unfinished restructure ended before.
        DeleteTableFiles(data_file_.FileName);
        RemoveRestructureLeftovers(data_file_.FileName);
        return;
    }
    data_file_.DeleteFile();
    // A missing index is not an error (it is re-created at the next open).
    DeleteIfExists(index_file_.FileName, in_memory_);
    DeleteIfExists(blob_file_.FileName, in_memory_);
}

void TDataTable::RenameFiles(const std::string& new_name, bool to_backup) {
    if (IsRemote()) return;
    SetFileNames();
    const std::string target_base = IsPathSpec(new_name) || in_memory_ ? new_name : directory_.Path() + new_name;
    if (!in_memory_) {
        // Journalled: a cut at any step leaves one whole table.
        MoveTableFiles(data_file_.FileName, ForceExtension(target_base, kDataFileExtension, kDataFileExtension),
                       to_backup);
        SetFileNames();
        return;
    }
    struct Entry {
        TFileHandler* file;
        const char* extension;
        const char* backup_extension;
    };
    const Entry entries[] = {{&data_file_, kDataFileExtension, kDataBackupExtension},
                             {&index_file_, kIndexFileExtension, kIndexBackupExtension},
                             {&blob_file_, kBlobFileExtension, kBlobBackupExtension}};
    if (!data_file_.Exists()) RaiseEngineError(KELPAR_OSENOENT, {}, {}, {}, data_file_.FileName);
    if (!to_backup) {
        // Refused before anything moves: a rename never replaces a file.
        for (const Entry& entry : entries) {
            const std::string target = ForceExtension(target_base, kDataFileExtension, entry.extension);
            if (EngineFileExists(target, in_memory_) && target != entry.file->FileName) {
                RaiseEngineError(KELPAR_TABLEEXISTS, {}, {}, {}, target, {}, {},
                                 "The file " + target + " is in the way: nothing was moved");
            }
        }
    }
    for (const Entry& entry : entries) {
        const std::string target =
            ForceExtension(target_base, kDataFileExtension, to_backup ? entry.backup_extension : entry.extension);
        if (to_backup) DeleteIfExists(target, in_memory_);
        if (entry.file->Exists()) entry.file->RenameFile(target);
    }
    SetFileNames();
}

void TDataTable::Empty() {
    if (IsRemote()) return;
    {
        // Emptying is not taken back (the table is held exclusively): the
        // bytes it cuts are not kept.
        TWriteUndoPause data(data_file_), index(index_file_), blob(blob_file_);
        // A process killed part way leaves every record or none. The write
        // mark goes first, then the data header that counts no record: from
        // there the records are a tail, which the next opening cuts off,
        // building the index anew and freeing every block. Each of the
        // other files gets its emptied header before it is cut (a header
        // may count less than its file holds, never more); the tail goes
        // last.
        // What a failure leaves is judged by this emptying's header alone.
        data_file_.ForgetWrittenRecords();
        try {
            BeforeContentWrite(false);
            data_file_.EmptyFile(true);
            index_file_.EmptyFile(true);
            if (BlobFileInUse()) blob_file_.EmptyFile(true);
            data_file_.CutUnaccountedTail();
        } catch (...) {
            RaiseWhatEmptyingLeft();
        }
        write_marked_ = false;
        mark_advanced_ = false;
        mark_at_ = -1;
    }
    DiscardBuffers(true, false);
    write_undo_.Forget();
}

void TDataTable::RaiseWhatEmptyingLeft() {
    // Once the data header that counts no record stands, so does the
    // emptying: the next opening cuts the records off as a tail and builds
    // the index anew. Nothing is written here after that (the close neither:
    // it would tell of the change again), and the write mark stays.
    TDataFile::THeaderStands header = TDataFile::THeaderStands::kNeither;
    try {
        header = data_file_.LastHeaderStands();
    } catch (...) {
    }
    std::string stands;
    if (header == TDataFile::THeaderStands::kNew) stands = kSavedButCleanUpFailed;
    if (header == TDataFile::THeaderStands::kNeither) stands = kPartMayBeSaved;
    if (stands.empty()) throw;
    writes_refused_ = true;
    cut_write_seen_ = false;
    failed_flush_stands_ = stands;
    try {
        DiscardBuffers(true, false);
    } catch (...) {
    }
    write_undo_.Forget();
    const uint16_t code = HandledErrorCode(KELPAR_WRITEERR);
    RaiseEngineError(code, {}, {}, GetDatabaseName(), name_, {}, {}, stands);
}

void TDataTable::BackupIndexFile() {
    if (IsRemote()) return;
    FlushBuffers(false, false, false, false, false);
    const std::string backup = ForceExtension(directory_.Path() + name_, kDataFileExtension, kIndexBackupExtension);
    index_backup_stamp_.reset();
    DeleteIfExists(backup, in_memory_);
    index_file_.CopyTo(backup);
    // The data file as the backup indexes it: a restore over any other
    // state of it would index records that are not there.
    std::array<uint8_t, kDataHeaderSize> stamp{};
    data_file_.GetDataHeader(stamp.data());
    index_backup_stamp_ = stamp;
}

void TDataTable::RestoreIndexFile(bool skip, bool delete_backup) {
    if (IsRemote()) return;
    const std::string backup = ForceExtension(directory_.Path() + name_, kDataFileExtension, kIndexBackupExtension);
    if (!skip) {
        std::array<uint8_t, kDataHeaderSize> now{};
        data_file_.GetDataHeader(now.data());
        if (!index_backup_stamp_ || *index_backup_stamp_ != now || data_file_.RecordCache().AnyModified()) {
            RaiseEngineError(KELPAR_INDEXCORRUPT, {}, {}, GetDatabaseName(), name_, {}, {},
                             "The index backup does not match the data file (it was not made by this opening of "
                             "the table, or records changed since): nothing was restored");
        }
        if (in_memory_) {
            index_file_.CopyFrom(backup);
        } else {
            // Copied whole beside the index file first, then put in its
            // place in one rename: a cut at any step leaves one index file
            // whole, the old one or the backup, each of the same data.
            const std::string staged = StagedNames(data_file_.FileName).Index;
            const std::string source = os::ResolveName(backup);
            if (os::OsError e = os::CopyFileDurably(source, staged); e != os::OsError::None) {
                os::RemoveFileDurably(staged);
                RaiseEngineError(MapOSError(e), {}, {}, GetDatabaseName(), staged);
            }
            const std::string index_name = os::ResolveName(index_file_.FileName);
            index_file_.Close();
            const os::OsError replaced = os::ReplaceFileDurably(staged, index_name);
            // Open again whatever happened: the file in place is whole.
            index_file_.Open();
            if (replaced != os::OsError::None) {
                RaiseEngineError(MapOSError(replaced), {}, {}, GetDatabaseName(), index_name);
            }
        }
        // The cached pages and header belong to the file just replaced.
        index_file_.DiscardPages(true);
        index_file_.ReadHeader();
        counters_known_ = false;
        write_undo_.Forget();
    }
    if (delete_backup) {
        DeleteIfExists(backup, in_memory_);
        index_backup_stamp_.reset();
    }
}

void TDataTable::VerifyFiles(bool tail_allowed) {
    if (IsRemote()) return;
    data_file_.VerifyHeader(tail_allowed);
    if (!index_recreated_) {
        const std::vector<TKeyFieldInfo> fields = KeyFields();
        // Before the repair, which builds every index page again from the
        // records, a header that a cut write left part new, part old is
        // taken as its descriptors say.
        if (tail_allowed && data_file_.HasUnaccountedTail()) {
            index_file_.VerifyOrSalvageHeader(fields);
        } else {
            index_file_.VerifyHeader(fields);
        }
    }
    if (BlobFileInUse()) blob_file_.VerifyHeader();
}

void TDataTable::CheckVersion() {
    if (IsRemote()) return;
    data_file_.CheckVersion();
    if (!index_recreated_) index_file_.CheckVersion();
    if (BlobFileInUse()) blob_file_.CheckVersion();
}

}  // namespace kelpar
