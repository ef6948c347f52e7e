// The values of a sub-select's result column as a hash set, built once per
// execution of the sub-select, so that IN (SELECT ...) and NOT IN
// (SELECT ...) answer each tested value with one look-up instead of a
// filter over the result per value. NULL is a value the set can hold: the
// expression language treats two NULLs as equal, so a NULL tested against
// a result holding NULL is found.
//
// Values are compared by meaning, not by type: numbers of any numeric type
// (and dates, times and timestamps by their stored numbers) as doubles,
// strings by their characters, other values by their bytes.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "engine/library/values/fielddesc.h"

namespace kelpar {

class TExpToken;
class TResultTable;

class TSubSelectSet {
public:
    // The first result column of every record of the result.
    void Build(TResultTable& result);
    void Clear() { values_.clear(); }
    bool Contains(const TExpToken& value) const;
    size_t Size() const { return values_.size(); }

    // The comparison key of one value of the type (nil value: NULL).
    static std::string KeyOf(uint8_t type, const uint8_t* value, size_t size);

private:
    std::unordered_set<std::string> values_;
};

}  // namespace kelpar
