/*
 * Checks that a field's key bytes, compared as unsigned bytes, sort in the same order as the
 * field's values. Field builds a descriptor whose stored size and scale are derived from its type
 * and declared size. Key and UpperKey zero a key area of FieldKeyLength + 1 bytes, set the leading
 * flag byte to 1 and call BuildFieldKey on a 256-byte value buffer. ExpectKeysFollowValues
 * compares every pair of keys with CompareBytes against the pair's own ordering, ascending and
 * descending, while fixed byte vectors pin exact images. The last test covers the byte helpers
 * used alongside the keys.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/library/values/bcd.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"

namespace kelpar {
namespace {

using Bytes = std::vector<uint8_t>;

// StoredSize and StoredScale are set only by the two setter calls, so a later change to Size or
// Scale needs them run again.
TFieldDesc Field(uint8_t type, uint8_t size = 0) {
    TFieldDesc d;
    d.FieldType = type;
    d.Size = size;
    FieldDescSetStoredSize(d);
    FieldDescSetStoredScale(d);
    return d;
}

// The key area of one field: flag byte 1 and the image, built from a value
// buffer the way the key builder is called (zeroed key, value present).
Bytes Key(const TFieldDesc& d, const uint8_t* value, bool descending = false, uint16_t language = 0) {
    // The extra byte is the flag in front of the image.
    Bytes key(FieldKeyLength(d) + 1u, 0);
    key[0] = 1;
    // The fourth argument false keeps letter case; UpperKey passes true. The last argument is 0 in
    // every call here.
    BuildFieldKey(d, value, key.data(), false, descending, language, 0);
    return key;
}

template <typename T>
Bytes LE(T value) {
    // Every value buffer is 256 zeroed bytes with the value little-endian at its start.
    Bytes b(256, 0);
    StoreLE<T>(b.data(), value);
    return b;
}

Bytes DoubleValue(double value) {
    Bytes b(256, 0);
    StoreDouble(b.data(), value);
    return b;
}

Bytes BcdValue(Currency c, uint8_t scale = 4) {
    Bytes b(256, 0);
    TBcd bcd;
    CurrencyToBCD(scale, bcd, c);
    StoreBcd(b.data(), bcd);
    return b;
}

Bytes StringValue(const std::string& s) {
    // The zero fill supplies the terminator after the text.
    Bytes b(256, 0);
    std::memcpy(b.data(), s.data(), s.size());
    return b;
}

int Sign(int v) { return (v > 0) - (v < 0); }

template <typename T>
int Compare(const T& a, const T& b) {
    // Uses only operator<, so values neither below the other count as equal: -0.0 and 0.0 compare
    // 0, and their keys must then match.
    return a < b ? -1 : (b < a ? 1 : 0);
}

// For every pair of values: the sign of comparing the values equals the sign
// of comparing their key areas as unsigned bytes, reversed for descending.
template <typename T, typename Store>
void ExpectKeysFollowValues(uint8_t type, uint8_t size, const std::vector<T>& values, Store store) {
    const TFieldDesc d = Field(type, size);
    // The comparison covers the flag byte and the image together.
    const uint16_t length = FieldKeyLength(d) + 1;
    for (bool descending : {false, true}) {
        std::vector<Bytes> keys;
        for (const T& v : values) keys.push_back(Key(d, store(v).data(), descending));
        for (size_t i = 0; i < values.size(); ++i) {
            for (size_t j = 0; j < values.size(); ++j) {
                // Descending flips the expected sign, and CompareBytes runs without its reversing
                // flag, so the keys themselves must carry the reversal.
                const int expected = descending ? -Compare(values[i], values[j]) : Compare(values[i], values[j]);
                // ASSERT ends the test at the first mismatching pair.
                ASSERT_EQ(Sign(CompareBytes(keys[i].data(), keys[j].data(), length, false)), expected)
                    << "type " << int(type) << " descending " << descending << " pair " << i << "," << j;
            }
        }
    }
}

template <typename T>
std::vector<T> WithRandom(std::vector<T> values, int count) {
    // Fixed seed, so the random values repeat on every run; static_cast keeps the low bits of each
    // 64-bit draw.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < count; ++i) values.push_back(static_cast<T>(rng()));
    return values;
}

std::vector<double> Doubles() {
    std::vector<double> v = {-std::numeric_limits<double>::infinity(), -DBL_MAX, -1e300, -2.5, -1.0, -DBL_MIN,
                             -std::numeric_limits<double>::denorm_min(), -0.0, 0.0,
                             std::numeric_limits<double>::denorm_min(), DBL_MIN, 1.0, 3.0, 1e300, DBL_MAX,
                             std::numeric_limits<double>::infinity()};
    std::mt19937_64 rng(777);
    // Random bit patterns spread the values over all exponents; NaN is skipped because operator<
    // gives it no place in an order.
    while (v.size() < 80) {
        const uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isnan(d)) v.push_back(d);
    }
    return v;
}

TEST(FieldSizes, StoredSizesAndKeyLengths) {
    // A string stores one byte more than declared for its terminator; BCD stores 34 bytes but keys
    // only 8, its currency image.
    EXPECT_EQ(Field(kFieldTypeString, 10).StoredSize, 11);
    EXPECT_EQ(FieldKeyLength(Field(kFieldTypeString, 10)), 11);
    EXPECT_EQ(Field(kFieldTypeBCD).StoredSize, 34);
    EXPECT_EQ(FieldKeyLength(Field(kFieldTypeBCD)), 8);
    EXPECT_EQ(Field(kFieldTypeBoolean).StoredSize, 2);
    struct Case {
        uint8_t type;
        uint8_t size;
        uint8_t stored;
    };
    const Case cases[] = {
        {kFieldTypeNone, 7, 7},      {kFieldTypeString, 250, 251}, {kFieldTypeDate, 0, 4},
        {kFieldTypeBlob, 0, 8},      {kFieldTypeSmallInt, 0, 2},   {kFieldTypeInteger, 0, 4},
        {kFieldTypeFloat, 0, 8},     {kFieldTypeBytes, 17, 17},    {kFieldTypeTime, 0, 4},
        {kFieldTypeTimeStamp, 0, 8}, {kFieldTypeWord, 0, 2},       {kFieldTypeLongWord, 0, 4},
        {kFieldTypeExtended, 0, 10}, {kFieldTypeVarBytes, 9, 9},   {kFieldTypeLargeInt, 0, 8},
        {16, 5, 5},
    };
    // For each listed type the key is as long as the stored value; kFieldTypeNone and type 16 keep
    // the declared size.
    for (const Case& c : cases) {
        const TFieldDesc d = Field(c.type, c.size);
        EXPECT_EQ(d.StoredSize, c.stored) << int(c.type);
        EXPECT_EQ(FieldKeyLength(d), c.stored) << int(c.type);
    }
    TFieldDesc bcd = Field(kFieldTypeBCD);
    // Scale must be set before FieldDescSetStoredScale, which then gives the same 3.
    bcd.Scale = 3;
    FieldDescSetStoredScale(bcd);
    EXPECT_EQ(bcd.StoredScale, 3);
}

TEST(KeyEncodings, ByteVectors) {
    Bytes out(10);
    // Integer images are big-endian with the sign bit flipped: -1 (FFFFFFFF) becomes 7F FF FF FF
    // and 1 becomes 80 00 00 01, so negatives sort first.
    EncodeIntegerKey(-1, out.data());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x7F, 0xFF, 0xFF, 0xFF}));
    EncodeIntegerKey(1, out.data());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x80, 0x00, 0x00, 0x01}));
    // Doubles set the sign bit of positives and invert all bits of negatives: 1.0 is
    // 3FF0000000000000 and becomes BF F0..., while -1.0 is BFF0000000000000 and becomes 40 0F
    // FF....
    EncodeFloatKey(out.data(), 1.0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
    EncodeFloatKey(out.data(), -1.0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Flipping the sign bit turns -32768 into 00 00, the lowest image, and INT64_MAX into all FF.
    EncodeSmallIntKey(-32768, out.data());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 2), (Bytes{0x00, 0x00}));
    EncodeInt64Key(out.data(), INT64_MAX);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EncodeCurrencyKey(out.data(), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}));
    // Long words are unsigned, so only the byte order changes.
    EncodeLongWordKey(0x01020304, out.data());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{1, 2, 3, 4}));

    // Word and boolean images are plain big-endian.
    for (uint8_t type : {kFieldTypeWord, kFieldTypeBoolean}) {
        const TFieldDesc d = Field(type);
        EXPECT_EQ(Key(d, LE<uint16_t>(0).data()), (Bytes{1, 0x00, 0x00}));
        EXPECT_EQ(Key(d, LE<uint16_t>(1).data()), (Bytes{1, 0x00, 0x01}));
        EXPECT_EQ(Key(d, LE<uint16_t>(65535).data()), (Bytes{1, 0xFF, 0xFF}));
    }
    // A BCD key is its currency value, 12.34 -> 123400.
    EXPECT_EQ(Key(Field(kFieldTypeBCD), BcdValue(123400, 2).data()),
              (Bytes{1, 0x80, 0, 0, 0, 0, 0x01, 0xE2, 0x08}));
}

TEST(KeyEncodings, SmallRangesSortInValueOrder) {
    for (uint8_t type : {kFieldTypeDate, kFieldTypeInteger, kFieldTypeTime}) {
        const TFieldDesc d = Field(type);
        const Bytes a = Key(d, LE<int32_t>(-5).data()), b = Key(d, LE<int32_t>(0).data()),
                    c = Key(d, LE<int32_t>(5).data());
        EXPECT_LT(a, b);
        EXPECT_LT(b, c);
    }
    const TFieldDesc small = Field(kFieldTypeSmallInt);
    EXPECT_LT(Key(small, LE<int16_t>(-5).data()), Key(small, LE<int16_t>(0).data()));
    EXPECT_LT(Key(small, LE<int16_t>(0).data()), Key(small, LE<int16_t>(5).data()));

    const TFieldDesc f = Field(kFieldTypeFloat);
    EXPECT_LT(Key(f, DoubleValue(-2.5).data()), Key(f, DoubleValue(-0.0).data()));
    // -0.0 and 0.0 yield the same key.
    EXPECT_EQ(Key(f, DoubleValue(-0.0).data()), Key(f, DoubleValue(0.0).data()));
    EXPECT_LT(Key(f, DoubleValue(0.0).data()), Key(f, DoubleValue(3.0).data()));
}

TEST(KeyEncodings, BcdBeyondTheFourthDecimal) {
    const TFieldDesc d = Field(kFieldTypeBCD);
    // 1.23456 and 1.23464 both become the currency 1.2346.
    Bytes a(256, 0), b(256, 0);
    const uint8_t digitsA[] = {0x00, 0x12, 0x34, 0x56};  // precision 7, places 5: 0123456
    const uint8_t digitsB[] = {0x00, 0x12, 0x34, 0x64};
    // Byte 0 is the precision, byte 1 the places and from byte 2 come the digits, two per byte, so
    // both values carry five decimals.
    a[0] = b[0] = 8;
    a[1] = b[1] = 5;
    std::memcpy(a.data() + 2, digitsA, 4);
    std::memcpy(b.data() + 2, digitsB, 4);
    EXPECT_EQ(BCDToCurrency(LoadBcd(a.data())), 12346);
    EXPECT_EQ(Key(d, a.data()), Key(d, b.data()));
    EXPECT_EQ(Key(d, a.data()), Key(d, BcdValue(12346).data()));
}

TEST(KeyEncodings, BcdBeyondTheCurrencyRangeIsClamped) {
    const TFieldDesc d = Field(kFieldTypeBCD);
    TBcd big;
    std::memset(&big, 0, sizeof big);
    // Thirty-two nines with no places exceed INT64_MAX, so the key clamps to the INT64_MAX image,
    // and with the sign bit set to the INT64_MIN image.
    big.Precision = 32;
    std::memset(big.Fraction, 0x99, 16);  // 32 nines, no places
    Bytes value(256, 0);
    StoreBcd(value.data(), big);
    const Bytes top = Key(d, value.data());
    EXPECT_EQ(top, Key(d, BcdValue(INT64_MAX).data()));
    EXPECT_GT(top, Key(d, BcdValue(0).data()));  // never wraps to a negative image
    big.SignSpecialPlaces = kBcdSignBit;
    StoreBcd(value.data(), big);
    EXPECT_EQ(Key(d, value.data()), Key(d, BcdValue(INT64_MIN).data()));

    // Ascending values, some beyond the range or with more decimals: the
    // keys never go backwards.
    const std::vector<std::pair<const char*, uint8_t>> ascending = {
        {"99999999999999999999999999999999", kBcdSignBit | 0}, {"92233720368547758090", kBcdSignBit | 5},
        {"92233720368547758080", kBcdSignBit | 5},            {"125", kBcdSignBit | 2},
        {"0", kBcdSignBit | 0},                               {"00000000000000000001", 20},
        {"000049", 6},                                        {"000051", 6},
        {"92233720368547758070", 5},                          {"92233720368547758075", 5},
        {"99999999999999999999999999999999", 0},
    };
    // Equal neighbours are allowed because rounding and clamping merge values: 0.000049 rounds to
    // 0 and 0.000051 to 0.0001; 1e-20 and negative zero both give 0; 922337203685477.58070 is
    // exactly INT64_MAX, and 922337203685477.58075 rounds past it and clamps to the same key.
    Bytes previous;
    for (const auto& [digits, signPlaces] : ascending) {
        TBcd b;
        std::memset(&b, 0, sizeof b);
        // Precision is the digit count; the low bits of SignSpecialPlaces hold the places and
        // kBcdSignBit the sign.
        b.Precision = static_cast<uint8_t>(std::strlen(digits));
        b.SignSpecialPlaces = signPlaces;
        for (size_t i = 0; digits[i] != 0; ++i) {
            const int digit = digits[i] - '0';
            // The first digit of each pair goes in the high nibble.
            b.Fraction[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? digit << 4 : digit);
        }
        StoreBcd(value.data(), b);
        const Bytes key = Key(d, value.data());
        if (!previous.empty()) {
            EXPECT_LE(previous, key) << digits;
        }
        previous = key;
    }
}

TEST(KeyEncodings, DescendingInvertsUnderLanguageZeroOnly) {
    const TFieldDesc integer = Field(kFieldTypeInteger);
    // Under language 0 the descending key inverts the flag and the image: 1 encodes to 80 00 00
    // 01, inverted 7F FF FF FE, and flag 01 becomes FE. Another language leaves the ascending key.
    EXPECT_EQ(Key(integer, LE<int32_t>(1).data(), true), (Bytes{0xFE, 0x7F, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(Key(integer, LE<int32_t>(1).data(), true, 0x0409), Key(integer, LE<int32_t>(1).data()));

    // A string declared 3: the flag and the first three of its four value bytes.
    const TFieldDesc text = Field(kFieldTypeString, 3);
    EXPECT_EQ(Key(text, StringValue("ab").data()), (Bytes{1, 'a', 'b', 0, 0}));
    EXPECT_EQ(Key(text, StringValue("ab").data(), true),
              (Bytes{0xFE, static_cast<uint8_t>(~'a'), static_cast<uint8_t>(~'b'), 0xFF, 0}));
    EXPECT_EQ(Key(text, StringValue("ab").data(), true, 0x0409), Key(text, StringValue("ab").data()));
}

Bytes UpperKey(const TFieldDesc& d, const std::string& s, bool descending, uint16_t language) {
    // Same as Key but with the case-insensitive argument set and the descending flag and language
    // taken as given.
    Bytes key(FieldKeyLength(d) + 1u, 0);
    key[0] = 1;
    BuildFieldKey(d, StringValue(s).data(), key.data(), true, descending, language, 0);
    return key;
}

TEST(KeyEncodings, CaseInsensitiveStringsAreUpperCased) {
    const TFieldDesc text = Field(kFieldTypeString, 5);
    // Language 0 maps case as US English under Windows-1252.
    EXPECT_EQ(UpperKey(text, "abc", false, 0), (Bytes{1, 'A', 'B', 'C', 0, 0, 0}));
    // The literal is split so the b is not read as a further hex digit of the \xE4 escape.
    EXPECT_EQ(UpperKey(text, "\xE4" "b\xFF", false, 0), (Bytes{1, 0xC4, 'B', 0x9F, 0, 0, 0}));
    EXPECT_EQ(UpperKey(text, "aBc", true, 0), UpperKey(text, "ABC", true, 0));
    // Descending upper-cases first, then inverts the flag and the five declared bytes: ~'A' is
    // 0xBE; the sixth byte stays 0.
    EXPECT_EQ(UpperKey(text, "abc", true, 0), (Bytes{0xFE, 0xBE, 0xBD, 0xBC, 0xFF, 0xFF, 0}));
    // The value itself is not changed.
    const Bytes value = StringValue("abc");
    Bytes key(7, 0);
    // A named value buffer is kept so the next check can see it still holds lower case after the
    // key is built.
    BuildFieldKey(text, value.data(), key.data(), true, false, 0, 0);
    EXPECT_EQ(value[0], 'a');
    // Another language upper-cases under its locale and leaves descending
    // order to the key comparison.
    EXPECT_EQ(UpperKey(text, "abc", true, 0x0409), (Bytes{1, 'A', 'B', 'C', 0, 0, 0}));

    // Ascending and descending, the keys follow the upper-cased values.
    const std::vector<std::string> values = {"", "a", "A", "ab", "aB", "AB", "abc", "b", "Z", "z", "zz", "[", "_"};
    // Upper-cases ASCII letters only, which covers these values.
    auto upper = [](std::string v) {
        for (char& c : v) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return v;
    };
    for (bool descending : {false, true}) {
        for (const std::string& a : values) {
            for (const std::string& b : values) {
                const int expected = descending ? -Compare(upper(a), upper(b)) : Compare(upper(a), upper(b));
                const Bytes ka = UpperKey(text, a, descending, 0), kb = UpperKey(text, b, descending, 0);
                EXPECT_EQ(Sign(CompareBytes(ka.data(), kb.data(), static_cast<uint16_t>(ka.size()), false)), expected)
                    << a << " " << b;
            }
        }
    }
}

TEST(KeyEncodings, StringsReadNoFurtherThanTheirStoredSize) {
    // A damaged value without a terminator ends at its last stored byte.
    const TFieldDesc text = Field(kFieldTypeString, 3);
    Bytes value(256, 'x');
    // Only the three declared bytes come from the value; the last key byte is zero though the
    // buffer holds 'x' there.
    EXPECT_EQ(Key(text, value.data()), (Bytes{1, 'x', 'x', 'x', 0}));
}

TEST(KeyOrder, EveryTypeAscendingAndDescending) {
    // Edge values plus 40 random ones; Date and Time are checked with the same signed 32-bit
    // values as Integer.
    const std::vector<int32_t> ints = WithRandom<int32_t>({INT32_MIN, INT32_MIN + 1, -5, -1, 0, 1, 5, INT32_MAX}, 40);
    for (uint8_t type : {kFieldTypeDate, kFieldTypeInteger, kFieldTypeTime})
        ExpectKeysFollowValues(type, 0, ints, [](int32_t v) { return LE<int32_t>(v); });

    ExpectKeysFollowValues(kFieldTypeSmallInt, 0, WithRandom<int16_t>({INT16_MIN, -1, 0, 1, INT16_MAX}, 40),
                           [](int16_t v) { return LE<int16_t>(v); });
    ExpectKeysFollowValues(kFieldTypeWord, 0, WithRandom<uint16_t>({0, 1, 255, 256, 65535}, 40),
                           [](uint16_t v) { return LE<uint16_t>(v); });
    ExpectKeysFollowValues(kFieldTypeBoolean, 0, std::vector<uint16_t>{0, 1},
                           [](uint16_t v) { return LE<uint16_t>(v); });
    ExpectKeysFollowValues(kFieldTypeLongWord, 0,
                           WithRandom<uint32_t>({0, 1, 255, 256, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF}, 40),
                           [](uint32_t v) { return LE<uint32_t>(v); });
    ExpectKeysFollowValues(kFieldTypeLargeInt, 0, WithRandom<int64_t>({INT64_MIN, -1, 0, 1, INT64_MAX}, 40),
                           [](int64_t v) { return LE<int64_t>(v); });

    const std::vector<double> doubles = Doubles();
    for (uint8_t type : {kFieldTypeFloat, kFieldTypeTimeStamp})
        ExpectKeysFollowValues(type, 0, doubles, DoubleValue);

    // Both ends of the currency range plus random values, all stored at scale 4.
    std::vector<Currency> currencies =
        WithRandom<Currency>({INT64_MIN, INT64_MIN + 1, -10000, -1, 0, 1, 10000, INT64_MAX - 1, INT64_MAX}, 40);
    ExpectKeysFollowValues(kFieldTypeBCD, 0, currencies, [](Currency c) { return BcdValue(c); });
    // Values of fewer places compare by their currency too.
    ExpectKeysFollowValues(kFieldTypeBCD, 0, std::vector<Currency>{-123400, -100, 0, 100, 200, 123400},
                           [](Currency c) { return BcdValue(c, 2); });

    // std::string compares through char_traits<char>, which orders as unsigned char, so "\x80" to
    // "\xFF" sort above "\x7F" as the key bytes must; the ten-character strings fill the whole
    // declared size.
    const std::vector<std::string> strings = {"", "\x01", "A", "AB", "ABC", "a", "ab", "abc", "abcdefghij",
                                              "b", "zzzzzzzzzz", "\x7F", "\x80", "\xE4", "\xFF", "\xFF\xFF"};
    ExpectKeysFollowValues(kFieldTypeString, 10, strings, StringValue);

    // Six-byte raw values, ordered by the vector's lexicographic comparison of unsigned bytes.
    std::vector<Bytes> raws = {Bytes(6, 0), Bytes{0, 0, 0, 0, 0, 1}, Bytes{1, 0, 0, 0, 0, 0}, Bytes(6, 0x7F),
                               Bytes(6, 0x80), Bytes(6, 0xFF)};
    std::mt19937 rng(99);
    for (int i = 0; i < 30; ++i) {
        Bytes b(6);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        raws.push_back(b);
    }
    for (uint8_t type : {kFieldTypeBytes, kFieldTypeVarBytes}) {
        ExpectKeysFollowValues(type, 6, raws, [](const Bytes& v) {
            Bytes b(256, 0);
            std::memcpy(b.data(), v.data(), v.size());
            return b;
        });
    }
}

TEST(KeyOrder, TenByteFloats) {
    // Each value is copied as its first 10 bytes, which holds all of it only in the x87 80-bit
    // layout.
    static_assert(sizeof(long double) >= 10 && LDBL_MANT_DIG == 64, "x87 extended long double expected");
    std::vector<long double> values = {-std::numeric_limits<long double>::infinity(), -LDBL_MAX, -1.0L, -LDBL_MIN,
                                       -std::numeric_limits<long double>::denorm_min(), -0.0L, 0.0L,
                                       std::numeric_limits<long double>::denorm_min(), LDBL_MIN, 0.5L, 1.0L,
                                       1.5L, 3.0L, LDBL_MAX, std::numeric_limits<long double>::infinity()};
    std::mt19937_64 rng(5);
    // Random 64-bit integers divided by 7 give non-integral values over a wide range.
    for (int i = 0; i < 40; ++i) values.push_back(static_cast<long double>(static_cast<int64_t>(rng())) / 7.0L);
    ExpectKeysFollowValues(kFieldTypeExtended, 0, values, [](long double v) {
        Bytes b(256, 0);
        std::memcpy(b.data(), &v, 10);
        return b;
    });
}

TEST(KeyBytes, Helpers) {
    const Bytes a(300, 7), b(300, 7);
    // A length of 0 compares nothing and gives 0.
    EXPECT_EQ(CompareBytes(a.data(), b.data(), 0, false), 0);
    // A null side compares above a present one; both null with the reversing flag gives 1.
    EXPECT_EQ(CompareBytes(nullptr, b.data(), 5, false), 1);
    EXPECT_EQ(CompareBytes(nullptr, nullptr, 5, true), 1);
    EXPECT_EQ(CompareBytes(a.data(), nullptr, 5, false), -1);
    const Bytes lo{1, 2, 3}, hi{1, 2, 4};
    EXPECT_EQ(CompareBytes(lo.data(), hi.data(), 3, false), -1);
    // The last argument reverses the result.
    EXPECT_EQ(CompareBytes(lo.data(), hi.data(), 3, true), 1);
    // Only the first length bytes count, so 1 2 4 and 1 2 3 tie over two bytes.
    EXPECT_EQ(CompareBytes(hi.data(), lo.data(), 2, false), 0);
    const Bytes top{0xFF}, bottom{0x01};
    EXPECT_EQ(CompareBytes(top.data(), bottom.data(), 1, false), 1);  // unsigned

    // The common prefix count stops at 254 even for 300 equal bytes.
    EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), 300), 254);
    EXPECT_EQ(CommonPrefixLength(lo.data(), hi.data(), 3), 2);
    EXPECT_EQ(CommonPrefixLength(lo.data(), hi.data(), 1), 1);
    const Bytes zeros(300, 0);
    // Counts zero bytes backwards from the given pointer, here the last byte, up to the length and
    // at most 254.
    EXPECT_EQ(TrailingZeroCount(zeros.data() + 299, 300), 254);
    const Bytes tail{5, 0, 0};
    EXPECT_EQ(TrailingZeroCount(tail.data() + 2, 3), 2);
    EXPECT_EQ(TrailingZeroCount(tail.data() + 2, 1), 1);

    Bytes buf{0x00, 0xF0, 0x55};
    // Inverts only the first count bytes; 0x55 stays.
    InvertBytes(buf.data(), 2);
    EXPECT_EQ(buf, (Bytes{0xFF, 0x0F, 0x55}));
    ZeroFill(buf.data(), 3);
    EXPECT_EQ(buf, (Bytes{0, 0, 0}));
    EXPECT_EQ(NegateCompare(1), -1);
    EXPECT_EQ(NegateCompare(-1), 1);
    // INT32_MIN has no positive counterpart in int32_t and comes back as it is.
    EXPECT_EQ(NegateCompare(INT32_MIN), INT32_MIN);
}

}  // namespace
}  // namespace kelpar
