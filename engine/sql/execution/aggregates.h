// Aggregation over the records of a canned result table: the folding of one
// record into a group row (SUM, RUNSUM, MIN, MAX, AVG, COUNT), the finishing
// of averages and the start of an implicit group.
//
// A result record holds each aggregate column's input exactly as the source
// stores it: a SUM of a 16-bit column sits in a 32-bit result field as the
// two source bytes followed by zeros, until the first fold of its group
// converts it in place to the result type. The folds therefore read a
// further record's value by the source type and the group row's value by
// the result type. An AVG column is summed as a float and counted in its
// hidden count column; the average is made when the group is finished.
//
// Sound behaviour kept everywhere: COUNT is 0 (never NULL) over no rows or
// only NULLs, an integer or currency SUM that leaves its result type raises
// an engine error instead of wrapping, and an average over no values is 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/library/values/fielddesc.h"
#include "engine/sql/query/clause_records.h"

namespace kelpar {

// One aggregate result column.
struct TAggregateColumn {
    TAggregateKind Kind = TAggregateKind::None;
    // The type of the values folded in (the source field's or the
    // operand's); COUNT(*) counts rows and reads no value.
    uint8_t SourceType = 0;
    bool CountAllRows = false;
    TFieldDesc Field;       // the result field, laid out in the record
    TFieldDesc CountField;  // AVG: the hidden count column
    std::string Name;       // for messages
};

// The type a SUM or RUNSUM of `sourceType` accumulates in: 32 bits for the
// 16-bit integers, 64 bits for a 32-bit integer, the source type otherwise.
uint8_t SumResultType(uint8_t sourceType);

class TAggregator {
public:
    TAggregator(std::vector<TAggregateColumn> columns, uint16_t recordSize, uint16_t languageId = 0,
                uint16_t sortId = 0);

    const std::vector<TAggregateColumn>& Columns() const { return columns_; }
    bool HasAverage() const;

    // The grouping callback of the sort. first: acc is the first record of
    // a group and data either that record or the finished row of the group
    // before (RUNSUM carries its total over from it unless this is the first
    // group). Otherwise data is a further record folded into the group row acc.
    void AccumulateAggregates(bool first, const uint8_t* data, uint8_t* acc);
    // AVG := sum / count from data into acc (0 when nothing was counted).
    void FinishAverages(const uint8_t* data, uint8_t* acc);
    // An empty group row for the implicit group: every aggregate NULL but
    // COUNT, which is 0 (AVG becomes 0 when finished).
    void StartImplicitGroup(uint8_t* acc);

    // Set before a grouping sort; cleared by every AccumulateAggregates call.
    bool FirstGroupCall = true;

private:
    void ConvertInPlace(const TAggregateColumn& c, uint8_t* value) const;
    void Combine(const TAggregateColumn& c, const uint8_t* data, uint8_t* acc, bool accNull) const;
    void AddTotals(const TAggregateColumn& c, uint8_t* a, const uint8_t* d) const;
    void AddToCount(const TAggregateColumn& c, uint8_t* acc, int32_t amount) const;

    std::vector<TAggregateColumn> columns_;
    uint16_t recordSize_;
    uint16_t languageId_;
    uint16_t sortId_;
};

}  // namespace kelpar
