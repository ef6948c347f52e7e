// The canned result of a SELECT: a table without indexes whose records are
// appended by the scan and then rewritten in place by the external sort
// (distinct rows, groups, ORDER BY). UNION members append into the result
// of the query they follow.
//
// TTableResult keeps the result in an open shared table (a temporary table
// the query made, opened exclusively); the scan appends record images to
// its data file directly, since the table has no index to keep in step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/files/data/data_sort.h"
#include "engine/library/values/fielddesc.h"

namespace kelpar {

class TDataCursor;
class TDataDirectory;
class TDataTable;

class TResultTable {
public:
    virtual ~TResultTable() = default;
    // The result columns (hidden AVG counts last), laid out in the record.
    virtual const std::vector<TFieldDesc>& Fields() const = 0;
    virtual uint16_t RecordSize() const = 0;
    virtual int32_t RecordCount() const = 0;
    virtual void Empty() = 0;
    // A record image of RecordSize bytes (its first 9 bytes are ignored).
    virtual void Append(const uint8_t* record) = 0;
    // The records in their order; the visitor answers false to stop.
    virtual void ForEachRecord(const std::function<bool(const uint8_t* record)>& visit) = 0;
    // Rewrites the records in key order (data_sort.h).
    virtual void Sort(const std::vector<TFieldDesc>& keys, const TSortOptions& options) = 0;
    // Drops every record after the first `count`.
    virtual void KeepFirst(int32_t count) = 0;
    // The cursor whose BLOBs a result record's BLOB columns are written
    // through (the record is then appended through it); nil: no BLOBs.
    virtual TDataCursor* BlobCursor() { return nullptr; }
};

class TTableResult final : public TResultTable {
public:
    // The table must stay open (and have no index) while this object is used.
    TTableResult(TDataTable& table, std::vector<TFieldDesc> fields);

    const std::vector<TFieldDesc>& Fields() const override { return fields_; }
    uint16_t RecordSize() const override;
    int32_t RecordCount() const override;
    void Empty() override;
    void Append(const uint8_t* record) override;
    void ForEachRecord(const std::function<bool(const uint8_t* record)>& visit) override;
    void Sort(const std::vector<TFieldDesc>& keys, const TSortOptions& options) override;
    void KeepFirst(int32_t count) override;

    TDataCursor* BlobCursor() override { return hasBlobs_ ? cursor_ : nullptr; }

    TDataTable& Table() const { return table_; }
    // The cursor that holds the table open: records with BLOB columns are
    // appended through it, so that their BLOBs are saved with them.
    void SetCursor(TDataCursor* cursor) { cursor_ = cursor; }

private:
    TDataTable& table_;
    std::vector<TFieldDesc> fields_;
    TDataCursor* cursor_ = nullptr;
    bool hasBlobs_ = false;
};

// A result table of its own: a temporary table in the in-memory database of
// the directory, made from the result columns (checked and laid out here),
// held open exclusively by its result cursor, and closed and deleted with
// this object.
class TTemporaryResult {
public:
    TTemporaryResult(TDataDirectory& directory, std::vector<TFieldDesc> fields, int16_t languageId = 0,
                     uint16_t sortId = 0);
    // A named result (SELECT ... INTO name): kept under that name (without
    // folder) when this object goes. On disk it is made as a work table in
    // the session's private folder, and the table of the name (if any)
    // stays as it was until Install puts the complete, indexed result in
    // its place in one step (the restructure's swap: a kill leaves the old
    // table or the new one). In memory it is made under a temporary name,
    // and Install puts it in place of the table of the name (if any, and
    // not open) once it is complete.
    TTemporaryResult(TDataDirectory& directory, std::vector<TFieldDesc> fields, int16_t languageId, uint16_t sortId,
                     const std::string& name, bool inMemory);
    ~TTemporaryResult();
    TTemporaryResult(const TTemporaryResult&) = delete;
    TTemporaryResult& operator=(const TTemporaryResult&) = delete;

    TTableResult& Result() { return *result_; }
    // A named result stays behind as a table of the database: once the
    // scan and the sorts are done, its internal index of record identifiers
    // is built from the records they left (the scan appends without keys,
    // and the sorts renumber records and drop some). A temporary result
    // is never edited and goes with this object: it needs none.
    void IndexNamedTable();
    // Before a run of the statement: a named result installed by an
    // earlier run is staged afresh, so that the table of the name stays
    // whole until this run's result replaces it.
    void StartRun();
    // A named result made on disk: indexes the work table and puts it in
    // place of the table of the name (see above). A failure says what
    // stands: "The change was saved, ..." once the swap's commit stands,
    // else that the table of the name is as it was.
    void Install();
    const std::string& TableName() const { return name_; }
    // A named result made on disk or in memory and not yet installed.
    bool Staged() const { return (staged_ || InMemoryStaging()) && !installed_; }
    // The text of a failure before Install's commit.
    std::string NothingSavedText() const;
    static std::string NothingSavedText(TDataDirectory& directory, const std::string& name);
    // The cursor the caller reads the result through (it holds the table
    // open for this object's life), refreshed and at its beginning.
    TDataCursor& ResultCursor();

private:
    void Make(std::vector<TFieldDesc> fields, int16_t languageId, uint16_t sortId);
    void AdoptCursorTable();
    void MakeWorkTable();
    bool InMemoryStaging() const;
    void MakeMemoryWorkTable();
    void DropMemoryWorkTable() noexcept;
    void InstallInMemory();
    std::string MemoryNothingSavedText() const;
    // Puts the closed work table in place of the table of the name (both
    // names held); a failure says what stands.
    void SwapInWorkTable(const std::string& target, const std::string& work, bool hasBlob);
    void DropWorkTable() noexcept;
    void CloseWorkDirectory() noexcept;

    TDataDirectory& directory_;
    // A named result on disk: where it is made until it is installed.
    bool staged_ = false;
    bool installed_ = false;
    TDataDirectory* workDirectory_ = nullptr;
    std::string workName_;
    // A named result in memory: its temporary name until it is installed.
    std::string memoryWork_;
    std::vector<TFieldDesc> fields_;
    int16_t languageId_ = 0;
    uint16_t sortId_ = 0;
    std::string name_;
    bool inMemory_ = true;
    bool keep_ = false;
    std::unique_ptr<TDataCursor> cursor_;
    TDataTable* table_ = nullptr;
    std::unique_ptr<TTableResult> result_;
};

}  // namespace kelpar
