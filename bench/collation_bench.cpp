// String comparison, the heart of every index search: CompareStrings under
// language 0 against memcmp, and under a locale against a direct ICU call on
// strings converted to UTF-16 beforehand, on the same pairs of strings.
// The locale benchmarks also count heap allocations per comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ucol.h>

#include "engine/library/collation/collation.h"

// Every heap allocation of the process is counted.
#include "bench/allocation_counter.h"

namespace {

constexpr size_t kPairs = 1024;

struct Pair {
    std::string a;
    std::string b;
    std::vector<UChar> ua;
    std::vector<UChar> ub;
};

// Surname-like words in the code page of the language: sorted, so that
// neighbours share prefixes as keys in one index page do, and each word is
// paired with its neighbour or with a word from elsewhere.
std::vector<Pair> MakePairs(const char* code_page, const std::vector<std::string>& syllables) {
    std::mt19937 random(42);
    std::vector<std::string> words;
    for (size_t i = 0; i < kPairs * 2; ++i) {
        std::string w;
        const int parts = 2 + static_cast<int>(random() % 4);
        for (int p = 0; p < parts; ++p) w += syllables[random() % syllables.size()];
        words.push_back(w);
    }
    std::sort(words.begin(), words.end());
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(code_page, &status);
    auto to_utf16 = [&](const std::string& s) {
        std::vector<UChar> u(s.size() + 1);
        UErrorCode st = U_ZERO_ERROR;
        const int32_t n = ucnv_toUChars(converter, u.data(), static_cast<int32_t>(u.size()),
                                        s.data(), static_cast<int32_t>(s.size()), &st);
        u.resize(n);
        return u;
    };
    std::vector<Pair> pairs;
    for (size_t i = 0; i < kPairs; ++i) {
        Pair p;
        p.a = words[i * 2];
        p.b = (i % 2 == 0) ? words[i * 2 + 1] : words[random() % words.size()];
        p.ua = to_utf16(p.a);
        p.ub = to_utf16(p.b);
        pairs.push_back(std::move(p));
    }
    ucnv_close(converter);
    return pairs;
}

const std::vector<Pair>& WesternPairs() {
    static const std::vector<Pair> pairs = MakePairs(
        "windows-1252", {"M\xFC", "ller", "Schm", "idt", "Ba", "uer", "K\xF6", "nig", "Wa", "gner",
                         "Ho", "ff", "ma", "nn", "Sch", "\xE4", "fer", "Be", "ck", "er", "\xE9",
                         "St", "ra", "\xDF" "e"});
    return pairs;
}

const std::vector<Pair>& CyrillicPairs() {
    // Windows-1251 syllables.
    static const std::vector<Pair> pairs = MakePairs(
        "windows-1251", {"\xC8\xE2", "\xE0\xED", "\xEE\xE2", "\xCF\xE5", "\xF2\xF0", "\xEE\xE2",
                         "\xD1\xE8", "\xE4\xEE", "\xF0\xEE", "\xE2\xE0", "\xCA\xF3", "\xE7\xED",
                         "\xE5\xF6", "\xEE\xE2\xE0", "\xB8", "\xC5"});
    return pairs;
}

// The collator a direct ICU user would configure for the same comparison:
// case counts, accents do not, punctuation is significant.
UCollator* OpenCollator(const char* locale) {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = ucol_open(locale, &status);
    ucol_setAttribute(collator, UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
    ucol_setAttribute(collator, UCOL_STRENGTH, UCOL_PRIMARY, &status);
    ucol_setAttribute(collator, UCOL_CASE_LEVEL, UCOL_ON, &status);
    return collator;
}

void BM_Memcmp(benchmark::State& state) {
    const auto& pairs = WesternPairs();
    size_t i = 0;
    for (auto _ : state) {
        const Pair& p = pairs[i++ % kPairs];
        // The terminator takes part, as in the string comparison.
        const size_t n = std::min(p.a.size(), p.b.size()) + 1;
        benchmark::DoNotOptimize(std::memcmp(p.a.c_str(), p.b.c_str(), n));
    }
}
BENCHMARK(BM_Memcmp);

void BM_CompareStringsAnsi(benchmark::State& state) {
    const auto& pairs = WesternPairs();
    size_t i = 0;
    for (auto _ : state) {
        const Pair& p = pairs[i++ % kPairs];
        benchmark::DoNotOptimize(kelpar::CompareStrings(0, 0, p.a.c_str(), p.b.c_str(), 0, false));
    }
}
BENCHMARK(BM_CompareStringsAnsi);

void RunIcu(benchmark::State& state, const std::vector<Pair>& pairs, const char* locale) {
    UCollator* collator = OpenCollator(locale);
    size_t i = 0;
    for (auto _ : state) {
        const Pair& p = pairs[i++ % kPairs];
        benchmark::DoNotOptimize(ucol_strcoll(collator, p.ua.data(),
                                              static_cast<int32_t>(p.ua.size()), p.ub.data(),
                                              static_cast<int32_t>(p.ub.size())));
    }
    ucol_close(collator);
}

void RunLocale(benchmark::State& state, const std::vector<Pair>& pairs, uint16_t language_id) {
    // First use opens the collators; that is not what is measured.
    kelpar::CompareStrings(language_id, 0, "a", "b", 0, false);
    size_t i = 0;
    const long before = g_allocations.load();
    for (auto _ : state) {
        const Pair& p = pairs[i++ % kPairs];
        benchmark::DoNotOptimize(
            kelpar::CompareStrings(language_id, 0, p.a.c_str(), p.b.c_str(), 0, false));
    }
    state.counters["allocs_per_call"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}

void BM_IcuStrcollGerman(benchmark::State& state) { RunIcu(state, WesternPairs(), "de_DE"); }
BENCHMARK(BM_IcuStrcollGerman);

void BM_CompareStringsGerman(benchmark::State& state) { RunLocale(state, WesternPairs(), 0x0407); }
BENCHMARK(BM_CompareStringsGerman);

void BM_IcuStrcollRussian(benchmark::State& state) { RunIcu(state, CyrillicPairs(), "ru_RU"); }
BENCHMARK(BM_IcuStrcollRussian);

void BM_CompareStringsRussian(benchmark::State& state) { RunLocale(state, CyrillicPairs(), 0x0419); }
BENCHMARK(BM_CompareStringsRussian);

}  // namespace
