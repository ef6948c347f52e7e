// The table model and the memo binding over the in-memory dataset, shown in
// real widgets on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QScrollBar>
#include <QSplitter>
#include <QTableView>
#include <QMessageBox>
#include <QTextEdit>
#include <QTimer>

#include "components/qt/dataset_table_model.h"
#include "components/qt/engine_text.h"
#include "components/qt/exception_dialog.h"
#include "components/qt/memo_text_binding.h"
#include "components/qt/table_view_binding.h"
#include "components/support/fake_fixtures.h"

namespace kelpar::testing {
namespace {

// The fixture holds 1000 people read by the model in blocks of 50, with two columns: Name
// captioned "Last Name", and Id with an empty caption that falls back to the field name. The view
// and the memo share one source.
class QtBinding : public ::testing::Test {
protected:
    void SetUp() override {
        ds = MakePeople(1000);
        ds->PutString(2, 1, "Fran\xE7ois \x80");  // Windows-1252 bytes
        source.SetDataSet(ds.get());
        ds->Open();
        model.SetBlockSize(50);
        model.SetColumns({{"Name", "Last Name"}, {"Id", ""}});
        model.SetDataSource(&source);
        view.setModel(&model);
        view.resize(420, 300);
        memo.SetDataSource(&source);
        memo.SetFieldName("Memo");
    }
    // Bindings are detached before the source loses its dataset, so none is left pointing at a
    // source being torn down.
    void TearDown() override {
        memo.SetDataSource(nullptr);
        model.SetDataSource(nullptr);
        source.SetDataSet(nullptr);
    }
    // Several passes run, since handling one event can post more.
    void Settle() {
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
    }

    std::unique_ptr<FakeDataSet> ds;
    TDataSource source;
    TDataSetTableModel model;
    QTableView view;
    QTextEdit text;
    // text is declared before memo, so it is constructed before memo takes its address.
    TMemoTextBinding memo{&text};
};

TEST_F(QtBinding, ViewShowsTheRowsAndHeadersReadingOnlyWhatIsShown) {
    view.show();
    Settle();
    // rowCount counts only fetched blocks, so it reports 50 of the 1000 records.
    EXPECT_EQ(model.rowCount(), 50) << "one block until the view scrolls";
    EXPECT_EQ(model.columnCount(), 2);
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), "Last Name");
    EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), "Id");
    EXPECT_EQ(model.data(model.index(0, 0)).toString(), "Name1");
    EXPECT_EQ(model.data(model.index(2, 0)).toString(), QString::fromUtf8("Fran\u00e7ois \u20ac"));
    EXPECT_EQ(model.data(model.index(49, 1)).toString(), "50");
    EXPECT_EQ(model.RecordsRead(), 50);

    // Reaching the bottom makes the view call fetchMore, which adds one block: 50 + 50 = 100 rows.
    // The read count stays bounded well below 1000.
    view.scrollToBottom();
    Settle();
    EXPECT_EQ(model.rowCount(), 100) << "reaching the end fetches one more block";
    EXPECT_EQ(model.data(model.index(99, 1)).toString(), "100");
    EXPECT_LE(model.RecordsRead(), 150) << "no whole-table copy";
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 1) << "reading leaves the current record alone";

    // The folder is created if missing, so that the save below can succeed.
    QDir().mkpath(KELPAR_SCREENSHOT_DIR);
    view.scrollToTop();
    Settle();
    ASSERT_TRUE(view.grab().save(QString(KELPAR_SCREENSHOT_DIR) + "/table_model.png"));
}

// Keeping two cached blocks, the 20 fetches of 50 rows evict block 0. Reading row 0 then reads its
// 50 records again, so RecordsRead grows by exactly 50.
TEST_F(QtBinding, FetchingRunsToTheEndAndEvictedBlocksReadAgain) {
    model.SetCachedBlocks(2);
    while (model.canFetchMore(QModelIndex())) model.fetchMore(QModelIndex());
    EXPECT_EQ(model.rowCount(), 1000);
    const long before = model.RecordsRead();
    EXPECT_EQ(model.data(model.index(0, 1)).toString(), "1") << "block 0 was evicted and comes back";
    EXPECT_EQ(model.RecordsRead(), before + 50);
    EXPECT_EQ(model.data(model.index(999, 1)).toString(), "1000");
}

TEST_F(QtBinding, SelectingARowMovesTheDataSetAndTheMemoFollows) {
    view.show();
    Settle();
    std::vector<int> moved;
    QObject::connect(&model, &TDataSetTableModel::CurrentRowChanged, [&](int row) { moved.push_back(row); });
    // Row 30 counts from zero, so it is the record with Id 31.
    ASSERT_TRUE(model.SetCurrentRow(30));
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 31);
    EXPECT_EQ(text.toPlainText(), "Text of 31");
    EXPECT_TRUE(text.isReadOnly());
    ds->Next();
    // At least two reports are expected, one for SetCurrentRow and one for the dataset's own Next.
    ASSERT_GE(moved.size(), 2u);
    EXPECT_EQ(moved.back(), 31) << "the dataset's own moves are reported as rows";
    EXPECT_EQ(text.toPlainText(), "Text of 32");

    ds->Edit();
    ds->FieldByName("Name")->SetAsString("Edited");
    // The model shows the record's edited value before Post, and Cancel then drops it.
    EXPECT_EQ(model.data(model.index(31, 0)).toString(), "Edited") << "the edited row shows the change";
    ds->Cancel();

    // Closing the dataset empties both the model and the memo.
    ds->Close();
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_TRUE(text.toPlainText().isEmpty());
}

// ConnectTableView works both ways: dataset moves select rows (MoveBy(5) from row 0 selects row
// 5), and a view row moves the dataset (row 2 is Id 3). A second memo binding shares the source.
TEST_F(QtBinding, GridAndMemoTogetherForTheScreenshot) {
    QSplitter window(Qt::Vertical);
    QTableView grid;
    ConnectTableView(&grid, &model);
    grid.setSelectionBehavior(QAbstractItemView::SelectRows);
    grid.setEditTriggers(QAbstractItemView::NoEditTriggers);
    QTextEdit pane;
    TMemoTextBinding paneBinding(&pane);
    paneBinding.SetDataSource(&source);
    paneBinding.SetFieldName("Memo");
    window.addWidget(&grid);
    window.addWidget(&pane);
    window.resize(600, 450);
    window.show();
    Settle();
    EXPECT_EQ(grid.currentIndex().row(), 0) << "the open table's record is selected";
    ds->MoveBy(5);
    EXPECT_EQ(grid.currentIndex().row(), 5) << "the dataset's moves select the row";
    grid.setCurrentIndex(model.index(2, 0));
    Settle();
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 3) << "the view's row moves the dataset";
    EXPECT_EQ(pane.toPlainText(), "Text of 3");
    QDir().mkpath(KELPAR_SCREENSHOT_DIR);
    ASSERT_TRUE(window.grab().save(QString(KELPAR_SCREENSHOT_DIR) + "/grid_and_memo.png"));
    // The binding is detached before the pane and source are left behind.
    paneBinding.SetDataSource(nullptr);
}

// Every assigned byte from 1 to 255 converts to Unicode and back unchanged, while a character with
// no single-byte form becomes '?'.
TEST(EngineText, Windows1252RoundTrips) {
    std::string all;
    for (int b = 1; b < 256; ++b) {
        if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) continue;  // unassigned
        all += static_cast<char>(b);
    }
    EXPECT_EQ(ToEngineText(FromEngineText(all)), all);
    EXPECT_EQ(ToEngineText(QString::fromUtf8("\u4e2d")), "?");
}

}  // namespace
}  // namespace kelpar::testing

namespace kelpar::testing {
namespace {

// The installed handler shows a modal box. The zero-delay timer runs inside that box's own event
// loop, reads its title and text, and accepts it so the handler returns.
TEST(ExceptionDialog, ShowsTheMessageUnderTheApplicationsName) {
    QApplication::setApplicationDisplayName("Verdanthe");
    InstallMessageBoxExceptionHandler();
    QString caption, text;
    // The box is modal: read it and close it from the event loop it runs.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Without a box, caption and text stay empty and the expectations below fail instead of
        // the test waiting.
        if (!box) return;
        caption = box->windowTitle();
        text = box->text();
        box->accept();
    });
    try {
        throw EDatabaseError("Table 'a_book' does not exist");
    } catch (...) {
        // The handler is called inside the catch, so the thrown error is still the current
        // exception.
        HandleApplicationException();
    }
    // Removing the handler keeps later code from showing boxes.
    SetApplicationExceptionHandler(nullptr);
    EXPECT_EQ(caption, "Verdanthe");
    EXPECT_EQ(text, "Table 'a_book' does not exist");
}

}  // namespace
}  // namespace kelpar::testing
