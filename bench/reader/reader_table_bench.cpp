// The reader over a real book table of 100,000 books (KELPAR_READER_BOOKS
// changes the number), offscreen: opening the table with its first page
// shown, and scrolling the grid from the top to the bottom page by page,
// each page painted. Beside them, the clone cursor's block reads alone (no
// Qt), which is the table's share of the scrolling. The table is written
// once into a temporary folder by the sample-book writer (short texts: the
// grid never reads them).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QScrollBar>
#include <QTableView>

#include "app/forms/form_main.h"
#include "app/forms/reader_application.h"
#include "app/sample_books/sample_books.h"
#include "app/table/book_table_source.h"
#include "app/table/cursor_rows_model.h"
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

// The window over the real table (no settings: the table is set directly).
struct Window {
    Window() : source(new TBookTableSource), form(source) {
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
    TBookTableSource* source;
    TFormMain form;
};

void BM_OpenTableAndShowFirstPage(benchmark::State& state) {
    Table();
    Window window;
    for (auto _ : state) window.Open();
    state.counters["books"] = benchmark::Counter(window.source->Rows().TotalRows());
}
BENCHMARK(BM_OpenTableAndShowFirstPage)->Unit(benchmark::kMicrosecond);

// One iteration scrolls the whole table from top to bottom, page by page.
void BM_ScrollWholeTablePageByPage(benchmark::State& state) {
    Table();
    Window window;
    QTableView* grid = window.form.DBGrid1;
    int64_t pages = 0;
    for (auto _ : state) {
        window.Open();
        QScrollBar* bar = grid->verticalScrollBar();
        while (true) {
            const int before = bar->value();
            bar->setValue(before + bar->pageStep());
            // A bar already at the end of the rows fetched so far does not
            // move: the next block is asked for as the view would.
            if (bar->value() == before) {
                if (!grid->model()->canFetchMore({})) break;
                grid->model()->fetchMore({});
            }
            QApplication::processEvents();
            grid->viewport()->repaint();
            ++pages;
        }
        if (grid->model()->rowCount() != Books()) state.SkipWithError("not every row was reached");
    }
    state.counters["rows_per_page"] = benchmark::Counter(grid->verticalScrollBar()->pageStep());
    state.counters["pages"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kAvgIterations);
    state.counters["us_per_page"] =
        benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["records_read"] = benchmark::Counter(static_cast<double>(window.source->Rows().RecordsRead()));
}
BENCHMARK(BM_ScrollWholeTablePageByPage)->Unit(benchmark::kMillisecond)->Iterations(1);

// The table's share: every block of the grid read once from the clone
// cursor, without a view.
void BM_CloneCursorBlockReads(benchmark::State& state) {
    Table();
    Window window;
    window.Open();
    for (auto _ : state) {
        kelpar::reader::TCursorRowsModel rows;
        rows.SetCursor(window.source->Table().Handle()->CloneCursor());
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
