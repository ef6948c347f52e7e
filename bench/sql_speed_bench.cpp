// The classic SQL speed comparison, side by side with SQLite. The workloads
// run in order on the same tables, as the classic test does; the whole
// sequence is repeated on fresh folders (KELPAR_SPEED_REPS, default 3) and,
// within each workload, the side that goes first alternates from one
// repetition to the next. Each benchmark reports, for its workload, both
// engines' best CPU times and the lowest and highest ratio of the
// repetitions (ratio_min, ratio_max: this engine's CPU time over SQLite's;
// below 1 means this engine was faster).
//
// Like with like:
// - Durability: neither side calls fsync. SQLite runs with synchronous off
//   and its rollback journal in memory; this engine has no journal and
//   commits without flushing.
// - Cache: SQLite's page cache is set to kSqliteCacheKiB, about what this
//   engine's three shared tables cache (records, index pages, BLOB blocks).
// - Answers: every SELECT's rows are read on both sides and compared; after
//   each workload that changes a table, its count and column sums are
//   compared. A difference ends the run with an error.
//
// Rows: KELPAR_SPEED_ROWS (default 25,000, as the classic test); the other
// counts scale with it (1,000 plain INSERTs and UPDATEs, 5,000 indexed
// SELECTs at 25,000 rows). Run it again with a tenth of the rows for the
// growth comparison.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/sql_bench_sides.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/data_session.h"
#include "engine/core/session/engine_state.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/execution/cursor_backend.h"
#include "engine/sql/statement/query_statement.h"

namespace {

using namespace kelpar;
using kelpar::bench::CpuSeconds;

// Records 16 KiB, index pages 2 x 4 KiB (at most) and BLOB blocks 32 KiB
// per table, three tables.
constexpr int kSqliteCacheKiB = 3 * (16 + 8 + 32);

int Rows() {
    static const int rows = static_cast<int>(kelpar::bench::EnvCount("KELPAR_SPEED_ROWS", 25000));
    return rows;
}
int Repetitions() {
    static const int reps = std::max(1, static_cast<int>(kelpar::bench::EnvCount("KELPAR_SPEED_REPS", 3)));
    return reps;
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

// The rows of one SELECT as numbers (NaN for NULL), row after row.
using Answer = std::vector<double>;

double NumberAt(const TFieldDesc& f, const uint8_t* record) {
    if (record[f.Offset] == 0) return std::nan("");
    const uint8_t* v = record + f.Offset + 1;
    auto load = [v](auto x) {
        std::memcpy(&x, v, sizeof x);
        return x;
    };
    switch (f.FieldType) {
        case kFieldTypeSmallInt: return load(int16_t{});
        case kFieldTypeWord: return load(uint16_t{});
        case kFieldTypeInteger: return load(int32_t{});
        case kFieldTypeLargeInt: return static_cast<double>(load(int64_t{}));
        case kFieldTypeFloat: return load(double{});
        default: throw std::runtime_error("sql_speed_bench reads numbers only");
    }
}

// Both engines over one fresh folder: one repetition of the sequence.
class Engines : public kelpar::bench::SqlBenchSides {
public:
    Engines()
        : SqlBenchSides("speed", "PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY; PRAGMA cache_size = -" +
                                     std::to_string(kSqliteCacheKiB) + ";",
                        false) {}

    // Runs one statement; a SELECT's rows are appended to answer.
    void Ours(const std::string& sql, Answer* answer = nullptr) {
        if (answer == nullptr) return RunOurs(sql);
        RunOurs(sql, [answer](const std::vector<TFieldDesc>& fields, const uint8_t* record) {
            for (const TFieldDesc& f : fields) {
                if (!f.Hidden) answer->push_back(NumberAt(f, record));
            }
        });
    }
    void Theirs(const std::string& sql, Answer* answer = nullptr) {
        if (answer == nullptr) return RunTheirs(sql);
        RunTheirs(sql, [answer](sqlite3_stmt* statement) {
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                answer->push_back(sqlite3_column_type(statement, c) == SQLITE_NULL ? std::nan("")
                                                                                   : sqlite3_column_double(statement, c));
            }
        });
    }

    // One SELECT on each side, its CPU time split into the statement's
    // phases: prepare (parse, bind, open the tables), run (execute and read
    // every row) and free (close the tables, drop the result).
    void Phases(const std::string& sql, double ours[3], double theirs[3]) {
        double t0 = CpuSeconds();
        auto statement = std::make_unique<TQueryStatement>(*database_, runner_.get());
        statement->Prepare(sql);
        double t1 = CpuSeconds();
        TDataCursor* cursor = nullptr;
        statement->Execute(cursor, false);
        record_.resize(cursor ? cursor->RecordSize() : 0);
        while (cursor && cursor->GetNextRecord(record_.data()) == 0) {
        }
        double t2 = CpuSeconds();
        statement.reset();
        double t3 = CpuSeconds();
        ours[0] += t1 - t0;
        ours[1] += t2 - t1;
        ours[2] += t3 - t2;
        t0 = CpuSeconds();
        sqlite3_stmt* prepared = nullptr;
        sqlite3_prepare_v2(db_, sql.c_str(), -1, &prepared, nullptr);
        t1 = CpuSeconds();
        while (sqlite3_step(prepared) == SQLITE_ROW) {
        }
        t2 = CpuSeconds();
        sqlite3_finalize(prepared);
        t3 = CpuSeconds();
        theirs[0] += t1 - t0;
        theirs[1] += t2 - t1;
        theirs[2] += t3 - t2;
    }
};

bool SameNumber(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::fabs(a - b) <= 1e-9 * std::max({1.0, std::fabs(a), std::fabs(b)});
}

// The workload SELECTs read COUNT(*) and an AVG. Over no rows this engine
// gives a NULL count and an AVG of 0 where SQLite gives 0 and NULL: both
// mean "no rows", so only the counts are compared then.
void CheckCountAvg(const Answer& ours, const Answer& theirs, const std::string& sql) {
    bool same = ours.size() == theirs.size() && ours.size() % 2 == 0;
    for (size_t i = 0; same && i < ours.size(); i += 2) {
        const double count = std::isnan(ours[i]) ? 0 : ours[i];
        same = SameNumber(count, theirs[i]) && (count == 0 || SameNumber(ours[i + 1], theirs[i + 1]));
    }
    if (!same) throw std::runtime_error("The engines disagree on " + sql);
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

struct Workload {
    Workload(const char* n, std::function<int()> c, std::function<std::string(int)> s, bool t = false,
             bool sel = false, const char* ch = nullptr, std::function<void(Engines&)> b = {})
        : name(n), count(std::move(c)), statement(std::move(s)), transaction(t), select(sel), changed(ch),
          before(std::move(b)) {}
    const char* name;
    std::function<int()> count;
    std::function<std::string(int)> statement;
    bool transaction;
    bool select;                           // the statements are SELECTs of COUNT(*) and AVG
    const char* changed;                   // the table whose contents are compared afterwards
    std::function<void(Engines&)> before;  // untimed set-up on both sides
};

const std::vector<Workload>& Workloads() {
    static const std::vector<Workload> workloads = {
        {"Create", [] { return 3; },
         [](int i) {
             static const char* texts[] = {"CREATE TABLE t1 (a INTEGER, b INTEGER, c VARCHAR(100))",
                                           "CREATE TABLE t2 (a INTEGER, b INTEGER, c VARCHAR(100))",
                                           "CREATE TABLE t3 (a INTEGER, b INTEGER, c VARCHAR(100))"};
             return std::string(texts[i]);
         }},
        {"InsertsWithoutTransaction", [] { return Scaled(1000); }, [](int i) { return InsertRow("t1", i); }, false,
         false, "t1"},
        {"InsertsInTransaction", [] { return Rows(); }, [](int i) { return InsertRow("t2", i + 100000); }, true, false,
         "t2"},
        {"InsertsIntoIndexedTable", [] { return Rows(); }, [](int i) { return InsertRow("t3", i); }, true, false, "t3",
         [](Engines& e) {
             e.Ours("CREATE INDEX i3a ON t3 (a)");
             e.Theirs("CREATE INDEX i3a ON t3 (a)");
         }},
        {"SelectsWithoutIndex", [] { return 100; },
         [](int i) {
             const int lo = i * 100;
             return "SELECT COUNT(*), AVG(b) FROM t2 WHERE b >= " + std::to_string(lo) + " AND b < " +
                    std::to_string(lo + 1000);
         },
         false, true},
        {"SelectsWithLike", [] { return 100; },
         [](int i) { return "SELECT COUNT(*), AVG(b) FROM t2 WHERE c LIKE '%" + Words(i + 1) + "%'"; }, false, true},
        {"CreateIndexes", [] { return 2; },
         [](int i) { return std::string(i == 0 ? "CREATE INDEX i2a ON t2 (a)" : "CREATE INDEX i2b ON t2 (b)"); }},
        {"SelectsWithIndex", [] { return Scaled(5000); },
         [](int i) {
             const int lo = i * 100;
             return "SELECT COUNT(*), AVG(b) FROM t2 WHERE b >= " + std::to_string(lo) + " AND b < " +
                    std::to_string(lo + 100);
         },
         false, true},
        {"UpdatesWithoutIndex", [] { return Scaled(1000); },
         [](int i) {
             return "UPDATE t1 SET b = b * 2 WHERE a >= " + std::to_string(i * 10) + " AND a < " +
                    std::to_string(i * 10 + 10);
         },
         true, false, "t1"},
        {"UpdatesWithIndex", [] { return Rows(); },
         [](int i) {
             return "UPDATE t2 SET b = " + std::to_string(Random(i, 100000)) + " WHERE a = " +
                    std::to_string(i + 100001);
         },
         true, false, "t2"},
        {"TextUpdatesWithIndex", [] { return Rows(); },
         [](int i) {
             return "UPDATE t2 SET c = '" + Words(Random(i + 7, 100000)) + "' WHERE a = " + std::to_string(i + 100001);
         },
         true, false, "t2"},
        {"InsertFromSelect", [] { return 2; },
         [](int i) {
             return std::string(i == 0 ? "INSERT INTO t1 SELECT b, a, c FROM t2"
                                       : "INSERT INTO t2 SELECT b, a, c FROM t1");
         },
         true, false, "t2"},
        {"DeleteWithoutIndex", [] { return 1; },
         [](int) { return std::string("DELETE FROM t2 WHERE c LIKE '%fifty%'"); }, true, false, "t2"},
        {"DeleteWithIndex", [] { return 1; },
         [](int) { return std::string("DELETE FROM t2 WHERE a > 10 AND a < 20000"); }, true, false, "t2"},
        {"BigInsertAfterBigDelete", [] { return 2; },
         [](int i) { return std::string(i == 0 ? "DELETE FROM t2" : "INSERT INTO t2 SELECT * FROM t1"); }, true, false,
         "t2"},
        {"DropTables", [] { return 3; }, [](int i) { return "DROP TABLE t" + std::to_string(i + 1); }},
    };
    return workloads;
}

struct Timing {
    std::vector<double> ours;
    std::vector<double> theirs;
};

// For a profile of one workload: with KELPAR_PERF_WORKLOAD naming it and
// KELPAR_PERF_CONTROL naming the control fifo of `perf record --control
// fifo:... -D -1`, the profiler records this engine's side of it only.
void Profile(const Workload& w, bool ours, const char* command) {
    static const char* workload = std::getenv("KELPAR_PERF_WORKLOAD");
    static const char* control = std::getenv("KELPAR_PERF_CONTROL");
    if (!ours || workload == nullptr || control == nullptr || std::strcmp(workload, w.name) != 0) return;
    if (FILE* fifo = std::fopen(control, "w")) {
        std::fputs(command, fifo);
        std::fclose(fifo);
    }
}

double RunSide(Engines& e, const Workload& w, bool ours, Answer* answer) {
    const int count = w.count();
    Profile(w, ours, "enable\n");
    struct TPause {
        const Workload& w;
        bool ours;
        ~TPause() { Profile(w, ours, "disable\n"); }
    } pause{w, ours};
    const double t0 = CpuSeconds();
    if (ours) {
        if (w.transaction) e.Directory().StartTransaction();
        for (int i = 0; i < count; ++i) e.Ours(w.statement(i), answer);
        if (w.transaction) e.Directory().Commit(true, false);
    } else {
        if (w.transaction) e.Theirs("BEGIN");
        for (int i = 0; i < count; ++i) e.Theirs(w.statement(i), answer);
        if (w.transaction) e.Theirs("COMMIT");
    }
    return CpuSeconds() - t0;
}

void CheckWorkload(Engines& e, const Workload& w, const Answer& ours, const Answer& theirs) {
    if (w.select) CheckCountAvg(ours, theirs, w.name);
    if (w.changed == nullptr) return;
    const std::string sql = std::string("SELECT COUNT(*), SUM(a), SUM(b) FROM ") + w.changed;
    Answer a;
    Answer b;
    e.Ours(sql, &a);
    e.Theirs(sql, &b);
    if (std::isnan(a[0])) a[0] = 0;
    bool same = a.size() == b.size();
    for (size_t i = 0; same && i < a.size(); ++i) same = SameNumber(a[i], b[i]);
    if (!same) throw std::runtime_error(std::string("The engines disagree on the table after ") + w.name);
}

// The whole sequence, Repetitions() times, once per program run.
const std::map<std::string, Timing>& Timings() {
    static const std::map<std::string, Timing> timings = [] {
        std::map<std::string, Timing> result;
        StartEngine();
        for (int rep = 0; rep < Repetitions(); ++rep) {
            Engines e;
            for (size_t k = 0; k < Workloads().size(); ++k) {
                const Workload& w = Workloads()[k];
                if (w.before) w.before(e);
                Answer ours;
                Answer theirs;
                const bool oursFirst = (rep + k) % 2 == 0;
                double a = 0;
                double b = 0;
                if (oursFirst) {
                    a = RunSide(e, w, true, w.select ? &ours : nullptr);
                    b = RunSide(e, w, false, w.select ? &theirs : nullptr);
                } else {
                    b = RunSide(e, w, false, w.select ? &theirs : nullptr);
                    a = RunSide(e, w, true, w.select ? &ours : nullptr);
                }
                CheckWorkload(e, w, ours, theirs);
                result[w.name].ours.push_back(a);
                result[w.name].theirs.push_back(b);
            }
        }
        StopEngine();
        return result;
    }();
    return timings;
}

void Report(benchmark::State& state, const char* name) {
    try {
        const Timing& t = Timings().at(name);
        for (auto _ : state) {
        }
        double low = 1e300;
        double high = 0;
        for (size_t i = 0; i < t.ours.size(); ++i) {
            const double ratio = t.theirs[i] > 0 ? t.ours[i] / t.theirs[i] : 0;
            low = std::min(low, ratio);
            high = std::max(high, ratio);
        }
        state.counters["kelpar_ms"] = *std::min_element(t.ours.begin(), t.ours.end()) * 1e3;
        state.counters["sqlite_ms"] = *std::min_element(t.theirs.begin(), t.theirs.end()) * 1e3;
        state.counters["ratio_min"] = low;
        state.counters["ratio_max"] = high;
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        for (auto _ : state) {
        }
    }
}

// Where the time of one indexed SELECT goes (microseconds per statement, per
// phase, both sides), over a table of Rows() rows with an index on b: the
// per-statement costs beside the work proper.
void StatementPhases(benchmark::State& state) {
    try {
        StartEngine();
        double ours[3] = {0, 0, 0};
        double theirs[3] = {0, 0, 0};
        const int count = Scaled(5000);
        {
            Engines e;
            e.Ours("CREATE TABLE t (a INTEGER, b INTEGER, c VARCHAR(100))");
            e.Theirs("CREATE TABLE t (a INTEGER, b INTEGER, c VARCHAR(100))");
            e.Directory().StartTransaction();
            e.Theirs("BEGIN");
            for (int i = 0; i < Rows(); ++i) {
                e.Ours(InsertRow("t", i));
                e.Theirs(InsertRow("t", i));
            }
            e.Directory().Commit(true, false);
            e.Theirs("COMMIT");
            e.Ours("CREATE INDEX ib ON t (b)");
            e.Theirs("CREATE INDEX ib ON t (b)");
            for (auto _ : state) {
                for (int i = 0; i < count; ++i) {
                    const int lo = i * 100;
                    e.Phases("SELECT COUNT(*), AVG(b) FROM t WHERE b >= " + std::to_string(lo) + " AND b < " +
                                 std::to_string(lo + 100),
                             ours, theirs);
                }
            }
        }
        StopEngine();
        static const char* names[] = {"prepare", "run", "free"};
        for (int p = 0; p < 3; ++p) {
            state.counters[std::string("kelpar_") + names[p] + "_us"] = ours[p] / count * 1e6;
            state.counters[std::string("sqlite_") + names[p] + "_us"] = theirs[p] / count * 1e6;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

int Register() {
    for (const Workload& w : Workloads()) {
        const char* name = w.name;
        benchmark::RegisterBenchmark(name, [name](benchmark::State& state) { Report(state, name); })->Iterations(1);
    }
    benchmark::RegisterBenchmark("StatementPhases", StatementPhases)->Iterations(1);
    return 0;
}
[[maybe_unused]] const int registered = Register();

}  // namespace
