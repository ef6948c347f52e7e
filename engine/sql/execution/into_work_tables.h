// The work tables in which SELECT ... INTO a table on disk builds its
// result, in the session's private folder (by default the working folder,
// which may hold the user's own tables too).
//
// A work table is "INTO<process id>x<n>" with a note beside it:
//   INTO<pid>x<n>.IWT   the line "KELPAR SELECT INTO work table", written
//                       and synced (with its folder) before the table's
//                       files are made, removed once they are gone
// Only a table whose whole note is there is ever taken for a work table: a
// user's table of such a name has none and is never touched. A note cut
// short was never followed by a table and goes alone.
//
// A live statement holds its work table's name (TTableNameLock) whenever
// the table is not open: from the choice of the name until the table is
// open, and from its close until its swap is done. The removal of the work
// tables of killed statements takes a name only when it is free at once,
// and deletes the table only when nobody has it open.
#pragma once

#include <string>

namespace kelpar {

class TDataDirectory;

// Writes the note of work table name in directory (synced); raises the
// engine's error for the OS error, naming the note.
void NoteWorkTable(TDataDirectory& directory, const std::string& name);
// Removes the note of work table name once none of its files is left.
// Never raises: a note left is removed with its table later.
void ForgetWorkTable(TDataDirectory& directory, const std::string& name) noexcept;
// Whether name is free for a new work table: neither a table nor a note of
// a work table naming it (its own, or a restructure's in the folder).
bool WorkTableNameFree(TDataDirectory& directory, const std::string& name);
// Removes the work tables (and notes) of killed statements in directory.
// Never raises: what cannot go now goes at a later statement.
void RemoveDeadWorkTables(TDataDirectory& directory) noexcept;

}  // namespace kelpar
