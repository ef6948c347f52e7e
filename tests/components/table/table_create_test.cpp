// Tables made from field and index definitions on a real folder, read back
// through an engine cursor.
#include <gtest/gtest.h>

#include "components/table/table_descriptors.h"
#include "components/table/table_maintenance.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/session/data_session.h"
#include "engine/core/support/core_fixture.h"

namespace kelpar::testing {
namespace {

class TableCreateTest : public CoreFixture {
protected:
    // AuthorSurname is the only field given true as a fourth argument, and the test reads that
    // back as Required on field 1.
    static TFieldDefs BookFields() {
        TFieldDefs defs;
        defs.Add("AuthorSurname", ftString, 40, true);
        defs.Add("AuthorFirstName", ftString, 40);
        defs.Add("Title", ftString, 120);
        defs.Add("TextKettril", ftMemo);
        return defs;
    }
    // The index definitions of the open table, as the component reads them.
    static std::vector<TIndexDef> ReadIndexDefs(TDataCursor& cursor, const TFieldDefs& fields) {
        std::vector<TIndexDef> defs;
        // Index 0 holds the primary index and is skipped when the table has none; the loop runs up
        // to GetIndexCount inclusive. For "a_book.dat" it reads 0 and 1 (two definitions), and for
        // "plain" only 1 (one definition).
        for (int i = cursor.GetNoPrimaryIndex() ? 1 : 0; i <= cursor.GetIndexCount(); ++i) {
            defs.push_back(DecodeTableIndexDesc(cursor.GetIndexDesc(i), i, fields));
        }
        return defs;
    }
};

TEST_F(TableCreateTest, PrimarySecondAndNoPrimaryRoundTrip) {
    TDataDirectory* directory = OpenDirectory();
    const TFieldDefs fields = BookFields();
    {
        TIndexDefs indexes;
        indexes.Add("ByTitle", "Title", {ixCaseInsensitive});
        indexes.Add("", "AuthorSurname;Title", {ixPrimary, ixUnique});
        // The primary definition was added second, so it is moved to the front before the
        // definition is built; the read-back then finds it at index 0.
        MovePrimaryIndexFirst(indexes);
        TTableDefinition definition = BuildTableDefinition(fields, indexes, "a_book.dat");
        CreateTableOn(*directory, "a_book.dat", false, definition);
    }
    {
        TIndexDefs indexes;
        indexes.Add("ByTitle", "Title", {});
        TTableDefinition definition = BuildTableDefinition(fields, indexes, "plain");
        CreateTableOn(*directory, "plain", false, definition);
    }
    // Asked without the ".dat" ending, TableExists still finds the table created as "a_book.dat".
    EXPECT_TRUE(directory->TableExists("a_book", false));

    TDataCursor with_primary(*directory);
    with_primary.SetTableName("a_book.dat");
    with_primary.OpenCursor();
    ASSERT_EQ(with_primary.FieldCount(), 4);
    // Field numbers start at 1: Title, the third definition, reads back as field 3, and the memo,
    // the fourth, as field 4 with the memo subtype.
    EXPECT_EQ(with_primary.GetFieldDesc(3).FieldName, "Title");
    EXPECT_EQ(with_primary.GetFieldDesc(3).Size, 120);
    EXPECT_EQ(with_primary.GetFieldDesc(1).Required, 1);
    EXPECT_EQ(with_primary.GetFieldDesc(4).SubType, kSubTypeMemo);
    EXPECT_FALSE(with_primary.GetNoPrimaryIndex());
    std::vector<TIndexDef> read = ReadIndexDefs(with_primary, fields);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].Fields, "AuthorSurname;Title");
    EXPECT_TRUE(read[0].Options.Contains(ixPrimary));
    EXPECT_TRUE(read[0].Options.Contains(ixUnique));
    EXPECT_EQ(read[1].Name, "ByTitle");
    EXPECT_EQ(read[1].Options, (TIndexOptions{ixCaseInsensitive}));
    with_primary.CloseCursor(true);

    TDataCursor without(*directory);
    without.SetTableName("plain");
    without.OpenCursor();
    EXPECT_TRUE(without.GetNoPrimaryIndex());
    read = ReadIndexDefs(without, fields);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].Name, "ByTitle");
    EXPECT_FALSE(read[0].Options.Contains(ixPrimary));
    without.CloseCursor(true);

    // A second creation refuses; deletion removes the table.
    TTableDefinition again = BuildTableDefinition(fields, TIndexDefs{}, "plain");
    EXPECT_EQ(CodeOf([&] { CreateTableOn(*directory, "plain", false, again); }), KELPAR_TABLEEXISTS);
    // The table made as "plain" is deleted by the name "plain.dat".
    DeleteTableOn(*directory, "plain.dat", false);
    EXPECT_FALSE(directory->TableExists("plain", false));
    // Closes the directory opened at the start of the test.
    session_->CloseDataDirectory(directory);
}

}  // namespace
}  // namespace kelpar::testing
