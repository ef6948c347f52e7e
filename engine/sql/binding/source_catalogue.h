// What binding and planning know of a source table: its field list and its
// index descriptors. The cursor-backed runner answers from the table's open
// cursor (`TDataCursor.GetFieldCount`, `GetTableFieldDesc`, `GetIndexDesc`);
// tests answer from plain lists, so that names, types and plans are checked
// without a table on disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/files/index/index_desc.h"
#include "engine/library/values/fielddesc.h"

namespace kelpar {

class TSourceTable;

class TSourceCatalogue {
public:
    virtual ~TSourceCatalogue() = default;
    // The table's fields in field-number order (FieldNo 1 .. n).
    virtual const std::vector<TFieldDesc>& Fields(const TSourceTable& table) = 0;
    // Slot 0 is the primary index (KeyFieldCount 0 when the table has none),
    // then the secondary indexes in slot order.
    virtual std::vector<TIndexDesc> Indexes(const TSourceTable& table) = 0;
};

// The number of the field named `name` (case-blind), 0 when there is none.
int16_t FindFieldNumber(TSourceCatalogue& catalogue, const TSourceTable& table, const std::string& name);
// The descriptor of field `number`, nil when out of range.
const TFieldDesc* FieldOf(TSourceCatalogue& catalogue, const TSourceTable& table, int16_t number);

}  // namespace kelpar
