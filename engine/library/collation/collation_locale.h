// The locale services behind collation, standing in for the Windows
// national-language functions: for every Windows language identifier the
// engine knows, the ICU locale and the single-byte code page that serve it;
// per code page the byte-to-UTF-16 table and the one-byte case maps; per
// language and sort one CollationLocale holding ICU collators configured
// like the Windows comparison flags the engine uses.
//
// Everything here is built once on first demand and kept for the life of
// the process, as the platform's locale data would be, so the comparison
// path looks its objects up without locking and allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <unicode/ucol.h>

namespace kelpar::collation {

struct WindowsLocale {
    uint16_t LanguageId;
    uint16_t CodePage;
    const char* IcuLocale;
};

// The entry of a language identifier; nullptr for one the engine cannot serve.
const WindowsLocale* FindWindowsLocale(uint16_t language_id);
// Every entry, ordered by language identifier.
const WindowsLocale* WindowsLocalesBegin();
const WindowsLocale* WindowsLocalesEnd();

// A German language (primary language 7) is the only one with a second sort.
constexpr bool HasPhoneBookSort(uint16_t language_id) { return (language_id & 0x3FF) == 0x07; }

struct CodePageTables {
    uint16_t CodePage = 0;
    // UTF-16 of every byte. Bytes the code page leaves undefined get a
    // private-use code point of their own, so the table stays one to one.
    std::array<char16_t, 256> ToUnicode{};
    std::array<uint8_t, 256> Upper{};
    std::array<uint8_t, 256> Lower{};
    // Bytes below 0x80 are ASCII, as in every Windows code page.
    bool AsciiKept = false;
};

// nullptr when ICU has no converter for the code page.
const CodePageTables* FindCodePageTables(uint16_t code_page);

// The comparisons the engine asks for, by their Windows flags.
enum class CompareMode : int {
    StringSort = 0,          // SORT_STRINGSORT: case and diacritics count
    IgnoreNonSpace = 1,      // ... | NORM_IGNORENONSPACE: case counts
    IgnoreNonSpaceCase = 2,  // ... | NORM_IGNORECASE: neither counts
};
inline constexpr int kCompareModes = 3;

class CollationLocale {
public:
    // The cached object of a language and sort; nullptr when the pair is
    // not one the engine serves or ICU cannot open its collation.
    static const CollationLocale* Find(uint16_t language_id, uint16_t sort_id);

    // -1, 0 or 1 for two zero-terminated strings: whole when length is 0,
    // else at most length bytes of each.
    int Compare(CompareMode mode, const char* s1, const char* s2, size_t length) const;

    // One byte against another, from ranks computed once with the collator.
    int CompareChars(CompareMode mode, uint8_t c1, uint8_t c2) const {
        const auto& rank = ranks_[static_cast<int>(mode)];
        return (rank[c1] > rank[c2]) - (rank[c1] < rank[c2]);
    }

    ~CollationLocale();
    CollationLocale(const CollationLocale&) = delete;
    CollationLocale& operator=(const CollationLocale&) = delete;

private:
    CollationLocale() = default;
    // Opens and configures the collators and computes the ranks; false on
    // any ICU failure.
    bool Open(const char* icu_locale, const CodePageTables* tables);
    static const CollationLocale* FindUncached(uint16_t language_id, uint16_t sort_id);
    friend struct LocaleRegistry;

    const CodePageTables* tables_ = nullptr;
    std::array<UCollator*, kCompareModes> collators_{};
    std::array<std::array<uint8_t, 256>, kCompareModes> ranks_{};
};

}  // namespace kelpar::collation
