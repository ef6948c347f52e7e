/*
 * Keeps one pool behind an atomic pointer. Create installs it by compare-exchange and Free swaps
 * it out. Alloc pops an idle bitmap under the lock and clears it outside the lock. The free
 * functions fall back to plain new and delete while no pool is installed.
 */
#include "engine/library/bitmaps/records_bitmap_stack.h"

#include <atomic>
#include <mutex>

#include "platform/fork_guard.h"

namespace kelpar {
namespace {

std::atomic<TRecordsBitmapStack*> g_stack{nullptr};
TRecordsBitmapStack* StackNow() { return g_stack.load(); }

// Registered during static initialisation. StackNow gives the fork hooks whatever pool is current,
// which may be null.
[[maybe_unused]] const bool bitmap_pool_fork_hooks = [] {
    os::InstallForkLockHooks(os::ForkLockRank::BitmapPool, os::ForkHooksOf<&StackNow>());
    return true;
}();

}  // namespace

TRecordsBitmapStack::TRecordsBitmapStack() { idle_.reserve(kInitialCapacity); }

std::unique_ptr<TRecordsBitmap> TRecordsBitmapStack::Alloc() {
    std::unique_ptr<TRecordsBitmap> bitmap;
    {
        std::lock_guard<CriticalSection> guard(lock_);
        if (!idle_.empty()) {
            bitmap = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    // The pool was empty, so a bitmap is created outside the lock.
    if (!bitmap) return std::make_unique<TRecordsBitmap>();
    // Outside the lock: the bitmap is ours alone now.
    bitmap->ClearAll();
    return bitmap;
}

void TRecordsBitmapStack::Release(std::unique_ptr<TRecordsBitmap>& bitmap) {
    if (!bitmap) return;
    std::lock_guard<CriticalSection> guard(lock_);
    idle_.push_back(std::move(bitmap));
}

size_t TRecordsBitmapStack::IdleCount() const {
    std::lock_guard<CriticalSection> guard(lock_);
    return idle_.size();
}

void CreateRecordsBitmapStack() {
    auto* stack = new TRecordsBitmapStack;
    TRecordsBitmapStack* expected = nullptr;
    // The losing call deletes its own pool, so the first one stays.
    if (!g_stack.compare_exchange_strong(expected, stack)) delete stack;
}

// The pointer is swapped to null before deleting, so a second call deletes null.
void FreeRecordsBitmapStack() { delete g_stack.exchange(nullptr); }

TRecordsBitmapStack* RecordsBitmapStack() { return g_stack.load(); }

std::unique_ptr<TRecordsBitmap> AllocRecordsBitmap() {
    if (TRecordsBitmapStack* stack = g_stack.load()) return stack->Alloc();
    return std::make_unique<TRecordsBitmap>();
}

void ReleaseRecordsBitmap(std::unique_ptr<TRecordsBitmap>& bitmap) {
    if (TRecordsBitmapStack* stack = g_stack.load()) {
        stack->Release(bitmap);
    } else {
        bitmap.reset();
    }
}

}  // namespace kelpar
