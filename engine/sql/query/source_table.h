// The tables a query reads or changes, and the join links between them, as
// the grammars leave them: names, declaration order and the MEMORY mark.
// Opening, record buffers and the nested loops belong to binding and
// execution, which fill the remaining fields and free what they opened
// through the query runner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/library/expressions/owned_tree.h"

namespace kelpar {

class TDataCursor;     // engine core
class TDataDirectory;  // engine core
class TDataQuery;
class TSourceTable;

// Kinds of a join link.
inline constexpr uint8_t kJoinCross = 0;
inline constexpr uint8_t kJoinInner = 1;
inline constexpr uint8_t kJoinLeftOuter = 2;

class TTableJoin {
public:
    explicit TTableJoin(TSourceTable* owner) : Owner(owner) {}
    TSourceTable* Owner;
    uint8_t Kind = kJoinCross;
    TSourceTable* Target = nullptr;
    OwnedTree Condition;
    void* Filter = nullptr;  // installed on the target's cursor, owned by it
};

// The database of an in-memory table.
inline constexpr const char* kMemoryDatabaseName = "Memory";

class TSourceTable {
public:
    explicit TSourceTable(TDataQuery* owner) : Query(owner) {}
    // The runner frees the cursor, directory and buffer (query_runner.h);
    // the links go here, last first.
    ~TSourceTable();
    TSourceTable(const TSourceTable&) = delete;
    TSourceTable& operator=(const TSourceTable&) = delete;

    // Both act only while the cursor is not open and the name changes.
    // SetTableName splits a name into table and database: "Memory" for an
    // in-memory table, the folder part of a name with a path, otherwise the
    // statement's database; the correlation name defaults to the table name.
    void SetTableName(const std::string& name);
    void SetCorrelationName(const std::string& name);

    TDataQuery* Query;
    TDataDirectory* Directory = nullptr;  // binding: one reference while open
    TDataCursor* Cursor = nullptr;        // binding: owned
    bool InMemory = false;
    uint16_t Position = 0;                // planning
    uint16_t DeclarationNumber = 0;       // order written, from 1
    std::string DatabaseName;
    std::string TableName;                // without folder and ".DAT"
    std::string CorrelationName;
    std::vector<uint8_t> RecordBuffer;    // binding
    std::vector<std::unique_ptr<TTableJoin>> Joins;
    bool AtEnd = false;
};

// List orders: by DeclarationNumber and by Position, as unsigned 16-bit
// values; -1, 0 or 1.
int CompareSourceTablesByNumber(const TSourceTable* a, const TSourceTable* b);
int CompareSourceTablesByPosition(const TSourceTable* a, const TSourceTable* b);

}  // namespace kelpar
