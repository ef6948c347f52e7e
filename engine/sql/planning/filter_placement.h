// What planning asks of the cursors when it places WHERE terms and orders
// the joined tables. The cursor-backed runner implements it over each source
// table's open cursor; tests implement it with lists.
#pragma once

#include <cstdint>

#include "engine/library/expressions/owned_tree.h"

namespace kelpar {

class TSourceTable;

class TFilterPlacement {
public:
    virtual ~TFilterPlacement() = default;
    // How well the table's indexes serve the term (kOptimizeNone, Partial,
    // Full): `TDataCursor.GetOptimizeLevel` with the count check.
    virtual uint8_t OptimizeLevel(TSourceTable& table, const TExpToken* term) = 0;
    // Installs the term as an active filter on the table's cursor, which
    // owns it from then on (prepared for the query's value fetcher, count
    // check on, evaluated with the other filters).
    virtual void AddFilter(TSourceTable& table, OwnedTree term) = 0;
    // The table's record count as its filters leave it.
    virtual int64_t RecordCount(TSourceTable& table) = 0;
};

}  // namespace kelpar
