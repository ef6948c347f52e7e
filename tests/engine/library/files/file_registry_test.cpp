/*
 * Tests the registry reached through list(), which maps file names to shared file objects
 * separately for the memory and disk namespaces. The cases check how blanks, backslashes and
 * letter case resolve to one object, how OpenFile hands out ids and counts openers, and that
 * failed calls leave nothing registered and return negated error codes. They also check read-only
 * detection, removal of temporary files by FinalizeFileList, and locks held against other
 * processes. Child processes are sequenced by single bytes over a Channel, so the parent checks
 * run only while the child holds its open or lock.
 */
#include "engine/library/files/file_list.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/library/base/errorcodes.h"
#include "support/child_process.h"
#include "support/registry_fixture.h"

namespace kelpar {
namespace {

using testing::ChildProcess;
using testing::Channel;

class FileRegistry : public testing::RegistryFixture {};

// Leading and trailing blanks, a backslash separator and upper case all resolve to the object
// first opened. The second opener gets id 2, and read_only is cleared. Running the loop in both
// namespaces leaves two distinct objects.
TEST_F(FileRegistry, BlanksAndLetterCaseNameOneFilePerNamespace) {
    for (const bool in_memory : {true, false}) {
        SCOPED_TRACE(in_memory ? "memory" : "disk");
        MakeFile(dir_ / "table.dat", in_memory, "t");
        TAbstractFile *first = nullptr, *second = nullptr;
        bool read_only = true;
        ASSERT_EQ(list().OpenFile(dir_ / "table.dat", in_memory, first, read_only, false, false), 1);
        EXPECT_EQ(list().OpenFile(" " + dir_.path() + "\\TABLE.DAT ", in_memory, second, read_only, false, false), 2);
        EXPECT_EQ(first, second);
        EXPECT_FALSE(read_only);
        EXPECT_EQ(first->FileName, dir_ / "table.dat");  // the name as first given
    }
    // One object in each namespace.
    EXPECT_EQ(list().Count(), 2u);
    EXPECT_NE(list().FindFile(dir_ / "table.dat", true), list().FindFile(dir_ / "table.dat", false));
}

// The memory namespace never falls back to disk: a file present only on disk is not found there.
// Delete and rename return -KELPAR_OSENOENT.
TEST_F(FileRegistry, UnknownMemoryFileIsNotFoundUntilCreated) {
    TAbstractFile* file = nullptr;
    bool read_only = false;
    EXPECT_EQ(list().OpenFile("mem.dat", true, file, read_only, false, false), -KELPAR_OSENOENT);
    EXPECT_EQ(file, nullptr);
    EXPECT_FALSE(list().FileExists("mem.dat", true));
    testing::WriteText(dir_ / "mem.dat", "on disk only");
    EXPECT_FALSE(list().FileExists(dir_ / "mem.dat", true));
    EXPECT_EQ(list().DeleteFile("mem.dat", true), -KELPAR_OSENOENT);
    EXPECT_EQ(list().RenameFile("mem.dat", true, "other.dat"), -KELPAR_OSENOENT);
}

// Two shared opens return ids 1 and 2 on one object with OpenCount 2. After id 1 closes, the next
// opener reuses id 1. Closing ids 1 and 2 then empties the registry.
TEST_F(FileRegistry, TwoSharedOpensShareOneObjectAndOneSystemFile) {
    testing::WriteText(dir_ / "t.dat", "x");
    TAbstractFile *a = nullptr, *b = nullptr;
    bool read_only = false;
    EXPECT_EQ(list().OpenFile(dir_ / "t.dat", false, a, read_only, false, false), 1);
    EXPECT_EQ(list().OpenFile(dir_ / "t.dat", false, b, read_only, false, false), 2);
    ASSERT_EQ(a, b);
    EXPECT_EQ(a->OpenCount, 2);
    EXPECT_TRUE(static_cast<TPhysicalFile*>(a)->OSHandle.IsOpen());
    // Ids stay unique: a new opener gets the id that was freed, never a live one.
    EXPECT_EQ(list().CloseFile(a, false, 1), 0);
    EXPECT_EQ(list().OpenFile(dir_ / "t.dat", false, b, read_only, false, false), 1);
    EXPECT_EQ(list().CloseFile(a, false, 1), 0);
    EXPECT_EQ(list().Count(), 1u);
    EXPECT_EQ(list().CloseFile(a, false, 2), 0);  // the last close frees the object
    EXPECT_EQ(list().Count(), 0u);
}

// CloseFile checks the namespace flag, null, and whether the given id is still open. The memory
// file stays registered afterwards, and the check finds it under another case.
TEST_F(FileRegistry, CloseFileWantsARegisteredOpenObjectOfTheNamespace) {
    TAbstractFile* file = nullptr;
    ASSERT_EQ(list().CreateFile("m.dat", true, file, false), 1);
    EXPECT_EQ(list().CloseFile(file, false, 1), -KELPAR_OSENOENT);  // wrong namespace
    EXPECT_EQ(list().CloseFile(nullptr, true, 1), -KELPAR_OSENOENT);
    EXPECT_EQ(list().CloseFile(file, true, 1), 0);
    EXPECT_EQ(list().CloseFile(file, true, 1), -KELPAR_OSENOENT);  // no longer open
    EXPECT_TRUE(list().FileExists("M.DAT", true));  // an ordinary memory file stays
}

// file starts as the non-null value 1, so the test can see that a failed call writes nullptr.
// Opening the directory itself gives KELPAR_OSEACCES.
TEST_F(FileRegistry, FailedOpenOrCreateLeavesNothingRegistered) {
    TAbstractFile* file = reinterpret_cast<TAbstractFile*>(1);
    bool read_only = false;
    EXPECT_EQ(list().OpenFile(dir_ / "missing.dat", false, file, read_only, false, false), -KELPAR_OSENOENT);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(list().CreateFile(dir_ / "no/folder.dat", false, file, false), -KELPAR_OSENOENT);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(list().OpenFile(dir_.path(), false, file, read_only, false, false), -KELPAR_OSEACCES);
    EXPECT_EQ(list().Count(), 0u);

    // Refused by another process: nothing stays registered either.
    testing::WriteText(dir_ / "held.dat", "x");
    // The child opens held.dat with the fifth argument true, sends 'h', then blocks until the
    // parent sends a byte. The parent's refused open and create therefore happen while the child
    // still holds the file. After 'd' lets the child exit, the open succeeds with id 1.
    ChildProcess child([&](Channel& channel) {
        TAbstractFile* held = nullptr;
        bool ro = false;
        if (list().OpenFile(dir_ / "held.dat", false, held, ro, true, false) != 1) return 1;
        channel.Send('h');
        channel.Receive();
        return 0;
    });
    ASSERT_EQ(child.Receive(), 'h');
    EXPECT_EQ(list().OpenFile(dir_ / "held.dat", false, file, read_only, false, false), -KELPAR_OSEACCES);
    EXPECT_EQ(list().CreateFile(dir_ / "held.dat", false, file, false), -KELPAR_OSEACCES);
    EXPECT_EQ(list().Count(), 0u);
    child.Send('d');
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(list().OpenFile(dir_ / "held.dat", false, file, read_only, false, false), 1);
}

// When both spellings exist on disk, each resolves to its own object. So the second open, made
// with the third flag true like the first, is not refused.
TEST_F(FileRegistry, DistinctDiskFilesThatDifferInCaseStayDistinct) {
    testing::WriteText(dir_ / "a.dat", "lower");
    testing::WriteText(dir_ / "A.DAT", "upper");
    EXPECT_EQ(ContentsOf(dir_ / "a.dat", false), "lower");
    EXPECT_EQ(ContentsOf(dir_ / "A.DAT", false), "upper");
    auto lower = testing::MakeHandler(dir_ / "a.dat", false, true);
    auto upper = testing::MakeHandler(dir_ / "A.DAT", false, true);
    lower->Open();
    upper->Open();  // another file: its exclusive open is not refused
    EXPECT_NE(lower->FileObject, upper->FileObject);
}

// When only A_BOOK.DAT exists, all three spellings reach one object with OpenCount 3.
TEST_F(FileRegistry, NamesThatDifferOnlyInCaseReachOneTable) {
    testing::WriteText(dir_ / "A_BOOK.DAT", "book");
    auto a = testing::MakeHandler(dir_ / "A_BOOK.DAT", false);
    auto b = testing::MakeHandler(dir_ / "a_book.dat", false);
    auto c = testing::MakeHandler(dir_.path() + "\\a_book.DAT", false);
    a->Open();
    b->Open();
    c->Open();
    EXPECT_EQ(a->FileObject, b->FileObject);
    EXPECT_EQ(a->FileObject, c->FileObject);
    EXPECT_EQ(a->FileObject->OpenCount, 3);
    EXPECT_EQ(testing::ReadAll(*c), "book");
    // A new file keeps the name as given.
    testing::MakeHandler(dir_ / "New.Dat", false)->CreateFile();
    EXPECT_TRUE(testing::PathExists(dir_ / "New.Dat"));
    EXPECT_TRUE(list().FileExists(dir_ / "NEW.DAT", false));
}

// Renaming to another file's name in other case is refused, but renaming to the file's own name in
// other case returns 0. The stored FileName takes the spelling given last, "three.dat".
TEST_F(FileRegistry, MemoryRenameNeverJoinsTwoFiles) {
    MakeFile("one.dat", true, "1");
    MakeFile("two.dat", true, "2");
    EXPECT_LT(list().RenameFile("one.dat", true, "TWO.DAT"), 0);
    EXPECT_EQ(ContentsOf("two.dat", true), "2");
    EXPECT_EQ(list().RenameFile("one.dat", true, "ONE.DAT"), 0);  // its own name in another case
    EXPECT_EQ(list().RenameFile("one.dat", true, "three.dat"), 0);
    EXPECT_EQ(ContentsOf("three.dat", true), "1");
    EXPECT_EQ(list().FindFile("three.dat", true)->FileName, "three.dat");
}

// chmod 0444 removes write permission. The open still succeeds but marks both the handler and the
// object read-only, and a write raises KELPAR_WRITEERR with the bytes left unchanged.
TEST_F(FileRegistry, ReadOnlyDiskFileIsReportedAndCannotBeWritten) {
    testing::WriteText(dir_ / "ro.dat", "fixed");
    ASSERT_EQ(::chmod((dir_ / "ro.dat").c_str(), 0444), 0);
    auto file = testing::MakeHandler(dir_ / "ro.dat", false);
    file->Open();
    EXPECT_TRUE(file->ReadOnly);
    EXPECT_TRUE(file->FileObject->ReadOnlyAccess);
    EXPECT_EQ(testing::ErrorOf([&] { testing::WriteAll(*file, "x"); }).code, KELPAR_WRITEERR);
    EXPECT_EQ(testing::ReadAll(*file), "fixed");
    auto second = testing::MakeHandler(dir_ / "ro.dat", false);
    second->Open();
    EXPECT_TRUE(second->ReadOnly);
}

// The last argument true marks t.tmp temporary, so FinalizeFileList removes it from disk while
// keep.dat stays. The registry is initialized again before the test ends.
TEST_F(FileRegistry, FreeingTheRegistryRemovesOpenTemporaryFiles) {
    TAbstractFile* file = nullptr;
    ASSERT_EQ(list().CreateFile(dir_ / "t.tmp", false, file, true), 1);
    ASSERT_EQ(list().CreateFile(dir_ / "keep.dat", false, file, false), 1);
    FinalizeFileList();
    EXPECT_FALSE(testing::PathExists(dir_ / "t.tmp"));
    EXPECT_TRUE(testing::PathExists(dir_ / "keep.dat"));
    InitializeFileList();
}

// Once the registry is finalized, CreateFile raises KELPAR_NOTINITIALIZED. InitializeFileList then
// restores it.
TEST_F(FileRegistry, HandlerWithoutARegistryRaisesNotInitialized) {
    FinalizeFileList();
    auto file = testing::MakeHandler(dir_ / "x.dat", false);
    EXPECT_EQ(testing::ErrorOf([&] { file->CreateFile(); }).code, KELPAR_NOTINITIALIZED);
    InitializeFileList();
}

// Locks taken through the registry in one process refuse another process,
// and go with the holder.
TEST_F(FileRegistry, LocksHoldBetweenProcesses) {
    // The child locks 0xFFFEFFFF for 0x10000 bytes, through 0xFFFFFFFE, and then sends 'l'. Byte
    // 0xFFFFFFFF - 7 is inside that range and refused, while 0xFFFFFFFF is just past it. After the
    // child unlocks and sends 'u', the same byte is granted. The byte 'e' lets the child exit with
    // 0; it returns 1 if its lock fails.
    MakeFile(dir_ / "t.dat", false, "data");
    ChildProcess child([&](Channel& channel) {
        auto file = testing::MakeHandler(dir_ / "t.dat", false);
        file->Open();
        if (!file->LockRange(true, INT64_C(0xFFFEFFFF), 0x10000)) return 1;
        channel.Send('l');
        channel.Receive();
        file->LockRange(false, INT64_C(0xFFFEFFFF), 0x10000);
        channel.Send('u');
        channel.Receive();
        return 0;
    });
    auto file = testing::MakeHandler(dir_ / "t.dat", false);
    file->Open();
    ASSERT_EQ(child.Receive(), 'l');
    EXPECT_FALSE(file->LockRange(true, INT64_C(0xFFFFFFFF) - 7, 1));
    EXPECT_TRUE(file->LockRange(true, INT64_C(0xFFFFFFFF), 1));
    child.Send('n');
    ASSERT_EQ(child.Receive(), 'u');
    EXPECT_TRUE(file->LockRange(true, INT64_C(0xFFFFFFFF) - 7, 1));
    child.Send('e');
    EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace kelpar
