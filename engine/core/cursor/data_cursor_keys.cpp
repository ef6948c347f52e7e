// The cursor's current index, its bookmarks and the plain positioning the
// bookmarks need (by record number, and by an exact key descent).
#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/core/cursor/cursor_read_scope.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/table/data_table.h"
#include "engine/files/cache/object_cache.h"
#include "engine/files/data/record.h"
#include "engine/files/data/record_image.h"
#include "engine/files/index/index_file.h"
#include "engine/files/index/index_page.h"
#include "engine/library/base/errors.h"
#include "engine/library/base/utils.h"
#include "engine/library/values/keybytes.h"

namespace kelpar {

bool TDataCursor::IsPhysicalOrder() const try {
    TSessionCall call(SessionOf(directory_));
    return index_no_ == kNoIndex || (index_no_ == 0 && table_ != nullptr && table_->GetNoPrimaryIndex());
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::SelectIndex(int index_no) try {
    TSessionCall call(SessionOf(directory_));
    if (index_no != kNoIndex && (index_no < 0 || index_no >= kRecordIdIndex)) {
        Raise(KELPAR_OUTOFRANGE, std::to_string(index_no));
    }
    index_no_ = index_no;
    LoadIndexDesc();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::SelectRecordIdIndex() try {
    TSessionCall call(SessionOf(directory_));
    index_no_ = kRecordIdIndex;
    LoadIndexDesc();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::SelectIndexByName(const std::string& name) try {
    TSessionCall call(SessionOf(directory_));
    if (IsRemote()) return RemoteSelectIndexByName(name);
    TDataTable& table = OpenTable();
    const std::string wanted = TrimIndexName(name);
    if (wanted.empty() && !table.GetNoPrimaryIndex()) {
        SelectIndex(0);
        return;
    }
    for (int slot = 1; slot <= table.GetIndexCount() && slot < kRecordIdIndex; ++slot) {
        if (SameTextAscii(table.GetIndexDesc(slot).IndexName, wanted)) {
            SelectIndex(slot);
            return;
        }
    }
    RaiseEngineError(KELPAR_OUTOFRANGE, {}, {}, GetDatabaseName(), table_name_, {}, name);
} catch (...) {
    LeaveFailedCall();
}

// The current index's order and key layout, or physical order.
void TDataCursor::LoadIndexDesc() {
    TDataTable& table = OpenTable();
    has_current_key_ = false;
    if (IsPhysicalOrder()) {
        index_name_.clear();
        keys_.SetPhysicalOrder(true);
        return;
    }
    const TIndexDesc desc = table.GetIndexDesc(index_no_);
    index_name_ = desc.IndexName;
    keys_.LoadIndex(index_no_, desc, table.DataFile().FieldDescs(), table.GetRecordSize(), language_id_, sort_id_);
    if (physical_record_no_ > 0) {
        keys_.BuildKey(record_.data(), current_key_.data(), record_.data());
        has_current_key_ = true;
    }
}

TIndexFile& TDataCursor::IndexFile() try {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().IndexFile();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::GetBookmark(std::span<uint8_t> bookmark) const try {
    TSessionCall call(SessionOf(directory_));
    keys_.GetBookmark(CurrentKey(), physical_record_no_, bookmark);
} catch (...) {
    LeaveFailedCall();
}

bool TDataCursor::SetToBookmark(std::span<const uint8_t> bookmark, bool resync, bool no_lock) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsRemote()) return RemoteSetToBookmark(bookmark, resync, no_lock);
    if (!keys_.IsBookmarkUsable(bookmark)) return false;
    // no_lock: inside a read that is already running (a rebuild).
    std::optional<TCursorReadScope> read;
    if (!no_lock) read.emplace(*this);
    if (IsPhysicalOrder()) {
        // A record that is gone (or hidden) gives the next visible one, else
        // the last one before it, with its sequence number.
        PhysicalGoTo(TCursorKeys::BookmarkRecordNo(bookmark));
    } else {
        // The nearest key: a bookmark whose record is gone lands on the key
        // that follows it.
        TKeyBuffer key{};
        std::memcpy(key.data(), bookmark.data(), GetKeyLength());
        SearchKey(key.data(), true, resync);
    }
    if (physical_record_no_ == 0) return false;
    if (resync) return true;
    std::vector<uint8_t> now(GetKeyLength());
    GetBookmark(now);
    return CompareBookmarks(now, bookmark.first(GetKeyLength())) == 0;
} catch (...) {
    LeaveFailedCall();
}

bool TDataCursor::GoToRecord(int32_t record_no) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    if (IsRemote()) RaiseRemoteNotAvailable();
    if (record_no < 1 || record_no > table.GetPhysicalRecordCount()) return false;
    TRecord* record = nullptr;
    // Reached from a leaf entry, a change found on the way makes the entry
    // stale: the caller starts its step again from the position the rebuild
    // restored, which a read of this record must not move.
    const bool from_leaf = run_page_no_ != 0;
    const uint64_t resyncs = resync_count_;
    // A fetch abandoned because the table changed has already brought the
    // cursor up to date: one more try reads the new state.
    for (int attempt = 0; attempt < 2 && record == nullptr; ++attempt) {
        if (from_leaf && resync_count_ != resyncs) return false;
        // Reached from a leaf entry, the data file may read the records of
        // the entries that follow with it (VisibleRunLength). A table no
        // other process can change keeps what it reads while the whole file
        // fits its budget, so there the file reads its own neighbourhood:
        // the walk meets those records later.
        const bool run = run_page_no_ != 0;
        const bool kept = (table.Exclusive() || table.InMemory()) &&
                          table.GetPhysicalRecordCount() <=
                              TDataFile::BudgetRecords(kPrivateTableRecordBudget, table.GetRecordSize());
        if (!table.GetRecord(this, record_no, run, run && !kept, true, record)) record = nullptr;
    }
    if (record == nullptr) return false;
    struct TRelease {
        TDataTable& table;
        TRecord* record;
        ~TRelease() { table.ReleaseRecord(record); }
    } release{table, record};
    if (record->GetDeleted()) return false;
    const size_t copied = std::min<size_t>(record_.size(), table.GetRecordSize());
    std::memcpy(record_.data(), record->GetImage(), copied);
    if (copied < record_.size()) std::fill(record_.begin() + static_cast<std::ptrdiff_t>(copied), record_.end(), 0);
    physical_record_no_ = record_no;
    bof_ = eof_ = false;
    vanished_ = false;
    // Reached by number: where its key sits in the index is looked up when
    // the cursor next steps.
    leaf_page_no_ = 0;
    leaf_slot_ = 0;
    if (!IsPhysicalOrder()) {
        // Reached from a leaf entry, the entry holds the record's key as
        // the index has it: no need to build it again.
        if (run_page_no_ != 0 && run_key_ != nullptr) {
            std::memcpy(current_key_.data(), run_key_, GetKeyLength());
        } else {
            keys_.BuildKey(record_.data(), current_key_.data(), record_.data());
        }
        has_current_key_ = true;
    }
    return true;
} catch (...) {
    LeaveFailedCall();
}

// Walks from the root to the leaf by exact page searches; every link is
// checked and the depth is bounded, so a corrupt tree cannot loop.
int32_t TDataCursor::FindKeyRecordNo(const uint8_t* key) {
    TDataTable& table = OpenTable();
    TIndexFile& file = table.IndexFile();
    if (file.GetRootPageNo(index_no_) == 0) return 0;
    TPage* page = nullptr;
    bool changed = false;
    if (!table.GetRootPage(*this, page, changed) || page == nullptr) return 0;
    path_.Reset();
    for (int depth = 1;; ++depth) {
        int position = 0;
        const bool found = page->FindExact(*this, key, position);
        const bool leaf = page->IsLeaf();
        const int32_t ref = position >= 1 && position <= page->KeyCount() ? page->GetRef(position) : 0;
        table.ReleaseIndexPage(page);
        if (leaf) return found ? ref : 0;
        if (ref <= 0 || depth >= kMaxPathDepth) file.RaiseCorrupt();
        page = nullptr;
        if (!table.GetIndexPage(*this, ref, false, page) || page == nullptr) return 0;
    }
}

}  // namespace kelpar
