// A forked child works on a copy of its parent's file registry, whose open
// files are the parent's: closing them, unlocking through them or freeing
// the registry in the child leaves every lock, sharing mode and file of the
// parent as it was. A third process with open files of its own looks.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/os_file.h"
#include "support/child_process.h"
#include "support/registry_fixture.h"

namespace kelpar {
namespace {

using testing::MakeHandler;
using testing::RunInChild;

constexpr int64_t kHeldAt = 10;
constexpr int64_t kHeldLength = 10;
const std::string kText = "parent's bytes";

class InheritedFiles : public testing::RegistryFixture {
protected:
    std::string Shared() const { return dir_ / "T.DAT"; }
    std::string Temporary() const { return dir_ / "T.TMP"; }

    // What a third process finds, as a bit set: 1 the parent's range of
    // the shared file is free, 2 the shared file opens exclusively, 4 the
    // temporary file is gone or opens, 8 the shared file's bytes changed.
    int LookFromOutside() {
        const std::string shared = Shared();
        const std::string temporary = Temporary();
        return testing::RunInChild([&] {
            int found = 0;
            os::OsFile own;
            if (own.Open(shared, os::FileAccess::ReadWrite, os::FileSharing::Shared) != os::OsError::None) return 64;
            if (own.LockRange(kHeldAt, 1)) found |= 1;
            std::string text(64, '\0');
            text.resize(static_cast<size_t>(own.ReadAt(0, text.data(), 64)));
            if (text != kText) found |= 8;
            own.Close();
            os::OsFile exclusive;
            if (exclusive.Open(shared, os::FileAccess::ReadWrite, os::FileSharing::Exclusive) == os::OsError::None)
                found |= 2;
            os::OsFile temp;
            if (temp.Open(temporary, os::FileAccess::ReadWrite, os::FileSharing::Shared) != os::OsError::SharingViolation)
                found |= 4;
            return found;
        });
    }
};

TEST_F(InheritedFiles, AChildLeavesItsParentsFilesAsTheyAre) {
    MakeFile(Shared(), false, kText);
    auto shared = MakeHandler(Shared(), false);
    shared->Open();
    ASSERT_TRUE(shared->LockRange(true, kHeldAt, kHeldLength));
    auto temporary = MakeHandler(Temporary(), false, true, true);
    temporary->CreateFile();
    struct Case {
        const char* name;
        // In the child; 0 when every step answered as it should.
        std::function<int()> act;
    };
    const Case cases[] = {
        {"closes the shared file", [&] {
             shared->Close();
             return 0;
         }},
        {"unlocks the parent's range", [&] { return shared->LockRange(false, kHeldAt, kHeldLength) ? 0 : 1; }},
        {"opens the name again and closes both", [&] {
             auto again = MakeHandler(Shared(), false);
             again->Open();
             again->Close();
             shared->Close();
             return 0;
         }},
        {"takes a lock through it", [&] {
             if (shared->LockRange(true, kHeldAt + kHeldLength, 1)) return 1;
             return 0;
         }},
        {"closes the temporary file", [&] {
             temporary->Close();
             return 0;
         }},
        {"frees the registry with everything open", [&] {
             FinalizeFileList();
             return 0;
         }},
        {"frees the registry after closing", [&] {
             shared->Close();
             temporary->Close();
             FinalizeFileList();
             return 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RunInChild(c.act), 0);
        EXPECT_EQ(LookFromOutside(), 0);
    }
    // The parent's own closes still give everything back.
    shared->Close();
    temporary->Close();
    EXPECT_EQ(LookFromOutside(), 1 | 2 | 4);
}

}  // namespace
}  // namespace kelpar
