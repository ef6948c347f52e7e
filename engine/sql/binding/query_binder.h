// Binding of a parsed query: resolves the select list against the source
// tables (expanding "*", naming and typing every result column), checks the
// clauses that refer to result columns (ORDER BY, GROUP BY, DISTINCT,
// HAVING) and describes the canned result table as a field-descriptor list.
//
// The binder works on query objects and expression trees only. What it needs
// of the tables comes through a TSourceCatalogue, so it runs before and
// without cursors. The cursor-backed runner must supply, around it:
//   - opening the source tables (Position := list index + 1, the language and
//     sort ids of the first table) before ResolveSelectColumns;
//   - a catalogue answering from each open cursor;
//   - creating and opening the result table from BuildResultFields (array
//     bound 1023, no index), the encryption password hook and the INTO place;
//   - the value fetchers handed to the evaluator: a column node is read from
//     its SourceTable's record buffer (NULL when the node has no source, an
//     auto-increment column NULL while its table is at its end), and from a
//     result record for HAVING and canned sub-selects.
// Every error is engine error 11949, "SQL error - " and the message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/library/values/fielddesc.h"
#include "engine/sql/binding/source_catalogue.h"
#include "engine/sql/query/data_query.h"

namespace kelpar {

inline constexpr size_t kMaxResultColumns = 1024;
inline constexpr const char* kAvgCountPrefix = "Sys__Avg__Count";

[[noreturn]] void RaiseSqlError(const std::string& message);

class TQueryBinder {
public:
    TQueryBinder(TDataQuery& query, TSourceCatalogue& catalogue) : query_(query), catalogue_(catalogue) {}

    // The select-list part of binding a SELECT, in the order binding runs:
    // DISTINCT dropped beside GROUP BY, the INTO target checked against the
    // sources, the select list resolved, HAVING refused without GROUP BY.
    void BindSelectList();

    void ResolveSelectColumns();
    void CheckIntoTarget() const;

    TSourceTable* FindSourceTable(const std::string& tableName, const std::string& columnName,
                                  int16_t& fieldNumber) const;
    TSourceTable* FindSourceTableByAlias(const std::string& tableName) const;
    TResultField* FindResultColumn(bool all, const std::string& columnName, int16_t& resultNumber,
                                   const std::string& tableName) const;
    // The aggregate column over `operand`; with a kind, only one of that
    // function (HAVING MAX(x) must not find SUM(x)).
    TResultField* FindAggregateColumn(const TExpToken* operand, TExpOperator kind = TExpOperator::None) const;
    // Inserts one result column per field of the table at index `count`;
    // count grows by the number of fields.
    void ExpandTableColumns(TSourceTable& table, size_t& count);

    void ResolveOrderBy();
    void ResolveGroupBy();
    void CheckDistinct() const;
    void CheckHaving();
    void ReplaceHavingAggregates();

    // The descriptors of the canned result table: one per result column,
    // then one hidden count per AVG column (whose CountFieldNumber is set).
    std::vector<TFieldDesc> BuildResultFields();

    // Column resolvers for CheckExpression; the data is the binder.
    static bool ResolveSourceColumn(void* data, TExpToken* node);
    static bool ResolveResultColumn(void* data, TExpToken* node);

    bool HasAggregates = false;
    bool HasPlainColumns = false;
    bool BlobExpression = false;  // a calculated BLOB column: no live result
    bool HasBlobColumns = false;

private:
    void ResolveColumnTypes();
    void CheckUnionMember() const;
    bool IsUnionMemberOfGroupedMaster() const;
    TDataQuery* UnionMasterOf() const;

    TDataQuery& query_;
    TSourceCatalogue& catalogue_;
};

}  // namespace kelpar
