// Open files that a forked child inherits stay its parent's: whatever the
// child does with them, writing included, the parent keeps its locks, its
// sharing mode, its bytes and its file. Each case forks after the parent opened the file and
// locked a range; the child acts on the inherited file and ends; then a
// third process, with an open file of its own, looks at what the parent
// holds.
#include "platform/os_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelpar::os {
namespace {

using testing::ChildProcess;
using testing::Channel;
using testing::MakeChild;
using testing::RunInChild;
using testing::TempDir;

constexpr int64_t kHeldAt = 10;
constexpr int64_t kHeldLength = 10;
constexpr int64_t kFreeAt = 40;
const std::string kText = "0123456789abcdefghijklmnopqrstuvwxyz";

class InheritedFile : public ::testing::Test {
protected:
    void SetUp() override {
        testing::WriteText(Path(), kText);
        ASSERT_EQ(parent_.Open(Path(), FileAccess::ReadWrite, FileSharing::Shared), OsError::None);
        ASSERT_TRUE(parent_.LockRange(kHeldAt, kHeldLength));
    }
    std::string Path() const { return dir_ / "T.DAT"; }

    // What a third process finds, as a bit set: 1 the parent's range is
    // free, 2 the file opens exclusively, 4 it does not open at all (gone,
    // or held exclusively), 8 its bytes
    // changed, 16 a byte the parent never locked is held.
    int LookFromOutside() {
        const std::string path = Path();
        return RunInChild([&] {
            int found = 0;
            OsFile own;
            if (own.Open(path, FileAccess::ReadWrite, FileSharing::Shared) != OsError::None) return 4;
            if (own.LockRange(kHeldAt + 3, 1)) found |= 1;
            if (!own.LockRange(kFreeAt, 1)) found |= 16;
            std::string text(kText.size() + 8, '\0');
            text.resize(static_cast<size_t>(own.ReadAt(0, text.data(), static_cast<int64_t>(text.size()))));
            if (text != kText) found |= 8;
            own.Close();
            OsFile exclusive;
            if (exclusive.Open(path, FileAccess::ReadWrite, FileSharing::Exclusive) == OsError::None) found |= 2;
            return found;
        });
    }

    TempDir dir_;
    OsFile parent_;
};

TEST_F(InheritedFile, NothingAChildDoesWithItChangesWhatTheParentHolds) {
    struct Case {
        const char* name;
        // Acts on the inherited file; 0 when every call answered as it should.
        std::function<int(OsFile&)> act;
    };
    const Case cases[] = {
        {"unlocks the parent's range", [](OsFile& f) { return f.UnlockRange(kHeldAt, kHeldLength) ? 0 : 1; }},
        {"unlocks part of it", [](OsFile& f) { return f.UnlockRange(kHeldAt + 2, 3) ? 0 : 1; }},
        {"releases every lock", [](OsFile& f) { return f.ReleaseAll() || f.IsOpen() ? 1 : 0; }},
        {"closes it", [](OsFile& f) {
             f.Close();
             return 0;
         }},
        {"closes it for removal", [](OsFile& f) {
             f.Close(true);
             return 0;
         }},
        {"lets the object go", [](OsFile& f) {
             OsFile taken(std::move(f));
             return 0;
         }},
        {"opens another file on the object", [](OsFile& f) {
             return f.Open("/dev/null", FileAccess::ReadOnly, FileSharing::Shared) == OsError::AccessDenied ? 0 : 1;
         }},
        {"locks and unlocks a free byte", [](OsFile& f) {
             if (f.LockRange(kFreeAt, 1)) return 1;  // would be the parent's lock
             return f.UnlockRange(kFreeAt, 1) ? 0 : 2;
         }},
        {"asks for the file exclusively", [](OsFile& f) { return f.TryMakeExclusive() ? 1 : 0; }},
        // Refused, reads still served.
        {"writes over the parent's bytes and past them", [](OsFile& f) {
             const char bytes[] = "XYZ";
             if (f.WriteAt(0, bytes, 3) != -1 || f.WriteAt(kFreeAt, bytes, 3) != -1) return 1;
             if (f.LastError() != OsError::AccessDenied) return 2;
             char first = 0;
             return f.ReadAt(0, &first, 1) == 1 && first == kText[0] ? 0 : 3;
         }},
        {"cuts and extends the file", [](OsFile& f) {
             if (f.SetSize(3) != OsError::AccessDenied || f.SetSize(1000) != OsError::AccessDenied) return 1;
             return f.Size() == static_cast<int64_t>(kText.size()) ? 0 : 2;
         }},
        {"syncs it", [](OsFile& f) { return f.Flush() == OsError::AccessDenied ? 0 : 1; }},
        {"hands it to a grandchild made by _Fork that unlocks and removes it", [](OsFile& f) {
             const pid_t pid = ::_Fork();
             if (pid == 0) {
                 f.UnlockRange(kHeldAt, kHeldLength);
                 f.Close(true);
                 ::_exit(0);
             }
             int status = 0;
             return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
         }},
    };
    // _Fork and the bare system call run no fork handler: the child must
    // still know the file is not its own.
    for (const MakeChild how : {MakeChild::Fork, MakeChild::UnhandledFork, MakeChild::ForkSystemCall}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(testing::NameOf(how)) + ": " + c.name);
            EXPECT_EQ(RunInChild([&] { return c.act(parent_); }, how), 0);
            EXPECT_EQ(LookFromOutside(), 0);
            EXPECT_EQ(testing::ReadText(Path()), kText);
        }
    }
    // The parent's own unlock and close still give everything back.
    ASSERT_TRUE(parent_.UnlockRange(kHeldAt, kHeldLength));
    parent_.Close();
    EXPECT_EQ(LookFromOutside(), 1 | 2);
}

// The parent's close gives its locks back although a child still holds the
// inherited descriptor of the same open file.
TEST_F(InheritedFile, TheParentsCloseReleasesWhatAChildStillHoldsOpen) {
    parent_.Close();
    ASSERT_EQ(parent_.Open(Path(), FileAccess::ReadWrite, FileSharing::Exclusive), OsError::None);
    ASSERT_TRUE(parent_.LockRange(kHeldAt, kHeldLength));
    ChildProcess child([&](Channel& channel) {
        channel.Send('r');
        channel.Receive();  // holds the inherited descriptor until told
        return parent_.IsOpen() ? 0 : 1;
    });
    ASSERT_EQ(child.Receive(), 'r');
    EXPECT_EQ(LookFromOutside(), 4);  // refused: opened exclusively
    parent_.Close();
    EXPECT_EQ(LookFromOutside(), 1 | 2);
    child.Send('d');
    EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace kelpar::os
