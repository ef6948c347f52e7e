// The classic SQL speed comparison, side by side with SQLite in one run:
// each benchmark does one workload on both engines (SQLite with synchronous
// off and its journal in memory) and reports both times and their ratio
// (kelpar_over_sqlite: below 1 means this engine was faster). The workloads
// run in order on the same tables, as the classic test does.
//
// Rows: KELPAR_SPEED_ROWS (default 2,000; the classic test uses 25,000);
// the other counts scale with it (1,000 plain INSERTs and UPDATEs, 5,000
// indexed SELECTs at 25,000 rows). Run it again with ten times the rows
// for the second half of the comparison.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/data_session.h"
#include "engine/core/session/engine_state.h"
#include "engine/sql/execution/cursor_backend.h"
#include "engine/sql/statement/query_statement.h"

namespace {

using namespace kelpar;
using Clock = std::chrono::steady_clock;

int Rows() {
    static const int rows = static_cast<int>(kelpar::bench::EnvCount("KELPAR_SPEED_ROWS", 2000));
    return rows;
}
int Scaled(int classic) { return std::max(1, static_cast<int>(static_cast<long>(classic) * Rows() / 25000)); }

std::string Words(int n) {
    static const char* ones[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
                                 "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen",
                                 "seventeen", "eighteen", "nineteen"};
    static const char* tens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
    std::string text;
    if (n >= 1000) {
        text += Words(n / 1000) + " thousand";
        n %= 1000;
        if (n == 0) return text;
        text += " ";
    }
    if (n >= 100) {
        text += std::string(ones[n / 100]) + " hundred";
        n %= 100;
        if (n == 0) return text;
        text += " ";
    }
    if (n >= 20) {
        text += tens[n / 10];
        if (n % 10) text += std::string(" ") + ones[n % 10];
        return text;
    }
    return text + ones[n];
}

class BenchDatabase : public TSqlDatabase {
public:
    explicit BenchDatabase(std::string folder) : folder_(std::move(folder)) {}
    void RegisterStatement(TQueryStatement*) override {}
    void UnregisterStatement(TQueryStatement*) noexcept override {}
    bool IsServerMode() const override { return false; }
    std::string DatabaseName() const override { return "bench"; }
    std::string Folder() const override { return folder_; }
    void CheckRights(TSqlRight) override {}
    int ProgressSteps() const override { return 0; }

private:
    std::string folder_;
};

// Both engines over fresh folders, for the whole run.
class Engines {
public:
    Engines() {
        folder_ = (std::filesystem::temp_directory_path() / ("kelpar-speed-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(folder_ + "/k");
        StartEngine();
        directory_ = GetCurrentSession()->OpenDataDirectory("Speed", folder_ + "/k");
        database_ = std::make_unique<BenchDatabase>(folder_ + "/k/");
        backend_ = std::make_unique<TCursorBackend>(*GetCurrentSession(), *directory_);
        runner_ = std::make_unique<TExecutingRunner>(*backend_);
        sqlite3_open((folder_ + "/sqlite.db").c_str(), &db_);
        Theirs("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;");
    }
    ~Engines() {
        sqlite3_close(db_);
        runner_.reset();
        backend_.reset();
        GetCurrentSession()->CloseDataDirectory(directory_);
        StopEngine();
        std::filesystem::remove_all(folder_);
    }
    static Engines& Get() {
        static Engines engines;
        return engines;
    }

    void Ours(const std::string& sql) {
        TQueryStatement statement(*database_, runner_.get());
        statement.Prepare(sql);
        TDataCursor* cursor = nullptr;
        statement.Execute(cursor, false);
    }
    void Theirs(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error("SQLite: " + message + " in " + sql);
        }
    }
    TDataDirectory& Directory() { return *directory_; }

private:
    std::string folder_;
    TDataDirectory* directory_ = nullptr;
    std::unique_ptr<BenchDatabase> database_;
    std::unique_ptr<TCursorBackend> backend_;
    std::unique_ptr<TExecutingRunner> runner_;
    sqlite3* db_ = nullptr;
};

// One workload: `statements(i)` for i in [0, count), on both engines;
// transaction wraps it in one transaction on each.
void Workload(benchmark::State& state, int count, const std::function<std::string(int)>& statements,
              bool transaction = false) {
    Engines& e = Engines::Get();
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
        try {
            const auto t0 = Clock::now();
            if (transaction) e.Directory().StartTransaction();
            for (int i = 0; i < count; ++i) e.Ours(statements(i));
            if (transaction) e.Directory().Commit(true, false);
            const auto t1 = Clock::now();
            if (transaction) e.Theirs("BEGIN");
            for (int i = 0; i < count; ++i) e.Theirs(statements(i));
            if (transaction) e.Theirs("COMMIT");
            const auto t2 = Clock::now();
            ours = std::chrono::duration<double>(t1 - t0).count();
            theirs = std::chrono::duration<double>(t2 - t1).count();
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
    }
    state.counters["kelpar_s"] = ours;
    state.counters["sqlite_s"] = theirs;
    state.counters["kelpar_over_sqlite"] = theirs > 0 ? ours / theirs : 0;
}

// A fixed pseudo-random number per i (a cheap hash: generating the
// statements must cost little beside running them).
int Random(int i, int range) {
    uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 0x9e3779b9u;
    x ^= x >> 16;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    return static_cast<int>(x % static_cast<uint32_t>(range));
}

std::string InsertRow(const char* table, int i) {
    const int b = Random(i, 100000);
    return std::string("INSERT INTO ") + table + " VALUES (" + std::to_string(i + 1) + ", " + std::to_string(b) +
           ", '" + Words(b) + "')";
}

void Create(benchmark::State& state) {
    Workload(state, 3, [](int i) {
        static const char* texts[] = {"CREATE TABLE t1 (a INTEGER, b INTEGER, c VARCHAR(100))",
                                      "CREATE TABLE t2 (a INTEGER, b INTEGER, c VARCHAR(100))",
                                      "CREATE TABLE t3 (a INTEGER, b INTEGER, c VARCHAR(100))"};
        return std::string(texts[i]);
    });
}
void InsertsWithoutTransaction(benchmark::State& state) {
    Workload(state, Scaled(1000), [](int i) { return InsertRow("t1", i); });
}
void InsertsInTransaction(benchmark::State& state) {
    Workload(state, Rows(), [](int i) { return InsertRow("t2", i + 100000); }, true);
}
void InsertsIntoIndexedTable(benchmark::State& state) {
    Engines::Get().Ours("CREATE INDEX i3a ON t3 (a)");
    Engines::Get().Theirs("CREATE INDEX i3a ON t3 (a)");
    Workload(state, Rows(), [](int i) { return InsertRow("t3", i); }, true);
}
void SelectsWithoutIndex(benchmark::State& state) {
    Workload(state, 100, [](int i) {
        const int lo = i * 100;
        return "SELECT COUNT(*), AVG(b) FROM t2 WHERE b >= " + std::to_string(lo) + " AND b < " +
               std::to_string(lo + 1000);
    });
}
void SelectsWithLike(benchmark::State& state) {
    Workload(state, 100, [](int i) {
        return "SELECT COUNT(*), AVG(b) FROM t2 WHERE c LIKE '%" + Words(i + 1) + "%'";
    });
}
void CreateIndexes(benchmark::State& state) {
    Workload(state, 2, [](int i) { return std::string(i == 0 ? "CREATE INDEX i2a ON t2 (a)" : "CREATE INDEX i2b ON t2 (b)"); });
}
void SelectsWithIndex(benchmark::State& state) {
    Workload(state, Scaled(5000), [](int i) {
        const int lo = i * 100;
        return "SELECT COUNT(*), AVG(b) FROM t2 WHERE b >= " + std::to_string(lo) + " AND b < " +
               std::to_string(lo + 100);
    });
}
void UpdatesWithoutIndex(benchmark::State& state) {
    Workload(state, Scaled(1000), [](int i) {
        return "UPDATE t1 SET b = b * 2 WHERE a >= " + std::to_string(i * 10) + " AND a < " + std::to_string(i * 10 + 10);
    }, true);
}
void UpdatesWithIndex(benchmark::State& state) {
    Workload(state, Rows(), [](int i) {
        return "UPDATE t2 SET b = " + std::to_string(Random(i, 100000)) + " WHERE a = " + std::to_string(i + 100001);
    }, true);
}
void TextUpdatesWithIndex(benchmark::State& state) {
    Workload(state, Rows(), [](int i) {
        return "UPDATE t2 SET c = '" + Words(Random(i + 7, 100000)) + "' WHERE a = " + std::to_string(i + 100001);
    }, true);
}
void InsertFromSelect(benchmark::State& state) {
    Workload(state, 2, [](int i) {
        return std::string(i == 0 ? "INSERT INTO t1 SELECT b, a, c FROM t2" : "INSERT INTO t2 SELECT b, a, c FROM t1");
    }, true);
}
void DeleteWithoutIndex(benchmark::State& state) {
    Workload(state, 1, [](int) { return std::string("DELETE FROM t2 WHERE c LIKE '%fifty%'"); }, true);
}
void DeleteWithIndex(benchmark::State& state) {
    Workload(state, 1, [](int) { return std::string("DELETE FROM t2 WHERE a > 10 AND a < 20000"); }, true);
}
void BigInsertAfterBigDelete(benchmark::State& state) {
    Workload(state, 2, [](int i) {
        return std::string(i == 0 ? "DELETE FROM t2" : "INSERT INTO t2 SELECT * FROM t1");
    }, true);
}
void DropTables(benchmark::State& state) {
    Workload(state, 3, [](int i) { return "DROP TABLE t" + std::to_string(i + 1); });
}

#define SPEED(name) BENCHMARK(name)->Iterations(1)->Unit(benchmark::kMillisecond)
SPEED(Create);
SPEED(InsertsWithoutTransaction);
SPEED(InsertsInTransaction);
SPEED(InsertsIntoIndexedTable);
SPEED(SelectsWithoutIndex);
SPEED(SelectsWithLike);
SPEED(CreateIndexes);
SPEED(SelectsWithIndex);
SPEED(UpdatesWithoutIndex);
SPEED(UpdatesWithIndex);
SPEED(TextUpdatesWithIndex);
SPEED(InsertFromSelect);
SPEED(DeleteWithoutIndex);
SPEED(DeleteWithIndex);
SPEED(BigInsertAfterBigDelete);
SPEED(DropTables);

}  // namespace
