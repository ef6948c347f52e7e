// Collation: how the engine's texts compare and change case under a table's
// language and sort identifiers, the 256-byte character orders cached per
// process, and the language and sort-order names the engine knows.
//
// Texts are single bytes in the table's code page. Language 0 ("ANSI
// Standard") is plain unsigned byte order with US-English (Windows-1252) case
// mapping and never reaches the locale services. Any other language collates
// under the Windows locale made of the two identifiers; the locale services
// behind it are ICU collators picked by the language identifier.
//
// Nothing here raises. Comparisons always answer -1, 0 or 1; a language or
// sort the locale services cannot serve falls back to the language-0 rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/critical_section.h"

namespace kelpar {

// Entry k is the byte value at place k when all 256 byte values are sorted
// in a language's collation order: entry 0 is the lowest, entry 255 the
// highest. Language 0 gives the identity.
using TCharMap = std::array<uint8_t, 256>;

inline constexpr uint16_t kLanguageAnsiStandard = 0;

// Windows sort identifiers.
inline constexpr uint16_t SORT_DEFAULT = 0;
inline constexpr uint16_t SORT_GERMAN_PHONE_BOOK = 1;

// The locale language 0 maps case under: US English, default sort.
inline constexpr uint32_t kLocaleUsEnglish = 1033;

// Windows locale identifier: the sort identifier above the language identifier.
constexpr uint32_t MakeLcid(uint16_t language_id, uint16_t sort_id) {
    return (static_cast<uint32_t>(sort_id) << 16) | language_id;
}

// Windows language identifier: the sublanguage above the primary language.
constexpr uint16_t MakeLangId(uint16_t primary, uint16_t sublanguage) {
    return static_cast<uint16_t>((sublanguage << 10) | (primary & 0xFF));
}

namespace collation_detail {
// The whole-string byte comparison of language 0.
int CompareAnsiStrings(const char* string1, const char* string2);
// Every other case of CompareStrings.
int CompareStringsGeneral(uint16_t language_id, uint16_t sort_id, const char* string1,
                          const char* string2, size_t length, bool case_insensitive);
}  // namespace collation_detail

// Compares two zero-terminated strings: -1 when string1 sorts before
// string2, 0 when equal, 1 when after. length 0 compares the whole strings;
// otherwise at most length characters of each, never past its terminator.
// Language 0: unsigned bytes, so a string sorts before every longer string
// it begins ("ab" < "abc"). Other languages: the locale's order ignoring
// non-spacing marks, punctuation significant. case_insensitive ignores case
// (language 0: both sides upper-cased first). Neither string is changed; a
// missing string compares as an empty one.
//
// The choice of the whole-string comparison of language 0 is made inline:
// it is what every search of an uncollated table does.
inline int CompareStrings(uint16_t language_id, uint16_t sort_id, const char* string1,
                          const char* string2, size_t length, bool case_insensitive) {
    if (language_id == kLanguageAnsiStandard && length == 0 && !case_insensitive)
        return collation_detail::CompareAnsiStrings(string1, string2);
    return collation_detail::CompareStringsGeneral(language_id, sort_id, string1, string2, length,
                                                   case_insensitive);
}

// Maps a zero-terminated string to upper or lower case into destination,
// which has room for the source and its terminator and may be the source.
// Every byte maps to one byte of the same code page: a letter whose other
// case has no single byte there stays as it is. Language 0 maps as US
// English under Windows-1252.
void UpperCaseLocale(uint16_t language_id, uint16_t sort_id, const char* source,
                     char* destination);
void LowerCaseLocale(uint16_t language_id, uint16_t sort_id, const char* source,
                     char* destination);

// One character against another: -1, 0 or 1. Language 0 compares the bytes;
// otherwise as CompareCharsIgnoreNonSpace under the language's locale.
int CompareChars(uint16_t language_id, uint16_t sort_id, uint8_t char1, uint8_t char2);
// Under a locale (MakeLcid): case and diacritics count.
int CompareCharsStringSort(uint32_t locale, uint8_t char1, uint8_t char2);
// Under a locale: case counts, non-spacing marks do not.
int CompareCharsIgnoreNonSpace(uint32_t locale, uint8_t char1, uint8_t char2);

// Whether tables of this locale (MakeLcid) can be opened and created: a
// known language with its default sort, or a German language with the
// phone-book sort, whose collation the locale services provide. Locale 0
// (language 0) needs no locale services and is always available.
bool IsLocaleInstalled(uint32_t locale);

// Fills destination with the character order of a language and sort,
// computed afresh (the cache below keeps them). Bytes that collate equal
// keep their byte order, so every map is a permutation of 0..255.
void BuildCharMap(uint16_t language_id, uint16_t sort_id, TCharMap& destination);

// The process-wide cache of character orders: one entry per language and
// sort identifier, built on first demand and kept until the cache is freed.
// Maps are copied out, never handed out by reference.
class TLanguageCharMapsList {
public:
    TLanguageCharMapsList();
    ~TLanguageCharMapsList();
    TLanguageCharMapsList(const TLanguageCharMapsList&) = delete;
    TLanguageCharMapsList& operator=(const TLanguageCharMapsList&) = delete;

    void GetCharMap(uint16_t language_id, uint16_t sort_id, TCharMap& destination);
    // Number of maps built so far.
    size_t Count() const;
    // Held over every fork (platform/fork_guard.h).
    void AroundFork(ForkStep step) { lock_->AroundFork(step); }

private:
    struct Entry {
        uint16_t LanguageId;
        uint16_t SortId;
        TCharMap Map;
    };
    std::vector<Entry> entries_;
    CriticalSection* lock_;
};

// Created at engine start and freed at engine stop (the library globals).
extern TLanguageCharMapsList* LanguageCharMaps;

// The character order of a language and sort, from LanguageCharMaps; built
// without caching while the engine is not started.
void GetCharMap(uint16_t language_id, uint16_t sort_id, TCharMap& destination);

// The languages the engine knows by name, "ANSI Standard" (0) first.
inline constexpr int kLanguageCount = 99;

struct LanguageListEntry {
    std::string Name;
    uint16_t LanguageId;
};

// The list of the 99 language names with their Windows language identifiers,
// in their fixed order. Names compare without regard to case.
class TLanguageList {
public:
    TLanguageList();  // filled with the 99 languages

    int Count() const { return static_cast<int>(entries_.size()); }
    const LanguageListEntry& operator[](int position) const { return entries_[position]; }
    // Position of a name, -1 when it is not in the list.
    int IndexOfName(std::string_view name) const;
    // Position of a language identifier, -1 when it is not in the list.
    int IndexOfLanguageId(uint16_t language_id) const;

private:
    std::vector<LanguageListEntry> entries_;
};

// Built at the engine core's unit initialisation and freed at its
// finalisation. The look-ups below answer the same before and after.
extern TLanguageList* LanguageList;
void CreateLanguageList();
void FreeLanguageList();

bool IsLanguageName(std::string_view name);
// The identifier of a language name; 0 when the name is unknown.
uint16_t LanguageIdOfName(std::string_view name);
// Position of a language identifier in the list; -1 when it is absent.
int LanguageListIndex(uint16_t language_id);

inline constexpr const char* kSortOrderDefault = "Default Order";
inline constexpr const char* kSortOrderGermanPhoneBook = "German Phone Book Order";

// Clears names and fills it with the sort-order names of the language at
// that list position: the five German languages have two, every other
// position (-1 included) has "Default Order" alone.
void GetSortOrderNames(int position, std::vector<std::string>& names);
bool IsSortOrderName(uint16_t language_id, std::string_view name);
// The sort identifier of one of the language's sort-order names; 0 when the
// name is not one of them.
uint16_t SortOrderIdOfName(uint16_t language_id, std::string_view name);

}  // namespace kelpar
