// The shared table's part in transactions, and the writing and dropping of
// its buffers. Nothing in the table files writes on its own: these decide
// when records, pages, blocks and headers go to the files.
#include <algorithm>
#include <exception>
#include <utility>

#include "engine/library/base/errors.h"
#include "engine/library/base/scoped_value.h"

#include "engine/core/table/data_table.h"

namespace kelpar {

void TDataTable::StartTransaction() {
    if (read_only_ || in_transaction_) return;
    if (!IsRemote() && exclusive_) FlushBuffers(false, false, false, false, false);
    in_transaction_ = true;
    transaction_locked_ = false;
    try {
        AcquireTransactionLock();
    } catch (...) {
        in_transaction_ = false;
        throw;
    }
}

void TDataTable::Rollback() {
    if (read_only_ || !in_transaction_) return;
    in_transaction_ = false;
    std::exception_ptr failure;
    if (!IsRemote()) {
        try {
            DiscardBuffers(true, true);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The lock goes even when the headers could not be read again.
    ReleaseTransactionLock();
    if (failure) std::rethrow_exception(failure);
}

void TDataTable::Commit(bool final, bool flush) {
    if (read_only_ || !in_transaction_) return;
    if (final) {
        in_transaction_ = false;
        failed_flush_stands_.clear();
        if (IsRemote()) {
            ReleaseTransactionLock();
            return;
        }
        try {
            LockForWrite();
            try {
                // The writes that failed are taken back: the files hold the
                // table as it was before the transaction.
                WriteCommit(true, flush);
            } catch (...) {
                UnlockForWrite();
                throw;
            }
            UnlockForWrite();
        } catch (...) {
            // The transaction is over either way: what was not written is
            // dropped, the headers are read again, and the lock goes, so
            // that the table is left as the files hold it.
            try {
                DiscardBuffers(true, true);
            } catch (...) {
            }
            try {
                ReleaseTransactionLock();
            } catch (...) {
            }
            RethrowAsEngineError(GetDatabaseName(), name_);
        }
        ReleaseTransactionLock();
        return;
    }
    if (IsRemote()) {
        in_transaction_ = false;
        transaction_locked_ = false;
        try {
            UnlockAllRecords(true);
        } catch (...) {
            in_transaction_ = transaction_locked_ = true;
            throw;
        }
        in_transaction_ = transaction_locked_ = true;
        return;
    }
    LockForWrite();
    std::exception_ptr failure;
    in_transaction_ = false;
    try {
        WriteCommit(false, flush);
        transaction_locked_ = false;
        UnlockAllRecords(true);
    } catch (...) {
        failure = std::current_exception();
    }
    transaction_locked_ = true;
    in_transaction_ = true;
    UnlockForWrite();
    if (failure) std::rethrow_exception(failure);
}

void TDataTable::WriteCommit(bool trim, bool flush) {
    const TScopedValue<bool> committing(committing_, true);
    WriteBuffers(trim, false, false, false, flush, false);
}

void TDataTable::FlushBuffers(bool trim, bool force_data_header, bool force_index_header, bool force_blob_header,
                              bool os_flush) {
    WriteBuffers(trim, force_data_header, force_index_header, force_blob_header, os_flush, exclusive_);
}

void TDataTable::WriteBuffers(bool trim, bool force_data_header, bool force_index_header, bool force_blob_header,
                              bool os_flush, bool keep_on_failure, bool keep_out_of_memory) {
    if (read_only_ || IsRemote()) return;
    if (in_transaction_) {
        MarkChangedInTransaction(force_data_header, force_index_header, force_blob_header);
        return;
    }
    // Each file whole in turn, BLOB file first and the data header last:
    // blocks exist before a record refers to them, records before the data
    // header counts them. The first content written sets the write mark (a
    // byte past the data file's accounted end) and it is cut off after the
    // data header, so a process killed part way leaves a data file longer
    // than its header for the next opening to repair.
    const bool blob = BlobFileInUse();
    try {
        if (writes_refused_) RaiseWritesRefused();
        if (blob) {
            blob_file_.FlushBlocks(os_flush);
            blob_file_.WriteHeader(force_blob_header, os_flush);
        }
        if (data_file_.Opened) {
            data_file_.WriteDirtyRecords(os_flush);
            if (data_file_.FieldDescsModified()) data_file_.WriteFieldDescs();
        }
        if (index_file_.Opened) {
            index_file_.FlushPages(os_flush);
            index_file_.WriteHeader(force_index_header, os_flush);
        }
        if (data_file_.Opened) {
            // The records written no longer point to the replaced chains:
            // only after the data header may their blocks become free. That
            // needs a mark that outlasts the header, one byte past the end
            // it is about to count: a cut between the header and the freed
            // blocks then leaves a tail, and the repair that the tail calls
            // for puts blocks on no chain back on the free list. The mark
            // leaves the counter alone: the header tells the other processes.
            const bool frees = blob && !replaced_chains_.empty();
            // Nothing of an in-memory table outlives a cut-off process.
            if (frees && WriteSafety() && !in_memory_) {
                mark_at_ = data_file_.WriteMarkPastEnd();
                write_marked_ = true;
            }
            data_file_.WriteHeader(force_data_header || mark_advanced_, os_flush);
            mark_advanced_ = false;
            if (frees) {
                // Put back first if this flush fails from here: the blocks
                // freed belong to the records as they were before it.
                write_undo_.MarkLaterWrites(true);
                FreeReplacedChains();
                blob_file_.FlushBlocks(os_flush);
                write_undo_.MarkLaterWrites(false);
                blob_file_.WriteHeader(false, os_flush);
            }
            if (write_marked_) data_file_.CutMark(mark_at_);
            write_marked_ = false;
            mark_at_ = -1;
        }
    } catch (...) {
        write_undo_.MarkLaterWrites(false);
        const bool commit_marked = std::exchange(commit_marked_, false);
        // Writes kept for the next flush keep the write mark with them.
        if (keep_on_failure || (keep_out_of_memory && IsOutOfMemory(std::current_exception()))) {
            RethrowAsEngineError(GetDatabaseName(), name_);
        }
        const bool notes_overwritten = committing_ && blob && write_undo_.Overwrote(blob_file_);
        TakeBackWrites();
        // Where the writes could not be taken back, the caller learns what
        // of the change stands: it must not make that again, nor undo it as
        // unsaved.
        std::string stands;
        if (writes_refused_ && data_file_.Opened) {
            try {
                stands = WhatStands(notes_overwritten);
            } catch (...) {
                stands = kPartMayBeSaved;
            }
        }
        if (data_file_.Opened) data_file_.ForgetWrittenRecords();
        failed_flush_stands_ = stands;
        // The commit's mark tells a repair of a commit cut off with nobody
        // told what of it stands; this caller is told now, so the mark the
        // files were left with (the mark's own header, or a final header
        // torn before it) goes. Files put back hold the header from before
        // the commit. Where the disk refuses even this, the repair tells.
        if (commit_marked && writes_refused_ && data_file_.Opened) (void)data_file_.ClearStoredCommitMark();
        if (!stands.empty()) RaiseEngineError(KELPAR_WRITEERR, {}, {}, GetDatabaseName(), name_, {}, {}, stands);
        RethrowAsEngineError(GetDatabaseName(), name_);
    }
    commit_marked_ = false;
    // The files agree again: this is the state a later failure goes back to.
    write_undo_.Forget();
    if (data_file_.Opened) data_file_.ForgetWrittenRecords();
    if (trim) {
        if (data_file_.Opened) data_file_.TrimCache();
        if (index_file_.Opened) index_file_.TrimCache(true);
        if (blob) blob_file_.TrimCache();
    }
}

void TDataTable::FlushRepair(bool blob_header) {
    const TScopedValue<bool> outside_transaction(in_transaction_, false);
    WriteBuffers(false, true, true, blob_header, false, exclusive_);
}

void TDataTable::TakeBackWrites() noexcept {
    // The most a header that the failed flush may have left accounts for:
    // the one it was writing (the records it counts were written first)
    // or the old one (the file held what it counts).
    const int64_t accounted = data_file_.Opened ? std::max(write_undo_.OldSize(data_file_), data_file_.AccountedSize()) : -1;
    if (!write_undo_.Restore(data_file_.Opened ? &data_file_ : nullptr)) LeaveForRepair(accounted);
    // The data file is back at its old length, the write mark cut off with
    // it, or left to the repair with its tail.
    write_marked_ = false;
    mark_advanced_ = false;
    mark_at_ = -1;
    ++take_back_count_;
    try {
        DiscardBuffers(false, true);
    } catch (...) {
    }
}

void TDataTable::LeaveForRepair(int64_t accounted) noexcept {
    writes_refused_ = true;
    // Nor is a repair run here before the table is opened again.
    cut_write_seen_ = false;
    if (!data_file_.Opened || accounted < 0) return;
    // Usually the failed flush's mark or records are that tail already;
    // where nothing of them reached the file (its first write failed), a
    // size change, which a disk that fails writes may still make, adds it.
    try {
        TWriteUndoPause pause(data_file_);
        {
            TFileObjectLock lock(data_file_);
            const int64_t size = data_file_.Seek(kSeekFromEnd, 0);
            if (size < 0 || size > accounted) return;
            if (data_file_.Seek(kSeekFromStart, accounted + 1) != accounted + 1) return;
            data_file_.Write(nullptr, 0);
        }
        if (ForceBufferFlush()) data_file_.Flush();
    } catch (...) {
        // The refusal stands either way; the next opening finds what it finds.
    }
}

void TDataTable::RaiseWritesRefused() const {
    RaiseEngineError(KELPAR_WRITEERR, {}, {}, GetDatabaseName(), name_, {}, {},
                     "a write to the table failed and could not be taken back: close every cursor on it and open it "
                     "again, which repairs it, before writing to it again");
}

std::string TDataTable::WhatStands(bool notes_overwritten) {
    // The data header is the point after which a change stands: only what
    // follows it (freeing replaced chains, cutting the mark) failed.
    const TDataFile::THeaderStands header = data_file_.LastHeaderStands();
    if (header == TDataFile::THeaderStands::kNew) return kSavedButCleanUpFailed;
    // Before it, records changed in place stand once written (the repair
    // keeps what the data file holds); appended ones only once counted, by
    // the header the file holds, whichever that is.
    std::vector<int32_t> standing;
    bool in_place_left = false;
    const TDataFile::TRecordsStand stand = data_file_.WrittenRecordsStand(standing, in_place_left);
    if (stand == TDataFile::TRecordsStand::kAll) return kSavedButCleanUpFailed;
    // A header written in part holds some of what the change set in it.
    if (stand == TDataFile::TRecordsStand::kNone && header == TDataFile::THeaderStands::kNeither)
        return kPartMayBeSaved;
    // A record left as it was whose note was saved again in place (also
    // where the records were not written at all) has lost that note: which
    // records did is not known here.
    if (stand == TDataFile::TRecordsStand::kUnknown ||
        (notes_overwritten && (in_place_left || stand == TDataFile::TRecordsStand::kNone)))
        return kPartMayBeSaved;
    if (stand == TDataFile::TRecordsStand::kNone) return {};
    // The numbers, runs of consecutive ones as first-last; a long list is
    // cut short with a count of the records left out.
    constexpr size_t kMostRunsNamed = 10;
    std::string text = kPartSavedPrefix;
    text += standing.size() == 1 ? "only record " : "only records ";
    size_t runs = 0;
    size_t k = 0;
    while (k < standing.size() && runs < kMostRunsNamed) {
        size_t end = k + 1;
        while (end < standing.size() && standing[end] == standing[end - 1] + 1) ++end;
        if (runs > 0) text += ", ";
        text += std::to_string(standing[k]);
        if (end - k > 1) text += "-" + std::to_string(standing[end - 1]);
        ++runs;
        k = end;
    }
    if (k < standing.size()) text += " and " + std::to_string(standing.size() - k) + " more";
    text += standing.size() == 1 ? " of it stands" : " of it stand";
    text += "; close every cursor on the table and open it again, which repairs it, before writing to it again";
    return text;
}

void TDataTable::FreeChainsAfterFlush(const std::vector<std::pair<int32_t, int32_t>>& chains) {
    replaced_chains_.insert(replaced_chains_.end(), chains.begin(), chains.end());
}

void TDataTable::FreeReplacedChains() {
    while (!replaced_chains_.empty()) {
        // Taken off first: a chain freed part way is never walked again
        // (its freed blocks now lead into the free list).
        auto [first, blob_id] = replaced_chains_.back();
        replaced_chains_.pop_back();
        try {
            // No change check: the write lock is held.
            (void)blob_file_.FreeChain(nullptr, first, blob_id);
        } catch (const EKELPAREngineError& error) {
            // A damaged chain stays where it is, unused; a failed read fails the flush.
            if (error.ErrorCode != KELPAR_MEMOCORRUPT && error.ErrorCode != KELPAR_KEYORRECDELETED) throw;
        }
    }
}

bool TDataTable::HasUnwrittenChanges() const {
    return (data_file_.Opened && (data_file_.GetModified() || data_file_.FieldDescsModified())) ||
           (index_file_.Opened && index_file_.HeaderModified()) ||
           (blob_file_.Opened && blob_file_.Header().Modified());
}

void TDataTable::MarkChangedInTransaction(bool data, bool index, bool blob) {
    // A change that is to be written later (by the commit, or an exclusive
    // table's next flush) is refused now, not only then.
    if (writes_refused_ && (data || index || blob)) RaiseWritesRefused();
    if (data && data_file_.Opened) data_file_.MarkChanged();
    if (index && index_file_.Opened) index_file_.MarkChanged();
    if (blob && BlobFileInUse()) blob_file_.MarkChanged();
}

void TDataTable::DiscardBuffers(bool trim, bool reread) {
    if (IsRemote()) return;
    // The records that replaced them are gone with the cache.
    replaced_chains_.clear();
    if (data_file_.Opened) {
        data_file_.DropCache();
        if (trim) data_file_.TrimCache();
        if (reread) data_file_.ReadHeader();
    }
    if (index_file_.Opened) {
        index_file_.DiscardPages(true);
        if (trim) index_file_.TrimCache(true);
        if (reread) index_file_.ReadHeader();
    }
    if (BlobFileInUse()) {
        blob_file_.DiscardBlocks();
        if (trim) blob_file_.TrimCache();
        if (reread) blob_file_.ReadHeader();
    }
    if (reread) {
        counters_known_ = false;
        // The table holds what the files hold.
        write_undo_.Forget();
    }
}

}  // namespace kelpar
