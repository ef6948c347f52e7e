// The taking back of a write run out of memory gets room that no other
// thread can take: with the heap full and every byte freed for the undo
// taken by another thread, the undo's allocations still succeed, two undos
// of two threads at once each get theirs, and a block allocated in an undo
// may be freed by any thread later, after which the room is there again.
// The address space is bounded in a forked child; the sanitizers keep their
// own allocator (and end the process when memory runs out), so their builds
// leave this out.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "engine/library/base/errors.h"
#include "support/child_process.h"
#include "support/memory_squeeze.h"

namespace kelpar::testing {
namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

constexpr size_t kBlock = 2048;

void WaitFor(const std::atomic<int>& step, int value) {
    while (step.load() < value) std::this_thread::yield();
}

// Steps only go forward (a thread let go early is not held back again).
void Reach(std::atomic<int>& step, int value) {
    int now = step.load();
    while (now < value && !step.compare_exchange_weak(now, value)) {
    }
}

// Allocates count blocks into blocks (reserved beforehand); false at the
// first that fails.
bool TakeBlocks(std::vector<void*>& blocks, size_t count, size_t size = kBlock) {
    for (size_t i = 0; i < count; ++i) {
        try {
            blocks.push_back(::operator new(size));
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    return true;
}

void GiveBlocks(std::vector<void*>& blocks) {
    for (void* block : blocks) ::operator delete(block);
    blocks.clear();
}

TEST(UndoMemory, AnUndoOutOfMemoryGetsRoomThatAnotherThreadOutOfMemoryCannotTake) {
    const int result = RunInChild([] {
        KeepMemoryReserve();
        const std::exception_ptr failure = std::make_exception_ptr(std::bad_alloc());
        std::atomic<int> step{0};
        // The hog takes every byte there is once the undo has begun; the
        // second thread runs an undo of its own beside the first.
        std::vector<void*> hogged;
        hogged.reserve(1 << 20);
        std::vector<void*> second_blocks;
        second_blocks.reserve(256);
        std::atomic<bool> second_ok{false};
        std::thread hog([&] {
            WaitFor(step, 1);
            for (size_t size = 64 * 1024; size >= 16; size /= 4) {
                while (hogged.size() < hogged.capacity()) {
                    void* block = std::malloc(size);
                    if (block == nullptr) break;
                    hogged.push_back(block);
                }
            }
            Reach(step, 2);
            WaitFor(step, 6);
            for (void* block : hogged) std::free(block);
        });
        std::thread second([&] {
            WaitFor(step, 2);
            {
                TOutOfMemoryUndo undo(failure);
                second_ok = TakeBlocks(second_blocks, 64);
            }
            Reach(step, 3);
            // A thread's end gives its allocator's cached blocks back: not
            // before the checks are done.
            WaitFor(step, 6);
        });
        std::vector<void*> blocks;
        blocks.reserve(256);
        std::vector<void*> outside;
        outside.reserve(1);
        std::vector<void*> filler;
        filler.reserve(1 << 16);
        // The undos' blocks outlive them, and another thread frees them.
        std::thread freer([&] {
            WaitFor(step, 4);
            GiveBlocks(blocks);
            GiveBlocks(second_blocks);
            Reach(step, 5);
            WaitFor(step, 6);
        });
        int outcome = 0;  // the first check that failed
        // Every thread let go to its end, whatever failed.
        struct TJoin {
            std::atomic<int>& step;
            std::thread* threads[3];
            ~TJoin() {
                Reach(step, 6);
                for (std::thread* t : threads) t->join();
            }
        } join{step, {&hog, &second, &freer}};
        {
            MemorySqueeze squeeze(0);
            if (!squeeze.Active()) return 10;
            if (TakeBlocks(blocks, 1)) return 11;  // not out of memory
            {
                TOutOfMemoryUndo undo(failure);
                Reach(step, 1);
                WaitFor(step, 2);
                // Out of memory again, with the reserve taken by the hog.
                if (!TakeBlocks(blocks, 64)) outcome = outcome != 0 ? outcome : 12;
                WaitFor(step, 3);
                if (!second_ok) outcome = outcome != 0 ? outcome : 13;
            }
            // Outside the undo the pool is not drawn on: once the heap has
            // nothing left, an allocation fails.
            while (filler.size() < filler.capacity()) {
                void* block = std::malloc(16);
                if (block == nullptr) break;
                filler.push_back(block);
            }
            if (TakeBlocks(outside, 1, 16)) outcome = outcome != 0 ? outcome : 14;
            GiveBlocks(outside);
            for (void* block : filler) std::free(block);
            Reach(step, 4);
            WaitFor(step, 5);
            // All back: a later undo has the whole room again.
            {
                TOutOfMemoryUndo undo(failure);
                if (!TakeBlocks(blocks, 100)) outcome = outcome != 0 ? outcome : 15;
                GiveBlocks(blocks);
            }
        }
        return outcome;
    });
    EXPECT_EQ(result, 0);
}

#endif

}  // namespace
}  // namespace kelpar::testing
