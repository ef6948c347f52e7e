// COUNT over a column of every type this dialect can fill by INSERT (all but
// BYTES and BLOBs other than memos, which take no text constant) counts the rows whose
// value is there, over all rows and per group, as SQLite counts the same
// rows (the same NULLs; zeros, FALSE, midnight and short notes as values).
#include <sqlite3.h>

#include <algorithm>

#include "engine/core/cursor/data_cursor.h"
#include "engine/sql/execution/cursor_sql_fixture.h"
#include "oracle/cursor_rows.h"

namespace kelpar::sqltest {
namespace {

// One column of the table under test: its name, its type in this dialect, and a function that
// builds the literal stored in row r.
struct TColumn {
    const char* name;
    const char* type;
    std::string (*value)(int row);  // a literal, "zero" values on some rows
};

// For r % 4 == 1 the value is the type's zero-like value: 0, the 1899-12-30 date, midnight, or a
// one-character note. BOOLEAN is FALSE on every odd row. For r = 5, cd gets "0" and cmemo gets
// 'nx'; for r = 6, cd gets "6.25" and cmemo gets 'n' followed by 300 x's.
const TColumn kColumns[] = {
    {"cs", "SMALLINT", [](int r) { return std::to_string(r % 4 == 1 ? 0 : r); }},
    {"cw", "WORD", [](int r) { return std::to_string(r % 4 == 1 ? 0 : r); }},
    {"ci", "INTEGER", [](int r) { return std::to_string(r % 4 == 1 ? 0 : -r); }},
    {"cl", "LARGEINT", [](int r) { return std::to_string(r % 4 == 1 ? 0 : r * 100000); }},
    {"cd", "DECIMAL(10,2)", [](int r) { return r % 4 == 1 ? std::string("0") : std::to_string(r) + ".25"; }},
    {"cf", "FLOAT", [](int r) { return r % 4 == 1 ? std::string("0") : std::to_string(r) + ".5"; }},
    {"cm", "MONEY", [](int r) { return r % 4 == 1 ? std::string("0") : std::to_string(r) + ".75"; }},
    {"cc", "CHAR(8)", [](int r) { return "'c" + std::to_string(r) + "'"; }},
    {"cv", "VARCHAR(8)", [](int r) { return "'v" + std::to_string(r) + "'"; }},
    {"cda", "DATE", [](int r) { return std::string(r % 4 == 1 ? "'1899-12-30'" : "'2024-03-01'"); }},
    {"cti", "TIME", [](int r) { return std::string(r % 4 == 1 ? "'00:00:00'" : "'12:30:00'"); }},
    {"cts", "TIMESTAMP", [](int r) { return std::string(r % 4 == 1 ? "'1899-12-30 00:00:00'" : "'2024-03-01 12:30:00'"); }},
    {"cb", "BOOLEAN", [](int r) { return std::string(r % 2 == 1 ? "FALSE" : "TRUE"); }},
    {"cmemo", "BLOB(1, 1)", [](int r) { return "'n" + std::string(r % 4 == 1 ? 1 : 300, 'x') + "'"; }},
};

// Since 7 is invertible mod 5, each column has NULLs on exactly one residue of r mod 5, which is 8
// of the 40 rows. The residue shifts with the column, so row 0 is NULL in column 0 and row 1 in
// column 1.
bool IsNull(int row, int column) { return (row * 7 + column * 3) % 5 == 0; }

class CountReview : public CursorSqlFixture {
protected:
    // Prepares and executes one statement on the fixture's database. When Execute leaves the
    // cursor null, CursorRows returns no rows.
    std::vector<std::string> Statement(const std::string& sql) {
        auto s = std::make_unique<TQueryStatement>(*database_, runner_.get());
        s->Prepare(sql);
        TDataCursor* cursor = nullptr;
        s->Execute(cursor, false);
        return CursorRows(cursor);
    }
};

// Builds the same row text as CursorRows: columns joined by "|", with a NULL column written as
// "NULL". sqlite3_column_text renders a COUNT as decimal digits.
std::vector<std::string> SqliteRows(sqlite3* db, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        return rows;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string line;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            if (i) line += "|";
            const unsigned char* text = sqlite3_column_text(statement, i);
            line += text ? reinterpret_cast<const char*>(text) : "NULL";
        }
        rows.push_back(line);
    }
    sqlite3_finalize(statement);
    return rows;
}

TEST_F(CountReview, CountOverEveryColumnTypeAgreesWithSqlite) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // SQLite gets the same column names without types. COUNT only distinguishes NULL from a value,
    // so SQLite does not need the types.
    std::string ours = "CREATE TABLE c (g INTEGER", theirs = "CREATE TABLE c (g INTEGER";
    for (const TColumn& column : kColumns) {
        ours += std::string(", ") + column.name + " " + column.type;
        theirs += std::string(", ") + column.name;
    }
    Statement(ours + ")");
    ASSERT_EQ(sqlite3_exec(db, (theirs + ")").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    constexpr int kRows = 40;
    for (int r = 0; r < kRows; ++r) {
        // g = r % 3 gives three groups, 0, 1 and 2.
        std::string values = std::to_string(r % 3), oracle = values;
        for (size_t j = 0; j < std::size(kColumns); ++j) {
            const bool null = IsNull(r, static_cast<int>(j));
            values += ", " + (null ? std::string("NULL") : kColumns[j].value(r));
            // SQLite stores a 1 wherever this engine stores a value, so both sides have the same
            // NULL pattern.
            oracle += null ? ", NULL" : ", 1";
        }
        // An engine error on INSERT fails the test and reports the row's literals, so the failing
        // type can be seen.
        try {
            Statement("INSERT INTO c VALUES (" + values + ")");
        } catch (const EKELPAREngineError& e) {
            FAIL() << values << ": " << e.ErrorText;
        }
        ASSERT_EQ(sqlite3_exec(db, ("INSERT INTO c VALUES (" + oracle + ")").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    for (const TColumn& column : kColumns) {
        SCOPED_TRACE(std::string(column.name) + " " + column.type);
        const std::string name = column.name;
        // The count is checked three ways: over all rows, per group in g order, and over group 1
        // alone through WHERE.
        EXPECT_EQ(Statement("SELECT COUNT(" + name + ") FROM c"), SqliteRows(db, "SELECT COUNT(" + name + ") FROM c"));
        EXPECT_EQ(Statement("SELECT g, COUNT(" + name + ") FROM c GROUP BY g ORDER BY g"),
                  SqliteRows(db, "SELECT g, COUNT(" + name + ") FROM c GROUP BY g ORDER BY g"));
        EXPECT_EQ(Statement("SELECT COUNT(" + name + ") FROM c WHERE g = 1"),
                  SqliteRows(db, "SELECT COUNT(" + name + ") FROM c WHERE g = 1"));
    }
    // SQLite is closed only when every ASSERT above has passed, because a failed ASSERT returns
    // early.
    sqlite3_close(db);
}

}  // namespace
}  // namespace kelpar::sqltest
