#include "app/forms/book_grid_model.h"

#include <gtest/gtest.h>

#include "fake_book_source.h"

namespace kelpar::reader {
namespace {

using kelpar::testing::TFakeBook;
using kelpar::testing::TFakeBookSource;

class BookGridModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        source.Tables["/b/a_book.dat"] = {{"M\xFCller", "J\xF6rg", "\x84Quoted\x93", "text"}};
        source.SetTableName("/b/a_book.dat");
        source.Open();
        grid.setSourceModel(source.Model());
    }
    TFakeBookSource source;
    TBookGridModel grid;
};

TEST_F(BookGridModelTest, FindsFieldsAndRetitlesTheAuthorColumns) {
    const int surname = grid.FieldColumn(kFieldAuthorSurname);
    const int first = grid.FieldColumn(kFieldAuthorFirstName);
    const int title = grid.FieldColumn(kFieldTitle);
    ASSERT_EQ(surname, 3);
    ASSERT_EQ(first, 2);
    ASSERT_EQ(title, 1);
    EXPECT_EQ(grid.FieldColumn("NoSuchField"), -1);
    EXPECT_EQ(grid.headerData(surname, Qt::Horizontal).toString(), "Last Name");
    EXPECT_EQ(grid.headerData(first, Qt::Horizontal).toString(), "First Name");
    EXPECT_EQ(grid.headerData(title, Qt::Horizontal).toString(), "Title");
}

TEST_F(BookGridModelTest, ConvertsBytesFromTheTableCodePageAndNeverEdits) {
    const QModelIndex surname = grid.index(0, grid.FieldColumn(kFieldAuthorSurname));
    EXPECT_EQ(grid.data(surname).toString(), QString::fromUtf8("Müller"));
    EXPECT_EQ(grid.data(grid.index(0, grid.FieldColumn(kFieldTitle))).toString(),
              QString::fromUtf8("„Quoted“"));
    EXPECT_EQ(grid.data(grid.index(0, 0)).toInt(), 1);  // not text: as it is
    EXPECT_EQ(grid.data(grid.index(0, 4)).toString(), "(MEMO)");
    EXPECT_FALSE(grid.flags(surname) & Qt::ItemIsEditable);

    grid.SetLanguageId(0x0419);  // the same bytes read in Windows-1251
    EXPECT_EQ(grid.data(surname).toString(), QString::fromUtf8("Mьller"));
}

TEST_F(BookGridModelTest, IndicatorMarksOnlyTheCurrentRow) {
    EXPECT_EQ(grid.headerData(0, Qt::Vertical).toString(), QString());
    grid.SetIndicatorRow(0);
    EXPECT_FALSE(grid.headerData(0, Qt::Vertical).toString().isEmpty());
    grid.SetIndicatorRow(-1);
    EXPECT_EQ(grid.headerData(0, Qt::Vertical).toString(), QString());
}

}  // namespace
}  // namespace kelpar::reader
