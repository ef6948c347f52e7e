// Counting and skipping over a table-sized record bitmap, and the scrambler's
// throughput on index-page-sized runs.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/library/bitmaps/records_bitmap.h"
#include "engine/library/base/scrambler.h"

namespace {

// Times a bitmap of 1,048,576 records (1 << 20) filled at a given per mille: counting its set
// bits, skipping forward over it whole or step by step, skipping backward over half its set
// records, and scrambling a 4096-byte page in place with the default table key pair.
constexpr int32_t kRecords = 1 << 20;

// range(0): per mille of records set, scattered at random.
void FillBitmap(kelpar::TRecordsBitmap& b, int per_mille) {
    b.SetSize(kRecords);
    b.ClearAll();
    // The fixed seed gives every benchmark the same bitmap for the same per mille, so their
    // figures compare.
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> d(0, 999);
    // Records are numbered from 1 to kRecords, so bits 1 through kRecords are the ones drawn.
    for (int32_t n = 1; n <= kRecords; ++n) {
        if (d(rng) < per_mille) b.SetBit(n);
    }
}

void BM_CountSet(benchmark::State& state) {
    kelpar::TRecordsBitmap b;
    FillBitmap(b, static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(b.CountSet());
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_CountSet)->Arg(1)->Arg(500)->Arg(1000);

void BM_SkipForwardWholeTable(benchmark::State& state) {
    kelpar::TRecordsBitmap b;
    FillBitmap(b, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int32_t r = 0, k = 0;
        b.SkipForward(r, INT32_MAX, k);
        benchmark::DoNotOptimize(k);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SkipForwardWholeTable)->Arg(1)->Arg(500)->Arg(1000);

// A cursor stepping record by record to the next visible one.
void BM_SkipForwardByOne(benchmark::State& state) {
    kelpar::TRecordsBitmap b;
    FillBitmap(b, static_cast<int>(state.range(0)));
    int32_t r = 0, k = 0;
    for (auto _ : state) {
        // When the skip returns false, the stepping restarts from record 0, so the timed loop can
        // run any number of iterations.
        if (!b.SkipForward(r, 1, k)) r = k = 0;
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_SkipForwardByOne)->Arg(1)->Arg(500);

void BM_SkipBackwardHalfTable(benchmark::State& state) {
    kelpar::TRecordsBitmap b;
    FillBitmap(b, static_cast<int>(state.range(0)));
    const int32_t half = b.CountSet() / 2;
    for (auto _ : state) {
        // The start is one past the last record. At 500 per mille about 524,288 bits are set, so
        // half is about 262,144.
        int32_t r = kRecords + 1, k = 0;
        b.SkipBackward(r, half, k);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_SkipBackwardHalfTable)->Arg(500);

void BM_ScramblePage(benchmark::State& state) {
    std::vector<uint8_t> page(4096, 0x5A);
    for (auto _ : state) {
        // The page is scrambled in place, so each iteration works on the previous one's output.
        kelpar::ScrambleBuffer(page.data(), 4096, kelpar::kDefaultTableKeyPair);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_ScramblePage);

}  // namespace
