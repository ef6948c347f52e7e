/*
 * Implements the parse-only runner's two non-inline members and hands out one shared instance of
 * it.
 */
#include "engine/sql/statement/query_runner.h"

#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/sql/query/data_query.h"

namespace kelpar {

void TParseOnlyRunner::Execute(TDataQuery&, TDataCursor*& cursor, bool) {
    cursor = nullptr;
    RaiseEngineError(KELPAR_SQLPARSE, {}, {}, {}, {}, {}, {},
                     "Statements cannot be executed without a query engine");
}

int TParseOnlyRunner::SubSelectColumnCount(TDataQuery& query) {
    return static_cast<int>(query.ResultFields.size());
}

TQueryRunner& ParseOnlyRunner() {
    // A function-local static, made on first use: every caller gets the same runner.
    static TParseOnlyRunner runner;
    return runner;
}

}  // namespace kelpar
