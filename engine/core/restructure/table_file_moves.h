// How a table's three files move, go and come back together, so that a
// process killed or a disk failing at any step leaves one whole table under
// one name (or the operation completed at the next call), never the files of
// two tables taken as one.
//
// A move (a rename, or a backup to ".DBK", ".IBK", ".BBK") is journalled in
// the ".RJN" file beside each name it touches (the restructure's journal
// file: a table has at most one operation under way). After the kind byte
// and a flags byte the journal holds the other name's data file path:
//   'T'  at the target: the table of the named source moves here
//   'M'  at the source: this table moves to the named target
//   'B'  at the source: this table moves to its backup names (no path)
// A rename writes and syncs 'T' first, then 'M': once both stand, the move
// is committed and is rolled forward file by file (data, index, BLOB; each
// an atomic rename that never replaces a file, each synced), then 'M' and
// 'T' go. One journal alone means the move never began or ended: it is
// removed. A backup needs no partner: its 'B' is the commit. Every call on
// either name (opening, creating, deleting, renaming, backing up) settles
// what it finds first.
//
// A delete first ends an unfinished restructure (rolled forward after its
// commit, an index rebuild rolled back), then removes the data file, which
// ends the table, then the index and BLOB files and the restructure's staged
// files. What a cut delete leaves (files without a data file) is no table:
// a later create removes it, a later delete finishes it, and a move onto it
// refuses.
//
// In-memory tables keep no journal: they do not outlive the process.
#pragma once

#include <string>

namespace kelpar {

// Before the files of the table whose data file is data_name open: finishes
// or removes a move journalled at the name. A step that fails is tried again
// at the next call (the opening reports what it finds), except that of a
// committed rename to this name: raises the failing step's error, naming
// the journal, as the files here may be only part of the table.
void SettleTableMoves(const std::string& data_name);
// Whether a move journal stands at the name (a rename or backup begun and
// not finished), for a caller that settles it before it answers for the name.
bool TableMoveJournalled(const std::string& data_name);

// What the next whole-table call on a name finds there, settled: a journal
// of a move rolled forward or removed, a restructure rolled forward or back
// (the index rebuild's roll back only while no other user holds the table:
// 11013 otherwise). A journal that cannot be settled raises the error of
// the failing step, naming the file.
void SettleTableFiles(const std::string& data_name);

// The files of a table that does not exist (no data file): index, BLOB,
// journal and staged files, all removed. Nothing happens while the data
// file exists.
void RemoveTableLeftovers(const std::string& data_name);

// Renames the table's files to those of target_data_name (".DAT" path), or
// with to_backup to the backup names beside them (older backups are
// replaced). Refuses before anything moves (KELPAR_TABLEEXISTS, the file
// named) when any file of the target name exists, its leftovers included;
// KELPAR_OSENOENT when the table does not exist; KELPAR_OSEACCES when any of
// its files is open anywhere. The files are held exclusively from that check
// until the move is done, so an opening meanwhile is refused and never keeps
// a file from its move. A failure after the commit raises KELPAR_WRITEERR
// with a text that begins "The change was saved, but a write after it
// failed", unless the files show the move finished (another caller settling
// it finished the steps that failed here): then it returns.
void MoveTableFiles(const std::string& data_name, const std::string& target_data_name, bool to_backup);

// Deletes the table's files as described above. KELPAR_OSENOENT when
// neither the table nor anything of it exists (what a cut delete left is
// removed); KELPAR_OSEACCES when it is open anywhere. A failure after the
// data file went raises KELPAR_WRITEERR with the "saved" text.
void DeleteTableFiles(const std::string& data_name);

}  // namespace kelpar
