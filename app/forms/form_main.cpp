/*
 * Builds the main window and keeps the book table, its grid and its text pane in step. The
 * constructor lays out the letter buttons, the grid over a TBookGridModel, the pane and the menu,
 * then runs FormCreate to open the start table. Every open goes through OpenTable (close, set
 * name, open). The table's CurrentRowChanged signal drives ShowCurrentRecord, which moves the
 * grid's indicator and selection and loads the memo text. Row changes the user makes in the grid
 * go back to the table through GridRowChanged, and following_table_ keeps that from looping.
 */
#include "app/forms/form_main.h"

#include <QAction>
#include <QButtonGroup>
#include <QEvent>
#include <QFrame>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/forms/book_grid_model.h"
#include "app/forms/book_source.h"
#include "app/forms/form_about.h"
#include "app/forms/reader_application.h"
#include "app/forms/table_text.h"
#include "app/settings/ini_file.h"
#include "app/settings/reader_settings.h"

namespace kelpar::reader {

// Row is the button row and Left and Width are in pixels; a single letter is 22 wide and buttons
// sit 25 apart. Buttons covering several letters name their TableFile explicitly.
const std::array<TLetterButton, kLetterButtonCount> kLetterButtons = {{
    {"SpeedButtonA", "A", 0, 2, 22, nullptr},
    {"SpeedButtonB", "B", 0, 27, 22, nullptr},
    {"SpeedButtonC", "C", 0, 52, 22, nullptr},
    {"SpeedButtonD", "D", 0, 77, 22, nullptr},
    {"SpeedButtonE", "E", 0, 102, 22, nullptr},
    {"SpeedButtonF", "F", 0, 127, 22, nullptr},
    {"SpeedButtonG", "G", 0, 152, 22, nullptr},
    {"SpeedButtonH", "H", 0, 177, 22, nullptr},
    {"SpeedButtonI", "I", 0, 202, 22, nullptr},
    {"SpeedButtonJ", "J", 0, 227, 22, nullptr},
    {"SpeedButtonK", "K", 0, 252, 22, nullptr},
    {"SpeedButtonL", "L", 0, 277, 22, nullptr},
    {"SpeedButtonM", "M", 0, 302, 22, nullptr},
    {"SpeedButtonN", "N", 1, 2, 22, nullptr},
    {"SpeedButtonO", "O", 1, 27, 22, nullptr},
    {"SpeedButtonP", "P / Q", 1, 52, 47, "p_book.dat"},
    {"SpeedButtonR", "R", 1, 102, 22, nullptr},
    {"SpeedButtonS", "S", 1, 127, 22, nullptr},
    {"SpeedButtonT", "T / U / V", 1, 152, 72, "t_book.dat"},
    {"SpeedButtonW", "W / X / Y / Z", 1, 227, 97, "w_book.dat"},
}};

// Example: "B" has no TableFile and gives "B_book.dat". "P / Q" gives "p_book.dat" from its
// TableFile.
std::string LetterTableFile(const TLetterButton& button) {
    return button.TableFile ? std::string(button.TableFile)
                            : std::string(button.Caption) + "_book.dat";
}

namespace {

constexpr int kFormWidth = 600;
constexpr int kFormHeight = 450;
constexpr int kPanelTopHeight = 49;
constexpr int kButtonRowTop[2] = {2, 25};
constexpr int kButtonHeight = 22;
constexpr int kGridHeight = 120;
constexpr int kSplitterHeight = 3;
constexpr int kPanelBottomHeight = 3;
constexpr int kIndicatorWidth = 14;

constexpr int kColumnWidths[TBookGridModel::kColumnCount] = {120, 120, 290};

// Column lines without row lines: the grid draws no lines of its own and
// each cell draws its right edge.
class TColumnLineDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The cell is painted first, then its right edge in the palette's Mid colour. With
        // setShowGrid(false), this leaves vertical lines only.
        QStyledItemDelegate::paint(painter, option, index);
        painter->save();
        painter->setPen(option.palette.color(QPalette::Mid));
        painter->drawLine(option.rect.topRight(), option.rect.bottomRight());
        painter->restore();
    }
};

}  // namespace

// Table1 is set in the initializer because CreateGridAndPane reads its model.
TFormMain::TFormMain(TBookSource* table, QWidget* parent) : QMainWindow(parent), Table1(table) {
    setObjectName(QStringLiteral("FormMain"));
    setWindowTitle(QString::fromUtf8(kApplicationTitle));
    // Reparenting makes the window own the table, so Qt deletes it with the window after the
    // destructor has closed it.
    Table1->setParent(this);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    setCentralWidget(central);

    // Order matters: PanelTop and Splitter1 must exist before they are added to the layout just
    // below.
    CreatePanelTop();
    CreateGridAndPane();
    PanelBottom = new QFrame(central);
    PanelBottom->setObjectName(QStringLiteral("PanelBottom"));
    PanelBottom->setFrameShape(QFrame::NoFrame);
    PanelBottom->setFixedHeight(kPanelBottomHeight);
    layout->addWidget(PanelTop);
    layout->addWidget(Splitter1, 1);
    layout->addWidget(PanelBottom);
    CreateMenu();

    resize(kFormWidth, kFormHeight);
    // Centres the window on the screen's available area; without a screen it keeps the default
    // position.
    if (const QScreen* screen = this->screen()) {
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }

    // Connected before FormCreate runs, so the start-up open already reports its record through
    // ShowCurrentRecord.
    connect(Table1, &TBookSource::CurrentRowChanged, this,
            Guarded(this, [this](int row) { ShowCurrentRecord(row); }));
    // The wrapped callable is invoked at once, so a failure inside FormCreate is handled there and
    // the constructor still completes.
    Guarded(this, [this] { FormCreate(); })();
}

TFormMain::~TFormMain() {
    // The table closes before the grid and its model go.
    disconnect(Table1, nullptr, this, nullptr);
    try {
        Table1->Close();
    } catch (...) {
        // Closing only releases; nothing is left to report it to.
    }
    // Detaching the view, then clearing the proxy's source, removes the proxy's connections to the
    // table's model while both still exist.
    DBGrid1->setModel(nullptr);
    DataSource1->setSourceModel(nullptr);
}

void TFormMain::CreatePanelTop() {
    PanelTop = new QFrame(centralWidget());
    PanelTop->setObjectName(QStringLiteral("PanelTop"));
    PanelTop->setFrameShape(QFrame::Panel);
    PanelTop->setFrameShadow(QFrame::Raised);
    PanelTop->setFixedHeight(kPanelTopHeight);

    LetterGroup = new QButtonGroup(this);
    // Checking one button unchecks the others, so only one letter appears pressed.
    LetterGroup->setExclusive(true);
    for (int i = 0; i < kLetterButtonCount; ++i) {
        const TLetterButton& spec = kLetterButtons[static_cast<size_t>(i)];
        auto* button = new QToolButton(PanelTop);
        button->setObjectName(QString::fromLatin1(spec.Name));
        button->setText(QString::fromLatin1(spec.Caption));
        button->setCheckable(true);
        button->setFocusPolicy(Qt::NoFocus);  // speed buttons never take the focus
        // The panel has no layout, so each button is placed absolutely. Left and Width come from
        // its entry, and the top is 2 or 25 by its row.
        button->setGeometry(spec.Left, kButtonRowTop[spec.Row], spec.Width, kButtonHeight);
        LetterGroup->addButton(button, i);
        SpeedButtons[static_cast<size_t>(i)] = button;
        // i is captured by value, so each button opens its own kLetterButtons entry.
        connect(button, &QToolButton::clicked, this,
                Guarded(this, [this, i](bool) { SpeedButtonClick(i); }));
    }
    SpeedButtons[0]->setChecked(true);
}

void TFormMain::CreateGridAndPane() {
    Splitter1 = new QSplitter(Qt::Vertical, centralWidget());
    Splitter1->setObjectName(QStringLiteral("Splitter1"));
    Splitter1->setHandleWidth(kSplitterHeight);
    Splitter1->setChildrenCollapsible(false);

    // The proxy is attached once to the table's model. That model lives as long as the table, so
    // later opens only reset it.
    DataSource1 = new TBookGridModel(this);
    DataSource1->setSourceModel(Table1->Model());

    DBGrid1 = new QTableView(Splitter1);
    DBGrid1->setObjectName(QStringLiteral("DBGrid1"));
    DBGrid1->setModel(DataSource1);
    DBGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DBGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    DBGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    DBGrid1->setTabKeyNavigation(true);
    DBGrid1->setShowGrid(false);
    DBGrid1->setWordWrap(false);
    DBGrid1->setItemDelegate(new TColumnLineDelegate(DBGrid1));
    DBGrid1->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    DBGrid1->horizontalHeader()->setHighlightSections(false);
    DBGrid1->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QHeaderView* indicator = DBGrid1->verticalHeader();
    indicator->setSectionResizeMode(QHeaderView::Fixed);
    // Rows are a fixed font height plus 4 pixels, which keeps the indicator header and the rows
    // aligned.
    indicator->setDefaultSectionSize(DBGrid1->fontMetrics().height() + 4);
    indicator->setFixedWidth(kIndicatorWidth);
    indicator->setDefaultAlignment(Qt::AlignCenter);
    indicator->setHighlightSections(false);

    DBRichEdit1 = new QTextEdit(Splitter1);
    DBRichEdit1->setObjectName(QStringLiteral("DBRichEdit1"));
    DBRichEdit1->setReadOnly(true);
    DBRichEdit1->setAcceptRichText(false);
    DBRichEdit1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    DBRichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    DBRichEdit1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Mouse events arrive at the viewport, so the filter goes there; a double-click then copies
    // the text through eventFilter.
    DBRichEdit1->viewport()->installEventFilter(this);

    Splitter1->addWidget(DBGrid1);
    Splitter1->addWidget(DBRichEdit1);
    Splitter1->setStretchFactor(0, 0);
    Splitter1->setStretchFactor(1, 1);
    // Stretch factors 0 and 1 give any extra height to the pane. The grid is asked for 120 pixels
    // to start.
    Splitter1->setSizes({kGridHeight, kFormHeight});

    // setModel above replaced the selection model, so this connect must follow it to reach the
    // live one.
    connect(DBGrid1->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            Guarded(this, [this](const QModelIndex& current, const QModelIndex&) {
                GridRowChanged(current.isValid() ? current.row() : -1);
            }));
    // Persistent columns: their widths are set once and kept across tables.
    for (int column = 0; column < TBookGridModel::kColumnCount; ++column)
        DBGrid1->horizontalHeader()->resizeSection(column, kColumnWidths[column]);
}

void TFormMain::CreateMenu() {
    MainMenu1 = menuBar();
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
    QMenu* file = MainMenu1->addMenu(QStringLiteral("&File"));
    Exit1 = file->addAction(QStringLiteral("&Exit"));
    Exit1->setObjectName(QStringLiteral("Exit1"));
    QMenu* edit = MainMenu1->addMenu(QStringLiteral("&Edit"));
    CopyText1 = edit->addAction(QStringLiteral("&Copy text to clipboard"));
    CopyText1->setObjectName(QStringLiteral("Copytexttoclipboard1"));
    QMenu* help = MainMenu1->addMenu(QStringLiteral("&Help"));
    About1 = help->addAction(QStringLiteral("&About"));
    About1->setObjectName(QStringLiteral("About1"));

    connect(Exit1, &QAction::triggered, this, Guarded(this, [this](bool) { Exit1Click(); }));
    // Copying from the menu runs the same handler as a double-click on the pane.
    connect(CopyText1, &QAction::triggered, this,
            Guarded(this, [this](bool) { DBRichEdit1DblClick(); }));
    connect(About1, &QAction::triggered, this, Guarded(this, [this](bool) { About1Click(); }));
}

void TFormMain::FormCreate() {
    // The settings are read once, here; the object holds no file open, and
    // it goes when this handler leaves, however it leaves.
    const TIniFile settings(SettingsFilePath());
    // A settings file the reader cannot read counts as a missing one; the
    // user learns why the default folder is used.
    if (!settings.Problem().empty()) {
        ShowMessage(this, QMessageBox::Warning, QString::fromUtf8(kApplicationTitle),
                    QString::fromStdString(settings.Problem()));
    }
    // The name carries the folder, and the table keeps it for the bare names the letter buttons
    // set later.
    OpenTable(BookTableName(ReadUserPath(settings), kStartTableFile));
}

void TFormMain::SpeedButtonClick(int index) {
    // The name holds no folder: the table keeps the one set at start-up.
    OpenTable(LetterTableFile(kLetterButtons.at(static_cast<size_t>(index))));
}

void TFormMain::OpenTable(const std::string& table_name) {
    // A snapshot of record_loads_ taken before the switch, so FollowOpenedTable can tell whether
    // CurrentRowChanged fired during it.
    const int loads = record_loads_;
    try {
        Table1->Close();
        Table1->SetTableName(table_name);
        Table1->Open();
    } catch (...) {
        // On failure the window still syncs with the table's state, which is closed after a failed
        // open, and then rethrows so the guard reports the error.
        FollowOpenedTable(loads);
        throw;
    }
    FollowOpenedTable(loads);
}

// Example: the table shows row 0 in table A, then row 0 in table B. If the table emits nothing
// because the row number stayed 0, record_loads_ is unchanged and the record is loaded here.
void TFormMain::FollowOpenedTable(int loads_before) {
    // The table's signal has normally shown the new record already; this
    // covers a table that stays on "the same" row number across the switch.
    if (record_loads_ == loads_before)
        ShowCurrentRecord(Table1->Active() ? Table1->CurrentRow() : -1);
}

void TFormMain::ShowCurrentRecord(int row) {
    // Counted first, so every call marks the switch as handled, even one that shows no record.
    ++record_loads_;
    // The language is refreshed before the grid moves, so cells redraw in the new table's code
    // page.
    DataSource1->SetLanguageId(Table1->LanguageId());
    DataSource1->SetIndicatorRow(row);
    // setCurrentIndex below emits currentRowChanged at once. The flag makes GridRowChanged ignore
    // it instead of writing the row back to the table.
    following_table_ = true;
    QItemSelectionModel* selection = DBGrid1->selectionModel();
    // A row of -1, or a row the model has not fetched yet, clears the selection instead.
    if (row >= 0 && row < DataSource1->rowCount()) {
        const QModelIndex cell = DataSource1->index(row, 0);
        selection->setCurrentIndex(cell, QItemSelectionModel::ClearAndSelect |
                                             QItemSelectionModel::Rows);
        DBGrid1->scrollTo(cell);
    } else {
        selection->clear();
    }
    following_table_ = false;

    // With no current record the pane is cleared. The memo bytes are decoded with the same
    // language as the grid.
    const std::string text = row >= 0 ? Table1->CurrentText() : std::string();
    DBRichEdit1->setPlainText(TableTextToUnicode(Table1->LanguageId(), text));
}

void TFormMain::GridRowChanged(int row) {
    // Ignored cases: moves made by ShowCurrentRecord, a cleared selection, and the row that is
    // already current. Skipping them avoids a redundant SetCurrentRow and the signal it triggers.
    if (following_table_ || row < 0 || row == Table1->CurrentRow()) return;
    Table1->SetCurrentRow(row);
}

void TFormMain::DBRichEdit1DblClick() {
    // Select all, then copy, puts the whole plain text on the clipboard. Moving the cursor to the
    // start afterwards drops the selection.
    DBRichEdit1->selectAll();
    DBRichEdit1->copy();
    ShowMessage(this, QMessageBox::Information, QString::fromUtf8(kApplicationTitle),
                QStringLiteral("Text copied to clipboard."));
    QTextCursor cursor = DBRichEdit1->textCursor();
    cursor.movePosition(QTextCursor::Start);
    DBRichEdit1->setTextCursor(cursor);
}

void TFormMain::About1Click() {
    // A stack object: freed when the box closes, also when showing it fails.
    TFormAbout about(this);
    ExecModal(about);
}

void TFormMain::Exit1Click() { close(); }

bool TFormMain::eventFilter(QObject* watched, QEvent* event) {
    // The double-click is consumed here by returning true, so the text edit's own word selection
    // does not run.
    if (DBRichEdit1 && watched == DBRichEdit1->viewport() &&
        event->type() == QEvent::MouseButtonDblClick) {
        Guarded(this, [this] { DBRichEdit1DblClick(); })();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

}  // namespace kelpar::reader
