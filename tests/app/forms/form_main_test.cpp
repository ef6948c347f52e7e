/*
 * Drives the main reader window over a TFakeBookSource and checks what it builds, opens and shows.
 * Each test points XDG_CONFIG_HOME at a folder of its own for the settings. It catches message
 * boxes and modal dialogs through the window's hooks. It keeps a raw pointer to the fake after the
 * window takes it over, so a test can add tables or make reads fail while the window runs. The
 * tests cover the designed layout, where the start table is looked for, letter buttons switching
 * tables, failed opens and reads, showing and copying a record's text, the about box and exit.
 */
#include "app/forms/form_main.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPointer>
#include <QSplitter>
#include <QTableView>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>

#include "app/forms/book_grid_model.h"
#include "app/forms/form_about.h"
#include "app/forms/reader_application.h"
#include "app/settings/reader_settings.h"
#include "fake_book_source.h"
#include "support/fifo_watchdog.h"
#include "support/temp_dir.h"

namespace kelpar::reader {
namespace {

using kelpar::testing::TempDir;
using kelpar::testing::TFakeBook;
using kelpar::testing::TFakeBookSource;
using kelpar::testing::WriteText;

// One captured message box, recorded by the hook in SetUp in the order the window raised them.
struct ShownMessage {
    QMessageBox::Icon Icon;
    QString Caption;
    QString Text;
};

// Three books for one table; the second carries code-page bytes and CRLF line ends that the grid
// and pane must turn into Unicode and single newlines, as the expected strings in the tests below
// show.
std::vector<TFakeBook> SampleBooks() {
    return {
        {"Aldenmoor", "Ysolde", "The Salt Orchard", "First book.\r\nIts second line."},
        {"Ashgrove", "Tobin", "A Lantern for M\xE9ret",
         "Chapter one\r\n\r\nThe ferry left at dawn \x96 \x93without us\x94, said Ren\xE9\x85"},
        {"Avenell", "Corra", "Quiet Harbours", "Third."},
    };
}

// A window over a fake book table, its settings in a folder of the test's
// own, and message boxes and modal dialogs caught instead of shown.
class FormMainTest : public ::testing::Test {
protected:
    // XDG_CONFIG_HOME must point at config_ before any window exists, so that the file
    // WriteSettings makes is the one the window reads; the old value is kept so TearDown can put
    // it back.
    void SetUp() override {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_config_ = old;
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        // The hook records instead of showing, so no test blocks on a box; the previous hook is
        // kept for TearDown.
        old_message_hook_ = SetMessageHook(
            [this](QWidget*, QMessageBox::Icon icon, const QString& caption, const QString& text) {
                messages_.push_back({icon, caption, text});
            });
        // Every modal dialog is recorded and reported accepted at once, without running its loop;
        // the QPointer lets a test see later whether the window freed it.
        old_modal_hook_ = SetModalHook([this](QDialog& dialog) {
            dialogs_.push_back(&dialog);
            return int(QDialog::Accepted);
        });
        NewSource();
    }
    void TearDown() override {
        // The window is destroyed before the hooks are restored, so anything it reports while
        // closing still reaches this fixture instead of being shown.
        form_.reset();
        SetMessageHook(old_message_hook_);
        SetModalHook(old_modal_hook_);
        if (old_config_)
            ::setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }

    // Writes the settings file the window reads at creation: section Z, CRLF line ends, and a
    // UserPath that the window joins to the start table's name.
    void WriteSettings(const std::string& user_path) {
        WriteText(config_ / "kelmorvan.ini", "[Z]\r\nUserPath=" + user_path + "\r\n");
    }
    // A fresh table for the next window.
    void NewSource() {
        // CreateForm releases this pointer, so NewSource must run again before any further
        // CreateForm; source_ stays usable only while the window that owns the fake lives.
        unowned_source_ = std::make_unique<TFakeBookSource>();
        source_ = unowned_source_.get();
    }
    // Creating the window runs FormCreate; the window takes the table over.
    TFormMain& CreateForm() {
        // Assigning form_ destroys any previous window, and with it the fake that window owned.
        form_ = std::make_unique<TFormMain>(unowned_source_.release());
        return *form_;
    }
    QString PaneText() const { return form_->DBRichEdit1->toPlainText(); }
    int GridRows() const { return form_->DBGrid1->model()->rowCount(); }

    const std::string books_ = "/srv/kelpar-books";  // the fake's folder; never on disk
    TempDir config_;
    TFakeBookSource* source_ = nullptr;
    std::unique_ptr<TFakeBookSource> unowned_source_;  // until a window takes it
    std::unique_ptr<TFormMain> form_;
    std::vector<ShownMessage> messages_;
    std::vector<QPointer<QDialog>> dialogs_;

private:
    std::optional<std::string> old_config_;
    TMessageHook old_message_hook_;
    TModalHook old_modal_hook_;
};

TEST_F(FormMainTest, LaysOutTheWindowAsDesigned) {
    TFormMain& form = CreateForm();
    EXPECT_EQ(form.windowTitle(), "Verdanthe");
    EXPECT_EQ(form.size(), QSize(600, 450));
    EXPECT_EQ(form.PanelTop->height(), 49);
    EXPECT_EQ(form.PanelBottom->height(), 3);
    EXPECT_EQ(form.Splitter1->orientation(), Qt::Vertical);
    EXPECT_EQ(form.Splitter1->handleWidth(), 3);

    EXPECT_TRUE(form.LetterGroup->exclusive());
    EXPECT_EQ(form.LetterGroup->buttons().size(), kLetterButtonCount);
    // Button 0 is checked before any click.
    EXPECT_EQ(form.LetterGroup->checkedButton(), form.SpeedButtons[0]);
    const char* captions[kLetterButtonCount] = {"A", "B", "C", "D", "E", "F", "G",
                                                "H", "I", "J", "K", "L", "M", "N",
                                                "O", "P / Q", "R", "S", "T / U / V",
                                                "W / X / Y / Z"};
    // Buttons sit 25 pixels apart and are 22 wide, in rows at y 2 and y 25; a button spanning n
    // slots is 25n - 3 wide, so "P / Q" is 47, "T / U / V" 72 and "W / X / Y / Z" 97.
    const QRect geometry[kLetterButtonCount] = {
        {2, 2, 22, 22},   {27, 2, 22, 22},  {52, 2, 22, 22},   {77, 2, 22, 22},
        {102, 2, 22, 22}, {127, 2, 22, 22}, {152, 2, 22, 22},  {177, 2, 22, 22},
        {202, 2, 22, 22}, {227, 2, 22, 22}, {252, 2, 22, 22},  {277, 2, 22, 22},
        {302, 2, 22, 22}, {2, 25, 22, 22},  {27, 25, 22, 22},  {52, 25, 47, 22},
        {102, 25, 22, 22}, {127, 25, 22, 22}, {152, 25, 72, 22}, {227, 25, 97, 22}};
    for (int i = 0; i < kLetterButtonCount; ++i) {
        const QToolButton* button = form.SpeedButtons[static_cast<size_t>(i)];
        SCOPED_TRACE(captions[i]);
        EXPECT_EQ(button->text(), captions[i]);
        EXPECT_EQ(button->geometry(), geometry[i]);
        EXPECT_TRUE(button->isCheckable());
        EXPECT_EQ(button->parentWidget(), form.PanelTop);
    }

    const QTableView* grid = form.DBGrid1;
    EXPECT_EQ(grid->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(grid->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_FALSE(grid->verticalHeader()->isHidden());  // the indicator
    EXPECT_TRUE(form.DBRichEdit1->isReadOnly());
    EXPECT_EQ(form.DBRichEdit1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

    QStringList menus;
    for (QAction* menu : form.MainMenu1->actions()) menus << menu->text();
    EXPECT_EQ(menus, QStringList({"&File", "&Edit", "&Help"}));
    EXPECT_EQ(form.Exit1->text(), "&Exit");
    EXPECT_EQ(form.CopyText1->text(), "&Copy text to clipboard");
    EXPECT_EQ(form.About1->text(), "&About");
}

TEST_F(FormMainTest, GridShowsTheThreeColumnsAlsoWhenNoTableIsOpen) {
    // The titles come from the grid's model, not from the fake's five field names, so the grid
    // must pick three fields and rename them.
    auto titles = [this] {
        QStringList shown;
        const QAbstractItemModel* model = form_->DBGrid1->model();
        for (int column = 0; column < model->columnCount(); ++column)
            shown << model->headerData(column, Qt::Horizontal).toString();
        return shown;
    };
    source_->Tables[books_ + "/a_book.dat"] = SampleBooks();
    WriteSettings(books_);
    TFormMain& form = CreateForm();
    EXPECT_EQ(titles(), QStringList({"Last Name", "First Name", "Title"}));
    // Row 1, column 2 is the second book's title, decoded from its code-page bytes through
    // language 0.
    EXPECT_EQ(form.DBGrid1->model()->index(1, 2).data().toString(),
              QString::fromUtf8("A Lantern for Méret"));
    form.SpeedButtons[3]->click();  // no D table
    // The titles survive a failed open that leaves the table closed; only the rows drop to none.
    EXPECT_EQ(titles(), QStringList({"Last Name", "First Name", "Title"}));
    EXPECT_EQ(GridRows(), 0);
}

TEST_F(FormMainTest, WithoutSettingsFileOpensTheDefaultFolder) {
    CreateForm();
    // No settings file exists in config_, so the one name set is a_book.dat in the default folder
    // under the home folder; that open fails, and the failure is not checked here.
    ASSERT_EQ(source_->NamesSet.size(), 1u);
    EXPECT_EQ(source_->NamesSet[0], HomeFolder() + "/tarnquill/newtables/a_book.dat");
}

// A FIFO in the place of the settings file: the window is made without
// waiting for a writer, says why the settings were not read, and opens the
// default folder's table as without a settings file.
TEST_F(FormMainTest, SettingsFifoIsTakenAsMissingWithAMessage) {
    // The watchdog puts a FIFO where the settings file belongs; Finish returning true is what this
    // test reads as the window having waited on it.
    kelpar::testing::FifoWatchdog watchdog(config_ / "kelmorvan.ini", std::chrono::seconds(10));
    const std::string start = HomeFolder() + "/tarnquill/newtables/a_book.dat";
    source_->Tables[start] = SampleBooks();
    CreateForm();
    EXPECT_FALSE(watchdog.Finish()) << "the window waited for a writer of its settings file";
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].Icon, QMessageBox::Warning);
    EXPECT_EQ(messages_[0].Caption, "Verdanthe");
    // The warning must name the settings path that could not be read.
    EXPECT_TRUE(messages_[0].Text.contains(QString::fromStdString(SettingsFilePath()))) << messages_[0].Text.toStdString();
    ASSERT_EQ(source_->NamesSet.size(), 1u);
    EXPECT_EQ(source_->NamesSet[0], start);
    EXPECT_EQ(GridRows(), 3);
}

TEST_F(FormMainTest, UserPathWithOrWithoutSeparatorOpensTheSameTable) {
    // A folder with and without a trailing slash must both resolve to the one table; the fake also
    // folds a doubled slash, so this checks which table opened, not the exact name set.
    for (const std::string& user_path : {books_, books_ + "/"}) {
        SCOPED_TRACE(user_path);
        // Each round needs a fresh fake, because CreateForm took the last one and replacing the
        // window frees it; messages_ grows across rounds, so an empty list means no round raised a
        // message.
        NewSource();
        source_->Tables[books_ + "/a_book.dat"] = SampleBooks();
        WriteSettings(user_path);
        CreateForm();
        EXPECT_TRUE(messages_.empty());
        ASSERT_EQ(source_->OpenedPaths.size(), 1u);
        EXPECT_EQ(source_->OpenedPaths[0], books_ + "/a_book.dat");
        EXPECT_EQ(GridRows(), 3);
    }
    // A Windows path keeps its "\t" and "\n": the INI reader does no escapes.
    NewSource();
    WriteSettings("c:\\tarnquill\\newtables\\");
    CreateForm();
    // The file name is appended straight after the trailing backslash, with no slash added and no
    // separator changed.
    EXPECT_EQ(source_->NamesSet.back(), "c:\\tarnquill\\newtables\\a_book.dat");
}

TEST_F(FormMainTest, LetterButtonsOpenTheirTablesInTheStartFolder) {
    // "a_book.dat" at start and "A_book.dat" from the button name one table.
    for (const TLetterButton& button : kLetterButtons)
        source_->Tables[books_ + "/" + LetterTableFile(button)] = SampleBooks();
    WriteSettings(books_);
    TFormMain& form = CreateForm();
    ASSERT_EQ(source_->OpenedPaths.back(), books_ + "/A_book.dat");

    // A button for several letters opens a table named by its first letter in lower case, as "P /
    // Q" gives p_book.dat; single letters use the capital.
    const char* expected[kLetterButtonCount] = {
        "A_book.dat", "B_book.dat", "C_book.dat", "D_book.dat", "E_book.dat",
        "F_book.dat", "G_book.dat", "H_book.dat", "I_book.dat", "J_book.dat",
        "K_book.dat", "L_book.dat", "M_book.dat", "N_book.dat", "O_book.dat",
        "p_book.dat", "R_book.dat", "S_book.dat", "t_book.dat", "w_book.dat"};
    // Going from the last button down makes every click move the check away from another button,
    // ending on A, which was checked at start.
    for (int i = kLetterButtonCount - 1; i >= 0; --i) {
        SCOPED_TRACE(expected[i]);
        form.SpeedButtons[static_cast<size_t>(i)]->click();
        EXPECT_EQ(source_->NamesSet.back(), expected[i]);  // no folder: the start one stays
        EXPECT_EQ(source_->OpenedPaths.back(), books_ + "/" + expected[i]);
        // The button ids in LetterGroup match their index in SpeedButtons.
        EXPECT_EQ(form.LetterGroup->checkedId(), i);
        EXPECT_EQ(GridRows(), 3);
    }
    EXPECT_TRUE(messages_.empty());
}

TEST_F(FormMainTest, MissingFolderShowsTheErrorAndALaterButtonRecovers) {
    WriteSettings(books_);
    TFormMain& form = CreateForm();
    // With no table under the folder, the open at creation reports a critical error carrying 11010
    // and the full resolved name, yet the window is still made and can be shown.
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].Icon, QMessageBox::Critical);
    EXPECT_EQ(messages_[0].Caption, "Verdanthe");
    EXPECT_TRUE(messages_[0].Text.contains("11010"));
    EXPECT_TRUE(messages_[0].Text.contains(QString::fromStdString(books_ + "/a_book.dat")))
        << messages_[0].Text.toStdString();
    form.show();
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(GridRows(), 0);
    EXPECT_TRUE(PaneText().isEmpty());

    form.SpeedButtons[1]->click();  // still missing
    ASSERT_EQ(messages_.size(), 2u);
    EXPECT_TRUE(messages_[1].Text.contains("B_book.dat"));
    // The failed open leaves the fake closed.
    EXPECT_FALSE(source_->Active());

    // A table added to the same fake after the window exists is found on the next click, and that
    // click reopens even though B is already the checked button.
    source_->Tables[books_ + "/B_book.dat"] = SampleBooks();
    form.SpeedButtons[1]->click();
    EXPECT_EQ(messages_.size(), 2u);
    EXPECT_EQ(GridRows(), 3);
    // The pane shows the first record with its CRLF turned into a single newline.
    EXPECT_EQ(PaneText(), "First book.\nIts second line.");
}

TEST_F(FormMainTest, FailedOpenLeavesTheTableClosedAndEmptiesGridAndPane) {
    source_->Tables[books_ + "/a_book.dat"] = SampleBooks();
    WriteSettings(books_);
    TFormMain& form = CreateForm();
    ASSERT_EQ(GridRows(), 3);
    form.SpeedButtons[2]->click();  // no C table
    EXPECT_EQ(messages_.size(), 1u);
    EXPECT_FALSE(source_->Active());
    EXPECT_EQ(GridRows(), 0);
    EXPECT_TRUE(PaneText().isEmpty());
    // DataSource1 reports row -1 once nothing is open.
    EXPECT_EQ(form.DataSource1->IndicatorRow(), -1);
}

TEST_F(FormMainTest, TableSwitchesShowTheNewRecordWithoutTheTableSignal) {
    // Quiet stops the fake from emitting CurrentRowChanged, so the pane can only change if the
    // window reads the current record itself after each open or failed open.
    source_->Quiet = true;
    source_->Tables[books_ + "/a_book.dat"] = SampleBooks();
    source_->Tables[books_ + "/B_book.dat"] = {{"Brell", "Ida", "Tides", "B text."}};
    WriteSettings(books_);
    TFormMain& form = CreateForm();
    EXPECT_EQ(PaneText(), "First book.\nIts second line.");
    form.SpeedButtons[2]->click();  // no C table
    EXPECT_TRUE(PaneText().isEmpty());
    form.SpeedButtons[1]->click();
    EXPECT_EQ(PaneText(), "B text.");
    EXPECT_EQ(form.DataSource1->IndicatorRow(), 0);
}

TEST_F(FormMainTest, SettingsAreReleasedWhenTheOpenFails) {
    WriteSettings(books_);
    const std::string settings = SettingsFilePath();
    CreateForm();
    ASSERT_EQ(messages_.size(), 1u);
    // Lists this process's open descriptors through /proc. Entries such as . and .. fail readlink
    // and are skipped. readlink does not end its result with a null, so its length builds the
    // string.
    DIR* folder = ::opendir("/proc/self/fd");
    ASSERT_NE(folder, nullptr);
    while (const dirent* entry = ::readdir(folder)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0) {
            EXPECT_NE(std::string(target, static_cast<size_t>(length)), settings);
        }
    }
    ::closedir(folder);
}

TEST_F(FormMainTest, SelectingRowTwoShowsItsTextAndCopyPutsItOnTheClipboard) {
    source_->Tables[books_ + "/a_book.dat"] = SampleBooks();
    WriteSettings(books_);
    TFormMain& form = CreateForm();
    // Opening a non-empty table makes row 0 current, so the first text is shown without a click.
    EXPECT_EQ(source_->CurrentRow(), 0);
    EXPECT_EQ(PaneText(), "First book.\nIts second line.");
    EXPECT_EQ(form.DataSource1->IndicatorRow(), 0);

    const int reads = source_->TextReads;
    // Selecting in the grid moves the fake's current row, and the window follows with exactly one
    // text read.
    form.DBGrid1->selectRow(1);
    EXPECT_EQ(source_->CurrentRow(), 1);
    EXPECT_EQ(form.DataSource1->IndicatorRow(), 1);
    const QString book2 =
        QString::fromUtf8("Chapter one\n\nThe ferry left at dawn – “without us”, said René…");
    EXPECT_EQ(PaneText(), book2);
    EXPECT_EQ(source_->TextReads, reads + 1);
    form.DBGrid1->selectRow(1);  // the same record: no reload
    EXPECT_EQ(source_->TextReads, reads + 1);

    // Setting a known value first lets the check below prove that the copy wrote the clipboard.
    QApplication::clipboard()->setText("before");
    form.CopyText1->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), book2);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].Icon, QMessageBox::Information);
    EXPECT_EQ(messages_[0].Text, "Text copied to clipboard.");
    // After copying, the pane has no selection and its cursor is back at the start.
    EXPECT_FALSE(form.DBRichEdit1->textCursor().hasSelection());
    EXPECT_EQ(form.DBRichEdit1->textCursor().position(), 0);

    // A double click on the pane does the same.
    form.DBGrid1->selectRow(2);
    // Mouse input for a text edit goes to its viewport, so the double click is sent there.
    QWidget* viewport = form.DBRichEdit1->viewport();
    QMouseEvent double_click(QEvent::MouseButtonDblClick, QPointF(5, 5),
                             viewport->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                             Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &double_click);
    EXPECT_EQ(QApplication::clipboard()->text(), "Third.");
    EXPECT_EQ(messages_.size(), 2u);
}

TEST_F(FormMainTest, CopyOnAnEmptyPaneStillSaysSo) {
    // An empty table opens without error, with no current row and an empty pane.
    source_->Tables[books_ + "/a_book.dat"] = {};
    WriteSettings(books_);
    TFormMain& form = CreateForm();
    EXPECT_TRUE(messages_.empty());
    EXPECT_TRUE(PaneText().isEmpty());
    form.CopyText1->trigger();
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].Text, "Text copied to clipboard.");
}

TEST_F(FormMainTest, FailureWhileShowingARecordIsHandled) {
    source_->Tables[books_ + "/a_book.dat"] = SampleBooks();
    WriteSettings(books_);
    TFormMain& form = CreateForm();
    // From here each CurrentText throws the engine error naming text.blb, so changing the record
    // raises it inside the window.
    source_->FailTextRead = true;
    form.DBGrid1->selectRow(2);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].Caption, "Verdanthe");
    EXPECT_TRUE(messages_[0].Text.contains("text.blb"));
    source_->FailTextRead = false;
    // With reads working again, the next record change shows its text, so the failure left the
    // window usable.
    form.DBGrid1->selectRow(0);
    EXPECT_EQ(PaneText(), "First book.\nIts second line.");
}

TEST_F(FormMainTest, AboutShowsTheAboutBoxModallyAndFreesIt) {
    TFormMain& form = CreateForm();
    // The modal hook accepts at once; by the time trigger returns, the about box has been
    // destroyed, which nulls the QPointer.
    form.About1->trigger();
    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_TRUE(dialogs_[0].isNull());  // freed once shown
    // Cleared so that the count below holds only what the failing show reports.
    messages_.clear();

    // Freed also when showing it fails.
    SetModalHook([this](QDialog& dialog) -> int {
        dialogs_.push_back(&dialog);
        throw std::runtime_error("cannot show");
    });
    form.About1->trigger();
    ASSERT_EQ(dialogs_.size(), 2u);
    EXPECT_TRUE(dialogs_[1].isNull());
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].Text, "cannot show");
}

TEST_F(FormMainTest, ExitClosesTheWindow) {
    TFormMain& form = CreateForm();
    form.show();
    // Exit must hide the window that was shown.
    form.Exit1->trigger();
    EXPECT_FALSE(form.isVisible());
}

// Pictures of the window for a person to look at, kept with the build.
TEST_F(FormMainTest, SavesScreenshotsOfTheWindowWithABook) {
    source_->Tables[books_ + "/a_book.dat"] = SampleBooks();
    // Twelve long paragraphs replace the second book's text, so the pane holds more than fits.
    std::string long_text;
    for (int paragraph = 1; paragraph <= 12; ++paragraph)
        long_text += "Paragraph " + std::to_string(paragraph) +
                     ". The lamps along the quay were lit one by one, and the ferryman counted "
                     "them aloud as if the number could change before morning.\r\n\r\n";
    source_->Tables[books_ + "/a_book.dat"][1].Text = long_text;
    WriteSettings(books_);
    TFormMain& form = CreateForm();
    form.show();
    form.DBGrid1->selectRow(1);
    // Lets the shown window lay out and paint before it is grabbed.
    QApplication::processEvents();

    // KELPAR_TEST_ARTIFACTS is a path set by the build; the folder is made if it is missing.
    const std::filesystem::path folder = KELPAR_TEST_ARTIFACTS;
    std::filesystem::create_directories(folder);
    const QString main_shot = QString::fromStdString((folder / "verdanthe-main.png").string());
    const QPixmap picture = form.grab();
    EXPECT_EQ(picture.size(), QSize(600, 450));
    EXPECT_TRUE(picture.save(main_shot));

    // The about box is shown directly, not through the modal hook, so it stays open to be grabbed.
    TFormAbout about(&form);
    about.show();
    QApplication::processEvents();
    EXPECT_TRUE(about.grab().save(
        QString::fromStdString((folder / "verdanthe-about.png").string())));
    EXPECT_TRUE(messages_.empty());
}

}  // namespace
}  // namespace kelpar::reader
