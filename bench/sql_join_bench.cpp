// Joins of small tables, the shape of classic SQL test suites, side by side
// with SQLite. A pool of twelve tables of 10 to 50 random rows (id, v, w;
// v and w drawn from 0..24, so that an equality link matches about two rows
// in fifty); half of them carry an index on w. Each query joins 2 to 8 of
// them through equality links written in WHERE (each table after the first
// linked to an earlier one, one side's v to the other's w), sometimes with a
// constant term, and reads every table's id.
//
// Per query both engines prepare, run and read the rows kRunsPerQuery times;
// the sides alternate from one repetition to the next (KELPAR_JOIN_REPS,
// default 3) and the ratio is this engine's CPU time over SQLite's. Every
// query's rows are compared (as sorted lists) before it is timed. One
// benchmark per number of sources reports the median and the worst query's
// lowest and highest ratio (worst_ratio_min, worst_ratio_max).
//
// The run_ counters time the joins alone: each side prepares the query once
// (this engine opens its tables there), then only its kRunsPerQuery runs
// with their rows read are timed, so that opening and closing the tables
// (and SQLite's prepare and finalize) are left out.
//
// Like with like: neither side writes while timed; both read tables that
// their caches hold whole (SQLite's default cache, this engine's record and
// index-page caches); neither calls fsync.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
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

constexpr int kPoolTables = 12;
constexpr int kValueRange = 25;
constexpr int kRunsPerQuery = 5;

int QueriesPerSize() { return static_cast<int>(kelpar::bench::EnvCount("KELPAR_JOIN_QUERIES", 12)); }
int Repetitions() { return std::max(1, static_cast<int>(kelpar::bench::EnvCount("KELPAR_JOIN_REPS", 3))); }

using Rows = std::vector<std::vector<int32_t>>;

class Engines : public kelpar::bench::SqlBenchSides {
public:
    Engines() : SqlBenchSides("join", "PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY;", true) {}

    void Both(const std::string& sql) {
        Ours(sql, nullptr);
        RunTheirs(sql);
    }
    void Ours(const std::string& sql, Rows* rows) {
        RunOurs(sql, [rows](const std::vector<TFieldDesc>& fields, const uint8_t* record) {
            std::vector<int32_t> row;
            for (const TFieldDesc& f : fields) {
                if (f.Hidden) continue;
                int32_t v = -1;
                if (record[f.Offset] != 0) std::memcpy(&v, record + f.Offset + 1, sizeof v);
                row.push_back(v);
            }
            if (rows) rows->push_back(std::move(row));
        });
    }
    // Prepared once, run `runs` times with the rows read and dropped; the
    // CPU time of the runs alone (preparing and freeing left out).
    double OursRunOnly(const std::string& sql, int runs) {
        TQueryStatement statement(*database_, runner_.get());
        statement.Prepare(sql);
        const double t0 = CpuSeconds();
        for (int run = 0; run < runs; ++run) {
            TDataCursor* cursor = nullptr;
            statement.Execute(cursor, false);
            record_.resize(cursor->RecordSize());
            cursor->SetToBegin();
            while (cursor->GetNextRecord(record_.data()) == 0) {
            }
        }
        return CpuSeconds() - t0;
    }
    double TheirsRunOnly(const std::string& sql, int runs) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db_) + " in " + sql);
        const double t0 = CpuSeconds();
        int rc = SQLITE_DONE;
        for (int run = 0; run < runs && rc == SQLITE_DONE; ++run) {
            while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
                for (int c = 0; c < sqlite3_column_count(statement); ++c) (void)sqlite3_column_int(statement, c);
            }
            sqlite3_reset(statement);
        }
        const double seconds = CpuSeconds() - t0;
        sqlite3_finalize(statement);
        if (rc != SQLITE_DONE) throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db_) + " in " + sql);
        return seconds;
    }
    void Theirs(const std::string& sql, Rows* rows) {
        RunTheirs(sql, [rows](sqlite3_stmt* statement) {
            std::vector<int32_t> row;
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                row.push_back(sqlite3_column_type(statement, c) == SQLITE_NULL ? -1 : sqlite3_column_int(statement, c));
            }
            if (rows) rows->push_back(std::move(row));
        });
    }
};

std::string Table(int i) { return "p" + std::to_string(i + 1); }

void FillPool(Engines& e, std::mt19937& random) {
    for (int t = 0; t < kPoolTables; ++t) {
        e.Both("CREATE TABLE " + Table(t) + " (id INTEGER, v INTEGER, w INTEGER)");
        const int rows = std::uniform_int_distribution<int>(10, 50)(random);
        for (int r = 0; r < rows; ++r) {
            const int v = std::uniform_int_distribution<int>(0, kValueRange - 1)(random);
            const int w = std::uniform_int_distribution<int>(0, kValueRange - 1)(random);
            e.Both("INSERT INTO " + Table(t) + " VALUES (" + std::to_string(r + 1) + ", " + std::to_string(v) + ", " +
                   std::to_string(w) + ")");
        }
        if (t % 2 == 0) e.Both("CREATE INDEX " + Table(t) + "w ON " + Table(t) + " (w)");
    }
}

std::string RandomQuery(int sources, std::mt19937& random) {
    std::vector<int> pool(kPoolTables);
    for (int i = 0; i < kPoolTables; ++i) pool[static_cast<size_t>(i)] = i;
    std::shuffle(pool.begin(), pool.end(), random);
    std::string columns;
    std::string from;
    std::string where;
    auto name = [&pool](int i) { return Table(pool[static_cast<size_t>(i)]); };
    for (int i = 0; i < sources; ++i) {
        columns += (i ? ", " : "") + name(i) + ".id";
        from += (i ? ", " : "") + name(i);
        if (i == 0) continue;
        const int earlier = std::uniform_int_distribution<int>(0, i - 1)(random);
        const bool forward = random() % 2 == 0;
        const std::string link =
            forward ? name(earlier) + ".v = " + name(i) + ".w" : name(i) + ".v = " + name(earlier) + ".w";
        where += (where.empty() ? "" : " AND ") + link;
    }
    if (random() % 3 == 0) {
        const int i = std::uniform_int_distribution<int>(0, sources - 1)(random);
        where += " AND " + name(i) + ".id < " + std::to_string(std::uniform_int_distribution<int>(5, 40)(random));
    }
    return "SELECT " + columns + " FROM " + from + " WHERE " + where;
}

struct QueryTiming {
    std::string sql;
    std::vector<double> ratios;
    std::vector<double> runRatios;  // opening and closing left out
};

// Per number of sources (2 to 8), the timings of its queries.
const std::map<int, std::vector<QueryTiming>>& Timings() {
    static const std::map<int, std::vector<QueryTiming>> timings = [] {
        std::map<int, std::vector<QueryTiming>> result;
        Engines e;
        std::mt19937 random(42);
        FillPool(e, random);
        for (int sources = 2; sources <= 8; ++sources) {
            for (int q = 0; q < QueriesPerSize(); ++q) {
                QueryTiming timing;
                timing.sql = RandomQuery(sources, random);
                Rows ours;
                Rows theirs;
                e.Ours(timing.sql, &ours);
                e.Theirs(timing.sql, &theirs);
                std::sort(ours.begin(), ours.end());
                std::sort(theirs.begin(), theirs.end());
                if (ours != theirs) throw std::runtime_error("The engines disagree on " + timing.sql);
                for (int rep = 0; rep < Repetitions(); ++rep) {
                    auto side = [&](bool mine) {
                        const double t0 = CpuSeconds();
                        for (int run = 0; run < kRunsPerQuery; ++run) {
                            if (mine) e.Ours(timing.sql, nullptr);
                            else e.Theirs(timing.sql, nullptr);
                        }
                        return CpuSeconds() - t0;
                    };
                    double a = 0;
                    double b = 0;
                    if ((rep + q) % 2 == 0) {
                        a = side(true);
                        b = side(false);
                    } else {
                        b = side(false);
                        a = side(true);
                    }
                    timing.ratios.push_back(b > 0 ? a / b : 0);
                    auto runOnly = [&](bool mine) {
                        return mine ? e.OursRunOnly(timing.sql, kRunsPerQuery)
                                    : e.TheirsRunOnly(timing.sql, kRunsPerQuery);
                    };
                    if ((rep + q) % 2 == 0) {
                        a = runOnly(true);
                        b = runOnly(false);
                    } else {
                        b = runOnly(false);
                        a = runOnly(true);
                    }
                    timing.runRatios.push_back(b > 0 ? a / b : 0);
                }
                result[sources].push_back(std::move(timing));
            }
        }
        return result;
    }();
    return timings;
}

void Joins(benchmark::State& state) {
    const int sources = static_cast<int>(state.range(0));
    try {
        const std::vector<QueryTiming>& queries = Timings().at(sources);
        for (auto _ : state) {
        }
        auto report = [&](const std::string& prefix, std::vector<double> QueryTiming::*series) {
            std::vector<double> best;
            double worstMin = 0;
            double worstMax = 0;
            std::string worst;
            for (const QueryTiming& q : queries) {
                const std::vector<double>& r = q.*series;
                const double low = *std::min_element(r.begin(), r.end());
                const double high = *std::max_element(r.begin(), r.end());
                best.push_back(low);
                if (low > worstMin) {
                    worstMin = low;
                    worstMax = high;
                    worst = q.sql;
                }
            }
            std::sort(best.begin(), best.end());
            state.counters[prefix + "median_ratio"] = best.empty() ? 0 : best[best.size() / 2];
            state.counters[prefix + "worst_ratio_min"] = worstMin;
            state.counters[prefix + "worst_ratio_max"] = worstMax;
            return worst;
        };
        const std::string worst = report("", &QueryTiming::ratios);
        const std::string worstRun = report("run_", &QueryTiming::runRatios);
        if (std::getenv("KELPAR_JOIN_SHOW")) state.SetLabel(worst + " | run: " + worstRun);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        for (auto _ : state) {
        }
    }
}
BENCHMARK(Joins)->DenseRange(2, 8)->Iterations(1);

}  // namespace
