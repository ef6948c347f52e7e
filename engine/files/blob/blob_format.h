// The stored form of a table's BLOB file (".BLB"): a 512-byte header, then
// fixed-size blocks. Each saved value is a chain of blocks.
//
// Header, 512 bytes at offset 0 (scrambled in one pass when the table is encrypted):
//   offset size  field
//     0     4    ChangeCount     int32, +1 at every header write and MarkChanged
//     4     4    reserved        0
//     8     1    Version         5
//     9     4    FreeBlockHead   int32, first free block, 0 when none
//    13     4    NextBlockNo     int32, number the next appended block takes
//    17     1    Modified        unsaved changes (as stored: its value at the last write)
//    18   494    reserved        0
//
// Block n (n = 1 .. NextBlockNo - 1), BlockSize bytes at 512 + (n - 1) * BlockSize
// (block header and data scrambled separately, each pass starting afresh):
//   offset size  field
//     0     4    prior           int32, previous block of the chain, 0 for the first
//     4     4    next            int32, next block, 0 at the end; on a free block the next free one
//     8     2    used            uint16, data bytes in use (at most BlockSize - 18)
//    10     4    BlobId          int32, identifier of the value the block belongs to; 0 on a free block
//    14     4    total length    int32, the value's length, in the first block of a chain; else 0
//    18     BlockSize - 18       data
//
// All integers are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelpar {

inline constexpr size_t kBlobHeaderSize = 512;
inline constexpr uint8_t kBlobFileVersion = 5;
inline constexpr uint16_t kDefaultBlobBlockSize = 512;  // used when the table gives 0
inline constexpr size_t kBlockHeaderSize = 18;
// Appends stop here, below the lock bytes.
inline constexpr int32_t kMaxBlobBlocks = 2'000'000'000;
inline constexpr int64_t kMaxBlobFileEnd = 4'000'000'000;

namespace blob_header {
inline constexpr size_t kChangeCount = 0;
inline constexpr size_t kVersion = 8;
inline constexpr size_t kFreeBlockHead = 9;
inline constexpr size_t kNextBlockNo = 13;
inline constexpr size_t kModified = 17;
}  // namespace blob_header

namespace blob_block {
inline constexpr size_t kPrior = 0;
inline constexpr size_t kNext = 4;
inline constexpr size_t kUsed = 8;
inline constexpr size_t kBlobId = 10;
inline constexpr size_t kTotalLength = 14;
}  // namespace blob_block

// File offset of block n.
constexpr int64_t BlockOffset(int32_t block_no, uint16_t block_size) {
    return static_cast<int64_t>(kBlobHeaderSize) + (int64_t{block_no} - 1) * block_size;
}

// The header image. Reserved bytes read from a file are kept as they were.
class TBlobFileHeader {
public:
    using Image = std::array<uint8_t, kBlobHeaderSize>;

    int32_t ChangeCount() const;
    void SetChangeCount(int32_t value);
    uint8_t Version() const { return image_[blob_header::kVersion]; }
    void SetVersion(uint8_t value) { image_[blob_header::kVersion] = value; }
    int32_t FreeBlockHead() const;
    void SetFreeBlockHead(int32_t value);
    int32_t NextBlockNo() const;
    void SetNextBlockNo(int32_t value);
    bool Modified() const { return image_[blob_header::kModified] != 0; }
    void SetModified(bool value) { image_[blob_header::kModified] = value ? 1 : 0; }

    // All 512 bytes zero.
    void Clear() { image_.fill(0); }
    // The stored image, scrambled when asked.
    void EncodeTo(uint8_t* out, bool scrambled) const;
    // Adopts a stored image (unscrambled here when asked).
    void DecodeFrom(const uint8_t* in, bool scrambled);
    // ChangeCount of a stored image without adopting it.
    static int32_t StoredChangeCount(const uint8_t* in, bool scrambled);

    const Image& Bytes() const { return image_; }

private:
    Image image_{};
};

// The 18-byte block header.
struct TBlobBlockHeader {
    int32_t Prior = 0;
    int32_t Next = 0;
    uint16_t Used = 0;
    int32_t BlobId = 0;
    int32_t TotalLength = 0;

    void EncodeTo(uint8_t* out) const;
    static TBlobBlockHeader DecodeFrom(const uint8_t* in);
    bool operator==(const TBlobBlockHeader&) const = default;
};

// Scrambles or unscrambles one stored block in place: header and data apart.
void ScrambleBlock(uint8_t* image, uint16_t block_size);

}  // namespace kelpar
