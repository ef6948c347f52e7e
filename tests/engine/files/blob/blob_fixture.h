// A BLOB file on a fresh registry with a fake table and a fake cursor that
// forwards the buffer's block operations straight to the file, plus helpers
// to build values, bend chains and take snapshots of the whole file state.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/files/blob/blob_buffer.h"
#include "engine/files/blob/blob_file.h"
#include "support/registry_fixture.h"

namespace kelpar::testing {

class FakeBlobTable : public TTableFileOwner {
public:
    bool StrictChangeDetection() const override { return strict; }
    bool ForceBufferFlush() const override { return force_flush; }
    bool HoldsTransactionLock() const override { return transaction; }
    bool WrittenSinceOpened() const override { return written; }
    bool NoPrimaryIndex() const override { return false; }
    std::string TableName() const override { return {}; }
    std::string DatabaseName() const override { return {}; }
    void MarkWrittenSinceOpened() override {
        written = true;
        ++written_marks;
    }

    bool strict = false;
    bool force_flush = false;
    bool transaction = false;
    bool written = false;
    int written_marks = 0;
};

class FakeBlobCursor : public TBlobCursorLink, public TBlobBufferCursor {
public:
    explicit FakeBlobCursor(TBlobFile& file) : file_(file) {}

    // The scripted answers first (true: the table changed), then false.
    bool ReadLockAndResync() override {
        ++resyncs;
        if (changes.empty()) return false;
        const bool changed = changes.front();
        changes.pop_front();
        return changed;
    }

    bool ReadBlobBlock(int32_t block_no, bool read_ahead, int32_t count, TBlock*& block) override {
        return file_.GetBlock(this, block_no, read_ahead, count, block);
    }
    void NewBlobBlock(TBlock*& block) override { file_.AllocateBlock(this, block); }
    void ReleaseBlobBlock(TBlock* block) override { file_.ReleaseBlock(block); }
    bool FreeBlobChain(int32_t& first_block, int32_t blob_id) override {
        return file_.FreeChain(this, first_block, blob_id);
    }
    bool FreeBlobChainFrom(TBlock* block, int32_t blob_id, int32_t count) override {
        return file_.FreeChainFrom(this, block, blob_id, count);
    }
    int32_t GetBlobBlockDataSize() override { return file_.GetBlockDataSize(); }
    int32_t GetLastBlobBlock() override { return file_.GetBlockCount(); }
    int32_t BlobBlocksNeeded(int64_t length) override { return file_.BlocksNeeded(length); }
    std::string BlobTableName() override { return "BOOKS"; }
    std::string BlobDatabaseName() override { return "/library"; }

    std::deque<bool> changes;
    int resyncs = 0;

private:
    TBlobFile& file_;
};

// What one block holds, as the cache sees it.
struct BlockState {
    int32_t prior = 0, next = 0;
    uint16_t used = 0;
    int32_t blob_id = 0, total = 0;
    std::vector<uint8_t> data;
    bool operator==(const BlockState&) const = default;
};

struct FileState {
    int32_t free_head = 0, next_block_no = 0;
    std::vector<BlockState> blocks;  // blocks 1..NextBlockNo-1
    bool operator==(const FileState&) const = default;
};

inline std::string Pattern(int32_t size, char seed = 'a') {
    std::string text(static_cast<size_t>(size), '\0');
    for (int32_t i = 0; i < size; ++i) text[static_cast<size_t>(i)] = static_cast<char>(seed + i % 23);
    return text;
}

class BlobFileFixture : public RegistryFixture {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        OpenBlobFile(false, 64);
    }
    void TearDown() override {
        cursor_.reset();
        file_.reset();
        RegistryFixture::TearDown();
    }

    std::string Name() const { return dir_ / "BOOKS.BLB"; }

    // A new file of that block size, in either namespace.
    void OpenBlobFile(bool in_memory, uint16_t block_size, bool encrypted = false) {
        cursor_.reset();
        file_.reset();
        in_memory_ = in_memory;
        file_ = NewFile(block_size, encrypted);
        // A file is created exclusively; opened again it is shared, so other
        // handlers can look at it. Its header then has ChangeCount 1.
        file_->CreateFile();
        file_->WriteHeader(false, false);
        file_->Close();
        file_->Open();
        cursor_ = std::make_unique<FakeBlobCursor>(*file_);
    }

    std::unique_ptr<TBlobFile> NewFile(uint16_t block_size, bool encrypted, const std::string& name = {}) {
        auto file = std::make_unique<TBlobFile>(&table_);
        file->FileName = name.empty() ? Name() : name;
        file->InMemory = in_memory_;
        file->SetBlockSize(block_size);
        file->SetEncrypted(encrypted);
        file->SetErrorContext("BOOKS", "/library");
        return file;
    }

    // Writes everything out, closes and opens again: nothing cached.
    void Reopen() {
        file_->FlushBlocks(false);
        file_->WriteHeader(false, false);
        file_->Close();
        file_->Open();
    }

    // Saves text as a new value; its first block.
    int32_t SaveValue(const std::string& text, int32_t blob_id) {
        TBlobBuffer buffer(*cursor_);
        buffer.SetStoredValue(0, 0);
        buffer.SetBlobId(blob_id);
        Put(buffer, text);
        buffer.Save();
        return buffer.FirstBlock();
    }

    static void Put(TBlobBuffer& buffer, const std::string& text) {
        buffer.SetSize(static_cast<int32_t>(text.size()));
        if (!text.empty()) std::memcpy(buffer.GetData(), text.data(), text.size());
    }

    static std::string Text(const TBlobBuffer& buffer) {
        return std::string(reinterpret_cast<const char*>(buffer.GetData()), static_cast<size_t>(buffer.Size()));
    }

    std::string LoadValue(int32_t first_block, int32_t blob_id) {
        TBlobBuffer buffer(*cursor_);
        buffer.SetStoredValue(first_block, blob_id);
        buffer.Load();
        return Text(buffer);
    }

    // Changes one block through the cache, as a corrupt file would hold it.
    template <class Change>
    void Bend(int32_t block_no, Change change) {
        TBlock* block = nullptr;
        ASSERT_TRUE(file_->GetBlock(nullptr, block_no, false, 1, block));
        change(*block);
        block->SetModified(true);
        file_->ReleaseBlock(block);
    }

    BlockState StateOf(int32_t block_no) {
        TBlock* block = nullptr;
        EXPECT_TRUE(file_->GetBlock(nullptr, block_no, false, 1, block));
        BlockState state{block->Prior(), block->Next(), block->Used(), block->BlobId(), block->TotalLength(),
                         std::vector<uint8_t>(block->Data(), block->Data() + block->DataSize())};
        file_->ReleaseBlock(block);
        return state;
    }

    FileState Snapshot() {
        FileState state{file_->Header().FreeBlockHead(), file_->Header().NextBlockNo(), {}};
        for (int32_t n = 1; n < state.next_block_no; ++n) state.blocks.push_back(StateOf(n));
        return state;
    }

    // The free list from its head; stops (and fails) after more links than blocks.
    std::vector<int32_t> FreeList() {
        std::vector<int32_t> list;
        for (int32_t n = file_->Header().FreeBlockHead(); n != 0; n = StateOf(n).next) {
            list.push_back(n);
            if (static_cast<int32_t>(list.size()) > file_->GetBlockCount()) {
                ADD_FAILURE() << "the free list loops";
                break;
            }
        }
        return list;
    }

    // Overwrites stored bytes of the file through a second handler, then drops the cache.
    void Poke(int64_t offset, const std::vector<uint8_t>& bytes) {
        file_->FlushBlocks(false);
        auto handler = MakeHandler(Name(), in_memory_);
        handler->Open();
        handler->Seek(0, offset);
        handler->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
        handler->Close();
        file_->DiscardBlocks();
    }

    FakeBlobTable table_;
    bool in_memory_ = false;
    std::unique_ptr<TBlobFile> file_;
    std::unique_ptr<FakeBlobCursor> cursor_;
};

}  // namespace kelpar::testing
