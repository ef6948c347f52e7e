/*
 * Converts one BLOB block between its cached form (decoded header fields plus a data vector) and
 * the stored image the file reads and writes, scrambling that image when the owner is encrypted.
 * Setters mark the block modified only on a real change. Data reads and writes are range-checked
 * against the data size and raise the owner's BLOB errors.
 */
#include "engine/files/blob/blob_block.h"

#include <algorithm>
#include <cstring>

#include "engine/files/blob/blob_file.h"
#include "engine/library/base/errorcodes.h"

namespace kelpar {

TBlock::TBlock(TBlobFile& owner) : owner_(owner), data_(static_cast<size_t>(owner.GetBlockDataSize()), 0) {}

void TBlock::ReadFromBuffer(uint8_t* image) {
    const uint16_t block_size = owner_.BlockSize();
    // The caller's image is unscrambled in place before anything is copied, so both raw_header_
    // and the decoded header come from plain bytes.
    if (owner_.Encrypted()) ScrambleBlock(image, block_size);
    std::memcpy(raw_header_, image, kBlockHeaderSize);
    header_ = TBlobBlockHeader::DecodeFrom(image);
    const size_t data_size = block_size - kBlockHeaderSize;
    data_.resize(data_size);
    std::memcpy(data_.data(), image + kBlockHeaderSize, data_size);
    SetModified(false);
}

void TBlock::WriteToBuffer(uint8_t* image) {
    const uint16_t block_size = owner_.BlockSize();
    header_.EncodeTo(raw_header_);
    std::memcpy(image, raw_header_, kBlockHeaderSize);
    const size_t data_size = block_size - kBlockHeaderSize;
    const size_t have = std::min(data_size, data_.size());
    std::memcpy(image + kBlockHeaderSize, data_.data(), have);
    // A data vector shorter than the block's data area leaves no stale bytes: with 500 data bytes
    // and 300 held, the last 200 are zeroed.
    std::memset(image + kBlockHeaderSize + have, 0, data_size - have);
    if (owner_.Encrypted()) ScrambleBlock(image, block_size);
    // Still modified: the cache clears the mark once the write has gone
    // through, so a block whose write fails is written again, never
    // dropped from the cache as if the file held it.
}

void TBlock::Clear() {
    ClearImage();
    SetModified(false);
}

void TBlock::ClearImage() {
    header_ = {};
    std::memset(raw_header_, 0, kBlockHeaderSize);
    data_.assign(static_cast<size_t>(owner_.GetBlockDataSize()), 0);
}

void TBlock::SetField(int32_t& field, int32_t value) {
    if (field == value) return;
    field = value;
    SetModified(true);
}

void TBlock::SetPrior(int32_t value) { SetField(header_.Prior, value); }
void TBlock::SetNext(int32_t value) { SetField(header_.Next, value); }
void TBlock::SetBlobId(int32_t value) { SetField(header_.BlobId, value); }
void TBlock::SetTotalLength(int32_t value) { SetField(header_.TotalLength, value); }

void TBlock::CheckRange(int32_t offset, int32_t count) const {
    // Summed in 64 bits: an offset of 2,000,000,000 plus a count of 500,000,000 would wrap in
    // int32 and pass the check.
    if (offset < 0 || count < 0 || int64_t{offset} + count > DataSize()) {
        owner_.RaiseBlobError(KELPAR_INVALIDBLOBLEN);
    }
}

int32_t TBlock::ReadData(int32_t offset, int32_t count, uint8_t* dest) const {
    CheckRange(offset, count);
    if (header_.Used > DataSize()) owner_.RaiseBlobError(KELPAR_MEMOCORRUPT);
    // Fewer than count bytes come back when used is smaller (count 200, used 100 gives 100); Load
    // takes such a short read as the end of the chain.
    const int32_t n = std::min<int32_t>(count, header_.Used);
    if (n > 0) std::memcpy(dest, data_.data() + offset, static_cast<size_t>(n));
    return n;
}

int32_t TBlock::WriteData(int32_t offset, int32_t count, const uint8_t* source) {
    CheckRange(offset, count);
    if (count > 0) std::memcpy(data_.data() + offset, source, static_cast<size_t>(count));
    // Used becomes the end of this write, not the larger of old and new: writing 10 bytes at
    // offset 0 after 100 were used leaves used at 10.
    header_.Used = static_cast<uint16_t>(offset + count);
    SetModified(true);
    return count;
}

}  // namespace kelpar
