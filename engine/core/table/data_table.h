// A shared table: one physical table inside one data directory, shared by
// every cursor of that directory that has it open. It owns the table's three
// files (data .DAT, index .IDX, BLOB .BLB), opens and closes them together,
// counts the cursors that use it, creates, deletes, renames and empties the
// files, keeps the index backup (.IBK) used by restructuring, verifies the
// files at the first opening, and gives cursors one-call access to the file
// operations. It is also the owner the three files ask for their settings
// (TTableFileOwner).
//
// Between processes and between sessions the table coordinates through the
// lock bytes of its files (lock_bytes.h):
//   read lock A / B   one shared byte in the index file, and in the BLOB file
//                     when the table has BLOB fields (its slot id remembered)
//   write lock        the data file's write byte (unless the transaction lock
//                     holds it), the index file's exclusive range, the BLOB
//                     file's exclusive range; released in reverse
//   transaction lock  the data file's write byte
//   record lock n     the data file's byte of record n, retried with the
//                     session's LockRetryCount and LockWaitTime
//   record region     inside a transaction, once it has locked more than
//                     kRecordRegionThreshold records: the bytes of every
//                     record (or of the lowest to the highest it holds) in
//                     one lock, taken only when nobody else holds a record
//                     there; its later record locks there need no call
// At most one read lock is held at a time, and none with the write or
// transaction lock. A lock made of several parts that fails part-way gives
// back the parts it took, in reverse, before it raises.
//
// Change detection: each newly taken lock compares the files' header change
// counters with those held (reading only the counter bytes while they are
// unchanged). An index change drops every cached page and record and rereads
// the data header; a data change drops the records; a BLOB change the blocks.
//
// Ownership: the directory owns the table; the table owns its files and its
// three record bitmaps; a cursor holds a plain reference. One thread at a
// time uses a table and its cursors.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/table/table_definition.h"
#include "engine/files/blob/blob_file.h"
#include "engine/files/data/data_file.h"
#include "engine/files/index/index_file.h"
#include "engine/files/table_file_owner.h"
#include "engine/library/bitmaps/records_bitmap.h"
#include "engine/library/files/write_undo.h"
#include "platform/fork_stamp.h"

namespace kelpar {

class TReplyMessage;
struct TRemoteTableCounters;

class TDataDirectory;
class TDataSession;
struct TStagedTableNames;

// The text of the KELPAR_LOCKED that a process gets which gave up waiting
// for another process's repair of a cut-off write.
inline constexpr const char* kRepairInProgress =
    "The table is being repaired after a cut-off write by another process";
// The text of the KELPAR_WRITEERR of a change that was saved, whose writes
// after it (the clean-up of the flush) failed: the table then refuses
// writes until it is opened again, as after any failure that could not be
// taken back.
inline constexpr const char* kSavedButCleanUpFailed =
    "The change was saved, but a write after it failed: close every cursor on the table and open it again, "
    "which repairs it, before writing to it again";
// How the text of the KELPAR_WRITEERR of a change that was saved in part
// begins: it goes on to name the records that stand (and no other record of
// the change stands), "only record 7 of it stands" or "only records 7, 9-12
// of it stand", then says to open the table again.
inline constexpr const char* kPartSavedPrefix = "Part of the change was saved, but a write after it failed: ";
// The text where the records that stand are not known.
inline constexpr const char* kPartMayBeSaved =
    "Part of the change may have been saved, but a write after it failed: close every cursor on the table and "
    "open it again, which repairs it, before writing to it again";
// How the text of the KELPAR_WRITEERR of a rollback begins that follows a
// commit which failed with all or part of its change saved: the rollback
// takes none of it back. The commit's error text follows.
inline constexpr const char* kRollbackAfterSavedCommit = "Nothing was rolled back: the failed commit said: ";
// A final commit after that failure: the transaction had ended with it.
inline constexpr const char* kCommitAfterSavedCommit =
    "Nothing was committed: the transaction had ended with its failure, which said: ";
// The text of an edit inside a transaction that failed after it began
// writing a row's note over the old one in place (out of memory, or another
// failure): only the transaction's rollback restores the note.
inline constexpr const char* kOutOfMemoryNoteOverwritten =
    "The process ran out of memory: the change was stopped part way and the row's note was partly overwritten: "
    "roll the transaction back, which restores it; the transaction cannot be committed";
inline constexpr const char* kNoteOverwritten =
    "The change was stopped part way and the row's note was partly overwritten: roll the transaction back, which "
    "restores it; the transaction cannot be committed";
// A commit of a transaction in which an edit failed part way after it began
// writing a note over the old one in place.
inline constexpr const char* kCommitAfterNoteOverwritten =
    "Nothing was committed: a change failed part way and left a row's note partly overwritten: roll the transaction "
    "back, which restores it";
// A commit that was not final failed with nothing of it saved: the
// transaction ended with it.
inline constexpr const char* kCommitEndedTransaction =
    "Nothing of the commit stands, and the transaction has ended: what it held since its last commit that went "
    "through was rolled back";
// A commit or rollback of a transaction that the engine's stop rolled back.
inline constexpr const char* kRolledBackAtStop =
    "The transaction was rolled back when the engine stopped: none of its changes stand";
// The same, for a transaction whose commits that were not final went through.
inline constexpr const char* kRolledBackAtStopAfterCommits =
    "The transaction was rolled back when the engine stopped: what its commits that were not final saved stands, "
    "nothing after the last of them";

// The text of the KELPAR_NOTINITIALIZED of a change or read through a table
// that the engine's stop closed while cursors used it.
inline constexpr const char* kStoppedWithTableOpen =
    "The engine was stopped with the table open: it was written and closed then";
// The text of the KELPAR_NOTINITIALIZED of a transaction call through a
// directory whose tables the engine's stop closed.
inline constexpr const char* kDirectoryStopped =
    "The engine was stopped: the directory's tables were written and closed then";
// File name extensions of a table and of its backups.
inline constexpr const char* kDataFileExtension = ".DAT";
inline constexpr const char* kIndexFileExtension = ".IDX";
inline constexpr const char* kBlobFileExtension = ".BLB";
inline constexpr const char* kDataBackupExtension = ".DBK";
inline constexpr const char* kIndexBackupExtension = ".IBK";
inline constexpr const char* kBlobBackupExtension = ".BBK";
// The record bitmaps start sized for this many records.
inline constexpr int32_t kInitialBitmapRecords = 8192;
// A transaction that has locked more records than this one by one tries to
// hold the whole record-byte region in one lock instead.
inline constexpr int32_t kRecordRegionThreshold = 512;

class TDataTable : public TTableFileOwner {
public:
    explicit TDataTable(TDataDirectory& directory);
    // Closes finally (nothing when closed), then frees the bitmaps and files.
    ~TDataTable() override;
    TDataTable(const TDataTable&) = delete;
    TDataTable& operator=(const TDataTable&) = delete;

    // ---- State ----
    TDataDirectory& Directory() const { return directory_; }
    TDataSession& Session() const;
    bool IsRemote() const;
    // Made by a process this one was forked from (see TDataSession::Inherited).
    bool Inherited() const { return made_.Inherited(); }
    // ---- A remote table (data_table_remote.cpp): no files, only what the
    // server sends. Every length is checked; a reply that does not fit is
    // KELPAR_UNCOMPRESS and leaves the table as it was. ----
    // The open reply: files-read-only byte, the data header and one item
    // per field descriptor, the index header, the BLOB header.
    void ReadRemoteOpenReply(TReplyMessage& reply);
    // The counters every cursor state carries.
    void ReadRemoteCounters(const TRemoteTableCounters& counters);
    const std::string& Name() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }
    int16_t OpenCount() const { return open_count_; }
    void IncOpenCount() { ++open_count_; }
    bool IsOpen() const { return is_open_; }
    bool Exclusive() const { return exclusive_; }
    bool ReadOnly() const { return read_only_; }
    bool FilesReadOnly() const { return files_read_only_; }
    bool InMemory() const { return in_memory_; }
    bool Temporary() const { return temporary_; }
    bool QueryResult() const { return query_result_; }
    bool QuerySource() const { return query_source_; }
    void SetExclusive(bool on) { exclusive_ = on; }
    void SetInMemory(bool on) { in_memory_ = on; }
    void SetTemporary(bool on) { temporary_ = on; }
    void SetQueryResult(bool on) { query_result_ = on; }
    void SetQuerySource(bool on) { query_source_ = on; }
    // The index file was missing at opening and was created empty: the
    // cursor rebuilds the internal index.
    bool IndexRecreated() const { return index_recreated_; }
    bool IndexWritten() const { return index_written_; }
    bool HasBlobFields() const { return data_file_.GetBlobFieldCount() > 0; }
    // The error context: the directory's folder, or its database name when remote.
    std::string GetDatabaseName() const;

    TDataFile& DataFile() { return data_file_; }
    TIndexFile& IndexFile() { return index_file_; }
    TBlobFile& BlobFile() { return blob_file_; }

    // ---- Opening and closing ----
    // OpenCount := 1; opens the three files unless open. A missing index file
    // is created empty (IndexRecreated). When opening fails, the files this
    // call opened or created are closed (a created index file deleted) and
    // the failure passes on: the file registry is left as it was.
    void Open();
    // One use less. At the last use (a count of 1 or less) outside a
    // transaction: an exclusive table writes its buffers (a temporary one
    // closed finally drops them), every lock is released and the files close.
    void Close(bool final);
    // The engine stops with the table open: a transaction left (its
    // directory rolled it back) is dropped, and the table is written and
    // closed as at its last close, whatever its count of uses. The uses stay
    // for the cursors, whose Close then only counts them down, and every
    // change is refused from here on (KELPAR_NOTINITIALIZED).
    void CloseAtStop();
    bool Stopped() const { return stopped_; }

    // ---- Files ----
    // Creates the three files from the definition and leaves them open
    // (OpenCount 1). A failure removes what was created.
    void CreateFiles(const TTableDefinition& definition);
    void DeleteFiles();
    // Renames each existing file to new_name (a bare name goes into the
    // directory's folder), or to the backup names with to_backup (an
    // existing backup is replaced).
    void RenameFiles(const std::string& new_name, bool to_backup);
    // Empties the three files and drops the caches.
    void Empty();
    // Writes all buffers, then copies the open index file to ".IBK".
    void BackupIndexFile();
    // Unless skip, copies ".IBK" back over the open index file; with
    // delete_backup removes ".IBK".
    void RestoreIndexFile(bool skip, bool delete_backup);
    // The first-opening checks of the three files' headers; with
    // tail_allowed a data file longer than its header accounts for passes,
    // and so does an index header of such a table that a cut write of it
    // can have left (TIndexFile::VerifyOrSalvageHeader): the repair that
    // follows builds every index page from the records.
    void VerifyFiles(bool tail_allowed = false);
    // A local table that can be written whose files show a write cut off: a
    // data file longer than its header accounts for (the write mark, or
    // records written before their header).
    bool NeedsRepair();
    void CheckVersion();
    // The three file names of the table (run before each file operation).
    void SetFileNames();

    // ---- Locks (one attempt each for record locks beyond the session's
    // retries; the others retry as lock_bytes.h gives) ----
    // Read lock A (a locking read) and B (the change check): true when the
    // table had changed. KELPAR_LOCKTIMEOUT on failure; unlocks raise
    // KELPAR_UNLOCKFAILED. These, the write lock and the transaction lock
    // wait out another process's repair (KELPAR_LOCKED with
    // kRepairInProgress when it takes too long; see LockPastRepair).
    bool LockForRead();
    void UnlockForRead();
    bool LockForChangeCheck();
    void UnlockForChangeCheck();
    bool LockForWrite();
    void UnlockForWrite();
    void AcquireTransactionLock();
    void ReleaseTransactionLock();
    // KELPAR_RECLOCKFAILED after the session's retries; the change check's
    // result (lock B stays held for the cursor to release).
    bool LockRecord(int32_t record_no);
    void UnlockRecord(int32_t record_no);
    // Releases the held records (only those with a deferred unlock when
    // only_deferred) in as few system calls as the other holders allow; the
    // records that stay are kept held throughout. KELPAR_UNLOCKFAILED when
    // one of them could not be released (the others are).
    void UnlockAllRecords(bool only_deferred);
    // Whether the record region is held.
    bool HoldsRecordRegion() const { return region_last_ != 0; }
    void MarkRecordLocked(int32_t record_no);
    void ClearRecordLocked(int32_t record_no);
    bool IsRecordLocked(int32_t record_no);
    void SetRecordMark(int32_t record_no);
    void ClearRecordMark(int32_t record_no);
    bool IsRecordMarked(int32_t record_no);
    bool IsRecordUnlockDeferred(int32_t record_no);
    bool ReadLockA() const { return read_lock_a_; }
    bool ReadLockB() const { return read_lock_b_; }
    bool WriteLocked() const { return write_locked_; }
    bool TransactionLocked() const { return transaction_locked_; }
    // Cursor reads running on the table (TCursorReadScope): the change-check
    // lock is given back when the last of them ends, so that one cursor's
    // read inside another's (a filter, a clone) does not drop it early.
    void EnterCursorRead(int32_t reads = 1) { cursor_reads_ += reads; }
    // True when no read runs any more.
    bool LeaveCursorRead(int32_t reads = 1) {
        cursor_reads_ = cursor_reads_ > reads ? cursor_reads_ - reads : 0;
        return cursor_reads_ == 0;
    }

    // Compares the header change counters and drops what changed; true when
    // anything changed. Notes a write cut off by a writer that died (see
    // CutWriteSeen).
    bool RefreshIfChanged();
    // A lock found the files as a writer that died part way through a flush
    // left them: the cursor that holds the lock repairs them under the
    // write lock (as a first opening does) before it reads on. Cleared by
    // the repair, or when the write lock finds the files whole.
    bool CutWriteSeen() const { return cut_write_seen_; }
    void ClearCutWriteSeen() { cut_write_seen_ = false; }
    void NoteCutWrite() { cut_write_seen_ = true; }
    // The repair's writes: they go to the files also inside a transaction,
    // which has changed nothing yet (the transaction lock found the cut
    // before any change of the transaction).
    void FlushRepair(bool blob_header);

    // ---- Transactions (driven by the directory) ----
    bool InTransaction() const { return in_transaction_; }
    // Changes not yet written (a table the transaction only read has none).
    bool HasUnwrittenChanges() const;
    void StartTransaction();
    // Final: writes everything under the write lock and ends the transaction;
    // a failure discards the changes, releases the transaction lock and is
    // raised. Not final: writes and keeps the transaction lock.
    void Commit(bool final, bool flush);
    void Rollback();

    // ---- Buffers ----
    // A write that fails is taken back: every file is put back as it was at
    // the last flush that ran through, and the table drops its cached
    // changes and reads the headers again (TakeBackCount advances), so that
    // it holds what the files hold. An exclusive table instead keeps what
    // did not reach the files cached and modified, for the next flush to
    // write again (nobody else reads its files meanwhile); its final close
    // and a commit take back as a shared table does. The failure is raised.
    void FlushBuffers(bool trim, bool force_data_header, bool force_index_header, bool force_blob_header,
                      bool os_flush);
    void MarkChangedInTransaction(bool data, bool index, bool blob);
    void DiscardBuffers(bool trim, bool reread);
    // Advances each time a failed write was taken back (the cached changes
    // dropped): cursors then build their view again from the files.
    uint32_t TakeBackCount() const { return take_back_count_; }
    // A failed write could not be taken back whole (the disk failed the
    // writes that put the old bytes back, or there were too many to keep):
    // the files are left as the repair expects them, the data file longer
    // than its header accounts for, and every further write of this table
    // is refused (KELPAR_WRITEERR, saying why) until it is opened again,
    // when its first opener repairs it. Writing on would cut that tail
    // without the repair, or lay new changes over files that disagree.
    bool WritesRefused() const { return writes_refused_; }
    // Writes the write mark now (it stays until the next flush cuts it), so
    // that a process killed before then leaves the table to the repair.
    void MarkForRepairUntilFlushed() { BeforeContentWrite(false); }
    // A change whose commit stands failed in what follows it: the table is
    // left to the repair of its next opening and refuses writes until then.
    void LeaveSavedChangeForRepair() noexcept { LeaveForRepair(data_file_.Opened ? data_file_.AccountedSize() : -1); }
    // Refuses further writes as after such a failure, for an operation that
    // left its own files to the repair (its change stands).
    void RefuseWrites() {
        writes_refused_ = true;
        cut_write_seen_ = false;
    }
    // The refusal's error (KELPAR_WRITEERR with its text).
    [[noreturn]] void RaiseWritesRefused() const;
    // What the last such failure left standing of its change, as its error
    // text said (empty: nothing, or no such failure since the last final
    // commit began).
    const std::string& FailedFlushStands() const { return failed_flush_stands_; }

    // ---- Forwarders to the index file ----
    int32_t GetRecordCount() const { return index_file_.GetRecordCount(); }
    void SetRecordCount(int32_t count) { index_file_.SetRecordCount(count); }
    void IncRecordCount() { index_file_.IncRecordCount(); }
    void DecRecordCount() { index_file_.DecRecordCount(); }
    uint8_t GetIndexCount() const { return index_file_.GetIndexCount(); }
    void SetIndexCount(uint8_t count) { index_file_.SetIndexCount(count); }
    bool GetNoPrimaryIndex() const { return index_file_.GetNoPrimaryIndex(); }
    void SetNoPrimaryIndex(bool none) { index_file_.SetNoPrimaryIndex(none); }
    TIndexDesc GetIndexDesc(int slot) const { return index_file_.GetIndexDesc(slot); }
    void SetIndexDesc(int slot, const TIndexDesc& desc) { index_file_.SetIndexDesc(slot, desc); }
    void UpdateIndexDesc(int slot, const TIndexDesc& desc) { index_file_.UpdateIndexDesc(slot, desc); }
    void DefineSecondaryIndex(const TIndexDesc& desc);
    void DeleteIndexDesc(int slot, bool remove) { index_file_.DeleteIndexDesc(slot, remove); }
    std::array<int16_t, kMaxKeyFields> GetIndexFields(int slot) const { return index_file_.GetIndexFields(slot); }
    void SetRootPageNo(int slot, int32_t page) { index_file_.SetRootPageNo(slot, page); }
    void AllocateIndexPage(TIndexCursorLink& cursor, TPage*& page) { index_file_.AllocatePage(cursor, page); }
    void FreeIndexPage(TIndexCursorLink& cursor, TPage* page) { index_file_.FreePage(cursor, page); }
    [[nodiscard]] bool GetRootPage(TIndexCursorLink& cursor, TPage*& page, bool& changed) {
        return index_file_.GetRootPage(cursor, page, changed);
    }
    [[nodiscard]] bool GetIndexPage(TIndexCursorLink& cursor, int32_t page_no, bool allocating, TPage*& page) {
        return index_file_.GetPage(cursor, page_no, allocating, page);
    }
    void ReleaseIndexPage(TPage* page) { index_file_.ReleasePage(page); }
    std::unique_ptr<TPage> NewPageObject() { return index_file_.NewPageObject(); }
    void FreePageObject(std::unique_ptr<TPage>& page) { index_file_.FreePageObject(page); }
    int32_t GetIndexChangeCount() const { return index_file_.GetChangeCount(); }
    // The data file's fields as index keys see them.
    std::vector<TKeyFieldInfo> KeyFields() const;

    // ---- Forwarders to the data file ----
    uint16_t GetFieldCount() const { return data_file_.GetFieldCount(); }
    int16_t GetBlobFieldCount() const { return data_file_.GetBlobFieldCount(); }
    uint16_t GetRecordSize() const { return data_file_.GetRecordSize(); }
    uint16_t GetBlobBlockSize() const { return data_file_.GetBlobBlockSize(); }
    int16_t GetLanguageId() const { return data_file_.GetLanguageId(); }
    uint16_t GetSortId() const { return data_file_.GetSortId(); }
    int16_t GetUserMajorVersion() const { return data_file_.GetUserMajorVersion(); }
    int16_t GetUserMinorVersion() const { return data_file_.GetUserMinorVersion(); }
    bool GetFieldDescByPosition(int position, TFieldDesc& desc) const {
        return data_file_.GetFieldDescByPosition(position, desc);
    }
    bool FindFieldDescByNumber(int16_t field_no, TFieldDesc& desc) const {
        return data_file_.FindFieldDescByNumber(field_no, desc);
    }
    bool FindFieldDescByName(const std::string& name, TFieldDesc& desc) const {
        return data_file_.FindFieldDescByName(name, desc);
    }
    uint16_t GetFieldNumber(const std::string& name) const { return data_file_.GetFieldNumber(name); }
    void UpdateFieldDesc(int position, const TFieldDesc& desc) { data_file_.UpdateFieldDesc(position, desc); }
    std::string GetDescription() const { return data_file_.GetDescription(); }
    bool IsEncrypted() const { return data_file_.GetEncrypted(); }
    std::string GetPasswordText() const { return data_file_.GetPassword(); }
    void SetDescriptionAndPassword(const std::string& password, const std::string& description,
                                   int32_t last_auto_inc, int16_t major, int16_t minor) {
        data_file_.SetTableInfo(password, description, last_auto_inc, major, minor);
    }
    void GetDataHeader(uint8_t* buffer) const { data_file_.GetDataHeader(buffer); }
    int32_t GetDataChangeCount() const { return data_file_.GetChangeCount(); }
    int32_t GetPhysicalRecordCount() const { return data_file_.GetPhysicalRecordCount(); }
    int32_t GetLastAutoInc() const { return data_file_.GetLastAutoInc(); }
    void SetLastAutoInc(int32_t value) { data_file_.SetLastAutoInc(value); }
    int32_t NextBlobId() { return data_file_.NextBlobId(); }
    int32_t GetFirstFree() { return data_file_.GetFirstFree(); }
    [[nodiscard]] bool AllocateRecord(TRecordCursor* cursor, TRecord*& record) {
        return data_file_.AllocateRecord(cursor, record);
    }
    void FreeRecord(TRecord* record) { data_file_.FreeRecord(record); }
    [[nodiscard]] bool GetRecord(TRecordCursor* cursor, int32_t n, bool read_ahead, bool use_cursor_run,
                                 bool forward, TRecord*& record) {
        return data_file_.GetRecord(cursor, n, read_ahead, use_cursor_run, forward, record);
    }
    void ReleaseRecord(TRecord* record) { data_file_.ReleaseRecord(record); }
    std::unique_ptr<TRecord> NewRecordObject() { return data_file_.NewRecordObject(); }
    void FreeRecordObject(std::unique_ptr<TRecord>& record) { data_file_.FreeRecordObject(record); }
    // The external sort, under this table's session: runs in the session's
    // private folder (start-up folder when unset); the index record count
    // follows a sort that dropped records.
    // A table on disk is sorted into a staged file that a journal then
    // commits and that is copied in place (restructure_files.h): cut off
    // at any write, the table comes back in the old order or, whole, in the
    // new. Afterwards the data file has a tail that calls for the repair
    // until the internal index is rebuilt (TDataCursor::SortRecords does
    // that at once). A failure before the commit leaves the table as it was
    // and raises as it came; one after it raises KELPAR_WRITEERR with
    // kSavedButCleanUpFailed, and the table refuses writes until opened
    // again, when the sort is completed.
    void SortRecords(const std::vector<TFieldDesc>& keys, const TSortOptions& options);

    // ---- Forwarders to the BLOB file ----
    int32_t GetBlobChangeCount() const { return HasBlobFields() ? blob_file_.GetChangeCount() : 0; }
    int32_t GetLastBlobBlock() const { return blob_file_.GetBlockCount(); }
    void AllocateBlobBlock(TBlobCursorLink* cursor, TBlock*& block) { blob_file_.AllocateBlock(cursor, block); }
    [[nodiscard]] bool GetBlobBlock(TBlobCursorLink* cursor, int32_t block_no, bool read_ahead, int32_t count,
                                    TBlock*& block) {
        return blob_file_.GetBlock(cursor, block_no, read_ahead, count, block);
    }
    void ReleaseBlobBlock(TBlock* block) { blob_file_.ReleaseBlock(block); }
    // Nothing (true) when the table has no open BLOB file.
    [[nodiscard]] bool FreeBlobChain(TBlobCursorLink* cursor, int32_t& first_block, int32_t blob_id);
    [[nodiscard]] bool FreeBlobChainFrom(TBlobCursorLink* cursor, TBlock* block, int32_t blob_id, int32_t count);
    // Whether a changed BLOB value goes to fresh blocks, its old chain freed
    // only once the record pointing to the new one is written: so for every
    // table whose files outlive the process, inside transactions too (a
    // commit cut off, or failing on a disk that refuses to take its writes
    // back, leaves each record with its old note or its new one), and for
    // in-memory tables (an edit that fails part way, out of memory, then
    // leaves the old value whole). A temporary table saves its notes again
    // in place.
    bool KeepsReplacedChains() const { return !temporary_ && !IsRemote(); }
    // Chains ({first block, BlobId}) that no record in the cache points to
    // any more, but the files' records may: the next flush frees them after
    // the data header, and writes the freed blocks and the BLOB header last.
    void FreeChainsAfterFlush(const std::vector<std::pair<int32_t, int32_t>>& chains);
    // Room for that many more, taken before the edit changes the record, so
    // that handing them over afterwards cannot run out of memory.
    void ReserveChainsAfterFlush(size_t more) { replaced_chains_.reserve(replaced_chains_.size() + more); }

    // ---- TTableFileOwner ----
    bool ForceBufferFlush() const override;
    bool StrictChangeDetection() const override;
    bool HoldsTransactionLock() const override { return transaction_locked_; }
    bool WrittenSinceOpened() const override { return index_written_; }
    void MarkWrittenSinceOpened() override { index_written_ = true; }
    void BeforeContentWrite(bool index_file) override;
    // Off only in a benchmark that weighs what a flush pays for being taken
    // back and marked: tables opened then keep no old bytes and set no write
    // mark. The engine never turns it off.
    static void SetWriteSafety(bool on);
    static bool WriteSafety();
    bool NoPrimaryIndex() const override { return index_file_.Opened && index_file_.GetNoPrimaryIndex(); }
    std::string TableName() const override { return name_; }
    std::string DatabaseName() const override { return GetDatabaseName(); }

private:
    // Raises a lock failure with the table's error context.
    [[noreturn]] void RaiseTableError(uint16_t code) const;
    // Runs lock (one round of the lock's own retries) again while it times
    // out and the data file shows a cut-off write: another process repairs
    // it (or is in the flush the tail belongs to) under the write lock.
    // (A template, not a std::function: the read locks run it on every read.)
    template <class TLock>
    void LockPastRepair(TLock&& lock);
    // Whether another process (or session) repairs the table now: it holds
    // the data file's repair byte.
    bool RepairRunsElsewhere();
    bool LockWriteParts();
    // Lock-free: the files opened read-only, or (for table locks) exclusive.
    bool SkipsTableLocks() const { return files_read_only_ || exclusive_; }
    bool BlobFileInUse() const { return HasBlobFields() && blob_file_.Opened; }
    void SizeBitmaps();
    // FlushBuffers; keep_on_failure: what failed stays cached and modified
    // rather than taken back; keep_out_of_memory: so only when the process
    // ran out of memory (for one more try with the memory reserve).
    void WriteBuffers(bool trim, bool force_data_header, bool force_index_header, bool force_blob_header,
                      bool os_flush, bool keep_on_failure, bool keep_out_of_memory = false);
    // A commit's WriteBuffers (committing_ set meanwhile).
    void WriteCommit(bool trim, bool flush);
    // Puts the files back as they were at the last flush that ran through
    // and drops the cached changes (best effort: the failure on its way is
    // the one reported). The chains freed after the data header go back
    // first, then the data file, then the others: however far the putting
    // back gets, each record points at blocks and pages that hold what it
    // had, for the repair to keep.
    void TakeBackWrites() noexcept;
    // The files could not be put back: the data file is left (made, when it
    // must be) longer than any header that the failed flush may have left
    // on it accounts for, the accounted sizes below `accounted`, and writes
    // are refused from here on.
    void LeaveForRepair(int64_t accounted) noexcept;
    // Called while the error of a failed Empty is being handled: raises it
    // with the text of what stands (kSavedButCleanUpFailed once the emptied
    // data header is on disk, kPartMayBeSaved where it is neither header),
    // the writes then refused; as it is when nothing of the emptying stands.
    [[noreturn]] void RaiseWhatEmptyingLeft();
    // KELPAR_NOTINITIALIZED once the engine's stop closed the table.
    void RefuseIfStopped() const;
    // After a failed flush that could not be taken back: what of the change
    // stands in the files as the next repair will keep it, as the text of
    // its error, each header and record slot judged by what the file holds
    // against its state before the flush and the one the flush set out to
    // give it. All of it (kSavedButCleanUpFailed) when its data header
    // stands, or every record it was to write stands inside the slots that
    // header counts; part of it (kPartSavedPrefix, the records named) when
    // some do and the others hold what they held before; kPartMayBeSaved
    // when that is not known (a slot holds neither state, or the header
    // does and no record of the change stands),
    // or notes_overwritten (a commit's write, whole or failed part way,
    // went over notes saved again in place) and a record changed in place
    // does not stand (its note is gone); empty when nothing.
    std::string WhatStands(bool notes_overwritten);
    // The write mark failed: a data file cut since the files last agreed
    // (a repair cuts the tail first) is given its old length back.
    void KeepLengthOnFailure() noexcept;
    // A sort's staged file (and with journal its journal first) removed.
    void RemoveStagedSort(const TStagedTableNames& names, bool journal);
    // At opening, after the data file opened: a sort whose journal is there
    // is completed from its staged file.
    void RollForwardSort();
    // Frees the replaced chains in the BLOB file's cache.
    void FreeReplacedChains();
    // Takes a read lock's parts (index byte, then BLOB byte); gives back
    // what it took when a later part fails.
    void LockReadParts(uint16_t& index_slot, uint16_t& blob_slot);
    void UnlockReadParts(uint16_t& index_slot, uint16_t& blob_slot);
    void CloseFiles();
    void ReleaseAllLocks();
    bool InRecordRegion(int32_t record_no) const { return record_no >= region_first_ && record_no <= region_last_; }
    // Inside a transaction that has locked many records one by one: tries to
    // lock the record region over them.
    void TakeRecordRegion();
    // The held records, ascending; with only_deferred those with a deferred
    // unlock.
    std::vector<int32_t> HeldRecords(bool only_deferred) const;
    // Header change checks that read only the counter bytes while unchanged.
    bool RefreshChangedParts();
    bool DataHeaderChanged();
    bool IndexHeaderChanged();
    bool BlobHeaderChanged();
    void RememberCounters();

    TDataDirectory& directory_;
    os::ForkStamp made_;
    int16_t open_count_ = 0;
    std::string name_;
    bool is_open_ = false;
    bool exclusive_ = false;
    bool read_only_ = false;
    bool files_read_only_ = false;
    bool in_memory_ = false;
    bool query_result_ = false;
    bool query_source_ = false;
    bool temporary_ = false;
    bool index_recreated_ = false;
    bool index_written_ = false;
    // This table has set the data file's write mark on disk: content writes
    // need not set it again until the flush that ends with the data header
    // cuts it off.
    bool write_marked_ = false;
    // The write mark advanced the data header's counter: the flush writes
    // the data header whether or not it changed.
    bool mark_advanced_ = false;
    bool cut_write_seen_ = false;
    // Where this table's mark went (TDataFile::WriteMark), -1 when unknown.
    int64_t mark_at_ = -1;
    TDataFile data_file_;
    TIndexFile index_file_;
    TBlobFile blob_file_;
    std::unique_ptr<TRecordsBitmap> locked_records_;
    std::unique_ptr<TRecordsBitmap> marked_records_;
    std::unique_ptr<TRecordsBitmap> deferred_unlocks_;
    bool read_lock_a_ = false;
    bool read_lock_b_ = false;
    int32_t cursor_reads_ = 0;
    bool write_locked_ = false;
    uint16_t index_slot_a_ = 0;
    uint16_t blob_slot_a_ = 0;
    uint16_t index_slot_b_ = 0;
    uint16_t blob_slot_b_ = 0;
    bool transaction_locked_ = false;
    bool in_transaction_ = false;
    // The record region held (region_last_ 0: none).
    int32_t region_first_ = 0;
    int32_t region_last_ = 0;
    // Record bytes locked one by one since the transaction lock was taken,
    // and the count at which a refused region is tried again.
    int32_t transaction_record_locks_ = 0;
    int32_t next_region_try_ = kRecordRegionThreshold + 1;
    // The raw counter bytes of each header as last seen (see RefreshIfChanged).
    std::array<uint8_t, 4> data_counter_{};
    std::array<uint8_t, 4> index_counter_{};
    std::array<uint8_t, 4> blob_counter_{};
    bool counters_known_ = false;
    // What the writes since the files last agreed overwrote (write_undo.h).
    TWriteUndo write_undo_;
    // FreeChainsAfterFlush's chains; dropped with the cached changes.
    std::vector<std::pair<int32_t, int32_t>> replaced_chains_;
    uint32_t take_back_count_ = 0;
    // See WritesRefused; cleared only by opening the files again.
    bool writes_refused_ = false;
    // Closed by the engine's stop (CloseAtStop); never opened again.
    bool stopped_ = false;
    std::string failed_flush_stands_;
    // The data header as it stood when this opening backed up the index
    // file (none: no backup of it to restore).
    std::optional<std::array<uint8_t, kDataHeaderSize>> index_backup_stamp_;
    // While a commit writes: a temporary table's transaction saved its
    // changed notes again in place (KeepsReplacedChains), over blocks the
    // files' records use.
    bool committing_ = false;
    // This commit's flush set out to write the commit mark (BeforeContentWrite).
    bool commit_marked_ = false;
};

}  // namespace kelpar
