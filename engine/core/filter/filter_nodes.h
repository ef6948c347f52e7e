// The node shapes an index can serve, shared by the optimiser (which gives
// a node its level) and the filter bitmaps (which serve it), so that the
// two always agree on what an index answers exactly as evaluation does.
#pragma once

#include <cstdint>

#include "engine/library/expressions/exptoken.h"
#include "engine/library/values/fielddesc.h"

namespace kelpar {

class TDataCursor;

bool IsComparisonOperator(TExpOperator op);

// The column a comparison-like node tests: its Left when that is a column,
// or the column under UPPER (upper then true). Nil for any other Left.
const TExpToken* ComparedColumn(const TExpToken* node, bool& upper);

// Whether an index's key image of the constant compares with the column's
// keys exactly as the evaluator compares the values: a NULL, or a value of
// the column's own type (a string no longer than the column, and, when the
// column is tested under UPPER, already in upper case: a case-blind index
// would otherwise answer for the upper-cased constant).
bool ConstantServable(const TDataCursor& cursor, const TFieldDesc& column, const TExpToken* constant, bool upper);

// The elements of an IN list and the bounds of BETWEEN hang off Right.
bool ListServable(const TDataCursor& cursor, const TFieldDesc& column, const TExpToken* node, bool upper);

}  // namespace kelpar
