// One open BLOB value in memory, owned by the cursor that opened it: the
// whole value in one buffer, loaded from its chain of blocks and saved back
// into it.
//
// A buffer knows two identifiers: StoredBlobId, the one its stored chain
// carries (every block of the chain must carry it, or the chain belongs to
// another value and is neither read, overwritten nor freed), and BlobId, the
// one the next Save stamps on the chain (the cursor gives a modified value a
// new one before saving).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelpar {

class TBlock;

// What a BLOB buffer needs from its cursor: the block operations that the
// cursor forwards to its table's BLOB file, and the names for errors.
class TBlobBufferCursor {
public:
    virtual ~TBlobBufferCursor() = default;
    // A pinned block; false (no block) when the cursor's change check found
    // the table changed.
    virtual bool ReadBlobBlock(int32_t block_no, bool read_ahead, int32_t count, TBlock*& block) = 0;
    // A pinned, cleared block from the free list or the end of the file.
    virtual void NewBlobBlock(TBlock*& block) = 0;
    virtual void ReleaseBlobBlock(TBlock* block) = 0;
    // Frees the chain carrying blob_id from first_block, which becomes 0;
    // false when the table changed (nothing freed).
    virtual bool FreeBlobChain(int32_t& first_block, int32_t blob_id) = 0;
    // Frees a chain from a pinned block on, taking over (and releasing) the
    // pin; false when the table changed (nothing freed).
    virtual bool FreeBlobChainFrom(TBlock* block, int32_t blob_id, int32_t count) = 0;
    virtual int32_t GetBlobBlockDataSize() = 0;
    // Blocks in the BLOB file.
    virtual int32_t GetLastBlobBlock() = 0;
    virtual int32_t BlobBlocksNeeded(int64_t length) = 0;
    virtual std::string BlobTableName() = 0;
    virtual std::string BlobDatabaseName() = 0;
    // Told just before a save or free first changes a block of the stored
    // chain (in place, as inside a transaction): from then on a failure
    // leaves that value partly overwritten, not as it was.
    virtual void OverwritingStoredChain() noexcept {}
};

class TBlobBuffer {
public:
    // An empty value, not modified.
    explicit TBlobBuffer(TBlobBufferCursor& cursor) : cursor_(cursor) {}

    TBlobBufferCursor& Cursor() const { return cursor_; }

    // The stored value the buffer stands for: its chain's first block (0 when
    // nothing is stored) and the BlobId the chain carries. Both identifiers
    // become blob_id.
    void SetStoredValue(int32_t first_block, int32_t blob_id);
    int32_t FirstBlock() const { return first_block_; }
    int32_t StoredBlobId() const { return stored_blob_id_; }
    int32_t BlobId() const { return blob_id_; }
    // The identifier the next Save gives the chain.
    void SetBlobId(int32_t blob_id) { blob_id_ = blob_id; }

    int32_t Size() const { return static_cast<int32_t>(data_.size()); }
    // The value's length becomes n: zero bytes added at the end, or the tail
    // dropped; modified when it changes. A negative n raises
    // KELPAR_INVALIDBLOBLEN.
    void SetSize(int32_t n);
    uint8_t* GetData() { return data_.data(); }
    const uint8_t* GetData() const { return data_.data(); }

    // Reads the chain into the buffer; nothing when no chain is stored.
    // A block of another value: KELPAR_KEYORRECDELETED; a link outside the
    // file, a block met twice, a length beyond the file: KELPAR_MEMOCORRUPT;
    // fewer bytes than the length: KELPAR_ENDOFBLOB. A change found by the
    // change check starts the load again.
    void Load();
    // Writes the buffer into the chain, reusing its blocks in order, taking
    // new ones when it is longer and freeing its tail when it is shorter.
    // The chain then carries BlobId. Nothing for an empty value.
    void Save();
    // Frees the stored chain; the first block becomes 0.
    void FreeBlocks();
    // Lets go of the stored chain without freeing it: the next Save writes
    // the value to a chain of fresh blocks, and the old chain is the
    // caller's to free once no stored record points to it.
    void DetachChain() {
        first_block_ = 0;
        stored_blob_id_ = 0;
    }

    bool Modified = false;
    int32_t RecordNo = 0;
    uint16_t FieldNo = 0;
    uint8_t OpenMode = 0;
    uint8_t FreeWithRecord = 0;

private:
    [[noreturn]] void Raise(uint16_t code) const;
    void CheckLink(int32_t block_no) const;
    void CheckTotalLength(int64_t length) const;
    // A block fetch inside Save, which runs under the table's write lock: a
    // change found there means the chain cannot be trusted.
    void FetchForSave(int32_t block_no, bool read_ahead, int32_t count, TBlock*& block);

    TBlobBufferCursor& cursor_;
    int32_t blob_id_ = 0;
    int32_t stored_blob_id_ = 0;
    int32_t first_block_ = 0;
    std::vector<uint8_t> data_;
};

}  // namespace kelpar
