// The value fetchers the evaluator is given while a query runs: one reads a
// column from its source table's current record (FetchSourceColumn), the
// other from a record of the query's result (FetchResultValue: HAVING,
// the values of INSERT ... SELECT and the rows of a sub-select).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/library/expressions/exptoken.h"
#include "engine/library/values/fielddesc.h"

namespace kelpar {

class TSourceCatalogue;

struct TSourceFetchData {
    TSourceCatalogue* Catalogue = nullptr;
};

struct TResultFetchData {
    const std::vector<TFieldDesc>* Fields = nullptr;
    uint16_t RecordSize = 0;
};

// record: ignored (the node's source table holds its current record).
// A column without a source, and an auto-increment column of a table at
// its end, are NULL.
void FetchSourceColumn(void* data, const void* record, TExpToken* node);
// record: a result record; node->FieldNo is the result column's position.
void FetchResultValue(void* data, const void* record, TExpToken* node);

class TSourceTable;

// A BLOB column's whole value (its bytes, then a zero) from the source's
// current record, through the source's cursor.
void LoadBlobValue(TSourceTable& source, const TFieldDesc& field, TExpToken* node);

// Reads a field of a record into the node (value bytes and NULL flag).
void LoadNodeValue(const TFieldDesc& desc, const uint8_t* record, uint16_t recordSize, TExpToken* node);

}  // namespace kelpar
