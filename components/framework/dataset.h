// TDataSet: the base of every dataset. It keeps a ring of record buffers
// around the active record, runs the navigation and editing flows, sends
// events to its data sources, and owns its fields and field definitions. A
// concrete dataset supplies the records through the virtual contract below;
// the buffers' contents are its own business (the framework never reads a
// record buffer except through GetFieldData and the bookmark calls).
//
// The virtual contract (what a concrete dataset overrides):
//   opening     IsCursorOpen*, InternalOpen*, InternalClose*,
//               InternalInitFieldDefs*, OpenCursor, CloseCursor, InitFieldDefs
//   buffers     AllocRecordBuffer, FreeRecordBuffer, GetRecordSize,
//               InternalInitRecord, InitRecord, ClearCalcFields
//   fetching    GetRecord*, InternalFirst*, InternalLast*, InternalRefresh,
//               GetCurrentRecord, GetRecordCount, GetRecNo, SetRecNo,
//               IsSequenced
//   field data  GetFieldData*, SetFieldData*, CreateBlobStream, CloseBlob,
//               SetStateFieldValue, Translate
//   editing     InternalEdit, InternalInsert, InternalPost, InternalCancel,
//               InternalDelete*, InternalAddRecord, GetCanModify,
//               DoOnNewRecord, Post, Cancel
//   bookmarks   GetBookmarkFlag*, SetBookmarkFlag*, GetBookmarkData*,
//               SetBookmarkData*, InternalGotoBookmark*, InternalSetToRecord*,
//               CompareBookmarks, BookmarkValid
//   keys        GetIsIndexField
//   filters     SetFiltered, SetFilterText, SetFilterOptions, SetOnFilterRecord,
//               FindRecord, Locate, Lookup
//   links       GetDataSource, DataEvent, DefChanged, UpdateIndexDefs
//   errors      InternalHandleException, TranslateFailedCall
// (* must be overridden; the others have a base behaviour described below.)
//
// InternalOpen opens the cursor, leaves it before the first record, sets
// BookmarkSize, fills FieldDefs (FieldDefs().Update()), creates default
// fields when DefaultFields() (CreateFields) and binds them (BindFields),
// which sizes the calculated-field area (CalcFieldsSize, Offset of each
// calculated field). InternalClose undoes it (BindFields(false), and
// DestroyFields when the fields were default ones).
//
// Buffer ring: Buffers()[0 .. BufferCount] (one spare at the end). Records
// sit in buffers 0 .. BufferRecordCount()-1 in cursor order; ActiveRecord()
// is the current one. CurrentRecord is the buffer the underlying cursor
// stands on (-1: unknown; the next fetch first repositions the cursor from
// that buffer's bookmark, or its bookmark flag: bfBOF InternalFirst, bfEOF
// InternalLast). GetRecord always fetches into the spare buffer.
//
// Flows (each starts from browse mode, posting or cancelling a pending edit
// through CheckBrowseMode):
//   Edit    BeforeEdit, cursor to the active record, InternalEdit (OnEditError
//           may retry or abort), calculated fields, state Edit,
//           deRecordChange, AfterEdit. An empty dataset inserts instead.
//   Insert  BeforeInsert, BeforeScroll, a buffer at the active place,
//           InternalInsert, InitRecord, state Insert, DoOnNewRecord
//           (OnNewRecord), deDataSetChange, AfterInsert, AfterScroll.
//   Append  as Insert, with the new record after the last one.
//   Post    deUpdateRecord (links write pending values), deCheckBrowseMode,
//           BeforePost, InternalPost (the base checks required fields;
//           OnPostError may retry or abort; a failure keeps the state),
//           state Browse, Resync around the cursor's record, AfterPost.
//   Cancel  BeforeCancel, InternalCancel, state Browse, Resync, AfterCancel.
//   Delete  BeforeDelete, BeforeScroll, InternalDelete (OnDeleteError),
//           state Browse, Resync, AfterDelete, AfterScroll. Deleting an
//           unposted record cancels it.
// Post, Cancel and Delete leave the cursor where InternalPost /
// InternalCancel / InternalDelete put it (on the posted record, or on the
// deleted record's neighbour); Resync rebuilds the ring from there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/framework/component.h"
#include "components/framework/db_types.h"
#include "components/framework/field_defs.h"
#include "components/framework/fields.h"

namespace kelpar {

class TDataSource;
class TBlobStream;

class TDataSet : public TComponent {
public:
    using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
    using TDataSetErrorEvent = std::function<void(TDataSet&, const std::exception& error, TDataAction& action)>;
    using TFilterRecordEvent = std::function<void(TDataSet&, bool& accept)>;

    explicit TDataSet(TComponent* owner = nullptr);
    // A derived dataset closes itself in its own destructor (BeginDestroy(),
    // then Close()): the base cannot call the derived overrides any more.
    ~TDataSet() override;

    // ---- Opening and closing ----
    void Open();
    void Close();
    bool Active() const { return active_; }
    // While loading from a form the value is only remembered (Loaded opens).
    void SetActive(bool value);
    TDataSetState State() const { return state_; }
    bool IsEmpty() const { return recordCount_ == 0; }
    bool Bof() const { return bof_; }
    bool Eof() const { return eof_; }
    bool Modified() const { return modified_; }
    void SetModified(bool value) { modified_ = value; }
    bool DefaultFields() const { return defaultFields_; }
    bool CanModify() { return GetCanModify(); }

    // ---- Navigation ----
    void First();
    void Last();
    void Next() { MoveBy(1); }
    void Prior() { MoveBy(-1); }
    // Moves `distance` records (negative: backwards); returns the distance
    // moved; sets Eof / Bof when the end stopped it.
    int MoveBy(int distance);
    void Refresh();
    // Refills the buffers around the record the underlying cursor stands on
    // (put it there first, e.g. InternalGotoBookmark). rmExact: that record
    // must exist ("Record not found" otherwise); rmCenter: it becomes the
    // middle buffer, else it keeps its buffer position.
    void Resync(TResyncMode mode);
    // The record number property: its getter and setter go to the contract
    // hooks GetRecNo / SetRecNo.
    int RecNo() { return GetRecNo(); }
    void SetRecNoValue(int value) { SetRecNo(value); }
    int RecordCount() { return GetRecordCount(); }

    // ---- Editing ----
    void Edit();
    void Insert();
    void Append();
    virtual void Post();
    virtual void Cancel();
    void Delete();
    // Field values in field order; the Insert/Append forms post the record
    // (and cancel it again when a value or the post fails).
    void SetFields(const std::vector<TVariant>& values);
    void InsertRecord(const std::vector<TVariant>& values);
    void AppendRecord(const std::vector<TVariant>& values);
    void CheckBrowseMode();
    // Asks the links for their pending changes (UpdateData).
    void UpdateRecord();
    // "Field '%s' must have a value" for the first required data field that
    // is null and not read-only (auto-increment fields excepted: the table
    // fills them when the record is stored).
    void CheckRequiredFields();

    // ---- Bookmarks ----
    TBookmark GetBookmark();
    void GotoBookmark(const TBookmark& bookmark);
    bool BookmarkAvailable();
    // -1, 0 or 1; nullptr sorts after any bookmark (both nullptr: 0). The
    // base compares the bytes.
    virtual int CompareBookmarks(const uint8_t* b1, const uint8_t* b2);
    // Whether the record still exists; false in the base.
    virtual bool BookmarkValid(const uint8_t* bookmark);
    int BookmarkSize() const { return bookmarkSize_; }
    void SetBookmarkSize(int size) { bookmarkSize_ = size; }

    // ---- Searching (the base finds nothing: false, Null) ----
    // KeyFields are "a;b"; KeyValues one value, or an array for several.
    virtual bool Locate(const std::string& keyFields, const TVariant& keyValues, TLocateOptions options);
    virtual TVariant Lookup(const std::string& keyFields, const TVariant& keyValues,
                            const std::string& resultFields);
    virtual bool FindRecord(bool restart, bool goForward);
    bool FindFirst() { return FindRecord(true, true); }
    bool FindLast() { return FindRecord(true, false); }
    bool FindNext() { return FindRecord(false, true); }
    bool FindPrior() { return FindRecord(false, false); }

    // ---- Fields ----
    TFields& Fields() { return fields_; }
    TFieldDefs& FieldDefs() { return fieldDefs_; }
    TIndexDefs& IndexDefs() { return indexDefs_; }
    int FieldCount() const { return fields_.Count(); }
    TField* FindField(const std::string& name) const { return fields_.FindField(name); }
    // Raises "Field '%s' not found" (prefixed with the dataset's name).
    TField* FieldByName(const std::string& name) const;
    TField* FieldByNumber(int fieldNo) const { return fields_.FieldByNumber(fieldNo); }
    // The fields of "a;b" in that order; an unknown name raises as FieldByName.
    std::vector<TField*> GetFieldList(const std::string& names) const;
    std::vector<std::string> GetFieldNames() const;
    // Values of the named fields: one value for one name, an array for more.
    TVariant FieldValues(const std::string& names) const;
    bool AutoCalcFields = true;
    int CalcFieldsSize() const { return calcFieldsSize_; }

    // ---- Blobs ----
    virtual std::unique_ptr<TBlobStream> CreateBlobStream(TField* field, TBlobStreamMode mode);
    virtual void CloseBlob(TField* /*field*/) {}

    // ---- Filters ----
    const std::string& Filter() const { return filterText_; }
    void SetFilter(const std::string& text) { SetFilterText(text); }
    bool Filtered() const { return filtered_; }
    virtual void SetFiltered(bool value) { filtered_ = value; }
    TFilterOptions FilterOptions() const { return filterOptions_; }
    virtual void SetFilterOptions(TFilterOptions options) { filterOptions_ = options; }
    virtual void SetFilterText(const std::string& text) { filterText_ = text; }
    const TFilterRecordEvent& OnFilterRecord() const { return onFilterRecord_; }
    virtual void SetOnFilterRecord(TFilterRecordEvent handler) { onFilterRecord_ = std::move(handler); }

    // ---- Controls ----
    void DisableControls();
    // Each call undoes one DisableControls; the last sends one data-set
    // change (or the layout change held back) to the links.
    void EnableControls();
    bool ControlsDisabled() const { return disableCount_ > 0; }
    // The data source of the master (detail datasets); nullptr in the base.
    virtual TDataSource* GetDataSource() { return nullptr; }
    // True when `source` leads back to this dataset through master sources.
    bool IsLinkedTo(const TDataSource* source) const;
    // Sends an event to the data sources (and handles its effects here).
    virtual void DataEvent(TDataEvent event, TDataEventInfo info = 0);

    // ---- Buffers (for links, fields and derived datasets) ----
    int BufferCount() const { return bufferCount_; }
    int BufferRecordCount() const { return recordCount_; }
    int ActiveRecord() const { return activeRecord_; }
    uint8_t* ActiveBuffer() const;
    // The buffer being calculated (CalculateFields points it there).
    uint8_t* CalcBuffer() const { return calcBuffer_; }
    uint8_t* TempBuffer() const { return tempBuffer_; }
    const std::vector<uint8_t*>& Buffers() const { return buffers_; }

    // ---- Events ----
    TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
    TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
    TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
    TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
    TDataSetNotifyEvent BeforeRefresh, AfterRefresh;
    TDataSetNotifyEvent OnCalcFields, OnNewRecord;
    TDataSetErrorEvent OnDeleteError, OnEditError, OnPostError;

    // ---- Contract: field data (public: fields and streams call them) ----
    // Copies the field's native value from the record buffer for the current
    // state into `buffer` (nullptr: test only); false when null or there is
    // no record.
    virtual bool GetFieldData(TField* field, void* buffer) = 0;
    // Stores the native value (nullptr: null) and sends deFieldChange.
    virtual void SetFieldData(TField* field, const void* buffer) = 0;
    // Writes `value` to the field as seen in `state` (dsNewValue ...).
    virtual void SetStateFieldValue(TDataSetState state, TField* field, const TVariant& value);
    TVariant GetStateFieldValue(TDataSetState state, TField* field);
    virtual bool GetIsIndexField(TField* /*field*/) { return false; }
    // Copies a text between character sets; the base copies unchanged.
    virtual int Translate(const char* src, char* dest, bool toOem);

    // Brings index definitions up to date (nothing in the base).
    virtual void UpdateIndexDefs() {}
    // Field definitions changed (a stored form keeps them, for example).
    virtual void DefChanged() {}
    // Fills FieldDefs: with the cursor open, InternalInitFieldDefs; else the
    // cursor is opened for information only (OpenCursor(true)) and closed.
    virtual void InitFieldDefs();

protected:
    // ---- Contract: opening ----
    virtual bool IsCursorOpen() = 0;
    virtual void InternalOpen() = 0;
    virtual void InternalClose() = 0;
    virtual void InternalInitFieldDefs() = 0;
    // InfoQuery: only the field definitions are wanted (InternalInitFieldDefs);
    // otherwise the dataset opens (InternalOpen) and its buffers are made.
    virtual void OpenCursor(bool infoQuery);
    // Frees the buffers, then InternalClose.
    virtual void CloseCursor();
    virtual void InternalHandleException();
    // Inside a catch block: raises the exception being handled again, as
    // the error this dataset's engine makes of it (the process's running
    // out of memory as the engine's error for it, by TranslateFailedCall;
    // the base raises it as it is). Every public call of the dataset ends
    // its failures here.
    [[noreturn]] void RaiseFailedCall() {
        TranslateFailedCall();
        throw;
    }
    // Inside a catch block: raises the engine's error for a failure it has
    // one for; returns for any other.
    virtual void TranslateFailedCall() {}

    // ---- Contract: record buffers ----
    // A zero-filled block of GetRecordBufferSize bytes; freed by FreeRecordBuffer.
    virtual uint8_t* AllocRecordBuffer();
    virtual void FreeRecordBuffer(uint8_t*& buffer);
    // Bytes of one record buffer (for the base allocation); 0 in the base.
    virtual int GetRecordBufferSize() { return 0; }
    virtual int GetRecordSize() { return 0; }
    virtual void InternalInitRecord(uint8_t* /*buffer*/) {}
    // InternalInitRecord, ClearCalcFields, bookmark flag bfInserted.
    virtual void InitRecord(uint8_t* buffer);
    virtual void ClearCalcFields(uint8_t* /*buffer*/) {}

    // ---- Contract: fetching ----
    // Fetches the current, next or prior record into `buffer`. grBOF / grEOF
    // at the ends, never an error there; with doCheck other failures raise.
    virtual TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) = 0;
    virtual void InternalFirst() = 0;  // cursor before the first record
    virtual void InternalLast() = 0;   // cursor after the last record
    virtual void InternalRefresh() {}
    virtual bool GetCurrentRecord(uint8_t* /*buffer*/) { return false; }
    virtual int GetRecordCount() { return -1; }
    virtual int GetRecNo() { return -1; }
    virtual void SetRecNo(int /*value*/) {}
    virtual bool IsSequenced() { return true; }

    // ---- Contract: editing ----
    virtual void InternalEdit() {}
    virtual void InternalInsert() {}
    // Base: CheckRequiredFields. Overrides call it first.
    virtual void InternalPost();
    virtual void InternalCancel() {}
    virtual void InternalDelete() = 0;
    // Adds a whole record image at once; the base flows do not call it.
    virtual void InternalAddRecord(uint8_t* /*buffer*/, bool /*append*/) {}
    virtual bool GetCanModify() { return true; }
    // Fires OnNewRecord.
    virtual void DoOnNewRecord();

    // ---- Contract: bookmarks ----
    virtual TBookmarkFlag GetBookmarkFlag(uint8_t* buffer) = 0;
    virtual void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) = 0;
    virtual void GetBookmarkData(uint8_t* buffer, uint8_t* data) = 0;
    virtual void SetBookmarkData(uint8_t* buffer, const uint8_t* data) = 0;
    virtual void InternalGotoBookmark(const uint8_t* bookmark) = 0;
    virtual void InternalSetToRecord(uint8_t* buffer) = 0;

    // ---- Events (virtual so a dataset can add to them) ----
    virtual void DoBeforeOpen() { FireEvent(BeforeOpen); }
    virtual void DoAfterOpen() { FireEvent(AfterOpen); }
    virtual void DoBeforeClose() { FireEvent(BeforeClose); }
    virtual void DoAfterClose() { FireEvent(AfterClose); }
    virtual void DoBeforeScroll() { FireEvent(BeforeScroll); }
    virtual void DoAfterScroll() { FireEvent(AfterScroll); }
    virtual void DoOnCalcFields() { FireEvent(OnCalcFields); }
    void FireEvent(const TDataSetNotifyEvent& event) {
        if (event) event(*this);
    }

    void Loaded() override;
    void Notification(TComponent* component, TOperation operation) override;

    // ---- Services for derived datasets ----
    void CheckActive() const;    // "Cannot perform this operation on a closed dataset"
    void CheckInactive() const;  // "Cannot perform this operation on an open dataset"
    void CheckCanModifyDataSet();   // "Cannot modify a read-only dataset"
    // State changes: SetState sends deUpdateState; a temporary state sends
    // nothing and is undone with RestoreState (or TTempState).
    void SetState(TDataSetState value);
    TDataSetState SetTempState(TDataSetState value);
    void RestoreState(TDataSetState value);
    // The underlying cursor moved away from CurrentRecord: reposition before
    // the next fetch.
    void CursorPosChanged() { currentRecord_ = -1; }
    // Puts the cursor on the active record.
    void UpdateCursorPos();
    void ClearBuffers();
    // Frees and reallocates the buffer list (`count` = BufferCount + 1; 0
    // frees all, with the calculation and temporary buffers).
    void SetBufListSize(int count);
    void SetBufferCount(int count);
    // Takes the buffer count from the largest link.
    void UpdateBufferCount();
    // Computes calculated and lookup fields into `buffer` in the
    // calculate-fields state (ClearCalcFields, lookups, OnCalcFields).
    void GetCalcFields(uint8_t* buffer);
    void CalculateFields(uint8_t* buffer);
    bool HasCalcFields() const { return calcFieldsSize_ > 0; }
    // Makes the default fields from FieldDefs (owned by the dataset).
    void CreateFields();
    void DestroyFields();  // frees the fields the dataset owns
    // Binds fields to their definitions (FieldNo, calculated-field offsets)
    // or unbinds them.
    void BindFields(bool binding);
    void FreeFieldBuffers();
    // Runs `operation`; on an error, `handler` may ask to retry or abort.
    void CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& handler);

private:
    friend class TDataLink;
    friend class TDataSource;
    friend class TField;
    friend class TTempState;

    void DoInternalOpen();
    void ReleaseBuffers();
    void ActivateBuffers();
    void MoveBuffer(int from, int to);
    void SetCurrentRecord(int index);
    bool GetNextRecord();
    bool GetPriorRecord();
    int GetNextRecords();
    int GetPriorRecords();
    void BeginInsertAppend();
    void EndInsertAppend();
    void AddDataSource(TDataSource* source);
    void RemoveDataSource(TDataSource* source);
    void AddField(TField* field);
    void RemoveField(TField* field);
    void UpdateLinkRanges(int shift);

    TFields fields_;
    TFieldDefs fieldDefs_;
    TIndexDefs indexDefs_;
    std::vector<TDataSource*> dataSources_;
    std::vector<uint8_t*> buffers_;
    uint8_t* calcBuffer_ = nullptr;
    uint8_t* tempBuffer_ = nullptr;
    int bufferCount_ = 0;
    int recordCount_ = 0;
    int activeRecord_ = 0;
    int currentRecord_ = -1;
    int bookmarkSize_ = 0;
    int calcFieldsSize_ = 0;
    int disableCount_ = 0;
    int tempDepth_ = 0;
    std::vector<bool> tempModified_;
    TDataSetState state_ = dsInactive;
    TDataSetState disableState_ = dsInactive;
    bool pendingLayout_ = false;
    bool active_ = false;
    bool streamedActive_ = false;
    bool bof_ = true;
    bool eof_ = true;
    bool modified_ = false;
    bool defaultFields_ = false;
    bool filtered_ = false;
    std::string filterText_;
    TFilterOptions filterOptions_;
    TFilterRecordEvent onFilterRecord_;
};

// A temporary dataset state for one scope (RestoreState on the way out).
class TTempState {
public:
    TTempState(TDataSet& dataSet, TDataSetState state) : dataSet_(dataSet), old_(dataSet.SetTempState(state)) {}
    ~TTempState() { dataSet_.RestoreState(old_); }
    TTempState(const TTempState&) = delete;
    TTempState& operator=(const TTempState&) = delete;

private:
    TDataSet& dataSet_;
    TDataSetState old_;
};

}  // namespace kelpar
