// The clause records of a query: one object per select-list column, ORDER BY
// and GROUP BY item, target column, value, column definition and index
// definition. The grammars fill them; binding, planning and execution read
// them and add their own fields. Each owns its expression tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/library/expressions/owned_tree.h"

namespace kelpar {

class TDataQuery;
class TSourceTable;

// Aggregate of a select-list column.
enum class TAggregateKind : uint8_t { None = 0, Sum = 1, RunSum = 2, Min = 3, Max = 4, Avg = 5, Count = 6 };

class TResultField {
public:
    explicit TResultField(TDataQuery* owner) : Query(owner) {}

    // A new column name; the alias follows it while none is set (not for "*").
    void SetColumnName(const std::string& name);

    TDataQuery* Query;
    TSourceTable* Source = nullptr;   // binding
    std::string ColumnName;           // bare column or aggregate's column; "*" for all
    int16_t FieldNumber = 0;          // binding: the field in the source table
    std::string TableName;            // correlation name written before the column
    std::string Alias;
    bool AliasDefaulted = true;       // cleared when an alias is written
    int16_t ResultNumber = 0;         // binding: the field in the result
    bool IsExpression = false;
    uint8_t DataType = 0;             // binding
    uint8_t SubType = 0;
    uint8_t DataSize = 0;
    uint8_t Scale = 0;
    TAggregateKind AggregateKind = TAggregateKind::None;
    int16_t CountFieldNumber = 0;     // binding, AVG: its hidden count column
    bool CountAllRows = false;        // binding: COUNT(*)
    std::string SourceText;           // as written, line breaks removed
    OwnedTree Expression;
};

class TOrderByField {
public:
    explicit TOrderByField(TDataQuery* owner) : Query(owner) {}
    TDataQuery* Query;
    std::string ColumnName;
    std::string TableName;
    int16_t ColumnNumber = 0;  // the select-list position when written as a number
    bool Descending = false;
};

class TGroupByField {
public:
    explicit TGroupByField(TDataQuery* owner) : Query(owner) {}
    TDataQuery* Query;
    std::string ColumnName;
    std::string TableName;
    int16_t ColumnNumber = 0;
};

// A target column of INSERT or UPDATE.
class TUpdateField {
public:
    explicit TUpdateField(TDataQuery* owner) : Query(owner) {}
    TDataQuery* Query;
    TSourceTable* Source = nullptr;  // binding
    int16_t FieldNumber = 0;         // binding
    std::string ColumnName;          // "*" when an INSERT names no columns
    std::string TableName;
    uint8_t DataType = 0;            // binding
    uint8_t SubType = 0;
    uint8_t DataSize = 0;
    uint8_t Scale = 0;
    std::string SourceText;
    OwnedTree Column;
};

// A value of INSERT ... VALUES or of an UPDATE assignment.
class TUpdateValue {
public:
    explicit TUpdateValue(TDataQuery* owner) : Query(owner) {}
    TDataQuery* Query;
    std::string SourceText;
    OwnedTree Value;
};

// CharCase of a column definition.
inline constexpr uint8_t kCharCaseNoChange = 0;
inline constexpr uint8_t kCharCaseToLower = 1;
inline constexpr uint8_t kCharCaseToUpper = 2;

// A column definition (CREATE TABLE) or column change (ALTER TABLE).
class TCreateField {
public:
    explicit TCreateField(TDataQuery* owner) : Query(owner) {}

    // Name, number, type, subtype, size and scale from the definition node;
    // for a renaming REDEFINE the existing name goes to Name and the new one
    // to NewName.
    void LoadType(int16_t fieldNumber);

    TDataQuery* Query;
    std::string Name;
    std::string NewName;
    int16_t FieldNumber = 0;
    uint8_t FieldType = 0;
    uint8_t FieldSubType = 0;
    uint8_t FieldSize = 0;
    uint8_t FieldScale = 0;
    std::string Description;
    bool DescriptionGiven = false;
    bool Required = false;
    bool RequiredGiven = false;
    uint8_t CharCase = kCharCaseNoChange;
    bool CharCaseGiven = false;
    std::string Minimum;
    bool MinimumGiven = false;
    std::string Maximum;
    bool MaximumGiven = false;
    std::string DefaultValue;
    bool DefaultGiven = false;
    bool IsAdd = false;
    bool IsRedefine = false;
    bool IsDrop = false;
    int16_t Position = 0;  // AT n, 1-based; 0 when not given
    std::string SourceText;
    OwnedTree Definition;  // for REDEFINE with a new name: its Left is the first definition
};

// Key compression of an index definition.
enum class TIndexCompression : uint8_t { None = 0, DupByte = 1, TrailByte = 2, Full = 3 };

// An index definition, primary-key clause or primary-key drop.
class TCreateIndex {
public:
    explicit TCreateIndex(TDataQuery* owner) : Query(owner) {}

    // One name per node of Columns: a string constant's text, else the
    // node's column name.
    void BuildColumnList();
    // Appends a column node to the chain (linked through Left).
    void AppendColumn(TExpToken* node);

    TDataQuery* Query;
    std::string IndexName;
    std::vector<std::string> ColumnNames;
    bool Descending = false;
    bool Unique = false;
    bool NoCase = false;
    TIndexCompression Compression = TIndexCompression::None;
    bool IsAdd = false;
    bool IsRedefine = false;
    bool IsDrop = false;
    std::string SourceText;  // the text of the last column written
    OwnedTree Columns;       // each node's Left is the next column

private:
    TExpToken* lastColumn_ = nullptr;
};

}  // namespace kelpar
