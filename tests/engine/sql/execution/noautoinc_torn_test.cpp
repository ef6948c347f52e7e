// An INSERT ... NOAUTOINC, as an import that keeps identifiers runs it, into
// the deleted slot that crosses a file page boundary, the writer killed at
// each of its writes, torn at the first and the second boundary the write
// crosses. However low the identifier it carries, the new row comes back
// whole or not at all, and every other row keeps its own values.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/session/data_session.h"
#include "engine/sql/execution/cursor_sql_fixture.h"
#include "platform/fault_injection.h"
#include "platform/os_file.h"
#include "support/child_process.h"
#include "support/file_bytes.h"

namespace kelpar::sqltest {
namespace {

using kelpar::testing::ChildProcess;
using kelpar::testing::Channel;

constexpr int kRows = 300;

std::string CodeOf(int id) {
    char code[16];
    std::snprintf(code, sizeof code, "K%04d", id);
    return code;
}

class NoAutoIncTornTest : public CursorSqlFixture {
protected:
    // The identifier of the first row whose slot crosses a page boundary.
    int32_t FirstCrossingId() {
        TDataCursor c(*directory_);
        c.SetTableName("imp");
        c.OpenCursor();
        const int64_t size = c.Table()->DataFile().GetRecordSize();
        const int64_t start = c.Table()->DataFile().DataStart();
        for (int32_t n = 1; n <= kRows; ++n) {
            const int64_t at = start + (n - 1) * size;
            if (os::CrossesWritePage(at, size)) return n;
        }
        return 0;
    }

    // In a child: the insert, the process killed at the planned write.
    static int Insert(const std::string& folder, int32_t id, const os::fault::TFaultPlan& kill) {
        kelpar::testing::FreshEngine();
        TDataSession* session = GetCurrentSession();
        TDataDirectory* directory = session->OpenDataDirectory("Imports", folder);
        FolderFakeDatabase database(folder);
        TCursorBackend backend(*session, *directory);
        TExecutingRunner runner(backend);
        TQueryStatement statement(database, &runner);
        statement.Prepare("INSERT INTO imp VALUES (" + std::to_string(id) + ", 'IMP" + std::to_string(id) + "', " +
                          std::to_string(id) + ") NOAUTOINC");
        TDataCursor* cursor = nullptr;
        os::fault::Arm(kill);
        statement.Execute(cursor, false);
        os::fault::Disarm();
        return 0;
    }
};

TEST_F(NoAutoIncTornTest, AnInsertKeepingItsIdentifierComesBackWholeOrNotAtAll) {
    Change("CREATE TABLE imp (id AUTOINC, code CHAR(10), qty INTEGER, PRIMARY KEY (id))");
    for (int id = 1; id <= kRows; ++id) {
        Change("INSERT INTO imp (code, qty) VALUES ('" + CodeOf(id) + "', " + std::to_string(id) + ")");
    }
    const int32_t victim = FirstCrossingId();
    ASSERT_GT(victim, 0);
    ASSERT_EQ(Change("DELETE FROM imp WHERE id = " + std::to_string(victim)), 1);
    const std::string stem = Folder() + "imp";
    const auto base = kelpar::testing::SaveTableFiles(stem);
    const std::string folder = Folder();
    int kills = 0;
    for (const int tear : {1, 2}) {
        for (int64_t n = 1; n < 200; ++n) {
            SCOPED_TRACE("killed in write " + std::to_string(n) + " torn at boundary " + std::to_string(tear));
            kelpar::testing::RestoreTableFiles(stem, base);
            os::fault::TFaultPlan kill;
            kill.Nth = n;
            kill.Kill = true;
            kill.Tear = tear;
            ChildProcess child([&](Channel&) { return Insert(folder, victim, kill); });
            const int ended = child.Wait();
            ASSERT_TRUE(ended == 0 || ended == -1) << "the writer ended with " << ended;
            ++kills;
            // Every row its own code and quantity; the import's whole or absent.
            std::map<int, std::string> rows;
            for (const std::string& row : Run("SELECT id, code, qty FROM imp")) {
                const int id = std::stoi(row.substr(0, row.find('|')));
                EXPECT_TRUE(rows.emplace(id, row).second) << row;
            }
            for (int id = 1; id <= kRows; ++id) {
                const auto it = rows.find(id);
                if (id == victim) {
                    if (it != rows.end()) {
                        EXPECT_EQ(it->second, std::to_string(id) + "|IMP" + std::to_string(id) + "|" + std::to_string(id));
                    }
                } else if (it == rows.end()) {
                    ADD_FAILURE() << CodeOf(id) << " is missing";
                } else {
                    EXPECT_EQ(it->second, std::to_string(id) + "|" + CodeOf(id) + "|" + std::to_string(id));
                }
            }
            EXPECT_EQ(rows.size(), static_cast<size_t>(kRows - (rows.contains(victim) ? 0 : 1)));
            EXPECT_TRUE(kelpar::testing::FolderTablesSound(folder));
            if (ended == 0) break;
        }
    }
    EXPECT_GT(kills, 4);
}

}  // namespace
}  // namespace kelpar::sqltest
