#include "engine/core/directory/directory_identity.h"

#include "engine/library/files/os_wrappers.h"
#include "engine/library/files/path_helpers.h"
#include "platform/file_names.h"

namespace kelpar {

namespace {

// Trimmed, "/" for either separator, one trailing separator.
std::string NormalFolder(const std::string& folder) {
    std::string text = os::ToSlashes(TrimBlanks(folder));
    if (text.empty()) return text;
    return IncludeTrailingBackslash(text);
}

}  // namespace

bool IsMemoryDatabase(const std::string& database_name) {
    return os::SameTextCaseBlind(TrimBlanks(database_name), "Memory");
}

std::string GivenDirectoryPath(const std::string& folder, const std::string& startup_directory) {
    const std::string trimmed = TrimBlanks(folder);
    if (trimmed.empty()) return NormalFolder(startup_directory);
    // Resolved against the working folder now, once: the directory's tables,
    // temporary names and backups are all built on this text, and a later
    // change of the working folder must not move them.
    return NormalFolder(os::AbsoluteName(trimmed));
}

TDirectoryIdentity ResolveDirectoryIdentity(const std::string& database_name, const std::string& folder,
                                            const std::string& startup_directory) {
    TDirectoryIdentity identity;
    if (IsMemoryDatabase(database_name)) {
        identity.Path = NormalFolder(folder);
        identity.ResolvedPath = identity.Path;
        return identity;
    }
    identity.Path = GivenDirectoryPath(folder, startup_directory);
    const std::string universal = identity.Path.empty() ? std::string() : GetUniversalPath(identity.Path);
    identity.ResolvedPath = universal.empty() ? identity.Path : NormalFolder(universal);
    return identity;
}

bool SameDirectoryIdentity(const std::string& a, const std::string& b) { return TrimBlanks(a) == TrimBlanks(b); }

bool SameDatabaseName(const std::string& a, const std::string& b) {
    return os::SameTextCaseBlind(TrimBlanks(a), TrimBlanks(b));
}

}  // namespace kelpar
