// BLOB buffers: values saved into chains and loaded back, chains reused,
// extended and cut, and chains that loads and saves must refuse.
#include "engine/files/blob/blob_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "engine/files/blob/blob_fixture.h"

namespace kelpar {
namespace {

using testing::BlobFileFixture;
using testing::ErrorOf;
using testing::FileState;
using testing::Pattern;

// Each parameter is a tuple of in-memory flag, encrypted flag and block size, unpacked in that
// order below and passed to OpenBlobFile.
class BlobBufferRoundTrip : public BlobFileFixture,
                            public ::testing::WithParamInterface<std::tuple<bool, bool, uint16_t>> {};

TEST_P(BlobBufferRoundTrip, ValuesComeBackAsSavedFromTheCacheAndFromTheFile) {
    const auto [in_memory, encrypted, block_size] = GetParam();
    OpenBlobFile(in_memory, block_size, encrypted);
    // d is the data bytes of one block, the block size less its 18-byte header: 46 for 64-byte
    // blocks and 494 for 512-byte ones.
    const int32_t d = block_size - 18;
    // The sizes sit on both sides of block boundaries; with d = 46 they are 0, 1, 45, 46, 47, 92
    // and 237, the last needing six blocks.
    const int32_t sizes[] = {0, 1, d - 1, d, d + 1, 2 * d, 5 * d + 7};
    std::vector<int32_t> firsts;
    // The pre-increment in the save makes the identifiers 101, 102 and so on; the second pass
    // resets to 100 so it replays the same sequence.
    int32_t blob_id = 100;
    for (int32_t size : sizes) {
        SCOPED_TRACE(size);
        const int32_t before = file_->GetBlockCount();
        const int32_t first = SaveValue(Pattern(size, static_cast<char>('a' + size % 7)), ++blob_id);
        // Only the empty value gets first block 0, meaning no chain at all.
        EXPECT_EQ(first == 0, size == 0);
        // The fresh file has no free blocks, so each save appends exactly the blocks its size
        // needs.
        EXPECT_EQ(file_->GetBlockCount() - before, file_->BlocksNeeded(size));
        firsts.push_back(first);
        // Read back at once, before any reopen, so these blocks come from the cache.
        EXPECT_EQ(LoadValue(first, blob_id), Pattern(size, static_cast<char>('a' + size % 7)));
    }
    // After reopening, the same values must come back from the stored file.
    Reopen();
    blob_id = 100;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const int32_t size = sizes[i];
        SCOPED_TRACE(size);
        ++blob_id;
        EXPECT_EQ(LoadValue(firsts[i], blob_id), Pattern(size, static_cast<char>('a' + size % 7)));
        if (size == 0) continue;
        // Linked both ways; the length only in the first block.
        int32_t prior = 0;
        int32_t n = firsts[i];
        // Walks the chain from its first block. Each block points back at the one before it (0 for
        // the first), carries the value's identifier, holds the total length only in the first
        // block, and uses d bytes except the last. For 237 bytes and d = 46 the used counts are 46
        // five times and then 237 - 5 * 46 = 7.
        for (int32_t k = 0; k < file_->BlocksNeeded(size); ++k) {
            const testing::BlockState block = StateOf(n);
            EXPECT_EQ(block.prior, prior);
            EXPECT_EQ(block.blob_id, blob_id);
            EXPECT_EQ(block.total, k == 0 ? size : 0);
            EXPECT_EQ(block.used, std::min(d, size - k * d));
            prior = n;
            n = block.next;
        }
        // The last block's next link ends the chain with 0.
        EXPECT_EQ(n, 0);
    }
}

// Two by two by two parameters give eight instances, named for example DiskEncrypted512 or
// MemoryPlain64.
INSTANTIATE_TEST_SUITE_P(Files, BlobBufferRoundTrip,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Values(64, 512)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Memory" : "Disk") +
                                    (std::get<1>(info.param) ? "Encrypted" : "Plain") +
                                    std::to_string(std::get<2>(info.param));
                         });

class BlobBufferSave : public BlobFileFixture {
protected:
    void SetUp() override {
        BlobFileFixture::SetUp();
        OpenBlobFile(false, 512);  // 494 data bytes a block
    }
};

// A value of 5 * 494 bytes fills blocks 1..5 and "after" takes block 6. Cut to 1000 bytes it needs
// 494 + 494 + 12, so blocks 4 and 5 go to the free list with block 5 at its head, and the file
// keeps all six blocks.
TEST_F(BlobBufferSave, AValueShrunkFromFiveBlocksToThreeFreesTwo) {
    for (bool new_id : {true, false}) {
        SCOPED_TRACE(new_id ? "new identifier" : "same identifier");
        // Each pass opens a new file, so the first save again lands in block 1, as the assertion
        // checks.
        OpenBlobFile(false, 512);
        const std::string value = Pattern(5 * 494);
        ASSERT_EQ(SaveValue(value, 1), 1);
        SaveValue("after", 2);  // block 6
        TBlobBuffer buffer(*cursor_);
        // The buffer is pointed at the stored chain (first block, identifier) before Load reads it
        // in.
        buffer.SetStoredValue(1, 1);
        buffer.Load();
        buffer.SetSize(1000);
        // With a new identifier the kept blocks are restamped; either way the chain still starts
        // at block 1.
        if (new_id) buffer.SetBlobId(3);
        buffer.Save();
        EXPECT_FALSE(buffer.Modified);
        EXPECT_EQ(buffer.FirstBlock(), 1);
        EXPECT_EQ(buffer.StoredBlobId(), new_id ? 3 : 1);
        EXPECT_EQ(StateOf(1).used, 494);
        EXPECT_EQ(StateOf(2).used, 494);
        EXPECT_EQ(StateOf(3).used, 12);
        EXPECT_EQ(StateOf(3).next, 0);
        EXPECT_EQ(FreeList(), (std::vector<int32_t>{5, 4}));
        EXPECT_EQ(file_->GetBlockCount(), 6);
        Reopen();
        // BlobId() is 3 or 1 depending on the pass, the identifier the blocks were saved under.
        EXPECT_EQ(LoadValue(1, buffer.BlobId()), value.substr(0, 1000));
        EXPECT_EQ(LoadValue(6, 2), "after");
    }
}

// Block 1 is freed, so the free list is just block 1. The value in block 2 grows to 3 * 494 - 5 =
// 1477 bytes, three blocks: it keeps block 2, takes free block 1, then appends block 3, giving the
// chain 2 -> 1 -> 3.
TEST_F(BlobBufferSave, ALongerValueTakesFreeBlocksFirstThenAppends) {
    int32_t spare = SaveValue("spare", 1);  // block 1
    const int32_t first = SaveValue("short", 2);  // block 2
    ASSERT_TRUE(file_->FreeChain(cursor_.get(), spare, 1));
    TBlobBuffer buffer(*cursor_);
    buffer.SetStoredValue(first, 2);
    buffer.Load();
    const std::string value = Pattern(3 * 494 - 5);
    Put(buffer, value);
    buffer.SetBlobId(4);
    buffer.Save();
    EXPECT_EQ(buffer.FirstBlock(), 2);
    EXPECT_EQ(StateOf(2).next, 1);
    EXPECT_EQ(StateOf(1).prior, 2);
    EXPECT_EQ(StateOf(1).next, 3);
    EXPECT_EQ(StateOf(3).prior, 1);
    EXPECT_EQ(StateOf(3).next, 0);
    EXPECT_EQ(StateOf(1).total, 0);
    EXPECT_EQ(StateOf(3).total, 0);
    // Only the head of the chain records the total length.
    EXPECT_EQ(StateOf(2).total, 3 * 494 - 5);
    EXPECT_TRUE(FreeList().empty());
    Reopen();
    EXPECT_EQ(LoadValue(2, 4), value);
}

TEST_F(BlobBufferSave, AnEmptyValueSavesNothingAndFreeingReturnsTheChain) {
    TBlobBuffer empty(*cursor_);
    empty.SetBlobId(5);
    // With no bytes nothing is allocated and the first block stays 0.
    empty.Save();
    EXPECT_EQ(empty.FirstBlock(), 0);
    EXPECT_EQ(file_->GetBlockCount(), 0);
    empty.FreeBlocks();  // nothing stored: nothing to do

    // 600 bytes need two blocks (494 + 106), blocks 1 and 2.
    const int32_t first = SaveValue(Pattern(600), 6);
    TBlobBuffer buffer(*cursor_);
    buffer.SetStoredValue(first, 6);
    buffer.SetBlobId(7);  // a restamped value still frees the chain it came from
    buffer.FreeBlocks();
    EXPECT_EQ(buffer.FirstBlock(), 0);
    // Freeing the chain 1 -> 2 puts its last block at the head of the list.
    EXPECT_EQ(FreeList(), (std::vector<int32_t>{2, 1}));
}

// Setting the current size leaves Modified alone; shrinking keeps the first bytes, growing pads
// with zero bytes, size 0 leaves no data buffer, and a negative size is refused.
TEST_F(BlobBufferSave, ResizingKeepsTheHeadOfTheValue) {
    TBlobBuffer buffer(*cursor_);
    Put(buffer, Pattern(1000));
    EXPECT_TRUE(buffer.Modified);
    // Cleared by hand so the next step shows whether an unchanged size sets it.
    buffer.Modified = false;
    buffer.SetSize(1000);
    EXPECT_FALSE(buffer.Modified);
    buffer.SetSize(10);
    EXPECT_TRUE(buffer.Modified);
    EXPECT_EQ(Text(buffer), Pattern(10));
    buffer.SetSize(12);
    EXPECT_EQ(Text(buffer), Pattern(10) + std::string(2, '\0'));
    buffer.SetSize(0);
    EXPECT_EQ(buffer.Size(), 0);
    EXPECT_EQ(buffer.GetData(), nullptr);
    EXPECT_EQ(ErrorOf([&] { buffer.SetSize(-1); }).code, KELPAR_INVALIDBLOBLEN);
}

TEST_F(BlobBufferSave, AValueWithoutIdentifierIsNotSaved) {
    TBlobBuffer buffer(*cursor_);
    Put(buffer, "text");
    // A buffer whose identifier was never set is refused with KELPAR_MEMOCORRUPT and allocates no
    // block.
    EXPECT_EQ(ErrorOf([&] { buffer.Save(); }).code, KELPAR_MEMOCORRUPT);
    EXPECT_EQ(file_->GetBlockCount(), 0);
}

// Chains a load or a save must refuse.
class BlobBufferCorrupt : public BlobFileFixture {
protected:
    // Value 5 in blocks 1..4 (184 bytes), value 6 in blocks 5..6, blocks 8 -> 7 free.
    void SetUp() override {
        BlobFileFixture::SetUp();
        // 46 * 4 = 184 bytes fill blocks 1..4, at 46 data bytes a block.
        SaveValue(Pattern(46 * 4), 5);
        SaveValue(Pattern(46 * 2), 6);
        // Value 7 fills blocks 7 and 8 only so that freeing it leaves the free list 8 -> 7.
        int32_t spare = SaveValue(Pattern(46 * 2), 7);
        ASSERT_TRUE(file_->FreeChain(cursor_.get(), spare, 7));
    }
    // One corruption: the block to alter, the function that alters it in place, and the error code
    // the operation must raise.
    struct Case {
        const char* name;
        int32_t block;
        void (*bend)(TBlock&);
        uint16_t expected;
    };
};

TEST_F(BlobBufferCorrupt, LoadsRefuseChainsThatAreNotTheValues) {
    const Case cases[] = {
        {"first block of another value", 1, [](TBlock& b) { b.SetBlobId(6); }, KELPAR_KEYORRECDELETED},
        {"later block of another value", 3, [](TBlock& b) { b.SetBlobId(6); }, KELPAR_KEYORRECDELETED},
        {"runs into the free list", 2, [](TBlock& b) { b.SetNext(7); }, KELPAR_KEYORRECDELETED},
        {"link beyond the file", 2, [](TBlock& b) { b.SetNext(9); }, KELPAR_MEMOCORRUPT},
        {"negative link", 2, [](TBlock& b) { b.SetNext(-1); }, KELPAR_MEMOCORRUPT},
        {"cycle of two", 2, [](TBlock& b) { b.SetNext(1); }, KELPAR_MEMOCORRUPT},
        {"cycle back past the current block", 3, [](TBlock& b) { b.SetNext(1); }, KELPAR_MEMOCORRUPT},
        {"length beyond the file", 1, [](TBlock& b) { b.SetTotalLength(46 * 8 + 1); }, KELPAR_MEMOCORRUPT},
        {"negative length", 1, [](TBlock& b) { b.SetTotalLength(-5); }, KELPAR_MEMOCORRUPT},
        {"chain shorter than the length", 1, [](TBlock& b) { b.SetTotalLength(46 * 4 + 3); }, KELPAR_ENDOFBLOB},
        {"block with fewer bytes than the chain needs", 2,
         [](TBlock& b) {
             // Writes block 2's own first 20 bytes back at offset 0; the case expects the load to
             // end early with KELPAR_ENDOFBLOB.
             const std::vector<uint8_t> head(b.Data(), b.Data() + 20);
             b.WriteData(0, 20, head.data());
         },
         KELPAR_ENDOFBLOB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // sound is the intact file and before is the bent one; a refused load must leave the bent
        // file exactly as it found it.
        const FileState sound = Snapshot();
        Bend(c.block, c.bend);
        const FileState before = Snapshot();
        TBlobBuffer buffer(*cursor_);
        buffer.SetStoredValue(1, 5);
        // Every load asks for value 5 from block 1, and the error must name the table BOOKS.
        const auto error = ErrorOf([&] { buffer.Load(); });
        EXPECT_EQ(error.code, c.expected);
        EXPECT_EQ(error.table, "BOOKS");
        EXPECT_EQ(Snapshot(), before);
        // A refused load must leave none of the cached blocks 1..8 pinned.
        for (int32_t n = 1; n <= 8; ++n) {
            const TBlock* cached = file_->Cache().Find(0, n);
            if (cached != nullptr) {
                EXPECT_FALSE(cached->IsPinned()) << n;
            }
        }
        // Blocks are numbered from 1 and snapshot entries from 0. The bent block is put back from
        // the sound snapshot and the whole file compared, so the next case starts from intact
        // chains.
        const testing::BlockState& old = sound.blocks[static_cast<size_t>(c.block - 1)];
        Bend(c.block, [&](TBlock& b) {
            b.SetNext(old.next);
            b.SetBlobId(old.blob_id);
            b.SetTotalLength(old.total);
            b.WriteData(0, old.used, old.data.data());
        });
        ASSERT_EQ(Snapshot(), sound);
    }
}

// A load with identifier 0 is refused with KELPAR_KEYORRECDELETED even though block 7, being free,
// carries 0 too.
TEST_F(BlobBufferCorrupt, ARecordWithoutIdentifierReadsNoChain) {
    TBlobBuffer buffer(*cursor_);
    buffer.SetStoredValue(7, 0);  // a free block carries 0
    EXPECT_EQ(ErrorOf([&] { buffer.Load(); }).code, KELPAR_KEYORRECDELETED);
}

TEST_F(BlobBufferCorrupt, ALoadStartsAgainWhenTheTableChanged) {
    Reopen();
    cursor_->changes = {true, false, true};  // first fetch, again, then the second block's
    // Even with the changes reported during the walk, the load returns the full four-block value;
    // the test fixes the number of resyncs at 4.
    EXPECT_EQ(LoadValue(1, 5), Pattern(46 * 4));
    EXPECT_EQ(cursor_->resyncs, 4);
}

TEST_F(BlobBufferCorrupt, SavesNeverOverwriteOrFreeAnotherValuesBlocks) {
    const Case cases[] = {
        {"later block of another value", 3, [](TBlock& b) { b.SetBlobId(6); }, KELPAR_KEYORRECDELETED},
        {"old chain runs into another value", 2, [](TBlock& b) { b.SetNext(5); }, KELPAR_KEYORRECDELETED},
        {"old chain runs into the free list", 2, [](TBlock& b) { b.SetNext(8); }, KELPAR_KEYORRECDELETED},
        {"cycle of two in the old chain", 2, [](TBlock& b) { b.SetNext(1); }, KELPAR_MEMOCORRUPT},
        {"link beyond the file", 3, [](TBlock& b) { b.SetNext(12); }, KELPAR_MEMOCORRUPT},
    };
    // Each case runs once for a save of the same 184 bytes and once growing to 276 bytes, six
    // blocks, which would need two more.
    for (bool grow : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (grow ? ", growing" : ", same length"));
            const FileState sound = Snapshot();
            Bend(c.block, c.bend);
            // Value 6's blocks and the free list are recorded after the bend, so a save that wrote
            // into them or took a free block shows up.
            const testing::BlockState foreign5 = StateOf(5), foreign6 = StateOf(6);
            const std::vector<int32_t> free_list = FreeList();
            TBlobBuffer buffer(*cursor_);
            buffer.SetStoredValue(1, 5);
            Put(buffer, Pattern(grow ? 46 * 6 : 46 * 4, 'A'));
            buffer.SetBlobId(11);
            EXPECT_EQ(ErrorOf([&] { buffer.Save(); }).code, c.expected);
            EXPECT_EQ(StateOf(5), foreign5);
            EXPECT_EQ(StateOf(6), foreign6);
            EXPECT_EQ(FreeList(), free_list);
            EXPECT_EQ(file_->Header().FreeBlockHead(), sound.free_head);
            // No block was appended: the file still ends at block 8.
            EXPECT_EQ(file_->GetBlockCount(), 8);
            if (std::string(c.name) == "later block of another value") {
                EXPECT_EQ(StateOf(3).blob_id, 6);  // the foreign block was not written
            }
            // Rebuild value 5 for the next case.
            for (int32_t n = 1; n <= 4; ++n) {
                const testing::BlockState& old = sound.blocks[static_cast<size_t>(n - 1)];
                Bend(n, [&](TBlock& b) {
                    // Unlike in the load test, priors are restored too, with all four blocks of
                    // value 5 rewritten from the sound snapshot.
                    b.SetPrior(old.prior);
                    b.SetNext(old.next);
                    b.SetBlobId(old.blob_id);
                    b.SetTotalLength(old.total);
                    b.WriteData(0, old.used, old.data.data());
                });
            }
            ASSERT_EQ(Snapshot(), sound);
        }
    }
}

// The shrink to two blocks would free the tail 3 -> 4, whose link leads back into block 1, a block
// the save keeps. The save is refused with KELPAR_MEMOCORRUPT, no block joins the free list, and
// blocks 3 and 4 still carry identifier 5.
TEST_F(BlobBufferCorrupt, ATailThatRunsBackIntoTheSavedBlocksIsNotFreed) {
    // Block 4 points back at block 1; value 5 shrinks to two blocks.
    for (bool new_id : {true, false}) {
        SCOPED_TRACE(new_id ? "new identifier" : "same identifier");
        const FileState sound = Snapshot();
        Bend(4, [](TBlock& b) { b.SetNext(1); });
        TBlobBuffer buffer(*cursor_);
        buffer.SetStoredValue(1, 5);
        Put(buffer, Pattern(46 * 2, 'A'));
        if (new_id) buffer.SetBlobId(12);
        EXPECT_EQ(ErrorOf([&] { buffer.Save(); }).code, KELPAR_MEMOCORRUPT);
        EXPECT_EQ(FreeList(), (std::vector<int32_t>{8, 7}));
        for (int32_t n : {3, 4}) EXPECT_EQ(StateOf(n).blob_id, 5) << n;
        for (int32_t n = 1; n <= 4; ++n) {
            const testing::BlockState& old = sound.blocks[static_cast<size_t>(n - 1)];
            Bend(n, [&](TBlock& b) {
                b.SetNext(old.next);
                b.SetBlobId(old.blob_id);
                b.SetTotalLength(old.total);
                b.WriteData(0, old.used, old.data.data());
            });
        }
        ASSERT_EQ(Snapshot(), sound);
    }
}

// Freeing value 5 puts its blocks on the list last first, ahead of the old list: 4, 3, 2, 1, 8, 7.
// A buffer still pointing at block 1 under identifier 5 can then neither save
// (KELPAR_KEYORRECDELETED) nor free (KELPAR_MEMOCORRUPT), and the file is unchanged.
TEST_F(BlobBufferCorrupt, AStaleReferenceToAFreedValueIsNeitherSavedNorFreed) {
    int32_t first = 1;
    ASSERT_TRUE(file_->FreeChain(cursor_.get(), first, 5));
    const FileState freed = Snapshot();
    TBlobBuffer stale(*cursor_);
    stale.SetStoredValue(1, 5);
    Put(stale, "new text");
    stale.SetBlobId(13);
    EXPECT_EQ(ErrorOf([&] { stale.Save(); }).code, KELPAR_KEYORRECDELETED);
    EXPECT_EQ(ErrorOf([&] { stale.FreeBlocks(); }).code, KELPAR_MEMOCORRUPT);
    EXPECT_EQ(Snapshot(), freed);
    EXPECT_EQ(FreeList(), (std::vector<int32_t>{4, 3, 2, 1, 8, 7}));
}

}  // namespace
}  // namespace kelpar
