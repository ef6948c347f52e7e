// CREATE TABLE, CREATE INDEX, ALTER TABLE, DROP TABLE and DROP INDEX run
// against real tables of a directory.
#include "engine/core/cursor/data_cursor.h"
#include "engine/library/base/errorcodes.h"
#include "engine/sql/execution/exec_test_support.h"

namespace kelpar::sqltest {
namespace {

// Reads table definitions back by opening a TDataCursor on each table in the fixture's directory.
class DefinitionExecution : public ExecFixture {
protected:
    // The table's field names in position order.
    std::vector<std::string> FieldNames(const std::string& table) {
        TDataCursor cursor(*directory_);
        cursor.SetTableName(table);
        cursor.OpenCursor();
        std::vector<std::string> names;
        // FieldDescs come in position order, so the list shows where ADD ... AT and REDEFINE put
        // each column.
        for (const TFieldDesc& f : cursor.FieldDescs()) names.push_back(f.FieldName);
        cursor.CloseCursor(true);
        return names;
    }
    // Secondary index names, and the primary's key fields.
    std::string Indexes(const std::string& table) {
        TDataCursor cursor(*directory_);
        cursor.SetTableName(table);
        cursor.OpenCursor();
        std::string text = "primary(";
        // Slot 0 is the primary index, and its key fields print as 1-based column positions:
        // PRIMARY KEY (b, a) over a, b, d gives 'primary(2,1)', and a table with no primary key
        // gives 'primary()'.
        const TIndexDesc primary = cursor.GetIndexDesc(0);
        for (int k = 0; k < primary.KeyFieldCount; ++k) text += (k ? "," : "") + std::to_string(primary.KeyFields[k]);
        text += ")";
        // Secondary indexes take slots 1 through GetIndexCount inclusive, in slot order.
        for (int slot = 1; slot <= cursor.GetIndexCount(); ++slot) text += " " + cursor.GetIndexDesc(slot).IndexName;
        cursor.CloseCursor(true);
        return text;
    }
};

TEST_F(DefinitionExecution, CreateAlterAndDrop) {
    Exec("CREATE TABLE t (a INTEGER, b CHAR(10), d INTEGER, PRIMARY KEY (b, a))");
    EXPECT_EQ(FieldNames("t"), (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(Indexes("t"), "primary(2,1)");
    EXPECT_EQ(ExecError("CREATE TABLE t (a INTEGER)").code, KELPAR_TABLEEXISTS);
    // IF NOT EXISTS leaves the existing table as it is: it still has three columns and no z.
    Exec("CREATE TABLE IF NOT EXISTS t (z INTEGER)");
    EXPECT_EQ(FieldNames("t").size(), 3u);

    Exec("CREATE INDEX byd ON t (d)");
    EXPECT_EQ(Indexes("t"), "primary(2,1) byd");

    // A new column at position 1; the options not written keep their values.
    Exec("ALTER TABLE t ADD c INTEGER AT 1");
    EXPECT_EQ(FieldNames("t"), (std::vector<std::string>{"c", "a", "b", "d"}));
    // A renaming REDEFINE keeps the column's place and the key on it.
    Exec("ALTER TABLE t REDEFINE b bb VARCHAR(20)");
    EXPECT_EQ(FieldNames("t"), (std::vector<std::string>{"c", "a", "bb", "d"}));
    EXPECT_EQ(ExecError("ALTER TABLE t ADD e INTEGER AT 9").message, "AT column position must be between 1 and 4");
    EXPECT_EQ(ExecError("ALTER TABLE t DROP nothere").message, "Column nothere not found");
    EXPECT_EQ(ExecError("ALTER TABLE t ADD PRIMARY KEY (c)").message,
              "Cannot REDEFINE the primary key using the ADD keyword");

    Exec("DROP INDEX t.byd");
    Exec("DROP INDEX t.Primary");
    EXPECT_EQ(Indexes("t"), "primary()");
    Exec("ALTER TABLE t ADD PRIMARY KEY (c)");
    // After ADD c AT 1, c is column 1, so the new primary key prints as primary(1).
    EXPECT_EQ(Indexes("t"), "primary(1)");

    Exec("DROP TABLE t");
    EXPECT_FALSE(directory_->TableExists("t", false));
    // IF EXISTS makes dropping a missing table a no-op, while the plain DROP below raises a
    // nonzero code.
    Exec("DROP TABLE IF EXISTS t");
    EXPECT_NE(ExecError("DROP TABLE t").code, 0);
}

TEST_F(DefinitionExecution, LimitsAreRefusedBeforeAnyDescriptor) {
    std::string columns;
    // Columns c1 through c1025, one beyond the limit of 1024.
    for (int i = 1; i <= 1025; ++i) columns += (i > 1 ? ", c" : "c") + std::to_string(i) + " INTEGER";
    EXPECT_EQ(ExecError("CREATE TABLE wide (" + columns + ")").message,
              "Maximum number of columns (1024) in a table exceeded");
    std::string keys;
    for (int i = 1; i <= 17; ++i) keys += (i > 1 ? ", c" : "c") + std::to_string(i);
    // The column list is cut before ', c18 ', leaving c1..c17, so every key column exists and only
    // the limit of 16 key columns is broken.
    EXPECT_EQ(ExecError("CREATE TABLE keyed (" + columns.substr(0, columns.find(", c18 ")) + ", PRIMARY KEY (" +
                        keys + "))")
                  .message,
              "Maximum number of columns (16) in an index exceeded");
    // Neither refused statement left a table behind.
    EXPECT_FALSE(directory_->TableExists("wide", false));
    EXPECT_FALSE(directory_->TableExists("keyed", false));
}

}  // namespace
}  // namespace kelpar::sqltest
