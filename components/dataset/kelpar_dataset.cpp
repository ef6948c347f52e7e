// Opening, field definitions, record buffers, fetching and field values of
// the dataset over an engine cursor.
#include "components/dataset/kelpar_dataset.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "components/dataset/dataset_messages.h"
#include "components/dataset/field_mapping.h"
#include "components/framework/db_errors.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/table/data_table.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar {

TKELPARDataSet::TKELPARDataSet(TComponent* owner) : TDataSet(owner) {}

// Close failures go to the application's handler, since a destructor must not throw.
TKELPARDataSet::~TKELPARDataSet() {
    BeginDestroy();
    try {
        Close();
    } catch (...) {
        HandleApplicationException();
    }
}

// This is a function-try-block: any failure, including one from SetDisplayLabels, leaves through
// RaiseFailedCall.
void TKELPARDataSet::SetAutoDisplayLabels(bool value) try {
    if (value == autoDisplayLabels_) return;
    autoDisplayLabels_ = value;
    SetDisplayLabels();
} catch (...) {
    RaiseFailedCall();
}

// ---- Opening and closing ----

void TKELPARDataSet::OpenCursor(bool infoQuery) {
    // The cursor is made before the base open runs, so the opening steps find one; nullptr raises
    // SHandleError.
    handle_ = CreateHandle();
    if (handle_ == nullptr) DatabaseError(messages::SHandleError, this);
    TDataSet::OpenCursor(infoQuery);
}

void TKELPARDataSet::CloseCursor() {
    // The base closes first, so the dataset has stopped using the cursor before it is freed.
    TDataSet::CloseCursor();
    if (handle_ != nullptr) {
        DestroyHandle();
        handle_ = nullptr;
    }
}

void TKELPARDataSet::DestroyHandle() {
    if (handle_ == nullptr || handle_->QueryResult()) return;
    // The dataset owns every cursor but a query's result.
    std::unique_ptr<TDataCursor> owned(handle_);
    handle_ = nullptr;
    owned->CloseCursor(true);
}

void TKELPARDataSet::InternalOpen() {
    if (handle_ == nullptr) return;
    // The record and bookmark sizes are read first because SetBufferOffsets and the old-value and
    // key buffers below are sized from them.
    layout_.RecordSize = handle_->RecordSize();
    SetBookmarkSize(handle_->GetKeyLength());
    writable_ = !handle_->ReadOnly();
    FieldDefs().SetUpdated(false);
    FieldDefs().Update();
    GetIndexInfo();
    if (DefaultFields()) CreateFields();
    BindFields(true);
    SetDisplayLabels();
    SetFieldOrigins();
    // Offsets are computed after the fields are created and bound; the old-value and key buffers
    // that follow use the sizes this sets.
    SetBufferOffsets(false);
    AllocOldValueBuffer();
    AllocKeyBuffers();
    handle_->SetToBegin();
    PrepareCursor();
    // The expression filter is built whenever Filter has text, but the filters are applied only
    // while Filtered is on.
    if (!Filter().empty()) exprFilter_ = CreateExprFilter(Filter(), FilterOptions());
    if (OnFilterRecord()) funcFilter_ = CreateFuncFilter();
    if (Filtered()) ActivateFilters();
}

void TKELPARDataSet::InternalClose() {
    // The cursor drops its filters when it closes.
    exprFilter_ = nullptr;
    funcFilter_ = nullptr;
    DestroyLookupCursor();
    FreeKeyBuffers();
    FreeOldValueBuffer();
    BindFields(false);
    // Only fields the dataset created itself are destroyed; persistent fields stay and are merely
    // unbound.
    if (DefaultFields()) DestroyFields();
    keyFieldCount_ = 0;
    keySize_ = 0;
    writable_ = false;
    caseInsensitive_ = false;
}

void TKELPARDataSet::InternalInitFieldDefs() {
    FieldDefs().Clear();
    widened_.clear();
    if (handle_ == nullptr) return;
    // The flags are indexed by engine field number, 1 to FieldCount, with slot 0 unused: 5 fields
    // give 6 entries.
    widened_.assign(static_cast<size_t>(handle_->FieldCount()) + 1, false);
    for (int n = 1; n <= handle_->FieldCount(); ++n) {
        const TFieldDesc& desc = handle_->GetFieldDesc(n);
        widened_[static_cast<size_t>(n)] = desc.FieldType == kFieldTypeLongWord;
        // Hidden fields get no definition but keep their widened_ slot, and each definition keeps
        // the engine field number n.
        if (desc.Hidden == 0) AddFieldDesc(desc, desc.Required != 0, n);
    }
}

void TKELPARDataSet::AddFieldDesc(const TFieldDesc& desc, bool required, int fieldNo) {
    const std::optional<TFieldMapping> mapping = MapEngineField(desc);
    if (!mapping) return;
    std::string name = desc.FieldName;
    // Suffixes always start from the engine name: with "Amount" and "Amount_1" taken, the loop
    // tries "Amount_1", then settles on "Amount_2".
    for (int counter = 1; FieldDefs().IndexOf(name) >= 0; ++counter) {
        name = desc.FieldName + "_" + std::to_string(counter);
    }
    // Every BeginUpdate is matched by an EndUpdate, also when Add throws.
    FieldDefs().BeginUpdate();
    try {
        TFieldDef& def = FieldDefs().Add(name, mapping->DataType, mapping->Size, required);
        def.FieldNo = fieldNo;
        def.Precision = mapping->Precision;
        def.InternalCalcField = false;
    } catch (...) {
        FieldDefs().EndUpdate();
        throw;
    }
    FieldDefs().EndUpdate();
}

void TKELPARDataSet::InternalHandleException() { HandleApplicationException(); }

void TKELPARDataSet::TranslateFailedCall() { LeaveFailedCall(); }

bool TKELPARDataSet::IsWidenedField(int fieldNo) const {
    // A number outside the table, such as 0 for a calculated field, is never widened.
    return fieldNo > 0 && static_cast<size_t>(fieldNo) < widened_.size() && widened_[static_cast<size_t>(fieldNo)];
}

// ---- Buffers ----

void TKELPARDataSet::SetBufferOffsets(bool reread) {
    if (handle_ == nullptr) return;
    if (reread) {
        layout_.RecordSize = handle_->RecordSize();
        SetBookmarkSize(handle_->GetKeyLength());
    }
    // Negative sizes from the framework count as 0.
    layout_.CalcFieldsSize = static_cast<size_t>(std::max(CalcFieldsSize(), 0));
    layout_.BookmarkSize = static_cast<size_t>(std::max(BookmarkSize(), 0));
    layout_.Compute();
}

// At least one byte is allocated, so an empty layout still gives a valid buffer; the () zero-fills
// it.
uint8_t* TKELPARDataSet::AllocRecordBuffer() { return new uint8_t[std::max<size_t>(layout_.RecBufSize, 1)](); }

void TKELPARDataSet::FreeRecordBuffer(uint8_t*& buffer) {
    delete[] buffer;
    buffer = nullptr;
}

void TKELPARDataSet::AllocOldValueBuffer() {
    oldValueBuffer_.reset(new uint8_t[std::max<size_t>(layout_.RecBufSize, 1)]());
}

void TKELPARDataSet::AllocKeyBuffers() {
    try {
        // If any buffer fails to initialize, all are dropped, so a partial set never stays.
        keyBuffers_.assign(kKeyBufferCount, TDataSetKeyBuffer{});
        for (TDataSetKeyBuffer& k : keyBuffers_) InitKeyBuffer(k);
    } catch (...) {
        FreeKeyBuffers();
        throw;
    }
    // The set-key state edits the range start buffer until SetKeyBuffer picks another one.
    keyBuffer_ = &keyBuffers_[kiRangeStart];
}

void TKELPARDataSet::FreeKeyBuffers() {
    keyBuffers_.clear();
    keyBuffer_ = nullptr;
}

void TKELPARDataSet::InitKeyBuffer(TDataSetKeyBuffer& buffer) {
    buffer.Modified = false;
    buffer.FieldCount = 0;
    // The engine's blank record: every field null.
    buffer.Image.assign(layout_.RecordSize, 0);
}

void TKELPARDataSet::InternalInitRecord(uint8_t* buffer) {
    // The engine fills in the fields' default values.
    if (handle_ != nullptr) handle_->ApplyDefaults(buffer);
}

void TKELPARDataSet::ClearCalcFields(uint8_t* buffer) {
    std::memset(layout_.CalcArea(buffer), 0, layout_.CalcFieldsSize);
}

void TKELPARDataSet::InitRecord(uint8_t* buffer) {
    TDataSet::InitRecord(buffer);
    // A new record is marked inserted with record number -1, so GetCurrentRecord and GetRecNo do
    // not treat it as a fetched record.
    layout_.SetBookmarkFlag(buffer, bfInserted);
    layout_.SetRecordNumber(buffer, -1);
}

uint8_t* TKELPARDataSet::GetActiveRecBuf() {
    switch (State()) {
        case dsBrowse: return IsEmpty() ? nullptr : ActiveBuffer();
        case dsEdit:
        case dsInsert:
        case dsNewValue: return ActiveBuffer();
        // The set-key state edits the key image, not a record buffer.
        case dsSetKey: return keyBuffer_ ? keyBuffer_->Image.data() : nullptr;
        case dsCalcFields: return CalcBuffer();
        case dsFilter: return filterBuffer_;
        case dsOldValue: return oldValueBuffer_.get();
        default: return nullptr;
    }
}

// ---- Current index ----

void TKELPARDataSet::GetIndexInfo() {
    caseInsensitive_ = false;
    keyFieldCount_ = 0;
    keySize_ = 0;
    indexFields_.fill(0);
    // A query result has no index, so the key information stays empty.
    if (handle_ == nullptr || handle_->QueryResult()) return;
    const TIndexDesc desc = handle_->GetIndexDesc(handle_->IndexNo());
    caseInsensitive_ = desc.CaseInsensitive != 0;
    // The count is capped at the 16 entries of indexFields_, while all 16 entries are copied
    // regardless of the count.
    keyFieldCount_ = std::min<int>(desc.KeyFieldCount, static_cast<int>(indexFields_.size()));
    for (size_t i = 0; i < indexFields_.size(); ++i) indexFields_[i] = static_cast<uint16_t>(desc.KeyFields[i]);
    keySize_ = desc.KeyLength;
}

void TKELPARDataSet::SetDisplayLabels() {
    if (handle_ == nullptr || handle_->QueryResult() || !autoDisplayLabels_) return;
    for (int i = 0; i < Fields().Count(); ++i) {
        TField* f = Fields()[i];
        const TFieldKind kind = f->FieldKind();
        if (kind != fkData && kind != fkInternalCalc && kind != fkAggregate) continue;
        // Calculated fields (number 0) and numbers beyond the cursor's fields have no descriptor
        // to read.
        if (f->FieldNo() < 1 || f->FieldNo() > handle_->FieldCount()) continue;
        const std::string& description = handle_->GetFieldDesc(f->FieldNo()).Description;
        // An empty description keeps the label the field already has.
        if (!description.empty()) f->SetDisplayLabel(description);
    }
}

void TKELPARDataSet::SetFieldOrigins() {
    if (handle_ == nullptr) return;
    for (int i = 0; i < Fields().Count(); ++i) {
        TField* f = Fields()[i];
        const TFieldKind kind = f->FieldKind();
        if (kind != fkData && kind != fkInternalCalc && kind != fkAggregate) continue;
        if (f->FieldNo() < 1 || f->FieldNo() > handle_->FieldCount()) continue;
        f->SetOrigin(handle_->GetFieldDesc(f->FieldNo()).SourceName);
    }
}

// ---- Fetching ----

TGetResult TKELPARDataSet::GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) {
    if (handle_ == nullptr) return grError;
    // The cursor copies the record image into the buffer. A checked fetch
    // is the framework browsing: a remote cursor may read ahead for it.
    uint16_t status = 0;
    switch (mode) {
        // A current-record fetch always calls the cursor with false, whatever doCheck is.
        case gmCurrent: status = handle_->GetCurRecord(buffer, false); break;
        case gmNext: status = handle_->GetNextRecord(buffer, doCheck); break;
        case gmPrior: status = handle_->GetPriorRecord(buffer, doCheck); break;
    }
    switch (status) {
        case 0:
            layout_.SetBookmarkFlag(buffer, bfCurrent);
            // The record number comes from the cursor's sequence number; the bookmark is taken
            // after the calculated fields are filled.
            layout_.SetRecordNumber(buffer, handle_->SequenceNo());
            GetCalcFields(buffer);
            handle_->GetBookmark({layout_.Bookmark(buffer), layout_.BookmarkSize});
            return grOK;
        case KELPAR_BOF: return grBOF;
        case KELPAR_EOF: return grEOF;
        default:
            // An unchecked fetch reports grError without raising.
            if (doCheck) CheckEngineResult(status);
            return grError;
    }
}

void TKELPARDataSet::InternalFirst() {
    if (handle_ != nullptr) handle_->SetToBegin();
}

void TKELPARDataSet::InternalLast() {
    if (handle_ != nullptr) handle_->SetToEnd();
}

void TKELPARDataSet::InternalRefresh() {
    if (handle_ == nullptr) return;
    // A remote cursor never takes the reopen path.
    const TDataTable* table = handle_->IsRemote() ? nullptr : handle_->Table();
    if (table != nullptr && table->WritesRefused()) return ReopenRefusedTable();
    handle_->Refresh();
}

// A write the table could not take back leaves its index as this process
// cached it, not as the files hold it: reading on would read through it.
// Only opening the table again repairs it, and only when no other cursor of
// this process keeps it open; otherwise the refusal is what the caller gets.
void TKELPARDataSet::ReopenRefusedTable() {
    DestroyLookupCursor();
    // With a query result, or with another cursor of this process keeping the table open, the
    // refusal is raised instead of reopening.
    if (handle_->QueryResult() || handle_->Table()->OpenCount() > 1) handle_->Table()->RaiseWritesRefused();
    std::vector<uint8_t> bookmark;
    uint8_t* active = ActiveBuffer();
    // The position is kept only for a record fetched from the cursor (bfCurrent); an inserted
    // record has no bookmark to return to.
    if (!IsEmpty() && active != nullptr && layout_.BookmarkFlag(active) == bfCurrent) {
        const uint8_t* at = layout_.Bookmark(active);
        bookmark.assign(at, at + layout_.BookmarkSize);
    }
    // The cursor's filters go with it.
    exprFilter_ = nullptr;
    funcFilter_ = nullptr;
    try {
        DestroyHandle();
        handle_ = CreateHandle();
        if (handle_ == nullptr) DatabaseError(messages::SHandleError, this);
        // Opened again inside a transaction the table is not repaired.
        if (handle_->Table() != nullptr && handle_->Table()->WritesRefused()) handle_->Table()->RaiseWritesRefused();
        // The index is the dataset's (the handle is made for it); the range
        // in effect is set again.
        if (RangeActive()) ApplyCursorRange(KeyBuffers(kiCurRangeStart), KeyBuffers(kiCurRangeEnd));
        if (!Filter().empty()) exprFilter_ = CreateExprFilter(Filter(), FilterOptions());
        if (OnFilterRecord()) funcFilter_ = CreateFuncFilter();
        if (Filtered()) ActivateFilters();
    } catch (...) {
        // A failed reopen leaves the dataset inactive and closed rather than half-open.
        SetState(dsInactive);
        CloseCursor();
        throw;
    }
    if (!bookmark.empty()) InternalGotoBookmark(bookmark.data());
}

bool TKELPARDataSet::GetCurrentRecord(uint8_t* buffer) {
    // Only a record fetched from the cursor can be read again; an empty dataset or an inserted
    // record gives false.
    if (handle_ == nullptr || IsEmpty() || layout_.BookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
    UpdateCursorPos();
    return handle_->GetCurRecord(buffer, false) == 0;
}

int TKELPARDataSet::GetRecordCount() {
    CheckActive();
    return handle_ != nullptr ? handle_->GetRecordCount() : 0;
}

int TKELPARDataSet::GetRecNo() {
    CheckActive();
    // In the calculated-fields state, the record being calculated supplies the number.
    const uint8_t* buffer = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
    if (buffer == nullptr) return -1;
    return layout_.RecordNumber(buffer);
}

void TKELPARDataSet::SetRecNo(int value) {
    CheckBrowseMode();
    // Moving to the current record fires no scroll events.
    if (value == GetRecNo()) return;
    DoBeforeScroll();
    handle_->SetToRecNo(value);
    Resync({rmCenter});
    DoAfterScroll();
}

bool TKELPARDataSet::IsSequenced() {
    if (Filtered()) return false;
    // The dataset is not sequenced while filtered, or for a query result whose cursor reports a
    // query source.
    return !(handle_ != nullptr && handle_->QueryResult() && handle_->QuerySource());
}

// ---- Field values ----

bool TKELPARDataSet::GetFieldData(TField* field, void* buffer) {
    uint8_t* record = GetActiveRecBuf();
    if (record == nullptr) return false;
    const int fieldNo = field->FieldNo();
    if (fieldNo > 0) {
        if (handle_ == nullptr) return false;
        bool isBlank = true;
        // The engine writes 4 bytes, which are widened to 8: 4000000000 reads as 4000000000 and
        // not as a negative int32.
        if (buffer != nullptr && IsWidenedField(fieldNo)) {
            // A 32-bit unsigned value read as the 64-bit integer its field holds.
            uint32_t narrow = 0;
            handle_->GetField(fieldNo, record, reinterpret_cast<uint8_t*>(&narrow), isBlank);
            const int64_t wide = narrow;
            std::memcpy(buffer, &wide, sizeof wide);
        } else {
            handle_->GetField(fieldNo, record, static_cast<uint8_t*>(buffer), isBlank);
        }
        return !isBlank;
    }
    const TDataSetState s = State();
    if (s != dsBrowse && s != dsEdit && s != dsInsert && s != dsCalcFields) return false;
    const uint8_t* slot = layout_.CalcArea(record) + field->Offset();
    // Each calculated slot holds a null flag byte followed by DataSize bytes of value; a zero flag
    // means null.
    if (slot[0] == 0) return false;
    if (buffer != nullptr) std::memcpy(buffer, slot + 1, static_cast<size_t>(field->DataSize()));
    return true;
}

void TKELPARDataSet::NotEditingError() const { DatabaseError(messages::SNotEditingTable, this); }

void TKELPARDataSet::SetFieldData(TField* field, const void* buffer) {
    const TDataSetState s = State();
    if (s != dsEdit && s != dsInsert && s != dsSetKey && s != dsCalcFields && s != dsFilter && s != dsNewValue &&
        s != dsInternalCalc) {
        NotEditingError();
    }
    const int fieldNo = field->FieldNo();
    // In the set-key state, only fields of the current index may be set, and calculated fields
    // never; an index without key fields accepts any data field.
    if (s == dsSetKey && (fieldNo < 1 || (keyFieldCount_ > 0 && !GetIsIndexField(field)))) {
        DatabaseErrorFmt(messages::SNotIndexField, {field->DisplayName()}, this);
    }
    uint8_t* record = GetActiveRecBuf();
    if (record == nullptr) NotEditingError();
    if (fieldNo < 1) {
        uint8_t* slot = layout_.CalcArea(record) + field->Offset();
        // A null value clears the flag and leaves the old bytes in place.
        slot[0] = buffer != nullptr ? 1 : 0;
        if (buffer != nullptr) std::memcpy(slot + 1, buffer, static_cast<size_t>(field->DataSize()));
    } else {
        if (s == dsCalcFields) NotEditingError();
        if (field->ReadOnly() && s != dsSetKey && s != dsFilter) {
            DatabaseErrorFmt(messages::SFieldCannotBeModified, {field->DisplayName()}, this);
        }
        field->Validate(buffer);
        if (field->FieldKind() != fkInternalCalc && handle_ != nullptr) {
            if (buffer != nullptr && IsWidenedField(fieldNo)) {
                int64_t wide = 0;
                std::memcpy(&wide, buffer, sizeof wide);
                // Values outside 0 to 4294967295, for example -1 or 4294967296, are rejected
                // before the engine sees them.
                if (wide < 0 || wide > std::numeric_limits<uint32_t>::max()) {
                    DatabaseErrorFmt(messages::SInvalidFieldValue, {std::to_string(wide), field->DisplayName()}, this);
                }
                const uint32_t narrow = static_cast<uint32_t>(wide);
                handle_->PutField(fieldNo, record, reinterpret_cast<const uint8_t*>(&narrow));
            } else {
                handle_->PutField(fieldNo, record, static_cast<const uint8_t*>(buffer));
            }
        }
    }
    // The calculated-fields, filter and new-value states change no field shown to the user, so
    // they raise no field-change event.
    if (s != dsCalcFields && s != dsFilter && s != dsNewValue) DataEvent(deFieldChange, FieldInfo(field));
}

void TKELPARDataSet::SetStateFieldValue(TDataSetState state, TField* field, const TVariant& value) {
    // Old values can be read but never assigned.
    if (state == dsOldValue) DatabaseErrorFmt(messages::SFieldCannotBeModified, {field->DisplayName()}, this);
    TDataSet::SetStateFieldValue(state, field, value);
}

int TKELPARDataSet::Translate(const char* src, char* dest, bool) {
    const size_t n = std::strlen(src);
    // The text is copied unchanged, terminator included, whatever toOem says; translating in place
    // skips the copy.
    if (dest != src) std::memcpy(dest, src, n + 1);
    return static_cast<int>(n);
}

// ---- Bookmarks ----

void TKELPARDataSet::GetBookmarkData(uint8_t* buffer, uint8_t* data) {
    std::memcpy(data, layout_.Bookmark(buffer), layout_.BookmarkSize);
}

void TKELPARDataSet::SetBookmarkData(uint8_t* buffer, const uint8_t* data) {
    std::memcpy(layout_.Bookmark(buffer), data, layout_.BookmarkSize);
}

void TKELPARDataSet::InternalGotoBookmark(const uint8_t* bookmark) {
    if (handle_ == nullptr) return;
    // A missing record leaves the cursor on the nearest key; the caller's
    // exact resync then reports it.
    (void)handle_->SetToBookmark({bookmark, layout_.BookmarkSize}, false, false);
}

void TKELPARDataSet::InternalSetToRecord(uint8_t* buffer) { InternalGotoBookmark(layout_.Bookmark(buffer)); }

int TKELPARDataSet::CompareBookmarks(const uint8_t* b1, const uint8_t* b2) {
    if (b1 == nullptr && b2 == nullptr) return 0;
    // A null bookmark sorts after any other one.
    if (b1 == nullptr) return 1;
    if (b2 == nullptr) return -1;
    if (handle_ == nullptr) return 0;
    const int c = handle_->CompareBookmarks({b1, layout_.BookmarkSize}, {b2, layout_.BookmarkSize});
    // The cursor's result is reduced to -1, 0 or 1.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool TKELPARDataSet::BookmarkValid(const uint8_t* bookmark) try {
    if (handle_ == nullptr || bookmark == nullptr) return false;
    // The check moves the cursor, so the dataset is first told that its position is no longer
    // known.
    CursorPosChanged();
    return handle_->SetToBookmark({bookmark, layout_.BookmarkSize}, false, false);
} catch (...) {
    RaiseFailedCall();
}

// ---- Index fields ----

bool TKELPARDataSet::GetIsIndexField(TField* field) {
    const int n = field->FieldNo();
    if (n <= 0) return false;
    for (int i = 0; i < keyFieldCount_; ++i) {
        if (indexFields_[static_cast<size_t>(i)] == n) return true;
    }
    return false;
}

bool TKELPARDataSet::MapsToIndex(const std::vector<TField*>& fields, bool caseInsensitive) const {
    // The fields must be a leading part of the index's key fields, in the same order; an empty
    // list never matches.
    if (caseInsensitive != caseInsensitive_ || static_cast<int>(fields.size()) > keyFieldCount_) return false;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i]->FieldNo() != indexFields_[i]) return false;
    }
    return !fields.empty();
}

TField* TKELPARDataSet::GetIndexField(int index) {
    if (index < 0 || index >= keyFieldCount_) DatabaseError(messages::SFieldIndexError, this);
    const int fieldNo = indexFields_[static_cast<size_t>(index)];
    TField* field = FieldByNumber(fieldNo);
    if (field == nullptr) {
        std::string name;
        // The last definition with that number supplies the name; with none, the message shows an
        // empty name.
        for (int i = 0; i < FieldDefs().Count(); ++i) {
            if (FieldDefs()[i].FieldNo == fieldNo) name = FieldDefs()[i].Name;
        }
        DatabaseErrorFmt(messages::SIndexFieldMissing, {name}, this);
    }
    return field;
}

void TKELPARDataSet::SetIndexField(int index, const TVariant& value) { GetIndexField(index)->SetAsVariant(value); }

}  // namespace kelpar
