/*
 * Tests for the records bitmap. Records are 1-based bits in 32-bit words. The bit count rounds up
 * to whole words, and the buffer grows in 256-byte steps and never shrinks on its own. The fixed
 * tests pin down bit placement, capacity steps, padding, spare words and set operations against a
 * shorter bitmap. The parameterised suite fills bitmaps from random models over all-ones buffers.
 * It then checks counting and skipping against a plain record-by-record walk, so padding or spare
 * bits that leak into a result show up as a mismatch.
 */
#include "engine/library/bitmaps/records_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <vector>

namespace kelpar {
namespace {

// Reads word w of the raw buffer. The memcpy avoids an unaligned or type-punned read and yields
// the word in host order.
uint32_t Word(const TRecordsBitmap& b, int32_t w) {
    uint32_t v;
    std::memcpy(&v, b.Bits() + 4 * w, 4);
    return v;
}

TEST(RecordsBitmap, SizeRoundsToWordsAndGrowsIn256ByteSteps) {
    TRecordsBitmap b;
    EXPECT_EQ(b.Capacity(), 0);
    EXPECT_EQ(b.Bits(), nullptr);
    // 33 records need two words (64 bits), which fit in the first 256-byte step.
    b.SetSize(33);
    EXPECT_EQ(b.BitCount(), 33);
    EXPECT_EQ(b.RoundedSize(), 64);
    EXPECT_EQ(b.WordCount(), 2);
    EXPECT_EQ(b.Capacity(), 256);
    b.SetSize(2048);
    EXPECT_EQ(b.Capacity(), 256);
    // 2048 records fill 256 bytes exactly. Record 2049 needs a 65th word and so a second step.
    b.SetSize(2049);
    EXPECT_EQ(b.Capacity(), 512);
    EXPECT_EQ(b.WordCount(), 65);
}

// Shrinking lowers only the bit count. The buffer and its contents stay, so growing back to 3000
// finds record 2500 still set. Only SetCapacity(0) frees the buffer.
TEST(RecordsBitmap, ShrinkingKeepsBufferAndBits) {
    TRecordsBitmap b;
    b.SetSize(3000);
    b.SetBit(2500);
    const uint8_t* buffer = b.Bits();
    b.SetSize(10);
    EXPECT_EQ(b.Capacity(), 512);
    EXPECT_EQ(b.WordCount(), 1);
    b.SetSize(0);
    EXPECT_EQ(b.Bits(), buffer);  // a size of 0 does not free
    EXPECT_EQ(b.Capacity(), 512);
    b.SetSize(3000);
    EXPECT_TRUE(b.GetBit(2500));
    b.SetCapacity(0);
    EXPECT_EQ(b.Bits(), nullptr);
    EXPECT_EQ(b.Capacity(), 0);
}

// Record n is bit (n-1) mod 32 of word (n-1)/32. Record 1 is bit 0 of word 0, record 33 is bit 0
// of word 1, and record 32 is the top bit of word 0. Record 0 and negative records are ignored.
TEST(RecordsBitmap, BitPlacement) {
    TRecordsBitmap b;
    b.SetSize(64);
    b.SetBit(0);
    b.SetBit(-5);
    EXPECT_EQ(Word(b, 0), 0u);
    EXPECT_FALSE(b.GetBit(0));
    EXPECT_FALSE(b.GetBit(-1));
    b.SetBit(1);
    EXPECT_EQ(Word(b, 0), 1u);
    b.SetBit(33);
    EXPECT_EQ(Word(b, 1), 1u);
    b.SetBit(32);
    EXPECT_EQ(Word(b, 0), 0x80000001u);
    EXPECT_TRUE(b.GetBit(32));
    b.ClearBit(1);
    b.ClearBit(0);
    EXPECT_EQ(Word(b, 0), 0x80000000u);
}

// Record numbers past the buffer are neither read nor written (the buffer
// holds 2,048 records here); sanitizer builds catch any stray access.
TEST(RecordsBitmap, RecordsBeyondTheBufferAreIgnored) {
    TRecordsBitmap b;
    b.SetSize(40);
    // SetAll fills the whole 256-byte buffer, which is 2048 bits, not just the 40 records.
    b.SetAll();
    EXPECT_TRUE(b.GetBit(2048));  // spare word inside the buffer
    EXPECT_FALSE(b.GetBit(2049));
    EXPECT_FALSE(b.GetBit(INT32_MAX));
    b.SetBit(2049);
    b.SetBit(INT32_MAX);
    b.ClearBit(INT32_MAX);
    // CountSet counts only the 40 records, not padding, spare words or the ignored writes.
    EXPECT_EQ(b.CountSet(), 40);
    EXPECT_EQ(b.CountSetBefore(INT32_MAX), 40);

    TRecordsBitmap empty;
    // With no buffer, every write and read is a no-op.
    empty.SetBit(1);
    EXPECT_FALSE(empty.GetBit(1));
    EXPECT_EQ(empty.CountSet(), 0);
}

// SkipForward(r, c, k) moves r to the c-th set record after r and adds one to k for each record
// passed. It returns whether all c were found. From 38 only 39 and 40 remain, so r ends at 40, k
// rises by two, and the result is false.
TEST(RecordsBitmap, PaddingIsNeverReported) {
    TRecordsBitmap b;
    b.SetSize(40);
    b.SetAll();
    EXPECT_EQ(b.CountSet(), 40);
    int32_t r = 38, k = 100;
    EXPECT_FALSE(b.SkipForward(r, 5, k));
    EXPECT_EQ(r, 40);
    EXPECT_EQ(k, 102);
    r = 60;  // from inside the padding: only records up to 40 count
    k = 0;
    // SkipBackward mirrors this downwards. From 60 in the padding, the nearest set record below is
    // 40, so one step lands there and k drops to -1.
    EXPECT_TRUE(b.SkipBackward(r, 1, k));
    EXPECT_EQ(r, 40);
    EXPECT_EQ(k, -1);
}

// CountSetBefore(n) counts set records strictly below n. With records 1 to 10 set, 4 lie before 5
// and 10 lie before 11. Any n of 1 or less gives 0.
TEST(RecordsBitmap, CountSetBefore) {
    TRecordsBitmap b;
    b.SetSize(100);
    for (int32_t n = 1; n <= 10; ++n) b.SetBit(n);
    EXPECT_EQ(b.CountSetBefore(1), 0);
    EXPECT_EQ(b.CountSetBefore(0), 0);
    EXPECT_EQ(b.CountSetBefore(11), 10);
    EXPECT_EQ(b.CountSetBefore(5), 4);
}

TEST(RecordsBitmap, SkipsOverFullWords) {
    TRecordsBitmap b;
    b.SetSize(100);
    for (int32_t n = 1; n <= 100; ++n) b.SetBit(n);
    // From 10, 54 steps cross the rest of word 0 and all of word 1 to reach record 64. A start of
    // 10 with 22 steps stops at 32, the end of word 0.
    int32_t r = 10, k = 0;
    EXPECT_TRUE(b.SkipForward(r, 54, k));
    EXPECT_EQ(r, 64);
    EXPECT_EQ(k, 54);
    r = 10;
    k = 0;
    EXPECT_TRUE(b.SkipForward(r, 22, k));
    EXPECT_EQ(r, 32);
    EXPECT_EQ(k, 22);
    r = 100;
    k = 100;
    // Backward from 100, 68 steps reach record 32, and k drops from 100 to 32.
    EXPECT_TRUE(b.SkipBackward(r, 68, k));
    EXPECT_EQ(r, 32);
    EXPECT_EQ(k, 32);
}

// No record lies before record 1, so any start of 1 or less returns false and leaves both r and k
// untouched.
TEST(RecordsBitmap, SkipBackwardFromTheFirstRecordChangesNothing) {
    TRecordsBitmap b;
    b.SetSize(10);
    b.SetAll();
    for (int32_t start : {1, 0, -3}) {
        int32_t r = start, k = 7;
        EXPECT_FALSE(b.SkipBackward(r, 1, k));
        EXPECT_EQ(r, start);
        EXPECT_EQ(k, 7);
    }
}

// 40 records take two words. Record 35 is bit 2 of word 1 and record 40 is bit 7, so AndWith
// leaves only 35. Record 100 sits in a spare word beyond WordCount. AndWith, OrWith and Invert
// leave it alone, but ClearAll clears the whole buffer.
TEST(RecordsBitmap, SetOperationsWorkOnWordCountWords) {
    TRecordsBitmap a, b;
    a.SetSize(40);
    b.SetSize(40);
    a.SetBit(1);
    a.SetBit(35);
    b.SetBit(35);
    b.SetBit(40);
    a.SetBit(100);  // a spare word: outside WordCount, untouched
    a.AndWith(b);
    EXPECT_EQ(Word(a, 0), 0u);
    EXPECT_EQ(Word(a, 1), 1u << 2);
    EXPECT_TRUE(a.GetBit(100));
    a.OrWith(b);
    EXPECT_EQ(Word(a, 1), (1u << 2) | (1u << 7));
    a.Invert();
    EXPECT_EQ(Word(a, 0), 0xFFFFFFFFu);
    EXPECT_EQ(Word(a, 1), ~((1u << 2) | (1u << 7)));  // padding inverted too
    EXPECT_TRUE(a.GetBit(100));
    // Word 0 gives 32 records. Of records 33 to 40, the inversion clears 35 and 40, leaving 6, for
    // a total of 38. The inverted padding is not counted.
    EXPECT_EQ(a.CountSet(), 38);
    a.ClearAll();
    EXPECT_FALSE(a.GetBit(100));
    EXPECT_EQ(a.CountSet(), 0);
}

// A shorter other bitmap reads as clear where its buffer ends, instead of
// being read past its end.
TEST(RecordsBitmap, SetOperationsWithAShorterBitmap) {
    // small has a 256-byte buffer whose 2048 bits SetAll fills completely. ORing it into a cleared
    // copy, or ANDing it with big, therefore yields 2048 set records. Beyond that buffer, small
    // reads as clear.
    TRecordsBitmap big, small;
    big.SetSize(5000);
    big.SetAll();
    small.SetSize(10);
    small.SetAll();
    TRecordsBitmap ored;
    // ored takes big's 5000 records, so it has room for small's bits and more.
    ored.Assign(big);
    ored.ClearAll();
    ored.OrWith(small);
    EXPECT_EQ(ored.CountSet(), 2048);
    big.AndWith(small);
    EXPECT_EQ(big.CountSet(), 2048);
    EXPECT_FALSE(big.GetBit(2049));
    TRecordsBitmap none;
    // A bitmap with no buffer reads as all clear, so ANDing with it empties big.
    big.AndWith(none);
    EXPECT_EQ(big.CountSet(), 0);
}

// dst holds 5000 records, which need 157 words (628 bytes), so its buffer is 768 bytes. Assign
// copies src's bit count and bits but keeps the larger buffer. It clears the words past the copy,
// so growing back to 5000 shows none of the earlier SetAll bits. A fresh bitmap gets 512 bytes,
// enough for 94 words. Assigning a bitmap to itself keeps its bits.
TEST(RecordsBitmap, AssignCopiesSizeCapacityAndBits) {
    TRecordsBitmap src;
    src.SetSize(3000);
    src.SetBit(7);
    src.SetBit(2999);
    TRecordsBitmap dst;
    dst.SetSize(5000);
    dst.SetAll();
    dst.Assign(src);
    EXPECT_EQ(dst.BitCount(), 3000);
    EXPECT_EQ(dst.WordCount(), src.WordCount());
    EXPECT_EQ(dst.Capacity(), 768);  // keeps its larger buffer
    EXPECT_EQ(std::memcmp(dst.Bits(), src.Bits(), 512), 0);
    EXPECT_EQ(dst.CountSet(), 2);
    dst.SetSize(5000);  // no stale bits beyond the copy
    EXPECT_EQ(dst.CountSet(), 2);
    dst.Assign(dst);
    EXPECT_EQ(dst.CountSet(), 2);

    TRecordsBitmap fresh;
    fresh.Assign(src);
    EXPECT_EQ(fresh.Capacity(), 512);
    EXPECT_EQ(fresh.CountSetBefore(2999), 1);
    EXPECT_EQ(fresh.CountSetBefore(3000), 2);
}

// --- Against a naive model -------------------------------------------------

// Model: bit n (1-based) of a vector<bool> of size + 1 entries.
struct Model {
    // Index 0 is unused, so an index equals its record number.
    std::vector<bool> bits;
    int32_t size() const { return static_cast<int32_t>(bits.size()) - 1; }
};

// Reference walk for SkipForward. A count below 1 succeeds without moving. Otherwise each set
// record after r moves r and increments k, and the walk fails if fewer than c exist.
bool NaiveForward(const Model& m, int32_t& r, int32_t c, int32_t& k) {
    if (c < 1) return true;
    int32_t passed = 0;
    for (int32_t n = std::max(r + 1, 1); n <= m.size(); ++n) {
        if (!m.bits[n]) continue;
        r = n;
        ++k;
        if (++passed == c) return true;
    }
    return false;
}

// Starts below 2 fail before the count is looked at, which the bitmap must match. The walk begins
// no higher than the model size, so a start in padding or past the end behaves like a start just
// after the last record.
bool NaiveBackward(const Model& m, int32_t& r, int32_t c, int32_t& k) {
    if (r < 2) return false;
    if (c < 1) return true;
    int32_t passed = 0;
    for (int32_t n = std::min(r - 1, m.size()); n >= 1; --n) {
        if (!m.bits[n]) continue;
        r = n;
        --k;
        if (++passed == c) return true;
    }
    return false;
}

// Counts set records from 1 to n-1, capped at the model size.
int32_t NaiveCountBefore(const Model& m, int32_t n) {
    int32_t total = 0;
    for (int32_t i = 1; i < n && i <= m.size(); ++i) total += m.bits[i];
    return total;
}

// Builds a bitmap from the model over a buffer of all ones, so padding and
// spare words are set and must never show.
void Fill(TRecordsBitmap& b, const Model& m) {
    // SetAll before clearing leaves padding and spare words set. Any routine that reads them would
    // disagree with the model.
    b.SetSize(m.size());
    b.SetAll();
    for (int32_t n = 1; n <= m.size(); ++n) {
        if (!m.bits[n]) b.ClearBit(n);
    }
}

// Each group of 32 records is independently all set, all clear, or random at the given density.
// The kind is drawn from four equal options, so half the groups are random on average.
Model RandomModel(std::mt19937& rng, int32_t size, double density) {
    Model m;
    m.bits.assign(size + 1, false);
    std::bernoulli_distribution on(density);
    // Runs of all-ones and all-zero words as well as scattered bits.
    std::uniform_int_distribution<int> kind(0, 3);
    for (int32_t w = 0; w * 32 < size; ++w) {
        const int k = kind(rng);
        for (int32_t n = w * 32 + 1; n <= std::min(size, w * 32 + 32); ++n) {
            m.bits[n] = k == 0 ? true : k == 1 ? false : on(rng);
        }
    }
    return m;
}

struct ModelCase {
    int32_t size;
    double density;
};

// gtest calls this to print the parameter in failure messages.
void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << "size " << c.size << ", density " << c.density;
}

class RecordsBitmapModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(RecordsBitmapModel, CountingAndSkippingMatchTheRecordByRecordWalk) {
    const ModelCase c = GetParam();
    // The seed comes from the parameters, so each case repeats the same random bitmaps.
    std::mt19937 rng(static_cast<uint32_t>(c.size * 1000 + c.density * 100));
    // The counts cover zero, word edges, the whole size, and INT32_MAX, which can never be met.
    const int32_t counts[] = {0, 1, 2, 3, 31, 32, 33, 63, 64, 65, 100, c.size, INT32_MAX};
    for (int round = 0; round < 4; ++round) {
        const Model m = RandomModel(rng, c.size, c.density);
        TRecordsBitmap b;
        Fill(b, m);
        ASSERT_EQ(b.CountSet(), NaiveCountBefore(m, c.size + 1));
        // n runs from -1 to 33 past the size, so it probes zero, negatives, padding and a word
        // beyond the last.
        for (int32_t n = -1; n <= c.size + 33; ++n) {
            ASSERT_EQ(b.CountSetBefore(n), NaiveCountBefore(m, n)) << "n=" << n;
            if (n <= c.size) {
                ASSERT_EQ(b.GetBit(n), n >= 1 && m.bits[n]) << "n=" << n;
            }
        }
        // Every start on small bitmaps; on large ones a stride coprime to 32,
        // which still meets every bit position of a word.
        const int32_t stride = c.size > 256 ? 7 : 1;
        for (int32_t start = -1; start <= c.size + 33; start += stride) {
            for (int32_t count : counts) {
                // k starts at 1000 for both walks, so any difference in how much it is adjusted
                // shows.
                int32_t r1 = start, k1 = 1000, r2 = start, k2 = 1000;
                ASSERT_EQ(b.SkipForward(r1, count, k1), NaiveForward(m, r2, count, k2))
                    << "forward start=" << start << " count=" << count;
                ASSERT_EQ(r1, r2) << "forward start=" << start << " count=" << count;
                ASSERT_EQ(k1, k2) << "forward start=" << start << " count=" << count;
                r1 = r2 = start;
                k1 = k2 = 1000;
                ASSERT_EQ(b.SkipBackward(r1, count, k1), NaiveBackward(m, r2, count, k2))
                    << "backward start=" << start << " count=" << count;
                ASSERT_EQ(r1, r2) << "backward start=" << start << " count=" << count;
                ASSERT_EQ(k1, k2) << "backward start=" << start << " count=" << count;
            }
        }
    }
}

TEST_P(RecordsBitmapModel, SetOperationsMatchTheModel) {
    const ModelCase c = GetParam();
    std::mt19937 rng(static_cast<uint32_t>(c.size * 7 + 1));
    const Model x = RandomModel(rng, c.size, c.density);
    // The second model always uses density 0.5, so the set operations meet mixed words on both
    // sides.
    const Model y = RandomModel(rng, c.size, 0.5);
    TRecordsBitmap a, b;
    Fill(a, x);
    Fill(b, y);
    TRecordsBitmap t;
    t.Assign(a);
    t.AndWith(b);
    for (int32_t n = 1; n <= c.size; ++n) ASSERT_EQ(t.GetBit(n), x.bits[n] && y.bits[n]) << n;
    t.Assign(a);
    t.OrWith(b);
    for (int32_t n = 1; n <= c.size; ++n) ASSERT_EQ(t.GetBit(n), x.bits[n] || y.bits[n]) << n;
    t.Assign(a);
    t.Invert();
    int32_t expected = 0;
    for (int32_t n = 1; n <= c.size; ++n) {
        ASSERT_EQ(t.GetBit(n), !x.bits[n]) << n;
        expected += !x.bits[n];
    }
    // CountSet after Invert must count only inverted records, not the padding that Invert also
    // flips.
    EXPECT_EQ(t.CountSet(), expected);
}

// Sizes sit at and around 32-bit word edges and at both sides of 2048, the record count of one
// 256-byte step. Densities include empty, full and sparse.
INSTANTIATE_TEST_SUITE_P(
    WordEdges, RecordsBitmapModel,
    ::testing::Values(ModelCase{1, 0.5}, ModelCase{31, 0.5}, ModelCase{32, 0.9},
                      ModelCase{33, 0.5}, ModelCase{63, 0.1}, ModelCase{64, 0.5},
                      ModelCase{65, 0.9}, ModelCase{97, 0.02}, ModelCase{200, 0.5},
                      ModelCase{200, 0.0}, ModelCase{200, 1.0}, ModelCase{2047, 0.3},
                      ModelCase{2049, 0.01}),
    [](const ::testing::TestParamInfo<ModelCase>& info) {
        // The density is shown as a whole percent, so {97, 0.02} is named Size97Density2.
        return "Size" + std::to_string(info.param.size) + "Density" +
               std::to_string(static_cast<int>(info.param.density * 100));
    });

}  // namespace
}  // namespace kelpar
