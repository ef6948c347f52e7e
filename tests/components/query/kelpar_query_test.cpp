// The query component over real tables in a fresh folder, on the default
// session: tables made and filled by ExecSQL, SELECT results as datasets
// with parameters, statements that give no result, and a detail query fed
// by its master's record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "components/framework/data_source.h"
#include "components/query/kelpar_query.h"
#include "components/session/kelpar_session.h"
#include "components/table/kelpar_table.h"
#include "engine/sql/statement/query_statement.h"
#include "platform/database_error.h"
#include "support/table_check.h"
#include "support/temp_dir.h"
#include "components/support/error_message.h"

namespace kelpar::testing {
namespace {

using Strings = std::vector<std::string>;

class QueryComponentTest : public ::testing::Test {
protected:
    void SetUp() override {
        Exec("CREATE TABLE authors (Name CHAR(30), Country CHAR(20), PRIMARY KEY (Name))");
        Exec("CREATE TABLE books (Author CHAR(30), Title CHAR(60), Year INTEGER, PRIMARY KEY (Author, Title))");
        for (const char* row : {"'Brennick', 'Ostrand'", "'Aldous', 'Ostrand'", "'Corvel', 'Vael'"})
            Exec(std::string("INSERT INTO authors VALUES (") + row + ")");
        for (const char* row : {"'Corvel', 'Salt Harbour', 1931", "'Aldous', 'The Glass Mill', 1902",
                                "'Brennick', 'Winter Ferry', 1950", "'Aldous', 'Amber Orchard', 1899",
                                "'Corvel', 'Paper Tower', 1925"})
            Exec(std::string("INSERT INTO books VALUES (") + row + ")");
    }
    // Every table a test leaves behind must pass the three-file check.
    void TearDown() override {
        EXPECT_TRUE(FolderTablesSound(Folder()));
        DefaultSession()->SetActive(false);
    }
    std::string Folder() const { return dir_.path() + "/"; }

    // Runs a statement that gives no result; its row count.
    int32_t Exec(const std::string& sql) {
        TKELPARQuery query;
        query.SetDatabaseName(Folder());
        query.SetSQL(sql);
        query.ExecSQL();
        EXPECT_FALSE(query.Prepared());
        return query.RowsAffected();
    }
    static Strings Column(TDataSet& data, const std::string& field) {
        Strings values;
        data.First();
        while (!data.Eof()) {
            values.push_back(data.FieldByName(field)->AsString());
            data.Next();
        }
        return values;
    }

    TempDir dir_;
};

TEST_F(QueryComponentTest, SelectWithParametersOpensAsADataset) {
    TKELPARQuery query;
    query.SetDatabaseName(Folder());
    query.SetSQL("SELECT Title, Year FROM books WHERE Year > :from AND Author <> :who ORDER BY Year");
    query.ParamByName("from").SetAsInteger(1900);
    query.ParamByName("who").SetAsString("Brennick");
    query.Open();
    EXPECT_TRUE(query.Prepared());
    EXPECT_NE(query.Statement(), nullptr);
    EXPECT_EQ(Column(query, "Title"), (Strings{"The Glass Mill", "Paper Tower", "Salt Harbour"}));
    EXPECT_EQ(query.FieldByName("Year")->AsInteger(), 1931);
    EXPECT_EQ(query.RowsAffected(), 3);
    EXPECT_GE(query.ExecutionTime(), 0.0);
    // Closing frees the statement and its result.
    query.Close();
    EXPECT_FALSE(query.Prepared());
    EXPECT_EQ(query.Statement(), nullptr);

    // New values, same text: a new statement on the next open.
    query.ParamByName("from").SetAsInteger(1940);
    query.Open();
    EXPECT_TRUE(query.IsEmpty());
    query.Close();
}

TEST_F(QueryComponentTest, StatementsWithoutAResult) {
    // Opened as a dataset, the INSERT runs and then gives no cursor.
    TKELPARQuery query;
    query.SetDatabaseName(Folder());
    query.SetSQL("INSERT INTO books VALUES ('Aldous', 'Late Pages', 1951)");
    EXPECT_EQ(MessageOf([&] { query.Open(); }), "Error creating table handle.");
    EXPECT_FALSE(query.Active());
    EXPECT_FALSE(query.Prepared());
    EXPECT_EQ(query.RowsAffected(), 1);

    EXPECT_EQ(Exec("UPDATE books SET Year = Year + 1 WHERE Author = 'Aldous'"), 3);
    // A script runs every statement; its row counts add up.
    EXPECT_EQ(Exec("UPDATE books SET Year = 0 WHERE Author = 'Corvel';\r\nDELETE FROM books WHERE Year = 0"), 4);

    TKELPARQuery check;
    check.SetDatabaseName(Folder());
    check.SetSQL("SELECT Title, Year FROM books ORDER BY Title");
    check.Open();
    EXPECT_EQ(Column(check, "Title"), (Strings{"Amber Orchard", "Late Pages", "The Glass Mill", "Winter Ferry"}));
    EXPECT_EQ(Column(check, "Year"), (Strings{"1900", "1952", "1903", "1950"}));
}

// A script has no parameters: those of the text before it do not follow it
// to the engine, which would find no markers for them.
TEST_F(QueryComponentTest, ScriptAfterAParameterisedText) {
    TKELPARQuery query;
    query.SetDatabaseName(Folder());
    query.SetSQL("UPDATE books SET Year = :year WHERE Title = 'Paper Tower'");
    query.ParamByName("year").SetAsInteger(1926);
    query.ExecSQL();
    EXPECT_EQ(query.RowsAffected(), 1);
    query.SetSQL("UPDATE books SET Year = Year + 1 WHERE Author = 'Corvel';\nDELETE FROM books WHERE Year = 1932");
    EXPECT_EQ(query.Params().Count(), 0);
    query.ExecSQL();
    EXPECT_EQ(query.RowsAffected(), 3);
    // Back to a parameterised text: its parameter is made afresh.
    query.SetSQL("SELECT Title FROM books WHERE Year = :year");
    query.ParamByName("year").SetAsInteger(1927);
    query.Open();
    EXPECT_EQ(Column(query, "Title"), (Strings{"Paper Tower"}));
}

TEST_F(QueryComponentTest, RefusalsLeaveTheQueryClosedAndUnprepared) {
    TKELPARQuery query;
    query.SetDatabaseName(Folder());
    EXPECT_EQ(MessageOf([&] { query.Open(); }), "No SQL statement available");

    query.SetSQL("SELECT Title FROM books WHERE Author = :who");
    EXPECT_EQ(MessageOf([&] { query.Open(); }), "No value for parameter 'who'");
    EXPECT_FALSE(query.Active());
    EXPECT_FALSE(query.Prepared());
    EXPECT_EQ(query.Statement(), nullptr);

    // A statement the engine cannot parse is freed with its failure.
    query.SetSQL("SELECT Title FROM nowhere_at_all");
    EXPECT_NE(MessageOf([&] { query.Open(); }), "");
    EXPECT_EQ(query.Statement(), nullptr);

    query.SetSQL("SELECT Title FROM books");
    query.Open();
    EXPECT_EQ(MessageOf([&] { query.SetPrepared(false); }), "Cannot perform this operation on an open dataset");
    EXPECT_EQ(MessageOf([&] { query.ExecSQL(); }), "Cannot perform this operation on an open dataset");
    // A new text closes the query first.
    query.SetSQL("SELECT Name FROM authors");
    EXPECT_FALSE(query.Active());
}

TEST_F(QueryComponentTest, PrepareKeepsTheStatementAcrossOpens) {
    TKELPARQuery query;
    query.SetDatabaseName(Folder());
    query.SetSQL("SELECT Title FROM books WHERE Year < :y ORDER BY Title");
    query.ParamByName("y").SetAsInteger(1910);
    query.Prepare();
    TQueryStatement* statement = query.Statement();
    ASSERT_NE(statement, nullptr);
    query.Open();
    EXPECT_EQ(Column(query, "Title"), (Strings{"Amber Orchard", "The Glass Mill"}));
    query.Close();
    EXPECT_EQ(query.Statement(), statement);
    query.ParamByName("y").SetAsInteger(1900);
    query.Open();
    EXPECT_EQ(Column(query, "Title"), (Strings{"Amber Orchard"}));
    query.Close();
    query.UnPrepare();
    EXPECT_EQ(query.Statement(), nullptr);
}

TEST_F(QueryComponentTest, LongStringParameterReachesABlobColumn) {
    Exec("CREATE TABLE notes (Id INTEGER, Body BLOB(1, 1), PRIMARY KEY (Id))");
    TKELPARQuery insert;
    insert.SetDatabaseName(Folder());
    insert.SetSQL("INSERT INTO notes VALUES (:id, :body)");
    insert.ParamByName("id").SetAsInteger(1);
    const std::string text(300, 'n');
    insert.ParamByName("body").SetAsString(text);
    insert.ExecSQL();
    EXPECT_EQ(insert.RowsAffected(), 1);

    TKELPARTable notes;
    notes.SetTableName(Folder() + "notes");
    notes.Open();
    ASSERT_EQ(notes.RecordCount(), 1);
    EXPECT_EQ(notes.FieldByName("Body")->AsString(), text);

    TKELPARQuery select;
    select.SetDatabaseName(Folder());
    select.SetSQL("SELECT Body FROM notes WHERE Id = :id");
    select.ParamByName("id").SetAsInteger(1);
    select.Open();
    ASSERT_FALSE(select.IsEmpty());
    EXPECT_EQ(select.FieldByName("Body")->AsString(), text);
}

// A string parameter holding NUL bytes, at each length around the one where
// strings start to travel as BLOB bytes: a memo column keeps every byte; a
// string column, which ends its value at the first NUL, refuses it and
// stores nothing.
TEST_F(QueryComponentTest, ParameterWithNulBytesKeepsEveryByteOrIsRefused) {
    Exec("CREATE TABLE nuls (Id INTEGER, Body BLOB(1, 1), PRIMARY KEY (Id))");
    Exec("CREATE TABLE names (Id INTEGER, Name CHAR(250), PRIMARY KEY (Id))");
    int32_t id = 0;
    std::vector<std::pair<int32_t, std::string>> stored;
    for (size_t length = 248; length <= 252; ++length) {
        for (size_t nul : {size_t{0}, length / 2, length - 1}) {
            std::string value(length, 'v');
            for (size_t i = 0; i < length; ++i) value[i] = static_cast<char>('a' + i % 26);
            value[nul] = '\0';
            if (nul > 0) value[nul - 1] = '\0';  // two in a row as well
            SCOPED_TRACE("length " + std::to_string(length) + ", NUL at " + std::to_string(nul));
            ++id;
            TKELPARQuery insert;
            insert.SetDatabaseName(Folder());
            insert.SetSQL("INSERT INTO nuls VALUES (:id, :body)");
            insert.ParamByName("id").SetAsInteger(id);
            insert.ParamByName("body").SetAsString(value);
            insert.ExecSQL();
            EXPECT_EQ(insert.RowsAffected(), 1);
            stored.emplace_back(id, value);

            TKELPARQuery named;
            named.SetDatabaseName(Folder());
            named.SetSQL("INSERT INTO names VALUES (:id, :name)");
            named.ParamByName("id").SetAsInteger(id);
            named.ParamByName("name").SetAsString(value);
            const std::string refusal = MessageOf([&] { named.ExecSQL(); });
            EXPECT_NE(refusal.find("NUL byte"), std::string::npos) << refusal;
        }
    }
    // A fresh table object reads what the files hold.
    TKELPARTable nuls;
    nuls.SetTableName(Folder() + "nuls");
    nuls.Open();
    ASSERT_EQ(nuls.RecordCount(), static_cast<int>(stored.size()));
    for (const auto& [key, value] : stored) {
        ASSERT_TRUE(nuls.Locate("Id", TVariant(key), {}));
        const std::string body = nuls.FieldByName("Body")->AsString();
        EXPECT_EQ(body.size(), value.size()) << "row " << key;
        EXPECT_TRUE(body == value) << "row " << key;
    }
    nuls.Close();
    TKELPARTable names;
    names.SetTableName(Folder() + "names");
    names.Open();
    EXPECT_EQ(names.RecordCount(), 0);
}

TEST_F(QueryComponentTest, OptionsReachTheStatement) {
    TKELPARQuery query;
    query.SetDatabaseName(Folder());
    query.SetSQL("SELECT Title FROM books ORDER BY Title");
    query.SetMaxRowCount(2);
    query.Open();
    EXPECT_EQ(Column(query, "Title"), (Strings{"Amber Orchard", "Paper Tower"}));
    EXPECT_EQ(MessageOf([&] { query.SetReadOnly(true); }), "Cannot perform this operation on an open dataset");
    query.Close();
    query.SetReadOnly(true);
    query.Open();
    EXPECT_FALSE(query.CanModify());
}

TEST_F(QueryComponentTest, ProgressIsReported) {
    for (int i = 0; i < 40; ++i) Exec("INSERT INTO books VALUES ('Pell', 'Vol " + std::to_string(i) + "', 1990)");
    TKELPARQuery query;
    query.SetDatabaseName(Folder());
    query.SetSQL("UPDATE books SET Year = 1991 WHERE Author = 'Pell'");
    std::vector<uint16_t> seen;
    query.OnQueryProgress = [&](TComponent* sender, uint16_t percent, bool&) {
        EXPECT_EQ(sender, &query);
        seen.push_back(percent);
    };
    query.ExecSQL();
    EXPECT_EQ(query.RowsAffected(), 40);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100);

    // Asking to stop at the first report stops the statement.
    query.SetSQL("UPDATE books SET Year = 1992 WHERE Author = 'Pell'");
    seen.clear();
    query.OnQueryProgress = [&](TComponent*, uint16_t percent, bool& abort) {
        seen.push_back(percent);
        abort = true;
    };
    try {
        query.ExecSQL();
    } catch (const EDatabaseError&) {
        // Stopping may be reported as a failure; the rows left alone count.
    }
    // The statement still reports its end after the stop.
    EXPECT_LE(seen.size(), 2u);
    TKELPARQuery count;
    count.SetDatabaseName(Folder());
    count.SetSQL("SELECT COUNT(*) AS N FROM books WHERE Year = 1992");
    count.Open();
    EXPECT_LT(count.FieldByName("N")->AsInteger(), 40);
}

TEST_F(QueryComponentTest, LiveResultEditsTheTable) {
    TKELPARQuery query;
    query.SetDatabaseName(Folder());
    query.SetSQL("SELECT Title, Year FROM books WHERE Author = :who");
    query.ParamByName("who").SetAsString("Brennick");
    query.SetRequestLive(true);
    query.Open();
    ASSERT_EQ(Column(query, "Title"), (Strings{"Winter Ferry"}));
    query.First();
    query.Edit();
    query.FieldByName("Year")->SetAsInteger(1951);
    query.Post();
    query.Close();

    TKELPARQuery check;
    check.SetDatabaseName(Folder());
    check.SetSQL("SELECT Year FROM books WHERE Title = 'Winter Ferry'");
    check.Open();
    EXPECT_EQ(check.FieldByName("Year")->AsInteger(), 1951);
}

// A live result with calculated columns: the dataset shows them, an edit
// of a plain column writes the table and the calculated column follows it
// at once; a calculated column cannot be written.
TEST_F(QueryComponentTest, LiveResultComputesCalculatedColumns) {
    TKELPARQuery query;
    query.SetDatabaseName(Folder());
    query.SetSQL("SELECT Author, Title, Year, Year + 100 AS Later, UPPER(Author) AS Who FROM books "
                 "WHERE Author = 'Corvel' ORDER BY Author, Title");
    query.SetRequestLive(true);
    query.Open();
    ASSERT_NE(query.Statement(), nullptr);
    EXPECT_TRUE(query.Statement()->Live);
    EXPECT_EQ(Column(query, "Later"), (Strings{"2025", "2031"}));
    EXPECT_EQ(Column(query, "Who"), (Strings{"CORVEL", "CORVEL"}));
    EXPECT_TRUE(query.CanModify());
    EXPECT_FALSE(query.FieldByName("Year")->ReadOnly());
    EXPECT_TRUE(query.FieldByName("Later")->ReadOnly());

    query.First();
    query.Edit();
    query.FieldByName("Year")->SetAsInteger(1926);
    // Before the post: the record buffer is computed again.
    EXPECT_EQ(query.FieldByName("Later")->AsInteger(), 2026);
    EXPECT_EQ(MessageOf([&] { query.FieldByName("Later")->SetAsInteger(5); }), "Field Later cannot be modified.");
    query.Post();
    EXPECT_EQ(query.FieldByName("Later")->AsInteger(), 2026);
    query.Refresh();
    EXPECT_EQ(Column(query, "Later"), (Strings{"2026", "2031"}));

    // A new record: the calculated column follows the value put.
    query.Append();
    query.FieldByName("Author")->SetAsString("Corvel");
    query.FieldByName("Title")->SetAsString("Zinc Bells");
    query.FieldByName("Year")->SetAsInteger(1940);
    EXPECT_EQ(query.FieldByName("Later")->AsInteger(), 2040);
    query.Post();
    EXPECT_EQ(Column(query, "Later"), (Strings{"2026", "2031", "2040"}));
    query.Close();

    TKELPARQuery check;
    check.SetDatabaseName(Folder());
    check.SetSQL("SELECT Title, Year FROM books WHERE Author = 'Corvel' ORDER BY Title");
    check.Open();
    EXPECT_EQ(Column(check, "Title"), (Strings{"Paper Tower", "Salt Harbour", "Zinc Bells"}));
    EXPECT_EQ(Column(check, "Year"), (Strings{"1926", "1931", "1940"}));
}

TEST_F(QueryComponentTest, OnlyUnboundParametersComeFromTheMaster) {
    TKELPARTable authors;
    authors.SetTableName(Folder() + "authors");
    TDataSource source;
    source.SetDataSet(&authors);
    authors.Open();
    TKELPARQuery books;
    books.SetDatabaseName(Folder());
    books.SetSQL("SELECT Title FROM books WHERE Author = :Name AND Year > :After ORDER BY Title");
    books.SetDataSource(&source);
    // The master has no field "After".
    EXPECT_EQ(MessageOf([&] { books.Open(); }), "Field 'After' not found");
    TParam& after = books.ParamByName("After");
    after.SetAsInteger(1900);
    after.Bound = true;
    books.Open();
    EXPECT_EQ(Column(books, "Title"), (Strings{"The Glass Mill"}));
    EXPECT_EQ(after.AsInteger(), 1900);
}

// A table that can be put into the set-key state, as a form's key search does.
class KeyedTable : public TKELPARTable {
public:
    void EditKey() { SetKeyBuffer(kiRangeStart, true); }
};

TEST_F(QueryComponentTest, DetailQueryFollowsItsMaster) {
    KeyedTable authors;
    authors.SetTableName(Folder() + "authors");
    TDataSource source;
    source.SetDataSet(&authors);
    TKELPARQuery books;
    books.SetDatabaseName(Folder());
    books.SetSQL("SELECT Title FROM books WHERE Author = :Name ORDER BY Title");
    books.SetDataSource(&source);
    authors.Open();
    books.Open();
    EXPECT_EQ(Column(books, "Title"), (Strings{"Amber Orchard", "The Glass Mill"}));
    authors.Next();
    EXPECT_EQ(Column(books, "Title"), (Strings{"Winter Ferry"}));
    authors.Last();
    EXPECT_EQ(Column(books, "Title"), (Strings{"Paper Tower", "Salt Harbour"}));
    // The parameter took the master's value and type and stays unbound.
    EXPECT_EQ(books.ParamByName("Name").AsString(), "Corvel");
    EXPECT_FALSE(books.ParamByName("Name").Bound);

    // While the master edits a key the detail is not run again.
    Exec("INSERT INTO books VALUES ('Corvel', 'Tide Book', 1940)");
    authors.EditKey();
    EXPECT_EQ(authors.State(), dsSetKey);
    EXPECT_EQ(Column(books, "Title"), (Strings{"Paper Tower", "Salt Harbour"}));
    authors.Cancel();
    EXPECT_EQ(Column(books, "Title"), (Strings{"Paper Tower", "Salt Harbour", "Tide Book"}));

    // Neither the query's own source nor a source of a detail of it can be
    // its master.
    TDataSource own;
    own.SetDataSet(&books);
    EXPECT_EQ(MessageOf([&] { books.SetDataSource(&own); }), "Circular data links are not allowed.");
    books.Close();
    authors.Close();
}

TEST_F(QueryComponentTest, MemoryDatabaseKeepsItsTablesInMemory) {
    // The engine starts again in a folder of its own, so anything written
    // to the working folder shows there.
    TempDir work;
    const std::string previous = std::filesystem::current_path().string();
    DefaultSession()->SetActive(false);
    ASSERT_EQ(::chdir(work.path().c_str()), 0);
    struct Back {
        const std::string& to;
        // The engine starts again in the test's own folder, where the
        // teardown checks the tables the fixture left.
        ~Back() {
            DefaultSession()->SetActive(false);
            (void)::chdir(to.c_str());
            DefaultSession()->SetActive(true);
        }
    } back{previous};

    auto run = [](const std::string& sql) {
        TKELPARQuery query;
        query.SetDatabaseName("Memory");
        query.SetSQL(sql);
        query.ExecSQL();
    };
    run("CREATE TABLE m9 (a INTEGER, PRIMARY KEY (a))");
    run("INSERT INTO m9 VALUES (2)");
    run("INSERT INTO m9 VALUES (1)");
    run("CREATE INDEX byA ON m9 (a)");
    run("SELECT a INTO m10 FROM m9 WHERE a > 1");
    TKELPARQuery select;
    select.SetDatabaseName("Memory");
    select.SetSQL("SELECT a FROM m9 ORDER BY a");
    select.Open();
    EXPECT_EQ(Column(select, "a"), (Strings{"1", "2"}));
    select.Close();
    // The same tables as an in-memory table component sees.
    TKELPARTable table;
    table.SetInMemory(true);
    table.SetTableName("m10");
    table.Open();
    EXPECT_EQ(table.RecordCount(), 1);
    table.Close();
    run("DROP INDEX m9.byA");
    run("DROP TABLE m9");
    run("DROP TABLE m10");
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));
}

}  // namespace
}  // namespace kelpar::testing
