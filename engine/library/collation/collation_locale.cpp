#include "engine/library/collation/collation_locale.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <unicode/uchar.h>
#include <unicode/ucnv.h>

#include "platform/fork_guard.h"

namespace kelpar::collation {
namespace {

// Windows language identifier -> ICU locale and the code page of its texts,
// ordered by identifier. 0x040A is Windows' traditional Spanish sort (ch and
// ll as letters of their own); 0x0C0A is the modern one.
constexpr WindowsLocale kWindowsLocales[] = {
    {0x0401, 1256, "ar_SA"},  {0x0402, 1251, "bg_BG"},  {0x0403, 1252, "ca_ES"},
    {0x0405, 1250, "cs_CZ"},  {0x0406, 1252, "da_DK"},  {0x0407, 1252, "de_DE"},
    {0x0408, 1253, "el_GR"},  {0x0409, 1252, "en_US"},
    {0x040A, 1252, "es_ES@collation=traditional"},
    {0x040B, 1252, "fi_FI"},  {0x040C, 1252, "fr_FR"},  {0x040D, 1255, "he_IL"},
    {0x040E, 1250, "hu_HU"},  {0x040F, 1252, "is_IS"},  {0x0410, 1252, "it_IT"},
    {0x0413, 1252, "nl_NL"},  {0x0414, 1252, "nb_NO"},  {0x0415, 1250, "pl_PL"},
    {0x0416, 1252, "pt_BR"},  {0x0418, 1250, "ro_RO"},  {0x0419, 1251, "ru_RU"},
    {0x041A, 1250, "hr_HR"},  {0x041B, 1250, "sk_SK"},  {0x041C, 1250, "sq_AL"},
    {0x041D, 1252, "sv_SE"},  {0x041E, 874, "th_TH"},   {0x041F, 1254, "tr_TR"},
    {0x0421, 1252, "id_ID"},  {0x0422, 1251, "uk_UA"},  {0x0423, 1251, "be_BY"},
    {0x0424, 1250, "sl_SI"},  {0x0425, 1257, "et_EE"},  {0x0426, 1257, "lv_LV"},
    {0x0427, 1257, "lt_LT"},  {0x0429, 1256, "fa_IR"},  {0x042A, 1258, "vi_VN"},
    {0x042D, 1252, "eu_ES"},  {0x0436, 1252, "af_ZA"},  {0x0438, 1252, "fo_FO"},
    {0x0801, 1256, "ar_IQ"},  {0x0807, 1252, "de_CH"},  {0x0809, 1252, "en_GB"},
    {0x080A, 1252, "es_MX"},  {0x080C, 1252, "fr_BE"},  {0x0810, 1252, "it_CH"},
    {0x0813, 1252, "nl_BE"},  {0x0814, 1252, "nn_NO"},  {0x0816, 1252, "pt_PT"},
    {0x081A, 1250, "sr_Latn_RS"},                       {0x081D, 1252, "sv_FI"},
    {0x0C01, 1256, "ar_EG"},  {0x0C07, 1252, "de_AT"},  {0x0C09, 1252, "en_AU"},
    {0x0C0A, 1252, "es_ES"},  {0x0C0C, 1252, "fr_CA"},  {0x0C1A, 1251, "sr_Cyrl_RS"},
    {0x1001, 1256, "ar_LY"},  {0x1007, 1252, "de_LU"},  {0x1009, 1252, "en_CA"},
    {0x100A, 1252, "es_GT"},  {0x100C, 1252, "fr_CH"},  {0x1401, 1256, "ar_DZ"},
    {0x1407, 1252, "de_LI"},  {0x1409, 1252, "en_NZ"},  {0x140A, 1252, "es_CR"},
    {0x140C, 1252, "fr_LU"},  {0x1801, 1256, "ar_MA"},  {0x1809, 1252, "en_IE"},
    {0x180A, 1252, "es_PA"},  {0x1C01, 1256, "ar_TN"},  {0x1C09, 1252, "en_ZA"},
    {0x1C0A, 1252, "es_DO"},  {0x2001, 1256, "ar_OM"},  {0x2009, 1252, "en_JM"},
    {0x200A, 1252, "es_VE"},  {0x2401, 1256, "ar_YE"},  {0x2409, 1252, "en_029"},
    {0x240A, 1252, "es_CO"},  {0x2801, 1256, "ar_SY"},  {0x2809, 1252, "en_BZ"},
    {0x280A, 1252, "es_PE"},  {0x2C01, 1256, "ar_JO"},  {0x2C09, 1252, "en_TT"},
    {0x2C0A, 1252, "es_AR"},  {0x3001, 1256, "ar_LB"},  {0x300A, 1252, "es_EC"},
    {0x3401, 1256, "ar_KW"},  {0x340A, 1252, "es_CL"},  {0x3801, 1256, "ar_AE"},
    {0x380A, 1252, "es_UY"},  {0x3C01, 1256, "ar_BH"},  {0x3C0A, 1252, "es_PY"},
    {0x4001, 1256, "ar_QA"},  {0x400A, 1252, "es_BO"},  {0x440A, 1252, "es_SV"},
    {0x480A, 1252, "es_HN"},  {0x4C0A, 1252, "es_NI"},  {0x500A, 1252, "es_PR"},
};
constexpr size_t kWindowsLocaleCount = std::size(kWindowsLocales);

constexpr bool LocalesAreOrdered() {
    for (size_t i = 1; i < kWindowsLocaleCount; ++i)
        if (kWindowsLocales[i - 1].LanguageId >= kWindowsLocales[i].LanguageId) return false;
    return true;
}
static_assert(LocalesAreOrdered(), "the locale table is searched by halving");

constexpr const char* kGermanPhoneBook = "de@collation=phonebook";

constexpr uint16_t kCodePages[] = {874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};

// Undefined bytes of a code page become U+F000 + byte: private use, distinct
// from every defined character, without case and sorting among themselves.
constexpr char16_t kUndefinedBase = 0xF000;

// Fills one code page's tables from ICU's converter; false when ICU has none.
bool BuildCodePageTables(uint16_t code_page, CodePageTables& tables) {
    char name[32];
    std::snprintf(name, sizeof name, "windows-%u", static_cast<unsigned>(code_page));
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name, &status);
    if (U_FAILURE(status)) return false;
    tables.CodePage = code_page;
    for (int byte = 0; byte < 256; ++byte) {
        const char source = static_cast<char>(byte);
        UChar target[4];
        UErrorCode convert_status = U_ZERO_ERROR;
        ucnv_resetToUnicode(converter);
        const int32_t count = ucnv_toUChars(converter, target, 4, &source, 1, &convert_status);
        const bool defined = U_SUCCESS(convert_status) && count == 1 && target[0] != 0xFFFD &&
                             !U16_IS_SURROGATE(target[0]);
        tables.ToUnicode[byte] = byte == 0 ? u'\0'
                                 : defined ? static_cast<char16_t>(target[0])
                                           : static_cast<char16_t>(kUndefinedBase + byte);
    }
    ucnv_close(converter);
    tables.AsciiKept = true;
    for (int byte = 0; byte < 0x80; ++byte)
        if (tables.ToUnicode[byte] != byte) tables.AsciiKept = false;

    // Case maps stay inside the code page: the other case of a letter is
    // taken only when it is a single byte of the same code page.
    auto byte_of = [&](UChar32 c) -> int {
        for (int b = 0; b < 256; ++b)
            if (tables.ToUnicode[b] == c) return b;
        return -1;
    };
    for (int byte = 0; byte < 256; ++byte) {
        const UChar32 c = tables.ToUnicode[byte];
        const int upper = byte_of(u_toupper(c));
        const int lower = byte_of(u_tolower(c));
        tables.Upper[byte] = static_cast<uint8_t>(upper >= 0 ? upper : byte);
        tables.Lower[byte] = static_cast<uint8_t>(lower >= 0 ? lower : byte);
    }
    return true;
}

struct CodePageSet {
    std::vector<CodePageTables> tables;
};

const CodePageSet& CodePages() {
    // Built once; never freed, so that no static destructor can pull it away
    // from a late caller.
    static const CodePageSet* set = [] {
        auto* result = new CodePageSet;
        for (uint16_t code_page : kCodePages) {
            CodePageTables tables;
            if (BuildCodePageTables(code_page, tables)) result->tables.push_back(tables);
        }
        return result;
    }();
    return *set;
}

}  // namespace

const WindowsLocale* WindowsLocalesBegin() { return kWindowsLocales; }
const WindowsLocale* WindowsLocalesEnd() { return kWindowsLocales + kWindowsLocaleCount; }

const WindowsLocale* FindWindowsLocale(uint16_t language_id) {
    const WindowsLocale* end = WindowsLocalesEnd();
    const WindowsLocale* found = std::lower_bound(
        WindowsLocalesBegin(), end, language_id,
        [](const WindowsLocale& entry, uint16_t id) { return entry.LanguageId < id; });
    return found != end && found->LanguageId == language_id ? found : nullptr;
}

const CodePageTables* FindCodePageTables(uint16_t code_page) {
    for (const CodePageTables& tables : CodePages().tables)
        if (tables.CodePage == code_page) return &tables;
    return nullptr;
}

// One slot per language and sort (default, phone book), filled on first
// demand under the mutex and read without it afterwards.
struct LocaleRegistry {
    std::mutex mutex;
    std::array<std::atomic<const CollationLocale*>, kWindowsLocaleCount * 2> slots{};

    static LocaleRegistry& Instance() {
        // Never freed: comparisons may run from static destructors elsewhere.
        static LocaleRegistry* registry = new LocaleRegistry;
        return *registry;
    }

    // Held over every fork (platform/fork_guard.h); ICU's own locks are
    // not, so a child may find one held while another thread opened a locale.
    static void Prepare() { Instance().mutex.lock(); }
    static void InParent() { Instance().mutex.unlock(); }
    static void InChild() { os::RemakeInChild(Instance().mutex); }

    // Marks a slot whose locale ICU could not open, so it is not retried.
    static const CollationLocale* Unavailable() {
        static const CollationLocale* marker = new CollationLocale;
        return marker;
    }

    const CollationLocale* Create(const WindowsLocale& entry, uint16_t sort_id) {
        const CodePageTables* tables = FindCodePageTables(entry.CodePage);
        if (tables == nullptr) return Unavailable();
        // The Windows phone-book sort reads every umlaut as its vowel and e,
        // in all German languages alike (ICU's Austrian phone book differs).
        const char* name = sort_id == 1 ? kGermanPhoneBook : entry.IcuLocale;
        auto* locale = new CollationLocale;
        if (!locale->Open(name, tables)) {
            delete locale;
            return Unavailable();
        }
        return locale;
    }
};

CollationLocale::~CollationLocale() {
    for (UCollator* collator : collators_)
        if (collator != nullptr) ucol_close(collator);
}

bool CollationLocale::Open(const char* icu_locale, const CodePageTables* tables) {
    tables_ = tables;
    for (int mode = 0; mode < kCompareModes; ++mode) {
        UErrorCode status = U_ZERO_ERROR;
        UCollator* collator = ucol_open(icu_locale, &status);
        if (U_FAILURE(status)) return false;
        collators_[mode] = collator;
        // String sort: punctuation and symbols are significant, never ignored.
        ucol_setAttribute(collator, UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
        switch (static_cast<CompareMode>(mode)) {
        case CompareMode::StringSort:
            ucol_setAttribute(collator, UCOL_STRENGTH, UCOL_TERTIARY, &status);
            break;
        case CompareMode::IgnoreNonSpace:
            // Base letters first, then case; accents never.
            ucol_setAttribute(collator, UCOL_STRENGTH, UCOL_PRIMARY, &status);
            ucol_setAttribute(collator, UCOL_CASE_LEVEL, UCOL_ON, &status);
            break;
        case CompareMode::IgnoreNonSpaceCase:
            ucol_setAttribute(collator, UCOL_STRENGTH, UCOL_PRIMARY, &status);
            ucol_setAttribute(collator, UCOL_CASE_LEVEL, UCOL_OFF, &status);
            break;
        }
        if (U_FAILURE(status)) return false;

        // Ranks of the single bytes, so that character comparisons and
        // character orders need no collator call.
        std::array<uint8_t, 256> order;
        std::iota(order.begin(), order.end(), 0);
        auto less = [&](uint8_t a, uint8_t b) {
            const UChar ua = tables->ToUnicode[a];
            const UChar ub = tables->ToUnicode[b];
            return ucol_strcoll(collator, &ua, 1, &ub, 1) == UCOL_LESS;
        };
        std::stable_sort(order.begin(), order.end(), less);
        uint8_t rank = 0;
        ranks_[mode][order[0]] = 0;
        for (int i = 1; i < 256; ++i) {
            if (less(order[i - 1], order[i])) ++rank;
            ranks_[mode][order[i]] = rank;
        }
    }
    return true;
}

namespace {
[[maybe_unused]] const bool locale_fork_hooks = [] {
    os::InstallForkLockHooks(os::ForkLockRank::Locales,
                             {LocaleRegistry::Prepare, LocaleRegistry::InParent, LocaleRegistry::InChild});
    return true;
}();
}  // namespace

const CollationLocale* CollationLocale::FindUncached(uint16_t language_id, uint16_t sort_id) {
    const WindowsLocale* entry = FindWindowsLocale(language_id);
    if (entry == nullptr) return nullptr;
    if (sort_id != 0 && !(sort_id == 1 && HasPhoneBookSort(language_id))) return nullptr;
    LocaleRegistry& registry = LocaleRegistry::Instance();
    auto& slot = registry.slots[static_cast<size_t>(entry - kWindowsLocales) * 2 + sort_id];
    const CollationLocale* locale = slot.load(std::memory_order_acquire);
    if (locale == nullptr) {
        std::lock_guard<std::mutex> guard(registry.mutex);
        locale = slot.load(std::memory_order_relaxed);
        if (locale == nullptr) {
            locale = registry.Create(*entry, sort_id);
            slot.store(locale, std::memory_order_release);
        }
    }
    return locale == LocaleRegistry::Unavailable() ? nullptr : locale;
}

namespace {

// Texts up to this many characters are converted on the stack.
constexpr size_t kStackChars = 256;

int ToOrder(UCollationResult result) {
    return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

// Widens count bytes to UTF-16 through the code page's table.
void Convert(const CodePageTables& tables, const char* source, size_t count, UChar* target) {
    for (size_t i = 0; i < count; ++i) target[i] = tables.ToUnicode[static_cast<uint8_t>(source[i])];
}

#if defined(__SSE2__)
// Widening in blocks: every code page here keeps ASCII as it is, so a block
// of ASCII bytes is zero-extended at once; a block with any byte of the
// upper half goes through the table, a fixed number of lookups that the
// compiler unrolls.
template <int N>
inline void ConvertBlock(const CodePageTables& tables, const char* source, UChar* target) {
    __m128i bytes;
    if constexpr (N == 16) {
        bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
    } else if constexpr (N == 8) {
        uint64_t word;
        std::memcpy(&word, source, sizeof word);
        bytes = _mm_cvtsi64_si128(static_cast<long long>(word));
    } else {
        static_assert(N == 4);
        uint32_t word;
        std::memcpy(&word, source, sizeof word);
        bytes = _mm_cvtsi32_si128(static_cast<int>(word));
    }
    if (_mm_movemask_epi8(bytes) != 0) {
#pragma GCC unroll 16
        for (int k = 0; k < N; ++k) target[k] = tables.ToUnicode[static_cast<uint8_t>(source[k])];
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_unpacklo_epi8(bytes, zero);
    if constexpr (N == 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 8), _mm_unpackhi_epi8(bytes, zero));
    } else if constexpr (N == 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target), low);
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(target), low);
    }
}
#endif

// Converts a short string of known length into a stack buffer. Blocks never
// read outside the string: a partial last block overlaps the one before it,
// and both write the same characters there.
void ConvertShort(const CodePageTables& tables, const char* source, size_t count, UChar* target) {
#if defined(__SSE2__)
    if (tables.AsciiKept) {
        if (count >= 16) {
            size_t i = 0;
            for (; i + 16 <= count; i += 16) ConvertBlock<16>(tables, source + i, target + i);
            if (i < count) ConvertBlock<16>(tables, source + count - 16, target + count - 16);
        } else if (count >= 8) {
            ConvertBlock<8>(tables, source, target);
            ConvertBlock<8>(tables, source + count - 8, target + count - 8);
        } else if (count >= 4) {
            ConvertBlock<4>(tables, source, target);
            ConvertBlock<4>(tables, source + count - 4, target + count - 4);
        } else {
            Convert(tables, source, count, target);
        }
        return;
    }
#endif
    Convert(tables, source, count, target);
}

}  // namespace

int CollationLocale::Compare(CompareMode mode, const char* s1, const char* s2,
                             size_t length) const {
    const UCollator* collator = collators_[static_cast<int>(mode)];
    // The collator counts in 32 bits; no engine text comes near that.
    const size_t limit = length == 0 ? INT32_MAX : std::min<size_t>(length, INT32_MAX);
    const size_t n1 = strnlen(s1, limit);
    const size_t n2 = strnlen(s2, limit);
    if (n1 <= kStackChars && n2 <= kStackChars) {
        UChar u1[kStackChars];
        UChar u2[kStackChars];
        ConvertShort(*tables_, s1, n1, u1);
        ConvertShort(*tables_, s2, n2, u2);
        return ToOrder(ucol_strcoll(collator, u1, static_cast<int32_t>(n1), u2,
                                    static_cast<int32_t>(n2)));
    }
    // Long texts: per-thread buffers that only ever grow.
    thread_local std::vector<UChar> scratch1;
    thread_local std::vector<UChar> scratch2;
    if (scratch1.size() < n1) scratch1.resize(n1);
    if (scratch2.size() < n2) scratch2.resize(n2);
    Convert(*tables_, s1, n1, scratch1.data());
    Convert(*tables_, s2, n2, scratch2.data());
    return ToOrder(ucol_strcoll(collator, scratch1.data(), static_cast<int32_t>(n1),
                                scratch2.data(), static_cast<int32_t>(n2)));
}

const CollationLocale* CollationLocale::Find(uint16_t language_id, uint16_t sort_id) {
    // Searches run many comparisons under one locale: remember the last one.
    struct LastFound {
        uint32_t lcid = UINT32_MAX;
        const CollationLocale* locale = nullptr;
    };
    thread_local LastFound last;
    const uint32_t lcid = (static_cast<uint32_t>(sort_id) << 16) | language_id;
    if (last.lcid != lcid) {
        last.locale = FindUncached(language_id, sort_id);
        last.lcid = lcid;
    }
    return last.locale;
}

}  // namespace kelpar::collation
