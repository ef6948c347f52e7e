// StopEngine while other threads, each with a session of its own, append,
// commit, read and wait for a record lock: the stop waits for every call in
// progress to leave before it rolls back, writes and closes their tables,
// and every call after it is refused with KELPAR_NOTINITIALIZED. A fresh
// process then finds every acknowledged row and nothing else (no row of a
// transaction whose Commit did not return), each table opens exclusively,
// and its three files agree.
//
// A transaction the stop rolled back is not committed or rolled back later
// as if it were still there: Commit and Rollback on its directory say what
// the stop did.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../cursor/editing/editing_fixture.h"
#include "engine/core/session/data_session.h"
#include "support/child_process.h"
#include "support/ci_mode.h"

namespace kelpar::testing {
namespace {

enum class Work { ExclusiveAppends, SharedAppends, Transactions, Reads, LockWaits };
constexpr Work kWorks[] = {Work::ExclusiveAppends, Work::SharedAppends, Work::Transactions, Work::Reads,
                           Work::LockWaits};
constexpr int kFilled = 20;
constexpr int kTransactionRows = 5;

// A worker's exit: 0 refused as the stop says, else what went wrong.
enum WorkerEnd : int { kEndedByStop = 0, kOtherError = 1, kNotAnEngineError = 2, kWrongRead = 3, kNoEnd = 4 };

class EngineStopThreads : public EditingFixture {
protected:
    void SetUp() override {
        EditingFixture::SetUp();
        ASSERT_EQ(::mkdir(Cases().c_str(), 0700), 0);
    }
    std::string Cases() const { return dir_ / "cases"; }

    static std::string TableOf(int run, size_t worker) {
        return "r" + std::to_string(run) + "w" + std::to_string(worker);
    }

    static void AppendRow(TDataCursor& c, const std::string& code) {
        std::vector<uint8_t> image = Image(c, {code, "x", 1});
        c.AppendRecord(image.data(), false);
    }

    // One thread's life: a session, its table and cursor, the work until a
    // call fails, then its cursor closed and its session freed. The rows
    // whose call returned go to acked.
    static int Worker(Work work, const std::string& folder, const std::string& name, std::atomic<int>& ready,
                      const std::atomic<bool>& go, std::vector<std::string>& acked) {
        TDataSession* session = nullptr;
        CreateSession(session);
        session->SetLockRetryCount(3);
        session->SetLockWaitTime(20);
        TDataDirectory* directory = session->OpenDataDirectory("Cases", folder);
        if (directory->CreateTable(name, false, false, StockDefinition(false)) != 0 ||
            directory->CloseTable(directory->FindTable(name, false), true) != 0) {
            ready.fetch_add(1);
            return kOtherError;
        }
        TDataCursor c(*directory);
        c.SetTableName(name);
        c.SetExclusive(work == Work::ExclusiveAppends);
        c.OpenCursor();
        // The lock another session of this thread holds, for LockWaits.
        TDataSession* holder_session = nullptr;
        TDataDirectory* holder_directory = nullptr;
        std::unique_ptr<TDataCursor> holder;
        if (work == Work::Reads || work == Work::LockWaits) {
            for (int i = 0; i < kFilled; ++i) AppendRow(c, "F" + std::to_string(i));
            for (int i = 0; i < kFilled; ++i) acked.push_back("F" + std::to_string(i));
        }
        if (work == Work::LockWaits) {
            CreateSession(holder_session);
            holder_directory = holder_session->OpenDataDirectory("Holder", folder);
            holder = std::make_unique<TDataCursor>(*holder_directory);
            holder->SetTableName(name);
            holder->OpenCursor();
            if (!GoTo(*holder, "F0")) return kOtherError;
            holder->LockRecord(0);
        }
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        int end = kNoEnd;
        std::vector<uint8_t> image(c.RecordSize());
        for (int n = 0; end == kNoEnd; ++n) {
            try {
                switch (work) {
                    case Work::ExclusiveAppends:
                    case Work::SharedAppends: {
                        const std::string code = "A" + std::to_string(n);
                        AppendRow(c, code);
                        acked.push_back(code);
                        break;
                    }
                    case Work::Transactions: {
                        directory->StartTransaction();
                        std::vector<std::string> codes;
                        for (int i = 0; i < kTransactionRows; ++i) {
                            codes.push_back("T" + std::to_string(n) + "." + std::to_string(i));
                            AppendRow(c, codes.back());
                        }
                        directory->Commit(true, false);
                        acked.insert(acked.end(), codes.begin(), codes.end());
                        break;
                    }
                    case Work::Reads: {
                        int rows = 0;
                        c.SetToBegin();
                        while (c.GetNextRecord(image.data()) == 0) ++rows;
                        if (rows != kFilled) end = kWrongRead;
                        break;
                    }
                    case Work::LockWaits: {
                        if (!GoTo(c, "F0")) {
                            end = kWrongRead;
                            break;
                        }
                        try {
                            c.LockRecord(0);
                            end = kOtherError;  // the holder's lock was given away
                        } catch (const EKELPAREngineError& e) {
                            if (e.ErrorCode != KELPAR_RECLOCKFAILED) throw;
                        }
                        break;
                    }
                }
            } catch (const EKELPAREngineError& e) {
                end = e.ErrorCode == KELPAR_NOTINITIALIZED ? kEndedByStop : kOtherError;
            } catch (...) {
                end = kNotAnEngineError;
            }
        }
        // Closing and freeing after the stop write nothing and succeed.
        try {
            c.CloseCursor(false);
            if (holder != nullptr) holder->CloseCursor(false);
            session->CloseDataDirectory(directory);
            if (holder_session != nullptr) {
                holder_session->CloseDataDirectory(holder_directory);
                FreeSession(holder_session);
            }
            FreeSession(session);
        } catch (...) {
            return kOtherError;
        }
        return end;
    }
};

// The threads work for a moment before the stop, each run another moment;
// the run's process reports each worker's end, and a fresh process reads
// every table back.
TEST_F(EngineStopThreads, TheStopWaitsForOtherThreadsCallsAndNothingAcknowledgedIsLostOrUncommittedStands) {
    const int runs = InCI() ? 4 : 24;
    std::mt19937 random(20261216);
    for (int run = 0; run < runs; ++run) {
        const int delay_ms = static_cast<int>(random() % 40);
        SCOPED_TRACE("run " + std::to_string(run) + ", stopped after " + std::to_string(delay_ms) + " ms");
        const std::string folder = Cases();
        std::fflush(nullptr);
        ChildProcess child([&](Channel& channel) {
            FreshEngine();
            std::atomic<int> ready{0};
            std::atomic<bool> go{false};
            std::vector<std::vector<std::string>> acked(std::size(kWorks));
            std::vector<int> ends(std::size(kWorks), kNoEnd);
            std::vector<std::thread> threads;
            for (size_t k = 0; k < std::size(kWorks); ++k) {
                threads.emplace_back([&, k] {
                    try {
                        ends[k] = Worker(kWorks[k], folder, TableOf(run, k), ready, go, acked[k]);
                    } catch (...) {
                        ends[k] = kNotAnEngineError;
                    }
                });
            }
            while (ready.load() < static_cast<int>(std::size(kWorks))) std::this_thread::yield();
            go.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            StopEngine();
            for (std::thread& thread : threads) thread.join();
            for (size_t k = 0; k < std::size(kWorks); ++k) {
                std::ofstream out(folder + "/" + TableOf(run, k) + ".acked");
                for (const std::string& code : acked[k]) out << code << "\n";
            }
            for (const int end : ends) channel.Send(static_cast<char>('0' + end));
            return 0;
        });
        std::vector<int> ends;
        for (size_t k = 0; k < std::size(kWorks); ++k) ends.push_back(child.Receive() - '0');
        ASSERT_EQ(child.Wait(), 0) << "the process with the threads did not end well";
        for (size_t k = 0; k < std::size(kWorks); ++k) EXPECT_EQ(ends[k], kEndedByStop) << "worker " << k;

        // A fresh process: every acknowledged row and nothing else; the
        // table opens exclusively.
        std::fflush(nullptr);
        ChildProcess reader([&](Channel& channel) {
            FreshEngine();
            directory_ = GetCurrentSession()->OpenDataDirectory("Look", folder);
            for (size_t k = 0; k < std::size(kWorks); ++k) {
                const std::string name = TableOf(run, k);
                std::set<std::string> expected;
                std::ifstream in(folder + "/" + name + ".acked");
                for (std::string code; std::getline(in, code);) expected.insert(code);
                char said = 'y';
                try {
                    std::set<std::string> found;
                    for (const auto& [id, row] : ReadAll(name)) found.insert(row.code);
                    if (found != expected) said = 'r';
                    TDataCursor exclusive(*directory_);
                    exclusive.SetTableName(name);
                    exclusive.SetExclusive(true);
                    exclusive.OpenCursor();
                    exclusive.CloseCursor(false);
                } catch (...) {
                    said = 'f';
                }
                channel.Send(said);
            }
            return 0;
        });
        for (size_t k = 0; k < std::size(kWorks); ++k) {
            EXPECT_EQ(reader.Receive(), 'y') << "worker " << k << " ('r': rows other than acknowledged)";
        }
        EXPECT_EQ(reader.Wait(), 0);
        for (size_t k = 0; k < std::size(kWorks); ++k) {
            EXPECT_TRUE(TableFilesSound(folder + "/", TableOf(run, k))) << TableOf(run, k);
        }
        if (::testing::Test::HasFailure()) break;
    }
}

// A transaction open at the stop is rolled back by it; Commit and Rollback
// on its directory afterwards, in either order, say so, and its rows are gone
// while the rows committed before it stay.
TEST_F(EngineStopThreads, CommitAndRollbackAfterTheStopRolledTheTransactionBackSaySo) {
    for (const bool commit_first : {true, false}) {
        SCOPED_TRACE(commit_first ? "Commit, then Rollback" : "Rollback, then Commit");
        const std::string name = commit_first ? "cr" : "rc";
        const std::string folder = Cases();
        std::fflush(nullptr);
        EXPECT_EQ(RunInChild([&] {
                      FreshEngine();
                      TDataSession* session = nullptr;
                      CreateSession(session);
                      TDataDirectory* directory = session->OpenDataDirectory("Cases", folder);
                      if (directory->CreateTable(name, false, false, StockDefinition(false)) != 0 ||
                          directory->CloseTable(directory->FindTable(name, false), true) != 0) {
                          return 80;
                      }
                      TDataCursor c(*directory);
                      c.SetTableName(name);
                      c.OpenCursor();
                      AppendRow(c, "kept");
                      directory->StartTransaction();
                      for (int i = 0; i < kTransactionRows; ++i) AppendRow(c, "gone" + std::to_string(i));
                      StopEngine();
                      int said = 0;
                      for (int step = 0; step < 2; ++step) {
                          const bool commit = (step == 0) == commit_first;
                          try {
                              if (commit) {
                                  directory->Commit(true, false);
                              } else {
                                  directory->Rollback();
                              }
                          } catch (const EKELPAREngineError& e) {
                              if (e.ErrorCode == KELPAR_NOTINITIALIZED && e.ErrorText == kRolledBackAtStop) ++said;
                          }
                      }
                      c.CloseCursor(false);
                      session->CloseDataDirectory(directory);
                      FreeSession(session);
                      return said == 2 ? 0 : 70 + said;
                  }),
                  0);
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

}  // namespace
}  // namespace kelpar::testing
