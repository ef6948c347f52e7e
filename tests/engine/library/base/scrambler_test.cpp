/*
 * Tests the byte scrambler. ScrambleBuffer XORs byte i with (Key1 + i) and (Key2 - i) mod 256, and
 * the running keys restart at every call. UnscrambleBuffer with the same pair restores the bytes.
 * Counts that are zero, negative or a multiple of 65536 leave the buffer as it is. The table and
 * password key pairs are process-wide settings read and written through Get and Set, and a test
 * that changes them restores the defaults.
 */
#include "engine/library/base/scrambler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace kelpar {
namespace {

// Deterministic per seed, so every run scrambles the same bytes.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Byte i is combined with (key 1 + i) mod 256 and (key 2 - i) mod 256.
TEST(Scrambler, EachByteMeetsItsRunningKeys) {
    // With {0xFF, 0x01}, byte 0 meets 0xFF and 0x01, so it is XORed with 0xFE. Byte 1 meets 0x00
    // and 0x00 and stays unchanged, which is why the zero pair is no identity either.
    const ScramblerKeyPair pairs[] = {{0, 0}, {0xFF, 0x01}, {0x12, 0xF0}, kDefaultTableKeyPair,
                                      kDefaultPasswordKeyPair};
    const std::vector<uint8_t> plain = RandomBytes(1000, 1);
    for (const ScramblerKeyPair& p : pairs) {
        std::vector<uint8_t> buf = plain;
        ScrambleBuffer(buf.data(), static_cast<int32_t>(buf.size()), p.Key1, p.Key2);
        for (size_t i = 0; i < buf.size(); ++i) {
            // The uint8_t casts give the wrap mod 256 that the scrambler's running keys have.
            const uint8_t k1 = static_cast<uint8_t>(p.Key1 + i);
            const uint8_t k2 = static_cast<uint8_t>(p.Key2 - i);
            ASSERT_EQ(buf[i], plain[i] ^ k1 ^ k2) << "i=" << i;
        }
    }
}

// The default pairs are part of the table file format: these bytes must never change.
TEST(Scrambler, DefaultPairsGiveTheStoredBytes) {
    const char text[] = "Varnholm reader!";
    const uint8_t table[] = {0xFE, 0xCB, 0xE6, 0xFC, 0xF8, 0xFD, 0xF8, 0xE7,
                             0xA8, 0xF8, 0xE1, 0xE3, 0xE4, 0xE7, 0xF6, 0xAB};
    const uint8_t password[] = {0x02, 0x33, 0x22, 0x3C, 0x3C, 0x25, 0x24, 0x27,
                                0x64, 0x30, 0x25, 0x23, 0x20, 0x2F, 0x3A, 0x6B};
    uint8_t buf[16];
    // Exactly 16 bytes, without the terminating NUL.
    std::memcpy(buf, text, 16);
    // Uses the current setting, which holds the defaults only because KeyPairsAreSettings puts
    // them back.
    ScrambleBuffer(buf, 16, GetTableKeyPair());
    EXPECT_EQ(std::memcmp(buf, table, 16), 0);
    std::memcpy(buf, text, 16);
    ScrambleBuffer(buf, 16, GetPasswordKeyPair());
    EXPECT_EQ(std::memcmp(buf, password, 16), 0);
    EXPECT_EQ(GetTableKeyPair(), kDefaultTableKeyPair);
    EXPECT_EQ(GetPasswordKeyPair(), kDefaultPasswordKeyPair);
}

TEST(Scrambler, SameKeyPairRestoresTheOtherDoesNot) {
    const std::vector<uint8_t> plain = RandomBytes(4096, 2);
    std::vector<uint8_t> buf = plain;
    ScrambleBuffer(buf.data(), 4096, kDefaultTableKeyPair);
    EXPECT_NE(buf, plain);
    std::vector<uint8_t> wrong = buf;
    // Unscrambling with the other default pair leaves the bytes different from the plain text.
    UnscrambleBuffer(wrong.data(), 4096, kDefaultPasswordKeyPair);
    EXPECT_NE(wrong, plain);
    UnscrambleBuffer(buf.data(), 4096, kDefaultTableKeyPair);
    EXPECT_EQ(buf, plain);
}

// The running key restarts at every call: pieces scrambled separately are
// not a run scrambled whole.
TEST(Scrambler, RunningKeyRestartsAtEveryCall) {
    const std::vector<uint8_t> plain = RandomBytes(200, 3);
    std::vector<uint8_t> whole = plain, pieces = plain;
    // At offset 100 the whole run has its running keys at step 100, while the second piece starts
    // again at step 0.
    ScrambleBuffer(whole.data(), 200, 1, 2);
    ScrambleBuffer(pieces.data(), 100, 1, 2);
    ScrambleBuffer(pieces.data() + 100, 100, 1, 2);
    // The first halves match because both calls start their keys at step 0.
    EXPECT_EQ(std::memcmp(whole.data(), pieces.data(), 100), 0);
    EXPECT_NE(std::memcmp(whole.data() + 100, pieces.data() + 100, 100), 0);
}

// Runs whose length is a multiple of 65,536 are stored as they are.
TEST(Scrambler, MultiplesOf64KiBStayInTheClear) {
    struct Case {
        int32_t count;
        bool changes;
    };
    // Exact multiples of 65536 and non-positive counts are no-ops; 65535, 65537 and 131073 change
    // every byte.
    const Case cases[] = {{0, false},      {-1, false},     {65536, false}, {131072, false},
                          {196608, false}, {65537, true},   {65535, true},  {1, true},
                          {131073, true}};
    // Sixteen bytes past the largest count let the test check that bytes beyond count are
    // untouched.
    const std::vector<uint8_t> plain = RandomBytes(196608 + 16, 4);
    for (const Case& c : cases) {
        std::vector<uint8_t> buf = plain;
        ScrambleBuffer(buf.data(), c.count, 0x11, 0x22);
        if (!c.changes) {
            EXPECT_EQ(buf, plain) << c.count;
            UnscrambleBuffer(buf.data(), c.count, 0x11, 0x22);
            EXPECT_EQ(buf, plain) << c.count;
            continue;
        }
        // Every one of the count bytes is transformed, nothing after them.
        for (int32_t i = 0; i < c.count; ++i) {
            ASSERT_EQ(buf[i], plain[i] ^ static_cast<uint8_t>(0x11 + i) ^
                                  static_cast<uint8_t>(0x22 - i))
                << c.count << " at " << i;
        }
        // Scrambling stops exactly at count.
        EXPECT_TRUE(std::equal(buf.begin() + c.count, buf.end(), plain.begin() + c.count));
        UnscrambleBuffer(buf.data(), c.count, 0x11, 0x22);
        EXPECT_EQ(buf, plain) << c.count;
    }
}

TEST(Scrambler, KeyPairsAreSettings) {
    // Both settings are changed and read back independently.
    SetTableKeyPair({1, 2});
    SetPasswordKeyPair({3, 4});
    EXPECT_EQ(GetTableKeyPair(), (ScramblerKeyPair{1, 2}));
    EXPECT_EQ(GetPasswordKeyPair(), (ScramblerKeyPair{3, 4}));
    // Restores the defaults so other tests see the stored file-format keys.
    SetTableKeyPair(kDefaultTableKeyPair);
    SetPasswordKeyPair(kDefaultPasswordKeyPair);
    EXPECT_EQ(GetTableKeyPair(), kDefaultTableKeyPair);
}

}  // namespace
}  // namespace kelpar
