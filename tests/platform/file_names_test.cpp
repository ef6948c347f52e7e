/*
 * Checks how path names are turned into real files. An existing file is reached under any case
 * spelling of its folders and name, and with backslashes as separators. An exact spelling wins
 * over a case-blind one, and names that reach nothing keep their spelling. CanonicalName,
 * UniversalName and AbsoluteName are checked for how they settle relative names, ".", "..", and
 * doubled and trailing separators, and SameTextCaseBlind for which bytes it folds. Each fixture
 * test works in a fresh TempDir, and tests that change the working folder restore it before
 * checking results.
 */
#include "platform/file_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/os_file.h"
#include "support/temp_dir.h"

namespace kelpar::os {
namespace {

using testing::TempDir;

// Compares files by inode number, found through the path the OsFile reports, so two opens under
// different spellings can be shown to reach one file.
ino_t InodeOf(OsFile& file) {
    struct stat st {};
    ::stat(file.Path().c_str(), &st);
    return st.st_ino;
}

class FileNamesTest : public ::testing::Test {
protected:
    TempDir dir_;
};

TEST_F(FileNamesTest, NamesThatDifferOnlyInCaseReachOneExistingFile) {
    ::mkdir((dir_ / "Books").c_str(), 0777);
    testing::WriteText(dir_ / "Books/A_BOOK.DAT", "book");
    // The last spelling also changes the folder's case, so resolving has to match every component,
    // not only the file name.
    for (const char* name : {"Books/A_BOOK.DAT", "Books/a_book.dat", "Books/a_book.DAT", "BOOKS/A_Book.Dat"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ResolveName(dir_ / name), dir_ / "Books/A_BOOK.DAT");
        OsFile file;
        ASSERT_EQ(file.Open(dir_ / name, FileAccess::ReadOnly, FileSharing::Shared), OsError::None);
        char text[4];
        ASSERT_EQ(file.ReadAt(0, text, 4), 4);
        EXPECT_EQ(std::string(text, 4), "book");
        // Every spelling gives the same canonical name as the stored spelling.
        EXPECT_EQ(CanonicalName(dir_ / name), CanonicalName(dir_ / "Books/A_BOOK.DAT"));
    }
}

TEST_F(FileNamesTest, BackslashAndSlashOpenTheSameFile) {
    ::mkdir((dir_ / "sub").c_str(), 0777);
    testing::WriteText(dir_ / "sub/t.dat", "x");
    OsFile slash, backslash;
    ASSERT_EQ(slash.Open(dir_.path() + "/sub/t.dat", FileAccess::ReadOnly, FileSharing::Shared), OsError::None);
    // Backslashes act as separators, and the upper-case SUB and T.DAT still resolve case-blind to
    // sub/t.dat.
    ASSERT_EQ(backslash.Open(dir_.path() + "\\SUB\\T.DAT", FileAccess::ReadOnly, FileSharing::Shared),
              OsError::None);
    EXPECT_EQ(InodeOf(slash), InodeOf(backslash));
    EXPECT_EQ(CanonicalName(dir_.path() + "\\SUB\\T.DAT"), CanonicalName(dir_ / "sub/t.dat"));
}

TEST_F(FileNamesTest, AnExistingNameIsTakenExactlyBeforeAnyCaseBlindMatch) {
    testing::WriteText(dir_ / "a.dat", "lower");
    testing::WriteText(dir_ / "A.DAT", "upper");
    // With both a.dat and A.DAT on disk, each exact spelling reaches its own file, and the two
    // canonical names differ.
    EXPECT_EQ(ResolveName(dir_ / "a.dat"), dir_ / "a.dat");
    EXPECT_EQ(ResolveName(dir_ / "A.DAT"), dir_ / "A.DAT");
    EXPECT_NE(CanonicalName(dir_ / "a.dat"), CanonicalName(dir_ / "A.DAT"));
    // Neither spelling exists exactly: the first match in byte order, every time.
    EXPECT_EQ(ResolveName(dir_ / "A.dat"), dir_ / "A.DAT");
}

TEST_F(FileNamesTest, NewFilesKeepTheNameAsGiven) {
    OsFile file;
    // The name is given with a backslash separator, and the listing shows the file keeps the
    // spelling New_Table.DAT rather than a folded one.
    ASSERT_EQ(file.Create(dir_.path() + "\\New_Table.DAT"), OsError::None);
    std::vector<FolderEntry> entries;
    ASSERT_EQ(FindFiles(dir_.path(), entries), OsError::None);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Name, "New_Table.DAT");
    // A path whose folders do not exist comes back unchanged.
    EXPECT_EQ(ResolveName(dir_ / "missing/deeper/x.dat"), dir_ / "missing/deeper/x.dat");
}

TEST_F(FileNamesTest, CanonicalNameOfRelativeAndMissingNames) {
    testing::WriteText(dir_ / "rel.dat", "x");
    char* cwd = ::getcwd(nullptr, 0);
    // CanonicalName of a relative name depends on the working folder at the moment of the call, so
    // both names are settled before the chdir back.
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    const std::string relative = CanonicalName("REL.DAT");
    const std::string missing = CanonicalName("nofolder/x.dat");
    ASSERT_EQ(::chdir(cwd), 0);
    ::free(cwd);
    EXPECT_EQ(relative, CanonicalName(dir_ / "rel.dat"));
    EXPECT_EQ(relative.front(), '/');
    // A missing folder is not resolved: its part is joined as given onto the universal name of the
    // temporary folder.
    EXPECT_EQ(missing, UniversalName(dir_.path()) + "/nofolder/x.dat");
}

TEST_F(FileNamesTest, UniversalNameOfAFolder) {
    ::mkdir((dir_ / "Data").c_str(), 0777);
    const std::string real = UniversalName(dir_.path());
    ASSERT_FALSE(real.empty());
    // The wrong-case, backslashed folder comes back with its stored spelling Data and its trailing
    // separator kept, a trailing "." is dropped, and a path to nothing gives an empty string.
    EXPECT_EQ(UniversalName(dir_.path() + "\\data\\"), real + "/Data/");
    EXPECT_EQ(UniversalName(dir_ / "data/."), real + "/Data");
    EXPECT_EQ(UniversalName(dir_ / "nothing"), "");
}

TEST_F(FileNamesTest, AbsoluteNameJoinsARelativeNameToTheWorkingFolderOfTheMoment) {
    char* cwd = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    // here comes from getcwd after the chdir, so it is the folder as the system names it.
    char* here_text = ::getcwd(nullptr, 0);
    const std::string here = here_text;
    ::free(here_text);
    struct Case {
        const char* name;
        std::string expected;
    };
    // Empty stays empty, "." parts and doubled separators go, ".." stays, a trailing separator is
    // kept, and backslashes become slashes.
    const Case cases[] = {
        {"", ""},
        {"db", here + "/db"},
        {"rel/db/", here + "/rel/db/"},
        {".\\rel\\.\\db", here + "/rel/db"},
        {"./", here + "/"},
        {".", here},
        {"../up//db", here + "/../up/db"},
        {"/srv//books/./x/", "/srv/books/x/"},
        {"\\srv\\books", "/srv/books"},
        {"/", "/"},
    };
    std::vector<std::string> got;
    // Results are gathered first and checked only after the working folder is restored.
    for (const Case& c : cases) got.push_back(AbsoluteName(c.name));
    ASSERT_EQ(::chdir(cwd), 0);
    ::free(cwd);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].expected) << cases[i].name;
}

TEST(SameTextCaseBlind, OnlyAsciiLettersFold) {
    EXPECT_TRUE(SameTextCaseBlind("A_Book.Dat", "a_book.DAT"));
    EXPECT_FALSE(SameTextCaseBlind("a.dat", "a.da"));
    // Bytes outside ASCII are compared as they are, and slash and backslash stay different here,
    // although paths treat them alike.
    EXPECT_FALSE(SameTextCaseBlind("\xC4.dat", "\xE4.dat"));  // no folding beyond ASCII
    EXPECT_FALSE(SameTextCaseBlind("a/b", "a\\b"));
}

}  // namespace
}  // namespace kelpar::os
