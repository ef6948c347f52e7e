// Cache sizes of the three table files.
#include "engine/files/cache/object_cache.h"

namespace kelpar {

namespace {

constexpr int32_t kMaxCachedObjects = 8192;

// bytes div size, capped at 8192 objects; 8192 when the size is unknown (0).
int32_t ObjectsIn(int32_t bytes, uint16_t size) {
    if (size == 0) return kMaxCachedObjects;
    return std::min(bytes / size, kMaxCachedObjects);
}

// bytes div size objects per read, at least one so that a large object is
// still read whole.
int32_t ReadAheadIn(int32_t bytes, uint16_t size) {
    if (size == 0) return 1;
    return std::max(bytes / size, 1);
}

}  // namespace

TObjectCacheSizing RecordCacheSizing(uint16_t record_size) {
    TObjectCacheSizing sizing;
    sizing.ObjectSize = record_size;
    sizing.DefaultCapacity = ObjectsIn(16384, record_size);
    sizing.GrowthStep = 64;
    sizing.ProbeCount = 4;
    sizing.ReadAheadCount = ReadAheadIn(8192, record_size);
    sizing.PoolReserve = 16384;
    return sizing;
}

TObjectCacheSizing PageCacheSizing() {
    TObjectCacheSizing sizing;
    sizing.ObjectSize = kIndexPageSize;
    sizing.DefaultCapacity = 2;
    sizing.GrowthStep = 4;
    sizing.ProbeCount = 2;
    sizing.ReadAheadCount = 1;  // index pages are never read ahead
    sizing.PoolReserve = 4096;
    sizing.NumberMap = true;
    return sizing;
}

TObjectCacheSizing BlockCacheSizing(uint16_t block_size) {
    TObjectCacheSizing sizing;
    sizing.ObjectSize = block_size;
    sizing.DefaultCapacity = ObjectsIn(32768, block_size);
    sizing.GrowthStep = 16;
    sizing.ProbeCount = 4;
    sizing.ReadAheadCount = ReadAheadIn(16384, block_size);
    sizing.PoolReserve = 4096;
    return sizing;
}

}  // namespace kelpar
