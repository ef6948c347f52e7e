// ALTER TABLE, CREATE INDEX and DROP INDEX run as statements on a failing
// disk (EIO from every write or sync on, from each step of the swap): the
// statement's error says what stands, judged by a reader in a new process;
// and what an ALTER killed before its swap leaves, gone at the next session
// start in another process, which takes nothing of a live one.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/restructure/restructure_files.h"
#include "engine/core/session/data_session.h"
#include "engine/core/session/engine_state.h"
#include "engine/library/values/keybytes.h"
#include "engine/sql/execution/exec_test_support.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"
#include "support/table_check.h"
#include "support/temp_dir.h"

namespace kelpar::sqltest {
namespace {

class AlterReview : public ExecFixture {
protected:
    void TearDown() override {
        SetRestructureStepHook(nullptr);
        os::fault::Disarm();
        ExecFixture::TearDown();
    }
    // Rows (a, b) = (i, "x") appended to the table.
    void Fill(const std::string& table, int rows) {
        TDataCursor cursor(*directory_);
        cursor.SetTableName(table);
        cursor.OpenCursor();
        const auto& fields = cursor.FieldDescs();
        for (int i = 0; i < rows; ++i) {
            std::vector<uint8_t> image(cursor.RecordSize(), 0);
            image[fields[0].Offset] = 1;
            StoreLE<int32_t>(image.data() + fields[0].Offset + 1, i);
            image[fields[1].Offset] = 1;
            image[fields[1].Offset + 1] = static_cast<uint8_t>('a' + i % 26);
            cursor.AppendRecord(image.data(), false);
        }
        cursor.CloseCursor(true);
    }
    // The table's field count as a new process reads it (-1: it does not open).
    int FieldsSeenFresh(const std::string& table) {
        kelpar::testing::ChildProcess child([&](kelpar::testing::Channel&) {
            StopTestEngine(directory_);
            TDataDirectory* directory = StartTestEngine(dir_.path());
            TDataCursor cursor(*directory);
            cursor.SetTableName(table);
            try {
                cursor.OpenCursor();
            } catch (...) {
                return 200;
            }
            const int count = cursor.FieldCount() * 10 + cursor.GetIndexCount();
            cursor.CloseCursor(true);
            return count;
        });
        return child.Wait();
    }

    // "ALTER TABLE t ADD c INTEGER" in a child with its own session (work
    // tables in work_), waiting once at the step ('k' sent, then a byte
    // awaited); 'd' sent once done.
    std::function<int(kelpar::testing::Channel&)> AlterWaitingAt(const std::string& target) {
        return [this, target](kelpar::testing::Channel& channel) {
            statement_.reset();
            runner_.reset();
            backend_.reset();
            StopTestEngine(directory_);
            directory_ = StartTestEngine(dir_.path());
            GetCurrentSession()->SetPrivateDir(work_.path());
            backend_ = std::make_unique<MemoryBackend>(*directory_);
            runner_ = std::make_unique<TExecutingRunner>(*backend_);
            bool waited = false;
            SetRestructureStepHook([&](const std::string& s) {
                if (s != target || waited) return;
                waited = true;
                channel.Send('k');
                channel.Receive();
            });
            Exec("ALTER TABLE t ADD c INTEGER");
            channel.Send('d');
            return 0;
        };
    }

    kelpar::testing::TempDir work_;
};

// An ALTER killed before its swap, then a new process that only starts a
// session on the folder: the work table, the staged files and the note are
// gone and the table opens whole as it was. Beside a live ALTER, the session
// start takes nothing of it and the ALTER completes.
TEST_F(AlterReview, SessionStartRemovesWhatAKilledAlterLeft) {
    for (const bool killed : {true, false}) {
        for (const char* step : {"staged data", "staged", "backups"}) {
            SCOPED_TRACE(std::string(killed ? "killed at " : "live at ") + step);
            ExecError("DROP TABLE t");
            Exec("CREATE TABLE t (a INTEGER, b CHAR(10))");
            Fill("t", 300);
            kelpar::testing::ChildProcess alter(AlterWaitingAt(step));
            ASSERT_EQ(alter.Receive(), 'k');
            ASSERT_TRUE(std::filesystem::exists(dir_.path() + "/t.RWT"));
            if (killed) alter.Kill();
            const int started = kelpar::testing::RunInChild([&] {
                StopTestEngine(directory_);
                StartTestEngine(dir_.path());
                return 0;
            });
            EXPECT_EQ(started, 0);
            EXPECT_EQ(std::filesystem::exists(dir_.path() + "/t.RWT"), !killed);
            EXPECT_EQ(std::filesystem::exists(dir_.path() + "/t.NDT"), !killed);
            if (!killed) {
                alter.Send('g');
                ASSERT_EQ(alter.Receive(), 'd');
                EXPECT_EQ(alter.Wait(), 0);
            }
            EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
            EXPECT_TRUE(kelpar::testing::TableFilesSound(dir_.path() + "/", "t"));
            EXPECT_EQ(FieldsSeenFresh("t") / 10, killed ? 2 : 3);
        }
    }
}

TEST_F(AlterReview, AlterOnAFailingDiskSaysWhatStands) {
    struct Kind {
        const char* what;
        os::fault::Call call;
    };
    const Kind kinds[] = {{"EIO from write", os::fault::Call::Write}, {"EIO from sync", os::fault::Call::Sync}};
    for (const Kind& kind : kinds) {
        for (const char* step : {"", "staged data", "staged", "backups", "journal", "data in place",
                                 "in place", "old table released"}) {
            SCOPED_TRACE(std::string(kind.what) + " from " + (*step ? step : "the start"));
            ExecError("DROP TABLE t");
            Exec("CREATE TABLE t (a INTEGER, b CHAR(10))");
            Fill("t", 300);
            const os::fault::TFaultPlan plan{kind.call, 1, EIO, false, true, false};
            const std::string target = step;
            SetRestructureStepHook([&](const std::string& s) {
                if (s == target) os::fault::Arm(plan);
            });
            if (target.empty()) os::fault::Arm(plan);
            const RaisedError e = ExecError("ALTER TABLE t ADD c INTEGER");
            os::fault::Disarm();
            SetRestructureStepHook(nullptr);
            const int seen = FieldsSeenFresh("t");
            ASSERT_NE(seen, 200) << e.message;
            const bool stands = seen / 10 == 3;
            if (e.code == 0) {
                EXPECT_TRUE(stands);
            } else {
                EXPECT_EQ(e.table, "t") << e.message;
                const bool said_saved = e.message.find("The change was saved") != std::string::npos;
                EXPECT_EQ(stands, said_saved) << e.message;
            }
        }
    }
}

TEST_F(AlterReview, IndexStatementsOnAFailingDiskSayWhatStands) {
    struct Statement {
        const char* sql;
        int indexes_when_done;
    };
    const Statement statements[] = {{"CREATE INDEX bya ON t (a)", 2}, {"DROP INDEX t.byb", 0}};
    for (const Statement& statement : statements) {
        for (const os::fault::Call call : {os::fault::Call::Write, os::fault::Call::Sync}) {
            for (int64_t n = 1;; ++n) {
                SCOPED_TRACE(std::string(statement.sql) + (call == os::fault::Call::Write ? ", EIO from write " : ", EIO from sync ") +
                             std::to_string(n));
                ExecError("DROP TABLE t");
                Exec("CREATE TABLE t (a INTEGER, b CHAR(10))");
                Exec("CREATE INDEX byb ON t (b)");
                Fill("t", 300);
                os::fault::Arm({call, n, EIO, false, true, false});
                const RaisedError e = ExecError(statement.sql);
                const bool fired = os::fault::Fired();
                os::fault::Disarm();
                const int seen = FieldsSeenFresh("t");
                ASSERT_NE(seen, 200) << e.message;
                const bool stands = seen % 10 == statement.indexes_when_done;
                if (e.code == 0) {
                    EXPECT_TRUE(stands);
                } else {
                    EXPECT_EQ(e.table, "t") << e.message;
                    const bool said_saved = e.message.find("The change was saved") != std::string::npos;
                    const bool said_maybe = e.message.find("may have been saved") != std::string::npos;
                    if (!said_maybe) {
                        EXPECT_EQ(stands, said_saved) << e.message;
                    }
                }
                if (!fired || n > 40) break;
            }
        }
    }
}

}  // namespace
}  // namespace kelpar::sqltest
