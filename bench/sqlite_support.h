// What the benchmarks that run SQLite beside the engine share. SQLite is
// only a yardstick here: no engine code links it.
//
// Like with like, in every comparison:
// - Durability: neither side calls fsync. SQLite runs with synchronous=OFF
//   and its rollback journal in memory (journal_mode=MEMORY): no journal
//   file is written, as the engine writes none (it has no journal).
// - Cache: where the engine's table is private (opened exclusively, so it
//   caches up to its budget), SQLite's page cache is set to the same number
//   of bytes (kPrivateTableCacheBytes); where it is shared, to what the
//   shared cache rules hold.
// - Each side's answer is checked equal to the other's; the two sides run
//   in turn, the order alternating, over at least three repetitions, and
//   the figures are the lowest and highest CPU time of each side and of
//   their ratio (CompareSides). The programs take these times themselves,
//   around each side's work, so they do not depend on how the benchmark
//   library was built (Debian's warns that it keeps its assertions); the
//   programs and the engine are built optimised, without assertions.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/files/cache/object_cache.h"

namespace kelpar::bench {

// The journal mode of every SQLite database of the benchmarks.
inline constexpr const char* kSqliteJournalMode = "MEMORY";

// A private table's whole budget: its cached records and index pages.
inline constexpr int64_t kPrivateTableCacheBytes = kPrivateTableRecordBudget + kPrivateTablePageBudget;

// A failed SQLite call ends the benchmark: its figures would mean nothing.
inline void CheckSqlite(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
}

inline void ExecSqlite(sqlite3* db, const std::string& sql) {
    CheckSqlite(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db);
}

// Opens the database file at path with synchronous writes off and the
// journal in memory; cache_bytes > 0 sets the page cache to that many bytes
// (0 keeps SQLite's default).
inline sqlite3* OpenUnsyncedSqlite(const std::string& path, int64_t cache_bytes = 0) {
    sqlite3* db = nullptr;
    CheckSqlite(sqlite3_open(path.c_str(), &db), db);
    ExecSqlite(db, "PRAGMA synchronous=OFF");
    ExecSqlite(db, std::string("PRAGMA journal_mode=") + kSqliteJournalMode);
    // A negative size counts KiB.
    if (cache_bytes > 0) ExecSqlite(db, "PRAGMA cache_size=-" + std::to_string(std::max<int64_t>(cache_bytes / 1024, 1)));
    return db;
}

// One unsynced connection to the database file at path, closed with the
// object; failed calls end the benchmark.
class SqliteConnection {
public:
    explicit SqliteConnection(const std::string& path, int64_t cache_bytes = 0)
        : db_(OpenUnsyncedSqlite(path, cache_bytes)) {}
    ~SqliteConnection() { sqlite3_close(db_); }
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    void Exec(const char* sql) { ExecSqlite(db_, sql); }
    sqlite3_stmt* Prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        CheckSqlite(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr), db_);
        return statement;
    }
    sqlite3* db() const { return db_; }

private:
    sqlite3* db_;
};

// Repetitions of each comparison: KELPAR_BENCH_REPS, at least 3.
inline int Repetitions() { return static_cast<int>(std::max(EnvCount("KELPAR_BENCH_REPS", 3), 3L)); }

// Runs one side: returns its answer (a checksum of what it read).
using TSide = std::function<uint64_t()>;

// Runs the engine's side and SQLite's in turn, Repetitions() times, SQLite
// first in the even repetitions and the engine first in the odd ones; stops
// the program when their answers differ. Reports on state the lowest and
// highest CPU time of each side (ms) and of engine / SQLite (ratio_min,
// ratio_max, each ratio taken within one repetition). The untimed steps,
// when given, run before each run of their side (to drop what the last run
// built, say).
inline void CompareSides(benchmark::State& state, const TSide& ours, const TSide& sqlite,
                         const std::function<void()>& untimed_ours = {},
                         const std::function<void()>& untimed_sqlite = {}) {
    std::vector<double> our_times, their_times, ratios;
    for (int rep = 0; rep < Repetitions(); ++rep) {
        double times[2] = {};
        uint64_t answers[2] = {};
        for (int k = 0; k < 2; ++k) {
            const int side = (rep % 2 == 0) ? 1 - k : k;  // 0 ours, 1 SQLite
            const std::function<void()>& untimed = side == 0 ? untimed_ours : untimed_sqlite;
            if (untimed) untimed();
            const double start = CpuSeconds();
            answers[side] = side == 0 ? ours() : sqlite();
            times[side] = CpuSeconds() - start;
        }
        if (answers[0] != answers[1]) {
            std::fprintf(stderr, "the engine answered %llu, SQLite %llu\n",
                         static_cast<unsigned long long>(answers[0]), static_cast<unsigned long long>(answers[1]));
            std::abort();
        }
        our_times.push_back(times[0]);
        their_times.push_back(times[1]);
        ratios.push_back(times[1] > 0 ? times[0] / times[1] : 0);
    }
    auto low = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    auto high = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    state.counters["ours_ms_min"] = low(our_times) * 1e3;
    state.counters["ours_ms_max"] = high(our_times) * 1e3;
    state.counters["sqlite_ms_min"] = low(their_times) * 1e3;
    state.counters["sqlite_ms_max"] = high(their_times) * 1e3;
    state.counters["ratio_min"] = low(ratios);
    state.counters["ratio_max"] = high(ratios);
}

// The engine's side alone (no SQLite yardstick), checked against the answer
// it must give; lowest and highest CPU time over Repetitions().
inline void TimeOneSide(benchmark::State& state, const TSide& ours, uint64_t expected) {
    std::vector<double> times;
    for (int rep = 0; rep < Repetitions(); ++rep) {
        const double start = CpuSeconds();
        const uint64_t answer = ours();
        times.push_back(CpuSeconds() - start);
        if (answer != expected) {
            std::fprintf(stderr, "the engine answered %llu, not what it must\n",
                         static_cast<unsigned long long>(answer));
            std::abort();
        }
    }
    state.counters["ours_ms_min"] = *std::min_element(times.begin(), times.end()) * 1e3;
    state.counters["ours_ms_max"] = *std::max_element(times.begin(), times.end()) * 1e3;
}

// Folds one value into a checksum that depends on the order of the values.
inline uint64_t Fold(uint64_t sum, uint64_t value) { return (sum ^ value) * 0x100000001B3ull + 0x9E3779B97F4A7C15ull; }
inline uint64_t FoldText(uint64_t sum, const char* text) {
    for (const char* c = text; *c != 0; ++c) sum = Fold(sum, static_cast<unsigned char>(*c));
    return Fold(sum, 0);
}

// Resident memory of this process in KiB: now (VmRSS) and at its peak (VmHWM).
inline long StatusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    }
    return 0;
}

}  // namespace kelpar::bench
