/*
 * Checks how table text bytes become Unicode: the language id picks a Windows code page, 1252 for
 * 0 and for unknown ids, and the decoder also handles undefined bytes, a NUL and line ends.
 */
#include "app/forms/table_text.h"

#include <gtest/gtest.h>

namespace kelpar::reader {
namespace {

TEST(TableTextTest, Language0IsWindows1252) {
    EXPECT_EQ(TableCodePage(0), 1252);
    // The bytes where Windows-1252 and Latin-1 part ways, and a Latin-1 letter.
    const QString text = TableTextToUnicode(0, "\x80 \x93quoted\x94 \x85 caf\xE9 \x8A");
    EXPECT_EQ(text, QString::fromUtf8("€ “quoted” … café Š"));
}

TEST(TableTextTest, OtherLanguagesUseTheirCodePage) {
    EXPECT_EQ(TableCodePage(0x0419), 1251);                                 // Russian
    EXPECT_EQ(TableTextToUnicode(0x0419, "\xCF\xF0\xE8"), QString::fromUtf8("При"));
    EXPECT_EQ(TableTextToUnicode(0x0408, "\xC1"), QString::fromUtf8("Α"));  // Greek, 1253
    EXPECT_EQ(TableCodePage(0x7FFF), 1252);                                 // unknown
    EXPECT_EQ(TableTextToUnicode(0x7FFF, "\x80"), QString::fromUtf8("€"));
}

TEST(TableTextTest, UndefinedBytesZerosAndLineEnds) {
    // 0xD2 has no character in Windows-1253 (Greek).
    EXPECT_EQ(TableTextToUnicode(0x0408, "a\xD2" "b"), QString::fromUtf8("a\xEF\xBF\xBD" "b"));
    // Text stops at the first NUL, so cd is dropped.
    EXPECT_EQ(TableTextToUnicode(0, std::string_view("ab\0cd", 5)), QStringLiteral("ab"));
    // CRLF, a lone CR and a lone LF all become one newline.
    EXPECT_EQ(TableTextToUnicode(0, "one\r\ntwo\rthree\nfour\r"),
              QStringLiteral("one\ntwo\nthree\nfour\n"));
    EXPECT_EQ(TableTextToUnicode(0, ""), QString());
}

}  // namespace
}  // namespace kelpar::reader
