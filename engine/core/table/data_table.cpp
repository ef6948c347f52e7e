// The shared table: construction, the owner questions of its files, opening
// and closing, and the forwarders that need more than one call.
#include "engine/core/table/data_table.h"

#include <exception>

#include "engine/core/directory/data_directory.h"
#include "engine/core/restructure/restructure_files.h"
#include "engine/core/restructure/table_file_moves.h"
#include "engine/core/session/data_session.h"
#include "engine/library/base/errors.h"
#include "engine/library/bitmaps/records_bitmap_stack.h"
#include "engine/library/files/path_helpers.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/files/os_wrappers.h"
#include "platform/durable_files.h"
#include "platform/file_names.h"

namespace kelpar {

namespace {

// A close that could not write what the table held, even with the memory
// reserve: the table is closed all the same.
constexpr const char* kClosedOutOfMemory =
    "The process ran out of memory while the table was written at its closing: it is closed, and what it had not "
    "written since its last flush is lost, as at a killed process";

// The session and table around an external sort: the session's folders for
// the run files, the table's index for the record count.
class TTableSortHost : public TDataSortHost {
public:
    explicit TTableSortHost(TDataTable& table) : table_(table) {}
    std::string PrivateDir() override { return table_.Session().GetPrivateDir(); }
    std::string StartupDir() override { return table_.Session().StartupDirectory(); }
    void SetIndexRecordCount(int32_t count) override {
        if (table_.IndexFile().Opened) table_.SetRecordCount(count);
    }

private:
    TDataTable& table_;
};

bool g_write_safety = true;

}  // namespace

void TDataTable::SetWriteSafety(bool on) { g_write_safety = on; }

bool TDataTable::WriteSafety() { return g_write_safety; }

TDataTable::TDataTable(TDataDirectory& directory)
    : directory_(directory), data_file_(this), index_file_(this), blob_file_(this) {
    locked_records_ = AllocRecordsBitmap();
    marked_records_ = AllocRecordsBitmap();
    deferred_unlocks_ = AllocRecordsBitmap();
    for (auto* bitmap : {locked_records_.get(), marked_records_.get(), deferred_unlocks_.get()}) {
        bitmap->SetSize(kInitialBitmapRecords);
    }
}

TDataTable::~TDataTable() {
    try {
        Close(true);
    } catch (...) {
        // A destructor cannot report; Close has closed the files regardless.
    }
    ReleaseRecordsBitmap(deferred_unlocks_);
    ReleaseRecordsBitmap(marked_records_);
    ReleaseRecordsBitmap(locked_records_);
}

TDataSession& TDataTable::Session() const { return directory_.Session(); }

bool TDataTable::IsRemote() const { return directory_.IsRemote(); }

std::string TDataTable::GetDatabaseName() const {
    return IsRemote() ? directory_.DatabaseName() : directory_.Path();
}

bool TDataTable::ForceBufferFlush() const { return Session().ForceBufferFlush(); }

bool TDataTable::StrictChangeDetection() const { return Session().StrictChangeDetection(); }

void TDataTable::RaiseTableError(uint16_t code) const {
    RaiseEngineError(code, {}, {}, GetDatabaseName(), name_);
}

void TDataTable::SetFileNames() {
    const std::string base = directory_.Path() + name_;
    data_file_.FileName = ForceExtension(base, kDataFileExtension, kDataFileExtension);
    index_file_.FileName = ForceExtension(base, kDataFileExtension, kIndexFileExtension);
    blob_file_.FileName = ForceExtension(base, kDataFileExtension, kBlobFileExtension);
    write_undo_.Forget();
    replaced_chains_.clear();
    for (TFileHandler* file : {static_cast<TFileHandler*>(&data_file_), static_cast<TFileHandler*>(&index_file_),
                               static_cast<TFileHandler*>(&blob_file_)}) {
        file->Exclusive = exclusive_;
        file->InMemory = in_memory_;
        file->Temporary = temporary_;
        // A memory file fails when the process runs out of memory, after
        // the writes before it went in: they are taken back as on disk.
        file->Undo = g_write_safety ? &write_undo_ : nullptr;
    }
    // No other process can change an exclusive or in-memory table, so no
    // change detection depends on its cache misses: it may cache more.
    const bool private_table = exclusive_ || in_memory_;
    index_file_.SetCacheBudget(private_table ? kPrivateTablePageBudget : 0);
    data_file_.SetCacheBudget(private_table ? kPrivateTableRecordBudget : 0);
    index_file_.TableName = name_;
    index_file_.DatabaseName = GetDatabaseName();
    blob_file_.SetErrorContext(name_, GetDatabaseName());
}

void TDataTable::SizeBitmaps() {
    const int32_t records = data_file_.GetPhysicalRecordCount() + 1;
    for (auto* bitmap : {locked_records_.get(), marked_records_.get(), deferred_unlocks_.get()}) {
        if (bitmap->BitCount() < records) bitmap->SetSize(records);
    }
}

void TDataTable::Open() {
    open_count_ = 1;
    if (is_open_) return;
    if (IsRemote()) {
        is_open_ = true;
        return;
    }
    index_recreated_ = false;
    SetFileNames();
    bool index_created = false;
    // A restructure that a crash interrupted is finished (after its
    // commit) or undone (an index rebuild) before the files are used.
    // So is a move of the table's files that a crash cut off (one that
    // cannot be finished now refuses the opening).
    try {
        if (!in_memory_) {
            SettleTableMoves(data_file_.FileName);
            RollForwardRestructure(data_file_.FileName);
        }
        try {
            data_file_.Open();
        } catch (const EKELPAREngineError& error) {
            // No table: what a swap into this new name left before its
            // commit goes all the same.
            if (!in_memory_ && error.ErrorCode == KELPAR_OSENOENT) RemoveStagedLeftovers(data_file_.FileName);
            throw;
        }
        if (!in_memory_) {
            RollBackIndexRebuild(data_file_.FileName);
            RemoveRestructureLeftovers(data_file_.FileName);
            RemoveStagedLeftovers(data_file_.FileName);
        }
        // A sort cut off after its commit is completed: its tail then calls
        // for the repair, which rebuilds the internal index.
        if (!in_memory_) RollForwardSort();
        index_file_.Encrypted = data_file_.GetEncrypted();
        try {
            index_file_.Open();
        } catch (const EKELPAREngineError& error) {
            if (error.ErrorCode != KELPAR_OSENOENT) throw;
            // A missing index is rebuilt by the cursor from an empty file.
            index_file_.CreateFile();
            index_created = true;
            index_file_.WriteHeader(true, false);
            index_file_.Close();
            index_file_.Open();
            index_recreated_ = true;
        }
        if (HasBlobFields()) {
            blob_file_.SetEncrypted(data_file_.GetEncrypted());
            blob_file_.SetBlockSize(data_file_.GetBlobBlockSize());
            blob_file_.Open();
        }
    } catch (...) {
        // Every file was closed on entry, so each one open now was opened
        // here; an index file made here goes again, so that the registry and
        // the folder are as they were.
        CloseFiles();
        if (index_created) {
            try {
                index_file_.DeleteFile();
            } catch (...) {
            }
        }
        index_recreated_ = false;
        open_count_ = 0;
        throw;
    }
    write_undo_.Forget();
    index_backup_stamp_.reset();
    files_read_only_ = data_file_.ReadOnly || index_file_.ReadOnly || (blob_file_.Opened && blob_file_.ReadOnly);
    if (files_read_only_) read_only_ = true;
    index_slot_a_ = blob_slot_a_ = index_slot_b_ = blob_slot_b_ = 0;
    counters_known_ = false;
    // The record bitmaps grow before each use: sized here from a header not
    // yet verified, a damaged record count would cost gigabytes before the
    // verification refuses the table.
    write_marked_ = false;
    mark_advanced_ = false;
    cut_write_seen_ = false;
    // Opened again: the first opener repairs what a refused table left.
    writes_refused_ = false;
    is_open_ = true;
}

void TDataTable::BeforeContentWrite(bool /*index_file*/) {
    // Also a write made to make room in a cache: nothing goes to files left
    // for the repair.
    if (writes_refused_) RaiseWritesRefused();
    // A memory or temporary table does not outlive its process. The data
    // file's mark covers the index and BLOB files too: it goes only once
    // every file's header is written.
    if (write_marked_ || in_memory_ || temporary_ || IsRemote() || !data_file_.Opened || !g_write_safety) return;
    // Only a shared table has other users that keep it open: they learn of
    // a writer that died part way by the data header's counter, which the
    // flush then always writes again. A commit's header there carries the
    // commit mark, on an exclusive table too, so that a repair after a cut
    // can tell the application that the transaction stands in part; a mark
    // that a commit killed at its first write left goes the same way, so
    // that no later cut is taken for a commit's.
    const bool advance = !exclusive_ || committing_ || data_file_.StoredCommitMark();
    // Set before the write: a header torn on its way may hold the mark.
    if (committing_) commit_marked_ = true;
    try {
        mark_at_ = data_file_.WriteMark(advance, committing_);
    } catch (...) {
        // The repair cuts the tail that calls for it and then marks the
        // files again: where the mark cannot be written, the data file gets
        // its length back (the tail's bytes are cut by the repair anyway),
        // so that the next opening still repairs.
        KeepLengthOnFailure();
        throw;
    }
    write_marked_ = true;
    mark_advanced_ = advance;
}

void TDataTable::KeepLengthOnFailure() noexcept {
    const int64_t old_size = write_undo_.OldSize(data_file_);
    if (old_size < 0) return;
    try {
        TWriteUndoPause pause(data_file_);
        TFileObjectLock lock(data_file_);
        const int64_t size = data_file_.Seek(kSeekFromEnd, 0);
        if (size < 0 || size >= old_size || data_file_.Seek(kSeekFromStart, old_size) != old_size) return;
        data_file_.Write(nullptr, 0);
    } catch (...) {
        // The failure on its way is the one reported.
    }
}

bool TDataTable::NeedsRepair() {
    // A table that refuses writes is repaired only once opened again: a
    // repair here would cut the tail first and then meet the refusal (or
    // the same failing disk), leaving nothing to call for it.
    if (writes_refused_) return false;
    if (IsRemote() || in_memory_ || temporary_ || read_only_ || !data_file_.Opened) return false;
    return data_file_.HasUnaccountedTail();
}

void TDataTable::CloseFiles() {
    write_undo_.Forget();
    if (index_file_.Opened) index_file_.Close();
    if (blob_file_.Opened) blob_file_.Close();
    if (data_file_.Opened) data_file_.Close();
}

void TDataTable::ReleaseAllLocks() {
    // Best effort: the files close next whatever happens here, and a lock
    // left in the process's range table would block every other user.
    if (transaction_locked_) {
        // Its deferred record unlocks go with it.
        try {
            ReleaseTransactionLock();
        } catch (...) {
        }
        transaction_locked_ = false;
    }
    // Every record byte this table holds goes, also those an exclusive
    // table took inside a transaction (its unlocks skip): the region, then
    // those outside it.
    if (!IsRemote()) {
        std::vector<int32_t> singles = HeldRecords(false);
        std::erase_if(singles, [this](int32_t n) { return InRecordRegion(n); });
        if (region_last_ != 0) data_file_.UnlockRecordRegion(region_first_, region_last_, {});
        if (!singles.empty()) data_file_.UnlockRecords(singles);
    }
    region_first_ = region_last_ = 0;
    locked_records_->ClearAll();
    marked_records_->ClearAll();
    deferred_unlocks_->ClearAll();
    try {
        UnlockForRead();
    } catch (...) {
    }
    try {
        UnlockForChangeCheck();
    } catch (...) {
    }
    try {
        UnlockForWrite();
    } catch (...) {
    }
    read_lock_a_ = read_lock_b_ = write_locked_ = transaction_locked_ = false;
    index_slot_a_ = blob_slot_a_ = index_slot_b_ = blob_slot_b_ = 0;
}

void TDataTable::Close(bool final) {
    if (stopped_) {
        if (open_count_ > 0) --open_count_;
        return;
    }
    if (!is_open_) return;
    const int16_t uses = open_count_;
    if (open_count_ > 0) --open_count_;
    // A count of 1 or less is the last use: a table kept by a transaction
    // (count 0) is closed by its directory's commit or rollback.
    if (uses > 1 || in_transaction_) return;
    if (IsRemote()) {
        UnlockAllRecords(false);
        marked_records_->ClearAll();
        is_open_ = false;
        return;
    }
    std::exception_ptr failure;
    try {
        // A process forked from the opener holds none of the table's locks
        // and must not write what its copy of the cache holds: the opener
        // writes that itself.
        if (exclusive_ && !read_only_ && !data_file_.Inherited()) {
            if ((final && temporary_) || writes_refused_) {
                // A refused table's changes were refused one by one already.
                DiscardBuffers(true, false);
            } else {
                // What cannot be written now is lost with the cache: the
                // files go back to the last flush that ran through. Out of
                // memory, the writes stay cached and run once more with the
                // memory reserve given back for it (errors.h).
                try {
                    WriteBuffers(true, false, false, false, false, false, true);
                } catch (...) {
                    if (!IsOutOfMemory(std::current_exception())) throw;
                    FreeMemoryReserve();
                    WriteBuffers(true, false, false, false, false, false);
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
        if (IsOutOfMemory(failure)) failure = AsOutOfMemoryError(GetDatabaseName(), name_, kClosedOutOfMemory);
    }
    ReleaseAllLocks();
    CloseFiles();
    index_recreated_ = false;
    index_written_ = false;
    is_open_ = false;
    open_count_ = 0;
    if (failure) std::rethrow_exception(failure);
}

void TDataTable::CloseAtStop() {
    if (stopped_) return;
    const int16_t uses = open_count_;
    // A read-only table keeps its transaction flag through a rollback; it
    // has nothing to take back, and its lock goes with the others.
    in_transaction_ = false;
    open_count_ = 1;
    std::exception_ptr failure;
    try {
        Close(true);
    } catch (...) {
        failure = std::current_exception();
    }
    open_count_ = uses;
    stopped_ = true;
    if (failure) std::rethrow_exception(failure);
}

std::vector<TKeyFieldInfo> TDataTable::KeyFields() const {
    std::vector<TKeyFieldInfo> fields;
    fields.reserve(data_file_.FieldDescs().size());
    for (const TFieldDesc& desc : data_file_.FieldDescs()) {
        fields.push_back({desc.FieldNo, desc.FieldType, FieldKeyLength(desc)});
    }
    return fields;
}

void TDataTable::DefineSecondaryIndex(const TIndexDesc& desc) {
    const std::vector<TKeyFieldInfo> fields = KeyFields();
    index_file_.DefineSecondaryIndex(desc, fields);
}

void TDataTable::SortRecords(const std::vector<TFieldDesc>& keys, const TSortOptions& options) {
    TTableSortHost host(*this);
    if (writes_refused_) RaiseWritesRefused();
    // A memory or temporary table does not outlive its process: it is
    // rewritten in place, and a failure part way leaves it unknown.
    if (in_memory_ || temporary_ || IsRemote() || !g_write_safety) {
        TWriteUndoPause pause(data_file_);
        try {
            data_file_.SortRecords(host, keys, options);
        } catch (const EKELPAREngineError&) {
            write_undo_.Forget();
            if (!data_file_.SortWroteInPlace()) throw;
            RaiseEngineError(KELPAR_WRITEERR, {}, {}, GetDatabaseName(), name_, {}, {}, kPartMayBeSaved);
        }
        write_undo_.Forget();
        return;
    }
    // The files hold the table before the sort reads them.
    FlushBuffers(false, false, false, false, false);
    const std::string data_name = data_file_.FileName;
    const TStagedTableNames staged_names = StagedNames(data_name);
    // 1. The sorted file staged whole beside the table and synced; the
    // table's files are only read. A failure leaves nothing of the sort.
    {
        TFileHandler staged;
        staged.FileName = staged_names.Data;
        staged.Exclusive = true;
        try {
            staged.CreateFile();
            data_file_.SortRecords(host, keys, options, &staged);
            staged.Flush();
            staged.Close();
        } catch (...) {
            try {
                if (staged.Opened) staged.Close();
                RemoveStagedSort(staged_names, false);
            } catch (...) {
            }
            throw;
        }
    }
    // 2. The commit: once the journal is there, the sorted table wins.
    try {
        CommitSort(data_name);
    } catch (...) {
        // A journal that reached the disk all the same (its rename ran, the
        // folder's sync failed) may stand: taken away, nothing of the sort
        // stands; else the next opening may complete it.
        try {
            RemoveStagedSort(staged_names, true);
        } catch (...) {
            writes_refused_ = true;
            RaiseEngineError(KELPAR_WRITEERR, {}, {}, GetDatabaseName(), name_, {}, {}, kPartMayBeSaved);
        }
        throw;
    }
    // 3. The sorted file copied in place, then the staged file and the
    // journal removed. From here the sort stands: a failure leaves the rest to
    // the next opening, which copies the staged file again and repairs.
    try {
        TWriteUndoPause pause(data_file_);
        data_file_.ApplyStagedImage(staged_names.Data);
        EndSort(data_name);
    } catch (...) {
        writes_refused_ = true;
        cut_write_seen_ = false;
        try {
            DiscardBuffers(false, true);
        } catch (...) {
        }
        RaiseEngineError(KELPAR_WRITEERR, {}, {}, GetDatabaseName(), name_, {}, {}, kSavedButCleanUpFailed);
    }
    write_undo_.Forget();
    SetRecordCount(data_file_.GetPhysicalRecordCount());
}

void TDataTable::RemoveStagedSort(const TStagedTableNames& names, bool journal) {
    if (journal) {
        const os::OsError error = os::RemoveFileDurably(os::ResolveName(names.Journal));
        if (error != os::OsError::None) RaiseEngineError(MapOSError(error), {}, {}, {}, names.Journal);
    }
    const os::OsError error = os::RemoveFileDurably(os::ResolveName(names.Data));
    if (error != os::OsError::None) RaiseEngineError(MapOSError(error), {}, {}, {}, names.Data);
}

void TDataTable::RollForwardSort() {
    const std::string data_name = data_file_.FileName;
    if (!SortPending(data_name)) return;
    // The sorted file must be copied in before anything reads the table.
    if (data_file_.ReadOnly) {
        RaiseEngineError(KELPAR_HEADERCORRUPT, {}, {}, GetDatabaseName(), name_, {}, {},
                         "The table was cut off during a write; one opening with write access repairs it");
    }
    // Openers that meet the journal together copy one after the other.
    if (!data_file_.LockWrite()) RaiseTableError(KELPAR_LOCKTIMEOUT);
    try {
        if (SortPending(data_name)) {
            if (!SortCopied(data_name)) data_file_.ApplyStagedImage(StagedNames(data_name).Data);
            EndSort(data_name);
        }
    } catch (...) {
        data_file_.UnlockWrite();
        throw;
    }
    data_file_.UnlockWrite();
}

bool TDataTable::FreeBlobChain(TBlobCursorLink* cursor, int32_t& first_block, int32_t blob_id) {
    if (!BlobFileInUse()) return true;
    return blob_file_.FreeChain(cursor, first_block, blob_id);
}

bool TDataTable::FreeBlobChainFrom(TBlobCursorLink* cursor, TBlock* block, int32_t blob_id, int32_t count) {
    if (!BlobFileInUse()) return true;
    return blob_file_.FreeChainFrom(cursor, block, blob_id, count);
}

}  // namespace kelpar
