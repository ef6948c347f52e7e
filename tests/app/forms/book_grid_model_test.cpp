/*
 * Tests the book grid model, which is set over the fake book source's model and shows three of its
 * columns in reverse order, renames their headers, turns the stored bytes into text by language id
 * and never allows editing. It also keeps up with the source through a close and a reopen, and
 * marks one row in the vertical header. Each test starts from SetUp's open table with a single
 * row.
 */
#include "app/forms/book_grid_model.h"

#include <gtest/gtest.h>

#include "fake_book_source.h"

namespace kelpar::reader {
namespace {

using kelpar::testing::TFakeBook;
using kelpar::testing::TFakeBookSource;

class BookGridModelTest : public ::testing::Test {
protected:
    // The grid is given the source's model only after the source is open, so every test starts
    // with the row already shown.
    void SetUp() override {
        source.Tables["/b/a_book.dat"] = {{"M\xFCller", "J\xF6rg", "\x84Quoted\x93", "text"}};
        source.SetTableName("/b/a_book.dat");
        source.Open();
        grid.setSourceModel(source.Model());
    }
    TFakeBookSource source;
    TBookGridModel grid;
};

TEST_F(BookGridModelTest, ShowsTheThreeColumnsInOrderWhateverTheTableHolds) {
    // Source columns 3, 2 and 1 become grid columns 0, 1 and 2: grid column 0 maps to source
    // column 3, and source column 1 (the title) maps to grid column 2.
    EXPECT_EQ(grid.FieldColumn(kFieldAuthorSurname), 3);
    EXPECT_EQ(grid.FieldColumn(kFieldAuthorFirstName), 2);
    EXPECT_EQ(grid.FieldColumn(kFieldTitle), 1);
    EXPECT_EQ(grid.FieldColumn("NoSuchField"), -1);
    ASSERT_EQ(grid.columnCount(), 3);
    EXPECT_EQ(grid.headerData(0, Qt::Horizontal).toString(), "Last Name");
    EXPECT_EQ(grid.headerData(1, Qt::Horizontal).toString(), "First Name");
    EXPECT_EQ(grid.headerData(2, Qt::Horizontal).toString(), "Title");
    ASSERT_EQ(grid.rowCount(), 1);
    EXPECT_EQ(grid.mapToSource(grid.index(0, 0)).column(), 3);
    EXPECT_EQ(grid.mapFromSource(source.Model()->index(0, 1)), grid.index(0, 2));
    EXPECT_FALSE(grid.mapFromSource(source.Model()->index(0, 4)).isValid());  // the memo

    // Closed, the columns stay, with no rows.
    source.Close();
    EXPECT_EQ(grid.columnCount(), 3);
    EXPECT_EQ(grid.rowCount(), 0);
    EXPECT_EQ(grid.headerData(0, Qt::Horizontal).toString(), "Last Name");
}

TEST_F(BookGridModelTest, ConvertsBytesFromTheTableCodePageAndNeverEdits) {
    const QModelIndex surname = grid.index(0, 0);
    EXPECT_EQ(grid.data(surname).toString(), QString::fromUtf8("Müller"));
    EXPECT_EQ(grid.data(grid.index(0, 1)).toString(), QString::fromUtf8("Jörg"));
    EXPECT_EQ(grid.data(grid.index(0, 2)).toString(), QString::fromUtf8("„Quoted“"));
    EXPECT_FALSE(grid.flags(surname) & Qt::ItemIsEditable);

    grid.SetLanguageId(0x0419);  // the same bytes read in Windows-1251
    EXPECT_EQ(grid.data(surname).toString(), QString::fromUtf8("Mьller"));
}

TEST_F(BookGridModelTest, FollowsTheSourceAcrossReopens) {
    source.Tables["/b/B_book.dat"] = {{"Bell", "Ana", "One", ""}, {"Birch", "Oma", "Two", ""}};
    int resets = 0;
    QObject::connect(&grid, &QAbstractItemModel::modelReset, [&resets] { ++resets; });
    source.Close();
    source.SetTableName("B_book.dat");
    source.Open();
    // The close and the reopen must together reset the grid at least twice, and the rows then come
    // from the new table.
    EXPECT_GE(resets, 2);
    ASSERT_EQ(grid.rowCount(), 2);
    EXPECT_EQ(grid.data(grid.index(1, 0)).toString(), "Birch");
}

TEST_F(BookGridModelTest, IndicatorMarksOnlyTheCurrentRow) {
    // With no indicator row set, the vertical header is empty, and setting the row to -1 clears it
    // again.
    EXPECT_EQ(grid.headerData(0, Qt::Vertical).toString(), QString());
    grid.SetIndicatorRow(0);
    EXPECT_FALSE(grid.headerData(0, Qt::Vertical).toString().isEmpty());
    grid.SetIndicatorRow(-1);
    EXPECT_EQ(grid.headerData(0, Qt::Vertical).toString(), QString());
}

}  // namespace
}  // namespace kelpar::reader
