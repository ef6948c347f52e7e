// StopEngine called from more than one place at once (two threads, a filter
// callback running inside another thread's call, two such callbacks), a new
// StartEngine while another thread lets go of a stopped cursor, a fork and a
// restructure on other threads during the stop, the transaction calls
// through a directory the stop rolled back, and the calls after a commit that
// failed with part of its change saved. Every run ends by itself (an alarm
// ends a hung process), nothing crashes, every acknowledged row stands and
// the tables' three files agree.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../cursor/editing/editing_fixture.h"
#include "engine/core/session/data_session.h"
#include "support/child_process.h"
#include "support/sanitizer_hang.h"
#include "support/ci_mode.h"
#include "support/file_bytes.h"
#include "platform/fault_injection.h"

namespace kelpar::testing {
namespace {

constexpr int kFilled = 20;
// A process that has not ended by then hangs (well above what the slowest
// runs take on a crowded machine under the sanitizers).
constexpr unsigned kHangSeconds = 120;

// Where the stops come from.
enum class Stops { TwoThreads, CallbackAndMainThread, TwoCallbacks };

const char* NameOf(Stops stops) {
    switch (stops) {
        case Stops::TwoThreads: return "two threads at once";
        case Stops::CallbackAndMainThread: return "a callback inside a call and the main thread";
        case Stops::TwoCallbacks: break;
    }
    return "two callbacks inside calls of two threads";
}

// What a filter callback shares: the callbacks that stop meet first.
struct Meeting {
    std::atomic<int> arrived{0};
    int expected = 1;
    std::atomic<bool> stopped{false};
};

bool StoppingFilter(void* data, TDataCursor&, const uint8_t*, int32_t) {
    auto* meeting = static_cast<Meeting*>(data);
    meeting->arrived.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (meeting->arrived.load() < meeting->expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    if (!meeting->stopped.exchange(true) || meeting->expected > 1) {
        try {
            StopEngine();
        } catch (...) {
        }
    }
    return true;
}

class EngineStopReview : public EditingFixture {
protected:
    void SetUp() override {
        EditingFixture::SetUp();
        ASSERT_EQ(::mkdir(Cases().c_str(), 0700), 0);
    }
    std::string Cases() const { return dir_ / "cases"; }

    static void AppendRow(TDataCursor& c, const std::string& code) {
        std::vector<uint8_t> image = Image(c, {code, "x", 1});
        c.AppendRecord(image.data(), false);
    }

    // A thread's life with a session of its own: a table filled, then
    // appends until a call is refused, or (with a meeting) a callback filter
    // activated that stops the engine. The acknowledged rows go to acked.
    static void Worker(const std::string& folder, const std::string& name, Meeting* meeting, std::atomic<int>& ready,
                       const std::atomic<bool>& go, std::vector<std::string>& acked) {
        TDataSession* session = nullptr;
        CreateSession(session);
        TDataDirectory* directory = session->OpenDataDirectory("Cases", folder);
        directory->CreateTable(name, false, false, StockDefinition(false));
        directory->CloseTable(directory->FindTable(name, false), true);
        auto c = std::make_unique<TDataCursor>(*directory);
        c->SetTableName(name);
        c->OpenCursor();
        for (int i = 0; i < kFilled; ++i) AppendRow(*c, "F" + std::to_string(i));
        for (int i = 0; i < kFilled; ++i) acked.push_back("F" + std::to_string(i));
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        try {
            if (meeting != nullptr) {
                c->ActivateFilter(c->AddFilter(meeting, "", nullptr, false, &StoppingFilter, false, false));
                std::vector<uint8_t> image(c->RecordSize());
                c->SetToBegin();
                while (c->GetNextRecord(image.data()) == 0) {
                }
            }
            for (int n = 0;; ++n) {
                AppendRow(*c, "A" + std::to_string(n));
                acked.push_back("A" + std::to_string(n));
            }
        } catch (...) {
        }
        try {
            c->CloseCursor(false);
            c.reset();
            session->CloseDataDirectory(directory);
            FreeSession(session);
        } catch (...) {
        }
    }

    // A fresh process finds every acknowledged row of each table, and the
    // rows appended before the run; its files agree.
    void ExpectAcknowledgedRowsStand(const std::vector<std::string>& names) {
        const std::string folder = Cases();
        std::fflush(nullptr);
        ChildProcess reader([&](Channel& channel) {
            FreshEngine();
            directory_ = GetCurrentSession()->OpenDataDirectory("Look", folder);
            for (const std::string& name : names) {
                std::set<std::string> expected;
                std::ifstream in(folder + "/" + name + ".acked");
                for (std::string code; std::getline(in, code);) expected.insert(code);
                char said = 'y';
                try {
                    std::set<std::string> found;
                    for (const auto& [id, row] : ReadAll(name)) found.insert(row.code);
                    for (const std::string& code : expected) {
                        if (!found.contains(code)) said = 'l';
                    }
                } catch (...) {
                    said = 'f';
                }
                channel.Send(said);
            }
            return 0;
        });
        for (const std::string& name : names) {
            EXPECT_EQ(reader.Receive(), 'y') << name << " ('l': an acknowledged row lost, 'f': it did not open)";
        }
        EXPECT_EQ(reader.Wait(), 0);
        for (const std::string& name : names) EXPECT_TRUE(TableFilesSound(folder + "/", name)) << name;
    }

    // Two stops at once from where stops says end, the second finding the
    // engine stopped or waiting for the first, and the tables are sound.
    void StopTwiceAtOnce(const Stops stops) {
        const int runs = InCI() ? 2 : 8;
        for (int run = 0; run < runs; ++run) {
            SCOPED_TRACE(std::string(NameOf(stops)) + ", run " + std::to_string(run));
            const std::string folder = Cases();
            std::vector<std::string> names;
            for (int k = 0; k < 2; ++k) {
                names.push_back("s" + std::to_string(static_cast<int>(stops)) + "r" + std::to_string(run) + "w" +
                                std::to_string(k));
            }
            std::fflush(nullptr);
            ChildProcess child([&](Channel&) {
                ::alarm(kHangSeconds);
                FreshEngine();
                Meeting meeting;
                meeting.expected = stops == Stops::TwoCallbacks ? 2 : 1;
                std::atomic<int> ready{0};
                std::atomic<bool> go{false};
                std::vector<std::vector<std::string>> acked(names.size());
                std::vector<std::thread> threads;
                for (size_t k = 0; k < names.size(); ++k) {
                    const bool stops_inside =
                        stops == Stops::TwoCallbacks || (stops == Stops::CallbackAndMainThread && k == 0);
                    threads.emplace_back([&, k, stops_inside] {
                        Worker(folder, names[k], stops_inside ? &meeting : nullptr, ready, go, acked[k]);
                    });
                }
                while (ready.load() < static_cast<int>(names.size())) std::this_thread::yield();
                go.store(true);
                if (stops == Stops::TwoThreads) {
                    std::atomic<bool> now{false};
                    std::thread other([&] {
                        while (!now.load()) std::this_thread::yield();
                        try {
                            StopEngine();
                        } catch (...) {
                        }
                    });
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    now.store(true);
                    try {
                        StopEngine();
                    } catch (...) {
                    }
                    other.join();
                } else if (stops == Stops::CallbackAndMainThread) {
                    while (meeting.arrived.load() == 0) std::this_thread::yield();
                    try {
                        StopEngine();
                    } catch (...) {
                    }
                }
                for (std::thread& thread : threads) thread.join();
                for (size_t k = 0; k < names.size(); ++k) {
                    std::ofstream out(folder + "/" + names[k] + ".acked");
                    for (const std::string& code : acked[k]) out << code << "\n";
                }
                return 0;
            });
            const auto started = std::chrono::steady_clock::now();
            const int code = child.Wait();
            const auto took = std::chrono::steady_clock::now() - started;
            EXPECT_EQ(code, 0) << "the process with the stops "
                               << (took >= std::chrono::seconds(kHangSeconds - 1) ? "hung" : "crashed");
            if (code != 0) break;
            ExpectAcknowledgedRowsStand(names);
            if (::testing::Test::HasFailure()) break;
        }
    }

    // A restructure that copies every record (a note field added) runs on a
    // thread with its own session while the main thread stops the engine:
    // the stop either waits for it or refuses it, and a fresh process opens
    // the table with every row, its files agreeing. The files the runs left
    // in the session's private folder go to left.
    void RestructureDuringTheStop(std::string& left) {
        constexpr int kRows = 3000;
        const int runs = InCI() ? 3 : 10;
        for (int run = 0; run < runs; ++run) {
            const int delay_ms = run * 3;
            SCOPED_TRACE("stopped after " + std::to_string(delay_ms) + " ms");
            const std::string folder = Cases();
            const std::string name = "x" + std::to_string(run);
            const std::string private_folder = dir_ / ("private" + std::to_string(run));
            ::mkdir(private_folder.c_str(), 0700);
            std::fflush(nullptr);
            ChildProcess child([&](Channel& channel) {
                ::alarm(kHangSeconds);
                FreshEngine();
                std::atomic<int> ready{0};
                char said = '?';
                std::thread worker([&] {
                    TDataSession* session = nullptr;
                    CreateSession(session);
                    session->SetPrivateDir(private_folder);
                    TDataDirectory* directory = session->OpenDataDirectory("Cases", folder);
                    directory->CreateTable(name, false, false, StockDefinition(false));
                    directory->CloseTable(directory->FindTable(name, false), true);
                    {
                        TDataCursor c(*directory);
                        c.SetTableName(name);
                        c.OpenCursor();
                        for (int i = 0; i < kRows; ++i) AppendRow(c, "R" + std::to_string(i));
                        c.CloseCursor(false);
                    }
                    ready.store(1);
                    try {
                        TDataCursor r(*directory);
                        r.SetTableName(name);
                        r.SetExclusive(true);
                        TTableDefinition d = StockDefinition(true);
                        r.RestructureTable(d, -1, false);
                        said = 's';
                    } catch (const EKELPAREngineError& e) {
                        said = e.ErrorCode == KELPAR_NOTINITIALIZED ? 'r' : 'o';
                        std::fprintf(stderr, "restructure: %u %s\n", e.ErrorCode, e.ErrorText.c_str());
                    } catch (...) {
                        said = 'x';
                    }
                    try {
                        session->CloseDataDirectory(directory);
                        FreeSession(session);
                    } catch (...) {
                    }
                });
                while (ready.load() == 0) std::this_thread::yield();
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                try {
                    StopEngine();
                } catch (...) {
                }
                worker.join();
                channel.Send(said);
                return 0;
            });
            const char said = child.Receive();
            ASSERT_EQ(child.Wait(), 0) << "crashed or hung";
            EXPECT_TRUE(said == 's' || said == 'r') << "the restructure ended with " << said;
            std::fflush(nullptr);
            EXPECT_EQ(RunInChild([&] {
                          FreshEngine();
                          directory_ = GetCurrentSession()->OpenDataDirectory("Look", folder);
                          if (ReadAll(name).size() != static_cast<size_t>(kRows)) return 1;
                          // Refused, it changed nothing; done, the note field is there.
                          TDataCursor& c = Open(name);
                          return c.FieldCount() == (said == 's' ? 5 : 4) ? 0 : 2;
                      }),
                      0)
                << "a fresh process did not find every row (1) or found the other structure (2)";
            EXPECT_TRUE(TableFilesSound(folder + "/", name)) << name;
            for (const auto& entry : std::filesystem::directory_iterator(private_folder)) {
                left += entry.path().filename().string() + " ";
            }
            if (::testing::Test::HasFailure()) break;
        }
    }
};

TEST_F(EngineStopReview, StopsFromTwoThreadsAtOnceEndWithoutCrash) { StopTwiceAtOnce(Stops::TwoThreads); }

TEST_F(EngineStopReview, StopsFromACallbackAndTheMainThreadEndWithoutCrashOrHang) {
    StopTwiceAtOnce(Stops::CallbackAndMainThread);
}

TEST_F(EngineStopReview, StopsFromCallbacksInsideTwoThreadsCallsEndWithoutHang) {
    StopTwiceAtOnce(Stops::TwoCallbacks);
}

// A cursor of the engine's own session outlives the stop on another thread;
// while that thread closes it, the main thread starts and stops the engine
// again (which frees the session once its cursors are closed).
TEST_F(EngineStopReview, StartEngineWhileAnotherThreadClosesAStoppedCursor) {
    const int runs = InCI() ? 20 : 200;
    const std::string folder = Cases();
    std::fflush(nullptr);
    ChildProcess child([&](Channel&) {
        ::alarm(kHangSeconds);
        FreshEngine();
        {
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Cases", folder);
            directory->CreateTable("kept", false, false, StockDefinition(false));
            directory->CloseTable(directory->FindTable("kept", false), true);
        }
        for (int run = 0; run < runs; ++run) {
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Cases", folder);
            auto c = std::make_unique<TDataCursor>(*directory);
            c->SetTableName("kept");
            c->OpenCursor();
            StopEngine();
            std::atomic<bool> now{false};
            std::thread closer([&] {
                while (!now.load()) std::this_thread::yield();
                try {
                    c->CloseCursor(false);
                } catch (...) {
                }
                c.reset();
            });
            now.store(true);
            for (int i = 0; i < 3; ++i) {
                StartEngine();
                StopEngine();
            }
            closer.join();
            StartEngine();
        }
        return 0;
    });
    EXPECT_EQ(child.Wait(), 0) << "the process crashed or hung";
    EXPECT_TRUE(TableFilesSound(folder + "/", "kept"));
}

// A thread forks while the main thread stops the engine beside another
// thread's appends: the child stops and starts an engine of its own, appends
// a row to a table of its own and reads it back; it ends by itself, and its
// row stands for a fresh process.
TEST_F(EngineStopReview, AChildForkedDuringTheStopRunsAnEngineOfItsOwn) {
    const int runs = InCI() ? 3 : 12;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string folder = Cases();
        const std::string name = "f" + std::to_string(run);
        const std::string child_table = "c" + std::to_string(run);
        std::fflush(nullptr);
        ChildProcess process([&](Channel&) {
            ::alarm(kHangSeconds);
            FreshEngine();
            std::atomic<int> ready{0};
            std::atomic<bool> go{false};
            std::vector<std::string> acked;
            std::thread worker([&] { Worker(folder, name, nullptr, ready, go, acked); });
            while (ready.load() < 1) std::this_thread::yield();
            go.store(true);
            std::atomic<int> child_end{-2};
            std::thread forker([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(500 * (run % 4)));
                ChildProcess grandchild([&](Channel&) {
                    // Forked beside threads that allocate: under the address
                    // sanitizer its allocator may leave the child a lock
                    // held for ever, which the engine cannot reach.
                    if (kAddressSanitizer) ::signal(SIGALRM, OnSanitizerHang);
                    ::alarm(kAddressSanitizer ? 20 : kHangSeconds);
                    StopEngine();
                    StartEngine();
                    TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Child", folder);
                    directory->CreateTable(child_table, false, false, StockDefinition(false));
                    directory->CloseTable(directory->FindTable(child_table, false), true);
                    {
                        TDataCursor c(*directory);
                        c.SetTableName(child_table);
                        c.OpenCursor();
                        AppendRow(c, "child");
                        std::vector<uint8_t> image(c.RecordSize());
                        c.SetToBegin();
                        if (c.GetNextRecord(image.data()) != 0) return 3;
                        c.CloseCursor(false);
                    }
                    StopEngine();
                    return 0;
                });
                child_end.store(grandchild.Wait());
            });
            std::this_thread::sleep_for(std::chrono::microseconds(500 * (run % 3)));
            try {
                StopEngine();
            } catch (...) {
            }
            forker.join();
            worker.join();
            std::ofstream out(folder + "/" + name + ".acked");
            for (const std::string& code : acked) out << code << "\n";
            std::ofstream child_out(folder + "/" + child_table + ".acked");
            if (child_end.load() == 0) child_out << "child\n";
            if (kAddressSanitizer && child_end.load() == kSanitizerHang) {
                // Its table may be made in part, or not at all.
                std::printf("the forked child hung in the sanitizer's allocator\n");
                std::ofstream(folder + "/" + child_table + ".hung") << "\n";
                return 0;
            }
            return child_end.load() == 0 ? 0 : 10 + (child_end.load() & 0x3f);
        });
        ASSERT_EQ(process.Wait(), 0) << "the process or its forked child crashed or hung (10 + the child's end)";
        if (std::filesystem::exists(folder + "/" + child_table + ".hung")) {
            ExpectAcknowledgedRowsStand({name});
        } else {
            ExpectAcknowledgedRowsStand({name, child_table});
        }
        if (::testing::Test::HasFailure()) break;
    }
}

// After the stop rolled a transaction back, the calls that would start,
// commit or roll back a transaction on that directory, in every order, never
// say a transaction went through; its rows are gone, the row before it
// stays.
TEST_F(EngineStopReview, TransactionCallsAfterTheStopRolledBackNeverSucceed) {
    const std::vector<std::string> orders = {"SC", "SR", "SCR", "SRC", "CSC", "RSR", "SSC"};
    for (const std::string& order : orders) {
        SCOPED_TRACE("calls " + order + " (S start, C commit, R rollback)");
        const std::string name = "o" + order;
        const std::string folder = Cases();
        std::fflush(nullptr);
        ChildProcess child([&](Channel& channel) {
            ::alarm(kHangSeconds);
            FreshEngine();
            TDataSession* session = nullptr;
            CreateSession(session);
            TDataDirectory* directory = session->OpenDataDirectory("Cases", folder);
            directory->CreateTable(name, false, false, StockDefinition(false));
            directory->CloseTable(directory->FindTable(name, false), true);
            TDataCursor c(*directory);
            c.SetTableName(name);
            c.OpenCursor();
            AppendRow(c, "kept");
            directory->StartTransaction();
            for (int i = 0; i < 5; ++i) AppendRow(c, "gone" + std::to_string(i));
            StopEngine();
            for (const char call : order) {
                char said = 'e';
                try {
                    if (call == 'S') directory->StartTransaction();
                    if (call == 'C') directory->Commit(true, false);
                    if (call == 'R') directory->Rollback();
                    said = 'k';
                } catch (const EKELPAREngineError& e) {
                    said = e.ErrorCode == KELPAR_NOTINITIALIZED ? 'e' : 'o';
                } catch (...) {
                    said = 'x';
                }
                channel.Send(said);
            }
            c.CloseCursor(false);
            session->CloseDataDirectory(directory);
            FreeSession(session);
            return 0;
        });
        std::string said;
        for (size_t i = 0; i < order.size(); ++i) said += child.Receive();
        EXPECT_EQ(child.Wait(), 0);
        // Each call is refused: the engine is stopped, the transaction gone.
        EXPECT_EQ(said, std::string(order.size(), 'e')) << "'k': returned as done";
        std::fflush(nullptr);
        EXPECT_EQ(RunInChild([&] {
                      FreshEngine();
                      directory_ = GetCurrentSession()->OpenDataDirectory("Look", folder);
                      const auto rows = ReadAll(name);
                      return rows.size() == 1 && rows.begin()->second.code == "kept" ? 0 : 1;
                  }),
                  0);
        EXPECT_TRUE(TableFilesSound(folder + "/", name)) << name;
    }
}

// A commit over two tables meets a failing disk with part of its change
// saved; then rollbacks and commits in turn, an intermediate commit among
// them: every rollback says nothing was rolled back and every final commit
// that nothing was committed, each with the failed commit's text.
TEST_F(EngineStopReview, EveryCallAfterAPartlySavedCommitSaysWhatItDid) {
    for (const char* name : {"one", "two"}) {
        MakeStock(name);
        TDataCursor& c = Open(name);
        for (int i = 0; i < 3; ++i) c.AppendRecord(Image(c, {"K" + std::to_string(i), "n", i}).data(), false);
    }
    cursors_.clear();
    const TTableFiles one = SaveTableFiles(Folder() + "one"), two = SaveTableFiles(Folder() + "two");
    const std::string folder = dir_.path(), said_path = Folder() + "said";
    const std::string calls = "RcCRCcR";
    int saved_cases = 0;
    for (int64_t n = 1;; ++n) {
        SCOPED_TRACE("the disk fails from write " + std::to_string(n));
        ASSERT_LT(n, 200);
        RestoreTableFiles(Folder() + "one", one);
        RestoreTableFiles(Folder() + "two", two);
        std::fflush(nullptr);
        ChildProcess child([&](Channel&) {
            ::alarm(kHangSeconds);
            FreshEngine();
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
            std::vector<std::unique_ptr<TDataCursor>> cursors;
            for (const char* name : {"one", "two"}) {
                cursors.push_back(std::make_unique<TDataCursor>(*directory));
                cursors.back()->SetTableName(name);
                cursors.back()->OpenCursor();
            }
            directory->StartTransaction();
            for (auto& c : cursors) {
                std::vector<uint8_t> image(c->RecordSize());
                if (!GoTo(*c, "K1") || c->GetCurRecord(image.data(), false) != 0 ||
                    c->GetCurRecord(image.data(), true) != 0) {
                    return 3;
                }
                Put(*c, image, {"K1", "n", 101});
                c->ModifyRecord(image.data(), true, false);
            }
            os::fault::Arm(os::fault::TFaultPlan{os::fault::Call::Write, n, EIO, false, true});
            std::ofstream out(said_path);
            try {
                directory->Commit(true, false);
                return 0;
            } catch (const EKELPAREngineError& e) {
                out << e.ErrorText << "\n";
            }
            os::fault::Disarm();
            for (const char call : calls) {
                try {
                    if (call == 'R') directory->Rollback();
                    if (call == 'C') directory->Commit(true, false);
                    if (call == 'c') directory->Commit(false, false);
                    out << "ok\n";
                } catch (const EKELPAREngineError& e) {
                    out << e.ErrorText << "\n";
                }
            }
            return 1;
        });
        const int ended = child.Wait();
        ASSERT_TRUE(ended == 0 || ended == 1) << ended;
        if (ended == 0) break;
        std::ifstream in(said_path);
        std::string commit_said;
        std::getline(in, commit_said);
        if (commit_said.empty()) continue;  // nothing saved: nothing to say
        ++saved_cases;
        for (const char call : calls) {
            std::string said;
            std::getline(in, said);
            if (call == 'R') {
                EXPECT_EQ(said, kRollbackAfterSavedCommit + commit_said) << "a Rollback";
            } else if (call == 'C') {
                EXPECT_EQ(said, kCommitAfterSavedCommit + commit_said) << "a final Commit";
            }
        }
    }
    EXPECT_GT(saved_cases, 0);
}


// The table stays whole whether the stop waits for the restructure or
// refuses it, and the stop ends.
TEST_F(EngineStopReview, ARestructureOnAnotherThreadDuringTheStopLeavesTheTableWhole) {
    std::string left;
    RestructureDuringTheStop(left);
}

// A restructure refused by the stop ("changed nothing") leaves no work table
// behind in the session's private folder.
TEST_F(EngineStopReview, ARestructureRefusedByTheStopLeavesNoWorkTable) {
    std::string left;
    RestructureDuringTheStop(left);
    EXPECT_EQ(left, "") << "files left in the private folder";
}

}  // namespace
}  // namespace kelpar::testing
