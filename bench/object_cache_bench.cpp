// Fetches per second from the object cache: hits (probed newest and found by
// binary search) and misses (each read from an in-memory file, evicting the
// oldest object), also beside the modified objects of a transaction.
#include <benchmark/benchmark.h>

#include "engine/files/cache/object_cache.h"
#include "tests/engine/files/cache/fake_cache_owner.h"

namespace {

using kelpar::RecordCacheSizing;
using kelpar::testing::FakeFile;
using kelpar::testing::TestObject;

constexpr int32_t kObjects = 4096;

void Fetch(FakeFile& f, int32_t n, int32_t run) {
    TestObject* o = nullptr;
    if (!f.Fetch(0, n, o, run)) return;
    benchmark::DoNotOptimize(o->value);
    f.cache.Release(o);
}

// Every fetch hits: the same object (probe) or objects spread over the cache
// (binary search).
void BM_FetchHit(benchmark::State& state) {
    const bool spread = state.range(0) != 0;
    FakeFile f(1, RecordCacheSizing(4));
    f.FillDisk(kObjects);
    for (int32_t n = 1; n <= kObjects; ++n) Fetch(f, n, 1);
    int32_t n = 1;
    for (auto _ : state) {
        Fetch(f, n, 1);
        if (spread) n = (n * 37) % kObjects + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FetchHit)->Arg(0)->Arg(1);

// Every fetch misses in a full cache and reads one object (or a run of 64
// whose neighbours then hit).
void BM_FetchMiss(benchmark::State& state) {
    const auto run = static_cast<int32_t>(state.range(0));
    auto sizing = RecordCacheSizing(4);
    sizing.DefaultCapacity = 256;
    FakeFile f(1, sizing);
    f.record_io = false;
    f.FillDisk(kObjects);
    int32_t n = 1;
    for (auto _ : state) {
        Fetch(f, n, run);
        n = n % kObjects + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FetchMiss)->Arg(1)->Arg(64);

// Misses in a full slot that also holds the given number of modified
// objects, which a transaction may not write back (a big DELETE's records):
// the time of a miss does not grow with their number.
void BM_MissBesideModified(benchmark::State& state) {
    const auto modified = static_cast<int32_t>(state.range(0));
    auto sizing = RecordCacheSizing(4);
    sizing.DefaultCapacity = 256;
    FakeFile f(1, sizing);
    f.record_io = false;
    f.in_transaction = true;
    f.FillDisk(kObjects + modified);
    for (int32_t n = kObjects + 1; n <= kObjects + modified; ++n) {
        TestObject* o = nullptr;
        if (!f.Fetch(0, n, o)) return;
        o->SetModified();
        f.cache.Release(o);
    }
    int32_t n = 1;
    for (auto _ : state) {
        Fetch(f, n, 1);
        n = n % kObjects + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MissBesideModified)->Arg(0)->Arg(1'000)->Arg(10'000)->Arg(100'000);

}  // namespace
