// The joined rows of a query's source tables, as the scan of a canned
// SELECT, UPDATE and DELETE walk them: each step leaves every source
// table's current record in its RecordBuffer (AtEnd set on a table whose
// outer-join side has no match), so that column values are fetched from
// there. The nested loops over the sources' cursors implement it; tests may
// walk plain record lists.
#pragma once

#include <cstdint>

namespace kelpar {

class TRowSource {
public:
    virtual ~TRowSource() = default;
    // Once per execution before the counts and rows are asked: the WHERE
    // placement of a planned query.
    virtual void Prepare() {}
    // The first joined row; false when there is none.
    virtual bool FirstRow() = 0;
    // The next joined row; false after the last.
    virtual bool NextRow() = 0;
    // The main (first) table's current physical record number: progress
    // advances when it changes.
    virtual int32_t MainRecordNo() = 0;
    // The main table's (filtered) record count.
    virtual int32_t MainRecordCount() = 0;
    // True when the rows given already hold the residual and row
    // conditions (the scan then does not test them again).
    virtual bool AppliesConditions() const { return false; }
};

}  // namespace kelpar
