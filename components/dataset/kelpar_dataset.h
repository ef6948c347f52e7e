// TKELPARDataSet: a dataset over one engine cursor (TDataCursor). It answers
// the framework's dataset contract with the cursor's calls: field
// definitions from the cursor's field descriptors, record buffers in the
// layout of record_buffer.h, fetching, field values, editing under record
// locks, bookmarks, the current index's keys, ranges, filters, Locate and
// Lookup, and BLOB streams (TKELPARBlobStream).
//
// The class is abstract in practice: it has no cursor of its own. A
// subclass (the table, the query) supplies it:
//
//   CreateHandle      must be overridden: returns the cursor to use, open
//                     and positioned, or nullptr (opening then fails with
//                     "Error creating table handle."). The dataset owns the
//                     cursor and frees it in DestroyHandle, unless the
//                     cursor is a query result (TDataCursor::QueryResult),
//                     which its statement owns.
//   DestroyHandle     closes and frees an owned cursor; override to add to it
//                     (call the base).
//   PrepareCursor     runs once the buffers are made and the cursor stands at
//                     its beginning, before the filters are applied (a table
//                     applies its master range here).
//   GetLookupCursor   a second cursor on an index whose leading fields are
//                     `keyFields` (Locate / Lookup on fields of another
//                     index); nullptr (the base) makes them scan with a
//                     temporary filter. The subclass owns it and frees it in
//                     DestroyLookupCursor, which the dataset calls whenever
//                     the view changes (range, filter, close).
//   InitFieldDefs     (framework) a table may fill FieldDefs without opening.
//
// As every framework dataset, a subclass closes itself in its own destructor
// (BeginDestroy(), then Close()), while its overrides still exist.
//
// The cursor is Handle() while open; CursorOpen() tells whether there is one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/dataset/record_buffer.h"
#include "components/framework/dataset.h"
#include "components/framework/streams.h"
#include "engine/library/values/fielddesc.h"

namespace kelpar {

class TDataCursor;
class EKELPAREngineError;
class TFilter;
class TKELPARBlobStream;

class TKELPARDataSet : public TDataSet {
public:
    explicit TKELPARDataSet(TComponent* owner = nullptr);
    ~TKELPARDataSet() override;

    // The engine cursor; nullptr while closed.
    TDataCursor* Handle() const { return handle_; }

    // Field display labels from the engine's field descriptions.
    bool AutoDisplayLabels() const { return autoDisplayLabels_; }
    void SetAutoDisplayLabels(bool value);
    // A new record starts as a copy of the current one.
    bool CopyOnAppend() const { return copyOnAppend_; }
    void SetCopyOnAppend(bool value) { copyOnAppend_ = value; }

    // The record buffer for the current state (see the cpp); nullptr when
    // the state has none (browse over an empty dataset).
    uint8_t* GetActiveRecBuf();
    const TRecordBufferLayout& BufferLayout() const { return layout_; }
    size_t RecordSize() const { return layout_.RecordSize; }
    size_t RecBufSize() const { return layout_.RecBufSize; }
    size_t RecInfoOffset() const { return layout_.RecInfoOffset; }
    size_t BookmarkOffset() const { return layout_.BookmarkOffset; }
    const uint8_t* OldValueBuffer() const { return oldValueBuffer_.get(); }

    // ---- Current index ----
    int KeyFieldCount() const { return keyFieldCount_; }
    bool CaseInsensitive() const { return caseInsensitive_; }
    uint16_t KeySize() const { return keySize_; }
    const std::array<uint16_t, 16>& IndexFields() const { return indexFields_; }
    // "Field index out of range." / "Cannot access index field %s.".
    TField* GetIndexField(int index);
    void SetIndexField(int index, const TVariant& value);
    // The fields are the current index's first key fields, in order, and
    // its case option matches.
    bool MapsToIndex(const std::vector<TField*>& fields, bool caseInsensitive) const;
    const TDataSetKeyBuffer& KeyBufferAt(int index) const { return keyBuffers_[static_cast<size_t>(index)]; }
    // Makes the named index current (empty: the primary), dropping a range
    // and rebuilding the record buffers for the new bookmark size; the
    // caller repositions (First, Resync).
    void SwitchToIndex(const std::string& indexName);

    // ---- Key buffers and ranges ----
    // Puts the master fields' values into the range start buffer (index
    // field i takes master field i) and copies it to the range end buffer.
    void SetLinkRanges(const std::vector<TField*>& masterFields);
    // Applies the range buffers to the cursor; false when they equal the
    // range in effect.
    bool SetCursorRange();
    // Sets the cursor's range from the two buffers.
    void ApplyCursorRange(const TDataSetKeyBuffer& start, const TDataSetKeyBuffer& end);
    // Drops the range in effect; false when there is none.
    bool ResetCursorRange();
    // A range is in effect.
    bool RangeActive() const;

    // A Post the server may have run (the connection was lost once the
    // change went out: KELPAR_REMOTECONNECT) ends the edit all the same, so
    // its values are never posted a second time unless the caller enters
    // them again; the records shown are read again from the server, as it
    // now holds them. The error still reaches the caller.
    void Post() override;
    void Cancel() override;

    // ---- Filters ----
    // The Filter text becomes an expression filter of the cursor and
    // OnFilterRecord a callback filter; both are active exactly while
    // Filtered is on.
    void SetFiltered(bool value) override;
    void SetFilterText(const std::string& text) override;
    void SetFilterOptions(TFilterOptions options) override;
    void SetOnFilterRecord(TFilterRecordEvent handler) override;
    bool FindRecord(bool restart, bool goForward) override;
    TFilter* ExprFilter() const { return exprFilter_; }

    // ---- Locate and Lookup ----
    // On the current index when its first key fields are keyFields, on the
    // subclass's lookup cursor when it has one, else by a scan with a
    // temporary filter.
    bool Locate(const std::string& keyFields, const TVariant& keyValues, TLocateOptions options) override;
    // The values of resultFields in the record Locate would find; the
    // dataset does not move. Null when there is none.
    TVariant Lookup(const std::string& keyFields, const TVariant& keyValues, const std::string& resultFields) override;
    TFilter* FuncFilter() const { return funcFilter_; }

    // ---- Framework contract (public ones) ----
    bool GetFieldData(TField* field, void* buffer) override;
    void SetFieldData(TField* field, const void* buffer) override;
    void SetStateFieldValue(TDataSetState state, TField* field, const TVariant& value) override;
    bool GetIsIndexField(TField* field) override;
    int Translate(const char* src, char* dest, bool toOem) override;
    std::unique_ptr<TBlobStream> CreateBlobStream(TField* field, TBlobStreamMode mode) override;
    void CloseBlob(TField* field) override;
    int CompareBookmarks(const uint8_t* b1, const uint8_t* b2) override;
    bool BookmarkValid(const uint8_t* bookmark) override;

protected:
    friend class TKELPARBlobStream;

    // ---- Hooks for subclasses (see the file comment) ----
    virtual TDataCursor* CreateHandle() { return nullptr; }
    virtual void DestroyHandle();
    virtual void DestroyLookupCursor() {}
    virtual TDataCursor* GetLookupCursor(const std::string& /*keyFields*/, bool /*caseInsensitive*/) {
        return nullptr;
    }
    virtual void PrepareCursor() {}

    // ---- Framework contract ----
    bool IsCursorOpen() override { return handle_ != nullptr; }
    void OpenCursor(bool infoQuery) override;
    void CloseCursor() override;
    void InternalOpen() override;
    void InternalClose() override;
    void InternalInitFieldDefs() override;
    void InternalHandleException() override;
    // Out of memory: the engine's error for it (11016), as the engine's calls end.
    void TranslateFailedCall() override;
    uint8_t* AllocRecordBuffer() override;
    void FreeRecordBuffer(uint8_t*& buffer) override;
    int GetRecordSize() override { return static_cast<int>(layout_.RecordSize); }
    void InternalInitRecord(uint8_t* buffer) override;
    void InitRecord(uint8_t* buffer) override;
    void ClearCalcFields(uint8_t* buffer) override;
    TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) override;
    void InternalFirst() override;
    void InternalLast() override;
    void InternalRefresh() override;
    bool GetCurrentRecord(uint8_t* buffer) override;
    int GetRecordCount() override;
    int GetRecNo() override;
    void SetRecNo(int value) override;
    bool IsSequenced() override;
    bool GetCanModify() override { return writable_; }
    void InternalEdit() override;
    void InternalPost() override;
    void InternalCancel() override;
    void InternalDelete() override;
    // The error of a change on a remote session that may have run.
    bool MayHaveRunOnServer(const EKELPAREngineError& error) const;
    // Leaves an edit or insert whose Post may have run: the record's lock
    // and the edit's BLOB values are let go where the server can still be
    // told (failures passed over: the Post's error is the one the caller
    // needs), the state becomes browse and the records are read again
    // (ShowWhatTheServerHolds).
    void EndUnsureChange();
    // After a change that may have run: the records are read again from
    // the current one; where the server cannot give that one back, from its
    // first record; where it gives none, no record is shown. Never the
    // buffers as they stood before.
    void ShowWhatTheServerHolds();
    void InternalAddRecord(uint8_t* buffer, bool append) override;
    void DoOnNewRecord() override;
    TBookmarkFlag GetBookmarkFlag(uint8_t* buffer) override { return layout_.BookmarkFlag(buffer); }
    void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) override { layout_.SetBookmarkFlag(buffer, flag); }
    void GetBookmarkData(uint8_t* buffer, uint8_t* data) override;
    void SetBookmarkData(uint8_t* buffer, const uint8_t* data) override;
    void InternalGotoBookmark(const uint8_t* bookmark) override;
    void InternalSetToRecord(uint8_t* buffer) override;

    // ---- Own operations ----
    // Adds one field definition for the descriptor ("Name", "Name_1" ... for
    // duplicates); a type without a field is skipped.
    void AddFieldDesc(const TFieldDesc& desc, bool required, int fieldNo);
    // The three offsets from the record, calculated-area and bookmark sizes
    // (with reread the record and bookmark sizes are taken again).
    void SetBufferOffsets(bool reread);
    // The current index's key fields, case option and key size.
    void GetIndexInfo();
    void SetDisplayLabels();
    void SetFieldOrigins();
    void AllocOldValueBuffer();
    void FreeOldValueBuffer() { oldValueBuffer_.reset(); }
    void AllocKeyBuffers();
    void FreeKeyBuffers();
    // Zeroes the key buffer and lets the cursor blank its image.
    void InitKeyBuffer(TDataSetKeyBuffer& buffer);
    TDataSetKeyBuffer& KeyBuffers(int index) { return keyBuffers_[static_cast<size_t>(index)]; }
    // Enters the set-key state editing key buffer `index` (saved first, so
    // Cancel restores it; cleared when asked).
    void SetKeyBuffer(int index, bool clear);
    // Leaves the set-key state: commit keeps the edited key (marked
    // modified when a value was set), otherwise the saved one returns.
    void PostKeyBuffer(bool commit);

    // ---- Filters ----
    TFilter* CreateExprFilter(const std::string& text, TFilterOptions options);
    TFilter* CreateFuncFilter();
    void ActivateFilters();
    void DeactivateFilters();
    // Replaces a filter of the cursor (dropping the old one); the new one is
    // active when Filtered is on.
    void SetFilterHandle(TFilter*& handle, TFilter* newFilter);
    void SetFilterData(const std::string& text, TFilterOptions options);
    // Finds the record into the temporary buffer; with syncCursor the own
    // cursor is left on it.
    bool LocateRecord(const std::string& keyFields, const TVariant& keyValues, TLocateOptions options,
                      bool syncCursor);
    // A filter of the own cursor (inactive) that takes the records whose
    // fields equal the key values; nullptr when a key is a number no value
    // of its column's type equals, so that no record can match.
    TFilter* CreateLookupFilter(const std::vector<TField*>& fields, const TVariant& keyValues,
                                TLocateOptions options);
    // The engine's call for every record a callback filter looks at.
    static bool FilterRecordCallback(void* dataSet, TDataCursor& cursor, const uint8_t* record, int32_t recordNo);

    TDataCursor* handle_ = nullptr;
    TFilter* exprFilter_ = nullptr;
    TFilter* funcFilter_ = nullptr;
    TDataSetKeyBuffer* keyBuffer_ = nullptr;  // the one the set-key state edits
    uint8_t* filterBuffer_ = nullptr;         // the image a filter callback looks at

private:
    // The engine field a framework field reads: its type decides the value
    // conversion (only a 32-bit unsigned field is widened).
    bool IsWidenedField(int fieldNo) const;
    [[noreturn]] void NotEditingError() const;
    // Refresh over a table that refuses writes (see the cpp).
    void ReopenRefusedTable();

    TRecordBufferLayout layout_;
    std::unique_ptr<uint8_t[]> oldValueBuffer_;
    std::vector<TDataSetKeyBuffer> keyBuffers_;
    std::array<uint16_t, 16> indexFields_{};
    // Per field number: the engine field is a 32-bit unsigned one.
    std::vector<bool> widened_;
    int keyFieldCount_ = 0;
    uint16_t keySize_ = 0;
    bool caseInsensitive_ = false;
    bool writable_ = false;
    bool autoDisplayLabels_ = false;
    bool copyOnAppend_ = false;
};

}  // namespace kelpar
