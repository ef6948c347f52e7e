// Execution of a bound SELECT into its canned result: the scan of the
// joined rows (progress, the residual and row conditions, the result
// record of each passing row with its calculated columns, the row limit),
// the implicit group (every column an aggregate, no GROUP BY) folded during
// the scan, and the passes of the external sort after it (DISTINCT, GROUP
// BY with HAVING, ORDER BY).
//
// UNION: every query of a chain appends into one result table; the last
// member empties it first, and only the master shapes the whole (DISTINCT
// for UNION, GROUP BY, ORDER BY). The row limit counts the final rows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/sql/execution/aggregates.h"
#include "engine/sql/execution/result_shaping.h"
#include "engine/sql/execution/result_table.h"
#include "engine/sql/execution/row_source.h"
#include "engine/sql/execution/value_fetchers.h"
#include "engine/sql/query/data_query.h"

namespace kelpar {

class TSourceCatalogue;

// Answers true to abort.
using TProgressSink = std::function<bool(uint16_t percent)>;

class TSelectExecutor {
public:
    TSelectExecutor(TDataQuery& query, TSourceCatalogue& catalogue, TRowSource& rows, TResultTable& result);

    uint16_t LanguageId = 0;  // of the expressions: the first source table's
    uint16_t SortId = 0;

    TProgressSink Progress;
    int ProgressStep = 100;

    // One query of the statement: empties the result when asked (the last
    // query of a UNION chain, or a query without UNION), scans, and shapes
    // the result when asked (the master and sub-selects, not members).
    void Execute(bool emptyFirst, bool shape);

    // The pieces, for the runner and tests.
    void ScanRows(bool limitDuringScan);
    void ScanImplicitGroup();
    void FillResultRecord(uint8_t* record);
    void EvaluateCalculatedColumns(uint8_t* record);
    void Shape();

    bool IsImplicitGroup() const;
    // The aggregate columns of the query against the result's layout.
    std::vector<TAggregateColumn> AggregateColumns() const;
    TShapeRequest ShapeRequest() const;
    bool Aborted() const { return abort_; }

private:
    bool RowPasses();
    void ReportProgress(int32_t& i, int32_t& lastRecord, int32_t& last, int32_t total);
    uint8_t OperandType(const TResultField& f) const;
    void WriteNodeValue(const TResultField& f, const TExpToken* node, uint8_t* record) const;
    void CopyBlob(const TResultField& f, const TFieldDesc& source, const TFieldDesc& target, uint8_t* record);
    // A COUNT over a BLOB column: the row's value present (1) or NULL.
    void MarkPresence(const TResultField& f, const TFieldDesc& source, const TFieldDesc& target, uint8_t* record);
    void ReleaseRowBlobs();

    TDataQuery& query_;
    TSourceCatalogue& catalogue_;
    TRowSource& rows_;
    TResultTable& result_;
    TSourceFetchData sourceFetch_;
    bool abort_ = false;
    bool hasBlobColumns_ = false;
};

}  // namespace kelpar
