// Parsing and checking helpers for the expression parser and check tests: a
// printer of trees as S-expressions, a fake table for the column resolver,
// and fakes of the SQL statement and sub-select interfaces.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/expressions/expression_check.h"
#include "engine/library/expressions/expression_parser.h"
#include "engine/library/expressions/exptree.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/expressions/owned_tree.h"
#include "engine/library/expressions/subselect_query.h"

namespace kelpar::exptest {

// Gives the name SExpr prints for an operator. Negate and Plus print as "neg" and "pos", so a sign
// reads apart from the binary + and -. Any operator not listed prints "?op" instead of failing.
inline const char* OperatorName(TExpOperator op) {
    switch (op) {
        case TExpOperator::IsNull: return "ISNULL";
        case TExpOperator::IsNotNull: return "ISNOTNULL";
        case TExpOperator::Equal: return "=";
        case TExpOperator::NotEqual: return "<>";
        case TExpOperator::Greater: return ">";
        case TExpOperator::Less: return "<";
        case TExpOperator::GreaterEqual: return ">=";
        case TExpOperator::LessEqual: return "<=";
        case TExpOperator::Not: return "NOT";
        case TExpOperator::And: return "AND";
        case TExpOperator::Or: return "OR";
        case TExpOperator::Negate: return "neg";
        case TExpOperator::Plus: return "pos";
        case TExpOperator::Add: return "+";
        case TExpOperator::Subtract: return "-";
        case TExpOperator::Multiply: return "*";
        case TExpOperator::Divide: return "/";
        case TExpOperator::Sum: return "SUM";
        case TExpOperator::RunSum: return "RUNSUM";
        case TExpOperator::Count: return "COUNT";
        case TExpOperator::Min: return "MIN";
        case TExpOperator::Max: return "MAX";
        case TExpOperator::Avg: return "AVG";
        case TExpOperator::Like: return "LIKE";
        case TExpOperator::InList: return "IN";
        case TExpOperator::InSubSelect: return "IN-SELECT";
        case TExpOperator::Upper: return "UPPER";
        case TExpOperator::Lower: return "LOWER";
        case TExpOperator::Between: return "BETWEEN";
        case TExpOperator::NotBetween: return "NOT-BETWEEN";
        case TExpOperator::NotLike: return "NOT-LIKE";
        case TExpOperator::NotInList: return "NOT-IN";
        case TExpOperator::NotInSubSelect: return "NOT-IN-SELECT";
        case TExpOperator::Substring: return "SUBSTRING";
        case TExpOperator::Replace: return "REPLACE";
        case TExpOperator::Pos: return "POS";
        case TExpOperator::Occurs: return "OCCURS";
        case TExpOperator::TrimLeading: return "TRIM-LEADING";
        case TExpOperator::TrimTrailing: return "TRIM-TRAILING";
        case TExpOperator::TrimBoth: return "TRIM-BOTH";
        case TExpOperator::Length: return "LENGTH";
        case TExpOperator::Cast: return "CAST";
        case TExpOperator::Year: return "YEAR";
        case TExpOperator::Month: return "MONTH";
        case TExpOperator::Week: return "WEEK";
        case TExpOperator::Day: return "DAY";
        case TExpOperator::DayOfWeek: return "DAYOFWEEK";
        case TExpOperator::Hour: return "HOUR";
        case TExpOperator::Minute: return "MINUTE";
        case TExpOperator::Second: return "SECOND";
        case TExpOperator::If: return "IF";
        case TExpOperator::Abs: return "ABS";
        case TExpOperator::Round: return "ROUND";
        default: return "?op";
    }
}

// Leaves: columns as [name] or [table].[name]; constants as i:5 (32-bit),
// l:5 (64-bit), f:1.5 (float), s:'text', b:1 (boolean), d:/t:/ts: for the
// clock values, NULL and ?. Operators as (op operands...), with IN lists and
// BETWEEN bounds flattened and argument chains (Right, Right's Right) listed
// after Left, as each construct chains them; a CAST shows its target type as type:N.
inline std::string SExpr(const TExpToken* t) {
    // A missing operand prints as "nil", so a tree with a hole still yields a string that a test
    // can compare.
    if (!t) return "nil";
    switch (t->TokenClass) {
        case TExpTokenClass::Column:
            // With ColumnName "Name" and TableName "t" this gives "[t].[Name]"; with no table it
            // gives "[Name]".
            return (t->TableName.empty() ? "" : "[" + t->TableName + "].") + "[" + t->ColumnName + "]";
        case TExpTokenClass::Constant: {
            // A parameter marker prints as "?" whatever type or value it carries, which is why
            // this check comes before the NULL and type checks.
            if (t->IsParam) return "?";
            // Only an untyped NULL prints as NULL. A NULL with a type falls through to the type
            // switch, where a string one prints as s-null:'...'.
            if (t->IsNull && t->DataType == kFieldTypeNone) return "NULL";
            switch (t->DataType) {
                case kFieldTypeInteger: {
                    int32_t v;
                    // The value is read with memcpy from the first bytes of Value, which copes
                    // with any alignment; DataSize is not consulted.
                    std::memcpy(&v, t->Value.data(), 4);
                    return "i:" + std::to_string(v);
                }
                case kFieldTypeLargeInt: {
                    int64_t v;
                    std::memcpy(&v, t->Value.data(), 8);
                    return "l:" + std::to_string(v);
                }
                case kFieldTypeFloat: {
                    double v;
                    std::memcpy(&v, t->Value.data(), 8);
                    char buffer[64];
                    // %g drops trailing zeros and switches to an exponent for large values: 1.5
                    // gives "f:1.5", 100000.0 gives "f:100000" and 1000000.0 gives "f:1e+06".
                    std::snprintf(buffer, sizeof buffer, "f:%g", v);
                    return buffer;
                }
                case kFieldTypeBoolean: {
                    uint16_t v;
                    // A boolean is read as a 16-bit number and printed as that number.
                    std::memcpy(&v, t->Value.data(), 2);
                    return "b:" + std::to_string(v);
                }
                case kFieldTypeString:
                    // The text is read up to its first zero byte, so a string value must hold a
                    // zero inside its buffer, and anything after an embedded zero is not shown.
                    return (t->IsNull ? "s-null:'" : "s:'") +
                           std::string(reinterpret_cast<const char*>(t->Value.data())) + "'";
                // Clock values print their kind only, so two dates with different values give the
                // same string.
                case kFieldTypeDate: return "d:";
                case kFieldTypeTime: return "t:";
                case kFieldTypeTimeStamp: return "ts:";
                default: return "c?";
            }
        }
        case TExpTokenClass::SubSelect:
            return "(SELECT)";
        default:
            break;
    }
    // Every other node is an operator. Its name opens the list and its operands follow in the
    // order Left, the chained Right links, then Third.
    std::string out = std::string("(") + OperatorName(t->Operator);
    // CAST keeps its target type in DataType, so that number is printed before the operands.
    if (t->Operator == TExpOperator::Cast) out += " type:" + std::to_string(t->DataType);
    if (t->Left) out += " " + SExpr(t->Left);
    switch (t->Operator) {
        case TExpOperator::InList:
        case TExpOperator::NotInList:
            // Each link of the Right chain is one list item. For Left [a] and a chain i:1 then
            // i:2, the result is "(IN [a] i:1 i:2)".
            for (const TExpToken* a = t->Right; a; a = a->Right) out += " " + SExpr(a);
            break;
        case TExpOperator::Between:
        case TExpOperator::NotBetween:
        case TExpOperator::Substring:
        case TExpOperator::Replace:
        case TExpOperator::Cast:
            // At most two chained arguments are printed, Right and Right's Right; a third link in
            // that chain would not appear.
            if (t->Right) out += " " + SExpr(t->Right);
            if (t->Right && t->Right->Right) out += " " + SExpr(t->Right->Right);
            break;
        case TExpOperator::Like:
        case TExpOperator::NotLike:
        case TExpOperator::InSubSelect:
        case TExpOperator::NotInSubSelect:
        case TExpOperator::Pos:
        case TExpOperator::Occurs:
        case TExpOperator::TrimLeading:
        case TExpOperator::TrimTrailing:
        case TExpOperator::TrimBoth:
        case TExpOperator::Round:
        case TExpOperator::If:
            // Exactly one Right operand is printed here; its own Right link is not walked as a
            // list.
            if (t->Right) out += " " + SExpr(t->Right);
            break;
        default:
            // Signs, NOT, aggregates and one-argument functions: a Right
            // link is the chain they stand in, not theirs.
            if (t->TokenClass == TExpTokenClass::Binary) out += " " + SExpr(t->Right);
            break;
    }
    // A Third operand, when present, always prints last, after Left and the Right chain.
    if (t->Third) out += " " + SExpr(t->Third);
    return out + ")";
}

// The engine error a call raises, or code 0 when it raises none.
struct RaisedError {
    // Stays 0 when nothing was raised, and the strings are then empty.
    uint16_t code = 0;
    std::string message;
    std::string table;
    std::string database;
    std::string full;  // the exception's formatted message
};

// Runs fn and turns an engine error into a RaisedError. Any other exception is not caught and
// reaches the test framework.
template <typename Fn>
RaisedError Raised(Fn fn) {
    try {
        fn();
    } catch (const EKELPAREngineError& e) {
        // The braces fill the fields in declaration order: code, message, table, database, full.
        return {e.ErrorCode, e.ErrorText, e.ErrorTable, e.ErrorDatabase, e.Message};
    }
    // Reached only when fn returns normally.
    return {};
}

// One parser set up for SQL: code 11949, context "SQL statement".
inline void SetUpSqlParser(TExpressionParser& parser, const std::string& text) {
    // Errors raised while parsing then carry this code and name the SQL statement as their
    // context, as the scanner messages ending "in SQL statement" show.
    parser.ErrorCode = KELPAR_SQLPARSE;
    // No table is named in these errors.
    parser.ErrorTable.clear();
    parser.ContextText = "SQL statement";
    parser.SetText(text);
    // Reads the first token, so the parser already stands on it when ParseWholeExpression starts.
    parser.NextToken();
}

// Parses the whole text under the given flags, and the returned OwnedTree takes the root. A parse
// error propagates as an exception.
inline OwnedTree ParseSql(const std::string& text, TParseFlags flags,
                          TParserOwner* owner = nullptr) {
    TExpressionParser parser(owner);
    SetUpSqlParser(parser, text);
    return OwnedTree(parser.ParseWholeExpression(flags));
}

// The message of a text that fails to parse as SQL; empty when it parses.
inline RaisedError SqlParseError(const std::string& text, TParseFlags flags,
                                 TParserOwner* owner = nullptr) {
    // The parsed tree is dropped at once; only the raised error, or code 0, is returned.
    return Raised([&] { ParseSql(text, flags, owner); });
}

// A table for the column resolver: name -> type, subtype, size, scale.
struct FakeColumn {
    // Field type and subtype codes, data size and decimal scale, copied onto a resolved token.
    uint8_t type;
    uint8_t subType;
    int32_t size;
    uint8_t scale;
};

// Column catalogue for the resolver callback. Names are stored in upper case, so lookups ignore
// letter case.
class FakeTable {
public:
    FakeTable() {
        Add("Name", kFieldTypeString, 0, 21);
        Add("City", kFieldTypeString, 0, 21);
        Add("Code", kFieldTypeString, 0, 4);
        Add("Active", kFieldTypeBoolean, 0, 2);
        Add("Paid", kFieldTypeBoolean, 0, 2);
        Add("Amount", kFieldTypeInteger, 0, 4);
        Add("IntCol", kFieldTypeInteger, 0, 4);
        Add("SmallIntCol", kFieldTypeSmallInt, 0, 2);
        Add("WordCol", kFieldTypeWord, 0, 2);
        Add("LargeCol", kFieldTypeLargeInt, 0, 8);
        Add("FloatCol", kFieldTypeFloat, 0, 8);
        Add("MoneyCol", kFieldTypeFloat, kSubTypeMoney, 8);
        // Both BCD columns have size 34 and differ only in scale, 2 or 4.
        Add("BcdCol2", kFieldTypeBCD, 0, 34, 2);
        Add("BcdCol4", kFieldTypeBCD, 0, 34, 4);
        Add("DateCol", kFieldTypeDate, 0, 4);
        Add("TimeCol", kFieldTypeTime, 0, 4);
        Add("StampCol", kFieldTypeTimeStamp, 0, 8);
        Add("BytesCol", kFieldTypeBytes, 0, 10);
        Add("VarBytesCol", kFieldTypeVarBytes, 0, 10);
        Add("MemoCol", kFieldTypeBlob, kSubTypeMemo, 10);
        Add("BlobCol", kFieldTypeBlob, kSubTypeBinary, 10);
        Add("LongWordCol", kFieldTypeLongWord, 0, 4);
    }

    // Adds or replaces a column. Numbers follow the order of Add calls, and adding a name again
    // replaces its type and renumbers it.
    void Add(const std::string& name, uint8_t type, uint8_t subType, int32_t size, uint8_t scale = 0) {
        columns_[Upper(name)] = {type, subType, size, scale};
        numbers_[Upper(name)] = static_cast<int16_t>(numbers_.size() + 1);
    }

    // Static with a void* context so it can serve as a plain callback; data must point to a
    // FakeTable. It returns false for an unknown name and leaves that node untouched.
    static bool Resolve(void* data, TExpToken* node) {
        auto* table = static_cast<FakeTable*>(data);
        // The name is recorded before the lookup, so failed lookups also appear in asked.
        table->asked.push_back(node->ColumnName);
        // "Name", "name" and "NAME" all find the same column.
        const auto found = table->columns_.find(Upper(node->ColumnName));
        if (found == table->columns_.end()) return false;
        const FakeColumn& c = found->second;
        // found->first is the upper-cased key, which numbers_ holds for every key of columns_.
        node->FieldNo = table->numbers_[found->first];
        // A resolved column loses its table prefix, so SExpr prints it as [Name] alone.
        node->TableName.clear();
        node->DataType = c.type;
        node->SubType = c.subType;
        // SetDataSize is used rather than assigning DataSize, so the token's value buffer follows
        // the new size.
        node->SetDataSize(c.size);
        node->Scale = c.scale;
        return true;
    }

    std::vector<std::string> asked;  // every name the resolver was asked

private:
    // Each byte is passed to std::toupper as unsigned char, because std::toupper is undefined for
    // negative values, which bytes above 127 become in a signed char.
    static std::string Upper(std::string s) {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }
    std::map<std::string, FakeColumn> columns_;
    std::map<std::string, int16_t> numbers_;
};

// A sub-select whose one or more result columns are described as given.
class FakeSubSelect : public TSubSelectQuery {
public:
    // Public knobs that a test sets before parsing: how many columns the sub-select reports, the
    // type given to its column, and whether describing succeeds.
    int columns = 1;
    uint8_t type = kFieldTypeInteger;
    bool describes = true;
    int SubSelectColumnCount() override { return columns; }
    bool DescribeSubSelectColumn(TExpToken* node) override {
        // With describes false the node is left unchanged and the call reports failure.
        if (!describes) return false;
        node->DataType = type;
        // Strings get size 21 and every other type gets size 4, whatever type was chosen.
        node->SetDataSize(type == kFieldTypeString ? 21 : 4);
        node->FieldNo = 1;
        return true;
    }
    void FilterResult(TExpToken*) override {}
    // The fake never runs a query, so it filters nothing and reports no records.
    int64_t ResultRecordCount() override { return 0; }
};

// An SQL statement: keeps the parameter markers and parses a sub-select as
// "SELECT <name>" up to the closing parenthesis.
class FakeStatement : public TParserOwner {
public:
    bool IsQueryStatement() const override { return true; }
    // Markers are kept as plain pointers, in the order the parser reports them.
    void AddParameterMarker(TExpToken* marker) override { markers.push_back(marker); }
    // Skips every token after SELECT up to the closing parenthesis or the end of text. The
    // parenthesis is not consumed, so the caller finds ')' as the current token.
    TSubSelectQuery* ParseSubSelect(TExpressionParser& parser) override {
        queries.emplace_back(std::make_unique<FakeSubSelect>());
        parser.NextToken();  // SELECT
        while (!parser.TokenIs(')') && !parser.TokenIs(TScanTokenKind::EndOfText)) parser.NextToken();
        // Each call makes a new FakeSubSelect. The returned pointer stays valid after later calls
        // because the vector holds unique_ptrs to separate heap objects.
        return queries.back().get();
    }
    std::vector<TExpToken*> markers;
    std::vector<std::unique_ptr<FakeSubSelect>> queries;
};

}  // namespace kelpar::exptest
