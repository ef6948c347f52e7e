// The SELECT grammar: clauses in their fixed order, select-list items,
// GROUP BY and ORDER BY items, HAVING, TOP and the result-table options.
//
//   SELECT [ALL] [DISTINCT] item [[AS] alias[.alias]] {, ...}
//   [INTO [MEMORY] [name] | INTO name]          (master query only)
//   FROM table-list [WHERE cond] [WITH LOCKS] [NOJOINOPTIMIZE]
//   [UNION [ALL] SELECT ...]                     (a member ends here)
//   [GROUP BY item {, item}] [HAVING cond]
//   [ORDER BY item [ASC|DESC] {, ...} [NOCASE]] [TOP n] [WITH LOCKS]
//   [LANGUAGE name [SORT name]] [ENCRYPTED WITH password] [NOJOINOPTIMIZE]
//   [;]                                          (master query only)
#include "engine/library/collation/collation.h"
#include "engine/library/expressions/exptree.h"
#include "engine/library/values/convert.h"
#include "engine/sql/grammar/grammar_support.h"
#include "engine/sql/grammar/table_list.h"
#include "engine/sql/query/table_placement.h"
#include "engine/sql/statement/query_statement.h"

namespace kelpar {

using namespace sqlgrammar;

namespace {

// Words that end a table reference in a SELECT FROM list instead of being read as a correlation
// name: the join words and each keyword that may follow the list.
constexpr const char* kSelectStopWords[] = {
    "LEFT", "RIGHT", "INNER", "JOIN", "FULL", "WHERE", "UNION", "ORDER", "GROUP", "HAVING",
    "TOP", "RANGE", "WITH", "ENCRYPTED", "LANGUAGE", "NOJOINOPTIMIZE"};

// Depends on the aggregate operators forming one block of TExpOperator from Sum to Avg; only
// function nodes whose operator lies in it count.
bool IsAggregate(const TExpToken* node) {
    return node->TokenClass == TExpTokenClass::Function && node->Operator >= TExpOperator::Sum &&
           node->Operator <= TExpOperator::Avg;
}

TAggregateKind AggregateKindOf(TExpOperator op) {
    switch (op) {
        case TExpOperator::Sum: return TAggregateKind::Sum;
        case TExpOperator::RunSum: return TAggregateKind::RunSum;
        case TExpOperator::Count: return TAggregateKind::Count;
        case TExpOperator::Min: return TAggregateKind::Min;
        case TExpOperator::Max: return TAggregateKind::Max;
        case TExpOperator::Avg: return TAggregateKind::Avg;
        default: return TAggregateKind::None;
    }
}

}  // namespace

// Parses one SELECT in clause order. memberKind is kUnionNone for a master query or sub-select; a
// union member gets its kind and stops after its WHERE, WITH LOCKS and NOJOINOPTIMIZE, leaving
// GROUP BY and the later clauses to the query that began the union. ALL is accepted and ignored.
void TDataQuery::ParseSelect(uint8_t memberKind) {
    TExpressionParser& p = Parser();
    p.NextToken();  // SELECT
    if (p.TokenIsKeyword("ALL")) p.NextToken();
    if (p.TokenIsKeyword("DISTINCT")) {
        Distinct = true;
        p.NextToken();
    }

    for (;;) {
        ResultFields.push_back(std::make_unique<TResultField>(this));
        TResultField& field = *ResultFields.back();
        ParseSelectItem(field);
        ParseSelectAlias(field);
        if (!p.TokenIs(',')) break;
        p.NextToken();
    }

    if (p.TokenIsKeyword("INTO")) {
        if (IsSubSelect || memberKind != kUnionNone)
            RaiseSql(p, "The INTO clause can only be used with the master query");
        p.NextToken();
        // INTO MEMORY FROM t gives an unnamed in-memory result with TableName empty; INTO MEMORY r
        // FROM t names it r.
        if (p.TokenIsKeyword("MEMORY")) {
            InMemory = true;
            TableName.clear();
            p.NextToken();
            // FROM directly after MEMORY begins the FROM clause: it is no name.
            if (TokenIsName(p) && !p.TokenIsKeyword("FROM")) {
                TableName = TokenText(p);
                p.NextToken();
            }
        } else {
            // A plain INTO needs a name other than FROM; a name that NamesMemoryTable accepts for
            // the statement's directory also marks the result in memory.
            if (!TokenIsName(p) || p.TokenIsKeyword("FROM"))
                RaiseExpected(p, "Result table name expected in INTO clause, instead found '");
            TableName = TokenText(p);
            if (NamesMemoryTable(Statement->Directory, TableName)) InMemory = true;
            p.NextToken();
        }
    }

    ExpectKeyword(p, "FROM", "FROM keyword expected, instead found '");
    ParseTableList(TableListRules{"SELECT", kSelectStopWords, false});

    if (p.TokenIsKeyword("WHERE")) {
        p.NextToken();
        HasConditions = true;
        ParseCondition(true);
    }
    // WITH LOCKS is accepted here, before any UNION, and again after TOP; either place sets the
    // same WithLocks flag.
    if (p.TokenIsKeyword("WITH")) {
        p.NextToken();
        ExpectKeyword(p, "LOCKS", "LOCKS keyword expected after WITH keyword, instead found '");
        WithLocks = true;
    }
    if (p.TokenIsKeyword("NOJOINOPTIMIZE")) {
        NoJoinOptimize = true;
        p.NextToken();
    }
    // A member ends here: the query that began the union reads the chain of
    // members in a loop, so a long chain costs no stack. Each query refers
    // to the member that follows it.
    if (memberKind != kUnionNone) return;
    // Each UNION creates a member that is not live and links it from the previous query, whose
    // UnionKind says how that member joins: distinct unless ALL follows. A member whose
    // ParseSelect gets a kind other than kUnionNone returns at the check above, so this loop reads
    // the next UNION. For t UNION u UNION ALL v, this query is Distinct toward u's query, which is
    // All toward v's.
    for (TDataQuery* last = this; p.TokenIsKeyword("UNION");) {
        p.NextToken();
        last->UnionKind = kUnionDistinct;
        if (p.TokenIsKeyword("ALL")) {
            last->UnionKind = kUnionAll;
            p.NextToken();
        }
        TDataQuery* member = Statement->AddQuery();
        member->RequestLive = false;
        last->UnionMember = member;
        member->Parse(false, last->UnionKind);
        last = member;
    }
    // The clauses below are written once, after the last member, and belong
    // to the master (or the sub-select) of the whole union.
    if (UnionKind == kUnionDistinct) Distinct = true;

    // GROUP BY items are names, table.name pairs or column numbers read by ParseOrderAndGroupItem,
    // not expressions.
    if (p.TokenIsKeyword("GROUP")) {
        p.NextToken();
        ExpectKeyword(p, "BY", "BY keyword expected after GROUP keyword, instead found '");
        HasGroupBy = true;
        for (;;) {
            GroupByFields.push_back(std::make_unique<TGroupByField>(this));
            TGroupByField& item = *GroupByFields.back();
            ParseOrderAndGroupItem(item.TableName, item.ColumnName, item.ColumnNumber, "GROUP BY");
            if (!p.TokenIs(',')) break;
            p.NextToken();
        }
    }
    if (p.TokenIsKeyword("HAVING")) {
        p.NextToken();
        HasHaving = true;
        HavingGiven = true;
        ParseHaving();
    }
    // An item without ASC or DESC keeps the Descending value TOrderByField starts with; NOCASE is
    // written once after the last item and applies to the whole list.
    if (p.TokenIsKeyword("ORDER")) {
        p.NextToken();
        ExpectKeyword(p, "BY", "BY keyword expected after ORDER keyword, instead found '");
        HasOrderBy = true;
        for (;;) {
            OrderByFields.push_back(std::make_unique<TOrderByField>(this));
            TOrderByField& item = *OrderByFields.back();
            ParseOrderAndGroupItem(item.TableName, item.ColumnName, item.ColumnNumber, "ORDER BY");
            if (p.TokenIsKeyword("ASC") || p.TokenIsKeyword("ASCENDING")) {
                item.Descending = false;
                p.NextToken();
            } else if (p.TokenIsKeyword("DESC") || p.TokenIsKeyword("DESCENDING")) {
                item.Descending = true;
                p.NextToken();
            }
            if (!p.TokenIs(',')) break;
            p.NextToken();
        }
        if (p.TokenIsKeyword("NOCASE")) {
            OrderNoCase = true;
            p.NextToken();
        }
    }
    // TOP takes an integer from 0 to INT32_MAX, consumed by ReadInteger.
    if (p.TokenIsKeyword("TOP")) {
        p.NextToken();
        TopCount = ReadInteger(p, "Integer value expected after TOP keyword, instead found '", 0, INT32_MAX);
    }
    if (p.TokenIsKeyword("WITH")) {
        p.NextToken();
        ExpectKeyword(p, "LOCKS", "LOCKS keyword expected after WITH keyword, instead found '");
        WithLocks = true;
    }
    ParseLanguageAndSort();
    ParseEncryption();
    if (p.TokenIsKeyword("NOJOINOPTIMIZE")) {
        NoJoinOptimize = true;
        p.NextToken();
    }
    // A sub-select ends before its closing parenthesis.
    if (IsSubSelect) return;
    ParseEndOfStatement("SELECT");
}

// Sorts a select item into three cases. A column node with no right child is a plain column whose
// names are copied. An aggregate records its kind, AVG also setting HasAverage; its argument may
// hold no aggregate, and SUM(qty) gives kind Sum and column qty while SUM(qty*2) keeps the
// expression text. Anything else is a calculated expression that may contain no aggregate, so qty
// + SUM(x) raises.
void TDataQuery::ParseSelectItem(TResultField& field) {
    TExpressionParser& p = Parser();
    ContextScope scope(p, "source column expression");
    p.MarkStart();
    field.Expression.reset(p.ParseExpression(kSelectItemParseFlags));
    const TExpToken* node = field.Expression.get();
    if (node->TokenClass == TExpTokenClass::Column && !node->Right) {
        field.IsExpression = false;
        field.SourceText = p.MarkedText();
        field.TableName = node->TableName;
        field.SetColumnName(node->ColumnName);
    } else if (IsAggregate(node)) {
        field.AggregateKind = AggregateKindOf(node->Operator);
        if (field.AggregateKind == TAggregateKind::Avg) HasAverage = true;
        const TExpToken* argument = node->Left;
        if (ExpressionHasAggregate(argument)) RaiseSql(p, "Aggregate functions cannot be nested");
        if (argument && argument->TokenClass == TExpTokenClass::Column) {
            field.IsExpression = false;
            field.TableName = argument->TableName;
            field.SetColumnName(argument->ColumnName);
            // Binding names an aggregate's column.
            field.Alias.clear();
        } else {
            field.IsExpression = true;
            field.SourceText = p.MarkedText();
            HasCalculatedColumns = true;
        }
    } else {
        if (ExpressionHasAggregate(node)) RaiseSql(p, "Aggregate functions cannot be used within expressions");
        field.IsExpression = true;
        field.SourceText = p.MarkedText();
        HasCalculatedColumns = true;
    }
}

// An alias follows AS or stands bare, and a bare one cannot be INTO or FROM. In the dotted form
// the part after the dot replaces the first, so AS t.total leaves Alias total; an aggregate alias
// cleared by ParseSelectItem is set again here when written.
void TDataQuery::ParseSelectAlias(TResultField& field) {
    TExpressionParser& p = Parser();
    bool named = false;
    if (p.TokenIsKeyword("AS")) {
        p.NextToken();
        if (!TokenIsNameOrBracket(p)) RaiseExpected(p, "Symbol or string expected after AS keyword, instead found '");
        named = true;
    } else if (TokenIsNameOrBracket(p) && !p.TokenIsKeyword("INTO") && !p.TokenIsKeyword("FROM")) {
        named = true;
    }
    if (!named) return;
    field.Alias = TokenText(p);
    field.AliasDefaulted = false;
    p.NextToken();
    if (p.TokenIs('.')) {
        p.NextToken();
        if (!TokenIsNameOrBracket(p))
            RaiseExpected(p, "Symbol or string expected after table correlation name, instead found '");
        field.Alias = TokenText(p);
        p.NextToken();
    }
}

// Reads one GROUP BY or ORDER BY item into the caller's fields. A name with an optional table
// prefix fills tableName and columnName: ORDER BY o.total gives o and total. An integer fills only
// columnNumber, so ORDER BY 2 gives 2, while 0 or a number above INT16_MAX raises.
void TDataQuery::ParseOrderAndGroupItem(std::string& tableName, std::string& columnName,
                                        int16_t& columnNumber, const char* clause) {
    TExpressionParser& p = Parser();
    const std::string message = std::string("Column name or column number expected in ") + clause +
                                " clause, instead found '";
    if (TokenIsNameOrBracket(p)) {
        columnName = TokenText(p);
        p.NextToken();
        if (p.TokenIs('.')) {
            p.NextToken();
            tableName = columnName;
            columnName = TokenText(p);
            p.NextToken();
        }
    } else if (p.TokenIs(TScanTokenKind::Integer)) {
        // Column numbers count from 1 (0 stands for "written as a name"): a
        // number that can name no result column is refused here, with the
        // message binding gives a number beyond the select list.
        int32_t number = 0;
        if (!TryTextToInteger(p.TokenString(), number) || number < 1 || number > INT16_MAX)
            RaiseSql(p, "Invalid column number '" + p.TokenString() + "' specified in " + clause + " clause");
        columnNumber = static_cast<int16_t>(number);
        p.NextToken();
    } else {
        RaiseExpected(p, message);
    }
}

// The whole HAVING condition is one expression parsed with kHavingParseFlags; errors inside it
// name the HAVING clause.
void TDataQuery::ParseHaving() {
    TExpressionParser& p = Parser();
    ContextScope scope(p, "HAVING clause");
    HavingCondition.reset(p.ParseExpression(kHavingParseFlags));
}

// LANGUAGE takes a name IsLanguageName accepts, and SORT, allowed only after it, a sort order name
// of that language. The rejected name passes through CheckedText, so one over 255 characters
// raises the length error instead.
void TDataQuery::ParseLanguageAndSort() {
    TExpressionParser& p = Parser();
    if (!p.TokenIsKeyword("LANGUAGE")) return;
    p.NextToken();
    const std::string language = p.TokenString();
    if (!IsLanguageName(language)) {
        RaiseSql(p, "Invalid language constant '" + CheckedText(p, language) +
                        "' specified after LANGUAGE keyword");
    }
    LanguageId = LanguageIdOfName(language);
    LanguageGiven = true;
    p.NextToken();
    if (!p.TokenIsKeyword("SORT")) return;
    p.NextToken();
    const std::string sort = p.TokenString();
    if (!IsSortOrderName(LanguageId, sort)) {
        RaiseSql(p, "Invalid sort constant '" + CheckedText(p, sort) + "' specified after SORT keyword");
    }
    SortId = static_cast<int16_t>(SortOrderIdOfName(LanguageId, sort));
    SortGiven = true;
    p.NextToken();
}

// ENCRYPTED WITH takes the next token's text as the password; its length error has its own
// message, and Encrypted is set only when the password is non-empty.
void TDataQuery::ParseEncryption() {
    TExpressionParser& p = Parser();
    if (!p.TokenIsKeyword("ENCRYPTED")) return;
    p.NextToken();
    ExpectKeyword(p, "WITH", "WITH keyword expected after ENCRYPTED keyword, instead found '");
    // A password is never repeated in a message.
    const std::string password = p.TokenString();
    if (password.size() > kMaxSqlText) RaiseSql(p, "Password is longer than 255 characters");
    Password = password;
    Encrypted = !Password.empty();
    p.NextToken();
}

}  // namespace kelpar
