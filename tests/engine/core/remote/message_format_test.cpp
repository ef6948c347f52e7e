// The framing owner: header layout, request blocks, compression, buffer
// steps, and the checked reads of a reply.
#include "engine/core/remote/message_format.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/library/base/compression.h"
#include "link_fixture.h"
#include "wire.h"

namespace kelpar {
namespace {

using testing::Bytes;
using testing::ErrorOf;

// Copies exactly Header().TotalLength bytes from the start of the message, so a comparison covers
// the header and the payload, compressed or not, and nothing of the buffer beyond them.
Bytes RequestBytes(const TRequestMessage& m) {
    return Bytes(m.Bytes(), m.Bytes() + m.Header().TotalLength);
}

// Each pass builds the same request and compares it with an image that testing::Frame builds on
// its own from the same five values, once plain and once with the payload compressed.
TEST(MessageFormat, RequestFramedByteForByteOnBothKinds) {
    for (bool compress : {false, true}) {
        TRequestMessage m;
        m.SetRequestCode(46);
        m.BeginRequest();
        m.WriteInt32(-2);
        m.WriteText("books");
        m.WriteInt8(1);
        m.WriteInt16(0x1234);
        m.WriteInt64(30300);
        // The flag picks the plain or the compressed payload, matching the flag the expected image
        // is built with.
        m.EndRequest(compress);
        const Bytes expected = testing::Frame(
            46, {testing::Le32(-2), testing::Text("books"), testing::Le8(1), testing::Le16(0x1234), testing::Le64(30300)},
            compress);
        EXPECT_EQ(RequestBytes(m), expected) << "compress " << compress;
    }
}

TEST(MessageFormat, EmptyPayload) {
    TRequestMessage m;
    m.SetRequestCode(9);
    m.BeginRequest();
    m.EndRequest(false);
    // Ten header bytes: a 32-bit little-endian total of 10 (4 + 2 + 4), the 16-bit code 9, then a
    // payload length of 0.
    EXPECT_EQ(RequestBytes(m), (Bytes{10, 0, 0, 0, 9, 0, 0, 0, 0, 0}));
    // The same message is used again: BeginRequest starts it over, so the second frame must carry
    // nothing of the first.
    m.BeginRequest();
    m.EndRequest(true);  // the zlib image of no bytes
    EXPECT_EQ(RequestBytes(m), testing::FramePayload(9, Bytes{}, true));
    // A compressed empty payload still holds bytes, so the total grows past the bare header;
    // ReplyHeaderChecked accordingly expects an empty payload marked as compressed to be refused.
    EXPECT_GT(m.Header().TotalLength, 10);
}

// Grow rounds the capacity up to whole 4096-byte steps: 10 gives 4096 and 4097 gives 8192, and the
// bytes already held survive the step, as the 0x5A marker at the last byte of the first step
// checks.
TEST(MessageFormat, BuffersGrowInSteps) {
    TMessageBuffer b;
    EXPECT_EQ(b.Capacity(), 0);
    b.Grow(10);
    EXPECT_EQ(b.Capacity(), 4096);
    b.Data()[4095] = 0x5A;
    b.Grow(4097);
    EXPECT_EQ(b.Capacity(), 8192);
    EXPECT_EQ(b.Data()[4095], 0x5A);
    b.Grow(100);  // never shrinks
    EXPECT_EQ(b.Capacity(), 8192);
    // Grow returns false for 2^31 bytes, one past the largest signed 32-bit value.
    EXPECT_FALSE(b.Grow(int64_t{1} << 31));
    // Zero is the one size here that shrinks the buffer, dropping its capacity back to nothing.
    b.Grow(0);
    EXPECT_EQ(b.Capacity(), 0);
}

// A reply put into the buffer as it came off the wire.
TReplyMessage Received(const Bytes& wire, bool inflate) {
    // Sizes the buffer to the wire bytes, copies them in as a socket read would, then Decode
    // checks the header against the length received and inflates the payload when asked; a bad
    // header raises from here.
    TReplyMessage r;
    r.Buffer().Grow(static_cast<int64_t>(wire.size()));
    std::memcpy(r.Buffer().Data(), wire.data(), wire.size());
    r.Decode(static_cast<int32_t>(wire.size()), inflate);
    return r;
}

// The five values come back in the order they were written, and once Remaining is zero a further
// read raises KELPAR_UNCOMPRESS, the code every malformed reply in this file gets.
TEST(MessageFormat, ReplyDecodedAndReadInOrder) {
    for (bool inflate : {false, true}) {
        const Bytes wire = testing::Frame(
            0, {testing::Le32(77), testing::Text("name"), testing::Le8(1), testing::Le16(9), testing::Le64(-5)}, inflate);
        TReplyMessage r = Received(wire, inflate);
        EXPECT_EQ(r.Status(), 0);
        EXPECT_EQ(r.ReadInt32(), 77);
        EXPECT_EQ(r.ReadText(255), "name");
        EXPECT_EQ(r.ReadInt8(), 1);
        EXPECT_EQ(r.ReadInt16(), 9);
        EXPECT_EQ(r.ReadInt64(), -5);
        EXPECT_EQ(r.Remaining(), 0);
        EXPECT_EQ(ErrorOf([&] { r.ReadInt8(); }), KELPAR_UNCOMPRESS);
    }
}

TEST(MessageFormat, ReplyBlockReadIsCheckedAgainstTheDestination) {
    // [len][bytes] with the length field forged in each case.
    struct Case {
        const char* what;
        int32_t length;
        size_t bytes_present;
        int32_t expected;
    } cases[] = {
        {"longer than the destination", 9, 9, 8},
        {"negative", -1, 4, 8},
        {"most negative", INT32_MIN, 4, 8},
        {"past the reply's end", 100, 4, 200},
        {"huge", INT32_MAX, 4, INT32_MAX},
    };
    // Each payload is the forged length field followed by bytes_present filler bytes of 0xEE.
    for (const Case& c : cases) {
        Bytes payload = testing::Le32(c.length);
        payload.resize(payload.size() + c.bytes_present, 0xEE);
        TReplyMessage r = Received(testing::FramePayload(0, payload, false), false);
        std::vector<uint8_t> dest(8, 0x11);
        uint8_t* target = dest.data();
        // Every expected value is at least 8, so min caps the limit at 8, the destination's size;
        // each forged length must be refused before any byte is copied, as the next check shows.
        EXPECT_EQ(ErrorOf([&] { r.ReadReplyBlock(target, std::min<int32_t>(c.expected, 8)); }), KELPAR_UNCOMPRESS)
            << c.what;
        EXPECT_EQ(dest, std::vector<uint8_t>(8, 0x11)) << c.what << ": nothing written";
    }
    // A length field cut short by the end of the reply.
    TReplyMessage r = Received(testing::FramePayload(0, Bytes{1, 0}, false), false);
    uint8_t b[4];
    EXPECT_EQ(ErrorOf([&] { r.ReadReplyBlock(b, 4); }), KELPAR_UNCOMPRESS);
    // An integer block of the wrong width.
    TReplyMessage w = Received(testing::Frame(0, {testing::Le16(1)}, false), false);
    EXPECT_EQ(ErrorOf([&] { w.ReadInt32(); }), KELPAR_UNCOMPRESS);
}

TEST(MessageFormat, ReplyHeaderChecked) {
    struct Case {
        const char* what;
        Bytes wire;
        bool inflate;
    };
    // Header bytes 0-3 hold the total, 4-5 the status and 6-9 the payload length, so each edit
    // below forges one field of an otherwise valid frame.
    Bytes good = testing::Frame(0, {testing::Le32(1)}, false);
    Bytes wrong_payload = good;
    // Low byte of the payload length, so it no longer matches the bytes that follow.
    wrong_payload[6] = 99;
    Bytes negative_payload = good;
    // High byte of the payload length: 0x80 sets the sign bit and makes it negative.
    negative_payload[9] = 0x80;
    Bytes total_mismatch = good;
    // Low byte of the total, so it no longer matches the count of bytes that arrive.
    total_mismatch[0] = 200;
    // Five raw bytes, decoded with inflation on though they are not a zlib stream.
    Bytes garbage_zlib = testing::FramePayload(0, Bytes{1, 2, 3, 4, 5}, false);
    Bytes trailing = testing::FramePayload(0, [] {
        // A whole zlib stream with one extra byte after it; the decoder has to reject the trailing
        // byte rather than stop at the stream's end.
        Bytes z = testing::Deflate(Bytes{1, 2, 3});
        z.push_back(0);
        return z;
    }(), false);
    const Case cases[] = {
        {"payload length disagrees", wrong_payload, false},
        {"payload length negative", negative_payload, false},
        {"total disagrees with what arrived", total_mismatch, false},
        {"not a zlib stream", garbage_zlib, true},
        {"bytes after the zlib stream", trailing, true},
        {"empty compressed payload", testing::FramePayload(0, Bytes{}, false), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorOf([&] { Received(c.wire, c.inflate); }), KELPAR_UNCOMPRESS) << c.what;
    }
}

// The cap is a process-wide setting, so it is saved and put back; 1 MiB of zeros deflates to a
// small payload but would inflate far past the 64 KiB cap, and Decode must refuse it.
TEST(MessageFormat, InflationCapped) {
    const int64_t saved = GetMaxDecompressedSize();
    SetMaxDecompressedSize(64 * 1024);
    const Bytes bomb = testing::FramePayload(0, testing::Deflate(Bytes(1 << 20, 0)), false);
    EXPECT_EQ(ErrorOf([&] { Received(bomb, true); }), KELPAR_UNCOMPRESS);
    SetMaxDecompressedSize(saved);
}

}  // namespace
}  // namespace kelpar
