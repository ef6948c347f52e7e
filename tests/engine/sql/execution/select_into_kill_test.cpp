// SELECT ... INTO an existing table and into a new name (ORDER BY,
// DISTINCT, GROUP BY, notes), killed at every write and sync of the
// statement and run on a disk failing from each of them on, each run in a
// process of its own. A fresh reader then finds the older table as it was
// or the whole, indexed result (the three-file check passes either way);
// a new name holds no table or the whole result. A failure's text says
// which: "The change was saved, ..." when the result stands, "Nothing of
// the result was saved: ..." when it does not. Before that reader, a fresh
// process only opens the table: what the killed statement staged beside it
// (or beside the new name) goes at that opening. The statement run again
// afterwards leaves nothing but the table's own files beside it, and
// nothing of the killed statement in the private folder.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <iostream>

#include "engine/core/cursor/data_cursor.h"
#include "engine/sql/execution/private_folder_sql_fixture.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"
#include "support/ci_mode.h"

namespace kelpar::sqltest {
namespace {

namespace fault = os::fault;
using kelpar::testing::InCI;
using kelpar::testing::RunInChild;
using Rows = std::vector<std::string>;

// Child exit codes.
constexpr int kDone = 0;
constexpr int kSaidSaved = 10;
constexpr int kSaidNothing = 11;
constexpr int kSaidNeither = 12;

class SelectIntoKill : public PrivateFolderSqlFixture {
protected:
    void SetUp() override {
        PrivateFolderSqlFixture::SetUp();
        MakeTable("books", true);
        Fill("books");
    }

    // What the name holds: "none", or its rows in table order and its
    // notes counted, after the three-file check.
    Rows Holds(const std::string& name) {
        if (!std::filesystem::exists(Folder() + name + ".DAT")) return {"none"};
        Rows rows;
        try {
            rows = Run("SELECT * FROM " + name);
            const Rows notes = Run("SELECT COUNT(*) FROM " + name);
            rows.push_back("count " + notes.front());
        } catch (const EKELPAREngineError& e) {
            return {"failed " + std::to_string(e.ErrorCode) + " " + e.ErrorText};
        }
        statement_.reset();
        const std::vector<std::string> problems = kelpar::testing::CheckTableFiles(Folder(), name);
        if (!problems.empty()) rows.push_back("check: " + problems.front());
        return rows;
    }

    // Runs sql in a process of its own with the fault armed; its code.
    int InChild(const std::string& sql, const fault::TFaultPlan& plan, const std::string& fired) {
        return RunInChild([&] {
            TDataDirectory* directory = ChildDirectory();
            FolderFakeDatabase database(Folder());
            TCursorBackend backend(*GetCurrentSession(), *directory);
            TExecutingRunner runner(backend);
            int code = kDone;
            fault::Arm(plan);
            try {
                TQueryStatement statement(database, &runner);
                statement.Prepare(sql);
                TDataCursor* cursor = nullptr;
                statement.Execute(cursor, false);
            } catch (const EKELPAREngineError& e) {
                code = e.ErrorText.starts_with("The change was saved")               ? kSaidSaved
                       : e.ErrorText.starts_with("Nothing of the result was saved") ? kSaidNothing
                                                                                     : kSaidNeither;
            }
            fault::Disarm();
            if (fault::Fired()) std::fclose(std::fopen(fired.c_str(), "w"));
            return code;
        });
    }

    // A fresh process that only opens the table (no statement): 0 when it
    // opened, 1 when refused.
    int OpenOnly(const std::string& name) {
        return RunInChild([&] {
            TDataDirectory* directory = ChildDirectory();
            try {
                TDataCursor cursor(*directory);
                cursor.SetTableName(name);
                cursor.OpenCursor();
                cursor.CloseCursor(true);
                return 0;
            } catch (const EKELPAREngineError&) {
                return 1;
            }
        });
    }

    // The files of the name other than the table's own three.
    std::string Beside(const std::string& name) {
        std::string left;
        for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
            const std::string file = entry.path().filename().string();
            if (file.starts_with(name + ".") && !file.ends_with(".DAT") && !file.ends_with(".IDX") &&
                !file.ends_with(".BLB")) {
                left += " " + file;
            }
        }
        return left;
    }
};

TEST_F(SelectIntoKill, KilledOrFailingAtEachStepLeavesTheOldTableOrTheWholeResult) {
    const std::vector<std::string> statements = {
        "SELECT Title, Pages INTO %s FROM books ORDER BY Pages DESC",
        "SELECT DISTINCT Title INTO %s FROM books",
        "SELECT Title, SUM(Pages), COUNT(*) INTO %s FROM books GROUP BY Title",
        "SELECT Title, Pages, Notes INTO %s FROM books ORDER BY Title, Pages",
    };
    auto with = [](std::string sql, const std::string& name) { return sql.replace(sql.find("%s"), 2, name); };
    // The table that stands before: other columns, other rows.
    Change("SELECT Pages, Title INTO r FROM books WHERE Pages < 200 ORDER BY Pages");
    Restart();
    const Rows old_rows = Holds("r");
    ASSERT_GT(old_rows.size(), 2u);
    const std::filesystem::path saved_old = Folder() + "old";
    std::filesystem::create_directory(saved_old);
    for (const char* ext : {".DAT", ".IDX", ".BLB"}) {
        if (std::filesystem::exists(Folder() + "r" + ext)) std::filesystem::copy_file(Folder() + "r" + ext, saved_old / (std::string("r") + ext));
    }
    auto put_back_old = [&] {
        for (const char* ext : {".DAT", ".IDX", ".BLB", ".NDT", ".NIX", ".NBL", ".RJN"}) {
            std::filesystem::remove(Folder() + "r" + ext);
            std::filesystem::remove(Folder() + "n" + ext);
        }
        for (const auto& entry : std::filesystem::directory_iterator(saved_old)) {
            std::filesystem::copy_file(entry.path(), Folder() + entry.path().filename().string());
        }
    };
    struct TPlan {
        const char* what;
        fault::Call kind;
        bool kill;
    };
    std::vector<TPlan> plans = {{"killed at write ", fault::Call::Write, true},
                                {"killed at sync ", fault::Call::Sync, true},
                                {"disk failing from write ", fault::Call::Write, false},
                                {"disk failing from sync ", fault::Call::Sync, false}};
    const std::string fired = Folder() + "fired";
    int runs = 0, killed_runs = 0, stood = 0, nothing = 0;
    for (size_t s = 0; s < statements.size(); ++s) {
        // CI: the statement with notes, killed at each sync.
        if (InCI() && s != 3) continue;
        Change(with(statements[s], "expected"));
        Restart();
        Rows expected = Holds("expected");
        ASSERT_EQ(expected.back().rfind("count ", 0), 0u);
        for (const char* target : {"r", "n"}) {
            // CI: over the existing table only.
            if (InCI() && std::string(target) == "n") continue;
            for (const TPlan& plan : plans) {
                if (InCI() && (plan.kind != fault::Call::Sync || !plan.kill)) continue;
                for (int n = 1;; ++n) {
                    SCOPED_TRACE(with(statements[s], target) + ", " + plan.what + std::to_string(n));
                    ASSERT_LT(n, 400) << "never completes";
                    put_back_old();
                    const fault::TFaultPlan armed{plan.kind, n, plan.kill ? 0 : EIO, false, !plan.kill, plan.kill};
                    const int code = InChild(with(statements[s], target), armed, fired);
                    ++runs;
                    killed_runs += code == -1 ? 1 : 0;
                    stood += code == kSaidSaved ? 1 : 0;
                    nothing += code == kSaidNothing ? 1 : 0;
                    const bool reached = code == -1 || std::filesystem::exists(fired);
                    std::filesystem::remove(fired);
                    const int opened = OpenOnly(target);
                    EXPECT_EQ(Beside(target), "") << "after an opening";
                    if (std::string(target) == "r") {
                        EXPECT_EQ(opened, 0);
                    }
                    Restart();
                    const Rows seen = Holds(target);
                    const Rows before = std::string(target) == "r" ? old_rows : Rows{"none"};
                    const bool killed = code == -1;
                    const bool saved = code == kDone || code == kSaidSaved;
                    const bool ok = (seen == expected && (saved || killed)) ||
                                    (seen == before && (code == kSaidNothing || killed));
                    EXPECT_TRUE(ok) << "code " << code << "; seen: " << ::testing::PrintToString(seen);
                    if (!reached) {
                        EXPECT_EQ(code, kDone);
                    }
                    // The statement again: what the cut one left beside
                    // the table goes, and the result stands whole.
                    Change(with(statements[s], target));
                    Restart();
                    EXPECT_EQ(Holds(target), expected);
                    EXPECT_EQ(Beside(target), "");
                    // Nor is the killed statement's work table left.
                    std::string work_left;
                    for (const auto& entry : std::filesystem::directory_iterator(work_)) {
                        work_left += " " + entry.path().filename().string();
                    }
                    EXPECT_EQ(work_left, "");
                    if (HasFailure() || !reached) break;
                }
                if (HasFailure()) return;
            }
        }
    }
    std::cout << "[select into faults] " << runs << " runs: " << killed_runs << " killed, " << nothing
              << " said nothing stands, " << stood << " said the result stands\n";
    if (!InCI()) {
        EXPECT_GT(nothing, 0);
        EXPECT_GT(stood, 0);
    }
}

}  // namespace
}  // namespace kelpar::sqltest
