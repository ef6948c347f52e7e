// The cursor's life: open modes, opening (verification, password, field
// descriptors, starting index), cloning, closing and destruction.
#include <algorithm>
#include <memory>

#include "engine/core/cursor/cursor_read_scope.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/filter/filter.h"
#include "engine/library/bitmaps/records_bitmap_stack.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/data_session.h"
#include "engine/core/table/data_table.h"
#include "engine/core/table/table_write_lock.h"
#include "engine/library/base/errors.h"
#include "engine/library/expressions/exptree.h"
#include "engine/library/files/file_handler.h"
#include "engine/library/files/path_helpers.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar {

namespace {

// Longest source text of a field descriptor.
constexpr size_t kMaxSourceName = 100;

// Stores a mode byte; the closed check comes first, also when nothing changes.
void SetMode(const TDataCursor& cursor, bool& field, bool on, void (TDataCursor::*check)() const) {
    (cursor.*check)();
    field = on;
}

}  // namespace

TDataCursor::TDataCursor(TDataDirectory& directory) : directory_(directory) {}

TDataCursor::~TDataCursor() {
    try {
        CloseCursor(true);
    } catch (...) {
        // A destructor must not throw; the table is released by its
        // directory when the close failed part-way.
    }
}

bool TDataCursor::IsRemote() const { return directory_.IsRemote(); }

std::string TDataCursor::GetDatabaseName() const try {
    TSessionCall call(SessionOf(directory_));
    return IsRemote() ? directory_.DatabaseName() : directory_.Path();
} catch (...) {
    LeaveFailedCall();
}

int16_t TDataCursor::GetProgressStep() const try {
    TSessionCall call(SessionOf(directory_));
    const uint16_t steps = directory_.Session().ProgressSteps();
    return static_cast<int16_t>(steps == 0 ? 100 : 100 / steps);
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::Raise(uint16_t code, const std::string& message) const {
    RaiseEngineError(code, {}, {}, GetDatabaseName(), table_name_, {}, {}, message);
}

void TDataCursor::RaiseRemoteNotAvailable() const {
    Raise(KELPAR_REMOTEINVREQUEST, "Remote cursors are not available");
}

void TDataCursor::CheckNotOpen() const {
    if (open_) Raise(KELPAR_TABLEOPEN);
}

void TDataCursor::SetTableName(const std::string& name) try {
    TSessionCall call(SessionOf(directory_));
    CheckNotOpen();
    if (name != table_name_) table_name_ = TableNameFromPath(name, kDataFileExtension);
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::SetExclusive(bool on) { SetMode(*this, exclusive_, on, &TDataCursor::CheckNotOpen); }
void TDataCursor::SetCloneOfExclusive(bool on) try {
    TSessionCall call(SessionOf(directory_));
    SetMode(*this, clone_of_exclusive_, on, &TDataCursor::CheckNotOpen);
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::SetReadOnly(bool on) { SetMode(*this, read_only_, on, &TDataCursor::CheckNotOpen); }
void TDataCursor::SetInMemory(bool on) { SetMode(*this, in_memory_, on, &TDataCursor::CheckNotOpen); }
void TDataCursor::SetRestructuring(bool on) try {
    TSessionCall call(SessionOf(directory_));
    restructuring_ = on;
    access_.SetRestructuring(on);
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::SetQuerySource(bool on) try {
    TSessionCall call(SessionOf(directory_));
    if (on == query_source_) return;
    CheckNotOpen();
    query_source_ = on;
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::SetTemporary(bool on) try {
    TSessionCall call(SessionOf(directory_));
    if (on == temporary_) return;
    CheckNotOpen();
    temporary_ = on;
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::SuppressAutoInc(bool on) try {
    TSessionCall call(SessionOf(directory_));
    if (!has_auto_inc_ || on == suppress_auto_inc_) return;
    if (IsRemote()) return RemoteSuppressAutoInc(on);
    suppress_auto_inc_ = on;
} catch (...) {
    LeaveFailedCall();
}

TDataTable& TDataCursor::OpenTable() const {
    if (table_ == nullptr) Raise(KELPAR_TABLEOPEN, "The cursor is not open");
    // Its files were written and closed then; only the cursor's close remains.
    if (table_->Stopped()) Raise(KELPAR_NOTINITIALIZED, kStoppedWithTableOpen);
    return *table_;
}

// ---- Opening ----

void TDataCursor::JoinTable() {
    fields_.clear();
    own_field_list_ = false;
    TTableOpenFlags flags;
    flags.Exclusive = exclusive_;
    flags.CloneOfExclusive = clone_of_exclusive_;
    flags.InMemory = in_memory_;
    flags.Temporary = temporary_;
    flags.QueryResult = query_result_;
    flags.QuerySource = query_source_;
    TDataTable* table = nullptr;
    const int32_t result = directory_.OpenTable(table_name_, table, flags);
    if (result < 0) Raise(static_cast<uint16_t>(-result));
    table_ = table;
    open_ = true;
}

void TDataCursor::OpenCursor() try {
    TSessionCall call(SessionOf(directory_));
    if (open_) return;
    if (IsRemote()) return RemoteOpen();
    JoinTable();
    try {
        OpenLocal();
    } catch (...) {
        // An index file this opening created (the file was missing) goes
        // again: a refused opening leaves the folder as it was, and the next
        // one rebuilds a missing index file as before.
        TDataTable& table = *table_;
        const bool drop_index = table.IndexRecreated() && table.OpenCount() == 1 && !table.InTransaction();
        const std::string index_file = table.IndexFile().FileName;
        const bool in_memory = table.InMemory();
        try {
            CloseCursor(true);
        } catch (...) {
            // The open's failure is the one the caller needs to see.
        }
        if (drop_index) DeleteFileQuietly(index_file, in_memory);
        throw;
    }
} catch (...) {
    LeaveFailedCall();
}

// The checks of an opening that repairs nothing. They cost nothing per
// record: a deleted chain that loops, leaves the file or reaches a live
// record is found and linked anew where an append takes its head
// (editing/cursor_deleted_chain.cpp).
void TDataCursor::CheckAtOpening(bool first_opener) {
    TDataTable& table = *table_;
    if (restructuring_) {
        table.CheckVersion();
        return;
    }
    if (!first_opener) return;
    // The first opener checks the files, under the change-check lock so that
    // no other process writes them meanwhile.
    table.LockForChangeCheck();
    try {
        VerifyForOpening();
    } catch (...) {
        table.UnlockForChangeCheck();
        throw;
    }
    table.UnlockForChangeCheck();
}

// The first opener's check of the files. A data file longer than its header
// accounts for is a write cut off, which only a process that may write
// repairs: one that may not is told so.
void TDataCursor::VerifyForOpening() {
    TDataTable& table = *table_;
    // A writer that died while this waited for the lock left a tail: the
    // header is checked with it, and the cursor's first lock repairs it (as
    // for every process that keeps the table open).
    if (!files_read_only_ && !table.InTransaction() && table.NeedsRepair()) {
        table.NoteCutWrite();
        table.VerifyFiles(true);
        return;
    }
    const bool cut = (files_read_only_ || table.ReadOnly()) && table.DataFile().HasUnaccountedTail();
    table.VerifyFiles(cut);
    if (cut) {
        Raise(KELPAR_HEADERCORRUPT,
              "The table was cut off during a write; one opening with write access repairs it");
    }
}

void TDataCursor::OpenLocal() {
    TDataTable& table = *table_;
    files_read_only_ = table.FilesReadOnly();
    if (files_read_only_) read_only_ = true;
    keys_.SetErrorNames(table_name_, GetDatabaseName());
    access_.SetErrorNames(table_name_, GetDatabaseName());
    const bool first_opener = table.OpenCount() == 1 && !(table.InTransaction() && table.IndexWritten());
    // Files that show a write cut off are checked and repaired by their
    // first opener under the write lock, so that no other process reads or
    // writes them meanwhile; the others learn of it by the change counters.
    const bool may_repair = first_opener && !files_read_only_ && !table.InTransaction();
    // Held through the repair below (a pointer: an optional lock here trips
    // a false uninitialized warning of the compiler).
    std::unique_ptr<TTableWriteLock> repair_lock;
    if (may_repair && table.NeedsRepair()) {
        LockForRepair(repair_lock);
        // What the write lock's refresh read may already be whole again.
        if (table.NeedsRepair()) {
            table.VerifyFiles(true);
        } else {
            repair_lock.reset();
        }
    }
    if (!repair_lock) CheckAtOpening(first_opener);
    if (table.IsEncrypted()) CheckPassword();

    language_id_ = static_cast<uint16_t>(table.GetLanguageId());
    sort_id_ = table.GetSortId();
    BuildCharMap(language_id_, sort_id_, char_map_);
    SaveChangeCounters();
    LoadFieldDescs();
    ResetPosition();
    // A range set before the cursor was closed does not come back.
    ClearRange();
    const bool repaired = repair_lock != nullptr;
    if (repair_lock) {
        RepairAfterCut();
        repair_lock.reset();
    }
    // A recreated index file has an empty internal index: its first opener
    // rebuilds it from the data file.
    if (table.IndexRecreated() && table.OpenCount() == 1 && !files_read_only_ && !repaired) RebuildRecordIdIndex();
    if (query_source_ || table.GetNoPrimaryIndex()) {
        SelectIndex(kNoIndex);
    } else {
        SelectIndex(0);
    }
    SetToBegin();
}

// The session's password list must hold the table's password; the hook
// may add one and ask for another try, a bounded number of times.
void TDataCursor::CheckPassword() {
    TDataSession& session = directory_.Session();
    for (int tries = 0;; ++tries) {
        if (session.HasPassword(table_->GetPasswordText())) return;
        if (tries >= kMaxPasswordHookTries || !DoPasswordHook()) Raise(KELPAR_NOTSUFFTABLERIGHTS);
    }
}

void TDataCursor::LoadFieldDescs() {
    TDataTable& table = *table_;
    has_checks_ = has_defaults_ = has_computed_ = has_auto_inc_ = false;
    // The bound and default texts are read again for the new list.
    field_rules_loaded_ = false;
    if (!own_field_list_) {
        fields_ = table.DataFile().FieldDescs();
        field_count_ = static_cast<uint16_t>(fields_.size());
        record_size_ = table.GetRecordSize();
        for (TFieldDesc& d : fields_) {
            if (!query_result_) {
                d.SourceName = (table_name_ + "." + d.FieldName).substr(0, kMaxSourceName);
                d.BaseField = d.FieldNo;
            } else if (!query_source_) {
                d.BaseField = d.FieldNo;
            }
        }
    }
    for (const TFieldDesc& d : fields_) {
        if (d.FieldType == kFieldTypeInteger && d.SubType == kSubTypeAutoInc) has_auto_inc_ = true;
        if (d.Required != 0 || !d.MinValue.empty() || !d.MaxValue.empty()) has_checks_ = true;
        if (!d.DefaultValue.empty()) has_defaults_ = true;
        if (d.Computed != 0) has_computed_ = true;
    }
    WireFieldAccess();
}

void TDataCursor::WireFieldAccess() {
    access_.SetFieldList(&fields_);
    access_.SetTableFields(&table_->DataFile().FieldDescs());
    access_.SetRecordSize(record_size_);
    access_.SetLanguage(language_id_, sort_id_);
    access_.SetRestructuring(restructuring_);
    access_.SetCalcFieldsLink(has_computed_ ? this : nullptr);
    // Keeps the current image: a reload after a change still knows its record.
    record_.resize(std::max<size_t>(record_size_, 1), 0);
}

void TDataCursor::SetFieldDefs(const std::vector<TFieldDesc>& fields, uint16_t record_size) try {
    TSessionCall call(SessionOf(directory_));
    if (!open_) Raise(KELPAR_TABLEOPEN, "The cursor is not open");
    const std::vector<uint8_t> current = record_;
    fields_ = fields;
    field_count_ = static_cast<uint16_t>(fields_.size());
    record_size_ = std::max(record_size, table_->GetRecordSize());
    own_field_list_ = true;
    LoadFieldDescs();
    std::copy_n(current.begin(), std::min(current.size(), record_.size()), record_.begin());
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::ResetPosition() {
    physical_record_no_ = 0;
    vanished_ = false;
    sequence_no_ = 1;
    bof_ = eof_ = false;
    has_current_key_ = false;
    current_key_.fill(0);
    path_.Reset();
    leaf_page_no_ = 0;
    leaf_slot_ = 0;
    std::fill(record_.begin(), record_.end(), 0);
}

// ---- Cloning ----

std::unique_ptr<TDataCursor> TDataCursor::NewCloneShell() const {
    auto clone = std::make_unique<TDataCursor>(directory_);
    clone->table_name_ = table_name_;
    clone->exclusive_ = exclusive_;
    clone->clone_of_exclusive_ = exclusive_;
    clone->read_only_ = read_only_;
    clone->in_memory_ = in_memory_;
    // The marks decide how the field list is read and whether computed
    // columns stay computed: a clone of a query's result stays one.
    clone->query_result_ = query_result_;
    clone->query_source_ = query_source_;
    clone->calc_evaluator_ = calc_evaluator_;
    clone->calc_trees_ = calc_trees_;
    return clone;
}

std::unique_ptr<TDataCursor> TDataCursor::CloneCursor() try {
    TSessionCall call(SessionOf(directory_));
    if (!open_) Raise(KELPAR_TABLEOPEN, "The cursor is not open");
    if (IsRemote()) return RemoteClone();
    TCursorReadScope read(*this);
    auto clone = NewCloneShell();
    clone->OpenCursor();
    if (own_field_list_) clone->SetFieldDefs(fields_, record_size_);
    clone->SelectIndex(index_no_);
    // The view as this cursor has it: the range by its whole keys, then the
    // filters in list order, each with a tree of its own, active where they
    // are active here.
    if (RangeActive()) {
        clone->SetRangeStartKey(range_start_key_.data());
        clone->SetRangeEndKey(range_end_key_.data());
        clone->ActivateRange();
        clone->RecomputeView();
    }
    for (const auto& filter : filters_) {
        TExpToken* tree = filter->IsCallback ? nullptr : CloneExpression(filter->Tree);
        TFilter* copy = clone->AddFilter(filter->UserData, {}, tree, tree != nullptr,
                                         filter->IsCallback ? filter->Callback : nullptr, filter->EvaluateLast,
                                         filter->CountCheck);
        if (filter->Active) clone->ActivateFilter(copy);
    }
    if (physical_record_no_ > 0) {
        std::vector<uint8_t> bookmark(GetKeyLength());
        GetBookmark(bookmark);
        clone->SetToBookmark(bookmark, true, true);
    }
    return clone;
} catch (...) {
    LeaveFailedCall();
}

// ---- Closing ----

void TDataCursor::CloseCursor(bool final) try {
    // A closed cursor may outlive its directory's session: nothing to wait for.
    if (!open_) return;
    TSessionCall call(SessionOf(directory_), TSessionCall::TMode::WaitForStop);
    if (IsRemote()) return RemoteClose(final);
    CloseLocal(final);
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::CloseLocal(bool final) {
    // Closed from inside its own read (a hook): the reads still running
    // leave the table's count here, and the lock goes with the last.
    if (read_scopes_ > 0) {
        const bool last = table_->LeaveCursorRead(read_scopes_);
        read_scopes_ = 0;
        try {
            if (last) table_->UnlockForChangeCheck();
        } catch (...) {
            // The table's last close releases every lock it still holds.
        }
    }
    // Open BLOBs belong to the cursor; what was not posted is dropped.
    FreeAllBlobs(true);
    // The cursor's filters and its view end with it.
    filters_.clear();
    filtered_view_ = false;
    visible_count_ = 0;
    ReleaseRecordsBitmap(visible_bitmap_);
    ReleaseRecordsBitmap(range_bitmap_);
    ReleaseRecordsBitmap(active_bitmap_);
    ResetPosition();
    sequence_no_ = 0;
    TDataTable* table = table_;
    table_ = nullptr;
    // The cursor is closed whatever the directory answers.
    open_ = false;
    language_id_ = sort_id_ = 0;
    fields_.clear();
    own_field_list_ = false;
    field_count_ = record_size_ = 0;
    has_checks_ = has_defaults_ = has_computed_ = has_auto_inc_ = false;
    access_.SetFieldList(nullptr);
    access_.SetTableFields(nullptr);
    access_.SetCalcFieldsLink(nullptr);
    index_no_ = kNoIndex;
    index_name_.clear();
    keys_ = TCursorKeys();
    password_hook_ = nullptr;
    repair_progress_hook_ = nullptr;
    repair_log_hook_ = nullptr;
    upgrade_progress_hook_ = nullptr;
    upgrade_log_hook_ = nullptr;
    index_progress_hook_ = nullptr;
    copy_progress_hook_ = nullptr;
    optimize_progress_hook_ = nullptr;
    restructure_progress_hook_ = nullptr;
    data_lost_hook_ = nullptr;
    import_progress_hook_ = nullptr;
    export_progress_hook_ = nullptr;
    if (table != nullptr) {
        table->UnlockForChangeCheck();
        const int32_t result = directory_.CloseTable(table, final);
        if (result < 0) Raise(static_cast<uint16_t>(-result));
    }
}

}  // namespace kelpar
