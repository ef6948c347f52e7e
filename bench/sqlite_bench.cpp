// The B-tree of an index file on disk beside SQLite, on the same keys in one
// run: random insertions into an empty tree, a lookup of every key in random
// order, and an ordered scan of all keys. Keys are 8-byte big-endian images
// of random numbers, each with a 4-byte record number (SQLite: a WITHOUT
// ROWID table of an 8-byte BLOB key and an integer, synchronous off, its
// default cache, all insertions in one transaction).
//
// The index file runs under the shared tables' cache rules (two pages per
// index) and under the budget of a table no other process can change
// (kPrivateTablePageBudget). Each of its benchmarks reports its time over
// SQLite's for the same work (the counter vs_sqlite), so SQLite's run first.
//
// The key count is KELPAR_SQLITE_KEYS (default 100,000, so that a run stays
// short); the reported figures use 1,000,000.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/sqlite_support.h"
#include "bench/bench_support.h"
#include "engine/files/index/index_file.h"
#include "engine/library/files/file_list.h"
#include "tests/engine/files/index/btree_test_cursor.h"

namespace {

using kelpar::TIndexDesc;
using kelpar::TIndexFile;
using kelpar::testing::TestTreeCursor;
using Clock = std::chrono::steady_clock;

constexpr int kKeyLength = 8;

size_t KeyCount() {
    static const size_t count = static_cast<size_t>(kelpar::bench::EnvCount("KELPAR_SQLITE_KEYS", 100'000));
    return count;
}

struct Key {
    uint8_t bytes[kKeyLength];
};

// The keys in insertion order, and a second random order for the lookups.
struct KeySet {
    std::vector<Key> keys;
    std::vector<uint32_t> lookup_order;
};

const KeySet& Keys() {
    static const KeySet set = [] {
        KeySet s;
        std::mt19937_64 rng(2026);
        s.keys.resize(KeyCount());
        for (Key& key : s.keys) {
            const uint64_t v = rng();
            for (int i = 0; i < kKeyLength; ++i) key.bytes[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
        }
        // Random numbers may repeat; a unique index takes each key once.
        std::vector<Key> sorted = s.keys;
        auto less = [](const Key& a, const Key& b) { return std::memcmp(a.bytes, b.bytes, kKeyLength) < 0; };
        std::sort(sorted.begin(), sorted.end(), less);
        if (std::adjacent_find(sorted.begin(), sorted.end(), [](const Key& a, const Key& b) {
                return std::memcmp(a.bytes, b.bytes, kKeyLength) == 0;
            }) != sorted.end()) {
            std::abort();
        }
        s.lookup_order.resize(s.keys.size());
        for (size_t i = 0; i < s.keys.size(); ++i) s.lookup_order[i] = static_cast<uint32_t>(i);
        std::shuffle(s.lookup_order.begin(), s.lookup_order.end(), rng);
        return s;
    }();
    return set;
}

// A temporary folder for the run, removed at exit.
const std::string& Folder() {
    static struct Made {
        std::string path;
        Made() {
            std::string pattern = (std::filesystem::temp_directory_path() / "kelpar-sqlite-XXXXXX").string();
            if (!::mkdtemp(pattern.data())) std::abort();
            path = pattern;
            kelpar::InitializeFileList();
        }
        ~Made() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } made;
    return made.path;
}

// SQLite's time for each of the three tasks, for the ratios.
enum Task { kInsert, kLookup, kScan };
double g_sqlite_seconds[3] = {};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void ReportAgainstSqlite(benchmark::State& state, Task task, Clock::duration elapsed) {
    const double seconds = Seconds(elapsed) / static_cast<double>(state.iterations());
    if (g_sqlite_seconds[task] > 0) state.counters["vs_sqlite"] = seconds / g_sqlite_seconds[task];
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Keys().keys.size()));
}

// ---- SQLite ----

using kelpar::bench::CheckSqlite;

// A new database file per table, removed with it.
std::string NewSqlitePath() {
    static int files = 0;
    return Folder() + "/keys" + std::to_string(++files) + ".db";
}

class SqliteTable {
public:
    SqliteTable() : path_(NewSqlitePath()), connection_(std::make_unique<kelpar::bench::SqliteConnection>(path_)) {
        Exec("CREATE TABLE t(k BLOB PRIMARY KEY, v INTEGER) WITHOUT ROWID");
    }
    ~SqliteTable() {
        connection_.reset();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    void Exec(const char* sql) { connection_->Exec(sql); }
    sqlite3_stmt* Prepare(const char* sql) { return connection_->Prepare(sql); }
    sqlite3* db() const { return connection_->db(); }

private:
    std::string path_;
    std::unique_ptr<kelpar::bench::SqliteConnection> connection_;
};

void SqliteInsertAll(SqliteTable& table) {
    const KeySet& set = Keys();
    table.Exec("BEGIN");
    sqlite3_stmt* insert = table.Prepare("INSERT INTO t(k, v) VALUES(?, ?)");
    for (size_t i = 0; i < set.keys.size(); ++i) {
        sqlite3_bind_blob(insert, 1, set.keys[i].bytes, kKeyLength, SQLITE_STATIC);
        sqlite3_bind_int(insert, 2, static_cast<int>(i + 1));
        CheckSqlite(sqlite3_step(insert), table.db());
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    table.Exec("COMMIT");
}

SqliteTable& BuiltSqlite() {
    static std::unique_ptr<SqliteTable> table;
    if (!table) {
        table = std::make_unique<SqliteTable>();
        SqliteInsertAll(*table);
    }
    return *table;
}

void BM_SqliteInsert(benchmark::State& state) {
    Clock::duration elapsed{};
    for (auto _ : state) {
        state.PauseTiming();
        auto table = std::make_unique<SqliteTable>();
        state.ResumeTiming();
        const auto start = Clock::now();
        SqliteInsertAll(*table);
        elapsed += Clock::now() - start;
        state.PauseTiming();
        table.reset();
        state.ResumeTiming();
    }
    g_sqlite_seconds[kInsert] = Seconds(elapsed) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Keys().keys.size()));
}

void BM_SqliteLookup(benchmark::State& state) {
    const KeySet& set = Keys();
    SqliteTable& table = BuiltSqlite();
    sqlite3_stmt* lookup = table.Prepare("SELECT v FROM t WHERE k = ?");
    Clock::duration elapsed{};
    for (auto _ : state) {
        const auto start = Clock::now();
        int64_t sum = 0;
        for (uint32_t i : set.lookup_order) {
            sqlite3_bind_blob(lookup, 1, set.keys[i].bytes, kKeyLength, SQLITE_STATIC);
            if (sqlite3_step(lookup) != SQLITE_ROW) state.SkipWithError("key missing");
            sum += sqlite3_column_int(lookup, 0);
            sqlite3_reset(lookup);
        }
        benchmark::DoNotOptimize(sum);
        elapsed += Clock::now() - start;
    }
    sqlite3_finalize(lookup);
    g_sqlite_seconds[kLookup] = Seconds(elapsed) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(set.keys.size()));
}

void BM_SqliteScan(benchmark::State& state) {
    SqliteTable& table = BuiltSqlite();
    sqlite3_stmt* scan = table.Prepare("SELECT k, v FROM t ORDER BY k");
    Clock::duration elapsed{};
    for (auto _ : state) {
        const auto start = Clock::now();
        int64_t sum = 0;
        uint8_t first = 0;
        while (sqlite3_step(scan) == SQLITE_ROW) {
            first ^= static_cast<const uint8_t*>(sqlite3_column_blob(scan, 0))[0];
            sum += sqlite3_column_int(scan, 1);
        }
        sqlite3_reset(scan);
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(first);
        elapsed += Clock::now() - start;
    }
    sqlite3_finalize(scan);
    g_sqlite_seconds[kScan] = Seconds(elapsed) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Keys().keys.size()));
}

// ---- the index file ----

// A unique 8-byte index in an index file on disk.
class Tree {
public:
    explicit Tree(bool budget) {
        static int files = 0;
        file_.FileName = Folder() + "/keys" + std::to_string(++files) + ".IDX";
        if (budget) file_.SetCacheBudget(kelpar::kPrivateTablePageBudget);
        file_.CreateFile();
        file_.DefinePrimaryIndex(TIndexDesc{}, {});
        TIndexDesc desc;
        desc.IndexName = "Keys";
        desc.KeyLength = kKeyLength;
        desc.Unique = 1;
        file_.DefineSecondaryIndex(desc, {});
        cursor_ = std::make_unique<TestTreeCursor>(file_, 1);
    }
    ~Tree() {
        cursor_.reset();
        file_.Close();
        file_.DeleteFile();
    }

    // Every key, then the changed pages and the header written (as SQLite's
    // commit writes its pages).
    void InsertAll() {
        const KeySet& set = Keys();
        for (size_t i = 0; i < set.keys.size(); ++i) {
            cursor_->InsertKeyInTree(set.keys[i].bytes, static_cast<int32_t>(i + 1));
        }
        file_.FlushPages(false);
        file_.WriteHeader(false, false);
    }

    TestTreeCursor& cursor() { return *cursor_; }
    TIndexFile& file() { return file_; }

private:
    TIndexFile file_;
    std::unique_ptr<TestTreeCursor> cursor_;
};

const char* Label(bool budget) { return budget ? "private budget" : "shared rules"; }

Tree& BuiltTree(bool budget) {
    static std::unique_ptr<Tree> trees[2];
    auto& tree = trees[budget ? 1 : 0];
    if (!tree) {
        tree = std::make_unique<Tree>(budget);
        tree->InsertAll();
    }
    return *tree;
}

void BM_IndexInsert(benchmark::State& state) {
    const bool budget = state.range(0) != 0;
    Clock::duration elapsed{};
    for (auto _ : state) {
        state.PauseTiming();
        auto tree = std::make_unique<Tree>(budget);
        state.ResumeTiming();
        const auto start = Clock::now();
        tree->InsertAll();
        elapsed += Clock::now() - start;
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
    ReportAgainstSqlite(state, kInsert, elapsed);
    state.SetLabel(Label(budget));
}

void BM_IndexLookup(benchmark::State& state) {
    const bool budget = state.range(0) != 0;
    const KeySet& set = Keys();
    Tree& tree = BuiltTree(budget);
    Clock::duration elapsed{};
    for (auto _ : state) {
        const auto start = Clock::now();
        int64_t sum = 0;
        for (uint32_t i : set.lookup_order) {
            int32_t ref = 0;
            if (!tree.cursor().FindKey(set.keys[i].bytes, &ref)) state.SkipWithError("key missing");
            sum += ref;
        }
        benchmark::DoNotOptimize(sum);
        elapsed += Clock::now() - start;
    }
    ReportAgainstSqlite(state, kLookup, elapsed);
    state.SetLabel(Label(budget));
}

// From the leftmost leaf along the next links, reading every key and record number.
void BM_IndexScan(benchmark::State& state) {
    const bool budget = state.range(0) != 0;
    Tree& tree = BuiltTree(budget);
    TIndexFile& file = tree.file();
    TestTreeCursor& cursor = tree.cursor();
    Clock::duration elapsed{};
    for (auto _ : state) {
        const auto start = Clock::now();
        kelpar::TPage* page = cursor.Fetch(file.GetRootPageNo(1));
        while (!page->IsLeaf()) {
            const int32_t child = page->GetRef(1);
            file.ReleasePage(page);
            page = cursor.Fetch(child);
        }
        int64_t sum = 0;
        uint8_t first = 0;
        for (;;) {
            for (int i = 1; i <= page->KeyCount(); ++i) {
                first ^= page->GetKey(i)[0];
                sum += page->GetRef(i);
            }
            const int32_t next = page->Next();
            file.ReleasePage(page);
            if (next == 0) break;
            page = cursor.Fetch(next);
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(first);
        elapsed += Clock::now() - start;
    }
    ReportAgainstSqlite(state, kScan, elapsed);
    state.SetLabel(Label(budget));
}

// Each task once for SQLite, then for the index file under both cache rules.
BENCHMARK(BM_SqliteInsert)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexInsert)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteLookup)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexLookup)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteScan)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexScan)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
