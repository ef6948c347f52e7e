// Query objects as data: table names, rights, defaults and list orders.
#include "engine/sql/sql_test_support.h"

namespace kelpar::sqltest {
namespace {

struct QueryFixture : ::testing::Test {
    FakeDatabase database;
    TQueryStatement statement{database};
    // Declaration order matters: the statement is built from the database, and this reference
    // binds to the master the statement holds at construction, so it goes stale once Prepare
    // replaces that master.
    TDataQuery& query = *statement.MasterQuery;
};

TEST_F(QueryFixture, SetTableNameSplitsDatabaseAndTable) {
    struct Case {
        bool serverMode;
        bool inMemory;
        const char* name;
        const char* table;
        const char* database;
    };
    // Per the cases, a bare name takes the fake's folder or server database, a path keeps its
    // folder with the trailing separator, server mode takes the first path part as the database,
    // and in-memory tables get Memory; only a .dat extension is dropped, in either case.
    const Case cases[] = {
        {false, false, "orders", "orders", "/data/"},
        {false, false, "orders.DAT", "orders", "/data/"},
        {false, false, "orders.txt", "orders.txt", "/data/"},
        {false, false, "c:\\shop\\orders.dat", "orders", "c:\\shop\\"},
        {false, false, "/srv/shop/orders", "orders", "/srv/shop/"},
        {true, false, "orders", "orders", "books"},
        {true, false, "\\shop\\orders.dat", "orders", "shop"},
        {false, true, "c:\\x\\m.dat", "m", "Memory"},
    };
    for (const Case& c : cases) {
        database.serverMode = c.serverMode;
        // A fresh table per case, so no correlation name carries over from the previous name.
        TSourceTable table(&query);
        table.InMemory = c.inMemory;
        table.SetTableName(c.name);
        EXPECT_EQ(table.TableName, c.table) << c.name;
        EXPECT_EQ(table.DatabaseName, c.database) << c.name;
        EXPECT_EQ(table.CorrelationName, c.table) << c.name;
    }
    // A correlation name, once set, stays; an open table keeps its names.
    TSourceTable table(&query);
    table.SetCorrelationName("x");
    table.SetTableName("orders");
    EXPECT_EQ(table.CorrelationName, "x");
    // A non-null cursor is enough to mark the table open; it is cleared again before the table
    // goes out of scope.
    table.Cursor = reinterpret_cast<TDataCursor*>(&table);
    table.SetTableName("other");
    table.SetCorrelationName("y");
    EXPECT_EQ(table.TableName, "orders");
    EXPECT_EQ(table.CorrelationName, "x");
    table.Cursor = nullptr;
}

TEST_F(QueryFixture, RightsAreAskedInServerModeOnly) {
    // The right each kind asks for in server mode: Select, CreateTable and CreateIndex share 4,
    // DropTable and DropIndex share 6.
    const std::pair<TStatementKind, int> kinds[] = {
        {TStatementKind::Select, 4},      {TStatementKind::Insert, 1},    {TStatementKind::Update, 2},
        {TStatementKind::Delete, 3},      {TStatementKind::CreateTable, 4}, {TStatementKind::AlterTable, 5},
        {TStatementKind::DropTable, 6},   {TStatementKind::CreateIndex, 4}, {TStatementKind::DropIndex, 6},
    };
    for (const auto& [kind, right] : kinds) {
        query.StatementKind = kind;
        database.serverMode = false;
        query.CheckRights(database);
        EXPECT_TRUE(database.rights.empty());
        database.serverMode = true;
        query.CheckRights(database);
        EXPECT_EQ(database.rights, std::vector<int>{right}) << static_cast<int>(kind);
        // Cleared so the next kind's check sees exactly one entry.
        database.rights.clear();
    }
    // serverMode is still true from the loop, so this checks that None asks for no right even in
    // server mode.
    query.StatementKind = TStatementKind::None;
    query.CheckRights(database);
    EXPECT_TRUE(database.rights.empty());
}

TEST_F(QueryFixture, ProgressStepFollowsTheSession) {
    EXPECT_EQ(query.GetProgressStep(), 100);
    // With 4 steps the step is 100 / 4 = 25.
    database.progressSteps = 4;
    EXPECT_EQ(query.GetProgressStep(), 25);
}

TEST_F(QueryFixture, ResetKeepsWhatTheStatementSet) {
    statement.Prepare("ALTER TABLE MEMORY t DESCRIPTION 'x' LAST AUTOINC 5 NOBACKUP");
    // Prepare made a new master.
    TDataQuery& query = *statement.MasterQuery;
    query.MaxRowCount = 9;
    query.Reset();
    EXPECT_EQ(Describe(query), "k0");
    EXPECT_EQ(query.LastAutoInc, -1);
    EXPECT_TRUE(query.RequestLive);
    // A value set after Prepare survives Reset.
    EXPECT_EQ(query.MaxRowCount, 9);
    // An executed query is not parsed again.
    query.Executed = true;
    statement.Parser().SetText("nonsense");
    statement.Parser().NextToken();
    // With Executed set, Parse does not read the nonsense tokens, so the kind stays None.
    query.Parse(false, kUnionNone);
    EXPECT_EQ(query.StatementKind, TStatementKind::None);
}

TEST_F(QueryFixture, SourceTablesCompareAsUnsignedNumbers) {
    TSourceTable a(&query), b(&query);
    a.DeclarationNumber = 1;
    // 0x8000 would be negative as a signed 16-bit value; compared unsigned, 1 sorts before it, and
    // Position 0xFFFF sorts after 2.
    b.DeclarationNumber = 0x8000;
    a.Position = 0xFFFF;
    b.Position = 2;
    EXPECT_EQ(CompareSourceTablesByNumber(&a, &b), -1);
    EXPECT_EQ(CompareSourceTablesByNumber(&b, &a), 1);
    EXPECT_EQ(CompareSourceTablesByNumber(&a, &a), 0);
    EXPECT_EQ(CompareSourceTablesByPosition(&a, &b), 1);
}

TEST(QueryRowLimit, TopAndMaxRowCountTakeTheSmaller) {
    FakeDatabase database;
    TQueryStatement statement(database);
    TDataQuery& q = *statement.MasterQuery;
    // Each row is {MaxRowCount, TopCount, expected}, where -1 means no limit: {-1, 4} gives 4, {6,
    // 4} gives 4 and {3, 4} gives 3.
    const int32_t cases[][3] = {{-1, -1, -1}, {-1, 4, 4}, {6, -1, 6}, {6, 4, 4}, {3, 4, 3}};
    for (const auto& c : cases) {
        q.MaxRowCount = c[0];
        q.TopCount = c[1];
        EXPECT_EQ(q.RowLimit(), c[2]);
    }
}

}  // namespace
}  // namespace kelpar::sqltest
