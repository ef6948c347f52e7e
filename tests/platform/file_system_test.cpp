/*
 * Checks the folder and file calls on real files in a fresh TempDir: attribute lookup, existence
 * checks, listing, rename and delete. Attribute lookup, rename and delete find their file
 * case-blind, so a name in another case reaches the stored file. A rename target that differs from
 * an existing file only in case counts as that file. Failures come back as OsError values such as
 * NotFound, AlreadyExists and AccessDenied.
 */
#include "platform/file_system.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kelpar::os {
namespace {

using testing::PathExists;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

class FileSystemTest : public ::testing::Test {
protected:
    TempDir dir_;
};

TEST_F(FileSystemTest, Attributes) {
    WriteText(dir_ / "f.dat", "12345");
    FileAttributes a;
    // The file was written as f.dat, and the upper-case name still finds it.
    ASSERT_EQ(GetFileAttributes(dir_ / "F.DAT", a), OsError::None);
    EXPECT_FALSE(a.Directory);
    EXPECT_FALSE(a.ReadOnly);
    EXPECT_EQ(a.Size, 5);
    EXPECT_GT(a.ModifiedTime, 0);
    ::chmod((dir_ / "f.dat").c_str(), 0444);
    ASSERT_EQ(GetFileAttributes(dir_ / "f.dat", a), OsError::None);
    EXPECT_TRUE(a.ReadOnly);
    ASSERT_EQ(GetFileAttributes(dir_.path(), a), OsError::None);
    EXPECT_TRUE(a.Directory);
    EXPECT_EQ(GetFileAttributes(dir_ / "none", a), OsError::NotFound);
    // A missing parent folder also gives NotFound.
    EXPECT_EQ(GetFileAttributes(dir_ / "none/deeper", a), OsError::NotFound);
    EXPECT_TRUE(FileExists(dir_ / "f.dat"));
    // FileExists is false for a folder, and DirectoryExists is false for a file.
    EXPECT_FALSE(FileExists(dir_.path()));
    EXPECT_TRUE(DirectoryExists(dir_.path()));
    EXPECT_FALSE(DirectoryExists(dir_ / "f.dat"));
}

TEST_F(FileSystemTest, FindFilesListsAFolderInByteOrder) {
    WriteText(dir_ / "b.dat", "");
    WriteText(dir_ / "A.DAT", "");
    ::mkdir((dir_ / "sub").c_str(), 0777);
    std::vector<FolderEntry> entries;
    // A trailing backslash is accepted, and upper-case A.DAT sorts before b.dat because names sort
    // by byte value, not case-blind.
    ASSERT_EQ(FindFiles(dir_.path() + "\\", entries), OsError::None);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].Name, "A.DAT");
    EXPECT_EQ(entries[1].Name, "b.dat");
    EXPECT_EQ(entries[2].Name, "sub");
    EXPECT_TRUE(entries[2].Directory);
    EXPECT_FALSE(entries[0].Directory);
    EXPECT_EQ(FindFiles(dir_ / "none", entries), OsError::NotFound);
}

TEST_F(FileSystemTest, RenameNeverReplacesAnExistingFile) {
    WriteText(dir_ / "a.dat", "a");
    WriteText(dir_ / "b.dat", "b");
    EXPECT_EQ(RenameFile(dir_ / "a.dat", dir_ / "b.dat"), OsError::AlreadyExists);
    // B.DAT names the existing b.dat, so this rename is refused as well, and b.dat keeps its
    // contents.
    EXPECT_EQ(RenameFile(dir_ / "a.dat", dir_ / "B.DAT"), OsError::AlreadyExists);  // in any case
    EXPECT_EQ(ReadText(dir_ / "b.dat"), "b");
    // The source spelled A.DAT reaches a.dat.
    EXPECT_EQ(RenameFile(dir_ / "A.DAT", dir_ / "c.dat"), OsError::None);
    EXPECT_FALSE(PathExists(dir_ / "a.dat"));
    EXPECT_EQ(ReadText(dir_ / "c.dat"), "a");
    EXPECT_EQ(RenameFile(dir_ / "missing.dat", dir_ / "d.dat"), OsError::NotFound);
    // A target folder that does not exist gives NotFound.
    EXPECT_EQ(RenameFile(dir_ / "c.dat", dir_ / "nofolder/c.dat"), OsError::NotFound);
}

TEST_F(FileSystemTest, RenameToAnotherSpellingOfTheSameName) {
    WriteText(dir_ / "table.dat", "t");
    // A target that differs only in case is the source itself, so the rename goes through, and the
    // listing then shows the new spelling.
    EXPECT_EQ(RenameFile(dir_ / "table.dat", dir_ / "TABLE.DAT"), OsError::None);
    std::vector<FolderEntry> entries;
    ASSERT_EQ(FindFiles(dir_.path(), entries), OsError::None);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Name, "TABLE.DAT");
    // Renaming a name to itself succeeds.
    EXPECT_EQ(RenameFile(dir_ / "TABLE.DAT", dir_ / "TABLE.DAT"), OsError::None);
}

TEST_F(FileSystemTest, DeleteRefusesFoldersAndMissingFiles) {
    WriteText(dir_ / "gone.dat", "");
    EXPECT_EQ(DeleteFile(dir_ / "GONE.DAT"), OsError::None);
    EXPECT_FALSE(PathExists(dir_ / "gone.dat"));
    EXPECT_EQ(DeleteFile(dir_ / "gone.dat"), OsError::NotFound);
    // Deleting a folder is refused with AccessDenied.
    EXPECT_EQ(DeleteFile(dir_.path()), OsError::AccessDenied);
}

}  // namespace
}  // namespace kelpar::os
