#include "platform/fault_injection.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/durable_files.h"
#include "platform/os_file.h"
#include "support/temp_dir.h"

namespace kelpar::os {
namespace {

using fault::Call;
using fault::TFaultPlan;
using fault::TScopedFault;

class FaultInjectionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(file_.Create(dir_ / "f.dat"), OsError::None); }
    std::string Contents() {
        std::string text(static_cast<size_t>(file_.Size()), '\0');
        file_.ReadAt(0, text.data(), static_cast<int64_t>(text.size()));
        return text;
    }
    // Runs writes in a forked child with plan armed, through a file of its
    // own (one it inherited takes no write); the child's wait status, with
    // file_ open again (shared).
    int InKilledChild(const TFaultPlan& plan, const std::function<void(OsFile&)>& writes) {
        file_.Close();
        const pid_t child = ::fork();
        if (child == 0) {
            OsFile own;
            if (own.Open(dir_ / "f.dat", FileAccess::ReadWrite, FileSharing::Shared) != OsError::None) ::_exit(1);
            fault::Arm(plan);
            writes(own);
            ::_exit(0);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(file_.Open(dir_ / "f.dat", FileAccess::ReadWrite, FileSharing::Shared), OsError::None);
        return status;
    }
    testing::TempDir dir_;
    OsFile file_;
};

// Only the N-th call of the armed kind fails, with the chosen error and
// nothing of it written; the calls around it and other kinds go through.
TEST_F(FaultInjectionTest, FailsTheNthCallOfItsKindOnly) {
    TScopedFault fault(TFaultPlan{Call::Write, 2, ENOSPC});
    EXPECT_EQ(file_.Flush(), OsError::None);  // another kind: not counted as a write
    EXPECT_EQ(file_.WriteAt(0, "ab", 2), 2);
    EXPECT_FALSE(fault.Fired());
    EXPECT_EQ(file_.WriteAt(2, "cd", 2), -1);
    EXPECT_EQ(file_.LastError(), ErrorFromErrno(ENOSPC));
    EXPECT_TRUE(fault.Fired());
    EXPECT_EQ(file_.WriteAt(2, "ef", 2), 2);  // transient: the next one succeeds
    EXPECT_EQ(Contents(), "abef");
    EXPECT_EQ(fault::CallCount(Call::Write), 3);
    EXPECT_EQ(fault::CallCount(Call::Sync), 1);
}

// A short write leaves the first half of its bytes in the file; a sticky
// fault fails every later call as well; syncs and size changes fail alike.
TEST_F(FaultInjectionTest, CutsWritesShortAndFailsSyncsAndTruncates) {
    {
        TScopedFault fault(TFaultPlan{Call::Write, 1, EIO, true, true});
        EXPECT_EQ(file_.WriteAt(0, "abcdef", 6), -1);
        EXPECT_EQ(file_.WriteAt(3, "x", 1), -1);  // sticky: a single byte cannot be halved
    }
    EXPECT_EQ(Contents(), "abc");
    {
        TScopedFault fault(TFaultPlan{Call::Sync, 1, EIO});
        EXPECT_NE(file_.Flush(), OsError::None);
        EXPECT_EQ(file_.Flush(), OsError::None);
    }
    {
        TScopedFault fault(TFaultPlan{Call::Sync, 1, EIO});
        EXPECT_NE(SyncFile(file_.Path()), OsError::None);
    }
    {
        TScopedFault fault(TFaultPlan{Call::Truncate, 1, EIO});
        EXPECT_NE(file_.SetSize(1), OsError::None);
        EXPECT_EQ(file_.Size(), 3);
    }
    // Disarmed: nothing fails, nothing is counted.
    EXPECT_EQ(file_.WriteAt(3, "d", 1), 1);
    EXPECT_EQ(fault::CallCount(Call::Write), 0);
    EXPECT_EQ(Contents(), "abcd");
}

// A killing fault ends the process at the N-th call, before that call
// writes anything: what the calls before it wrote stays. The child writes
// through a file of its own (one it inherited takes no write).
TEST_F(FaultInjectionTest, KillsTheProcessAtTheNthCall) {
    TFaultPlan plan{Call::Write, 2, 0};
    plan.Kill = true;
    const int status = InKilledChild(plan, [](OsFile& own) {
        own.WriteAt(0, "ab", 2);
        own.WriteAt(2, "cd", 2);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(Contents(), "ab");
}

// A torn kill lets the write go up to the chosen file page boundary inside it,
// then ends the process; a write that crosses no such boundary dies before it
// writes anything, as a plain kill.
TEST_F(FaultInjectionTest, ATornKillStopsTheWriteAtAPageBoundary) {
    constexpr int64_t kPage = kWritePageSize;
    struct Case {
        int64_t offset;
        int64_t count;
        int tear;
        int64_t written;  // bytes of the write that reach the file
    };
    const Case cases[] = {
        {kPage - 10, 30, 1, 10},                 // the first boundary, 10 bytes in
        {kPage - 10, 2 * kPage, 2, 10 + kPage},  // the second one
        {kPage - 10, 30, 2, 0},                  // crosses one boundary only: nothing goes
        {kPage, 100, 1, 0},                      // starts on a boundary, crosses none
        {0, kPage + 1, 1, kPage},                // from the file's start
    };
    for (const Case& c : cases) {
        ASSERT_EQ(file_.Open(dir_ / "f.dat", FileAccess::ReadWrite, FileSharing::Shared), OsError::None);
        ASSERT_EQ(file_.SetSize(0), OsError::None);
        const std::string old(static_cast<size_t>(c.offset + c.count), 'o');
        ASSERT_EQ(file_.WriteAt(0, old.data(), static_cast<int64_t>(old.size())), static_cast<int64_t>(old.size()));
        TFaultPlan plan{Call::Write, 1, 0};
        plan.Kill = true;
        plan.Tear = c.tear;
        const int status = InKilledChild(plan, [&c](OsFile& own) {
            const std::string fresh(static_cast<size_t>(c.count), 'n');
            own.WriteAt(c.offset, fresh.data(), c.count);
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << c.offset << "+" << c.count;
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        std::string expected = old;
        expected.replace(static_cast<size_t>(c.offset), static_cast<size_t>(c.written),
                         static_cast<size_t>(c.written), 'n');
        EXPECT_EQ(Contents(), expected) << c.offset << "+" << c.count << " torn at boundary " << c.tear;
    }
}

// A plan that names a file counts only the writes to that file, and a torn
// one only those crossing as many page boundaries as it tears at, so it
// always tears; its report says what it tore. A plan that names no file
// keeps counting every write (the second write crosses nothing: the kill
// comes before it). The child writes the same five writes each time.
TEST_F(FaultInjectionTest, ATornKillOfANamedFileTearsTheNthWriteThatCrossesEnoughBoundaries) {
    constexpr int64_t kPage = kWritePageSize;
    struct Write {
        const char* file;
        int64_t offset;
        int64_t count;
    };
    const Write writes[] = {
        {"t.IDX", kPage - 10, 30},            // crosses one boundary
        {"t.DAT", 0, 100},                    // none
        {"t.DAT", kPage - 10, 30},            // one
        {"t.DAT", 2 * kPage - 5, kPage + 10}, // two
        {"t.DAT", 5 * kPage - 1, 2},          // one
    };
    struct Case {
        const char* file;  // the plan's, "" none
        int64_t nth;
        int tear;
        int torn;        // the write torn (1-based); 0 none, the child ends; -k killed before write k
        int64_t torn_at; // where the torn write stops in its file
    };
    const Case cases[] = {
        {".DAT", 1, 1, 3, kPage},      // the index write and the small data write do not count
        {".DAT", 2, 1, 4, 2 * kPage},
        {".DAT", 3, 1, 5, 5 * kPage},
        {".DAT", 1, 2, 4, 3 * kPage},  // the first data write that crosses two
        {".IDX", 1, 1, 1, kPage},
        {".DAT", 4, 1, 0, 0},          // never reached: the child ends
        {".DAT", 2, 2, 0, 0},          // one write crosses two boundaries only
        {"", 2, 1, -2, 0},             // no file named: the second write, which crosses none
    };
    const std::string report = dir_ / "tears.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("file '") + c.file + "', write " + std::to_string(c.nth) + ", boundary " +
                     std::to_string(c.tear));
        for (const char* name : {"t.IDX", "t.DAT"}) {
            OsFile f;
            ASSERT_EQ(f.Create(dir_ / name), OsError::None);
        }
        std::remove(report.c_str());
        TFaultPlan plan{Call::Write, c.nth, 0};
        plan.Kill = true;
        plan.Tear = c.tear;
        plan.File = c.file;
        plan.TearReport = report;
        file_.Close();
        const pid_t child = ::fork();
        if (child == 0) {
            OsFile idx, dat;
            if (idx.Open(dir_ / "t.IDX", FileAccess::ReadWrite, FileSharing::Shared) != OsError::None ||
                dat.Open(dir_ / "t.DAT", FileAccess::ReadWrite, FileSharing::Shared) != OsError::None) {
                ::_exit(1);
            }
            fault::Arm(plan);
            for (const Write& w : writes) {
                const std::string fresh(static_cast<size_t>(w.count), 'n');
                (std::string(w.file) == "t.IDX" ? idx : dat).WriteAt(w.offset, fresh.data(), w.count);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (c.torn == 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        }
        // Every write before the torn one whole, the torn one up to where it stops.
        std::map<std::string, std::string> expected = {{"t.IDX", ""}, {"t.DAT", ""}};
        const int last = c.torn == 0 ? 5 : c.torn > 0 ? c.torn : -c.torn - 1;
        for (int k = 1; k <= last; ++k) {
            const Write& w = writes[k - 1];
            std::string& bytes = expected[w.file];
            const int64_t end = k == c.torn ? c.torn_at : w.offset + w.count;
            if (static_cast<int64_t>(bytes.size()) < end) bytes.resize(static_cast<size_t>(end), '\0');
            bytes.replace(static_cast<size_t>(w.offset), static_cast<size_t>(end - w.offset),
                          static_cast<size_t>(end - w.offset), 'n');
        }
        for (const auto& [name, bytes] : expected) {
            std::ifstream in(dir_ / name, std::ios::binary);
            const std::string got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            EXPECT_EQ(got, bytes) << name;
        }
        std::ifstream in(report);
        std::string line;
        if (c.torn > 0) {
            const Write& w = writes[c.torn - 1];
            ASSERT_TRUE(std::getline(in, line));
            EXPECT_EQ(line, std::to_string(w.offset) + " " + std::to_string(w.count) + " " + std::to_string(c.torn_at) +
                                " " + (dir_ / w.file));
        }
        EXPECT_FALSE(std::getline(in, line)) << "reported: " << line;
    }
}

}  // namespace
}  // namespace kelpar::os
