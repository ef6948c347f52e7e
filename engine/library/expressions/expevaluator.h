// The evaluator: computes a checked expression tree for one record and
// returns the value as a new constant node from the token pool.
//
// The evaluator knows nothing of records and tables: a value fetcher that the
// caller supplies fills each column's value. IN (SELECT ...) reaches the SQL
// engine through the sub-select's query (TSubSelectQuery, subselect_query.h). Intermediate values live in
// pooled nodes, so once the pool has grown to a tree's needs an evaluation
// allocates nothing, and every node it takes goes back to the pool also when
// a fetcher or an operator raises.
//
// Order of evaluation: operands left to right, except that AND and OR
// evaluate their right operand first and skip the left one when the right
// decides (AND: false, OR: true); IF evaluates its condition and one branch;
// BETWEEN evaluates its upper bound only when the lower one holds; IN stops
// at the first equal element. A column is fetched each time it occurs.
#pragma once

#include <cstdint>

#include "engine/library/expressions/exptoken.h"

namespace kelpar {

// Fills node's Value (growing it with SetDataSize when the value needs more
// room) and IsNull with the value of the column the node names, for one
// record. The node is a copy of the column node: it carries ColumnName,
// TableName, FieldNo, SourceTable and the column's type, size and scale.
using TValueFetcher = void (*)(void* fetcherData, const void* record, TExpToken* node);

// Trees nested deeper than this (parentheses inside parentheses, functions
// inside functions) are refused with engine error 11949; chains of AND, OR
// and the other binary operators count once however long they are.
inline constexpr int kMaxEvaluationDepth = 1000;

// The value of the tree for one record. The result is a constant node (a
// sub-select gives a column node still referring to its query) that the
// caller returns with ReleaseToken. A column without a fetcher, and not made
// from a string constant, raises engine error 11949, as does a sub-select
// without its query.
TExpToken* EvaluateExpression(const TExpToken* node, const void* record, void* fetcherData,
                              TValueFetcher fetcher, uint16_t language, uint16_t sort);

// ISO 8601 weekday (Monday 1 to Sunday 7) and week number (1 to 53) of the
// date of a floating date-time (datetime.h).
int IsoDayOfWeek(double dateTime);
int IsoWeekNumber(double dateTime);
// The same for a stored day number.
int IsoDayOfWeekOfDay(int32_t dayNumber);
int IsoWeekNumberOfDay(int32_t dayNumber);

}  // namespace kelpar
