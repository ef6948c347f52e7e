// The runtime's readings of number texts, which the engine and the dataset
// framework share: one optional sign, a value within the target's range,
// anything else refused with the value left alone.
#include "platform/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace kelpar::number_text {
namespace {

std::optional<double> Float(const char* text) {
    double value = 12345;
    if (!TryTextToFloat(text, value)) {
        EXPECT_EQ(value, 12345) << "a refused text leaves the value alone";
        return std::nullopt;
    }
    return value;
}

std::optional<int64_t> Int64(const char* text) {
    int64_t value = 12345;
    if (!TryTextToInt64(text, value)) {
        EXPECT_EQ(value, 12345) << "a refused text leaves the value alone";
        return std::nullopt;
    }
    return value;
}

std::optional<int64_t> Currency(const char* text) {
    int64_t value = 12345;
    if (!TryTextToCurrency(text, value)) return std::nullopt;
    return value;
}

TEST(NumberText, FloatTextsHaveOneSignAndAValueInRange) {
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"1.5", 1.5},          {" -2.25 ", -2.25},        {"+5", 5.0},     {"5.", 5.0},
        {".5", 0.5},           {"1E3", 1000.0},           {"1e-3", 0.001}, {"1.7976931348623157e308", 1.7976931348623157e308},
        {"1e-400", 0.0},       {"-1e-400", -0.0},         {"1e400", std::nullopt},
        {"-1e400", std::nullopt}, {"1.8e308", std::nullopt}, {"--5", std::nullopt},
        {"+-5", std::nullopt}, {"-+5", std::nullopt},     {"++5", std::nullopt}, {"- 5", std::nullopt},
        {"1,5", std::nullopt}, {"nan", std::nullopt},     {"inf", std::nullopt}, {"", std::nullopt},
        {"-", std::nullopt},   {"1e", std::nullopt},      {"1e--3", std::nullopt}, {"0x10", std::nullopt},
        {"1.2.3", std::nullopt}, {"5-", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<double> got = Float(c.text);
        ASSERT_EQ(got.has_value(), c.value.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.value);
            EXPECT_EQ(std::signbit(*got), std::signbit(*c.value));
        }
    }
}

TEST(NumberText, IntegerTextsNeverWrapAround) {
    const struct {
        const char* text;
        std::optional<int64_t> value;
    } cases[] = {
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {" +42 ", 42},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        // Past 2^64 a magnitude kept in 64 bits would wrap to a small value.
        {"18446744073709551617", std::nullopt},
        {"20000000000000000000", std::nullopt},
        {"92233720368547758080", std::nullopt},
        {"-92233720368547758080", std::nullopt},
        {"--5", std::nullopt},
        {"+-5", std::nullopt},
        {"1e3", std::nullopt},
        {"5.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Int64(c.text), c.value);
    }
}

TEST(NumberText, CurrencyTextsRoundToTenThousandthsWithinRange) {
    EXPECT_EQ(Currency("922337203685477.5807"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(Currency("-922337203685477.5808"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(Currency("922337203685477.5808"), std::nullopt);
    EXPECT_EQ(Currency("1.00005"), 10000) << "halves go to even";
    EXPECT_EQ(Currency("1.5E2"), 1500000);
    EXPECT_EQ(Currency("1e400"), std::nullopt);
    EXPECT_EQ(Currency("--5"), std::nullopt);
    EXPECT_EQ(Currency("+-5"), std::nullopt);
}

}  // namespace
}  // namespace kelpar::number_text
