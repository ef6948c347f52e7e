// A cache owner over an in-memory "file" of 4-byte images, recording every
// read and write, for the object cache tests and benchmark.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/files/cache/object_cache.h"
#include "engine/library/base/errors.h"

namespace kelpar::testing {

// A cache object whose whole image is one 4-byte value; ClearImage resets that value to 0.
struct TestObject : TCacheObject {
    uint32_t value = 0;

protected:
    void ClearImage() override { value = 0; }
};

// One recorded run of I/O: the first object number (counted from 1), how many objects, and for
// writes the flush flag it was given. Reads always record flush as false.
struct RunIo {
    int32_t first;
    int32_t count;
    bool flush;
    bool operator==(const RunIo&) const = default;
};

// The sizes are small so that tests reach the growth, probing and read-ahead limits with only a
// few objects. ObjectSize 4 matches the 4-byte images that the fake reads and writes.
inline TObjectCacheSizing SmallSizing() {
    TObjectCacheSizing sizing;
    sizing.ObjectSize = 4;
    sizing.DefaultCapacity = 4;
    sizing.GrowthStep = 2;
    sizing.ProbeCount = 2;
    sizing.ReadAheadCount = 4;
    sizing.PoolReserve = 8;
    return sizing;
}

class FakeFile : public TObjectCacheOwner<TestObject> {
public:
    explicit FakeFile(int slots = 1, const TObjectCacheSizing& sizing = SmallSizing())
        : cache(*this, slots, sizing) {}

    std::unique_ptr<TestObject> CreateObject() override {
        ++created;
        return std::make_unique<TestObject>();
    }

    size_t ReadImages(int32_t first, int32_t count, uint8_t* buffer) override {
        if (record_io) reads.push_back({first, count, false});
        // Object n sits at stored[n - 1]. For example, with 5 stored and first 4, count 4:
        // available is 5 - 4 + 1 = 2, so 8 bytes are copied, or an error is raised first if short
        // reads are not allowed.
        int64_t available = static_cast<int64_t>(stored.size()) - first + 1;
        if (available < 0) available = 0;
        if (available > count) available = count;
        if (available < count && !allow_short_read) RaiseEngineError(KELPAR_READERR);
        for (int64_t i = 0; i < available; ++i) {
            std::memcpy(buffer + i * 4, &stored[static_cast<size_t>(first - 1 + i)], 4);
        }
        // Returns bytes, not objects.
        return static_cast<size_t>(available) * 4;
    }

    void StoreImage(TestObject& object, uint8_t* image) override {
        std::memcpy(image, &object.value, 4);
    }

    void WriteImages(int32_t first, int32_t count, const uint8_t* buffer, bool flush) override {
        // Each of the next fail_writes writes raises before anything is recorded or stored.
        if (fail_writes > 0) {
            --fail_writes;
            RaiseEngineError(KELPAR_WRITEERR);
        }
        if (record_io) writes.push_back({first, count, flush});
        // Writing past the end pads with zeros. For example, with 3 stored, first 7 and count 2,
        // the vector grows to 8 and objects 4 to 6 read back as 0.
        const size_t end = static_cast<size_t>(first - 1 + count);
        if (stored.size() < end) stored.resize(end, 0);
        for (int32_t i = 0; i < count; ++i) {
            std::memcpy(&stored[static_cast<size_t>(first - 1 + i)], buffer + i * 4, 4);
        }
    }

    bool WriteBack() override {
        ++write_backs;
        // Counts the call, then passes write-back to the cache, which writes its modified objects
        // through WriteImages.
        return cache.WriteModified(false);
    }

    bool HoldsTransactionLock() override { return in_transaction; }

    [[noreturn]] void RaiseCorrupt() override { RaiseEngineError(KELPAR_FILECORRUPT); }

    // A fetch whose miss runs the given change check and run length and
    // loads the 4-byte value.
    bool Fetch(int slot, int32_t n, TestObject*& object, int32_t run = 1, bool forward = true,
               bool changed = false) {
        // The callbacks capture locals by reference, so they are only valid during this Fetch
        // call. Their counters show the tests which miss steps the cache ran.
        auto miss = MakeFetchMiss<TestObject>(
            [&] {
                ++change_checks;
                return changed;
            },
            [&] {
                ++run_lengths;
                return run;
            },
            [&](TestObject& o, uint8_t* image) {
                // Raises before the value is copied or the load is counted.
                if (o.Number() == fail_load_of) RaiseEngineError(KELPAR_FILECORRUPT);
                std::memcpy(&o.value, image, 4);
                ++loads;
            });
        return cache.Fetch(slot, n, forward, miss, object);
    }

    // Objects 1..count on disk with value 100 + n.
    void FillDisk(int32_t count) {
        stored.clear();
        for (int32_t n = 1; n <= count; ++n) stored.push_back(static_cast<uint32_t>(100 + n));
    }

    std::vector<uint32_t> stored;
    std::vector<RunIo> reads;
    std::vector<RunIo> writes;
    bool record_io = true;  // off in long benchmark loops
    bool allow_short_read = true;
    bool in_transaction = false;
    int fail_writes = 0;
    int32_t fail_load_of = -1;
    int write_backs = 0;
    int created = 0;
    int loads = 0;
    int change_checks = 0;
    int run_lengths = 0;
    // Declared last, so every field above is already initialized when the cache is built with
    // *this.
    TObjectCache<TestObject> cache;
};

}  // namespace kelpar::testing
