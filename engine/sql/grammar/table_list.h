// The FROM lists of SELECT, UPDATE and DELETE share one grammar; these rules
// give each statement its words and messages.
#pragma once

#include <span>

#include "engine/sql/query/data_query.h"

namespace kelpar {

struct TDataQuery::TableListRules {
    // The statement's name in the outer-join messages.
    const char* statement;
    // Words that end a table reference instead of naming its correlation.
    std::span<const char* const> stopWords;
    // RIGHT JOIN puts its table first, where UPDATE and DELETE find the
    // table they change: refused there.
    bool refuseRightJoin;
};

}  // namespace kelpar
