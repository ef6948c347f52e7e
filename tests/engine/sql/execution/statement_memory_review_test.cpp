// Statements beyond SELECT ... ORDER BY, INSERT and UPDATE run while the
// process is out of memory: grouping, DISTINCT, reading the result through
// its cursor, DELETE, CREATE, ALTER, DROP and SELECT INTO. Each ends in its
// result or the out-of-memory engine error, and a fresh process then finds
// the tables as the statement said. The address space is bounded in a
// forked child; the sanitizers reserve more than any bound.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/core/cursor/data_cursor.h"
#include "engine/sql/execution/cursor_sql_fixture.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/memory_squeeze.h"

namespace kelpar::sqltest {
namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

using Rows = std::vector<std::string>;

// Adds State, so a check in a fresh process can compare every table the statement may touch with
// one list of rows; t2 is not in that list and is checked on its own.
class StatementMemoryReviewTest : public CursorSqlFixture {
protected:
    // What a reader finds: t's rows with every column, then u's when it exists.
    Rows State() {
        Rows rows = Run("SELECT * FROM t ORDER BY a");
        // u exists only once CREATE TABLE u or SELECT INTO u went through; the "u:" marker keeps
        // an empty u apart from no u, as the CREATE TABLE case expects.
        if (directory_->TableExists("u", false)) {
            rows.push_back("u:");
            for (const std::string& r : Run("SELECT * FROM u ORDER BY 1")) rows.push_back(r);
        }
        return rows;
    }
};

struct StatementCase {
    const char* sql;
    Rows after;  // State() after the statement went through
};

TEST_F(StatementMemoryReviewTest, MoreStatementsRunOutOfMemoryEndInAnEngineErrorOrTheirResult) {
    const Rows before{"1|one", "2|two", "3|three", "4|two"};
    // Statements that only read expect before. DROP TABLE t2 also expects before, since State
    // never reads t2; the check asks for t2's absence instead.
    const std::vector<StatementCase> cases = {
        {"SELECT s, COUNT(*) FROM t GROUP BY s ORDER BY s", before},
        {"SELECT DISTINCT s FROM t", before},
        {"SELECT a, s FROM t WHERE s = 'two'", before},
        {"DELETE FROM t WHERE s = 'two'", {"1|one", "3|three"}},
        {"CREATE TABLE u (k INTEGER, v CHAR(8))", {"1|one", "2|two", "3|three", "4|two", "u:"}},
        {"ALTER TABLE t ADD c INTEGER", {"1|one|NULL", "2|two|NULL", "3|three|NULL", "4|two|NULL"}},
        {"DROP TABLE t2", before},
        {"SELECT a, s INTO u FROM t WHERE a > 2", {"1|one", "2|two", "3|three", "4|two", "u:", "3|three", "4|two"}},
    };
    const long step = kelpar::testing::InCI() ? 16 : 4;
    for (const StatementCase& c : cases) {
        // Headroom runs 0, 256, then times step. With step 4 that is 1024, 4096 and on up to
        // 4,194,304, the last one within 8 << 20 (8,388,608): nine tries in all. With step 16
        // there are five.
        for (long headroom = 0; headroom <= (8L << 20); headroom = headroom == 0 ? 256 : headroom * step) {
            SCOPED_TRACE(std::string(c.sql) + ", headroom " + std::to_string(headroom));
            // Drops what an earlier round may have left, so every round starts from the same t and
            // t2 and with no u.
            for (const char* name : {"u", "t2"}) {
                if (directory_->TableExists(name, false)) Change(std::string("DROP TABLE ") + name);
            }
            Change("DROP TABLE IF EXISTS t");
            Change("CREATE TABLE t (a INTEGER, s CHAR(8))");
            // t2 gives DROP TABLE t2 a table to drop, and lets the check tell whether it still
            // stands.
            Change("CREATE TABLE t2 (a INTEGER)");
            for (const char* row : {"(1, 'one')", "(2, 'two')", "(3, 'three')", "(4, 'two')"}) {
                Change(std::string("INSERT INTO t VALUES ") + row);
            }
            // Exit codes: 0 the statement completed, 1 the out-of-memory error with
            // kOutOfMemoryNothingStands, 2 that error with other text, 20 the squeeze was not
            // active, 21 another exception, 22 another engine error.
            const int result = kelpar::testing::RunInChild([&] {
                // The statement and the 65,536-byte record buffer are made before the squeeze, so
                // only preparing, executing, fetching and freeing meet the bound.
                auto statement = std::make_unique<TQueryStatement>(*database_, runner_.get());
                std::vector<uint8_t> record(1 << 16);
                uint16_t code = 0;
                std::string text;
                int fetched = 0;
                {
                    kelpar::testing::MemorySqueeze squeeze(headroom);
                    if (!squeeze.Active()) return 20;
                    try {
                        // The inner catch keeps the first error of preparing, executing or
                        // fetching. The outer catch takes what freeing throws: it keeps a code set
                        // earlier and leaves text as only the inner catch set it.
                        try {
                            statement->Prepare(c.sql);
                            TDataCursor* cursor = nullptr;
                            statement->Execute(cursor, false);
                            // Fetching the result through its cursor, both ways.
                            if (cursor != nullptr && cursor->IsOpen()) {
                                // Reads forward until GetNextRecord returns nonzero, then from the
                                // end back, so both fetch directions run with memory out.
                                cursor->SetToBegin();
                                while (cursor->GetNextRecord(record.data()) == 0) ++fetched;
                                cursor->SetToEnd();
                                while (cursor->GetPriorRecord(record.data()) == 0) {
                                }
                            }
                        } catch (const EKELPAREngineError& e) {
                            code = e.ErrorCode;
                            text = e.ErrorText;
                        }
                        // Freeing the statement and its result while memory is out.
                        statement.reset();
                    } catch (const EKELPAREngineError& e) {
                        if (code == 0) code = e.ErrorCode;
                    } catch (const std::exception& e) {
                        // The bound is lifted before the report, which may itself need memory.
                        squeeze.Release();
                        std::fprintf(stderr, "%s: not an engine error: %s\n", c.sql, e.what());
                        return 21;
                    }
                }
                if (code != 0 && code != KELPAR_OSENOMEM) {
                    std::fprintf(stderr, "%s: engine error %u: %s\n", c.sql, code, text.c_str());
                    return 22;
                }
                if (code != 0 && text != kOutOfMemoryNothingStands) {
                    std::fprintf(stderr, "%s: 11016 with: %s\n", c.sql, text.c_str());
                    return 2;
                }
                return code == 0 ? 0 : 1;
            });
            // The out-of-memory error is accepted with either text; the text only decides what the
            // check below may find.
            ASSERT_TRUE(result == 0 || result == 1 || result == 2) << "the child ended with " << result;
            // A fresh engine, with the fixture's members rebuilt over Folder(), reads what the
            // first child left in the files.
            const int check = kelpar::testing::RunInChild([&] {
                kelpar::testing::FreshEngine();
                session_ = GetCurrentSession();
                directory_ = OpenDirectory();
                database_ = std::make_unique<FolderFakeDatabase>(Folder());
                backend_ = std::make_unique<TCursorBackend>(*session_, *directory_);
                runner_ = std::make_unique<TExecutingRunner>(*backend_);
                const Rows found = State();
                const bool t2 = directory_->TableExists("t2", false);
                const bool done = found == c.after && (std::string(c.sql) != "DROP TABLE t2" || !t2);
                const bool untouched = found == before && t2;
                // Completion (0) must leave after and, for DROP TABLE t2, no t2. The error with
                // kOutOfMemoryNothingStands (1) must leave before, with t2. Result 2 may leave
                // either. For example, a DELETE ending in 1 must still show all four rows.
                if (result == 0 ? done : result == 1 ? untouched : done || untouched) return 0;
                for (const std::string& r : found) std::fprintf(stderr, "  found %s\n", r.c_str());
                return 1;
            });
            EXPECT_EQ(check, 0) << "the tables as the statement said (" << result << ")";
            // Once the statement completes, more headroom tests nothing new.
            if (result == 0) break;
        }
    }
}

#endif

}  // namespace
}  // namespace kelpar::sqltest
