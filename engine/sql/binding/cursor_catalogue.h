// The catalogue of open source tables: fields as the table's data file
// describes them (loaded when the table opened), indexes from its cursor.
#pragma once

#include "engine/sql/binding/source_catalogue.h"

namespace kelpar {

class TCursorCatalogue final : public TSourceCatalogue {
public:
    // The table must be open (TSourceTable::Open).
    const std::vector<TFieldDesc>& Fields(const TSourceTable& table) override;
    std::vector<TIndexDesc> Indexes(const TSourceTable& table) override;
};

}  // namespace kelpar
