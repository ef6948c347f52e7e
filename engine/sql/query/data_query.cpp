/*
 * Covers the lifetime, reset and binding checks of one parsed statement, and passes its sub-select
 * questions to the runner. Teardown drops every join filter before any table is freed. It then
 * frees each source and the result through the statement's runner, and only after that clears the
 * clause records and condition trees. Bind runs the checks that need no table before the runner's
 * own binding. The sub-select interface methods all forward to the runner, which answers them once
 * the query is bound.
 */
#include "engine/sql/query/data_query.h"

#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/expressions/exptree.h"
#include "engine/sql/statement/query_statement.h"

namespace kelpar {

TDataQuery::TDataQuery(TQueryStatement* statement) : Statement(statement) {}

TDataQuery::~TDataQuery() {
    TQueryRunner& runner = Statement->Runner();
    // A link's filter sits on its target's cursor, and planning may have put
    // the target ahead of the link's owner: every filter comes off while all
    // the tables still stand.
    for (auto& table : SourceTables) {
        for (auto& link : table->Joins) link->DropFilter();
    }
    // A result that is a source table's own cursor goes with that table.
    for (auto& table : SourceTables) {
        runner.FreeSource(*table);
        table.reset();
    }
    SourceTables.clear();
    // This runs only after every table is gone, and the result pointers are nulled next so nothing
    // reads a freed cursor.
    runner.FreeResult(*this);
    ResultCursor = nullptr;
    ResultDirectory = nullptr;
    ResultFields.clear();
    UpdateFields.clear();
    UpdateValues.clear();
    CreateFields.clear();
    CreateIndexes.clear();
    OrderByFields.clear();
    GroupByFields.clear();
    WhereCondition.reset();
    HavingCondition.reset();
    ResidualCondition.reset();
    RowCondition.reset();
}

TExpressionParser& TDataQuery::Parser() const { return Statement->Parser(); }

// Clears only parser-set state. Executed, RequestLive, MaxRowCount, OrderNoCase, ResultCursor, the
// source tables, clause records and condition trees are left as they are.
void TDataQuery::Reset() {
    IsSubSelect = false;
    StatementKind = TStatementKind::None;
    ExecutionTime = 0;
    RowsAffected = 0;
    // -1 means no TOP was written, which RowLimit treats as no limit from that side.
    TopCount = -1;
    Distinct = false;
    HasAverage = false;
    HasCalculatedColumns = false;
    HasJoins = false;
    NoJoinOptimize = false;
    HasConditions = false;
    HasHaving = false;
    HasOrderBy = false;
    OrderIndex = kNoOrderIndex;
    HasGroupBy = false;
    HavingGiven = false;
    Live = false;
    OwnCursor = false;
    InMemory = false;
    InsertSelect = false;
    TableName.clear();
    IndexName.clear();
    WithLocks = false;
    TargetTable = nullptr;
    Encrypted = false;
    Password.clear();
    LanguageId = 0;
    SortId = 0;
    // These defaults match the member initialisers, so after a reset these fields look as they do
    // in a new query.
    BlobBlockSize = 512;
    Description.clear();
    UserMajorVersion = 1;
    UserMinorVersion = 0;
    LastAutoInc = -1;
    NoAutoInc = false;
    NoBackup = false;
    CommitInterval = 0;
    CommitFlush = false;
    EncryptionGiven = false;
    LanguageGiven = false;
    SortGiven = false;
    BlobBlockSizeGiven = false;
    DescriptionGiven = false;
    MajorVersionGiven = false;
    MinorVersionGiven = false;
    CommitIntervalGiven = false;
    UnionKind = kUnionNone;
    UnionMember = nullptr;
    IfExists = false;
    IfNotExists = false;
}

void TDataQuery::Bind() {
    // Running first means an INSERT with a column among its values fails with a parse error before
    // the runner binds anything.
    CheckInsertValues();
    Statement->Runner().Bind(*this);
}

// INSERT ... VALUES has no row to read a column from: a column among the
// values would resolve against the target and only fail when evaluated.
void TDataQuery::CheckInsertValues() const {
    // Only INSERT ... VALUES is checked; every other statement, INSERT ... SELECT included,
    // returns at once.
    if (StatementKind != TStatementKind::Insert || InsertSelect) return;
    for (const auto& value : UpdateValues) {
        if (ExpressionHasColumn(value->Value.get())) {
            // The message quotes the value's source text, e.g. VALUES (Name) reports 'Name'.
            Parser().RaiseParseError("Column references are not allowed in the values of an INSERT "
                                     "statement, instead found '" + value->SourceText + "'");
        }
    }
}

int TDataQuery::GetProgressStep() const {
    const int steps = Statement->Directory.ProgressSteps();
    // The division is by integers: 4 steps give 25 and 3 give 33; zero or negative steps give 100
    // and never divide.
    return steps > 0 ? 100 / steps : 100;
}

void TDataQuery::CheckRights(TSqlDatabase& directory) const {
    // No right is checked outside server mode. CREATE TABLE and CREATE INDEX need only Read, and
    // kinds not listed, None among them, check nothing.
    if (!directory.IsServerMode()) return;
    switch (StatementKind) {
        case TStatementKind::Select:
        case TStatementKind::CreateTable:
        case TStatementKind::CreateIndex:
            directory.CheckRights(TSqlRight::Read);
            break;
        case TStatementKind::Insert: directory.CheckRights(TSqlRight::Insert); break;
        case TStatementKind::Update: directory.CheckRights(TSqlRight::Update); break;
        case TStatementKind::Delete: directory.CheckRights(TSqlRight::Delete); break;
        case TStatementKind::AlterTable: directory.CheckRights(TSqlRight::Alter); break;
        case TStatementKind::DropTable:
        case TStatementKind::DropIndex:
            directory.CheckRights(TSqlRight::Drop);
            break;
        default:
            break;
    }
}

uint8_t TDataQuery::PasswordHook() { return Statement->DoPassword(); }

int32_t TDataQuery::RowLimit() const {
    // Worked: MaxRowCount -1 with TOP 10 gives 10; 50 with TOP -1 gives 50; 50 with 10 gives 10;
    // both -1 gives -1.
    if (MaxRowCount < 0) return TopCount;
    if (TopCount < 0) return MaxRowCount;
    return std::min(MaxRowCount, TopCount);
}

// This and the three methods below pass this query to the runner, whose answers depend on binding
// having been done.
int TDataQuery::SubSelectColumnCount() { return Statement->Runner().SubSelectColumnCount(*this); }

bool TDataQuery::DescribeSubSelectColumn(TExpToken* node) {
    return Statement->Runner().DescribeSubSelectColumn(*this, node);
}

void TDataQuery::FilterResult(TExpToken* comparison) {
    Statement->Runner().FilterSubSelectResult(*this, comparison);
}

int64_t TDataQuery::ResultRecordCount() { return Statement->Runner().SubSelectRecordCount(*this); }

}  // namespace kelpar
