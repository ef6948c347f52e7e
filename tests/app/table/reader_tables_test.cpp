// The reader's window over real book tables, written by the sample-book
// writer into a folder of the test's own and opened through the table
// component: the buttons open their tables, a missing folder is reported
// and a later button recovers, row 2 shows its text and Copy takes it, the
// grid reads in blocks from its clone cursor, the files are unchanged after
// a session of browsing, a screenshot is saved, and an encrypted table asks
// for its password in the session's dialog.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include "app/forms/book_grid_model.h"
#include "app/forms/form_main.h"
#include "app/forms/reader_application.h"
#include "app/sample_books/sample_books.h"
#include "app/table/book_table_source.h"
#include "app/forms/table_text.h"
#include "components/dialogs/password_dialog.h"
#include "components/session/kelpar_session.h"
#include "components/table/kelpar_table.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/table/table_definition.h"
#include "support/fifo_watchdog.h"
#include "support/temp_dir.h"

namespace kelpar::reader {
namespace {

using kelpar::testing::TempDir;
using kelpar::testing::WriteText;
namespace samples = kelpar::samples;

// The folder's files and their bytes.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

class ReaderTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_config_ = old;
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        old_message_hook_ = SetMessageHook([this](QWidget*, QMessageBox::Icon, const QString&, const QString& text) {
            messages_.push_back(text);
        });
    }
    void TearDown() override {
        form_.reset();
        DefaultSession()->SetActive(false);
        SetMessageHook(old_message_hook_);
        if (old_config_) ::setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
    }
    std::string Books() const { return books_.path() + "/books"; }
    void WriteSettings(const std::string& user_path) {
        WriteText(config_.path() + "/kelmorvan.ini", "[Z]\r\nUserPath=" + user_path + "\r\n");
    }
    TFormMain& CreateForm() {
        source_ = new TBookTableSource;
        form_ = std::make_unique<TFormMain>(source_);
        return *form_;
    }
    QString PaneText() const { return form_->DBRichEdit1->toPlainText(); }
    QString Cell(int row, int column) const { return form_->DBGrid1->model()->index(row, column).data().toString(); }
    int GridRows() const { return form_->DBGrid1->model()->rowCount(); }

    TempDir config_;
    TempDir books_;
    TBookTableSource* source_ = nullptr;  // the window's
    std::unique_ptr<TFormMain> form_;
    std::vector<QString> messages_;

private:
    std::optional<std::string> old_config_;
    TMessageHook old_message_hook_;
};

TEST_F(ReaderTablesTest, ButtonsOpenTheirTablesAndRowTwoShowsItsText) {
    samples::WriteSampleTables(Books(), 120);
    const std::array<int, 20> counts = samples::SplitBookCount(120);
    WriteSettings(Books() + "/");
    TFormMain& form = CreateForm();
    ASSERT_TRUE(messages_.empty()) << messages_[0].toStdString();
    ASSERT_TRUE(source_->Active());
    EXPECT_EQ(source_->Table().TableName(), "a_book.dat");

    // Row 2 of a_book: the grid, the pane and the clipboard agree with the
    // book the writer made (the table is in author order).
    std::vector<samples::TSampleBook> a_books = samples::MakeSampleBooks("A", counts[0]);
    std::sort(a_books.begin(), a_books.end(), [](const auto& x, const auto& y) {
        return std::tie(x.Surname, x.FirstName, x.Title) < std::tie(y.Surname, y.FirstName, y.Title);
    });
    EXPECT_EQ(GridRows(), counts[0]);
    form.DBGrid1->selectRow(1);
    EXPECT_EQ(source_->CurrentRow(), 1);
    EXPECT_EQ(Cell(1, 0), TableTextToUnicode(0, a_books[1].Surname));
    EXPECT_EQ(Cell(1, 1), TableTextToUnicode(0, a_books[1].FirstName));
    EXPECT_EQ(Cell(1, 2), TableTextToUnicode(0, a_books[1].Title));
    const QString text = TableTextToUnicode(0, a_books[1].Text);
    EXPECT_EQ(PaneText(), text);
    const int reads = source_->TextReads();
    form.DBGrid1->selectRow(1);  // the same record: no reload
    EXPECT_EQ(source_->TextReads(), reads);
    QApplication::clipboard()->setText("before");
    form.CopyText1->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), text);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], "Text copied to clipboard.");

    // Every button opens its table; "A" opens the start table again
    // ("A_book.dat" and "a_book.dat" are one table).
    for (int i = 0; i < kLetterButtonCount; ++i) {
        SCOPED_TRACE(samples::kBookTables[static_cast<size_t>(i)].Table);
        form.SpeedButtons[static_cast<size_t>(i)]->click();
        ASSERT_TRUE(source_->Active());
        EXPECT_EQ(source_->Table().TableName(), LetterTableFile(kLetterButtons[static_cast<size_t>(i)]));
        EXPECT_EQ(source_->Rows().TotalRows(), counts[static_cast<size_t>(i)]);
        if (counts[static_cast<size_t>(i)] == 0) {
            EXPECT_TRUE(PaneText().isEmpty());
            // Copy on the empty pane still says so.
            const size_t shown = messages_.size();
            form.CopyText1->trigger();
            ASSERT_EQ(messages_.size(), shown + 1);
            EXPECT_EQ(messages_.back(), "Text copied to clipboard.");
            continue;
        }
        // Every surname starts with one of the button's letters.
        const std::string letters = samples::kBookTables[static_cast<size_t>(i)].Letters;
        EXPECT_NE(letters.find(Cell(0, 0).toStdString()[0]), std::string::npos) << Cell(0, 0).toStdString();
        EXPECT_FALSE(PaneText().isEmpty());
    }
    EXPECT_EQ(messages_.size(), 4u);  // the first copy and one per empty table
    EXPECT_EQ(source_->Table().Database()->DataSets().size(), 1u);
}

TEST_F(ReaderTablesTest, MissingFolderIsReportedAndALaterButtonRecovers) {
    WriteSettings(Books());
    TFormMain& form = CreateForm();
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_TRUE(messages_[0].contains("11010")) << messages_[0].toStdString();
    EXPECT_TRUE(messages_[0].contains("a_book")) << messages_[0].toStdString();
    EXPECT_FALSE(source_->Active());
    form.show();
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(GridRows(), 0);

    samples::WriteBookTable(Books(), "B_book", samples::MakeSampleBooks("B", 3));
    form.SpeedButtons[1]->click();
    EXPECT_EQ(messages_.size(), 1u);
    EXPECT_TRUE(source_->Active());
    EXPECT_EQ(GridRows(), 3);
    EXPECT_FALSE(PaneText().isEmpty());
    // Back to the missing one: reported, and the window empties.
    form.SpeedButtons[0]->click();
    EXPECT_EQ(messages_.size(), 2u);
    EXPECT_EQ(GridRows(), 0);
    EXPECT_TRUE(PaneText().isEmpty());
}

// A FIFO in the place of the start table's data file: the table's files are
// opened without waiting, so the window shows the error at once and a later
// button opens its own table.
TEST_F(ReaderTablesTest, AStartTableThatIsAFifoIsReportedWithoutWaiting) {
    samples::WriteSampleTables(Books(), 20);
    ASSERT_EQ(::unlink((Books() + "/a_book.DAT").c_str()), 0);
    kelpar::testing::FifoWatchdog watchdog(Books() + "/a_book.dat", std::chrono::seconds(10));
    WriteSettings(Books());
    TFormMain& form = CreateForm();
    EXPECT_FALSE(watchdog.Finish()) << "opening the start table waited for a writer";
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_TRUE(messages_[0].contains("a_book", Qt::CaseInsensitive)) << messages_[0].toStdString();
    EXPECT_FALSE(source_->Active());
    form.SpeedButtons[1]->click();
    EXPECT_TRUE(source_->Active());
    EXPECT_EQ(messages_.size(), 1u);
}

TEST_F(ReaderTablesTest, BrowsingReadsBlocksAndWritesNothing) {
    samples::WriteBookTable(Books(), "a_book", samples::MakeSampleBooks("A", 1000));
    samples::WriteBookTable(Books(), "B_book", samples::MakeSampleBooks("B", 5));
    const auto before = Snapshot(Books());
    WriteSettings(Books());
    {
        TFormMain& form = CreateForm();
        form.show();
        QApplication::processEvents();
        // Only what the grid shows is read: a block, not the table.
        EXPECT_LE(source_->Rows().RecordsRead(), source_->Rows().BlockSize());
        EXPECT_EQ(source_->Rows().TotalRows(), 1000);
        QScrollBar* bar = form.DBGrid1->verticalScrollBar();
        // Page by page to the bottom; at the end of the rows fetched so far
        // the next block is asked for, as the view does.
        for (int page = 0; page < 1000; ++page) {
            const int before = bar->value();
            bar->setValue(before + bar->pageStep());
            if (bar->value() == before) {
                if (!form.DBGrid1->model()->canFetchMore({})) break;
                form.DBGrid1->model()->fetchMore({});
            }
            QApplication::processEvents();
        }
        // Each row was read about once on the way down, never the table
        // again and again.
        EXPECT_EQ(GridRows(), 1000);
        EXPECT_LE(source_->Rows().RecordsRead(), 1000 + 2 * source_->Rows().BlockSize());
        form.DBGrid1->selectRow(GridRows() - 1);
        EXPECT_FALSE(PaneText().isEmpty());
        form.SpeedButtons[1]->click();
        form.DBGrid1->selectRow(2);
        form.SpeedButtons[0]->click();
        form_.reset();
    }
    DefaultSession()->SetActive(false);
    EXPECT_TRUE(Snapshot(Books()) == before);
}

TEST_F(ReaderTablesTest, SavesAScreenshotWithABookShown) {
    samples::WriteSampleTables(Books(), 200);
    WriteSettings(Books());
    TFormMain& form = CreateForm();
    form.show();
    // A book long enough to scroll (about every tenth text is).
    for (int row = 0; row < GridRows(); ++row) {
        form.DBGrid1->selectRow(row);
        QApplication::processEvents();
        if (form.DBRichEdit1->verticalScrollBar()->maximum() > 0) break;
    }
    EXPECT_GT(form.DBRichEdit1->verticalScrollBar()->maximum(), 0);
    const std::filesystem::path folder = KELPAR_TEST_ARTIFACTS;
    std::filesystem::create_directories(folder);
    const QPixmap picture = form.grab();
    EXPECT_EQ(picture.size(), QSize(600, 450));
    EXPECT_TRUE(picture.save(QString::fromStdString((folder / "verdanthe-sample-books.png").string())));
    EXPECT_TRUE(messages_.empty());
}

// The sample table encrypted under password (rebuilt by a restructure,
// which leaves the password unknown to the session).
void EncryptBookTable(const std::string& folder, const std::string& table_name, const std::string& password) {
    TKELPARTable table;
    table.SetTableName(folder + "/" + table_name + ".dat");
    table.SetExclusive(true);
    TDBFlagScope hold(table, kDBFlagMaintenance);
    TTableDefinition definition;
    {
        std::unique_ptr<TDataCursor> open = table.GetTableCursor(true, true);
        definition.Fields = open->FieldDescs();
        for (int slot = 0; slot <= open->GetIndexCount(); ++slot) {
            definition.Indexes.push_back(open->GetIndexDesc(slot));
        }
        open->CloseCursor(true);
    }
    definition.Encrypted = true;
    definition.Password = password;
    table.GetTableCursor(false, true)->RestructureTable(definition, -1, true);
}

TEST_F(ReaderTablesTest, EncryptedTableAsksForItsPassword) {
    samples::WriteBookTable(Books(), "a_book", samples::MakeSampleBooks("A", 12));
    EncryptBookTable(Books(), "a_book", "kettril");
    DefaultSession()->SetActive(false);
    WriteSettings(Books());
    const std::filesystem::path folder = KELPAR_TEST_ARTIFACTS;
    std::filesystem::create_directories(folder);

    // A wrong password first: the engine asks again; then the right one.
    std::vector<QString> titles;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<TKELPARPasswordDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible() || dialog->property("answered").toBool()) return;
        dialog->setProperty("answered", true);
        titles.push_back(dialog->windowTitle());
        const bool first = titles.size() == 1;
        dialog->Edit->setText(first ? "wrong" : "kettril");
        if (!first) {
            EXPECT_TRUE(dialog->grab().save(
                QString::fromStdString((folder / "verdanthe-password-dialog.png").string())));
        }
        dialog->OKButton->click();
    });
    answer.start(5);
    TFormMain& form = CreateForm();
    answer.stop();
    EXPECT_EQ(titles, (std::vector<QString>{"Enter password", "Enter password"}));
    ASSERT_TRUE(messages_.empty()) << messages_[0].toStdString();
    ASSERT_TRUE(source_->Active());
    EXPECT_EQ(GridRows(), 12);
    EXPECT_FALSE(PaneText().isEmpty());
    form.show();
    QApplication::processEvents();
    EXPECT_TRUE(form.grab().save(QString::fromStdString((folder / "verdanthe-encrypted-table.png").string())));
}

}  // namespace
}  // namespace kelpar::reader
