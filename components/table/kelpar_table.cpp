/*
 * Implements the table component: a dataset over one named table of its database, opened through
 * an engine cursor made on the database's directory. Opening runs CreateHandle, which opens a
 * cursor with the table's modes and event hooks and then selects the chosen index. Definitions are
 * read from the open handle, or else from a temporary cursor held open only for that call. A
 * master data link keeps a range over the leading index fields that matches the master's current
 * record, and refills it on every master change. Maintenance calls hold the database under the
 * maintenance flag for their duration, and most public entry points turn any exception into the
 * failed-call error.
 */
#include "components/table/kelpar_table.h"

#include <algorithm>
#include <stdexcept>

#include "components/dataset/record_buffer.h"
#include "components/framework/db_errors.h"
#include "components/session/kelpar_session.h"
#include "components/table/table_descriptors.h"
#include "components/table/table_maintenance.h"
#include "components/table/table_name.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/table/data_table.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/files/path_helpers.h"

namespace kelpar {
namespace {

constexpr const char* SMissingTableName = "Missing table name.";
constexpr const char* SNoTableHandle = "Error creating table handle.";
constexpr const char* SCircularLinks = "Circular data links are not allowed.";
constexpr const char* SInMemoryNoFields =
    "You must define at least one field before you can open an in-memory table at design-time";

// Whether the cursor's table has an index of that name (case-blind; the
// primary index answers to "").
bool HasIndexNamed(const TDataCursor& cursor, const std::string& name) {
    // An empty name always passes. SelectTableIndex maps it to the primary index, or to physical
    // order.
    if (name.empty()) return true;
    // Secondary indexes sit in slots 1 to GetIndexCount inclusive. Slot 0 holds the primary's
    // descriptor and is consulted only when the table has a primary index.
    for (int slot = 1; slot <= cursor.GetIndexCount(); ++slot) {
        if (SameIndexName(cursor.GetIndexDesc(slot).IndexName, name)) return true;
    }
    return !cursor.GetNoPrimaryIndex() && SameIndexName(cursor.GetIndexDesc(0).IndexName, name);
}

// The engine's error for an index name the table does not have.
void CheckIndexName(const TDataCursor& cursor, const std::string& name) {
    if (!HasIndexNamed(cursor, name)) {
        RaiseEngineError(KELPAR_INVALIDINDEXNAME, {}, {}, cursor.GetDatabaseName(), cursor.TableName(), {}, name);
    }
}

// Selects the index by name (cut to 255 characters). No name is the primary
// index, or physical order for a table without one.
void SelectTableIndex(TDataCursor& cursor, const std::string& name) {
    if (name.empty()) {
        cursor.SelectIndex(cursor.GetNoPrimaryIndex() ? kNoIndex : 0);
        return;
    }
    // The name is cut before both the check and the selection, so a name longer than
    // kMaxTableNameLength is checked and selected by its leading characters only.
    const std::string cut = name.substr(0, kMaxTableNameLength);
    CheckIndexName(cursor, cut);
    cursor.SelectIndexByName(cut);
}

}  // namespace

TKELPARTable::TKELPARTable(TComponent* owner)
    : TKELPARDBDataSet(owner), master_link_(std::make_unique<TMasterDataLink>(this)) {
    // Both callbacks capture this. The destructor therefore closes the table and then detaches the
    // link's data source.
    master_link_->OnMasterChange = [this] { MasterChanged(); };
    master_link_->OnMasterDisable = [this] { MasterDisabled(); };
}

TKELPARTable::~TKELPARTable() {
    BeginDestroy();
    // Close failures are swallowed, because an exception escaping a destructor would end the
    // program.
    try {
        Close();
    } catch (...) {
    }
    master_link_->SetDataSource(nullptr);
}

// ---- Names and modes ----

void TKELPARTable::SetTableName(const std::string& value) try {
    // While loading, the name is stored raw: there is no inactive check, no length check and no
    // folder split.
    if (Loading()) {
        table_name_ = value;
        return;
    }
    if (value == table_name_) return;
    CheckInactive();
    // Cut, the name would stand for another file (or none): refused as the
    // file registry refuses a name it cannot hold.
    if (value.size() > kMaxTableNameLength) RaiseEngineError(KELPAR_OSUNKNOWN, {}, {}, {}, value);
    const TTableNameParts parts = SplitTableName(value);
    // For an in-memory table the folder part is dropped, because its database stays the memory
    // database. In every case only the table part is kept.
    if (parts.HasFolder && !in_memory_) SetDatabaseName(parts.Folder);
    table_name_ = parts.Table;
    // Through DataEvent below, this also marks the index and restructure definitions stale.
    DataEvent(dePropertyChange, 0);
} catch (...) {
    RaiseFailedCall();
}

void TKELPARTable::SetDatabaseName(const std::string& value) try {
    // While loading, even an in-memory table stores the streamed name; SetInMemory and any later
    // set force the memory database.
    if (in_memory_ && !Loading()) {
        // An in-memory table lives in the in-memory database, whatever the
        // name given.
        if (DatabaseName() != kMemoryDatabaseName) TKELPARDBDataSet::SetDatabaseName(kMemoryDatabaseName);
        return;
    }
    TKELPARDBDataSet::SetDatabaseName(value);
} catch (...) {
    RaiseFailedCall();
}

void TKELPARTable::SetExclusive(bool value) try {
    // Setting the same value is allowed on an active table. Only a real change requires the table
    // to be inactive; the same holds for the setters below.
    if (value == exclusive_) return;
    CheckInactive();
    exclusive_ = value;
} catch (...) {
    RaiseFailedCall();
}

void TKELPARTable::SetReadOnly(bool value) try {
    if (value == read_only_) return;
    CheckInactive();
    read_only_ = value;
} catch (...) {
    RaiseFailedCall();
}

void TKELPARTable::SetInMemory(bool value) try {
    if (value == in_memory_) return;
    CheckInactive();
    in_memory_ = value;
    // Turning in-memory off leaves DatabaseName as the memory database. Only turning it on
    // rewrites the name.
    if (value) TKELPARDBDataSet::SetDatabaseName(kMemoryDatabaseName);
} catch (...) {
    RaiseFailedCall();
}

// ---- Cursors ----

void TKELPARTable::SetCursorHooks(TDataCursor& cursor) {
    // The lambdas capture this so that they read the event members when the engine calls. A
    // handler assigned after the cursor opened still fires, and self is passed as the sender.
    TComponent* self = this;
    cursor.SetRepairProgressHook([this, self](TDataCursor&, const std::string& step, int16_t percent) {
        if (OnRepairProgress) OnRepairProgress(self, step, static_cast<uint16_t>(percent));
    });
    cursor.SetRepairLogHook([this, self](TDataCursor&, const std::string& line) {
        if (OnRepairLog) OnRepairLog(self, line);
    });
    cursor.SetUpgradeProgressHook([this, self](TDataCursor&, const std::string& step, int16_t percent) {
        if (OnUpgradeProgress) OnUpgradeProgress(self, step, static_cast<uint16_t>(percent));
    });
    cursor.SetUpgradeLogHook([this, self](TDataCursor&, const std::string& line) {
        if (OnUpgradeLog) OnUpgradeLog(self, line);
    });
    // Builds one hook per event member. Each hook holds that member by reference, so the handler
    // in place when the engine reports is the one that runs.
    const auto progress = [self](TProgressEvent& event) {
        return [self, &event](TDataCursor&, int16_t percent) {
            if (event) event(self, static_cast<uint16_t>(percent));
        };
    };
    cursor.SetIndexProgressHook(progress(OnIndexProgress));
    cursor.SetCopyProgressHook(progress(OnCopyProgress));
    cursor.SetOptimizeProgressHook(progress(OnOptimizeProgress));
    cursor.SetRestructureProgressHook(progress(OnRestructureProgress));
    cursor.SetImportProgressHook(progress(OnImportProgress));
    cursor.SetExportProgressHook(progress(OnExportProgress));
    cursor.SetDataLostHook([this, self](TDataCursor&, uint8_t cause, const std::string& context, bool& stop_asking,
                                        bool& cont) {
        // The engine's stop_asking and continue flags reach the handler in swapped order, with
        // continue first.
        if (OnDataLost) OnDataLost(self, cause, context, cont, stop_asking);
    });
    // The session is taken once, when the hooks are set, and becomes the data for the static
    // password callback.
    TKELPARSession* session = DBSession();
    cursor.SetPasswordHook([session](TDataCursor&) { return TKELPARSession::SessionPasswordCallback(session); });
}

std::unique_ptr<TDataCursor> TKELPARTable::GetTableCursor(bool open, bool exclusive) try {
    // This is nullptr unless a DB flag holds the database and it has an engine directory. Every
    // caller in this file sets a flag first.
    TDataDirectory* directory = DBHandle();
    if (directory == nullptr) DatabaseError(SNoTableHandle, this);
    auto cursor = std::make_unique<TDataCursor>(*directory);
    // A name streamed in while loading skipped the length check in SetTableName, so it is cut here
    // as well.
    cursor->SetTableName(table_name_.substr(0, kMaxTableNameLength));
    cursor->SetExclusive(exclusive);
    cursor->SetReadOnly(read_only_);
    cursor->SetInMemory(in_memory_);
    SetCursorHooks(*cursor);
    // Without open, as in DeleteTable, the cursor is configured but its table is not opened.
    if (open) cursor->OpenCursor();
    return cursor;
} catch (...) {
    RaiseFailedCall();
}

TDataCursor* TKELPARTable::OpenTableCursor(const std::string& index_name) {
    std::unique_ptr<TDataCursor> cursor = GetTableCursor(true, exclusive_);
    // A table whose files could only be opened read-only reads so from now on.
    read_only_ = cursor->ReadOnly();
    SelectTableIndex(*cursor, index_name);
    // Ownership passes to the caller as the dataset's handle. If SelectTableIndex throws, the
    // unique_ptr frees the cursor before anyone else holds it.
    return cursor.release();
}

TDataCursor* TKELPARTable::CreateHandle() {
    if (table_name_.empty()) DatabaseError(SMissingTableName, this);
    CheckDesignInMemoryTable(true);
    // The index definitions are marked stale so that GetIndexParams reads them afresh from the
    // table being opened.
    IndexDefs().SetUpdated(false);
    // When index_is_field_names_ is set, the field list is turned into the name of an index over
    // those fields. An empty index string gives the primary index.
    return OpenTableCursor(GetIndexParams(index_string_, index_is_field_names_));
}

void TKELPARTable::DestroyHandle() {
    // The lookup cursor is a clone of the handle, so it is released before the handle goes.
    DestroyLookupCursor();
    TKELPARDataSet::DestroyHandle();
    // At design time an in-memory table is deleted again once its handle is gone.
    CheckDesignInMemoryTable(false);
}

void TKELPARTable::PrepareCursor() {
    // Called only for its side effect: with a non-empty index string, it brings the index
    // definitions up to date while the handle is open.
    GetIndexParams(index_string_, index_is_field_names_);
    // Applies the master range on open when the link is active and has fields.
    CheckMasterRange();
}

bool TKELPARTable::GetCanModify() { return TKELPARDataSet::GetCanModify() && !read_only_; }

// ---- Definitions ----

void TKELPARTable::InitFieldDefs() try {
    if (Handle() != nullptr) {
        InternalInitFieldDefs();
        return;
    }
    // Holds the database for this call only. The scope gives the flag back even when reading
    // throws.
    TDBFlagScope hold(*this, kDBFlagFieldDefs);
    if (table_name_.empty()) DatabaseError(SMissingTableName, this);
    std::unique_ptr<TDataCursor> cursor = GetTableCursor(true, false);
    // The dataset's own reading of descriptors, over the temporary cursor.
    handle_ = cursor.get();
    try {
        InternalInitFieldDefs();
    } catch (...) {
        handle_ = nullptr;
        cursor->CloseCursor(true);
        throw;
    }
    handle_ = nullptr;
    cursor->CloseCursor(true);
} catch (...) {
    RaiseFailedCall();
}

void TKELPARTable::UpdateIndexDefs() try {
    if (IndexDefs().Updated()) return;
    TDBFlagScope hold(*this, kDBFlagIndexDefs);
    FieldDefs().Update();
    std::unique_ptr<TDataCursor> temporary;
    TDataCursor* cursor = Handle();
    if (cursor == nullptr) {
        if (table_name_.empty()) DatabaseError(SMissingTableName, this);
        temporary = GetTableCursor(true, false);
        cursor = temporary.get();
    }
    IndexDefs().Clear();
    // Without a primary index, slot 0 is skipped. For example, a table with a primary index and
    // two secondary ones gives three definitions, from slots 0, 1 and 2.
    for (int i = cursor->GetNoPrimaryIndex() ? 1 : 0; i <= cursor->GetIndexCount(); ++i) {
        const TIndexDef def = DecodeIndexDesc(cursor->GetIndexDesc(i), i);
        IndexDefs().Add(def.Name, def.Fields, def.Options);
    }
    // Only the temporary cursor is closed; an open handle is left as it was.
    if (temporary) temporary->CloseCursor(true);
    // Set last, so a failure anywhere above leaves the definitions stale and the next call reads
    // them again.
    IndexDefs().SetUpdated(true);
} catch (...) {
    RaiseFailedCall();
}

void TKELPARTable::DataEvent(TDataEvent event, TDataEventInfo info) {
    // A property change may point the table at another table, so every cached definition set is
    // marked stale.
    if (event == dePropertyChange) {
        IndexDefs().SetUpdated(false);
        restructure_field_defs_.Updated = false;
        restructure_index_defs_.Updated = false;
    }
    TKELPARDBDataSet::DataEvent(event, info);
}

TIndexDesc TKELPARTable::EncodeIndexDesc(const std::string& name, TIndexOptions options, const std::string& fields) try {
    return EncodeTableIndexDesc(name, options, fields, FieldDefs());
} catch (...) {
    RaiseFailedCall();
}

TFieldDesc TKELPARTable::EncodeFieldDesc(const std::string& name, TFieldType type, int size) try {
    return EncodeTableFieldDesc(name, type, size);
} catch (...) {
    RaiseFailedCall();
}

TIndexDef TKELPARTable::DecodeIndexDesc(const TIndexDesc& desc, int index_no) try {
    return DecodeTableIndexDesc(desc, index_no, FieldDefs());
} catch (...) {
    RaiseFailedCall();
}

// ---- Index ----

std::string TKELPARTable::GetIndexParams(const std::string& index_string, bool is_field_names) {
    // An empty index string means the primary index, or physical order, and reads no definitions.
    if (index_string.empty()) return {};
    UpdateIndexDefs();
    if (!is_field_names) return index_string;
    return IndexDefs().FindIndexForFields(index_string).Name;
}

void TKELPARTable::SetIndex(const std::string& value, bool is_field_names) try {
    // An active table must be in browse mode. The new index is checked and switched to before the
    // stored strings change, so a bad name leaves the old index in place.
    if (Active()) CheckBrowseMode();
    if (value == index_string_ && is_field_names == index_is_field_names_) return;
    if (Active()) {
        const std::string index_name = GetIndexParams(value, is_field_names);
        CheckIndexName(*Handle(), index_name.substr(0, kMaxTableNameLength));
        SwitchToIndex(index_name);
        CheckMasterRange();
    }
    index_string_ = value;
    index_is_field_names_ = is_field_names;
    // Resync comes after the strings are stored, so the records are re-read under the new index.
    if (Active()) Resync({});
} catch (...) {
    RaiseFailedCall();
}

void TKELPARTable::SetIndexFields(int index, TField* value) try {
    // A null field sets the index field to an empty variant.
    GetIndexField(index)->SetValue(value ? value->Value() : TVariant());
} catch (...) {
    RaiseFailedCall();
}

// ---- Master-detail and ranges ----

void TKELPARTable::SetMasterSource(TDataSource* value) try {
    // The source is refused when it already leads back to this table, since master changes would
    // then cycle.
    if (value != nullptr && IsLinkedTo(value)) DatabaseError(SCircularLinks, this);
    master_link_->SetDataSource(value);
} catch (...) {
    RaiseFailedCall();
}

void TKELPARTable::FillLinkRanges(const std::vector<TField*>& master_fields) {
    // Range keys are written under the dsSetKey state into the range-start buffer, and the old
    // state returns on every path.
    const TDataSetState old = SetTempState(dsSetKey);
    try {
        TDataSetKeyBuffer& start = KeyBuffers(kiRangeStart);
        InitKeyBuffer(start);
        // keyBuffer_ is pointed at the start buffer so that SetFieldData and SetValue below write
        // into it.
        keyBuffer_ = &start;
        for (size_t i = 0; i < master_fields.size(); ++i) {
            TField* detail = GetIndexField(static_cast<int>(i));
            TField* master = master_fields[i];
            // With the same data type and a dataset, the value is copied as native bytes through a
            // zeroed buffer one byte longer than the larger size. For example, sizes 20 and 30
            // give 31 bytes. Otherwise the value goes through a variant.
            if (master->DataType() == detail->DataType() && master->DataSet() != nullptr) {
                std::vector<uint8_t> native(static_cast<size_t>(std::max(master->DataSize(), detail->DataSize())) + 1,
                                            0);
                const bool has_value = master->DataSet()->GetFieldData(master, native.data());
                // A master field without a value writes null into the detail key.
                SetFieldData(detail, has_value ? native.data() : nullptr);
            } else {
                detail->SetValue(master->Value());
            }
        }
        // The range covers only this many leading index fields; for example, two master fields
        // limit it on the first two.
        start.FieldCount = static_cast<int32_t>(master_fields.size());
        start.Modified = true;
    } catch (...) {
        RestoreState(old);
        throw;
    }
    RestoreState(old);
    // The end buffer copies the start, so the range holds exactly the records whose keys equal the
    // master's values.
    KeyBuffers(kiRangeEnd) = KeyBuffers(kiRangeStart);
}

void TKELPARTable::ApplyRange() try {
    CheckBrowseMode();
    // The cursor moves to the first record only when SetCursorRange reports a change.
    if (SetCursorRange()) First();
} catch (...) {
    RaiseFailedCall();
}

void TKELPARTable::CancelRange() try {
    CheckBrowseMode();
    UpdateCursorPos();
    if (ResetCursorRange()) Resync({});
} catch (...) {
    RaiseFailedCall();
}

void TKELPARTable::SetMasterLinkRanges() { FillLinkRanges(master_link_->Fields()); }

void TKELPARTable::CheckMasterRange() {
    if (master_link_->Active() && !master_link_->Fields().empty()) {
        FillLinkRanges(master_link_->Fields());
        // Unlike ApplyRange, this does not move to the first record; the callers position the
        // cursor themselves.
        SetCursorRange();
    }
}

void TKELPARTable::MasterChanged() {
    // An inactive table ignores master changes. Otherwise the range is refilled from the master's
    // current values and applied, which moves to the first matching record.
    if (!Active()) return;
    CheckBrowseMode();
    SetMasterLinkRanges();
    ApplyRange();
}

void TKELPARTable::MasterDisabled() {
    if (Active()) CancelRange();
}

void TKELPARTable::DoOnNewRecord() {
    if (master_link_->Active()) {
        const std::vector<TField*>& fields = master_link_->Fields();
        // A new detail record starts with its leading index fields set to the master's linking
        // values, in link order.
        for (size_t i = 0; i < fields.size(); ++i) SetIndexField(static_cast<int>(i), fields[i]->Value());
    }
    TKELPARDBDataSet::DoOnNewRecord();
}

// ---- Lookup cursor ----

TDataCursor* TKELPARTable::GetLookupCursor(const std::string& keyFields, bool caseInsensitive) {
    // The cursor is cached per key fields and case mode. A repeated request returns the cached
    // cursor, which may be nullptr from the previous attempt.
    if (keyFields == lookup_key_fields_ && caseInsensitive == lookup_case_insensitive_) return lookup_cursor_.get();
    DestroyLookupCursor();
    // While a range is in effect, no lookup cursor is made. The key fields stay cleared, so the
    // next call tries again.
    if (KeyBuffers(kiCurRangeStart).Modified || KeyBuffers(kiCurRangeEnd).Modified) return nullptr;
    UpdateIndexDefs();
    TIndexDef* def = IndexDefs().GetIndexForFields(keyFields, caseInsensitive);
    // Only an index whose case mode matches the request qualifies, and only on an open table;
    // otherwise nullptr is cached for these key fields.
    if (def != nullptr && def->Options.Contains(ixCaseInsensitive) == caseInsensitive && Handle() != nullptr) {
        // A separate cursor, so selecting the lookup index leaves the handle's own index and
        // position untouched.
        lookup_cursor_ = Handle()->CloneCursor();
        SelectTableIndex(*lookup_cursor_, def->Name);
    }
    lookup_key_fields_ = keyFields;
    lookup_case_insensitive_ = caseInsensitive;
    return lookup_cursor_.get();
}

void TKELPARTable::DestroyLookupCursor() {
    if (lookup_cursor_) {
        try {
            // Close failures are ignored, so the cursor is freed in every case.
            lookup_cursor_->CloseCursor(true);
        } catch (...) {
        }
        lookup_cursor_.reset();
    }
    lookup_key_fields_.clear();
}

// ---- Maintenance ----

bool TKELPARTable::Exists() try {
    // An open table exists by definition, and an empty name never does; neither case asks the
    // database.
    if (Active()) return true;
    if (table_name_.empty()) return false;
    TDBFlagScope hold(*this, kDBFlagMaintenance);
    TDataDirectory* directory = DBHandle();
    // A database without a directory reports false instead of raising.
    if (directory == nullptr) return false;
    return directory->TableExists(
        TableNameFromPath(table_name_.substr(0, kMaxTableNameLength), kDataFileExtension), in_memory_);
} catch (...) {
    RaiseFailedCall();
}

void TKELPARTable::CreateTable() try {
    CheckInactive();
    // With no field definitions, they are built from data fields only; fields of any other kind
    // are left out.
    if (FieldDefs().Count() == 0) {
        for (int i = 0; i < Fields().Count(); ++i) {
            TField* field = Fields()[i];
            if (field->FieldKind() == fkData) {
                FieldDefs().Add(field->FieldName(), field->DataType(), field->Size(), field->Required());
            }
        }
    }
    // The primary index is moved to the front before any descriptor is built.
    MovePrimaryIndexFirst(IndexDefs());
    // Every descriptor is made, and every limit checked, before the
    // database is asked for anything.
    TTableDefinition definition = BuildTableDefinition(FieldDefs(), IndexDefs(), table_name_);
    TDBFlagScope hold(*this, kDBFlagMaintenance);
    TDataDirectory* directory = DBHandle();
    if (directory == nullptr) DatabaseError(SNoTableHandle, this);
    CreateTableOn(*directory, table_name_.substr(0, kMaxTableNameLength), in_memory_, definition);
} catch (...) {
    RaiseFailedCall();
}

void TKELPARTable::DeleteTable() try {
    CheckInactive();
    TDBFlagScope hold(*this, kDBFlagMaintenance);
    // The cursor is set exclusive but not opened; DeleteTable on the cursor does the removal.
    std::unique_ptr<TDataCursor> cursor = GetTableCursor(false, true);
    cursor->DeleteTable();
} catch (...) {
    RaiseFailedCall();
}

void TKELPARTable::CheckDesignInMemoryTable(bool opening) {
    // This applies only at design time and only to in-memory tables.
    if (!Designing() || !in_memory_) return;
    if (opening) {
        // An in-memory table with no field definitions cannot be created, so opening it at design
        // time raises at once.
        if (FieldDefs().Count() == 0) throw std::runtime_error(SInMemoryNoFields);
        try {
            // Failures while checking or creating are swallowed; the open that follows goes on
            // regardless.
            if (!Exists()) CreateTable();
        } catch (...) {
        }
        return;
    }
    try {
        // Errors while deleting are ignored, so handle destruction never fails here.
        if (Exists()) DeleteTable();
    } catch (...) {
    }
}

}  // namespace kelpar
