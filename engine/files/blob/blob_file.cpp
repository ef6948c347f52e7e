#include "engine/files/blob/blob_file.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/files/cache/file_growth.h"
#include "engine/library/base/errors.h"
#include "engine/library/files/write_undo.h"

namespace kelpar {

namespace {

// A pinned block released when the holder goes, whatever happens.
class HeldBlock {
public:
    explicit HeldBlock(TBlobFile& file, TBlock* block = nullptr) : file_(file), block_(block) {}
    ~HeldBlock() { file_.ReleaseBlock(block_); }
    HeldBlock(const HeldBlock&) = delete;
    HeldBlock& operator=(const HeldBlock&) = delete;

    TBlock*& Slot() { return block_; }
    TBlock* operator->() const { return block_; }
    TBlock& operator*() const { return *block_; }

private:
    TBlobFile& file_;
    TBlock* block_;
};

// Read-ahead for the rest of a chain: one block fewer at each step, at least one.
int32_t FewerBlocks(int32_t count) { return count < 2 ? 1 : count - 1; }

// Writes are split so that no single transfer exceeds what a count can hold.
constexpr int64_t kLargestWrite = int64_t{1} << 30;

}  // namespace

TBlobFile::TBlobFile(TTableFileOwner* table)
    : table_(table),
      cache_(*this, 1, BlockCacheSizing(kDefaultBlobBlockSize)),
      locks_(static_cast<TFileHandler&>(*this)) {}

TBlobFile::~TBlobFile() { TBlobFile::Close(); }

void TBlobFile::Open() {
    if (Opened) return;
    TFileHandler::Open();
    ReadHeader();
    cache_.Configure(BlockCacheSizing(block_size_));
}

void TBlobFile::Close() {
    if (Opened) cache_.Discard();
    TFileHandler::Close();
}

void TBlobFile::CreateFile() {
    TFileHandler::CreateFile();
    cache_.Discard();
    header_.Clear();
    header_.SetVersion(kBlobFileVersion);
    header_.SetFreeBlockHead(0);
    header_.SetNextBlockNo(1);
    header_.SetModified(true);
    cache_.Configure(BlockCacheSizing(block_size_));
}

void TBlobFile::SetBlockSize(uint16_t size) {
    if (size == 0) size = kDefaultBlobBlockSize;
    if (size <= kBlockHeaderSize) RaiseBlobError(KELPAR_HEADERCORRUPT);
    block_size_ = size;
}

void TBlobFile::SetErrorContext(std::string table_name, std::string database_name) {
    table_name_ = std::move(table_name);
    database_name_ = std::move(database_name);
}

void TBlobFile::RaiseBlobError(uint16_t code) const {
    RaiseEngineError(code, {}, {}, database_name_, table_name_.empty() ? FileName : table_name_);
}

bool TBlobFile::ForceBufferFlush() const { return table_ != nullptr && table_->ForceBufferFlush(); }

bool TBlobFile::HoldsTransactionLock() { return table_ != nullptr && table_->HoldsTransactionLock(); }

void TBlobFile::MarkWritten() {
    if (table_ != nullptr) table_->MarkWrittenSinceOpened();
}

// ---- Header ----

void TBlobFile::ReadHeader() {
    uint8_t image[kBlobHeaderSize];
    {
        TFileObjectLock lock(*this);
        Seek(kSeekFromStart, 0);
        Read(image, static_cast<int32_t>(kBlobHeaderSize));
    }
    KeepStoredHeader(image);
    header_.DecodeFrom(image, encrypted_);
    header_.SetModified(false);
}

void TBlobFile::KeepStoredHeader(const uint8_t* image) {
    std::memcpy(stored_header_.data(), image, kBlobHeaderSize);
    stored_header_stamp_ = StartWrites;
    stored_header_known_ = true;
}

void TBlobFile::WriteHeader(bool force, bool flush) {
    if (!force && !header_.Modified()) return;
    // The counter wraps rather than overflowing.
    header_.SetChangeCount(static_cast<int32_t>(static_cast<uint32_t>(header_.ChangeCount()) + 1u));
    uint8_t image[kBlobHeaderSize];
    header_.EncodeTo(image, encrypted_);
    {
        TFileObjectLock lock(*this);
        Seek(kSeekFromStart, 0);
        stored_header_known_ = false;
        Write(image, static_cast<int32_t>(kBlobHeaderSize));
        KeepStoredHeader(image);
        if (flush || ForceBufferFlush()) Flush();
    }
    MarkWritten();
    header_.SetModified(false);
}

void TBlobFile::MarkChanged() {
    header_.SetChangeCount(static_cast<int32_t>(static_cast<uint32_t>(header_.ChangeCount()) + 1u));
    header_.SetModified(true);
    MarkWritten();
}

bool TBlobFile::HeaderChanged() {
    uint8_t image[kBlobHeaderSize];
    {
        TFileObjectLock lock(*this);
        Seek(kSeekFromStart, 0);
        Read(image, static_cast<int32_t>(kBlobHeaderSize));
    }
    // The counter alone can miss a change: an opening reads the header with
    // no lock held, and a read that meets a writer's write of it may take
    // the new counter with an older free list. So a stored image other than
    // the one this process last read or wrote is a change, whatever its
    // counter; without a kept image the counter decides.
    const bool kept = stored_header_known_ && stored_header_stamp_ == StartWrites;
    const bool as_kept = kept && std::memcmp(stored_header_.data(), image, kBlobHeaderSize) == 0;
    KeepStoredHeader(image);
    if (as_kept) return false;
    if (!kept && TBlobFileHeader::StoredChangeCount(image, encrypted_) == header_.ChangeCount()) return false;
    header_.DecodeFrom(image, encrypted_);
    // What we now hold is what is stored: nothing of ours is unsaved.
    header_.SetModified(false);
    return true;
}

void TBlobFile::EmptyFile(bool header_first) {
    // Cached blocks no longer exist in the file; writing one back would
    // resurrect it beyond NextBlockNo.
    cache_.Discard();
    header_.SetVersion(kBlobFileVersion);
    header_.SetNextBlockNo(1);
    header_.SetFreeBlockHead(0);
    header_.SetModified(true);
    // A header may count fewer blocks than the file holds, never more.
    if (header_first) WriteHeader(true, false);
    TFileObjectLock lock(*this);
    Seek(kSeekFromStart, static_cast<int64_t>(kBlobHeaderSize));
    Write(nullptr, 0);
    if (ForceBufferFlush()) Flush();
}

void TBlobFile::CheckVersion() const {
    if (header_.Version() != kBlobFileVersion) RaiseBlobError(KELPAR_OLDVERSION);
}

void TBlobFile::VerifyHeader() {
    CheckVersion();
    const int32_t next = header_.NextBlockNo();
    const int32_t head = header_.FreeBlockHead();
    if (next < 1 || next > kMaxBlobBlocks + 1) RaiseBlobError(KELPAR_HEADERCORRUPT);
    if (!WithinUnwrittenTail(BlockOffset(next, block_size_), GetSize(), kBlobHeaderSize, block_size_)) {
        RaiseBlobError(KELPAR_HEADERCORRUPT);
    }
    const bool head_ok = next == 1 ? head == 0 : head >= 0 && head <= next - 1;
    if (!head_ok) RaiseBlobError(KELPAR_HEADERCORRUPT);
}

int32_t TBlobFile::BlocksNeeded(int64_t length) const {
    if (length <= 0) return 0;
    const int64_t data_size = GetBlockDataSize();
    const int64_t blocks = (length + data_size - 1) / data_size;
    return static_cast<int32_t>(std::min<int64_t>(blocks, std::numeric_limits<int32_t>::max()));
}

int32_t TBlobFile::GetFreeBlockHead() const {
    const int32_t head = header_.FreeBlockHead();
    return head == 0 ? header_.NextBlockNo() : head;
}

void TBlobFile::SetFreeBlockHead(int32_t block_no) {
    if (header_.FreeBlockHead() == block_no) return;
    header_.SetFreeBlockHead(block_no);
    header_.SetModified(true);
}

void TBlobFile::CheckLink(int32_t block_no) const {
    if (block_no < 1 || block_no >= header_.NextBlockNo()) RaiseBlobError(KELPAR_MEMOCORRUPT);
}

// ---- Blocks ----

bool TBlobFile::GetBlock(TBlobCursorLink* cursor, int32_t block_no, bool read_ahead, int32_t count,
                         TBlock*& block) {
    block = nullptr;
    const int32_t next_no = header_.NextBlockNo();
    if (block_no < 1 || block_no > next_no) RaiseBlobError(KELPAR_MEMOCORRUPT);
    if (block_no == next_no) {
        if (block_no > kMaxBlobBlocks || BlockOffset(block_no + 1, block_size_) > kMaxBlobFileEnd) {
            RaiseBlobError(KELPAR_TABLEFULL);
        }
        block = cache_.Append(0, block_no);
        // Every block that NextBlockNo counts reaches the file, so the file
        // never has a hole where a block should be.
        block->SetModified(true);
        header_.SetNextBlockNo(block_no + 1);
        header_.SetModified(true);
        return true;
    }
    const bool strict = table_ != nullptr && table_->StrictChangeDetection();
    auto miss = MakeFetchMiss<TBlock>(
        [&] { return cursor != nullptr && !strict && cursor->ReadLockAndResync(); },
        [&] {
            if (!read_ahead) return int32_t{1};
            // After the change check: the header may have been read again.
            const int64_t left = int64_t{header_.NextBlockNo()} - block_no;
            const int64_t k = std::min<int64_t>({cache_.ReadAheadCount(), count, left});
            return static_cast<int32_t>(std::max<int64_t>(k, 1));
        },
        [](TBlock& b, uint8_t* image) { b.ReadFromBuffer(image); });
    return cache_.Fetch(0, block_no, true, miss, block);
}

void TBlobFile::ReleaseBlock(TBlock* block) { cache_.Release(block); }

void TBlobFile::AllocateBlock(TBlobCursorLink* cursor, TBlock*& block) {
    block = nullptr;
    HeldBlock held(*this);
    bool appending = false;
    for (;;) {
        // Again after a change check: the header may have been read again.
        const int32_t head = GetFreeBlockHead();
        appending = head == header_.NextBlockNo();
        if (!appending) CheckLink(head);
        if (GetBlock(cursor, head, false, 1, held.Slot())) break;
    }
    if (!appending) {
        // The free block's link becomes the head: it must be another block of the file.
        const int32_t next = held->Next();
        if (next != 0) {
            CheckLink(next);
            if (next == held->Number()) RaiseBlobError(KELPAR_MEMOCORRUPT);
        }
    }
    SetFreeBlockHead(held->Next());
    held->Clear();
    // Its stored image still holds the free-list link.
    held->SetModified(true);
    std::swap(block, held.Slot());
}

void TBlobFile::FreeBlock(TBlock& block) {
    const int32_t head = header_.FreeBlockHead();
    if (block.Number() == head) RaiseBlobError(KELPAR_MEMOCORRUPT);
    block.SetNext(head);
    block.SetBlobId(0);
    SetFreeBlockHead(block.Number());
}

bool TBlobFile::FreeChain(TBlobCursorLink* cursor, int32_t& first_block, int32_t blob_id) {
    if (first_block == 0) return true;
    if (blob_id == 0) RaiseBlobError(KELPAR_MEMOCORRUPT);  // 0 marks free blocks
    CheckLink(first_block);
    HeldBlock first(*this);
    if (!GetBlock(cursor, first_block, false, 1, first.Slot())) return false;
    const int32_t length = first->TotalLength();
    if (first->BlobId() != blob_id || length < 0 ||
        int64_t{length} > int64_t{GetBlockCount()} * GetBlockDataSize()) {
        RaiseBlobError(KELPAR_MEMOCORRUPT);
    }
    TBlock* block = nullptr;
    std::swap(block, first.Slot());
    if (!FreeChainFrom(cursor, block, blob_id, BlocksNeeded(length))) return false;
    first_block = 0;
    return true;
}

bool TBlobFile::FreeChainFrom(TBlobCursorLink* cursor, TBlock* block, int32_t blob_id, int32_t count) {
    HeldBlock start(*this, block);
    if (block == nullptr) return true;
    // Check the whole chain before freeing any of it: a chain that is cut
    // short by an error keeps the free list as it was.
    const int32_t free_head = header_.FreeBlockHead();
    if (blob_id == 0 || block->BlobId() != blob_id || block->Number() == free_head) {
        RaiseBlobError(KELPAR_MEMOCORRUPT);
    }
    std::vector<int32_t> chain{block->Number()};
    std::unordered_set<int32_t> seen{block->Number()};
    int32_t ahead = FewerBlocks(count);
    for (int32_t next = block->Next(); next != 0;) {
        CheckLink(next);
        if (!seen.insert(next).second || next == free_head) RaiseBlobError(KELPAR_MEMOCORRUPT);
        HeldBlock x(*this);
        if (!GetBlock(cursor, next, true, ahead, x.Slot())) return false;
        // Pinned elsewhere: the chain runs into a block a caller holds.
        if (x->Pins() > 1 || x->BlobId() != blob_id) RaiseBlobError(KELPAR_MEMOCORRUPT);
        chain.push_back(next);
        next = x->Next();
        ahead = FewerBlocks(ahead);
    }
    // Freed in chain order, so the chain's last block heads the free list.
    FreeBlock(*block);
    for (size_t i = 1; i < chain.size(); ++i) {
        HeldBlock x(*this);
        // Checked just now under the same lock: no second change check.
        const auto left = static_cast<int32_t>(chain.size() - i);
        if (!GetBlock(nullptr, chain[i], true, left, x.Slot())) RaiseBlobError(KELPAR_MEMOCORRUPT);
        FreeBlock(*x);
    }
    return true;
}

bool TBlobFile::FlushBlocks(bool flush) { return cache_.WriteModified(flush); }

void TBlobFile::DiscardBlocks() { cache_.Discard(); }

void TBlobFile::TrimCache() { cache_.Trim(); }

// ---- Cache owner ----

std::unique_ptr<TBlock> TBlobFile::CreateObject() { return std::make_unique<TBlock>(*this); }

size_t TBlobFile::ReadImages(int32_t first, int32_t count, uint8_t* buffer) {
    const int64_t bytes = int64_t{count} * block_size_;
    if (count < 1 || bytes > std::numeric_limits<int32_t>::max()) RaiseBlobError(KELPAR_MEMOCORRUPT);
    // Blocks appended in the cache may not be on disk yet while the table is
    // written under an exclusive open or a transaction.
    const bool allow_short = table_ != nullptr && table_->WrittenSinceOpened() &&
                             (Exclusive || table_->HoldsTransactionLock());
    int32_t got;
    {
        TFileObjectLock lock(*this);
        Seek(kSeekFromStart, BlockOffset(first, block_size_));
        got = Read(buffer, static_cast<int32_t>(bytes), allow_short);
    }
    return got < 0 ? 0 : static_cast<size_t>(got);
}

void TBlobFile::StoreImage(TBlock& block, uint8_t* image) { block.WriteToBuffer(image); }

void TBlobFile::WriteImages(int32_t first, int32_t count, const uint8_t* buffer, bool flush) {
    if (table_ != nullptr) table_->BeforeContentWrite(false);
    const int64_t total = int64_t{count} * block_size_;
    {
        TFileObjectLock lock(*this);
        // A damaged count must not make the file jump far past its end.
        if (!WithinUnwrittenTail(BlockOffset(first, block_size_), GetSize(), kBlobHeaderSize, block_size_)) {
            RaiseBlobError(KELPAR_MEMOCORRUPT);
        }
        Seek(kSeekFromStart, BlockOffset(first, block_size_));
        for (int64_t done = 0; done < total;) {
            const int64_t piece = std::min(total - done, kLargestWrite);
            Write(buffer + done, static_cast<int32_t>(piece));
            done += piece;
        }
        if (flush || ForceBufferFlush()) Flush();
    }
    MarkWritten();
}

void TBlobFile::BeforeWriteRuns(const std::vector<std::pair<int32_t, int32_t>>& runs) {
    if (Undo == nullptr) return;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    ranges.reserve(runs.size());
    for (const auto& [first, count] : runs) {
        const int64_t at = BlockOffset(first, block_size_);
        ranges.emplace_back(at, at + int64_t{count} * block_size_);
    }
    Undo->KeepAhead(*this, ranges);
}

}  // namespace kelpar
