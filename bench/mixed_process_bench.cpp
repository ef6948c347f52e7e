// Eight processes on one shared table for KELPAR_MIX_SECONDS seconds
// (default 3; KELPAR_MIX_PROCESSES processes, default 8): each appends rows
// of its own codes, modifies and deletes them under record locks, reads any
// row (by sequence number) and its own rows by key (checked against what it
// wrote), and runs transactions of an append and a modify that commit or
// roll back. Each process keeps a log of its live rows.
//
// The program prints the operations per second of each process and of all,
// by kind, and the worst latency of any single operation; then it checks the
// table: every logged row is there exactly once with its last values, no
// other row, and the three files pass the whole check. A failed check ends
// the program with exit code 1.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/engine_state.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"
#include "tests/support/child_process.h"
#include "tests/support/field_builders.h"
#include "tests/support/table_check.h"

namespace {

using namespace kelpar;
using kelpar::testing::Channel;
using kelpar::testing::ChildProcess;
using kelpar::testing::Field;
using Clock = std::chrono::steady_clock;

// Field numbers as PutField, GetField and the index definitions use them; Code is the primary
// key's only field and Name the secondary index's.
constexpr int kCodeField = 1;
constexpr int kNameField = 2;
constexpr int kQtyField = 3;

// Read by each worker to set its deadline and by main to print the header; both use the same
// default of 3.
double RunSeconds() { return static_cast<double>(kelpar::bench::EnvCount("KELPAR_MIX_SECONDS", 3)); }
int Processes() { return static_cast<int>(kelpar::bench::EnvCount("KELPAR_MIX_PROCESSES", 8)); }
const std::string& Folder() { return kelpar::bench::ScratchFolder("kelpar-mixed"); }

// The values a process last wrote under one code; the defaulted equality compares them with what
// is read back and the logged maps with the table's.
struct Row {
    std::string name;
    int32_t qty = 0;
    friend bool operator==(const Row&, const Row&) = default;
};

// kKinds counts the kinds and sizes the Tally arrays; the order must match kKindNames.
enum Kind { kAppend, kModify, kDelete, kRead, kCommit, kRollback, kKinds };
const char* const kKindNames[kKinds] = {"append", "modify", "delete", "read", "commit", "rollback"};

// The step a process is in, for the message of an unexpected error.
const char* g_step = "start";

// One process's operation count and worst latency per kind. The worker writes it to tally<p> as
// seconds followed by one count and worst pair per kind, and ReadTally reads it back in that
// order.
struct Tally {
    int64_t ops[kKinds] = {};
    double worst_ms[kKinds] = {};
    double seconds = 0;
};

TDataDirectory* OpenDirectory() { return GetCurrentSession()->OpenDataDirectory("Bench", Folder()); }

// Index 0 is the primary index on Code, which GoTo and the whole-table read rely on.
std::unique_ptr<TDataCursor> OpenMix(TDataDirectory& directory) {
    auto cursor = std::make_unique<TDataCursor>(directory);
    cursor->SetTableName("mix");
    cursor->OpenCursor();
    cursor->SelectIndex(0);
    return cursor;
}

// Runs in the parent before any child exists. It stops the engine afterwards so that every process
// opens the table from its files.
void MakeTable() {
    StartEngine();
    TDataDirectory* directory = OpenDirectory();
    TTableDefinition d;
    d.Fields = {Field(1, "Code", kFieldTypeString, 8, 9, 9), Field(2, "Name", kFieldTypeString, 10, 11, 19),
                Field(3, "Qty", kFieldTypeInteger, 0, 4, 31)};
    TIndexDesc primary;
    // The primary index is unique, so its key is the field's key plus one byte, with no record
    // identifier; ByName is not unique and appends kRecordIdLength to keep its keys distinct.
    primary.KeyLength = static_cast<uint16_t>(FieldKeyLength(d.Fields[0]) + 1);
    primary.Unique = 1;
    primary.KeyFieldCount = 1;
    primary.KeyFields[0] = kCodeField;
    TIndexDesc by_name;
    by_name.IndexName = "ByName";
    by_name.KeyLength = static_cast<uint16_t>(FieldKeyLength(d.Fields[1]) + 1 + kRecordIdLength);
    by_name.KeyFieldCount = 1;
    by_name.KeyFields[0] = kNameField;
    d.Indexes = {primary, by_name};
    if (directory->CreateTable("mix", false, false, d) != 0) std::abort();
    directory->CloseTable(directory->FindTable("mix", false), true);
    StopEngine();
}

// At most 10 bytes go into a zeroed 16-byte buffer, so the value PutField reads is always
// zero-terminated.
void PutText(TDataCursor& c, int field, std::vector<uint8_t>& image, const std::string& text) {
    std::array<uint8_t, 16> value{};
    std::memcpy(value.data(), text.data(), std::min<size_t>(text.size(), 10));
    c.PutField(field, image.data(), value.data());
}

// The row's fields into an image (one read keeps its record identifier).
void Put(TDataCursor& c, std::vector<uint8_t>& image, const std::string& code, const Row& row) {
    PutText(c, kCodeField, image, code);
    PutText(c, kNameField, image, row.name);
    uint8_t qty[4];
    StoreLE<int32_t>(qty, row.qty);
    c.PutField(kQtyField, image.data(), qty);
}

std::vector<uint8_t> Image(TDataCursor& c, const std::string& code, const Row& row) {
    std::vector<uint8_t> image(c.RecordSize(), 0);
    c.ApplyDefaults(image.data());
    Put(c, image, code, row);
    return image;
}

// The buffer is zeroed before each field so that a shorter string stays terminated; a blank text
// field becomes an empty string.
std::pair<std::string, Row> Read(TDataCursor& c, const uint8_t* image) {
    std::array<uint8_t, 16> v{};
    bool blank = false;
    c.GetField(kCodeField, image, v.data(), blank);
    std::string code = blank ? "" : std::string(reinterpret_cast<const char*>(v.data()));
    v.fill(0);
    Row row;
    c.GetField(kNameField, image, v.data(), blank);
    row.name = blank ? "" : std::string(reinterpret_cast<const char*>(v.data()));
    v.fill(0);
    c.GetField(kQtyField, image, v.data(), blank);
    row.qty = LoadLE<int32_t>(v.data());
    return {code, row};
}

// Builds a primary key from an image holding only the code and returns what SearchKey reports. A
// search for a missing code yields false.
bool GoTo(TDataCursor& c, const std::string& code) {
    c.SelectIndex(0);
    std::vector<uint8_t> image = Image(c, code, {});
    TKeyBuffer key{};
    c.BuildKey(image.data(), key.data(), image.data());
    return c.SearchKey(key.data(), false, false);
}

// The own row at code, read and locked (no other process locks it).
bool LockOwn(TDataCursor& c, const std::string& code, std::vector<uint8_t>& image) {
    image.assign(c.RecordSize(), 0);
    // Short-circuits: nothing is read if the key is not found. The first read is unlocked and the
    // second takes the lock, and both must return 0.
    return GoTo(c, code) && c.GetCurRecord(image.data(), false) == 0 && c.GetCurRecord(image.data(), true) == 0;
}

// Return values: 0 for success, 4 for a bad start signal, 10 to 13 for a failed check of the step,
// and 14 for an unwritable log or tally.
int Worker(int p, Channel& channel) {
    StartEngine();
    TDataDirectory* directory = OpenDirectory();
    auto cursor = OpenMix(*directory);
    TDataCursor& c = *cursor;
    // A distinct seed per process, so each run repeats the same sequence of choices for that
    // process.
    std::mt19937 rng(static_cast<unsigned>(700 + p));
    std::map<std::string, Row> mine;
    int next = 0;
    // A name is 1 to 8 copies of one lowercase letter, so it has no spaces and the
    // whitespace-separated log parses back. The quantity is 0 to 999.
    auto new_row = [&] {
        return Row{std::string(1 + rng() % 8, static_cast<char>('a' + rng() % 26)), static_cast<int32_t>(rng() % 1000)};
    };
    // Picks a random own row. This needs mine to be non-empty, which the size check below
    // guarantees.
    auto pick = [&] {
        auto it = mine.begin();
        std::advance(it, static_cast<long>(rng() % mine.size()));
        return it;
    };
    Tally t;
    channel.Send('R');
    // The ready and go exchange lets every process start its timed loop only after all of them are
    // open.
    if (channel.Receive() != 'G') return 4;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(RunSeconds()));
    std::vector<uint8_t> image;
    while (Clock::now() < end) {
        // Out of 20 values: 0 to 4 append, 5 to 8 modify, 9 and 10 delete, 11 to 13 read any row,
        // 14 to 17 read an own row, 18 commit and 19 roll back. Fewer than 4 own rows forces an
        // append.
        const int action = static_cast<int>(rng() % 20);
        Kind kind;
        const auto op_start = Clock::now();
        if (action < 5 || mine.size() < 4) {
            kind = kAppend;
            g_step = "append";
            // The P<p>- prefix makes codes distinct between processes, and next never repeats
            // within one, even after a rollback.
            const std::string code = "P" + std::to_string(p) + "-" + std::to_string(next++);
            const Row row = new_row();
            image = Image(c, code, row);
            c.AppendRecord(image.data(), rng() % 2 == 0);
            mine[code] = row;
        } else if (action < 9) {
            kind = kModify;
            g_step = "modify";
            auto it = pick();
            // The locked row must still hold the logged values, since only this process touches
            // its own codes.
            if (!LockOwn(c, it->first, image) || Read(c, image.data()).second != it->second) return 10;
            it->second = new_row();
            Put(c, image, it->first, it->second);
            c.ModifyRecord(image.data(), true, rng() % 2 == 0);
        } else if (action < 11) {
            kind = kDelete;
            g_step = "delete";
            auto it = pick();
            if (!LockOwn(c, it->first, image)) return 11;
            c.DeleteRecord(image.data(), rng() % 2 == 0);
            mine.erase(it);
        } else if (action < 18) {
            kind = kRead;
            g_step = "read";
            image.assign(c.RecordSize(), 0);
            if (action < 14) {
                // Any row; another process may delete it meanwhile.
                const int32_t count = c.GetRecordCount();
                // Sequence numbers run from 1 to count. The count may be stale by the time of the
                // jump, so a failed jump is simply skipped.
                if (count > 0 && c.GoToSequenceNo(1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(count)))) {
                    try {
                        c.GetCurRecord(image.data(), false);
                    } catch (const EKELPAREngineError& e) {
                        // Only a record deleted by another process between the jump and the read
                        // is tolerated; any other engine error propagates and ends the worker.
                        if (e.ErrorCode != KELPAR_KEYORRECDELETED) throw;
                    }
                }
            } else {
                auto it = pick();
                if (!GoTo(c, it->first) || c.GetCurRecord(image.data(), false) != 0 ||
                    Read(c, image.data()) != std::pair<std::string, Row>(it->first, it->second)) {
                    return 12;
                }
            }
        } else {
            // An append and a modify of an own row in one transaction.
            const bool commit = action == 18;
            kind = commit ? kCommit : kRollback;
            g_step = "transaction";
            auto it = pick();
            const std::string code = "P" + std::to_string(p) + "-" + std::to_string(next++);
            const Row added = new_row();
            const Row changed = new_row();
            directory->StartTransaction();
            image = Image(c, code, added);
            c.AppendRecord(image.data(), false);
            // The row that was just appended uses a fresh code, so the row picked earlier is still
            // an existing own row.
            if (!LockOwn(c, it->first, image)) return 13;
            Put(c, image, it->first, changed);
            c.ModifyRecord(image.data(), true, false);
            if (commit) {
                directory->Commit(true, false);
                // The log changes only on commit. After a rollback neither row is logged, and the
                // table should show neither change.
                mine[code] = added;
                it->second = changed;
            } else {
                directory->Rollback();
            }
        }
        // The latency covers the whole step, including the lookups and checks made around the
        // engine calls.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - op_start).count();
        ++t.ops[kind];
        t.worst_ms[kind] = std::max(t.worst_ms[kind], ms);
    }
    // Measured, not the configured duration, because the last operation may run past the deadline.
    t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    c.CloseCursor(true);
    StopEngine();
    std::ofstream log(Folder() + "/log" + std::to_string(p));
    // One line per live row, as code, name and quantity. main rebuilds the expected table from
    // these lines.
    for (const auto& [code, row] : mine) log << code << ' ' << row.name << ' ' << row.qty << '\n';
    std::ofstream tally(Folder() + "/tally" + std::to_string(p));
    tally << t.seconds;
    for (int k = 0; k < kKinds; ++k) tally << ' ' << t.ops[k] << ' ' << t.worst_ms[k];
    tally << '\n';
    return log.good() && tally.good() ? 0 : 14;
}

Tally ReadTally(int p) {
    Tally t;
    std::ifstream in(Folder() + "/tally" + std::to_string(p));
    in >> t.seconds;
    for (int k = 0; k < kKinds; ++k) in >> t.ops[k] >> t.worst_ms[k];
    // A missing or short tally file aborts the run.
    if (!in) std::abort();
    return t;
}

// The table's rows now, by code; a code met twice is a fault.
bool ReadTable(std::map<std::string, Row>& rows) {
    StartEngine();
    auto cursor = OpenMix(*OpenDirectory());
    std::vector<uint8_t> image(cursor->RecordSize());
    bool unique = true;
    cursor->SetToBegin();
    while (cursor->GetNextRecord(image.data()) == 0) unique &= rows.insert(Read(*cursor, image.data())).second;
    cursor->CloseCursor(true);
    StopEngine();
    return unique;
}

}  // namespace

int main() {
    MakeTable();
    const int processes = Processes();
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int p = 0; p < processes; ++p) {
        children.push_back(std::make_unique<ChildProcess>([p](Channel& channel) {
            try {
                return Worker(p, channel);
            } catch (const EKELPAREngineError& e) {
                // Engine errors that reach this point exit with 98, and the step printed is the
                // one the worker was in.
                std::fprintf(stderr, "process %d, %s: engine error %u: %s\n", p, g_step, e.ErrorCode, e.what());
                return 98;
            }
        }));
    }
    // Every child must report ready before any receives go. Otherwise early starters would run
    // while others are still opening.
    for (auto& child : children) {
        if (child->Receive() != 'R') std::abort();
    }
    for (auto& child : children) child->Send('G');
    bool ok = true;
    for (int p = 0; p < processes; ++p) {
        // Every child is waited on even after a failure, so that each failure is reported.
        if (const int code = children[static_cast<size_t>(p)]->Wait(); code != 0) {
            std::fprintf(stderr, "process %d failed (%d)\n", p, code);
            ok = false;
        }
    }
    if (!ok) return 1;

    std::printf("%d processes, %g s\n", processes, RunSeconds());
    Tally all;
    // All kinds are summed over the processes, the worst latency is taken as the maximum, and the
    // longest process time is used as the run time for the totals.
    for (int p = 0; p < processes; ++p) {
        const Tally t = ReadTally(p);
        int64_t ops = 0;
        for (int k = 0; k < kKinds; ++k) {
            ops += t.ops[k];
            all.ops[k] += t.ops[k];
            all.worst_ms[k] = std::max(all.worst_ms[k], t.worst_ms[k]);
        }
        all.seconds = std::max(all.seconds, t.seconds);
        std::printf("process %d: %8.0f ops/s\n", p, static_cast<double>(ops) / t.seconds);
    }
    int64_t total = 0;
    double worst = 0;
    for (int k = 0; k < kKinds; ++k) {
        std::printf("  %-9s %8lld ops  %8.0f ops/s  worst %8.2f ms\n", kKindNames[k], static_cast<long long>(all.ops[k]),
                    static_cast<double>(all.ops[k]) / all.seconds, all.worst_ms[k]);
        total += all.ops[k];
        worst = std::max(worst, all.worst_ms[k]);
    }
    std::printf("all: %.0f ops/s, worst latency %.2f ms\n", static_cast<double>(total) / all.seconds, worst);

    std::map<std::string, Row> expected;
    for (int p = 0; p < processes; ++p) {
        std::ifstream in(Folder() + "/log" + std::to_string(p));
        std::string code;
        Row row;
        while (in >> code >> row.name >> row.qty) expected[code] = row;
    }
    std::map<std::string, Row> found;
    // The table must hold exactly the logged codes, each with equal name and quantity. A duplicate
    // in the table fails even when the maps match.
    if (!ReadTable(found) || found != expected) {
        std::fprintf(stderr, "the table differs from the logs: %zu rows, %zu logged\n", found.size(), expected.size());
        return 1;
    }
    StartEngine();
    // The engine is started again only to check the files; any problem reported fails the run with
    // exit code 1.
    const std::vector<std::string> problems = kelpar::testing::CheckTableFiles(Folder(), "mix");
    StopEngine();
    for (const std::string& problem : problems) std::fprintf(stderr, "%s\n", problem.c_str());
    if (!problems.empty()) return 1;
    std::printf("checked: %zu rows as logged, the three files sound\n", found.size());
    return 0;
}
