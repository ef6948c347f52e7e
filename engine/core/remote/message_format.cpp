/*
 * Builds and parses the framed messages of the remote link: a header holding total length, code
 * and payload length in little-endian form, then parameter blocks that each start with a 4-byte
 * length. A request is built in a growable buffer by BeginRequest, then the Write methods, then
 * EndRequest, which may compress the payload and writes the header last. A reply lands raw in its
 * buffer; Decode checks both header lengths against the bytes received and may inflate, then the
 * Read methods take blocks in order from position_. A failed length check raises KELPAR_COMPRESS
 * while building a request and KELPAR_UNCOMPRESS while reading a reply.
 */
#include "engine/core/remote/message_format.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "engine/library/base/compression.h"
#include "engine/library/base/errors.h"

namespace kelpar {
namespace {

// Writes the low size bytes of value, least significant first: 0x1234 with size 2 gives 34 12.
void PutLE(uint8_t* out, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Reverses PutLE; 34 12 with size 2 gives 0x1234.
uint64_t GetLE(const uint8_t* in, int size) {
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) value |= uint64_t{in[i]} << (8 * i);
    return value;
}

// A unique_ptr with this deleter releases a block with std::free, so a packed or inflated copy is
// freed on return and when an error is raised.
struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using HeapBlock = std::unique_ptr<uint8_t, FreeDeleter>;

// Header lengths are int32, so no message may be longer than this.
constexpr int64_t kMaxMessage = std::numeric_limits<int32_t>::max();

}  // namespace

void MessageHeader::EncodeTo(uint8_t* out) const {
    PutLE(out + message_header::kTotalLength, static_cast<uint32_t>(TotalLength), 4);
    PutLE(out + message_header::kCode, Code, 2);
    PutLE(out + message_header::kPayloadLength, static_cast<uint32_t>(PayloadLength), 4);
}

MessageHeader MessageHeader::DecodeFrom(const uint8_t* in) {
    MessageHeader h;
    h.TotalLength = static_cast<int32_t>(static_cast<uint32_t>(GetLE(in + message_header::kTotalLength, 4)));
    h.Code = static_cast<uint16_t>(GetLE(in + message_header::kCode, 2));
    h.PayloadLength = static_cast<int32_t>(static_cast<uint32_t>(GetLE(in + message_header::kPayloadLength, 4)));
    return h;
}

// A size below 1 releases the storage. Any other size is rounded up to a whole number of
// kMessageBufferStep, and the buffer only grows: with a step of 4096, a size of 5000 becomes 8192.
bool TMessageBuffer::Grow(int64_t size) {
    if (size < 1) {
        std::vector<uint8_t>().swap(bytes_);
        return true;
    }
    const int64_t rounded = (size + kMessageBufferStep - 1) / kMessageBufferStep * kMessageBufferStep;
    // Keeps the rounded size at least one step inside int32 range, so a false return and no resize
    // means the request is too big.
    if (rounded > kMaxMessage + 1 - kMessageBufferStep) return false;
    if (rounded > static_cast<int64_t>(bytes_.size())) bytes_.resize(static_cast<size_t>(rounded));
    return true;
}

// ---------------------------------------------------------------- requests

void TRequestMessage::BeginRequest() {
    // Reserves room for the header, which is written only by EndRequest once the lengths are
    // known.
    buffer_.Grow(kMessageHeaderSize);
    position_ = kMessageHeaderSize;
    header_.PayloadLength = 0;
    header_.TotalLength = kMessageHeaderSize;
}

void TRequestMessage::WriteRequestBlock(const void* bytes, int32_t n) {
    // The sum is taken in int64 so that a large n cannot wrap before Grow sees it.
    if (n < 0 || !buffer_.Grow(int64_t{position_} + kParamLengthSize + n)) {
        RaiseEngineError(KELPAR_COMPRESS);
    }
    // A block of n bytes costs kParamLengthSize + n; with n of 0 only the length is written.
    PutLE(buffer_.Data() + position_, static_cast<uint32_t>(n), 4);
    if (n > 0) std::memcpy(buffer_.Data() + position_ + kParamLengthSize, bytes, static_cast<size_t>(n));
    position_ += kParamLengthSize + n;
    header_.PayloadLength += kParamLengthSize + n;
}

void TRequestMessage::WriteInt16(uint16_t value) {
    uint8_t b[2];
    PutLE(b, value, 2);
    WriteRequestBlock(b, 2);
}

void TRequestMessage::WriteInt32(int32_t value) {
    uint8_t b[4];
    PutLE(b, static_cast<uint32_t>(value), 4);
    WriteRequestBlock(b, 4);
}

void TRequestMessage::WriteInt64(int64_t value) {
    uint8_t b[8];
    PutLE(b, static_cast<uint64_t>(value), 8);
    WriteRequestBlock(b, 8);
}

// The size is checked before it is narrowed to the int32 that WriteRequestBlock takes.
void TRequestMessage::WriteText(const std::string& text) {
    if (text.size() > static_cast<size_t>(kMaxMessage)) RaiseEngineError(KELPAR_COMPRESS);
    WriteRequestBlock(text.data(), static_cast<int32_t>(text.size()));
}

void TRequestMessage::EndRequest(bool compress) {
    // Only the payload is packed; the header stays plain so the receiver can read the lengths
    // first.
    if (compress) {
        uint8_t* packed = nullptr;
        int32_t packed_length = 0;
        CompressBuffer(buffer_.Data() + kMessageHeaderSize, header_.PayloadLength, packed, packed_length);
        HeapBlock owner(packed);  // freed on every way out
        // The packed form may be longer than the original, so the buffer is grown before the copy.
        if (!buffer_.Grow(int64_t{packed_length} + kMessageHeaderSize)) RaiseEngineError(KELPAR_COMPRESS);
        if (packed_length > 0) {
            std::memcpy(buffer_.Data() + kMessageHeaderSize, packed, static_cast<size_t>(packed_length));
        }
        header_.PayloadLength = packed_length;
    }
    header_.TotalLength = header_.PayloadLength + kMessageHeaderSize;
    header_.EncodeTo(buffer_.Data());
}

// ----------------------------------------------------------------- replies

void TReplyMessage::Clear() {
    header_ = MessageHeader{};
    position_ = 0;
}

void TReplyMessage::Decode(int32_t received, bool inflate) {
    // Clearing first means a failed decode leaves position_ at 0, and NextBlockLength rejects
    // every read after it.
    Clear();
    if (received < kMessageHeaderSize || received > buffer_.Capacity()) RaiseEngineError(KELPAR_UNCOMPRESS);
    const MessageHeader wire = MessageHeader::DecodeFrom(buffer_.Data());
    // The two lengths must agree with each other and with what arrived.
    if (wire.TotalLength != received || wire.PayloadLength != received - kMessageHeaderSize) {
        RaiseEngineError(KELPAR_UNCOMPRESS);
    }
    MessageHeader decoded = wire;
    if (inflate) {
        uint8_t* plain = nullptr;
        int32_t plain_length = 0;
        DecompressBuffer(buffer_.Data() + kMessageHeaderSize, wire.PayloadLength, plain, plain_length);
        HeapBlock owner(plain);
        // The inflated payload replaces the packed one in the same buffer, and the header is
        // encoded again so CopyFrom and later reads see the inflated lengths.
        if (int64_t{plain_length} + kMessageHeaderSize > kMaxMessage ||
            !buffer_.Grow(int64_t{plain_length} + kMessageHeaderSize)) {
            RaiseEngineError(KELPAR_UNCOMPRESS);
        }
        if (plain_length > 0) {
            std::memcpy(buffer_.Data() + kMessageHeaderSize, plain, static_cast<size_t>(plain_length));
        }
        decoded.PayloadLength = plain_length;
        decoded.TotalLength = plain_length + kMessageHeaderSize;
        decoded.EncodeTo(buffer_.Data());
    }
    header_ = decoded;
    position_ = kMessageHeaderSize;
}

int32_t TReplyMessage::NextBlockLength() {
    // Fewer than 4 bytes left, or a reply never decoded, gives no block to read.
    if (position_ < kMessageHeaderSize || Remaining() < kParamLengthSize) RaiseEngineError(KELPAR_UNCOMPRESS);
    const auto n = static_cast<int32_t>(static_cast<uint32_t>(GetLE(buffer_.Data() + position_, 4)));
    // A length with its top bit set reads as negative and is rejected, as is one that runs past
    // the payload's end.
    if (n < 0 || n > Remaining() - kParamLengthSize) RaiseEngineError(KELPAR_UNCOMPRESS);
    return n;
}

int32_t TReplyMessage::ReadReplyBlock(void* dest, int32_t expected) {
    const int32_t n = NextBlockLength();
    // A block shorter than expected is accepted, and its real length is returned.
    if (n > expected) RaiseEngineError(KELPAR_UNCOMPRESS);
    if (n > 0) std::memcpy(dest, buffer_.Data() + position_ + kParamLengthSize, static_cast<size_t>(n));
    position_ += kParamLengthSize + n;
    return n;
}

void TReplyMessage::SkipReplyBlock() { position_ += kParamLengthSize + NextBlockLength(); }

// Copies only the other reply's total bytes and starts again at its first block, whatever the
// other had already read.
void TReplyMessage::CopyFrom(const TReplyMessage& other) {
    Clear();
    const int32_t total = other.header_.TotalLength;
    if (total < kMessageHeaderSize || !buffer_.Grow(total)) RaiseEngineError(KELPAR_UNCOMPRESS);
    std::memcpy(buffer_.Data(), other.buffer_.Data(), static_cast<size_t>(total));
    header_ = other.header_;
    position_ = kMessageHeaderSize;
}

void TReplyMessage::ReadExact(void* dest, int32_t size) {
    // Fixed-width values must match exactly: a 2-byte block read by ReadInt32 is an error, not a
    // short value.
    if (NextBlockLength() != size) RaiseEngineError(KELPAR_UNCOMPRESS);
    ReadReplyBlock(dest, size);
}

uint8_t TReplyMessage::ReadInt8() {
    uint8_t b = 0;
    ReadExact(&b, 1);
    return b;
}

uint16_t TReplyMessage::ReadInt16() {
    uint8_t b[2];
    ReadExact(b, 2);
    return static_cast<uint16_t>(GetLE(b, 2));
}

int32_t TReplyMessage::ReadInt32() {
    uint8_t b[4];
    ReadExact(b, 4);
    return static_cast<int32_t>(static_cast<uint32_t>(GetLE(b, 4)));
}

int64_t TReplyMessage::ReadInt64() {
    uint8_t b[8];
    ReadExact(b, 8);
    return static_cast<int64_t>(GetLE(b, 8));
}

std::string TReplyMessage::ReadText(int32_t max_length) {
    // The limit is checked before any allocation, so an oversized length costs no memory.
    const int32_t n = NextBlockLength();
    if (n > max_length) RaiseEngineError(KELPAR_UNCOMPRESS);
    std::string text(static_cast<size_t>(n), '\0');
    ReadReplyBlock(text.data(), n);
    return text;
}

std::vector<uint8_t> TReplyMessage::ReadBytes(int32_t max_length) {
    const int32_t n = NextBlockLength();
    if (n > max_length) RaiseEngineError(KELPAR_UNCOMPRESS);
    std::vector<uint8_t> bytes(static_cast<size_t>(n));
    ReadReplyBlock(bytes.data(), n);
    return bytes;
}

}  // namespace kelpar
