// The B-tree of an index file on disk beside SQLite, on the same keys in one
// run: random insertions into an empty tree, then a lookup of every key in
// random order. Keys are 8-byte big-endian images of random numbers, each
// with a 4-byte record number (SQLite: a WITHOUT ROWID table of an 8-byte
// BLOB key and an integer, all insertions in one transaction; the index file
// writes its changed pages and header at the end, as SQLite's commit does).
// Durability as sqlite_support.h says: no fsync on either side, SQLite's
// journal in memory.
//
// The index file runs under the shared tables' cache rules (two pages per
// index; SQLite's cache then 8 KiB, its smallest) and under the budget of a
// table no other process can change (kPrivateTablePageBudget; SQLite's cache
// the same size). The index file takes no lock, so SQLite's lookups run
// inside one read transaction. Both sides' lookups are warm (one untimed
// pass first). An ordered scan is compared by bench_cursor_sqlite_bench,
// cursor against SELECT: a walk along the leaf pages here would have no
// like in SQLite.
//
// Each comparison runs both sides in turn over KELPAR_BENCH_REPS (at least
// 3) repetitions and reports the lowest and highest CPU time of each side and
// of their ratio (ratio_min, ratio_max: the index file's time over
// SQLite's), with both answers checked equal.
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

#include "bench/bench_support.h"
#include "bench/sqlite_support.h"
#include "engine/files/index/index_file.h"
#include "engine/library/files/file_list.h"
#include "tests/engine/files/index/btree_test_cursor.h"

namespace {

using kelpar::TIndexDesc;
using kelpar::TIndexFile;
using kelpar::testing::TestTreeCursor;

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

// ---- SQLite ----

using kelpar::bench::CheckSqlite;

// A new database file per table, removed with it.
std::string NewSqlitePath() {
    static int files = 0;
    return Folder() + "/keys" + std::to_string(++files) + ".db";
}

// One SQLite database of the keys; cache_bytes sets its page cache.
class SqliteTable {
public:
    explicit SqliteTable(int64_t cache_bytes)
        : path_(NewSqlitePath()), connection_(std::make_unique<kelpar::bench::SqliteConnection>(path_, cache_bytes)) {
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

    // Every key in one transaction; returns the keys inserted.
    uint64_t InsertAll() {
        const KeySet& set = Keys();
        Exec("BEGIN");
        sqlite3_stmt* insert = Prepare("INSERT INTO t(k, v) VALUES(?, ?)");
        uint64_t count = 0;
        for (size_t i = 0; i < set.keys.size(); ++i) {
            sqlite3_bind_blob(insert, 1, set.keys[i].bytes, kKeyLength, SQLITE_STATIC);
            sqlite3_bind_int(insert, 2, static_cast<int>(i + 1));
            CheckSqlite(sqlite3_step(insert), db());
            sqlite3_reset(insert);
            ++count;
        }
        sqlite3_finalize(insert);
        Exec("COMMIT");
        return count;
    }

    // Every key in the lookup order, inside one read transaction; returns
    // the sum of the values found.
    uint64_t LookupAll() {
        const KeySet& set = Keys();
        sqlite3_stmt* lookup = Prepare("SELECT v FROM t WHERE k = ?");
        Exec("BEGIN");
        uint64_t sum = 0;
        for (uint32_t i : set.lookup_order) {
            sqlite3_bind_blob(lookup, 1, set.keys[i].bytes, kKeyLength, SQLITE_STATIC);
            if (sqlite3_step(lookup) != SQLITE_ROW) std::abort();
            sum += static_cast<uint64_t>(sqlite3_column_int(lookup, 0));
            sqlite3_reset(lookup);
        }
        Exec("COMMIT");
        sqlite3_finalize(lookup);
        return sum;
    }

private:
    std::string path_;
    std::unique_ptr<kelpar::bench::SqliteConnection> connection_;
};

// SQLite's cache beside the index file: the budget, or the smallest it takes.
int64_t SqliteCacheBytes(bool budget) { return budget ? kelpar::kPrivateTablePageBudget : 8192; }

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
    // commit writes its pages); returns the keys inserted.
    uint64_t InsertAll() {
        const KeySet& set = Keys();
        uint64_t count = 0;
        for (size_t i = 0; i < set.keys.size(); ++i) {
            cursor_->InsertKeyInTree(set.keys[i].bytes, static_cast<int32_t>(i + 1));
            ++count;
        }
        file_.FlushPages(false);
        file_.WriteHeader(false, false);
        return count;
    }

    // Every key in the lookup order; returns the sum of the record numbers found.
    uint64_t LookupAll() {
        const KeySet& set = Keys();
        uint64_t sum = 0;
        for (uint32_t i : set.lookup_order) {
            int32_t ref = 0;
            if (!cursor_->FindKey(set.keys[i].bytes, &ref)) std::abort();
            sum += static_cast<uint64_t>(ref);
        }
        return sum;
    }

    TestTreeCursor& cursor() { return *cursor_; }
    TIndexFile& file() { return file_; }

private:
    TIndexFile file_;
    std::unique_ptr<TestTreeCursor> cursor_;
};

const char* Label(bool budget) { return budget ? "private budget, SQLite cache = budget" : "shared rules, SQLite cache 8 KiB"; }

// Arg 0: the shared rules, 1: the private budget. Each repetition builds
// both from empty; the one built before is dropped untimed.
void BM_Insert(benchmark::State& state) {
    const bool budget = state.range(0) != 0;
    std::unique_ptr<Tree> tree;
    std::unique_ptr<SqliteTable> table;
    for (auto _ : state) {
        kelpar::bench::CompareSides(
            state,
            [&] {
                tree.reset();
                tree = std::make_unique<Tree>(budget);
                return tree->InsertAll();
            },
            [&] {
                table.reset();
                table = std::make_unique<SqliteTable>(SqliteCacheBytes(budget));
                return table->InsertAll();
            },
            [&] { tree.reset(); }, [&] { table.reset(); });
    }
    state.SetLabel(Label(budget));
}

void BM_Lookup(benchmark::State& state) {
    const bool budget = state.range(0) != 0;
    Tree tree(budget);
    SqliteTable table(SqliteCacheBytes(budget));
    tree.InsertAll();
    table.InsertAll();
    for (auto _ : state) {
        if (tree.LookupAll() != table.LookupAll()) std::abort();  // warm, and the same answer
        kelpar::bench::CompareSides(state, [&] { return tree.LookupAll(); }, [&] { return table.LookupAll(); });
    }
    state.SetLabel(Label(budget));
}

BENCHMARK(BM_Insert)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
