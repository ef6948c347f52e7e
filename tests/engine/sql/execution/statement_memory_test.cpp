// Statements run while the process is out of memory: each ends with its
// result or the out-of-memory engine error, never another exception or the
// process's end, and the table then holds exactly what the statement said.
// The address space is bounded in a child process; the sanitizers reserve
// more than any bound, so their builds leave this out.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/sql/execution/cursor_sql_fixture.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/memory_squeeze.h"

namespace kelpar::sqltest {
namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

using Rows = std::vector<std::string>;

class StatementMemoryTest : public CursorSqlFixture {};

struct StatementCase {
    const char* sql;
    // The rows of t after the statement went through (after a failure: as before).
    Rows after;
};

// Each statement runs out of memory at every point its allocations can fail
// (the headroom grows until it goes through); a fresh process then reads t,
// and the fixture checks the three files of every table.
TEST_F(StatementMemoryTest, AStatementRunOutOfMemoryEndsInAnEngineErrorOrItsResult) {
    const Rows before{"1|one", "2|two", "3|three"};
    const std::vector<StatementCase> cases = {
        {"SELECT a, s FROM t WHERE a > 1 ORDER BY s DESC", before},
        {"INSERT INTO t VALUES (4, 'four')", {"1|one", "2|two", "3|three", "4|four"}},
        {"UPDATE t SET s = 'many' WHERE a >= 2", {"1|one", "2|many", "3|many"}},
    };
    const long step = kelpar::testing::InCI() ? 16 : 4;
    for (const StatementCase& c : cases) {
        for (long headroom = 0; headroom <= (8L << 20); headroom = headroom == 0 ? 256 : headroom * step) {
            SCOPED_TRACE(std::string(c.sql) + ", headroom " + std::to_string(headroom));
            Change("DROP TABLE IF EXISTS t");
            Change("CREATE TABLE t (a INTEGER, s CHAR(8))");
            for (const char* row : {"(1, 'one')", "(2, 'two')", "(3, 'three')"}) {
                Change(std::string("INSERT INTO t VALUES ") + row);
            }
            const int result = kelpar::testing::RunInChild([&] {
                auto statement = std::make_unique<TQueryStatement>(*database_, runner_.get());
                uint16_t code = 0;
                {
                    kelpar::testing::MemorySqueeze squeeze(headroom);
                    if (!squeeze.Active()) return 20;
                    try {
                        code = kelpar::testing::CodeOf([&] {
                            statement->Prepare(c.sql);
                            TDataCursor* cursor = nullptr;
                            statement->Execute(cursor, false);
                        });
                        // Freeing the statement and its result while memory is out.
                        statement.reset();
                    } catch (const std::exception& e) {
                        squeeze.Release();
                        std::fprintf(stderr, "%s: not an engine error: %s\n", c.sql, e.what());
                        return 21;
                    }
                }
                if (code != 0 && code != KELPAR_OSENOMEM) {
                    std::fprintf(stderr, "%s: engine error %u\n", c.sql, code);
                    return 22;
                }
                return code == 0 ? 0 : 1;
            });
            ASSERT_TRUE(result == 0 || result == 1) << "the child ended with " << result;
            // A fresh process reads what stands.
            const int check = kelpar::testing::RunInChild([&] {
                kelpar::testing::FreshEngine();
                session_ = GetCurrentSession();
                directory_ = OpenDirectory();
                database_ = std::make_unique<FolderFakeDatabase>(Folder());
                backend_ = std::make_unique<TCursorBackend>(*session_, *directory_);
                runner_ = std::make_unique<TExecutingRunner>(*backend_);
                return Run("SELECT a, s FROM t ORDER BY a") == (result == 0 ? c.after : before) ? 0 : 1;
            });
            EXPECT_EQ(check, 0);
            if (result == 0) break;
        }
    }
}

#endif

}  // namespace
}  // namespace kelpar::sqltest
