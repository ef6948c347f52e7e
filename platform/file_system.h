// Files by name: attributes, folder listings, deletion and renaming. Names
// are resolved case-blind (file_names.h); deletion and renaming respect the
// sharing of open files (os_file.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os_error.h"

namespace kelpar::os {

struct FileAttributes {
    bool Directory = false;
    // This process cannot write the file: no write permission bit is set, or
    // the permissions or the file system refuse writing.
    bool ReadOnly = false;
    int64_t Size = 0;
    int64_t ModifiedTime = 0;  // seconds since 1970-01-01 UTC
};

OsError GetFileAttributes(const std::string& name, FileAttributes& attributes);
// True for an existing file that is not a folder.
bool FileExists(const std::string& name);
bool DirectoryExists(const std::string& name);

struct FolderEntry {
    std::string Name;
    bool Directory = false;
};

// The entries of a folder, without "." and "..", in byte order of their names.
OsError FindFiles(const std::string& folder, std::vector<FolderEntry>& entries);

// Deletes a file. Refused with SharingViolation while any open file has it
// open; a folder is refused with AccessDenied.
OsError DeleteFile(const std::string& name);

// Renames a file (or a folder), never replacing an existing one: a target
// name that exists, in any letter case, as another file gives AlreadyExists.
// A name that differs only in case renames the file to that spelling. A file
// is refused with SharingViolation while any open file has it open.
// held_by_caller: the caller holds the file open exclusively itself (so
// that nobody opens it between a check and the rename): its own hold is
// not taken for another opener's.
OsError RenameFile(const std::string& old_name, const std::string& new_name, bool held_by_caller = false);

}  // namespace kelpar::os
