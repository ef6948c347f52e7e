// The remote framing written out by hand for the tests, independent of the
// engine's own encoder: little-endian integers, [int32 n][n bytes] blocks, a
// 10-byte header, zlib level 9 for compressed payloads.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelpar::testing {

using Bytes = std::vector<uint8_t>;

// Writes the low size bytes of value, least significant first, and drops any higher bytes; for
// example Le(0x0102, 2) gives {0x02, 0x01}.
inline Bytes Le(uint64_t value, int size) {
    Bytes b(static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    return b;
}
inline Bytes Le8(uint8_t v) { return Le(v, 1); }
inline Bytes Le16(uint16_t v) { return Le(v, 2); }
// The cast to unsigned writes a negative number's two's complement bytes, so Le32(-1) gives four
// 0xFF bytes.
inline Bytes Le32(int32_t v) { return Le(static_cast<uint32_t>(v), 4); }
inline Bytes Le64(int64_t v) { return Le(static_cast<uint64_t>(v), 8); }
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Reverses Le: assembles size bytes at p, least significant first, without sign extension, so the
// caller casts to get a signed value. The caller must make sure size bytes are readable.
inline uint64_t GetLe(const uint8_t* p, int size) {
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Each block is written as its int32 length and then its bytes. An empty block adds four zero
// bytes, and an empty list gives an empty payload.
inline Bytes Payload(const std::vector<Bytes>& blocks) {
    Bytes p;
    for (const Bytes& b : blocks) {
        Append(p, Le32(static_cast<int32_t>(b.size())));
        Append(p, b);
    }
    return p;
}

inline Bytes Deflate(const Bytes& plain) {
    // compressBound gives the worst-case output size, so a single compress2 call fits. compress2
    // then lowers length to the real size, which the later resize uses.
    uLongf length = compressBound(static_cast<uLong>(plain.size()));
    Bytes out(length);
    if (compress2(out.data(), &length, plain.data(), static_cast<uLong>(plain.size()), 9) != Z_OK) {
        throw std::runtime_error("deflate");
    }
    out.resize(length);
    return out;
}

// The inflated bytes; throws on a broken stream.
inline Bytes Inflate(const Bytes& packed) {
    z_stream s{};
    if (inflateInit(&s) != Z_OK) throw std::runtime_error("inflate");
    // A first guess at the output room: four times the input, or at least 4096 bytes. The loop
    // doubles it whenever inflate fills it.
    Bytes out(std::max<size_t>(packed.size() * 4, 4096));
    s.next_in = const_cast<Bytef*>(packed.data());
    s.avail_in = static_cast<uInt>(packed.size());
    for (;;) {
        // next_out is recomputed from total_out on every pass because a resize may have moved the
        // vector's buffer.
        s.next_out = out.data() + s.total_out;
        s.avail_out = static_cast<uInt>(out.size() - s.total_out);
        const int rc = inflate(&s, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            inflateEnd(&s);
            throw std::runtime_error("inflate");
        }
        // Z_BUF_ERROR with the output full only means more room is needed. With room left, it
        // means the input ended before the stream did, so the stream is truncated and the call
        // throws.
        if (s.avail_out == 0) {
            out.resize(out.size() * 2);
        } else if (rc == Z_BUF_ERROR) {
            inflateEnd(&s);
            throw std::runtime_error("inflate");
        }
    }
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

// A whole message: header, then the payload (deflated when compress).
inline Bytes FramePayload(uint16_t code, const Bytes& payload, bool compress) {
    const Bytes wire = compress ? Deflate(payload) : payload;
    // The first int32 counts the 10 header bytes (itself, the 2-byte code and the 4-byte payload
    // length) plus the wire payload; a 5-byte payload gives 15.
    Bytes m = Le32(static_cast<int32_t>(wire.size() + 10));
    Append(m, Le16(code));
    Append(m, Le32(static_cast<int32_t>(wire.size())));
    Append(m, wire);
    return m;
}

// A whole message whose payload is the blocks.
inline Bytes Frame(uint16_t code, const std::vector<Bytes>& blocks, bool compress) {
    return FramePayload(code, Payload(blocks), compress);
}

// The blocks of a plain payload; throws when they do not fill it exactly.
inline std::vector<Bytes> SplitBlocks(const Bytes& payload) {
    std::vector<Bytes> blocks;
    size_t at = 0;
    // Consumes [length][bytes] pairs until the payload is used up. One to three leftover bytes
    // cannot hold a length and throw.
    while (at < payload.size()) {
        if (payload.size() - at < 4) throw std::runtime_error("block length");
        const auto n = static_cast<uint32_t>(GetLe(payload.data() + at, 4));
        at += 4;
        // Compares n with the bytes remaining rather than adding at + n, so a large length cannot
        // wrap the sum.
        if (n > payload.size() - at) throw std::runtime_error("block bytes");
        blocks.emplace_back(payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(at + n));
        at += n;
    }
    return blocks;
}

inline std::vector<Bytes> SixTexts(const std::string& user, const std::string& database,
                                   const std::string& table, const std::string& field,
                                   const std::string& index, const std::string& message) {
    return {Text(user), Text(database), Text(table), Text(field), Text(index), Text(message)};
}

}  // namespace kelpar::testing
