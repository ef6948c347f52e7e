// Memory for taking back a write that failed because the process ran out of
// it. A reserve freed into the common heap is taken by whichever thread
// allocates first, so with several threads out of memory the undo itself
// would fail part way. Instead each undo draws on a pool of its own: a slot
// of one region mapped once, at the first engine call, that only the thread
// holding the slot allocates from, and only after the ordinary allocator
// failed. Every other allocation, and every allocation of a thread outside an
// undo, is the ordinary allocator's, with nothing added but a range check at
// each delete.
#pragma once

#include <cstddef>

namespace kelpar::undo_memory {

// Maps the region (once; a no-op after it took or while it cannot be had).
void Prepare() noexcept;
// The calling thread enters (or, nested, goes deeper into) an undo: it holds
// a slot while any undo of it runs, where one is free.
void Enter() noexcept;
void Leave() noexcept;
// Room from the calling thread's slot while it is in an undo; nullptr outside
// one or when the slot is spent.
void* Take(std::size_t size) noexcept;
// Whether the block is the pool's, and giving it back (from any thread).
bool Owns(const void* block) noexcept;
void Give(void* block) noexcept;

}  // namespace kelpar::undo_memory
