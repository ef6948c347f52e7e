// Tables that statements name: the data-definition statements place a name
// as every other statement does (a folder written with it, MEMORY before
// it), and SELECT ... INTO leaves a table that can be edited like any other.
#include <filesystem>

#include "engine/core/cursor/data_cursor.h"
#include "engine/files/data/data_file.h"
#include "engine/library/base/errorcodes.h"
#include "engine/sql/execution/cursor_sql_fixture.h"

namespace kelpar::sqltest {
namespace {

using Rows = std::vector<std::string>;
using kelpar::testing::TableFilesSound;

class NamedTables : public CursorSqlFixture {
protected:
    // The field names of a table of `folder` (the fixture's when empty).
    Rows FieldNames(const std::string& table, const std::string& folder = {}) {
        TDataDirectory* directory = session_->OpenDataDirectory({}, folder.empty() ? dir_.path() : folder);
        TDataCursor cursor(*directory);
        cursor.SetTableName(table);
        cursor.OpenCursor();
        Rows names;
        for (const TFieldDesc& f : cursor.FieldDescs()) names.push_back(f.FieldName);
        for (int slot = 1; slot <= cursor.GetIndexCount(); ++slot) names.push_back("index " + cursor.GetIndexDesc(slot).IndexName);
        cursor.CloseCursor(true);
        session_->CloseDataDirectory(directory);
        return names;
    }

    kelpar::testing::TempDir other_;
};

// A name with another folder is a table of that folder, for every
// data-definition statement; the statement's folder is never touched.
TEST_F(NamedTables, DefinitionsPlaceANameWithAFolderInThatFolder) {
    const std::string other = other_.path() + "/";
    Change("CREATE TABLE victim (a INTEGER)");
    Change("CREATE TABLE t (a INTEGER)");
    Change("CREATE TABLE x1 (a INTEGER)");

    // The other folder has none of these tables.
    EXPECT_EQ(ChangeError("DROP TABLE '" + other + "victim.dat'").code, KELPAR_OSENOENT);
    EXPECT_EQ(ChangeError("ALTER TABLE '" + other + "t' ADD b INTEGER").code, KELPAR_OSENOENT);
    EXPECT_EQ(ChangeError("CREATE INDEX ia ON '" + other + "t' (a)").code, KELPAR_OSENOENT);
    EXPECT_TRUE(directory_->TableExists("victim", false));
    EXPECT_EQ(FieldNames("t"), (Rows{"a"}));

    Change("CREATE TABLE '" + other + "t.DAT' (a INTEGER)");
    Change("ALTER TABLE '" + other + "t' ADD b INTEGER");
    Change("CREATE INDEX ia ON '" + other + "t' (a)");
    EXPECT_EQ(FieldNames("t", other), (Rows{"a", "b", "index ia"}));
    EXPECT_EQ(FieldNames("t"), (Rows{"a"}));

    Change("CREATE TABLE '" + other + "x1' (a INTEGER, s CHAR(4))");
    EXPECT_EQ(Change("INSERT INTO '" + other + "x1' VALUES (1, 'one')"), 1);
    EXPECT_EQ(Run("SELECT a, s FROM '" + other + "x1'"), (Rows{"1|one"}));
    EXPECT_EQ(Run("SELECT COUNT(*) FROM x1"), (Rows{"0"}));
    EXPECT_EQ(FieldNames("x1"), (Rows{"a"}));
    Change("DROP TABLE '" + other + "x1'");
    EXPECT_TRUE(directory_->TableExists("x1", false));
    Change("DROP TABLE IF EXISTS '" + other + "victim'");
    EXPECT_TRUE(directory_->TableExists("victim", false));

    // SELECT ... INTO follows the same rule.
    EXPECT_EQ(Run("SELECT a INTO '" + other + "copy' FROM t"), Rows{});
    statement_.reset();
    EXPECT_FALSE(directory_->TableExists("copy", false));
    EXPECT_EQ(FieldNames("copy", other), (Rows{"a"}));
    EXPECT_TRUE(kelpar::testing::FolderTablesSound(other_.path()));
}

// MEMORY before a name is a table of the in-memory database for the
// data-definition statements too, where INSERT and SELECT look for it.
TEST_F(NamedTables, MemoryTablesOfDefinitionsAreThoseOfTheOtherStatements) {
    Change("CREATE TABLE MEMORY m2 (a INTEGER)");
    EXPECT_FALSE(directory_->TableExists("m2", true));
    EXPECT_EQ(Change("INSERT INTO MEMORY m2 VALUES (4)"), 1);
    Change("ALTER TABLE MEMORY m2 ADD b INTEGER");
    Change("CREATE INDEX ib ON MEMORY m2 (b)");
    EXPECT_EQ(Change("INSERT INTO MEMORY m2 VALUES (5, 6)"), 1);
    EXPECT_EQ(Run("SELECT a, b FROM MEMORY m2 ORDER BY a"), (Rows{"4|NULL", "5|6"}));
    EXPECT_EQ(Run("SELECT a INTO MEMORY m3 FROM MEMORY m2 WHERE b = 6"), (Rows{"5"}));
    statement_.reset();
    EXPECT_EQ(Run("SELECT COUNT(*) FROM MEMORY m3"), (Rows{"1"}));
    statement_.reset();
    EXPECT_TRUE(TableFilesSound("", "m2", true));
    EXPECT_TRUE(TableFilesSound("", "m3", true));
    Change("DROP TABLE MEMORY m2");
    Change("DROP TABLE MEMORY m3");
    EXPECT_EQ(ChangeError("SELECT COUNT(*) FROM MEMORY m2").code, KELPAR_OSENOENT);
}

// SELECT ... INTO MEMORY a table of the in-memory database keeps that table
// until the result is complete: prepared, or refused at the end (the old
// table open by another statement, which the text says), the statement
// leaves it as it was; run through, once or twice, the result replaces it.
TEST_F(NamedTables, SelectIntoMemoryKeepsTheOldTableUntilTheResultIsComplete) {
    Change("CREATE TABLE MEMORY m (a INTEGER)");
    Change("INSERT INTO MEMORY m VALUES (1)");
    Change("CREATE TABLE MEMORY src (a INTEGER)");
    Change("INSERT INTO MEMORY src VALUES (2)");
    Change("INSERT INTO MEMORY src VALUES (3)");
    const std::string into = "SELECT a INTO MEMORY m FROM MEMORY src ORDER BY a";
    auto prepared = std::make_unique<TQueryStatement>(*database_, runner_.get());
    prepared->Prepare(into);
    EXPECT_EQ(Run("SELECT a FROM MEMORY m"), (Rows{"1"}));
    statement_.reset();
    {
        // Another statement's result under the name, held open by it.
        TQueryStatement holder(*database_, runner_.get());
        holder.Prepare("SELECT a INTO MEMORY m FROM MEMORY src WHERE a = 2");
        TDataCursor* held = nullptr;
        holder.Execute(held, false);
        const RaisedError refused = Raised([&] {
            TDataCursor* cursor = nullptr;
            prepared->Execute(cursor, false);
        });
        EXPECT_NE(refused.message.find("Nothing of the result was saved: the table m is as it was"), std::string::npos)
            << refused.code << " " << refused.message;
    }
    EXPECT_EQ(Run("SELECT a FROM MEMORY m"), (Rows{"2"}));
    statement_.reset();
    for (int run = 0; run < 2; ++run) {
        TDataCursor* cursor = nullptr;
        prepared->Execute(cursor, false);
        ASSERT_NE(cursor, nullptr);
        EXPECT_EQ(cursor->GetRecordCount(), 2 + run);
        Change("INSERT INTO MEMORY src VALUES (4)");
    }
    prepared.reset();
    EXPECT_EQ(Run("SELECT a FROM MEMORY m ORDER BY a"), (Rows{"2", "3", "4"}));
    statement_.reset();
    EXPECT_TRUE(TableFilesSound("", "m", true));
    Change("DROP TABLE MEMORY m");
    Change("DROP TABLE MEMORY src");
}

// Every SELECT ... INTO table carries the internal keys of its records,
// however the result was shaped, so rows can be deleted from it.
TEST_F(NamedTables, SelectIntoTablesCanBeEdited) {
    MakeTable("books", true);
    for (const char* row : {"'Emma', 300, 'a'", "'Ulysses', 700, NULL", "'Emma', 120, 'c'", "'Walden', 300, 'd'",
                            "'Ulysses', -5, 'e'"})
        Change(std::string("INSERT INTO books VALUES (") + row + ")");
    struct Case {
        const char* sql;
        const char* table;
        int rows;
    };
    const Case cases[] = {
        {"SELECT Title, Pages INTO i1 FROM books", "i1", 5},
        {"SELECT Title, Pages INTO i2 FROM books ORDER BY Pages DESC", "i2", 5},
        {"SELECT DISTINCT Title INTO i3 FROM books ORDER BY Title DESC", "i3", 3},
        {"SELECT Title, SUM(Pages) INTO i4 FROM books GROUP BY Title HAVING SUM(Pages) > 300", "i4", 2},
        {"SELECT Title, Pages INTO i5 FROM books ORDER BY Pages TOP 2", "i5", 2},
        {"SELECT Title, Notes INTO i6 FROM books ORDER BY Title DESC", "i6", 5},
        {"SELECT Title, Notes INTO i7 FROM books WHERE Pages > 200 UNION ALL SELECT Title, Notes FROM books", "i7", 8},
        {"SELECT COUNT(*) INTO i8 FROM books", "i8", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.sql).size(), static_cast<size_t>(c.rows)) << c.sql;
        statement_.reset();
        EXPECT_TRUE(TableFilesSound(Folder(), c.table)) << c.sql;
        {
            TDataFile data;
            data.FileName = Folder() + "/" + c.table + ".DAT";
            data.Open();
            EXPECT_FALSE(data.HasUnaccountedTail()) << c.sql;
            data.Close();
            for (const char* ext : {".NDT", ".RJN"})
                EXPECT_FALSE(std::filesystem::exists(Folder() + "/" + c.table + ext)) << c.sql;
        }
        // One row through a cursor, the rest by DELETE.
        {
            TDataCursor cursor(*directory_);
            cursor.SetTableName(c.table);
            cursor.OpenCursor();
            std::vector<uint8_t> record(cursor.RecordSize());
            ASSERT_EQ(cursor.GetNextRecord(record.data()), 0) << c.sql;
            cursor.DeleteRecord(record.data(), false);
            cursor.CloseCursor(true);
        }
        EXPECT_EQ(Change(std::string("DELETE FROM ") + c.table), c.rows - 1) << c.sql;
        EXPECT_TRUE(TableFilesSound(Folder(), c.table)) << c.sql;
    }
}

}  // namespace
}  // namespace kelpar::sqltest
