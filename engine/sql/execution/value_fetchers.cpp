#include "engine/sql/execution/value_fetchers.h"

#include <algorithm>

#include "engine/core/cursor/field_access.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/binding/source_catalogue.h"
#include "engine/sql/binding/query_binder.h"
#include "engine/sql/query/source_table.h"

namespace kelpar {

void LoadNodeValue(const TFieldDesc& desc, const uint8_t* record, uint16_t recordSize, TExpToken* node) {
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
    if (source == nullptr || d == nullptr || d->Catalogue == nullptr) {
        node->IsNull = true;
        return;
    }
    const TFieldDesc* field = FieldOf(*d->Catalogue, *source, node->FieldNo);
    if (field == nullptr) RaiseSqlError("Invalid column name '" + node->ColumnName + "' in the source table");
    const bool autoInc = field->FieldType == kFieldTypeInteger && field->SubType == kSubTypeAutoInc;
    if ((autoInc && source->AtEnd) || source->RecordBuffer.empty()) {
        if (node->ValueCapacity() < kValueBufferSize) node->SetCapacity(kValueBufferSize);
        node->IsNull = true;
        return;
    }
    LoadNodeValue(*field, source->RecordBuffer.data(), static_cast<uint16_t>(source->RecordBuffer.size()), node);
}

void FetchResultValue(void* data, const void* record, TExpToken* node) {
    auto* d = static_cast<TResultFetchData*>(data);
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
