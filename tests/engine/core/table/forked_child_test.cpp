// A process made by fork after its parent opened a table shared, wrote and
// flushed under its write lock: however the child closes what it inherited
// (its cursor, the directory, the engine, or by ending), the parent keeps
// its sharing and write locks, so that a third process can neither open the
// table exclusively nor empty it, and every row the parent flushed is there
// when the parent closes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "../cursor/editing/editing_fixture.h"
#include "engine/core/session/data_session.h"
#include "engine/core/support/lock_probe.h"
#include "engine/files/cache/lock_bytes.h"
#include "platform/os_file.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/sanitizer_hang.h"
#include "support/temp_dir.h"

namespace kelpar::testing {
namespace {

constexpr int kRowsBefore = 20;
constexpr int kRowsFlushed = 5;

class ForkedChild : public EditingFixture {
protected:
    void SetUp() override {
        EditingFixture::SetUp();
        MakeStock("stock", true);
    }
    std::string File(const char* extension) const { return Folder() + "stock" + extension; }
    static StockRow RowOf(int i) { return {"K" + std::to_string(i), "n" + std::to_string(i % 3), i}; }
    static void Append(TDataCursor& c, int i) { c.AppendRecord(Image(c, RowOf(i)).data(), true); }

    // What a third, fresh process finds, as a bit set: 1 the parent's write
    // lock is gone, 2 a sharing lock is gone, 4 the table opened
    // exclusively (and was emptied).
    int LookFromOutside() {
        const std::string folder = dir_.path();
        std::fflush(nullptr);
        return RunInChild([&] {
            int found = 0;
            if (!LockProbe(File(".DAT")).Held(kWriteLockOffset)) found |= 1;
            for (const char* extension : {".IDX", ".BLB"}) {
                if (!LockProbe(File(extension)).Held(kExclusiveLockOffset, kExclusiveLockLength)) found |= 1;
            }
            for (const char* extension : {".DAT", ".IDX", ".BLB"}) {
                if (!LockProbe(File(extension)).Held(os::kShareLockOffset)) found |= 2;
            }
            FreshEngine();
            TDataDirectory* theirs = GetCurrentSession()->OpenDataDirectory("Stock", folder);
            TDataCursor exclusive(*theirs);
            exclusive.SetTableName("stock");
            exclusive.SetExclusive(true);
            if (CodeOf([&] { exclusive.OpenCursor(); }) == 0) {
                found |= 4;
                exclusive.EmptyTable();
                exclusive.CloseCursor(false);
            }
            return found;
        });
    }
};

TEST_F(ForkedChild, ClosingWhatItInheritedLeavesTheParentsLocksHeld) {
    TDataCursor& c = Open();
    for (int i = 0; i < kRowsBefore + kRowsFlushed; ++i) Append(c, i);
    c.FlushBuffers(true, false, true, true, true);
    // Each edit takes the write lock and gives it back: held here as in
    // the middle of the next one.
    c.WriteLockAndResync();
    ASSERT_TRUE(LockProbe(File(".DAT")).Held(kWriteLockOffset));
    ASSERT_EQ(LookFromOutside(), 0);

    struct Case {
        const char* name;
        std::function<void()> close;  // in the child
    };
    const Case cases[] = {
        {"closes the cursor", [&] { c.CloseCursor(false); }},
        {"closes the directory", [&] { session_->CloseDataDirectory(directory_); }},
        {"stops the engine", [] { StopEngine(); }},
        {"closes the cursor and exits", [&] {
             c.CloseCursor(false);
             std::exit(0);
         }},
        {"exits with everything open", [] { std::exit(0); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::fflush(nullptr);
        EXPECT_EQ(RunInChild([&] {
                      k.close();
                      return 0;
                  }),
                  0);
        EXPECT_EQ(LookFromOutside(), 0);
    }

    // The parent goes on, and everything it flushed stays.
    c.WriteUnlock();
    Append(c, kRowsBefore + kRowsFlushed);
    c.FlushBuffers(true, false, true, true, true);
    c.CloseCursor(false);
    cursors_.clear();
    const std::map<int32_t, StockRow> rows = ReadAll();
    ASSERT_EQ(rows.size(), static_cast<size_t>(kRowsBefore + kRowsFlushed + 1));
    int i = 0;
    for (const auto& [id, row] : rows) EXPECT_EQ(row, RowOf(i++));
    EXPECT_EQ(CheckTableFiles(Folder(), "stock"), std::vector<std::string>{});
}

// However the child was made, with the fork handlers run or not (_Fork, the
// bare system call), what it closes through its inherited files leaves the
// parent's sharing lock and record lock in place: a fresh process can
// neither open the table exclusively nor lock the parent's record.
TEST_F(ForkedChild, AChildMadeWithoutTheForkHandlersLeavesTheParentsLocksHeld) {
    TDataCursor& c = Open();
    for (const int i : {1000, 1001, 1002}) Append(c, i);
    c.FlushBuffers(true, false, true, true, true);
    ASSERT_TRUE(GoTo(c, "K1001"));
    c.LockRecord(0);
    // As a bit set: 1 the table opened exclusively, 2 K1001 was locked.
    const auto look_from_outside = [&] {
        const std::string folder = dir_.path();
        std::fflush(nullptr);
        return RunInChild([&] {
            FreshEngine();
            GetCurrentSession()->SetLockRetryCount(0);
            TDataDirectory* theirs = GetCurrentSession()->OpenDataDirectory("Stock", folder);
            int found = 0;
            TDataCursor exclusive(*theirs);
            exclusive.SetTableName("stock");
            exclusive.SetExclusive(true);
            if (CodeOf([&] { exclusive.OpenCursor(); }) == 0) {
                found |= 1;
                exclusive.CloseCursor(false);
            }
            TDataCursor shared(*theirs);
            shared.SetTableName("stock");
            shared.OpenCursor();
            if (!GoTo(shared, "K1001")) return 64;
            if (CodeOf([&] { shared.LockRecord(0); }) == 0) found |= 2;
            shared.CloseCursor(false);
            return found;
        });
    };
    ASSERT_EQ(look_from_outside(), 0);

    struct Case {
        const char* name;
        std::function<void()> close;  // in the child
    };
    const Case cases[] = {
        {"closes the cursor", [&] { c.CloseCursor(false); }},
        {"stops the engine", [] { StopEngine(); }},
    };
    for (const MakeChild how : {MakeChild::Fork, MakeChild::UnhandledFork, MakeChild::ForkSystemCall}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(NameOf(how)) + ", " + k.name);
            std::fflush(nullptr);
            EXPECT_EQ(RunInChild(
                          [&] {
                              k.close();
                              return 0;
                          },
                          how),
                      0);
            EXPECT_EQ(look_from_outside(), 0);
        }
    }

    // The parent goes on with its record and its table.
    c.WriteUnlockRecord(0);
    Append(c, 1003);
    c.CloseCursor(false);
    cursors_.clear();
    EXPECT_EQ(ReadAll().size(), 4u);
    EXPECT_EQ(CheckTableFiles(Folder(), "stock"), std::vector<std::string>{});
}

// A table the parent holds exclusively keeps its changes in its cache until
// the parent writes them: a child's close writes nothing of its copy.
TEST_F(ForkedChild, ClosingAnInheritedExclusiveTableWritesNothing) {
    TDataCursor& c = Open("stock", true);
    for (int i = 0; i < kRowsFlushed; ++i) Append(c, i);
    const auto files = [&] {
        std::string all;
        for (const char* extension : {".DAT", ".IDX", ".BLB"}) all += ReadText(File(extension)) + "|";
        return all;
    };
    const std::string before = files();
    struct Case {
        const char* name;
        std::function<void()> close;  // in the child
    };
    const Case cases[] = {
        {"closes the cursor", [&] { c.CloseCursor(false); }},
        {"stops the engine", [] { StopEngine(); }},
        {"exits with everything open", [] { std::exit(0); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::fflush(nullptr);
        EXPECT_EQ(RunInChild([&] {
                      k.close();
                      return 0;
                  }),
                  0);
        EXPECT_TRUE(files() == before);
    }
    c.CloseCursor(false);
    cursors_.clear();
    EXPECT_EQ(ReadAll().size(), static_cast<size_t>(kRowsFlushed));
    EXPECT_EQ(CheckTableFiles(Folder(), "stock"), std::vector<std::string>{});
}

// Forks while another thread of the parent opens, appends to and closes a
// table, on a session of its own or on the engine's default session, which
// the child's StopEngine frees: whatever that thread was doing at the fork,
// the child stops the engine (letting go what the thread may have left half
// changed) and then works on a table of its own in a fresh engine, or ends
// by exit with the engine running; beside a worker of another session it
// may also free the worker's session first, or work on a table of its own
// before it stops the engine. Every child ends in time (a hang or an abort
// fails the round). KELPAR_FORK_ROUNDS sets the number of forks per
// worker's session (1,000 by default, 20 in CI).
TEST_F(ForkedChild, AForkBesideABusyEngineThreadLeavesAChildThatCanStopTheEngine) {
    MakeStock("busy");
    int rounds = InCI() ? 20 : 1000;
    if (const char* text = std::getenv("KELPAR_FORK_ROUNDS")) rounds = std::max(1, std::atoi(text));
    void* warm[2];
    ::backtrace(warm, 2);  // loads what backtrace needs before any fork
    int appended_in_all = 0;
    for (const bool default_session : {false, true}) {
        SCOPED_TRACE(default_session ? "the worker on the default session" : "the worker on a session of its own");
        std::atomic<bool> stop{false};
        std::atomic<int> appended{0};
        std::atomic<TDataSession*> workers_session{nullptr};
        std::thread worker([&] {
            TDataSession* session = GetDefaultSession();
            if (!default_session) CreateSession(session);
            workers_session.store(session);
            TDataDirectory* directory = session->OpenDataDirectory("Busy", dir_.path());
            for (int i = 0; !stop.load(); ++i) {
                TDataCursor c(*directory);
                c.SetTableName("busy");
                c.OpenCursor();
                Append(c, appended_in_all + i);
                c.CloseCursor(false);
                appended.fetch_add(1);
            }
            session->CloseDataDirectory(directory);
            FreeSession(session);
        });
        while (appended.load() == 0) std::this_thread::yield();

        int failed = 0;
        int sanitizer_hangs = 0;
        for (int round = 0; round < rounds; ++round) {
            // Beside the default session's worker the child must not use
            // the session, so it stops the engine first.
            const bool own_table_first = !default_session && round % 3 == 1;
            const bool frees_workers_session = !default_session && round % 3 == 2;
            // The sanitizer's leak check at exit would count what only the
            // worker's stack held at the fork (an object it was making), so
            // a child of the sanitizer's build does not exit that way.
            const bool exits_at_once = default_session && round % 2 == 1 && !kAddressSanitizer;
            std::fflush(nullptr);
            const int code = RunInChild([&] {
                if (kAddressSanitizer) ::signal(SIGALRM, OnSanitizerHang);
                ::alarm(10);  // a hang ends the child
                const std::string name = "own" + std::to_string(::getpid());
                const auto work_on_own_table = [&] {
                    MakeStock(name);
                    TDataCursor& own = Open(name);
                    for (int i = 0; i < 3; ++i) Append(own, i);
                    own.CloseCursor(false);
                    return ReadAll(name).size() == 3;
                };
                if (own_table_first) {
                    if (!work_on_own_table()) return 2;
                    StopEngine();
                    return 0;
                }
                if (exits_at_once) std::exit(0);
                if (frees_workers_session) {
                    TDataSession* session = workers_session.load();
                    FreeSession(session);
                }
                StopEngine();
                StartEngine();
                directory_ = GetCurrentSession()->OpenDataDirectory("Own", dir_.path());
                if (!work_on_own_table()) return 3;
                StopEngine();
                return 0;
            });
            if (kAddressSanitizer && code == kSanitizerHang) {
                ++sanitizer_hangs;
            } else if (code != 0) {
                ++failed;
                ADD_FAILURE() << "round " << round << (own_table_first ? " (own table first)" : "")
                              << (frees_workers_session ? " (frees the worker's session)" : "")
                              << (exits_at_once ? " (exits at once)" : "") << ": child "
                              << (code < 0 ? "killed (hang or abort)" : "exited " + std::to_string(code));
            }
        }
        stop.store(true);
        worker.join();
        appended_in_all += appended.load();
        EXPECT_EQ(failed, 0) << "of " << rounds;
        EXPECT_LT(sanitizer_hangs, rounds / 4 + 1) << "children hung in the sanitizer's allocator";
        std::printf("%d forks beside a worker on %s: %d failed, %d hung in the sanitizer's allocator\n", rounds,
                    default_session ? "the default session" : "a session of its own", failed, sanitizer_hangs);
    }
    EXPECT_EQ(ReadAll("busy").size(), static_cast<size_t>(appended_in_all));
    EXPECT_EQ(CheckTableFiles(Folder(), "busy"), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelpar::testing
