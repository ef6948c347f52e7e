#include "platform/fork_guard.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <mutex>

namespace kelpar::os {

namespace {

constexpr size_t kRanks = static_cast<size_t>(ForkLockRank::Count);

// One slot per rank, set before the process makes threads; read by the
// handlers without a lock (they may run at any time).
struct Slot {
    std::atomic<void (*)()> prepare{nullptr};
    std::atomic<void (*)()> parent{nullptr};
    std::atomic<void (*)()> child{nullptr};
};
std::array<Slot, kRanks> slots;
// The hooks the running fork prepared with: the other side runs the same
// ones, whatever was installed meanwhile. Forks of one process run one at
// a time (the C library holds its own lock over the handlers).
std::array<ForkLockHooks, kRanks> prepared{};

void Prepare() {
    for (size_t i = 0; i < kRanks; ++i) {
        Slot& slot = slots[i];
        prepared[i] = {slot.prepare.load(std::memory_order_acquire), slot.parent.load(std::memory_order_acquire),
                       slot.child.load(std::memory_order_acquire)};
        if (prepared[i].Prepare != nullptr) prepared[i].Prepare();
    }
}

void Parent() {
    for (size_t i = kRanks; i-- > 0;)
        if (prepared[i].Prepare != nullptr && prepared[i].Parent != nullptr) prepared[i].Parent();
}

// The objects KeepForever holds, newest first.
struct KeptObject {
    const void* object;
    KeptObject* next;
};
std::atomic<KeptObject*> kept_objects{nullptr};

void Child() {
    for (size_t i = kRanks; i-- > 0;)
        if (prepared[i].Prepare != nullptr && prepared[i].Child != nullptr) prepared[i].Child();
}

}  // namespace

void KeepForever(const void* object) {
    if (object == nullptr) return;
    auto* kept = new KeptObject{object, kept_objects.load(std::memory_order_relaxed)};
    while (!kept_objects.compare_exchange_weak(kept->next, kept, std::memory_order_release,
                                               std::memory_order_relaxed)) {
    }
}

void InstallForkLockHooks(ForkLockRank rank, const ForkLockHooks& hooks) {
    static std::once_flag registered;
    std::call_once(registered, [] { ::pthread_atfork(Prepare, Parent, Child); });
    Slot& slot = slots[static_cast<size_t>(rank)];
    // The prepare hook last: a fork that finds it finds the others.
    slot.prepare.store(nullptr, std::memory_order_release);
    slot.child.store(hooks.Child, std::memory_order_release);
    slot.parent.store(hooks.Parent, std::memory_order_release);
    slot.prepare.store(hooks.Prepare, std::memory_order_release);
}

}  // namespace kelpar::os
