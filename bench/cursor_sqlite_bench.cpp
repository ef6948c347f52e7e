// The data cursor beside SQLite on the same rows in one run: a table with an
// integer primary key and a text secondary index (SQLite: an INTEGER
// PRIMARY KEY table and an index on the text, synchronous off, journal in
// memory, its default cache). Both are read once before the timing.
//
//   Scan      every row in the order of the text index (the cursor: first,
//             then Skip(1) reading each record; SQLite: SELECT ... ORDER BY
//             the text, stepping every row);
//   Lookup    100,000 random point lookups by primary key (Find with a
//             whole key; SQLite: WHERE id = ?);
//   SeqNo     100,000 random GoToSequenceNo on the text index. SQLite has
//             no n-th row of an index short of OFFSET, which walks; its
//             yardstick is the lookup of the same numbers by rowid.
//
// The cursor runs on a shared table (the shared cache rules, a change check
// per operation) and on an exclusive one. Each cursor benchmark reports its
// time over SQLite's for the same work (vs_sqlite; SQLite's run first) and
// the heap allocations per row or operation (allocs).
//
// The row count is KELPAR_CURSOR_ROWS (default 100,000, so that a run stays
// short); the reported figures use 1,000,000.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/sqlite_support.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/engine_state.h"
#include "engine/core/table/data_table.h"
#include "engine/files/data/record.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"
#include "tests/support/field_builders.h"

// Every heap allocation of the process is counted.
#include "bench/allocation_counter.h"

namespace {

using namespace kelpar;
using kelpar::testing::Field;
using Clock = std::chrono::steady_clock;

constexpr int kOperations = 100'000;
constexpr uint16_t kIdOffset = 9;     // not-null byte, then 4 bytes
constexpr uint16_t kNameOffset = 14;  // not-null byte, then 21 bytes
constexpr uint8_t kNameSize = 20;

int32_t RowCount() {
    static const int32_t count = static_cast<int32_t>(kelpar::bench::EnvCount("KELPAR_CURSOR_ROWS", 100'000));
    return count;
}

// The rows: ids 1..N in a random order of insertion, each with a random
// name; the lookups' ids and the sequence numbers, both random.
struct Rows {
    std::vector<int32_t> ids;
    std::vector<std::string> names;
    std::vector<int32_t> probes;
};

const Rows& TheRows() {
    static const Rows rows = [] {
        Rows r;
        std::mt19937 rng(2026);
        const int32_t n = RowCount();
        r.ids.resize(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) r.ids[static_cast<size_t>(i)] = i + 1;
        std::shuffle(r.ids.begin(), r.ids.end(), rng);
        r.names.resize(static_cast<size_t>(n));
        for (std::string& name : r.names) {
            const int length = 6 + static_cast<int>(rng() % 10);
            for (int i = 0; i < length; ++i) name += static_cast<char>('a' + rng() % 26);
        }
        r.probes.resize(kOperations);
        for (int32_t& p : r.probes) p = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(n));
        return r;
    }();
    return rows;
}

const std::string& Folder() { return kelpar::bench::ScratchFolder("kelpar-cursor"); }

enum Task { kScan, kLookup, kSeqNo };
double g_sqlite_seconds[3] = {};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- SQLite ----

using kelpar::bench::CheckSqlite;

class SqliteTable : public kelpar::bench::SqliteConnection {
public:
    SqliteTable() : SqliteConnection(Folder() + "/rows.db") {
        Exec("PRAGMA journal_mode=MEMORY");
        Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)");
        Exec("CREATE INDEX t_name ON t(name)");
        const Rows& rows = TheRows();
        Exec("BEGIN");
        sqlite3_stmt* insert = Prepare("INSERT INTO t(id, name) VALUES(?, ?)");
        for (size_t i = 0; i < rows.ids.size(); ++i) {
            sqlite3_bind_int(insert, 1, rows.ids[i]);
            sqlite3_bind_text(insert, 2, rows.names[i].c_str(), -1, SQLITE_STATIC);
            CheckSqlite(sqlite3_step(insert), db());
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        Exec("COMMIT");
    }
};

SqliteTable& Sqlite() {
    static SqliteTable table;
    return table;
}

void BM_SqliteScan(benchmark::State& state) {
    SqliteTable& table = Sqlite();
    sqlite3_stmt* scan = table.Prepare("SELECT id, name FROM t ORDER BY name");
    Clock::duration elapsed{};
    for (auto _ : state) {
        const auto start = Clock::now();
        int64_t sum = 0;
        while (sqlite3_step(scan) == SQLITE_ROW) {
            sum += sqlite3_column_int(scan, 0);
            benchmark::DoNotOptimize(sqlite3_column_text(scan, 1));
        }
        sqlite3_reset(scan);
        elapsed += Clock::now() - start;
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_finalize(scan);
    g_sqlite_seconds[kScan] = Seconds(elapsed) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * RowCount());
}

// Point lookups of the probes, by the primary key (lookup) or by rowid
// standing in for the n-th row (sequence numbers): in SQLite both are the
// rowid.
void SqliteProbes(benchmark::State& state, Task task) {
    SqliteTable& table = Sqlite();
    sqlite3_stmt* lookup = table.Prepare("SELECT name FROM t WHERE id = ?");
    Clock::duration elapsed{};
    for (auto _ : state) {
        const auto start = Clock::now();
        int64_t found = 0;
        for (int32_t probe : TheRows().probes) {
            sqlite3_bind_int(lookup, 1, probe);
            if (sqlite3_step(lookup) == SQLITE_ROW) ++found;
            benchmark::DoNotOptimize(sqlite3_column_text(lookup, 0));
            sqlite3_reset(lookup);
        }
        elapsed += Clock::now() - start;
        if (found != kOperations) std::abort();
    }
    sqlite3_finalize(lookup);
    g_sqlite_seconds[task] = Seconds(elapsed) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * kOperations);
}

void BM_SqliteLookup(benchmark::State& state) { SqliteProbes(state, kLookup); }
void BM_SqliteRowid(benchmark::State& state) { SqliteProbes(state, kSeqNo); }

// ---- The cursor ----

// The table's files, made once: records through the data file, keys through
// one cursor per index (the primary on the id, "ByName" on the name).
class KelparTable {
public:
    KelparTable() {
        StartEngine();
        directory_ = GetCurrentSession()->OpenDataDirectory("Bench", Folder());
        TTableDefinition definition;
        definition.Fields = {Field(1, "Id", kFieldTypeInteger, 0, 4, kIdOffset),
                             Field(2, "Name", kFieldTypeString, kNameSize, kNameSize + 1, kNameOffset)};
        TIndexDesc primary;
        primary.KeyLength = 5;
        primary.Unique = 1;
        primary.KeyFieldCount = 1;
        primary.KeyFields[0] = 1;
        TIndexDesc by_name;
        by_name.IndexName = "ByName";
        by_name.KeyLength = kNameSize + 2 + kRecordIdLength;
        by_name.KeyFieldCount = 1;
        by_name.KeyFields[0] = 2;
        definition.Indexes = {primary, by_name};
        if (directory_->CreateTable("rows", false, false, definition) != 0) std::abort();
        directory_->CloseTable(directory_->FindTable("rows", false), true);
        Fill();
    }
    ~KelparTable() { StopEngine(); }

    TDataDirectory& Directory() { return *directory_; }

private:
    void Fill() {
        TDataCursor by_id(*directory_);
        by_id.SetTableName("rows");
        by_id.SetExclusive(true);
        by_id.OpenCursor();
        TDataCursor by_name(*directory_);
        by_name.SetTableName("rows");
        by_name.SetExclusive(true);
        by_name.SetCloneOfExclusive(true);
        by_name.OpenCursor();
        by_name.SelectIndexByName("ByName");
        TDataTable& table = *by_id.Table();
        table.LockForWrite();
        const Rows& rows = TheRows();
        std::vector<uint8_t> image(table.GetRecordSize(), 0);
        for (size_t i = 0; i < rows.ids.size(); ++i) {
            TRecord* r = nullptr;
            if (!table.AllocateRecord(nullptr, r)) std::abort();
            r->Clear(true);
            std::fill(image.begin(), image.end(), 0);
            std::memcpy(image.data() + 5, r->GetImage() + 5, 4);  // the record identifier
            image[kIdOffset] = 1;
            std::memcpy(image.data() + kIdOffset + 1, &rows.ids[i], 4);
            image[kNameOffset] = 1;
            std::memcpy(image.data() + kNameOffset + 1, rows.names[i].data(), rows.names[i].size());
            r->SetData(image.data());
            const int32_t n = r->RecordNo();
            table.ReleaseRecord(r);
            table.IncRecordCount();
            for (TDataCursor* c : {&by_id, &by_name}) {
                if (!c->GoToRecord(n)) std::abort();
                c->InsertKeyInTree(c->CurrentKey(), n);
            }
        }
        table.FlushBuffers(true, true, true, false, false);
        table.UnlockForWrite();
        by_name.CloseCursor(false);
        by_id.CloseCursor(true);
    }

    TDataDirectory* directory_ = nullptr;
};

KelparTable& Kelpar() {
    static KelparTable table;
    return table;
}

std::unique_ptr<TDataCursor> OpenCursor(bool exclusive, const char* index) {
    auto cursor = std::make_unique<TDataCursor>(Kelpar().Directory());
    cursor->SetTableName("rows");
    cursor->SetExclusive(exclusive);
    cursor->OpenCursor();
    cursor->SelectIndexByName(index);
    return cursor;
}

void Report(benchmark::State& state, Task task, Clock::duration elapsed, long allocations, int64_t per_iteration) {
    const double seconds = Seconds(elapsed) / static_cast<double>(state.iterations());
    if (g_sqlite_seconds[task] > 0) state.counters["vs_sqlite"] = seconds / g_sqlite_seconds[task];
    state.counters["allocs"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * per_iteration);
    state.SetItemsProcessed(state.iterations() * per_iteration);
}

// Arg 0: shared table, 1: exclusive.
void BM_CursorScan(benchmark::State& state) {
    auto cursor = OpenCursor(state.range(0) != 0, "ByName");
    // One pass untimed, as SQLite's table is warm from its building.
    if (cursor->GoToFirst()) {
        while (cursor->Skip(1) == 1) {
        }
    }
    Clock::duration elapsed{};
    long allocations = 0;
    for (auto _ : state) {
        const long before = g_allocations.load();
        const auto start = Clock::now();
        int64_t sum = 0;
        int32_t rows = 0;
        if (cursor->GoToFirst()) {
            do {
                sum += LoadLE<int32_t>(cursor->CurrentRecord() + kIdOffset + 1);
                ++rows;
            } while (cursor->Skip(1) == 1);
        }
        elapsed += Clock::now() - start;
        allocations += g_allocations.load() - before;
        if (rows != RowCount()) std::abort();
        benchmark::DoNotOptimize(sum);
    }
    Report(state, kScan, elapsed, allocations, RowCount());
}

void BM_CursorLookup(benchmark::State& state) {
    auto cursor = OpenCursor(state.range(0) != 0, "");
    Clock::duration elapsed{};
    long allocations = 0;
    TKeyBuffer key{};
    for (auto _ : state) {
        const long before = g_allocations.load();
        const auto start = Clock::now();
        int64_t found = 0;
        for (int32_t probe : TheRows().probes) {
            key[0] = 1;
            EncodeIntegerKey(probe, key.data() + 1);
            if (cursor->Find(true, key.data(), 0, false, 0, nullptr)) ++found;
            benchmark::DoNotOptimize(cursor->CurrentRecord()[kNameOffset + 1]);
        }
        elapsed += Clock::now() - start;
        allocations += g_allocations.load() - before;
        if (found != kOperations) std::abort();
    }
    Report(state, kLookup, elapsed, allocations, kOperations);
}

void BM_CursorSeqNo(benchmark::State& state) {
    auto cursor = OpenCursor(state.range(0) != 0, "ByName");
    Clock::duration elapsed{};
    long allocations = 0;
    for (auto _ : state) {
        const long before = g_allocations.load();
        const auto start = Clock::now();
        int64_t found = 0;
        for (int32_t probe : TheRows().probes) {
            if (cursor->GoToSequenceNo(probe)) ++found;
            benchmark::DoNotOptimize(cursor->CurrentRecord()[kNameOffset + 1]);
        }
        elapsed += Clock::now() - start;
        allocations += g_allocations.load() - before;
        if (found != kOperations) std::abort();
    }
    Report(state, kSeqNo, elapsed, allocations, kOperations);
}

}  // namespace

BENCHMARK(BM_SqliteScan)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CursorScan)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteLookup)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CursorLookup)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteRowid)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CursorSeqNo)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
