// Index management on the cursor: switching the current index, adding and
// building a secondary index, deleting an index and freeing its pages, and
// rebuilding the internal index of record identifiers after the index file
// had to be recreated.
//
// An index build either completes or leaves no trace: when a key cannot go
// in (a duplicate under a unique index, a full file, a read error) the pages
// built so far go back to the free list and the descriptor is taken out
// again, so the table holds exactly the indexes it had before.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/cursor/cursor_read_scope.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/cursor/held_index_page.h"
#include "engine/core/table/data_table.h"
#include "engine/core/table/table_write_lock.h"
#include "engine/files/data/record.h"
#include "engine/files/data/record_image.h"
#include "engine/files/index/index_file.h"
#include "engine/files/index/index_page.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"

namespace kelpar {

namespace {

// Percent of the slots done, computed in 64 bits: slot × 100 overflows
// 32 bits from 21.5 million records on.
int16_t PercentDone(int32_t slot, int32_t count) {
    return count <= 0 ? int16_t{100} : static_cast<int16_t>(int64_t{slot} * 100 / count);
}

}  // namespace

bool TDataCursor::ReadRecordSlot(int32_t n, std::vector<uint8_t>& image) {
    TDataTable& table = OpenTable();
    TRecord* record = nullptr;
    for (int attempt = 0; record == nullptr; ++attempt) {
        CheckRestart(attempt);
        if (!table.GetRecord(this, n, true, false, true, record)) record = nullptr;
    }
    struct TRelease {
        TDataTable& table;
        TRecord* record;
        ~TRelease() { table.ReleaseRecord(record); }
    } release{table, record};
    if (record->GetDeleted()) return false;
    image.assign(std::max<size_t>(table.GetRecordSize(), record_size_), 0);
    std::memcpy(image.data(), record->GetImage(), table.GetRecordSize());
    return true;
}

// ---- Selecting ----

void TDataCursor::SwitchIndex(int index_no) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    if (index_no == index_no_) return;
    if (index_no != kNoIndex && index_no != kRecordIdIndex && (index_no < 0 || index_no > table.GetIndexCount())) {
        Raise(KELPAR_OUTOFRANGE, std::to_string(index_no));
    }
    if (IsRemote()) return RemoteSwitchIndex(index_no);
    // The internal index keeps a key for every record slot, deleted ones
    // too: an order for the engine's own lookups, not one to navigate by.
    if (index_no == kRecordIdIndex) Raise(KELPAR_OUTOFRANGE, std::to_string(index_no));
    ChangeIndex(index_no);
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::SetIndexName(const std::string& name) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    if (IsRemote()) return RemoteSelectIndexByName(name);
    const std::string wanted = TrimIndexName(name);
    for (int slot = 0; slot <= table.GetIndexCount(); ++slot) {
        if (!SameIndexName(TrimIndexName(table.GetIndexDesc(slot).IndexName), wanted)) continue;
        if (slot == index_no_) return;
        ChangeIndex(slot);
        return;
    }
    // The range is dropped before the name is looked for, found or not.
    ChangeIndex(index_no_);
    RaiseEngineError(KELPAR_INVALIDINDEXNAME, {}, {}, GetDatabaseName(), table_name_, {}, name);
} catch (...) {
    LeaveFailedCall();
}

// A range belongs to the keys of the index it was set on: switching drops
// it, and the view (range bitmap, filters served by the old index) is built
// again for the new order before the cursor returns to its record.
void TDataCursor::ChangeIndex(int index_no) {
    TCursorReadScope read(*this, TCursorReadScope::TStart::Join);
    ReadLockAndResync();
    ClearRange();
    if (index_no != index_no_) SelectIndex(index_no);
    RecomputeView();
    Resync();
}

// ---- Freeing pages ----

void TDataCursor::FreeIndexPages(int32_t page_no) { FreeIndexSubtree(page_no, 1); }

// Depth first, children before their parent. The depth is bounded and a
// page already freed is refused, so a damaged tree (a loop, a page linked
// twice) cannot put a page on the free list twice.
void TDataCursor::FreeIndexSubtree(int32_t page_no, int depth) {
    if (depth > kMaxPathDepth) RaiseIndexCorrupt();
    TDataTable& table = OpenTable();
    TPage* fetched = nullptr;
    for (int attempt = 0; !FetchIndexPage(page_no, fetched); ++attempt) CheckRestart(attempt);
    THeldIndexPage page(table, fetched);
    if (page->Freed()) RaiseIndexCorrupt();
    if (!page->IsLeaf()) {
        for (int entry = 1; entry <= page->KeyCount(); ++entry) {
            const int32_t child = page->GetRef(entry);
            if (child <= 0 || child == page_no) RaiseIndexCorrupt();
            FreeIndexSubtree(child, depth + 1);
        }
    }
    // A free page holds no entries and no links but the free list's.
    page->Clear();
    table.FreeIndexPage(*this, page.Get());
}

void TDataCursor::EmptyIndexPages(int slot) {
    TDataTable& table = OpenTable();
    const int32_t root = table.IndexFile().GetRootPageNo(slot);
    if (root == 0) return;
    // The page cache serves the index the cursor names; the key layout is
    // not needed to free pages, so the slot is named without loading it.
    const int saved = index_no_;
    index_no_ = slot;
    try {
        FreeIndexPages(root);
    } catch (...) {
        index_no_ = saved;
        throw;
    }
    index_no_ = saved;
    table.SetRootPageNo(slot, 0);
}

// ---- Adding ----

void TDataCursor::BuildIndexFromRecords(int slot) {
    TDataTable& table = OpenTable();
    SelectIndex(slot);
    const bool unique = table.GetIndexDesc(slot).Unique != 0;
    const int16_t step = GetProgressStep();
    int16_t reported = 0;
    std::vector<uint8_t> image;
    TKeyBuffer key{};
    for (int32_t n = 1; n <= table.GetPhysicalRecordCount(); ++n) {
        if (ReadRecordSlot(n, image)) {
            BuildKey(image.data(), key.data(), image.data());
            if (unique && KeyExists(key.data())) RaiseKeyViolation();
            InsertKeyInTree(key.data(), n);
        }
        const int16_t percent = PercentDone(n, table.GetPhysicalRecordCount());
        if (percent >= reported + step) {
            DoIndexProgress(percent);
            reported = percent;
        }
    }
}

void TDataCursor::AddSecondaryIndex(TIndexDesc desc, uint8_t flag) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    CheckExclusive();
    CheckNotReadOnly();
    desc.IndexName = TrimIndexName(desc.IndexName);
    uint32_t length = 0;
    size_t count = 0;
    for (; count < kMaxKeyFields && desc.KeyFields[count] != 0; ++count) {
        TFieldDesc field;
        if (!table.FindFieldDescByNumber(desc.KeyFields[count], field)) {
            RaiseEngineError(KELPAR_INVALIDIDXDESC, {}, {}, GetDatabaseName(), table_name_,
                             std::to_string(desc.KeyFields[count]), desc.IndexName);
        }
        if (field.FieldType == kFieldTypeBlob) {
            RaiseEngineError(KELPAR_SEARCHCOLREQD, {}, {}, GetDatabaseName(), table_name_, field.FieldName,
                             desc.IndexName);
        }
        length += FieldKeyLength(field) + 1u;
    }
    if (length == 0 || length > kMaxKeyFieldBytes) {
        RaiseEngineError(KELPAR_INVALIDKEY, {}, {}, GetDatabaseName(), table_name_, {}, desc.IndexName);
    }
    if (desc.Unique == 0) length += kRecordIdLength;
    desc.KeyLength = static_cast<uint16_t>(length);
    desc.KeyFieldCount = static_cast<uint8_t>(count);
    for (size_t i = count; i < kMaxKeyFields; ++i) {
        desc.KeyFields[i] = 0;
        desc.FieldDescending[i] = 0;
    }
    desc.RootPage = 0;
    desc.Changed = 0;
    // The flag means something only to a server.
    if (IsRemote()) return RemoteAddSecondaryIndex(desc, flag);

    TTableWriteLock lock(table);
    table.DefineSecondaryIndex(desc);
    const int slot = table.GetIndexCount();
    const int saved = index_no_;
    try {
        if (table.GetRecordCount() > 0) BuildIndexFromRecords(slot);
        SelectIndex(saved);
        table.FlushBuffers(false, false, true, false, false);
    } catch (...) {
        // Undone as a whole: the pages back to the free list, the slot
        // removed, the header written, so the file is as it was. Out of
        // memory, the undo runs on room of its own.
        TOutOfMemoryUndo undo_room(std::current_exception());
        bool undone = true;
        try {
            EmptyIndexPages(slot);
            table.DeleteIndexDesc(slot, true);
            table.FlushBuffers(false, false, true, false, false);
        } catch (...) {
            undone = false;
        }
        try {
            SelectIndex(saved);
        } catch (...) {
        }
        try {
            // Out of memory too says what stands.
            RethrowAsEngineError(GetDatabaseName(), table_name_);
        } catch (const EKELPAREngineError& error) {
            RaiseIndexChangeFailure(error, undone, true);
        }
    }
    SetToBegin();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::RaiseIndexChangeFailure(const EKELPAREngineError& error, bool undone, bool leave_for_repair) {
    // A file's own error names the file: the table is the one meant. Where
    // the change could not be taken back, what reached the files is not
    // known: it is kept for the close to write again, or (leave_for_repair)
    // the table refuses writes until an opening repairs it, which builds
    // every index it finds described from the records.
    std::string text = error.ErrorText;
    if (!undone && !text.starts_with("The change was saved") && !text.starts_with("Part of the change")) {
        if (leave_for_repair && table_ != nullptr) table_->LeaveSavedChangeForRepair();
        text = kPartMayBeSaved;
    }
    RaiseEngineError(error.ErrorCode, error.ErrorServer, error.ErrorUser, GetDatabaseName(), table_name_,
                     error.ErrorField, error.ErrorIndex, text);
}

// ---- Deleting ----

void TDataCursor::DeleteIndexByNumber(int index_no, bool remove_descriptor) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    CheckExclusive();
    CheckNotReadOnly();
    if (IsRemote()) RaiseRemoteNotAvailable();
    if (index_no < 0 || index_no > table.GetIndexCount()) Raise(KELPAR_OUTOFRANGE, std::to_string(index_no));
    TTableWriteLock lock(table);
    EmptyIndexPages(index_no);
    table.DeleteIndexDesc(index_no, remove_descriptor);
    table.FlushBuffers(false, false, true, false, false);
    // A cursor left on an index that is gone, or that moved down a slot,
    // reads physical order until it selects again.
    const bool gone = index_no_ != kNoIndex && index_no_ != kRecordIdIndex && index_no_ >= index_no &&
                      (index_no_ == index_no || remove_descriptor);
    if (gone) SelectIndex(kNoIndex);
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::DeleteIndex(const std::string& name, bool remove_descriptor) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    CheckExclusive();
    CheckNotReadOnly();
    const std::string wanted = TrimIndexName(name);
    int slot = -1;
    for (int s = 0; s <= table.GetIndexCount() && slot < 0; ++s) {
        if (SameIndexName(TrimIndexName(table.GetIndexDesc(s).IndexName), wanted)) slot = s;
    }
    if (slot < 0) RaiseEngineError(KELPAR_INVALIDINDEXNAME, {}, {}, GetDatabaseName(), table_name_, {}, name);
    if (IsRemote()) return RemoteDeleteIndex(slot, name, remove_descriptor);
    try {
        DeleteIndexByNumber(slot, remove_descriptor);
    } catch (const EKELPAREngineError& error) {
        // A drop is not taken back (its pages went to the free list): it
        // is kept, and written again by the next flush or the close.
        RaiseIndexChangeFailure(error, false, false);
    }
    // Whatever index the cursor was on (the deleted one included), it is
    // now on the primary index, or in physical order without one.
    SelectIndex(table.GetNoPrimaryIndex() ? kNoIndex : 0);
    SetToBegin();
} catch (...) {
    LeaveFailedCall();
}

// ---- The internal index after a lost index file ----

void TDataCursor::RebuildRecordIdIndex() try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    if (IsRemote()) RaiseRemoteNotAvailable();
    TTableWriteLock lock(table);
    const int saved = index_no_;
    auto finish = [&] {
        table.FlushBuffers(false, false, true, false, false);
        SelectIndex(saved == 0 || saved > table.GetIndexCount() ? kNoIndex : saved);
    };
    try {
        // The table is left without primary index: the pages of one it had
        // (none in an index file made anew) go back to the free list.
        if (!table.GetNoPrimaryIndex()) EmptyIndexPages(0);
        table.SetNoPrimaryIndex(true);
        // Whatever the internal index still holds (keys of records that a
        // sort has since renumbered or dropped) makes way for the new keys.
        EmptyIndexPages(kRecordIdIndex);
        SelectRecordIdIndex();
        std::vector<uint8_t> image;
        TKeyBuffer key{};
        int32_t active = 0;
        for (int32_t n = 1; n <= table.GetPhysicalRecordCount(); ++n) {
            TRecord* record = nullptr;
            for (int attempt = 0; record == nullptr; ++attempt) {
                CheckRestart(attempt);
                if (!table.GetRecord(this, n, true, false, true, record)) record = nullptr;
            }
            image.assign(record->GetImage(), record->GetImage() + table.GetRecordSize());
            table.ReleaseRecord(record);
            if (image[record_image::kDeletedFlag] == 0) ++active;
            BuildRecordIdKey(image.data(), key.data(), image.data());
            InsertKeyInTree(key.data(), n);
        }
        table.SetRecordCount(active);
    } catch (...) {
        try {
            finish();
        } catch (...) {
        }
        throw;
    }
    finish();
} catch (...) {
    LeaveFailedCall();
}

// ---- Taking a record back out ----

void TDataCursor::RemoveRecordAfterKeyViolation(int32_t record_no, int index_no, const std::vector<int>& skip_indexes) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    std::vector<uint8_t> image;
    if (!ReadRecordSlot(record_no, image)) return;
    const int saved = index_no_;
    try {
        // Its BLOBs go back to the free list, as for a deleted record.
        if (table.HasBlobFields()) {
            for (const TFieldDesc& field : table.DataFile().FieldDescs()) {
                if (field.FieldType != kFieldTypeBlob || field.Computed != 0) continue;
                if (size_t{field.Offset} + 9 > table.GetRecordSize() || image[field.Offset] == 0) continue;
                int32_t first = LoadLE<int32_t>(image.data() + field.Offset + 1);
                const int32_t blob_id = LoadLE<int32_t>(image.data() + field.Offset + 5);
                if (first <= 0) continue;
                for (int attempt = 0; !table.FreeBlobChain(this, first, blob_id); ++attempt) CheckRestart(attempt);
            }
        }
        TKeyBuffer key{};
        for (int slot = table.GetNoPrimaryIndex() ? 1 : 0; slot <= table.GetIndexCount(); ++slot) {
            if (slot == index_no) continue;
            if (std::find(skip_indexes.begin(), skip_indexes.end(), slot) != skip_indexes.end()) continue;
            SelectIndex(slot);
            BuildKey(image.data(), key.data(), image.data());
            if (FindKey(key.data())) DeleteKeyInTree(key.data());
        }
        SelectRecordIdIndex();
        TKeyBuffer deleted_key{};
        BuildRecordIdKey(image.data(), key.data(), image.data());
        std::vector<uint8_t> deleted = image;
        deleted[record_image::kDeletedFlag] = 1;
        const int32_t deleted_id = OwnDeletedRecordId(GetRecordId(image.data()));
        SetRecordId(deleted_id, deleted.data());
        BuildRecordIdKey(deleted.data(), deleted_key.data(), deleted.data());
        if (FindKey(key.data())) DeleteKeyInTree(key.data());
        InsertKeyInTree(deleted_key.data(), record_no);
        TRecord* record = nullptr;
        for (int attempt = 0; record == nullptr; ++attempt) {
            CheckRestart(attempt);
            if (!table.GetRecord(this, record_no, false, false, true, record)) record = nullptr;
        }
        struct TRelease {
            TDataTable& table;
            TRecord* record;
            ~TRelease() { table.ReleaseRecord(record); }
        } release{table, record};
        if (!record->GetDeleted()) {
            if (deleted_id != record->GetRecordId()) record->SetRecordId(deleted_id);
            table.FreeRecord(record);
            table.DecRecordCount();
        }
    } catch (...) {
        try {
            SelectIndex(saved);
        } catch (...) {
        }
        throw;
    }
    SelectIndex(saved);
} catch (...) {
    LeaveFailedCall();
}

}  // namespace kelpar
