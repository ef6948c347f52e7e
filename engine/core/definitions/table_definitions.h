// A table's life-cycle operations as its cursor performs them: creation from
// a checked definition, deletion, renaming, the backup of the three files,
// emptying, the index-file backup, the data header of a table that is open
// or closed (with the password check of a scrambled table), the header
// values, and the field list of a query's result cursor. The work goes
// through the data directory (which lists the shared tables) and the shared
// table (which owns the files); what is checked here is the cursor's state
// and the definition (table_def_checks.h).
//
// How the cursor forwards: TDataCursor builds one of these per call from its
// own state and calls the operation of the same name, e.g.
//
//   TTableDefinitions TDataCursor::Definitions() {
//       TTableDefinitions d(*directory_, table_name_, in_memory_);
//       d.Exclusive = exclusive_;  d.ReadOnly = read_only_;
//       d.Temporary = temporary_;  d.QueryResult = query_result_;
//       d.Table = table_;          // nullptr while the cursor is closed
//       d.PasswordHook = [this] { return DoPasswordHook(); };
//       return d;
//   }
//   void TDataCursor::DeleteTable() { Definitions().DeleteTable(); }
//
// CheckExclusive, CheckNotReadOnly, CheckNotOpen, ValidateTableDef,
// ValidateFieldDefs, ValidateIndexDefs, CreateTable, DeleteTable,
// RenameTable, BackupTableFiles, BackupIndexFile, RestoreIndexFile,
// GetDataHeader and the header getters forward one to one. What needs the
// cursor's own state stays with the cursor:
//   EmptyTable        after this EmptyTable: recompute the view, SetToBegin
//   SetFieldDefs      this SetFieldDefs lays the list out; the cursor then
//                     replaces its descriptor copies, FieldCount,
//                     RecordSize and its computed-column mark with it
//   SortRecords       after this SortRecords: recompute the view
//   remote sessions   the requests GETDATAHEADER (instead of the closed
//                     read here), CREATETABLE (after CreateTable here),
//                     EMPTYTABLE (with its CursorState), DELETETABLE and
//                     RENAMETABLE carry the cursor's server handle: the
//                     cursor sends them over its link with the payloads of
//                     definition_requests.h, after the local step here
//                     (which touches no files for a remote session).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/core/definitions/table_def_checks.h"
#include "engine/core/table/table_definition.h"
#include "engine/files/data/data_header.h"
#include "engine/files/data/data_sort.h"

namespace kelpar {

class TDataDirectory;
class TDataTable;

// How often the password hook may answer "try again" for one header.
inline constexpr int kMaxPasswordRetries = 16;

// Asked while a scrambled table's password is missing from the session:
// true after it has added a password (asked again), false to give up.
using TPasswordRetry = std::function<bool()>;

// The three file names of a table, or of its backups.
struct TTableFileNames {
    std::string Data;
    std::string Index;
    std::string Blob;
};

class TTableDefinitions {
public:
    TTableDefinitions(TDataDirectory& directory, std::string table_name, bool in_memory);

    // The cursor's modes and its table while open.
    bool Exclusive = false;
    bool ReadOnly = false;
    bool Temporary = false;
    bool QueryResult = false;
    TDataTable* Table = nullptr;
    TPasswordRetry PasswordHook;
    // A remote session's closed table: the 127-byte header image as the
    // server sends it (the cursor asks over its link).
    std::function<void(uint8_t*)> RemoteHeader;

    const std::string& TableName() const { return table_name_; }
    bool InMemory() const { return in_memory_; }
    // The names errors carry.
    TDefinitionContext Context() const;

    // KELPAR_NEEDEXCLACCESS (10253) unless exclusive; KELPAR_OSEACCES
    // (11013) when read-only; KELPAR_TABLEOPEN (10031) when open;
    // KELPAR_NEEDEXCLACCESS when not open (the operations that work on the
    // open table's files need it held exclusively).
    void CheckExclusive() const;
    void CheckNotReadOnly() const;
    void CheckNotOpen() const;
    void CheckOpen() const;

    void ValidateTableDef(TTableDefinition& definition, int32_t last_auto_inc) const;
    uint32_t ValidateFieldDefs(std::vector<TFieldDesc>& fields, bool assign_offsets) const;
    void ValidateIndexDefs(bool allow_no_primary, std::vector<TIndexDesc>& indexes,
                           const std::vector<TFieldDesc>& fields) const;

    // Exclusive, not read-only; the definition is checked (and normalised)
    // before any file is touched. An existing table is replaced only with
    // Overwrite (else KELPAR_TABLEEXISTS 13060); one open in this directory
    // refuses (11013). The new table is closed again: nothing stays listed,
    // and a creation that fails leaves no file and no listed table.
    void CreateTable(TTableDefinition& definition);
    // Closed cursor. 11013 when the table is open in this directory or in
    // another process; a missing data file is the file registry's error.
    void DeleteTable();
    // Closed cursor. The files get new_name (which may hold a folder; an
    // in-memory table takes it as it stands).
    void RenameTable(const std::string& new_name);
    // Closed cursor. The files become the backups (.DBK, .IBK, .BBK) beside
    // them, replacing older backups.
    void BackupTableFiles();
    // Open, exclusive, not read-only: the three files emptied.
    void EmptyTable();
    // Open, exclusive, not read-only: buffers written, the index file copied
    // to its backup (.IBK).
    void BackupIndexFile();
    // Open, exclusive: the backup copied back unless skip; removed with delete_backup.
    void RestoreIndexFile(bool skip, bool delete_backup);
    // Open, exclusive: the records put in the order of the keys (the
    // external sort, run in the session's private folder), only when the
    // table has no index at all; true when sorted. An index would be left
    // pointing at records that moved.
    bool SortRecords(const std::vector<TFieldDesc>& keys, const TSortOptions& options);

    // The table's 127-byte data header: the open table's, or read from the
    // closed table's data file (KELPAR_OSENOENT 11010 when missing,
    // KELPAR_HEADERCORRUPT for a header that does not decode). A scrambled
    // table's password must be in the session, else the hook is asked;
    // without one, or when it gives up: KELPAR_NOTSUFFTABLERIGHTS (10498).
    void GetDataHeader(uint8_t* header);
    std::array<uint8_t, kDataHeaderSize> GetDataHeader();

    // Header values of an open or closed table (a closed one reads its
    // header anew for each). A stored BLOB block size of 0 reads as 512.
    uint16_t GetBlobBlockSize();
    uint16_t GetBlobBlockDataSize();
    int16_t GetLanguageId();
    uint16_t GetSortId();
    int16_t GetUserMajorVersion();
    int16_t GetUserMinorVersion();
    std::string GetDescription();
    bool GetEncrypted();
    std::string GetPassword();
    int32_t GetLastAutoInc();

    // The field list of a query's result cursor laid out behind the open
    // table's record (see LayOutFieldList); the cursor installs the result.
    TFieldListLayout SetFieldDefs(std::vector<TFieldDesc>& fields) const;

    // The table's files, or their backups, in this directory.
    TTableFileNames FileNames(bool backup) const;

private:
    [[noreturn]] void Raise(uint16_t code) const;
    void CheckResult(int32_t result) const;
    // The closed table's header, checked and decoded.
    TDataFileHeader ReadClosedHeader(uint8_t* image) const;
    void CheckPassword(const TDataFileHeader& header) const;
    TDataFileHeader Header();

    TDataDirectory& directory_;
    std::string table_name_;
    bool in_memory_;
};

}  // namespace kelpar
