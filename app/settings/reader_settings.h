// Where the reader finds its settings and its book tables.
//
// The settings file "kelmorvan.ini" is looked up by its bare name in the
// user's configuration folder ($XDG_CONFIG_HOME, else ~/.config), the Linux
// counterpart of the folder where the Windows profile functions resolve a
// bare INI name. Its one value, section "Z" key "UserPath", names the folder
// of the book tables; without it the folder is ~/tarnquill/newtables.
#pragma once

#include <string>

#include "app/settings/ini_file.h"

namespace kelpar::reader {

inline constexpr const char* kSettingsFileName = "kelmorvan.ini";
inline constexpr const char* kSettingsSection = "Z";
inline constexpr const char* kUserPathKey = "UserPath";
inline constexpr const char* kDefaultUserPath = "~/tarnquill/newtables";
inline constexpr const char* kStartTableFile = "a_book.dat";

// The user's home folder: $HOME (a relative one joined to the working
// folder), else the password database's entry.
std::string HomeFolder();
// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path (relative ones are invalid there and ignored), else ~/.config.
std::string ConfigFolder();
// The full name of the settings file in the configuration folder.
std::string SettingsFilePath();

// A leading "~" (alone or before a separator) stands for the home folder.
std::string ExpandHome(const std::string& path);

// The folder of the book tables from the settings, "~" expanded. Any other
// text goes as written (the table takes a relative folder from the working
// folder when its name is given).
std::string ReadUserPath(const TIniFile& settings);

// The table file inside the folder: the folder, a separator unless the
// folder already ends with one ("\" and "/" both count), and the file name.
// The separator added is the kind the folder already uses, "/" when it uses
// none. An empty folder gives the bare file name (the current folder).
std::string BookTableName(const std::string& user_path, const std::string& file_name);

}  // namespace kelpar::reader
