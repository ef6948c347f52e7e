// The cursor as the handle of a table's life cycle: each operation builds the
// table-definition worker from the cursor's own state and adds what needs
// the cursor (closing after a creation, the view after emptying or sorting,
// the field list of a query's result).
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/definitions/table_def_checks.h"
#include "engine/core/table/data_table.h"
#include "engine/core/table/table_write_lock.h"
#include "engine/library/base/errors.h"
#include "engine/library/files/path_helpers.h"

namespace kelpar {

TTableDefinitions TDataCursor::Definitions() const {
    TTableDefinitions definitions(directory_, table_name_, in_memory_);
    definitions.Exclusive = exclusive_;
    definitions.ReadOnly = read_only_;
    definitions.Temporary = temporary_;
    definitions.QueryResult = query_result_;
    definitions.Table = open_ ? table_ : nullptr;
    TDataCursor* self = const_cast<TDataCursor*>(this);
    definitions.PasswordHook = [self] { return self->DoPasswordHook(); };
    if (IsRemote()) definitions.RemoteHeader = [self](uint8_t* image) { self->RemoteGetDataHeader(image); };
    return definitions;
}

void TDataCursor::CheckExclusive() const try {
    TSessionCall call(SessionOf(directory_));
    Definitions().CheckExclusive();
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::CheckNotReadOnly() const try {
    TSessionCall call(SessionOf(directory_));
    Definitions().CheckNotReadOnly();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::ValidateTableDef(TTableDefinition& definition, int32_t last_auto_inc) const try {
    TSessionCall call(SessionOf(directory_));
    Definitions().ValidateTableDef(definition, last_auto_inc);
} catch (...) {
    LeaveFailedCall();
}

uint32_t TDataCursor::ValidateFieldDefs(std::vector<TFieldDesc>& fields, bool assign_offsets) const try {
    TSessionCall call(SessionOf(directory_));
    return Definitions().ValidateFieldDefs(fields, assign_offsets);
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::ValidateIndexDefs(bool allow_no_primary, std::vector<TIndexDesc>& indexes,
                                    const std::vector<TFieldDesc>& fields) const try {
    TSessionCall call(SessionOf(directory_));
    Definitions().ValidateIndexDefs(allow_no_primary, indexes, fields);
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::CreateTable(TTableDefinition& definition) try {
    TSessionCall call(SessionOf(directory_));
    CheckNotOpen();
    // The worker closes the new table again, so the cursor stays closed. In
    // a remote session its step checks the definition and the directory's
    // list without touching files; the server then makes the table.
    Definitions().CreateTable(definition);
    if (IsRemote()) RemoteCreateTable(definition);
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::DeleteTable() try {
    TSessionCall call(SessionOf(directory_));
    CheckNotOpen();
    Definitions().DeleteTable();
    if (IsRemote()) RemoteDeleteTable();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::RenameTable(const std::string& new_name) try {
    TSessionCall call(SessionOf(directory_));
    CheckNotOpen();
    Definitions().RenameTable(new_name);
    if (IsRemote()) RemoteRenameTable(new_name);
} catch (...) {
    LeaveFailedCall();
}

// The backups, the index-file copy and the stored password have no request
// a server takes: in a remote session they would report work never done.
void TDataCursor::BackupTableFiles() try {
    TSessionCall call(SessionOf(directory_));
    CheckNotOpen();
    if (IsRemote()) RaiseRemoteNotAvailable();
    Definitions().BackupTableFiles();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::EmptyTable() try {
    TSessionCall call(SessionOf(directory_));
    // A closed cursor has no table to empty: refused before anything else.
    OpenTable();
    if (IsRemote()) return RemoteEmptyTable();
    Definitions().EmptyTable();
    ResetPosition();
    SaveChangeCounters();
    // The descriptors stay; only their keys are gone.
    SelectIndex(index_no_);
    SetToBegin();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::BackupIndexFile() try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsRemote()) RaiseRemoteNotAvailable();
    Definitions().BackupIndexFile();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::RestoreIndexFile(bool skip, bool delete_backup) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsRemote()) RaiseRemoteNotAvailable();
    Definitions().RestoreIndexFile(skip, delete_backup);
    if (!skip) {
        // The index file under the cursor is another one now.
        ResetPosition();
        SaveChangeCounters();
        const bool gone = index_no_ != kNoIndex && index_no_ != kRecordIdIndex &&
                          (index_no_ > table_->GetIndexCount() || (index_no_ == 0 && table_->GetNoPrimaryIndex()));
        SelectIndex(gone ? kNoIndex : index_no_);
    }
} catch (...) {
    LeaveFailedCall();
}

bool TDataCursor::SortRecords(const std::vector<TFieldDesc>& keys, const TSortOptions& options) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsRemote()) RaiseRemoteNotAvailable();
    if (!Definitions().SortRecords(keys, options)) return false;
    // The records moved under the cursor.
    ResetPosition();
    SaveChangeCounters();
    // The internal index keys the records' new slots. A table on disk was
    // left with the tail that calls for the repair, which builds the index
    // file again and frees the notes of the records DISTINCT or grouping
    // left out, as it does after a sort cut off. The sort stands already: a
    // failure here leaves that tail to the repair at the next opening.
    try {
        TDataTable& table = OpenTable();
        if (table.NeedsRepair()) {
            std::unique_ptr<TTableWriteLock> lock;
            LockForRepair(lock);
            RepairKeepingView();
        } else {
            RebuildRecordIdIndex();
        }
    } catch (const EKELPAREngineError&) {
        TDataTable& table = OpenTable();
        table.RefuseWrites();
        RaiseEngineError(KELPAR_WRITEERR, {}, {}, GetDatabaseName(), table_name_, {}, {}, kSavedButCleanUpFailed);
    }
    SaveChangeCounters();
    SetToBegin();
    return true;
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::GetDataHeader(uint8_t* header) try {
    TSessionCall call(SessionOf(directory_));
    Definitions().GetDataHeader(header);
} catch (...) {
    LeaveFailedCall();
}
int16_t TDataCursor::GetLanguageId() try {
    TSessionCall call(SessionOf(directory_));
    return open_ ? static_cast<int16_t>(language_id_) : Definitions().GetLanguageId();
} catch (...) {
    LeaveFailedCall();
}
uint16_t TDataCursor::GetSortId() try {
    TSessionCall call(SessionOf(directory_));
    return open_ ? sort_id_ : Definitions().GetSortId();
} catch (...) {
    LeaveFailedCall();
}
int16_t TDataCursor::GetUserMajorVersion() try {
    TSessionCall call(SessionOf(directory_));
    return Definitions().GetUserMajorVersion();
} catch (...) {
    LeaveFailedCall();
}
int16_t TDataCursor::GetUserMinorVersion() try {
    TSessionCall call(SessionOf(directory_));
    return Definitions().GetUserMinorVersion();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::SetTablePassword(const std::string& password, const std::string& description,
                                   int32_t last_auto_inc, int16_t major, int16_t minor) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    if (IsRemote()) RaiseRemoteNotAvailable();
    CheckWritable();
    // Whether a table is scrambled is settled by its files: only a
    // restructure, which rewrites them, changes it. A password stored
    // without it protects nothing, and a scrambled table without one
    // opens for nobody; neither is stored. The password is kept as a
    // restructure keeps it, trimmed, within the header's 15 characters,
    // so that the text the caller gives is the one that opens the table.
    const std::string stored = TrimBlanks(password);
    if (table.IsEncrypted()) {
        if (stored.empty()) {
            Raise(KELPAR_INVALIDPASSWORD,
                  "The table is encrypted: its password cannot be removed, restructure it unencrypted instead");
        }
        if (stored.size() > kMaxTablePasswordLength) {
            Raise(KELPAR_INVALIDPASSWORD, "A table password has at most 15 characters");
        }
    } else if (!stored.empty()) {
        Raise(KELPAR_INVALIDPASSWORD,
              "The table is not encrypted: it takes no password, restructure it encrypted instead");
    }
    // Under the write lock the header is the one other processes last
    // wrote, and the change goes out with its counter advanced before the
    // lock is given back, as every change of a shared table does; an
    // exclusive table writes it with its other changes, at the latest at
    // its close.
    WriteLockAndResync();
    struct TUnlock {
        TDataCursor& cursor;
        ~TUnlock() {
            try {
                cursor.WriteUnlock();
            } catch (...) {
            }
        }
    } unlock{*this};
    table.SetDescriptionAndPassword(stored, description, last_auto_inc, major, minor);
    FlushBuffers(false, false, true, false, false);
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::SetFieldDefs(std::vector<TFieldDesc>& fields) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    const TFieldListLayout layout = Definitions().SetFieldDefs(fields);
    SetFieldDefs(fields, static_cast<uint16_t>(layout.RecordSize));
} catch (...) {
    LeaveFailedCall();
}

}  // namespace kelpar
