// The BLOB file: stored bytes, header rules, the block cache and the free
// list, and chains that must be refused without touching the free list.
#include "engine/files/blob/blob_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/files/blob/blob_fixture.h"
#include "engine/library/base/scrambler.h"
#include "platform/manual_services.h"

namespace kelpar {
namespace {

using testing::BlobFileFixture;
using testing::ErrorOf;
using testing::FileState;
using testing::Pattern;

// ---- Stored bytes, built from the layout independently of the code ----

void Put32(std::string& s, size_t at, int32_t v) {
    // Writes v little-endian, low byte first: 300 becomes the bytes 2C 01 00 00.
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
}
// Same low-byte-first order for 16 bits.
void Put16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}

// One block image, its fields in header order: prior at offset 0, next at 4, used at 8, identifier
// at 10 and total length at 14, 18 bytes before the data.
struct StoredBlock {
    int32_t prior, next;
    uint16_t used;
    int32_t blob_id, total;
    std::string data;  // padded with zeros to the block's data size
};

// Builds the 512-byte header image: change count at offset 0, version byte 5 at 8, free-list head
// at 9, next block number at 13 and the modified byte at 17; all other bytes stay zero.
std::string StoredHeader(int32_t change_count, int32_t free_head, int32_t next_block_no, uint8_t modified) {
    std::string h(512, '\0');
    Put32(h, 0, change_count);
    h[8] = 5;
    Put32(h, 9, free_head);
    Put32(h, 13, next_block_no);
    h[17] = static_cast<char>(modified);
    return h;
}

// The header is scrambled as one 512-byte run. Each block's 18-byte head and its data, padded to
// block_size - 18 bytes, are scrambled as two separate runs with the table key pair.
std::string StoredFile(const std::string& header, const std::vector<StoredBlock>& blocks, size_t block_size,
                       bool encrypted) {
    std::string file = header;
    const ScramblerKeyPair keys = GetTableKeyPair();
    if (encrypted) ScrambleBuffer(file.data(), 512, keys);
    for (const StoredBlock& b : blocks) {
        std::string head(18, '\0');
        Put32(head, 0, b.prior);
        Put32(head, 4, b.next);
        Put16(head, 8, b.used);
        Put32(head, 10, b.blob_id);
        Put32(head, 14, b.total);
        std::string data = b.data;
        data.resize(block_size - 18, '\0');
        if (encrypted) {
            ScrambleBuffer(head.data(), 18, keys);
            ScrambleBuffer(data.data(), static_cast<int32_t>(data.size()), keys);
        }
        file += head + data;
    }
    return file;
}

class BlobFileBytes : public BlobFileFixture, public ::testing::WithParamInterface<bool> {};

// After CreateFile the file is still empty. The first header write leaves only the 512-byte
// header, with change count 1, free head 0, next block 1 and the modified byte set.
TEST_P(BlobFileBytes, ANewFileIsItsHeaderOnly) {
    auto fresh = NewFile(64, GetParam(), dir_ / "NEW.BLB");
    fresh->CreateFile();
    EXPECT_EQ(fresh->GetSize(), 0);  // the header goes out with the first header write
    fresh->WriteHeader(false, false);
    fresh->Close();
    EXPECT_EQ(ContentsOf(dir_ / "NEW.BLB", false), StoredFile(StoredHeader(1, 0, 1, 1), {}, 64, GetParam()));
}

TEST_P(BlobFileBytes, ValuesFreedBlocksAndHeaderAreStoredByteForByte) {
    const bool encrypted = GetParam();
    // Block size 64 gives 46 data bytes per block.
    OpenBlobFile(false, 64, encrypted);  // 46 data bytes a block
    const std::string a = Pattern(100, 'a');
    const std::string b = "0123456789";
    // a needs 46 + 46 + 8 bytes, blocks 1..3; b's 10 bytes take block 4.
    ASSERT_EQ(SaveValue(a, 7), 1);
    ASSERT_EQ(SaveValue(b, 9), 4);
    // a shrinks to one block under a new identifier: blocks 2 and 3 are freed.
    TBlobBuffer buffer(*cursor_);
    buffer.SetStoredValue(1, 7);
    buffer.Load();
    // Cut to 46 bytes the value fits in block 1, freeing blocks 2 and 3.
    buffer.SetSize(46);
    buffer.SetBlobId(8);
    buffer.Save();
    // Blocks are flushed before the header is written, so the file holds the full image compared
    // below.
    file_->FlushBlocks(false);
    file_->WriteHeader(false, false);

    const std::vector<StoredBlock> blocks = {
        {0, 0, 46, 8, 46, a.substr(0, 46)},
        {1, 0, 46, 0, 0, a.substr(46, 46)},  // freed: next free 0, BlobId 0, data and prior kept
        {2, 2, 8, 0, 0, a.substr(92, 8)},    // freed last: heads the list, points at block 2
        {0, 0, 10, 9, 10, b},
    };
    // Header: change count 2 after the second write, free list headed by block 3, next block 5
    // after four blocks.
    const std::string expected = StoredFile(StoredHeader(2, 3, 5, 1), blocks, 64, encrypted);
    const std::string stored = ContentsOf(Name(), false);
    // 512 header bytes plus four 64-byte blocks, 768 in all.
    ASSERT_EQ(stored.size(), 512u + 4 * 64);
    EXPECT_EQ(stored, expected);

    // Read back from the bytes alone.
    Reopen();
    EXPECT_EQ(LoadValue(1, 8), a.substr(0, 46));
    EXPECT_EQ(LoadValue(4, 9), b);
    // After the reopen, the free list is read from the stored links: 3, then 2.
    EXPECT_EQ(FreeList(), (std::vector<int32_t>{3, 2}));
}

// Runs each byte test plain and scrambled.
INSTANTIATE_TEST_SUITE_P(Scrambling, BlobFileBytes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// ---- Header ----

class BlobHeader : public BlobFileFixture {
protected:
    // Stores a header image and reads it back into the file object.
    void StoreHeader(int32_t free_head, int32_t next_block_no, uint8_t version = 5) {
        // The header is stored with change count 3 and modified byte 0, then its version byte is
        // replaced, the image is written at offset 0 and read back with ReadHeader.
        std::string h = StoredHeader(3, free_head, next_block_no, 0);
        h[8] = static_cast<char>(version);
        Poke(0, std::vector<uint8_t>(h.begin(), h.end()));
        file_->ReadHeader();
    }
};

// A free head must be 0 or a block below the next block number: with next block 9, heads 0 and 8
// pass while 9 and -1 fail. A next block number below 1 or far beyond the file fails, and version
// 4 gives KELPAR_OLDVERSION.
TEST_F(BlobHeader, VerificationRefusesAWrongVersionAndAFreeHeadOutsideTheFile) {
    struct Case {
        int32_t free_head, next_block_no;
        uint8_t version;
        uint16_t expected;
    };
    const Case cases[] = {
        {0, 1, 5, 0},
        {1, 1, 5, KELPAR_HEADERCORRUPT},
        {0, 9, 5, 0},
        {8, 9, 5, 0},  // the last block may head the list
        {9, 9, 5, KELPAR_HEADERCORRUPT},
        {-1, 9, 5, KELPAR_HEADERCORRUPT},
        {0, 0, 5, KELPAR_HEADERCORRUPT},
        {0, -4, 5, KELPAR_HEADERCORRUPT},
        {0, 2'000'000'002, 5, KELPAR_HEADERCORRUPT},
        // The file holds no block; up to 16 MiB of blocks (262,144 of 64
        // bytes) may be counted that a crash left unwritten, no more.
        {0, 262'145, 5, 0},
        {0, 262'146, 5, KELPAR_HEADERCORRUPT},
        {0, 1'000'000, 5, KELPAR_HEADERCORRUPT},
        {0, 1, 4, KELPAR_OLDVERSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.free_head << "/" << c.next_block_no << " v" << int(c.version));
        StoreHeader(c.free_head, c.next_block_no, c.version);
        const auto error = ErrorOf([&] { file_->VerifyHeader(); });
        EXPECT_EQ(error.code, c.expected);
        // Only refused headers are checked for the table name.
        if (c.expected != 0) {
            EXPECT_EQ(error.table, "BOOKS");
        }
    }
}

// The change count rises on each real write and on MarkChanged, while an unforced write of an
// unmodified header writes nothing. Trace: 1 after creation, 2 after the forced write, 3 on
// MarkChanged, 4 after the next write, which is what the file holds.
TEST_F(BlobHeader, WritesOnlyWhenModifiedOrForcedAndCountsEachWrite) {
    EXPECT_EQ(file_->GetChangeCount(), 1);  // written once after creation
    EXPECT_FALSE(file_->Header().Modified());
    // The written flag is reset so each write can be seen.
    table_.written = false;
    file_->WriteHeader(false, false);
    EXPECT_EQ(file_->GetChangeCount(), 1);
    EXPECT_FALSE(table_.written);
    file_->WriteHeader(true, false);
    EXPECT_EQ(file_->GetChangeCount(), 2);
    EXPECT_TRUE(table_.written);
    file_->MarkChanged();
    EXPECT_EQ(file_->GetChangeCount(), 3);
    EXPECT_TRUE(file_->Header().Modified());
    file_->WriteHeader(false, false);
    EXPECT_EQ(file_->GetChangeCount(), 4);
    EXPECT_EQ(ContentsOf(Name(), false), StoredHeader(4, 0, 1, 1));
}

// A second handler on the same file sees the first's header write once, takes its bytes as its own
// unmodified header, and then reports no further change.
TEST_F(BlobHeader, AnotherHandlersWriteIsSeenAndAdopted) {
    auto other = NewFile(64, false);
    other->Open();
    EXPECT_FALSE(other->HeaderChanged());
    SaveValue(Pattern(200), 3);
    file_->FlushBlocks(false);
    file_->WriteHeader(false, false);
    EXPECT_TRUE(other->HeaderChanged());
    EXPECT_EQ(other->Header().Bytes(), file_->Header().Bytes());
    EXPECT_FALSE(other->Header().Modified());
    EXPECT_FALSE(other->HeaderChanged());
}

// After EmptyFile and a write, the file is a header alone with change count 3, free head 0 and
// next block 1. No block stays cached, and the next save starts again at block 1.
TEST_F(BlobHeader, EmptyingCutsTheBlocksAndKeepsTheCounter) {
    SaveValue(Pattern(300), 3);
    file_->FlushBlocks(false);
    file_->WriteHeader(false, false);
    file_->EmptyFile();
    file_->WriteHeader(false, false);
    EXPECT_EQ(ContentsOf(Name(), false), StoredHeader(3, 0, 1, 1));
    EXPECT_EQ(file_->Cache().Count(0), 0);
    EXPECT_EQ(SaveValue("x", 4), 1);
}

TEST_F(BlobHeader, ABlockSizeWithNoRoomForDataIsRefused) {
    TBlobFile file;
    // An 18-byte block is all header, leaving 0 data bytes, and is refused.
    EXPECT_EQ(ErrorOf([&] { file.SetBlockSize(18); }).code, KELPAR_HEADERCORRUPT);
    // 0 selects the 512-byte default.
    file.SetBlockSize(0);
    EXPECT_EQ(file.BlockSize(), 512);
    EXPECT_EQ(file.GetBlockDataSize(), 494);
}

// ---- Block cache ----

class BlobCache : public BlobFileFixture {};

// In every case capacity times block size is 32 KiB, and read-ahead is half the capacity but at
// least one block.
TEST_F(BlobCache, OpenSizesTheCacheAndReadAheadFromTheBlockSize) {
    struct Case {
        uint16_t block_size;
        int32_t capacity, read_ahead;
    };
    for (const Case c : {Case{64, 512, 256}, Case{512, 64, 32}, Case{4096, 8, 4}, Case{32768, 1, 1}}) {
        OpenBlobFile(false, c.block_size);
        // Reopening makes the sizes come from opening an existing file.
        Reopen();
        EXPECT_EQ(file_->Cache().Capacity(0), c.capacity) << c.block_size;
        EXPECT_EQ(file_->Cache().ReadAheadCount(), c.read_ahead) << c.block_size;
    }
}

TEST_F(BlobCache, AMissReadsAheadOnlyWhatTheChainNeeds) {
    const int32_t first = SaveValue(Pattern(46 * 5), 5);  // blocks 1..5
    SaveValue(Pattern(46 * 3), 6);                         // blocks 6..8
    Reopen();
    // Only the load's resyncs are counted.
    cursor_->resyncs = 0;
    EXPECT_EQ(LoadValue(first, 5), Pattern(46 * 5));
    // The first block alone, then blocks 2..5 in one read; block 6 is not read.
    EXPECT_EQ(cursor_->resyncs, 2);
    // The cache holds exactly the five blocks of the chain.
    EXPECT_EQ(file_->Cache().Count(0), 5);
    EXPECT_NE(file_->Cache().Find(0, 5), nullptr);
    EXPECT_EQ(file_->Cache().Find(0, 6), nullptr);
}

// A shared file refuses short reads: a chain read ahead over a block that was
// appended in the cache and not written yet must stop before it.
TEST_F(BlobCache, ReadAheadStopsBeforeBlocksOnlyInTheCache) {
    const int32_t first = SaveValue(Pattern(46 * 3), 5);  // blocks 1..3
    Reopen();
    TBlock* fresh = nullptr;
    // Block 4, appended by the allocation, is modified in the cache and not yet written.
    file_->AllocateBlock(cursor_.get(), fresh);  // block 4, in the cache only
    ASSERT_EQ(fresh->Number(), 4);
    file_->ReleaseBlock(fresh);
    TBlock* block = nullptr;
    // A request reading ahead up to 10 blocks from block 1 must stop at block 3.
    ASSERT_TRUE(file_->GetBlock(cursor_.get(), first, true, 10, block));
    file_->ReleaseBlock(block);
    // Blocks 1..3 were read, and block 4 came from the allocation.
    EXPECT_EQ(file_->Cache().Count(0), 4);
    EXPECT_TRUE(file_->Cache().Find(0, 4)->IsModified());
    EXPECT_EQ(LoadValue(first, 5), Pattern(46 * 3));
    // The same through two saves of one record: the second value's chain is
    // read ahead while the first value's new block is still unwritten.
    const int32_t second = SaveValue(Pattern(46 * 2), 6);  // blocks 4..5
    Reopen();
    TBlobBuffer one(*cursor_);
    one.SetStoredValue(first, 5);
    one.SetBlobId(5);
    Put(one, Pattern(46 * 4, 'b'));
    // The grown chain's new block is still unwritten when the next save reads the second value's
    // chain.
    one.Save();  // takes block 6
    TBlobBuffer two(*cursor_);
    two.SetStoredValue(second, 6);
    two.SetBlobId(6);
    Put(two, Pattern(46 * 3, 'c'));
    two.Save();
    Reopen();
    // After the reopen both values come from the file.
    EXPECT_EQ(LoadValue(one.FirstBlock(), 5), Pattern(46 * 4, 'b'));
    EXPECT_EQ(LoadValue(two.FirstBlock(), 6), Pattern(46 * 3, 'c'));
}

// A change found on a cache miss makes GetBlock return false with no block, and a retry succeeds.
// With strict detection the same change neither abandons the fetch nor causes a resync.
TEST_F(BlobCache, AChangeFoundOnAMissAbandonsTheFetchUnlessDetectionIsStrict) {
    SaveValue(Pattern(10), 5);
    Reopen();
    cursor_->changes = {true};
    TBlock* block = nullptr;
    EXPECT_FALSE(file_->GetBlock(cursor_.get(), 1, false, 1, block));
    EXPECT_EQ(block, nullptr);
    ASSERT_TRUE(file_->GetBlock(cursor_.get(), 1, false, 1, block));
    file_->ReleaseBlock(block);

    // Dropping the cached blocks forces the next GetBlock to miss.
    file_->DiscardBlocks();
    table_.strict = true;
    cursor_->resyncs = 0;
    cursor_->changes = {true};
    ASSERT_TRUE(file_->GetBlock(cursor_.get(), 1, false, 1, block));
    file_->ReleaseBlock(block);
    EXPECT_EQ(cursor_->resyncs, 0);
}

TEST_F(BlobCache, BlockNumbersOutsideTheFileAreCorrupt) {
    SaveValue(Pattern(100), 5);  // blocks 1..3; NextBlockNo 4
    TBlock* block = nullptr;
    // Block 0, -1, 5 and INT32_MAX are each refused, with no cursor passed.
    for (int32_t n : {0, -1, 5, INT32_MAX}) {
        const auto error = ErrorOf([&] { (void)file_->GetBlock(nullptr, n, false, 1, block); });
        EXPECT_EQ(error.code, KELPAR_MEMOCORRUPT) << n;
        EXPECT_EQ(error.table, "BOOKS");
    }
}

// Block n ends at byte 512 + n * 64. For n = 62,499,992 that is 512 + 3,999,999,488 =
// 4,000,000,000, the limit, while one block more would end 64 bytes past it. Block 2,000,000,001
// of 512 bytes is refused as well.
TEST_F(BlobCache, AppendsStopAtTheBlockAndByteLimits) {
    struct Case {
        uint16_t block_size;
        int32_t next_block_no;
        uint16_t expected;
    };
    const Case cases[] = {
        {64, 62'499'992, 0},  // ends exactly at byte 4,000,000,000
        {64, 62'499'993, KELPAR_TABLEFULL},
        {512, 2'000'000'001, KELPAR_TABLEFULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.next_block_no);
        // The file is in memory, and the header is bent so that the requested block is the next
        // one to append.
        OpenBlobFile(true, c.block_size);
        std::string h = StoredHeader(1, 0, c.next_block_no, 0);
        Poke(0, std::vector<uint8_t>(h.begin(), h.end()));
        file_->ReadHeader();
        TBlock* block = nullptr;
        const auto error = ErrorOf([&] {
            ASSERT_TRUE(file_->GetBlock(nullptr, c.next_block_no, false, 1, block));
            file_->ReleaseBlock(block);
            // The appended block is dropped unwritten, so the next case starts clean.
            file_->DiscardBlocks();  // never written
        });
        EXPECT_EQ(error.code, c.expected);
    }
}

// A count that slipped past the open check (another handler's header, read
// on a resync) never makes a write far beyond the end of the file.
TEST_F(BlobCache, AnAppendFarBeyondTheFileIsNeverWritten) {
    for (const bool in_memory : {true, false}) {
        SCOPED_TRACE(in_memory ? "memory" : "disk");
        OpenBlobFile(in_memory, 64);
        SaveValue(Pattern(46 * 2), 5);  // blocks 1..2
        Reopen();
        const int64_t size = file_->GetSize();
        std::string h = StoredHeader(9, 0, 1'000'000, 0);
        Poke(0, std::vector<uint8_t>(h.begin(), h.end()));
        file_->ReadHeader();
        TBlock* block = nullptr;
        file_->AllocateBlock(cursor_.get(), block);
        ASSERT_EQ(block->Number(), 1'000'000);
        file_->ReleaseBlock(block);
        EXPECT_EQ(ErrorOf([&] { file_->FlushBlocks(false); }).code, KELPAR_MEMOCORRUPT);
        EXPECT_EQ(file_->GetSize(), size);
        // Drops the unwritten block so the next pass starts clean.
        file_->DiscardBlocks();
    }
}

// The data region of a 64-byte block is 46 bytes. A copy passes only when offset and count are
// non-negative and offset + count is at most 46, so 40 + 6 passes and 40 + 7 fails. An offset of
// INT32_MAX with count 2 is refused too.
TEST_F(BlobCache, BlockDataCopiesStayInsideTheBlock) {
    TBlock* block = nullptr;
    file_->AllocateBlock(nullptr, block);
    uint8_t bytes[64] = {};
    struct Case {
        int32_t offset, count;
        uint16_t expected;
    };
    const Case cases[] = {
        {0, 46, 0}, {40, 6, 0}, {0, 47, KELPAR_INVALIDBLOBLEN}, {40, 7, KELPAR_INVALIDBLOBLEN},
        {46, 1, KELPAR_INVALIDBLOBLEN}, {-1, 2, KELPAR_INVALIDBLOBLEN}, {0, -1, KELPAR_INVALIDBLOBLEN},
        {INT32_MAX, 2, KELPAR_INVALIDBLOBLEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.count);
        EXPECT_EQ(ErrorOf([&] { block->WriteData(c.offset, c.count, bytes); }).code, c.expected);
        EXPECT_EQ(ErrorOf([&] { block->ReadData(c.offset, c.count, bytes); }).code, c.expected);
    }
    // Writing 20 bytes sets the used count to 20, and a read returns no more than the used count.
    block->WriteData(0, 20, bytes);
    EXPECT_EQ(block->Used(), 20);
    EXPECT_EQ(block->ReadData(0, 46, bytes), 20);  // no more than the used bytes
    file_->ReleaseBlock(block);
}

TEST_F(BlobCache, AUsedCountBeyondTheBlockReadFromDiskIsCorrupt) {
    // 60 bytes fill block 1 with 46 and block 2 with 14.
    const int32_t first = SaveValue(Pattern(60), 5);
    // Block 2's used count (offset 8 of its header) claims 300 bytes.
    Poke(512 + 64 + 8, {0x2C, 0x01});
    const auto error = ErrorOf([&] { LoadValue(first, 5); });
    EXPECT_EQ(error.code, KELPAR_MEMOCORRUPT);
    EXPECT_EQ(error.table, "BOOKS");
}

// After the save, blocks 1..3 are modified. The first flush writes the unpinned ones and returns
// true, while pinned block 2 stays modified. After its release a flush writes it and returns true,
// and a third flush has nothing left and returns false.
TEST_F(BlobCache, FlushWritesModifiedUnpinnedBlocksAndMarksTheTableWritten) {
    SaveValue(Pattern(100), 5);
    table_.written = false;
    TBlock* pinned = nullptr;
    // Block 2 stays pinned until ReleaseBlock.
    ASSERT_TRUE(file_->GetBlock(nullptr, 2, false, 1, pinned));
    EXPECT_TRUE(file_->FlushBlocks(false));
    EXPECT_TRUE(table_.written);
    EXPECT_TRUE(pinned->IsModified());  // held blocks wait
    file_->ReleaseBlock(pinned);
    EXPECT_TRUE(file_->FlushBlocks(false));
    EXPECT_FALSE(file_->FlushBlocks(false));
    // The header plus all three blocks of the 100-byte value.
    EXPECT_EQ(ContentsOf(Name(), false).size(), 512u + 3 * 64);
}

// ---- Free list ----

class BlobFreeList : public BlobFileFixture {};

// Freeing the three-block chain links it last first, 3 -> 2 -> 1, zeroes the identifiers, keeps
// the priors and resets first to 0; block 4's value is untouched.
TEST_F(BlobFreeList, AFreedChainPutsItsLastBlockAtTheHead) {
    int32_t first = SaveValue(Pattern(46 * 3), 5);  // blocks 1, 2, 3
    SaveValue("kept", 6);                           // block 4
    ASSERT_TRUE(file_->FreeChain(cursor_.get(), first, 5));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(FreeList(), (std::vector<int32_t>{3, 2, 1}));
    for (int32_t n : {1, 2, 3}) EXPECT_EQ(StateOf(n).blob_id, 0) << n;
    EXPECT_EQ(StateOf(2).prior, 1);  // the rest of a freed block stays
    EXPECT_EQ(file_->GetFreeBlockHead(), 3);
    EXPECT_EQ(LoadValue(4, 6), "kept");
}

// After blocks 1 and 2 are freed the list is 2 -> 1, so allocation takes 2, then 1, and with the
// list empty appends block 3. Each block comes back with links and used count cleared and marked
// modified.
TEST_F(BlobFreeList, AllocationTakesTheHeadThenAppends) {
    int32_t first = SaveValue(Pattern(46 * 2), 5);  // blocks 1, 2
    ASSERT_TRUE(file_->FreeChain(cursor_.get(), first, 5));
    std::vector<int32_t> got;
    for (int i = 0; i < 3; ++i) {
        TBlock* block = nullptr;
        file_->AllocateBlock(cursor_.get(), block);
        got.push_back(block->Number());
        EXPECT_EQ(block->Next(), 0);
        EXPECT_EQ(block->Used(), 0);
        EXPECT_EQ(block->Prior(), 0);
        EXPECT_TRUE(block->IsModified());
        file_->ReleaseBlock(block);
    }
    EXPECT_EQ(got, (std::vector<int32_t>{2, 1, 3}));
    // With the list used up, the free head equals the next block number to append.
    EXPECT_EQ(file_->GetFreeBlockHead(), file_->Header().NextBlockNo());
}

// Block 3 heads the free list. A link beyond the file, to itself or negative makes allocation fail
// with KELPAR_MEMOCORRUPT, leaves the block pointer null and changes nothing in the file.
TEST_F(BlobFreeList, ABadFreeListIsNeverFollowed) {
    int32_t first = SaveValue(Pattern(46 * 3), 5);
    ASSERT_TRUE(file_->FreeChain(cursor_.get(), first, 5));  // free list 3 -> 2 -> 1
    struct Case {
        const char* name;
        int32_t block, next;
    };
    for (const Case c : {Case{"link beyond the file", 3, 9}, Case{"link to itself", 3, 3},
                         Case{"negative link", 3, -2}}) {
        SCOPED_TRACE(c.name);
        const int32_t old = StateOf(c.block).next;
        Bend(c.block, [&](TBlock& b) { b.SetNext(c.next); });
        const FileState before = Snapshot();
        TBlock* block = nullptr;
        EXPECT_EQ(ErrorOf([&] { file_->AllocateBlock(cursor_.get(), block); }).code, KELPAR_MEMOCORRUPT);
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(Snapshot(), before);
        // The link is restored for the next case.
        Bend(c.block, [&](TBlock& b) { b.SetNext(old); });
    }
}

// A second FreeBlock on the same block is refused, and the block appears once on the list.
TEST_F(BlobFreeList, AFreedBlockCannotBeFreedAgain) {
    int32_t first = SaveValue(Pattern(10), 5);
    TBlock* block = nullptr;
    ASSERT_TRUE(file_->GetBlock(nullptr, first, false, 1, block));
    file_->FreeBlock(*block);
    EXPECT_EQ(ErrorOf([&] { file_->FreeBlock(*block); }).code, KELPAR_MEMOCORRUPT);
    file_->ReleaseBlock(block);
    EXPECT_EQ(FreeList(), (std::vector<int32_t>{first}));
}

// Corrupt chains: every one is refused and nothing in the file changes.
class BlobCorruptChains : public BlobFileFixture {
protected:
    // Value 5 in blocks 1..4, value 6 in blocks 5..6, blocks 7..8 free.
    void SetUp() override {
        BlobFileFixture::SetUp();
        SaveValue(Pattern(46 * 4), 5);
        SaveValue(Pattern(46 * 2), 6);
        int32_t spare = SaveValue(Pattern(46 * 2), 7);
        ASSERT_TRUE(file_->FreeChain(cursor_.get(), spare, 7));
        ASSERT_EQ(FreeList(), (std::vector<int32_t>{8, 7}));
    }
};

// Cases default to first block 1 and identifier 5. The last three alter nothing and start the free
// at a bad place: block 9 past the file, block 8 (the free head) under its old identifier 7, and
// free block 7 with identifier 0.
TEST_F(BlobCorruptChains, AreRefusedWithTheFreeListIntact) {
    struct Case {
        const char* name;
        int32_t block;
        void (*bend)(TBlock&);
        int32_t first = 1;
        int32_t blob_id = 5;
    };
    const Case cases[] = {
        {"link beyond the file", 3, [](TBlock& b) { b.SetNext(9); }},
        {"negative link", 2, [](TBlock& b) { b.SetNext(-7); }},
        {"cycle of two", 2, [](TBlock& b) { b.SetNext(1); }},
        {"cycle back past the current block", 4, [](TBlock& b) { b.SetNext(2); }},
        {"block of another value", 3, [](TBlock& b) { b.SetBlobId(6); }},
        {"runs into another value's chain", 4, [](TBlock& b) { b.SetNext(5); }},
        {"runs into the free list", 4, [](TBlock& b) { b.SetNext(7); }},
        {"runs into the free-list head", 4, [](TBlock& b) { b.SetNext(8); }},
        {"first block of another value", 1, [](TBlock& b) { b.SetBlobId(6); }},
        {"length beyond the file", 1, [](TBlock& b) { b.SetTotalLength(46 * 8 + 1); }},
        {"negative length", 1, [](TBlock& b) { b.SetTotalLength(-1); }},
        {"first block beyond the file", 1, [](TBlock&) {}, 9},
        {"stale reference to a freed value", 1, [](TBlock&) {}, 8, 7},
        {"identifier of a free block", 1, [](TBlock&) {}, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileState sound = Snapshot();
        Bend(c.block, c.bend);
        const FileState before = Snapshot();
        int32_t first = c.first;
        // FreeChain takes the first block by reference, and a refusal must leave it as passed.
        const auto error = ErrorOf([&] { (void)file_->FreeChain(cursor_.get(), first, c.blob_id); });
        EXPECT_EQ(error.code, KELPAR_MEMOCORRUPT);
        EXPECT_EQ(error.table, "BOOKS");
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(Snapshot(), before);
        // A refused free must leave no cached block pinned.
        for (int32_t n = 1; n <= 8; ++n) {
            const TBlock* cached = file_->Cache().Find(0, n);
            if (cached != nullptr) {
                EXPECT_FALSE(cached->IsPinned()) << n;
            }
        }
        // Put the chain right again for the next case.
        const testing::BlockState& old = sound.blocks[static_cast<size_t>(c.block - 1)];
        // Next, identifier and total are restored; these cases never alter priors or data.
        Bend(c.block, [&](TBlock& b) {
            b.SetNext(old.next);
            b.SetBlobId(old.blob_id);
            b.SetTotalLength(old.total);
        });
        ASSERT_EQ(Snapshot(), sound);
    }
}

// After value 5 is freed the list is 4 3 2 1 8 7, and a three-block save under identifier 9 takes
// 4, 3 and 2. No old reference 1..4 under identifier 5 can free anything, since blocks 2..4 now
// carry 9 and block 1 is free.
TEST_F(BlobCorruptChains, AChainReusedByAnotherValueCannotBeFreedThroughTheOldReference) {
    int32_t first = 1;
    ASSERT_TRUE(file_->FreeChain(cursor_.get(), first, 5));  // free list 4 3 2 1 8 7
    const int32_t reused = SaveValue(Pattern(46 * 3), 9);   // takes 4, 3, 2
    ASSERT_EQ(reused, 4);
    const FileState before = Snapshot();
    for (int32_t stale : {1, 2, 3, 4}) {
        int32_t ref = stale;
        EXPECT_EQ(ErrorOf([&] { (void)file_->FreeChain(cursor_.get(), ref, 5); }).code, KELPAR_MEMOCORRUPT);
    }
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(LoadValue(reused, 9), Pattern(46 * 3));
}

TEST_F(BlobCorruptChains, AChangeFoundWhileCheckingFreesNothing) {
    Reopen();
    // The first block reads cleanly and the walk then finds a change. FreeChain returns false,
    // first stays 1 and nothing is freed, and a retry then frees the chain.
    cursor_->changes = {false, true};  // the first block reads; the walk then finds a change
    int32_t first = 1;
    const FileState before = Snapshot();
    // The cache is dropped so the walk must read its blocks from the file.
    file_->DiscardBlocks();
    EXPECT_FALSE(file_->FreeChain(cursor_.get(), first, 5));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(Snapshot(), before);
    ASSERT_TRUE(file_->FreeChain(cursor_.get(), first, 5));
    EXPECT_EQ(FreeList(), (std::vector<int32_t>{4, 3, 2, 1, 8, 7}));
}

// ---- Lock bytes of the BLOB file ----

TEST_F(BlobFileFixture, ExclusiveAndSharedLocksExcludeAcrossHandlers) {
    // ManualServices is installed for this test's scope. A shared lock held by another handler
    // blocks an exclusive one, and an exclusive lock blocks a shared one.
    os::ManualServices services;
    os::ScopedServices scoped(services);
    auto other = NewFile(64, false);
    other->Open();
    uint16_t id = 0;
    ASSERT_TRUE(other->LockShared(id));
    EXPECT_FALSE(file_->LockExclusive());
    ASSERT_TRUE(other->UnlockShared(id));
    ASSERT_TRUE(file_->LockExclusive());
    EXPECT_FALSE(other->LockShared(id));
    EXPECT_TRUE(file_->UnlockExclusive());
}

}  // namespace
}  // namespace kelpar
