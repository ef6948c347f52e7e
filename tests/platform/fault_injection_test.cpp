#include "platform/fault_injection.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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
    file_.Close();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        OsFile own;
        if (own.Open(dir_ / "f.dat", FileAccess::ReadWrite, FileSharing::Shared) != OsError::None) ::_exit(1);
        TFaultPlan plan{Call::Write, 2, 0};
        plan.Kill = true;
        fault::Arm(plan);
        own.WriteAt(0, "ab", 2);
        own.WriteAt(2, "cd", 2);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    ASSERT_EQ(file_.Open(dir_ / "f.dat", FileAccess::ReadWrite, FileSharing::Shared), OsError::None);
    EXPECT_EQ(Contents(), "ab");
}

}  // namespace
}  // namespace kelpar::os
