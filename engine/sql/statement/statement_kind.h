// The kinds of SQL statement, of a statement and of each of its queries.
#pragma once

#include <cstdint>

namespace kelpar {

enum class TStatementKind : uint8_t {
    None = 0,
    Select = 1,
    Insert = 2,
    Update = 3,
    Delete = 4,
    CreateTable = 5,
    AlterTable = 6,
    DropTable = 7,
    CreateIndex = 8,
    DropIndex = 9,
};

}  // namespace kelpar
