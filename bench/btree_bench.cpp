// Keys per second of the B-tree page operations on an index in a memory
// file, through the page cache, driven by the test cursor's descents:
// random insertions into an empty index, lookups of every key in random
// order, and a full ordered scan along the leaves. std::map does the same
// on the same keys beside it. Keys: an 8-byte number image, and a 40-byte
// text image (letters, zero-padded) uncompressed and with both compressions.
// Each tree runs under the shared tables' cache rules (two pages per index)
// and under the budget of a table no other process can change (an in-memory
// or exclusive table: kPrivateTablePageBudget).
//
// The key count is KELPAR_BTREE_KEYS (default 20,000, so that a run with
// --benchmark_min_time=0.01 is quick); the reported figures use 1,000,000.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/files/index/index_file.h"
#include "engine/library/files/file_list.h"
#include "tests/engine/files/index/btree_test_cursor.h"

namespace {

using kelpar::TIndexDesc;
using kelpar::TIndexFile;
using kelpar::testing::TestTreeCursor;

size_t KeyCount() {
    static const size_t count = static_cast<size_t>(kelpar::bench::EnvCount("KELPAR_BTREE_KEYS", 20'000));
    return count;
}

struct KeyKind {
    const char* name;
    uint16_t length;
    uint8_t compression;
};

constexpr KeyKind kKinds[] = {
    {"number8", 8, kelpar::kCompressNone},
    {"text40", 40, kelpar::kCompressNone},
    {"text40_packed", 40, kelpar::kCompressBoth},
};

constexpr size_t kMaxBenchKey = 40;
using MapKey = std::array<uint8_t, kMaxBenchKey>;  // unused tail bytes stay zero

// The keys of one kind, in insertion (random) order; a second random order
// for the lookups.
struct KeySet {
    std::vector<MapKey> keys;
    std::vector<uint32_t> lookup_order;
};

const KeySet& Keys(int kind) {
    static std::map<int, KeySet> sets;
    auto it = sets.find(kind);
    if (it != sets.end()) return it->second;
    KeySet set;
    std::mt19937_64 rng(77 + kind);
    const size_t n = KeyCount();
    set.keys.resize(n);
    for (auto& key : set.keys) {
        key.fill(0);
        if (kKinds[kind].length == 8) {
            const uint64_t v = rng();
            for (int i = 0; i < 8; ++i) key[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (56 - 8 * i));
        } else {
            const size_t letters = 8 + rng() % 33;
            for (size_t i = 0; i < letters && i < kMaxBenchKey; ++i) key[i] = static_cast<uint8_t>('A' + rng() % 26);
        }
    }
    set.lookup_order.resize(n);
    for (size_t i = 0; i < n; ++i) set.lookup_order[i] = static_cast<uint32_t>(i);
    std::shuffle(set.lookup_order.begin(), set.lookup_order.end(), rng);
    return sets.emplace(kind, std::move(set)).first->second;
}

const char* Label(int kind, bool budget) {
    static std::string labels[6];
    std::string& label = labels[kind * 2 + (budget ? 1 : 0)];
    if (label.empty()) label = std::string(kKinds[kind].name) + (budget ? " private" : " shared");
    return label.c_str();
}

// One index in a memory file of its own.
class Tree {
public:
    Tree(int kind, bool budget) {
        static const bool registry = [] {
            kelpar::InitializeFileList();
            return true;
        }();
        (void)registry;
        static int files = 0;
        file_.FileName = "btree_bench_" + std::to_string(++files) + ".IDX";
        file_.InMemory = true;
        if (budget) file_.SetCacheBudget(kelpar::kPrivateTablePageBudget);
        file_.CreateFile();
        file_.DefinePrimaryIndex(TIndexDesc{}, {});
        TIndexDesc desc;
        desc.IndexName = "Keys";
        desc.KeyLength = kKinds[kind].length;
        desc.Unique = 1;
        desc.Compression = kKinds[kind].compression;
        file_.DefineSecondaryIndex(desc, {});
        cursor_ = std::make_unique<TestTreeCursor>(file_, 1);
    }
    ~Tree() {
        cursor_.reset();
        file_.Close();
        file_.DeleteFile();
    }

    TestTreeCursor& cursor() { return *cursor_; }
    TIndexFile& file() { return file_; }

private:
    TIndexFile file_;
    std::unique_ptr<TestTreeCursor> cursor_;
};

void InsertAll(Tree& tree, const KeySet& set) {
    for (size_t i = 0; i < set.keys.size(); ++i) {
        tree.cursor().InsertKeyInTree(set.keys[i].data(), static_cast<int32_t>(i + 1));
    }
}

Tree& BuiltTree(int kind, bool budget) {
    static std::map<int, std::unique_ptr<Tree>> trees;
    auto& tree = trees[kind * 2 + (budget ? 1 : 0)];
    if (!tree) {
        tree = std::make_unique<Tree>(kind, budget);
        InsertAll(*tree, Keys(kind));
    }
    return *tree;
}

void BM_BTreeInsert(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const KeySet& set = Keys(kind);
    for (auto _ : state) {
        state.PauseTiming();
        auto tree = std::make_unique<Tree>(kind, state.range(1) != 0);
        state.ResumeTiming();
        InsertAll(*tree, set);
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(set.keys.size()));
    state.SetLabel(Label(kind, state.range(1) != 0));
}

void BM_BTreeLookup(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const KeySet& set = Keys(kind);
    Tree& tree = BuiltTree(kind, state.range(1) != 0);
    for (auto _ : state) {
        int32_t sum = 0;
        for (uint32_t i : set.lookup_order) {
            int32_t ref = 0;
            if (!tree.cursor().FindKey(set.keys[i].data(), &ref)) state.SkipWithError("key missing");
            sum += ref;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(set.keys.size()));
    state.SetLabel(Label(kind, state.range(1) != 0));
}

// From the leftmost leaf along the next links, reading every key and record number.
void BM_BTreeScan(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    Tree& tree = BuiltTree(kind, state.range(1) != 0);
    TIndexFile& file = tree.file();
    TestTreeCursor& cursor = tree.cursor();
    int64_t entries = 0;
    for (auto _ : state) {
        kelpar::TPage* page = cursor.Fetch(file.GetRootPageNo(1));
        while (!page->IsLeaf()) {
            const int32_t child = page->GetRef(1);
            file.ReleasePage(page);
            page = cursor.Fetch(child);
        }
        int32_t sum = 0;
        uint8_t first = 0;
        for (;;) {
            for (int i = 1; i <= page->KeyCount(); ++i) {
                first ^= page->GetKey(i)[0];
                sum += page->GetRef(i);
                ++entries;
            }
            const int32_t next = page->Next();
            file.ReleasePage(page);
            if (next == 0) break;
            page = cursor.Fetch(next);
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(first);
    }
    state.SetItemsProcessed(entries);
    state.SetLabel(Label(kind, state.range(1) != 0));
}

using Map = std::map<MapKey, int32_t>;

void BM_MapInsert(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const KeySet& set = Keys(kind);
    for (auto _ : state) {
        Map map;
        for (size_t i = 0; i < set.keys.size(); ++i) map.emplace(set.keys[i], static_cast<int32_t>(i + 1));
        benchmark::DoNotOptimize(map.size());
        state.PauseTiming();
        map.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(set.keys.size()));
    state.SetLabel(kKinds[kind].name);
}

const Map& BuiltMap(int kind) {
    static std::map<int, Map> maps;
    auto it = maps.find(kind);
    if (it != maps.end()) return it->second;
    const KeySet& set = Keys(kind);
    Map map;
    for (size_t i = 0; i < set.keys.size(); ++i) map.emplace(set.keys[i], static_cast<int32_t>(i + 1));
    return maps.emplace(kind, std::move(map)).first->second;
}

void BM_MapLookup(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const KeySet& set = Keys(kind);
    const Map& map = BuiltMap(kind);
    for (auto _ : state) {
        int32_t sum = 0;
        for (uint32_t i : set.lookup_order) {
            auto it = map.find(set.keys[i]);
            if (it == map.end()) state.SkipWithError("key missing");
            else sum += it->second;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(set.keys.size()));
    state.SetLabel(kKinds[kind].name);
}

void BM_MapScan(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const Map& map = BuiltMap(kind);
    int64_t entries = 0;
    for (auto _ : state) {
        int32_t sum = 0;
        uint8_t first = 0;
        for (const auto& [key, ref] : map) {
            first ^= key[0];
            sum += ref;
            ++entries;
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(first);
    }
    state.SetItemsProcessed(entries);
    state.SetLabel(kKinds[kind].name);
}

// Inserting a million keys takes seconds: one timed pass each.
BENCHMARK(BM_BTreeInsert)->ArgsProduct({{0, 1, 2}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapInsert)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BTreeLookup)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapLookup)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BTreeScan)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapScan)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
