/*
 * Shapes a filled result table in place through its Sort. First comes one pass: distinct rows
 * keyed on the visible columns, or groups folded by the aggregator's callbacks and filtered by
 * HAVING. Distinct wins when both are asked for. An ORDER BY pass follows unless the rows are
 * already in that order, then the rows are cut to the limit, and the number of sort passes run is
 * returned.
 */
#include "engine/sql/execution/result_shaping.h"

#include "engine/files/data/data_sort.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/sql/binding/query_binder.h"
#include "engine/sql/execution/aggregates.h"
#include "engine/sql/execution/result_table.h"

namespace kelpar {

namespace {

// Copies the field at a 1-based result position and sets its direction: position 3 of 5 fields
// gives fields[2], while 0 or 6 raises.
TFieldDesc SortField(const TResultTable& result, int16_t position, bool descending) {
    const auto& fields = result.Fields();
    if (position < 1 || static_cast<size_t>(position) > fields.size())
        RaiseSqlError("Invalid column number '" + std::to_string(position) + "' in the result");
    TFieldDesc desc = fields[static_cast<size_t>(position - 1)];
    desc.Descending = descending ? 1 : 0;
    return desc;
}

}  // namespace

bool OrderFollowsGroups(const TShapeRequest& request) {
    // GROUP BY 2,1 with ORDER BY 2,1 qualifies, but ORDER BY 1,2 or 2 DESC,1 does not. A no-case
    // order never qualifies because the grouping sort below compares exact case.
    if (request.GroupColumns.empty() || request.OrderNoCase) return false;
    if (request.OrderColumns.size() != request.GroupColumns.size()) return false;
    for (size_t i = 0; i < request.OrderColumns.size(); ++i) {
        if (request.OrderColumns[i].first != request.GroupColumns[i] || request.OrderColumns[i].second) return false;
    }
    return true;
}

int ShapeResult(TResultTable& result, TAggregator* aggregator, const TShapeRequest& request) {
    int passes = 0;
    if (request.Distinct) {
        std::vector<TFieldDesc> keys;
        for (const TFieldDesc& f : result.Fields())
            if (f.Hidden == 0) keys.push_back(f);
        if (keys.size() > kMaxSortKeyFields)
            RaiseSqlError("Maximum number of columns (1024) in DISTINCT clause exceeded");
        TSortOptions options;
        options.Distinct = true;
        result.Sort(keys, options);
        ++passes;
    } else if (!request.GroupColumns.empty()) {
        if (aggregator == nullptr) RaiseSqlError("Internal error: grouping without aggregates");
        std::vector<TFieldDesc> keys;
        for (int16_t position : request.GroupColumns) keys.push_back(SortField(result, position, false));
        aggregator->FirstGroupCall = true;
        TSortOptions options;
        options.Query = aggregator;
        options.Grouping = true;
        options.OnAccumulate = [](void* query, bool first, uint8_t* source, uint8_t* target) {
            static_cast<TAggregator*>(query)->AccumulateAggregates(first, source, target);
        };
        // The finishing step runs only when some aggregate is an average.
        options.Finishing = aggregator->HasAverage();
        options.OnFinish = [](void* query, bool, uint8_t* source, uint8_t* target) {
            static_cast<TAggregator*>(query)->FinishAverages(source, target);
        };
        options.Filtering = static_cast<bool>(request.Having);
        // Capturing the request by reference holds because the callback runs only inside the Sort
        // call below.
        options.OnFilter = [&request](void*, bool, uint8_t* row, uint8_t*) { return request.Having(row); };
        result.Sort(keys, options);
        ++passes;
    }
    if (!request.OrderColumns.empty() && !request.ResultOrdered && !OrderFollowsGroups(request)) {
        std::vector<TFieldDesc> keys;
        for (const auto& [position, descending] : request.OrderColumns)
            keys.push_back(SortField(result, position, descending));
        TSortOptions options;
        options.UpperCase = request.OrderNoCase;
        result.Sort(keys, options);
        ++passes;
    }
    // The limit applies after every pass: 25 rows with a limit of 10 keep the first 10, and -1
    // keeps all.
    if (request.RowLimit >= 0 && result.RecordCount() > request.RowLimit) result.KeepFirst(request.RowLimit);
    return passes;
}

}  // namespace kelpar
