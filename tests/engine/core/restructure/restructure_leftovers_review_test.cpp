// What a session's first opening of a folder removes of killed full
// rebuilds, tried beside live calls: sessions started at once in several
// processes over one killed rebuild's leftovers, a session started in
// another thread (or from the progress hook in the same thread) while a
// rebuild of the folder's table runs, and a rebuild in another process whose
// work table is named by a note that an earlier rebuild's failure left.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/cursor/indexes/book_cursor_fixture.h"
#include "engine/core/directory/temp_table_names.h"
#include "engine/core/restructure/restructure_files.h"
#include "engine/core/restructure/restructure_fixture.h"
#include "engine/core/restructure/step_waiter.h"
#include "engine/core/session/data_session.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/failing_disk.h"
#include "support/temp_dir.h"

namespace kelpar::testing {
namespace {

class RestructureLeftoversReview : public RestructureFixture {
protected:
    void MakeBooks(int count) {
        CreateBooks({KeyOn("ByTitle", {1})});
        cursor_ = OpenBooks();
        for (int i = 0; i < count; ++i) Add("t" + std::to_string(1000 + i), static_cast<int16_t>(i));
        cursor_.reset();
    }
    void Fresh() {
        EmptyFolder();
        std::filesystem::remove_all(work_.path());
        std::filesystem::create_directory(work_.path());
    }

    // The full rebuild of a table (the field Pages dropped).
    static void Rebuild(TDataDirectory& directory, const std::string& table,
                        const std::function<void(TDataCursor&, int16_t)>& progress = nullptr) {
        TDataCursor c(directory);
        c.SetTableName(table);
        c.SetExclusive(true);
        if (progress) c.SetRestructureProgressHook(progress);
        TTableDefinition d;
        d.AllowNoPrimaryIndex = true;
        d.Fields = {Field(1, "Title", kFieldTypeString, 10, 11, 0)};
        d.Indexes = {TIndexDesc{}};
        c.RestructureTable(d, -1, false);
    }

    // A child that rebuilds "books" and is killed at the step named.
    void KillRebuildAt(const std::string& target) {
        ChildProcess child([&](Channel& channel) {
            FreshEngine();
            TDataSession* session = GetCurrentSession();
            session->SetPrivateDir(work_.path());
            TDataDirectory* directory = session->OpenDataDirectory("Books", dir_.path());
            TStepWaiter waiter(channel, target);
            Rebuild(*directory, "books", [&](TDataCursor&, int16_t percent) { waiter.Progress(percent); });
            return 0;
        });
        ASSERT_EQ(child.Receive(), 'k');
        child.Kill();
    }

    // A fresh process that only starts a session on the tables' folder: 0.
    int StartSessionInAChild() {
        return RunInChild([&] {
            FreshEngine();
            TDataSession* session = GetCurrentSession();
            session->SetPrivateDir(work_.path());
            session->OpenDataDirectory("Books", dir_.path());
            return 0;
        });
    }

    void ExpectNoLeftovers(const std::string& table) {
        EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
        for (const char* extension : {".NDT", ".NIX", ".NBL", ".RWT", ".RJN"}) {
            EXPECT_FALSE(PathExists(Folder() + table + extension)) << table << extension;
        }
    }

    // Opened by this process: the fields and records it has.
    void ExpectBooks(int fields, int records) {
        EXPECT_TRUE(TableFilesSound(Folder(), "books"));
        cursor_ = OpenBooks(false);
        EXPECT_EQ(cursor_->FieldCount(), fields);
        EXPECT_EQ(cursor_->GetRecordCount(), records);
        cursor_.reset();
    }
};

// Several processes start sessions on the folder at once over what a killed
// rebuild left: every one starts, the leftovers are gone once, and the old
// table is whole for a fresh reader.
TEST_F(RestructureLeftoversReview, SessionsStartedAtOnceOverAKilledRebuild) {
    const int rounds = InCI() ? 1 : 3;
    for (const char* step : {"progress", "staged", "backups"}) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::string("killed at ") + step + ", round " + std::to_string(round));
            Fresh();
            MakeBooks(80);
            KillRebuildAt(step);
            ASSERT_TRUE(PathExists(Folder() + "books.RWT"));
            std::vector<std::unique_ptr<ChildProcess>> starters;
            for (int i = 0; i < 4; ++i) {
                starters.push_back(std::make_unique<ChildProcess>([&](Channel& channel) {
                    FreshEngine();
                    TDataSession* session = GetCurrentSession();
                    session->SetPrivateDir(work_.path());
                    channel.Send('r');
                    channel.Receive();
                    session->OpenDataDirectory("Books", dir_.path());
                    return 0;
                }));
            }
            for (auto& starter : starters) ASSERT_EQ(starter->Receive(), 'r');
            for (auto& starter : starters) starter->Send('g');
            for (auto& starter : starters) EXPECT_EQ(starter->Wait(), 0);
            ExpectNoLeftovers("books");
            EXPECT_EQ(RunInChild([&] {
                          FreshEngine();
                          TDataSession* session = GetCurrentSession();
                          TDataDirectory* directory = session->OpenDataDirectory("Books", dir_.path());
                          TDataCursor c(*directory);
                          c.SetTableName("books");
                          c.OpenCursor();
                          return c.FieldCount() == 2 && c.GetRecordCount() == 80 ? 0 : 1;
                      }),
                      0);
            ExpectBooks(2, 80);
        }
    }
}

// A rebuild of this process's table runs; a session is started on the
// table's folder at one of its steps, in another thread (at every step) or
// from the rebuild's own progress hook in the same thread. The session
// starts, takes nothing of the live rebuild, and the rebuild completes.
TEST_F(RestructureLeftoversReview, SessionStartedBesideALiveRebuildInThisProcess) {
    struct Case {
        const char* step;
        bool same_thread;
    };
    const Case cases[] = {{"progress", false}, {"staged data", false}, {"staged", false}, {"backups", false},
                          {"journal", false},  {"data in place", false}, {"progress", true}};
    for (const Case& point : cases) {
        SCOPED_TRACE(std::string(point.same_thread ? "same thread at " : "other thread at ") + point.step);
        Fresh();
        MakeBooks(80);
        bool started = false;
        auto start_session = [&] {
            if (started) return;
            started = true;
            auto body = [&] {
                TDataSession other;
                other.SetPrivateDir(work_.path());
                TDataDirectory* directory = other.OpenDataDirectory("Other", dir_.path());
                EXPECT_TRUE(PathExists(Folder() + "books.RWT"));
                other.CloseDataDirectory(directory);
            };
            if (point.same_thread) {
                body();
            } else {
                std::thread thread(body);
                thread.join();
            }
        };
        SetRestructureStepHook([&](const std::string& step) {
            if (step == point.step) start_session();
        });
        const std::string target = point.step;
        EXPECT_NO_THROW(Rebuild(*directory_, "books", [&](TDataCursor&, int16_t percent) {
            if (target == "progress" && percent >= 50) start_session();
        }));
        SetRestructureStepHook(nullptr);
        EXPECT_TRUE(started);
        ExpectNoLeftovers("books");
        ExpectBooks(1, 80);
    }
}

// A killed rebuild's table deleted, renamed, or deleted and made anew by a
// session that used the folder before: the next session start in a
// fresh process leaves no work table, staged file or note of either name,
// and the tables that stand are whole.
TEST_F(RestructureLeftoversReview, KilledRebuildsTableDeletedRenamedOrRemade) {
    enum class Then { Delete, Rename, Remake };
    for (const Then then : {Then::Delete, Then::Rename, Then::Remake}) {
        for (const char* step : {"progress", "staged"}) {
            SCOPED_TRACE(std::string(then == Then::Delete ? "deleted" : then == Then::Rename ? "renamed" : "remade") +
                         ", killed at " + step);
            Fresh();
            MakeBooks(30);
            KillRebuildAt(step);
            ASSERT_TRUE(PathExists(Folder() + "books.RWT"));
            // Through this process's session, which uses the folder already.
            EXPECT_EQ(then == Then::Rename ? directory_->RenameTable("books", "novels", false, false)
                                           : directory_->DeleteTable("books", false),
                      0);
            // The rename leaves the old name's note to the session start.
            if (then == Then::Rename) {
                EXPECT_TRUE(PathExists(Folder() + "books.RWT"));
            }
            if (then == Then::Remake) MakeBooks(5);
            EXPECT_EQ(StartSessionInAChild(), 0);
            ExpectNoLeftovers("books");
            ExpectNoLeftovers("novels");
            EXPECT_TRUE(FolderTablesSound(Folder()));
            if (then == Then::Remake) ExpectBooks(2, 5);
            if (then == Then::Rename) {
                TDataCursor novels(*directory_);
                novels.SetTableName("novels");
                novels.OpenCursor();
                EXPECT_EQ(novels.FieldCount(), 2);
                EXPECT_EQ(novels.GetRecordCount(), 30);
                novels.CloseCursor(true);
            }
        }
    }
}

// A rebuild that fails on a failing disk after its staging leaves nothing
// (work table, staged files, note), and the same thread's next rebuild, of
// another table, takes the freed work table name again. A note of that
// name left in a folder that the choice of the name does not look at (a
// rebuild of a table there killed after its staging, in a process whose
// names start alike) is found while that rebuild swaps, by a session
// started in another process or an opening of the note's table: the note
// goes, the live rebuild completes and every table is whole.
TEST_F(RestructureLeftoversReview, SessionStartLeavesARebuildWhoseWorkTableAnOldNoteNames) {
    struct Case {
        const char* step;
        bool open_novels;  // the old note's table opened instead of a session started
    };
    TempDir elsewhere;
    const std::string old_note = elsewhere.path() + "/novels.RWT";
    for (const Case& point : {Case{"staged data", false}, Case{"staged", false}, Case{"staged data", true}}) {
        const char* step = point.step;
        SCOPED_TRACE(std::string(point.open_novels ? "novels opened at " : "session started at ") + step);
        Fresh();
        std::filesystem::remove_all(elsewhere.path());
        std::filesystem::create_directory(elsewhere.path());
        MakeBooks(40);
        MakeTable("other");
        {
            TDataDirectory* there = session_->OpenDataDirectory("Elsewhere", elsewhere.path());
            ASSERT_EQ(there->CreateTable("novels", false, false, BookDefinition(false)), 0);
            ASSERT_EQ(there->CloseTable(there->FindTable("novels", false), true), 0);
            session_->CloseDataDirectory(there);
        }
        ChildProcess child([&](Channel& channel) {
            FreshEngine();
            TDataSession* session = GetCurrentSession();
            session->SetPrivateDir(work_.path());
            TDataDirectory* directory = session->OpenDataDirectory("Books", dir_.path());
            const Fault fault{{os::fault::Call::Write, 1, EIO, false, true, false}};
            SetRestructureStepHook([&](const std::string& s) {
                if (s == "staged") Apply(fault);
            });
            try {
                Rebuild(*directory, "books");
                return 20;  // the disk never failed
            } catch (const EKELPAREngineError&) {
            }
            Lift(fault);
            const std::string target = step;
            SetRestructureStepHook([&](const std::string& s) {
                if (s != target) return;
                channel.Send('k');
                channel.Receive();
            });
            try {
                Rebuild(*directory, "other");
            } catch (const EKELPAREngineError& e) {
                std::fprintf(stderr, "rebuild of 'other': %u '%s' table '%s'\n", e.ErrorCode, e.ErrorText.c_str(),
                             e.ErrorTable.c_str());
                return 30;
            }
            return 0;
        });
        ASSERT_EQ(child.Receive(), 'k');
        // The failed rebuild took all it had made away.
        for (const char* extension : {".RWT", ".NDT", ".NIX", ".NBL", ".RJN"}) {
            EXPECT_FALSE(PathExists(Folder() + "books" + extension)) << extension;
        }
        ASSERT_TRUE(PathExists(Folder() + "other.RWT"));
        {
            std::ofstream note(old_note, std::ios::binary);
            note << ReadText(Folder() + "other.RWT");
        }
        EXPECT_EQ(RunInChild([&] {
                      FreshEngine();
                      TDataSession* session = GetCurrentSession();
                      session->SetPrivateDir(work_.path());
                      session->OpenDataDirectory("Books", dir_.path());
                      TDataDirectory* there = session->OpenDataDirectory("Elsewhere", elsewhere.path());
                      if (point.open_novels) {
                          TDataCursor c(*there);
                          c.SetTableName("novels");
                          c.OpenCursor();
                      }
                      return 0;
                  }),
                  0);
        EXPECT_FALSE(PathExists(old_note));
        child.Send('g');
        EXPECT_EQ(child.Wait(), 0) << "the live rebuild of 'other' failed";
        EXPECT_TRUE(TableFilesSound(Folder(), "other"));
        EXPECT_TRUE(TableFilesSound(elsewhere.path() + "/", "novels"));
        ExpectBooks(2, 40);
        TDataCursor other(*directory_);
        other.SetTableName("other");
        other.OpenCursor();
        EXPECT_EQ(other.FieldCount(), 1);
        other.CloseCursor(true);
        ExpectNoLeftovers("other");
    }
}

// A note that a rebuild of another table killed after its staging left in
// the folder names the work table name that this thread's next rebuild
// would take: the rebuild takes another, completes, and the next session
// start removes the old note alone.
TEST_F(RestructureLeftoversReview, RebuildTakesNoWorkTableNameThatANoteNames) {
    MakeBooks(30);
    const std::string old_note = Folder() + "novels.RWT";
    {
        std::ofstream note(old_note, std::ios::binary);
        note << work_.path() + "/" + TempNamePrefix() + "0.DAT";
    }
    std::string taken;
    SetRestructureStepHook([&](const std::string& step) {
        if (step == "staged data") taken = ReadText(Folder() + "books.RWT");
    });
    EXPECT_NO_THROW(Rebuild(*directory_, "books"));
    SetRestructureStepHook(nullptr);
    EXPECT_FALSE(taken.empty());
    EXPECT_NE(taken, ReadText(old_note));
    ExpectBooks(1, 30);
    EXPECT_EQ(StartSessionInAChild(), 0);
    ExpectNoLeftovers("books");
    EXPECT_FALSE(PathExists(old_note));
    ExpectBooks(1, 30);
}

}  // namespace
}  // namespace kelpar::testing
