/*
 * Binds one parsed query (query_) to its source tables through catalogue_. BindSelectList checks
 * the INTO target, resolves each select item to a source table and field, expands "*" into table
 * columns, names every result column, types the items through CheckExpression with
 * ResolveSourceColumn as the column callback, and checks the UNION member. ORDER BY and GROUP BY
 * items and the HAVING condition are then resolved against the result columns, using the
 * ResultNumber and type fields that select-list binding leaves on them. BuildResultFields turns
 * the resolved columns into field descriptors for the result table, adding one hidden count field
 * per AVG column.
 */
#include "engine/sql/binding/query_binder.h"

#include <algorithm>

#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/base/utils.h"
#include "engine/library/expressions/expression_check.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/binding/column_naming.h"
#include "engine/sql/statement/query_statement.h"

namespace kelpar {

// Every binding error carries KELPAR_SQLPARSE and only a message; the table, field and other
// details stay empty.
void RaiseSqlError(const std::string& message) {
    RaiseEngineError(KELPAR_SQLPARSE, {}, {}, {}, {}, {}, {}, message);
}

namespace {

constexpr const char* kSourceColumns = "source columns";

// Callers dereference the looked-up pointer right after calling this, so it must not return.
[[noreturn]] void RaiseInvalidColumn(const std::string& column, const std::string& table, const char* clause) {
    RaiseSqlError("Invalid column name '" + column + "' or table correlation name '" + table +
                  "' specified in " + clause);
}

[[noreturn]] void RaiseInvalidNumber(int number, const char* clause) {
    RaiseSqlError("Invalid column number '" + std::to_string(number) + "' specified in " + clause);
}

// A null node is not an aggregate; any function operator declared from Sum through Avg counts as
// one.
bool IsAggregateNode(const TExpToken* node) {
    return node && node->TokenClass == TExpTokenClass::Function && node->Operator >= TExpOperator::Sum &&
           node->Operator <= TExpOperator::Avg;
}

// Keeps the head of the text, where the naming code's LastCharacters keeps the tail.
std::string FirstCharacters(const std::string& text, size_t count) {
    return text.size() <= count ? text : text.substr(0, count);
}

}  // namespace

void TQueryBinder::BindSelectList() {
    // With GROUP BY present, DISTINCT is cleared before any later step reads it.
    if (query_.Distinct && query_.HasGroupBy) query_.Distinct = false;
    CheckIntoTarget();
    // Column errors are raised here, ahead of the HAVING-without-GROUP-BY check below.
    ResolveSelectColumns();
    if (!query_.HasGroupBy && query_.HavingGiven)
        RaiseSqlError("A GROUP BY clause must exist in order to use the HAVING clause");
}

// Filling a result table that is also read would read back its own rows.
void TQueryBinder::CheckIntoTarget() const {
    if (query_.StatementKind != TStatementKind::Select || query_.TableName.empty()) return;
    // The target is built as a source table so that SetTableName gives it TableName and
    // DatabaseName in the form the sources carry; a clash needs the same in-memory flag and both
    // names equal under SameNameText.
    TSourceTable target(&query_);
    target.InMemory = query_.InMemory;
    target.SetTableName(query_.TableName);
    for (const auto& source : query_.SourceTables) {
        if (source->InMemory == target.InMemory && SameNameText(source->TableName, target.TableName) &&
            SameNameText(source->DatabaseName, target.DatabaseName)) {
            RaiseSqlError("Result table '" + query_.TableName +
                          "' of the INTO clause cannot be one of the source tables");
        }
    }
}

TSourceTable* TQueryBinder::FindSourceTable(const std::string& tableName, const std::string& columnName,
                                            int16_t& fieldNumber) const {
    // fieldNumber is cleared first, so it stays 0 when nothing is found or when an empty or "*"
    // column returns the first table that passes the correlation filter.
    fieldNumber = 0;
    const bool anyColumn = columnName.empty() || columnName == "*";
    // Tables are tried in SourceTables order, so an unqualified column that two tables both have
    // binds to the first one, with no ambiguity error.
    for (const auto& source : query_.SourceTables) {
        if (!tableName.empty() && !SameNameText(source->CorrelationName, tableName)) continue;
        if (anyColumn) return source.get();
        const int16_t number = FindFieldNumber(catalogue_, *source, columnName);
        if (number != 0) {
            fieldNumber = number;
            return source.get();
        }
    }
    return nullptr;
}

TSourceTable* TQueryBinder::FindSourceTableByAlias(const std::string& tableName) const {
    for (const auto& source : query_.SourceTables) {
        // An empty name picks the first source table; null comes back only when no table matches
        // or there are none.
        if (tableName.empty() || SameNameText(source->CorrelationName, tableName)) return source.get();
    }
    return nullptr;
}

TResultField* TQueryBinder::FindResultColumn(bool all, const std::string& columnName, int16_t& resultNumber,
                                             const std::string& tableName) const {
    // With a table name, a column must be eligible and match both table and column name; without
    // one, an eligible column-name match or any alias match counts, so with all false an aggregate
    // is found only by its alias. resultNumber is left untouched when nothing matches.
    for (const auto& column : query_.ResultFields) {
        const bool eligible = all || column->AggregateKind == TAggregateKind::None;
        bool match;
        if (!tableName.empty()) {
            match = eligible && SameNameText(column->TableName, tableName) &&
                    SameNameText(column->ColumnName, columnName);
        } else {
            match = (eligible && SameNameText(column->ColumnName, columnName)) ||
                    SameNameText(column->Alias, columnName);
        }
        if (match) {
            resultNumber = column->ResultNumber;
            return column.get();
        }
    }
    return nullptr;
}

TResultField* TQueryBinder::FindAggregateColumn(const TExpToken* operand, TExpOperator kind) const {
    for (const auto& column : query_.ResultFields) {
        const TExpToken* root = column->Expression.get();
        // The first aggregate column wins whose root has the asked operator (any operator when
        // kind is None) and an operand equal under ExpressionsEqual.
        if (column->AggregateKind != TAggregateKind::None && IsAggregateNode(root) &&
            (kind == TExpOperator::None || root->Operator == kind) && ExpressionsEqual(root->Left, operand))
            return column.get();
    }
    return nullptr;
}

void TQueryBinder::ExpandTableColumns(TSourceTable& table, size_t& count) {
    // Fields come in the catalogue's order, and each becomes a column whose expression is a lone
    // Column token naming the field.
    for (const TFieldDesc& field : catalogue_.Fields(table)) {
        auto column = std::make_unique<TResultField>(&query_);
        column->Source = &table;
        column->TableName = table.CorrelationName;
        column->ColumnName = field.FieldName;
        column->SourceText = field.FieldName;
        column->FieldNumber = field.FieldNo;
        // Numbered before count advances, so the first expanded field takes count + 1.
        column->ResultNumber = static_cast<int16_t>(count + 1);
        column->DataType = field.FieldType;
        column->SubType = field.SubType;
        column->DataSize = field.StoredSize;
        column->Scale = field.StoredScale;
        TExpToken* node = AllocToken();
        node->TokenClass = TExpTokenClass::Column;
        node->Text = field.FieldName;
        node->ColumnName = field.FieldName;
        node->TableName = table.CorrelationName;
        column->Expression.reset(node);
        TResultField* added = column.get();
        // Inserting at position count puts the fields where the "*" item was erased, ahead of the
        // items still to resolve. Example: for "SELECT a, *, b" over fields x and y, a sits at 0,
        // x and y go to positions 1 and 2, and b moves to position 3.
        query_.ResultFields.insert(query_.ResultFields.begin() + static_cast<std::ptrdiff_t>(count),
                                   std::move(column));
        ++count;
        // Named after insertion, so the aliases of earlier columns and of the unresolved items
        // behind it already count as taken.
        added->Alias = MakeColumnName(field.FieldName, field.FieldName, added, TAggregateKind::None,
                                      query_.ResultFields);
        // Checked after each field, so a wide table raises as soon as the count goes over the
        // limit.
        if (count > kMaxResultColumns) RaiseSqlError("Maximum number of columns (1024) in result set exceeded");
    }
}

void TQueryBinder::ResolveSelectColumns() {
    auto& columns = query_.ResultFields;
    size_t count = 0;
    size_t i = 0;
    // At the top of each round i equals count: each branch either resolves one item in place or
    // replaces the "*" item by the columns it expands to, so no item is skipped or visited twice.
    while (i < columns.size()) {
        TResultField& f = *columns[i];
        // These two flags drive the mixed aggregate check after the loop.
        if (f.AggregateKind != TAggregateKind::None) HasAggregates = true;
        else HasPlainColumns = true;
        int16_t fieldNumber = 0;
        // COUNT(*) binds to the first source table, or to the one its qualifier names, and refers
        // to field 0.
        if (f.AggregateKind == TAggregateKind::Count && !f.IsExpression && f.ColumnName == "*") {
            TSourceTable* source = FindSourceTable(f.TableName, "*", fieldNumber);
            if (!source) RaiseInvalidColumn("*", f.TableName, kSourceColumns);
            // COUNT(*) reads no field: the first one may be a BLOB, which
            // would mark the result as holding BLOBs and be read per row.
            f.CountAllRows = true;
            f.Source = source;
            f.TableName = source->CorrelationName;
            f.FieldNumber = 0;
            f.ResultNumber = static_cast<int16_t>(++count);
            // With source name "*", an unaliased COUNT(*) gets the default name "Count Of *".
            f.Alias = MakeColumnName("*", f.Alias, &f, f.AggregateKind, columns);
            ++i;
        } else if (f.ColumnName != "*" || f.IsExpression) {
            TSourceTable* source = FindSourceTable(f.TableName, f.ColumnName, fieldNumber);
            if (!source) RaiseInvalidColumn(f.ColumnName, f.TableName, kSourceColumns);
            f.Source = source;
            f.TableName = source->CorrelationName;
            f.ResultNumber = static_cast<int16_t>(++count);
            // An expression keeps no source and leaves FieldNumber as it was; with an empty source
            // name its default name comes from the kind alone, such as "Expression" or "Sum Of
            // Expr".
            if (f.IsExpression) {
                f.Source = nullptr;
                f.Alias = MakeColumnName({}, f.Alias, &f, f.AggregateKind, columns);
            } else {
                f.FieldNumber = fieldNumber;
                f.Alias = MakeColumnName(f.ColumnName, f.Alias, &f, f.AggregateKind, columns);
            }
            ++i;
        } else {
            // A "*" item may not carry an alias of its own; only a defaulted alias passes.
            if (!f.AliasDefaulted)
                RaiseSqlError("Invalid use of column correlation name '" + f.Alias +
                              "' for '*' specified in source columns");
            std::vector<TSourceTable*> sources;
            if (!f.TableName.empty()) {
                TSourceTable* source = FindSourceTable(f.TableName, "*", fieldNumber);
                if (!source) RaiseInvalidColumn("*", f.TableName, kSourceColumns);
                sources.push_back(source);
            } else {
                for (const auto& s : query_.SourceTables) sources.push_back(s.get());
                // An unqualified "*" expands every source table in CompareSourceTablesByNumber
                // order; the stable sort keeps list order among ties.
                std::stable_sort(sources.begin(), sources.end(), [](const TSourceTable* a, const TSourceTable* b) {
                    return CompareSourceTablesByNumber(a, b) < 0;
                });
            }
            // Erasing first makes the inserted columns land at index count; i = count then resumes
            // at the first item after them, which also covers a table with no fields.
            columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(i));
            for (TSourceTable* source : sources) ExpandTableColumns(*source, count);
            i = count;
        }
        if (count > kMaxResultColumns) RaiseSqlError("Maximum number of columns (1024) in result set exceeded");
    }

    // The hidden AVG counts share the result table's field array.
    size_t averages = 0;
    for (const auto& c : columns) averages += c->AggregateKind == TAggregateKind::Avg ? 1 : 0;
    // Example: with a limit of 1024, 1020 columns of which five are AVG need 1025 fields and
    // raise.
    if (count + averages > kMaxResultColumns)
        RaiseSqlError("Maximum number of columns (1024) in result set exceeded");

    // Mixing aggregate and plain columns without GROUP BY raises for the statement's master query,
    // and for a UNION member whose chain's first query has no GROUP BY either; a query that is
    // neither passes here.
    if (HasAggregates && HasPlainColumns && !query_.HasGroupBy) {
        const bool isMaster = query_.Statement->MasterQuery == &query_;
        TDataQuery* master = UnionMasterOf();
        if (isMaster || (master && !master->HasGroupBy))
            RaiseSqlError("Invalid use of aggregate function(s), the necessary GROUP BY clause is missing");
    }

    // Types are resolved first because the UNION check compares DataType and HasBlobColumns reads
    // the final types.
    ResolveColumnTypes();
    CheckUnionMember();
    HasBlobColumns = std::any_of(columns.begin(), columns.end(),
                                 [](const auto& c) { return c->DataType == kFieldTypeBlob; });
}

// The query that begins the UNION chain this query is a member of; nil for
// a query that is no member.
TDataQuery* TQueryBinder::UnionMasterOf() const {
    // Walks back one link per round: finds the query whose UnionMember is the current one, makes
    // it current, and stops when no query names it; each round scans every query of the statement.
    TDataQuery* master = nullptr;
    const TDataQuery* current = &query_;
    for (bool found = true; found;) {
        found = false;
        for (const auto& q : query_.Statement->Queries) {
            if (q->UnionMember == current) {
                master = q.get();
                current = q.get();
                found = true;
                break;
            }
        }
    }
    return master;
}

void TQueryBinder::ResolveColumnTypes() {
    for (const auto& column : query_.ResultFields) {
        TResultField& f = *column;
        // COUNT(*) is typed as a 4-byte integer directly, since it has no field for
        // CheckExpression to resolve.
        if (f.CountAllRows) {
            f.DataType = kFieldTypeInteger;
            f.SubType = kSubTypeNone;
            f.DataSize = 4;
            f.Scale = 0;
            continue;
        }
        TExpToken* root = f.Expression.get();
        if (!root) continue;
        // Column tokens are resolved against the source tables by ResolveSourceColumn, with this
        // binder as its data; the checks below read the root's type fields after this call.
        CheckExpression(KELPAR_SQLPARSE, {}, {}, kSourceColumns, root, nullptr, this, &ResolveSourceColumn, false);
        // An expression that is only a column becomes a plain column, taking the source and field
        // the callback stored on the token; a defaulted alias is replaced by the column name.
        if (f.IsExpression && root->TokenClass == TExpTokenClass::Column) {
            f.IsExpression = false;
            f.TableName = root->TableName;
            f.ColumnName = root->ColumnName;
            f.FieldNumber = root->FieldNo;
            f.Source = root->SourceTable;
            if (f.AliasDefaulted) f.Alias = root->ColumnName;
        }
        if (f.IsExpression && root->DataType == kFieldTypeBlob) BlobExpression = true;
        // A string's DataSize counts its terminator: 251 (250 characters) passes and 252 raises;
        // bytes and variable bytes count no terminator.
        const bool tooLong = root->DataType == kFieldTypeString ? root->DataSize - 1 > kMaxFieldSize
                             : (root->DataType == kFieldTypeBytes || root->DataType == kFieldTypeVarBytes)
                                 ? root->DataSize > kMaxFieldSize
                                 : false;
        if (tooLong)
            RaiseSqlError("Column expression '" + f.SourceText + "' exceeds the maximum allowable field size");
        f.DataType = root->DataType;
        f.SubType = root->SubType;
        // Narrowed into the uint8_t field, with negatives becoming 0 and anything above 255
        // becoming 255.
        f.DataSize = static_cast<uint8_t>(std::clamp<int32_t>(root->DataSize, 0, 255));
        f.Scale = root->Scale;
    }
}

void TQueryBinder::CheckUnionMember() const {
    const TDataQuery* member = query_.UnionMember;
    if (!member) return;
    const std::string word = query_.UnionKind == kUnionAll ? "UNION ALL" : "UNION";
    // Columns are matched by position: the counts must agree and each pair must have the same
    // DataType; sizes and scales are not compared.
    if (member->ResultFields.size() != query_.ResultFields.size())
        RaiseSqlError("The number of columns  in the " + word +
                      " query must match the  number of columns in the master query");
    for (size_t i = 0; i < member->ResultFields.size(); ++i) {
        if (member->ResultFields[i]->DataType != query_.ResultFields[i]->DataType)
            RaiseSqlError("Type mismatch between column expression '" + member->ResultFields[i]->SourceText +
                          "' in the " + word + " query and column expression '" +
                          query_.ResultFields[i]->SourceText + "' in the master query");
    }
}

// data is the binder handed to CheckExpression. node->SourceTable is set even when the lookup
// fails, possibly to null; a "*" column, or a table without the field, gives false.
bool TQueryBinder::ResolveSourceColumn(void* data, TExpToken* node) {
    auto* binder = static_cast<TQueryBinder*>(data);
    int16_t number = 0;
    TSourceTable* source = binder->FindSourceTable(node->TableName, node->ColumnName, number);
    node->SourceTable = source;
    if (!source || number == 0) return false;
    const TFieldDesc* field = FieldOf(binder->catalogue_, *source, number);
    if (!field) return false;
    node->FieldNo = number;
    node->TableName = source->CorrelationName;
    node->DataType = field->FieldType;
    node->SubType = field->SubType;
    // The stored size, so a string's size includes its terminator.
    node->SetDataSize(field->StoredSize);
    node->Scale = field->StoredScale;
    return true;
}

bool TQueryBinder::ResolveResultColumn(void* data, TExpToken* node) {
    auto* binder = static_cast<TQueryBinder*>(data);
    int16_t number = 0;
    // Searches every result column, aggregates included; FieldNo becomes the column's result
    // number, not a source field number.
    TResultField* column = binder->FindResultColumn(true, node->ColumnName, number, node->TableName);
    if (!column) return false;
    node->FieldNo = number;
    node->TableName = column->TableName;
    node->DataType = column->DataType;
    node->SubType = column->SubType;
    node->SetDataSize(column->DataSize);
    node->Scale = column->Scale;
    return true;
}

namespace {

// ORDER BY and GROUP BY items: a number names a result column, a name is
// looked up among the plain columns and every alias.
template <typename Item>
void ResolveItems(const TQueryBinder& binder, const TDataQuery& query, std::vector<std::unique_ptr<Item>>& items,
                  const char* clause, bool refuseBlobByName) {
    const std::string where = std::string(clause) + " clause";
    // The item count is checked before any item, against the same limit as the result columns.
    if (items.size() > kMaxResultColumns)
        RaiseSqlError("Maximum number of columns (1024) in " + where + " exceeded");
    const auto& columns = query.ResultFields;
    for (auto& item : items) {
        // A nonzero ColumnNumber is a 1-based position: "ORDER BY 3" over two columns raises an
        // invalid number, as does any negative number.
        if (item->ColumnNumber != 0) {
            const int n = item->ColumnNumber;
            if (n < 1 || static_cast<size_t>(n) > columns.size()) RaiseInvalidNumber(n, where.c_str());
            const TResultField& column = *columns[static_cast<size_t>(n - 1)];
            // A BLOB column given by position raises the BLOB error when BLOBs are refused by
            // name, and an invalid-number error otherwise.
            if (column.DataType == kFieldTypeBlob) {
                if (refuseBlobByName)
                    RaiseSqlError("Invalid BLOB column '" + column.ColumnName + "' specified in " + where);
                RaiseInvalidNumber(n, where.c_str());
            }
            continue;
        }
        int16_t number = 0;
        // By name, only plain columns match on their column name, while any column matches on its
        // alias; the item then stores the found result number, so a named item ends with
        // ColumnNumber set like a numbered one.
        const TResultField* column = binder.FindResultColumn(false, item->ColumnName, number, item->TableName);
        if (!column) RaiseInvalidColumn(item->ColumnName, item->TableName, where.c_str());
        if (refuseBlobByName && column->DataType == kFieldTypeBlob)
            RaiseSqlError("Invalid BLOB column '" + column->ColumnName + "' specified in " + where);
        item->ColumnNumber = number;
    }
}

}  // namespace

// ORDER BY accepts a BLOB column given by name.
void TQueryBinder::ResolveOrderBy() { ResolveItems(*this, query_, query_.OrderByFields, "ORDER BY", false); }

// GROUP BY refuses a BLOB column, whether given by position or by name.
void TQueryBinder::ResolveGroupBy() { ResolveItems(*this, query_, query_.GroupByFields, "GROUP BY", true); }

void TQueryBinder::CheckDistinct() const {
    if (query_.ResultFields.size() > kMaxResultColumns)
        RaiseSqlError("Maximum number of columns (1024) in DISTINCT clause exceeded");
    // Any BLOB result column at all raises, whether or not DISTINCT would compare it.
    for (const auto& column : query_.ResultFields) {
        if (column->DataType == kFieldTypeBlob)
            RaiseSqlError("Invalid BLOB column '" + column->ColumnName + "' specified in DISTINCT clause");
    }
}

void TQueryBinder::CheckHaving() {
    TExpToken* root = query_.HavingCondition.get();
    if (!root) return;
    // Column references in HAVING resolve against the result columns through ResolveResultColumn;
    // afterwards the root must be typed boolean.
    CheckExpression(KELPAR_SQLPARSE, {}, {}, "HAVING clause", root, nullptr, this, &ResolveResultColumn, true);
    if (root->DataType != kFieldTypeBoolean) RaiseSqlError("HAVING clause must be a boolean expression");
}

void TQueryBinder::ReplaceHavingAggregates() {
    // An explicit stack walks the tree, so deep conditions need no recursion.
    std::vector<TExpToken*> pending;
    if (query_.HavingCondition) pending.push_back(query_.HavingCondition.get());
    while (!pending.empty()) {
        TExpToken* node = pending.back();
        pending.pop_back();
        // An aggregate is matched to a select-list aggregate with the same function and operand;
        // its operand tree is freed and the node becomes a reference to that result column by
        // alias and ResultNumber. Example: HAVING SUM(x) > 10, with "Sum Of x" as result column 2,
        // becomes column "Sum Of x", FieldNo 2, compared with 10.
        if (IsAggregateNode(node)) {
            TResultField* column = FindAggregateColumn(node->Left, node->Operator);
            if (!column) RaiseSqlError("Expression in HAVING clause not found in source columns");
            FreeExpression(node->Left);
            node->TokenClass = TExpTokenClass::Column;
            node->Operator = TExpOperator::None;
            node->ColumnName = column->Alias;
            node->TableName.clear();
            node->FieldNo = column->ResultNumber;
            node->DataType = column->DataType;
            node->SubType = column->SubType;
            node->SetDataSize(column->DataSize);
            node->Scale = column->Scale;
            continue;
        }
        // Only binary nodes and NOT are descended into, so an aggregate under any other node is
        // left as it is.
        const bool walk = node->TokenClass == TExpTokenClass::Binary ||
                          (node->TokenClass == TExpTokenClass::Unary && node->Operator == TExpOperator::Not);
        if (!walk) continue;
        if (node->Left) {
            // Parent links are set again on the way down.
            node->Left->Parent = node;
            pending.push_back(node->Left);
        }
        if (node->Right) {
            node->Right->Parent = node;
            pending.push_back(node->Right);
        }
    }
}

std::vector<TFieldDesc> TQueryBinder::BuildResultFields() {
    std::vector<TFieldDesc> fields;
    fields.reserve(query_.ResultFields.size());
    for (const auto& column : query_.ResultFields) {
        const TResultField& f = *column;
        TFieldDesc desc;
        // Only a plain source column gets a source field; expressions, COUNT(*) and columns
        // without a source get none.
        const TFieldDesc* sourceField =
            (!f.IsExpression && !f.CountAllRows && f.Source) ? FieldOf(catalogue_, *f.Source, f.FieldNumber) : nullptr;
        // The type the aggregate sums: the source field's, or its operand's.
        uint8_t operandType = sourceField ? sourceField->FieldType : f.DataType;
        // An aggregate expression takes its operand's type from the left child.
        if (f.IsExpression && IsAggregateNode(f.Expression.get()) && f.Expression->Left)
            operandType = f.Expression->Left->DataType;
        const bool sum = f.AggregateKind == TAggregateKind::Sum || f.AggregateKind == TAggregateKind::RunSum;
        // A plain source column copies the source descriptor; AVG is float; COUNT is integer; SUM
        // or running sum widens a 16-bit integer to 32 bits and a 32-bit integer to 64 bits; every
        // other case, MIN and MAX included, takes the column's own type. Example: SUM(qty) over a
        // smallint qty becomes an integer.
        if (f.AggregateKind == TAggregateKind::None && sourceField) {
            desc = *sourceField;
        } else if (f.AggregateKind == TAggregateKind::Avg) {
            desc.FieldType = kFieldTypeFloat;
        } else if (f.AggregateKind == TAggregateKind::Count) {
            desc.FieldType = kFieldTypeInteger;
        } else if (sum && (operandType == kFieldTypeSmallInt || operandType == kFieldTypeWord)) {
            desc.FieldType = kFieldTypeInteger;
        } else if (sum && operandType == kFieldTypeInteger) {
            desc.FieldType = kFieldTypeLargeInt;
        } else {
            desc.FieldType = f.DataType;
            desc.SubType = f.SubType;
            // DataSize counts the string's terminator, so Size is one less; 0 stays 0.
            if (f.DataType == kFieldTypeString) desc.Size = static_cast<uint8_t>(f.DataSize > 0 ? f.DataSize - 1 : 0);
            if (f.DataType == kFieldTypeBCD) desc.Scale = f.Scale;
            if (f.DataType == kFieldTypeBytes || f.DataType == kFieldTypeVarBytes) desc.Size = f.DataSize;
        }
        // An auto-increment source column becomes a plain integer in the result.
        if (desc.FieldType == kFieldTypeInteger && desc.SubType == kSubTypeAutoInc) desc.SubType = kSubTypeNone;
        desc.FieldNo = f.ResultNumber;
        // The alias keeps its first 30 characters.
        desc.FieldName = FirstCharacters(f.Alias, kFieldNameLength);
        // Constraints, defaults and computed settings copied from a source descriptor are cleared.
        desc.Required = 0;
        desc.CharCase = kCharCaseAsEntered;
        desc.MinValue.clear();
        desc.MaxValue.clear();
        desc.DefaultValue.clear();
        desc.Computed = 0;
        desc.Expression = 0;
        // Joins the source's TableName, not its correlation name, with the column name, cut to 100
        // characters.
        desc.SourceName = (f.IsExpression || f.CountAllRows || !f.Source)
                              ? std::string()
                              : FirstCharacters(f.Source->TableName + "." + f.ColumnName, kFieldSourceNameLength);
        fields.push_back(std::move(desc));
    }
    // Hidden count fields follow all visible ones and are numbered on from the last. Example:
    // three columns with one AVG get count field 4, and that AVG's CountFieldNumber becomes 4.
    int16_t next = static_cast<int16_t>(fields.size());
    for (const auto& column : query_.ResultFields) {
        if (column->AggregateKind != TAggregateKind::Avg) continue;
        TFieldDesc desc;
        desc.FieldNo = ++next;
        desc.FieldName = kAvgCountPrefix + std::to_string(next);
        desc.FieldType = kFieldTypeInteger;
        desc.Hidden = 1;
        column->CountFieldNumber = next;
        fields.push_back(std::move(desc));
    }
    return fields;
}

}  // namespace kelpar
