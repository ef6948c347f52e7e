/*
 * Tests the engine's buffer compression. Output of CompressBuffer is checked against zlib's own
 * uncompress and round-tripped through DecompressBuffer. Malformed streams, bad arguments and
 * output over the global size cap must raise KELPAR_UNCOMPRESS or KELPAR_COMPRESS with an empty
 * context. The helpers turn the out-pointer and length API into vectors. ZeroStream builds very
 * compressible streams with zlib directly. MaxDecompressedSize sets the process-wide cap for one
 * scope and restores it when the scope ends, so later tests see the value they started with.
 */
#include "engine/library/base/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "engine/library/base/errors.h"
#include "engine/library/base/utils.h"

namespace kelpar {
namespace {

// Copies the n bytes CompressBuffer allocates into a vector and frees the engine buffer with
// FreeMemAndNil, so no test holds raw engine memory.
std::vector<uint8_t> Compress(const std::vector<uint8_t>& in) {
    uint8_t* out = nullptr;
    int32_t n = 0;
    CompressBuffer(in.data(), static_cast<int32_t>(in.size()), out, n);
    std::vector<uint8_t> result(out, out + n);
    FreeMemAndNil(out);
    return result;
}

// Same wrapping for DecompressBuffer; the check below requires a buffer even when the result is
// empty, as in the zero-cap case where an empty stream decompresses.
std::vector<uint8_t> Decompress(const std::vector<uint8_t>& in) {
    uint8_t* out = nullptr;
    int32_t n = 0;
    DecompressBuffer(in.data(), static_cast<int32_t>(in.size()), out, n);
    EXPECT_NE(out, nullptr);
    std::vector<uint8_t> result(out, out + n);
    FreeMemAndNil(out);
    return result;
}

// Runs fn, expecting the engine error code with an empty context.
template <typename Fn>
void ExpectEngineError(uint16_t code, Fn fn) {
    // Only an EKELPAREngineError is caught; any other exception escapes and fails the test, and
    // returning normally is recorded as a failure.
    try {
        fn();
        ADD_FAILURE() << "no engine error";
    } catch (const EKELPAREngineError& e) {
        EXPECT_EQ(e.ErrorCode, code);
        // Compression errors are raised without table or message context, so both strings must
        // stay empty.
        EXPECT_EQ(e.ErrorTable, "");
        EXPECT_EQ(e.ErrorText, "");
        // The full text is the fixed prefix, the decimal code, a space and the code's message
        // text.
        EXPECT_EQ(std::string(e.what()), "KELPAR Engine Error # " + std::to_string(code) + " " +
                                             ErrorMessageText(code));
    }
}

// Deflates size zero bytes in one stream without holding them all.
std::vector<uint8_t> ZeroStream(size_t size) {
    // Level 9 deflate of zeros fed 64 KiB at a time, e.g. 100000 bytes goes in as 65536 then
    // 34464, and only the last chunk uses Z_FINISH; a size of 0 finishes at once.
    z_stream zs{};
    EXPECT_EQ(deflateInit(&zs, 9), Z_OK);
    std::vector<uint8_t> zeros(64 * 1024, 0), out(1024 * 1024);
    std::vector<uint8_t> result;
    size_t left = size;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        const size_t chunk = std::min(left, zeros.size());
        zs.next_in = zeros.data();
        zs.avail_in = static_cast<uInt>(chunk);
        left -= chunk;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // Drains output in 1 MiB passes; a pass that leaves room means deflate has consumed this
        // chunk.
        do {
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&zs, flush);
            // Appends only the bytes written in this pass, from the start of out up to next_out.
            result.insert(result.end(), out.data(), zs.next_out);
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    return result;
}

class MaxDecompressedSize {
public:
    // The current cap is read before the new one is set, so the destructor restores the value from
    // before the guard.
    explicit MaxDecompressedSize(int64_t bytes) : saved_(GetMaxDecompressedSize()) {
        SetMaxDecompressedSize(bytes);
    }
    ~MaxDecompressedSize() { SetMaxDecompressedSize(saved_); }

private:
    int64_t saved_;
};

TEST(Compression, RoundTrip) {
    // Fixed seed, so the 1 MiB of noise is the same on every run.
    std::mt19937 rng(5);
    std::vector<std::vector<uint8_t>> inputs = {{}, {42}};
    const std::string text = "Error compressing data. Error compressing data. Books and more books.";
    inputs.emplace_back(text.begin(), text.end());
    std::vector<uint8_t> noise(1 << 20);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
    inputs.push_back(noise);
    std::vector<uint8_t> runs(3 << 20);
    // Runs of 1000 equal bytes; the byte value wraps every 256000 bytes after the uint8_t cast.
    for (size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<uint8_t>(i / 1000);
    inputs.push_back(runs);
    for (const std::vector<uint8_t>& in : inputs) {
        const std::vector<uint8_t> packed = Compress(in);
        // A zlib stream (RFC 1950) at maximum compression.
        ASSERT_GE(packed.size(), 2u);
        EXPECT_EQ(packed[0], 0x78);
        EXPECT_EQ(packed[1], 0xDA);
        // zlib is given room for exactly the original length, so Z_OK also proves the stream
        // decodes to no more than that.
        uLongf n = static_cast<uLongf>(in.size());
        // One spare byte keeps the buffer non-empty, so data() points at storage even for the
        // empty input.
        std::vector<uint8_t> check(in.size() + 1);
        ASSERT_EQ(uncompress(check.data(), &n, packed.data(), static_cast<uLong>(packed.size())),
                  Z_OK);
        EXPECT_EQ(n, in.size());
        EXPECT_EQ(Decompress(packed), in) << "size " << in.size();
    }
}

TEST(Compression, BadPayloadsRaiseUncompressError) {
    const std::string text(5000, 'x');
    const std::vector<uint8_t> good = Compress(std::vector<uint8_t>(text.begin(), text.end()));
    std::vector<std::vector<uint8_t>> bad = {
        {},                                     // no stream at all
        {'h', 'e', 'l', 'l', 'o', ' ', 'w'},  // not zlib
        {0x78, 0xDA},                           // header only
    };
    // Drops the last byte of the trailing checksum.
    bad.emplace_back(good.begin(), good.end() - 1);  // truncated checksum
    // Half a stream: the data ends before the final block.
    bad.emplace_back(good.begin(), good.begin() + good.size() / 2);
    std::vector<uint8_t> flipped = good;
    flipped.back() ^= 0x01;  // wrong checksum
    bad.push_back(flipped);
    std::vector<uint8_t> trailing = good;
    // A byte after a complete stream must also be rejected, so the whole input has to be consumed.
    trailing.push_back(0);  // bytes after the stream
    bad.push_back(trailing);
    std::vector<uint8_t> dict = {0x78, 0xBB, 0, 0, 0, 1};  // asks for a preset dictionary
    bad.push_back(dict);
    for (const std::vector<uint8_t>& in : bad) {
        SCOPED_TRACE(in.size());
        ExpectEngineError(KELPAR_UNCOMPRESS, [&] { Decompress(in); });
    }
    uint8_t* out = nullptr;
    int32_t n = 0;
    // A negative length and a null source with a positive length are both rejected before any
    // output is allocated, which the check on out confirms.
    ExpectEngineError(KELPAR_UNCOMPRESS, [&] { DecompressBuffer(good.data(), -1, out, n); });
    ExpectEngineError(KELPAR_UNCOMPRESS, [&] { DecompressBuffer(nullptr, 10, out, n); });
    EXPECT_EQ(out, nullptr);
}

TEST(Compression, BadInputRaisesCompressError) {
    uint8_t* out = nullptr;
    int32_t n = 0;
    const uint8_t byte = 1;
    ExpectEngineError(KELPAR_COMPRESS, [&] { CompressBuffer(&byte, -1, out, n); });
    ExpectEngineError(KELPAR_COMPRESS, [&] { CompressBuffer(nullptr, 5, out, n); });
    EXPECT_EQ(out, nullptr);
    // A null source with length zero is accepted and still yields a non-empty zlib stream.
    CompressBuffer(nullptr, 0, out, n);  // an empty payload has a stream too
    EXPECT_GT(n, 0);
    FreeMemAndNil(out);
}

// A peer's payload may not inflate beyond the cap, however small it arrives.
TEST(Compression, InflationIsCapped) {
    // The default cap is 256 MiB.
    EXPECT_EQ(GetMaxDecompressedSize(), int64_t{256} * 1024 * 1024);
    const std::vector<uint8_t> exact = ZeroStream(100000);
    {
        MaxDecompressedSize cap(100000);
        // The cap is inclusive: output exactly equal to it is accepted.
        EXPECT_EQ(Decompress(exact).size(), 100000u);
    }
    {
        MaxDecompressedSize cap(99999);
        // One byte under the output size, the same stream is refused.
        ExpectEngineError(KELPAR_UNCOMPRESS, [&] { Decompress(exact); });
    }
    {
        MaxDecompressedSize cap(1 << 20);
        // 64 MiB of zeros compresses to under 100000 bytes, yet it is refused because the cap
        // limits the output, not the input.
        const std::vector<uint8_t> bomb = ZeroStream(size_t{64} << 20);
        EXPECT_LT(bomb.size(), 100000u);
        ExpectEngineError(KELPAR_UNCOMPRESS, [&] { Decompress(bomb); });
    }
    {
        MaxDecompressedSize cap(0);
        // With a cap of 0 an empty payload still decompresses, while any single byte of output is
        // refused.
        EXPECT_TRUE(Decompress(Compress({})).empty());
        ExpectEngineError(KELPAR_UNCOMPRESS, [&] { Decompress(Compress({1})); });
    }
}

// The setter clamps its argument into 0..INT32_MAX, the range of the int32_t output length.
TEST(Compression, CapSettingStaysWithinMessageLengths) {
    // Guards the current cap so the clamped values set below do not leak into other tests.
    MaxDecompressedSize restore(GetMaxDecompressedSize());
    SetMaxDecompressedSize(-5);
    EXPECT_EQ(GetMaxDecompressedSize(), 0);
    SetMaxDecompressedSize(int64_t{1} << 40);
    EXPECT_EQ(GetMaxDecompressedSize(), INT32_MAX);
}

}  // namespace
}  // namespace kelpar
