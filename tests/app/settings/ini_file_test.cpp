/*
 * Checks TIniFile, a reader of Windows-style profile text: which values it finds, from text or
 * from a file, and how it behaves on missing, unreadable, FIFO and oversized files. A file's
 * contents are taken once at construction and no descriptor stays open, which ProcessHoldsOpen
 * checks through /proc/self/fd.
 */
#include "app/settings/ini_file.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/fifo_watchdog.h"
#include "support/temp_dir.h"

namespace kelpar::reader {
namespace {

using kelpar::testing::TempDir;
using kelpar::testing::WriteText;

// One parsing case; a null Expected means the key must read as absent, so ReadString gives the
// default and ValueExists is false.
struct IniCase {
    const char* Name;
    const char* Text;
    const char* Section;
    const char* Key;
    const char* Expected;  // nullptr: the default
};

TEST(IniFileTest, ReadsValuesAsWindowsProfilesDo) {
    // Among the cases, a repeated key or section keeps its first value, and a line outside any
    // section or under an unclosed header counts for nothing.
    const IniCase cases[] = {
        {"plain", "[Z]\nUserPath=/srv/books\n", "Z", "UserPath", "/srv/books"},
        {"names case-blind", "[z]\nuserpath=/srv/books\n", "Z", "USERPATH", "/srv/books"},
        {"no escapes", "[Z]\nUserPath=c:\\tarnquill\\newtables\n", "Z", "UserPath",
         "c:\\tarnquill\\newtables"},
        {"blanks trimmed", "  [ Z ]  \r\n  UserPath =  /srv/books  \r\n", "Z", "UserPath",
         "/srv/books"},
        {"quotes removed", "[Z]\nUserPath=\"/srv/my books\"\n", "Z", "UserPath", "/srv/my books"},
        {"unmatched quote kept", "[Z]\nUserPath=\"/srv\n", "Z", "UserPath", "\"/srv"},
        {"equals in value", "[Z]\nUserPath=/a=b\n", "Z", "UserPath", "/a=b"},
        {"empty value", "[Z]\nUserPath=\n", "Z", "UserPath", ""},
        {"first key wins", "[Z]\nUserPath=/one\nUserPath=/two\n", "Z", "UserPath", "/one"},
        {"first section wins", "[Z]\nUserPath=/one\n[Z]\nUserPath=/two\n", "Z", "UserPath", "/one"},
        {"other section", "[Y]\nUserPath=/one\n[Z]\nOther=1\n", "Z", "UserPath", nullptr},
        {"before any section", "UserPath=/one\n[Z]\n", "Z", "UserPath", nullptr},
        {"comments", "; UserPath=/no\n[Z]\n# UserPath=/no\n;x\nUserPath=/yes\n", "Z", "UserPath",
         "/yes"},
        {"byte order mark", "\xEF\xBB\xBF[Z]\nUserPath=/srv\n", "Z", "UserPath", "/srv"},
        {"broken header ignored", "[Z\nUserPath=/srv\n", "Z", "UserPath", nullptr},
        {"no newline at end", "[Z]\nUserPath=/srv", "Z", "UserPath", "/srv"},
        {"binary junk", "\x01\x02[\xFF]=\n=\n[Z]\n\x7F=\x80\nUserPath=/srv", "Z", "UserPath", "/srv"},
        {"empty file", "", "Z", "UserPath", nullptr},
    };
    for (const IniCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TIniFile ini = TIniFile::FromText(c.Text);
        EXPECT_EQ(ini.ReadString(c.Section, c.Key, "default"), c.Expected ? c.Expected : "default");
        EXPECT_EQ(ini.ValueExists(c.Section, c.Key), c.Expected != nullptr);
    }
}

// Tells whether any descriptor of this process links to path; entries such as . and .. give no
// length and are skipped.
bool ProcessHoldsOpen(const std::string& path) {
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(folder)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == path) found = true;
    }
    ::closedir(folder);
    return found;
}

TEST(IniFileTest, ReadsTheFileOnceAndHoldsNothingOpen) {
    TempDir dir;
    const std::string path = dir / "kelmorvan.ini";
    WriteText(path, "[Z]\nUserPath=/srv/books\n");
    // The file is read here, so the later rewrite must not show through.
    const TIniFile ini(path);
    EXPECT_FALSE(ProcessHoldsOpen(path));
    WriteText(path, "[Z]\nUserPath=/changed\n");
    EXPECT_EQ(ini.ReadString("Z", "UserPath", ""), "/srv/books");
}

TEST(IniFileTest, MissingOrUnreadableFileGivesDefaults) {
    TempDir dir;
    EXPECT_EQ(TIniFile(dir / "missing.ini").ReadString("Z", "UserPath", "d"), "d");
    // A folder given as the file path reads as missing too.
    EXPECT_EQ(TIniFile(dir.path()).ReadString("Z", "UserPath", "d"), "d");  // a folder
}

// What is not a readable regular file reads as missing, with a message,
// and opening it never waits (a FIFO would wait for a writer for ever).
TEST(IniFileTest, FifoOrFolderInThePlaceOfTheFileReadsAsMissingWithAMessage) {
    TempDir dir;
    const std::string fifo = dir / "kelmorvan.ini";
    kelpar::testing::FifoWatchdog watchdog(fifo, std::chrono::seconds(10));
    // Construction must return on the FIFO instead of waiting for a writer, and Problem then names
    // the path.
    const TIniFile from_fifo(fifo);
    EXPECT_FALSE(watchdog.Finish()) << "opening the FIFO waited for a writer";
    EXPECT_EQ(from_fifo.ReadString("Z", "UserPath", "d"), "d");
    EXPECT_NE(from_fifo.Problem().find(fifo), std::string::npos) << from_fifo.Problem();
    EXPECT_FALSE(ProcessHoldsOpen(fifo));

    const TIniFile from_folder(dir.path());
    EXPECT_EQ(from_folder.ReadString("Z", "UserPath", "d"), "d");
    EXPECT_FALSE(from_folder.Problem().empty());

    // Neither a missing file nor a readable one has anything to report.
    EXPECT_TRUE(TIniFile(dir / "missing.ini").Problem().empty());
    WriteText(dir / "plain.ini", "[Z]\nUserPath=/srv\n");
    EXPECT_TRUE(TIniFile(dir / "plain.ini").Problem().empty());
}

TEST(IniFileTest, OversizedFileIsReadOnlyUpToTheLimit) {
    TempDir dir;
    const std::string path = dir / "big.ini";
    std::string text = "[Z]\nUserPath=/srv\n";
    // kMaxFileSize semicolons form one comment line that pushes Late past the limit, while
    // UserPath lies within it.
    text.append(TIniFile::kMaxFileSize, ';');
    text += "\nLate=1\n";
    WriteText(path, text);
    const TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("Z", "UserPath", ""), "/srv");
    EXPECT_FALSE(ini.ValueExists("Z", "Late"));
}

}  // namespace
}  // namespace kelpar::reader
