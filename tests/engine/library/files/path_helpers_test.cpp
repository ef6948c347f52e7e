/*
 * Runs table-driven checks of the path helpers. They cover removing and replacing extensions,
 * separators at the ends of a path, path detection and table names, and temporary names and
 * existence checks that consult both the file registry and the disk. Both '\\' and '/' act as
 * separators, and extensions compare without regard to case.
 */
#include "engine/library/files/path_helpers.h"

#include <gtest/gtest.h>

#include "engine/library/base/errorcodes.h"
#include "platform/system.h"
#include "support/registry_fixture.h"

namespace kelpar {
namespace {

TEST(PathHelpers, RemoveExtension) {
    struct Case { const char *name, *extension, *expected; };
    // An empty extension drops whatever follows the last dot, and a given one is removed only when
    // it matches. A dot before the last separator is no extension, and trailing spaces go while
    // leading ones stay.
    const Case cases[] = {
        {"books.DAT", "", "books"},
        {"books.DAT", ".dat", "books"},
        {"books.DAT", ".IDX", "books.DAT"},
        {"books", ".DAT", "books"},
        {"C:\\a.b\\table", "", "C:\\a.b\\table"},  // the dot stands before the last separator
        {"/a.b/table", ".b", "/a.b/table"},
        {"dir/x.y.dat", "", "dir/x.y"},
        {"  x.dat  ", "", "  x"},
    };
    for (const Case& c : cases) EXPECT_EQ(RemoveExtension(c.name, c.extension), c.expected) << c.name;
}

TEST(PathHelpers, ForceExtension) {
    struct Case { const char *name, *expected_extension, *new_extension, *result; };
    // The expected extension is swapped for the new one. Any other extension stays, with the new
    // one appended after it, and spaces at both ends are trimmed.
    const Case cases[] = {
        {"books.DAT", ".DAT", ".IBK", "books.IBK"},
        {"books", ".DAT", ".IBK", "books.IBK"},
        {"  x.dat  ", ".DAT", ".IBK", "x.IBK"},
        {"x.idx", ".DAT", ".IBK", "x.idx.IBK"},
        {"dir.v2\\books", ".DAT", ".IDX", "dir.v2\\books.IDX"},
        {"a/b.Dat", ".DAT", ".BLB", "a/b.BLB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ForceExtension(c.name, c.expected_extension, c.new_extension), c.result) << c.name;
}

TEST(PathHelpers, SeparatorsAtTheEnds) {
    struct Case { const char *path, *included, *stripped, *both; };
    // Spaces are trimmed first, so blank input gives empty results. Only one separator is added or
    // removed per end: the UNC prefix loses just one backslash, and a lone '/' strips to empty.
    const Case cases[] = {
        {"", "", "", ""},
        {"  ", "", "", ""},
        {"c:\\books", "c:\\books/", "c:\\books", "c:\\books"},
        {"c:\\books\\", "c:\\books\\", "c:\\books", "c:\\books"},
        {" /data/books/ ", "/data/books/", "/data/books", "data/books"},
        {"\\\\server\\share\\", "\\\\server\\share\\", "\\\\server\\share", "\\server\\share"},
        {"/", "/", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(IncludeTrailingBackslash(c.path), c.included);
        EXPECT_EQ(StripTrailingBackslash(c.path), c.stripped);
        EXPECT_EQ(StripBackslashes(c.path), c.both);
    }
}

TEST(PathHelpers, IsPathSpecAndTableNameFromPath) {
    struct Case { const char* name; bool path_spec; const char* table; };
    // An empty name counts as a path, as does a drive colon without any separator. The table name
    // loses only the given extension.
    const Case cases[] = {
        {"", true, ""},
        {"books", false, "books"},
        {"books.dat", false, "books"},
        {"C:books.DAT", true, "books"},
        {"c:\\tarnquill\\a_book.dat", true, "a_book"},
        {"/data/a_book.dat", true, "a_book"},
        {"data/a_book.idx", true, "a_book.idx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsPathSpec(c.name), c.path_spec);
        EXPECT_EQ(TableNameFromPath(c.name, ".DAT"), c.table);
    }
    EXPECT_EQ(BackslashText(), "/");
    EXPECT_EQ(ColonText(), ":");
    EXPECT_EQ(DotText(), ".");
}

class TempNames : public testing::RegistryFixture {
protected:
    // The thread id is narrowed to 32 bits and then sign-extended, so a negative id turns positive
    // under llabs. Its first five digits start every temporary name.
    std::string Prefix() const {
        return std::to_string(std::llabs(static_cast<int64_t>(static_cast<int32_t>(os::CurrentThreadId()))))
            .substr(0, 5);
    }
};

TEST_F(TempNames, FirstFreeNameInTheNamespace) {
    const std::string first = dir_ / (Prefix() + "0.TMP");
    EXPECT_EQ(UniqueTempFileName(dir_.path(), ".TMP", false), first);
    // A folder given with a trailing separator is kept as written, with no second separator added.
    EXPECT_EQ(UniqueTempFileName(dir_.path() + "\\", ".TMP", false), dir_.path() + "\\" + Prefix() + "0.TMP");
    testing::WriteText(first, "");  // on disk
    MakeFile(dir_ / (Prefix() + "1.TMP"), false, "");
    TAbstractFile* file = nullptr;
    // Number 0 is taken on disk, 1 in the registry, and 2 by an open file whose lowercase
    // extension still collides, so the first free number is 3.
    ASSERT_GT(list().CreateFile(dir_ / (Prefix() + "2.tmp"), false, file, false), 0);  // registered and open
    EXPECT_EQ(UniqueTempFileName(dir_.path(), ".TMP", false), dir_ / (Prefix() + "3.TMP"));
    // The memory namespace knows only its own files.
    EXPECT_EQ(UniqueTempFileName(dir_.path(), ".TMP", true), first);
    MakeFile(first, true, "");
    EXPECT_EQ(UniqueTempFileName(dir_.path(), ".TMP", true), dir_ / (Prefix() + "1.TMP"));
}

TEST_F(TempNames, EngineFileExistsAsksTheRegistryThenTheDisk) {
    MakeFile("mem.dat", true, "");
    // Registry names match without regard to case, and each namespace sees only its own files.
    EXPECT_TRUE(EngineFileExists("MEM.DAT", true));
    EXPECT_FALSE(EngineFileExists("mem.dat", false));
    testing::WriteText(dir_ / "disk.dat", "");
    EXPECT_TRUE(EngineFileExists(dir_ / "DISK.DAT", false));
    EXPECT_FALSE(EngineFileExists(dir_ / "disk.dat", true));
    EXPECT_FALSE(EngineFileExists(dir_.path(), false));  // a folder is no file
}

}  // namespace
}  // namespace kelpar
