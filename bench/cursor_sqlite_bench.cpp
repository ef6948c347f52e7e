// The data cursor beside SQLite on the same rows in one run: a table of an
// integer primary key Id, a text Name with a secondary index and an integer
// V (SQLite: an INTEGER PRIMARY KEY table with an index on name).
//
//   Scan      every row in the order of the name index, reading Id, Name
//             and V from the table (the cursor: first, then Skip(1); SQLite:
//             SELECT id, name, v ... ORDER BY name, which walks its index and
//             fetches each row from the table: V is not in the index);
//   Lookup    100,000 random point lookups by primary key reading Name and
//             V (the cursor: Find with a whole key; SQLite: WHERE id = ?);
//   SeqNo     100,000 random GoToSequenceNo on the name index. SQLite has
//             no n-th row of an index short of OFFSET, which walks: the
//             cursor is timed alone, its answers checked against the sorted
//             names.
//
// The cursor runs on a shared table (the shared cache rules, a change check
// per operation) and on an exclusive one (a private table, which caches up
// to its budget and takes no lock). SQLite is set up alike for each: beside
// the private table its page cache is the private budget
// (kPrivateTableCacheBytes) and its lookups run inside one read
// transaction; beside the shared table its cache is what the shared rules
// hold (16 KiB of records and two 4 KiB pages per index) and each lookup is
// its own statement with its own lock. Durability as sqlite_support.h says
// (no fsync on either side, SQLite's journal in memory). Both sides are warm:
// each task runs once on both, untimed, before the timed repetitions.
//
// Each comparison runs both sides in turn over KELPAR_BENCH_REPS (at least
// 3) repetitions and reports the lowest and highest CPU time of each side
// and of their ratio (ratio_min, ratio_max: the cursor's time over
// SQLite's), with both answers checked equal.
//
// The row count is KELPAR_CURSOR_ROWS (default 100,000, so that a run stays
// short); the reported figures use 1,000,000. At 1,000,000 rows and more (or
// with KELPAR_CURSOR_RSS=1) the program then measures the peak resident
// memory of each side in a process of its own (the private table beside
// SQLite with the same cache size): it opens the table, scans it and runs
// the lookups.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace {

using namespace kelpar;
using kelpar::bench::Fold;
using kelpar::bench::FoldText;
using kelpar::testing::Field;

constexpr int kOperations = 100'000;
constexpr uint16_t kIdOffset = 9;     // not-null byte, then 4 bytes
constexpr uint16_t kNameOffset = 14;  // not-null byte, then 21 bytes
constexpr uint16_t kVOffset = 36;     // not-null byte, then 4 bytes
constexpr uint8_t kNameSize = 20;

int32_t RowCount() {
    static const int32_t count = static_cast<int32_t>(kelpar::bench::EnvCount("KELPAR_CURSOR_ROWS", 100'000));
    return count;
}

// The rows: ids 1..N in a random order of insertion, each with a unique
// random name (random letters, then five letters that number the row, so
// that both engines order the names alike) and a random V; the lookups'
// ids and the sequence numbers, both random.
struct Rows {
    std::vector<int32_t> ids;
    std::vector<std::string> names;
    std::vector<int32_t> values;
    std::vector<int32_t> probes;
    std::vector<uint32_t> by_name;  // row indexes in the order of the names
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
        r.values.resize(static_cast<size_t>(n));
        for (size_t i = 0; i < r.names.size(); ++i) {
            std::string& name = r.names[i];
            const int length = 1 + static_cast<int>(rng() % 10);
            for (int k = 0; k < length; ++k) name += static_cast<char>('a' + rng() % 26);
            for (size_t k = 0, v = i; k < 5; ++k, v /= 26) name += static_cast<char>('a' + v % 26);
            r.values[i] = static_cast<int32_t>(rng() % 1'000'000);
        }
        r.probes.resize(kOperations);
        for (int32_t& p : r.probes) p = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(n));
        r.by_name.resize(r.names.size());
        for (size_t i = 0; i < r.by_name.size(); ++i) r.by_name[i] = static_cast<uint32_t>(i);
        std::sort(r.by_name.begin(), r.by_name.end(),
                  [&](uint32_t a, uint32_t b) { return r.names[a] < r.names[b]; });
        return r;
    }();
    return rows;
}

// The scratch folder; a process measuring one side's memory is handed the
// folder of the run that made the tables.
const std::string& Folder() {
    static const std::string folder = [] {
        const char* given = std::getenv("KELPAR_CURSOR_FOLDER");
        return given != nullptr ? std::string(given) : kelpar::bench::ScratchFolder("kelpar-cursor");
    }();
    return folder;
}

std::string SqlitePath() { return Folder() + "/rows.db"; }

// What each task must answer, from the rows themselves.
uint64_t ExpectedSeqNo() {
    const Rows& rows = TheRows();
    uint64_t sum = 0;
    for (int32_t probe : rows.probes) {
        const uint32_t i = rows.by_name[static_cast<size_t>(probe - 1)];
        sum = Fold(FoldText(Fold(sum, static_cast<uint64_t>(rows.ids[i])), rows.names[i].c_str()),
                   static_cast<uint64_t>(rows.values[i]));
    }
    return sum;
}

// ---- SQLite ----

using kelpar::bench::CheckSqlite;

void BuildSqlite() {
    kelpar::bench::SqliteConnection db(SqlitePath());
    db.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, v INTEGER)");
    db.Exec("CREATE INDEX t_name ON t(name)");
    const Rows& rows = TheRows();
    db.Exec("BEGIN");
    sqlite3_stmt* insert = db.Prepare("INSERT INTO t(id, name, v) VALUES(?, ?, ?)");
    for (size_t i = 0; i < rows.ids.size(); ++i) {
        sqlite3_bind_int(insert, 1, rows.ids[i]);
        sqlite3_bind_text(insert, 2, rows.names[i].c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 3, rows.values[i]);
        CheckSqlite(sqlite3_step(insert), db.db());
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    db.Exec("COMMIT");
}

// SQLite's cache beside the shared table: the shared rules' 16 KiB of
// records and two 4 KiB pages for each of the two indexes.
constexpr int64_t kSharedCacheBytes = 16384 + 2 * 2 * 4096;

// SQLite's cache: what the shared rules hold, the private budget, or
// SQLite's own default (about 2 MB), which shows what the small cache costs.
enum SqliteCache { kSharedRulesCache, kPrivateBudgetCache, kDefaultCache, kSqliteCaches };

int64_t CacheBytes(SqliteCache cache) {
    switch (cache) {
        case kSharedRulesCache: return kSharedCacheBytes;
        case kPrivateBudgetCache: return kelpar::bench::kPrivateTableCacheBytes;
        default: return 0;  // left as SQLite sets it
    }
}

// One connection per cache size, opened once.
class SqliteSide {
public:
    explicit SqliteSide(SqliteCache cache)
        : db_(SqlitePath(), CacheBytes(cache)),
          one_transaction_(cache == kPrivateBudgetCache),
          scan_(db_.Prepare("SELECT id, name, v FROM t ORDER BY name")),
          lookup_(db_.Prepare("SELECT name, v FROM t WHERE id = ?")) {}
    ~SqliteSide() {
        sqlite3_finalize(scan_);
        sqlite3_finalize(lookup_);
    }

    uint64_t Scan() {
        uint64_t sum = 0;
        int32_t count = 0;
        while (sqlite3_step(scan_) == SQLITE_ROW) {
            sum = Fold(sum, static_cast<uint64_t>(sqlite3_column_int(scan_, 0)));
            sum = FoldText(sum, reinterpret_cast<const char*>(sqlite3_column_text(scan_, 1)));
            sum = Fold(sum, static_cast<uint64_t>(sqlite3_column_int(scan_, 2)));
            ++count;
        }
        sqlite3_reset(scan_);
        if (count != RowCount()) std::abort();
        return sum;
    }

    uint64_t Lookups() {
        if (one_transaction_) db_.Exec("BEGIN");
        uint64_t sum = 0;
        for (int32_t probe : TheRows().probes) {
            sqlite3_bind_int(lookup_, 1, probe);
            if (sqlite3_step(lookup_) != SQLITE_ROW) std::abort();
            sum = Fold(sum, static_cast<uint64_t>(probe));
            sum = FoldText(sum, reinterpret_cast<const char*>(sqlite3_column_text(lookup_, 0)));
            sum = Fold(sum, static_cast<uint64_t>(sqlite3_column_int(lookup_, 1)));
            sqlite3_reset(lookup_);
        }
        if (one_transaction_) db_.Exec("COMMIT");
        return sum;
    }

private:
    kelpar::bench::SqliteConnection db_;
    bool one_transaction_;
    sqlite3_stmt* scan_;
    sqlite3_stmt* lookup_;
};

std::unique_ptr<SqliteSide> g_sqlite_sides[kSqliteCaches];

SqliteSide& Sqlite(SqliteCache cache) {
    auto& side = g_sqlite_sides[cache];
    if (!side) side = std::make_unique<SqliteSide>(cache);
    return *side;
}

// The SQLite set up like the cursor's table: shared or private.
SqliteSide& Sqlite(bool private_budget) { return Sqlite(private_budget ? kPrivateBudgetCache : kSharedRulesCache); }

// ---- The cursor ----

// The table's files, made once: records through the data file, keys through
// one cursor per index (the primary on the id, "ByName" on the name).
class KelparTable {
public:
    // build: make the table's files; otherwise open those made before.
    explicit KelparTable(bool build = true) {
        StartEngine();
        directory_ = GetCurrentSession()->OpenDataDirectory("Bench", Folder());
        if (!build) return;
        TTableDefinition definition;
        definition.Fields = {Field(1, "Id", kFieldTypeInteger, 0, 4, kIdOffset),
                             Field(2, "Name", kFieldTypeString, kNameSize, kNameSize + 1, kNameOffset),
                             Field(3, "V", kFieldTypeInteger, 0, 4, kVOffset)};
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
            image[kVOffset] = 1;
            std::memcpy(image.data() + kVOffset + 1, &rows.values[i], 4);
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

KelparTable& Kelpar(bool build = true) {
    static KelparTable table(build);
    return table;
}

// A second exclusive cursor of the process is the first one's clone.
std::unique_ptr<TDataCursor> OpenCursor(bool exclusive, const char* index, bool clone = false) {
    auto cursor = std::make_unique<TDataCursor>(Kelpar().Directory());
    cursor->SetTableName("rows");
    cursor->SetExclusive(exclusive);
    cursor->SetCloneOfExclusive(exclusive && clone);
    cursor->OpenCursor();
    cursor->SelectIndexByName(index);
    return cursor;
}

uint64_t FoldRecord(uint64_t sum, const uint8_t* record) {
    char name[kNameSize + 1] = {};
    std::memcpy(name, record + kNameOffset + 1, kNameSize);
    sum = Fold(sum, static_cast<uint64_t>(LoadLE<int32_t>(record + kIdOffset + 1)));
    sum = FoldText(sum, name);
    return Fold(sum, static_cast<uint64_t>(LoadLE<int32_t>(record + kVOffset + 1)));
}

// The cursor's side of each task: one cursor per index, both on a shared or
// both on an exclusive table (open only while one benchmark runs, since an
// exclusive opening excludes every other).
class CursorSide {
public:
    explicit CursorSide(bool exclusive)
        : by_name_(OpenCursor(exclusive, "ByName")), by_id_(OpenCursor(exclusive, "", true)) {}

    uint64_t Scan() {
        uint64_t sum = 0;
        int32_t rows = 0;
        if (by_name_->GoToFirst()) {
            do {
                sum = FoldRecord(sum, by_name_->CurrentRecord());
                ++rows;
            } while (by_name_->Skip(1) == 1);
        }
        if (rows != RowCount()) std::abort();
        return sum;
    }

    // The same fold as SQLite's: the id asked for, then Name and V.
    uint64_t Lookups() {
        TKeyBuffer key{};
        uint64_t sum = 0;
        for (int32_t probe : TheRows().probes) {
            key[0] = 1;
            EncodeIntegerKey(probe, key.data() + 1);
            if (!by_id_->Find(true, key.data(), 0, false, 0, nullptr)) std::abort();
            const uint8_t* record = by_id_->CurrentRecord();
            char name[kNameSize + 1] = {};
            std::memcpy(name, record + kNameOffset + 1, kNameSize);
            sum = Fold(sum, static_cast<uint64_t>(probe));
            sum = FoldText(sum, name);
            sum = Fold(sum, static_cast<uint64_t>(LoadLE<int32_t>(record + kVOffset + 1)));
        }
        return sum;
    }

    uint64_t SeqNos() {
        uint64_t sum = 0;
        for (int32_t probe : TheRows().probes) {
            if (!by_name_->GoToSequenceNo(probe)) std::abort();
            sum = FoldRecord(sum, by_name_->CurrentRecord());
        }
        return sum;
    }

private:
    std::unique_ptr<TDataCursor> by_name_;
    std::unique_ptr<TDataCursor> by_id_;
};

// Both tables made before anything is timed.
void Build() {
    static const bool built = [] {
        Kelpar();
        BuildSqlite();
        return true;
    }();
    (void)built;
}

const char* Label(bool exclusive) { return exclusive ? "private table, SQLite cache = budget" : "shared table, SQLite cache = shared rules"; }

// Arg 0: the shared table, 1: the private one, each beside SQLite set up
// alike; 2: the shared table beside SQLite with its default cache.
void BM_Scan(benchmark::State& state) {
    Build();
    const auto cache = static_cast<SqliteCache>(state.range(0));
    const bool exclusive = cache == kPrivateBudgetCache;
    CursorSide ours(exclusive);
    SqliteSide& theirs = Sqlite(cache);
    for (auto _ : state) {
        if (ours.Scan() != theirs.Scan()) std::abort();  // warm, and the same answer
        kelpar::bench::CompareSides(state, [&] { return ours.Scan(); }, [&] { return theirs.Scan(); });
    }
    state.SetLabel(cache == kDefaultCache ? "shared table, SQLite's default cache" : Label(exclusive));
}

void BM_Lookup(benchmark::State& state) {
    Build();
    const bool exclusive = state.range(0) != 0;
    CursorSide ours(exclusive);
    SqliteSide& theirs = Sqlite(exclusive);
    for (auto _ : state) {
        if (ours.Lookups() != theirs.Lookups()) std::abort();
        kelpar::bench::CompareSides(state, [&] { return ours.Lookups(); }, [&] { return theirs.Lookups(); });
    }
    state.SetLabel(Label(exclusive));
}

void BM_SeqNo(benchmark::State& state) {
    Build();
    const bool exclusive = state.range(0) != 0;
    CursorSide ours(exclusive);
    const uint64_t expected = ExpectedSeqNo();
    for (auto _ : state) {
        if (ours.SeqNos() != expected) std::abort();
        kelpar::bench::TimeOneSide(state, [&] { return ours.SeqNos(); }, expected);
    }
    state.SetLabel(exclusive ? "private table, no SQLite yardstick" : "shared table, no SQLite yardstick");
}

// ---- Peak memory, each side in a process of its own ----

// Run in the process started for it: the rows are made first (both sides
// need them for their probes) and the memory then held is the baseline.
int MeasureSide(const std::string& side) {
    TheRows();
    const long baseline = kelpar::bench::StatusKib("VmRSS");
    uint64_t answer = 0;
    if (side == "kelpar") {
        Kelpar(false);
        CursorSide ours(true);
        answer = Fold(ours.Scan(), ours.Lookups());
    } else {
        SqliteSide& theirs = Sqlite(true);
        answer = Fold(theirs.Scan(), theirs.Lookups());
    }
    const long peak = kelpar::bench::StatusKib("VmHWM");
    std::printf("%llu %ld %ld\n", static_cast<unsigned long long>(answer), peak, baseline);
    return 0;
}

struct SideMemory {
    unsigned long long answer = 0;
    long peak_kib = 0;
    long baseline_kib = 0;
};

SideMemory RunSide(const char* side) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) std::abort();
    const pid_t child = fork();
    if (child < 0) std::abort();
    if (child == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        setenv("KELPAR_CURSOR_FOLDER", Folder().c_str(), 1);
        execl("/proc/self/exe", "cursor_sqlite_bench", "--measure-side", side, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe_fds[1]);
    SideMemory m;
    FILE* out = fdopen(pipe_fds[0], "r");
    if (out == nullptr || std::fscanf(out, "%llu %ld %ld", &m.answer, &m.peak_kib, &m.baseline_kib) != 3) std::abort();
    std::fclose(out);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return m;
}

void ReportPeakMemory() {
    Build();
    for (auto& side : g_sqlite_sides) side.reset();
    const SideMemory ours = RunSide("kelpar");
    const SideMemory theirs = RunSide("sqlite");
    if (ours.answer != theirs.answer) std::abort();
    std::printf(
        "Peak resident memory at %d rows (private table; SQLite's cache %lld MiB), opening, scanning and "
        "looking up in a process of each side's own:\n"
        "  KELPAR  %7.1f MiB  (%7.1f MiB above the rows' data)\n"
        "  SQLite  %7.1f MiB  (%7.1f MiB above the rows' data)\n",
        RowCount(), static_cast<long long>(kelpar::bench::kPrivateTableCacheBytes >> 20), ours.peak_kib / 1024.0,
        (ours.peak_kib - ours.baseline_kib) / 1024.0, theirs.peak_kib / 1024.0,
        (theirs.peak_kib - theirs.baseline_kib) / 1024.0);
}

}  // namespace

BENCHMARK(BM_Scan)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeqNo)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--measure-side") == 0) return MeasureSide(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (RowCount() >= 1'000'000 || kelpar::bench::EnvCount("KELPAR_CURSOR_RSS", 0) > 0) ReportPeakMemory();
    return 0;
}
