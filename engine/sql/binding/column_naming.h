// Names of result columns: an alias keeps its last 30 characters, an
// unnamed aggregate is named after its function and column ("Sum Of x",
// "Count Of Expr"), and a clash with another column's name gets "_1", "_2",
// ... kept within 30 characters, so every name fits a stored field name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/sql/query/clause_records.h"

namespace kelpar {

inline constexpr size_t kResultNameLength = 30;

// base + "_" + n, cut at the front of base so that it has at most 30 characters.
std::string AppendNameSuffix(const std::string& base, int number);

// The name of `column` among `columns` (whose Alias values are the names
// taken so far): from the alias, else from the source name and the
// aggregate kind, else from the kind alone; numbered until no other column
// has it (case-blind).
std::string MakeColumnName(const std::string& sourceName, const std::string& alias,
                           const TResultField* column, TAggregateKind kind,
                           const std::vector<std::unique_ptr<TResultField>>& columns);

}  // namespace kelpar
