/*
 * Tests the text and number conversions: floats, Currency (a 64-bit count of ten-thousandths),
 * integer range checks for several widths, booleans, rounding helpers, width-aware minimum and
 * maximum, and error messages. A text that is refused raises EConvertError, and the matching
 * Is...Text predicate returns false for the same text. Floats are written in a general format with
 * 15 significant digits. Currency is read exactly and rounded half to even.
 */
#include "engine/library/values/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/convert_error.h"

namespace kelpar {
namespace {

// In text these ends are -922337203685477.5808 and 922337203685477.5807.
constexpr Currency kMinCurrency = std::numeric_limits<Currency>::min();
constexpr Currency kMaxCurrency = std::numeric_limits<Currency>::max();

TEST(TextToFloat, ReadsDecimalTexts) {
    struct Case {
        const char* text;
        double value;
    };
    // Blanks around the number, a point with digits on one side only, and excess digits are
    // accepted; a text too small for a double reads as 0.
    const Case cases[] = {
        {"1.5", 1.5},
        {"  -2.5  ", -2.5},
        {"+3", 3},
        {"1e3", 1000},
        {"1E-2", 0.01},
        {".5", 0.5},
        {"5.", 5},
        {"000123.4500", 123.45},
        {"0.1000000000000000055511151231257827", 0.1},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
        {"1e-400", 0.0},  // too small for a double: 0
        {"0e999999999999", 0.0},
    };
    for (const Case& c : cases) EXPECT_EQ(TextToFloat(c.text), c.value) << c.text;
    // The sign of zero is checked apart, since EXPECT_EQ treats -0 and 0 as equal.
    EXPECT_TRUE(std::signbit(TextToFloat("-0")));
}

TEST(TextToFloat, RefusesWhatIsNotAFiniteNumber) {
    // A comma is refused whatever the locale, as are hex, infinities, NaN, and exponents that
    // overflow a double.
    for (const char* text : {"", " ", ".", "-", "e5", "1e", "1e+", "1.2.3", "1,5", "1 2", "--1", "+-1", "1d",
                             "0x10", "inf", "INF", "-inf", "Infinity", "nan", "NaN", "-nan", "1e400", "-1e309",
                             "1e999999999999999999"}) {
        EXPECT_THROW(TextToFloat(text), EConvertError) << text;
        EXPECT_FALSE(IsFloatText(text)) << text;
    }
    // FAIL is reached only when nothing is thrown; the catch checks the exact wording.
    try {
        TextToFloat("abc");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'abc' is not a valid floating point value");
    }
}

TEST(FloatToText, GeneralFormatWithFifteenDigits) {
    struct Case {
        double value;
        const char* text;
    };
    // Exponent form is used from 1e15 upward and below 1e-5; 999999999999999 and 0.00001 stay
    // plain. Fifteen digits hide the error in 0.1+0.2, so it prints 0.3. Negative zero prints
    // without a sign.
    const Case cases[] = {
        {1.5, "1.5"},
        {0.0, "0"},
        {-0.0, "0"},
        {100, "100"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.3"},
        {2.0 / 3.0, "0.666666666666667"},
        {12345.678, "12345.678"},
        {999999999999999.0, "999999999999999"},
        {1e15, "1E15"},
        {123456789012345678.0, "1.23456789012346E17"},
        {1e20, "1E20"},
        {0.00001, "0.00001"},
        {0.000001, "1E-6"},
        {-1.5e-7, "-1.5E-7"},
        {std::numeric_limits<double>::max(), "1.79769313486232E308"},
        {std::numeric_limits<double>::quiet_NaN(), "NAN"},
        {std::numeric_limits<double>::infinity(), "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
    };
    for (const Case& c : cases) EXPECT_EQ(FloatToText(c.value), c.text) << c.text;
}

TEST(FloatToText, ReadsBackValuesOfFifteenDigits) {
    // Values of at most 15 significant digits survive a write and a read.
    for (double v : {1.5, -0.001, 123.456, 1e-10, 9.87654321012345e100, 1e15, 0.00001, -4.2e-7}) {
        EXPECT_EQ(TextToFloat(FloatToText(v)), v) << FloatToText(v);
    }
}

TEST(TextToCurrency, ExactWithHalvesToEven) {
    struct Case {
        const char* text;
        Currency value;
    };
    // Four places, half to even: 0.00015 is a tie between 1 and 2 and gives 2; 0.00025 is a tie
    // that keeps 2; 0.000250001 is above the half and gives 3. The last case drops a 4 below the
    // half, so it stays at the minimum.
    const Case cases[] = {
        {"1.5", 15000},
        {"-1.23456", -12346},
        {"0.00005", 0},
        {"0.00015", 2},
        {"0.00025", 2},
        {"0.000250001", 3},
        {"1e3", 10000000},
        {"1e-4", 1},
        {"1e-400", 0},
        {"  7  ", 70000},
        {"922337203685477.5807", kMaxCurrency},
        {"-922337203685477.5808", kMinCurrency},
        {"-922337203685477.58084", kMinCurrency},
    };
    for (const Case& c : cases) EXPECT_EQ(TextToCurrency(c.text), c.value) << c.text;
    // One unit past either end, or an exponent pushing past it, is refused.
    for (const char* text : {"922337203685477.5808", "-922337203685477.5809", "1e20", "12345678901234567890",
                             "1e999999999999", "inf", "nan", "", "1,5"}) {
        EXPECT_THROW(TextToCurrency(text), EConvertError) << text;
        EXPECT_FALSE(IsCurrencyText(text)) << text;
    }
}

// Trailing zeros and a bare point are dropped, so 1000000 prints as "100".
TEST(CurrencyToText, ShortestExactText) {
    EXPECT_EQ(CurrencyToText(15000), "1.5");
    EXPECT_EQ(CurrencyToText(0), "0");
    EXPECT_EQ(CurrencyToText(-1), "-0.0001");
    EXPECT_EQ(CurrencyToText(1000000), "100");
    EXPECT_EQ(CurrencyToText(kMinCurrency), "-922337203685477.5808");
    EXPECT_EQ(CurrencyToText(kMaxCurrency), "922337203685477.5807");
    // Both ends and a sub-unit value read back exactly.
    for (Currency c : {kMinCurrency, kMaxCurrency, Currency{-1}, Currency{123456789}, Currency{0}})
        EXPECT_EQ(TextToCurrency(CurrencyToText(c)), c);
}

// Rounds to four places: 1.23456 gives 12346. 1e15 exceeds the range, and NaN and infinities are
// refused.
TEST(FloatToCurrency, RoundsAndRefusesWhatDoesNotFit) {
    EXPECT_EQ(FloatToCurrency(1.23456), 12346);
    EXPECT_EQ(FloatToCurrency(-2.5), -25000);
    EXPECT_EQ(FloatToCurrency(-922337203685477.5808), kMinCurrency);
    EXPECT_THROW(FloatToCurrency(1e15), EConvertError);
    EXPECT_THROW(FloatToCurrency(std::numeric_limits<double>::quiet_NaN()), EConvertError);
    EXPECT_THROW(FloatToCurrency(-std::numeric_limits<double>::infinity()), EConvertError);
    EXPECT_EQ(CurrencyToFloat(15000), 1.5);
}

// The large test covers 64 bits and the integer test 32 bits; the word test covers unsigned and
// the small-int test signed 16 bits.
TEST(IntegerTexts, RangesOfEachTest) {
    EXPECT_TRUE(IsLargeIntText("9223372036854775807"));
    EXPECT_FALSE(IsIntegerText("9223372036854775807"));
    EXPECT_TRUE(IsLargeIntText("-9223372036854775808"));
    EXPECT_FALSE(IsLargeIntText("9223372036854775808"));
    EXPECT_FALSE(IsLargeIntText("-9223372036854775809"));
    EXPECT_FALSE(IsLargeIntText("99999999999999999999999"));
    // Twenty digits whose first nineteen fit: kept in 64 bits, the
    // magnitude would wrap to a small value (1, 1553255926290448384, 0).
    EXPECT_FALSE(IsIntegerText("18446744073709551617"));
    EXPECT_FALSE(IsLargeIntText("20000000000000000000"));
    EXPECT_FALSE(IsLargeIntText("-92233720368547758080"));
    // Doubled signs are refused by every parser, not only the integer ones.
    for (const char* text : {"--5", "+-5", "-+5", "++5"}) {
        EXPECT_FALSE(IsLargeIntText(text)) << text;
        EXPECT_FALSE(IsFloatText(text)) << text;
        EXPECT_FALSE(IsCurrencyText(text)) << text;
    }
    EXPECT_TRUE(IsIntegerText("2147483647"));
    EXPECT_TRUE(IsIntegerText("-2147483648"));
    EXPECT_FALSE(IsIntegerText("2147483648"));
    EXPECT_FALSE(IsWordText("-1"));
    EXPECT_TRUE(IsWordText("65535"));
    EXPECT_FALSE(IsWordText("65536"));
    EXPECT_FALSE(IsSmallIntText("32768"));
    EXPECT_TRUE(IsSmallIntText("-32768"));
    EXPECT_FALSE(IsSmallIntText("-32769"));
    // Only an optional sign and decimal digits count as an integer.
    for (const char* text : {"", "-", "+", "12a", "1.0", "1e3", "0x10", "$10", "1 2"})
        EXPECT_FALSE(IsLargeIntText(text)) << text;
    // Blanks, a plus sign and leading zeros are accepted.
    EXPECT_EQ(TextToInteger(" +42 "), 42);
    EXPECT_EQ(TextToLargeInt("-007"), -7);
    EXPECT_THROW(TextToInteger("x"), EConvertError);
}

// Only the words true and false, in any letter case, with no blanks; the text form is capitalised.
TEST(BooleanTexts, TrueAndFalseInAnyCase) {
    EXPECT_TRUE(TextToBoolean("true"));
    EXPECT_TRUE(TextToBoolean("TRUE"));
    EXPECT_TRUE(TextToBoolean("tRuE"));
    EXPECT_FALSE(TextToBoolean("False"));
    for (const char* text : {"yes", "", "1", " true", "truee"}) EXPECT_FALSE(IsBooleanText(text)) << text;
    try {
        TextToBoolean("yes");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'yes' is not a valid boolean");
    }
    EXPECT_EQ(BooleanToText(true), "True");
    EXPECT_EQ(BooleanToText(false), "False");
}

// RoundTo takes the digit count first and rounds half away from zero, unlike the half-to-even
// rounding of the currency paths.
TEST(RoundTo, HalvesAwayFromZero) {
    EXPECT_EQ(RoundTo(0, 2.5), 3);
    EXPECT_EQ(RoundTo(0, -2.5), -3);
    EXPECT_EQ(RoundTo(2, 1.234), 1.23);
    EXPECT_EQ(RoundTo(4, 123.456789), 123.4568);
    EXPECT_EQ(RoundTo(1, -0.04), 0.0);
    // Adding 0.5 first would give 1 here.
    EXPECT_EQ(RoundTo(0, 0.49999999999999994), 0.0);
    EXPECT_EQ(RoundTo(0, 0.0), 0.0);
    // Values too large to carry the requested digits, and digit counts too large to matter, come
    // back unchanged.
    EXPECT_EQ(RoundTo(2, 1e300), 1e300);
    EXPECT_TRUE(std::isnan(RoundTo(2, std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(RoundTo(200, 1.5), 1.5);
}

// IntPart truncates toward zero. IntPower takes the exponent first: IntPower(3, 2.0) is 2 cubed.
TEST(NumericHelpers, RoundingPowersAndIntegerParts) {
    EXPECT_EQ(RoundHalfEven(0.5), 0);
    EXPECT_EQ(RoundHalfEven(1.5), 2);
    EXPECT_EQ(RoundHalfEven(2.5), 2);
    EXPECT_EQ(RoundHalfEven(-2.5), -2);
    EXPECT_EQ(RoundHalfEven(-3.5), -4);
    EXPECT_EQ(RoundHalfEven(2.4999), 2);
    EXPECT_EQ(RoundHalfEven(2.5000001), 3);
    EXPECT_EQ(IntPart(-2.7), -2);
    EXPECT_EQ(IntPart(2.7), 2);
    EXPECT_EQ(IntPower(0, 5.0), 1);
    EXPECT_EQ(IntPower(3, 2.0), 8);
}

// Each width compares its arguments as that type but returns the argument whole. MaxWord compares
// 0xFFFF with 5 and returns 0x1FFFF; MaxSmallInt reads 0xFFFF as -1, so 1 wins.
TEST(NumericHelpers, MinimumAndMaximumReturnAWholeArgument) {
    EXPECT_EQ(MaxInteger(-3, 2), 2);
    EXPECT_EQ(MinInteger(-3, 2), -3);
    EXPECT_EQ(MaxInt64(INT64_MIN, 0), 0);
    EXPECT_EQ(MinInt64(INT64_MIN, 0), INT64_MIN);
    EXPECT_EQ(MaxWord(0x1FFFF, 5), 0x1FFFF);  // low 16 bits FFFF
    EXPECT_EQ(MinWord(0x1FFFF, 5), 5);
    EXPECT_EQ(MaxSmallInt(0xFFFF, 1), 1);  // 0xFFFF is -1 as a small integer
    EXPECT_EQ(MinSmallInt(0xFFFF, 1), 0xFFFF);
    EXPECT_EQ(MaxByte(0x1FF, 0x02), 0x1FF);
    EXPECT_EQ(MaxCurrency(kMinCurrency, kMaxCurrency), kMaxCurrency);
    EXPECT_EQ(MinCurrency(kMinCurrency, kMaxCurrency), kMinCurrency);
    EXPECT_EQ(MaxDouble(-1.5, 2.5), 2.5);
    EXPECT_EQ(MinDouble(-1.5, 2.5), -1.5);
}

// The format is printf-style, with %s taking the text.
TEST(RaiseConvertError, FillsTheFormat) {
    try {
        RaiseConvertError("'%s' is not a valid date", "2001-02-30");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'2001-02-30' is not a valid date");
    }
}

}  // namespace
}  // namespace kelpar
