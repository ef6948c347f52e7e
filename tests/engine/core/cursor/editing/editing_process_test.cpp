// Editing between real processes on one folder: a record lock held by
// another process, the return to the record after its change, and a stress
// run of four processes appending, modifying and deleting under record
// locks, after which every record written and not deleted is there exactly
// once with its last value and the three files pass the whole check.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "editing_fixture.h"
#include "platform/manual_services.h"
#include "support/child_process.h"

namespace kelpar::testing {
namespace {

class EditingProcessTest : public EditingFixture {};

TEST_F(EditingProcessTest, ALockHeldByAnotherProcessAndItsChangeSeenAfterwards) {
    MakeStock();
    TDataCursor& c = Open();
    {
        std::vector<uint8_t> image = Image(c, {"A", "before", 1});
        c.AppendRecord(image.data(), true);
    }
    const std::string folder = dir_.path();
    ChildProcess child([&](Channel& channel) {
        FreshEngine();
        TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
        TDataCursor other(*directory);
        other.SetTableName("stock");
        other.OpenCursor();
        if (!GoTo(other, "A")) return 1;
        std::vector<uint8_t> image(other.RecordSize());
        if (other.GetCurRecord(image.data(), false) != 0 || other.GetCurRecord(image.data(), true) != 0) return 2;
        channel.Send('L');
        if (channel.Receive() != 'G') return 3;
        Put(other, image, {"A", "after", 2});
        other.ModifyRecord(image.data(), true, true);
        image = Image(other, {"B", "new", 3});
        other.AppendRecord(image.data(), true);
        channel.Send('M');
        if (channel.Receive() != 'E') return 4;
        // B renamed, for the reader's cache miss.
        if (other.GetCurRecord(image.data(), false) != 0 || other.GetCurRecord(image.data(), true) != 0) return 5;
        Put(other, image, {"B", "renamed", 3});
        other.ModifyRecord(image.data(), true, true);
        channel.Send('N');
        return channel.Receive() == 'F' ? 0 : 6;
    });
    ASSERT_EQ(child.Receive(), 'L');
    ASSERT_TRUE(GoTo(c, "A"));
    {
        // The retries run on a clock that moves only when they sleep.
        os::ManualServices services;
        os::ScopedServices scope(services);
        session_->SetLockRetryCount(3);
        EXPECT_EQ(CodeOf([&] { c.LockRecord(0); }), KELPAR_RECLOCKFAILED);
        EXPECT_GE(services.SleepCalls, 3u);
    }
    EXPECT_FALSE(c.Table()->IsRecordMarked(1));
    child.Send('G');
    ASSERT_EQ(child.Receive(), 'M');
    // The lock finds the table changed: the cursor is back on its record,
    // read again.
    c.LockRecord(0);
    EXPECT_EQ(c.PhysicalRecordNo(), 1);
    EXPECT_EQ(Row(c, c.GetRecordImage()), (StockRow{"A", "after", 2}));
    c.WriteUnlockRecord(0);
    std::vector<uint8_t> image(c.RecordSize());
    ASSERT_EQ(c.GetNextRecord(image.data()), 0);
    EXPECT_EQ(Row(c, image.data()), (StockRow{"B", "new", 3}));
    child.Send('E');
    ASSERT_EQ(child.Receive(), 'N');
    // A read that misses the cache takes the change-check lock, finds the
    // table changed, rebuilds the view, and gives the lock back at its end.
    c.DiscardTableBuffers();
    ASSERT_EQ(c.GetCurRecord(image.data(), false), 0);
    EXPECT_EQ(Row(c, image.data()), (StockRow{"B", "renamed", 3}));
    EXPECT_FALSE(c.Table()->ReadLockB());
    child.Send('F');
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(TableFilesSound(*c.Table()));
}

// Each process changes only records of its own codes, so that its model of
// them is exact, and looks at the others' records under their locks; the
// record locks, the indexes, the deleted chain, the free pages and the
// write lock are what the processes share.
TEST_F(EditingProcessTest, FourProcessesEditOneTableUnderRecordLocks) {
    MakeStock();
    const std::string folder = dir_.path();
    constexpr int kProcesses = 4;
    constexpr int kMinSteps = 80;
    constexpr int kMaxSteps = 600;
    const auto run_for = std::chrono::milliseconds(2000);
    auto worker = [&](int p) {
        return [&, p] {
            FreshEngine();
            // One attempt per record lock: a refused lock is the test's to retry.
            GetCurrentSession()->SetLockRetryCount(0);
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
            TDataCursor c(*directory);
            c.SetTableName("stock");
            c.OpenCursor();
            std::mt19937 rng(static_cast<unsigned>(100 + p));
            // A locking read of one of this process's records; another
            // process may hold its lock for a moment.
            auto lock_own = [&](std::vector<uint8_t>& image) {
                const auto since = std::chrono::steady_clock::now();
                while (true) {
                    if (c.GetCurRecord(image.data(), false) != 0) return false;
                    try {
                        return c.GetCurRecord(image.data(), true) == 0;
                    } catch (const EKELPAREngineError& e) {
                        if (e.ErrorCode != KELPAR_RECLOCKFAILED ||
                            std::chrono::steady_clock::now() - since > std::chrono::seconds(30)) {
                            throw;
                        }
                    }
                }
            };
            std::map<std::string, StockRow> mine;
            int next = 0;
            const auto start = std::chrono::steady_clock::now();
            // At least kMinSteps whatever the machine's speed, so that a slow
            // or crowded run still leaves enough records behind to check.
            for (int step = 0;
                 step < kMaxSteps && (step < kMinSteps || std::chrono::steady_clock::now() - start < run_for); ++step) {
                const int action = static_cast<int>(rng() % 12);
                if (action >= 10) {
                    // A look at any record under its lock (another
                    // process's, mostly): refused or changed meanwhile is
                    // fine, nothing is written.
                    c.SelectIndex(0);
                    const int32_t count = c.GetRecordCount();
                    if (count == 0) continue;
                    c.GoToSequenceNo(1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(count)));
                    std::vector<uint8_t> image(c.RecordSize());
                    if (c.GetCurRecord(image.data(), false) != 0) continue;
                    try {
                        if (c.GetCurRecord(image.data(), true) == 0) c.WriteUnlockRecord(0);
                    } catch (const EKELPAREngineError& e) {
                        if (e.ErrorCode != KELPAR_RECLOCKFAILED && e.ErrorCode != KELPAR_KEYORRECDELETED) throw;
                    }
                    continue;
                }
                if (action < 5 || mine.empty()) {
                    StockRow row{"P" + std::to_string(p) + "-" + std::to_string(next++),
                                 std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 5)),
                                 static_cast<int32_t>(rng() % 9)};
                    std::vector<uint8_t> image = Image(c, row);
                    c.AppendRecord(image.data(), rng() % 2 == 0);
                    mine[row.code] = row;
                    continue;
                }
                auto it = mine.begin();
                std::advance(it, static_cast<long>(rng() % mine.size()));
                if (!GoTo(c, it->first)) return 10;
                std::vector<uint8_t> image(c.RecordSize());
                if (!lock_own(image)) return 12;
                if (Row(c, image.data()) != it->second) return 13;
                if (action < 8) {
                    it->second.name = std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 5));
                    it->second.qty = static_cast<int32_t>(rng() % 9);
                    Put(c, image, it->second);
                    c.ModifyRecord(image.data(), true, rng() % 2 == 0);
                } else {
                    c.DeleteRecord(image.data(), rng() % 2 == 0);
                    mine.erase(it);
                }
            }
            c.CloseCursor(true);
            std::ofstream out(folder + "/model" + std::to_string(p) + ".txt");
            for (const auto& [code, row] : mine) out << code << ' ' << row.name << ' ' << row.qty << '\n';
            return out.good() ? 0 : 14;
        };
    };
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int p = 0; p < kProcesses; ++p) {
        auto body = worker(p);
        children.push_back(std::make_unique<ChildProcess>([body, p](Channel&) {
            try {
                const int code = body();
                if (code != 0) std::fprintf(stderr, "process %d ended with %d\n", p, code);
                return code;
            } catch (const EKELPAREngineError& e) {
                std::fprintf(stderr, "process %d: engine error %u: %s\n", p, e.ErrorCode, e.ErrorText.c_str());
            } catch (const std::exception& e) {
                std::fprintf(stderr, "process %d: %s\n", p, e.what());
            }
            return 99;
        }));
    }
    for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(children[static_cast<size_t>(p)]->Wait(), 0) << "process " << p;

    std::map<std::string, StockRow> expected;
    for (int p = 0; p < kProcesses; ++p) {
        std::ifstream in(folder + "/model" + std::to_string(p) + ".txt");
        StockRow row;
        while (in >> row.code >> row.name >> row.qty) expected[row.code] = row;
    }
    std::map<std::string, StockRow> found;
    for (const auto& [id, row] : ReadAll()) EXPECT_TRUE(found.emplace(row.code, row).second) << row.code;
    EXPECT_EQ(found, expected);
    EXPECT_GT(expected.size(), 20u);
    EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
}

}  // namespace
}  // namespace kelpar::testing
