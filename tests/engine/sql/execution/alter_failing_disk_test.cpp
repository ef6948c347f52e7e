// ALTER TABLE (a full rebuild: a column added), CREATE INDEX and DROP INDEX
// (a secondary index, the primary key) run through the SQL engine, killed at
// each write and sync, or on a failing disk (EIO, a half write, a file-size
// limit; failing on until the process ends): a fresh reader then finds the
// old table or the new one, every row in it and in each of its indexes, its
// three files agreeing, and the statement's error says which of the two
// stands and names the table.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/session/data_session.h"
#include "engine/sql/execution/cursor_sql_fixture.h"
#include "support/child_process.h"
#include "support/failing_disk.h"
#include "support/file_bytes.h"

namespace kelpar::sqltest {
namespace {

using kelpar::testing::Channel;
using kelpar::testing::ChildProcess;
using kelpar::testing::Fault;
using kelpar::testing::FaultKind;

constexpr int kRows = 40;

class AlterFailingDiskTest : public CursorSqlFixture {
protected:
    enum : int { kDone = 0, kSaidSaved = 1, kSaidNothing = 2, kSaidOther = 3, kSaidMaybe = 4, kNotReached = 10 };

    // In a child: the statement with the fault applied; what its error said
    // (kNotReached added when the fault did not hit it), -1 when killed.
    static int RunWithFault(const std::string& folder, const std::string& sql, const Fault& fault) {
        ChildProcess child([&](Channel&) {
            kelpar::testing::FreshEngine();
            TDataSession* session = GetCurrentSession();
            TDataDirectory* directory = session->OpenDataDirectory("Shelf", folder);
            FolderFakeDatabase database(folder);
            TCursorBackend backend(*session, *directory);
            TExecutingRunner runner(backend);
            TQueryStatement statement(database, &runner);
            statement.Prepare(sql);
            TDataCursor* cursor = nullptr;
            kelpar::testing::Apply(fault);
            int code = kDone;
            try {
                statement.Execute(cursor, false);
            } catch (const EKELPAREngineError& e) {
                code = e.ErrorText.starts_with("The change was saved")          ? kSaidSaved
                       : e.ErrorText.starts_with("Part of the change may have") ? kSaidMaybe
                       : e.ErrorText.empty()                                     ? kSaidNothing
                                                                                 : kSaidOther;
                if (e.ErrorTable != "books") code = kSaidOther;
            }
            return code + (kelpar::testing::FaultReached(fault, code != kDone) ? 0 : kNotReached);
        });
        return child.Wait();
    }
};

// Each data-definition statement that changes a table, by the SQL engine.
TEST_F(AlterFailingDiskTest, DefinitionStatementsSayWhatStands) {
    struct Statement {
        const char* sql;
        bool primary;                              // the table has a primary key on Pages
        std::function<bool(TDataCursor&)> done;    // whether the change stands
        int indexes_before;                        // secondary indexes of the old table
        int indexes_after;                         // and of the new one
    };
    const std::vector<Statement> statements = {
        {"ALTER TABLE books ADD Extra INTEGER", false, [](TDataCursor& c) { return c.FieldCount() == 3; }, 1, 1},
        {"CREATE INDEX ByPages ON books (Pages)", false, [](TDataCursor& c) { return c.GetIndexCount() == 2; }, 1, 2},
        {"DROP INDEX books.ByTitle", false, [](TDataCursor& c) { return c.GetIndexCount() == 0; }, 1, 0},
        {"DROP INDEX books.PRIMARY", true, [](TDataCursor& c) { return c.GetNoPrimaryIndex(); }, 1, 1},
    };
    const std::string stem = Folder() + "books";
    for (const Statement& statement : statements) {
        for (const auto& entry : std::filesystem::directory_iterator(Folder())) std::filesystem::remove_all(entry.path());
        Change(std::string("CREATE TABLE books (Title CHAR(10), Pages SMALLINT") +
               (statement.primary ? ", PRIMARY KEY (Pages))" : ")"));
        Change("CREATE INDEX ByTitle ON books (Title)");
        for (int i = 0; i < kRows; ++i) {
            Change("INSERT INTO books VALUES ('t" + std::to_string(1000 + i) + "', " + std::to_string(i) + ")");
        }
        const auto base = kelpar::testing::SaveTableFiles(stem);
        for (const FaultKind& kind : kelpar::testing::FaultKinds()) {
            for (int64_t n = 1;; n = kelpar::testing::NextCall(n)) {
                SCOPED_TRACE(std::string(statement.sql) + ", " + kind.what + " " + std::to_string(n));
                for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
                    std::filesystem::remove_all(entry.path());
                }
                kelpar::testing::RestoreTableFiles(stem, base);
                const int code = RunWithFault(Folder(), statement.sql, kelpar::testing::PlanOf(kind, n));
                // A fresh reader: this process opens the files anew.
                TDataCursor c(*directory_);
                c.SetTableName("books");
                ASSERT_NO_THROW(c.OpenCursor());
                const bool stands = statement.done(c);
                EXPECT_EQ(c.GetRecordCount(), kRows);
                EXPECT_EQ(c.GetIndexCount(), stands ? statement.indexes_after : statement.indexes_before);
                std::vector<uint8_t> image(c.RecordSize());
                for (int slot = c.GetNoPrimaryIndex() ? 1 : 0; slot <= c.GetIndexCount(); ++slot) {
                    c.SelectIndex(slot);
                    c.SetToBegin();
                    int listed = 0;
                    while (c.GetNextRecord(image.data()) == 0) ++listed;
                    EXPECT_EQ(listed, kRows) << "index " << slot;
                }
                c.CloseCursor(true);
                EXPECT_TRUE(kelpar::testing::FolderTablesSound(Folder()));
                if (!kind.kill || code >= kNotReached) {
                    const int said = code % kNotReached;
                    EXPECT_NE(said, kSaidOther);
                    // "May have been saved": either.
                    if (said != kSaidMaybe) {
                        EXPECT_EQ(stands, said == kDone || said == kSaidSaved) << "said " << said;
                    }
                }
                if (code >= kNotReached) break;
            }
        }
    }
}

}  // namespace
}  // namespace kelpar::sqltest
