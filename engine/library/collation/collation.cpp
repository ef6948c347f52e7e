// String and character comparison and case mapping under a language and
// sort identifier.
#include "engine/library/collation/collation.h"

#include <cstring>

#include "engine/library/collation/collation_locale.h"

namespace kelpar {
namespace {

using collation::CollationLocale;
using collation::CompareMode;

// Case maps of language 0: US English under Windows-1252. Written out so
// that language 0 never reaches the locale services; the tests hold them
// against the tables built from ICU's Windows-1252.
struct AnsiCaseTables {
    uint8_t Upper[256];
    uint8_t Lower[256];
};

constexpr AnsiCaseTables MakeAnsiCaseTables() {
    AnsiCaseTables t{};
    for (int c = 0; c < 256; ++c) t.Upper[c] = t.Lower[c] = static_cast<uint8_t>(c);
    auto pair = [&t](int upper, int lower) {
        t.Upper[lower] = static_cast<uint8_t>(upper);
        t.Lower[upper] = static_cast<uint8_t>(lower);
    };
    for (int c = 'A'; c <= 'Z'; ++c) pair(c, c + 32);
    pair(0x8A, 0x9A);  // S caron
    pair(0x8C, 0x9C);  // OE
    pair(0x8E, 0x9E);  // Z caron
    pair(0x9F, 0xFF);  // Y diaeresis
    for (int c = 0xC0; c <= 0xDE; ++c)
        if (c != 0xD7) pair(c, c + 32);  // 0xD7 and 0xF7 are the multiplication and division signs
    return t;
}

constexpr AnsiCaseTables kAnsiCase = MakeAnsiCaseTables();

const uint8_t* CaseTable(uint16_t language_id, bool upper) {
    if (language_id != kLanguageAnsiStandard) {
        // Case mapping depends on the code page alone, never on the sort.
        if (const auto* entry = collation::FindWindowsLocale(language_id)) {
            if (const auto* tables = collation::FindCodePageTables(entry->CodePage))
                return upper ? tables->Upper.data() : tables->Lower.data();
        }
    }
    return upper ? kAnsiCase.Upper : kAnsiCase.Lower;
}

void MapCase(const uint8_t* table, const char* source, char* destination) {
    if (source == nullptr || destination == nullptr) return;
    size_t i = 0;
    for (; source[i] != '\0'; ++i)
        destination[i] = static_cast<char>(table[static_cast<uint8_t>(source[i])]);
    destination[i] = '\0';
}

int Sign(int value) { return (value > 0) - (value < 0); }

// Language 0: unsigned bytes up to and including the first terminator, so
// the shorter of two strings that begin alike sorts first.
int CompareBytesOrder(const char* s1, const char* s2, size_t length) {
    return Sign(length == 0 ? std::strcmp(s1, s2) : std::strncmp(s1, s2, length));
}

// Language 0 without regard to case: the byte order of the upper-cased
// strings, mapped on the fly so the caller's strings stay as they are.
int CompareUpperBytesOrder(const char* s1, const char* s2, size_t length) {
    const auto* a = reinterpret_cast<const uint8_t*>(s1);
    const auto* b = reinterpret_cast<const uint8_t*>(s2);
    for (size_t i = 0; length == 0 || i < length; ++i) {
        const uint8_t ca = kAnsiCase.Upper[a[i]];
        const uint8_t cb = kAnsiCase.Upper[b[i]];
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) break;
    }
    return 0;
}

int CompareByteValues(uint8_t c1, uint8_t c2) { return (c1 > c2) - (c1 < c2); }

const CollationLocale* LocaleOf(uint32_t locale) {
    const auto language_id = static_cast<uint16_t>(locale & 0xFFFF);
    if (language_id == kLanguageAnsiStandard) return nullptr;
    return CollationLocale::Find(language_id, static_cast<uint16_t>(locale >> 16));
}

}  // namespace

namespace collation_detail {

int CompareAnsiStrings(const char* string1, const char* string2) {
    if (string1 == nullptr) string1 = "";
    if (string2 == nullptr) string2 = "";
    // Most strings differ within their first bytes, where a plain loop beats
    // the library's vector comparison; a longer common run goes on there.
    constexpr size_t kLoopBytes = 32;
    const auto* a = reinterpret_cast<const uint8_t*>(string1);
    const auto* b = reinterpret_cast<const uint8_t*>(string2);
    for (size_t i = 0; i < kLoopBytes; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        if (a[i] == 0) return 0;
    }
    return Sign(std::strcmp(string1 + kLoopBytes, string2 + kLoopBytes));
}

int CompareStringsGeneral(uint16_t language_id, uint16_t sort_id, const char* string1,
                          const char* string2, size_t length, bool case_insensitive) {
    if (string1 == nullptr) string1 = "";
    if (string2 == nullptr) string2 = "";
    if (language_id != kLanguageAnsiStandard) {
        if (const CollationLocale* locale = CollationLocale::Find(language_id, sort_id)) {
            return locale->Compare(
                case_insensitive ? CompareMode::IgnoreNonSpaceCase : CompareMode::IgnoreNonSpace,
                string1, string2, length);
        }
        // No locale serves this language: byte order still gives every
        // caller a consistent order instead of a failure value.
    }
    return case_insensitive ? CompareUpperBytesOrder(string1, string2, length)
                            : CompareBytesOrder(string1, string2, length);
}

}  // namespace collation_detail

void UpperCaseLocale(uint16_t language_id, uint16_t /*sort_id*/, const char* source,
                     char* destination) {
    MapCase(CaseTable(language_id, true), source, destination);
}

void LowerCaseLocale(uint16_t language_id, uint16_t /*sort_id*/, const char* source,
                     char* destination) {
    MapCase(CaseTable(language_id, false), source, destination);
}

int CompareChars(uint16_t language_id, uint16_t sort_id, uint8_t char1, uint8_t char2) {
    if (language_id == kLanguageAnsiStandard) return CompareByteValues(char1, char2);
    return CompareCharsIgnoreNonSpace(MakeLcid(language_id, sort_id), char1, char2);
}

int CompareCharsStringSort(uint32_t locale, uint8_t char1, uint8_t char2) {
    const CollationLocale* collation = LocaleOf(locale);
    return collation != nullptr ? collation->CompareChars(CompareMode::StringSort, char1, char2)
                                : CompareByteValues(char1, char2);
}

int CompareCharsIgnoreNonSpace(uint32_t locale, uint8_t char1, uint8_t char2) {
    const CollationLocale* collation = LocaleOf(locale);
    return collation != nullptr
               ? collation->CompareChars(CompareMode::IgnoreNonSpace, char1, char2)
               : CompareByteValues(char1, char2);
}

bool IsLocaleInstalled(uint32_t locale) {
    if (locale == MakeLcid(kLanguageAnsiStandard, SORT_DEFAULT)) return true;
    return LocaleOf(locale) != nullptr;
}

}  // namespace kelpar
