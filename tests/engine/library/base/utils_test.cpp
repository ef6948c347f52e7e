/*
 * Unit tests for the base helpers: buffer growth and freeing, small string routines, text
 * replacement with its predicted length, and reentrant critical sections. Each test calls the
 * helpers directly on literal inputs and shares no state with the others.
 */
#include "engine/library/base/utils.h"

#include <gtest/gtest.h>

namespace kelpar {
namespace {

// ResizeBuffer rounds the capacity up to a multiple of the step. A request for 1 byte gives 256,
// 100 keeps 256, and 257 gives 512. Growth keeps the old bytes and zero-fills the new tail. A size
// of 0 frees the buffer and resets the capacity.
TEST(ResizeBuffer, GrowsInStepsZeroFillsAndFrees) {
    uint8_t* buf = nullptr;
    int64_t cap = 0;
    ResizeBuffer(1, 256, buf, cap);
    ASSERT_EQ(cap, 256);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(buf[i], 0);
    buf[0] = 7;
    ResizeBuffer(100, 256, buf, cap);  // never shrinks
    EXPECT_EQ(cap, 256);
    ResizeBuffer(257, 256, buf, cap);
    EXPECT_EQ(cap, 512);
    EXPECT_EQ(buf[0], 7);
    for (int i = 256; i < 512; ++i) ASSERT_EQ(buf[i], 0);
    ResizeBuffer(0, 256, buf, cap);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(cap, 0);
    FreeMemAndNil(buf);  // nil is fine
}

TEST(TextRoutines, Table) {
    EXPECT_EQ(PadLeft("7", 2, '0'), "07");
    EXPECT_EQ(PadLeft("123", 2, '0'), "123");
    EXPECT_EQ(LeftStr("abcdef", 2), "ab");
    EXPECT_EQ(LeftStr("ab", 5), "ab");
    EXPECT_EQ(RightStr("abcdef", 2), "ef");
    EXPECT_EQ(RightStr("ab", 5), "ab");
    // Positions are 1-based and 0 means not found. The last backslash in "c:\a\b" is its fifth
    // character.
    EXPECT_EQ(LastPos("\\", "c:\\a\\b"), 5u);
    EXPECT_EQ(LastPos("x", "abc"), 0u);
    EXPECT_EQ(PosOfText("", "abc"), 0u);
    EXPECT_EQ(PosOfText("bc", "abcbc"), 2u);
    EXPECT_EQ(CountOccurrences("", "abc"), 0u);
    // Occurrences are counted without overlap, so "aaa" holds one "aa" and "aaaa" holds two.
    EXPECT_EQ(CountOccurrences("aa", "aaa"), 1u);
    EXPECT_EQ(CountOccurrences("aa", "aaaa"), 2u);
    std::string t = "xxabxx";
    TrimLeftChar(t, 'x');
    EXPECT_EQ(t, "abxx");
    TrimRightChar(t, 'x');
    EXPECT_EQ(t, "ab");
    t = "xxxx";
    TrimBothChar(t, 'x');
    EXPECT_EQ(t, "");
    EXPECT_EQ(RemoveLineBreaks("a\r\nb\nc"), "abc");
    // A run of three double quotes yields one, two single quotes yield one, and a lone single
    // quote stays as it is.
    EXPECT_EQ(CollapseDoubledQuotes("a\"\"\"b''c'd"), "a\"b'c'd");
}

TEST(TextRoutines, ReplaceAllAndItsLength) {
    struct Case { const char *search, *replacement, *text, *expected; };
    const Case cases[] = {
        {"aa", "b", "aaa", "ba"},
        {"a", "a", "aaa", "aaa"},
        {"z", "y", "abc", "abc"},
        {"b", "", "abcb", "ac"},
        {"ab", "xyz", "abab", "xyzxyz"},
        {"", "x", "abc", "abc"},
    };
    for (const Case& c : cases) {
        const std::string out = ReplaceAll(c.search, c.replacement, c.text);
        EXPECT_EQ(out, c.expected) << c.search << " in " << c.text;
        // ReplacedLength must predict exactly the size that ReplaceAll produces, including for an
        // empty search text, which leaves the text unchanged.
        EXPECT_EQ(ReplacedLength(c.search, c.replacement, c.text), out.size());
    }
}

// Locking twice from the same thread must not block. Each lock is paired with an unlock before
// DoneCriticalSection, and FreeCriticalSection sets the caller's pointer to null.
TEST(CriticalSections, AreReentrant) {
    CriticalSection* cs = AllocCriticalSection();
    InitCriticalSection(cs);
    LockCriticalSection(cs);
    LockCriticalSection(cs);
    UnlockCriticalSection(cs);
    UnlockCriticalSection(cs);
    DoneCriticalSection(cs);
    FreeCriticalSection(cs);
    EXPECT_EQ(cs, nullptr);
}

}  // namespace
}  // namespace kelpar
