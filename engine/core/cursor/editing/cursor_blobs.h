// The open BLOBs of one cursor. A BLOB field of a record image holds
//
//   Offset      1 byte   null marker
//   Offset + 1  int32    reference: >= 0 the first block of the stored value
//                        (0 none); < 0 the value is open on this record
//                        buffer, as the negated identity of the open BLOB
//   Offset + 5  int32    BlobId of the stored value
//
// An identity is handed out once per open (a counter, never a slot), so a
// record buffer that outlives its open BLOB can never reach another value.
// The list keeps the order of opening; at most kMaxOpenBlobs are open.
//
// The list is also the TBlobBufferCursor of its BLOB buffers: the block
// operations forward to the cursor's shared table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/files/blob/blob_buffer.h"

namespace kelpar {

class TDataCursor;

inline constexpr int kMaxOpenBlobs = 64;

class TCursorBlobs final : public TBlobBufferCursor {
public:
    explicit TCursorBlobs(TDataCursor& cursor) : cursor_(cursor) {}
    TCursorBlobs(const TCursorBlobs&) = delete;
    TCursorBlobs& operator=(const TCursorBlobs&) = delete;

    struct TOpenBlob {
        int32_t Identity = 0;
        std::unique_ptr<TBlobBuffer> Buffer;
    };

    int Count() const { return static_cast<int>(open_.size()); }
    bool Contains(const TBlobBuffer* blob) const;
    // The open BLOB a (negative) field reference names; nil when none.
    TBlobBuffer* Find(int32_t reference) const;
    int32_t ReferenceOf(const TBlobBuffer* blob) const;
    // A new empty open BLOB and its (negative) field reference.
    TBlobBuffer& Add(int32_t& reference);
    void Remove(const TBlobBuffer* blob);
    std::vector<TOpenBlob>& Open() { return open_; }
    void Clear() { open_.clear(); }

    // ---- TBlobBufferCursor ----
    bool ReadBlobBlock(int32_t block_no, bool read_ahead, int32_t count, TBlock*& block) override;
    void NewBlobBlock(TBlock*& block) override;
    void ReleaseBlobBlock(TBlock* block) override;
    bool FreeBlobChain(int32_t& first_block, int32_t blob_id) override;
    bool FreeBlobChainFrom(TBlock* block, int32_t blob_id, int32_t count) override;
    int32_t GetBlobBlockDataSize() override;
    int32_t GetLastBlobBlock() override;
    int32_t BlobBlocksNeeded(int64_t length) override;
    std::string BlobTableName() override;
    std::string BlobDatabaseName() override;
    void OverwritingStoredChain() noexcept override;

private:
    TDataCursor& cursor_;
    std::vector<TOpenBlob> open_;
    int32_t next_identity_ = 0;
};

}  // namespace kelpar
