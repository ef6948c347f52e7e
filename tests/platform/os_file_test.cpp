/*
 * Tests OsFile against real files in a per-test temporary directory: reads and writes at 64-bit
 * offsets, resizing, which opens are refused, byte-range locks, the sharing table between openers,
 * and removal on close. Lock and sharing tests put the second party either in a forked
 * ChildProcess or in a second OsFile of the same process. Parent and child step through each
 * scenario by passing single bytes over the child's channel, and each child's exit code names the
 * step that failed. Several tests rely on a lock going away when its holder closes the file, exits
 * or is killed.
 */
#include "platform/os_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/file_system.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace kelpar::os {
namespace {

using testing::ChildProcess;
using testing::Channel;
using testing::RunInChild;
using testing::TempDir;

class OsFileTest : public ::testing::Test {
protected:
    // Writes text to a file named inside dir_ and returns its full path, so every file a test
    // makes lies in that test's own directory.
    std::string MakeFile(const std::string& name, const std::string& text) {
        const std::string path = dir_ / name;
        testing::WriteText(path, text);
        return path;
    }
    // Each test gets its own TempDir, so file names such as "lock.dat" can repeat across tests.
    TempDir dir_;
};

TEST_F(OsFileTest, ReadsAndWritesAtSixtyFourBitOffsets) {
    OsFile file;
    ASSERT_EQ(file.Create(dir_ / "big.dat"), OsError::None);
    const int64_t far = INT64_C(5000000000);  // beyond 32 bits; the file stays sparse
    ASSERT_EQ(file.WriteAt(far, "xyz", 3), 3);
    EXPECT_EQ(file.Size(), far + 3);
    char buffer[8] = {};
    EXPECT_EQ(file.ReadAt(far + 1, buffer, 8), 2);  // short at the end
    EXPECT_EQ(std::string(buffer, 2), "yz");
    EXPECT_EQ(file.ReadAt(100, buffer, 4), 4);
    // Bytes before the far write were never written, yet they still read as zeros.
    EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0'));
    // Reading past the end returns 0, not an error; only the negative offset gives -1.
    EXPECT_EQ(file.ReadAt(far + 10, buffer, 4), 0);
    EXPECT_EQ(file.ReadAt(-1, buffer, 4), -1);
}

TEST_F(OsFileTest, SetSizeCutsAndExtendsWithZeros) {
    OsFile file;
    ASSERT_EQ(file.Create(dir_ / "t.dat"), OsError::None);
    ASSERT_EQ(file.WriteAt(0, "abcdef", 6), 6);
    ASSERT_EQ(file.SetSize(2), OsError::None);
    // Cutting to 2 bytes and growing back to 6 must not bring "cdef" back: the regrown bytes read
    // as zeros.
    ASSERT_EQ(file.SetSize(6), OsError::None);
    char buffer[6];
    ASSERT_EQ(file.ReadAt(0, buffer, 6), 6);
    EXPECT_EQ(std::memcmp(buffer, "ab\0\0\0\0", 6), 0);
    EXPECT_EQ(file.Flush(), OsError::None);
}

TEST_F(OsFileTest, CreateEmptiesAnExistingFile) {
    const std::string path = MakeFile("old.dat", "old contents");
    OsFile file;
    ASSERT_EQ(file.Create(path), OsError::None);
    // Create truncates an existing file: the 12 bytes of "old contents" are gone.
    EXPECT_EQ(file.Size(), 0);
}

TEST_F(OsFileTest, OpenRefusesWhatIsNoOrdinaryFile) {
    OsFile file;
    EXPECT_EQ(file.Open(dir_ / "missing.dat", FileAccess::ReadWrite, FileSharing::Shared),
              OsError::NotFound);
    // A missing folder on the way to the file also gives NotFound.
    EXPECT_EQ(file.Open(dir_ / "no/such/folder.dat", FileAccess::ReadWrite, FileSharing::Shared),
              OsError::NotFound);
    // A directory is refused with AccessDenied, even when opened only for reading.
    EXPECT_EQ(file.Open(dir_.path(), FileAccess::ReadOnly, FileSharing::Shared), OsError::AccessDenied);
    // A FIFO would block an ordinary open until a writer comes.
    ASSERT_EQ(::mkfifo((dir_ / "pipe.dat").c_str(), 0666), 0);
    EXPECT_EQ(file.Open(dir_ / "pipe.dat", FileAccess::ReadOnly, FileSharing::Shared), OsError::AccessDenied);
    // None of the refused opens leaves the file open.
    EXPECT_FALSE(file.IsOpen());
}

TEST_F(OsFileTest, ReadOnlyFileOpensOnlyForReadingAndStillLocks) {
    const std::string path = MakeFile("ro.dat", "data");
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    OsFile file;
    // Mode 0444 clears every write bit, so both a read-write open and Create are refused.
    EXPECT_EQ(file.Open(path, FileAccess::ReadWrite, FileSharing::Shared), OsError::AccessDenied);
    EXPECT_EQ(file.Create(path), OsError::AccessDenied);
    ASSERT_EQ(file.Open(path, FileAccess::ReadOnly, FileSharing::Shared), OsError::None);
    EXPECT_FALSE(file.CanWrite());
    EXPECT_EQ(file.WriteAt(0, "x", 1), -1);
    // Locking does not need write access: a read-only open can still lock and unlock a range.
    EXPECT_TRUE(file.LockRange(10, 10));
    EXPECT_TRUE(file.UnlockRange(10, 10));
}

TEST_F(OsFileTest, LockRangesStayBelowTheSharingBytes) {
    OsFile file;
    ASSERT_EQ(file.Create(dir_ / "l.dat"), OsError::None);
    EXPECT_TRUE(file.LockRange(INT64_C(0xFFFFFFFF), 1));            // the data file's write byte
    // The range starts at 0xFFFDFFFF and holds 65536 bytes, so the last byte it locks is
    // 0xFFFEFFFE.
    EXPECT_TRUE(file.LockRange(INT64_C(0xFFFEFFFF) - 0x10000, 0x10000));
    EXPECT_FALSE(file.LockRange(INT64_C(0xFFFFFFFF), 2));           // would reach 2^32
    // kReservedLockOffset is refused as a start, even for a single byte.
    EXPECT_FALSE(file.LockRange(kReservedLockOffset, 1));
    EXPECT_FALSE(file.LockRange(10, 0));
    EXPECT_FALSE(file.LockRange(-1, 5));
    // LastError reports the most recent refusal, the negative start.
    EXPECT_EQ(file.LastError(), OsError::InvalidArgument);
}

// A lock held by one process refuses an overlapping lock of another; it goes
// when the holder closes the file.
TEST_F(OsFileTest, ByteRangeLockRefusesAnotherProcessUntilClosed) {
    const std::string path = MakeFile("lock.dat", "x");
    // The child is forked before the parent opens: an inherited descriptor
    // would share the parent's open file, and its locks, with the child.
    ChildProcess child([&](Channel& channel) {
        channel.Receive();  // the parent holds 10..19
        OsFile file;
        // Each return code names the step that failed; child.Wait() passes that code back to the
        // parent.
        if (file.Open(path, FileAccess::ReadWrite, FileSharing::Shared) != OsError::None) return 1;
        if (file.LockRange(15, 10)) return 2;  // overlaps 10..19
        if (file.LastError() != OsError::SharingViolation) return 3;
        if (!file.LockRange(20, 10)) return 4;  // beside it
        channel.Send('r');
        channel.Receive();  // the parent has closed its file
        // Once the parent has closed its file, 15..19 is free again; the child's own lock on
        // 20..29 does not block it.
        if (!file.LockRange(15, 5)) return 5;
        return 0;
    });
    OsFile holder;
    ASSERT_EQ(holder.Open(path, FileAccess::ReadWrite, FileSharing::Shared), OsError::None);
    ASSERT_TRUE(holder.LockRange(10, 10));
    child.Send('l');
    ASSERT_EQ(child.Receive(), 'r');
    EXPECT_FALSE(holder.LockRange(25, 1));  // the child's range refuses the parent too
    // Closing must release the parent's 10..19 lock; the child checks this only after it receives
    // 'c'.
    holder.Close();
    child.Send('c');
    // Exit code 0 means every step in the child passed.
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(OsFileTest, ByteRangeLockGoesWithTheProcessThatHeldIt) {
    const std::string path = MakeFile("lock.dat", "x");
    // Runs once with the child exiting normally and once with it killed by SIGKILL; the lock must
    // go in both cases.
    for (const bool killed : {false, true}) {
        ChildProcess child([&](Channel& channel) {
            OsFile file;
            if (file.Open(path, FileAccess::ReadWrite, FileSharing::Shared) != OsError::None) return 1;
            if (!file.LockRange(INT64_C(0xFFFFFFFF), 1)) return 2;
            channel.Send('l');
            channel.Receive();
            return 0;  // exits holding the lock
        });
        // Waiting for 'l' makes sure the child's lock is held before the parent tries the same
        // byte.
        ASSERT_EQ(child.Receive(), 'l');
        OsFile file;
        ASSERT_EQ(file.Open(path, FileAccess::ReadWrite, FileSharing::Shared), OsError::None);
        EXPECT_FALSE(file.LockRange(INT64_C(0xFFFFFFFF), 1));
        if (killed) {
            child.Kill();
        } else {
            child.Send('x');
            EXPECT_EQ(child.Wait(), 0);
        }
        // Kill and Wait both reap the child, so by now its process has ended and its lock must be
        // gone.
        EXPECT_TRUE(file.LockRange(INT64_C(0xFFFFFFFF), 1)) << (killed ? "killed" : "exited");
    }
}

// Two opens in one process are two open files: their locks exclude each other.
TEST_F(OsFileTest, TwoOpenFilesOfOneProcessExcludeEachOther) {
    const std::string path = MakeFile("lock.dat", "x");
    OsFile a, b;
    ASSERT_EQ(a.Open(path, FileAccess::ReadWrite, FileSharing::Shared), OsError::None);
    ASSERT_EQ(b.Open(path, FileAccess::ReadWrite, FileSharing::Shared), OsError::None);
    ASSERT_TRUE(a.LockRange(100, 1));
    EXPECT_FALSE(b.LockRange(100, 1));
    // 90..109 covers byte 100, which a still holds, so it is refused; 101 lies just beside 100 and
    // is accepted.
    EXPECT_FALSE(b.LockRange(90, 20));
    EXPECT_TRUE(b.LockRange(101, 1));
    ASSERT_TRUE(a.UnlockRange(100, 1));
    // Unlocking the exact range that a took frees it for b.
    EXPECT_TRUE(b.LockRange(100, 1));
}

// What another opener holds, and what a second one asks for.
enum class Held { SharedRW, ExclusiveRW, SharedRO, ExclusiveRO };
enum class Request { OpenSharedRW, OpenExclusiveRW, OpenSharedRO, OpenExclusiveRO, Create, Delete, Rename };

// One row of the sharing table: what an opener holds, what a second party asks for, and the error
// expected.
struct SharingCase {
    Held held;
    Request request;
    OsError expected;
};

// Builds the trace text by indexing the name arrays with the enum values, so the arrays must stay
// in the enums' declaration order.
std::string Describe(const SharingCase& c) {
    static const char* held[] = {"shared read-write", "exclusive read-write", "shared read-only",
                                 "exclusive read-only"};
    static const char* request[] = {"open shared RW", "open exclusive RW", "open shared RO",
                                    "open exclusive RO", "create", "delete", "rename"};
    return std::string(held[static_cast<int>(c.held)]) + " held, " + request[static_cast<int>(c.request)];
}

// Opens file as held says and leaves it open; the hold lasts as long as the caller keeps file
// alive.
OsError Hold(const std::string& path, Held held, OsFile& file) {
    switch (held) {
        case Held::SharedRW: return file.Open(path, FileAccess::ReadWrite, FileSharing::Shared);
        case Held::ExclusiveRW: return file.Open(path, FileAccess::ReadWrite, FileSharing::Exclusive);
        case Held::SharedRO: return file.Open(path, FileAccess::ReadOnly, FileSharing::Shared);
        case Held::ExclusiveRO: return file.Open(path, FileAccess::ReadOnly, FileSharing::Exclusive);
    }
    return OsError::Other;
}

// Makes one request against path. The local OsFile closes when Ask returns, so a successful open
// does not outlast the call. other is used only as the rename target.
OsError Ask(const std::string& path, const std::string& other, Request request) {
    OsFile file;
    switch (request) {
        case Request::OpenSharedRW: return file.Open(path, FileAccess::ReadWrite, FileSharing::Shared);
        case Request::OpenExclusiveRW: return file.Open(path, FileAccess::ReadWrite, FileSharing::Exclusive);
        case Request::OpenSharedRO: return file.Open(path, FileAccess::ReadOnly, FileSharing::Shared);
        case Request::OpenExclusiveRO: return file.Open(path, FileAccess::ReadOnly, FileSharing::Exclusive);
        case Request::Create: return file.Create(path);
        case Request::Delete: return DeleteFile(path);
        case Request::Rename: return RenameFile(path, other);
    }
    return OsError::Other;
}

// Builds 28 rows, 4 holds by 7 requests. A request succeeds only when both the hold and the
// request are shared opens. Any exclusive side, and any create, delete or rename while the file is
// held, expects SharingViolation.
std::vector<SharingCase> SharingCases() {
    std::vector<SharingCase> cases;
    for (Held held : {Held::SharedRW, Held::ExclusiveRW, Held::SharedRO, Held::ExclusiveRO}) {
        const bool shared = held == Held::SharedRW || held == Held::SharedRO;
        for (Request request : {Request::OpenSharedRW, Request::OpenExclusiveRW, Request::OpenSharedRO,
                                Request::OpenExclusiveRO, Request::Create, Request::Delete, Request::Rename}) {
            const bool shared_open = request == Request::OpenSharedRW || request == Request::OpenSharedRO;
            cases.push_back({held, request, shared && shared_open ? OsError::None : OsError::SharingViolation});
        }
    }
    return cases;
}

class SharingTest : public OsFileTest, public ::testing::WithParamInterface<bool> {};

// The same table between two processes and between two open files of one
// process; a refused create, delete or rename leaves the data as it was.
TEST_P(SharingTest, HeldAgainstRequested) {
    // false keeps the holder in this process; true puts it in a forked child.
    const bool across_processes = GetParam();
    const std::string path = MakeFile("T.DAT", "table data");
    const std::string other = dir_ / "U.DAT";
    for (const SharingCase& c : SharingCases()) {
        SCOPED_TRACE(Describe(c));
        OsError got;
        if (across_processes) {
            // The child holds the file until it receives 'd', so the request is made while the
            // hold stands.
            ChildProcess child([&](Channel& channel) {
                OsFile file;
                if (Hold(path, c.held, file) != OsError::None) return 1;
                channel.Send('h');
                channel.Receive();
                return 0;
            });
            // If the child's hold fails, it exits with 1; Receive then returns 0 and this
            // assertion stops the row.
            ASSERT_EQ(child.Receive(), 'h');
            got = Ask(path, other, c.request);
            // Ask has already returned, so the requester's file is closed before the child lets
            // go.
            child.Send('d');
            EXPECT_EQ(child.Wait(), 0);
        } else {
            OsFile file;
            // file stays open until the end of this iteration, which covers the whole request.
            ASSERT_EQ(Hold(path, c.held, file), OsError::None);
            got = Ask(path, other, c.request);
        }
        EXPECT_EQ(got, c.expected) << OsErrorName(got);
        EXPECT_EQ(testing::ReadText(path), "table data");
        // All 28 rows reuse one path, so a row that emptied, removed or moved the file would also
        // spoil every row after it.
        EXPECT_FALSE(testing::PathExists(other));
    }
}

// The last argument names the two instances OneProcess and TwoProcesses in test output.
INSTANTIATE_TEST_SUITE_P(Openers, SharingTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TwoProcesses" : "OneProcess"; });

TEST_F(OsFileTest, NothingHeldAllowsEveryRequest) {
    for (Request request : {Request::OpenSharedRW, Request::OpenExclusiveRW, Request::OpenSharedRO,
                            Request::OpenExclusiveRO, Request::Create}) {
        // The file is written anew each round because Create empties it; Ask's own file is closed
        // before the next MakeFile.
        const std::string path = MakeFile("free.dat", "x");
        EXPECT_EQ(Ask(path, "", request), OsError::None);
    }
    // Delete and rename are checked both by the returned error and by their effect on disk.
    EXPECT_EQ(Ask(MakeFile("free.dat", "x"), "", Request::Delete), OsError::None);
    EXPECT_FALSE(testing::PathExists(dir_ / "free.dat"));
    EXPECT_EQ(Ask(MakeFile("free.dat", "x"), dir_ / "moved.dat", Request::Rename), OsError::None);
    EXPECT_EQ(testing::ReadText(dir_ / "moved.dat"), "x");
}

TEST_F(OsFileTest, ReadOnlyExclusiveOpenerIsRespectedByAllOthers) {
    const std::string path = MakeFile("ro.dat", "data");
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    OsFile holder;
    // With mode 0444 only reading is possible, so this checks that an exclusive hold is honoured
    // among read-only openers.
    ASSERT_EQ(holder.Open(path, FileAccess::ReadOnly, FileSharing::Exclusive), OsError::None);
    // RunInChild makes the attempt from another process; exit code 0 means the open was refused
    // with SharingViolation.
    EXPECT_EQ(RunInChild([&] {
                  OsFile file;
                  return file.Open(path, FileAccess::ReadOnly, FileSharing::Shared) ==
                                 OsError::SharingViolation
                             ? 0
                             : 1;
              }),
              0);
    // Once the exclusive holder has closed, a shared holder must in turn refuse another process's
    // exclusive open.
    holder.Close();
    OsFile shared;
    ASSERT_EQ(shared.Open(path, FileAccess::ReadOnly, FileSharing::Shared), OsError::None);
    EXPECT_EQ(RunInChild([&] {
                  OsFile file;
                  return file.Open(path, FileAccess::ReadOnly, FileSharing::Exclusive) ==
                                 OsError::SharingViolation
                             ? 0
                             : 1;
              }),
              0);
}

TEST_F(OsFileTest, CloseRemovesTheFileOnlyWhenNobodyElseHasItOpen) {
    const std::string path = MakeFile("temp.tmp", "x");
    OsFile a, b;
    ASSERT_EQ(a.Open(path, FileAccess::ReadWrite, FileSharing::Shared), OsError::None);
    ASSERT_EQ(b.Open(path, FileAccess::ReadWrite, FileSharing::Shared), OsError::None);
    // Close(true) asks for removal, but b still has the file open, so it must stay.
    a.Close(true);
    EXPECT_TRUE(testing::PathExists(path));
    // b is the last opener, so its Close(true) removes the file.
    b.Close(true);
    EXPECT_FALSE(testing::PathExists(path));

    // a can be reused after Close; a file it created itself, with no other opener, is removed too.
    ASSERT_EQ(a.Create(path), OsError::None);
    a.Close(true);
    EXPECT_FALSE(testing::PathExists(path));
}

}  // namespace
}  // namespace kelpar::os
