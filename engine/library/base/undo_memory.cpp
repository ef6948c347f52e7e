// The undo pools and the global operator new/delete that fall back on them.
//
// Region: kSlots slots of kSlotBytes, mapped once (address space only: a
// page is backed when first written, and a bounded address space counts it
// from the start, so it is there when nothing else is).
// Slot: held by one thread while it runs an undo; that thread alone hands out
// its room, front to back. Blocks go back from any thread (a page read during
// an undo may stay in a cache well after it); a slot whose blocks have all
// come back starts from its front again.
#include "engine/library/base/undo_memory.h"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace kelpar::undo_memory {
namespace {

constexpr size_t kSlots = 16;
constexpr size_t kSlotBytes = 256 * 1024;
constexpr size_t kAlign = alignof(std::max_align_t);

struct TSlot {
    std::atomic<bool> held{false};
    std::atomic<int32_t> live{0};  // blocks handed out and not yet back
    size_t used = 0;               // written by the holder only
};

std::atomic<char*> region{nullptr};
std::atomic<bool> mapping{false};
std::array<TSlot, kSlots> slots;

thread_local int held_slot = -1;
thread_local int undo_depth = 0;

char* SlotBase(int slot) { return region.load(std::memory_order_acquire) + static_cast<size_t>(slot) * kSlotBytes; }

}  // namespace

void Prepare() noexcept {
    if (region.load(std::memory_order_acquire) != nullptr) return;
    if (mapping.exchange(true, std::memory_order_acq_rel)) return;
    void* mapped = ::mmap(nullptr, kSlots * kSlotBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
        // Tried again at a later call.
        mapping.store(false, std::memory_order_release);
        return;
    }
    region.store(static_cast<char*>(mapped), std::memory_order_release);
}

void Enter() noexcept {
    if (undo_depth++ > 0 || region.load(std::memory_order_acquire) == nullptr) return;
    for (size_t i = 0; i < kSlots; ++i) {
        TSlot& slot = slots[i];
        bool free = false;
        if (!slot.held.compare_exchange_strong(free, true, std::memory_order_acq_rel)) continue;
        held_slot = static_cast<int>(i);
        // With none of its blocks out, no other thread touches the slot: it
        // starts from its front. Otherwise it goes on after them.
        if (slot.live.load(std::memory_order_acquire) == 0) slot.used = 0;
        return;
    }
    // Every slot held: this undo has only what the heap gives it.
}

void Leave() noexcept {
    if (undo_depth == 0 || --undo_depth > 0 || held_slot < 0) return;
    slots[static_cast<size_t>(held_slot)].held.store(false, std::memory_order_release);
    held_slot = -1;
}

void* Take(std::size_t size) noexcept {
    if (held_slot < 0) return nullptr;
    TSlot& slot = slots[static_cast<size_t>(held_slot)];
    if (slot.live.load(std::memory_order_acquire) == 0) slot.used = 0;
    const size_t rounded = (size + kAlign - 1) / kAlign * kAlign;
    if (rounded < size || rounded > kSlotBytes - slot.used) return nullptr;
    void* block = SlotBase(held_slot) + slot.used;
    slot.used += rounded;
    slot.live.fetch_add(1, std::memory_order_acq_rel);
    return block;
}

bool Owns(const void* block) noexcept {
    const char* base = region.load(std::memory_order_relaxed);
    const char* p = static_cast<const char*>(block);
    return base != nullptr && p >= base && p < base + kSlots * kSlotBytes;
}

void Give(void* block) noexcept {
    const size_t slot = static_cast<size_t>(static_cast<char*>(block) - region.load(std::memory_order_relaxed)) /
                        kSlotBytes;
    slots[slot].live.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace kelpar::undo_memory

// The sanitizers keep their own operator new (and end the process when
// memory runs out rather than fail an allocation): their builds keep it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace {

void* Allocate(std::size_t size) {
    if (size == 0) size = 1;
    for (;;) {
        if (void* block = std::malloc(size)) return block;
        // Only a thread inside an undo gets room of its slot.
        if (void* block = kelpar::undo_memory::Take(size)) return block;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void Release(void* block) noexcept {
    if (block == nullptr) return;
    if (kelpar::undo_memory::Owns(block)) {
        kelpar::undo_memory::Give(block);
        return;
    }
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }

#endif
