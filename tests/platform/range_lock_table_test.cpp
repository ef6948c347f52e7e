/*
 * Tests RangeLockTable, a record of byte ranges given by start and length. Add refuses any range
 * that overlaps one already recorded. Remove takes back only an exact start and length. Join turns
 * slices that cover a range exactly into a single entry. A seeded random run checks Add and
 * Overlaps against a plain scan of a model vector, and further cases cover empty, negative and
 * top-of-offset ranges.
 */
#include "platform/range_lock_table.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kelpar::os {
namespace {

TEST(RangeLockTable, OverlappingRangesAreRefused) {
    struct Case {
        int64_t start, length;
        bool accepted;
    };
    // Against the recorded range 10..19.
    const Case cases[] = {
        {15, 10, false}, {5, 10, false}, {0, 100, false}, {19, 1, false}, {10, 10, false},
        {12, 2, false},  {20, 5, true},  {0, 10, true},   {9, 1, true},
        {30, 0, false},  {-1, 5, false},  // empty and negative ranges are never recorded
    };
    // Each case gets a fresh table holding only 10..19, so the cases cannot affect each other.
    for (const Case& c : cases) {
        RangeLockTable table;
        ASSERT_TRUE(table.Add(10, 10));
        EXPECT_EQ(table.Add(c.start, c.length), c.accepted) << c.start << "+" << c.length;
    }
}

TEST(RangeLockTable, UnlockNeedsTheSameStartAndLength) {
    RangeLockTable table;
    ASSERT_TRUE(table.Add(10, 10));
    EXPECT_FALSE(table.Remove(10, 5));
    // A part of the held range, or the same range starting one byte late, is not an unlock, and
    // the held range stays.
    EXPECT_FALSE(table.Remove(11, 9));
    EXPECT_TRUE(table.Contains(10, 10));
    EXPECT_TRUE(table.Remove(10, 10));
    // The range is already gone, so a second Remove fails.
    EXPECT_FALSE(table.Remove(10, 10));
    EXPECT_TRUE(table.Add(15, 10));
    ASSERT_EQ(table.Ranges().size(), 1u);
    // End is the last byte, inclusive: 15 + 10 - 1 = 24.
    EXPECT_EQ(table.Ranges()[0].End, 24);
}

TEST(RangeLockTable, SlicesThatCoverARangeJoinIntoOne) {
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, int64_t>> slices;  // start, length
        bool joined;
    };
    // Joining the range 10..19; 30..39 lies outside it and must stay as it is.
    const Case cases[] = {
        {"one slice", {{10, 10}}, true},
        {"three slices", {{10, 3}, {13, 1}, {14, 6}}, true},
        {"a gap", {{10, 3}, {14, 6}}, false},
        {"a missing first byte", {{11, 9}}, false},
        {"a missing last byte", {{10, 9}}, false},
        {"a slice beyond the end", {{10, 5}, {15, 6}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RangeLockTable table;
        ASSERT_TRUE(table.Add(30, 10));
        for (const auto& [start, length] : c.slices) ASSERT_TRUE(table.Add(start, length));
        // before counts 30..39 plus the slices, so a refused Join must leave the count unchanged.
        const size_t before = table.Count();
        EXPECT_EQ(table.Join(10, 10), c.joined);
        if (c.joined) {
            // The joined slices become one entry, leaving it and 30..39.
            EXPECT_EQ(table.Count(), 2u);
            EXPECT_TRUE(table.Remove(10, 10));  // one unlock gives it all back
            EXPECT_FALSE(table.Overlaps(10, 10));
        } else {
            EXPECT_EQ(table.Count(), before);
        }
        EXPECT_TRUE(table.Contains(30, 10));
    }
}

TEST(RangeLockTable, RangesAtTheTopOfTheOffsetsDoNotOverflow) {
    RangeLockTable table;
    const int64_t max = INT64_MAX;
    // INT64_MAX with length 1 ends at INT64_MAX itself; length 2 would end beyond it and is
    // refused rather than wrapping.
    EXPECT_TRUE(table.Add(max, 1));
    EXPECT_FALSE(table.Add(max, 2));
    EXPECT_FALSE(table.Add(max - 5, 10));
    // max-5..max-1 ends just below the byte already held at INT64_MAX, so it is accepted.
    EXPECT_TRUE(table.Add(max - 5, 5));
}

// Many record locks side by side: each new range is checked against its
// neighbours on both sides, as a plain scan of all ranges would decide.
TEST(RangeLockTable, ManyRangesAgreeWithAScanOfAll) {
    RangeLockTable table;
    std::vector<RangeLock> model;
    const auto overlaps = [&](int64_t start, int64_t length) {
        for (const RangeLock& r : model) {
            // Two inclusive ranges overlap when each one starts no later than the other ends.
            if (start <= r.End && r.Start <= start + length - 1) return true;
        }
        return false;
    };
    // Seed 7 makes the sequence, and so the run, the same every time.
    std::mt19937 random(7);
    for (int i = 0; i < 4000; ++i) {
        const int64_t start = random() % 3000;
        const int64_t length = 1 + random() % 6;
        // About one step in four removes a held range instead, so the table both grows and
        // shrinks.
        if (random() % 4 == 0 && !model.empty()) {
            const size_t k = random() % model.size();
            ASSERT_TRUE(table.Remove(model[k].Start, model[k].Length));
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(k));
            continue;
        }
        const bool expected = !overlaps(start, length);
        ASSERT_EQ(table.Overlaps(start, length), !expected) << start << "+" << length;
        ASSERT_EQ(table.Add(start, length), expected) << start << "+" << length;
        if (expected) model.push_back({start, start + length - 1, length});
    }
    EXPECT_EQ(table.Count(), model.size());
    // Adjacent ranges on both sides of a gap of one byte, then the gap itself.
    RangeLockTable row;
    ASSERT_TRUE(row.Add(0, 5));
    ASSERT_TRUE(row.Add(6, 5));
    // With 0..4 and 6..10 held, only byte 5 is free: 4..5 and 5..6 each overlap a neighbour, and 5
    // alone fits.
    EXPECT_FALSE(row.Add(4, 2));
    EXPECT_FALSE(row.Add(5, 2));
    EXPECT_TRUE(row.Add(5, 1));
    EXPECT_EQ(row.Ranges().size(), 3u);
    // Ranges lists the entries by start, so byte 5 comes between the two neighbours.
    EXPECT_EQ(row.Ranges()[1].Start, 5);
}

}  // namespace
}  // namespace kelpar::os
