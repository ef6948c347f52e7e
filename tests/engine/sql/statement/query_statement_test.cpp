// The statement: prepare, binding order, parameters, scripts, execution
// totals and freeing.
#include "engine/sql/sql_test_support.h"
#include "engine/sql/statement/param_test_support.h"

namespace kelpar::sqltest {
namespace {

// Each test gets a statement that registered with the fake database and uses the recording runner.
// It is held by unique_ptr so a test can destroy it midway and check unregistering and freeing.
struct StatementFixture : ::testing::Test {
    FakeDatabase database;
    RecordingRunner runner;
    std::unique_ptr<TQueryStatement> statement = std::make_unique<TQueryStatement>(database, &runner);

    // rfind at position 0 is a starts-with test, so the result keeps only entries with that verb,
    // in call order.
    std::vector<std::string> Log(const char* prefix) const {
        std::vector<std::string> out;
        for (const auto& s : runner.log)
            if (s.rfind(prefix, 0) == 0) out.push_back(s);
        return out;
    }
    // Reads the marker's first four value bytes as an int32.
    int32_t MarkerInteger(size_t i) const {
        int32_t v = 0;
        std::memcpy(&v, statement->ParamMarkers[i]->Value.data(), 4);
        return v;
    }
};

using Strings = std::vector<std::string>;

TEST_F(StatementFixture, RegistersWithItsDatabaseForItsLifetime) {
    EXPECT_EQ(database.statements, std::vector<TQueryStatement*>{statement.get()});
    statement.reset();
    EXPECT_TRUE(database.statements.empty());
}

// Queries are numbered 0 for the master, 1 for the IN sub-select, 2 for the UNION member and 3 for
// the UNION ALL member. Binding and execution both run 3, 2, 1, 0, and each union member's result
// is handed to the query before it in the chain.
TEST_F(StatementFixture, BindsLastToFirstThenHandsUnionResults) {
    statement->Prepare("SELECT x FROM a WHERE x IN (SELECT y FROM b) UNION SELECT z FROM c UNION ALL SELECT w FROM d");
    ASSERT_EQ(statement->Queries.size(), 4u);
    EXPECT_EQ(Log("bind"), (Strings{"bind 3", "bind 2", "bind 1", "bind 0"}));
    EXPECT_EQ(Log("union"), (Strings{"union 0>2", "union 2>3"}));
    EXPECT_EQ(statement->StatementKind, TStatementKind::Select);
    EXPECT_TRUE(statement->Queries[1]->RequestLive);   // the sub-select
    EXPECT_FALSE(statement->Queries[2]->RequestLive);  // UNION members
    TDataCursor* cursor = nullptr;
    statement->Execute(cursor);
    EXPECT_EQ(Log("exec"), (Strings{"exec 3", "exec 2", "exec 1", "exec 0"}));
    EXPECT_EQ(cursor, RecordingRunner::CursorOf(*statement->MasterQuery));
}

// Each case re-prepares the same statement, and the row limit and live request set beforehand are
// copied into the master at Prepare. -1 means no limit. A DELETE master ignores the limit and is
// always live.
TEST_F(StatementFixture, MastersTakeTheRowLimitAndLiveRequest) {
    struct Case {
        const char* text;
        int32_t maxRowCount;
        bool requestLive;
        int32_t masterLimit;
        bool masterLive;
    };
    const Case cases[] = {
        {"SELECT a FROM t", -1, false, -1, false},
        {"SELECT a FROM t", 7, true, 7, true},
        // TOP n limits the result as the row limit does, whichever is smaller.
        {"SELECT a FROM t TOP 5", -1, false, 5, false},
        {"SELECT a FROM t TOP 5", 3, false, 3, false},
        {"SELECT a FROM t TOP 5", 10, false, 5, false},
        {"SELECT a FROM t TOP 0", 10, false, 0, false},
        {"DELETE FROM t", 10, false, -1, true},
    };
    for (const Case& c : cases) {
        statement->MaxRowCount = c.maxRowCount;
        statement->RequestLive = c.requestLive;
        statement->Prepare(c.text);
        EXPECT_EQ(statement->MasterQuery->MaxRowCount, c.masterLimit) << c.text << " " << c.maxRowCount;
        EXPECT_EQ(statement->MasterQuery->RequestLive, c.masterLive) << c.text;
    }
    // The SELECT of an INSERT keeps its own TOP.
    statement->Prepare("INSERT INTO t SELECT a FROM u TOP 2");
    // Queries[1] is the SELECT inside the INSERT; the master INSERT has no limit.
    EXPECT_EQ(statement->Queries[1]->MaxRowCount, 2);
    EXPECT_EQ(statement->MasterQuery->MaxRowCount, -1);
}

TEST_F(StatementFixture, ScriptRunsEachStatementAndSumsTotals) {
    // rows per query in the fake: select-list columns plus values.
    statement->Prepare("SELECT a, b FROM t; INSERT INTO u VALUES (1, 2, 3)");
    EXPECT_EQ(statement->StatementKind, TStatementKind::Select);
    TDataCursor* cursor = RecordingRunner::CursorOf(*statement->MasterQuery);
    statement->Execute(cursor);
    EXPECT_EQ(statement->RowsAffected, 5);
    EXPECT_DOUBLE_EQ(statement->ExecutionTime, 1.0);
    EXPECT_EQ(cursor, nullptr);  // the last statement is no SELECT
    EXPECT_EQ(statement->StatementKind, TStatementKind::Insert);
    EXPECT_EQ(Log("exec"), (Strings{"exec 0", "exec 0"}));

    // The trailing comment, semicolon and blanks add no statement, so 1 + 1 rows are counted and
    // the cursor comes from the SELECT.
    statement->Prepare("INSERT INTO u VALUES (1); SELECT a FROM t /* last */ ;  ");
    statement->Execute(cursor);
    EXPECT_EQ(statement->RowsAffected, 2);
    EXPECT_EQ(cursor, RecordingRunner::CursorOf(*statement->MasterQuery));
    EXPECT_EQ(statement->MasterQuery->StatementKind, TStatementKind::Select);
}

TEST_F(StatementFixture, TrailingSemicolonAndBlanksRunOneStatement) {
    // A DELETE has neither select-list columns nor values, so the fake reports 0 rows.
    statement->Prepare("DELETE FROM t;   \n ");
    TDataCursor* cursor = nullptr;
    statement->Execute(cursor);
    EXPECT_EQ(Log("exec"), (Strings{"exec 0"}));
    EXPECT_EQ(statement->RowsAffected, 0);
}

// A prepared script ran only its last statement when executed again.
TEST_F(StatementFixture, ExecutingAScriptAgainRunsItAll) {
    // Three executions record one parameter entry, so the statement exposes its markers only while
    // the first statement runs. Rows are 1 for the UPDATE's value, 0 for the DELETE and 1 for the
    // SELECT, which gives 2.
    statement->Prepare("UPDATE t SET a = ?; DELETE FROM u; SELECT x FROM v");
    ParamBlock params;
    params.AddInteger(42);
    params.Finish();
    statement->SetParams(params.Count(), params.pointers.data(), params.buffer);
    TDataCursor* cursor = nullptr;
    statement->Execute(cursor);
    const Strings once{"exec 0", "exec 0", "exec 0"};
    EXPECT_EQ(Log("exec"), once);
    runner.log.clear();
    runner.params.clear();
    statement->Execute(cursor);
    EXPECT_EQ(Log("exec"), once);
    // The first statement runs again with the value it was given.
    EXPECT_EQ(runner.params, Strings{"42"});
    EXPECT_EQ(statement->RowsAffected, 2);
    EXPECT_EQ(cursor, RecordingRunner::CursorOf(*statement->MasterQuery));
}

// Markers after the first statement never received a value and read NULL.
TEST_F(StatementFixture, MarkersAfterTheFirstStatementAreRefused) {
    // A marker in any later statement fails the whole Prepare and leaves no markers behind.
    const RaisedError e = Raised([&] { statement->Prepare("DELETE FROM t WHERE a = ?; DELETE FROM u WHERE b = ?"); });
    EXPECT_EQ(e.code, KELPAR_SQLPARSE);
    EXPECT_EQ(e.message, "Parameters are only allowed in the first statement of an SQL script");
    EXPECT_TRUE(statement->ParamMarkers.empty());
    // A question mark in a string or a comment is no marker.
    statement->Prepare("DELETE FROM t WHERE a = ?; SELECT '?' FROM u /* ? */");
    EXPECT_EQ(statement->ParamMarkers.size(), 1u);
}

TEST_F(StatementFixture, EachMarkerIsOneParameter) {
    // Values go to markers in text order, including the one inside the sub-select.
    statement->Prepare("SELECT a FROM t WHERE a = ? OR a = ? AND b IN (SELECT c FROM u WHERE c > ?)");
    ASSERT_EQ(statement->ParamMarkers.size(), 3u);
    ParamBlock params;
    params.AddInteger(1);
    params.AddInteger(2);
    params.AddInteger(0, true);
    params.Finish();
    // A return of 0 means every value was set.
    EXPECT_EQ(statement->SetParams(params.Count(), params.pointers.data(), params.buffer), 0);
    EXPECT_EQ(MarkerInteger(0), 1);
    EXPECT_EQ(MarkerInteger(1), 2);
    EXPECT_EQ(statement->ParamMarkers[0]->DataType, kFieldTypeInteger);
    EXPECT_EQ(statement->ParamMarkers[0]->DataSize, 4);
    EXPECT_FALSE(statement->ParamMarkers[1]->IsNull);
    EXPECT_TRUE(statement->ParamMarkers[2]->IsNull);  // flag 0, whatever the bytes
    // The marker in the sub-select is the statement's third parameter.
    const TExpToken* sub = statement->Queries[1]->WhereCondition->Right;
    EXPECT_EQ(sub, statement->ParamMarkers[2]);
}

// Four values are given for three markers. SetParams sets markers in order and raises only after
// the third one, which takes span 0's three bytes as a memo BLOB.
TEST_F(StatementFixture, SetParamsChecksCountsAndBuffers) {
    statement->Prepare("UPDATE t SET a = ?, b = ? WHERE c = ?");
    ParamBlock params;
    params.AddInteger(5);
    params.AddString("text");
    params.AddBlob(3, 0);
    params.AddInteger(9);
    params.Finish();
    const std::vector<uint8_t> blob{'x', 'y', 'z'};
    const std::span<const uint8_t> blobs[] = {blob};
    // More values than markers: the earlier markers are set.
    EXPECT_EQ(Raised([&] { statement->SetParams(4, params.pointers.data(), params.buffer, blobs); }).message,
              "Internal parameter error");
    EXPECT_EQ(MarkerInteger(0), 5);
    EXPECT_STREQ(reinterpret_cast<const char*>(statement->ParamMarkers[1]->Value.data()), "text");
    const TExpToken* b = statement->ParamMarkers[2];
    EXPECT_EQ(b->DataType, kFieldTypeBlob);
    EXPECT_EQ(b->SubType, kSubTypeMemo);
    EXPECT_EQ(b->DataSize, 3);
    EXPECT_EQ(std::string(b->Value.begin(), b->Value.begin() + 3), "xyz");
    // Fewer values: the rest keep what they had.
    ParamBlock one;
    one.AddInteger(6);
    one.Finish();
    // Only the first marker changes; the BLOB marker still holds its 3 bytes.
    statement->SetParams(1, one.pointers.data(), one.buffer);
    EXPECT_EQ(MarkerInteger(0), 6);
    EXPECT_EQ(statement->ParamMarkers[2]->DataSize, 3);
    // A buffer shorter than the descriptors say is refused.
    const std::span<const uint8_t> shortBuffer(params.buffer.data(), params.buffer.size() - 10);
    // Ten bytes short cuts into the third slot, so the third parameter is reported.
    EXPECT_EQ(Raised([&] { statement->SetParams(3, params.pointers.data(), shortBuffer, blobs); }).message,
              "The value of parameter 3 lies outside the parameter buffer");
    EXPECT_EQ(Raised([&] { statement->SetParams(3, params.pointers.data(), params.buffer); }).message,
              "The BLOB bytes of parameter 3 were not given");
    EXPECT_EQ(Raised([&] { statement->SetParams(1, nullptr, params.buffer); }).message,
              "Invalid parameter descriptor");
    // The count limit is checked before any descriptor is read, since only four pointers exist.
    EXPECT_EQ(Raised([&] { statement->SetParams(1025, params.pointers.data(), params.buffer); }).message,
              "More than 1024 parameters");
}

TEST_F(StatementFixture, AFailedPrepareLeavesNothingToRun) {
    // A failed Prepare leaves no markers, so one value is already more than the markers available.
    EXPECT_EQ(Raised([&] { statement->Prepare("SELECT a FROM t WHERE a = ? AND"); }).code, KELPAR_SQLPARSE);
    EXPECT_TRUE(statement->ParamMarkers.empty());
    ParamBlock params;
    params.AddInteger(1);
    params.Finish();
    EXPECT_EQ(Raised([&] { statement->SetParams(1, params.pointers.data(), params.buffer); }).message,
              "Internal parameter error");
    TDataCursor* cursor = nullptr;
    EXPECT_EQ(Raised([&] { statement->Execute(cursor); }).message, "The SQL statement has not been prepared");
    EXPECT_TRUE(Log("exec").empty());
    // A later error of a script leaves the next run starting from the first.
    statement->Prepare("DELETE FROM t; DELETE FROM ;");
    EXPECT_EQ(Raised([&] { statement->Execute(cursor); }).message,
              "Table name expected after FROM keyword, instead found ';'");
    runner.log.clear();
    EXPECT_NE(Raised([&] { statement->Execute(cursor); }).code, 0);
    EXPECT_EQ(Log("exec"), Strings{"exec 0"});
}

TEST_F(StatementFixture, QueriesAreFreedOnceLastToFirst) {
    // Queries are freed last to first: d, then c, then the master. Each query's sources are freed
    // before its result, and the master's sources go in declaration order a, b.
    statement->Prepare("SELECT x FROM a, b WHERE x IN (SELECT y FROM c) UNION SELECT z FROM d");
    runner.log.clear();
    statement.reset();
    EXPECT_EQ(runner.log, (Strings{"free-source d", "free-result k1", "free-source c", "free-result k1",
                                   "free-source a", "free-source b", "free-result k1"}));
}

TEST_F(StatementFixture, WithoutARunnerStatementsParseButDoNotRun) {
    // Constructed without a runner, the statement still parses and answers the column count
    // itself.
    TQueryStatement parseOnly(database);
    parseOnly.Prepare("SELECT a FROM t WHERE a IN (SELECT b FROM u)");
    EXPECT_EQ(parseOnly.Queries[1]->SubSelectColumnCount(), 1);
    TDataCursor* cursor = nullptr;
    EXPECT_EQ(Raised([&] { parseOnly.Execute(cursor); }).message,
              "Statements cannot be executed without a query engine");
}

// data is the opaque pointer registered together with the callback; here it points at the byte to
// answer.
uint8_t AnswerPassword(void* data, TQueryStatement&) { return *static_cast<uint8_t*>(data); }

// Stores the last percent through data and asks to abort from 50 percent on.
void Progress(void* data, TQueryStatement&, uint16_t percent, uint8_t& abort) {
    *static_cast<uint16_t*>(data) = percent;
    abort = percent >= 50;
}

// With no callbacks set, the password hook answers 0 and progress never aborts. Once Progress is
// set, 20 continues, 60 aborts, and seen holds 60.
TEST_F(StatementFixture, CallbacksAnswerThroughTheStatement) {
    statement->Prepare("SELECT a FROM t");
    EXPECT_EQ(statement->MasterQuery->PasswordHook(), 0);
    uint8_t answer = 1;
    statement->SetPasswordCallback(&answer, AnswerPassword);
    EXPECT_EQ(statement->MasterQuery->PasswordHook(), 1);
    EXPECT_FALSE(statement->DoQueryProgress(10));
    uint16_t seen = 0;
    statement->SetQueryProgressCallback(&seen, Progress);
    EXPECT_FALSE(statement->DoQueryProgress(20));
    EXPECT_TRUE(statement->DoQueryProgress(60));
    EXPECT_EQ(seen, 60);
}

}  // namespace
}  // namespace kelpar::sqltest
