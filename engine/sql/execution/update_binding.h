// Binding of the target columns and values of INSERT and UPDATE: each
// target column resolved against the target table (INSERT may name none:
// every field), the values type-checked (a text constant for a date, time
// or timestamp column becomes its stored form), and the values of
// INSERT ... SELECT made from the SELECT's result columns.
#pragma once

namespace kelpar {

class TDataQuery;
class TQueryBinder;
class TSourceCatalogue;

// star allowed (INSERT): "*" expands to one column per field of the table.
void ResolveUpdateColumns(TDataQuery& query, TQueryBinder& binder, TSourceCatalogue& catalogue, bool starAllowed);
void CheckUpdateValues(TDataQuery& query, TQueryBinder& binder);
// One value per result column of the (canned) SELECT: a column node of its result.
void BuildInsertValuesFromSelect(TDataQuery& query, const TDataQuery& select);

}  // namespace kelpar
