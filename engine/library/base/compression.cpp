/*
 * Compresses and inflates whole payloads with zlib, one call each, and hands back malloc'd blocks
 * that pass to the caller only on success. DecompressBuffer starts from a size guess and doubles
 * its block as inflate fills it, stopping at a process-wide cap held in an atomic. Every failure
 * raises an engine error, and HeapBlock and InflateStream free the block and the zlib state on the
 * way out.
 */
#include "engine/library/base/compression.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "engine/library/base/errors.h"

namespace kelpar {
namespace {

// Read once per DecompressBuffer call; being atomic, it can be changed from another thread without
// a lock.
std::atomic<int64_t> g_max_decompressed{kDefaultMaxDecompressedSize};

// First guess of the inflated size, as a multiple of the input length.
constexpr int64_t kFirstGuessFactor = 4;
// Example: a 100-byte input first gets max(400, 4096) = 4096 bytes of room, and a 10000-byte one
// gets 40000.
constexpr int64_t kFirstGuessMinimum = 4096;

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using HeapBlock = std::unique_ptr<uint8_t, FreeDeleter>;

// A request for 0 bytes becomes 1, so a successful call never hands back a null block, even for
// empty output.
HeapBlock Allocate(int64_t bytes) {
    return HeapBlock(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max<int64_t>(bytes, 1)))));
}

// Ends the inflate stream on every way out.
class InflateStream {
public:
    InflateStream() {
        if (inflateInit(&stream_) != Z_OK) RaiseEngineError(KELPAR_UNCOMPRESS);
    }
    ~InflateStream() { inflateEnd(&stream_); }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;
    z_stream* operator->() { return &stream_; }
    z_stream* get() { return &stream_; }

private:
    z_stream stream_{};
};

}  // namespace

int64_t GetMaxDecompressedSize() { return g_max_decompressed.load(); }

void SetMaxDecompressedSize(int64_t bytes) {
    // The upper bound keeps cap + 1 within 2^31 and lets the produced length be cast to int32_t.
    g_max_decompressed.store(std::clamp<int64_t>(bytes, 0, INT32_MAX));
}

void CompressBuffer(const uint8_t* input, int32_t input_length, uint8_t*& output,
                    int32_t& output_length) {
    static const uint8_t kEmpty = 0;
    if (input_length < 0 || (input == nullptr && input_length > 0)) {
        RaiseEngineError(KELPAR_COMPRESS);
    }
    // compress2 gets a real address even for an empty input given as null.
    if (input == nullptr) input = &kEmpty;
    uLongf length = compressBound(static_cast<uLong>(input_length));
    HeapBlock block = Allocate(static_cast<int64_t>(length));
    if (!block) RaiseEngineError(KELPAR_COMPRESS);
    if (compress2(block.get(), &length, input, static_cast<uLong>(input_length),
                  kCompressionLevel) != Z_OK ||
        length > static_cast<uLongf>(INT32_MAX)) {
        RaiseEngineError(KELPAR_COMPRESS);
    }
    output = block.release();
    output_length = static_cast<int32_t>(length);
}

void DecompressBuffer(const uint8_t* input, int32_t input_length, uint8_t*& output,
                      int32_t& output_length) {
    if (input_length < 0 || (input == nullptr && input_length > 0)) {
        RaiseEngineError(KELPAR_UNCOMPRESS);
    }
    const int64_t cap = GetMaxDecompressedSize();
    // One byte past the cap is room enough to see that a stream exceeds it.
    const int64_t room_limit = cap + 1;
    int64_t room = std::min(std::max(int64_t{input_length} * kFirstGuessFactor, kFirstGuessMinimum),
                            room_limit);
    HeapBlock block = Allocate(room);
    if (!block) RaiseEngineError(KELPAR_UNCOMPRESS);

    InflateStream stream;
    stream->next_in = const_cast<Bytef*>(input);
    stream->avail_in = static_cast<uInt>(input_length);
    int64_t produced = 0;
    for (;;) {
        // When the block is full and already at room_limit, the output has passed the cap.
        if (produced == room) {
            if (room == room_limit) RaiseEngineError(KELPAR_UNCOMPRESS);
            room = std::min(room * 2, room_limit);
            // If realloc fails, the old block stays owned and is freed. If it succeeds, the old
            // pointer is no longer valid, so it is released rather than freed.
            auto* grown = static_cast<uint8_t*>(std::realloc(block.get(), static_cast<size_t>(room)));
            if (!grown) RaiseEngineError(KELPAR_UNCOMPRESS);
            block.release();
            block.reset(grown);
        }
        stream->next_out = block.get() + produced;
        stream->avail_out = static_cast<uInt>(room - produced);
        const int rc = inflate(stream.get(), Z_NO_FLUSH);
        // inflate lowers avail_out as it writes, so room minus avail_out is the total written so
        // far.
        produced = room - stream->avail_out;
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR with room left means the input ended inside the stream.
        if (rc == Z_OK || (rc == Z_BUF_ERROR && stream->avail_out == 0)) continue;
        RaiseEngineError(KELPAR_UNCOMPRESS);
    }
    // Bytes after the stream's end are not part of any payload.
    if (produced > cap || stream->avail_in != 0) RaiseEngineError(KELPAR_UNCOMPRESS);

    output = block.release();
    output_length = static_cast<int32_t>(produced);
}

}  // namespace kelpar
