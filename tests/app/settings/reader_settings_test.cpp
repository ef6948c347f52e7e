#include "app/settings/reader_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kelpar::reader {
namespace {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ReaderSettingsTest, TableNameGetsOneSeparator) {
    struct Case {
        const char* Path;
        const char* Expected;
    };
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
    ScopedEnv home("HOME", "/home/reader");
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/etc/xdg-user");
        EXPECT_EQ(SettingsFilePath(), "/etc/xdg-user/kelmorvan.ini");
    }
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(SettingsFilePath(), "/home/reader/.config/kelmorvan.ini");
    }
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
    EXPECT_EQ(ReadUserPath(TIniFile::FromText("[Z]\nUserPath=~/my books\n")),
              "/home/reader/my books");
}

TEST(ReaderSettingsTest, OnlyALeadingTildeIsTheHomeFolder) {
    ScopedEnv home("HOME", "/home/reader");
    EXPECT_EQ(ExpandHome("~"), "/home/reader");
    EXPECT_EQ(ExpandHome("~/"), "/home/reader/");
    EXPECT_EQ(ExpandHome("~\\books"), "/home/reader/books");
    EXPECT_EQ(ExpandHome("~other/books"), "~other/books");
    EXPECT_EQ(ExpandHome("/srv/~/books"), "/srv/~/books");
}

}  // namespace
}  // namespace kelpar::reader
