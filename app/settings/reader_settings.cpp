#include "app/settings/reader_settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/file_names.h"

namespace kelpar::reader {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// A relative folder joined to the working folder now: the settings file and
// the book tables below the home folder stay where they were found when the
// working folder changes later.
std::string Absolute(const std::string& path) {
    if (path.empty() || IsSeparator(path.front())) return path;
    return os::AbsoluteName(path);
}

}  // namespace

std::string HomeFolder() {
    std::string home = Environment("HOME");
    if (!home.empty()) return Absolute(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return "/";
}

std::string ConfigFolder() {
    const std::string xdg = Environment("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') return xdg;
    return BookTableName(HomeFolder(), ".config");
}

std::string SettingsFilePath() { return BookTableName(ConfigFolder(), kSettingsFileName); }

std::string ExpandHome(const std::string& path) {
    if (path.empty() || path.front() != '~') return path;
    if (path.size() == 1) return HomeFolder();
    if (!IsSeparator(path[1])) return path;  // "~name" is another user's; left as written
    return BookTableName(HomeFolder(), path.substr(2));
}

std::string ReadUserPath(const TIniFile& settings) {
    return ExpandHome(settings.ReadString(kSettingsSection, kUserPathKey, kDefaultUserPath));
}

std::string BookTableName(const std::string& user_path, const std::string& file_name) {
    if (user_path.empty()) return file_name;
    if (IsSeparator(user_path.back())) return user_path + file_name;
    const size_t last = user_path.find_last_of("/\\");
    const char separator = last == std::string::npos ? '/' : user_path[last];
    return user_path + separator + file_name;
}

}  // namespace kelpar::reader
