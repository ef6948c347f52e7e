// The main window "Verdanthe": twenty letter buttons over a read-only grid
// of the open book table, a splitter, and a read-only pane with the text of
// the selected book; a menu to leave, copy the text and see the about box.
//
// The window holds one book table (`Table1`) and drives it only through
// close, table name and open. Every handler runs through the application's
// exception handler, so a failure shows a message box and the window stays.
#pragma once

#include <array>
#include <string>

#include <QMainWindow>

class QAction;
class QButtonGroup;
class QFrame;
class QMenuBar;
class QSplitter;
class QTableView;
class QTextEdit;
class QToolButton;

namespace kelpar::reader {

class TBookGridModel;
class TBookSource;

// One letter button: where it sits on the top panel and what it opens.
struct TLetterButton {
    const char* Name;     // object name, "SpeedButtonA" ...
    const char* Caption;
    int Row;              // 0 or 1
    int Left;
    int Width;
    const char* TableFile;  // nullptr: the caption followed by "_book.dat"
};
inline constexpr int kLetterButtonCount = 20;
extern const std::array<TLetterButton, kLetterButtonCount> kLetterButtons;

// The table file a letter button opens.
std::string LetterTableFile(const TLetterButton& button);

class TFormMain : public QMainWindow {
    Q_OBJECT

public:
    // Takes the table over (it becomes the window's child) and runs
    // FormCreate; a failure there is shown and the window still opens.
    explicit TFormMain(TBookSource* table, QWidget* parent = nullptr);
    ~TFormMain() override;

    // Reads the settings once and opens "a_book.dat" in the folder they name.
    void FormCreate();
    // The letter button at index in kLetterButtons.
    void SpeedButtonClick(int index);
    // Copies the pane's whole text to the clipboard and says so.
    void DBRichEdit1DblClick();
    void About1Click();
    void Exit1Click();

    QFrame* PanelTop = nullptr;
    std::array<QToolButton*, kLetterButtonCount> SpeedButtons{};
    QButtonGroup* LetterGroup = nullptr;
    QTableView* DBGrid1 = nullptr;
    QSplitter* Splitter1 = nullptr;
    QTextEdit* DBRichEdit1 = nullptr;
    QFrame* PanelBottom = nullptr;
    QMenuBar* MainMenu1 = nullptr;
    QAction* Exit1 = nullptr;
    QAction* CopyText1 = nullptr;
    QAction* About1 = nullptr;
    TBookSource* Table1 = nullptr;
    TBookGridModel* DataSource1 = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreatePanelTop();
    void CreateGridAndPane();
    void CreateMenu();
    void OpenTable(const std::string& table_name);
    void ShowCurrentRecord(int row);
    void FollowOpenedTable(int loads_before);
    void GridRowChanged(int row);

    // Set while the window moves the grid to the table's record, so the grid
    // does not move the table back.
    bool following_table_ = false;
    // Counts the records shown, so a table switch can tell whether the
    // table's own signal showed the new one.
    int record_loads_ = 0;
};

}  // namespace kelpar::reader
