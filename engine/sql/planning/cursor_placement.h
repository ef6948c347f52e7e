// WHERE placement over the open source tables of one execution: filters go
// to the source table's cursor, record counts are the filtered ones.
//
// A term placed on the target of a left outer join (not from its ON clause)
// is also in the row condition; as a filter it would narrow the target's
// matches so far that the unmatched NULL row appears where matching rows
// exist. That is harmless only when the row condition refuses the NULL row,
// so such a filter is installed only when it is false on the NULL row.
#pragma once

#include "engine/sql/planning/filter_placement.h"

namespace kelpar {

class TDataQuery;

class TCursorPlacement : public TFilterPlacement {
public:
    explicit TCursorPlacement(TDataQuery& query) : query_(query) {}

    // The cursor's filter optimiser, with the count check.
    uint8_t OptimizeLevel(TSourceTable& table, const TExpToken* term) override;
    void AddFilter(TSourceTable& table, OwnedTree term) override;
    int64_t RecordCount(TSourceTable& table) override;

protected:
    TDataQuery& query_;

private:
    bool IsOuterJoinTarget(const TSourceTable& table) const;
    bool HoldsOnNullRow(TSourceTable& table, const TExpToken* term);
    // The term prepared for filtering (constants in their columns' types).
    TExpToken* Prepare(const TExpToken* term);
};

}  // namespace kelpar
