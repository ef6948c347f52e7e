// Reading the current record and editing: append, modify and delete keep the
// primary index, every secondary index and the deleted-records index
// ("Sys Deleted", one key per record slot: status byte and record id) in
// step with the data file, under the table's write lock and a record lock.
//
// Every check (validity, unique keys, room in the file) runs before the
// first key goes in; a failure after that takes back the keys this edit
// inserted or replaced, so that no index is left holding a key of a record
// that was never written.
#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/cursor/cursor_read_scope.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/table/data_table.h"
#include "engine/files/data/record.h"
#include "engine/files/data/record_image.h"
#include "engine/files/index/index_header.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"

namespace kelpar {

namespace {

// A record re-read after the table changed under the read is tried again
// at most this often before the read gives up.
constexpr int kMaxRecordReads = 16;
// Record ids already taken (a stale header) are stepped over at most this
// often before an append fails with a key violation.
constexpr int kMaxRecordIdSkips = 1024;

}  // namespace

int32_t TDataCursor::GetRecordId(const uint8_t* record) { return LoadLE<int32_t>(record + record_image::kRecordId); }

void TDataCursor::SetRecordId(int32_t value, uint8_t* record) {
    StoreLE<int32_t>(record + record_image::kRecordId, value);
}

void TDataCursor::ClearRecordBuffer(uint8_t* record) const {
    if (record != nullptr) std::memset(record, 0, record_size_);
}

// ---- Reading ----

void TDataCursor::ReadCurrentRecord(TReadDirection direction) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    for (int attempt = 0;; ++attempt) {
        if (attempt >= kMaxRecordReads) Raise(KELPAR_LOCKTIMEOUT, "The table kept changing during a read");
        const int32_t n = physical_record_no_;
        if (n == 0) {
            std::fill(record_.begin(), record_.end(), 0);
            break;
        }
        TRecord* record = nullptr;
        // False: the cache-miss check found the table changed and brought
        // the view up to date; the position may have moved.
        if (!GetRecord(n, true, true, direction == TReadDirection::Forward, record)) continue;
        const bool deleted = record->GetDeleted();
        if (!deleted) {
            std::fill(record_.begin(), record_.end(), 0);
            std::memcpy(record_.data(), record->GetImage(),
                        std::min<size_t>(record_.size(), table.GetRecordSize()));
        }
        ReleaseRecord(record);
        if (!deleted) break;
        // Deleted by another process since the cursor stood on it: back to
        // the nearest record as after any change.
        Resynchronise();
    }
    CalcExpressionFields(record_.data());
} catch (...) {
    LeaveFailedCall();
}

// The record read into the caller's buffer; KELPAR_NOCURRREC (the buffer
// cleared) when the record went away and the view holds no other.
uint16_t TDataCursor::CopyCurrentRecord(uint8_t* record, TReadDirection direction) {
    ReadCurrentRecord(direction);
    if (physical_record_no_ == 0) {
        ClearRecordBuffer(record);
        return KELPAR_NOCURRREC;
    }
    // The caller has this record now: a forward read goes past it.
    vanished_ = false;
    if (record != nullptr) std::memcpy(record, record_.data(), record_size_);
    return 0;
}

uint16_t TDataCursor::GetCurRecord(uint8_t* record, bool lock) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsRemote()) return RemoteGetCurRecord(record, lock);
    TCursorReadScope read(*this);
    if (lock && physical_record_no_ != 0 && !bof_ && !eof_) {
        // The lock is taken on this number; a re-synchronisation inside
        // LockRecord may move the cursor, and it is this record that must be
        // given back after a mismatch.
        const int32_t locked = physical_record_no_;
        LockRecord(locked);
        if (!exclusive_ && record != nullptr) {
            bool same = physical_record_no_ == locked;
            if (same) {
                ReadCurrentRecord(TReadDirection::Forward);
                same = std::memcmp(record_.data(), record, record_size_) == 0;
            }
            if (!same) {
                WriteUnlockRecord(locked);
                Raise(KELPAR_KEYORRECDELETED);
            }
        }
    }
    if (physical_record_no_ == 0 || (bof_ && eof_)) {
        ClearRecordBuffer(record);
        return KELPAR_NOCURRREC;
    }
    if (bof_ || eof_) {
        ClearRecordBuffer(record);
        return bof_ ? KELPAR_BOF : KELPAR_EOF;
    }
    return CopyCurrentRecord(record, TReadDirection::Forward);
} catch (...) {
    LeaveFailedCall();
}

uint16_t TDataCursor::GetNextRecord(uint8_t* record, bool read_ahead) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsRemote()) return RemoteFetch(true, record, read_ahead);
    TCursorReadScope read(*this);
    if (bof_) {
        GoToFirst();
    } else {
        Skip(1);
    }
    if (eof_ || physical_record_no_ == 0) {
        ClearRecordBuffer(record);
        return KELPAR_EOF;
    }
    return CopyCurrentRecord(record, TReadDirection::Forward);
} catch (...) {
    LeaveFailedCall();
}

uint16_t TDataCursor::GetPriorRecord(uint8_t* record, bool read_ahead) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsRemote()) return RemoteFetch(false, record, read_ahead);
    TCursorReadScope read(*this);
    if (eof_) {
        GoToLast();
    } else {
        Skip(-1);
    }
    if (bof_ || physical_record_no_ == 0) {
        ClearRecordBuffer(record);
        return KELPAR_BOF;
    }
    return CopyCurrentRecord(record, TReadDirection::Backward);
} catch (...) {
    LeaveFailedCall();
}

uint16_t TDataCursor::CloneCurRecord(uint8_t* record) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsRemote()) return RemoteCloneCurRecord(record);
    TCursorReadScope read(*this);
    if (physical_record_no_ == 0 || (bof_ && eof_)) return KELPAR_NOCURRREC;
    ReadCurrentRecord(TReadDirection::Forward);
    if (record == nullptr) return 0;
    ClearRecordBuffer(record);
    // The source BLOBs are opened on a copy of the image, so that the
    // cursor's own record never holds an open identity.
    std::vector<uint8_t> source = record_;
    std::array<uint8_t, kValueBufferSize> value{};
    for (int position = 1; position <= field_count_; ++position) {
        const TFieldDesc& desc = GetFieldDesc(position);
        bool blank = false;
        GetFieldValue(desc, source.data(), nullptr, blank);
        if (blank || (desc.FieldType == kFieldTypeInteger && desc.SubType == kSubTypeAutoInc)) continue;
        if (desc.FieldType != kFieldTypeBlob) {
            value.fill(0);
            GetFieldValue(desc, source.data(), value.data(), blank);
            PutFieldValue(desc, record, value.data());
            continue;
        }
        auto check = [&](uint16_t code) {
            if (code != 0) Raise(code);
        };
        check(OpenBlob(position, source.data(), 1, false, true));
        int32_t size = 0;
        check(GetBlobSize(position, source.data(), false, size));
        check(OpenBlob(position, record, 2, false, true));
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        int32_t read = 0;
        check(GetBlob(position, source.data(), 0, bytes.data(), size, read, false));
        check(PutBlob(position, record, 0, bytes.data(), size, false));
        check(FreeBlob(position, source.data(), false, true));
    }
    if (suppress_auto_inc_) SetRecordId(GetRecordId(record_.data()), record);
    return 0;
} catch (...) {
    LeaveFailedCall();
}

// ---- Editing helpers ----

void TDataCursor::CheckWritable() const {
    if (read_only_ || files_read_only_) Raise(KELPAR_OSEACCES, "The table is open read-only");
}

std::vector<int> TDataCursor::EditedIndexes() const {
    std::vector<int> slots;
    const int count = std::min<int>(table_->GetIndexCount(), kRecordIdIndex - 1);
    // One allocation: every edit of every row asks.
    slots.reserve(static_cast<size_t>(std::max(count, 0)) + 2);
    if (!table_->GetNoPrimaryIndex()) slots.push_back(0);
    for (int slot = 1; slot <= count; ++slot) slots.push_back(slot);
    return slots;
}

// Editing visits every index of the table; the range (and so the view)
// belongs to the index the edit started on, so it is kept, not cleared as
// a change of index by the cursor's user clears it.
void TDataCursor::EditIndex(int index_no) {
    index_no_ = index_no;
    LoadIndexDesc();
}

void TDataCursor::CheckKeyFree(int index_no, const uint8_t* record) {
    EditIndex(index_no);
    TKeyBuffer key{};
    if (index_no == kRecordIdIndex) {
        BuildRecordIdKey(record, key.data(), record);
        key[0] = 0;
    } else {
        BuildKey(record, key.data(), record);
    }
    if (KeyExists(key.data())) RaiseKeyViolation();
}

void TDataCursor::FinishEdit(int saved_index, bool reposition, int32_t record_no, bool deleted) {
    // record_no 0: the edit changed nothing the view shows.
    EditIndex(saved_index);
    // The tree changed under the remembered leaf: the next step looks the
    // key up again.
    leaf_page_no_ = 0;
    leaf_slot_ = 0;
    // The view follows the edit whether or not the cursor moves: its count
    // and bitmaps must hold the cursor's own change, unless the table took
    // the change back (the view was built again from the files then).
    if (std::exchange(edit_taken_back_, false)) record_no = 0;
    if (record_no != 0) {
        if (deleted) {
            RecomputeViewAfterDelete(record_no);
        } else {
            RecomputeViewAfterChange(record_no, record_.data());
        }
    }
    if (reposition) Resync();
}

TRecord* TDataCursor::FetchForEdit(int32_t record_no) {
    for (int attempt = 0; attempt < kMaxRecordReads; ++attempt) {
        TRecord* record = nullptr;
        if (GetRecord(record_no, false, false, true, record)) return record;
    }
    Raise(KELPAR_LOCKTIMEOUT, "The table kept changing during an edit");
}

int32_t TDataCursor::NextFreeRecordId() {
    int32_t id = table_->GetLastAutoInc();
    EditIndex(kRecordIdIndex);
    TKeyBuffer key{};
    for (int skips = 0; skips < kMaxRecordIdSkips; ++skips) {
        if (id == INT32_MAX) break;
        ++id;
        // An active record already carrying the id (a header that fell
        // behind its records) must not get a twin.
        key[0] = 0;
        EncodeIntegerKey(id, key.data() + 1);
        if (!KeyExists(key.data())) return id;
    }
    RaiseKeyViolation();
}

// The identifier a slot keeps once deleted: its own unless another deleted
// slot holds it already (an import that keeps identifiers gave a freed one
// to a record that goes again), since the internal index keys every slot
// once; then one above the table's last, as an append would get it.
int32_t TDataCursor::OwnDeletedRecordId(int32_t id) {
    EditIndex(kRecordIdIndex);
    TKeyBuffer key{};
    key[0] = 1;
    for (int skips = 0; skips < kMaxRecordIdSkips; ++skips) {
        EncodeIntegerKey(id, key.data() + 1);
        if (!KeyExists(key.data())) return id;
        id = NextFreeRecordId();
        table_->SetLastAutoInc(id);
        EditIndex(kRecordIdIndex);
    }
    RaiseKeyViolation();
}

// Undoes the key changes of a failed edit, newest first; best effort: the
// error that made the edit fail is the one reported. False when a change
// could not be taken back.
bool TDataCursor::UndoKeyChanges(std::vector<TKeyChange>& changes) noexcept {
    bool whole = true;
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
        try {
            EditIndex(it->IndexNo);
            if (it->HadOld) {
                ReplaceKey(it->NewKey.data(), it->OldKey.data(), it->Ref);
            } else {
                RemoveKey(it->NewKey.data());
            }
        } catch (...) {
            whole = false;
        }
    }
    changes.clear();
    return whole;
}

namespace {

// What a write out of memory leaves when even taking its keys back failed.
const char* const kKeysNotTakenBack =
    "The process ran out of memory: the call was stopped and the records stand as before, but not all of its index "
    "keys could be taken back: an index of the table may hold a key of the change that does not match its record";

}  // namespace

bool TDataCursor::PostRecordBlobs(uint8_t* record, const uint8_t* current) {
    replaced_chains_.clear();
    fresh_room_left_ = false;
    if (!table_->HasBlobFields()) return false;
    replaced_chains_ = DetachForeignBlobs(record, current);
    // Handed over once the record holds its new image: nothing may fail then.
    if (table_->KeepsReplacedChains()) table_->ReserveChainsAfterFlush(replaced_chains_.size());
    bool saved = false;
    if (blobs_.Count() > 0) {
        try {
            StampModifiedBlobs(record, true);
            saved = SaveRecordBlobs(record);
        } catch (...) {
            TOutOfMemoryUndo undo_room(std::current_exception());
            FreeFreshChains(record, current);
            throw;
        }
        RestoreBlobRefs(record, true);
        FreeAllBlobs(false);
    }
    return saved || !replaced_chains_.empty();
}

namespace {

const char* const kOutOfMemoryRoomLeft =
    "The process ran out of memory: the call was stopped and nothing of it stands, but room it took in the "
    "table's note file could not be freed again and stays unused";

}  // namespace

void TDataCursor::RethrowFailedEdit(bool keys_back) {
    const bool room_left = std::exchange(fresh_room_left_, false);
    const bool note_damaged = std::exchange(stored_note_overwritten_, false) && table_->InTransaction();
    // A key that could not be taken back is the graver of the two.
    if (!keys_back) RethrowAsEngineError(GetDatabaseName(), table_name_, kKeysNotTakenBack);
    if (note_damaged) {
        // The old note is partly overwritten in the cache: a commit would
        // make that permanent, the transaction's rollback restores it.
        const bool out_of_memory = IsOutOfMemory(std::current_exception());
        directory_.RefuseCommitsUntilRollback(table_name_);
        if (out_of_memory) RaiseOutOfMemory(GetDatabaseName(), table_name_, kOutOfMemoryNoteOverwritten);
        try {
            throw;
        } catch (const EKELPAREngineError& e) {
            RaiseEngineError(e.ErrorCode, e.ErrorServer, e.ErrorUser, e.ErrorDatabase, e.ErrorTable, e.ErrorField,
                             e.ErrorIndex, kNoteOverwritten);
        }
    }
    if (room_left && IsOutOfMemory(std::current_exception())) {
        RaiseOutOfMemory(GetDatabaseName(), table_name_, kOutOfMemoryRoomLeft);
    }
    RethrowAsEngineError(GetDatabaseName(), table_name_);
}

// ---- Append ----

void TDataCursor::AppendRecord(uint8_t* record, bool reposition) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    if (IsRemote()) return RemoteAppendRecord(record, reposition);
    CheckWritable();
    CheckValidity(record);
    WriteLockAndResync();
    edit_taken_back_ = false;
    stored_note_overwritten_ = false;
    const int saved_index = index_no_;
    int32_t n = 0;
    bool locked = false;
    bool blobs_saved = false;
    bool keys_back = true;
    std::vector<TKeyChange> changes;
    try {
        RelinkBrokenDeletedChain();
        n = table.GetFirstFree();
        const bool new_slot = n == table.GetPhysicalRecordCount() + 1;
        // A full table is refused before any key goes in.
        if (new_slot) table.DataFile().CheckAppendRoom();
        LockRecord(n);
        locked = true;
        const bool canned = query_result_ && !query_source_;
        int32_t id = 0;
        if (suppress_auto_inc_) {
            id = GetRecordId(record);
        } else {
            id = NextFreeRecordId();
            SetRecordId(id, record);
        }
        const std::vector<int> slots = EditedIndexes();
        // One allocation: a key change holds two whole key buffers.
        changes.reserve(slots.size());
        if (!canned) {
            for (int slot : slots) CheckKeyFree(slot, record);
        }
        if (suppress_auto_inc_) CheckKeyFree(kRecordIdIndex, record);

        for (int slot : slots) {
            EditIndex(slot);
            TKeyChange change;
            change.IndexNo = slot;
            change.Ref = n;
            BuildKey(record, change.NewKey.data(), record);
            InsertKeyInTree(change.NewKey.data(), n);
            changes.push_back(change);
        }
        EditIndex(kRecordIdIndex);
        TRecord* slot_record = nullptr;
        if (!AllocateRecord(slot_record)) Raise(KELPAR_LOCKTIMEOUT, "The table kept changing during an append");
        struct TRelease {
            TDataCursor& cursor;
            TRecord* record;
            ~TRelease() { cursor.ReleaseRecord(record); }
        } release{*this, slot_record};
        TKeyBuffer old_key{};
        TKeyBuffer new_key{};
        new_key[0] = 0;
        EncodeIntegerKey(id, new_key.data() + 1);
        bool slot_keyed = false;
        try {
            if (new_slot) {
                InsertKeyInTree(new_key.data(), n);
            } else {
                // The reused slot's key changes from deleted (its old id) to
                // active (the new one).
                old_key[0] = 1;
                EncodeIntegerKey(slot_record->GetRecordId(), old_key.data() + 1);
                ReplaceKey(old_key.data(), new_key.data(), n);
            }
            slot_keyed = true;
            // The BLOBs last: a failure before this point saved none.
            blobs_saved = PostRecordBlobs(record, nullptr);
        } catch (...) {
            TOutOfMemoryUndo undo_room(std::current_exception());
            // The slot goes back on the deleted chain with its deleted key,
            // the key first: a slot is never on the chain without its key,
            // nor keyed deleted while off the chain. Where the key cannot be
            // put in, the slot stays off the chain, marked deleted: room on
            // no chain, and no key of it in the index.
            try {
                EditIndex(kRecordIdIndex);
                // A reused slot not yet keyed active still has its deleted key.
                const bool needs_deleted_key = new_slot || slot_keyed;
                if (slot_keyed) {
                    RemoveKey(new_key.data());
                    slot_keyed = false;
                }
                int32_t deleted_id = slot_record->GetRecordId();
                if (new_slot) {
                    // Another new slot given back so may hold its identifier.
                    deleted_id = OwnDeletedRecordId(deleted_id);
                    old_key = {};
                    old_key[0] = 1;
                    EncodeIntegerKey(deleted_id, old_key.data() + 1);
                }
                EditIndex(kRecordIdIndex);
                if (needs_deleted_key) InsertKeyInTree(old_key.data(), n);
                if (deleted_id != slot_record->GetRecordId()) slot_record->SetRecordId(deleted_id);
                table.FreeRecord(slot_record);
            } catch (...) {
                keys_back = false;
                slot_record->SetDeleted(true);
            }
            throw;
        }
        slot_record->Clear(false);
        table.SetLastAutoInc(std::max(table.GetLastAutoInc(), id));
        slot_record->SetData(record);
        stored_note_overwritten_ = false;
        HandOverReplacedChains();
        slot_record->SetRecordId(id);
        table.IncRecordCount();
        changes.clear();
        // The cursor stands on the new record, whichever slot it took.
        std::fill(record_.begin(), record_.end(), 0);
        std::memcpy(record_.data(), slot_record->GetImage(), std::min<size_t>(record_.size(), table.GetRecordSize()));
        physical_record_no_ = n;
        bof_ = eof_ = false;
        CalcExpressionFields(record_.data());
    } catch (...) {
        TOutOfMemoryUndo undo_room(std::current_exception());
        if (!UndoKeyChanges(changes)) keys_back = false;
        try {
            FlushBuffers(false, false, true, true, table.HasBlobFields());
        } catch (...) {
        }
        try {
            FinishEdit(saved_index, reposition && physical_record_no_ != 0, 0, false);
        } catch (...) {
        }
        try {
            if (locked) WriteUnlockRecord(n);
        } catch (...) {
        }
        try {
            WriteUnlock();
        } catch (...) {
        }
        RethrowFailedEdit(keys_back);
    }
    struct TUnlock {
        TDataCursor& cursor;
        int32_t n;
        ~TUnlock() {
            try {
                cursor.WriteUnlockRecord(n);
            } catch (...) {
            }
            try {
                cursor.WriteUnlock();
            } catch (...) {
            }
        }
    } unlock{*this, n};
    FlushBuffers(false, false, true, true, blobs_saved);
    FinishEdit(saved_index, reposition, n, false);
} catch (...) {
    LeaveFailedCall();
}

// ---- Modify ----

void TDataCursor::ModifyRecord(uint8_t* record, bool unlock, bool reposition) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    if (IsRemote()) return RemoteModifyRecord(record, unlock, reposition);
    CheckWritable();
    CheckValidity(record);
    WriteLockAndResync();
    edit_taken_back_ = false;
    stored_note_overwritten_ = false;
    const int saved_index = index_no_;
    const int32_t r = physical_record_no_;
    std::vector<TKeyChange> changes;
    struct TFinish {
        TDataCursor& cursor;
        int saved_index;
        bool reposition;
        int32_t record_no;
        bool active = true;
        ~TFinish() {
            if (!active) return;
            try {
                cursor.FinishEdit(saved_index, reposition && record_no != 0, 0, false);
            } catch (...) {
            }
            try {
                cursor.WriteUnlock();
            } catch (...) {
            }
        }
    } finish{*this, saved_index, reposition, r};
    // The record's BLOBs hold fresh chains that the stored record does not
    // point to yet.
    bool posted = false;
    try {
        if (r == 0 || bof_ || eof_) Raise(KELPAR_NOCURRREC);
        // Only the record the caller read may be written: the image names
        // its own number, and the cursor must still stand on it.
        if (LoadLE<int32_t>(record + record_image::kLink) != r || record_[record_image::kDeletedFlag] != 0) {
            Raise(KELPAR_KEYORRECDELETED);
        }
        if (!exclusive_ && !table.IsRecordMarked(r)) Raise(KELPAR_RECLOCKFAILED, "The record is not locked");
        const uint8_t* current = record_.data();
        if (!suppress_auto_inc_) SetRecordId(GetRecordId(current), record);
        const int32_t id = GetRecordId(record);
        const bool canned = query_result_ && !query_source_;

        // Checks first, for every index whose key the edit changes.
        std::vector<TKeyChange> planned;
        std::vector<int> slots = EditedIndexes();
        if (suppress_auto_inc_) slots.push_back(kRecordIdIndex);
        planned.reserve(slots.size());
        changes.reserve(slots.size());
        for (int slot : slots) {
            EditIndex(slot);
            TKeyChange change;
            change.IndexNo = slot;
            change.Ref = r;
            change.HadOld = true;
            if (slot == kRecordIdIndex) {
                BuildRecordIdKey(current, change.OldKey.data(), current);
                BuildRecordIdKey(current, change.NewKey.data(), record);
            } else {
                BuildKey(current, change.OldKey.data(), current);
                BuildKey(record, change.NewKey.data(), record);
            }
            const uint16_t length = GetKeyLength();
            if (std::memcmp(change.OldKey.data(), change.NewKey.data(), length) == 0) continue;
            // A key equal in the index's order (a case change under a
            // case-blind index) is the record's own.
            const bool same_place = CompareKeys(change.OldKey.data(), change.NewKey.data(), length) == 0;
            if ((!canned || slot == kRecordIdIndex) && !same_place && KeyExists(change.NewKey.data())) {
                RaiseKeyViolation();
            }
            planned.push_back(change);
        }
        for (const TKeyChange& change : planned) {
            EditIndex(change.IndexNo);
            ReplaceKey(change.OldKey.data(), change.NewKey.data(), r);
            changes.push_back(change);
        }
        const bool blobs_saved = PostRecordBlobs(record, current);
        posted = true;
        if (suppress_auto_inc_) table.SetLastAutoInc(std::max(table.GetLastAutoInc(), id));

        {
            // Released before the flush: a pinned record is not written.
            TRecord* stored = FetchForEdit(r);
            struct TRelease {
                TDataCursor& cursor;
                TRecord* record;
                ~TRelease() { cursor.ReleaseRecord(record); }
            } release{*this, stored};
            stored->SetData(record);
            stored->SetRecordId(id);
            posted = false;
            // The record now points to the note as written.
            stored_note_overwritten_ = false;
            HandOverReplacedChains();
            changes.clear();
            std::fill(record_.begin(), record_.end(), 0);
            std::memcpy(record_.data(), stored->GetImage(), std::min<size_t>(record_.size(), table.GetRecordSize()));
        }
        CalcExpressionFields(record_.data());
        FlushBuffers(false, false, true, !planned.empty(), blobs_saved);
        if (unlock) WriteUnlockRecord(r);
    } catch (...) {
        TOutOfMemoryUndo undo_room(std::current_exception());
        if (posted) FreePostedChains(record, record_.data());
        const bool keys_back = UndoKeyChanges(changes);
        try {
            FlushBuffers(false, false, true, true, table.HasBlobFields());
        } catch (...) {
        }
        RethrowFailedEdit(keys_back);
    }
    finish.active = false;
    try {
        FinishEdit(saved_index, reposition, r, false);
    } catch (...) {
        try {
            WriteUnlock();
        } catch (...) {
        }
        throw;
    }
    WriteUnlock();
} catch (...) {
    LeaveFailedCall();
}

// ---- Delete ----

void TDataCursor::DeleteRecord(const uint8_t* record, bool reposition) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    if (IsRemote()) return RemoteDeleteRecord(record, reposition);
    CheckWritable();
    WriteLockAndResync();
    edit_taken_back_ = false;
    stored_note_overwritten_ = false;
    const int saved_index = index_no_;
    const int32_t r = physical_record_no_;
    bool locked = false;
    bool deleted = false;
    struct TFinish {
        TDataCursor& cursor;
        int saved_index;
        bool reposition;
        int32_t record_no;
        bool& locked;
        bool& deleted;
        ~TFinish() {
            try {
                cursor.FinishEdit(saved_index, reposition && record_no != 0, deleted ? record_no : 0, true);
            } catch (...) {
            }
            try {
                if (locked) cursor.WriteUnlockRecord(record_no);
            } catch (...) {
            }
            try {
                cursor.WriteUnlock();
            } catch (...) {
            }
        }
    } finish{*this, saved_index, reposition, r, locked, deleted};
    if (r == 0 || bof_ || eof_ || record_[record_image::kDeletedFlag] != 0) Raise(KELPAR_NOCURRREC);
    if (table.IsRecordMarked(r)) {
        locked = true;
    } else if (exclusive_ || (record != nullptr && std::memcmp(record_.data(), record, record_size_) == 0)) {
        LockRecord(r);
        locked = true;
    } else {
        Raise(KELPAR_KEYORRECDELETED);
    }
    std::vector<TKeyChange> changes;
    try {
        const uint8_t* current = record_.data();
        const std::vector<int> slots = EditedIndexes();
        // One allocation: a key change holds two whole key buffers.
        changes.reserve(slots.size() + 1);
        for (int slot : slots) {
            EditIndex(slot);
            TKeyChange change;
            change.IndexNo = slot;
            change.Ref = r;
            BuildKey(current, change.NewKey.data(), current);
            RemoveKey(change.NewKey.data());
            // Undone by inserting it again.
            change.HadOld = false;
            changes.push_back(change);
        }
        EditIndex(kRecordIdIndex);
        TKeyChange id_change;
        id_change.IndexNo = kRecordIdIndex;
        id_change.Ref = r;
        id_change.HadOld = true;
        BuildRecordIdKey(current, id_change.OldKey.data(), current);
        id_change.OldKey[0] = 0;
        const int32_t deleted_id = OwnDeletedRecordId(GetRecordId(current));
        id_change.NewKey = id_change.OldKey;
        id_change.NewKey[0] = 1;
        EncodeIntegerKey(deleted_id, id_change.NewKey.data() + 1);
        ReplaceKey(id_change.OldKey.data(), id_change.NewKey.data(), r);
        changes.push_back(id_change);

        std::vector<uint8_t> image = record_;
        bool blobs_saved = false;
        if (table.HasBlobFields()) {
            EmptyRecordBlobs(image.data());
            blobs_saved = PostRecordBlobs(image.data(), current);
        }
        {
            TRecord* stored = FetchForEdit(r);
            struct TRelease {
                TDataCursor& cursor;
                TRecord* record;
                ~TRelease() { cursor.ReleaseRecord(record); }
            } release{*this, stored};
            stored->SetData(image.data());
            stored_note_overwritten_ = false;
            if (deleted_id != GetRecordId(current)) stored->SetRecordId(deleted_id);
            table.FreeRecord(stored);
            if (table.HasBlobFields()) HandOverReplacedChains();
            table.DecRecordCount();
            changes.clear();
        }
        record_[record_image::kDeletedFlag] = 1;
        deleted = true;
        FlushBuffers(false, false, true, true, blobs_saved);
    } catch (...) {
        TOutOfMemoryUndo undo_room(std::current_exception());
        // Keys removed are put back (a removal is undone by an insertion).
        bool keys_back = true;
        for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
            try {
                EditIndex(it->IndexNo);
                if (it->HadOld) {
                    ReplaceKey(it->NewKey.data(), it->OldKey.data(), it->Ref);
                } else {
                    InsertKeyInTree(it->NewKey.data(), it->Ref);
                }
            } catch (...) {
                keys_back = false;
            }
        }
        try {
            FlushBuffers(false, false, true, true, table.HasBlobFields());
        } catch (...) {
        }
        RethrowFailedEdit(keys_back);
    }
} catch (...) {
    LeaveFailedCall();
}

}  // namespace kelpar
