// The process-wide pool of record bitmaps: released bitmaps keep their
// buffers, so repeated filtering allocates nothing. The pool's lock is a leaf:
// it is held only while the idle list is touched.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "engine/library/bitmaps/records_bitmap.h"
#include "platform/critical_section.h"

namespace kelpar {

class TRecordsBitmapStack {
public:
    TRecordsBitmapStack();
    // Frees the pooled bitmaps.
    ~TRecordsBitmapStack() = default;
    TRecordsBitmapStack(const TRecordsBitmapStack&) = delete;
    TRecordsBitmapStack& operator=(const TRecordsBitmapStack&) = delete;

    // The most recently returned bitmap with all bits clear, its capacity and
    // BitCount kept (callers call SetSize before use); a new empty bitmap
    // when the pool is empty.
    std::unique_ptr<TRecordsBitmap> Alloc();
    // Takes the bitmap back and empties the caller's reference; nothing for null.
    void Release(std::unique_ptr<TRecordsBitmap>& bitmap);

    size_t IdleCount() const;
    // Held over every fork (platform/fork_guard.h).
    void AroundFork(ForkStep step) { lock_.AroundFork(step); }

private:
    static constexpr size_t kInitialCapacity = 512;

    mutable CriticalSection lock_;
    std::vector<std::unique_ptr<TRecordsBitmap>> idle_;
};

// The one pool lives from engine start to engine stop. Creating it twice
// keeps the first; freeing it frees the pooled bitmaps.
void CreateRecordsBitmapStack();
void FreeRecordsBitmapStack();
// The pool, or null outside engine start and stop.
TRecordsBitmapStack* RecordsBitmapStack();

// Take from and give back to the process-wide pool. Without a pool a bitmap
// is simply created and freed, so a caller outside the engine's lifetime
// never meets a null pool.
std::unique_ptr<TRecordsBitmap> AllocRecordsBitmap();
void ReleaseRecordsBitmap(std::unique_ptr<TRecordsBitmap>& bitmap);

}  // namespace kelpar
