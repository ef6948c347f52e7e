/*
 * Maps the engine's file names onto a case-sensitive POSIX file system as if it were case-blind.
 * ResolveName walks a path part by part. It keeps each part that exists as written and otherwise
 * puts in the folder entry that FindCaseBlind matches case-blind. AbsoluteName, CanonicalName and
 * UniversalName build on it together with getcwd and realpath. The name-building functions turn
 * backslashes into slashes first through ToSlashes. Nothing is cached, so each call reads the file
 * system as it is at that moment.
 */
#include "platform/file_names.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace kelpar::os {

namespace {

// Only A to Z are folded, so bytes outside ASCII, as in UTF-8 names, compare exactly, and the
// locale plays no part.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool Exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link with a missing target still counts as
    // existing and is not replaced by a case-blind match.
    return ::lstat(path.c_str(), &st) == 0;
}

// The entry of the folder whose name equals part case-blind; the first in byte
// order when several do, so the choice does not depend on the directory order.
std::string FindCaseBlind(const std::string& folder, const std::string& part) {
    // A folder that cannot be opened (missing, not a folder, not readable) yields no match, an
    // empty string.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return {};
    std::string best;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (!SameTextCaseBlind(name, part)) continue;
        // Byte order picks the same entry whatever the directory order: for "ABC" with entries
        // "abc" and "Abc", "Abc" wins because 'A' sorts before 'a'.
        if (best.empty() || name < best) best = name;
    }
    return best;
}

// Empty parts are dropped, so leading, trailing and doubled separators vanish: "/a//b/" gives "a"
// and "b". The callers track the leading and trailing separators themselves.
std::vector<std::string> SplitParts(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = path.find(kPathSeparator, start);
        const size_t stop = end == std::string::npos ? path.size() : end;
        if (stop > start) parts.push_back(path.substr(start, stop - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

std::string RealPath(const std::string& path) {
    // realpath with a null buffer allocates the result, which std::free releases; a failure such
    // as a missing path gives an empty string.
    std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
    return real ? std::string(real.get()) : std::string();
}

// getcwd with a null buffer and size 0 allocates a buffer of the needed size; a failure gives an
// empty string.
std::string CurrentFolder() {
    std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), std::free);
    return cwd ? std::string(cwd.get()) : std::string();
}

// A separator is added only when the folder lacks one, so "/" and "x" give "/x", not "//x".
std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == kPathSeparator) return folder + name;
    return folder + kPathSeparator + name;
}

}  // namespace

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

std::string ToSlashes(std::string name) {
    for (char& c : name)
        if (c == '\\') c = kPathSeparator;
    return name;
}

bool SameTextCaseBlind(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

std::string ResolveName(const std::string& name) {
    const std::string path = ToSlashes(name);
    if (path.empty()) return path;
    // A name that exists as written resolves to itself: every folder on its
    // way exists as written too. One look-up instead of one per part, as
    // every table open resolves several names.
    if (path.find("//") == std::string::npos && Exists(path)) return path;
    const bool absolute = path.front() == kPathSeparator;
    // A lone "/" is absolute but not trailing, so it resolves to "/" with no second separator.
    const bool trailing = path.size() > 1 && path.back() == kPathSeparator;
    const std::vector<std::string> parts = SplitParts(path);

    std::string result = absolute ? std::string(1, kPathSeparator) : std::string();
    bool folder_exists = true;  // below a missing folder nothing can match
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        std::string candidate = result + part;
        // "." and ".." are kept as written and never matched. After one part matches nothing, the
        // later parts go in as given with no more look-ups: "Data/NEW/t.dat", where only "data"
        // exists, gives "data/NEW/t.dat".
        if (folder_exists && part != "." && part != ".." && !Exists(candidate)) {
            // The first part of a relative name is looked up in the working folder.
            const std::string match = FindCaseBlind(result.empty() ? "." : result, part);
            if (match.empty())
                folder_exists = false;
            else
                candidate = result + match;
        }
        result = std::move(candidate);
        // Separators go only between parts; the trailing one is added after the loop.
        if (i + 1 < parts.size()) result += kPathSeparator;
    }
    if (trailing && !parts.empty()) result += kPathSeparator;
    return result;
}

std::string AbsoluteName(const std::string& name) {
    const std::string path = ToSlashes(name);
    if (path.empty()) return path;
    std::string result;
    if (path.front() == kPathSeparator) {
        result = std::string(1, kPathSeparator);
    } else {
        result = CurrentFolder();
        if (result.empty()) return path;
        if (result.back() != kPathSeparator) result += kPathSeparator;
    }
    // Each kept part is followed by a separator, and the last one is dropped below when the name
    // had none: "./a//b" with working folder "/home/u" gives "/home/u/a/b".
    for (const std::string& part : SplitParts(path)) {
        if (part == ".") continue;
        result += part;
        result += kPathSeparator;
    }
    // The size test keeps the root: "." with working folder "/" stays "/".
    if (path.back() != kPathSeparator && result.size() > 1) result.pop_back();
    return result;
}

std::string CanonicalName(const std::string& name) {
    std::string resolved = ResolveName(name);
    if (resolved.empty()) return resolved;
    // A trailing separator names a folder, so realpath canonicalizes the whole name and the
    // separator goes back, except on "/" itself.
    if (resolved.back() == kPathSeparator && resolved.size() > 1) {
        resolved.pop_back();
        const std::string real = RealPath(resolved);
        if (!real.empty()) return real == "/" ? real : real + kPathSeparator;
        // When realpath fails, the resolved name is only made absolute against the working folder;
        // links in it stay unresolved.
        return (resolved.front() == kPathSeparator ? resolved : JoinPath(CurrentFolder(), resolved)) +
               kPathSeparator;
    }
    // Only the folder goes through realpath, so the identity exists for a file not yet created and
    // a link as the last part is not followed.
    const size_t slash = resolved.rfind(kPathSeparator);
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string(1, kPathSeparator)
                                                          : resolved.substr(0, slash);
    const std::string last = slash == std::string::npos ? resolved : resolved.substr(slash + 1);
    const std::string real_folder = RealPath(folder);
    if (!real_folder.empty()) return JoinPath(real_folder, last);
    // The folder is missing: the name can only be created there and fails; keep it absolute.
    return resolved.front() == kPathSeparator ? resolved : JoinPath(CurrentFolder(), resolved);
}

std::string UniversalName(const std::string& path) {
    const std::string resolved = ResolveName(path);
    if (resolved.empty()) return {};
    std::string real = RealPath(resolved);
    // realpath fails on a missing path, which gives the empty result.
    if (real.empty()) return {};
    // realpath drops a trailing separator; one is put back when the given path ended with "/" or
    // "\".
    if (IsPathSeparator(path.back()) && real.back() != kPathSeparator) real += kPathSeparator;
    return real;
}

}  // namespace kelpar::os
