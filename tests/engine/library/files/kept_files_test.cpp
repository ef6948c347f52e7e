// A disk file closed for the last time stays open in this process without
// locks until it is opened again. Another process must see it as closed,
// and the next opening must see whatever that process did in between.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <functional>
#include <string>

#include "engine/library/base/errorcodes.h"
#include "platform/manual_services.h"
#include "platform/os_file.h"
#include "support/child_process.h"
#include "support/registry_fixture.h"

namespace kelpar {
namespace {

using testing::ChildProcess;
using testing::Channel;
using testing::ErrorOf;
using testing::MakeHandler;

class KeptFiles : public testing::RegistryFixture {
protected:
    std::string Table() const { return dir_ / "T.DAT"; }

    // Opens and closes the file: afterwards this process keeps it.
    std::string ReadAndClose() { return ContentsOf(Table(), false); }

    // Runs change in a real child process (which starts with a registry of
    // its own) and waits for it.
    static int InChild(const std::function<void()>& change) {
        ChildProcess child([&](Channel&) {
            FinalizeFileList();
            InitializeFileList();
            change();
            return 0;
        });
        return child.Wait();
    }

    // Whether any open file of another process holds a lock on the file
    // (anywhere, the sharing bytes above 2^32 included), asked from a child.
    bool LockedElsewhere() {
        const std::string path = Table();
        ChildProcess child([&](Channel&) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return 2;
            struct flock probe {};
            probe.l_type = F_WRLCK;
            probe.l_whence = SEEK_SET;
            probe.l_start = 0;
            probe.l_len = 0;
            if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return 3;
            return probe.l_type == F_UNLCK ? 0 : 1;
        });
        const int code = child.Wait();
        EXPECT_TRUE(code == 0 || code == 1) << code;
        return code == 1;
    }

    // Open descriptors of this process that lead to the file.
    int DescriptorsOf(const std::string& path) {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ignored;
            if (std::filesystem::read_symlink(entry.path(), ignored).string() == path) ++count;
        }
        return count;
    }
};

TEST_F(KeptFiles, AKeptFileHoldsNoLockAndIsTakenUpAgain) {
    MakeFile(Table(), false, "old");
    {
        auto open = MakeHandler(Table(), false);
        open->Open();
        EXPECT_TRUE(LockedElsewhere());  // the probe sees an opener's locks
    }
    EXPECT_EQ(DescriptorsOf(Table()), 1);  // kept...
    EXPECT_FALSE(LockedElsewhere());       // ...without any lock
    EXPECT_EQ(ReadAndClose(), "old");
    EXPECT_EQ(DescriptorsOf(Table()), 1);  // the same one taken up again
    EXPECT_EQ(list().Count(), 0u);
}

TEST_F(KeptFiles, AtMostSixteenClosedFilesAreKept) {
    for (int i = 0; i < 20; ++i) {
        const std::string name = dir_ / ("F" + std::to_string(i));
        MakeFile(name, false, "x");
        EXPECT_EQ(ContentsOf(name, false), "x");
    }
    int kept = 0;
    for (int i = 0; i < 20; ++i) kept += DescriptorsOf(dir_ / ("F" + std::to_string(i)));
    EXPECT_EQ(kept, static_cast<int>(kKeptFiles));
    EXPECT_EQ(DescriptorsOf(dir_ / "F0"), 0);  // the oldest went first
    EXPECT_EQ(DescriptorsOf(dir_ / "F19"), 1);
}

// Whatever another process does between two openings, the second sees it.
TEST_F(KeptFiles, TheNextOpeningSeesWhatAnotherProcessDid) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
        std::string expected;  // the contents, or empty for a refused opening
        uint16_t error;
        bool read_only;
    };
    const auto create = [](const std::string& path, const std::string& text) {
        auto handler = MakeHandler(path, false);
        handler->CreateFile();
        testing::WriteAll(*handler, text);
        handler->Close();
    };
    const Case cases[] = {
        {"emptied and written in place", [&](const std::string& p) { create(p, "new"); }, "new", 0, false},
        {"deleted and made again",
         [&](const std::string& p) {
             MakeHandler(p, false)->DeleteFile();
             create(p, "again");
         },
         "again", 0, false},
        {"renamed away and another renamed in",
         [&](const std::string& p) {
             MakeHandler(p, false)->RenameFile(p + ".old");
             create(p + ".new", "renamed");
             MakeHandler(p + ".new", false)->RenameFile(p);
         },
         "renamed", 0, false},
        {"deleted", [&](const std::string& p) { MakeHandler(p, false)->DeleteFile(); }, "", KELPAR_OSENOENT, false},
        {"replaced by a folder",
         [&](const std::string& p) {
             MakeHandler(p, false)->DeleteFile();
             std::filesystem::create_directory(p);
         },
         "", KELPAR_OSENOENT, false},
        {"made read-only", [&](const std::string& p) { ::chmod(p.c_str(), 0444); }, "old", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Table());
        std::filesystem::remove_all(Table() + ".old");
        MakeFile(Table(), false, "old");
        ASSERT_EQ(ReadAndClose(), "old");
        const std::string path = Table();
        ASSERT_EQ(InChild([&] { c.change(path); }), 0);
        auto handler = MakeHandler(Table(), false);
        const auto error = ErrorOf([&] { handler->Open(); });
        EXPECT_EQ(error.code, c.error);
        if (error.code == 0) {
            EXPECT_EQ(testing::ReadAll(*handler), c.expected);
            EXPECT_EQ(handler->ReadOnly, c.read_only);
        }
        handler.reset();
        EXPECT_EQ(list().Count(), 0u);
        ::chmod(Table().c_str(), 0644);
    }
}

// An exclusive opener elsewhere gets the kept file, and keeps this process
// out until it closes.
TEST_F(KeptFiles, AnotherProcessOpensAKeptFileExclusively) {
    MakeFile(Table(), false, "old");
    ASSERT_EQ(ReadAndClose(), "old");
    const std::string path = Table();
    ChildProcess child([&](Channel& channel) {
        FinalizeFileList();
        InitializeFileList();
        auto exclusive = MakeHandler(path, false, true);
        if (ErrorOf([&] { exclusive->Open(); }).code != 0) return 1;
        channel.Send('x');
        channel.Receive();
        return 0;
    });
    ASSERT_EQ(child.Receive(), 'x');
    auto handler = MakeHandler(Table(), false);
    EXPECT_EQ(ErrorOf([&] { handler->Open(); }).code, KELPAR_OSEACCES);
    child.Send('d');
    EXPECT_EQ(child.Wait(), 0);
    handler->Open();
    EXPECT_EQ(testing::ReadAll(*handler), "old");
}

// A kept file is found again by the name it was opened under only while
// that name still leads to it: a relative name follows the current folder.
TEST_F(KeptFiles, ARelativeNameLeadsWhereItLeadsNow) {
    const std::filesystem::path home = std::filesystem::current_path();
    std::filesystem::create_directory(dir_ / "a");
    std::filesystem::create_directory(dir_ / "b");
    MakeFile(dir_ / "a/T.DAT", false, "in a");
    MakeFile(dir_ / "b/T.DAT", false, "in b");
    std::filesystem::current_path(dir_ / "a");
    EXPECT_EQ(ContentsOf("T.DAT", false), "in a");
    std::filesystem::current_path(dir_ / "b");
    EXPECT_EQ(ContentsOf("T.DAT", false), "in b");
    std::filesystem::current_path(dir_ / "a");
    EXPECT_EQ(ContentsOf("T.DAT", false), "in a");
    std::filesystem::current_path(home);
}

// This process's own create, rename and delete of a kept name close it.
TEST_F(KeptFiles, OwnChangesOfTheNameDropTheKeptFile) {
    MakeFile(Table(), false, "old");
    ASSERT_EQ(ReadAndClose(), "old");
    MakeHandler(Table(), false)->RenameFile(Table() + ".old");
    EXPECT_EQ(DescriptorsOf(Table() + ".old"), 0);
    EXPECT_EQ(ErrorOf([&] { MakeHandler(Table(), false)->Open(); }).code, KELPAR_OSENOENT);
    MakeFile(Table(), false, "new");
    ASSERT_EQ(ReadAndClose(), "new");
    MakeHandler(Table(), false)->DeleteFile();
    EXPECT_EQ(DescriptorsOf(Table()), 0);
}

constexpr uint32_t kKeptMilliseconds =
    static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kKeptSeconds).count());

// The kept files' time measured by the services' clock. The services stay
// installed until the registry (and with it its timer) is gone.
class KeptFilesOnTheClock : public KeptFiles {
protected:
    void SetUp() override {
        clock_.Now = 1000;
        KeptFiles::SetUp();
    }
    // Waits (really, briefly) until the file has no descriptor left; false
    // after a few seconds.
    bool LetGoWithin(const std::string& path, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (DescriptorsOf(path) != 0) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    os::ManualServices clock_;
    os::ScopedServices scoped_{clock_};
};

TEST_F(KeptFilesOnTheClock, AnyLaterCallLetsGoOfAFileWhoseTimeIsUp) {
    MakeFile(Table(), false, "old");
    ASSERT_EQ(ReadAndClose(), "old");
    ASSERT_EQ(DescriptorsOf(Table()), 1);
    clock_.Now += kKeptMilliseconds - 1;
    EXPECT_FALSE(list().FileExists(dir_ / "other", false));
    EXPECT_EQ(DescriptorsOf(Table()), 1);  // not yet
    clock_.Now += 1;
    EXPECT_FALSE(list().FileExists(dir_ / "other", false));
    EXPECT_EQ(DescriptorsOf(Table()), 0);
}

// A process that makes no further call does not keep the file (nor, were
// it deleted elsewhere, its disk space): the registry's timer lets it go. A
// forked child, whose registry copy names a timer that is not there, starts
// one of its own.
TEST_F(KeptFilesOnTheClock, AnIdleProcessLetsGoOfAFileWhoseTimeIsUp) {
    MakeFile(Table(), false, "old");
    MakeFile(dir_ / "U.DAT", false, "other");
    const auto idle = [&](const std::string& path) {
        if (ContentsOf(path, false).empty()) return 1;
        if (DescriptorsOf(path) != 1) return 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (DescriptorsOf(path) != 1) return 3;  // not before its time
        clock_.Now += kKeptMilliseconds;
        return LetGoWithin(path, std::chrono::seconds(5)) ? 0 : 4;
    };
    EXPECT_EQ(idle(Table()), 0);
    const std::string other = dir_ / "U.DAT";
    ChildProcess child([&](Channel&) { return idle(other); });
    EXPECT_EQ(child.Wait(), 0);
}

// An open or a create that finds no descriptor free closes the kept files
// and tries once more.
TEST_F(KeptFiles, AnOpenShortOfDescriptorsClosesTheKeptFilesFirst) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> open;  // the contents, or an error
    };
    const Case cases[] = {
        {"open", [](const std::string& path) {
             auto handler = MakeHandler(path, false);
             const uint16_t code = ErrorOf([&] { handler->Open(); }).code;
             return code != 0 ? "error " + std::to_string(code) : testing::ReadAll(*handler);
         }},
        {"create", [](const std::string& path) {
             auto handler = MakeHandler(path + ".NEW", false);
             const uint16_t code = ErrorOf([&] {
                                       handler->CreateFile();
                                       testing::WriteAll(*handler, "made");
                                   }).code;
             return code != 0 ? "error " + std::to_string(code) : testing::ReadAll(*handler);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeFile(Table(), false, "made");
        const std::string path = Table();
        const std::string folder = dir_.path();
        ChildProcess child([&](Channel&) {
            FinalizeFileList();
            InitializeFileList();
            for (int i = 0; i < 4; ++i) {
                const std::string name = folder + "/K" + std::to_string(i);
                MakeFile(name, false, "k");
                if (ContentsOf(name, false) != "k") return 1;
            }
            // Every descriptor number taken, the kept files' among them.
            const rlimit limit{64, 64};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
            while (::dup(0) >= 0) {
            }
            if (errno != EMFILE) return 3;
            return c.open(path) == "made" ? 0 : 4;
        });
        EXPECT_EQ(child.Wait(), 0);
    }
}

}  // namespace
}  // namespace kelpar
