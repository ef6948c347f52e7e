// Readers beside a writer between real processes: two processes read random
// rows by key while a third updates random rows (qty + 1, one change per
// commit), all on one table of KELPAR_MP_ROWS rows (default 200,000), for
// KELPAR_MP_SECONDS seconds (default 3) per run. The same work runs on a
// shared table of the engine and on SQLite, once with its rollback journal
// and once in WAL mode; neither side syncs to disk (the engine without forced
// flushes, SQLite with synchronous off), SQLite waits for its locks through
// its own busy handler.
//
// Each process counts its operations and keeps its worst single wait (the
// longest operation). The sides run in turn, KELPAR_MP_REPS times (default
// 3); the program prints each run and then, per role, the operations per
// second of each side and the engine's ratio to each SQLite mode as min-max
// over the runs (a ratio above 1 means the engine is slower).
//
// The answers are checked: every read finds the row of its key, and after
// each run the table's qty column sums to the updates made so far.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/sqlite_support.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/engine_state.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"
#include "tests/support/child_process.h"
#include "tests/support/field_builders.h"

namespace {

using namespace kelpar;
using kelpar::bench::CheckSqlite;
using kelpar::bench::CpuSeconds;
using kelpar::testing::Channel;
using kelpar::testing::ChildProcess;
using kelpar::testing::Field;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kIdOffset = 9;    // not-null byte, then 4 bytes
constexpr uint16_t kQtyOffset = 14;  // not-null byte, then 4 bytes
constexpr uint16_t kNameOffset = 19;
constexpr uint8_t kNameSize = 20;

int32_t Rows() { return static_cast<int32_t>(kelpar::bench::EnvCount("KELPAR_MP_ROWS", 200'000)); }
double RunSeconds() { return static_cast<double>(kelpar::bench::EnvCount("KELPAR_MP_SECONDS", 3)); }
int Reps() { return static_cast<int>(kelpar::bench::EnvCount("KELPAR_MP_REPS", 3)); }
const std::string& Folder() { return kelpar::bench::ScratchFolder("kelpar-readers"); }

std::string NameOf(int32_t id) { return "name-" + std::to_string(id * 7919 % 100'003); }

// What one process did in a run.
struct Tally {
    int64_t ops = 0;
    double worst_ms = 0;
    double cpu_seconds = 0;
    double seconds = 0;
};

// Runs op until the run's time is up, timing each call; op returns false on
// a wrong answer. The tally goes to the file for the parent.
int RunLoop(const std::string& out, const std::function<bool()>& op) {
    Tally t;
    const double cpu_start = CpuSeconds();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(RunSeconds()));
    for (auto now = start; now < end;) {
        if (!op()) return 2;
        const auto after = Clock::now();
        t.worst_ms = std::max(t.worst_ms, std::chrono::duration<double, std::milli>(after - now).count());
        ++t.ops;
        now = after;
    }
    t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    t.cpu_seconds = CpuSeconds() - cpu_start;
    std::ofstream file(out);
    file << t.ops << ' ' << t.worst_ms << ' ' << t.cpu_seconds << ' ' << t.seconds << '\n';
    return file.good() ? 0 : 3;
}

Tally ReadTally(const std::string& path) {
    Tally t;
    std::ifstream file(path);
    if (!(file >> t.ops >> t.worst_ms >> t.cpu_seconds >> t.seconds)) std::abort();
    return t;
}

// ---- The engine ----

TDataDirectory* OpenDirectory() { return GetCurrentSession()->OpenDataDirectory("Bench", Folder()); }

std::unique_ptr<TDataCursor> OpenRows(TDataDirectory& directory, bool exclusive) {
    auto cursor = std::make_unique<TDataCursor>(directory);
    cursor->SetTableName("rows");
    cursor->SetExclusive(exclusive);
    cursor->OpenCursor();
    cursor->SelectIndex(0);
    return cursor;
}

void MakeKelparTable() {
    StartEngine();
    TDataDirectory* directory = OpenDirectory();
    TTableDefinition definition;
    definition.Fields = {Field(1, "Id", kFieldTypeInteger, 0, 4, kIdOffset),
                         Field(2, "Qty", kFieldTypeInteger, 0, 4, kQtyOffset),
                         Field(3, "Name", kFieldTypeString, kNameSize, kNameSize + 1, kNameOffset)};
    definition.Indexes = {kelpar::testing::UniqueIntegerIndex(1)};
    if (directory->CreateTable("rows", false, false, definition) != 0) std::abort();
    directory->CloseTable(directory->FindTable("rows", false), true);
    auto cursor = OpenRows(*directory, true);
    std::vector<uint8_t> image(cursor->RecordSize());
    for (int32_t id = 1; id <= Rows(); ++id) {
        std::fill(image.begin(), image.end(), 0);
        cursor->ApplyDefaults(image.data());
        image[kIdOffset] = 1;
        StoreLE<int32_t>(image.data() + kIdOffset + 1, id);
        image[kQtyOffset] = 1;
        const std::string name = NameOf(id);
        image[kNameOffset] = 1;
        std::copy(name.begin(), name.end(), image.begin() + kNameOffset + 1);
        cursor->AppendRecord(image.data(), false);
    }
    cursor->CloseCursor(true);
    StopEngine();
}

bool KelparFind(TDataCursor& cursor, int32_t id) {
    TKeyBuffer key{};
    key[0] = 1;
    EncodeIntegerKey(id, key.data() + 1);
    return cursor.Find(true, key.data(), 0, false, 0, nullptr) &&
           LoadLE<int32_t>(cursor.CurrentRecord() + kIdOffset + 1) == id;
}

int KelparProcess(bool writer, unsigned seed, const std::string& out, Channel* start) {
    StartEngine();
    TDataDirectory* directory = OpenDirectory();
    auto cursor = OpenRows(*directory, false);
    std::vector<uint8_t> image(cursor->RecordSize());
    std::mt19937 rng(seed);
    const auto n = static_cast<uint32_t>(Rows());
    start->Send('R');
    if (start->Receive() != 'G') return 4;
    const int code = RunLoop(out, [&] {
        const auto id = static_cast<int32_t>(1 + rng() % n);
        if (!KelparFind(*cursor, id)) return false;
        if (!writer) return true;
        if (cursor->GetCurRecord(image.data(), false) != 0 || cursor->GetCurRecord(image.data(), true) != 0) return false;
        StoreLE<int32_t>(image.data() + kQtyOffset + 1, LoadLE<int32_t>(image.data() + kQtyOffset + 1) + 1);
        cursor->ModifyRecord(image.data(), true, false);
        return true;
    });
    cursor->CloseCursor(true);
    StopEngine();
    return code;
}

int64_t KelparQtySum() {
    StartEngine();
    TDataDirectory* directory = OpenDirectory();
    auto cursor = OpenRows(*directory, false);
    int64_t sum = 0;
    int32_t rows = 0;
    if (cursor->GoToFirst()) {
        do {
            sum += LoadLE<int32_t>(cursor->CurrentRecord() + kQtyOffset + 1);
            ++rows;
        } while (cursor->Skip(1) == 1);
    }
    cursor->CloseCursor(true);
    StopEngine();
    return rows == Rows() ? sum : -1;
}

// ---- SQLite ----

std::string SqlitePath(bool wal) { return Folder() + (wal ? "/rows-wal.db" : "/rows-journal.db"); }

sqlite3* OpenSqlite(bool wal) {
    sqlite3* db = nullptr;
    if (wal) {
        // Leaving WAL mode needs the database to itself, which it never has
        // here: the connection keeps the mode the file was made with.
        CheckSqlite(sqlite3_open(SqlitePath(wal).c_str(), &db), db);
        kelpar::bench::ExecSqlite(db, "PRAGMA synchronous=OFF");
    } else {
        db = kelpar::bench::OpenUnsyncedSqlite(SqlitePath(wal));
    }
    // A busy database is waited for (SQLite sleeps and backs off) for as
    // long as the engine's longest lock wait.
    sqlite3_busy_timeout(db, 25'000);
    return db;
}

void MakeSqliteTable(bool wal) {
    kelpar::bench::SqliteConnection db(SqlitePath(wal));
    db.Exec(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    db.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, qty INTEGER, name TEXT)");
    db.Exec("BEGIN");
    sqlite3_stmt* insert = db.Prepare("INSERT INTO t(id, qty, name) VALUES(?, 0, ?)");
    for (int32_t id = 1; id <= Rows(); ++id) {
        const std::string name = NameOf(id);
        sqlite3_bind_int(insert, 1, id);
        sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        CheckSqlite(sqlite3_step(insert), db.db());
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    db.Exec("COMMIT");
}

int SqliteProcess(bool wal, bool writer, unsigned seed, const std::string& out, Channel* start) {
    sqlite3* db = OpenSqlite(wal);
    sqlite3_stmt* read = nullptr;
    sqlite3_stmt* update = nullptr;
    CheckSqlite(sqlite3_prepare_v2(db, "SELECT id, name FROM t WHERE id = ?", -1, &read, nullptr), db);
    CheckSqlite(sqlite3_prepare_v2(db, "UPDATE t SET qty = qty + 1 WHERE id = ?", -1, &update, nullptr), db);
    std::mt19937 rng(seed);
    const auto n = static_cast<uint32_t>(Rows());
    start->Send('R');
    if (start->Receive() != 'G') return 4;
    const int code = RunLoop(out, [&] {
        const auto id = static_cast<int32_t>(1 + rng() % n);
        sqlite3_bind_int(read, 1, id);
        const bool found = sqlite3_step(read) == SQLITE_ROW && sqlite3_column_int(read, 0) == id &&
                           sqlite3_column_text(read, 1) != nullptr;
        sqlite3_reset(read);
        if (!found) return false;
        if (!writer) return true;
        sqlite3_bind_int(update, 1, id);
        const int rc = sqlite3_step(update);
        sqlite3_reset(update);
        return rc == SQLITE_DONE && sqlite3_changes(db) == 1;
    });
    sqlite3_finalize(read);
    sqlite3_finalize(update);
    sqlite3_close(db);
    return code;
}

int64_t SqliteQtySum(bool wal) {
    kelpar::bench::SqliteConnection db(SqlitePath(wal));
    sqlite3_stmt* sum = db.Prepare("SELECT sum(qty), count(*) FROM t");
    CheckSqlite(sqlite3_step(sum), db.db());
    const int64_t total = sqlite3_column_int64(sum, 1) == Rows() ? sqlite3_column_int64(sum, 0) : -1;
    sqlite3_finalize(sum);
    return total;
}

// ---- The runs ----

enum Side { kKelpar, kSqliteJournal, kSqliteWal, kSides };
const char* const kSideNames[kSides] = {"kelpar", "sqlite-journal", "sqlite-wal"};
enum Role { kReader1, kReader2, kWriter, kRoles };

struct RunResult {
    Tally tally[kRoles];
};

RunResult Run(Side side, int rep) {
    std::vector<std::unique_ptr<ChildProcess>> children;
    std::vector<std::string> outs;
    for (int role = 0; role < kRoles; ++role) {
        const std::string out = Folder() + "/tally-" + std::to_string(side) + "-" + std::to_string(role);
        outs.push_back(out);
        const bool writer = role == kWriter;
        const unsigned seed = static_cast<unsigned>(1000 * rep + 10 * role + 1);
        children.push_back(std::make_unique<ChildProcess>([=](Channel& channel) {
            try {
                return side == kKelpar ? KelparProcess(writer, seed, out, &channel)
                                       : SqliteProcess(side == kSqliteWal, writer, seed, out, &channel);
            } catch (const EKELPAREngineError& e) {
                std::fprintf(stderr, "engine error %u: %s\n", e.ErrorCode, e.what());
                return 98;
            }
        }));
    }
    for (auto& child : children) {
        if (child->Receive() != 'R') std::abort();
    }
    for (auto& child : children) child->Send('G');
    RunResult result;
    for (int role = 0; role < kRoles; ++role) {
        if (const int code = children[static_cast<size_t>(role)]->Wait(); code != 0) {
            std::fprintf(stderr, "%s: process %d failed (%d)\n", kSideNames[side], role, code);
            std::abort();
        }
        result.tally[role] = ReadTally(outs[static_cast<size_t>(role)]);
    }
    return result;
}

double OpsPerSecond(const Tally& t) { return static_cast<double>(t.ops) / t.seconds; }

}  // namespace

int main() {
    MakeKelparTable();
    MakeSqliteTable(false);
    MakeSqliteTable(true);
    std::printf("rows %d, %g s per run, %d runs per side\n", Rows(), RunSeconds(), Reps());
    std::vector<RunResult> results[kSides];
    int64_t writes[kSides] = {};
    for (int rep = 0; rep < Reps(); ++rep) {
        // The sides take turns, each first in one of the runs.
        for (int k = 0; k < kSides; ++k) {
            const auto side = static_cast<Side>((k + rep) % kSides);
            const RunResult r = Run(side, rep);
            writes[side] += r.tally[kWriter].ops;
            const int64_t sum = side == kKelpar ? KelparQtySum() : SqliteQtySum(side == kSqliteWal);
            if (sum != writes[side]) {
                std::fprintf(stderr, "%s: qty sums to %" PRId64 ", %" PRId64 " updates made\n", kSideNames[side], sum,
                             writes[side]);
                return 1;
            }
            std::printf("run %d %-15s", rep, kSideNames[side]);
            for (int role = 0; role < kRoles; ++role) {
                const Tally& t = r.tally[role];
                std::printf("  %s %9.0f ops/s worst %7.2f ms cpu %5.1f us/op", role == kWriter ? "writer" : "reader",
                            OpsPerSecond(t), t.worst_ms, 1e6 * t.cpu_seconds / static_cast<double>(std::max<int64_t>(t.ops, 1)));
            }
            std::printf("\n");
            results[side].push_back(r);
        }
    }
    std::printf("\nper role: engine ops/s (min-max), engine / SQLite time per op (min-max over runs), worst wait\n");
    for (int role = kReader1; role < kRoles; ++role) {
        const bool writer = role == kWriter;
        if (role == kReader2) continue;  // readers are reported together
        double lo[kSides], hi[kSides], worst[kSides];
        double ratio_lo[kSides], ratio_hi[kSides];
        for (int s = 0; s < kSides; ++s) {
            lo[s] = 1e300, hi[s] = 0, worst[s] = 0, ratio_lo[s] = 1e300, ratio_hi[s] = 0;
            for (size_t i = 0; i < results[s].size(); ++i) {
                const auto& tally = results[s][i].tally;
                const double ops = writer ? OpsPerSecond(tally[kWriter])
                                          : (OpsPerSecond(tally[kReader1]) + OpsPerSecond(tally[kReader2])) / 2;
                const double w = writer ? tally[kWriter].worst_ms
                                        : std::max(tally[kReader1].worst_ms, tally[kReader2].worst_ms);
                lo[s] = std::min(lo[s], ops);
                hi[s] = std::max(hi[s], ops);
                worst[s] = std::max(worst[s], w);
                const auto& ours = results[kKelpar][i].tally;
                const double our_ops = writer ? OpsPerSecond(ours[kWriter])
                                              : (OpsPerSecond(ours[kReader1]) + OpsPerSecond(ours[kReader2])) / 2;
                ratio_lo[s] = std::min(ratio_lo[s], ops / our_ops);
                ratio_hi[s] = std::max(ratio_hi[s], ops / our_ops);
            }
        }
        std::printf("%s\n", writer ? "writer" : "readers (each)");
        for (int s = 0; s < kSides; ++s) {
            std::printf("  %-15s %9.0f-%9.0f ops/s  worst wait %8.2f ms", kSideNames[s], lo[s], hi[s], worst[s]);
            if (s != kKelpar) std::printf("  engine/sqlite %.2f-%.2fx", ratio_lo[s], ratio_hi[s]);
            std::printf("\n");
        }
    }
    return 0;
}
