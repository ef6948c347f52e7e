// The reader's share of browsing a large book table: the main window's grid
// (the column proxy with its code-page conversion, the row indicator and the
// table view) over a table model that hands out rows in blocks of 256 as the
// view asks for more, as the dataset's model does. Measured offscreen:
// showing a freshly opened table, and scrolling a 100,000-book table page by
// page, each page painted. The table side (cursor reads) is not in these
// figures; the model's rows cost only their generation.
#include <benchmark/benchmark.h>

#include <QAbstractTableModel>
#include <QApplication>
#include <QByteArray>
#include <QScrollBar>
#include <QTableView>

#include "app/forms/book_grid_model.h"
#include "app/forms/book_source.h"
#include "app/forms/form_main.h"
#include "app/forms/reader_application.h"
#include "bench/reader/grid_scroll.h"
#include "bench/reader/model_source.h"

namespace {

constexpr int kBooks = 100000;
constexpr int kBlock = 256;

class TBlockModel : public QAbstractTableModel {
public:
    void Open(int books) {
        beginResetModel();
        books_ = books;
        fetched_ = std::min(books, kBlock);
        endResetModel();
    }
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : fetched_;
    }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 5; }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole) return {};
        switch (index.column()) {
            case 0: return index.row();
            case 1: return QByteArray("Title of book ") + QByteArray::number(index.row());
            case 2: return QByteArray("J\xF6rg");
            case 3: return QByteArray("M\xFCller-") + QByteArray::number(index.row() / 7);
            default: return QStringLiteral("(MEMO)");
        }
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        static const char* kNames[] = {"BookNo", "Title", "AuthorFirstName", "AuthorSurname",
                                       "TextKettril"};
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
            return QString::fromLatin1(kNames[section]);
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    bool canFetchMore(const QModelIndex& parent) const override {
        return !parent.isValid() && fetched_ < books_;
    }
    void fetchMore(const QModelIndex& parent) override {
        if (parent.isValid()) return;
        const int more = std::min(kBlock, books_ - fetched_);
        if (more <= 0) return;
        beginInsertRows({}, fetched_, fetched_ + more - 1);
        fetched_ += more;
        endInsertRows();
    }

private:
    int books_ = 0;
    int fetched_ = 0;
};

using TBenchSource = kelpar::bench::TModelSource<TBlockModel>;

// The window as the reader shows it, over the block model.
struct Window {
    Window() : form(new TBenchSource(kBooks)) {
        form.show();
        QApplication::processEvents();
    }
    kelpar::reader::TFormMain form;
};

void BM_OpenTableAndShowFirstPage(benchmark::State& state) {
    Window window;
    auto* source = static_cast<TBenchSource*>(window.form.Table1);
    for (auto _ : state) {
        source->Open();
        // The view lays its rows out on the next pass of the event loop.
        QApplication::processEvents();
        window.form.DBGrid1->viewport()->repaint();
    }
}
BENCHMARK(BM_OpenTableAndShowFirstPage)->Unit(benchmark::kMicrosecond);

// One iteration scrolls the whole table from top to bottom, page by page.
void BM_ScrollWholeTablePageByPage(benchmark::State& state) {
    Window window;
    auto* source = static_cast<TBenchSource*>(window.form.Table1);
    QTableView* grid = window.form.DBGrid1;
    int64_t pages = 0;
    for (auto _ : state) {
        source->Open();
        QApplication::processEvents();
        pages += kelpar::bench::ScrollWholeGrid(grid);
        if (grid->model()->rowCount() != kBooks) state.SkipWithError("not every row was reached");
    }
    state.counters["rows_per_page"] = benchmark::Counter(
        static_cast<double>(grid->verticalScrollBar()->pageStep()));
    state.counters["pages"] = benchmark::Counter(static_cast<double>(pages),
                                                 benchmark::Counter::kAvgIterations);
    state.counters["us_per_page"] = benchmark::Counter(
        static_cast<double>(pages), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScrollWholeTablePageByPage)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    kelpar::reader::TReaderApplication application(argc, argv);
    kelpar::reader::SetMessageHook([](QWidget*, QMessageBox::Icon, const QString&,
                                      const QString&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
