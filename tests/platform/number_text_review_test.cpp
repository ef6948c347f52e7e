// The shared readings of number texts met with texts at the edges of each
// target (halves of the smallest double, the last ten-thousandth, leading
// zeros beyond twenty digits, blanks other than spaces), read at once by
// threads that each use another locale: every thread reads exactly what one
// thread alone reads in the C locale.
#include <gtest/gtest.h>

#include <locale.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/number_text.h"

namespace kelpar::number_text {
namespace {

constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr std::nullopt_t no = std::nullopt;

struct Case {
    const char* text;
    std::optional<double> real;  // nothing: refused
    std::optional<int64_t> integer;
    std::optional<int64_t> currency;
};

// Whether each reading gives exactly the case's answer (a double to the bit,
// so -0 is not 0).
bool ReadsAsCase(const Case& c) {
    double d = 0;
    int64_t i = 0, m = 0;
    const bool real = TryTextToFloat(c.text, d), integer = TryTextToInt64(c.text, i),
               currency = TryTextToCurrency(c.text, m);
    if (real != c.real.has_value() || integer != c.integer.has_value() || currency != c.currency.has_value()) {
        return false;
    }
    if (real && std::memcmp(&d, &*c.real, sizeof d) != 0) return false;
    if (integer && i != *c.integer) return false;
    return !currency || m == *c.currency;
}

const Case kCases[] = {
    {"4.9406564584124654e-324", kDenormMin, no, 0},
    {"2.4703282292062328e-324", kDenormMin, no, 0},
    {"-2.4703282292062327e-324", -0.0, no, 0},
    {"2.2250738585072011e-308", 2.2250738585072011e-308, no, 0},
    {"1.7976931348623158e308", kMax, no, no},
    {"1.797693134862315807e308", kMax, no, no},
    {"1.7976931348623159e308", no, no, no},
    {"922337203685477.5807", 922337203685477.5807, no, kMaxInt64},
    {"922337203685477.58065", 922337203685477.58065, no, kMaxInt64 - 1},  // a half, to even
    {"922337203685477.58075", 922337203685477.58075, no, no},             // a half, to even: beyond
    {"-922337203685477.5808", -922337203685477.5808, no, kMinInt64},
    {"-922337203685477.58085", -922337203685477.58085, no, kMinInt64},  // a half, to even
    {"-922337203685477.58095", -922337203685477.58095, no, no},
    {"0.00005", 0.00005, no, 0},
    {"0.00015", 0.00015, no, 2},
    {"-0.00005", -0.00005, no, 0},
    {"000000000000000000000009223372036854775807", 9223372036854775807.0, kMaxInt64, no},
    {"-000000000000000000000009223372036854775808", -9223372036854775808.0, kMinInt64, no},
    {"99999999999999999999999999999999", 99999999999999999999999999999999.0, no, no},
    {"  -0  ", -0.0, 0, 0},
    {"+0.0e-0", 0.0, no, 0},
    {"\t5", no, no, no},
    {"5\n", no, no, no},
    {"5\r", no, no, no},
    {"\xA0" "5", no, no, no},
    {"5 5", no, no, no},
    {"0x10", no, no, no},
    {"1_000", no, no, no},
    {"1e+-5", no, no, no},
    {"1e5.0", no, no, no},
    {"..5", no, no, no},
    {"-.", no, no, no},
    {"+", no, no, no},
    {"", no, no, no},
    {"   ", no, no, no},
    {"1e2147483648", no, no, no},
    {"1e-2147483649", 0.0, no, 0},
    {"0e99999999999999999999", 0.0, no, 0},
    {"infinity", no, no, no},
    {"-nan", no, no, no},
};

TEST(NumberTextReview, EdgeTextsReadTheSameInEveryTarget) {
    for (const Case& c : kCases) EXPECT_TRUE(ReadsAsCase(c)) << "'" << c.text << "'";
}

TEST(NumberTextReview, ThreadsInOtherLocalesReadWhatOneThreadReads) {
    const char* const locales[] = {"C", "de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"};
    std::vector<std::thread> threads;
    std::vector<std::string> failures(std::size(locales));
    for (size_t t = 0; t < std::size(locales); ++t) {
        threads.emplace_back([&, t] {
            locale_t mine = newlocale(LC_ALL_MASK, locales[t], static_cast<locale_t>(0));
            if (mine == static_cast<locale_t>(0)) return;  // not installed
            const locale_t previous = uselocale(mine);
            for (int round = 0; round < 200; ++round) {
                for (const Case& c : kCases) {
                    if (!ReadsAsCase(c) && failures[t].find(c.text) == std::string::npos) {
                        failures[t] += std::string(c.text) + "; ";
                    }
                }
            }
            uselocale(previous);
            freelocale(mine);
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t t = 0; t < std::size(locales); ++t) EXPECT_EQ(failures[t], "") << locales[t];
}

}  // namespace
}  // namespace kelpar::number_text
