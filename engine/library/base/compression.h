// Compression of remote message payloads: one zlib stream (RFC 1950, deflate
// at level 9) per payload. Output buffers are heap blocks that the caller
// frees with FreeMemAndNil.
#pragma once

#include <cstdint>

namespace kelpar {

inline constexpr int kCompressionLevel = 9;

// Inflated payloads may not grow beyond this many bytes: a peer's few bytes
// must not be able to make the process allocate without bound.
inline constexpr int64_t kDefaultMaxDecompressedSize = int64_t{256} * 1024 * 1024;

// The cap as a setting; values are held within 0..INT32_MAX (a message
// length is 32-bit).
int64_t GetMaxDecompressedSize();
void SetMaxDecompressedSize(int64_t bytes);

// output := a new heap buffer with the zlib stream of the input (0 bytes give
// the stream of an empty payload). Any failure
// raises KELPAR_COMPRESS with empty context; nothing is left allocated.
void CompressBuffer(const uint8_t* input, int32_t input_length, uint8_t*& output,
                    int32_t& output_length);

// output := a new heap buffer with the inflated data (never null, also for
// 0 bytes). Bytes
// that are not exactly one zlib stream, or inflate beyond the cap, raise
// KELPAR_UNCOMPRESS with empty context; nothing is left allocated.
void DecompressBuffer(const uint8_t* input, int32_t input_length, uint8_t*& output,
                      int32_t& output_length);

}  // namespace kelpar
