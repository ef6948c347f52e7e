// How a restructure changes a table's files on disk so that a crash at any
// moment leaves one complete table, the old one or the new one.
//
// Files beside the table's own (<name> is the table's path without ".DAT"):
//   <name>.NDT .NIX .NBL   the new table's data, index and BLOB files, staged
//   <name>.RJN             the journal: 2 bytes
//                            0  kind   'F' a full rebuild rolls forward,
//                                      'I' an index rebuild rolls back,
//                                      'S' a sort rolls forward
//                            1  flags  bit 0: the new table has a BLOB file
//
// Full rebuild (the new table is complete and closed in the work folder):
//   1. stale staged files and journal of an earlier crash are removed
//   2. the new files move next to the old ones under the staged names
//      (a synced copy when the work folder is on another file system)
//   3. unless no backup is kept, the old files are copied to the backups
//      ".DBK", ".IBK", ".BBK"
//   4. the journal 'F' is written and synced: from here the new table wins
//   5. each staged file replaces its old file in one atomic rename; an old
//      BLOB file that the new table does not have is removed
//   6. the journal is removed
// A crash before 4 leaves the old table untouched (and staged leftovers,
// removed by the next restructure); from 4 on, the next opening of the
// table completes step 5.
// The old table stays open exclusively through every step, and the staged
// data file is opened exclusively as soon as it is there (the lock follows
// it to the table's name): another user is refused the table from the
// first record copied until the swap is done, never let in between. An
// opening that meets the journal while the restructuring process still
// holds the table leaves the journal to that process.
//
// Index rebuild in place (the table is open exclusively): the index file is
// copied to ".IBK" and synced, then the journal 'I' is written; the index
// file is rebuilt, written and synced, and the journal removed. An opening
// that finds the journal 'I' copies ".IBK" back over the index file. The
// data file is not written under the journal: records that broke a new
// unique index are deleted after it is gone, as ordinary deletions.
// Its texts (description, field texts) stay as they are: a restructure that
// changes them together with the indexes takes the full rebuild.
//
// Sort (the table is open exclusively): the sorted data file is staged
// whole as ".NDT" and synced, then the journal 'S' is written and synced:
// from here the sorted table wins. The staged file is copied over the data
// file in place (TDataFile::ApplyStagedImage: the file keeps its name, its
// handle and its locks, and has a tail from the first write on), the
// staged file is removed, then the journal; the repair that the tail calls
// for rebuilds the internal index. An opening that finds the journal 'S'
// copies the staged file again, under the table's write byte, before the
// index file opens. The index and BLOB files are not part of it: the sort
// changes no note, and the internal index is rebuilt from the records.
//
// A full rebuild's work table lies in the session's private folder; a note
// beside the table, <name>.RWT, holds its ".DAT" path from before it is
// made until it is gone (moved in or deleted). A rebuild that fails before
// its journal removes the work table, the staged files and then the note,
// each on its own; one killed (or whose removals failed) leaves the note:
// the next opening, create or delete of the table removes the work table it
// names (unless a live call uses that name: see work_table_hold.h), the
// staged files (unless a journal still needs them) and the note; so does
// the first opening of the table's folder in a session, for every note it
// finds there whose table's name no call holds.
//
// In-memory tables have no journal: they do not outlive the process.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kelpar {

struct TStagedTableNames {
    std::string Data, Index, Blob, Journal;
};

// Staged names and journal of the table whose data file is data_name.
TStagedTableNames StagedNames(const std::string& data_name);

// Before the table's files open: completes a full rebuild whose journal
// is there (a crash after its commit). Never raises; a step that fails is
// tried again at the next opening.
void RollForwardRestructure(const std::string& data_name);
// After the data file opened (so no other user holds the table
// exclusively), before the index file opens: an index rebuild that did not
// finish is rolled back from ".IBK".
void RollBackIndexRebuild(const std::string& data_name);

// The steps of a full rebuild's swap (see above); a failing step raises the
// engine's error for the OS error with the file name.
struct TTableSwap {
    std::string DataName;       // the old table's ".DAT" path
    std::string NewDataName;    // the new table's ".DAT" path in the work folder
    bool NewHasBlob = false;
    bool KeepBackup = true;
    bool ForceCopy = false;     // move by copying even on one file system
    // Called once the new files are in place, while the new data file is
    // still held exclusively: the caller lets go of the old table here, so
    // that no other user opens either table until the swap is done.
    std::function<void()> ReleaseOldTable;
    // Set once the journal stands: from then on the new table wins, also
    // when a later step fails (the next opening completes the swap).
    bool Committed = false;
};
void SwapInNewTable(TTableSwap& swap);

// The note of a full rebuild's work table: written (synced) before the
// work table is made, removed once it is gone.
void NoteWorkTable(const std::string& data_name, const std::string& work_data_name);
void ForgetWorkTable(const std::string& data_name);
// The note beside a SELECT INTO work table (see into_work_tables.h).
inline constexpr const char* kSelectIntoNoteExtension = ".IWT";
// Whether a note names the work table whose data file is work_data_name: a
// SELECT INTO note beside it, or a full rebuild's note in one of the
// folders. Raises the error of a folder that cannot be listed.
bool WorkTableNoted(const std::string& work_data_name, const std::vector<std::string>& note_folders);
// Removes what a full rebuild of the table that did not swap in left: the
// files of the work table (none when work_data_name is empty: it is not
// the rebuild's to remove), the staged files unless a journal still needs
// them, and last, once none of them is left, the note. Never raises; false
// when something stays, the note with it, for the next call.
bool RemoveRebuildFiles(const std::string& data_name, const std::string& work_data_name);
// Removes what a restructure of the table cut off before its commit left:
// the work table its note names (unless a live call uses that name), the
// staged files, the note. Never raises: what cannot be removed now is tried
// again at the next call.
void RemoveRestructureLeftovers(const std::string& data_name);
// The same for every table of the folder that has a note and whose name no
// restructure, create or delete holds now (one listing of the folder, no
// table opened). Never raises.
void RemoveKilledRestructures(const std::string& folder);
// Removes the staged files that no journal needs and no live call holds:
// what a swap (a SELECT ... INTO's, without a note) or a sort killed before
// its commit left beside the table or its name. A live swap holds the name
// from before it stages until it is done, and a live sort holds the table
// exclusively: the files are left while the name is held elsewhere. At
// every opening: looks for the exact staged names, and in any letter case
// (one listing of the folder) only when they are missing and so is the
// data file. Never raises.
void RemoveStagedLeftovers(const std::string& data_name) noexcept;

// Journal of an index rebuild in place.
void BeginIndexRebuild(const std::string& data_name);
void EndIndexRebuild(const std::string& data_name);
// Whether the journal of an index rebuild is there (not yet ended).
bool IndexRebuildPending(const std::string& data_name);

// Journal of a sort: whether one is there (the sorted file staged whole
// waits to be copied in); its commit, written and synced; its end, the
// staged file removed and then the journal. A journal whose staged file is
// gone (SortCopied) was cut off at its end: the copy was made.
bool SortPending(const std::string& data_name);
void CommitSort(const std::string& data_name);
void EndSort(const std::string& data_name);
bool SortCopied(const std::string& data_name);

// Called after each step of a swap or an index rebuild with a text naming
// it, so that a test can kill the process there; empty: nothing is called.
void SetRestructureStepHook(std::function<void(const std::string& step)> hook);
void RestructureStep(const std::string& step);

}  // namespace kelpar
