// What the expression engine asks of a sub-select: the SQL engine's query
// object implements this, so the parser, the semantic check and the
// evaluator of this library reach a sub-select without depending on the
// SQL layer above them.
#pragma once

#include <cstdint>

namespace kelpar {

class TExpToken;

class TSubSelectQuery {
public:
    virtual ~TSubSelectQuery() = default;

    // Number of columns of the sub-select's result.
    virtual int SubSelectColumnCount() = 0;
    // Describes the first result column into the node: field number, table
    // name, data type, subtype, size and scale. False when the column cannot
    // be found.
    virtual bool DescribeSubSelectColumn(TExpToken* node) = 0;
    // Installs `comparison` (value = sub-select column) as the filter of the
    // result, replacing the one of the previous call. The nodes stay the
    // caller's and live only for the call: a filter kept beyond it is a copy
    // (CloneExpression).
    virtual void FilterResult(TExpToken* comparison) = 0;
    // Number of records of the (filtered) result.
    virtual int64_t ResultRecordCount() = 0;
};

}  // namespace kelpar
