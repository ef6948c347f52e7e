// The BLOB file of a table: its header, its block cache with read-ahead, the
// free-block list and the freeing of whole chains (layout in blob_format.h).
//
// The table sets the block size, the encrypted flag and the names used as
// error context before it opens or creates the file. Nothing here writes on
// its own: the table decides when blocks and header are written, and Close
// drops the cache without writing.
//
// Chains are walked defensively: every link is checked against the file,
// a chain that meets one of its blocks twice is corrupt, and a chain whose
// blocks carry another BlobId is neither freed nor overwritten. A chain is
// checked whole before any of it is freed, and freed blocks are stamped with
// BlobId 0 (which no saved value carries), so that a stale reference to a
// freed value cannot free its blocks a second time and close the free list
// into a loop.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/files/blob/blob_block.h"
#include "engine/files/blob/blob_format.h"
#include "engine/files/blob/blob_links.h"
#include "engine/files/table_file_owner.h"
#include "engine/files/cache/lock_bytes.h"
#include "engine/files/cache/object_cache.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/files/file_handler.h"

namespace kelpar {

class TBlobFile : public TFileHandler, private TObjectCacheOwner<TBlock> {
public:
    // table may be nil (no change checks, no forced flushes, no transaction).
    explicit TBlobFile(TTableFileOwner* table = nullptr);
    ~TBlobFile() override;

    // Nothing when open; opens, reads the header and sizes the cache.
    void Open() override;
    // Drops every cached block without writing, then closes.
    void Close() override;
    // Creates the empty file; the new header (version 5, no blocks) is
    // marked modified and goes out with the next header write.
    void CreateFile() override;

    // From the data header, before Open or CreateFile: 0 means 512; a size
    // that leaves no data in a block raises KELPAR_HEADERCORRUPT.
    void SetBlockSize(uint16_t size);
    uint16_t BlockSize() const { return block_size_; }
    void SetEncrypted(bool encrypted) { encrypted_ = encrypted; }
    bool Encrypted() const { return encrypted_; }
    // Table and database names carried by this file's errors.
    void SetErrorContext(std::string table_name, std::string database_name);

    // Header.
    void ReadHeader();
    // Only when force or Modified: ChangeCount + 1, written at offset 0.
    void WriteHeader(bool force, bool flush);
    void MarkChanged();
    // Reads the stored header; when it differs from the one this process
    // last read or wrote (its ChangeCount from ours, when that image is not
    // known), adopts it whole and returns true.
    bool HeaderChanged();
    // Cuts the file after the header and drops the cache: no blocks, empty
    // free list; ChangeCount kept. With header_first the emptied header is
    // written before the file is cut.
    void EmptyFile(bool header_first = false);
    // First-open check: KELPAR_OLDVERSION, KELPAR_HEADERCORRUPT.
    void VerifyHeader();
    void CheckVersion() const;
    const TBlobFileHeader& Header() const { return header_; }

    int32_t GetChangeCount() const { return header_.ChangeCount(); }
    int32_t GetBlockCount() const { return header_.NextBlockNo() - 1; }
    int32_t GetBlockDataSize() const { return block_size_ - static_cast<int32_t>(kBlockHeaderSize); }
    // Blocks that a value of this length needs (0 for none).
    int32_t BlocksNeeded(int64_t length) const;
    // The free-list head; NextBlockNo when the list is empty.
    int32_t GetFreeBlockHead() const;
    void SetFreeBlockHead(int32_t block_no);

    // For the repair of a cut write, before it writes anything: the file
    // must hold every block its header counts, and every block header must
    // be one a cut-off write can leave (links no further than a write runs
    // ahead of the file, no more bytes in use than a block holds, no
    // negative BlobId or length); anything else (a block size that is not
    // the file's own shows this way) raises KELPAR_HEADERCORRUPT.
    void SurveyBlocksForRepair();
    // Cuts off what the file holds past the blocks its header counts.
    void CutUncountedBlocks();

    // Blocks. cursor may be nil (no change check on a miss).
    //
    // The pinned block n, read with up to count following blocks when
    // read_ahead is set; n = NextBlockNo appends a block. False (no block)
    // when the change check on a cache miss found the table changed.
    [[nodiscard]] bool GetBlock(TBlobCursorLink* cursor, int32_t block_no, bool read_ahead, int32_t count,
                                TBlock*& block);
    void ReleaseBlock(TBlock* block);
    // A pinned, cleared block: the free-list head, or a new one at the end.
    void AllocateBlock(TBlobCursorLink* cursor, TBlock*& block);
    // The block becomes the head of the free list.
    void FreeBlock(TBlock& block);
    // Frees the chain of the value blob_id that starts at first_block and sets
    // first_block to 0. False when a fetch found the table changed: then
    // nothing has been freed.
    [[nodiscard]] bool FreeChain(TBlobCursorLink* cursor, int32_t& first_block, int32_t blob_id);
    // Frees the chain from a block onward; takes over the caller's pin of
    // block and releases it in every case. count: blocks of the chain left
    // from block on (for read-ahead). False as for FreeChain.
    [[nodiscard]] bool FreeChainFrom(TBlobCursorLink* cursor, TBlock* block, int32_t blob_id, int32_t count);
    // Writes the modified, unpinned blocks; true when anything was written.
    bool FlushBlocks(bool flush);
    void DiscardBlocks();
    void TrimCache();

    // Lock bytes of the file (exclusive range and shared bytes).
    bool LockExclusive() { return locks_.LockExclusive(); }
    bool UnlockExclusive() { return locks_.UnlockExclusive(); }
    bool LockShared(uint16_t& id) { return locks_.LockShared(id); }
    bool UnlockShared(uint16_t id) { return locks_.UnlockShared(id); }

    // Raises the code with the table and database names.
    [[noreturn]] void RaiseBlobError(uint16_t code) const;

    // For checks: the cache.
    const TObjectCache<TBlock>& Cache() const { return cache_; }

private:
    // TObjectCacheOwner
    std::unique_ptr<TBlock> CreateObject() override;
    size_t ReadImages(int32_t first, int32_t count, uint8_t* buffer) override;
    void StoreImage(TBlock& block, uint8_t* image) override;
    void WriteImages(int32_t first, int32_t count, const uint8_t* buffer, bool flush) override;
    void BeforeWriteRuns(const std::vector<std::pair<int32_t, int32_t>>& runs) override;
    bool WriteBack() override { return FlushBlocks(false); }
    bool HoldsTransactionLock() override;
    [[noreturn]] void RaiseCorrupt() override { RaiseBlobError(KELPAR_MEMOCORRUPT); }

    bool ForceBufferFlush() const;
    void MarkWritten();
    // A link read from a block or the header must name an existing block.
    void CheckLink(int32_t block_no) const;

    TTableFileOwner* table_;
    uint16_t block_size_ = kDefaultBlobBlockSize;
    bool encrypted_ = false;
    std::string table_name_;
    std::string database_name_;
    TBlobFileHeader header_;
    // The header bytes as last read from or written to the file; good while
    // no other write began at offset 0 (StartWrites).
    std::array<uint8_t, kBlobHeaderSize> stored_header_{};
    uint32_t stored_header_stamp_ = 0;
    bool stored_header_known_ = false;
    void KeepStoredHeader(const uint8_t* image);
    TObjectCache<TBlock> cache_;
    TLockBytes locks_;
};

}  // namespace kelpar
