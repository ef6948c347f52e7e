// The data file of a table (.DAT): its header, its field descriptors and its
// records, with the record cache and the deleted-record chain.
//
//   offset              length                  contents
//   0                   127                     header (data_header.h)
//   127                 768 x F                 field descriptors (field_desc_format.h)
//   127 + 768 x F       R x (NextRecordNo - 1)  record images (record_image.h)
//
// Nothing else is stored; the lock bytes far above the data are never written.
// When the table is encrypted the descriptor block is scrambled in one pass
// and each record image by itself, with the table key pair; the header's
// description and password characters with the password key pair.
//
// One TDataFile belongs to one shared table, which decides when anything is
// written: nothing here writes on its own, and Close drops the cache unwritten.
// Records are read into and written from TRecord objects of the cache
// (object_cache.h): a miss reads its neighbours with it in one read, modified
// records are written back in runs of consecutive numbers, one write each.
// Only AllocateRecord appends (a fetch past the last record is refused), and
// an appended record reaches the file before any header that counts it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/files/data/data_file_links.h"
#include "engine/files/table_file_owner.h"
#include "engine/files/data/data_header.h"
#include "engine/files/data/data_sort.h"
#include "engine/files/data/record_image.h"
#include "engine/files/cache/lock_bytes.h"
#include "engine/files/cache/object_cache.h"
#include "engine/files/data/record.h"
#include "engine/library/values/fielddesc.h"
#include "engine/library/files/file_handler.h"

namespace kelpar {

// Local date and time as a day count from 30 December 1899 with the time of
// day as fraction.
double LocalDateTimeNow();
// Day 1 is 1 January of year 1: the header's WriteStamp is the date-time less this.
inline constexpr double kWriteStampBase = 693594.0;

class TDataFile : public TFileHandler, private TObjectCacheOwner<TRecord> {
public:
    // The owner gives the settings, the transaction mark and the error
    // context; without one the file stands alone (TStandaloneTableFileOwner).
    explicit TDataFile(TTableFileOwner* owner = nullptr);
    ~TDataFile() override;

    // Opens the file and reads the header and the descriptors; closes it
    // again when either is refused.
    void Open() override;
    // Drops the descriptors and the record cache (nothing written), then closes.
    void Close() override;

    // A new header and descriptor table, and the file created empty (or cut).
    // The header and descriptors stay in memory, marked modified, for the
    // table's next header and descriptor write.
    void CreateDataFile(int16_t language_id, uint16_t sort_id, int16_t user_major_version,
                        int16_t user_minor_version, bool encrypted, const std::string& password,
                        const std::string& description, uint16_t blob_block_size,
                        const std::vector<TFieldDesc>& fields);

    // Header.
    void ReadHeader();
    void WriteHeader(bool force, bool flush);
    // What the file's header holds (read now) of the last one WriteHeader
    // set out to write since ForgetWrittenRecords (or since the write undo
    // last forgot), after a flush failed: kOld when none was set out, or
    // the file holds the header from before the first of them; kNew when
    // it holds that last one; kNeither otherwise (a write that moved part
    // of it, a read that fails).
    enum class THeaderStands { kOld, kNew, kNeither };
    THeaderStands LastHeaderStands();
    // What the file holds (read now) of the records the write-backs since
    // ForgetWrittenRecords (or since the write undo last forgot) set out to
    // write, inside the slots the stored header counts (appended ones
    // beyond are cut by the repair). Each slot is judged by its image
    // before the first of those writes (as the write undo kept it) and the
    // last image set out for it: a record stands whose slot holds that
    // image, or, for a delete, whose slot no longer holds a live record;
    // one that holds the image from before does not. standing gets the
    // numbers of those that stand, ascending; in_place_left whether one
    // inside those slots does not. kNone also when nothing was to be
    // written; kUnknown when a slot holds neither image (part of a write,
    // a record made live last still deleted, a write that failed where the
    // image before is not known), too many records were to follow, or the
    // file could not be read.
    enum class TRecordsStand { kNone, kSome, kAll, kUnknown };
    TRecordsStand WrittenRecordsStand(std::vector<int32_t>& standing, bool& in_place_left);
    void ForgetWrittenRecords();
    void MarkChanged();
    // Re-reads the header; true, and the stored header adopted, when it
    // differs from the one this process last read or wrote (its change
    // count alone when that image is not known).
    bool HeaderChanged();
    // The stored form of the header as held (kDataHeaderSize bytes).
    void GetDataHeader(uint8_t* buffer) const;
    const TDataFileHeader& Header() const { return header_; }
    // Cuts the file behind the descriptors and resets the counters; the
    // cached records go (the table is held exclusively). With keep_tail the
    // header that counts no record is written at once and the records stay
    // behind it, a tail for the caller to cut (CutUnaccountedTail) once the
    // other files are emptied.
    void EmptyFile(bool keep_tail = false);
    // Descriptors.
    void ReadFieldDescs();
    void WriteFieldDescs();
    bool FieldDescsModified() const { return descs_modified_; }
    // The integrity check of a table's first opening. With tail_allowed the
    // file may hold more whole or partial records than the header accounts
    // for (what a write cut off before its header leaves).
    void VerifyHeader(bool tail_allowed = false);

    // The write mark: a byte past what the header accounts for, written
    // before anything else of a flush; the flush cuts it off again after
    // the header (an append overwrites it and the header then counts the
    // record). A tail found at opening says that a writer stopped part way.
    // Returns where the mark went, or -1 when the file already had a tail
    // (nothing written). With advance_counter the stored header is written
    // again first, its change counter advanced (nothing else of it changes),
    // so that a process keeping the table open notices a writer that died
    // before its first header and looks for the tail; the flush must then
    // end with this file's header, which advances the counter past it.
    // With commit (which asks advance_counter) that header carries the
    // commit mark (data_header.h), which the header the flush ends with
    // clears: a file cut off in between shows a commit cut off.
    int64_t WriteMark(bool advance_counter, bool commit = false);
    // Whether the header as the file holds it carries the commit mark.
    bool StoredCommitMark() const { return stored_fields_.CommitMark != 0; }
    // Writes 0 over the stored header's commit mark, that one byte alone (a
    // write that no failing disk leaves half done) and nothing else of the
    // file: a commit that failed and told its caller what stands is no
    // commit cut off. Best effort, under the table's write lock; false
    // where the disk refused the write.
    bool ClearStoredCommitMark() noexcept;
    // Cuts off the mark that WriteMark put at mark_at (-1: whatever tail the
    // file has). A mark the header now counts (records were appended over
    // it) needs no cut, and nothing asks the file its size.
    void CutMark(int64_t mark_at);
    // A mark one byte past the end that the header held in memory counts,
    // so that it stays a tail once that header is written; -1 (nothing
    // written) when the file already has a tail.
    int64_t WriteMarkPastEnd();
    // The file's size as the header accounts for it (header, descriptors,
    // NextRecordNo - 1 records), whether the file is longer, and cutting it
    // back to that size. With keep_mark one byte of the tail stays, a mark
    // that still calls for the repair should the process die before it
    // ends.
    int64_t AccountedSize() const;
    bool HasUnaccountedTail();
    void CutUnaccountedTail(bool keep_mark = false);
    // A remote table's header and descriptors as the server sent them
    // (already decoded and checked by the table); no file is behind them.
    void AdoptRemoteHeader(const TDataFileHeader& header, std::vector<TFieldDesc> descs);
    // A remote table's counters from a server reply.
    void SetRemoteCounters(int32_t physical_record_count, int32_t last_auto_inc, uint64_t stamp);
    void CheckVersion() const;

    int32_t GetChangeCount() const { return header_.ChangeCount; }
    uint16_t GetFieldCount() const { return header_.FieldCount; }
    int16_t GetBlobFieldCount() const { return header_.BlobFieldCount; }
    int32_t GetLastAutoInc() const { return header_.LastAutoInc; }
    uint16_t GetRecordSize() const { return header_.RecordSize; }
    int16_t GetLanguageId() const { return header_.LanguageId; }
    uint16_t GetSortId() const { return header_.SortId; }
    int16_t GetUserMajorVersion() const { return header_.UserMajorVersion; }
    int16_t GetUserMinorVersion() const { return header_.UserMinorVersion; }
    bool GetEncrypted() const { return header_.Encrypted != 0; }
    bool GetModified() const { return header_.Modified != 0; }
    uint16_t GetBlobBlockSize() const;
    int32_t GetPhysicalRecordCount() const { return header_.NextRecordNo - 1; }
    void SetLastAutoInc(int32_t value);
    int32_t NextAutoInc();
    int32_t NextBlobId();
    int32_t GetLastBlobId() const { return header_.LastBlobId; }
    void SetLastBlobId(int32_t value);
    std::string GetDescription() const;
    std::string GetPassword() const;
    void SetTableInfo(const std::string& password, const std::string& description, int32_t last_auto_inc,
                      int16_t user_major_version, int16_t user_minor_version);

    // Descriptor look-ups; false (output unchanged) when there is none.
    bool GetFieldDescByPosition(int position, TFieldDesc& desc) const;
    bool FindFieldDescByNumber(int16_t field_no, TFieldDesc& desc) const;
    bool FindFieldDescByName(const std::string& name, TFieldDesc& desc) const;
    // The 1-based position of the first descriptor of that name (case
    // ignored); 0 when there is none.
    uint16_t GetFieldNumber(const std::string& name) const;
    // Overwrites number, name, subtype, description, required flag and the
    // three value texts of the descriptor at position; type, sizes and
    // offset stay. A name over 30 characters is refused; the description
    // and value texts are cut to 50.
    void UpdateFieldDesc(int position, const TFieldDesc& desc);
    const std::vector<TFieldDesc>& FieldDescs() const { return descs_; }

    // Records. The pinned record n, from the cache or read with its
    // neighbours (up to the read-ahead count, or as far as the cursor's
    // visible run reaches). False, and no record, when the change check run
    // on a miss found the table changed: the caller starts again. The cursor
    // may be nil (no change check, no visible run). A number outside
    // 1..NextRecordNo - 1 is a corrupt-file error: fetching never appends.
    [[nodiscard]] bool GetRecord(TRecordCursor* cursor, int32_t n, bool read_ahead, bool use_cursor_run,
                                 bool forward, TRecord*& record) {
        // A hit is served here, without building what a miss needs.
        record = cache_.FetchCached(0, n);
        return record != nullptr || FetchMissing(cursor, n, read_ahead, use_cursor_run, forward, record);
    }
    void ReleaseRecord(TRecord* record) { cache_.Release(record); }
    // A walk's hint that it will fetch record n a few steps on (the cache's
    // PrefetchEntry, or with object its PrefetchObject); changes nothing.
    void PrefetchRecord(int32_t n, bool object) const {
        if (object) {
            cache_.PrefetchObject(0, n);
        } else {
            cache_.PrefetchEntry(0, n);
        }
    }
    // A pinned record for a new row: the head of the deleted chain, or a new
    // record at the end of the file. False, and no record, as for GetRecord.
    [[nodiscard]] bool AllocateRecord(TRecordCursor* cursor, TRecord*& record);
    // Whether an append may take head, the record at the head of the deleted
    // chain: a deleted record whose link stays inside the file and is not
    // the record itself. A chain that loops shows here once an append took
    // one of its slots again (a live head).
    bool ChainHeadSound(const TRecord& head) const;
    // Marks the record deleted and makes it the head of the deleted chain.
    void FreeRecord(TRecord* record);
    int32_t GetFirstFree();
    // KELPAR_TABLEFULL when a new record at the end of the file would pass
    // the record limit or the end below the lock bytes: an append asks
    // before it changes anything.
    void CheckAppendRoom() const;
    // The most records the file may hold; tests lower it to reach a full
    // table (0 restores kMaxRecordCount).
    void SetRecordLimit(int32_t limit) { record_limit_ = limit > 0 ? limit : kMaxRecordCount; }
    void SetFirstFree(int32_t n);
    // Writes the modified, unpinned records in runs; true when any was written.
    bool WriteDirtyRecords(bool flush);
    void DropCache();
    void TrimCache();
    std::unique_ptr<TRecord> NewRecordObject();
    void FreeRecordObject(std::unique_ptr<TRecord>& record);
    // A table that no other process can change may cache more records than
    // the shared rules allow: up to this many bytes of cached records, each
    // counted by its footprint (kPrivateTableRecordBudget); 0, the default,
    // keeps the shared rules.
    // Set by the table; it holds across Open and Close.
    void SetCacheBudget(int64_t bytes);
    // Records of record_size bytes that a budget of bytes holds, each
    // counted by what a cached record really takes (TRecord::Footprint).
    static int32_t BudgetRecords(int64_t bytes, uint16_t record_size);
    int64_t CacheBudget() const { return cache_budget_; }

    // Lock bytes of the file (lock_bytes.h): record n's byte, and the write
    // byte that the table's write and transaction locks hold, and the repair
    // byte that a repair holds while it runs.
    bool LockRecord(int32_t n) { return locks_.LockRecord(n); }
    bool UnlockRecord(int32_t n) { return locks_.UnlockRecord(n); }
    std::vector<int32_t> UnlockRecords(const std::vector<int32_t>& record_nos) { return locks_.UnlockRecords(record_nos); }
    bool LockRecordRegion(int32_t first, int32_t last, const std::function<bool(int32_t)>& own) {
        return locks_.LockRecordRegion(first, last, own);
    }
    bool UnlockRecordRegion(int32_t first, int32_t last, const std::vector<int32_t>& keep) {
        return locks_.UnlockRecordRegion(first, last, keep);
    }
    bool LockWrite() { return locks_.LockWrite(); }
    bool UnlockWrite() { return locks_.UnlockWrite(); }
    bool LockRepair() { return locks_.LockRepair(); }
    bool UnlockRepair() { return locks_.UnlockRepair(); }
    bool RepairHeld() { return locks_.RepairHeld(); }

    // Cache state, for the table's statistics and for checks.
    const TObjectCache<TRecord>& RecordCache() const { return cache_; }
    int32_t ReadAheadCount() const { return opened_layout_ ? cache_.ReadAheadCount() : 0; }

    // Replaces the clock of WriteStamp (nullptr: the local clock).
    void SetDateTimeSource(double (*source)()) { date_time_source_ = source; }

    // Where the records begin: 127 + 768 x F.
    int64_t DataStart() const;

    // Writes the live records in the order of the key fields, renumbered
    // from 1; with Distinct or Grouping the runs of equal keys shrink to one
    // row each. Deleted slots are left out: the file ends behind the last
    // record written and its deleted chain is empty. The table is held
    // exclusively and has no index but the internal one. Without staged the
    // file is rewritten in place (on failure it may be partly rewritten);
    // with it, the file is only read and staged (created empty) gets the
    // whole sorted file, header and descriptors included, for
    // ApplyStagedImage. Afterwards the cache is empty, and the temporary run
    // files are gone, also on failure.
    void SortRecords(TDataSortHost& host, const std::vector<TFieldDesc>& keys, const TSortOptions& options,
                     TFileHandler* staged = nullptr);
    // Copies a sorted file staged by SortRecords over this one and syncs
    // it. Its first write is a byte past this file's end and its last cuts
    // the file one byte behind what the staged header accounts for, so that
    // from the first write on the file has a tail that calls for the repair
    // (the internal index is rebuilt from the records): a copy cut off at
    // any write is run again from the staged file, whole. A staged file
    // whose size, header or layout does not fit this file is refused
    // (KELPAR_HEADERCORRUPT) before anything is written. Afterwards the
    // header is read again and the cache is empty.
    void ApplyStagedImage(const std::string& staged_name);
    // Whether the last SortRecords in place wrote to the file (a failure
    // before that left it as it was).
    bool SortWroteInPlace() const { return sort_wrote_in_place_; }

private:
    friend class TDataFileSorter;

    // TObjectCacheOwner<TRecord>
    std::unique_ptr<TRecord> CreateObject() override;
    size_t ReadImages(int32_t first, int32_t count, uint8_t* buffer) override;
    bool ReadSpan(int32_t first, int32_t count, uint8_t* buffer) override;
    void StoreImage(TRecord& record, uint8_t* image) override;
    void WriteImages(int32_t first, int32_t count, const uint8_t* buffer, bool flush) override;
    void BeforeWriteRuns(const std::vector<std::pair<int32_t, int32_t>>& runs) override;
    bool WriteBack() override;
    bool HoldsTransactionLock() override;
    [[noreturn]] void RaiseCorrupt() override;

    [[noreturn]] void Raise(uint16_t code, const std::string& field = {}) const;
    int64_t RecordPosition(int32_t n) const;
    bool FetchMissing(TRecordCursor* cursor, int32_t n, bool read_ahead, bool use_cursor_run, bool forward,
                      TRecord*& record);
    int32_t RunLength(TRecordCursor* cursor, int32_t n, bool read_ahead, bool use_cursor_run, bool forward);
    bool AppendRecord(TRecord*& record);
    // The flag bytes' places of the run's records that are written deleted
    // first and made live after (see WriteImages).
    // Notes every taken slot across a page boundary in taken_written_.
    std::vector<int64_t> SlotsMadeLiveLast(int32_t first, int32_t count, const uint8_t* buffer,
                                           const std::vector<TRecord*>& taken);
    bool SlotCrossesPage(int32_t n) const;
    // Whether a stored image (scrambled in an encrypted table) is live.
    bool ImageLive(const uint8_t* image) const;
    // TFileHandler: the flags of taken slots whose old image goes back live.
    std::vector<int64_t> BytesPutBackLast(int64_t offset, const uint8_t* bytes, int64_t count) const override;
    // The flag places of the taken slots across a page boundary written since
    // ForgetWrittenRecords.
    std::set<int64_t> taken_written_;
    // Reads or writes bytes at a position under the file object's lock.
    int64_t ReadAt(int64_t position, uint8_t* buffer, int64_t count, bool allow_short);
    // The header bytes as last read from or written to the file; good while
    // no other write began at offset 0 (StartWrites).
    void KeepStoredHeader(const uint8_t* bytes);
    // Writes the stored header again with only its change counter advanced.
    void AdvanceStoredCounter(bool commit, bool tail);
    std::array<uint8_t, kDataHeaderSize> stored_header_{};
    // Since ForgetWrittenRecords: the last header WriteHeader set out to
    // write, and the one the file held before the first (when known).
    std::array<uint8_t, kDataHeaderSize> attempted_header_{};
    std::array<uint8_t, kDataHeaderSize> header_before_{};
    bool header_attempted_ = false;
    bool header_before_known_ = false;
    // What is followed belongs to the write undo's period (its Generation):
    // a new one starts afresh.
    void FollowUndoPeriod();
    uint64_t undo_generation_ = 0;
    // For WrittenRecordsStand, since ForgetWrittenRecords: each record the
    // write-backs set out to write, with hashes of the image its slot held
    // before (when the write undo kept it) and of the last image a write
    // set out to put there since it was last to be written (a spanned
    // write's unchanged records are not followed).
    struct TSlotImage {
        size_t Hash = 0;
        bool Deleted = false;
    };
    struct TSlotWrite {
        std::optional<TSlotImage> Before;
        std::optional<TSlotImage> After;
        // A write was set out to the slot (After may have been reset since).
        bool Written = false;
    };
    TSlotImage ImageOf(const uint8_t* image) const;
    void NoteRecordsAhead(const std::vector<std::pair<int32_t, int32_t>>& runs);
    void NoteRecordWrite(int64_t at, const uint8_t* bytes, int64_t count);
    std::map<int32_t, TSlotWrite> slot_writes_;
    bool record_writes_overflowed_ = false;
    // Where the write that asks for the write mark goes (-1: unknown).
    int64_t first_write_at_ = -1;
    uint32_t stored_header_stamp_ = 0;
    bool stored_header_known_ = false;
    void WriteAt(int64_t position, const uint8_t* buffer, int64_t count);
    // Adopts a decoded header; a stored header whose layout differs from the
    // open file's is refused.
    void AdoptHeader(const uint8_t* bytes, bool keep_modified);
    // Makes the file hold every record the header counts, so that no header
    // is written over records it does not hold.
    void StoreFreshSlots();

    TTableFileOwner* owner_;
    TStandaloneTableFileOwner standalone_owner_;
    TDataFileHeader header_;
    // The header as the file holds it (last read, adopted or written).
    TDataFileHeader stored_fields_;
    // The counter that WriteMark advanced the stored header to, until this
    // file's next header: the file's own, not another writer's change.
    std::optional<int32_t> mark_count_;
    std::vector<TFieldDesc> descs_;
    bool descs_modified_ = false;
    // Header, descriptors and record size are fixed while open.
    bool opened_layout_ = false;
    std::vector<uint8_t> io_buffer_;
    TObjectCache<TRecord> cache_;
    int64_t cache_budget_ = 0;
    // Appended records not yet on the file, and those of the run being
    // written; the run's records whose slot an append took (TRecord::IsTaken).
    std::vector<int32_t> fresh_slots_;
    std::vector<TRecord*> storing_fresh_;
    std::vector<TRecord*> storing_taken_;
    double (*date_time_source_)() = nullptr;
    TLockBytes locks_{static_cast<TFileHandler&>(*this)};
    int32_t record_limit_ = kMaxRecordCount;
    bool sort_wrote_in_place_ = false;
};

}  // namespace kelpar
