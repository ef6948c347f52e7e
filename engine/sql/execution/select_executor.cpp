/*
 * Runs one bound SELECT over the row source's joined rows and appends its rows to the result
 * table. A normal scan builds one record per passing row and appends it. When every column is an
 * aggregate and there is no GROUP BY, the scan folds each row into one accumulator row instead.
 * For each row, RowPasses tests the residual and row conditions, FillResultRecord copies plain
 * source columns (BLOBs through cursors), and EvaluateCalculatedColumns writes expression values;
 * ReleaseRowBlobs then frees that row's open BLOBs. Shape finally hands DISTINCT, GROUP BY with
 * HAVING, ORDER BY and the row limit to ShapeResult.
 */
#include "engine/sql/execution/select_executor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/cursor/field_access.h"
#include "engine/library/base/errors.h"
#include "engine/library/expressions/expevaluator.h"
#include "engine/library/values/fieldconvert.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/binding/query_binder.h"
#include "engine/sql/binding/source_catalogue.h"

namespace kelpar {

namespace {

// A pooled result node given back however the block ends.
class TNodeGuard {
public:
    explicit TNodeGuard(TExpToken* node) : node_(node) {}
    // Releases the node on every exit from the block, including an exception thrown while its
    // value is tested or written.
    ~TNodeGuard() { ReleaseToken(node_); }
    TNodeGuard(const TNodeGuard&) = delete;
    TNodeGuard& operator=(const TNodeGuard&) = delete;
    TExpToken* get() const { return node_; }

private:
    TExpToken* node_;
};

// A NULL, or a value shorter than two bytes, is false; otherwise any nonzero bit in the first two
// bytes makes it true.
bool IsTrue(const TExpToken* node) {
    if (node->IsNull || node->Value.size() < 2) return false;
    return node->Value[0] != 0 || node->Value[1] != 0;
}

}  // namespace

TSelectExecutor::TSelectExecutor(TDataQuery& query, TSourceCatalogue& catalogue, TRowSource& rows,
                                 TResultTable& result)
    : query_(query), catalogue_(catalogue), rows_(rows), result_(result) {
    // FetchSourceColumn reaches the source tables' fields through this catalogue when an
    // expression reads a column.
    sourceFetch_.Catalogue = &catalogue;
    // Lets ReleaseRowBlobs skip its per-row work when no result column is a BLOB.
    for (const TFieldDesc& f : result.Fields()) hasBlobColumns_ = hasBlobColumns_ || f.FieldType == kFieldTypeBlob;
}

bool TSelectExecutor::IsImplicitGroup() const {
    // An empty column list is no implicit group, so a query without columns never gets the single
    // accumulator row.
    if (query_.HasGroupBy || query_.ResultFields.empty()) return false;
    return std::all_of(query_.ResultFields.begin(), query_.ResultFields.end(),
                       [](const auto& f) { return f->AggregateKind != TAggregateKind::None; });
}

uint8_t TSelectExecutor::OperandType(const TResultField& f) const {
    if (f.CountAllRows) return kFieldTypeInteger;
    if (f.IsExpression) {
        const TExpToken* root = f.Expression.get();
        // An aggregate's result column receives its operand's value before folding, so the
        // aggregator must know the operand's type (the root's Left), not the aggregate's.
        if (root && f.AggregateKind != TAggregateKind::None && root->Left) return root->Left->DataType;
        return f.DataType;
    }
    const TFieldDesc* field = f.Source ? FieldOf(catalogue_, *f.Source, f.FieldNumber) : nullptr;
    // A plain column takes its source field's type; f.DataType is used only when the field cannot
    // be found.
    return field ? field->FieldType : f.DataType;
}

std::vector<TAggregateColumn> TSelectExecutor::AggregateColumns() const {
    const auto& fields = result_.Fields();
    auto fieldAt = [&fields](int16_t position) -> const TFieldDesc& {
        // ResultNumber is 1-based: position 1 is fields[0], and 0 or anything past the end is an
        // error.
        if (position < 1 || static_cast<size_t>(position) > fields.size())
            RaiseSqlError("Internal error: result column " + std::to_string(position) + " missing");
        return fields[static_cast<size_t>(position - 1)];
    };
    std::vector<TAggregateColumn> columns;
    for (const auto& f : query_.ResultFields) {
        if (f->AggregateKind == TAggregateKind::None) continue;
        TAggregateColumn c;
        c.Kind = f->AggregateKind;
        c.SourceType = OperandType(*f);
        c.CountAllRows = f->CountAllRows;
        c.Field = fieldAt(f->ResultNumber);
        // AVG also needs its count column, which FinishAverages divides by.
        if (c.Kind == TAggregateKind::Avg) c.CountField = fieldAt(f->CountFieldNumber);
        c.Name = f->Alias;
        columns.push_back(std::move(c));
    }
    return columns;
}

TShapeRequest TSelectExecutor::ShapeRequest() const {
    TShapeRequest r;
    r.Distinct = query_.Distinct;
    if (query_.HasGroupBy)
        for (const auto& g : query_.GroupByFields) r.GroupColumns.push_back(g->ColumnNumber);
    if (query_.HasOrderBy)
        for (const auto& o : query_.OrderByFields) r.OrderColumns.emplace_back(o->ColumnNumber, o->Descending);
    r.OrderNoCase = query_.OrderNoCase;
    r.RowLimit = query_.RowLimit();
    // HAVING is only honoured with GROUP BY; it is tested against grouped result rows, so its
    // columns are fetched from the result layout rather than from the sources.
    if (query_.HasGroupBy && query_.HavingCondition) {
        const TExpToken* having = query_.HavingCondition.get();
        // The fetch data is shared with the lambda so it outlives this call, but `having` points
        // into the query's tree, so the query must outlive the request.
        auto fetch = std::make_shared<TResultFetchData>();
        fetch->Fields = &result_.Fields();
        fetch->RecordSize = result_.RecordSize();
        // Copied out so that the predicate does not capture this executor.
        const uint16_t language = LanguageId;
        const uint16_t sort = SortId;
        r.Having = [having, fetch, language, sort](const uint8_t* row) {
            TNodeGuard value(EvaluateExpression(having, row, fetch.get(), &FetchResultValue, language, sort));
            return IsTrue(value.get());
        };
    }
    return r;
}

bool TSelectExecutor::RowPasses() {
    // A row source that already filtered its rows makes every row pass.
    if (rows_.AppliesConditions()) return true;
    // The residual condition is tested first, then the row condition; an absent one is skipped,
    // and the first false ends the test.
    for (const OwnedTree* condition : {&query_.ResidualCondition, &query_.RowCondition}) {
        if (!*condition) continue;
        // No record is passed: columns come from the sources' RecordBuffers through
        // FetchSourceColumn.
        TNodeGuard value(EvaluateExpression(condition->get(), nullptr, &sourceFetch_, &FetchSourceColumn,
                                            LanguageId, SortId));
        if (!IsTrue(value.get())) return false;
    }
    return true;
}

// Counts distinct main records, not joined rows: several joined rows of one main record count
// once.
void TSelectExecutor::ReportProgress(int32_t& i, int32_t& lastRecord, int32_t& last, int32_t total) {
    const int32_t current = rows_.MainRecordNo();
    // The caller sets lastRecord to the first row's record and i to 1, so the first record is
    // counted without passing here.
    if (current == lastRecord) return;
    ++i;
    lastRecord = current;
    if (total <= 0 || !Progress) return;
    // For example, with total 200 and ProgressStep 10, the 20th record gives 10 percent, so
    // Progress(10) is called and last becomes 10. A true answer from the sink sets abort_, which
    // stops the scan loop.
    const int32_t percent = static_cast<int32_t>(std::trunc(static_cast<double>(i) / total * 100.0));
    if (percent >= last + ProgressStep) {
        abort_ = Progress(static_cast<uint16_t>(std::clamp(percent, 0, 100)));
        last = percent;
    }
}

void TSelectExecutor::FillResultRecord(uint8_t* record) {
    const auto& fields = result_.Fields();
    std::array<uint8_t, kValueBufferSize> value{};
    for (const auto& column : query_.ResultFields) {
        const TResultField& f = *column;
        // Expressions, COUNT(*) and columns without a source field are left to
        // EvaluateCalculatedColumns or the aggregator.
        if (f.IsExpression || f.CountAllRows || f.Source == nullptr || f.FieldNumber == 0) continue;
        // A result number outside the layout is skipped silently here, whereas a missing source
        // field raises an error.
        if (f.ResultNumber < 1 || static_cast<size_t>(f.ResultNumber) > fields.size()) continue;
        const TFieldDesc& target = fields[static_cast<size_t>(f.ResultNumber - 1)];
        const TFieldDesc* source = FieldOf(catalogue_, *f.Source, f.FieldNumber);
        if (source == nullptr) RaiseSqlError("Invalid column name '" + f.ColumnName + "' in the source table");
        // BLOB columns do not go through the value buffer; they take the COUNT or copy paths and
        // leave the field NULL when nothing is copied.
        if (source->FieldType == kFieldTypeBlob) {
            if (f.AggregateKind == TAggregateKind::Count) {
                // COUNT asks only whether the note is there: its column is
                // a number, never a BLOB of the result.
                MarkPresence(f, *source, target, record);
            } else {
                CopyBlob(f, *source, target, record);
            }
            continue;
        }
        const bool autoInc = source->FieldType == kFieldTypeInteger && source->SubType == kSubTypeAutoInc;
        const auto& buffer = f.Source->RecordBuffer;
        bool blank = true;
        value.fill(0);
        // An auto-increment column of a table with no matching row (AtEnd) stays NULL instead of
        // being read from the buffer.
        if (!buffer.empty() && !(autoInc && f.Source->AtEnd))
            TFieldAccess::ReadFieldValue(*source, buffer.data(), static_cast<uint16_t>(buffer.size()), value.data(),
                                         blank);
        // Each result field begins with a flag byte (0 NULL, 1 present), followed by StoredSize
        // value bytes.
        record[target.Offset] = blank ? 0 : 1;
        // A result field wider than its source (a SUM of a 16-bit column)
        // receives the source bytes followed by zeros.
        std::memcpy(record + target.Offset + 1, value.data(), target.StoredSize);
    }
}

void TSelectExecutor::MarkPresence(const TResultField& f, const TFieldDesc& source, const TFieldDesc& target,
                                    uint8_t* record) {
    const auto& buffer = f.Source->RecordBuffer;
    bool blank = true;
    // The read has no destination, so only the blank flag is filled in; an unmatched outer-join
    // side counts as NULL, which COUNT skips.
    if (!buffer.empty() && !f.Source->AtEnd)
        TFieldAccess::ReadFieldValue(source, buffer.data(), static_cast<uint16_t>(buffer.size()), nullptr, blank);
    record[target.Offset] = blank ? 0 : 1;
    std::memset(record + target.Offset + 1, 0, target.StoredSize);
}

// The whole source BLOB into a BLOB opened on the result record. Without
// cursors on both sides (tables held as plain records) it stays NULL.
void TSelectExecutor::CopyBlob(const TResultField& f, const TFieldDesc& source, const TFieldDesc& target,
                               uint8_t* record) {
    TDataCursor* from = f.Source->Cursor;
    TDataCursor* to = result_.BlobCursor();
    auto& buffer = f.Source->RecordBuffer;
    // Returning here leaves the field NULL, because the caller cleared the record.
    if (from == nullptr || to == nullptr || buffer.empty() || f.Source->AtEnd) return;
    bool blank = true;
    // An empty source BLOB leaves the result NULL, and no result BLOB is opened for it.
    TFieldAccess::ReadFieldValue(source, buffer.data(), static_cast<uint16_t>(buffer.size()), nullptr, blank);
    if (blank) return;
    // Any nonzero cursor code is raised as an engine error naming that cursor's database and
    // table.
    auto check = [](uint16_t code, const TDataCursor& cursor) {
        if (code != 0) RaiseEngineError(code, {}, cursor.GetDatabaseName(), cursor.TableName());
    };
    check(from->OpenBlob(f.FieldNumber, buffer.data(), 1, true, true), *from);
    int32_t size = 0;
    check(from->GetBlobSize(f.FieldNumber, buffer.data(), true, size), *from);
    // The whole BLOB is held in memory; a negative size gives an empty buffer and no read.
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max(size, 0)));
    int32_t read = 0;
    if (size > 0) check(from->GetBlob(f.FieldNumber, buffer.data(), 0, bytes.data(), size, read, true), *from);
    const int position = f.ResultNumber;
    // The result BLOB is opened at the column's ResultNumber on the result record, and the bytes
    // read are written from offset 0.
    check(to->OpenBlob(position, record, 2, true, true), *to);
    if (read > 0) check(to->PutBlob(position, record, 0, bytes.data(), read, true), *to);
    (void)target;
}

// After each row: the sources' open BLOBs put back and freed, so that the
// next row opens its own (a cursor holds only so many).
void TSelectExecutor::ReleaseRowBlobs() {
    if (!hasBlobColumns_) return;
    // Sources without a cursor or without a current record are skipped.
    for (auto& source : query_.SourceTables) {
        if (source->Cursor == nullptr || source->RecordBuffer.empty()) continue;
        source->Cursor->RestoreBlobRefs(source->RecordBuffer.data(), true);
        source->Cursor->FreeAllBlobs(false);
    }
    // The result's own BLOBs opened for this row are freed as well.
    if (TDataCursor* to = result_.BlobCursor()) to->FreeAllBlobs(false);
}

void TSelectExecutor::WriteNodeValue(const TResultField& f, const TExpToken* node, uint8_t* record) const {
    const auto& fields = result_.Fields();
    // An out-of-range result number writes nothing.
    if (f.ResultNumber < 1 || static_cast<size_t>(f.ResultNumber) > fields.size()) return;
    const TFieldDesc& target = fields[static_cast<size_t>(f.ResultNumber - 1)];
    // The field is first set to NULL with zeroed bytes; a BLOB's content lives only in the
    // result's BLOB cursor, and without that cursor it stays NULL.
    if (node->IsNull || target.FieldType == kFieldTypeBlob) {
        record[target.Offset] = 0;
        std::memset(record + target.Offset + 1, 0, target.StoredSize);
        TDataCursor* to = result_.BlobCursor();
        if (node->IsNull || to == nullptr) return;
        // A calculated BLOB (a memo expression) into the result's own BLOB.
        int32_t size = std::clamp<int32_t>(node->DataSize, 0, static_cast<int32_t>(node->Value.size()));
        if (node->DataType == kFieldTypeString || node->SubType == kSubTypeMemo)
            size = static_cast<int32_t>(strnlen(reinterpret_cast<const char*>(node->Value.data()), static_cast<size_t>(size)));
        auto check = [to](uint16_t code) {
            if (code != 0) RaiseEngineError(code, {}, to->GetDatabaseName(), to->TableName());
        };
        check(to->OpenBlob(f.ResultNumber, record, 2, true, true));
        if (size > 0) check(to->PutBlob(f.ResultNumber, record, 0, node->Value.data(), size, true));
        return;
    }
    std::array<uint8_t, kValueBufferSize> value{};
    // Values longer than kValueBufferSize are truncated.
    std::memcpy(value.data(), node->Value.data(), std::min<size_t>(node->Value.size(), value.size()));
    // A calculated column that is no aggregate input holds the result type.
    if (f.AggregateKind == TAggregateKind::None && node->DataType != target.FieldType &&
        !ConvertFieldValue(node->DataType, static_cast<uint16_t>(std::max<int32_t>(node->DataSize, 0)), node->Scale,
                           target.FieldType, target.StoredSize, target.StoredScale, value.data())) {
        record[target.Offset] = 0;
        std::memset(record + target.Offset + 1, 0, target.StoredSize);
        return;
    }
    if (target.FieldType == kFieldTypeString && target.StoredSize > 0) {
        // The field's last byte is forced to 0, so the text always ends within StoredSize.
        value[target.StoredSize - 1] = 0;
        // Trailing blanks go, as the field rules store a string: the same
        // text as a live result's cursor computes.
        size_t length = strnlen(reinterpret_cast<const char*>(value.data()), target.StoredSize);
        while (length > 0 && value[length - 1] == ' ') value[--length] = 0;
    }
    // An empty string is NULL, as the field rules store it.
    const bool empty = target.FieldType == kFieldTypeString && value[0] == 0;
    record[target.Offset] = empty ? 0 : 1;
    std::memcpy(record + target.Offset + 1, value.data(), target.StoredSize);
}

void TSelectExecutor::EvaluateCalculatedColumns(uint8_t* record) {
    for (const auto& column : query_.ResultFields) {
        const TResultField& f = *column;
        if (!f.IsExpression || !f.Expression) continue;
        // An aggregate's result column receives its operand's value; the
        // folding happens in the aggregation.
        const TExpToken* node = f.AggregateKind != TAggregateKind::None ? f.Expression->Left : f.Expression.get();
        if (node == nullptr) continue;
        TNodeGuard value(EvaluateExpression(node, nullptr, const_cast<TSourceFetchData*>(&sourceFetch_),
                                            &FetchSourceColumn, LanguageId, SortId));
        // Expression columns are ones FillResultRecord skipped, so no value is written twice.
        WriteNodeValue(f, value.get(), record);
    }
}

void TSelectExecutor::ScanRows(bool limitDuringScan) {
    rows_.Prepare();
    // The filtered count may cost a pass over the table: only progress needs it.
    const int32_t total = Progress ? rows_.MainRecordCount() : 0;
    int32_t i = 1;
    int32_t last = 0;
    const int32_t limit = query_.RowLimit();
    // One buffer is reused for every row and cleared before each passing row, so no value survives
    // from the previous row.
    std::vector<uint8_t> record(result_.RecordSize(), 0);
    if (rows_.FirstRow()) {
        int32_t lastRecord = rows_.MainRecordNo();
        while (!abort_) {
            ReportProgress(i, lastRecord, last, total);
            if (RowPasses()) {
                std::fill(record.begin(), record.end(), 0);
                try {
                    FillResultRecord(record.data());
                    if (query_.HasCalculatedColumns) EvaluateCalculatedColumns(record.data());
                    // The limit is checked before the append against rows already in the result,
                    // so the row that would exceed it is dropped and the scan stops; a negative
                    // limit means no limit.
                    if (limitDuringScan && limit >= 0 && result_.RecordCount() >= limit) {
                        ReleaseRowBlobs();
                        break;
                    }
                    result_.Append(record.data());
                } catch (...) {
                    ReleaseRowBlobs();
                    throw;
                }
                ReleaseRowBlobs();
            }
            if (!rows_.NextRow()) break;
        }
    }
    // When the records seen differ from the total, a last Progress(100) is sent; an earlier abort
    // stays set whatever the sink answers.
    if (Progress && i != total) abort_ = Progress(100) || abort_;
}

void TSelectExecutor::ScanImplicitGroup() {
    rows_.Prepare();
    int32_t i = 1;
    int32_t last = 0;
    TAggregator aggregator(AggregateColumns(), result_.RecordSize(), LanguageId, SortId);
    std::vector<uint8_t> row(result_.RecordSize(), 0);
    std::vector<uint8_t> acc(result_.RecordSize(), 0);
    // The accumulator is initialised before any row, so an empty source still yields one row.
    aggregator.StartImplicitGroup(acc.data());
    // A lone COUNT(*) over one table with no conditions is answered from the main record count,
    // without reading rows.
    const bool countOnly = query_.SourceTables.size() == 1 && query_.ResultFields.size() == 1 &&
                           query_.ResultFields[0]->CountAllRows && !query_.ResidualCondition &&
                           !query_.RowCondition && !query_.WhereCondition;
    const int32_t total = (Progress || countOnly) ? rows_.MainRecordCount() : 0;
    if (countOnly) {
        // The count the cursor keeps: no row is read.
        const TFieldDesc& field = aggregator.Columns()[0].Field;
        // The flag byte marks the count present, and the int32 total follows it.
        acc[field.Offset] = 1;
        std::memcpy(acc.data() + field.Offset + 1, &total, sizeof total);
        // Setting i to the total stops the final progress call from sending 100 a second time.
        i = total;
        if (Progress) abort_ = Progress(100);
    } else if (rows_.FirstRow()) {
        int32_t lastRecord = rows_.MainRecordNo();
        while (!abort_) {
            ReportProgress(i, lastRecord, last, total);
            if (RowPasses()) {
                std::fill(row.begin(), row.end(), 0);
                FillResultRecord(row.data());
                if (query_.HasCalculatedColumns) EvaluateCalculatedColumns(row.data());
                // Rows are folded into acc as they come; no row record is appended.
                aggregator.AccumulateAggregates(false, row.data(), acc.data());
            }
            if (!rows_.NextRow()) break;
        }
    }
    // Averages are finished in place, by dividing by their count columns.
    if (aggregator.HasAverage()) aggregator.FinishAverages(acc.data(), acc.data());
    // Exactly one row is appended, however many rows were scanned.
    result_.Append(acc.data());
    if (Progress && i != total) abort_ = Progress(100) || abort_;
}

void TSelectExecutor::Shape() {
    const TShapeRequest request = ShapeRequest();
    std::unique_ptr<TAggregator> aggregator;
    // An aggregator is built only for GROUP BY; DISTINCT and ORDER BY sort the rows without one.
    if (!request.GroupColumns.empty())
        aggregator = std::make_unique<TAggregator>(AggregateColumns(), result_.RecordSize(), LanguageId, SortId);
    ShapeResult(result_, aggregator.get(), request);
}

void TSelectExecutor::Execute(bool emptyFirst, bool shape) {
    // A true answer from an earlier execution's sink is cleared, so it does not stop this scan.
    abort_ = false;
    if (emptyFirst) result_.Empty();
    if (IsImplicitGroup()) {
        ScanImplicitGroup();
    } else {
        // The limit applies during the scan only when shaping is asked and no later pass changes
        // which rows come first. Otherwise ShapeResult applies RowLimit, and UNION members (shape
        // false) never limit.
        const bool sortsFollow = query_.Distinct || query_.HasGroupBy || query_.HasOrderBy;
        ScanRows(shape && !sortsFollow);
    }
    if (shape) Shape();
}

}  // namespace kelpar
