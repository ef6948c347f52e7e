/*
 * Binds the target columns and values of INSERT and UPDATE to the target table's fields.
 * ResolveUpdateColumns gives each named column its field's description, expands a "*" into one
 * column per field, and then requires as many columns as values, so the values must already be in
 * place when it runs. CheckUpdateValues pairs value i with column i, checks each value's
 * expression except under INSERT ... SELECT, and converts or refuses constants of another type
 * than their column. BuildInsertValuesFromSelect replaces the values with one column node per
 * result column of the SELECT.
 */
#include "engine/sql/execution/update_binding.h"

#include <algorithm>
#include <cstring>

#include "engine/library/base/errorcodes.h"
#include "engine/library/expressions/expression_check.h"
#include "engine/library/expressions/expression_types.h"
#include "engine/library/values/fieldconvert.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/binding/query_binder.h"
#include "engine/sql/binding/source_catalogue.h"

namespace kelpar {

namespace {

// Raised both for a name that resolves to no field and for a "*" that is refused or finds no
// table; the text carries the column and correlation name as written.
[[noreturn]] void RaiseInvalidTarget(const std::string& column, const std::string& table) {
    RaiseSqlError("Invalid column name '" + column + "' or table correlation name '" + table +
                  "' specified in table columns");
}

// The column's table name becomes the source's correlation name, replacing what was written; the
// column keeps a pointer to the source table, not a copy of it.
void DescribeTarget(TUpdateField& f, TSourceTable& source, const TFieldDesc& field) {
    f.Source = &source;
    f.ColumnName = field.FieldName;
    f.FieldNumber = field.FieldNo;
    f.TableName = source.CorrelationName;
    f.DataType = field.FieldType;
    f.SubType = field.SubType;
    f.DataSize = field.StoredSize;
    f.Scale = field.StoredScale;
}

}  // namespace

void ResolveUpdateColumns(TDataQuery& query, TQueryBinder& binder, TSourceCatalogue& catalogue, bool starAllowed) {
    auto& columns = query.UpdateFields;
    size_t i = 0;
    // The index is advanced by hand because a "*" entry is replaced in place and i then stops past
    // the inserted fields, so they are not resolved again. Example: columns (a, *, b) on a table
    // of three fields become a, f1, f2, f3, b, with i going 0, 1, then 4, then 5.
    while (i < columns.size()) {
        TUpdateField& f = *columns[i];
        int16_t number = 0;
        if (f.ColumnName != "*") {
            // FindSourceTable fills number with the field's number in the table it finds; no table
            // and no field for that number both end in the same error.
            TSourceTable* source = binder.FindSourceTable(f.TableName, f.ColumnName, number);
            const TFieldDesc* field = source ? FieldOf(catalogue, *source, number) : nullptr;
            if (!field) RaiseInvalidTarget(f.ColumnName, f.TableName);
            DescribeTarget(f, *source, *field);
            ++i;
            continue;
        }
        // Without starAllowed a "*" is refused at once and the binder is not asked.
        TSourceTable* source = starAllowed ? binder.FindSourceTable(f.TableName, "*", number) : nullptr;
        if (!source) RaiseInvalidTarget(f.ColumnName, f.TableName);
        // Erasing destroys the "*" entry, so f refers to nothing after this line.
        columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(i));
        const auto& fields = catalogue.Fields(*source);
        for (const TFieldDesc& field : fields) {
            auto column = std::make_unique<TUpdateField>(&query);
            DescribeTarget(*column, *source, field);
            // An expanded column gets the field's name as its source text, since no text was
            // written for it.
            column->SourceText = field.FieldName;
            columns.insert(columns.begin() + static_cast<std::ptrdiff_t>(i++), std::move(column));
        }
    }
    // Checked after expansion, so a "*" counts as all of its table's fields here.
    if (columns.size() != query.UpdateValues.size())
        RaiseSqlError("The number of values must match the number of table columns");
}

void CheckUpdateValues(TDataQuery& query, TQueryBinder& binder) {
    // UpdateFields is indexed without a bound check; this relies on ResolveUpdateColumns having
    // matched the two counts.
    for (size_t i = 0; i < query.UpdateValues.size(); ++i) {
        TUpdateValue& value = *query.UpdateValues[i];
        const TUpdateField& column = *query.UpdateFields[i];
        TExpToken* node = value.Value.get();
        if (!node) continue;
        // Values of INSERT ... SELECT skip the expression check; only the constant handling below
        // applies to them.
        if (!query.InsertSelect)
            CheckExpression(KELPAR_SQLPARSE, {}, {}, "update values", node, nullptr, &binder,
                            &TQueryBinder::ResolveSourceColumn, false);
        // Only a non-NULL constant of another type than its column goes on; expressions and
        // constants of the column's own type stay as they are.
        if (node->TokenClass != TExpTokenClass::Constant || node->IsNull || node->DataType == column.DataType)
            continue;
        const bool dateLike = column.DataType == kFieldTypeDate || column.DataType == kFieldTypeTime ||
                              column.DataType == kFieldTypeTimeStamp;
        if (node->DataType == kFieldTypeString && dateLike) {
            // TextToStorageValue works in the node's own buffer, so the buffer is widened to at
            // least kValueBufferSize first.
            if (node->ValueCapacity() < kValueBufferSize) node->SetCapacity(kValueBufferSize);
            if (!TextToStorageValue(node->Value.data(), column.DataType, node->Value.size()))
                RaiseSqlError("Date, time, or timestamp expression expected, instead found '" + value.SourceText +
                              "' in update values");
            // After conversion the node carries the column's own type, size and scale.
            node->DataType = column.DataType;
            node->SetDataSize(column.DataSize);
            node->Scale = column.Scale;
        } else if (!BinaryOperandsAllowed(TExpOperator::Equal, column.DataType, column.SubType, node->DataType,
                                          node->SubType)) {
            RaiseSqlError("Type mismatch between column '" + column.ColumnName + "' and constant '" +
                          value.SourceText + "' in update values");
        }
    }
}

// Any values already present are discarded; the new ones follow the result columns in order, and
// FieldNo is the result column's number, which FetchResultValue reads as a 1-based position in a
// result record.
void BuildInsertValuesFromSelect(TDataQuery& query, const TDataQuery& select) {
    query.UpdateValues.clear();
    for (const auto& column : select.ResultFields) {
        auto value = std::make_unique<TUpdateValue>(&query);
        value->SourceText = column->SourceText;
        TExpToken* node = AllocToken();
        node->TokenClass = TExpTokenClass::Column;
        node->FieldNo = column->ResultNumber;
        node->ColumnName = column->Alias;
        node->TableName = column->TableName;
        node->DataType = column->DataType;
        node->SubType = column->SubType;
        node->SetDataSize(column->DataSize);
        node->Scale = column->Scale;
        // The value takes ownership of the node AllocToken returned.
        value->Value.reset(node);
        query.UpdateValues.push_back(std::move(value));
    }
}

}  // namespace kelpar
