// The hold on a table's name tried from outside: two names whose bytes
// collide only wait for each other (a thread that holds one takes the
// other at once, crossing holds of two threads end), every spelling of a
// name (symlinked folder, relative, "..", case) is one byte, a forked child that
// lets go of what it inherited leaves its parent's hold in place, a lock
// path that another user made into something else is not silently
// ignored, and a hold kept past the longest wait is refused with 11013 and
// a text naming the table.
#include "engine/files/names/table_name_lock.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "engine/library/base/errors.h"
#include "platform/file_names.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/temp_dir.h"

namespace kelpar::testing {
namespace {

bool Exists(const std::string& path) { return std::filesystem::exists(path); }
void Touch(const std::string& path) { std::fclose(std::fopen(path.c_str(), "w")); }

// Two names whose bytes are one (found by a search over the lock's hash,
// FNV-1a of the folder and the upper-case base name modulo 2^40); the
// lock needs no files, only names.
TEST(TableNameLockReview, CollidingNamesOnlyWait) {
    TempDir dir;
    const std::string t = "/kelpar-name-review/mlyxxxut.DAT", u = "/kelpar-name-review/ktdsvaee.DAT";
    ASSERT_EQ(TTableNameLock::NameByte(t), TTableNameLock::NameByte(u));
    // One thread: a rename t -> u, and a create of u inside a hold of t.
    {
        TTableNameLock both({t, u});
        TTableNameLock inner({u});
    }
    // Two threads crossing (t then u, u then t), many times: both end.
    std::atomic<int> done{0};
    auto cross = [&](const std::string& first, const std::string& second) {
        for (int i = 0; i < 200; ++i) {
            TTableNameLock a({first});
            TTableNameLock b({second});
        }
        ++done;
    };
    std::thread one(cross, t, u), two(cross, u, t);
    one.join();
    two.join();
    EXPECT_EQ(done.load(), 2);
    // A process holding t keeps a process that wants u waiting, then lets it.
    const std::string marker = dir.path() + "/taken";
    std::optional<TTableNameLock> held;
    held.emplace(std::vector<std::string>{t});
    ChildProcess other([&](Channel& channel) {
        channel.Send('s');
        TTableNameLock lock({u});
        Touch(marker);
        return 0;
    });
    ASSERT_EQ(other.Receive(), 's');
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(Exists(marker));
    held.reset();
    EXPECT_EQ(other.Wait(), 0);
}

// One table named through a symlinked folder, a relative path, ".." or
// another case of its base name is one byte, whether its files exist yet
// or not (a rename's target, a create's new name).
TEST(TableNameLockReview, EverySpellingOfOneNameIsOneByte) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() + "/real");
    std::filesystem::create_directory_symlink(dir.path() + "/real", dir.path() + "/link");
    const std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(dir.path());
    for (const bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "files there" : "no files yet");
        if (exists) Touch(dir.path() + "/real/u.DAT");
        const int64_t byte = TTableNameLock::NameByte(dir.path() + "/real/u.DAT");
        for (const std::string& spelling : {dir.path() + "/link/u.DAT", dir.path() + "/real/../real/U.dat",
                                            std::string("real/u.DAT"), std::string("link/u.DAT"),
                                            std::string("./link/../real/u.DAT")}) {
            EXPECT_EQ(TTableNameLock::NameByte(spelling), byte) << spelling;
        }
    }
    std::filesystem::current_path(cwd);
}

// A child made by fork that ends the holds it inherited (its copy of the
// parent's objects) must not let go of the parent's: a third process still
// waits while the parent holds the name.
TEST(TableNameLockReview, ForkedChildEndingItsCopyKeepsTheParentsHold) {
    TempDir dir;
    const std::string name = dir.path() + "/books.DAT";
    const std::string marker = dir.path() + "/taken";
    std::optional<TTableNameLock> held;
    held.emplace(std::vector<std::string>{name});
    ChildProcess child([&](Channel&) {
        held.reset();
        return 0;
    });
    ASSERT_EQ(child.Wait(), 0);
    ChildProcess other([&](Channel& channel) {
        channel.Send('s');
        TTableNameLock lock({name});
        Touch(marker);
        return 0;
    });
    ASSERT_EQ(other.Receive(), 's');
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(Exists(marker)) << "another process took the name while this one held it";
    held.reset();
    EXPECT_EQ(other.Wait(), 0);
}

// Runs body in a process of its own with a /tmp of its own (a private
// mount), where body's processes see one another's lock files; body's
// code, or 50 and more where no private /tmp can be had.
int InPrivateTmp(const std::function<int()>& body) {
    ChildProcess sandbox([&](Channel&) {
        if (::unshare(CLONE_NEWNS) != 0) return 50;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 51;
        if (::mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) != 0) return 52;
        return body();
    });
    return sandbox.Wait();
}

// What another user may leave at the lock file's fixed path. In a /tmp of
// the test's own (a private mount), two processes hold one name in turn:
// the second must wait (or be refused), never take the name at once.
TEST(TableNameLockReview, ALockPathMadeIntoAFolderStillSerialises) {
    TempDir dir;
    const std::string name = dir.path() + "/books.DAT";
    // In the sandbox's own /tmp, seen by both of its processes.
    const std::string marker = "/tmp/taken";
    const int code = InPrivateTmp([&] {
        // Planted by another user before any process of the engine ran.
        if (::mkdir("/tmp/kelpar-table-names.lock", 0755) != 0) return 53;
        ChildProcess holder([&](Channel& channel) {
            TTableNameLock lock({name});
            channel.Send('h');
            channel.Receive();
            return 0;
        });
        if (holder.Receive() != 'h') return 54;
        ChildProcess other([&](Channel& channel) {
            try {
                TTableNameLock lock({name});
                Touch(marker);
            } catch (const EKELPAREngineError&) {
                // A refusal is an answer too.
            }
            channel.Send('d');
            return 0;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const bool taken = Exists(marker);
        holder.Send('g');
        holder.Wait();
        other.Wait();
        return taken ? 1 : 0;
    });
    if (code >= 50) GTEST_SKIP() << "no private /tmp here (" << code << ")";
    EXPECT_EQ(code, 0) << "a second process took the name while the first held it";
}

// Where neither the machine's nor the user's lock file can be used (each a
// folder, a FIFO, ...), the hold is refused with a text naming them, never
// taken unserialised.
TEST(TableNameLockReview, NoUsableLockFileIsRefusedWithATextNamingIt) {
    TempDir dir;
    const std::string name = dir.path() + "/books.DAT";
    const std::string mine = "/tmp/kelpar-table-names.lock." + std::to_string(::getuid());
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFOs" : "folders");
        const int code = InPrivateTmp([&] {
            for (const std::string& path : {std::string("/tmp/kelpar-table-names.lock"), mine}) {
                if ((fifo ? ::mkfifo(path.c_str(), 0666) : ::mkdir(path.c_str(), 0755)) != 0) return 53;
            }
            try {
                TTableNameLock lock({name});
                return 1;
            } catch (const EKELPAREngineError& e) {
                return e.ErrorText.find(mine) == std::string::npos ? 2 : 0;
            }
        });
        if (code >= 50) GTEST_SKIP() << "no private /tmp here (" << code << ")";
        EXPECT_EQ(code, 0) << (code == 1 ? "held with no lock file" : "the text does not name the lock file");
    }
}

// Held past the longest wait by another process: refused with 11013 and a
// text that names the table, after about the longest wait (about 25 s: not
// in CI).
TEST(TableNameLockReview, HeldTooLongIsRefusedWithATextNamingTheTable) {
    if (InCI()) GTEST_SKIP() << "waits the longest lock wait";
    TempDir dir;
    const std::string name = dir.path() + "/books.DAT";
    ChildProcess holder([&](Channel& channel) {
        TTableNameLock lock({name});
        channel.Send('h');
        channel.Receive();
        return 0;
    });
    ASSERT_EQ(holder.Receive(), 'h');
    const auto start = std::chrono::steady_clock::now();
    int code = 0;
    std::string text;
    try {
        TTableNameLock lock({name});
    } catch (const EKELPAREngineError& e) {
        code = e.ErrorCode;
        text = e.ErrorText;
    }
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    holder.Send('g');
    holder.Wait();
    EXPECT_EQ(code, 11013);
    EXPECT_NE(text.find("books"), std::string::npos) << text;
    EXPECT_GT(waited, 20.0);
    EXPECT_LT(waited, 40.0);
    std::cout << "[refused after " << waited << " s] " << text << "\n";
}

}  // namespace
}  // namespace kelpar::testing
