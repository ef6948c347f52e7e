// The rows of a statement's result cursor as the oracle tests compare them:
// each row the visible values joined by "|"; none without a cursor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/cursor/data_cursor.h"
#include "engine/sql/execution/exec_test_support.h"

namespace kelpar::sqltest {

inline std::vector<std::string> CursorRows(TDataCursor* cursor) {
    std::vector<std::string> rows;
    if (cursor == nullptr) return rows;
    std::vector<uint8_t> record(cursor->RecordSize());
    while (cursor->GetNextRecord(record.data()) == 0) {
        std::string line;
        for (const TFieldDesc& f : cursor->FieldDescs()) {
            if (f.Hidden) continue;
            line += (line.empty() ? "" : "|") + ValueText(f, record.data());
        }
        rows.push_back(line);
    }
    return rows;
}

}  // namespace kelpar::sqltest
