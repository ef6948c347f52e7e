/*
 * Reads field values into expression nodes while a query runs. Both fetchers end in LoadNodeValue,
 * which sizes and zeroes the node's buffer and reads one field of a record together with its NULL
 * flag. FetchSourceColumn takes the record from the node's source table and finds the field in the
 * catalogue; FetchResultValue takes the record it is handed and the field by position. A non-NULL
 * BLOB of a source with a cursor is then read whole by LoadBlobValue, which restores the record's
 * blob references whether or not the read fails.
 */
#include "engine/sql/execution/value_fetchers.h"

#include <algorithm>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/cursor/field_access.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/binding/source_catalogue.h"
#include "engine/sql/binding/query_binder.h"
#include "engine/sql/query/source_table.h"

namespace kelpar {

void LoadNodeValue(const TFieldDesc& desc, const uint8_t* record, uint16_t recordSize, TExpToken* node) {
    // The buffer holds at least kValueBufferSize bytes even for a small field, and is zeroed so
    // bytes past the field's value read as zero.
    const int32_t needed = std::max<int32_t>(TFieldAccess::ValueSize(desc), kValueBufferSize);
    if (node->ValueCapacity() < needed) node->SetCapacity(needed);
    std::fill(node->Value.begin(), node->Value.end(), 0);
    bool blank = true;
    TFieldAccess::ReadFieldValue(desc, record, recordSize, node->Value.data(), blank);
    node->IsNull = blank;
}

void FetchSourceColumn(void* data, const void*, TExpToken* node) {
    auto* d = static_cast<TSourceFetchData*>(data);
    TSourceTable* source = node->SourceTable;
    // Missing fetch data, catalogue or source gives NULL, not an error; an unknown field number
    // does raise.
    if (source == nullptr || d == nullptr || d->Catalogue == nullptr) {
        node->IsNull = true;
        return;
    }
    const TFieldDesc* field = FieldOf(*d->Catalogue, *source, node->FieldNo);
    if (field == nullptr) RaiseSqlError("Invalid column name '" + node->ColumnName + "' in the source table");
    const bool autoInc = field->FieldType == kFieldTypeInteger && field->SubType == kSubTypeAutoInc;
    // A source with an empty record buffer also reads as NULL; the buffer is still given its
    // minimum size.
    if ((autoInc && source->AtEnd) || source->RecordBuffer.empty()) {
        if (node->ValueCapacity() < kValueBufferSize) node->SetCapacity(kValueBufferSize);
        node->IsNull = true;
        return;
    }
    LoadNodeValue(*field, source->RecordBuffer.data(), static_cast<uint16_t>(source->RecordBuffer.size()), node);
    // Only a non-NULL BLOB with a cursor is loaded whole; without a cursor the node keeps what
    // LoadNodeValue read from the record.
    if (field->FieldType == kFieldTypeBlob && !node->IsNull && source->Cursor != nullptr) LoadBlobValue(*source, *field, node);
}

void LoadBlobValue(TSourceTable& source, const TFieldDesc& field, TExpToken* node) {
    TDataCursor& cursor = *source.Cursor;
    uint8_t* record = source.RecordBuffer.data();
    // Any nonzero cursor result is raised as an engine error naming the cursor's database and
    // table.
    auto check = [&cursor](uint16_t code) {
        if (code != 0) RaiseEngineError(code, {}, cursor.GetDatabaseName(), cursor.TableName());
    };
    check(cursor.OpenBlob(field.FieldNo, record, 1, true, true));
    int32_t size = 0;
    int32_t read = 0;
    // If the size or the read fails, the record's blob references are restored and all blobs freed
    // before the error goes on.
    try {
        check(cursor.GetBlobSize(field.FieldNo, record, true, size));
        // A negative size is taken as an empty value.
        size = std::max(size, 0);
        // The bytes and a terminator, so that a memo reads as text.
        node->SetCapacity(size + 1);
        if (size > 0) check(cursor.GetBlob(field.FieldNo, record, 0, node->Value.data(), size, read, true));
    } catch (...) {
        cursor.RestoreBlobRefs(record, true);
        cursor.FreeAllBlobs(false);
        throw;
    }
    // On success only this field's blob is freed, after its references are restored.
    cursor.RestoreBlobRefs(record, true);
    cursor.FreeBlob(field.FieldNo, record, true, true);
    // The terminator goes after the bytes actually read; with a size of 0 the buffer has one byte
    // and Value[0] becomes 0. Example: a 5-byte memo gets Value[5] = 0 and DataSize 6, a 5-byte
    // binary blob DataSize 5.
    node->Value[static_cast<size_t>(read)] = 0;
    // A memo is text: its size counts the terminator, as a string's does.
    node->DataSize = read + (field.SubType == kSubTypeMemo ? 1 : 0);
}

void FetchResultValue(void* data, const void* record, TExpToken* node) {
    auto* d = static_cast<TResultFetchData*>(data);
    // FieldNo is 1-based: with three fields, FieldNo 3 reads Fields[2], while 0, a negative number
    // or 4 give NULL.
    if (d == nullptr || d->Fields == nullptr || node->FieldNo < 1 ||
        static_cast<size_t>(node->FieldNo) > d->Fields->size()) {
        node->IsNull = true;
        return;
    }
    const TFieldDesc& field = (*d->Fields)[static_cast<size_t>(node->FieldNo - 1)];
    LoadNodeValue(field, static_cast<const uint8_t*>(record), d->RecordSize, node);
    // An aggregate's result field is wider than the column it sums (a SUM
    // of a 16-bit column is 32 bits): the value has the field's type.
    node->DataType = field.FieldType;
    node->SubType = field.SubType;
    node->Scale = field.StoredScale;
}

}  // namespace kelpar
