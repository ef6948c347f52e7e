/*
 * Checks how a session maps folder texts to data directories and what each directory then offers.
 * Different spellings of one folder, including a symlink, yield one shared directory whose
 * reference count rises with each open, while folders differing only in case stay two. The memory
 * database is kept apart from a disk database opened with an empty folder. Further tests cover
 * closing by reference count, table lookup, and temporary names reserved by making their files. A
 * server-mode session frees the cursors and statements still listed when it ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/core/directory/temp_table_names.h"
#include "engine/library/files/path_helpers.h"
#include "engine/core/support/core_fixture.h"

namespace kelpar::testing {
namespace {

class DirectoryTest : public CoreFixture {};

TEST_F(DirectoryTest, IdentityOfFolderTexts) {
    const std::string base = dir_.path();
    std::string backslashed = base;
    for (char& c : backslashed) {
        if (c == '/') c = '\\';
    }
    TDataDirectory* d = session_->OpenDataDirectory("Books", base);
    // Each spelling is opened under a different name, yet the folder alone decides which directory
    // is returned.
    for (const std::string& text : {base + "/", "  " + base + "  ", backslashed, backslashed + "\\", base + "//"}) {
        EXPECT_EQ(session_->OpenDataDirectory("Other name", text), d) << text;
    }
    // One open of base plus the five spellings gives 6 references; the stored path is normalised
    // to forward slashes with one trailing slash.
    EXPECT_EQ(d->RefCount(), 6);
    EXPECT_EQ(d->Path(), base + "/");
    EXPECT_EQ(session_->Directories().size(), 1u);
}

TEST_F(DirectoryTest, FoldersDifferingInCaseAreTwoDirectories) {
    // Both folders must be made, so this needs a file system that keeps case apart.
    ASSERT_EQ(::mkdir((dir_ / "Data").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ / "data").c_str(), 0755), 0);
    TDataDirectory* upper = session_->OpenDataDirectory("A", dir_ / "Data");
    TDataDirectory* lower = session_->OpenDataDirectory("B", dir_ / "data");
    EXPECT_NE(upper, lower);
}

TEST_F(DirectoryTest, SymlinkedFolderIsTheSameDirectory) {
    ASSERT_EQ(::mkdir((dir_ / "real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir_ / "real").c_str(), (dir_ / "link").c_str()), 0);
    TDataDirectory* real = session_->OpenDataDirectory("A", dir_ / "real");
    TDataDirectory* link = session_->OpenDataDirectory("B", dir_ / "link/");
    EXPECT_EQ(real, link);
    EXPECT_EQ(real->RefCount(), 2);
}

TEST_F(DirectoryTest, MemoryDatabase) {
    TDataDirectory* a = session_->OpenDataDirectory("Memory", "");
    // The memory database is matched whatever the case of its name, and a blank folder counts as
    // empty.
    TDataDirectory* b = session_->OpenDataDirectory("MEMORY", "  ");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->Path(), "");
    // An empty folder of a disk database is the start-up folder.
    TDataDirectory* disk = session_->OpenDataDirectory("Books", "");
    EXPECT_NE(disk, a);
    EXPECT_EQ(disk->Path(), session_->StartupDirectory());
}

TEST_F(DirectoryTest, ReferenceCounts) {
    TDataDirectory* d = OpenDirectory();
    // Two opens give a count of 2: the first close only lowers it to 1, and the second unlists the
    // directory.
    OpenDirectory();
    session_->CloseDataDirectory(d);
    ASSERT_EQ(session_->Directories().size(), 1u);
    EXPECT_EQ(d->RefCount(), 1);
    session_->CloseDataDirectory(d);
    EXPECT_TRUE(session_->Directories().empty());
    session_->CloseDataDirectory(d);  // no longer listed: ignored
    session_->CloseDataDirectory(nullptr);
    // Another session's directories are its own.
    TDataSession other;
    TDataDirectory* mine = OpenDirectory();
    TDataDirectory* theirs = OpenDirectory(&other);
    EXPECT_NE(mine, theirs);
    // A session that never opened this directory leaves its count untouched when asked to close
    // it.
    other.CloseDataDirectory(mine);
    EXPECT_EQ(mine->RefCount(), 1);
}

TEST_F(DirectoryTest, TableExistsAndTempNames) {
    TDataDirectory* d = OpenDirectory();
    EXPECT_FALSE(d->TableExists("books", false));
    MakeTable("books");
    EXPECT_TRUE(d->TableExists("books", false));
    EXPECT_TRUE(d->TableExists("BOOKS.dat", false));
    EXPECT_FALSE(d->TableExists("books", true));

    const std::string prefix = TempNamePrefix();
    EXPECT_LE(prefix.size(), 5u);
    // The first free counter is taken and its file made at once, so a second
    // call (or another process) never gets the same name.
    ASSERT_EQ(::close(::creat((Folder() + prefix + "0.DAT").c_str(), 0644)), 0);
    const std::string first = d->GetTempTableName(false);
    EXPECT_EQ(first, prefix + "1.DAT");
    EXPECT_TRUE(PathExists(Folder() + first));
    EXPECT_EQ(d->GetTempTableName(false), prefix + "2.DAT");
    // Every counter taken: an engine error, never a name in use.
    EXPECT_EQ(CodeOf([&] { ReserveTempTableName(dir_.path(), false, 3); }), KELPAR_OSUNKNOWN);
    // A table may be made under the reserved name.
    ASSERT_EQ(d->CreateTable(RemoveExtension(first, ".DAT"), false, true, BookDefinition(false)), 0);
    // The table name is the reserved file name without ".DAT", both for creating and for finding
    // it.
    EXPECT_EQ(d->CloseTable(d->FindTable(RemoveExtension(first, ".DAT"), false), true), 0);

    TDataDirectory* memory = session_->OpenDataDirectory("Memory", "");
    // The memory database counts from 0 regardless of files in the disk folder, and each reserved
    // name exists at once as a memory table.
    EXPECT_EQ(memory->GetTempTableName(true), prefix + "0.DAT");
    EXPECT_EQ(memory->GetTempTableName(true), prefix + "1.DAT");
    EXPECT_TRUE(memory->TableExists(prefix + "0", true));
}

// In server mode the directory frees the cursors and statements still listed.
TEST_F(DirectoryTest, ServerModeFreesListedObjects) {
    struct Counted : TDirectoryObject {
        // Each object lists itself in the directory on construction and unlists itself on
        // destruction, counting every destruction in freed.
        Counted(TDataDirectory& d, int& freed, bool statement) : d_(d), freed_(freed), statement_(statement) {
            statement ? d.AddStatement(this) : d.AddCursor(this);
        }
        ~Counted() override {
            ++freed_;
            statement_ ? d_.RemoveStatement(this) : d_.RemoveCursor(this);
        }
        TDataDirectory& d_;
        int& freed_;
        bool statement_;
    };
    int freed = 0;
    {
        TDataSession server(true);
        TDataDirectory* d = server.OpenDataDirectory("Books", dir_.path());
        new Counted(*d, freed, false);
        new Counted(*d, freed, true);
        auto* kept = new Counted(*d, freed, false);
        // Deleting one object unlists it, so the session's end frees only the other two, making 3.
        delete kept;
        EXPECT_EQ(freed, 1);
    }
    EXPECT_EQ(freed, 3);
    // Outside server mode nothing is listed.
    TDataDirectory* d = OpenDirectory();
    {
        // Outside server mode, the only destruction comes from leaving this scope, which brings
        // the total to 4.
        Counted plain(*d, freed, false);
    }
    EXPECT_EQ(freed, 4);
    session_->CloseDataDirectory(d);
}

}  // namespace
}  // namespace kelpar::testing
