// A full rebuild's claim on its work table's name in the private folder.
//
// Work table names come from the thread's prefix and a counter, so a name
// that one rebuild leaves comes back for the next: in the same thread, and in
// any process whose threads share the prefix. A note that a rebuild left
// (it failed and could not remove everything, or it was killed) keeps naming
// the work table afterwards. Two things keep a live rebuild's work table
// apart from such a note:
//   - a name is not taken while a note in the rebuilt table's folder or in
//     the private folder names it (WorkTableNoted);
//   - a live rebuild holds its work table's name (TTableNameLock, and in the
//     process a table of the names in use and whose table they are rebuild)
//     from before the name is taken until the work table is gone: the
//     removal of a dead rebuild's leftovers takes a work table only when it
//     can hold its name, whatever folder the note that names it lies in.
#pragma once

#include <memory>
#include <string>

namespace kelpar {

class TDataDirectory;
class TTableNameLock;

class TWorkTableHold {
public:
    // Holds the work table name (its ".DAT" path) for the rebuild of the
    // table data_name when neither this process nor another holds it now,
    // without waiting; nil when one does.
    static std::unique_ptr<TWorkTableHold> TryHold(const std::string& work_data_name, const std::string& data_name);
    ~TWorkTableHold();
    TWorkTableHold(const TWorkTableHold&) = delete;
    TWorkTableHold& operator=(const TWorkTableHold&) = delete;

    // The table whose live rebuild in this process uses the work table
    // name; empty when none does.
    static std::string RebuiltHere(const std::string& work_data_name);

private:
    TWorkTableHold(std::string key, std::unique_ptr<TTableNameLock> lock);
    std::string key_;
    std::unique_ptr<TTableNameLock> lock_;
};

struct TWorkTable {
    std::string Name;                     // in the work directory, with ".DAT"
    std::string DataName;                 // its ".DAT" path, as the note gives it
    std::unique_ptr<TWorkTableHold> Hold;
};

// Takes a work table name for the full rebuild of the table data_name in
// work_directory (a folder on disk): held, its data file made (empty) so
// that no other caller of the folder's temporary names takes it, and named
// by no note in the table's folder or in the work folder. Raises
// KELPAR_OSUNKNOWN after the temporary names' tries, or the error of a
// folder that cannot be read or written, with nothing left behind.
TWorkTable ReserveWorkTable(TDataDirectory& work_directory, const std::string& data_name);

}  // namespace kelpar
