/*
 * Checks identifier byte classes: letters, underscore and bytes 129 to 254 may start an
 * identifier, and digits may follow.
 */
#include "engine/library/base/ident_chars.h"

#include <gtest/gtest.h>


namespace kelpar {
namespace {

// Every byte value is tested; 128 and 255 are excluded from the high range.
TEST(IdentChars, EveryByte) {
    for (int c = 0; c < 256; ++c) {
        const auto b = static_cast<uint8_t>(c);
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool high = c >= 129 && c <= 254;
        const bool digit = c >= '0' && c <= '9';
        EXPECT_EQ(IsIdentStartChar(b), letter || high) << c;
        EXPECT_EQ(IsDigitChar(b), digit) << c;
        EXPECT_EQ(IsIdentChar(b), letter || high || digit) << c;
    }
    EXPECT_FALSE(IsIdentStartChar('0'));
    EXPECT_FALSE(IsIdentStartChar(128));
    EXPECT_FALSE(IsIdentStartChar(255));
    EXPECT_TRUE(IsIdentStartChar(129));
    EXPECT_TRUE(IsIdentStartChar(254));
}

}  // namespace
}  // namespace kelpar
