/*
 * Converts between the in-memory and stored forms of the BLOB file header and block headers, as
 * little-endian fields at the offsets blob_format.h lists. The header accessors read and write the
 * 512-byte image in place, so reserved bytes pass through unchanged. Whole-header encode and
 * decode copy the image and scramble or unscramble it with the table's key pair when asked.
 */
#include "engine/files/blob/blob_format.h"

#include <cstring>

#include "engine/library/values/keybytes.h"
#include "engine/library/base/scrambler.h"

namespace kelpar {

int32_t TBlobFileHeader::ChangeCount() const { return LoadLE<int32_t>(&image_[blob_header::kChangeCount]); }
void TBlobFileHeader::SetChangeCount(int32_t value) { StoreLE<int32_t>(&image_[blob_header::kChangeCount], value); }
int32_t TBlobFileHeader::FreeBlockHead() const { return LoadLE<int32_t>(&image_[blob_header::kFreeBlockHead]); }
void TBlobFileHeader::SetFreeBlockHead(int32_t value) {
    StoreLE<int32_t>(&image_[blob_header::kFreeBlockHead], value);
}
int32_t TBlobFileHeader::NextBlockNo() const { return LoadLE<int32_t>(&image_[blob_header::kNextBlockNo]); }
void TBlobFileHeader::SetNextBlockNo(int32_t value) { StoreLE<int32_t>(&image_[blob_header::kNextBlockNo], value); }

// Only the output copy is scrambled, so image_ stays plain for the accessors.
void TBlobFileHeader::EncodeTo(uint8_t* out, bool scrambled) const {
    std::memcpy(out, image_.data(), kBlobHeaderSize);
    if (scrambled) ScrambleBuffer(out, static_cast<int32_t>(kBlobHeaderSize), GetTableKeyPair());
}

// All 512 bytes are adopted, reserved ones included, then unscrambled in place.
void TBlobFileHeader::DecodeFrom(const uint8_t* in, bool scrambled) {
    std::memcpy(image_.data(), in, kBlobHeaderSize);
    if (scrambled) UnscrambleBuffer(image_.data(), static_cast<int32_t>(kBlobHeaderSize), GetTableKeyPair());
}

// Decodes into a temporary, so no live header is touched by the check.
int32_t TBlobFileHeader::StoredChangeCount(const uint8_t* in, bool scrambled) {
    TBlobFileHeader header;
    header.DecodeFrom(in, scrambled);
    return header.ChangeCount();
}

// The five fields fill exactly 18 bytes (4+4+2+4+4), matching kBlockHeaderSize.
void TBlobBlockHeader::EncodeTo(uint8_t* out) const {
    StoreLE<int32_t>(out + blob_block::kPrior, Prior);
    StoreLE<int32_t>(out + blob_block::kNext, Next);
    StoreLE<uint16_t>(out + blob_block::kUsed, Used);
    StoreLE<int32_t>(out + blob_block::kBlobId, BlobId);
    StoreLE<int32_t>(out + blob_block::kTotalLength, TotalLength);
}

TBlobBlockHeader TBlobBlockHeader::DecodeFrom(const uint8_t* in) {
    TBlobBlockHeader header;
    header.Prior = LoadLE<int32_t>(in + blob_block::kPrior);
    header.Next = LoadLE<int32_t>(in + blob_block::kNext);
    header.Used = LoadLE<uint16_t>(in + blob_block::kUsed);
    header.BlobId = LoadLE<int32_t>(in + blob_block::kBlobId);
    header.TotalLength = LoadLE<int32_t>(in + blob_block::kTotalLength);
    return header;
}

// Two separate passes, so the header can be unscrambled without the data. For a 512-byte block the
// data pass covers 494 bytes; an 18-byte block gets no data pass.
void ScrambleBlock(uint8_t* image, uint16_t block_size) {
    const ScramblerKeyPair keys = GetTableKeyPair();
    ScrambleBuffer(image, static_cast<int32_t>(kBlockHeaderSize), keys);
    if (block_size > kBlockHeaderSize) {
        ScrambleBuffer(image + kBlockHeaderSize, static_cast<int32_t>(block_size - kBlockHeaderSize), keys);
    }
}

}  // namespace kelpar
