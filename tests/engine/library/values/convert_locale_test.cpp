// The text forms of values must not change with the process locale. These
// tests switch to a locale with "," as its decimal separator when one is
// installed, and skip otherwise.
#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/library/values/bcd.h"
#include "engine/library/values/convert.h"
#include "engine/library/values/datetime.h"
#include "engine/library/values/fieldconvert.h"
#include "engine/library/values/keybytes.h"

namespace kelpar {
namespace {

// SetUp keeps the first candidate name whose localeconv reports a comma. When none does, it
// restores the saved locale before skipping, so later tests run unchanged.
class CommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        // A null name only queries the locale. The result is copied because later setlocale calls
        // may overwrite the returned string.
        saved_ = std::setlocale(LC_ALL, nullptr);
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8"}) {
            if (std::setlocale(LC_ALL, name) != nullptr && std::strcmp(std::localeconv()->decimal_point, ",") == 0)
                return;
        }
        std::setlocale(LC_ALL, saved_.c_str());
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    }
    void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

private:
    std::string saved_;
};

// Proves the comma locale is in force; without it the other tests here would pass while showing
// nothing.
TEST_F(CommaLocale, ThePlatformFormatsWithAComma) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%.1f", 1.5);
    EXPECT_STREQ(buffer, "1,5");  // the locale is really in force
}

TEST_F(CommaLocale, NumberTextsAreUnchanged) {
    EXPECT_EQ(TextToFloat("1.5"), 1.5);
    EXPECT_EQ(TextToFloat("-2.25e3"), -2250);
    EXPECT_FALSE(IsFloatText("1,5"));
    EXPECT_EQ(FloatToText(1.5), "1.5");
    EXPECT_EQ(FloatToText(1.5e-7), "1.5E-7");
    EXPECT_EQ(TextToCurrency("12.3456"), 123456);
    EXPECT_FALSE(IsCurrencyText("12,3456"));
    EXPECT_EQ(CurrencyToText(123456), "12.3456");
    EXPECT_EQ(TextToInteger("-42"), -42);
}

TEST_F(CommaLocale, ConversionsAreUnchanged) {
    // One buffer carries the value through float, string, BCD with two places, string and float,
    // each conversion working in place. 15000 is 1.5 in ten-thousandths. The BCD text is "1.5",
    // not "1.50", despite the two places.
    std::array<uint8_t, kValueBufferSize> buffer{};
    StoreDouble(buffer.data(), 1.5);
    ASSERT_TRUE(ConvertFieldValue(kFieldTypeFloat, 8, 0, kFieldTypeString, 20, 0, buffer.data()));
    EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data()), "1.5");
    ASSERT_TRUE(ConvertFieldValue(kFieldTypeString, 20, 0, kFieldTypeBCD, 34, 2, buffer.data()));
    EXPECT_EQ(BCDToCurrency(LoadBcd(buffer.data())), 15000);
    ASSERT_TRUE(ConvertFieldValue(kFieldTypeBCD, 34, 2, kFieldTypeString, 20, 0, buffer.data()));
    EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data()), "1.5");
    ASSERT_TRUE(ConvertFieldValue(kFieldTypeString, 20, 0, kFieldTypeFloat, 8, 0, buffer.data()));
    EXPECT_EQ(LoadDouble(buffer.data()), 1.5);
}

// Time text keeps its point before the milliseconds and its 12-hour form; the year is padded to
// four digits.
TEST_F(CommaLocale, DateAndTimeTextsAreUnchanged) {
    EXPECT_EQ(StoredTimeStampToText(TextToStoredTimeStamp("2001-02-03 1:04:05.7 pm")),
              "2001-02-03 01:04:05.7 PM");
    EXPECT_EQ(DateToText(EncodeDate(987, 3, 5)), "0987-03-05");
    EXPECT_TRUE(IsValidConstantText("12.5", kFieldTypeFloat));
    EXPECT_EQ(BooleanToText(true), "True");
}

}  // namespace
}  // namespace kelpar
