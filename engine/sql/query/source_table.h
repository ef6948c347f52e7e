// The tables a query reads or changes, the join links between them, and the
// nested loops that produce the query's joined rows.
//
// A source table owns one query-source cursor (opened in physical order; it
// also holds the filters placed on the table), a record buffer holding the
// table's current row, and its join links. A link joins its owner to a target under a condition;
// while the rows run, the link binds the owner's current values into the
// condition (BindOuterValues) and installs the result as the target's join
// filter, so that the target shows only the rows that match.
//
// Life of a source table:
//   grammar    SetTableName / SetCorrelationName, DeclarationNumber, InMemory
//   binding    Open (query_sources.h: OpenSourceTables), AllocRecordBuffer
//   planning   links (planning: AddJoin, MirrorCondition), Position, and at
//              each execution the placed filters (AddFilter)
//   execution  ResetSourceFilters, then the root's First(kJoinCross) and
//              Next produce the rows (query_sources.h: FirstRow / NextRow;
//              planning/joined_rows.h adds placement and the conditions);
//              each table's RecordBuffer then holds its part of the row,
//              all zeros (every column NULL) for the unmatched row of a left
//              outer join, with AtEnd set
//   end        the destructor (or Close) frees cursor, directory and links
//
// Filtering is the cursor's: placed terms and join filters are cursor
// filters (the filter optimiser serves them through an index where one
// fits), and the cursor's navigation shows only the records that pass.
// Their column nodes are read by the cursor from its own record, so a tree
// installed on a table refers to that table's columns alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/library/expressions/owned_tree.h"
#include "engine/library/values/fielddesc.h"

namespace kelpar {

class TDataCursor;     // engine core
class TDataDirectory;  // engine core
class TDataSession;    // engine core
class TFilter;         // engine core
class TDataQuery;
class TSourceTable;
class TSqlDatabase;

// Kinds of a join link.
inline constexpr uint8_t kJoinCross = 0;
inline constexpr uint8_t kJoinInner = 1;
inline constexpr uint8_t kJoinLeftOuter = 2;

class TTableJoin {
public:
    explicit TTableJoin(TSourceTable* owner) : Owner(owner) {}
    ~TTableJoin();
    TTableJoin(const TTableJoin&) = delete;
    TTableJoin& operator=(const TTableJoin&) = delete;

    // Exchanges the operands of every comparison of the condition and
    // mirrors its operator (> and <, >= and <= exchange).
    void MirrorCondition();
    // Binds the owner's current row into the condition and makes it the
    // target's join filter (replacing the one of an earlier row).
    void ApplyFilter();
    // Takes the join filter off the target.
    void DropFilter() noexcept;
    // A link other than a cross link filters its target, then positions it
    // on its first row: true when a row is ready (for a left outer link
    // also the target's unmatched NULL row).
    bool Step();

    TSourceTable* Owner;
    uint8_t Kind = kJoinCross;
    TSourceTable* Target = nullptr;
    // In every comparison the left operand refers to tables ahead of the
    // target and the right operand to the target.
    OwnedTree Condition;
    // The join filter on the target's cursor (owned by that cursor), or nil.
    TFilter* Filter = nullptr;

private:
    void ChooseKeyIndex();
    void BindKeyValue();

    // The index slot of the target whose keys stand for the filter, -1 for
    // none (chosen at the first Step of an execution, undone by
    // DropFilter); keyField_ is the target's field (by position) it keys.
    bool keyChosen_ = false;
    int keyIndex_ = -1;
    int keyField_ = 0;
};

// A copy of `condition` for filtering `target` with the other tables' values
// fixed: each comparison becomes (target side) op' (the other side's value
// now, converted to the target side's type), op' the mirrored operator; any
// other subtree with columns but none of the target's is replaced by its
// value now. The copy shares no node with the condition.
TExpToken* BindOuterValues(const TExpToken* condition, const TSourceTable& target, TDataQuery& query);

class TSourceTable {
public:
    // Non-zero from the query's password hook: a password was added, try again.
    using TPasswordHook = std::function<bool()>;

    explicit TSourceTable(TDataQuery* owner) : Query(owner) {}
    // Frees the links (last first), then Close.
    ~TSourceTable();
    TSourceTable(const TSourceTable&) = delete;
    TSourceTable& operator=(const TSourceTable&) = delete;

    // Both act only while the cursor is not open and the name changes.
    // SetTableName splits a name into table and database: "Memory" for an
    // in-memory table (also one named without a folder in a statement on
    // the in-memory database), the folder part of a name with a path,
    // otherwise the statement's database; the correlation name defaults to
    // the table name.
    void SetTableName(const std::string& name);
    void SetCorrelationName(const std::string& name);

    // Opens the directory (in-memory database, the translated database in
    // server mode, else DatabaseName as the folder) and the table's
    // query-source cursor, read-only unless writable. An encrypted table
    // whose password the session lacks asks `hook` (nil: the query's
    // PasswordHook); the hook is removed again whether or not the open
    // succeeds. A failed open leaves the directory reference to Close.
    void Open(TDataSession& session, bool writable, TPasswordHook hook = nullptr);
    // Closes and frees the cursor (finally), releases the directory and the
    // record buffer. Never throws.
    void Close() noexcept;
    // A zero-filled buffer of the cursor's record size.
    void AllocRecordBuffer();

    // The table's field of that name (case-blind), 0 when none.
    uint16_t GetFieldNumber(const std::string& name) const;
    // Field 1 (for COUNT(*)).
    void GetFirstField(int16_t& number, std::string& name) const;
    // A link other than a cross link leads to the target.
    bool HasLinkTo(const TSourceTable* target) const;

    // Placement: a checked and prepared term becomes an active filter of
    // this table's cursor (count check on, evaluated with the others).
    void AddFilter(OwnedTree term);
    // Drops the join filters of this table's links and every filter of its
    // cursor; AtEnd cleared.
    void ResetFilters() noexcept;
    // The records the cursor's filters let through (with a join filter
    // installed, those of the current outer row).
    int64_t FilteredRecordCount();

    // The first row of this table and everything behind it, reached by a
    // link of `kind` (kJoinCross for the root): true when a row is ready.
    // A left outer target that no record matches gives its unmatched row
    // (all NULL); its own links are still evaluated against that row, and
    // an inner link that finds nothing drops it. One whose matching records
    // its inner links all refuse gives no row (joins apply as written).
    bool First(uint8_t kind);
    // The next row of this table and everything behind it; the last link
    // varies fastest.
    bool Next();
    // Moves the links i, i-1, ... 0 on to their next combination.
    bool NextLinks(int i);

    TDataQuery* Query;
    TDataDirectory* Directory = nullptr;  // one reference while open
    TDataCursor* Cursor = nullptr;        // owned; nil before Open
    bool InMemory = false;
    uint16_t Position = 0;                // planning
    uint16_t DeclarationNumber = 0;       // order written, from 1
    std::string DatabaseName;
    std::string TableName;                // without folder and ".DAT"
    std::string CorrelationName;
    std::vector<uint8_t> RecordBuffer;    // the current row's image
    std::vector<TFieldDesc> TableFields;  // the table's fields, loaded by Open
    std::vector<std::unique_ptr<TTableJoin>> Joins;
    bool AtEnd = false;                   // the last read found no record
    // While a link reads this table through an index (TTableJoin, see
    // ChooseKeyIndex): the field (by position, 0 when none) and the value
    // the rows of the current outer row hold, the record image the lookup
    // key is built from, KeyNull when the value is NULL, and KeyMiss when
    // no record can hold the value.
    int KeyField = 0;
    bool KeyNull = false;
    bool KeyMiss = false;
    std::vector<uint8_t> KeyValue;
    std::vector<uint8_t> KeyImage;

private:
    void ReadRecord(bool first);
    // The record read holds the key value.
    bool HoldsKeyValue() const;
    void ReadFirstRecord() { ReadRecord(true); }
    void ReadNextRecord() { ReadRecord(false); }
    // Step of every link in order, stopping at the first without a row.
    bool StepLinks();
};

// List orders: by DeclarationNumber and by Position, as unsigned 16-bit
// values; -1, 0 or 1.
int CompareSourceTablesByNumber(const TSourceTable* a, const TSourceTable* b);
int CompareSourceTablesByPosition(const TSourceTable* a, const TSourceTable* b);

}  // namespace kelpar
