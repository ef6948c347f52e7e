// The INSERT, UPDATE and DELETE grammars.
//
//   INSERT INTO [MEMORY] table [correlation] [( column {, column} )]
//       ( VALUES ( value {, value} ) | SELECT ... )
//       [NOAUTOINC] [COMMIT [INTERVAL n] [FLUSH]] [;]
//   UPDATE [MEMORY] table [[AS] correlation] SET column = value {, ...}
//       [FROM table table-list-rest] [WHERE cond]
//       [NOAUTOINC] [COMMIT ...] [NOJOINOPTIMIZE] [;]
//   DELETE FROM table-list [WHERE cond] [COMMIT ...] [NOJOINOPTIMIZE] [;]
#include "engine/library/base/utils.h"
#include "engine/library/files/path_helpers.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/grammar/grammar_support.h"
#include "engine/sql/grammar/table_list.h"
#include "engine/sql/statement/query_statement.h"

namespace kelpar {

using namespace sqlgrammar;

namespace {

// Words that end the first table reference after UPDATE ... FROM instead of being read as its
// correlation name: the join words and each keyword that may follow the table list in UPDATE,
// passed on through TableListRules.
constexpr const char* kUpdateStopWords[] = {"LEFT", "RIGHT", "INNER", "JOIN", "FULL",
                                            "WHERE", "NOAUTOINC", "COMMIT", "NOJOINOPTIMIZE"};
// The UPDATE list without NOAUTOINC, which the DELETE grammar does not accept.
constexpr const char* kDeleteStopWords[] = {"LEFT", "RIGHT", "INNER", "JOIN",
                                            "FULL", "WHERE", "COMMIT", "NOJOINOPTIMIZE"};

// A string constant written where a column is expected names the column.
void StringToColumn(TExpToken* node) {
    // Only a string constant that is neither a parameter nor NULL becomes a column; a column,
    // number or other expression is left as parsed, so INSERT INTO t ('Amount') names column
    // Amount.
    if (node->TokenClass != TExpTokenClass::Constant || node->DataType != kFieldTypeString ||
        node->IsParam || node->IsNull) {
        return;
    }
    // The name is cut to kTokenNameLength characters, the constant's type, subtype, size and scale
    // move into the Literal fields, and FromLiteral marks the conversion.
    node->ColumnName = node->Text.substr(0, kTokenNameLength);
    node->LiteralType = node->DataType;
    node->LiteralSubType = node->SubType;
    node->LiteralSize = static_cast<uint32_t>(node->DataSize);
    node->LiteralScale = node->Scale;
    node->TokenClass = TExpTokenClass::Column;
    node->FromLiteral = true;
}

}  // namespace

// Reads the optional COMMIT clause shared by INSERT, UPDATE and DELETE, consuming nothing when the
// token is not COMMIT. At least one of INTERVAL n and FLUSH must follow, in that order: COMMIT
// INTERVAL 100 FLUSH sets CommitInterval to 100 with both flags, while COMMIT FLUSH sets only
// CommitFlush and leaves any INTERVAL after it to the caller.
void TDataQuery::ParseCommit() {
    TExpressionParser& p = Parser();
    if (!p.TokenIsKeyword("COMMIT")) return;
    p.NextToken();
    if (p.TokenIsKeyword("INTERVAL")) {
        p.NextToken();
        CommitInterval = ReadInteger(p, "Integer value expected after INTERVAL keyword, instead found '", 0,
                                     INT32_MAX);
        CommitIntervalGiven = true;
        if (p.TokenIsKeyword("FLUSH")) {
            CommitFlush = true;
            p.NextToken();
        }
    } else if (p.TokenIsKeyword("FLUSH")) {
        CommitFlush = true;
        p.NextToken();
    } else {
        RaiseExpected(p, "INTERVAL and/or FLUSH keywords expected after COMMIT keyword, instead found '");
    }
}

// Parses one INSERT column entry as a full expression, keeping the text between MarkStart and
// MarkedText; a quoted name becomes a column before its table and column names are copied, and
// errors here speak of a table column.
void TDataQuery::ParseInsertColumn(TUpdateField& field) {
    TExpressionParser& p = Parser();
    ContextScope scope(p, "table column");
    p.MarkStart();
    field.Column.reset(p.ParseExpression(0));
    TExpToken* node = field.Column.get();
    StringToColumn(node);
    field.SourceText = p.MarkedText();
    field.TableName = node->TableName;
    field.ColumnName = node->ColumnName;
}

// Like ParseInsertColumn but reads only a primary rather than a full expression, leaving the '='
// that ParseUpdate requires next.
void TDataQuery::ParseSetColumn(TUpdateField& field) {
    TExpressionParser& p = Parser();
    ContextScope scope(p, "table column");
    p.MarkStart();
    field.Column.reset(p.ParsePrimary(0));
    TExpToken* node = field.Column.get();
    StringToColumn(node);
    field.SourceText = p.MarkedText();
    field.TableName = node->TableName;
    field.ColumnName = node->ColumnName;
}

// Parses one value with kValueParseFlags and keeps its source text; it serves INSERT VALUES and
// the right side of each UPDATE assignment.
void TDataQuery::ParseValue(TUpdateValue& value) {
    TExpressionParser& p = Parser();
    ContextScope scope(p, "value expression");
    p.MarkStart();
    value.Value.reset(p.ParseExpression(kValueParseFlags));
    value.SourceText = p.MarkedText();
}

// Builds the target as source table 1, the named columns as UpdateFields and the values as
// UpdateValues, then the trailing options. Without a column list one field named '*' with no
// column expression stands for the row: INSERT INTO t VALUES (1, 2) gives one '*' field and two
// values.
void TDataQuery::ParseInsert() {
    TExpressionParser& p = Parser();
    RequestLive = true;
    p.NextToken();  // INSERT
    ExpectKeyword(p, "INTO", "INTO keyword expected, instead found '");
    if (!TokenIsName(p)) RaiseExpected(p, "Table name expected after INTO clause, instead found '");
    {
        auto table = std::make_unique<TSourceTable>(this);
        table->DeclarationNumber = 1;
        if (p.TokenIsKeyword("MEMORY")) {
            table->InMemory = true;
            p.NextToken();
        }
        if (!TokenIsName(p)) RaiseExpected(p, "Table name expected after INTO keyword, instead found '");
        table->SetTableName(TokenText(p));
        p.NextToken();
        // A following name is the correlation unless it is VALUES or SELECT, which begin the
        // source part; INSERT has no AS form, and a '(' here starts the column list.
        if (TokenIsName(p) && !p.TokenIsKeyword("VALUES") && !p.TokenIsKeyword("SELECT")) {
            table->SetCorrelationName(TokenText(p));
            p.NextToken();
        }
        SourceTables.push_back(std::move(table));
    }

    if (p.TokenIs('(')) {
        p.NextToken();
        for (;;) {
            UpdateFields.push_back(std::make_unique<TUpdateField>(this));
            ParseInsertColumn(*UpdateFields.back());
            if (!p.TokenIs(',')) break;
            p.NextToken();
        }
        ExpectSymbol(p, ')', "Right parentheses expected after list of table columns, instead found '");
    } else {
        UpdateFields.push_back(std::make_unique<TUpdateField>(this));
        UpdateFields.back()->ColumnName = "*";
    }

    if (p.TokenIsKeyword("VALUES")) {
        p.NextToken();
        ExpectSymbol(p, '(', "Left parentheses expected after VALUES keyword, instead found '");
        for (;;) {
            UpdateValues.push_back(std::make_unique<TUpdateValue>(this));
            ParseValue(*UpdateValues.back());
            if (!p.TokenIs(',')) break;
            p.NextToken();
        }
        ExpectSymbol(p, ')', "Right parentheses expected after list of values, instead found '");
    } else if (p.TokenIsKeyword("SELECT")) {
        // The SELECT becomes another live query of the statement and reads its clauses from the
        // current token; this query then continues with NOAUTOINC and COMMIT.
        InsertSelect = true;
        TDataQuery* select = Statement->AddQuery();
        select->RequestLive = true;
        select->Parse(true, kUnionNone);
    } else {
        RaiseExpected(p, "VALUES or SELECT  keyword expected, instead found '");
    }

    if (p.TokenIsKeyword("NOAUTOINC")) {
        NoAutoInc = true;
        p.NextToken();
    }
    ParseCommit();
    ParseEndOfStatement("INSERT");
}

// The first table after UPDATE ... FROM is the updated table itself.
void TDataQuery::ParseUpdateFromTable(const TableListRules& rules) {
    // Reads the first FROM table and its correlation without adding a source table, checks them
    // against the target already in SourceTables, then reads its joins. MEMORY, when written,
    // requires an in-memory target; the name is compared after TableNameFromPath with .DAT, and a
    // correlation only when written here. For UPDATE orders o SET ..., FROM orders and FROM orders
    // o pass; FROM orders x raises.
    TExpressionParser& p = Parser();
    const TSourceTable& target = *SourceTables.front();
    bool matches = true;
    if (p.TokenIsKeyword("MEMORY")) {
        matches = target.InMemory;
        p.NextToken();
    }
    if (!TokenIsName(p)) RaiseExpected(p, "Table name expected after FROM keyword, instead found '");
    matches = matches && SameNameText(TableNameFromPath(TokenText(p), ".DAT"), target.TableName);
    p.NextToken();
    std::string correlation;
    bool correlated = false;
    if (p.TokenIsKeyword("AS")) {
        p.NextToken();
        if (!TokenIsName(p)) RaiseExpected(p, "Symbol or string expected after AS keyword, instead found '");
        correlation = TokenText(p);
        correlated = true;
        p.NextToken();
    } else if (TokenIsName(p)) {
        bool stop = false;
        // A stop word such as WHERE or LEFT ends the reference instead of becoming the
        // correlation.
        for (const char* word : rules.stopWords) stop = stop || p.TokenIsKeyword(word);
        if (!stop) {
            correlation = TokenText(p);
            correlated = true;
            p.NextToken();
        }
    }
    if (correlated) matches = matches && SameNameText(correlation, target.CorrelationName);
    if (!matches) {
        RaiseSql(p, "The first source table specified in FROM clause must match the table being "
                    "updated in the UPDATE statement");
    }
    ParseJoins(rules);
}

// Builds the target as source table 1, then the SET list, pushing one field and one value per
// assignment so UpdateFields[i] pairs with UpdateValues[i]. An optional FROM repeats the target
// and may add tables and joins, followed by WHERE and the trailing options.
void TDataQuery::ParseUpdate() {
    TExpressionParser& p = Parser();
    RequestLive = true;
    p.NextToken();  // UPDATE
    if (!TokenIsName(p)) RaiseExpected(p, "Table name expected, instead found '");
    {
        auto table = std::make_unique<TSourceTable>(this);
        table->DeclarationNumber = 1;
        if (p.TokenIsKeyword("MEMORY")) {
            table->InMemory = true;
            p.NextToken();
        }
        if (!TokenIsName(p)) RaiseExpected(p, "Table name expected, instead found '");
        table->SetTableName(TokenText(p));
        p.NextToken();
        if (p.TokenIsKeyword("AS")) {
            p.NextToken();
            if (!TokenIsName(p)) RaiseExpected(p, "Symbol or string expected after AS keyword, instead found '");
            table->SetCorrelationName(TokenText(p));
            p.NextToken();
        } else if (TokenIsName(p) && !p.TokenIsKeyword("SET")) {
            table->SetCorrelationName(TokenText(p));
            p.NextToken();
        }
        SourceTables.push_back(std::move(table));
    }

    ExpectKeyword(p, "SET", "SET keyword expected, instead found '");
    for (;;) {
        UpdateFields.push_back(std::make_unique<TUpdateField>(this));
        ParseSetColumn(*UpdateFields.back());
        ExpectSymbol(p, '=', "Assignment (=) operator expected after column name, instead found '");
        UpdateValues.push_back(std::make_unique<TUpdateValue>(this));
        ParseValue(*UpdateValues.back());
        if (!p.TokenIs(',')) break;
        p.NextToken();
    }

    const TableListRules rules{"UPDATE", kUpdateStopWords, true};
    if (p.TokenIsKeyword("FROM")) {
        p.NextToken();
        ParseUpdateFromTable(rules);
        // Each comma adds a table through AddSourceTable and reads its joins; the first FROM table
        // is not added again, being the target.
        while (p.TokenIs(',')) {
            HasJoins = true;
            p.NextToken();
            AddSourceTable(ParseTableReference(rules, false), false);
            ParseJoins(rules);
        }
    }
    // After the table list the clauses must come as WHERE, NOAUTOINC, COMMIT, NOJOINOPTIMIZE, each
    // optional.
    if (p.TokenIsKeyword("WHERE")) {
        p.NextToken();
        HasConditions = true;
        ParseCondition(true);
    }
    if (p.TokenIsKeyword("NOAUTOINC")) {
        NoAutoInc = true;
        p.NextToken();
    }
    ParseCommit();
    if (p.TokenIsKeyword("NOJOINOPTIMIZE")) {
        NoJoinOptimize = true;
        p.NextToken();
    }
    ParseEndOfStatement("UPDATE");
}

// Unlike UPDATE, DELETE reads its whole table list through the shared ParseTableList and takes no
// NOAUTOINC.
void TDataQuery::ParseDelete() {
    TExpressionParser& p = Parser();
    RequestLive = true;
    p.NextToken();  // DELETE
    ExpectKeyword(p, "FROM", "FROM keyword expected, instead found '");
    ParseTableList(TableListRules{"DELETE", kDeleteStopWords, true});
    if (p.TokenIsKeyword("WHERE")) {
        p.NextToken();
        HasConditions = true;
        ParseCondition(true);
    }
    ParseCommit();
    if (p.TokenIsKeyword("NOJOINOPTIMIZE")) {
        NoJoinOptimize = true;
        p.NextToken();
    }
    ParseEndOfStatement("DELETE");
}

}  // namespace kelpar
