/*
 * Tests the process-wide system services. ScopedServices swaps in a ManualServices whose clock,
 * sleep and random values the test sets, and the real services return when the scope ends. The
 * real services are checked for repeatable seeded random values, a clock that moves across Sleep,
 * and nonzero, distinct identities.
 */
#include "platform/system.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/manual_services.h"

namespace kelpar::os {
namespace {

TEST(SystemServices, ReplacedForAScopeAndRestored) {
    ManualServices manual;
    manual.RandomValues = {7, 65540};
    {
        ScopedServices scope(manual);
        EXPECT_EQ(&Services(), &manual);
        EXPECT_EQ(TickCount(), 0u);
        Sleep(3);
        Sleep(3);
        // Under the manual services Sleep moves the tick count instead of waiting: two sleeps of 3
        // give 6.
        EXPECT_EQ(TickCount(), 6u);
        EXPECT_EQ(manual.SleepCalls, 2u);
        EXPECT_EQ(Random(65536), 7u);
        // Each queued value is brought into range: 7 stays 7, and 65540 gives 65540 mod 65536 = 4.
        EXPECT_EQ(Random(65536), 4u);
        // The queued values are used up, so only the bound is checked here.
        EXPECT_LT(Random(10), 10u);
    }
    EXPECT_NE(&Services(), &manual);
}

TEST(SystemServices, RealRandomStaysInRangeAndRepeatsForOneSeed) {
    Randomize(42);
    std::vector<uint32_t> first;
    for (int i = 0; i < 100; ++i) first.push_back(Random(65536));
    Randomize(42);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(Random(65536), first[i]);
    for (uint32_t v : first) EXPECT_LT(v, 65536u);
    // Bounds 0 and 1 both give 0.
    EXPECT_EQ(Random(0), 0u);
    EXPECT_EQ(Random(1), 0u);
}

TEST(SystemServices, RealClockMovesWithSleep) {
    const uint32_t start = TickCount();
    Sleep(5);
    // The cast keeps the difference in 32 bits, so a tick count that wraps between the two reads
    // still measures the elapsed time.
    EXPECT_GE(static_cast<uint32_t>(TickCount() - start), 5u);
}

TEST(SystemIdentity, ThreadsProcessAndComputer) {
    const uint32_t main_thread = CurrentThreadId();
    uint32_t other_thread = 0;
    std::thread([&] { other_thread = CurrentThreadId(); }).join();
    EXPECT_NE(main_thread, other_thread);
    EXPECT_NE(main_thread, 0u);
    EXPECT_NE(CurrentProcessId(), 0u);
    EXPECT_FALSE(ComputerName().empty());
}

}  // namespace
}  // namespace kelpar::os
