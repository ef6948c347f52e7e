/*
 * Executes INSERT, UPDATE and DELETE against the target table's cursor. Each statement evaluates
 * the query's value trees for every row and passes each result through StoreValue, which writes
 * NULL, BLOB bytes or a range-checked conversion into the target record buffer. INSERT ... SELECT,
 * UPDATE and DELETE run inside a transaction frame over the cursor's directory, calling Begin
 * before the rows, RowDone after each, and then End on success or Fail with the caught exception;
 * the frame's count is the answer. A true answer from the progress sink stops the loop after the
 * current row.
 */
#include "engine/sql/execution/data_change_executor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_set>

#include "engine/core/cursor/data_cursor.h"
#include "engine/library/base/errors.h"
#include "engine/library/expressions/expevaluator.h"
#include "engine/library/values/fieldconvert.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"
#include "engine/sql/binding/query_binder.h"
#include "engine/sql/execution/result_table.h"
#include "engine/sql/execution/transaction_frame.h"
#include "engine/sql/execution/value_fetchers.h"

namespace kelpar {

namespace {

// Owns an evaluated expression node and hands it to ReleaseToken when the scope ends, so a
// StoreValue that raises does not leak the node; copying is deleted, so the node is released only
// once.
class TNodeGuard {
public:
    explicit TNodeGuard(TExpToken* node) : node_(node) {}
    ~TNodeGuard() { ReleaseToken(node_); }
    TNodeGuard(const TNodeGuard&) = delete;
    TNodeGuard& operator=(const TNodeGuard&) = delete;
    TExpToken& operator*() const { return *node_; }

private:
    TExpToken* node_;
};

// The record lock of the current record, given back however the block ends.
class TRecordLockGuard {
public:
    // The lock is taken when the guard is built and is given back by the destructor both on a
    // normal exit and during an exception.
    explicit TRecordLockGuard(TDataCursor& cursor) : cursor_(cursor) { cursor_.LockRecord(0); }
    ~TRecordLockGuard() {
        try {
            cursor_.WriteUnlockRecord(0);
        } catch (...) {
            // A failing unlock must not hide the statement's own error.
        }
    }
    TRecordLockGuard(const TRecordLockGuard&) = delete;
    TRecordLockGuard& operator=(const TRecordLockGuard&) = delete;

private:
    TDataCursor& cursor_;
};

// The text of a value in its stored form, for an error that shows it.
std::string ValueText(uint8_t type, uint16_t size, uint8_t scale, uint8_t* value) {
    // The value is converted in place to text in the value buffer, and the text is cut at the
    // first NUL or at kValueBufferSize bytes, so a buffer without a terminator is still read
    // within bounds.
    ConvertFieldValue(type, size, scale, kFieldTypeString, kValueBufferSize, 0, value);
    return std::string(reinterpret_cast<const char*>(value), strnlen(reinterpret_cast<const char*>(value), kValueBufferSize));
}

void CheckBlobResult(uint16_t code, const TDataCursor& cursor) {
    // A non-zero code from a BLOB call becomes an engine error naming the cursor's database and
    // table.
    if (code != 0) RaiseEngineError(code, {}, cursor.GetDatabaseName(), cursor.TableName());
}

}  // namespace

TDataChangeExecutor::TDataChangeExecutor(TDataQuery& query, TSourceCatalogue& catalogue)
    : query_(query), catalogue_(catalogue) {}

TSourceTable& TDataChangeExecutor::Target() const {
    TSourceTable* target = query_.TargetTable;
    // An explicit target table wins; otherwise the first source table is used; with neither, an
    // internal error is raised.
    if (target == nullptr && !query_.SourceTables.empty()) target = query_.SourceTables.front().get();
    if (target == nullptr) RaiseSqlError("Internal error: the statement has no target table");
    return *target;
}

TDataCursor& TDataChangeExecutor::TargetCursor() const {
    TSourceTable& target = Target();
    if (target.Cursor == nullptr) RaiseSqlError("The target table '" + target.TableName + "' is not open");
    return *target.Cursor;
}

void TDataChangeExecutor::StoreValue(const TUpdateField& column, const TExpToken& v, const std::string& valueText,
                                     uint8_t* record, bool update) {
    TDataCursor& cursor = TargetCursor();
    // NULL is written as a null field pointer whatever the column type, before any conversion is
    // tried.
    if (v.IsNull) {
        cursor.PutField(column.FieldNumber, record, nullptr);
        return;
    }
    if (column.DataType == kFieldTypeBlob) {
        CheckBlobResult(cursor.OpenBlob(column.FieldNumber, record, 2, true, true), cursor);
        // UPDATE truncates the BLOB to zero length before writing, so a shorter new value leaves
        // no tail of the old one.
        if (update) CheckBlobResult(cursor.TruncateBlob(column.FieldNumber, record, 0, true), cursor);
        // DataSize is clamped to the bytes actually held; for example, DataSize 40 with 10 held
        // bytes writes 10.
        int32_t size = std::clamp<int32_t>(v.DataSize, 0, static_cast<int32_t>(v.Value.size()));
        // A text goes into a memo without its terminator.
        if (v.DataType == kFieldTypeString)
            size = static_cast<int32_t>(strnlen(reinterpret_cast<const char*>(v.Value.data()), static_cast<size_t>(size)));
        CheckBlobResult(cursor.PutBlob(column.FieldNumber, record, 0, v.Value.data(), size, true), cursor);
        return;
    }
    // Bytes (a parameter's BLOB value) holding a NUL would end a string
    // column's text there: refused, never stored cut.
    if (column.DataType == kFieldTypeString && v.DataType == kFieldTypeBlob &&
        std::memchr(v.Value.data(), 0,
                    static_cast<size_t>(std::clamp<int32_t>(v.DataSize, 0, static_cast<int32_t>(v.Value.size())))) !=
            nullptr) {
        RaiseSqlError("The value for column " + column.ColumnName +
                      " holds a NUL byte, which a string column cannot hold");
    }
    // The value is copied into a zeroed buffer of kValueBufferSize so the in-place conversion has
    // room, and the size passed on is clamped to the same bound.
    std::array<uint8_t, kValueBufferSize> value{};
    std::memcpy(value.data(), v.Value.data(), std::min(v.Value.size(), value.size()));
    const uint16_t size = static_cast<uint16_t>(std::clamp<int32_t>(v.DataSize, 0, kValueBufferSize));
    // A value the column cannot hold is refused, never stored as the value
    // its low bits or a wrapped day would be.
    switch (ConvertFieldValueInRange(v.DataType, size, v.Scale, column.DataType, column.DataSize, column.Scale,
                                     value.data())) {
        case TConvertOutcome::Converted:
            break;
        case TConvertOutcome::OutOfRange: {
            // A time of day past one day would read as its time on the next.
            const std::string shown = v.DataType == kFieldTypeTime
                                          ? std::to_string(LoadLE<int32_t>(value.data())) + " ms after midnight"
                                          : ValueText(v.DataType, size, v.Scale, value.data());
            // The source text is added in parentheses only when it differs from the shown value,
            // so the same text is not repeated.
            RaiseSqlError("The value " + shown + " is out of range for column " + column.ColumnName +
                          (shown == valueText ? std::string() : " (" + valueText + ")") +
                          (update ? " in UPDATE statement" : " in INSERT statement"));
        }
        case TConvertOutcome::NotConverted:
            RaiseSqlError("Type mismatch between column " + column.ColumnName + " and constant value " + valueText +
                          (update ? " in UPDATE statement" : " in INSERT statement"));
    }
    // The column's last byte is forced to 0, so a 20-byte string column keeps at most 19
    // characters and always ends within its size.
    if (column.DataType == kFieldTypeString && column.DataSize > 0) value[column.DataSize - 1] = 0;
    cursor.PutField(column.FieldNumber, record, value.data());
}

void TDataChangeExecutor::CopyResultBlob(TDataCursor& from, int field, uint8_t* row, const TUpdateField& column,
                                         uint8_t* record) {
    bool blank = true;
    from.GetField(field, row, nullptr, blank);
    // A blank result BLOB becomes NULL in the target, not an empty BLOB.
    if (blank) {
        TargetCursor().PutField(column.FieldNumber, record, nullptr);
        return;
    }
    // The result BLOB is read whole into memory: it is opened, its size is taken, and then it is
    // fetched. Only the bytes actually read are written, so a zero-byte BLOB leaves the target's
    // opened BLOB unwritten.
    CheckBlobResult(from.OpenBlob(field, row, 1, true, true), from);
    int32_t size = 0;
    CheckBlobResult(from.GetBlobSize(field, row, true, size), from);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max(size, 0)));
    int32_t read = 0;
    if (size > 0) CheckBlobResult(from.GetBlob(field, row, 0, bytes.data(), size, read, true), from);
    TDataCursor& to = TargetCursor();
    CheckBlobResult(to.OpenBlob(column.FieldNumber, record, 2, true, true), to);
    if (read > 0) CheckBlobResult(to.PutBlob(column.FieldNumber, record, 0, bytes.data(), read, true), to);
}

void TDataChangeExecutor::ReportProgress(int32_t i, int32_t total, int32_t& last, bool& abort) {
    if (!Progress || total <= 0) return;
    // The percent is i/total truncated, so row 37 of 200 gives 18. The sink is called only after a
    // rise of at least ProgressStep; with the default of 100 and last at 0, only the final row
    // calls it. The answer is OR'ed in, so a requested abort stays set.
    const int32_t percent = static_cast<int32_t>(std::trunc(static_cast<double>(i) / total * 100.0));
    if (percent >= last + ProgressStep) {
        abort = Progress(static_cast<uint16_t>(std::clamp(percent, 0, 100))) || abort;
        last = percent;
    }
}

int32_t TDataChangeExecutor::InsertValues() {
    TDataCursor& cursor = TargetCursor();
    // Auto-increment suppression follows NoAutoInc only on a table that has an auto-increment
    // field.
    if (cursor.HasAutoInc()) cursor.SuppressAutoInc(query_.NoAutoInc);
    std::vector<uint8_t> record(cursor.RecordSize(), 0);
    // The record starts zeroed and takes the table's defaults, so the named columns override
    // defaults and all other columns keep them.
    cursor.ApplyDefaults(record.data());
    for (size_t i = 0; i < query_.UpdateFields.size(); ++i) {
        const TUpdateValue& value = *query_.UpdateValues[i];
        // VALUES trees are evaluated with no row and no column fetcher.
        TNodeGuard v(EvaluateExpression(value.Value.get(), nullptr, nullptr, nullptr, LanguageId, SortId));
        StoreValue(*query_.UpdateFields[i], *v, value.SourceText, record.data(), false);
    }
    cursor.AppendRecord(record.data(), false);
    // Always 1: any failure raises instead of answering.
    return 1;
}

int32_t TDataChangeExecutor::InsertFromSelect(TResultTable& selectResult) {
    TDataCursor& cursor = TargetCursor();
    if (cursor.HasAutoInc()) cursor.SuppressAutoInc(query_.NoAutoInc);
    TDirectoryTransactions transactions(cursor.Directory());
    // The interval is the statement's commit interval, or -1 when none was written; the last
    // argument saves the cursor's change counters whenever the frame calls it.
    TTransactionFrame frame(transactions, query_.CommitIntervalGiven ? query_.CommitInterval : -1,
                            cursor.GetTableRecordSize(), query_.CommitFlush, [&cursor] { cursor.SaveChangeCounters(); });
    frame.Begin();
    const int32_t total = selectResult.RecordCount();
    int32_t i = 0;
    try {
        TResultFetchData fetch{&selectResult.Fields(), selectResult.RecordSize()};
        std::vector<uint8_t> record(cursor.RecordSize(), 0);
        int32_t last = 0;
        bool abort = false;
        TDataCursor* blobs = selectResult.BlobCursor();
        std::vector<uint8_t> rowCopy;
        selectResult.ForEachRecord([&](const uint8_t* row) {
            ReportProgress(++i, total, last, abort);
            cursor.ApplyDefaults(record.data());
            for (size_t k = 0; k < query_.UpdateFields.size(); ++k) {
                const TUpdateValue& value = *query_.UpdateValues[k];
                const TExpToken* tree = value.Value.get();
                // The bare-BLOB-column shortcut applies only when the result has a BLOB cursor and
                // both the target column and the value are BLOBs. The row is copied because
                // CopyResultBlob needs a mutable row.
                if (blobs && query_.UpdateFields[k]->DataType == kFieldTypeBlob && tree &&
                    tree->TokenClass == TExpTokenClass::Column && tree->DataType == kFieldTypeBlob) {
                    // A BLOB column of the result: its bytes, not its reference.
                    rowCopy.assign(row, row + selectResult.RecordSize());
                    CopyResultBlob(*blobs, tree->FieldNo, rowCopy.data(), *query_.UpdateFields[k], record.data());
                    continue;
                }
                // Every other value is evaluated against the result row through FetchResultValue
                // and the result's field list.
                TNodeGuard v(EvaluateExpression(tree, row, &fetch, &FetchResultValue, LanguageId, SortId));
                StoreValue(*query_.UpdateFields[k], *v, value.SourceText, record.data(), false);
            }
            cursor.AppendRecord(record.data(), false);
            // BLOBs opened on both cursors are freed after each row, so they do not pile up across
            // the rows.
            cursor.FreeAllBlobs(false);
            if (blobs) blobs->FreeAllBlobs(false);
            frame.RowDone();
            // Returning false ends ForEachRecord after this row.
            return !abort;
        });
        frame.End();
    } catch (...) {
        frame.Fail(std::current_exception());
    }
    // When the rows seen differ from the total, as after an abort, the sink is told 100 once more.
    if (i != total && Progress) Progress(100);
    return frame.Count();
}

int32_t TDataChangeExecutor::UpdateRows(TRowSource& rows) {
    TSourceTable& target = Target();
    TDataCursor& cursor = TargetCursor();
    if (cursor.HasAutoInc()) cursor.SuppressAutoInc(query_.NoAutoInc);
    TDirectoryTransactions transactions(cursor.Directory());
    TTransactionFrame frame(transactions, query_.CommitIntervalGiven ? query_.CommitInterval : -1,
                            cursor.GetTableRecordSize(), query_.CommitFlush, [&cursor] { cursor.SaveChangeCounters(); });
    // The row source is prepared before the frame begins.
    rows.Prepare();
    frame.Begin();
    int32_t total = 0;
    int32_t i = 0;
    try {
        TSourceFetchData fetch{&catalogue_};
        std::unordered_set<int32_t> done;
        // The filtered count may cost a pass over the table: only progress needs it.
        total = Progress ? rows.MainRecordCount() : 0;
        int32_t last = 0;
        bool abort = false;
        std::vector<uint8_t> record;
        for (bool on = rows.FirstRow(); on && !abort; on = rows.NextRow()) {
            ReportProgress(++i, total, last, abort);
            const int32_t recordNo = cursor.PhysicalRecordNo();
            // Each target row is changed once per execution, keyed by its physical record number.
            // Without this, a join visiting one row twice would apply SET x = x + 1 twice.
            if (!done.insert(recordNo).second) continue;
            TRecordLockGuard lock(cursor);
            // Changes go into a copy, leaving the source's record buffer as it was read.
            record = target.RecordBuffer;
            // The SET expressions see the row as it was read.
            for (size_t k = 0; k < query_.UpdateFields.size(); ++k) {
                const TUpdateValue& value = *query_.UpdateValues[k];
                TNodeGuard v(EvaluateExpression(value.Value.get(), nullptr, &fetch, &FetchSourceColumn, LanguageId,
                                                SortId));
                StoreValue(*query_.UpdateFields[k], *v, value.SourceText, record.data(), true);
            }
            // The record is written while the guard still holds its lock; the lock is released
            // when the iteration ends.
            cursor.ModifyRecord(record.data(), false, false);
            frame.RowDone();
        }
        frame.End();
    } catch (...) {
        frame.Fail(std::current_exception());
    }
    if (i != total && Progress) Progress(100);
    return frame.Count();
}

int32_t TDataChangeExecutor::DeleteRows(TRowSource& rows) {
    TSourceTable& target = Target();
    TDataCursor& cursor = TargetCursor();
    TDirectoryTransactions transactions(cursor.Directory());
    TTransactionFrame frame(transactions, query_.CommitIntervalGiven ? query_.CommitInterval : -1,
                            cursor.GetTableRecordSize(), query_.CommitFlush, [&cursor] { cursor.SaveChangeCounters(); });
    rows.Prepare();
    frame.Begin();
    int32_t total = 0;
    int32_t i = 0;
    try {
        std::unordered_set<int32_t> done;
        // The filtered count may cost a pass over the table: only progress needs it.
        total = Progress ? rows.MainRecordCount() : 0;
        int32_t last = 0;
        bool abort = false;
        for (bool on = rows.FirstRow(); on && !abort; on = rows.NextRow()) {
            ReportProgress(++i, total, last, abort);
            // A row that several joined rows match is deleted once: deleting it
            // again would put it on the deleted chain twice.
            if (!done.insert(cursor.PhysicalRecordNo()).second) continue;
            // The row is deleted through the target's buffer as it was read.
            cursor.DeleteRecord(target.RecordBuffer.data(), false);
            frame.RowDone();
        }
        frame.End();
    } catch (...) {
        frame.Fail(std::current_exception());
    }
    if (i != total && Progress) Progress(100);
    return frame.Count();
}

}  // namespace kelpar
