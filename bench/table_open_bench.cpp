// What the opening of a table costs, whatever the number of its deleted
// records: a table of KELPAR_OPEN_SLOTS slots (default 1,000,000, 28 bytes
// each) all deleted but the last, against a table of one record.
//
//   FirstOpening        a fresh process's first opening, shared, with the
//                       files in the page cache
//   FirstOpeningCold    the same with the files' pages dropped from the page
//                       cache first
//   ReadOnlyOpening     a fresh process's first opening, read-only
//   OpenCloseCycle      an opening and a close in a process that already
//                       opened and closed the table once (each opening is
//                       again the table's first)
//
// Every measured step runs in a forked process with a fresh engine; the time
// reported is the step's wall time in that process (manual time).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/engine_child.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/engine_state.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"
#include "tests/support/field_builders.h"

namespace {

using namespace kelpar;
using kelpar::testing::Field;

const int32_t kSlots = static_cast<int32_t>(bench::EnvCount("KELPAR_OPEN_SLOTS", 1'000'000));
constexpr int kCycles = 50;
const char* const kExtensions[] = {".DAT", ".IDX", ".BLB"};

const std::string& Folder() { return bench::ScratchFolder("kelpar-open"); }

// Runs body in a child with a fresh engine on the folder; body's own figure
// (seconds) comes back.
double InChild(const std::function<double(TDataDirectory&)>& body) {
    return bench::RunInEngineChild<1>(Folder(), [&](TDataDirectory& directory) {
               return std::array<double, 1>{body(directory)};
           }).Values[0];
}

// Id (unique primary index) and a 12-character name: 28 bytes a record.
TTableDefinition Definition() {
    TTableDefinition d;
    d.Fields = {Field(1, "Id", kFieldTypeInteger, 0, 4, 9), Field(2, "Name", kFieldTypeString, 12, 13, 14)};
    d.Indexes = {kelpar::testing::UniqueIntegerIndex(1)};
    return d;
}

// slots records appended, then every one but the last deleted.
void MakeTable(const std::string& name, int32_t slots) {
    InChild([&](TDataDirectory& directory) {
        if (directory.CreateTable(name, false, false, Definition()) != 0) std::abort();
        directory.CloseTable(directory.FindTable(name, false), true);
        TDataCursor c(directory);
        c.SetTableName(name);
        c.SetExclusive(true);
        c.OpenCursor();
        std::vector<uint8_t> image(c.RecordSize(), 0);
        for (int32_t id = 1; id <= slots; ++id) {
            std::fill(image.begin(), image.end(), 0);
            c.ApplyDefaults(image.data());
            uint8_t bytes[16] = {};
            StoreLE<int32_t>(bytes, id);
            c.PutField(1, image.data(), bytes);
            std::snprintf(reinterpret_cast<char*>(bytes), sizeof bytes, "n%d", id % 100'000);
            c.PutField(2, image.data(), bytes);
            c.AppendRecord(image.data(), false);
        }
        c.SelectIndex(kNoIndex);
        c.SetToBegin();
        for (int32_t n = 1; n < slots; ++n) {
            if (c.GetNextRecord(image.data()) != 0) std::abort();
            c.DeleteRecord(image.data(), false);
        }
        c.CloseCursor(false);
        return 0.0;
    });
}

// The tables, made once per run.
const std::string& Table(int64_t which) {
    static const std::string deleted = [] {
        const double t0 = bench::WallSeconds();
        MakeTable("deleted", kSlots);
        std::fprintf(stderr, "%d slots, all deleted but one, made in %.1f s\n", kSlots, bench::WallSeconds() - t0);
        return std::string("deleted");
    }();
    static const std::string one = [] {
        MakeTable("one", 1);
        return std::string("one");
    }();
    return which == 0 ? deleted : one;
}

const char* Label(int64_t which) { return which == 0 ? "all deleted but one" : "one record"; }

double TimedOpening(TDataDirectory& directory, const std::string& name, bool read_only) {
    TDataCursor c(directory);
    c.SetTableName(name);
    c.SetReadOnly(read_only);
    const double t0 = bench::WallSeconds();
    c.OpenCursor();
    const double seconds = bench::WallSeconds() - t0;
    if (c.GetRecordCount() != 1) std::abort();
    c.CloseCursor(false);
    return seconds;
}

// The table's pages out of the page cache (written back first).
void DropFromPageCache(const std::string& name) {
    for (const char* e : kExtensions) {
        const std::string path = Folder() + "/" + name + e;
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

void FirstOpening(benchmark::State& state) {
    const std::string& name = Table(state.range(0));
    for (auto _ : state) {
        state.SetIterationTime(InChild([&](TDataDirectory& d) { return TimedOpening(d, name, false); }));
    }
    state.SetLabel(Label(state.range(0)));
}

void FirstOpeningCold(benchmark::State& state) {
    const std::string& name = Table(state.range(0));
    for (auto _ : state) {
        DropFromPageCache(name);
        state.SetIterationTime(InChild([&](TDataDirectory& d) { return TimedOpening(d, name, false); }));
    }
    state.SetLabel(Label(state.range(0)));
}

void ReadOnlyOpening(benchmark::State& state) {
    const std::string& name = Table(state.range(0));
    for (auto _ : state) {
        state.SetIterationTime(InChild([&](TDataDirectory& d) { return TimedOpening(d, name, true); }));
    }
    state.SetLabel(Label(state.range(0)));
}

// The mean of kCycles open/close cycles after a first one.
void OpenCloseCycle(benchmark::State& state) {
    const std::string& name = Table(state.range(0));
    for (auto _ : state) {
        state.SetIterationTime(InChild([&](TDataDirectory& d) {
            TimedOpening(d, name, false);
            const double t0 = bench::WallSeconds();
            for (int i = 0; i < kCycles; ++i) {
                TDataCursor c(d);
                c.SetTableName(name);
                c.OpenCursor();
                c.CloseCursor(false);
            }
            return (bench::WallSeconds() - t0) / kCycles;
        }));
    }
    state.SetLabel(Label(state.range(0)));
}

BENCHMARK(FirstOpening)->Arg(0)->Arg(1)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(FirstOpeningCold)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadOnlyOpening)->Arg(0)->Arg(1)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenCloseCycle)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
