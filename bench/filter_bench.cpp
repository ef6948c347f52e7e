// Cursor filters beside SQLite on the same rows in one run: counting the
// records of a selective filter on an indexed column (0.1 % of the rows), of
// a range of 10 % on that column, and of a filter on a column without an
// index. The engine adds the filter from its text, activates it (building
// the view) and reads the view's record count; SQLite runs the prepared
// SELECT count(*) ... WHERE with the same condition (an index on the same
// column; the unindexed one scans). Each question repeats its work enough
// times to take some 50 ms (the same count on both sides); the two sides run
// in turn over KELPAR_BENCH_REPS (at least 3) repetitions, both counts
// checked equal, and the lowest and highest CPU time of each side and of
// their ratio are reported (ratio_min, ratio_max: the engine's time over
// SQLite's). Both sides are warm: each question runs once untimed first.
//
// Rows: Id (the unique primary key), A (random 0..999, indexed, not unique)
// and B (random 0..999, no index). The engine's table is opened exclusively
// (it may cache as a private table does, up to its budget); SQLite's page
// cache is set to the same budget. Durability as sqlite_support.h says. The
// row count is KELPAR_FILTER_ROWS (default 1,000,000).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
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
#include "engine/core/filter/filter.h"
#include "engine/core/session/engine_state.h"
#include "engine/core/table/data_table.h"
#include "engine/files/data/record.h"
#include "engine/files/data/record_image.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"
#include "tests/support/field_builders.h"

namespace {

using namespace kelpar;
using kelpar::testing::Field;

int32_t RowCount() {
    static const int32_t count = static_cast<int32_t>(kelpar::bench::EnvCount("KELPAR_FILTER_ROWS", 1'000'000));
    return count;
}

struct Row {
    int32_t a;
    int32_t b;
};

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = [] {
        std::mt19937 rng(2026);
        std::vector<Row> r(static_cast<size_t>(RowCount()));
        for (Row& row : r) row = Row{static_cast<int32_t>(rng() % 1000), static_cast<int32_t>(rng() % 1000)};
        return r;
    }();
    return rows;
}

// The three questions, as filter text and as SQL condition.
struct Question {
    const char* filter;
    const char* where;
};
const Question kQuestions[] = {
    {"A = 500", "a = 500"},
    {"A BETWEEN 100 AND 199", "a BETWEEN 100 AND 199"},
    {"B = 500", "b = 500"},
};

const std::string& Folder() { return kelpar::bench::ScratchFolder("kelpar-filter"); }

// ---- SQLite ----

using kelpar::bench::CheckSqlite;

sqlite3* Sqlite() {
    static sqlite3* db = [] {
        sqlite3* d = kelpar::bench::OpenUnsyncedSqlite(Folder() + "/rows.db", kelpar::bench::kPrivateTableCacheBytes);
        CheckSqlite(sqlite3_exec(d, "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)", nullptr, nullptr,
                           nullptr),
              d);
        CheckSqlite(sqlite3_exec(d, "BEGIN", nullptr, nullptr, nullptr), d);
        sqlite3_stmt* insert = nullptr;
        CheckSqlite(sqlite3_prepare_v2(d, "INSERT INTO t(id, a, b) VALUES(?, ?, ?)", -1, &insert, nullptr), d);
        int id = 0;
        for (const Row& row : Rows()) {
            sqlite3_bind_int(insert, 1, ++id);
            sqlite3_bind_int(insert, 2, row.a);
            sqlite3_bind_int(insert, 3, row.b);
            CheckSqlite(sqlite3_step(insert), d);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        CheckSqlite(sqlite3_exec(d, "CREATE INDEX ta ON t(a)", nullptr, nullptr, nullptr), d);
        CheckSqlite(sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr), d);
        return d;
    }();
    return db;
}

// SQLite's count for question q.
class SqliteCount {
public:
    explicit SqliteCount(size_t q) {
        const std::string sql = std::string("SELECT count(*) FROM t WHERE ") + kQuestions[q].where;
        CheckSqlite(sqlite3_prepare_v2(Sqlite(), sql.c_str(), -1, &statement_, nullptr), Sqlite());
    }
    ~SqliteCount() { sqlite3_finalize(statement_); }
    uint64_t operator()() {
        CheckSqlite(sqlite3_step(statement_), Sqlite());
        const auto count = static_cast<uint64_t>(sqlite3_column_int64(statement_, 0));
        sqlite3_reset(statement_);
        return count;
    }

private:
    sqlite3_stmt* statement_ = nullptr;
};

// ---- The engine ----

class EngineTable {
public:
    EngineTable() {
        StartEngine();
        directory_ = GetCurrentSession()->OpenDataDirectory("Bench", Folder());
        TTableDefinition d;
        d.Fields = {Field(1, "Id", kFieldTypeInteger, 0, 4, record_image::kFields),
                    Field(2, "A", kFieldTypeInteger, 0, 4, record_image::kFields + 5),
                    Field(3, "B", kFieldTypeInteger, 0, 4, record_image::kFields + 10)};
        TIndexDesc primary;
        primary.KeyLength = 5;
        primary.Unique = 1;
        primary.KeyFieldCount = 1;
        primary.KeyFields[0] = 1;
        TIndexDesc by_a;
        by_a.IndexName = "ByA";
        by_a.KeyLength = 5 + 4;
        by_a.KeyFieldCount = 1;
        by_a.KeyFields[0] = 2;
        d.Indexes = {primary, by_a};
        if (directory_->CreateTable("rows", false, false, d) != 0) std::abort();
        directory_->CloseTable(directory_->FindTable("rows", false), true);
        cursor_ = std::make_unique<TDataCursor>(*directory_);
        cursor_->SetTableName("rows");
        cursor_->SetExclusive(true);
        cursor_->OpenCursor();
        Fill();
        cursor_->SelectIndex(kNoIndex);
    }
    ~EngineTable() {
        cursor_.reset();
        StopEngine();
    }

    TDataCursor& Cursor() { return *cursor_; }

private:
    // Records through the data file, keys through the cursor's descents,
    // under the write lock as the editing operations hold it.
    void Fill() {
        TDataTable& table = *cursor_->Table();
        table.LockForWrite();
        const uint16_t size = table.GetRecordSize();
        std::vector<uint8_t> image(size, 0);
        TKeyBuffer key{};
        int32_t id = 0;
        for (const Row& row : Rows()) {
            TRecord* r = nullptr;
            if (!table.AllocateRecord(nullptr, r)) std::abort();
            r->Clear(true);
            std::fill(image.begin(), image.end(), 0);
            std::memcpy(image.data() + record_image::kRecordId, r->GetImage() + record_image::kRecordId, 4);
            ++id;
            const int32_t values[3] = {id, row.a, row.b};
            for (int f = 0; f < 3; ++f) {
                image[record_image::kFields + 5 * f] = 1;
                std::memcpy(image.data() + record_image::kFields + 5 * f + 1, &values[f], 4);
            }
            r->SetData(image.data());
            const int32_t n = r->RecordNo();
            table.ReleaseRecord(r);
            table.IncRecordCount();
            for (int slot = 0; slot <= 1; ++slot) {
                cursor_->SelectIndex(slot);
                cursor_->BuildKey(image.data(), key.data(), image.data());
                cursor_->InsertKeyInTree(key.data(), n);
            }
        }
        table.FlushBuffers(false, true, true, true, false);
        table.UnlockForWrite();
    }

    TDataDirectory* directory_ = nullptr;
    std::unique_ptr<TDataCursor> cursor_;
};

EngineTable& Engine() {
    static EngineTable table;
    return table;
}

// The engine's count for question q: the filter added from its text,
// activated (building the view) and the view's record count read.
uint64_t EngineCount(size_t q, uint8_t* level = nullptr) {
    TDataCursor& cursor = Engine().Cursor();
    TFilter* filter = cursor.AddFilter(nullptr, kQuestions[q].filter, nullptr, false, nullptr, false, true);
    cursor.ActivateFilter(filter);
    const auto count = static_cast<uint64_t>(cursor.GetRecordCount());
    if (level != nullptr) *level = filter->OptimizeLevel;
    cursor.DropFilter(filter);
    return count;
}

void BM_Count(benchmark::State& state) {
    const auto q = static_cast<size_t>(state.range(0));
    SqliteCount sqlite(q);
    uint8_t level = 0;
    uint64_t count = 0;
    for (auto _ : state) {
        // Warm, the same answer, and how often to repeat for some 50 ms.
        EngineCount(q);
        const double start = kelpar::bench::CpuSeconds();
        count = EngineCount(q, &level);
        const double once = std::max(kelpar::bench::CpuSeconds() - start, 1e-6);
        if (sqlite() != count) std::abort();
        const int times = std::clamp(static_cast<int>(0.05 / once), 1, 100'000);
        kelpar::bench::CompareSides(
            state,
            [&] {
                uint64_t answer = 0;
                for (int i = 0; i < times; ++i) answer += EngineCount(q);
                return answer;
            },
            [&] {
                uint64_t answer = 0;
                for (int i = 0; i < times; ++i) answer += sqlite();
                return answer;
            });
        state.counters["times"] = times;
    }
    state.counters["rows"] = static_cast<double>(count);
    state.counters["level"] = level;
    state.SetLabel(kQuestions[q].filter);
}

BENCHMARK(BM_Count)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
