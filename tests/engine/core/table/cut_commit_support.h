// What the cut-commit tests share: each table opened by one cursor of a
// child's directory, and the text a data-lost hook is told of a cut commit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/core/cursor/data_cursor.h"

namespace kelpar::testing {

// A cursor on each of the tables, opened (exclusively or not), in order.
inline std::vector<std::unique_ptr<TDataCursor>> OpenEach(TDataDirectory& directory,
                                                          const std::vector<std::string>& tables, bool exclusive) {
    std::vector<std::unique_ptr<TDataCursor>> cursors;
    for (const std::string& name : tables) {
        cursors.push_back(std::make_unique<TDataCursor>(directory));
        cursors.back()->SetTableName(name);
        cursors.back()->SetExclusive(exclusive);
        cursors.back()->OpenCursor();
    }
    return cursors;
}

// The context a data-lost hook is given with a cut commit in the table.
inline std::string CutCommitText(const std::string& table) {
    return "A commit was cut off: some of its records in the table '" + table + "' may be written and others not";
}

}  // namespace kelpar::testing
