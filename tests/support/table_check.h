// A whole check of a table's three files, for tests that change tables and
// want to know that nothing was left broken behind them.
//
// What is checked, each failure one readable line:
//   data file   every slot's status byte; an active record holds its own
//               number; the deleted chain from the header's head: in range,
//               deleted records only, no cycle, every deleted slot on it once
//               (unless the table has no primary index: it never reuses a
//               slot and keeps only its latest deleted record on the chain);
//               the index header's active-record count.
//   indexes     every index in use (primary unless the table has none, the
//               secondary ones, the internal deleted-records index in slot
//               31), walked from its root: page types, fill, key order in the
//               index's own order (collation, descending fields, record-id
//               tie-break), separators equal to their child's first key,
//               subtree counts equal to the keys below, one leaf depth,
//               sibling links both ways per level; each leaf entry against
//               the keys of the records (built as the cursor builds them):
//               every live record's key exactly once with its slot number,
//               no other key; slot 31 one key per slot with its status.
//   pages       every page in at most one tree or free list, once; the free
//               lists in range, empty pages, no cycle; no page left over.
//   BLOBs       every BLOB reference of a live record: a chain of blocks of
//               its BlobId, prior links back, the first block's length equal
//               to the bytes used, as many blocks as that length needs, no
//               cycle, no block on two chains or on a chain and the free
//               list; the free list sound (in range, BlobId 0, no cycle);
//               no block left over.
// The check reads through the files' caches, so an open table is checked as
// its cursors see it, written or not; it changes nothing but the caches.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelpar {
class TBlobFile;
class TDataFile;
class TDataTable;
class TIndexFile;
}  // namespace kelpar

namespace kelpar::testing {

// The problems found, in the order met; empty when the files are sound.
// blob may be nil for a table without BLOB fields.
std::vector<std::string> CheckTableFiles(TDataFile& data, TIndexFile& index, TBlobFile* blob);
// An open shared table's files (its caches included).
std::vector<std::string> CheckTableFiles(TDataTable& table);
// Opens the three files of the table in the folder read-only (the folder is
// a name prefix of the memory file namespace when in_memory), checks them
// and closes them. A file that cannot be opened is a problem.
std::vector<std::string> CheckTableFiles(const std::string& folder, const std::string& table_name,
                                         bool in_memory = false);

// Every table of a folder on disk (each ".DAT" file, in any letter case),
// each problem led by the table's name. Meant for the end of a test, once
// every table it used is closed (an open table's unwritten changes are not
// in its files yet).
std::vector<std::string> CheckFolderTables(const std::string& folder);

// For EXPECT_TRUE / ASSERT_TRUE: success, or the problems (the first 30).
::testing::AssertionResult TableFilesSound(const std::vector<std::string>& problems);
inline ::testing::AssertionResult TableFilesSound(TDataTable& table) {
    return TableFilesSound(CheckTableFiles(table));
}
inline ::testing::AssertionResult TableFilesSound(TDataFile& data, TIndexFile& index, TBlobFile* blob) {
    return TableFilesSound(CheckTableFiles(data, index, blob));
}
inline ::testing::AssertionResult FolderTablesSound(const std::string& folder) {
    return TableFilesSound(CheckFolderTables(folder));
}
inline ::testing::AssertionResult TableFilesSound(const std::string& folder, const std::string& table_name,
                                                  bool in_memory = false) {
    return TableFilesSound(CheckTableFiles(folder, table_name, in_memory));
}

}  // namespace kelpar::testing
