// One parsed statement: the master statement of a TQueryStatement, a
// sub-select, a UNION member or the SELECT of an INSERT.
//
// The grammars (engine/sql/grammar) are routines of this class: each reads
// the statement's text through the statement's TExpressionParser and fills
// the query's fields, clause records and trees. Binding, planning and
// execution read those and add their own state through the query runner.
//
// Ownership: the statement's list owns every query; a query owns its clause
// records, source tables and condition trees. UnionMember and the
// sub-select nodes' SubQuery only refer to queries of the same list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/library/expressions/expression_parser.h"
#include "engine/library/expressions/owned_tree.h"
#include "engine/library/expressions/subselect_query.h"
#include "engine/sql/query/clause_records.h"
#include "engine/sql/query/source_table.h"
#include "engine/sql/statement/statement_kind.h"

namespace kelpar {

class TDataCursor;     // engine core
class TDataDirectory;  // engine core
class TQueryStatement;
class TSqlDatabase;

// UnionKind between a query and its UNION member.
inline constexpr uint8_t kUnionNone = 0;
inline constexpr uint8_t kUnionDistinct = 1;
inline constexpr uint8_t kUnionAll = 2;

inline constexpr uint8_t kNoOrderIndex = 255;

class TDataQuery final : public TSubSelectQuery {
public:
    explicit TDataQuery(TQueryStatement* statement);
    // Frees, in order: every link's filter, the source tables (first to
    // last), the result (when the query owns it), the clause records and
    // the condition trees.
    ~TDataQuery() override;
    TDataQuery(const TDataQuery&) = delete;
    TDataQuery& operator=(const TDataQuery&) = delete;

    // Parses one statement at the parser's current token: a sub-select or a
    // UNION member must be a SELECT; a master consumes its closing ";".
    // Does nothing once the query has been executed.
    void Parse(bool isSubSelect, uint8_t unionKind);
    // The parser-set fields back to their defaults.
    void Reset();
    // Checks that need no table (they refuse what would otherwise fail only
    // when the statement runs), then the runner's binding.
    void Bind();

    // The session's progress step: 100 divided by its progress steps.
    int GetProgressStep() const;
    // In server mode asks the session's rights hook for the statement's right.
    void CheckRights(TSqlDatabase& directory) const;
    // A source table's cursor asks for a password.
    uint8_t PasswordHook();

    // The row limit of a SELECT: MaxRowCount and TOP, whichever is smaller
    // (-1 when neither is given).
    int32_t RowLimit() const;

    // TSubSelectQuery, answered by the runner once bound.
    int SubSelectColumnCount() override;
    bool DescribeSubSelectColumn(TExpToken* node) override;
    void FilterResult(TExpToken* comparison) override;
    int64_t ResultRecordCount() override;

    TQueryStatement* Statement;
    TDataDirectory* ResultDirectory = nullptr;
    bool Executed = false;
    bool IsSubSelect = false;
    TStatementKind StatementKind = TStatementKind::None;
    double ExecutionTime = 0;
    bool RequestLive = false;
    int32_t RowsAffected = 0;
    int32_t MaxRowCount = -1;
    int32_t TopCount = -1;  // TOP n, -1 when not written
    bool Distinct = false;
    bool HasAverage = false;
    bool HasCalculatedColumns = false;
    bool HasJoins = false;
    bool NoJoinOptimize = false;
    bool HasConditions = false;
    bool HasHaving = false;
    bool HasOrderBy = false;
    uint8_t OrderIndex = kNoOrderIndex;
    std::vector<std::unique_ptr<TOrderByField>> OrderByFields;
    bool OrderNoCase = false;
    bool HasGroupBy = false;
    std::vector<std::unique_ptr<TGroupByField>> GroupByFields;
    bool HavingGiven = false;
    bool Live = false;
    bool OwnCursor = false;
    bool InMemory = false;
    bool InsertSelect = false;
    std::string TableName;
    std::string IndexName;
    TDataCursor* ResultCursor = nullptr;
    bool WithLocks = false;
    TSourceTable* TargetTable = nullptr;
    std::vector<std::unique_ptr<TSourceTable>> SourceTables;
    std::vector<std::unique_ptr<TResultField>> ResultFields;
    std::vector<std::unique_ptr<TUpdateField>> UpdateFields;
    std::vector<std::unique_ptr<TUpdateValue>> UpdateValues;
    std::vector<std::unique_ptr<TCreateField>> CreateFields;
    std::vector<std::unique_ptr<TCreateIndex>> CreateIndexes;
    OwnedTree WhereCondition;
    OwnedTree HavingCondition;
    OwnedTree ResidualCondition;  // planning
    OwnedTree RowCondition;       // planning
    bool Encrypted = false;
    std::string Password;
    uint16_t LanguageId = 0;
    int16_t SortId = 0;
    int16_t BlobBlockSize = 512;
    std::string Description;
    int16_t UserMajorVersion = 1;
    int16_t UserMinorVersion = 0;
    int32_t LastAutoInc = -1;
    bool NoAutoInc = false;
    bool NoBackup = false;
    int32_t CommitInterval = 0;
    bool CommitFlush = false;
    bool EncryptionGiven = false;
    bool LanguageGiven = false;
    bool SortGiven = false;
    bool BlobBlockSizeGiven = false;
    bool DescriptionGiven = false;
    bool MajorVersionGiven = false;
    bool MinorVersionGiven = false;
    bool CommitIntervalGiven = false;
    uint8_t UnionKind = kUnionNone;
    TDataQuery* UnionMember = nullptr;
    bool IfExists = false;
    bool IfNotExists = false;

private:
    // Which table list a FROM clause belongs to: its words and messages.
    struct TableListRules;

    TExpressionParser& Parser() const;

    // Statement grammars (grammar/*.cpp).
    void ParseSelect(uint8_t memberKind);
    void ParseInsert();
    void ParseUpdate();
    void ParseDelete();
    void ParseCreateTable();
    void ParseCreateIndex();
    void ParseAlterTable();
    void ParseDropTable();
    void ParseDropIndex();

    // SELECT items and conditions.
    void ParseSelectItem(TResultField& field);
    void ParseSelectAlias(TResultField& field);
    TExpToken* ParseCondition(bool subSelects);
    void ParseHaving();
    void ParseOrderAndGroupItem(std::string& tableName, std::string& columnName,
                                int16_t& columnNumber, const char* clause);
    void ParseLanguageAndSort();
    void ParseEncryption();
    void ParseEndOfStatement(const char* statement);

    // FROM lists and joins (SELECT, UPDATE, DELETE).
    void ParseTableList(const TableListRules& rules);
    std::unique_ptr<TSourceTable> ParseTableReference(const TableListRules& rules, bool joined);
    void ParseJoins(const TableListRules& rules);
    void AddSourceTable(std::unique_ptr<TSourceTable> table, bool atFront);
    bool IsMasterInsertSelect() const;

    // INSERT, UPDATE and DELETE items.
    void ParseInsertColumn(TUpdateField& field);
    void ParseSetColumn(TUpdateField& field);
    void ParseValue(TUpdateValue& value);
    void ParseCommit();
    void ParseUpdateFromTable(const TableListRules& rules);

    // Data definition.
    void ParseColumnDefinition(TCreateField& field, bool typeRequired);
    void ParseColumnOptions(TCreateField& field, bool alter);
    void ParsePrimaryKey(bool isAdd, bool isRedefine);
    void ParseIndexOptions(TCreateIndex& index);
    void ParseIndexColumns(TCreateIndex& index, const char* leftMessage, const char* rightMessage);
    void ParseIndexColumn(TCreateIndex& index);
    void ParseCompression(TCreateIndex& index);
    void ParseTableOptions(bool alter);
    void ParseLastAutoInc();
    void ParseIndexName();
    void ParseDdlTableName(const char* firstMessage);

    // Checks run by Bind.
    void CheckInsertValues() const;
};

// Marks the nodes of a JOIN ... ON condition for join extraction:
// OnClauseMark on the condition's logical nodes, JoinMark := kind (1 inner,
// 2 left, 3 right) on each comparison with a column on both sides.
void MarkJoinCondition(uint8_t kind, TExpToken* node);

}  // namespace kelpar
