// Statement dispatch, the FROM lists and joins shared by SELECT, UPDATE and
// DELETE, and the marks of JOIN ... ON conditions.
#include <vector>

#include "engine/library/base/utils.h"
#include "engine/library/expressions/exptree.h"
#include "engine/sql/grammar/grammar_support.h"
#include "engine/sql/grammar/table_list.h"
#include "engine/sql/statement/query_statement.h"

namespace kelpar {

using namespace sqlgrammar;

// Once Executed is set, a repeated call leaves the parsed state alone. A sub-select or UNION
// member may only be a SELECT. Otherwise the leading keyword picks the parser: SELECT, INSERT,
// UPDATE and DELETE stay the current token for their parser, while CREATE, ALTER and DROP are
// consumed so that the next keyword decides.
void TDataQuery::Parse(bool isSubSelect, uint8_t unionKind) {
    if (Executed) return;
    Reset();
    IsSubSelect = isSubSelect;
    TExpressionParser& p = Parser();
    if (isSubSelect || unionKind != kUnionNone) {
        if (!p.TokenIsKeyword("SELECT")) RaiseExpected(p, "SELECT keyword expected, instead found '");
        StatementKind = TStatementKind::Select;
        ParseSelect(unionKind);
        return;
    }
    if (p.TokenIsKeyword("SELECT")) {
        StatementKind = TStatementKind::Select;
        ParseSelect(kUnionNone);
    } else if (p.TokenIsKeyword("INSERT")) {
        StatementKind = TStatementKind::Insert;
        ParseInsert();
    } else if (p.TokenIsKeyword("UPDATE")) {
        StatementKind = TStatementKind::Update;
        ParseUpdate();
    } else if (p.TokenIsKeyword("DELETE")) {
        StatementKind = TStatementKind::Delete;
        ParseDelete();
    } else if (p.TokenIsKeyword("CREATE")) {
        p.NextToken();
        if (p.TokenIsKeyword("TABLE")) {
            StatementKind = TStatementKind::CreateTable;
            ParseCreateTable();
        } else if (TokenIsAnyKeyword(p, {"INDEX", "UNIQUE", "ASC", "ASCENDING", "DESC", "DESCENDING",
                                         "NOCASE"})) {
            // Any of these words after CREATE means CREATE INDEX, and the word stays current for
            // ParseCreateIndex to read.
            StatementKind = TStatementKind::CreateIndex;
            ParseCreateIndex();
        } else {
            RaiseExpected(p, "TABLE or INDEX keyword expected, instead found '");
        }
    } else if (p.TokenIsKeyword("ALTER")) {
        p.NextToken();
        if (!p.TokenIsKeyword("TABLE")) RaiseExpected(p, "TABLE keyword expected, instead found '");
        StatementKind = TStatementKind::AlterTable;
        ParseAlterTable();
    } else if (p.TokenIsKeyword("DROP")) {
        p.NextToken();
        if (p.TokenIsKeyword("TABLE")) {
            StatementKind = TStatementKind::DropTable;
            ParseDropTable();
        } else if (p.TokenIsKeyword("INDEX")) {
            StatementKind = TStatementKind::DropIndex;
            ParseDropIndex();
        } else {
            RaiseExpected(p, "TABLE or INDEX keyword expected, instead found '");
        }
    } else {
        RaiseExpected(p, "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, or DROP keyword expected, "
                         "instead found '");
    }
}

// A ';' is consumed and end of text is accepted as it is; anything else raises with the
// statement's name, e.g. "End of UPDATE statement expected".
void TDataQuery::ParseEndOfStatement(const char* statement) {
    TExpressionParser& p = Parser();
    if (p.TokenIs(';')) {
        p.NextToken();
    } else if (!p.TokenIs(TScanTokenKind::EndOfText)) {
        RaiseExpected(p, std::string("End of ") + statement + " statement expected, instead found '");
    }
}

// True only for a sub-select whose statement's master query is an INSERT with InsertSelect set.
bool TDataQuery::IsMasterInsertSelect() const {
    const TDataQuery* master = Statement->MasterQuery;
    return IsSubSelect && master && master->StatementKind == TStatementKind::Insert &&
           master->InsertSelect;
}

// Correlation names must differ by SameNameText from every table already listed, and a duplicate
// raises before insertion. atFront puts the table at the head of the list, which ParseJoins asks
// for with right joins.
void TDataQuery::AddSourceTable(std::unique_ptr<TSourceTable> table, bool atFront) {
    for (const auto& other : SourceTables) {
        if (SameNameText(other->CorrelationName, table->CorrelationName)) {
            RaiseSql(Parser(), "Duplicate table correlation name '" + table->CorrelationName +
                                   "' found in source tables");
        }
    }
    if (atFront) {
        SourceTables.insert(SourceTables.begin(), std::move(table));
    } else {
        SourceTables.push_back(std::move(table));
    }
}

std::unique_ptr<TSourceTable> TDataQuery::ParseTableReference(const TableListRules& rules, bool joined) {
    TExpressionParser& p = Parser();
    auto table = std::make_unique<TSourceTable>(this);
    // Declaration numbers count from 1 in text order and are fixed before insertion. A
    // right-joined table inserted at the front therefore keeps its later number, and the planner's
    // CheckTargetFirst relies on number 1 marking the first declared table.
    table->DeclarationNumber = static_cast<uint16_t>(SourceTables.size() + 1);
    if (p.TokenIsKeyword("MEMORY")) {
        table->InMemory = true;
        p.NextToken();
    }
    if (!TokenIsName(p)) {
        RaiseExpected(p, joined ? "Table name expected after JOIN keyword, instead found '"
                                : "Table name expected after FROM keyword, instead found '");
    }
    table->SetTableName(TokenText(p));
    p.NextToken();
    if (p.TokenIsKeyword("AS")) {
        p.NextToken();
        if (!TokenIsName(p)) RaiseExpected(p, "Symbol or string expected after AS keyword, instead found '");
        table->SetCorrelationName(TokenText(p));
        p.NextToken();
    } else if (TokenIsName(p)) {
        bool stop = false;
        if (joined) {
            stop = p.TokenIsKeyword("ON");
        } else {
            for (const char* word : rules.stopWords) stop = stop || p.TokenIsKeyword(word);
            // COMMIT and NOAUTOINC belong to the INSERT around this SELECT.
            if (IsMasterInsertSelect()) stop = stop || TokenIsAnyKeyword(p, {"NOAUTOINC", "COMMIT"});
        }
        if (!stop) {
            table->SetCorrelationName(TokenText(p));
            p.NextToken();
        }
    }
    return table;
}

// Consumes a run of JOIN clauses: JOIN and INNER JOIN give kind 1, LEFT [OUTER] JOIN gives 2 and
// RIGHT [OUTER] JOIN gives 3. FULL always raises, and RIGHT raises when the rules refuse it. The
// first token that starts none of these ends the loop without being consumed.
void TDataQuery::ParseJoins(const TableListRules& rules) {
    TExpressionParser& p = Parser();
    for (;;) {
        uint8_t kind;
        if (p.TokenIsKeyword("JOIN")) {
            kind = 1;
            p.NextToken();
        } else if (p.TokenIsKeyword("INNER")) {
            p.NextToken();
            ExpectKeyword(p, "JOIN", "JOIN keyword expected after INNER keyword, instead found '");
            kind = 1;
        } else if (p.TokenIsKeyword("LEFT")) {
            p.NextToken();
            if (p.TokenIsKeyword("OUTER")) p.NextToken();
            ExpectKeyword(p, "JOIN", "JOIN keyword expected after LEFT or OUTER keyword, instead found '");
            kind = 2;
        } else if (p.TokenIsKeyword("RIGHT")) {
            if (rules.refuseRightJoin) {
                RaiseSql(p, std::string("Right outer joins are currently not supported in KELPAR SQL ") +
                                rules.statement + " statements");
            }
            p.NextToken();
            if (p.TokenIsKeyword("OUTER")) p.NextToken();
            ExpectKeyword(p, "JOIN", "JOIN keyword expected after RIGHT or OUTER keyword, instead found '");
            kind = 3;
        } else if (p.TokenIsKeyword("FULL")) {
            RaiseSql(p, std::string("Full outer joins are currently not supported in KELPAR SQL ") +
                            rules.statement + " statements");
        } else {
            return;
        }
        HasJoins = true;
        // A right-joined table goes to the front of the list, and the planner later reads JoinMark
        // 3 as the left outer join kind.
        AddSourceTable(ParseTableReference(rules, true), kind == 3);
        ExpectKeyword(p, "ON", "ON keyword expected in JOIN clause, instead found '");
        MarkJoinCondition(kind, ParseCondition(false));
        HasConditions = true;
    }
}

// Each comma-separated reference may carry its own joins. A comma sets HasJoins just as a JOIN
// does, so "FROM a, b" counts as joined even though no condition links the tables.
void TDataQuery::ParseTableList(const TableListRules& rules) {
    TExpressionParser& p = Parser();
    for (;;) {
        AddSourceTable(ParseTableReference(rules, false), false);
        ParseJoins(rules);
        if (!p.TokenIs(',')) return;
        HasJoins = true;
        p.NextToken();
    }
}

// Returns the parsed root, which stays owned by WhereCondition, so the caller may only mark it. ON
// conditions are parsed with kJoinParseFlags, and calls allowing sub-selects use kWhereParseFlags.
// E.g. ON p, ON q, then WHERE r build AND(AND(p, q), r).
TExpToken* TDataQuery::ParseCondition(bool subSelects) {
    TExpressionParser& p = Parser();
    OwnedTree condition;
    {
        ContextScope scope(p, "WHERE or JOIN clause");
        condition.reset(p.ParseExpression(subSelects ? kWhereParseFlags : kJoinParseFlags));
    }
    TExpToken* result = condition.get();
    if (!WhereCondition) {
        WhereCondition = std::move(condition);
    } else {
        // AND-combined, left-deep, in text order.
        TExpToken* node = AllocToken();
        node->TokenClass = TExpTokenClass::Binary;
        node->Operator = TExpOperator::And;
        node->DataType = 4;
        node->Text = "AND";
        node->Left = WhereCondition.release();
        node->Right = condition.release();
        WhereCondition.reset(node);
    }
    return result;
}

// From the root down through NOT, AND and OR, every node gets OnClauseMark 1, and a comparison
// with columns on both sides gets JoinMark set to kind; other nodes are not entered. E.g. kind 2
// on "a.x = b.x AND b.y > 5" marks all three nodes, but only a.x = b.x gets JoinMark 2.
void MarkJoinCondition(uint8_t kind, TExpToken* node) {
    // Conditions may be long AND chains: walk with a stack of our own.
    std::vector<TExpToken*> pending;
    if (node) pending.push_back(node);
    while (!pending.empty()) {
        TExpToken* n = pending.back();
        pending.pop_back();
        n->OnClauseMark = 1;
        if (n->Operator == TExpOperator::Not && n->TokenClass == TExpTokenClass::Unary) {
            if (n->Left) pending.push_back(n->Left);
        } else if (n->TokenClass == TExpTokenClass::Binary &&
                   (n->Operator == TExpOperator::And || n->Operator == TExpOperator::Or)) {
            if (n->Left) pending.push_back(n->Left);
            if (n->Right) pending.push_back(n->Right);
        } else if (n->TokenClass == TExpTokenClass::Binary && n->Operator >= TExpOperator::Equal &&
                   n->Operator <= TExpOperator::LessEqual) {
            // Comparisons are the operators from Equal to LessEqual in enumeration order. A column
            // compared with a constant leaves JoinMark unchanged.
            if (ExpressionHasColumn(n->Left) && ExpressionHasColumn(n->Right)) n->JoinMark = kind;
        }
    }
}

}  // namespace kelpar
