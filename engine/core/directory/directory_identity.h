// The identity of a data directory. A local directory is one folder: the
// folder text is trimmed, its separators ("\" or "/") made "/", a relative
// folder joined to the working folder of the moment it is given, a trailing
// separator added, and the result resolved to its universal (canonical,
// symlink-free) form when the folder exists. Two texts are one directory
// exactly when these resolved forms are equal byte for byte: the file system
// is case-sensitive, so two folders that differ in letter case are two
// directories. The in-memory database ("Memory" in any case) is never
// resolved. A remote directory is named by its database name, in any case.
#pragma once

#include <string>

namespace kelpar {

struct TDirectoryIdentity {
    std::string Path;          // the folder as given, made absolute: trimmed, "/" separators, trailing "/"
    std::string ResolvedPath;  // the identity
};

// True for "Memory" in any letter case (blanks around ignored).
bool IsMemoryDatabase(const std::string& database_name);
// The folder text of a disk database as the identity's Path gives it: a
// relative folder joined to the working folder of this moment, links and
// letter case left as given.
std::string GivenDirectoryPath(const std::string& folder, const std::string& startup_directory);
// The identity of a local directory; an empty folder text of a disk
// database means the start-up folder.
TDirectoryIdentity ResolveDirectoryIdentity(const std::string& database_name, const std::string& folder,
                                            const std::string& startup_directory);
bool SameDirectoryIdentity(const std::string& a, const std::string& b);
// Remote databases: trimmed names compared case-blind.
bool SameDatabaseName(const std::string& a, const std::string& b);

}  // namespace kelpar
