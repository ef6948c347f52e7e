// Scrolling a table front to back through the dataset component (First,
// then Next to the end, reading two fields of every row as a grid does)
// against the cursor's own scans of the same table, reading the same two
// fields: stepping (first record, then Skip(1), fields from the cursor's
// current record) and reading (GetNextRecord into a buffer, as a program
// without the dataset reads), in physical order and in the order of an
// index, in one run. The end of the run prints each dataset/cursor time
// ratio.
//
// Rows: --rows=N or KELPAR_SCROLL_ROWS (default 1,000,000). The table is
// made once per run in a temporary folder and removed at exit.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "components/dataset/kelpar_dataset.h"
#include "components/framework/fields.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/definitions/table_def_checks.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/engine_state.h"
#include "engine/core/table/data_table.h"
#include "engine/files/data/record.h"
#include "engine/library/values/fieldtypes.h"

namespace {

using namespace kelpar;

// Row count of the table, set by main from KELPAR_SCROLL_ROWS or --rows before Table() first runs;
// Fill and every row check read it.
int32_t g_rows = 1'000'000;

// Builds one field description; FieldDescSetStoredSize derives the stored size from type and size,
// so numeric columns pass no size.
TFieldDesc Column(int16_t no, const std::string& name, uint8_t type, uint8_t size = 0) {
    TFieldDesc d;
    d.FieldNo = no;
    d.FieldName = name;
    d.FieldType = type;
    d.Size = size;
    FieldDescSetStoredSize(d);
    return d;
}

// A table of g_rows rows: Title (string 30), Count (integer, the row
// number), Price (float); a unique primary index on Count.
class ScrollTable {
public:
    // Makes a temporary folder, starts the engine, opens the folder as directory "Scroll", creates
    // the table from a validated definition, closes it, then fills it. Any failure aborts the
    // program.
    ScrollTable() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelpar-scroll-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        folder_ = pattern;
        StartEngine();
        directory_ = GetCurrentSession()->OpenDataDirectory("Scroll", folder_);
        TTableDefinition d;
        d.Fields = {Column(1, "Title", kFieldTypeString, 30), Column(2, "Count", kFieldTypeInteger),
                    Column(3, "Price", kFieldTypeFloat)};
        TIndexDesc primary;
        primary.Unique = 1;
        primary.KeyFieldCount = 1;
        primary.KeyFields[0] = 2;
        // The key length of the index is the Count field's own key length plus one.
        primary.KeyLength = static_cast<uint16_t>(FieldKeyLength(d.Fields[1]) + 1);
        d.Indexes.push_back(primary);
        ValidateTableDef(d, 0, TDefinitionContext{"scroll", folder_, false});
        if (directory_->CreateTable("scroll", false, false, d) != 0) std::abort();
        // The table is closed after creation so that Fill's cursor opens it anew, exclusively.
        if (directory_->CloseTable(directory_->FindTable("scroll", false), true) != 0) std::abort();
        Fill();
    }
    // The engine is stopped before the folder is removed; as a function-local static, this runs at
    // program exit.
    ~ScrollTable() {
        StopEngine();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    TDataDirectory& Directory() { return *directory_; }

private:
    // Records through the data file, keys through a cursor, as the engine
    // stores them; written out every so often so the caches stay small.
    void Fill() {
        TDataCursor writer(*directory_);
        writer.SetTableName("scroll");
        writer.SetExclusive(true);
        writer.OpenCursor();
        TDataTable& table = *writer.Table();
        // One record image, reused and zeroed per row, so bytes no field writes stay zero.
        std::vector<uint8_t> image(writer.RecordSize(), 0);
        char title[31];
        for (int32_t n = 1; n <= g_rows; ++n) {
            std::memset(image.data(), 0, image.size());
            std::snprintf(title, sizeof title, "Title %d", n);
            writer.PutField(1, image.data(), reinterpret_cast<const uint8_t*>(title));
            writer.PutField(2, image.data(), reinterpret_cast<const uint8_t*>(&n));
            const double price = n * 0.25;
            writer.PutField(3, image.data(), reinterpret_cast<const uint8_t*>(&price));
            TRecord* r = nullptr;
            if (!table.AllocateRecord(nullptr, r)) std::abort();
            r->Clear(true);
            // Carries the four bytes at offset 5 of the freshly cleared record into the image, so
            // SetData does not overwrite them with the image's zeros.
            std::memcpy(image.data() + 5, r->GetImage() + 5, 4);
            r->SetData(image.data());
            const int32_t record_no = r->RecordNo();
            table.ReleaseRecord(r);
            // The record is written through the table, not by a cursor insert, so the table's
            // count is raised here.
            table.IncRecordCount();
            // Selects the primary index only to compute this record's key: position on the record,
            // copy its key, insert it into the tree with the record number, then return to
            // physical order.
            writer.SelectIndex(0);
            if (!writer.GoToRecord(record_no)) std::abort();
            std::vector<uint8_t> key(writer.CurrentKey(), writer.CurrentKey() + writer.GetKeyLength());
            writer.InsertKeyInTree(key.data(), record_no);
            writer.SelectIndex(kNoIndex);
            // Flushes every 50,000 rows and at the last; for 1,000,000 rows that is 20 flushes,
            // and a count not divisible by 50,000 still gets a final one.
            if (n % 50'000 == 0 || n == g_rows) table.FlushBuffers(true, true, true, true, false);
        }
        writer.CloseCursor(false);
    }

    std::string folder_;
    TDataDirectory* directory_ = nullptr;
};

// Built on first call; main calls it before the runs, so building the table is not timed.
ScrollTable& Table() {
    static ScrollTable table;
    return table;
}

class ScrollDataSet : public TKELPARDataSet {
public:
    explicit ScrollDataSet(bool physical) : physical_(physical) {}
    ~ScrollDataSet() override {
        BeginDestroy();
        Close();
    }

protected:
    // Gives the dataset a new cursor on the shared directory; release hands ownership to the
    // caller. With physical set, the index is deselected; otherwise the cursor keeps the index it
    // opened with.
    TDataCursor* CreateHandle() override {
        auto cursor = std::make_unique<TDataCursor>(Table().Directory());
        cursor->SetTableName("scroll");
        cursor->OpenCursor();
        if (physical_) cursor->SelectIndex(kNoIndex);
        return cursor.release();
    }

private:
    bool physical_;
};

// Steps through the table on the cursor itself and reads both fields from the cursor's current
// record, without copying it.
void CursorScan(benchmark::State& state, bool physical) {
    TDataCursor cursor(Table().Directory());
    cursor.SetTableName("scroll");
    cursor.OpenCursor();
    if (physical) cursor.SelectIndex(kNoIndex);
    uint8_t title[31];
    int32_t count = 0;
    int64_t rows = 0;
    for (auto _ : state) {
        bool blank = false;
        // GoToFirst is false on an empty table; Skip(1) returns 1 only when it moved, so the loop
        // ends after the last record.
        for (bool more = cursor.GoToFirst(); more; more = cursor.Skip(1) == 1) {
            cursor.GetField(1, cursor.CurrentRecord(), title, blank);
            cursor.GetField(2, cursor.CurrentRecord(), reinterpret_cast<uint8_t*>(&count), blank);
            benchmark::DoNotOptimize(title);
            benchmark::DoNotOptimize(count);
            ++rows;
        }
    }
    // Rows accumulate over all iterations: with 3 iterations of 1,000,000 rows, 3,000,000 are
    // expected, and any other total marks the run as failed.
    if (rows != static_cast<int64_t>(state.iterations()) * g_rows) state.SkipWithError("cursor scan missed rows");
    state.SetItemsProcessed(rows);
    cursor.CloseCursor(false);
}

// The cursor's reading call, as a program without the dataset scans: each
// record copied into a buffer of its own.
void CursorRead(benchmark::State& state, bool physical) {
    TDataCursor cursor(Table().Directory());
    cursor.SetTableName("scroll");
    cursor.OpenCursor();
    if (physical) cursor.SelectIndex(kNoIndex);
    std::vector<uint8_t> record(cursor.RecordSize());
    uint8_t title[31];
    int32_t count = 0;
    int64_t rows = 0;
    for (auto _ : state) {
        bool blank = false;
        // Rewinds each iteration; GetNextRecord returns 0 for as long as it copied a record into
        // the buffer.
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == 0) {
            cursor.GetField(1, record.data(), title, blank);
            cursor.GetField(2, record.data(), reinterpret_cast<uint8_t*>(&count), blank);
            benchmark::DoNotOptimize(title);
            benchmark::DoNotOptimize(count);
            ++rows;
        }
    }
    if (rows != static_cast<int64_t>(state.iterations()) * g_rows) state.SkipWithError("cursor read missed rows");
    state.SetItemsProcessed(rows);
    cursor.CloseCursor(false);
}

// The dataset opens its cursor through CreateHandle; the two fields are looked up once, outside
// the timed loop.
void DataSetScroll(benchmark::State& state, bool physical) {
    ScrollDataSet ds(physical);
    ds.Open();
    TField* title = ds.FieldByName("Title");
    TField* count = ds.FieldByName("Count");
    char text[31];
    int32_t value = 0;
    int64_t rows = 0;
    for (auto _ : state) {
        // Eof turns true once Next passes the last row.
        for (ds.First(); !ds.Eof(); ds.Next()) {
            title->GetData(text);
            count->GetData(&value);
            benchmark::DoNotOptimize(text);
            benchmark::DoNotOptimize(value);
            ++rows;
        }
    }
    if (rows != static_cast<int64_t>(state.iterations()) * g_rows) state.SkipWithError("dataset scroll missed rows");
    state.SetItemsProcessed(rows);
}

void BM_CursorScanPhysical(benchmark::State& state) { CursorScan(state, true); }
void BM_CursorReadPhysical(benchmark::State& state) { CursorRead(state, true); }
void BM_CursorReadIndex(benchmark::State& state) { CursorRead(state, false); }
void BM_DataSetScrollPhysical(benchmark::State& state) { DataSetScroll(state, true); }
void BM_CursorScanIndex(benchmark::State& state) { CursorScan(state, false); }
void BM_DataSetScrollIndex(benchmark::State& state) { DataSetScroll(state, false); }

BENCHMARK(BM_CursorScanPhysical)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CursorReadPhysical)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DataSetScrollPhysical)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CursorScanIndex)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CursorReadIndex)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DataSetScrollIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

// Keeps each run's time per iteration, so the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Stores each run's adjusted real time under its benchmark name, then prints as the console
    // reporter does.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    // The environment sets the count first; a --rows argument then overrides it and is left out of
    // the arguments handed to benchmark::Initialize.
    if (const char* env = std::getenv("KELPAR_SCROLL_ROWS")) g_rows = std::atoi(env);
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rows=", 7) == 0) g_rows = std::atoi(argv[i] + 7);
        else args.push_back(argv[i]);
    }
    // atoi yields 0 on text that is not a number, so the count is raised to at least 1.
    if (g_rows < 1) g_rows = 1;
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    // Builds the table once, before any run.
    Table();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* order : {"Physical", "Index"}) {
        // Built to match the names Iterations(3) gives, such as
        // "BM_DataSetScrollPhysical/iterations:3".
        const std::string dataset = std::string("BM_DataSetScroll") + order + "/iterations:3";
        for (const char* scan : {"Scan", "Read"}) {
            const std::string cursor = std::string("BM_Cursor") + scan + order + "/iterations:3";
            // Prints only when both runs happened (a filter can skip either) and the cursor time
            // is positive; for example a dataset time of 120 ms against 40 ms prints 3.00.
            if (reporter.times.count(cursor) && reporter.times.count(dataset) && reporter.times[cursor] > 0) {
                std::printf("%d rows, %s order: dataset / cursor %s time = %.2f\n", g_rows, order,
                            scan[0] == 'S' ? "step" : "read", reporter.times[dataset] / reporter.times[cursor]);
            }
        }
    }
    benchmark::Shutdown();
    return 0;
}
