// Positioning in physical order as a table grows: the cost of one operation
// must not grow with the records before the position.
//
//   Append    appends through a cursor in physical order, each returning to
//             the record written (reposition), on a shared table;
//   GoTo      random GoToPhysicalRecord over the filled table;
//   RecNo     random SetToRecNo over the filled table.
//
// Each runs at N and 4 N records (N = KELPAR_PHYSICAL_ROWS, default 5,000);
// the per-operation times of the two sizes should be about equal. Run with
// --benchmark_repetitions=3 to see the spread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/engine_state.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"
#include "tests/support/field_builders.h"

namespace {

using namespace kelpar;
using kelpar::testing::Field;

constexpr uint16_t kIdOffset = 9;
constexpr uint16_t kNameOffset = 14;
constexpr uint8_t kNameSize = 20;
constexpr int kProbes = 20'000;

int32_t BaseRows() {
    static const int32_t rows = static_cast<int32_t>(kelpar::bench::EnvCount("KELPAR_PHYSICAL_ROWS", 5'000));
    return rows;
}

// A fresh table of `rows` records appended through a cursor in physical
// order with reposition; the cursor comes back open on it.
class PhysicalTable {
public:
    explicit PhysicalTable(const std::string& name) : name_(name) {
        StartEngine();
        directory_ = GetCurrentSession()->OpenDataDirectory("Bench", kelpar::bench::ScratchFolder("kelpar-physical"));
        TTableDefinition definition;
        definition.Fields = {Field(1, "Id", kFieldTypeInteger, 0, 4, kIdOffset),
                             Field(2, "Name", kFieldTypeString, kNameSize, kNameSize + 1, kNameOffset)};
        definition.Indexes = {kelpar::testing::UniqueIntegerIndex(1)};
        if (directory_->CreateTable(name_, false, false, definition) != 0) std::abort();
        directory_->CloseTable(directory_->FindTable(name_, false), true);
        cursor_ = std::make_unique<TDataCursor>(*directory_);
        cursor_->SetTableName(name_);
        cursor_->OpenCursor();
        cursor_->SwitchIndex(kNoIndex);
    }
    ~PhysicalTable() {
        cursor_.reset();
        StopEngine();
    }

    void Append(int32_t id) {
        std::vector<uint8_t> image(cursor_->RecordSize(), 0);
        cursor_->ApplyDefaults(image.data());
        uint8_t value[kNameSize + 1] = {};
        std::memcpy(value, &id, 4);
        cursor_->PutField(1, image.data(), value);
        const std::string text = "name" + std::to_string(id);
        std::memset(value, 0, sizeof value);
        std::memcpy(value, text.data(), text.size());
        cursor_->PutField(2, image.data(), value);
        cursor_->AppendRecord(image.data(), true);
    }

    TDataCursor& Cursor() { return *cursor_; }

private:
    std::string name_;
    TDataDirectory* directory_ = nullptr;
    std::unique_ptr<TDataCursor> cursor_;
};

int32_t Rows(const benchmark::State& state) { return BaseRows() * static_cast<int32_t>(state.range(0)); }

void BM_AppendWithReposition(benchmark::State& state) {
    const int32_t rows = Rows(state);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        PhysicalTable table("append" + std::to_string(rows) + "_" + std::to_string(round++));
        state.ResumeTiming();
        for (int32_t id = 1; id <= rows; ++id) table.Append(id);
        if (table.Cursor().GetSequenceNo() != rows) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

void Probe(benchmark::State& state, bool by_number) {
    const int32_t rows = Rows(state);
    PhysicalTable table("probe" + std::to_string(rows) + (by_number ? "n" : "s"));
    for (int32_t id = 1; id <= rows; ++id) table.Append(id);
    std::mt19937 rng(2026);
    std::vector<int32_t> probes(kProbes);
    for (int32_t& p : probes) p = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(rows));
    TDataCursor& cursor = table.Cursor();
    for (auto _ : state) {
        int64_t sum = 0;
        for (int32_t p : probes) {
            if (by_number) {
                cursor.GoToPhysicalRecord(p);
            } else {
                cursor.SetToRecNo(p);
            }
            sum += cursor.GetSequenceNo();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kProbes);
}

void BM_GoToPhysicalRecord(benchmark::State& state) { Probe(state, true); }
void BM_SetToRecNo(benchmark::State& state) { Probe(state, false); }

}  // namespace

BENCHMARK(BM_AppendWithReposition)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GoToPhysicalRecord)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetToRecNo)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
