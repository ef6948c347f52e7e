// The reader over a real book table of 100,000 books (KELPAR_READER_BOOKS
// changes the number), offscreen: opening the table with its first page
// shown, and scrolling the grid from the top to the bottom page by page,
// each page painted. Beside them, the same window over rows made in memory
// (the window's own share, the yardstick), and the clone cursor's block
// reads alone (no Qt), which is the table's share of the scrolling. The
// table is written once into a temporary folder by the sample-book writer
// (short texts: the grid never reads them).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QAbstractTableModel>
#include <QApplication>
#include <QScrollBar>
#include <QTableView>

#include "app/forms/form_main.h"
#include "app/forms/reader_application.h"
#include "app/sample_books/sample_books.h"
#include "app/table/book_table_source.h"
#include "app/table/cursor_rows_model.h"
#include "bench/reader/grid_scroll.h"
#include "bench/reader/model_source.h"
#include "components/session/kelpar_session.h"
#include "engine/core/cursor/data_cursor.h"

namespace {

namespace samples = kelpar::samples;
using kelpar::reader::TBookTableSource;
using kelpar::reader::TFormMain;

int Books() {
    const char* text = std::getenv("KELPAR_READER_BOOKS");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 100000;
}

// The folder of the benchmark's table, written on first use and removed at
// the end of the program.
struct BenchTable {
    BenchTable() {
        char pattern[] = "/tmp/kelpar-reader-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        std::vector<samples::TSampleBook> books = samples::MakeSampleBooks("A", Books());
        for (samples::TSampleBook& book : books) book.Text.resize(std::min<size_t>(book.Text.size(), 200));
        samples::WriteBookTable(folder, "a_book", books);
    }
    ~BenchTable() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string Path() const { return folder + "/a_book.dat"; }
    std::string folder;
};

BenchTable& Table() {
    static BenchTable table;
    return table;
}

// The grid's rows made in memory, handed out in blocks of 64 as the
// table's model does: the yardstick without any table.
class TMemoryRows : public QAbstractTableModel {
public:
    void Open(int books) {
        beginResetModel();
        books_ = books;
        fetched_ = std::min(books, kBlock);
        endResetModel();
    }
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : fetched_; }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 3; }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole) return {};
        switch (index.column()) {
            case 0: return QByteArray("Surname ") + QByteArray::number(index.row() / 7);
            case 1: return QByteArray("J\xF6rn");
            default: return QByteArray("Title of book ") + QByteArray::number(index.row());
        }
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        static const char* kNames[] = {"AuthorSurname", "AuthorFirstName", "Title"};
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole) return QString::fromLatin1(kNames[section]);
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    bool canFetchMore(const QModelIndex& parent) const override { return !parent.isValid() && fetched_ < books_; }
    void fetchMore(const QModelIndex& parent) override {
        const int more = std::min(kBlock, books_ - fetched_);
        if (parent.isValid() || more <= 0) return;
        beginInsertRows({}, fetched_, fetched_ + more - 1);
        fetched_ += more;
        endInsertRows();
    }

private:
    static constexpr int kBlock = 64;  // as the table's model
    int books_ = 0;
    int fetched_ = 0;
};

using TMemorySource = kelpar::bench::TModelSource<TMemoryRows>;

// The window over the real table, or over rows in memory.
struct Window {
    explicit Window(bool in_memory)
        : source(in_memory ? static_cast<kelpar::reader::TBookSource*>(new TMemorySource(Books())) : new TBookTableSource),
          form(source) {
        form.show();
        QApplication::processEvents();
    }
    void Open() {
        source->Close();
        source->SetTableName(Table().Path());
        source->Open();
        QApplication::processEvents();
        form.DBGrid1->viewport()->repaint();
    }
    TBookTableSource& Real() { return *static_cast<TBookTableSource*>(source); }
    kelpar::reader::TBookSource* source;
    TFormMain form;
};

// Argument 1: the real table; 0: rows in memory.
void BM_OpenTableAndShowFirstPage(benchmark::State& state) {
    Table();
    Window window(state.range(0) == 0);
    for (auto _ : state) window.Open();
    state.SetLabel(state.range(0) ? "table" : "memory");
}
BENCHMARK(BM_OpenTableAndShowFirstPage)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// One iteration scrolls the whole table from top to bottom, page by page.
void BM_ScrollWholeTablePageByPage(benchmark::State& state) {
    Table();
    Window window(state.range(0) == 0);
    QTableView* grid = window.form.DBGrid1;
    int64_t pages = 0;
    for (auto _ : state) {
        window.Open();
        pages += kelpar::bench::ScrollWholeGrid(grid);
        if (grid->model()->rowCount() != Books()) state.SkipWithError("not every row was reached");
    }
    state.counters["rows_per_page"] = benchmark::Counter(grid->verticalScrollBar()->pageStep());
    state.counters["pages"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kAvgIterations);
    state.counters["us_per_page"] =
        benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (state.range(0)) {
        state.counters["records_read"] = benchmark::Counter(static_cast<double>(window.Real().Rows().RecordsRead()));
    }
    state.SetLabel(state.range(0) ? "table" : "memory");
}
BENCHMARK(BM_ScrollWholeTablePageByPage)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

// The table's share: every block of the grid read once from the clone
// cursor, without a view.
void BM_CloneCursorBlockReads(benchmark::State& state) {
    Table();
    Window window(false);
    window.Open();
    for (auto _ : state) {
        kelpar::reader::TCursorRowsModel rows;
        rows.SetCursor(window.Real().Table().Handle()->CloneCursor());
        while (rows.canFetchMore({})) rows.fetchMore({});
        for (int row = 0; row < rows.rowCount(); row += rows.BlockSize()) {
            benchmark::DoNotOptimize(rows.data(rows.index(row, 1)));
        }
        if (rows.RecordsRead() != Books()) state.SkipWithError("not every record was read");
    }
}
BENCHMARK(BM_CloneCursorBlockReads)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The window's start-up reads its settings: give it a settings folder of
    // its own, pointing at the benchmark's table.
    const std::string config = Table().folder + "/config";
    std::filesystem::create_directories(config);
    std::ofstream(config + "/kelmorvan.ini") << "[Z]\r\nUserPath=" << Table().folder << "\r\n";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    kelpar::reader::TReaderApplication application(argc, argv);
    kelpar::reader::SetMessageHook([](QWidget*, QMessageBox::Icon, const QString&, const QString& text) {
        std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kelpar::DefaultSession()->SetActive(false);
    return 0;
}
