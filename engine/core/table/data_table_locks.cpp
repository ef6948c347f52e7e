// The shared table's locks and change detection. Every lock goes through the
// lock bytes of its file (lock_bytes.h), which lock the registry's one file
// object per file: open-file-description locks between processes and the
// in-process range table between the sessions of one process. The write,
// exclusive and shared locks retry inside the lock bytes; a record lock is
// one attempt there and is retried here with the session's settings.
#include <algorithm>
#include <vector>

#include "engine/core/session/data_session.h"
#include "engine/core/table/data_table.h"
#include "engine/library/base/errors.h"

namespace kelpar {

namespace {

// What a repair gets through at least while a lock waits one round of its
// retries (about 25 s): 64 MiB of the table's files, 2.6 MiB a second.
constexpr int64_t kRepairBytesPerLockWait = int64_t{64} << 20;

// Reads the four counter bytes at the start of a header as stored. Every
// header keeps its change counter there; scrambling is by position only, so
// equal stored bytes mean an equal counter.
std::array<uint8_t, 4> StoredCounter(TFileHandler& file) {
    std::array<uint8_t, 4> bytes{};
    TFileObjectLock guard(file);
    file.Seek(kSeekFromStart, 0);
    file.Read(bytes.data(), static_cast<int32_t>(bytes.size()));
    return bytes;
}

}  // namespace

// ---- Change detection ----

// Each check reads only the counter bytes while they match those last seen,
// and the whole header (adopting it when its counter moved) otherwise.
bool TDataTable::DataHeaderChanged() {
    const auto stored = StoredCounter(data_file_);
    if (counters_known_ && stored == data_counter_) return false;
    data_counter_ = stored;
    return data_file_.HeaderChanged();
}

bool TDataTable::IndexHeaderChanged() {
    const auto stored = StoredCounter(index_file_);
    if (counters_known_ && stored == index_counter_) return false;
    index_counter_ = stored;
    return index_file_.HeaderChanged();
}

bool TDataTable::BlobHeaderChanged() {
    const auto stored = StoredCounter(blob_file_);
    if (counters_known_ && stored == blob_counter_) return false;
    blob_counter_ = stored;
    return blob_file_.HeaderChanged();
}

void TDataTable::RememberCounters() {
    data_counter_ = StoredCounter(data_file_);
    index_counter_ = StoredCounter(index_file_);
    if (BlobFileInUse()) blob_counter_ = StoredCounter(blob_file_);
    counters_known_ = true;
}

bool TDataTable::RefreshIfChanged() {
    if (IsRemote() || !is_open_) return false;
    const bool changed = RefreshChangedParts();
    // A flush writes its mark and cuts it off again only while it holds the
    // write byte and the index (and BLOB) ranges, so a tail seen under any
    // lock is a writer that died part way. The mark advances the data
    // header's counter before anything else is written, so only a change
    // is worth the look and an unchanged read or write pays nothing (a
    // writer killed between the mark and the counter wrote nothing more:
    // the next flush writes over its mark and cuts it off).
    if (changed && NeedsRepair()) cut_write_seen_ = true;
    return changed;
}

bool TDataTable::RefreshChangedParts() {
    bool changed = false;
    if (!counters_known_) {
        // The first check after opening compares whole headers.
        const bool index = index_file_.HeaderChanged();
        const bool data = data_file_.HeaderChanged();
        if (index) {
            index_file_.DiscardPages(true);
            data_file_.DropCache();
            changed = true;
        } else if (data) {
            data_file_.DropCache();
            changed = true;
        }
        if (BlobFileInUse() && blob_file_.HeaderChanged()) {
            blob_file_.DiscardBlocks();
            changed = true;
        }
        RememberCounters();
        return changed;
    }
    if (IndexHeaderChanged()) {
        // Index pages may point at records the cache holds stale.
        index_file_.DiscardPages(true);
        data_file_.ReadHeader();
        data_counter_ = StoredCounter(data_file_);
        data_file_.DropCache();
        changed = true;
    } else if (DataHeaderChanged()) {
        data_file_.DropCache();
        changed = true;
    }
    if (BlobFileInUse() && BlobHeaderChanged()) {
        blob_file_.DiscardBlocks();
        changed = true;
    }
    return changed;
}

// ---- Read locks ----

void TDataTable::LockReadParts(uint16_t& index_slot, uint16_t& blob_slot) {
    if (!index_file_.LockShared(index_slot)) {
        index_slot = 0;
        RaiseTableError(KELPAR_LOCKTIMEOUT);
    }
    if (BlobFileInUse() && !blob_file_.LockShared(blob_slot)) {
        // Nothing may stay held that would block every writer.
        index_file_.UnlockShared(index_slot);
        index_slot = blob_slot = 0;
        RaiseTableError(KELPAR_LOCKTIMEOUT);
    }
}

void TDataTable::UnlockReadParts(uint16_t& index_slot, uint16_t& blob_slot) {
    if (blob_slot != 0) {
        if (!blob_file_.UnlockShared(blob_slot)) RaiseTableError(KELPAR_UNLOCKFAILED);
        blob_slot = 0;
    }
    if (!index_file_.UnlockShared(index_slot)) RaiseTableError(KELPAR_UNLOCKFAILED);
    index_slot = 0;
}

// Another process that repairs the table holds its write lock for as long
// as reading the files through takes, far longer than any flush, and holds
// the data file's repair byte meanwhile (lock_bytes.h). A lock that times
// out while that byte is held is waited for again, a round of the lock's own
// retries at a time, for as many rounds as a repair of files this size may
// take at a slow disk's pace, and then refused with an error that says why.
// A live writer's flush shows the same tail in the data file but never
// holds the byte: a lock that times out behind it, or behind anything else,
// is the plain time-out. Every lock of every process waits the same: a
// reader is told what an opener is told.
template <class TLock>
void TDataTable::LockPastRepair(TLock&& lock) {
    int64_t rounds = 0;
    for (int64_t round = 1;; ++round) {
        try {
            lock();
            return;
        } catch (const EKELPAREngineError& error) {
            if (error.ErrorCode != KELPAR_LOCKTIMEOUT || !RepairRunsElsewhere()) throw;
            if (rounds == 0) {
                int64_t bytes = data_file_.GetSize() + index_file_.GetSize();
                if (BlobFileInUse()) bytes += blob_file_.GetSize();
                rounds = 2 + bytes / kRepairBytesPerLockWait;
            }
            if (round >= rounds) {
                RaiseEngineError(KELPAR_LOCKED, {}, {}, GetDatabaseName(), name_, {}, {}, kRepairInProgress);
            }
        }
    }
}

bool TDataTable::RepairRunsElsewhere() {
    // A repair keeps the first byte of the tail as its own mark throughout.
    if (IsRemote() || in_memory_ || temporary_ || !data_file_.Opened || !data_file_.HasUnaccountedTail()) {
        return false;
    }
    return data_file_.RepairHeld();
}

// Closed by the engine's stop: its files are gone, so a lock would only
// wait out its retries before failing.
void TDataTable::RefuseIfStopped() const {
    if (stopped_) {
        RaiseEngineError(KELPAR_NOTINITIALIZED, {}, {}, GetDatabaseName(), name_, {}, {}, kStoppedWithTableOpen);
    }
}

bool TDataTable::LockForRead() {
    RefuseIfStopped();
    if (read_lock_a_ || read_lock_b_ || write_locked_ || transaction_locked_ || SkipsTableLocks() || IsRemote()) {
        return false;
    }
    LockPastRepair([this] { LockReadParts(index_slot_a_, blob_slot_a_); });
    read_lock_a_ = true;
    return RefreshIfChanged();
}

void TDataTable::UnlockForRead() {
    if (!read_lock_a_ || SkipsTableLocks() || IsRemote()) return;
    UnlockReadParts(index_slot_a_, blob_slot_a_);
    read_lock_a_ = false;
}

bool TDataTable::LockForChangeCheck() {
    RefuseIfStopped();
    if (read_lock_a_ || read_lock_b_ || write_locked_ || transaction_locked_ || SkipsTableLocks() || IsRemote()) {
        return false;
    }
    LockPastRepair([this] { LockReadParts(index_slot_b_, blob_slot_b_); });
    read_lock_b_ = true;
    return RefreshIfChanged();
}

void TDataTable::UnlockForChangeCheck() {
    if (!read_lock_b_ || SkipsTableLocks() || IsRemote()) return;
    UnlockReadParts(index_slot_b_, blob_slot_b_);
    read_lock_b_ = false;
}

// ---- Write lock ----

bool TDataTable::LockForWrite() {
    // Every change starts here: a table that refuses writes says so before
    // the change reads what its files may no longer agree on.
    if (writes_refused_) RaiseWritesRefused();
    RefuseIfStopped();
    if (write_locked_ || SkipsTableLocks() || IsRemote()) return false;
    bool refreshed = false;
    LockPastRepair([&] { refreshed = LockWriteParts(); });
    return refreshed;
}

bool TDataTable::LockWriteParts() {
    // The transaction lock already holds the data file's write byte.
    const bool data_part = !transaction_locked_;
    if (data_part && !data_file_.LockWrite()) RaiseTableError(KELPAR_LOCKTIMEOUT);
    if (!index_file_.LockExclusive()) {
        if (data_part) data_file_.UnlockWrite();
        RaiseTableError(KELPAR_LOCKTIMEOUT);
    }
    if (BlobFileInUse() && !blob_file_.LockExclusive()) {
        index_file_.UnlockExclusive();
        if (data_part) data_file_.UnlockWrite();
        RaiseTableError(KELPAR_LOCKTIMEOUT);
    }
    write_locked_ = true;
    // Another writer may have cleared the write mark since this table last
    // wrote: the next content write sets it again.
    write_marked_ = false;
    return transaction_locked_ ? false : RefreshIfChanged();
}

void TDataTable::UnlockForWrite() {
    if (!write_locked_ || SkipsTableLocks() || IsRemote()) return;
    // Every part is given back even when one refuses.
    bool released = true;
    if (BlobFileInUse()) released = blob_file_.UnlockExclusive() && released;
    released = index_file_.UnlockExclusive() && released;
    if (!transaction_locked_) released = data_file_.UnlockWrite() && released;
    if (!released) RaiseTableError(KELPAR_LOCKTIMEOUT);
    write_locked_ = false;
}

// ---- Transaction lock ----

void TDataTable::AcquireTransactionLock() {
    if (transaction_locked_ || files_read_only_) return;
    // The change check's shared byte, kept from a read, goes first: a writer
    // holding the write byte waits for the index range, and would wait for
    // that byte while this waits for the write byte, both until they time
    // out. The write byte comes before the index, as for every writer.
    if (read_lock_b_) UnlockForChangeCheck();
    if (!IsRemote()) {
        LockPastRepair([this] {
            if (!data_file_.LockWrite()) RaiseTableError(KELPAR_LOCKTIMEOUT);
        });
    }
    transaction_locked_ = true;
    transaction_record_locks_ = 0;
    next_region_try_ = kRecordRegionThreshold + 1;
    if (!IsRemote() && !exclusive_) RefreshIfChanged();
}

void TDataTable::ReleaseTransactionLock() {
    if (!transaction_locked_ || files_read_only_) return;
    if (!IsRemote() && !data_file_.UnlockWrite()) RaiseTableError(KELPAR_LOCKTIMEOUT);
    transaction_locked_ = false;
    if (!exclusive_) UnlockAllRecords(true);
}

// ---- Record locks ----

void TDataTable::MarkRecordLocked(int32_t record_no) {
    SizeBitmaps();
    locked_records_->SetBit(record_no);
    deferred_unlocks_->ClearBit(record_no);
}

void TDataTable::ClearRecordLocked(int32_t record_no) { locked_records_->ClearBit(record_no); }
bool TDataTable::IsRecordLocked(int32_t record_no) { return locked_records_->GetBit(record_no); }
void TDataTable::SetRecordMark(int32_t record_no) {
    SizeBitmaps();
    marked_records_->SetBit(record_no);
}
void TDataTable::ClearRecordMark(int32_t record_no) { marked_records_->ClearBit(record_no); }
bool TDataTable::IsRecordMarked(int32_t record_no) { return marked_records_->GetBit(record_no); }
bool TDataTable::IsRecordUnlockDeferred(int32_t record_no) { return deferred_unlocks_->GetBit(record_no); }

bool TDataTable::LockRecord(int32_t record_no) {
    RefuseIfStopped();
    if ((exclusive_ && !transaction_locked_) || files_read_only_) return false;
    if (record_no <= 0 || record_no > kMaxLockedRecordNo) RaiseTableError(KELPAR_RECLOCKFAILED);
    SizeBitmaps();
    // Locked earlier in this transaction: it stays locked (a pending unlock too).
    if (transaction_locked_ && IsRecordLocked(record_no)) return false;
    if (IsRemote()) {
        MarkRecordLocked(record_no);
        return false;
    }
    const TDataSession& session = Session();
    // Inside the record region this table holds, nobody else can hold the
    // record: its byte is held already.
    const bool in_region = InRecordRegion(record_no);
    if (!in_region) {
        // The record byte first, with the session's retries: its waits hold
        // no table lock, so readers of other processes are never held up by
        // them.
        if (!RetryLock([&] { return data_file_.LockRecord(record_no); }, session.LockRetryCount(),
                       session.LockWaitTime())) {
            RaiseTableError(KELPAR_RECLOCKFAILED);
        }
    }
    MarkRecordLocked(record_no);
    if (transaction_locked_ && !in_region) {
        ++transaction_record_locks_;
        TakeRecordRegion();
    }
    // Then the change check (lock B, left held for the cursor to release),
    // unless strict detection already ran it or another table lock is held.
    if (exclusive_ || session.StrictChangeDetection() || read_lock_a_ || read_lock_b_ || write_locked_ ||
        transaction_locked_) {
        return false;
    }
    try {
        return LockForChangeCheck();
    } catch (...) {
        if (!in_region) data_file_.UnlockRecord(record_no);
        ClearRecordLocked(record_no);
        throw;
    }
}

// Many scattered record bytes cost every later lock and unlock a walk of the
// system's whole list of locks. One range over all of them costs nothing per
// record. It keeps every other process from locking a record meanwhile,
// which changes little: they could not write the table before the
// transaction ends anyway (the transaction lock holds the write byte).
void TDataTable::TakeRecordRegion() {
    if (region_last_ != 0 || transaction_record_locks_ < next_region_try_) return;
    // A refused region is tried again only after as many locks again.
    next_region_try_ = transaction_record_locks_ * 2;
    const auto own = [this](int32_t n) { return locked_records_->GetBit(n); };
    if (data_file_.LockRecordRegion(1, kMaxLockedRecordNo, own)) {
        region_first_ = 1;
        region_last_ = kMaxLockedRecordNo;
        return;
    }
    // Somebody holds a record somewhere: at least the records between this
    // table's lowest and highest, when nobody holds one there.
    int32_t first = 0;
    int32_t last = locked_records_->BitCount() + 1;
    int32_t passed = 0;
    if (!locked_records_->SkipForward(first, 1, passed) || !locked_records_->SkipBackward(last, 1, passed)) return;
    if (first < last && data_file_.LockRecordRegion(first, last, own)) {
        region_first_ = first;
        region_last_ = last;
    }
}

void TDataTable::UnlockRecord(int32_t record_no) {
    if ((exclusive_ && !transaction_locked_) || files_read_only_) return;
    if (record_no <= 0) RaiseTableError(KELPAR_UNLOCKFAILED);
    if (transaction_locked_) {
        SizeBitmaps();
        deferred_unlocks_->SetBit(record_no);
        return;
    }
    if (IsRecordLocked(record_no) && (IsRemote() || data_file_.UnlockRecord(record_no))) {
        ClearRecordLocked(record_no);
        return;
    }
    RaiseTableError(KELPAR_UNLOCKFAILED);
}

std::vector<int32_t> TDataTable::HeldRecords(bool only_deferred) const {
    std::vector<int32_t> held;
    // From set bit to set bit: the cost is the locks held, not the table's size.
    int32_t n = 0;
    int32_t passed = 0;
    while (locked_records_->SkipForward(n, 1, passed)) {
        if (!only_deferred || deferred_unlocks_->GetBit(n)) held.push_back(n);
    }
    return held;
}

void TDataTable::UnlockAllRecords(bool only_deferred) {
    const std::vector<int32_t> going = HeldRecords(only_deferred);
    // Where a single unlock would skip or be deferred again, only the
    // pending unlocks are dropped.
    if ((exclusive_ && !transaction_locked_) || files_read_only_ || transaction_locked_) {
        for (const int32_t n : going) deferred_unlocks_->ClearBit(n);
        return;
    }
    transaction_record_locks_ = 0;
    next_region_try_ = kRecordRegionThreshold + 1;
    std::vector<int32_t> singles;
    std::vector<int32_t> left;
    if (IsRemote()) {
        // The server holds the real locks.
    } else if (region_last_ != 0) {
        // The region goes but for the held records that stay, which are
        // never free meanwhile; records outside it go one by one.
        std::vector<int32_t> keep;
        for (const int32_t n : HeldRecords(false)) {
            const bool goes = std::binary_search(going.begin(), going.end(), n);
            if (InRecordRegion(n) && !goes) keep.push_back(n);
            if (!InRecordRegion(n) && goes) singles.push_back(n);
        }
        if (!data_file_.UnlockRecordRegion(region_first_, region_last_, keep)) RaiseTableError(KELPAR_UNLOCKFAILED);
        region_first_ = region_last_ = 0;
    } else {
        singles = going;
    }
    if (!singles.empty()) left = data_file_.UnlockRecords(singles);
    for (const int32_t n : going) {
        if (std::binary_search(left.begin(), left.end(), n)) continue;
        ClearRecordLocked(n);
        deferred_unlocks_->ClearBit(n);
    }
    if (!left.empty()) RaiseTableError(KELPAR_UNLOCKFAILED);
}

}  // namespace kelpar
