/*
 * Tests for string and character comparison by language and sort, case mapping by code page,
 * per-language character maps and their cache, and the language and sort-order name lists.
 * Language 0 compares unsigned bytes. Served languages go through their code page to a collator.
 * Unserved languages or sorts fall back to byte order, never to a failure value. Tables of cases
 * are checked in both argument orders. A generic checker proves each comparison a strict weak
 * order over all bytes and random strings. Threads race the first use of the collators and the map
 * cache. The global LanguageCharMaps and LanguageList are created and freed inside the tests that
 * use them.
 */
#include "engine/library/collation/collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/library/collation/collation_locale.h"

namespace kelpar {
namespace {

// A language and sort under test, named for failure messages.
struct Collation {
    uint16_t LanguageId;
    uint16_t SortId;
    const char* Name;
};

// Each entry pairs a language id with a sort id. German and Austrian appear with sort 1, the phone
// book order.
const Collation kCollations[] = {
    {0x0000, 0, "ANSI Standard"},         {0x0409, 0, "English (USA)"},
    {0x0407, 0, "German"},                {0x0407, 1, "German phone book"},
    {0x0C07, 1, "Austrian phone book"},   {0x040A, 0, "Spanish traditional"},
    {0x0C0A, 0, "Spanish modern"},        {0x041D, 0, "Swedish"},
    {0x0405, 0, "Czech"},                 {0x0419, 0, "Russian"},
    {0x0408, 0, "Greek"},                 {0x041F, 0, "Turkish"},
    {0x040D, 0, "Hebrew"},                {0x041E, 0, "Thai"},
    {0x042A, 0, "Vietnamese"},            {0x0401, 0, "Arabic"},
    {0x0C0C, 0, "French (Canadian)"},
};

// Turns byte values given as ints into a string, one char per value.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

// ---------------------------------------------------------------------------
// Language 0: plain unsigned bytes, US-English case mapping.

struct ByteCase {
    const char* a;
    const char* b;
    // A length of 0 compares up to the terminators. Otherwise at most that many bytes are
    // compared, still stopping at a terminator.
    size_t length;
    bool case_insensitive;
    int expected;
};

TEST(CompareStringsAnsi, TableOfByteCases) {
    const ByteCase cases[] = {
        {"abc", "abc", 0, false, 0},
        {"ab", "abc", 0, false, -1},  // the terminator of "ab" meets 'c'
        {"abc", "ab", 0, false, 1},
        {"ab", "abc", 2, false, 0},
        {"abc", "abd", 2, false, 0},
        {"abc", "abd", 3, false, -1},
        {"", "", 0, false, 0},
        {"", "a", 0, false, -1},
        {"a", "B", 0, false, 1},         // bytes: 'a' (0x61) after 'B' (0x42)
        {"\xE9", "f", 0, false, 1},      // unsigned: 0xE9 after 'f'
        {"\x80", "\x7F", 0, false, 1},
        {"abc", "ABC", 0, true, 0},
        {"a", "B", 0, true, -1},
        {"_", "a", 0, true, 1},          // '_' (0x5F) after 'A' (0x41)
        {"\xE9t\xE9", "\xC9T\xC9", 0, true, 0},  // e acute in both cases
        {"\xFF", "\x9F", 0, true, 0},    // y diaeresis and its capital
        {"\xDF", "SS", 0, true, 1},      // sharp s has no capital byte
        {"abcx", "ABCY", 3, true, 0},
        {"abcx", "ABCY", 4, true, -1},
        {"ab", "AB", 10, true, 0},       // a length beyond both terminators
        {"ab", "abc", 10, false, -1},
    };
    // Each case is also run with its arguments swapped and must give the negated result, so the
    // table lists one direction only.
    for (const ByteCase& c : cases) {
        std::string a = c.a;
        std::string b = c.b;
        EXPECT_EQ(CompareStrings(0, 0, a.c_str(), b.c_str(), c.length, c.case_insensitive),
                  c.expected)
            << '"' << c.a << "\" vs \"" << c.b << "\" length " << c.length << " ci "
            << c.case_insensitive;
        EXPECT_EQ(CompareStrings(0, 0, b.c_str(), a.c_str(), c.length, c.case_insensitive),
                  -c.expected);
        // Comparing never changes the caller's strings.
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(b, c.b);
    }
}

// A string sorts before itself with a byte appended. A single 0xF0 at any position of strings up
// to 70 bytes must decide the order whichever side holds it.
TEST(CompareStringsAnsi, LongStringsDifferingAnywhere) {
    for (size_t n = 1; n <= 70; ++n) {
        const std::string base(n, 'k');
        EXPECT_EQ(CompareStrings(0, 0, base.c_str(), base.c_str(), 0, false), 0) << n;
        EXPECT_EQ(CompareStrings(0, 0, base.c_str(), (base + "a").c_str(), 0, false), -1) << n;
        for (size_t p = 0; p < n; ++p) {
            std::string higher = base;
            higher[p] = '\xF0';
            EXPECT_EQ(CompareStrings(0, 0, base.c_str(), higher.c_str(), 0, false), -1) << n << ' ' << p;
            EXPECT_EQ(CompareStrings(0, 0, higher.c_str(), base.c_str(), 0, false), 1) << n << ' ' << p;
        }
    }
}

TEST(CompareStringsAnsi, CaseBlindComparisonLeavesBothBuffersAlone) {
    char a[] = "abc";
    char b[] = "ABC";
    EXPECT_EQ(CompareStrings(0, 0, a, b, 0, true), 0);
    EXPECT_STREQ(a, "abc");
    EXPECT_STREQ(b, "ABC");
}

// The bytes after the terminators differ. Byte and locale comparison, case-blind or not, must
// ignore them even when the length reaches them.
TEST(CompareStringsAnsi, LengthNeverReadsPastATerminator) {
    // Equal strings are equal whatever lies behind their terminators.
    const char a[] = {'a', 'b', '\0', 'X'};
    const char b[] = {'a', 'b', '\0', 'Y'};
    EXPECT_EQ(CompareStrings(0, 0, a, b, 4, false), 0);
    EXPECT_EQ(CompareStrings(0, 0, a, b, 4, true), 0);
    EXPECT_EQ(CompareStrings(0x0409, 0, a, b, 4, false), 0);
}

// A null pointer compares as an empty string on either side.
TEST(CompareStringsAnsi, MissingStringsCompareAsEmpty) {
    EXPECT_EQ(CompareStrings(0, 0, nullptr, "", 0, false), 0);
    EXPECT_EQ(CompareStrings(0, 0, nullptr, "a", 0, false), -1);
    EXPECT_EQ(CompareStrings(0x0409, 0, "a", nullptr, 0, true), 1);
}

// ---------------------------------------------------------------------------
// Case mapping.

struct CaseCase {
    uint16_t language_id;
    int byte;
    int upper;
    int lower;
};

// Each byte is mapped as a one-byte string, and the mapping must keep the terminator in the second
// place.
TEST(CaseMapping, SingleBytesWithAndWithoutAnotherCase) {
    const CaseCase cases[] = {
        // Windows-1252, language 0 and English.
        {0x0000, 'a', 'A', 'a'},   {0x0000, 'Z', 'Z', 'z'},   {0x0000, '5', '5', '5'},
        {0x0000, 0xE9, 0xC9, 0xE9},  // e acute
        {0x0000, 0xC9, 0xC9, 0xE9},
        {0x0000, 0xFF, 0x9F, 0xFF},  // y diaeresis: its capital is 0x9F
        {0x0000, 0x9F, 0x9F, 0xFF},
        {0x0000, 0x9A, 0x8A, 0x9A},  // s caron
        {0x0000, 0x9C, 0x8C, 0x9C},  // oe
        {0x0000, 0x9E, 0x8E, 0x9E},  // z caron
        {0x0000, 0xDF, 0xDF, 0xDF},  // sharp s: no capital byte
        {0x0000, 0xB5, 0xB5, 0xB5},  // micro sign: its capital (Greek Mu) is not in 1252
        {0x0000, 0xAA, 0xAA, 0xAA},  // feminine ordinal: no case
        {0x0000, 0xF7, 0xF7, 0xF7},  // division sign
        {0x0000, 0xD7, 0xD7, 0xD7},  // multiplication sign
        {0x0409, 0xFF, 0x9F, 0xFF},  {0x0409, 0xE0, 0xC0, 0xE0},
        // Windows-1250 (Czech): r caron.
        {0x0405, 0xF8, 0xD8, 0xF8},  {0x0405, 0xD8, 0xD8, 0xF8},
        // Windows-1251 (Russian): ya, yo.
        {0x0419, 0xFF, 0xDF, 0xFF},  {0x0419, 0xB8, 0xA8, 0xB8},
        // Windows-1253 (Greek): final sigma capitalises to Sigma; iota with
        // dialytika and tonos has no single capital.
        {0x0408, 0xF2, 0xD3, 0xF2},  {0x0408, 0xC0, 0xC0, 0xC0},  {0x0408, 0xDC, 0xA2, 0xDC},
        // Windows-1254 (Turkish): dotless i and dotted capital I.
        {0x041F, 0xFD, 'I', 0xFD},   {0x041F, 0xDD, 0xDD, 'i'},   {0x041F, 0xF0, 0xD0, 0xF0},
        // A language no locale serves maps as language 0.
        {0x0C04, 0xE9, 0xC9, 0xE9},
    };
    for (const CaseCase& c : cases) {
        const char source[2] = {static_cast<char>(c.byte), '\0'};
        char upper[2];
        char lower[2];
        UpperCaseLocale(c.language_id, 0, source, upper);
        LowerCaseLocale(c.language_id, 0, source, lower);
        EXPECT_EQ(static_cast<uint8_t>(upper[0]), c.upper)
            << std::hex << "language " << c.language_id << " byte " << c.byte;
        EXPECT_EQ(static_cast<uint8_t>(lower[0]), c.lower)
            << std::hex << "language " << c.language_id << " byte " << c.byte;
        EXPECT_EQ(upper[1], '\0');
        EXPECT_EQ(lower[1], '\0');
    }
}

// Source and destination may be the same buffer. Sharp s stays as it is in both directions, so the
// text keeps its length.
TEST(CaseMapping, InPlaceWholeStringKeepsItsLength) {
    char text[] = "Stra\xDF" "e \xE9t\xE9 \xFF!";
    UpperCaseLocale(0, 0, text, text);
    EXPECT_STREQ(text, "STRA\xDF" "E \xC9T\xC9 \x9F!");
    LowerCaseLocale(0x0409, 0, text, text);
    EXPECT_STREQ(text, "stra\xDF" "e \xE9t\xE9 \xFF!");
}

// Each nonzero byte, mapped as a one-byte string under language 0, must equal the entry in the
// Upper and Lower tables of code page 1252.
TEST(CaseMapping, AnsiTablesMatchIcuWindows1252) {
    const auto* tables = collation::FindCodePageTables(1252);
    ASSERT_NE(tables, nullptr);
    for (int byte = 1; byte < 256; ++byte) {
        const char source[2] = {static_cast<char>(byte), '\0'};
        char upper[2];
        char lower[2];
        UpperCaseLocale(0, 0, source, upper);
        LowerCaseLocale(0, 0, source, lower);
        EXPECT_EQ(static_cast<uint8_t>(upper[0]), tables->Upper[byte]) << byte;
        EXPECT_EQ(static_cast<uint8_t>(lower[0]), tables->Lower[byte]) << byte;
    }
}

// 256 distinct Unicode values mean no two bytes of a code page map to the same character.
TEST(CodePages, EveryLocaleHasOneToOneTables) {
    for (auto* entry = collation::WindowsLocalesBegin(); entry != collation::WindowsLocalesEnd();
         ++entry) {
        const auto* tables = collation::FindCodePageTables(entry->CodePage);
        ASSERT_NE(tables, nullptr) << entry->CodePage;
        std::set<char16_t> seen(tables->ToUnicode.begin(), tables->ToUnicode.end());
        EXPECT_EQ(seen.size(), 256u) << entry->CodePage;
        EXPECT_EQ(tables->ToUnicode['A'], u'A');
        EXPECT_EQ(tables->Upper[0], 0);  // a terminator stays a terminator
        EXPECT_EQ(tables->Lower[0], 0);
    }
}

// ---------------------------------------------------------------------------
// Orders. A relation is a strict weak order exactly when it is the order of
// some ranking: rank each element by the number of elements strictly below
// it and check every pair against the ranks.

template <typename Compare>
void ExpectStrictWeakOrder(int count, Compare compare, const std::string& what) {
    // First builds the full table of results, each of which must be -1, 0 or 1.
    std::vector<std::vector<int8_t>> m(count, std::vector<int8_t>(count));
    for (int a = 0; a < count; ++a)
        for (int b = 0; b < count; ++b) {
            const int r = compare(a, b);
            ASSERT_TRUE(r == -1 || r == 0 || r == 1) << what << ": " << a << ", " << b << " -> " << r;
            m[a][b] = static_cast<int8_t>(r);
        }
    // below[a] counts the elements that compare less than a.
    std::vector<int> below(count, 0);
    for (int a = 0; a < count; ++a)
        for (int b = 0; b < count; ++b)
            if (m[b][a] < 0) ++below[a];
    // Every pair must compare exactly as their below counts do. Take a cycle where a < b, b < c
    // and c < a. Each element has one below it, so every pair is expected to be equal, and the
    // first pair that compares -1 fails.
    for (int a = 0; a < count; ++a)
        for (int b = 0; b < count; ++b) {
            const int expected = (below[a] > below[b]) - (below[a] < below[b]);
            ASSERT_EQ(m[a][b], expected) << what << ": " << a << " vs " << b;
        }
}

// OneByte(0) holds a lone terminator, so it reads as the empty string.
std::string OneByte(int byte) { return std::string(1, static_cast<char>(byte)); }

// All 256 one-byte strings are checked for each collation, case-sensitive and case-blind. The two
// character comparisons are checked over the same 256 values.
TEST(CollationOrder, StrictWeakOrderOverAllBytes) {
    for (const Collation& c : kCollations) {
        const uint32_t locale = MakeLcid(c.LanguageId, c.SortId);
        for (bool ci : {false, true}) {
            ExpectStrictWeakOrder(
                256,
                [&](int a, int b) {
                    return CompareStrings(c.LanguageId, c.SortId, OneByte(a).c_str(),
                                          OneByte(b).c_str(), 0, ci);
                },
                std::string(c.Name) + (ci ? " strings, case-blind" : " strings"));
        }
        ExpectStrictWeakOrder(
            256, [&](int a, int b) { return CompareChars(c.LanguageId, c.SortId, a, b); },
            std::string(c.Name) + " CompareChars");
        ExpectStrictWeakOrder(
            256, [&](int a, int b) { return CompareCharsStringSort(locale, a, b); },
            std::string(c.Name) + " CompareCharsStringSort");
    }
}

// Byte 0 is left out because as a string it would be empty rather than a character.
TEST(CollationOrder, CharacterComparisonAgreesWithOneCharacterStrings) {
    for (const Collation& c : kCollations) {
        for (int a = 1; a < 256; ++a)
            for (int b = 1; b < 256; ++b)
                ASSERT_EQ(CompareChars(c.LanguageId, c.SortId, a, b),
                          CompareStrings(c.LanguageId, c.SortId, OneByte(a).c_str(),
                                         OneByte(b).c_str(), 0, false))
                    << c.Name << ' ' << a << ' ' << b;
    }
}

// The fixed seed makes the strings repeatable. Lengths from 0 to 6 over a small alphabet give
// empty strings, duplicates and many shared prefixes.
TEST(CollationOrder, StrictWeakOrderOverRandomStrings) {
    std::mt19937 random(1105);
    // Letters of both cases with and without accents, digits, punctuation
    // and a few bytes from the upper half of every code page.
    const std::string alphabet = "aAbBcChHlLsSuUeEzZ09 -'.,\xE4\xC4\xF6\xFC\xDC\xDF\xE9\xC9\xE0\xF1\xE5\xE6\xFF\x9F";
    std::vector<std::string> strings;
    for (int i = 0; i < 160; ++i) {
        std::string s;
        // random() % 7 gives lengths 0 to 6.
        const int length = static_cast<int>(random() % 7);
        for (int k = 0; k < length; ++k) s.push_back(alphabet[random() % alphabet.size()]);
        strings.push_back(s);
    }
    for (const Collation& c : kCollations) {
        for (bool ci : {false, true}) {
            ExpectStrictWeakOrder(
                static_cast<int>(strings.size()),
                [&](int a, int b) {
                    return CompareStrings(c.LanguageId, c.SortId, strings[a].c_str(),
                                          strings[b].c_str(), 0, ci);
                },
                std::string(c.Name) + (ci ? " random strings, case-blind" : " random strings"));
        }
    }
}

// ---------------------------------------------------------------------------
// Locale comparisons.

struct LocaleCase {
    uint16_t language_id;
    uint16_t sort_id;
    std::string a;
    std::string b;
    size_t length;
    bool case_insensitive;
    int expected;
};

TEST(CompareStringsLocale, TableOfCases) {
    const LocaleCase cases[] = {
        {0x0409, 0, "a", "B", 0, false, -1},  // letters first, case second
        {0x0409, 0, "a", "A", 0, false, -1},  // lower case before upper case
        {0x0409, 0, "a", "A", 0, true, 0},
        {0x0409, 0, "resume", "r\xE9sum\xE9", 0, false, 0},  // non-spacing marks ignored
        {0x0409, 0, "Resume", "r\xE9sum\xE9", 0, false, 1},
        {0x0409, 0, "Resume", "r\xE9sum\xE9", 0, true, 0},
        {0x0409, 0, "co-op", "coop", 0, false, -1},  // punctuation counts
        {0x0409, 0, "ab", "abc", 0, false, -1},
        {0x0409, 0, "abcX", "abcY", 3, false, 0},
        {0x0409, 0, "abcX", "abcY", 4, false, -1},
        {0x0409, 0, "10", "9", 0, false, -1},
        // German: umlauts are their base letters; in the phone book they are
        // the base letter followed by e.
        {0x0407, 0, "M\xFCller", "Mueller", 0, false, 1},
        {0x0407, 1, "M\xFCller", "Mueller", 0, false, 0},
        {0x0407, 0, "M\xFCller", "Muffler", 0, false, 1},
        {0x0407, 1, "M\xFCller", "Muffler", 0, false, -1},
        {0x0C07, 1, "G\xF6the", "Goethe", 0, true, 0},
        {0x0407, 0, "\xF6", "z", 0, false, -1},
        // Swedish puts o diaeresis after z.
        {0x041D, 0, "\xF6", "z", 0, false, 1},
        // Traditional Spanish sorts ch as a letter after c.
        {0x040A, 0, "chico", "cuna", 0, false, 1},
        {0x0C0A, 0, "chico", "cuna", 0, false, -1},
        // Czech: ch after h.
        {0x0405, 0, "chata", "hrad", 0, false, 1},
        // Russian in Windows-1251: a, be; capital A with a.
        {0x0419, 0, Bytes({0xE0}), Bytes({0xE1}), 0, false, -1},
        {0x0419, 0, Bytes({0xC0}), Bytes({0xE0}), 0, true, 0},
        {0x0419, 0, Bytes({0xE5}), Bytes({0xB8}), 0, false, 0},  // ye and yo: diaeresis ignored
        // Greek in Windows-1253: alpha before beta, tonos ignored.
        {0x0408, 0, Bytes({0xE1}), Bytes({0xE2}), 0, false, -1},
        {0x0408, 0, Bytes({0xE1}), Bytes({0xDC}), 0, false, 0},
    };
    // Both orders are checked, and the caller's strings must stay unchanged.
    for (const LocaleCase& c : cases) {
        std::string a = c.a;
        std::string b = c.b;
        EXPECT_EQ(CompareStrings(c.language_id, c.sort_id, a.c_str(), b.c_str(), c.length,
                                 c.case_insensitive),
                  c.expected)
            << std::hex << c.language_id << '/' << c.sort_id << ": \"" << c.a << "\" vs \""
            << c.b << '"';
        EXPECT_EQ(CompareStrings(c.language_id, c.sort_id, b.c_str(), a.c_str(), c.length,
                                 c.case_insensitive),
                  -c.expected);
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(b, c.b);
    }
}

// The first difference is at byte 650, so a length of 600 stops before it and finds the texts
// equal. In Russian the 700-character texts differ only in case, so case-blind they are equal and
// case-sensitive lower case sorts first.
TEST(CompareStringsLocale, LongStringsBeyondTheStackBuffers) {
    std::string a(700, 'x');
    std::string b = a;
    b[650] = 'y';
    EXPECT_EQ(CompareStrings(0x0409, 0, a.c_str(), b.c_str(), 0, false), -1);
    EXPECT_EQ(CompareStrings(0x0409, 0, b.c_str(), a.c_str(), 0, false), 1);
    EXPECT_EQ(CompareStrings(0x0409, 0, a.c_str(), b.c_str(), 600, false), 0);
    std::string upper(700, 'X');
    EXPECT_EQ(CompareStrings(0x0419, 0, a.c_str(), upper.c_str(), 0, true), 0);
    EXPECT_EQ(CompareStrings(0x0419, 0, a.c_str(), upper.c_str(), 0, false), -1);
}

// Every length from 1 to 40 and every position is tried. An accented e must equal e and sort
// before f, and a single changed Cyrillic byte must decide the order.
TEST(CompareStringsLocale, EveryLengthAndPositionIsConverted) {
    // Texts are widened in blocks of several sizes; a character anywhere in
    // a text of any length must reach the collator as itself.
    for (size_t n = 1; n <= 40; ++n) {
        for (size_t p = 0; p < n; ++p) {
            std::string accented(n, 'a');
            accented[p] = '\xE9';  // e acute
            std::string plain = accented;
            plain[p] = 'e';
            std::string later = accented;
            later[p] = 'f';
            EXPECT_EQ(CompareStrings(0x0409, 0, accented.c_str(), plain.c_str(), 0, false), 0)
                << n << ' ' << p;
            EXPECT_EQ(CompareStrings(0x0409, 0, accented.c_str(), later.c_str(), 0, false), -1)
                << n << ' ' << p;
            std::string cyrillic(n, '\xE0');  // a
            cyrillic[p] = '\xE1';              // be
            const std::string all_a(n, '\xE0');
            EXPECT_EQ(CompareStrings(0x0419, 0, cyrillic.c_str(), all_a.c_str(), 0, false), 1)
                << n << ' ' << p;
            // A length of p compares only the characters before the changed one.
            if (p > 0) {  // the first p characters alone are equal
                EXPECT_EQ(CompareStrings(0x0419, 0, cyrillic.c_str(), all_a.c_str(), p, false), 0)
                    << n << ' ' << p;
            }
        }
    }
}

TEST(CompareStringsLocale, FirstUseFromManyThreadsAgrees) {
    // Eight threads race to open the Russian collators on their first use.
    std::vector<int> results(8, 99);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&results, t] {
            results[t] = CompareStrings(0x0419, 0, "\xE0\xE1", "\xC0\xE2", 0, true);
        });
    }
    for (auto& thread : threads) thread.join();
    for (int r : results) EXPECT_EQ(r, -1);
}

TEST(CompareStringsLocale, LocalesNobodyServesFallBackToByteOrder) {
    // Unknown languages and sorts a language lacks: an order, never a
    // failure value.
    const std::pair<uint16_t, uint16_t> unserved[] = {{0x0C04, 0}, {0x0409, 1}, {0x0407, 2}};
    // For each unserved pair, uppercase 'B' sorts before 'a' by byte unless case-blind. No locale
    // is reported installed, and the character map is the identity.
    for (auto [language, sort] : unserved) {
        EXPECT_EQ(CompareStrings(language, sort, "b", "a", 0, false), 1);
        EXPECT_EQ(CompareStrings(language, sort, "a", "B", 0, false), 1);
        EXPECT_EQ(CompareStrings(language, sort, "a", "B", 0, true), -1);
        EXPECT_EQ(CompareStrings(language, sort, "ab", "abc", 0, false), -1);
        EXPECT_EQ(CompareChars(language, sort, 'b', 'a'), 1);
        EXPECT_EQ(CompareCharsStringSort(MakeLcid(language, sort), 'a', 'B'), 1);
        EXPECT_EQ(CompareCharsIgnoreNonSpace(MakeLcid(language, sort), 'a', 'a'), 0);
        EXPECT_FALSE(IsLocaleInstalled(MakeLcid(language, sort)));
        TCharMap map;
        BuildCharMap(language, sort, map);
        for (int k = 0; k < 256; ++k) ASSERT_EQ(map[k], k);
    }
}

TEST(CompareChars, LanguageZeroBytesAndLocaleIgnoringMarks) {
    // Language 0 compares raw bytes, so 'a' (0x61) is above 'B' and 0xE9 is above 'e'.
    EXPECT_EQ(CompareChars(0, 0, 'a', 'B'), 1);
    EXPECT_EQ(CompareChars(0, 0, 0xE9, 'e'), 1);
    // English CompareChars ignores accents but not case. CompareCharsStringSort counts the accent,
    // and CompareCharsIgnoreNonSpace does not.
    EXPECT_EQ(CompareChars(0x0409, 0, 'a', 'B'), -1);
    EXPECT_EQ(CompareChars(0x0409, 0, 0xE9, 'e'), 0);  // accent ignored
    EXPECT_EQ(CompareChars(0x0409, 0, 'e', 'E'), -1);  // case counts
    EXPECT_EQ(CompareCharsStringSort(0x0409, 'e', 0xE9), -1);  // accent counts
    EXPECT_EQ(CompareCharsIgnoreNonSpace(0x0409, 'e', 0xE9), 0);
}

TEST(Locales, InstalledLocales) {
    // Language 0 is installed only with sort 0.
    EXPECT_TRUE(IsLocaleInstalled(0));
    EXPECT_FALSE(IsLocaleInstalled(MakeLcid(0, 1)));
    TLanguageList list;
    // Position 0 is language 0 and is skipped. The phone-book sort must be installed exactly for
    // positions 48 to 52, which the name samples show as German entries.
    for (int position = 1; position < list.Count(); ++position) {
        const uint16_t id = list[position].LanguageId;
        EXPECT_TRUE(IsLocaleInstalled(MakeLcid(id, SORT_DEFAULT))) << std::hex << id;
        EXPECT_EQ(IsLocaleInstalled(MakeLcid(id, SORT_GERMAN_PHONE_BOOK)),
                  position >= 48 && position <= 52)
            << std::hex << id;
    }
}

// The listed ids, without position 0, must equal the ids the locale table serves, with no extra on
// either side.
TEST(Locales, EveryListedLanguageHasALocaleAndNoOther) {
    TLanguageList list;
    std::set<uint16_t> listed;
    for (int i = 1; i < list.Count(); ++i) {
        listed.insert(list[i].LanguageId);
        EXPECT_NE(collation::FindWindowsLocale(list[i].LanguageId), nullptr) << list[i].Name;
    }
    std::set<uint16_t> served;
    for (auto* e = collation::WindowsLocalesBegin(); e != collation::WindowsLocalesEnd(); ++e)
        served.insert(e->LanguageId);
    EXPECT_EQ(listed, served);
}

// ---------------------------------------------------------------------------
// Character maps.

TEST(CharMaps, LanguageZeroIsTheIdentity) {
    TCharMap map;
    BuildCharMap(0, 0, map);
    for (int k = 0; k < 256; ++k) ASSERT_EQ(map[k], k);
}

// Each map must hold every byte exactly once. It must list the bytes in ascending collation order,
// with equal characters ordered by byte value. Language 0 orders by byte alone. The phone-book
// sort is checked only where it is installed.
TEST(CharMaps, EveryMapIsAPermutationInCollationOrder) {
    TLanguageList list;
    for (int position = 0; position < list.Count(); ++position) {
        for (uint16_t sort : {SORT_DEFAULT, SORT_GERMAN_PHONE_BOOK}) {
            const uint16_t id = list[position].LanguageId;
            if (sort == SORT_GERMAN_PHONE_BOOK && !IsLocaleInstalled(MakeLcid(id, sort))) continue;
            TCharMap map;
            BuildCharMap(id, sort, map);
            std::array<bool, 256> seen{};
            for (uint8_t c : map) seen[c] = true;
            ASSERT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool s) { return s; }))
                << list[position].Name;
            // Ascending by the character comparison; equal characters by byte.
            for (int k = 0; k + 1 < 256; ++k) {
                const int order = id == 0 ? (map[k] > map[k + 1]) - (map[k] < map[k + 1])
                                          : CompareCharsStringSort(MakeLcid(id, sort), map[k],
                                                                   map[k + 1]);
                ASSERT_TRUE(order < 0 || (order == 0 && map[k] < map[k + 1]))
                    << list[position].Name << " place " << k;
            }
        }
    }
}

TEST(CharMaps, EnglishOrderPutsLowerCaseFirstAndTheTerminatorLowest) {
    TCharMap map;
    BuildCharMap(0x0409, 0, map);
    // place gives the index of a byte in the map, that is, its rank in English order.
    auto place = [&map](int c) { return std::find(map.begin(), map.end(), c) - map.begin(); };
    EXPECT_EQ(map[0], 0);
    EXPECT_LT(place('a'), place('A'));
    EXPECT_LT(place('A'), place('b'));
    EXPECT_LT(place('9'), place('a'));
    EXPECT_LT(place(' '), place('0'));
}

// The cache grows only for a new language and sort pair. A cached map must equal one built
// directly.
TEST(CharMaps, CacheBuildsEachMapOnce) {
    TLanguageCharMapsList cache;
    EXPECT_EQ(cache.Count(), 0u);
    TCharMap first;
    TCharMap second;
    cache.GetCharMap(0x0407, 1, first);
    EXPECT_EQ(cache.Count(), 1u);
    cache.GetCharMap(0x0407, 1, second);
    EXPECT_EQ(cache.Count(), 1u);
    EXPECT_EQ(first, second);
    TCharMap built;
    BuildCharMap(0x0407, 1, built);
    EXPECT_EQ(first, built);
    cache.GetCharMap(0x0407, 0, second);  // another sort is another entry
    EXPECT_EQ(cache.Count(), 2u);
    cache.GetCharMap(0, 0, second);
    EXPECT_EQ(cache.Count(), 3u);
}

// Eight threads ask for the same map at once, and the cache must end with one entry that every
// thread received.
TEST(CharMaps, ConcurrentFirstRequestsBuildOnce) {
    TLanguageCharMapsList cache;
    std::vector<TCharMap> maps(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&cache, &maps, t] { cache.GetCharMap(0x0408, 0, maps[t]); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(cache.Count(), 1u);
    for (const TCharMap& map : maps) EXPECT_EQ(map, maps[0]);
}

// Without the global cache, GetCharMap builds the map directly. Once the cache is set, two
// requests add one entry and return the same map.
TEST(CharMaps, GlobalCacheWhileTheEngineRunsAndBuildsWithout) {
    ASSERT_EQ(LanguageCharMaps, nullptr);
    TCharMap without;
    GetCharMap(0x0419, 0, without);
    LanguageCharMaps = new TLanguageCharMapsList;
    TCharMap with;
    GetCharMap(0x0419, 0, with);
    GetCharMap(0x0419, 0, with);
    EXPECT_EQ(LanguageCharMaps->Count(), 1u);
    EXPECT_EQ(with, without);
    delete LanguageCharMaps;
    LanguageCharMaps = nullptr;
}

// ---------------------------------------------------------------------------
// Identifiers and names.

TEST(Identifiers, MakeLcidAndMakeLangId) {
    // MakeLangId keeps the low 8 bits of the primary language and shifts the sublanguage left by
    // 10. For example, 7 with 2 gives 0x800 + 0x07 = 0x0807, and 0x109 with 1 gives 0x400 + 0x09 =
    // 0x0409.
    EXPECT_EQ(MakeLangId(7, 2), 0x0807);
    EXPECT_EQ(MakeLangId(0x0A, 3), 0x0C0A);
    EXPECT_EQ(MakeLangId(0x109, 1), 0x0409);  // primary language: low 8 bits
    // MakeLcid puts the sort id at bit 16, so sort 1 adds 0x10000.
    EXPECT_EQ(MakeLcid(0x0407, 1), 0x10407u);
    EXPECT_EQ(MakeLcid(0x0409, 0), kLocaleUsEnglish);
}

TEST(LanguageNames, ListContents) {
    TLanguageList list;
    ASSERT_EQ(list.Count(), kLanguageCount);
    const std::pair<int, std::pair<const char*, uint16_t>> samples[] = {
        {0, {"ANSI Standard", 0x0000}},   {28, {"English (USA)", 0x0409}},
        {48, {"German (Standard)", 0x0407}}, {49, {"German (Swiss)", 0x0807}},
        {52, {"German (Liechtenstein)", 0x1407}}, {73, {"Spanish (Castilian)", 0x040A}},
        {92, {"Spanish (Puerto Rico)", 0x500A}}, {97, {"Ukranian", 0x0422}},
        {98, {"Vietnamese", 0x042A}},
    };
    for (const auto& [position, entry] : samples) {
        EXPECT_EQ(list[position].Name, entry.first);
        EXPECT_EQ(list[position].LanguageId, entry.second);
    }
    std::set<uint16_t> ids;
    for (int i = 0; i < list.Count(); ++i) ids.insert(list[i].LanguageId);
    // No two listed languages share an id.
    EXPECT_EQ(ids.size(), static_cast<size_t>(kLanguageCount));
}

// Lookups ignore case and give the same answers whether or not the global list is built. An
// unknown name gives language 0 and an unknown id gives index -1. Only the listed spelling
// matches.
TEST(LanguageNames, LookUpsWithAndWithoutTheBuiltList) {
    for (bool built : {false, true}) {
        if (built) CreateLanguageList();
        EXPECT_EQ(LanguageList != nullptr, built);
        EXPECT_EQ(LanguageIdOfName("english (usa)"), 0x0409);
        EXPECT_EQ(LanguageIdOfName("GERMAN (SWISS)"), 0x0807);
        EXPECT_EQ(LanguageIdOfName("Klingon"), 0);
        EXPECT_TRUE(IsLanguageName("ansi standard"));
        EXPECT_FALSE(IsLanguageName("Ukrainian"));
        EXPECT_TRUE(IsLanguageName("Ukranian"));
        EXPECT_EQ(LanguageListIndex(0x0422), 97);
        EXPECT_EQ(LanguageListIndex(0), 0);
        EXPECT_EQ(LanguageListIndex(0x0C04), -1);
    }
    ASSERT_NE(LanguageList, nullptr);
    EXPECT_EQ(LanguageList->Count(), kLanguageCount);
    FreeLanguageList();
    EXPECT_EQ(LanguageList, nullptr);
    // A second free finds no list and does nothing.
    FreeLanguageList();  // freeing twice is harmless
}

// GetSortOrderNames replaces the vector's contents, so the "left over" entry is gone. Positions 48
// to 52 get two names. Every other position, out-of-range ones included, gets only the default
// order.
TEST(SortOrderNames, NamesPerPosition) {
    std::vector<std::string> names = {"left over"};
    GetSortOrderNames(48, names);
    EXPECT_EQ(names, (std::vector<std::string>{"Default Order", "German Phone Book Order"}));
    GetSortOrderNames(52, names);
    EXPECT_EQ(names.size(), 2u);
    for (int position : {47, 53, 0, -1}) {
        GetSortOrderNames(position, names);
        EXPECT_EQ(names, (std::vector<std::string>{"Default Order"})) << position;
    }
}

// A name is matched, ignoring case, against the sort orders of its own language. An unmatched name
// yields SORT_DEFAULT. A language with no list position still accepts the default order name.
TEST(SortOrderNames, IdentifiersOfNames) {
    EXPECT_EQ(SortOrderIdOfName(0x0407, "german phone book order"), SORT_GERMAN_PHONE_BOOK);
    EXPECT_TRUE(IsSortOrderName(0x0407, "german phone book order"));
    EXPECT_EQ(SortOrderIdOfName(0x0409, "german phone book order"), SORT_DEFAULT);
    EXPECT_FALSE(IsSortOrderName(0x0409, "German Phone Book Order"));
    EXPECT_EQ(SortOrderIdOfName(0x0407, "Default Order"), SORT_DEFAULT);
    EXPECT_TRUE(IsSortOrderName(0x0409, "DEFAULT ORDER"));
    EXPECT_TRUE(IsSortOrderName(0x0C04, "Default Order"));  // not listed: position -1
    EXPECT_FALSE(IsSortOrderName(0x0407, "Phone Book"));
    EXPECT_EQ(SortOrderIdOfName(0x0407, "Phone Book"), SORT_DEFAULT);
}

}  // namespace
}  // namespace kelpar
