// One cached block of a BLOB file: its header fields and its data, taken from
// and returned to the file's block pool (TBlockStack).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/files/blob/blob_format.h"
#include "engine/files/cache/cache_object.h"
#include "engine/files/cache/object_stack.h"

namespace kelpar {

class TBlobFile;

class TBlock : public TCacheObject {
public:
    // Data of the owner's current block size, all zero.
    explicit TBlock(TBlobFile& owner);

    TBlobFile& Owner() const { return owner_; }

    // Adopts a stored image of the owner's block size (unscrambling it in
    // place when the table is encrypted); not modified. Nothing read is
    // trusted here: the used count and the links are checked where used.
    void ReadFromBuffer(uint8_t* image);
    // The stored image (scrambled when the table is encrypted); the modified
    // mark stays for the cache to clear once the write went through.
    void WriteToBuffer(uint8_t* image);
    // Header fields, raw header and data zero; not modified.
    void Clear();

    int32_t Prior() const { return header_.Prior; }
    int32_t Next() const { return header_.Next; }
    uint16_t Used() const { return header_.Used; }
    int32_t BlobId() const { return header_.BlobId; }
    int32_t TotalLength() const { return header_.TotalLength; }
    // Each marks the block modified only when the value changes.
    void SetPrior(int32_t value);
    void SetNext(int32_t value);
    void SetBlobId(int32_t value);
    void SetTotalLength(int32_t value);

    // Copies min(count, used) data bytes from offset on. A range beyond the
    // block's data raises KELPAR_INVALIDBLOBLEN; a used count beyond the data
    // (a corrupt block) raises KELPAR_MEMOCORRUPT.
    int32_t ReadData(int32_t offset, int32_t count, uint8_t* dest) const;
    // Copies count bytes to offset; used := offset + count; modified. A range
    // beyond the block's data raises KELPAR_INVALIDBLOBLEN.
    int32_t WriteData(int32_t offset, int32_t count, const uint8_t* source);

    const uint8_t* Data() const { return data_.data(); }
    int32_t DataSize() const { return static_cast<int32_t>(data_.size()); }
    // The header as last read or written.
    const uint8_t* RawHeader() const { return raw_header_; }

protected:
    // Also resizes the data to the owner's current block size, so pooled
    // blocks follow a block size changed between opens.
    void ClearImage() override;

private:
    void SetField(int32_t& field, int32_t value);
    void CheckRange(int32_t offset, int32_t count) const;

    TBlobFile& owner_;
    uint8_t raw_header_[kBlockHeaderSize] = {};
    std::vector<uint8_t> data_;
    TBlobBlockHeader header_;
};

using TBlockStack = TObjectStack<TBlock>;

}  // namespace kelpar
