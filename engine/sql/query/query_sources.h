// Query-level operations over the source tables: opening them, the value
// fetcher the expression engine reads their columns with, and the joined
// rows of the nested loops.
//
// Rows: FirstRow and NextRow run the root's First and Next (source_table.h);
// after a true answer each source's RecordBuffer holds its part of the row.
// The row condition and the residual condition are not applied here (see
// planning/join_rows.h, which produces the rows WHERE keeps).
#pragma once

#include <cstdint>

namespace kelpar {

class TDataQuery;
class TDataSession;
class TExpToken;

// The value fetcher of source columns (TValueFetcher; the data is the
// TDataQuery): a column node is read from its SourceTable's RecordBuffer.
// NULL when the node has no source table; an auto-increment column reads
// NULL while its table is at its end (an unmatched outer-join row). The
// record argument is not used.
void FetchSourceValue(void* query, const void* record, TExpToken* node);

// A checked boolean tree evaluated on the current rows: true when its value
// is a non-NULL true. A nil tree holds.
bool IsConditionTrue(TDataQuery& query, const TExpToken* tree);

// Opens every source table in list order (Position := index + 1), writable
// when the query's RequestLive is set; the language and sort ids of the
// first table become the query's unless LANGUAGE or SORT was written.
void OpenSourceTables(TDataQuery& query, TDataSession& session);
// AllocRecordBuffer of every source.
void AllocRecordBuffers(TDataQuery& query);
// Drops every placed filter and join filter; AtEnd cleared.
void ResetSourceFilters(TDataQuery& query) noexcept;
// Refresh of every source cursor, in list order.
void RefreshSources(TDataQuery& query);
// The first and next joined row, from the root (the first source).
bool FirstRow(TDataQuery& query);
bool NextRow(TDataQuery& query);

}  // namespace kelpar
