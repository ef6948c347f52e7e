// How a table name handed to the table component splits into the database
// folder and the bare table name. Both "\" and "/" separate folders on this
// platform, and a drive colon ends a folder too, so the split is at the last
// of the three; the folder keeps its trailing separator, so it can be given
// to the database unchanged and a later bare name keeps it.
#pragma once

#include <string>

namespace kelpar {

// A table name, folder included, is never longer than this: a longer one is
// refused (cutting it would name another file, or none).
inline constexpr size_t kMaxTableNameLength = 255;

struct TTableNameParts {
    // Whether the name carried a folder (or a drive) at all.
    bool HasFolder = false;
    // Everything up to and including the last separator; empty without one.
    std::string Folder;
    // The rest.
    std::string Table;
};

// Splits the name as given (it is never cut).
TTableNameParts SplitTableName(const std::string& value);

}  // namespace kelpar
