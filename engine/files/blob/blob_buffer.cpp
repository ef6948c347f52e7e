#include "engine/files/blob/blob_buffer.h"

#include <algorithm>
#include <new>
#include <unordered_set>
#include <utility>

#include "engine/files/blob/blob_block.h"
#include "engine/library/base/errors.h"

namespace kelpar {

namespace {

// A pinned block released through the cursor when the holder goes.
class HeldBlock {
public:
    explicit HeldBlock(TBlobBufferCursor& cursor) : cursor_(cursor) {}
    ~HeldBlock() { cursor_.ReleaseBlobBlock(block_); }
    HeldBlock(const HeldBlock&) = delete;
    HeldBlock& operator=(const HeldBlock&) = delete;

    TBlock*& Slot() { return block_; }
    TBlock* operator->() const { return block_; }
    // Hands the pin over to the caller.
    TBlock* Take() { return std::exchange(block_, nullptr); }

private:
    TBlobBufferCursor& cursor_;
    TBlock* block_ = nullptr;
};

}  // namespace

void TBlobBuffer::SetStoredValue(int32_t first_block, int32_t blob_id) {
    first_block_ = first_block;
    blob_id_ = blob_id;
    stored_blob_id_ = blob_id;
}

void TBlobBuffer::SetSize(int32_t n) {
    if (n < 0) Raise(KELPAR_INVALIDBLOBLEN);
    if (n == Size()) return;
    if (n == 0) {
        std::vector<uint8_t>().swap(data_);
    } else {
        try {
            data_.resize(static_cast<size_t>(n), 0);
        } catch (const std::bad_alloc&) {
            // A length the format allows (up to 2 GiB) may still be more
            // than the process can hold: an engine error, the value as it was.
            RaiseOutOfMemory(cursor_.BlobDatabaseName(), cursor_.BlobTableName());
        }
    }
    Modified = true;
}

void TBlobBuffer::Raise(uint16_t code) const {
    RaiseEngineError(code, {}, {}, cursor_.BlobDatabaseName(), cursor_.BlobTableName());
}

void TBlobBuffer::CheckLink(int32_t block_no) const {
    if (block_no < 1 || block_no > cursor_.GetLastBlobBlock()) Raise(KELPAR_MEMOCORRUPT);
}

// A value cannot be longer than every block of the file could hold.
void TBlobBuffer::CheckTotalLength(int64_t length) const {
    if (length < 0 || length > int64_t{cursor_.GetLastBlobBlock()} * cursor_.GetBlobBlockDataSize()) {
        Raise(KELPAR_MEMOCORRUPT);
    }
}

void TBlobBuffer::Load() {
    if (first_block_ == 0) return;
    const int32_t data_size = cursor_.GetBlobBlockDataSize();
    for (;;) {
        CheckLink(first_block_);
        HeldBlock current(cursor_);
        if (!cursor_.ReadBlobBlock(first_block_, false, 1, current.Slot())) continue;
        // Identifier 0 is a free block's, never a stored value's.
        if (stored_blob_id_ == 0 || current->BlobId() != stored_blob_id_) Raise(KELPAR_KEYORRECDELETED);
        CheckTotalLength(current->TotalLength());
        SetSize(current->TotalLength());

        std::unordered_set<int32_t> seen{first_block_};
        int32_t read = 0;
        bool changed = false;
        while (read < Size()) {
            if (current->BlobId() != stored_blob_id_) Raise(KELPAR_KEYORRECDELETED);
            if (current->Pins() > 1) Raise(KELPAR_MEMOCORRUPT);
            const int32_t want = std::min(data_size, Size() - read);
            const int32_t got = current->ReadData(0, want, data_.data() + read);
            read += got;
            if (got < want || read == Size() || current->Next() == 0) break;
            const int32_t link = current->Next();
            CheckLink(link);
            if (!seen.insert(link).second) Raise(KELPAR_MEMOCORRUPT);
            HeldBlock next(cursor_);
            if (!cursor_.ReadBlobBlock(link, true, cursor_.BlobBlocksNeeded(Size() - read), next.Slot())) {
                changed = true;
                break;
            }
            std::swap(current.Slot(), next.Slot());
        }
        if (changed) continue;
        Modified = false;
        if (read != Size()) Raise(KELPAR_ENDOFBLOB);
        return;
    }
}

void TBlobBuffer::FetchForSave(int32_t block_no, bool read_ahead, int32_t count, TBlock*& block) {
    if (!cursor_.ReadBlobBlock(block_no, read_ahead, count, block)) Raise(KELPAR_KEYORRECDELETED);
}

void TBlobBuffer::Save() {
    const int32_t length = Size();
    if (length == 0) return;
    // 0 marks free blocks; a saved value always has an identifier.
    if (blob_id_ == 0) Raise(KELPAR_MEMOCORRUPT);
    const int32_t data_size = cursor_.GetBlobBlockDataSize();

    HeldBlock current(cursor_);
    int64_t old_length = 0;
    if (first_block_ != 0) {
        CheckLink(first_block_);
        FetchForSave(first_block_, false, 1, current.Slot());
        if (stored_blob_id_ == 0 || current->BlobId() != stored_blob_id_) Raise(KELPAR_KEYORRECDELETED);
        old_length = current->TotalLength();
        CheckTotalLength(old_length);
        cursor_.OverwritingStoredChain();
    } else {
        cursor_.NewBlobBlock(current.Slot());
        first_block_ = current->Number();
        stored_blob_id_ = blob_id_;
        // Each block carries the value's identifier and its link before
        // anything else can fail (out of memory): a chain cut short is
        // still one chain, which the failed edit can free.
        current->SetBlobId(blob_id_);
    }
    // Blocks of the new chain: an old link back into them is a loop.
    std::unordered_set<int32_t> chain{current->Number()};
    current->SetBlobId(blob_id_);
    current->SetTotalLength(length);

    int32_t written = 0;
    for (;;) {
        const int32_t want = std::min(data_size, length - written);
        const int32_t put = current->WriteData(0, want, data_.data() + written);
        if (put < want) break;
        written += put;
        if (written == length) break;
        HeldBlock next(cursor_);
        const int32_t link = current->Next();
        if (link != 0) {
            CheckLink(link);
            if (chain.count(link) != 0) Raise(KELPAR_MEMOCORRUPT);
            FetchForSave(link, true, cursor_.BlobBlocksNeeded(old_length - written), next.Slot());
            if (next->Pins() > 1) Raise(KELPAR_MEMOCORRUPT);
            // Another value's block: never overwritten.
            if (next->BlobId() != stored_blob_id_) Raise(KELPAR_KEYORRECDELETED);
        } else {
            cursor_.NewBlobBlock(next.Slot());
            // A free list that runs into this chain.
            if (chain.count(next->Number()) != 0) Raise(KELPAR_MEMOCORRUPT);
        }
        current->SetNext(next->Number());
        next->SetPrior(current->Number());
        next->SetBlobId(blob_id_);
        next->SetTotalLength(0);
        chain.insert(next->Number());
        std::swap(current.Slot(), next.Slot());
    }
    if (written != length) Raise(KELPAR_ENDOFBLOB);

    if (current->Next() != 0) {
        // The old chain was longer: free its tail.
        const int32_t tail = current->Next();
        const int32_t tail_blocks = cursor_.BlobBlocksNeeded(old_length - written);
        CheckLink(tail);
        if (chain.count(tail) != 0) Raise(KELPAR_MEMOCORRUPT);
        if (blob_id_ == stored_blob_id_) {
            // The blocks just written carry the tail's identifier too, so the
            // tail's own check cannot tell them apart: walk it against them.
            int32_t ahead = tail_blocks;
            for (int32_t n = tail; n != 0;) {
                CheckLink(n);
                if (!chain.insert(n).second) Raise(KELPAR_MEMOCORRUPT);
                HeldBlock b(cursor_);
                FetchForSave(n, true, ahead, b.Slot());
                if (b->BlobId() != stored_blob_id_) Raise(KELPAR_KEYORRECDELETED);
                n = b->Next();
                ahead = std::max(ahead - 1, 1);
            }
        }
        HeldBlock first_of_tail(cursor_);
        FetchForSave(tail, true, tail_blocks, first_of_tail.Slot());
        if (!cursor_.FreeBlobChainFrom(first_of_tail.Take(), stored_blob_id_, tail_blocks)) {
            Raise(KELPAR_KEYORRECDELETED);
        }
        current->SetNext(0);
    }
    Modified = false;
    stored_blob_id_ = blob_id_;
}

void TBlobBuffer::FreeBlocks() {
    if (first_block_ == 0) return;
    cursor_.OverwritingStoredChain();
    // A change found by the check frees nothing: try again on the fresh view.
    while (!cursor_.FreeBlobChain(first_block_, stored_blob_id_)) {
    }
    first_block_ = 0;
}

}  // namespace kelpar
