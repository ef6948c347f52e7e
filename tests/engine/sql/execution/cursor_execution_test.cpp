// SELECT over real tables: source cursors, the nested loops and WHERE
// placement of the planner, results in the in-memory database, and WITH
// LOCKS holding the sources' read locks against another process's writer.
#include <algorithm>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/support/core_fixture.h"
#include "engine/library/base/errorcodes.h"
#include "engine/sql/execution/cursor_backend.h"
#include "engine/sql/execution/cursor_sql_fixture.h"
#include "platform/manual_services.h"
#include "support/child_process.h"

namespace kelpar::sqltest {
namespace {

using kelpar::testing::Channel;
using kelpar::testing::ChildProcess;
using Rows = std::vector<std::string>;

class CursorExecution : public CursorSqlFixture {
protected:
    void SetUp() override {
        CursorSqlFixture::SetUp();
        Fill("books", {{"Emma", 300}, {"Ulysses", 700}, {"Emma", 120}, {"Walden", 300}, {"Ulysses", -5}});
    }

    // A table of titles and page counts.
    void Fill(const std::string& name, const std::vector<std::pair<std::string, int16_t>>& rows) {
        MakeTable(name);
        for (const auto& [title, pages] : rows)
            Change("INSERT INTO " + name + " VALUES ('" + title + "', " + std::to_string(pages) + ")");
    }
};

TEST_F(CursorExecution, SelectsOverSourceCursors) {
    EXPECT_EQ(Run("SELECT Title, SUM(Pages), COUNT(*) FROM books GROUP BY Title"),
              (Rows{"Emma|420|2", "Ulysses|695|2", "Walden|300|1"}));
    EXPECT_EQ(Run("SELECT Title FROM books WHERE Pages = 300 ORDER BY Title DESC"), (Rows{"Walden", "Emma"}));
    EXPECT_EQ(Run("SELECT COUNT(*) FROM books"), (Rows{"5"}));
    // The count of the filtered view, without reading a row.
    EXPECT_EQ(Run("SELECT COUNT(*) FROM books WHERE Pages = 300"), (Rows{"2"}));
    EXPECT_EQ(Run("SELECT COUNT(*) FROM books WHERE Pages > 0 AND Title = 'Emma'"), (Rows{"2"}));
    EXPECT_EQ(Run("SELECT DISTINCT a.Title FROM books a, books b WHERE a.Pages = b.Pages AND a.Title <> b.Title"),
              (Rows{"Emma", "Walden"}));
    EXPECT_EQ(Run("SELECT Title FROM books WHERE Pages IN (SELECT Pages FROM books WHERE Title = 'Walden') "
                  "ORDER BY Title"),
              (Rows{"Emma", "Walden"}));
}

// While the scan of a SELECT ... WITH LOCKS runs, another process cannot
// take the table's write lock; afterwards it can.
TEST_F(CursorExecution, WithLocksHoldsOffAWriter) {
    os::ManualServices services;
    os::ScopedServices scoped(services);
    const std::string folder = dir_.path();
    ChildProcess child([&](Channel& channel) {
        kelpar::testing::FreshEngine();
        TDataTable* t = nullptr;
        if (GetCurrentSession()->OpenDataDirectory("Books", folder)->OpenTable("books", t, Shared()) != 0) return 1;
        while (channel.Receive() == 't') {
            // The lock is refused by raising (its answer only tells whether
            // the table changed).
            bool got = true;
            try {
                t->LockForWrite();
            } catch (const EKELPAREngineError&) {
                got = false;
            }
            if (got) t->UnlockForWrite();
            channel.Send(got ? 'g' : 'r');
        }
        return 0;
    });
    struct Probe {
        ChildProcess* child;
        std::vector<char> answers;
    } probe{&child, {}};
    database_->progressSteps = 100;
    child.Send('t');
    ASSERT_EQ(child.Receive(), 'g');
    const Rows rows = Run(
        "SELECT Title FROM books WITH LOCKS",
        [](void* data, TQueryStatement&, uint16_t, uint8_t&) {
            auto* p = static_cast<Probe*>(data);
            p->child->Send('t');
            p->answers.push_back(p->child->Receive());
        },
        &probe);
    EXPECT_EQ(rows.size(), 5u);
    ASSERT_FALSE(probe.answers.empty());
    for (char answer : probe.answers) EXPECT_EQ(answer, 'r');
    child.Send('t');
    EXPECT_EQ(child.Receive(), 'g');
    child.Send('x');
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(CursorExecution, ResultCursorReadsTheRows) {
    statement_ = std::make_unique<TQueryStatement>(*database_, runner_.get());
    statement_->Prepare("SELECT Title, Pages FROM books WHERE Pages = 300 ORDER BY Title");
    for (int run = 0; run < 2; ++run) {
        TDataCursor* cursor = nullptr;
        statement_->Execute(cursor, false);
        ASSERT_NE(cursor, nullptr);
        EXPECT_EQ(cursor->GetRecordCount(), 2);
        std::vector<uint8_t> record(cursor->RecordSize());
        std::vector<std::string> titles;
        while (cursor->GetNextRecord(record.data()) == 0) {
            char title[12] = {};
            bool blank = true;
            cursor->GetField(1, record.data(), reinterpret_cast<uint8_t*>(title), blank);
            titles.push_back(title);
        }
        EXPECT_EQ(titles, (std::vector<std::string>{"Emma", "Walden"}));
    }
}

// BLOB columns: stored by INSERT, copied whole into the result's own BLOBs
// and read through the result cursor, also after ORDER BY moved the rows.
TEST_F(CursorExecution, BlobColumnsInResults) {
    MakeTable("notes", true);
    const std::string longText(3000, 'n');
    EXPECT_EQ(Change("INSERT INTO notes VALUES ('b', 2, 'short note')"), 1);
    EXPECT_EQ(Change("INSERT INTO notes VALUES ('a', 1, '" + longText + "')"), 1);
    EXPECT_EQ(Change("INSERT INTO notes VALUES ('c', 3, NULL)"), 1);
    // Copied through INSERT ... SELECT into a second table, BLOBs included.
    MakeTable("copies", true);
    EXPECT_EQ(Change("INSERT INTO copies SELECT * FROM notes"), 3);
    statement_ = std::make_unique<TQueryStatement>(*database_, runner_.get());
    statement_->Prepare("SELECT Title, Notes FROM copies ORDER BY Title");
    TDataCursor* cursor = nullptr;
    statement_->Execute(cursor, false);
    ASSERT_NE(cursor, nullptr);
    std::vector<uint8_t> record(cursor->RecordSize());
    std::vector<std::string> notes;
    while (cursor->GetNextRecord(record.data()) == 0) {
        int32_t size = 0;
        std::string text;
        if (cursor->OpenBlob(2, record.data(), 1, false, true) == 0 &&
            cursor->GetBlobSize(2, record.data(), false, size) == 0 && size > 0) {
            text.resize(static_cast<size_t>(size));
            int32_t read = 0;
            EXPECT_EQ(cursor->GetBlob(2, record.data(), 0, reinterpret_cast<uint8_t*>(text.data()), size, read, false), 0);
        }
        cursor->FreeAllBlobs(true);
        notes.push_back(text);
    }
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_TRUE(notes[0] == longText) << notes[0].size();
    EXPECT_EQ(notes[1], "short note");
    EXPECT_EQ(notes[2], "");
    // A calculated memo reads the source memo's text.
    statement_->Prepare("SELECT Notes + '!' FROM notes WHERE Title = 'b'");
    statement_->Execute(cursor, false);
    ASSERT_NE(cursor, nullptr);
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    int32_t size = 0;
    ASSERT_EQ(cursor->OpenBlob(1, record.data(), 1, false, true), 0);
    ASSERT_EQ(cursor->GetBlobSize(1, record.data(), false, size), 0);
    std::string text(static_cast<size_t>(size), '\0');
    int32_t read = 0;
    EXPECT_EQ(cursor->GetBlob(1, record.data(), 0, reinterpret_cast<uint8_t*>(text.data()), size, read, false), 0);
    cursor->FreeAllBlobs(true);
    EXPECT_EQ(text, "short note!");
}

// COUNT of a column counts its non-NULL values whatever the column's type,
// a note (memo) column included, over all rows and per group.
TEST_F(CursorExecution, CountCountsPresentValuesOfEveryType) {
    MakeTable("notes", true);
    for (const char* row : {"('b', 2, 'short')", "('a', NULL, 'long')", "(NULL, 3, NULL)", "('b', NULL, NULL)"})
        EXPECT_EQ(Change(std::string("INSERT INTO notes VALUES ") + row), 1);
    EXPECT_EQ(Run("SELECT COUNT(Title), COUNT(Pages), COUNT(Notes), COUNT(*) FROM notes"), (Rows{"3|2|2|4"}));
    Rows grouped = Run("SELECT Title, COUNT(Pages), COUNT(Notes) FROM notes GROUP BY Title");
    std::sort(grouped.begin(), grouped.end());
    EXPECT_EQ(grouped, (Rows{"NULL|1|0", "a|0|1", "b|1|1"}));
    EXPECT_EQ(Run("SELECT COUNT(Notes) FROM notes WHERE Notes IS NOT NULL"), (Rows{"2"}));
}

// A live result is the source cursor itself, filtered by WHERE, also with
// a calculated column.
TEST_F(CursorExecution, LiveResultIsTheSourceCursor) {
    for (const char* sql : {"SELECT Pages, Title FROM books WHERE Pages = 300",
                            "SELECT Pages, Title FROM books WHERE Pages + 0 = 300",
                            "SELECT Pages * 1, Title FROM books WHERE Pages = 300"}) {
        statement_ = std::make_unique<TQueryStatement>(*database_, runner_.get());
        statement_->RequestLive = true;
        statement_->Prepare(sql);
        TDataCursor* cursor = nullptr;
        statement_->Execute(cursor, false);
        ASSERT_NE(cursor, nullptr) << sql;
        EXPECT_TRUE(statement_->Live) << sql;
        EXPECT_EQ(cursor->GetRecordCount(), 2) << sql;
        std::vector<uint8_t> record(cursor->RecordSize());
        std::vector<std::string> titles;
        while (cursor->GetNextRecord(record.data()) == 0) {
            char title[12] = {};
            bool blank = true;
            cursor->GetField(2, record.data(), reinterpret_cast<uint8_t*>(title), blank);
            titles.push_back(title);
        }
        std::sort(titles.begin(), titles.end());
        EXPECT_EQ(titles, (std::vector<std::string>{"Emma", "Walden"})) << sql;
    }
}

// SELECT ... INTO name leaves its result as a table of the database.
TEST_F(CursorExecution, SelectIntoMakesATable) {
    EXPECT_EQ(Run("SELECT Title, SUM(Pages) AS Total INTO totals FROM books GROUP BY Title"),
              (Rows{"Emma|420", "Ulysses|695", "Walden|300"}));
    statement_.reset();
    EXPECT_TRUE(directory_->TableExists("totals", false));
    EXPECT_EQ(Run("SELECT Title FROM totals WHERE Total > 400 ORDER BY Title"), (Rows{"Emma", "Ulysses"}));
}

TEST_F(CursorExecution, InsertValuesAndSelect) {
    EXPECT_EQ(Change("INSERT INTO books VALUES ('Dune', 412)"), 1);
    EXPECT_EQ(Change("INSERT INTO books (Pages, Title) VALUES (9, 'Ada')"), 1);
    EXPECT_EQ(Run("SELECT Title, Pages FROM books WHERE Pages < 10 OR Pages > 400 ORDER BY Title, Pages"),
              (Rows{"Ada|9", "Dune|412", "Ulysses|-5", "Ulysses|700"}));
    EXPECT_EQ(ChangeError("INSERT INTO books VALUES ('x')").message,
              "The number of values must match the number of table columns");
    EXPECT_EQ(ChangeError("INSERT INTO books VALUES ('x', 'y')").message,
              "Type mismatch between column 'Pages' and constant ''y'' in update values");
    // The SELECT over the target is read as a copy made before the first
    // row is added: the table doubles once.
    EXPECT_EQ(Change("INSERT INTO books SELECT * FROM books"), 7);
    EXPECT_EQ(Run("SELECT COUNT(*) FROM books"), (Rows{"14"}));
}

// A value that fails to convert on the third row rolls the statement's own
// transaction back: the two rows added before it are gone.
TEST_F(CursorExecution, FailedInsertSelectLeavesTheTargetUnchanged) {
    Fill("texts", {{"12", 0}, {"13", 0}, {"x", 0}});
    const RaisedError e = ChangeError("INSERT INTO books (Title, Pages) SELECT Title, Title FROM texts");
    EXPECT_EQ(e.message, "Type mismatch between column Pages and constant value Title in INSERT statement");
    EXPECT_EQ(Run("SELECT COUNT(*) FROM books"), (Rows{"5"}));
    EXPECT_FALSE(directory_->InTransaction());
}

// Rows a join matches several times are changed and deleted once each.
TEST_F(CursorExecution, MultiMatchUpdateAndDelete) {
    Fill("tags", {{"Emma", 1}, {"Emma", 2}, {"Walden", 3}});
    EXPECT_EQ(Change("UPDATE books SET Pages = Pages + 1 WHERE Title = 'Ulysses'"), 2);
    EXPECT_EQ(Change("UPDATE books SET Pages = Pages + 1 FROM books, tags WHERE books.Title = tags.Title"), 3);
    EXPECT_EQ(Run("SELECT Title, Pages FROM books ORDER BY Title, Pages"),
              (Rows{"Emma|121", "Emma|301", "Ulysses|-4", "Ulysses|701", "Walden|301"}));
    EXPECT_EQ(Change("DELETE FROM books b, tags t WHERE b.Title = t.Title"), 3);
    EXPECT_EQ(Run("SELECT Title, Pages FROM books ORDER BY Pages"), (Rows{"Ulysses|-4", "Ulysses|701"}));
    // The deleted records were chained once: new rows reuse both places.
    EXPECT_EQ(Change("INSERT INTO books VALUES ('A', 1)"), 1);
    EXPECT_EQ(Change("INSERT INTO books VALUES ('B', 2)"), 1);
    EXPECT_EQ(Change("INSERT INTO books VALUES ('C', 3)"), 1);
    EXPECT_EQ(Change("INSERT INTO books VALUES ('D', 4)"), 1);
    EXPECT_EQ(Run("SELECT COUNT(*) FROM books"), (Rows{"6"}));
    EXPECT_EQ(Change("DELETE FROM books WHERE Pages < 3"), 3);
    EXPECT_EQ(Run("SELECT Title FROM books ORDER BY Title"), (Rows{"C", "D", "Ulysses"}));
}

TEST_F(CursorExecution, ValuesAreCheckedAgainstTheirColumns) {
    Change("CREATE TABLE dated (d DATE, n INTEGER)");
    EXPECT_EQ(Change("INSERT INTO dated VALUES ('2024-02-29', 1)"), 1);
    EXPECT_EQ(ChangeError("UPDATE dated SET d = 'no date'").message,
              "Date, time, or timestamp expression expected, instead found ''no date'' in update values");
    EXPECT_EQ(ChangeError("UPDATE dated SET nothere = 1").message,
              "Invalid column name 'nothere' or table correlation name '' specified in table columns");
    EXPECT_EQ(Change("UPDATE dated SET d = '2024-03-01' WHERE n = 1"), 1);
    EXPECT_EQ(Run("SELECT COUNT(*) FROM dated WHERE d = '2024-03-01'"), (Rows{"1"}));
}

TEST_F(CursorExecution, NoAutoIncStoresTheGivenValues) {
    Change("CREATE TABLE ai (id AUTOINC, name CHAR(10), PRIMARY KEY (id))");
    EXPECT_EQ(Change("INSERT INTO ai (name) VALUES ('a')"), 1);
    EXPECT_EQ(Change("INSERT INTO ai VALUES (7, 'b') NOAUTOINC"), 1);
    EXPECT_EQ(ChangeError("INSERT INTO ai VALUES (7, 'c') NOAUTOINC").code, KELPAR_KEYVIOL);
    EXPECT_EQ(Run("SELECT id, name FROM ai ORDER BY id"), (Rows{"1|a", "7|b"}));
}

// Planning moves a link's owner behind the table its filter sits on here:
// freeing the statement takes every link's filter off before any table
// goes (the sanitizer build sees a filter dropped through a freed table).
TEST_F(CursorExecution, StatementWithReorderedLinksIsFreedWhole) {
    for (int n = 1; n <= 4; ++n) {
        const std::string i = std::to_string(n);
        Change("CREATE TABLE t" + i + " (a" + i + " INTEGER, b" + i + " INTEGER)");
    }
    Change("INSERT INTO t1 VALUES (1, 1)");
    Change("INSERT INTO t2 VALUES (2, 4)");
    Change("INSERT INTO t3 VALUES (3, 2)");
    Change("INSERT INTO t4 VALUES (4, 1)");
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(Run("SELECT a1, a2, a3, a4 FROM t1, t2, t3, t4 WHERE b3 = a2 AND b4 = a1 AND a4 = b2"),
                  (Rows{"1|2|3|4"}));
        statement_.reset();
    }
}

// A link to an indexed column of its target reads the target by key. It
// gives the rows, in the order, of the same join over an unindexed copy of
// the table: NULL finds NULL (NULL = NULL holds in this dialect), each
// duplicate matches, a value beyond the column's type (70000 in a SMALLINT,
// 4464 once cut to 16 bits) finds nothing, LEFT JOIN keeps its unmatched
// rows; outer rows in a row with one value each get every match. Run again
// after the outer table has grown, the statement makes the keyed table its
// outer one, which then reads in physical order again.
TEST_F(CursorExecution, KeyedLinksGiveTheFilteredRows) {
    Change("CREATE TABLE o (id INTEGER, v INTEGER)");
    for (const std::string t : {"k", "u"}) {
        Change("CREATE TABLE " + t + " (id INTEGER, w SMALLINT)");
        for (const char* row : {"1, 1", "2, 2", "3, NULL", "4, 2", "5, NULL", "6, 4464", "7, 9", "8, 7"})
            Change("INSERT INTO " + t + " VALUES (" + row + ")");
    }
    Change("CREATE INDEX kw ON k (w)");
    for (const char* row : {"1, 2", "2, 2", "3, NULL", "4, NULL", "5, 70000", "6, 1", "7, -3", "8, 8"})
        Change("INSERT INTO o VALUES (" + std::string(row) + ")");
    const std::vector<std::string> joins = {
        "SELECT o.id, $.id FROM o, $ WHERE o.v = $.w",
        "SELECT o.id, $.id FROM o LEFT JOIN $ ON o.v = $.w",
        "SELECT o.id, $.id, p.id FROM o, $, o p WHERE o.v = $.w AND $.id = p.id",
        "SELECT o.id, $.id FROM o, $ WHERE o.v = $.w ORDER BY 2 DESC, 1",
    };
    auto with = [](std::string sql, const std::string& table) {
        for (size_t at; (at = sql.find('$')) != std::string::npos;) sql.replace(at, 1, table);
        return sql;
    };
    for (const std::string& join : joins) EXPECT_EQ(Run(with(join, "k")), Run(with(join, "u"))) << join;
    EXPECT_EQ(Run(with(joins[0], "k")), (Rows{"1|2", "1|4", "2|2", "2|4", "3|3", "3|5", "4|3", "4|5", "6|1"}));

    auto rowsOf = [&](TQueryStatement& statement) {
        TDataCursor* cursor = nullptr;
        statement.Execute(cursor, false);
        Rows rows;
        runner_->ResultOf(*statement.MasterQuery)->ForEachRecord([&](const uint8_t* record) {
            std::string line;
            for (const TFieldDesc& f : runner_->ResultOf(*statement.MasterQuery)->Fields())
                line += (line.empty() ? "" : "|") + ValueText(f, record);
            rows.push_back(line);
            return true;
        });
        return rows;
    };
    TQueryStatement keyed(*database_, runner_.get());
    TQueryStatement plain(*database_, runner_.get());
    keyed.Prepare(with(joins[0], "k"));
    plain.Prepare(with(joins[0], "u"));
    EXPECT_EQ(rowsOf(keyed), rowsOf(plain));
    for (int n = 0; n < 4; ++n) Change("INSERT INTO o VALUES (9, 9)");
    const Rows again = rowsOf(keyed);
    EXPECT_EQ(again, rowsOf(plain));
    EXPECT_EQ(again.size(), 13u);
}

}  // namespace
}  // namespace kelpar::sqltest
