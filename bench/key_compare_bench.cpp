// Index key comparison, run for every probe of every page search: the
// cursor's key order (a name of 30 characters and an integer in a
// non-unique index, so a record identifier follows) under language 0 (byte
// order) and under German collation, against a plain memcmp of the same key
// bytes. A field-by-field walk that looks up the collation and compares
// bytes one at a time on every call shows what the precomputed order saves.
// The collated benchmarks also count heap allocations per comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/core/cursor/cursor_keys.h"
#include "engine/files/data/record_image.h"
#include "engine/library/collation/collation.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"

// Every heap allocation of the process is counted.
#include "bench/allocation_counter.h"

namespace {

using namespace kelpar;

constexpr size_t kPairs = 1024;
constexpr uint16_t kGerman = 0x0407;

struct Table {
    std::vector<TFieldDesc> fields;
    uint16_t record_size = 0;
    TIndexDesc index;
};

Table MakeTable() {
    Table t;
    TFieldDesc name;
    name.FieldNo = 1;
    name.FieldName = "NAME";
    name.FieldType = kFieldTypeString;
    name.Size = 30;
    FieldDescSetStoredSize(name);
    name.Offset = record_image::kFields;
    TFieldDesc num;
    num.FieldNo = 2;
    num.FieldName = "NUM";
    num.FieldType = kFieldTypeInteger;
    FieldDescSetStoredSize(num);
    num.Offset = static_cast<uint16_t>(name.Offset + name.StoredSize + 1);
    t.fields = {name, num};
    t.record_size = static_cast<uint16_t>(num.Offset + num.StoredSize + 1);
    t.index.IndexName = "ByName";
    t.index.KeyFieldCount = 2;
    t.index.KeyFields[0] = 1;
    t.index.KeyFields[1] = 2;
    t.index.KeyLength = static_cast<uint16_t>(name.StoredSize + 1 + num.StoredSize + 1 + kRecordIdLength);
    return t;
}

struct KeyPair {
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
};

// Surname-like names, sorted as the keys of a page are: each is paired with
// its neighbour (long shared prefix, often the same name with another
// number or record) or with a name from elsewhere.
std::vector<KeyPair> MakePairs(const TCursorKeys& keys, const Table& t) {
    static const char* const kSyllables[] = {"M\xFC", "ller", "Schm", "idt", "Ba", "uer", "K\xF6", "nig", "Wa",
                                             "gner", "Ho",   "ff",   "ma",  "nn", "Sch", "\xE4", "fer", "Be",
                                             "ck",   "er",   "\xE9", "St",  "ra", "\xDF" "e"};
    std::mt19937 random(42);
    std::vector<std::string> names;
    for (size_t i = 0; i < kPairs * 2; ++i) {
        std::string n;
        const int parts = 2 + static_cast<int>(random() % 4);
        for (int p = 0; p < parts; ++p) n += kSyllables[random() % std::size(kSyllables)];
        names.push_back(n.substr(0, 30));
    }
    std::sort(names.begin(), names.end());
    auto key_of = [&](const std::string& name, int32_t num, int32_t id) {
        std::vector<uint8_t> record(t.record_size, 0);
        StoreLE<int32_t>(record.data() + record_image::kRecordId, id);
        record[t.fields[0].Offset] = 1;
        std::memcpy(record.data() + t.fields[0].Offset + 1, name.data(), name.size());
        record[t.fields[1].Offset] = 1;
        StoreLE<int32_t>(record.data() + t.fields[1].Offset + 1, num);
        std::vector<uint8_t> key(keys.GetKeyLength());
        keys.BuildKey(record.data(), key.data(), record.data());
        return key;
    };
    std::vector<KeyPair> pairs;
    for (size_t i = 0; i < kPairs; ++i) {
        const std::string& a = names[i * 2];
        const std::string& b = (i % 2 == 0) ? names[i * 2 + 1] : names[random() % names.size()];
        const int32_t id = static_cast<int32_t>(i) + 1;
        pairs.push_back({key_of(a, static_cast<int32_t>(random() % 8), id),
                         key_of(b, static_cast<int32_t>(random() % 8), id + 5000)});
    }
    return pairs;
}

struct Setup {
    explicit Setup(uint16_t language) {
        keys.LoadIndex(1, table.index, table.fields, table.record_size, language, 0);
        pairs = MakePairs(keys, table);
    }
    Table table = MakeTable();
    TCursorKeys keys;
    std::vector<KeyPair> pairs;
};

const Setup& ByteOrder() {
    static const Setup setup(0);
    return setup;
}

const Setup& Collated() {
    static const Setup setup(kGerman);
    return setup;
}

void BM_Memcmp(benchmark::State& state) {
    const Setup& s = ByteOrder();
    const size_t length = s.keys.GetKeyLength();
    size_t i = 0;
    for (auto _ : state) {
        const KeyPair& p = s.pairs[i++ % kPairs];
        benchmark::DoNotOptimize(std::memcmp(p.a.data(), p.b.data(), length));
    }
}
BENCHMARK(BM_Memcmp);

void RunCompareKeys(benchmark::State& state, const Setup& s) {
    const uint16_t length = s.keys.GetKeyLength();
    size_t i = 0;
    const long before = g_allocations.load();
    for (auto _ : state) {
        const KeyPair& p = s.pairs[i++ % kPairs];
        benchmark::DoNotOptimize(s.keys.CompareKeys(p.a.data(), p.b.data(), length));
    }
    state.counters["allocs_per_call"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}

void BM_CompareKeysByteOrder(benchmark::State& state) { RunCompareKeys(state, ByteOrder()); }
BENCHMARK(BM_CompareKeysByteOrder);

void BM_CompareKeysCollated(benchmark::State& state) {
    // First use opens the collators; that is not what is measured.
    CompareStrings(kGerman, 0, "a", "b", 0, false);
    RunCompareKeys(state, Collated());
}
BENCHMARK(BM_CompareKeysCollated);

// The comparison as a plain walk over the key fields on every call: byte
// loops, and the collation found again for each string.
int WalkFields(const uint8_t* a, const uint8_t* b, uint16_t length, uint16_t language, const Table& t) {
    uint16_t o = 0;
    for (const TFieldDesc& d : t.fields) {
        if (o >= length) return 0;
        const uint16_t key_length = FieldKeyLength(d);
        if (d.FieldType == kFieldTypeString && language != 0) {
            int c = CompareBytes(a + o, b + o, 1, false);
            if (c != 0) return c;
            const uint16_t n = std::min<uint16_t>(key_length, static_cast<uint16_t>(length - o - 1));
            if (n > 0) {
                c = CompareStrings(language, 0, reinterpret_cast<const char*>(a + o + 1),
                                   reinterpret_cast<const char*>(b + o + 1), n, false);
                if (c != 0) return c;
            }
            o = static_cast<uint16_t>(o + n + 1);
        } else {
            const uint16_t n = std::min<uint16_t>(static_cast<uint16_t>(key_length + 1), static_cast<uint16_t>(length - o));
            const int c = CompareBytes(a + o, b + o, n, false);
            if (c != 0) return c;
            o = static_cast<uint16_t>(o + n);
        }
    }
    return o < length ? CompareBytes(a + o, b + o, static_cast<uint16_t>(length - o), false) : 0;
}

void BM_FieldWalkCollated(benchmark::State& state) {
    const Setup& s = Collated();
    CompareStrings(kGerman, 0, "a", "b", 0, false);
    const uint16_t length = s.keys.GetKeyLength();
    size_t i = 0;
    for (auto _ : state) {
        const KeyPair& p = s.pairs[i++ % kPairs];
        benchmark::DoNotOptimize(WalkFields(p.a.data(), p.b.data(), length, kGerman, s.table));
    }
}
BENCHMARK(BM_FieldWalkCollated);

}  // namespace
