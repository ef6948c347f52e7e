#include "platform/fault_injection.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>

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

}  // namespace
}  // namespace kelpar::os
