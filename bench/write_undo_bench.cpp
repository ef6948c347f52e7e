// What a flush pays for being taken back after a failed write (the old bytes
// read before each overwrite) and for the write mark (one byte written past
// the data file's end before the first write, cut off after the header):
// each workload runs with both on, as the engine always runs, and with both
// off through the table's benchmark switch, sides alternated.
//
//   shared-append   appends through a shared cursor, each flushed
//   shared-modify   modifies of existing records in random order, each
//                   flushed (its record, index pages and headers overwritten)
//   exclusive-flush FlushBuffers(force) of an exclusive cursor after it
//                   changed every other record (the flush alone is timed)
//   commit          the final commit of a transaction of 10,000 appends
//                   (the commit alone is timed)
//
// Each table holds KELPAR_UNDO_ROWS records first (default 10,000); the
// shared workloads make KELPAR_UNDO_OPS changes (default 2,000);
// KELPAR_UNDO_REPS repetitions (default 3). The figures are CPU and wall
// time per operation, min-max over the repetitions, and the ratio with the
// safety on over off, min-max of the repetitions' ratios.
//
//   bench_write_undo_bench --only=<workload> --side=<on|off>
// runs one workload once on one side (for strace -c -f: system calls per
// operation are the counts over the operations printed).
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/engine_state.h"
#include "engine/core/table/data_table.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"
#include "tests/support/field_builders.h"

namespace {

using namespace kelpar;
using kelpar::testing::Field;

constexpr uint16_t kIdOffset = 9;
constexpr uint16_t kNameOffset = 14;
constexpr uint8_t kNameSize = 20;
constexpr uint16_t kQtyOffset = kNameOffset + 1 + kNameSize + 1;
constexpr int32_t kCommitRecords = 10'000;

const int32_t kRows = static_cast<int32_t>(bench::EnvCount("KELPAR_UNDO_ROWS", 10'000));
const int32_t kOps = static_cast<int32_t>(bench::EnvCount("KELPAR_UNDO_OPS", 2'000));
const int kReps = static_cast<int>(bench::EnvCount("KELPAR_UNDO_REPS", 3));

enum class Work { SharedAppend, SharedModify, ExclusiveFlush, Commit };
constexpr Work kWorks[] = {Work::SharedAppend, Work::SharedModify, Work::ExclusiveFlush, Work::Commit};

const char* WorkName(Work w) {
    switch (w) {
        case Work::SharedAppend: return "shared-append";
        case Work::SharedModify: return "shared-modify";
        case Work::ExclusiveFlush: return "exclusive-flush";
        case Work::Commit: return "commit";
    }
    return "";
}

double WallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Sample {
    double cpu = 0;
    double wall = 0;
    int32_t ops = 0;
};

// Starts timing at construction; Add accumulates the time since Resume.
class Clock {
public:
    void Resume() {
        cpu0_ = bench::CpuSeconds();
        wall0_ = WallSeconds();
    }
    void Pause(Sample& s) const {
        s.cpu += bench::CpuSeconds() - cpu0_;
        s.wall += WallSeconds() - wall0_;
    }

private:
    double cpu0_ = 0, wall0_ = 0;
};

class Bench {
public:
    Bench() {
        StartEngine();
        directory_ = GetCurrentSession()->OpenDataDirectory("Bench", bench::ScratchFolder("kelpar-undo"));
    }
    ~Bench() { StopEngine(); }

    Sample Run(Work w, bool safety, const std::string& name) {
        TDataTable::SetWriteSafety(true);
        MakeTable(name);
        TDataTable::SetWriteSafety(safety);
        Sample s;
        Clock clock;
        std::mt19937 rng(2027);
        const bool exclusive = w == Work::ExclusiveFlush;
        std::unique_ptr<TDataCursor> c = OpenCursor(name, exclusive);
        std::vector<uint8_t> image(c->RecordSize(), 0);
        switch (w) {
            case Work::SharedAppend:
                clock.Resume();
                for (int32_t id = kRows + 1; id <= kRows + kOps; ++id) Append(*c, image, id);
                clock.Pause(s);
                s.ops = kOps;
                break;
            case Work::SharedModify:
                c->SwitchIndex(kNoIndex);
                clock.Resume();
                for (int32_t i = 0; i < kOps; ++i) {
                    const auto n = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(kRows));
                    Modify(*c, image, n, static_cast<int32_t>(rng() % 1000));
                }
                clock.Pause(s);
                s.ops = kOps;
                break;
            case Work::ExclusiveFlush:
                c->SwitchIndex(kNoIndex);
                for (int round = 0; round < 4; ++round) {
                    for (int32_t n = 1 + round % 2; n <= kRows; n += 2) {
                        Modify(*c, image, n, static_cast<int32_t>(rng() % 1000));
                    }
                    clock.Resume();
                    c->FlushBuffers(true, false, true, true, false);
                    clock.Pause(s);
                    ++s.ops;
                }
                break;
            case Work::Commit:
                directory_->StartTransaction();
                for (int32_t id = kRows + 1; id <= kRows + kCommitRecords; ++id) Append(*c, image, id);
                clock.Resume();
                directory_->Commit(true, false);
                clock.Pause(s);
                s.ops = 1;
                break;
        }
        c->CloseCursor(false);
        c.reset();
        TDataTable::SetWriteSafety(true);
        Check(name, w);
        return s;
    }

private:
    std::unique_ptr<TDataCursor> OpenCursor(const std::string& name, bool exclusive) {
        auto c = std::make_unique<TDataCursor>(*directory_);
        c->SetTableName(name);
        c->SetExclusive(exclusive);
        c->OpenCursor();
        return c;
    }

    void MakeTable(const std::string& name) {
        TTableDefinition d;
        d.Fields = {Field(1, "Id", kFieldTypeInteger, 0, 4, kIdOffset),
                    Field(2, "Name", kFieldTypeString, kNameSize, kNameSize + 1, kNameOffset),
                    Field(3, "Qty", kFieldTypeInteger, 0, 4, kQtyOffset)};
        d.Indexes = {kelpar::testing::UniqueIntegerIndex(1)};
        TIndexDesc by_qty;
        by_qty.IndexName = "ByQty";
        by_qty.KeyLength = static_cast<uint16_t>(5 + kRecordIdLength);
        by_qty.KeyFieldCount = 1;
        by_qty.KeyFields[0] = 3;
        d.Indexes.push_back(by_qty);
        if (directory_->CreateTable(name, false, false, d) != 0) std::abort();
        directory_->CloseTable(directory_->FindTable(name, false), true);
        std::unique_ptr<TDataCursor> c = OpenCursor(name, true);
        std::vector<uint8_t> image(c->RecordSize(), 0);
        for (int32_t id = 1; id <= kRows; ++id) Append(*c, image, id);
        c->CloseCursor(false);
    }

    static void PutInt(TDataCursor& c, std::vector<uint8_t>& image, int field, int32_t value) {
        uint8_t bytes[4];
        StoreLE<int32_t>(bytes, value);
        c.PutField(field, image.data(), bytes);
    }

    static void Append(TDataCursor& c, std::vector<uint8_t>& image, int32_t id) {
        c.ApplyDefaults(image.data());
        PutInt(c, image, 1, id);
        uint8_t name[kNameSize + 1] = {};
        std::snprintf(reinterpret_cast<char*>(name), sizeof name, "name%d", id);
        c.PutField(2, image.data(), name);
        PutInt(c, image, 3, id % 97);
        c.AppendRecord(image.data(), false);
    }

    static void Modify(TDataCursor& c, std::vector<uint8_t>& image, int32_t n, int32_t qty) {
        if (!c.GoToPhysicalRecord(n)) std::abort();
        // A shared locking read compares the buffer with the record.
        if (c.GetCurRecord(image.data(), false) != 0 || c.GetCurRecord(image.data(), true) != 0) std::abort();
        PutInt(c, image, 3, qty);
        c.ModifyRecord(image.data(), true, false);
    }

    // Every record is there: the two sides did the same work.
    void Check(const std::string& name, Work w) {
        std::unique_ptr<TDataCursor> c = OpenCursor(name, false);
        const int32_t expected =
            kRows + (w == Work::SharedAppend ? kOps : w == Work::Commit ? kCommitRecords : 0);
        if (c->GetRecordCount() != expected) {
            std::fprintf(stderr, "%s: %d records, %d expected\n", name.c_str(), c->GetRecordCount(), expected);
            std::abort();
        }
        c->CloseCursor(false);
    }

    TDataDirectory* directory_ = nullptr;
};

struct Range {
    double lo = 1e300, hi = 0;
    void Add(double v) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::string only, side;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--only=", 0) == 0) only = arg.substr(7);
        if (arg.rfind("--side=", 0) == 0) side = arg.substr(7);
    }
    Bench bench;
    if (!only.empty()) {
        for (Work w : kWorks) {
            if (only != WorkName(w)) continue;
            const Sample s = bench.Run(w, side != "off", "one");
            std::printf("%s, safety %s: %d operations, %.3f ms CPU\n", WorkName(w), side != "off" ? "on" : "off",
                        s.ops, s.cpu * 1e3);
            return 0;
        }
        std::fprintf(stderr, "unknown workload %s\n", only.c_str());
        return 1;
    }
    std::printf("%d records per table, %d shared changes, %d repetitions; times per operation\n", kRows, kOps, kReps);
    std::printf("%-16s %-22s %-22s %-14s %-22s %-22s %-14s\n", "workload", "CPU on (us)", "CPU off (us)",
                "CPU on/off", "wall on (us)", "wall off (us)", "wall on/off");
    int table = 0;
    for (Work w : kWorks) {
        Range cpu_on, cpu_off, cpu_ratio, wall_on, wall_off, wall_ratio;
        for (int rep = 0; rep < kReps; ++rep) {
            Sample on, off;
            // Alternated: the side that runs first changes every repetition.
            for (int k = 0; k < 2; ++k) {
                const bool safety = (rep + k) % 2 == 0;
                const Sample s = bench.Run(w, safety, "t" + std::to_string(table++));
                (safety ? on : off) = s;
            }
            const double n = on.ops;
            cpu_on.Add(on.cpu / n * 1e6);
            cpu_off.Add(off.cpu / n * 1e6);
            wall_on.Add(on.wall / n * 1e6);
            wall_off.Add(off.wall / n * 1e6);
            cpu_ratio.Add(on.cpu / off.cpu);
            wall_ratio.Add(on.wall / off.wall);
        }
        auto span = [](const Range& r) {
            char text[64];
            std::snprintf(text, sizeof text, "%.1f-%.1f", r.lo, r.hi);
            return std::string(text);
        };
        auto ratio = [](const Range& r) {
            char text[64];
            std::snprintf(text, sizeof text, "%.2f-%.2f", r.lo, r.hi);
            return std::string(text);
        };
        std::printf("%-16s %-22s %-22s %-14s %-22s %-22s %-14s\n", WorkName(w), span(cpu_on).c_str(),
                    span(cpu_off).c_str(), ratio(cpu_ratio).c_str(), span(wall_on).c_str(), span(wall_off).c_str(),
                    ratio(wall_ratio).c_str());
        std::fflush(stdout);
    }
    return 0;
}
