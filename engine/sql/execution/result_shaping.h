// The sorts that turn a scanned result into its final form, each one pass
// of the external sort over the result table: distinct rows, or groups with
// their aggregates and HAVING, then ORDER BY; and the row limit, which
// applies to the final rows (after grouping, distinct rows and ordering),
// never to the rows a group is made of.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace kelpar {

class TAggregator;
class TResultTable;

struct TShapeRequest {
    bool Distinct = false;
    // Result column positions (1-based) of GROUP BY; empty without one.
    std::vector<int16_t> GroupColumns;
    // HAVING on a finished group row; empty without one.
    std::function<bool(const uint8_t* row)> Having;
    // ORDER BY: result column positions and their DESC flags.
    std::vector<std::pair<int16_t, bool>> OrderColumns;
    bool OrderNoCase = false;
    // Already in ORDER BY order (a live index order): no ORDER BY pass.
    bool ResultOrdered = false;
    // The number of final rows kept; -1 for all.
    int32_t RowLimit = -1;
};

// Whether the ORDER BY pass can be left out because the GROUP BY pass
// leaves the rows in the same order (same columns, ascending, exact case).
bool OrderFollowsGroups(const TShapeRequest& request);

// Runs the passes the request asks for; the aggregator (needed with GROUP
// BY) folds the groups. Answers the number of sort passes run.
int ShapeResult(TResultTable& result, TAggregator* aggregator, const TShapeRequest& request);

}  // namespace kelpar
