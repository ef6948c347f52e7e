/*
 * Checks how the reader builds paths from its settings and the environment. BookTableName joins a
 * folder and a table file, adding at most one separator. SettingsFilePath uses XDG_CONFIG_HOME
 * only when it is absolute, and otherwise falls back to HOME/.config. ReadUserPath defaults to a
 * folder below HOME and expands a leading tilde. A relative HOME is fixed against the working
 * folder at the moment it is read. ScopedEnv changes the process environment and puts the old
 * value back, so each test leaves HOME and XDG_CONFIG_HOME as it found them.
 */
#include "app/settings/reader_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace kelpar::reader {
namespace {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string because the pointer from getenv may be overwritten
        // by the setenv that follows.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // A variable that was absent before is unset again rather than set to empty. Nested scopes
    // must end in reverse order for each one to restore the right value.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Not owned: the name must outlive the object, which string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ReaderSettingsTest, TableNameGetsOneSeparator) {
    struct Case {
        const char* Path;
        const char* Expected;
    };
    // The expected separator matches the last separator already in the path, with "/" when there
    // is none. A path that already ends in either separator gets none added, and an empty path
    // gives the bare file name.
    const Case cases[] = {
        {"/srv/books", "/srv/books/a_book.dat"},
        {"/srv/books/", "/srv/books/a_book.dat"},
        {"c:\\tarnquill\\newtables", "c:\\tarnquill\\newtables\\a_book.dat"},
        {"c:\\tarnquill\\newtables\\", "c:\\tarnquill\\newtables\\a_book.dat"},
        {"c:\\books/new", "c:\\books/new/a_book.dat"},
        {"/srv/books\\", "/srv/books\\a_book.dat"},
        {"books", "books/a_book.dat"},
        {"", "a_book.dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        EXPECT_EQ(BookTableName(c.Path, "a_book.dat"), c.Expected);
    }
}

TEST(ReaderSettingsTest, SettingsFileLiesInTheConfigurationFolder) {
    // HOME is set outside the inner scopes, so it is restored last.
    ScopedEnv home("HOME", "/home/reader");
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/etc/xdg-user");
        EXPECT_EQ(SettingsFilePath(), "/etc/xdg-user/kelmorvan.ini");
    }
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(SettingsFilePath(), "/home/reader/.config/kelmorvan.ini");
    }
    // An empty or relative XDG_CONFIG_HOME is treated like an unset one.
    for (const char* ignored : {"", "relative/config"}) {
        ScopedEnv xdg("XDG_CONFIG_HOME", ignored);
        EXPECT_EQ(SettingsFilePath(), "/home/reader/.config/kelmorvan.ini") << ignored;
    }
}

TEST(ReaderSettingsTest, UserPathDefaultsToTheHomeFolder) {
    ScopedEnv home("HOME", "/home/reader");
    EXPECT_EQ(ReadUserPath(TIniFile::FromText("")), "/home/reader/tarnquill/newtables");
    EXPECT_EQ(ReadUserPath(TIniFile::FromText("[Z]\nOther=1\n")),
              "/home/reader/tarnquill/newtables");
    EXPECT_EQ(ReadUserPath(TIniFile::FromText("[Z]\nUserPath=/srv/books\n")), "/srv/books");
    // The tilde is replaced and the space in the rest of the path is kept.
    EXPECT_EQ(ReadUserPath(TIniFile::FromText("[Z]\nUserPath=~/my books\n")),
              "/home/reader/my books");
}

TEST(ReaderSettingsTest, OnlyALeadingTildeIsTheHomeFolder) {
    ScopedEnv home("HOME", "/home/reader");
    EXPECT_EQ(ExpandHome("~"), "/home/reader");
    EXPECT_EQ(ExpandHome("~/"), "/home/reader/");
    // A backslash after the tilde comes out as "/", and "~other" is not expanded.
    EXPECT_EQ(ExpandHome("~\\books"), "/home/reader/books");
    EXPECT_EQ(ExpandHome("~other/books"), "~other/books");
    EXPECT_EQ(ExpandHome("/srv/~/books"), "/srv/~/books");
}

// A relative home folder names the folder below the working folder of the
// moment it is read: a later change of the working folder does not move the
// settings file or the tables below the home folder.
TEST(ReaderSettingsTest, RelativeHomeIsTakenFromTheWorkingFolderWhenRead) {
    // The working folder is saved here and restored at the end, and each case starts inside the
    // temporary folder.
    kelpar::testing::TempDir dir;
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const std::string here = std::filesystem::current_path().string();
    struct Case {
        const char* home;
        const char* user_path;
        const char* settings_file;  // below the working folder
        const char* tables;         // below the working folder
    };
    // "." segments and a trailing slash in HOME disappear from the results, while a trailing slash
    // in UserPath is kept.
    const Case cases[] = {
        {"me", "~/books", "me/.config/kelmorvan.ini", "me/books"},
        {"./me/", "~/books/", "me/.config/kelmorvan.ini", "me/books/"},
        {"me/./you", "~", "me/you/.config/kelmorvan.ini", "me/you"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home);
        ScopedEnv home("HOME", c.home);
        ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
        // Both paths are read before the working folder moves to "/". They can only match the
        // expectations if they were made absolute when read.
        const std::string settings_file = SettingsFilePath();
        const std::string tables =
            ReadUserPath(TIniFile::FromText(std::string("[Z]\nUserPath=") + c.user_path + "\n"));
        std::filesystem::current_path("/");
        EXPECT_EQ(settings_file, here + "/" + c.settings_file);
        EXPECT_EQ(tables, here + "/" + c.tables);
        // Each case reads its relative HOME from the temporary folder again.
        std::filesystem::current_path(dir.path());
    }
    std::filesystem::current_path(saved);
}

}  // namespace
}  // namespace kelpar::reader
