/*
 * Checks the 34-byte packed decimal record against Currency, a 64-bit count of ten-thousandths
 * (123400 is 12.34). Byte 0 holds the precision, byte 1 the sign bit and the places, and the
 * remaining 32 bytes hold two digits each, high nibble first. The tests build values with
 * CurrencyToBCD and compare the stored bytes, and they read hand-built records with BCDToCurrency.
 * They cover the layout, half-to-even rounding when places are dropped, the 32-digit limit,
 * records written with other precisions, out-of-range reads with a saturating variant, and
 * malformed records.
 */
#include "engine/library/values/bcd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "platform/convert_error.h"

namespace kelpar {
namespace {

// Compares records through the image StoreBcd writes, so expected values are spelled as the bytes
// on disk.
std::vector<uint8_t> Bytes(const TBcd& b) {
    std::vector<uint8_t> out(kBcdSize);
    StoreBcd(out.data(), b);
    return out;
}

// A 34-byte image: precision, sign-and-places, then the given fraction bytes
// at the given position, zeros elsewhere.
std::vector<uint8_t> Image(uint8_t precision, uint8_t signPlaces, size_t at, std::vector<uint8_t> fraction) {
    // `at` counts from the first fraction byte, which is byte 2. For 12.34 at precision 32, the
    // digits 1234 fill the last two of the 16 bytes, so at is 14.
    std::vector<uint8_t> out(kBcdSize, 0);
    out[0] = precision;
    out[1] = signPlaces;
    for (size_t i = 0; i < fraction.size(); ++i) out[2 + at + i] = fraction[i];
    return out;
}

// memset zeroes every nibble, so the digits not given read as 0. Each character minus '0' is taken
// as a nibble, which lets ':' put a 10 into a record.
TBcd FromDigits(uint8_t precision, uint8_t places, bool negative, const char* digits) {
    TBcd b;
    std::memset(&b, 0, sizeof b);
    b.Precision = precision;
    b.SignSpecialPlaces = static_cast<uint8_t>(places | (negative ? kBcdSignBit : 0));
    const size_t n = std::strlen(digits);
    for (size_t i = 0; i < n; ++i) {
        const int d = digits[i] - '0';
        // Even indexes fill the high nibble: "125" gives Fraction[0]=0x12 and Fraction[1]=0x50.
        if (i % 2 == 0) b.Fraction[i / 2] |= static_cast<uint8_t>(d << 4);
        else b.Fraction[i / 2] |= static_cast<uint8_t>(d);
    }
    return b;
}

TEST(BcdLayout, StoredBytesOfBuiltValues) {
    struct Case {
        Currency value;
        uint8_t decimals;
        std::vector<uint8_t> bytes;
    };
    // Built values always use precision 32, with the digits right-aligned. 0.5 at six places is
    // 500000, six digits, so they start at digit 26, which is byte 13.
    const Case cases[] = {
        // 12.34 with two places: 28 leading zero digits, then 1 2 3 4.
        {123400, 2, Image(32, 2, 14, {0x12, 0x34})},
        {-123400, 2, Image(32, 0x80 | 2, 14, {0x12, 0x34})},
        // 1 with no places: the last digit.
        {10000, 0, Image(32, 0, 15, {0x01})},
        // 0.5 with six places: 500000 right-aligned.
        {5000, 6, Image(32, 6, 13, {0x50, 0x00, 0x00})},
        // Zero is never negative.
        {0, 4, Image(32, 4, 0, {})},
        // The lowest currency value, four places.
        {std::numeric_limits<Currency>::min(), 4,
         Image(32, 0x80 | 4, 6, {0x09, 0x22, 0x33, 0x72, 0x03, 0x68, 0x54, 0x77, 0x58, 0x08})},
    };
    // Each built value must also read back unchanged.
    for (const Case& c : cases) {
        TBcd b;
        CurrencyToBCD(c.decimals, b, c.value);
        EXPECT_EQ(Bytes(b), c.bytes) << c.value << " places " << int(c.decimals);
        EXPECT_EQ(BCDToCurrency(b), c.value);
    }
}

// The currency value is rounded to the requested places; reading back then shows the rounded
// value.
TEST(BcdLayout, FewerPlacesRoundHalvesToEven) {
    struct Case {
        Currency value;
        uint8_t decimals;
        Currency back;
    };
    const Case cases[] = {
        {12500, 0, 10000},    // 1.25 -> 1
        {15000, 0, 20000},    // 1.5 -> 2
        {25000, 0, 20000},    // 2.5 -> 2
        {-25000, 0, -20000},  // -2.5 -> -2
        {12345, 2, 12300},    // 1.2345 -> 1.23
        {12350, 2, 12400},    // 1.235 -> 1.24 (halves to even)
        {12250, 2, 12200},    // 1.225 -> 1.22
        {-4999, 0, 0},        // -0.4999 -> 0, never a negative zero
    };
    for (const Case& c : cases) {
        TBcd b;
        CurrencyToBCD(c.decimals, b, c.value);
        EXPECT_EQ(BCDToCurrency(b), c.back) << c.value;
        // The places stored are the ones requested, even when the dropped digits were zero.
        EXPECT_EQ(b.SignSpecialPlaces & kBcdPlacesMask, c.decimals);
        if (c.back == 0) {
            EXPECT_EQ(b.SignSpecialPlaces & kBcdSignBit, 0);
        }
    }
}

// A value is refused when its integer digits plus the places exceed 32. With 17 places the largest
// value just fits; 32 places fit only when there are no integer digits; 33 places are refused even
// for zero.
TEST(BcdLayout, DigitsThatDoNotFitAreRefused) {
    TBcd b;
    // 15 integer digits + 18 places = 33 digits > 32.
    EXPECT_THROW(CurrencyToBCD(18, b, std::numeric_limits<Currency>::max()), EConvertError);
    EXPECT_NO_THROW(CurrencyToBCD(17, b, std::numeric_limits<Currency>::max()));
    EXPECT_EQ(BCDToCurrency(b), std::numeric_limits<Currency>::max());
    EXPECT_NO_THROW(CurrencyToBCD(32, b, 1));  // 0.0001 with 32 places
    EXPECT_EQ(BCDToCurrency(b), 1);
    EXPECT_THROW(CurrencyToBCD(33, b, 0), EConvertError);
}

// Precision is the count of digits stored and places the count after the point. Precision 64 with
// places 60 leaves four integer digits, 1000. Extra places are rounded half to even down to four:
// 0.1234|50 is a tie and keeps the even 4.
TEST(BcdToCurrency, ReadsForeignPrecisionsAndPlaces) {
    struct Case {
        TBcd bcd;
        Currency value;
    };
    const Case cases[] = {
        {FromDigits(0, 0, false, ""), 0},
        {FromDigits(0, 9, true, "99"), 0},  // precision 0 is 0, whatever follows
        {FromDigits(1, 0, false, "7"), 70000},
        {FromDigits(3, 1, true, "125"), -125000},                // -12.5
        {FromDigits(6, 6, false, "123456"), 1235},               // 0.123456 -> 0.1235
        {FromDigits(6, 6, false, "123450"), 1234},               // halves to even
        {FromDigits(6, 6, false, "123451"), 1235},               // above the half
        {FromDigits(5, 5, false, "00005"), 0},                   // 0.00005 -> 0
        {FromDigits(5, 5, false, "00015"), 2},                   // 0.00015 -> 0.0002
        {FromDigits(64, 60, false, "1"), 10000000},              // 1000 followed by 60 places
        {FromDigits(19, 4, false, "9223372036854775807"), std::numeric_limits<Currency>::max()},
        {FromDigits(19, 4, true, "9223372036854775808"), std::numeric_limits<Currency>::min()},
    };
    for (const Case& c : cases) EXPECT_EQ(BCDToCurrency(c.bcd), c.value);
}

// above is one unit past the largest Currency value and below one past the smallest. The
// saturating read clamps toward the sign: huge is negative, so it gives the minimum.
TEST(BcdToCurrency, OutOfRangeRaisesAndSaturates) {
    const TBcd above = FromDigits(19, 4, false, "9223372036854775808");
    const TBcd below = FromDigits(19, 4, true, "9223372036854775809");
    const TBcd huge = FromDigits(32, 0, true, "99999999999999999999999999999999");
    EXPECT_THROW(BCDToCurrency(above), EConvertError);
    EXPECT_THROW(BCDToCurrency(below), EConvertError);
    EXPECT_THROW(BCDToCurrency(huge), EConvertError);
    EXPECT_EQ(BCDToCurrencySaturated(above), std::numeric_limits<Currency>::max());
    EXPECT_EQ(BCDToCurrencySaturated(below), std::numeric_limits<Currency>::min());
    EXPECT_EQ(BCDToCurrencySaturated(huge), std::numeric_limits<Currency>::min());
}

// Every malformed record is refused by the validity check and by the throwing read. The saturating
// read gives 0 for these rather than clamping.
TEST(BcdToCurrency, MalformedRecordsAreRefusedNeverMisread) {
    const TBcd cases[] = {
        FromDigits(65, 0, false, "1"),                                  // precision beyond 64
        FromDigits(2, 3, false, "12"),                                  // places beyond precision
        FromDigits(2, 0, false, ":1"),                                  // a nibble of 10
        [] {
            TBcd b = FromDigits(2, 0, false, "12");
            b.SignSpecialPlaces |= kBcdSpecialBit;
            return b;
        }(),
    };
    for (const TBcd& b : cases) {
        EXPECT_FALSE(IsValidBcd(b));
        EXPECT_THROW(BCDToCurrency(b), EConvertError);
        EXPECT_EQ(BCDToCurrencySaturated(b), 0);
    }
    // Nibbles after the last digit are not looked at.
    TBcd tail = FromDigits(1, 0, false, "5");
    tail.Fraction[0] |= 0x0F;
    tail.Fraction[31] = 0xFF;
    EXPECT_TRUE(IsValidBcd(tail));
    EXPECT_EQ(BCDToCurrency(tail), 50000);
}

}  // namespace
}  // namespace kelpar
