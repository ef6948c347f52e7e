// The framing of remote requests and replies.
//
// Every message starts with a 10-byte header (little-endian):
//   offset size  field
//     0     4    total length     int32, header included
//     4     2    code             int16: request code, or the reply's status
//     6     4    payload length   int32, = total length - 10
// The payload is a run of parameter blocks, each [int32 n][n bytes]: integers
// and flags as their little-endian bytes, texts as their characters with no
// length byte and no terminator, fixed records as their bytes. Blocks carry
// no names; a reader takes them in the order they were written.
//
// On an Internet connection the payload of every message except the
// handshake (REQUEST_CONNECTPARAMS, REQUEST_RECONNECT and their replies) is
// replaced on the wire by its zlib image, and the header carries the
// compressed lengths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelpar {

inline constexpr int32_t kMessageHeaderSize = 10;
// Buffers grow in these steps and never shrink, so they are reused.
inline constexpr int32_t kMessageBufferStep = 4096;
// Messages go out and come in pieces of at most this many bytes.
inline constexpr int32_t kMessageChunkSize = 8192;
inline constexpr int32_t kParamLengthSize = 4;

namespace message_header {
inline constexpr int kTotalLength = 0;
inline constexpr int kCode = 4;
inline constexpr int kPayloadLength = 6;
}  // namespace message_header

struct MessageHeader {
    int32_t TotalLength = 0;
    uint16_t Code = 0;  // request code or reply status
    int32_t PayloadLength = 0;

    void EncodeTo(uint8_t* out) const;
    // Takes the fields as they stand; the reply decode checks them.
    static MessageHeader DecodeFrom(const uint8_t* in);
};

// A message buffer: capacity in multiples of 4096 bytes, contents kept when
// it grows, never shrunk.
class TMessageBuffer {
public:
    uint8_t* Data() { return bytes_.data(); }
    const uint8_t* Data() const { return bytes_.data(); }
    int32_t Capacity() const { return static_cast<int32_t>(bytes_.size()); }
    // Room for size bytes; a size below 1 frees the buffer. False when the
    // size cannot be held by a message (above the 32-bit range).
    bool Grow(int64_t size);

private:
    std::vector<uint8_t> bytes_;
};

// The pending request: built block by block, then framed (and compressed).
class TRequestMessage {
public:
    void SetRequestCode(uint16_t code) { header_.Code = code; }
    uint16_t RequestCode() const { return header_.Code; }
    void BeginRequest();
    void WriteRequestBlock(const void* bytes, int32_t n);
    void WriteInt8(uint8_t value) { WriteRequestBlock(&value, 1); }
    void WriteInt16(uint16_t value);
    void WriteInt32(int32_t value);
    void WriteInt64(int64_t value);
    void WriteText(const std::string& text);
    // Writes the header; with compress the payload becomes its zlib image
    // (failure: KELPAR_COMPRESS).
    void EndRequest(bool compress);

    const MessageHeader& Header() const { return header_; }
    // The framed message: Header().TotalLength bytes.
    const uint8_t* Bytes() const { return buffer_.Data(); }
    TMessageBuffer& Buffer() { return buffer_; }

private:
    TMessageBuffer buffer_;
    MessageHeader header_;
    int32_t position_ = kMessageHeaderSize;
};

// The last reply, received into its buffer and then decoded.
class TReplyMessage {
public:
    TMessageBuffer& Buffer() { return buffer_; }
    const MessageHeader& Header() const { return header_; }
    uint16_t Status() const { return header_.Code; }

    // The first `received` bytes of the buffer hold one whole message as it
    // came off the wire. Checks its header against that length and, with
    // inflate, replaces the payload by its inflated bytes (at most the
    // library's decompression cap). Any fault: KELPAR_UNCOMPRESS.
    void Decode(int32_t received, bool inflate);
    // Makes the reply empty (status 0, nothing to read).
    void Clear();

    // Reads the next [int32 n][n bytes] into dest, which holds expected
    // bytes, and returns n. A length below 0, above expected or past the
    // end of the reply raises KELPAR_UNCOMPRESS; nothing is written then.
    int32_t ReadReplyBlock(void* dest, int32_t expected);
    // Blocks of an exact size (an integer of another width is a fault).
    uint8_t ReadInt8();
    uint16_t ReadInt16();
    int32_t ReadInt32();
    int64_t ReadInt64();
    // A text block of at most max_length characters.
    std::string ReadText(int32_t max_length);
    // A block of any length up to max_length.
    std::vector<uint8_t> ReadBytes(int32_t max_length);
    // Passes over the next block.
    void SkipReplyBlock();
    // Bytes of the reply not read yet.
    int32_t Remaining() const { return header_.TotalLength - position_; }
    // Becomes a copy of other's decoded message, read from its first value
    // (a cursor keeps a reply to serve several fetches from it).
    void CopyFrom(const TReplyMessage& other);

private:
    // Length of the next block, checked against what the reply still holds.
    int32_t NextBlockLength();
    void ReadExact(void* dest, int32_t size);

    TMessageBuffer buffer_;
    MessageHeader header_;
    int32_t position_ = 0;
};

}  // namespace kelpar
