// INSERT (VALUES and ... SELECT), UPDATE and DELETE on the target table
// (the query's first source) through its cursor.
//
// Storing a value into the target record: NULL as NULL; a BLOB written into
// a BLOB opened on the record (truncated first by UPDATE); any other value
// converted to the column's type when its own differs ("Type mismatch
// between column c and constant value v in INSERT statement" when it does
// not convert).
//
// UPDATE and DELETE change each target row once per execution, however
// many joined rows it appears in (a set of the record numbers done).
// INSERT ... SELECT reads the SELECT's canned result, so a SELECT over the
// target itself sees none of the rows the statement adds.
#pragma once

#include <cstdint>
#include <string>

#include "engine/sql/execution/row_source.h"
#include "engine/sql/execution/select_executor.h"
#include "engine/sql/query/data_query.h"

namespace kelpar {

class TResultTable;
class TSourceCatalogue;

class TDataChangeExecutor {
public:
    TDataChangeExecutor(TDataQuery& query, TSourceCatalogue& catalogue);

    TProgressSink Progress;
    int ProgressStep = 100;
    uint16_t LanguageId = 0;
    uint16_t SortId = 0;

    // Each answers the number of rows changed.
    int32_t InsertValues();
    int32_t InsertFromSelect(TResultTable& selectResult);
    int32_t UpdateRows(TRowSource& rows);
    int32_t DeleteRows(TRowSource& rows);

    // One evaluated value into the record (the node is not freed here).
    void StoreValue(const TUpdateField& column, const TExpToken& value, const std::string& valueText,
                    uint8_t* record, bool update);

private:
    TSourceTable& Target() const;
    TDataCursor& TargetCursor() const;
    void ReportProgress(int32_t i, int32_t total, int32_t& last, bool& abort);
    void CopyResultBlob(TDataCursor& from, int field, uint8_t* row, const TUpdateField& column, uint8_t* record);

    TDataQuery& query_;
    TSourceCatalogue& catalogue_;
};

}  // namespace kelpar
