#include "platform/range_lock_table.h"

#include <gtest/gtest.h>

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
    EXPECT_FALSE(table.Remove(11, 9));
    EXPECT_TRUE(table.Contains(10, 10));
    EXPECT_TRUE(table.Remove(10, 10));
    EXPECT_FALSE(table.Remove(10, 10));
    EXPECT_TRUE(table.Add(15, 10));
    ASSERT_EQ(table.Ranges().size(), 1u);
    EXPECT_EQ(table.Ranges()[0].End, 24);
}

TEST(RangeLockTable, RangesAtTheTopOfTheOffsetsDoNotOverflow) {
    RangeLockTable table;
    const int64_t max = INT64_MAX;
    EXPECT_TRUE(table.Add(max, 1));
    EXPECT_FALSE(table.Add(max, 2));
    EXPECT_FALSE(table.Add(max - 5, 10));
    EXPECT_TRUE(table.Add(max - 5, 5));
}

}  // namespace
}  // namespace kelpar::os
