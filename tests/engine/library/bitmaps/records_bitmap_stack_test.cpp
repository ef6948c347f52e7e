/*
 * Tests for the pool that recycles records bitmaps. Alloc hands out an idle bitmap or a new one.
 * Release takes ownership back and nulls the caller's pointer. Idle bitmaps are reused last-in,
 * first-out. A reused bitmap keeps its bit count and buffer but comes back with every bit cleared.
 * A process-wide pool exists only between CreateRecordsBitmapStack and FreeRecordsBitmapStack.
 * Outside that span, AllocRecordsBitmap and ReleaseRecordsBitmap create and free bitmaps directly.
 */
#include "engine/library/bitmaps/records_bitmap_stack.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelpar {
namespace {

TEST(RecordsBitmapStack, ReusesReleasedBitmapsClearedWithTheirSize) {
    TRecordsBitmapStack stack;
    std::unique_ptr<TRecordsBitmap> b = stack.Alloc();
    ASSERT_NE(b, nullptr);
    // A new bitmap has no buffer until it is given a size.
    EXPECT_EQ(b->Capacity(), 0);
    b->SetSize(3000);
    b->SetAll();
    TRecordsBitmap* first = b.get();
    stack.Release(b);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(stack.IdleCount(), 1u);

    std::unique_ptr<TRecordsBitmap> again = stack.Alloc();
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(stack.IdleCount(), 0u);
    EXPECT_EQ(again->BitCount(), 3000);
    // 3000 records need 94 words (376 bytes), which rounds up to two 256-byte steps.
    EXPECT_EQ(again->Capacity(), 512);
    EXPECT_EQ(again->CountSet(), 0);
    // The 512-byte buffer holds 4096 bits, so record 4000 lies in a spare word past the bit count.
    // Reuse must clear it as well.
    EXPECT_FALSE(again->GetBit(4000));  // spare words cleared too
    stack.Release(again);
}

TEST(RecordsBitmapStack, HandsOutTheMostRecentlyReleasedFirst) {
    TRecordsBitmapStack stack;
    auto a = stack.Alloc();
    auto b = stack.Alloc();
    EXPECT_NE(a.get(), b.get());
    TRecordsBitmap* pa = a.get();
    TRecordsBitmap* pb = b.get();
    stack.Release(a);
    stack.Release(b);
    // The last bitmap released is the first one handed out again.
    EXPECT_EQ(stack.Alloc().get(), pb);
    EXPECT_EQ(stack.Alloc().get(), pa);
    EXPECT_EQ(stack.IdleCount(), 0u);
}

TEST(RecordsBitmapStack, ReleasingNullDoesNothing) {
    TRecordsBitmapStack stack;
    std::unique_ptr<TRecordsBitmap> none;
    // An empty pointer is not pushed, so the idle count stays at zero.
    stack.Release(none);
    EXPECT_EQ(stack.IdleCount(), 0u);
}

TEST(RecordsBitmapStack, ManyThreadsTakeAndReturn) {
    TRecordsBitmapStack stack;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&stack, t] {
            for (int i = 0; i < 500; ++i) {
                auto b = stack.Alloc();
                b->SetSize(100 + t);
                // The bits 1 + i % 100 stay within the 100 + t records set just before.
                b->SetBit(1 + i % 100);
                // Exactly one bit is set, which shows the reused bitmap arrived cleared despite
                // other threads' earlier bits.
                EXPECT_EQ(b->CountSet(), 1);
                stack.Release(b);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    // Every thread has returned its bitmap, and at most eight were ever out at once. The idle
    // count therefore lies between one and eight.
    EXPECT_GE(stack.IdleCount(), 1u);
    EXPECT_LE(stack.IdleCount(), 8u);
}

// The process-wide pool between engine start and stop; without it bitmaps
// are plainly created and freed.
TEST(RecordsBitmapStack, ProcessWidePool) {
    ASSERT_EQ(RecordsBitmapStack(), nullptr);
    auto loose = AllocRecordsBitmap();
    ASSERT_NE(loose, nullptr);
    ReleaseRecordsBitmap(loose);
    EXPECT_EQ(loose, nullptr);

    CreateRecordsBitmapStack();
    TRecordsBitmapStack* pool = RecordsBitmapStack();
    ASSERT_NE(pool, nullptr);
    // A second create keeps the existing pool instead of replacing it.
    CreateRecordsBitmapStack();
    EXPECT_EQ(RecordsBitmapStack(), pool);

    auto b = AllocRecordsBitmap();
    TRecordsBitmap* raw = b.get();
    ReleaseRecordsBitmap(b);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(pool->IdleCount(), 1u);
    auto again = AllocRecordsBitmap();
    EXPECT_EQ(again.get(), raw);
    ReleaseRecordsBitmap(again);

    FreeRecordsBitmapStack();  // frees the pooled bitmap (leak check under ASan)
    EXPECT_EQ(RecordsBitmapStack(), nullptr);
    // Freeing when no pool exists is allowed.
    FreeRecordsBitmapStack();
}

}  // namespace
}  // namespace kelpar
