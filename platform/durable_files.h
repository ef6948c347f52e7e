// File moves that survive a crash of the process or of the machine: every
// step that makes a file take the place of another is written through to the
// disk (file data, then the folder entry) before the next one starts.
#pragma once

#include <string>

#include "platform/os_error.h"

namespace kelpar::os {

// Writes the file's data and metadata through to the disk.
OsError SyncFile(const std::string& name);
// Writes the folder's entries (creations, renames, deletions) through.
OsError SyncFolder(const std::string& folder);
// Copies from into to (created or replaced), synced before it returns.
OsError CopyFileDurably(const std::string& from, const std::string& to);
// Moves from to to, replacing to: one atomic rename on one file system;
// across file systems (EXDEV) a synced copy followed by the removal of
// from. Both folders are synced. force_copy takes the copy road always.
OsError MoveFileDurably(const std::string& from, const std::string& to, bool force_copy = false);
// Replaces to by from in one atomic rename (same folder), synced.
OsError ReplaceFileDurably(const std::string& from, const std::string& to);
// Removes the file when it exists (synced); a missing file is no error.
OsError RemoveFileDurably(const std::string& name);

}  // namespace kelpar::os
