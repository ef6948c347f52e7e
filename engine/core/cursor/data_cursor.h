// TDataCursor: one open view of one table. It is the handle through which
// applications, the dataset components and the SQL engine read and change a
// table. A cursor belongs to one data directory and, while open, uses the
// directory's shared table; many cursors may view one table at once, each
// with its own index, position and field list.
//
// Typical use:
//
//   TDataCursor cursor(*directory);
//   cursor.SetTableName("books");          // ".DAT" and any folder are dropped
//   cursor.SetReadOnly(true);              // modes only while closed
//   cursor.SetPasswordHook([&](TDataCursor&) { return AskUserAndAddPassword(); });
//   cursor.OpenCursor();
//   ...
//   cursor.CloseCursor(true);              // also clears every hook
//
// Errors are raised as EKELPAREngineError with the table name and the
// database (GetDatabaseName) as context. One thread at a time uses a cursor,
// its table and the other cursors of that table.
//
// Change detection: every read starts with BeginRead. With the session's
// StrictChangeDetection on it takes the table's change-check lock (released
// by ReadUnlock when the read ends); otherwise it compares the table's
// change counters with the ones the cursor saw last. When the table changed
// the cursor reloads its index and field descriptors and returns to the
// record it was on.
//
// Remote sessions: the server keeps the real cursor. The client cursor
// keeps the table's headers and descriptors as the server sent them, its
// modes and a copy of the position the server last reported; each operation
// that has a remote form is one request (cursor/remote/). Position, sequence
// number and counts then answer from the last reported state without a
// request. Operations without a remote form raise KELPAR_REMOTEINVREQUEST
// ("Remote cursors are not available").
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/cursor/cursor_keys.h"
#include "engine/core/cursor/editing/cursor_blobs.h"
#include "engine/core/cursor/field_access.h"
#include "engine/core/remote/cursor/cursor_wire.h"
#include "engine/core/definitions/table_definitions.h"
#include "engine/files/blob/blob_links.h"
#include "engine/files/data/data_file_links.h"
#include "engine/files/index/index_desc.h"
#include "engine/files/index/index_file_links.h"
#include "engine/files/index/index_path.h"
#include "engine/library/bitmaps/records_bitmap.h"
#include "engine/library/collation/collation.h"
#include "engine/library/expressions/exptoken.h"
#include "engine/library/values/fielddesc.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar {

class EKELPAREngineError;
class TDataDirectory;
class TDataTable;
class TPage;
class TRecord;
class TBlock;
class TTableWriteLock;
class THeldIndexPage;
class TExpToken;

// The direction a record read travels, for the read-ahead.
enum class TReadDirection : uint8_t { Forward = 1, Backward = 2 };
class TFilter;
class TExpressionParser;

// IndexNo of a cursor in physical order.
inline constexpr int kNoIndex = 255;
// The internal index of record identifiers ("Sys Deleted").
inline constexpr int kRecordIdIndex = 31;
// How often the password hook may answer "try again" before the open fails:
// a hook that never adds the right password must not loop forever.
inline constexpr int kMaxPasswordHookTries = 16;

class TRemoteCursor;

class TDataCursor : public TBTreeCursorLink, public TRecordCursor, public TBlobCursorLink, private TCalcFieldsLink {
public:
    // ---- Hooks: how the engine asks or informs the cursor's user. Each is
    // empty until set; CloseCursor clears them all. A hook may raise; the
    // cursor passes the error on. ----
    // Asked when an encrypted table's password is not in the session: true
    // means "a password was added, try again", false gives up.
    using TPasswordHook = std::function<bool(TDataCursor&)>;
    // A step text and a percentage (repair, upgrade).
    using TStepProgressHook = std::function<void(TDataCursor&, const std::string&, int16_t)>;
    // A log line (repair, upgrade).
    using TLogHook = std::function<void(TDataCursor&, const std::string&)>;
    // A percentage (index, copy, optimise, restructure, import, export).
    using TProgressHook = std::function<void(TDataCursor&, int16_t)>;
    // Data would be lost (cause, context): set stop_asking to be asked no
    // more, cont to go on. The causes: 0 another reason, 1 a key violation
    // (the index name), 2 a failed validity check (the field name), 3 a field
    // dropped, 4 a value that cannot be kept (the field name),
    // kDataLostNewIdentifier and kDataLostCutCommit. While the hook is told
    // of a whole record, LostRecord names it.
    using TDataLostHook =
        std::function<void(TDataCursor&, uint8_t cause, const std::string& context, bool& stop_asking, bool& cont)>;
    // The repair of a cut write kept a record under an identifier it never
    // had (another slot held its own); the context reads "Record identifier
    // <old> is now <new>".
    static constexpr uint8_t kDataLostNewIdentifier = 5;
    // The repair of a cut write found a commit cut off in the table: some of
    // its records there may be written and others not; the context reads "A
    // commit was cut off: some of its records in the table '<name>' may be
    // written and others not". Told once per repair, before its records.
    static constexpr uint8_t kDataLostCutCommit = 6;
    // A record the data-lost hook is told of: one the repair of a cut write
    // took out of the table or gave a new identifier.
    struct TLostRecord {
        int32_t RecordNo = 0;     // its slot in the data file
        int32_t RecordId = 0;     // the identifier the slot held
        int32_t NewRecordId = 0;  // the identifier it has now; 0: taken out
    };

    // A closed cursor of the directory (which must outlive it).
    explicit TDataCursor(TDataDirectory& directory);
    // Closes finally; never throws (a failing close is dropped).
    ~TDataCursor() override;
    TDataCursor(const TDataCursor&) = delete;
    TDataCursor& operator=(const TDataCursor&) = delete;

    // ---- Identity and open modes. Each setter but SetQueryResult needs a
    // closed cursor (KELPAR_TABLEOPEN otherwise, checked first). ----
    TDataDirectory& Directory() const { return directory_; }
    // The shared table while open, else nil.
    TDataTable* Table() const { return table_; }
    bool IsOpen() const { return open_; }
    bool IsRemote() const;
    const std::string& TableName() const { return table_name_; }
    // Stores the file-name part of name, without ".DAT".
    void SetTableName(const std::string& name);
    bool Exclusive() const { return exclusive_; }
    void SetExclusive(bool on);
    // A clone of an exclusive cursor: it may join the table its original
    // holds exclusively, and keeps checking for changes.
    bool CloneOfExclusive() const { return clone_of_exclusive_; }
    void SetCloneOfExclusive(bool on);
    // True after opening a table whose files could only be opened read-only.
    bool ReadOnly() const { return read_only_; }
    void SetReadOnly(bool on);
    bool FilesReadOnly() const { return files_read_only_; }
    bool InMemory() const { return in_memory_; }
    void SetInMemory(bool on);
    bool QueryResult() const { return query_result_; }
    void SetQueryResult(bool on) { query_result_ = on; }
    bool QuerySource() const { return query_source_; }
    void SetQuerySource(bool on);
    bool Temporary() const { return temporary_; }
    void SetTemporary(bool on);
    bool Restructuring() const { return restructuring_; }
    void SetRestructuring(bool on);
    bool AutoIncSuppressed() const { return suppress_auto_inc_; }
    // Only for a table with an auto-increment field.
    void SuppressAutoInc(bool on);
    // Database context of errors: the directory's folder.
    std::string GetDatabaseName() const;
    // Percent between two progress reports: 100 div the session's
    // ProgressSteps (100 when that is 0).
    int16_t GetProgressStep() const;

    // ---- Life cycle ----
    // Opens the table (nothing when open): verifies a first opening, asks
    // for the password of an encrypted table, loads the descriptors, rebuilds
    // a recreated index file's internal index, selects the starting index
    // (physical order for a query source, else the primary index) and goes
    // to the first record. A failure leaves the cursor closed.
    void OpenCursor();
    // A new open cursor on the same table with this cursor's modes, field
    // list, index and current record. The caller owns it.
    std::unique_ptr<TDataCursor> CloneCursor();
    // Closes (nothing when closed) and clears every hook. Final closes the
    // table's files at its last use.
    void CloseCursor(bool final);
    // Takes the change-check lock, rebuilds the view and returns to the
    // current record; the lock is released at the end.
    void Refresh();

    // ---- Change detection ----
    void SaveChangeCounters();
    // Whether the table's counters moved since they were saved (saving the
    // new ones). Never for read-only files, nor for an exclusive cursor that
    // is not a clone while it is the table's only opener.
    bool TableChanged();
    // Without the lock: when TableChanged, reloads and returns to the record.
    void CheckChangedUnlocked();
    // Starts a read (see the file comment); end it with ReadUnlock.
    void BeginRead();
    // Releases the change-check lock when held.
    void ReadUnlock();
    // TRecordCursor / TIndexCursorLink / TBlobCursorLink: takes the
    // change-check lock and, when the table changed, reloads and returns to
    // the current record; true then. The lock stays held until ReadUnlock.
    bool ReadLockAndResync() override;

    // ---- Hooks ----
    void SetPasswordHook(TPasswordHook hook) { password_hook_ = std::move(hook); }
    void SetRepairProgressHook(TStepProgressHook hook) { repair_progress_hook_ = std::move(hook); }
    void SetRepairLogHook(TLogHook hook) { repair_log_hook_ = std::move(hook); }
    void SetUpgradeProgressHook(TStepProgressHook hook) { upgrade_progress_hook_ = std::move(hook); }
    void SetUpgradeLogHook(TLogHook hook) { upgrade_log_hook_ = std::move(hook); }
    void SetIndexProgressHook(TProgressHook hook) { index_progress_hook_ = std::move(hook); }
    void SetCopyProgressHook(TProgressHook hook) { copy_progress_hook_ = std::move(hook); }
    void SetOptimizeProgressHook(TProgressHook hook) { optimize_progress_hook_ = std::move(hook); }
    void SetRestructureProgressHook(TProgressHook hook) { restructure_progress_hook_ = std::move(hook); }
    void SetDataLostHook(TDataLostHook hook) { data_lost_hook_ = std::move(hook); }
    void SetImportProgressHook(TProgressHook hook) { import_progress_hook_ = std::move(hook); }
    void SetExportProgressHook(TProgressHook hook) { export_progress_hook_ = std::move(hook); }
    bool HasPasswordHook() const { return static_cast<bool>(password_hook_); }
    // Dispatchers: nothing when the hook is empty; DoPasswordHook is then false.
    bool DoPasswordHook();
    void DoRepairProgress(const std::string& step, int16_t percent);
    void DoRepairLog(const std::string& message);
    void DoUpgradeProgress(const std::string& step, int16_t percent);
    void DoUpgradeLog(const std::string& message);
    void DoIndexProgress(int16_t percent);
    void DoCopyProgress(int16_t percent);
    void DoOptimizeProgress(int16_t percent);
    void DoRestructureProgress(int16_t percent);
    void DoDataLost(uint8_t cause, const std::string& context, bool& stop_asking, bool& cont);
    // As DoDataLost, with LostRecord naming the record while the hook runs.
    void DoDataLost(uint8_t cause, const std::string& context, const TLostRecord& record, bool& stop_asking,
                    bool& cont);
    // Within the data-lost hook: the record it is told of, else nil.
    const TLostRecord* LostRecord() const { return lost_record_; }
    void DoImportProgress(int16_t percent);
    void DoExportProgress(int16_t percent);

    // ---- Fields of the cursor (1-based positions; names case-blind; an
    // unknown one raises KELPAR_OUTOFRANGE). Record buffers hold RecordSize
    // bytes. ----
    uint16_t FieldCount() const { return field_count_; }
    uint16_t RecordSize() const { return record_size_; }
    const std::vector<TFieldDesc>& FieldDescs() const { return fields_; }
    // Replaces the field list (a query's result columns, a clone's list).
    void SetFieldDefs(const std::vector<TFieldDesc>& fields, uint16_t record_size);
    bool HasChecks() const { return has_checks_; }
    bool HasDefaults() const { return has_defaults_; }
    bool HasComputed() const { return has_computed_; }
    bool HasAutoInc() const { return has_auto_inc_; }
    uint16_t LanguageId() const { return language_id_; }
    uint16_t SortId() const { return sort_id_; }
    const TCharMap& CharMap() const { return char_map_; }
    const TFieldDesc& GetFieldDesc(int field_no) const { return access_.GetFieldDesc(field_no); }
    const TFieldDesc& GetFieldDescByPosition(int position) const { return access_.GetFieldDescByPosition(position); }
    const TFieldDesc& FindFieldDescByNumber(int number) const { return access_.FindFieldDescByNumber(number); }
    const TFieldDesc& FindFieldDescByName(const std::string& name) const {
        return access_.FindFieldDescByName(name);
    }
    uint16_t GetFieldNumber(const std::string& name) const { return access_.GetFieldNumber(name); }
    // The value in stored form into dest (nil: only the null state).
    void GetField(int field_no, const uint8_t* record, uint8_t* dest, bool& is_blank) const {
        access_.GetField(field_no, record, dest, is_blank);
    }
    // Puts a value (nil src: NULL); a computed field only when forced.
    void PutField(int field_no, uint8_t* record, const uint8_t* src, bool force = false, bool blank = false) {
        access_.PutField(field_no, record, src, force, blank);
    }
    void GetTableField(int field_no, const uint8_t* record, uint8_t* dest, bool& is_blank) const {
        access_.GetTableField(field_no, record, dest, is_blank);
    }
    void PutTableField(int field_no, uint8_t* record, const uint8_t* src, bool blank = false) {
        access_.PutTableField(field_no, record, src, blank);
    }
    void GetFieldValue(const TFieldDesc& desc, const uint8_t* record, uint8_t* dest, bool& is_blank) const {
        access_.GetFieldValue(desc, record, dest, is_blank);
    }
    void PutFieldValue(const TFieldDesc& desc, uint8_t* record, const uint8_t* src, bool force = false,
                       bool blank = false) {
        access_.PutFieldValue(desc, record, src, force, blank);
    }
    // The evaluator of computed columns (set by the layer that owns
    // expressions); without one computed columns stay as they are.
    void SetCalcFieldsEvaluator(std::function<void(TDataCursor&, uint8_t*)> evaluator) {
        calc_evaluator_ = std::move(evaluator);
    }

    // ---- Index, keys and bookmarks ----
    // 0 primary, 1..30 secondary, 31 the internal index, 255 physical order.
    int IndexNo() const override { return index_no_; }
    const std::string& IndexName() const { return index_name_; }
    bool IsPhysicalOrder() const;
    // Makes index slot n current (kNoIndex: physical order) and loads its
    // descriptor, without moving. The internal index (slot 31) is refused
    // (KELPAR_OUTOFRANGE), as SwitchIndex refuses it: it holds deleted
    // records' keys too, an order for the engine's own lookups and changes
    // (SelectRecordIdIndex), not one to read records by.
    void SelectIndex(int index_no);
    // Makes the internal index current for key lookups and changes (never
    // for reading records in its order).
    void SelectRecordIdIndex();
    // Makes the index of that name current (case-blind; "" the primary);
    // KELPAR_OUTOFRANGE when there is none.
    void SelectIndexByName(const std::string& name);
    uint16_t GetKeyLength() const { return keys_.GetKeyLength(); }
    void BuildKey(const uint8_t* record, uint8_t* key, const uint8_t* id_record) const {
        keys_.BuildKey(record, key, id_record);
    }
    static void BuildRecordIdKey(const uint8_t* record, uint8_t* key, const uint8_t* id_record) {
        TCursorKeys::BuildRecordIdKey(record, key, id_record);
    }
    int CompareKeys(const uint8_t* key1, const uint8_t* key2, uint16_t length) override {
        return keys_.CompareKeys(key1, key2, length);
    }
    // The position as a bookmark (GetKeyLength bytes into bookmark).
    void GetBookmark(std::span<uint8_t> bookmark) const;
    // Goes to the bookmarked record and reads it; when that record is gone
    // (or hidden), to the one that followed it (the last record when none
    // did), in either order. Found when the cursor is then on exactly that
    // record (always with resync, when a record was reached). A bookmark shorter
    // than GetKeyLength (one of another order) is not found and the cursor
    // stays. Without no_lock the read runs under BeginRead / ReadUnlock.
    bool SetToBookmark(std::span<const uint8_t> bookmark, bool resync = false, bool no_lock = false);
    int CompareBookmarks(std::span<const uint8_t> bookmark1, std::span<const uint8_t> bookmark2) const {
        return keys_.CompareBookmarks(bookmark1, bookmark2);
    }
    const TCursorKeys& Keys() const { return keys_; }

    // ---- Filters and the view (cursor_filters.cpp, cursor_optimizer.cpp,
    // cursor_view.cpp, cursor_key_range.cpp) ----
    // A cursor carries up to kMaxFilters filters, each an expression or a
    // callback. Active filters restrict the records navigation sees; in a
    // filtered view (any filter active) a record is visible when its bit is
    // set in the visible bitmap: the AND of the range, active-record and
    // active filters' bitmaps. Filters are owned by the cursor; a TFilter*
    // handed out stays valid until DropFilter or CloseCursor.
    //
    // A callback filter's test: (user data, cursor, stored record image,
    // physical record number) -> the record passes.
    using TFilterCallback = bool (*)(void* user_data, TDataCursor& cursor, const uint8_t* record, int32_t record_no);
    static constexpr size_t kMaxFilters = 64;
    // Adds an inactive filter: from text (parsed, checked against the
    // table's fields, comparisons normalised and the tree prepared for this
    // cursor), from a prepared tree (owned when owns_tree), or from a
    // callback. Evaluate-last filters go behind the others. The 65th filter
    // raises KELPAR_INTERNALLIMIT; a bad text, or nothing to filter by,
    // KELPAR_INVALIDFILTER.
    TFilter* AddFilter(void* user_data, const std::string& text, TExpToken* tree, bool owns_tree,
                       TFilterCallback callback, bool evaluate_last, bool count_check, bool case_insensitive = false,
                       bool no_partial_compare = false);
    // nil: every filter. A filter of another cursor raises KELPAR_NOSUCHFILTER.
    void DropFilter(TFilter* filter);
    void ActivateFilter(TFilter* filter);
    void DeactivateFilter(TFilter* filter);
    // Replaces an active filter's tree (the filter owns it) and rebuilds it.
    void SetFilterExpression(TExpToken* tree, TFilter* filter);
    void ActivateAllFilters() { ActivateFilter(nullptr); }
    void DeactivateAllFilters() { DeactivateFilter(nullptr); }
    void DropAllFilters() { DropFilter(nullptr); }
    size_t FilterCount() const { return filters_.size(); }
    // The filters in evaluation order.
    TFilter* FilterAt(size_t i) const { return filters_[i].get(); }
    bool FilteredView() const { return filtered_view_; }
    // How well the table's indexes serve the node (kOptimizeNone, Partial,
    // Full); the level is written into every node visited. The root is
    // asked with parent_op None. With count_check, a non-root comparison
    // matching more than 90 % of the records is not served.
    uint8_t GetOptimizeLevel(TExpOperator parent_op, TExpToken* node, bool count_check);
    // Rebuilds every bitmap of a filtered view and recounts it.
    void RebuildView();
    void CountView();
    // The records a filtered view shows (the count of the visible bitmap).
    int32_t VisibleCount() const { return visible_count_; }
    // Whether record n is in the view (always true in a view without filters).
    bool IsRecordInView(int32_t record_no) const;
    // The editing operations call these after a record was appended or
    // changed (its stored image), or deleted, so the view follows the
    // change without a rebuild. Nothing happens outside a filtered view.
    void ViewRecordChanged(int32_t record_no, const uint8_t* record);
    void ViewRecordDeleted(int32_t record_no);
    // Key-ordinal walks of the current index between two bounds (Low the
    // bound first in index order): how many keys, and their records marked
    // into bitmap (cleared first). Restart: the table changed meanwhile.
    int32_t CountKeysBetween(const uint8_t* low, const uint8_t* high, bool& restart);
    void MarkKeysBetween(const uint8_t* low, const uint8_t* high, bool& restart, TRecordsBitmap& bitmap);
    // Marks the records whose slots the internal index keys as deleted.
    void MarkDeletedRecordIds(bool& restart, TRecordsBitmap& bitmap);
    // Evaluates node (or the callback) over the records of bitmap (parent
    // AND), or over every record, clearing the bits of records that fail.
    void ScanRecords(TRecordsBitmap& bitmap, const TExpToken* node, bool& restart, TFilterCallback callback,
                     void* user_data, TExpOperator parent_op);
    // Makes the first index whose first key field is field_no (and whose
    // case mode fits) current; false, nothing changed, when none.
    bool SelectIndexForColumn(int field_no, bool case_insensitive, bool any_case);
    // The keys of the current index that a comparison with the constant selects.
    int32_t CountMatchingKeys(TExpOperator op, const TExpToken* column, int32_t prefix_length,
                              const TExpToken* constant);
    // Range keys over the current index (see cursor_key_range.cpp). Keys
    // are kKeyBufferSize bytes; the helpers work over GetKeyLength bytes.
    // BuildKeyRange returns false when the range is empty whatever the keys.
    bool BuildKeyRange(TExpOperator op, uint8_t field_type, uint8_t* first, uint8_t* last, bool descending,
                       int32_t prefix_length, uint16_t field_key_length) const;
    void PadKeyLow(uint8_t* key, int from) const;
    void PadKeyHigh(uint8_t* key, int from) const;
    void SetMinKey(uint8_t* key) const;
    void SetMaxKey(uint8_t* key) const;
    // Successor / predecessor of the first count bytes; false (key
    // unchanged) when there is none below the first key field's not-null
    // byte, which never changes.
    bool IncrementKey(uint8_t* key, int count) const;
    bool DecrementKey(uint8_t* key, int count) const;
    bool StepKey(uint8_t* key, int count, bool up) const;
    uint8_t KeyFieldTypeAt(int position) const;
    uint8_t CollationRank(uint8_t c) const;
    // Keeps the current index (its keys and the position within it) across
    // a walk of another index, and puts it back however the walk ends.
    class TIndexRestorer {
    public:
        explicit TIndexRestorer(TDataCursor& cursor);
        ~TIndexRestorer();
        TIndexRestorer(const TIndexRestorer&) = delete;
        TIndexRestorer& operator=(const TIndexRestorer&) = delete;

    private:
        TDataCursor& cursor_;
        int index_no_;
        std::string index_name_;
        TCursorKeys keys_;
        TKeyBuffer current_key_;
        bool has_current_key_;
        int32_t leaf_page_no_;
        int leaf_slot_;
    };

    // ---- Position (the navigation operations build on these) ----
    // The physical number of the current record; 0 without one.
    int32_t PhysicalRecordNo() const { return physical_record_no_; }
    bool Bof() const { return bof_; }
    bool Eof() const { return eof_; }
    // The current record's image (RecordSize bytes; zeros without one).
    const uint8_t* CurrentRecord() const { return record_.data(); }
    // The current key under the current index; nil without one.
    const uint8_t* CurrentKey() const { return has_current_key_ ? current_key_.data() : nullptr; }
    // The current record's place among the visible records, from 1 (see
    // GetSequenceNo).
    int32_t SequenceNo() const { return GetSequenceNo(); }
    // Goes to the active record n (1..physical record count) and reads it;
    // false, and the cursor unmoved, when there is no such active record.
    bool GoToRecord(int32_t record_no);

    // ---- Navigation, in physical order (the visible records are the
    // table's active ones) and in the order of the current index (the keys
    // of the active range; filters are not applied yet). An empty view
    // clears the position (BOF and EOF, sequence 0). With a range a step
    // that leaves it stops on the first key outside it, with BOF or EOF. ----
    // On the first visible record with BOF set.
    void SetToBegin();
    // On the last visible record with EOF set.
    void SetToEnd();
    // On the first / last visible record, BOF and EOF clear; false when none.
    bool GoToFirst();
    bool GoToLast();
    // Moves count visible records (back when negative) and reads the record;
    // the records actually moved, signed. Running out leaves the cursor on
    // the first (BOF) or last (EOF) record; a full move clears both.
    int32_t Skip(int32_t count);
    // On record n (clamped to 1..physical count), or when it is not visible
    // the next visible one (else the last before it); true when on n.
    // Physical order only (KELPAR_NOTINITIALIZED in index order).
    bool GoToPhysicalRecord(int32_t record_no);
    // On the n-th record of the view: below 1 the first with BOF, beyond
    // the count the last with EOF. True when on record n.
    bool GoToSequenceNo(int32_t sequence_no);
    // GoToSequenceNo as one read.
    void SetToRecNo(int32_t sequence_no);
    // On the record another cursor of the table is on: in physical order
    // by its number, in index order by this index's key of its record
    // image. KELPAR_RECNOTFOUND (returned, the position kept) when it is
    // not in this view; 0 otherwise.
    uint16_t SetToRecBuf(TDataCursor& other);
    // Finds the current record again in the current order (after the index
    // changed under the cursor) and re-reads it.
    void Resync();
    // The records of the view, and the active records of the table.
    int32_t GetRecordCount() const;
    int32_t GetTotalRecordCount() const;

    // ---- Ranges and key search (cursor_range.cpp, cursor_key_search.cpp).
    // A range restricts the view in index order to the keys from the range
    // start key to the range end key, both included; its first and last key
    // are known by their ordinals in the index (1 = the index's first key),
    // which the counts and sequence numbers use. Nothing in physical order.
    // A bound or search key is either a ready key (is_key: GetKeyLength
    // bytes) or a record image whose key is built. ----
    // The range from start to end: a nil bound leaves that end open; a field
    // count from 1 to below the index's key field count (any count for an
    // index that is not unique, 0 meaning all) bounds by those fields only,
    // the rest padded to the lowest (start) or highest (end) key in the
    // index's order. Counts beyond the index are clamped. The cursor stays
    // on its record when it lies in the range, else goes to the nearest key.
    void SetRange(bool is_key, const uint8_t* start, int32_t start_field_count, const uint8_t* end,
                  int32_t end_field_count);
    // Back to the whole index, on the same record.
    void ResetRange();
    // Looks a key up in the view. A whole key of a unique index is searched
    // as given (nearest or exact; an exact miss keeps the position). A
    // partial key (field_count first fields, plus partial_length characters
    // of the next string field) or any key of a non-unique index goes to the
    // first key not below it and is found when that key starts with it.
    // Ending beyond the last key leaves the cursor on the last record. With
    // record_out the current record image (RecordSize bytes) is copied.
    // Physical order or a nil key: false, nothing changed.
    bool Find(bool is_key, const uint8_t* key, int32_t field_count, bool nearest, uint8_t partial_length,
              uint8_t* record_out);
    // The range's parts, for the view's bitmaps. ClearRange drops the range
    // (keys all 0x00 and all 0xFF, inactive); ActivateRange turns it on
    // (not in physical order); the key setters copy GetKeyLength bytes.
    void ClearRange();
    void ActivateRange();
    void SetRangeStartKey(const uint8_t* key);
    void SetRangeEndKey(const uint8_t* key);
    // A range belongs to the index it was set on: under another index (a
    // filter's walk of it, say) it is not applied, and it comes back with
    // its index.
    bool RangeActive() const { return range_active_ && range_index_no_ == index_no_; }
    const uint8_t* RangeStartKey() const { return range_start_key_.data(); }
    const uint8_t* RangeEndKey() const { return range_end_key_.data(); }
    // Ordinals of the range's first and last key; 1 and the active-record
    // count without a range, both 0 when the range holds no key.
    int32_t RangeStartOrdinal() const;
    int32_t RangeEndOrdinal() const;
    // Whether a key of the current index lies within the range (always
    // without one).
    bool IsKeyInRange(const uint8_t* key);
    // The keys of the current index below key (with or_equal: not above
    // it), from the subtree counts; 0 for an empty index.
    int32_t CountKeysBelow(const uint8_t* key, bool or_equal);
    // The range's ordinals from its keys (nothing while a computation runs).
    void ComputeRangeBounds();
    // The view after the range, the index or the table changed, or after one
    // record changed or went.
    void RecomputeView();
    void RecomputeViewAfterChange(int32_t record_no, const uint8_t* record);
    void RecomputeViewAfterDelete(int32_t record_no);
    // The current record's place in the view: in index order from the range
    // start (0 before it, the count + 1 just after it), else the sequence no.
    int32_t GetSequenceNo() const;
    // Fills key bytes from `from` up to the key length with the lowest
    // (highest) value in the current index's order, field by field:
    // a descending index or field gets the other end, a string field of a
    // collated table the first (last) character of the character order.
    void PadKeyInOrder(uint8_t* key, uint16_t from, bool highest) const;

    // ---- Descent of the current index (cursor_descent.cpp) ----
    // Looks for a whole key (GetKeyLength bytes). Found: on its record.
    // Not found and not nearest: the cursor stays. Not found and nearest:
    // on the first key above it, or on the last key with EOF when every key
    // is below it. restore_crack keeps a BOF (EOF) the cursor had only when
    // the record reached is the first (last) one.
    bool SearchKey(const uint8_t* key, bool nearest, bool restore_crack);
    // Whether the key is in the current index; the position is kept.
    bool FindKey(const uint8_t* key);
    // FindKey for a unique index or the internal index; false for others.
    bool KeyExists(const uint8_t* key);
    // The key of record ref into the current index, subtree counts kept
    // (callers check KeyExists first where keys must be unique). Only
    // under the table's write lock.
    void InsertKeyInTree(const uint8_t* key, int32_t ref);
    // Takes the key out of the current index; KELPAR_INDEXCORRUPT when the
    // index is empty. Only under the table's write lock.
    void DeleteKeyInTree(const uint8_t* key);
    // As DeleteKeyInTree, KELPAR_INDEXCORRUPT when the key is not there.
    void RemoveKey(const uint8_t* key);
    void ReplaceKey(const uint8_t* old_key, const uint8_t* new_key, int32_t ref);
    [[noreturn]] void RaiseKeyViolation() const;

    // ---- Record access and editing (editing/cursor_records.cpp). The
    // reading calls run their own BeginRead / ReadUnlock and return 0,
    // KELPAR_BOF, KELPAR_EOF or KELPAR_NOCURRREC; a nil buffer only moves.
    // Record buffers hold RecordSize bytes. ----
    // Copies the record at the current position into the current image
    // (zeros without one) and evaluates its computed columns.
    void ReadCurrentRecord(TReadDirection direction = TReadDirection::Forward);
    const uint8_t* GetRecordImage() const { return record_.data(); }
    // With lock: locks the current record and, unless the cursor is
    // exclusive, raises KELPAR_KEYORRECDELETED (the lock given back) when
    // the stored record no longer equals the caller's buffer.
    uint16_t GetCurRecord(uint8_t* record, bool lock);
    uint16_t GetNextRecord(uint8_t* record, bool read_ahead = false);
    uint16_t GetPriorRecord(uint8_t* record, bool read_ahead = false);
    // The current record's fields into a cleared buffer for a copy-on-append
    // (BLOB values copied into BLOBs opened on the buffer).
    uint16_t CloneCurRecord(uint8_t* record);
    void ClearRecordBuffer(uint8_t* record) const;
    // The edits run under the table's write lock; the record concerned is
    // locked for the append and the delete, and must already be locked
    // through this table for a modify (unless the cursor is exclusive).
    // Without reposition the cursor stands on the record written (an
    // append, a modify) or keeps the deleted record's place.
    void AppendRecord(uint8_t* record, bool reposition);
    void ModifyRecord(uint8_t* record, bool unlock, bool reposition);
    void DeleteRecord(const uint8_t* record, bool reposition);
    static int32_t GetRecordId(const uint8_t* record);
    static void SetRecordId(int32_t value, uint8_t* record);

    // ---- Record and table locks (editing/cursor_locks.cpp). Each lock
    // rebuilds the view and returns to the record when the table changed
    // under it. ----
    // Record n (0: the current record). KELPAR_RECLOCKFAILED when a cursor
    // of this table already holds it, or another process does after the
    // session's retries.
    void LockRecord(int32_t record_no);
    // Record n (0: the current record); deferred inside a transaction.
    void WriteUnlockRecord(int32_t record_no);
    void WriteLockAndResync();
    void WriteUnlock();
    // Read lock A, for reads that must see no writer (SQL WITH LOCKS).
    void LockTableForRead();
    void UnlockTableForRead();
    // Ends an edit: writes the table's dirty buffers (only marks the files
    // changed for an exclusive cursor without force, and inside a
    // transaction), then saves the change counters.
    void FlushBuffers(bool force, bool trim, bool data_changed, bool index_changed, bool blob_changed);

    // ---- Validity, defaults and computed columns
    // (editing/cursor_validity.cpp). Bound and default texts are read once
    // per loaded field list. ----
    // Zeroes the buffer and puts every table field's default value.
    void ApplyDefaults(uint8_t* record);
    // KELPAR_REQDERR, KELPAR_MINVALERR or KELPAR_MAXVALERR with the field
    // name as field context.
    void CheckValidity(const uint8_t* record);
    // Whether the stored value (ValueSize bytes) is not below a minimum
    // (not above a maximum) text; types without an order always pass.
    bool CheckMinMax(const std::string& bound, bool is_max, const TFieldDesc& field, const uint8_t* value) const;
    // The expression trees of computed columns: a descriptor's Expression n
    // (from 1) names trees[n - 1]. The trees stay the caller's and must
    // outlive their use; an empty list drops them.
    void SetCalcExpressions(std::vector<const TExpToken*> trees);

    // ---- BLOB access (editing/cursor_blobs.cpp). Each call returns 0 or
    // KELPAR_NOTABLOB, KELPAR_INVALIDBLOBHANDLE, KELPAR_INVALIDBLOBOFFSET,
    // KELPAR_OPENBLOBLIMIT, KELPAR_ENDOFBLOB; by_table_field picks the
    // table's descriptors for field_no, else the cursor's list. At most
    // kMaxOpenBlobs open per cursor. ----
    uint16_t OpenBlob(int field_no, uint8_t* record, uint8_t mode, bool by_table_field, bool auto_free);
    uint16_t FreeBlob(int field_no, uint8_t* record, bool by_table_field, bool auto_free);
    uint16_t GetBlob(int field_no, uint8_t* record, int32_t offset, uint8_t* dest, int32_t count, int32_t& read,
                     bool by_table_field);
    uint16_t PutBlob(int field_no, uint8_t* record, int32_t offset, const uint8_t* src, int32_t count,
                     bool by_table_field);
    uint16_t TruncateBlob(int field_no, uint8_t* record, int32_t new_size, bool by_table_field);
    uint16_t GetBlobSize(int field_no, uint8_t* record, bool by_table_field, int32_t& size);
    // The whole value of a BLOB field of the record into an expression node
    // (for evaluators reading the cursor's rows); errors name table_name.
    void ReadBlobValue(int position, std::vector<uint8_t> record, TExpToken* node, const std::string& table_name);
    // Frees the auto-free open BLOBs (every one with all), last first.
    void FreeAllBlobs(bool all);
    bool IsOpenBlob(const TBlobBuffer* blob) const { return blobs_.Contains(blob); }
    int OpenBlobCount() const { return blobs_.Count(); }
    // Opens every BLOB field of the record and truncates it to 0.
    void EmptyRecordBlobs(uint8_t* record);
    // Gives the modified open BLOBs of this record a new BlobId.
    void StampModifiedBlobs(uint8_t* record, bool by_table_field);
    // Saves the modified open BLOBs (KELPAR_MEMOCORRUPT when they belong
    // to different records); true when any was modified.
    bool WriteModifiedBlobs();
    // Puts the stored references of this record's open BLOBs back into it.
    void RestoreBlobRefs(uint8_t* record, bool by_table_field);
    int32_t GetBlobBlockRef(int field_no, const uint8_t* record, bool by_table_field) const;
    void SetBlobBlockRef(int field_no, uint8_t* record, int32_t blob_id, bool by_table_field);
    uint16_t GetBlobBlockSize() const;
    int32_t GetBlobBlockDataSize() const;
    int32_t BlobBlocksNeeded(int64_t length) const;

    // ---- TBTreeCursorLink ----
    TIndexPath& Path() override { return path_; }
    TIndexFile& IndexFile() override;
    // ---- TRecordCursor ----
    int32_t VisibleRunLength(int32_t maximum, bool forward) override;
    void FollowingRecordNos(int32_t maximum, std::vector<int32_t>& numbers) override;

    // ---- Index management (indexes/cursor_indexes.cpp) ----
    // Changes the index keeping the current record (kNoIndex: physical
    // order); a slot the table does not use, or the internal index, raises
    // KELPAR_OUTOFRANGE.
    void SwitchIndex(int index_no);
    // SwitchIndex by name (case-blind, "" the primary index); an unknown
    // name raises KELPAR_INVALIDINDEXNAME.
    void SetIndexName(const std::string& name);
    // Exclusive, not read-only. Defines a secondary index (the key length
    // and field count are computed here; an unknown key field raises
    // KELPAR_INVALIDIDXDESC) and builds it from every active record with
    // index progress. A unique index over duplicate keys raises
    // KELPAR_KEYVIOL; any failure of the build takes the index out again.
    // Ends at the beginning of the current index. flag is for a server.
    void AddSecondaryIndex(TIndexDesc desc, uint8_t flag = 0);
    // Exclusive, not read-only. Frees the index's pages and deletes its
    // descriptor (a secondary slot removed with remove_descriptor; slot 0
    // leaves the table without primary index), then selects the primary
    // index (physical order without one) at the beginning.
    void DeleteIndex(const std::string& name, bool remove_descriptor);
    // As DeleteIndex by slot, without moving the cursor.
    void DeleteIndexByNumber(int index_no, bool remove_descriptor);
    // Returns the page and every page below it to the free list of the
    // current index.
    void FreeIndexPages(int32_t page_no);
    // After the index file was recreated: the internal index of record
    // identifiers and the active-record count from the data file; the table
    // is left without primary index.
    void RebuildRecordIdIndex();
    // Takes a record whose key could not join index_no back out of the
    // table: its BLOBs freed, its keys out of every index but index_no and
    // the skipped ones, its internal key marked deleted, the slot freed.
    void RemoveRecordAfterKeyViolation(int32_t record_no, int index_no, const std::vector<int>& skip_indexes = {});
    // At the first opening, under the write lock, of a table whose files show
    // a write cut off (TDataTable::NeedsRepair): the files made to agree
    // with the records again (indexes/cursor_repair.cpp).
    void RepairAfterCut();
    // RepairAfterCut for a cursor with a view, kept on its index.
    void RepairKeepingView();
    // After a lock of this cursor found a write cut off by a writer of
    // another process that died (TDataTable::CutWriteSeen): the read lock
    // held is given back, the table repaired under the write lock as at a
    // first opening (the data-lost hook hears what could not be kept), and
    // the lock taken again. True when it ran: the caller rebuilds its view.
    bool RepairCutWrite();
    // Before an append takes the head of the deleted chain, under its write
    // lock: a chain that loops, leaves the file or reaches a live record is
    // linked anew by the repair above, and the view rebuilt. Inside a
    // transaction the append is refused (KELPAR_FILECORRUPT) and the table
    // left as it is, for the next append outside one
    // (editing/cursor_deleted_chain.cpp).
    void RelinkBrokenDeletedChain();
    // After a lock was taken (files_changed: the table's refresh found the
    // files' counters moved): repairs a cut write, and rebuilds the view when
    // the table changed. True when it did.
    bool ResyncAfterLock(bool files_changed);
    // The write lock for a repair; another process's repair under way is
    // waited for (KELPAR_LOCKED, with kRepairInProgress, when it takes
    // longer than a repair of files this size should).
    void LockForRepair(std::unique_ptr<TTableWriteLock>& lock);
    TRecord* FetchRecordForRepair(int32_t n);
    // The image of record n when it is live (sized as ReadRecordSlot sizes it).
    bool ReadLiveForRepair(int32_t n, std::vector<uint8_t>& image);
    bool BlobChainWhole(int32_t first, int32_t& blob_id, bool any_id, std::vector<bool>& used);
    // Whether a note reference torn at a file page boundary may keep the
    // chain of another BlobId that it leads to (indexes/cursor_repair.cpp).
    bool TornReferenceOwn(const uint8_t* value, int64_t at, bool was_free, int32_t last_blob_id,
                          const std::vector<bool>& used, std::vector<std::pair<int32_t, int32_t>>& unclaimed,
                          bool& surveyed);

    // ---- Restructuring (restructure/table_restructure.cpp) ----
    // Closed, exclusive, writable cursor. Gives the table the new definition
    // keeping its records (see table_restructure.h for the roads taken and
    // what a crash leaves). Field descriptors keep the FieldNo of the old
    // field they continue; key fields name fields by those numbers. The
    // definition comes back validated, numbered by position. last_auto_inc
    // -1 keeps the table's counter. Records that cannot be carried over go
    // to the data-lost hook; without a hook a record that would be dropped
    // stops the restructure with its error and leaves the old table.
    void RestructureTable(TTableDefinition& definition, int32_t last_auto_inc, bool no_backup,
                          uint8_t option1 = 0, uint8_t option2 = 0);
    // Whether a value of the old field needs converting to become one of
    // the new (names and descriptions do not count).
    static bool FieldDefChanged(const TFieldDesc& old_desc, const TFieldDesc& new_desc);
    // Whether the index must be rebuilt (open cursor: the old key fields are
    // the table's). A key field missing from new_fields: KELPAR_OUTOFRANGE.
    bool IndexDefChanged(const TIndexDesc& old_desc, const TIndexDesc& new_desc,
                         const std::vector<TFieldDesc>& new_fields) const;
    // Open cursor: key fields and field numbers become the fields' positions.
    void RenumberFields();

    // ---- Table definitions (data_cursor_definitions.cpp): the cursor's
    // forms of TTableDefinitions (see table_definitions.h) ----
    void CheckExclusive() const;
    void CheckNotReadOnly() const;
    void ValidateTableDef(TTableDefinition& definition, int32_t last_auto_inc) const;
    uint32_t ValidateFieldDefs(std::vector<TFieldDesc>& fields, bool assign_offsets) const;
    void ValidateIndexDefs(bool allow_no_primary, std::vector<TIndexDesc>& indexes,
                           const std::vector<TFieldDesc>& fields) const;
    // Exclusive, not read-only; the cursor is closed afterwards.
    void CreateTable(TTableDefinition& definition);
    // Closed cursor.
    void DeleteTable();
    void RenameTable(const std::string& new_name);
    void BackupTableFiles();
    // Open, exclusive, not read-only; ends at the beginning.
    void EmptyTable();
    void BackupIndexFile();
    void RestoreIndexFile(bool skip, bool delete_backup);
    // Open, exclusive; only a table without any index is sorted (true).
    bool SortRecords(const std::vector<TFieldDesc>& keys, const TSortOptions& options);
    void GetDataHeader(uint8_t* header);
    // GetBlobBlockSize and GetBlobBlockDataSize (with the BLOB access) read
    // a closed table's header as well.
    int16_t GetLanguageId();
    uint16_t GetSortId();
    int16_t GetUserMajorVersion();
    int16_t GetUserMinorVersion();
    // Open: the table's stored password, description, counter and versions.
    void SetTablePassword(const std::string& password, const std::string& description, int32_t last_auto_inc,
                          int16_t major, int16_t minor);
    // A query's result columns laid out behind the table's record.
    void SetFieldDefs(std::vector<TFieldDesc>& fields);

    // ---- Table forwarders (need an open cursor) ----
    uint16_t GetTableRecordSize() const;
    uint16_t GetTableFieldCount() const;
    int16_t GetBlobFieldCount() const;
    int32_t GetPhysicalRecordCount() const;
    int32_t GetLastBlobBlock() const;
    uint8_t GetIndexCount() const;
    bool GetNoPrimaryIndex() const;
    void SetNoPrimaryIndex(bool none);
    void SetIndexCount(uint8_t count);
    // Slot kNoIndex gives an empty descriptor.
    TIndexDesc GetIndexDesc(int slot) const;
    std::array<int16_t, kMaxKeyFields> GetIndexFields(int slot) const;
    // Both reload the cursor's index when the slot is its current index.
    void StoreIndexDesc(int slot, const TIndexDesc& desc);
    void UpdateIndexDesc(int slot, const TIndexDesc& desc);
    void UpdateFieldDesc(int position, const TFieldDesc& desc);
    void SetLastAutoInc(int32_t value);
    int32_t NextBlobId();
    int32_t GetFirstFree();
    // The table's description, encryption flag, password and last
    // auto-increment value; a closed cursor reads them from the table's
    // data header (the password of a scrambled table must be in the
    // session, as for opening it).
    std::string GetDescription() const;
    bool GetEncrypted() const;
    std::string GetPassword() const;
    int32_t GetLastAutoInc() const;
    std::unique_ptr<TRecord> NewRecordObject();
    void FreeRecordObject(std::unique_ptr<TRecord>& record);
    [[nodiscard]] bool AllocateRecord(TRecord*& record);
    void FreeRecord(TRecord* record);
    [[nodiscard]] bool GetRecord(int32_t n, bool read_ahead, bool use_cursor_run, bool forward, TRecord*& record);
    void ReleaseRecord(TRecord* record);
    std::unique_ptr<TPage> NewPageObject();
    void FreePageObject(std::unique_ptr<TPage>& page);
    void SetRootPageNo(int slot, int32_t page);
    void AllocateIndexPage(TPage*& page);
    void FreeIndexPage(TPage* page);
    [[nodiscard]] bool GetRootPage(TPage*& page, bool& changed);
    [[nodiscard]] bool GetIndexPage(int32_t page_no, bool allocating, TPage*& page);
    void ReleasePage(TPage* page);
    void IncActiveCount();
    void DecActiveCount();
    void DiscardTableBuffers();

    // ---- The cursor over a remote statement's result
    // (remote/cursor_remote_result.cpp) ----
    // A closed cursor takes over the server's cursor that a statement's
    // execution reply describes at its read position, without an open
    // request; live: the reply ends with the result's field list. The
    // cursor is then a query result, owned by its statement: closing it
    // closes the server's cursor once, and the server frees it with the
    // statement.
    void OpenRemoteResult(TReplyMessage& reply, bool live);

private:
    // ---- Opening (data_cursor_open.cpp) ----
    void CheckNotOpen() const;
    [[noreturn]] void Raise(uint16_t code, const std::string& message = {}) const;
    // The failure of an index added or dropped, raised as the table's with
    // a text of what stands (undone: what the error said; otherwise "may
    // have been saved", the table left to the repair when asked).
    [[noreturn]] void RaiseIndexChangeFailure(const EKELPAREngineError& error, bool undone, bool leave_for_repair);
    void RaiseRemoteNotAvailable() const;
    // Opens (or joins) the directory's shared table with this cursor's
    // modes; the cursor is open from here on, so a later failure closes it.
    void JoinTable();
    void OpenLocal();
    void CheckAtOpening(bool first_opener);
    void VerifyForOpening();
    void CheckPassword();
    void LoadFieldDescs();
    void WireFieldAccess();
    void ResetPosition();
    void CloseLocal(bool final);
    TDataTable& OpenTable() const;
    // ---- Index (data_cursor_keys.cpp) ----
    void LoadIndexDesc();
    // Reloads what a change of the table's files may have changed and returns
    // to the bookmarked record (see ReadLockAndResync).
    void Resynchronise();
    // The current record again, by its number; false when it is gone.
    bool ReloadCurrentRecord();
    // An exact descent of the current index to the key's record number; 0
    // when the key is not there.
    int32_t FindKeyRecordNo(const uint8_t* key);
    // ---- Navigation (data_cursor_navigation.cpp) ----
    void CheckPhysicalNavigation() const;
    bool IsVisibleRecord(int32_t record_no);
    // GoToPhysicalRecord inside a read that is already running.
    bool PhysicalGoTo(int32_t record_no);
    // The visible records before record n in physical order.
    int32_t VisibleBefore(int32_t record_no);
    // Clears the mark of a vanished record; true when it was set and count
    // steps forward, which the record the cursor stands on then ends.
    bool TakeVanishedStep(int32_t count);
    // The next visible record from `from` in direction (+1/-1); 0 when none.
    int32_t NextVisible(int32_t from, int direction);
    // No current record: BOF and EOF set, sequence 0.
    void ClearPosition();
    // ---- Descent (cursor_descent.cpp) ----
    // What a descent looks for, and how it changes the counts on its way.
    struct TDescentGoal {
        // Below / AtMost: the first leaf entry above the keys below (not
        // above) SearchFor; the ordinal is that of the entry.
        enum TKind : uint8_t { First, Last, Key, Ordinal, Insert, Delete, Below, AtMost };
        TKind Kind = First;
        const uint8_t* SearchFor = nullptr;
        bool Nearest = false;
        int32_t Target = 0;  // Ordinal: the sequence number wanted
        bool Found = false;  // Key: an equal key was found in the leaf
        // Insert and Delete: the entries whose subtree counts were changed,
        // to be put back when the key does not reach its leaf.
        std::array<int32_t, kMaxPathDepth> CountedPages{};
        std::array<int32_t, kMaxPathDepth> CountedEntries{};
        int Counted = 0;
    };
    // Puts back the subtree counts a failed insertion (+1) or removal (-1)
    // changed; best effort, the first error is the one reported.
    void UndoSubtreeCounts(const TDescentGoal& goal) noexcept;
    template <typename LeafChange>
    void ChangeKeyInTree(TDescentGoal& goal, LeafChange&& change);
    enum class TDescentResult : uint8_t { Leaf, Empty, Restart };
    // The pinned page; false when the table changed (the view is rebuilt,
    // the operation starts again).
    bool FetchIndexPage(int32_t page_no, TPage*& page);
    // Root to leaf, choosing an entry per page by the goal and summing the
    // ordinal of the chosen key; the leaf comes back pinned. A loop, a link
    // out of the file or a path deeper than kMaxPathDepth raises
    // KELPAR_INDEXCORRUPT.
    TDescentResult DescendToLeaf(TDescentGoal& goal, TPage*& leaf, int& slot, int32_t& ordinal);
    // The neighbouring leaf in place of page (checked to link back); false
    // at the end of the index, or with restart when the table changed.
    bool NextLeafPage(THeldIndexPage& page, bool& restart, int& slot);
    // Prefetch hints for the records of the entries a walk reaches next.
    void PrefetchAhead(const TPage& leaf, int slot, int direction) const;
    bool PriorLeafPage(THeldIndexPage& page, bool& restart, int& slot);
    // Reads record ref and makes the leaf entry the position; false when
    // the table changed meanwhile. With leaf_key (the entry's key, copied
    // off the page) the current key is taken from it rather than built
    // again from the record.
    // A step along the leaves passes its direction as walk: the data file
    // may then read the records of the entries that follow with a miss.
    bool StoreIndexPosition(int32_t page_no, int slot, int32_t ref, int32_t ordinal,
                            const uint8_t* leaf_key = nullptr, int walk = 0);
    TDescentResult DescendToPosition(TDescentGoal& goal);
    bool IndexGoToEnd(bool last);
    [[noreturn]] void RaiseIndexCorrupt() const;
    // Called before every new try of a restarting operation: a table that
    // keeps changing under the descents gives KELPAR_LOCKTIMEOUT.
    void CheckRestart(int attempt) const;
    // ---- Navigation in index order (cursor_index_navigation.cpp) ----
    bool IndexGoToFirst();
    bool IndexGoToLast();
    int32_t IndexSkip(int32_t count);
    bool IndexGoToSequenceNo(int32_t sequence_no);
    // TCalcFieldsLink
    void CalcExpressionFields(uint8_t* record) override;

    // ---- Remote forms (remote/cursor_remote*.cpp) ----
    struct TRemoteDeleter {
        void operator()(TRemoteCursor* remote) const noexcept;
    };
    friend class TRemoteCursor;
    void RemoteOpen();
    void RemoteClose(bool final);
    std::unique_ptr<TDataCursor> RemoteClone();
    // A new, closed cursor on this cursor's directory with its open settings
    // and query marks: the start of every kind of clone.
    std::unique_ptr<TDataCursor> NewCloneShell() const;
    // The view over the table the server described: modes from the table,
    // field list, starting index and the last reported state.
    void StartRemoteView(uint8_t index_no);
    // A clone of a statement's result: no open request, the copy by
    // REQUEST_CLONECURSOR.
    std::unique_ptr<TDataCursor> CloneRemoteResult();
    // The position the server last reported, as the next request sends it.
    TRemoteCursorPosition RemotePosition() const;
    // The cursor's position and the table's counters from the last state.
    void AdoptRemoteState();
    void RemoteSetToBegin();
    void RemoteSetToEnd();
    void RemoteSetToRecNo(int32_t sequence_no);
    void RemoteRefresh();
    void RemoteSelectIndexByName(const std::string& name);
    uint16_t RemoteGetCurRecord(uint8_t* record, bool lock);
    uint16_t RemoteCloneCurRecord(uint8_t* record);
    uint16_t RemoteFetch(bool forward, uint8_t* record, bool read_ahead);
    void RemoteAppendRecord(uint8_t* record, bool reposition);
    void RemoteModifyRecord(uint8_t* record, bool unlock, bool reposition);
    void RemoteDeleteRecord(const uint8_t* record, bool reposition);
    // The order of two positions the server reported: by current key in the
    // current index, by physical record number in physical order; the
    // requests' kKeyOrderUnknown when they cannot be compared.
    int RemoteKeyOrder(const TRemoteCursorState& a, const TRemoteCursorState& b) const;
    // How the server numbers the records of this cursor's view, as far as
    // the client knows its view (the requests check fetch replies by it).
    TRemoteFetchSteps RemoteFetchSteps() const;
    // The record the server's cursor must stand on after an edit of the
    // current record (with or without Reposition): 0 where the client
    // cannot know it does, as when a range, a filter or the server's own
    // WHERE of a statement's result may move it off.
    int32_t RemoteRecordEditedInPlace(bool reposition) const;
    int32_t RemoteRecordCount(bool total) const;
    int32_t RemoteSequenceNo() const;
    // Registers a new filter with the server (its handle kept in the filter).
    void RemoteAddFilter(TFilter& filter);
    // code: the drop, activate or deactivate request.
    void RemoteFilterRequest(uint16_t code, TFilter* filter);
    uint16_t RemoteOpenBlob(int field_no, uint8_t* record, uint8_t mode, bool by_table_field, bool auto_free);
    uint16_t RemoteFreeBlob(int field_no, uint8_t* record, bool by_table_field, bool auto_free);
    uint16_t RemoteGetBlob(int field_no, uint8_t* record, int32_t offset, uint8_t* dest, int32_t count,
                           int32_t& read, bool by_table_field);
    uint16_t RemoteGetBlobSize(int field_no, uint8_t* record, bool by_table_field, int32_t& size);
    void RemoteFreeAllBlobs(bool all);
    uint16_t RemotePutBlob(int field_no, uint8_t* record, int32_t offset, const uint8_t* src, int32_t count,
                           bool by_table_field);
    uint16_t RemoteTruncateBlob(int field_no, uint8_t* record, int32_t new_size, bool by_table_field);
    bool RemoteFind(bool is_key, const uint8_t* key, int32_t field_count, bool nearest, uint8_t partial_length,
                    uint8_t* record_out);
    void RemoteSetRange(bool is_key, const uint8_t* start, int32_t start_field_count, const uint8_t* end,
                        int32_t end_field_count);
    void RemoteResetRange();
    bool RemoteSetToBookmark(std::span<const uint8_t> bookmark, bool resync, bool no_lock);
    void RemoteFlushBuffers(bool force, bool trim, bool data_changed, bool index_changed, bool blob_changed);
    void RemoteWriteUnlockRecord(int32_t record_no);
    void RemoteSuppressAutoInc(bool on);
    void RemoteEmptyTable();
    // Navigation built from record fetches without a record.
    bool RemoteGoToFirst();
    bool RemoteGoToLast();
    int32_t RemoteSkip(int32_t count);
    bool RemoteGoToSequenceNo(int32_t sequence_no);
    uint16_t RemoteSetToRecBuf(TDataCursor& other);
    // A key of the current index from a ready key or a record image (nil:
    // no key, sent empty).
    std::vector<uint8_t> RemoteKeyOf(bool is_key, const uint8_t* source) const;
    std::span<uint8_t> RemoteRecordSpan(uint8_t* record) const {
        return record == nullptr ? std::span<uint8_t>() : std::span<uint8_t>(record, record_size_);
    }
    // ---- Remote index management, record locks and table definitions
    // (remote/cursor_remote_indexes.cpp, _locks.cpp, _definitions.cpp) ----
    void RemoteSwitchIndex(int index_no);
    // An index number the server reports, checked against the table's
    // descriptors (KELPAR_UNCOMPRESS otherwise), then made current.
    void RemoteSelectIndex(uint8_t index_no);
    void RemoteAddSecondaryIndex(const TIndexDesc& desc, uint8_t flag);
    void RemoteDeleteIndex(int slot, const std::string& name, bool remove_descriptor);
    void RemoteLockRecord(int32_t record_no);
    // The table's bookkeeping of the server's record locks.
    void RemoteRecordLocked(int32_t record_no);
    void RemoteRecordUnlocked(int32_t record_no);
    void RemoteCreateTable(const TTableDefinition& definition);
    void RemoteDeleteTable();
    void RemoteRenameTable(const std::string& new_name);
    void RemoteGetDataHeader(uint8_t* header);
    void RemoteRestructureTable(TTableDefinition& definition, int32_t last_auto_inc, bool no_backup,
                                uint8_t option1, uint8_t option2);
    // The server's cursor while a remote cursor is open.
    std::unique_ptr<TRemoteCursor, TRemoteDeleter> remote_;

    TDataDirectory& directory_;
    TDataTable* table_ = nullptr;
    std::string table_name_;
    int32_t saved_data_count_ = 0;
    int32_t saved_index_count_ = 0;
    int32_t saved_blob_count_ = 0;
    bool open_ = false;
    bool exclusive_ = false;
    bool clone_of_exclusive_ = false;
    bool read_only_ = false;
    bool files_read_only_ = false;
    bool in_memory_ = false;
    bool query_result_ = false;
    bool temporary_ = false;
    bool restructuring_ = false;
    bool suppress_auto_inc_ = false;
    bool query_source_ = false;

    TPasswordHook password_hook_;
    TStepProgressHook repair_progress_hook_;
    TLogHook repair_log_hook_;
    TStepProgressHook upgrade_progress_hook_;
    TLogHook upgrade_log_hook_;
    TProgressHook index_progress_hook_;
    TProgressHook copy_progress_hook_;
    TProgressHook optimize_progress_hook_;
    TProgressHook restructure_progress_hook_;
    TDataLostHook data_lost_hook_;
    const TLostRecord* lost_record_ = nullptr;
    TProgressHook import_progress_hook_;
    TProgressHook export_progress_hook_;

    // Position.
    int32_t physical_record_no_ = 0;
    int32_t sequence_no_ = 0;
    bool bof_ = false;
    bool eof_ = false;
    std::vector<uint8_t> record_;
    TKeyBuffer current_key_{};
    bool has_current_key_ = false;
    TIndexPath path_;
    // Set when a return to the current record after a change found it gone
    // (deleted, or moved out of its place by another user) and the cursor
    // landed on the record that followed it: the cursor stands in the gap,
    // so a forward step ends on that record instead of passing it. Any new
    // position clears it.
    bool vanished_ = false;
    // In index order: the leaf page and slot of the current key; page 0
    // when the record was reached another way (the next step looks the key
    // up first).
    int32_t leaf_page_no_ = 0;
    int leaf_slot_ = 0;
    // ---- Range state (cursor_range.cpp) ----
    bool range_active_ = false;
    int range_index_no_ = kNoIndex;
    TKeyBuffer range_start_key_ = FilledKeyBuffer(0x00);
    TKeyBuffer range_end_key_ = FilledKeyBuffer(0xFF);
    int32_t range_start_ordinal_ = 1;
    int32_t range_end_ordinal_ = 0;
    // Set while ComputeRangeBounds runs: a rebuild it triggers must not
    // compute the bounds again inside it.
    bool computing_range_ = false;
    static TKeyBuffer FilledKeyBuffer(uint8_t value) {
        TKeyBuffer key;
        key.fill(value);
        return key;
    }
    // Builds a range bound or search key from is_key/source into key and
    // returns how many leading bytes are significant (the rest padded).
    uint16_t BuildBoundKey(bool is_key, const uint8_t* source, int32_t field_count, uint8_t partial_length,
                           bool padded, bool highest, uint8_t* key);
    // First (last) key of the range by a descent to its start (end) key.
    bool RangeGoToEnd(bool last);
    // -1 for a key below the range start, 1 above its end, else 0 (always
    // 0 without a range).
    int RangeSide(const uint8_t* key);
    // One counting descent (see CountKeysBelow); false when the table
    // changed under it.
    bool CountKeysBelowOnce(const uint8_t* key, bool or_equal, int32_t& count);
    // While StoreIndexPosition reads a record: the leaf entry it belongs to,
    // so that the data file's read-ahead can ask how far the run goes.
    int32_t run_page_no_ = 0;
    int run_slot_ = 0;
    const uint8_t* run_key_ = nullptr;
    int run_walk_ = 0;  // the step's direction; 0 when not stepping
    // The key of the leaf entry a step or descent lands on, copied off the
    // page for StoreIndexPosition.
    TKeyBuffer step_key_{};
    // Public operations running (TCursorReadScope): only the outermost one
    // runs the change check; the table counts the reads of all its cursors
    // to know when the change-check lock goes back.
    int read_scopes_ = 0;
    friend class TCursorReadScope;
    // Counts the rebuilds after a change, so an operation can tell that one
    // happened under it.
    uint64_t resync_count_ = 0;

    // Current index.
    int index_no_ = kNoIndex;
    std::string index_name_;
    TCursorKeys keys_;
    // ---- Filters and the view ----
    struct TFilterDeleter {
        void operator()(TFilter* filter) const noexcept;
    };
    struct TParserDeleter {
        void operator()(TExpressionParser* parser) const noexcept;
    };
    friend class TFilter;
    TFilter* FindFilter(TFilter* filter) const;
    TExpToken* ParseFilterExpression(const std::string& text);
    void CheckFilterExpression(TExpToken* tree);
    static bool ResolveFilterColumn(void* cursor, TExpToken* node);
    static void GetFilterFieldValue(void* cursor, const void* record, TExpToken* node);
    static void NormaliseComparisons(TExpToken* node);
    void UpdateFilteredState();
    void RebuildEvaluateLastFilters();
    // After an index positioning: on a hidden record of a filtered view,
    // on to the nearest visible one in the direction (none: no position).
    bool SettleOnVisible(bool positioned, int direction);
    void RebuildFilterBitmap(TFilter* filter);
    // That filter's bitmap, then the view when an evaluate-last filter
    // behind it depends on what it hides.
    void RebuildFilterAndLaterOnes(TFilter* filter);
    void BuildRangeBitmap(bool& restart);
    void BuildActiveBitmap(bool& restart);
    // Sizes the view's bitmaps to the table and builds range and active;
    // false when the table has no records.
    bool PrepareViewBitmaps(bool& restart);
    void BuildFilterFromView(TFilter& filter, bool& restart);
    void EvaluateRecord(const uint8_t* record, int32_t record_no, TFilterCallback callback, void* user_data,
                        const TExpToken* node, TRecordsBitmap& bitmap);
    // Rebuilds the view when records were appended beneath it.
    void EnsureViewCurrent();
    // The key field layout of the current index, for the key helpers.
    struct TKeyFieldSpan {
        uint16_t Offset = 0;  // its not-null byte
        uint16_t Length = 0;  // the image, without the not-null byte
        uint8_t Type = 0;
    };
    std::vector<TKeyFieldSpan> KeyFieldSpans() const;
    static bool InStringImage(const std::vector<TKeyFieldSpan>& spans, int i);
    bool KeyIsCollated() const;
    // A bit of a record that an index entry names: outside the table the
    // index is damaged.
    void MarkEntry(TRecordsBitmap& bitmap, int32_t ref) const;
    // The leaf and slot of the first key at or after key in the current
    // index, and its ordinal; Empty when no key is there (at_end: keys
    // exist, all before it), Restart when the table changed.
    TDescentResult SeekAtOrAfter(const uint8_t* key, THeldIndexPage& leaf, int& slot, int32_t& ordinal,
                                 bool& found);
    // Marks the keys from the held slot on, up to the last one not after
    // high (nil: to the end); false when the table changed.
    bool MarkFrom(THeldIndexPage& leaf, int slot, const uint8_t* high, TRecordsBitmap& bitmap);
    // Marks every key before low, and every key after high.
    void MarkKeysOutside(const uint8_t* low, const uint8_t* high, bool& restart, TRecordsBitmap& bitmap);
    int32_t TotalIndexKeys(bool& restart);

    std::vector<std::unique_ptr<TFilter, TFilterDeleter>> filters_;
    std::unique_ptr<TExpressionParser, TParserDeleter> filter_parser_;
    bool filtered_view_ = false;
    bool view_rebuilding_ = false;
    std::unique_ptr<TRecordsBitmap> visible_bitmap_;
    std::unique_ptr<TRecordsBitmap> range_bitmap_;
    std::unique_ptr<TRecordsBitmap> active_bitmap_;
    int32_t visible_count_ = 0;
    // Counts whole rebuilds (each ends with a count of the view).
    uint64_t view_builds_ = 0;

    // Fields.
    std::vector<TFieldDesc> fields_;
    bool own_field_list_ = false;  // set by SetFieldDefs: kept when the table reloads
    uint16_t field_count_ = 0;
    uint16_t record_size_ = 0;
    uint16_t language_id_ = 0;
    uint16_t sort_id_ = 0;
    TCharMap char_map_{};
    bool has_checks_ = false;
    bool has_defaults_ = false;
    bool has_computed_ = false;
    bool has_auto_inc_ = false;
    // Index management (indexes/cursor_indexes.cpp).
    // The image of record slot n into image; false for a deleted slot.
    bool ReadRecordSlot(int32_t n, std::vector<uint8_t>& image);
    void FreeIndexSubtree(int32_t page_no, int depth);
    // SwitchIndex's work under the change-check lock: the range dropped,
    // index_no made current, the view recomputed, back on the record.
    void ChangeIndex(int index_no);
    // Frees every page of index slot (root 0 afterwards), the cursor
    // naming that slot meanwhile.
    void EmptyIndexPages(int slot);
    void BuildIndexFromRecords(int slot);
    TTableDefinitions Definitions() const;
    friend class TTableRestructure;
    TFieldAccess access_;
    std::function<void(TDataCursor&, uint8_t*)> calc_evaluator_;

    // ---- Editing (editing/) ----
    friend class TCursorBlobs;
    // Re-selects the index an edit started on, brings the view up to date
    // for the record changed or deleted (none: 0) and, with reposition,
    // returns to the current record.
    void FinishEdit(int saved_index, bool reposition, int32_t record_no, bool deleted);
    // After the table took back a failed flush: the view is built again
    // from the files, and the edit that flushed leaves the view alone.
    void FollowTakeBack() noexcept;
    bool edit_taken_back_ = false;
    [[noreturn]] void RaiseWithField(uint16_t code, const std::string& field) const;
    // Makes index slot n current for an edit, keeping the range.
    void EditIndex(int index_no);
    // KELPAR_KEYVIOL when the record's key under index slot n (made
    // current) is taken.
    void CheckKeyFree(int index_no, const uint8_t* record);
    std::vector<int> EditedIndexes() const;
    void CheckWritable() const;
    uint16_t CopyCurrentRecord(uint8_t* record, TReadDirection direction);
    // A key an edit put in (HadOld clear) or replaced, to be taken back when
    // a later step fails.
    struct TKeyChange {
        int IndexNo = 0;
        int32_t Ref = 0;
        bool HadOld = false;
        TKeyBuffer OldKey{};
        TKeyBuffer NewKey{};
    };
    bool UndoKeyChanges(std::vector<TKeyChange>& changes) noexcept;
    // The stored record, pinned, for an edit under the write lock.
    TRecord* FetchForEdit(int32_t record_no);
    // The next auto-increment value that no active record carries.
    int32_t NextFreeRecordId();
    int32_t OwnDeletedRecordId(int32_t id);
    // Stamps and saves the modified BLOBs open on the record and puts their
    // stored references back into it; true when any was saved. current is
    // the stored image the record replaces (nil for a new record).
    // The chains the record no longer keeps wait in replaced_chains_ for
    // HandOverReplacedChains.
    bool PostRecordBlobs(uint8_t* record, const uint8_t* current);
    // Once the record image that no longer points to them is in the cache:
    // the replaced chains go to the table, which frees them after its next
    // flush has written that record (or at once where nothing outlives the
    // process).
    void HandOverReplacedChains();
    // A BLOB value from another record's chain (a copied reference, or one
    // opened on another record's buffer) is given a new chain of its own.
    // The chains of current that the record no longer keeps come back
    // (first block, BlobId), to be freed once the record is saved.
    // A changed value of a table whose files outlive the process is written
    // to a fresh chain, its old chain among those that come back: a writer
    // cut off part way then leaves the old value or the new one whole.
    std::vector<std::pair<int32_t, int32_t>> DetachForeignBlobs(uint8_t* record, const uint8_t* current);
    void FreeReplacedChains(const std::vector<std::pair<int32_t, int32_t>>& chains);
    std::vector<std::pair<int32_t, int32_t>> replaced_chains_;
    // An edit that fails after its BLOBs took fresh chains (a save cut short
    // included) frees them again, from the open BLOBs while PostRecordBlobs
    // runs, from the record's references once it returned: the failed edit
    // leaves none of its room outside every chain. False (and
    // fresh_room_left_ set) when a chain could not be freed.
    bool FreeFreshChains(uint8_t* record, const uint8_t* current) noexcept;
    bool FreePostedChains(const uint8_t* record, const uint8_t* current) noexcept;
    bool FreeFreshChain(int32_t first_block, int32_t blob_id) noexcept;
    bool fresh_room_left_ = false;
    // Set (by the BLOB list) when an edit began overwriting a stored chain
    // in place, as a transaction saves a changed note; cleared at the start
    // of each edit and once the record points to what was written. An edit
    // failing while it is set has left the record's old note damaged, which
    // only the transaction's rollback restores.
    bool stored_note_overwritten_ = false;
    // Inside a failed edit's catch: raises the failure as the engine error,
    // out of memory saying what stands where keys could not be taken back
    // (keys_back false) or room could not be freed. Where the edit had begun
    // overwriting the record's note in place inside a transaction, the text
    // says so and the directory refuses every commit until a rollback.
    [[noreturn]] void RethrowFailedEdit(bool keys_back);
    // Saves the modified BLOBs open on this record only.
    bool SaveRecordBlobs(const uint8_t* record);
    // ---- BLOB fields ----
    // The BLOB field's descriptor; nil when it is not a stored BLOB field.
    const TFieldDesc* BlobFieldDesc(int field_no, bool by_table_field) const;
    void PutBlobReference(const TFieldDesc& desc, uint8_t* record, int32_t reference, bool blank);
    uint16_t FindOpenBlob(int field_no, const uint8_t* record, bool by_table_field, const TFieldDesc*& desc,
                          TBlobBuffer*& blob) const;
    template <typename Action>
    void ForRecordBlobs(const uint8_t* record, bool by_table_field, Action&& action);
    // Text values read once per field list (see CheckValidity).
    struct TFieldRule {
        bool HasDefault = false;
        std::array<uint8_t, kValueBufferSize> Default{};
        uint8_t DefaultClock = 0;  // 1 date, 2 time, 3 timestamp: read the clock
        bool HasMin = false;
        bool HasMax = false;
        std::array<uint8_t, kValueBufferSize> Min{};
        std::array<uint8_t, kValueBufferSize> Max{};
    };
    void LoadFieldRules();
    // GetCalcFieldValue as the evaluator's value fetcher.
    static void GetCalcFieldValue(void* cursor, const void* record, TExpToken* token);
    std::vector<TFieldRule> field_rules_;
    bool field_rules_loaded_ = false;
    bool in_calc_value_ = false;
    std::vector<const TExpToken*> calc_trees_;
    TCursorBlobs blobs_{*this};
};

}  // namespace kelpar
