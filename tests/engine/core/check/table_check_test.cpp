// The whole-table check against tables built through the table files: a
// sound table (collated case-blind names in a descending, compressed,
// non-unique index; deleted records; freed index pages and BLOB blocks)
// passes, and each broken rule, made by hand, is reported, both on the open
// files and read back from the stored ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/cursor/cursor_keys.h"
#include "engine/core/cursor/cursor_test_support.h"
#include "engine/files/blob/blob_buffer.h"
#include "engine/files/blob/blob_file.h"
#include "engine/files/data/data_file.h"
#include "engine/files/index/btree_test_cursor.h"
#include "engine/files/index/index_file.h"
#include "engine/files/index/index_test_support.h"
#include "support/registry_fixture.h"
#include "support/table_check.h"

namespace kelpar {
namespace {

using testing::CheckTableFiles;
using testing::TableFilesSound;

// The page code's cursor with the table's key order.
class KeysTreeCursor : public testing::TestTreeCursor {
public:
    // Holds the key builder by reference, so the TCursorKeys must outlive the cursor; the fixture
    // keeps both and drops the cursors first.
    KeysTreeCursor(TIndexFile& file, int index_no, const TCursorKeys& keys)
        : TestTreeCursor(file, index_no), keys_(keys) {}
    // Every comparison the page code makes while inserting, deleting or scanning goes to the
    // table's key builder, so each tree follows its index's own order (for "ByName", case-blind
    // with the name descending).
    int CompareKeys(const uint8_t* key1, const uint8_t* key2, uint16_t length) override {
        return keys_.CompareKeys(key1, key2, length);
    }

private:
    const TCursorKeys& keys_;
};

// The BLOB buffer's block operations, straight to the file.
class BlobLink : public TBlobBufferCursor {
public:
    // Each override forwards to the one TBlobFile it references; links are made and dropped inside
    // a single Append or Delete, so the file always outlives them.
    explicit BlobLink(TBlobFile& file) : file_(file) {}
    bool ReadBlobBlock(int32_t block_no, bool read_ahead, int32_t count, TBlock*& block) override {
        return file_.GetBlock(nullptr, block_no, read_ahead, count, block);
    }
    void NewBlobBlock(TBlock*& block) override { file_.AllocateBlock(nullptr, block); }
    void ReleaseBlobBlock(TBlock* block) override { file_.ReleaseBlock(block); }
    bool FreeBlobChain(int32_t& first_block, int32_t blob_id) override {
        return file_.FreeChain(nullptr, first_block, blob_id);
    }
    bool FreeBlobChainFrom(TBlock* block, int32_t blob_id, int32_t count) override {
        return file_.FreeChainFrom(nullptr, block, blob_id, count);
    }
    int32_t GetBlobBlockDataSize() override { return file_.GetBlockDataSize(); }
    int32_t GetLastBlobBlock() override { return file_.GetBlockCount(); }
    int32_t BlobBlocksNeeded(int64_t length) override { return file_.BlocksNeeded(length); }
    std::string BlobTableName() override { return "PEOPLE"; }
    std::string BlobDatabaseName() override { return "db"; }

private:
    TBlobFile& file_;
};

constexpr int kIdField = 0;    // NUM, the primary key
constexpr int kNameField = 1;  // NAME, in "ByName" with NUM
constexpr int kMemoField = 2;  // MEMO, a BLOB
// The three indexes every record is keyed in: primary, "ByName" and the deleted-records index;
// Slot maps them onto positions 0 to 2 of the fixture's arrays.
constexpr int kSlots[] = {0, 1, kDeletedIndexSlot};
constexpr int32_t kRecords = 900;
constexpr int32_t kFirstDeleted = 250;
constexpr int32_t kLastDeleted = 650;

// Builds a three-file table in memory, making each record, key, BLOB block and deletion by hand as
// a cursor would, so the check sees a sound table until a test damages one part.
class TableCheckTest : public testing::RegistryFixture {
public:
    // Public: the damage table's actions use the helpers.
    void SetUp() override {
        RegistryFixture::SetUp();
        owner_.table_name = "PEOPLE";
        owner_.database_name = "db";
        uint16_t record_size = 0;
        const std::vector<TFieldDesc> fields = testing::MakeFields(
            {{"NUM", kFieldTypeInteger}, {"NAME", kFieldTypeString, 10}, {"MEMO", kFieldTypeBlob, 0, kSubTypeMemo}},
            record_size);

        data_.FileName = dir_ / "PEOPLE.DAT";
        data_.InMemory = true;
        data_.CreateDataFile(0x0407, 0, 0, 0, false, "", "", 512, fields);
        fields_ = data_.FieldDescs();

        index_.FileName = dir_ / "PEOPLE.IDX";
        index_.InMemory = true;
        index_.TableName = "PEOPLE";
        index_.DatabaseName = "db";
        index_.CreateFile();
        // Key fields are named by one-based field number: the primary key uses NUM alone, "ByName"
        // uses NAME then NUM.
        const std::vector<TKeyFieldInfo> info = {{1, kFieldTypeInteger, 4}, {2, kFieldTypeString, 11}, {3, kFieldTypeBlob, 8}};
        index_.DefinePrimaryIndex(testing::MakeDesc("", {1}, 5), info);
        // The index is made case-insensitive and its first key field, NAME, descending before it
        // is defined, so the stored description carries those flags.
        TIndexDesc by_name = testing::MakeDesc("ByName", {2, 1}, 12 + 5 + kRecordIdLength, false, kCompressBoth);
        by_name.CaseInsensitive = 1;
        by_name.FieldDescending[0] = 1;
        index_.DefineSecondaryIndex(by_name, info);

        blob_.FileName = dir_ / "PEOPLE.BLB";
        blob_.InMemory = true;
        blob_.SetBlockSize(512);
        blob_.SetErrorContext("PEOPLE", "db");
        blob_.CreateFile();

        // The cursor takes its builder by reference, so keys_ is filled for the slot before its
        // cursor is made.
        for (int slot : kSlots) {
            keys_[Slot(slot)].LoadIndex(slot, index_.GetIndexDesc(slot), fields_, record_size, 0x0407, 0);
            cursors_[Slot(slot)] = std::make_unique<KeysTreeCursor>(index_, slot, keys_[Slot(slot)]);
        }
        // Records must go in order from 1, since Append asserts that the data file hands out
        // record number n.
        for (int32_t n = 1; n <= kRecords; ++n) Append(n);
        // n steps by 3 after each multiple of 7: 250, 251 and 252 are deleted, 253 and 254 stay
        // live, 255 is next; so deleted and live records mix in the middle, while records below
        // 250, kLive among them, stay live.
        for (int32_t n = kFirstDeleted; n <= kLastDeleted; n += (n % 7 == 0 ? 3 : 1)) Delete(n);
    }

    void TearDown() override {
        // The cursors point into index_ and keys_, so they go before the files close.
        cursors_ = {};
        // A test may already have closed the files through StoreAndClose, hence the Opened checks.
        if (blob_.Opened) blob_.Close();
        if (index_.Opened) index_.Close();
        if (data_.Opened) data_.Close();
        RegistryFixture::TearDown();
    }

    static size_t Slot(int slot) { return slot == kDeletedIndexSlot ? 2 : static_cast<size_t>(slot); }
    KeysTreeCursor& Cursor(int slot) { return *cursors_[Slot(slot)]; }
    const TCursorKeys& Keys(int slot) { return keys_[Slot(slot)]; }

    std::vector<uint8_t> KeyOf(int slot, const std::vector<uint8_t>& image) {
        std::vector<uint8_t> key(index_.GetIndexDesc(slot).KeyLength);
        Keys(slot).BuildKey(image.data(), key.data(), image.data());
        return key;
    }

    // Returns a copy, valid after the cache entry is released; an unreadable record fails the test
    // without stopping it.
    std::vector<uint8_t> Image(int32_t n) {
        TRecord* r = nullptr;
        EXPECT_TRUE(data_.GetRecord(nullptr, n, false, false, true, r));
        std::vector<uint8_t> image(r->GetImage(), r->GetImage() + r->RecordSize());
        data_.ReleaseRecord(r);
        return image;
    }

    // Changes the stored record through its cache entry.
    void EditRecord(int32_t n, const std::function<void(TRecord&)>& edit) {
        TRecord* r = nullptr;
        ASSERT_TRUE(data_.GetRecord(nullptr, n, false, false, true, r));
        edit(*r);
        // Marked modified so that StoreAndClose's writing of dirty records carries the change into
        // the stored files.
        r->SetModified();
        data_.ReleaseRecord(r);
    }

    // The memo field holds a first byte, then two little-endian 32-bit values: at offset 1 the
    // first BLOB block (0 means no memo), at offset 5 the BLOB id.
    int32_t BlobRef(const std::vector<uint8_t>& image, size_t at) const {
        return LoadLE<int32_t>(image.data() + fields_[kMemoField].Offset + at);
    }

    // Record n: NUM n * 3, a name of mixed case and umlauts (some NULL), and
    // every fourth record a memo of up to four blocks.
    void Append(int32_t n) {
        TRecord* r = nullptr;
        ASSERT_TRUE(data_.AllocateRecord(nullptr, r));
        ASSERT_EQ(r->RecordNo(), n);
        r->Clear(true);
        std::vector<uint8_t> image(r->GetImage(), r->GetImage() + r->RecordSize());
        testing::SetInteger(image, fields_[kIdField], n * 3);
        static const char* const kNames[] = {"M\xFCller", "mueller", "Meyer", "meier", "\xC4rger", "Zorn", "abel"};
        // For kLive (21): 21 % 11 is 10, so it gets kNames[0] followed by "8" (21 % 13); every
        // eleventh record has no name set.
        if (n % 11 != 0) testing::SetString(image, fields_[kNameField], kNames[n % 7] + std::to_string(n % 13));
        if (n % 4 == 0) {
            BlobLink link(blob_);
            TBlobBuffer buffer(link);
            buffer.SetStoredValue(0, 0);
            buffer.SetBlobId(data_.NextBlobId());
            // Sizes run from 1 to 1900 bytes: record 16 gets 16 * 37 % 1900 + 1 = 593 bytes, more
            // than one 512-byte block can hold.
            buffer.SetSize((n * 37) % 1900 + 1);
            std::memset(buffer.GetData(), 'a' + n % 26, static_cast<size_t>(buffer.Size()));
            buffer.Save();
            const TFieldDesc& memo = fields_[kMemoField];
            // Flag 1, first block and BLOB id fill the nine memo bytes that Delete clears and
            // BlobRef reads back.
            image[memo.Offset] = 1;
            StoreLE<int32_t>(image.data() + memo.Offset + 1, buffer.FirstBlock());
            StoreLE<int32_t>(image.data() + memo.Offset + 5, buffer.BlobId());
        }
        r->SetData(image.data());
        r->SetModified();
        data_.ReleaseRecord(r);
        // Keys are built from the image just stored, so each of the three trees gets one key for
        // record n, and the active-record count below rises to match.
        for (int slot : kSlots) Cursor(slot).InsertKeyInTree(KeyOf(slot, image).data(), n);
        index_.IncRecordCount();
    }

    // As the cursor deletes: keys out, BLOBs freed, the slot chained, its
    // deleted-records key marked deleted.
    void Delete(int32_t n) {
        // The image is read before anything changes, since the keys to remove and the BLOB to free
        // are found from the record as it stood while live.
        const std::vector<uint8_t> image = Image(n);
        for (int slot : kSlots) Cursor(slot).DeleteKeyInTree(KeyOf(slot, image).data());
        int32_t first = BlobRef(image, 1);
        if (first != 0) {
            BlobLink link(blob_);
            TBlobBuffer buffer(link);
            buffer.SetStoredValue(first, BlobRef(image, 5));
            buffer.FreeBlocks();
        }
        TRecord* r = nullptr;
        ASSERT_TRUE(data_.GetRecord(nullptr, n, false, false, true, r));
        // Clears the memo reference so the freed record names no blocks that are now free.
        std::memset(r->GetImage() + fields_[kMemoField].Offset, 0, 9);
        data_.FreeRecord(r);
        r->SetModified();
        std::vector<uint8_t> deleted(r->GetImage(), r->GetImage() + r->RecordSize());
        data_.ReleaseRecord(r);
        // Built from the freed image, not the live one removed above, so this key marks record n
        // deleted; FreeRecord must therefore come first.
        Cursor(kDeletedIndexSlot).InsertKeyInTree(KeyOf(kDeletedIndexSlot, deleted).data(), n);
        index_.DecRecordCount();
    }

    // A record with a memo of at least two blocks, and its chain.
    int32_t RecordWithLongMemo(std::vector<int32_t>& chain) {
        // Only every fourth record has a memo; the first whose chain has two or more blocks is
        // returned, at the latest record 16 with its 593-byte memo.
        for (int32_t n = 4; n <= kRecords; n += 4) {
            const std::vector<uint8_t> image = Image(n);
            // Skips a record whose first image byte is nonzero or whose memo names no first block.
            if (image[0] != 0 || BlobRef(image, 1) == 0) continue;
            chain.clear();
            // Follows each block's Next link until 0, so chain.front() is the first block and
            // chain.back() the last.
            for (int32_t b = BlobRef(image, 1); b != 0;) {
                chain.push_back(b);
                TBlock* block = nullptr;
                EXPECT_TRUE(blob_.GetBlock(nullptr, b, false, 0, block));
                b = block->Next();
                blob_.ReleaseBlock(block);
            }
            if (chain.size() >= 2) return n;
        }
        ADD_FAILURE() << "no long memo";
        return 0;
    }

    // The caller releases the page through index_.ReleasePage, as with Block and
    // blob_.ReleaseBlock.
    TPage* Page(int slot, int32_t page_no) {
        testing::FakeCursor link(slot);
        TPage* page = nullptr;
        EXPECT_TRUE(index_.GetPage(link, page_no, false, page));
        return page;
    }

    // The root's child at a position (a leaf in these two-level trees).
    int32_t Child(int slot, int position) {
        // The root is read and released again; only the reference at the position is kept.
        TPage* root = Page(slot, index_.GetRootPageNo(slot));
        const int32_t child = root->GetRef(position);
        index_.ReleasePage(root);
        return child;
    }

    TBlock* Block(int32_t block_no) {
        TBlock* block = nullptr;
        EXPECT_TRUE(blob_.GetBlock(nullptr, block_no, false, 0, block));
        return block;
    }

    // Writes everything and closes: the stored files alone hold the table.
    void StoreAndClose() {
        // Records, field descriptions and header go first, then index pages and header, then BLOB
        // blocks and header; only then are the files closed, so the directory holds the table as
        // the caches held it.
        data_.WriteDirtyRecords(false);
        data_.WriteFieldDescs();
        data_.WriteHeader(true, false);
        index_.FlushPages(false);
        index_.WriteHeader(true, false);
        blob_.FlushBlocks(false);
        blob_.WriteHeader(true, false);
        blob_.Close();
        index_.Close();
        data_.Close();
    }

    std::vector<std::string> CheckOpen() { return CheckTableFiles(data_, index_, &blob_); }

    // owner_ is declared before the three files, which take its address when built; declaration
    // order sets construction order.
    TStandaloneTableFileOwner owner_;
    TDataFile data_{&owner_};
    TIndexFile index_{&owner_};
    TBlobFile blob_{&owner_};
    std::vector<TFieldDesc> fields_;
    // Indexed by Slot(); cursors_ is declared after keys_, so the cursors, which reference the
    // builders, are destroyed first.
    std::array<TCursorKeys, 3> keys_;
    std::array<std::unique_ptr<KeysTreeCursor>, 3> cursors_;
};

TEST_F(TableCheckTest, SoundTableHasNoProblems) {
    // The table reaches every part of the check: trees of two levels or
    // more, freed index pages, a deleted chain and freed BLOB blocks.
    for (int slot : kSlots) {
        // ScanAll walks every key of the slot's tree for TreeChecker, which reports the depth the
        // test asks to be at least two.
        testing::TreeChecker tree(Cursor(slot));
        tree.Check(Cursor(slot).ScanAll());
        EXPECT_GE(tree.Depth(), 2) << "slot " << slot;
    }
    bool freed_pages = false;
    // Any one slot with a free-page head satisfies this.
    for (int slot : kSlots) freed_pages = freed_pages || index_.GetIndexDesc(slot).FreePageHead != 0;
    EXPECT_TRUE(freed_pages);
    // Deleted records with memos (multiples of 4 in the range, such as 252) freed their blocks
    // onto the BLOB file's free list.
    EXPECT_NE(blob_.Header().FreeBlockHead(), 0);
    EXPECT_NE(data_.Header().DeletedHead, 0);

    EXPECT_TRUE(TableFilesSound(data_, index_, &blob_));
    StoreAndClose();
    EXPECT_TRUE(TableFilesSound(dir_.path(), "PEOPLE", true));
}

TEST_F(TableCheckTest, MissingFilesAreReported) {
    // A table with no files gives exactly one problem, about opening them.
    const std::vector<std::string> problems = CheckTableFiles(dir_.path(), "NOBODY", true);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("cannot be opened"), std::string::npos) << problems[0];
}

struct Damage {
    const char* name;
    // Matched as a substring, so it need only appear inside one reported problem.
    const char* reported;  // a part of one problem's text
    std::function<void(TableCheckTest&)> make;
};


// 21 is below the deleted range, 21 % 11 is 10 so it has a name, and 21 % 4 is 1 so it has no
// memo; IsReported asserts it is live and memo-free.
constexpr int32_t kLive = 21;  // a live record with a name and no memo

const Damage kDamages[] = {
    {"DroppedKey", "the key of record 21 is missing",
     [](TableCheckTest& t) {
         auto& d = t;
         d.Cursor(1).DeleteKeyInTree(d.KeyOf(1, d.Image(kLive)).data());
     }},
    {"DuplicatedKey", "the key of record 21 is held twice",
     [](TableCheckTest& t) {
         auto& d = t;
         // The non-unique "ByName" tree then holds two entries for record 21.
         d.Cursor(1).InsertKeyInTree(d.KeyOf(1, d.Image(kLive)).data(), kLive);
     }},
    {"KeyPointsElsewhere", "the key of record 21 points at slot 22",
     [](TableCheckTest& t) {
         auto& d = t;
         // Record 22 keeps its own primary key too, so two keys point at it and none at 21.
         const auto key = d.KeyOf(0, d.Image(kLive));
         d.Cursor(0).DeleteKeyInTree(key.data());
         d.Cursor(0).InsertKeyInTree(key.data(), kLive + 1);
     }},
    {"StrayKey", "holds a key that no record has",
     [](TableCheckTest& t) {
         auto& d = t;
         std::vector<uint8_t> image = d.Image(kLive);
         // No record has NUM 100000 (the largest is 900 * 3 = 2700), and 5000 lies beyond the 900
         // record slots.
         testing::SetInteger(image, d.fields_[kIdField], 100000);
         d.Cursor(0).InsertKeyInTree(d.KeyOf(0, image).data(), 5000);
     }},
    {"KeysSwapped", "keys out of order",
     [](TableCheckTest& t) {
         auto& d = t;
         // Swaps both keys and references of entries 2 and 3, so each key still points at its
         // record and only their order is wrong.
         TPage* leaf = d.Page(0, d.Child(0, 2));
         std::vector<uint8_t> second(leaf->GetKey(2), leaf->GetKey(2) + leaf->KeyLength());
         const int32_t ref = leaf->GetRef(2);
         std::memcpy(leaf->GetKey(2), leaf->GetKey(3), leaf->KeyLength());
         leaf->SetRef(2, leaf->GetRef(3));
         std::memcpy(leaf->GetKey(3), second.data(), second.size());
         leaf->SetRef(3, ref);
         leaf->SetModified();
         d.index_.ReleasePage(leaf);
     }},
    {"SeparatorDiffers", "separator differs from its first key",
     [](TableCheckTest& t) {
         auto& d = t;
         // Copies key 2 of the child over the root's separator for that child, a key that differs
         // from the child's first.
         TPage* root = d.Page(0, d.index_.GetRootPageNo(0));
         TPage* leaf = d.Page(0, root->GetRef(2));
         std::memcpy(root->GetKey(2), leaf->GetKey(2), root->KeyLength());
         root->SetModified();
         d.index_.ReleasePage(leaf);
         d.index_.ReleasePage(root);
     }},
    {"WrongSubtreeCount", "entry 1 counts",
     [](TableCheckTest& t) {
         auto& d = t;
         TPage* root = d.Page(1, d.index_.GetRootPageNo(1));
         // Only the count held in the root changes; the leaf's keys stay as they were.
         root->SetSubtreeKeys(1, root->GetSubtreeKeys(1) + 1);
         root->SetModified();
         d.index_.ReleasePage(root);
     }},
    {"BrokenSiblingLink", "links prior",
     [](TableCheckTest& t) {
         auto& d = t;
         TPage* leaf = d.Page(1, d.Child(1, 2));
         leaf->SetPrior(0);
         leaf->SetModified();
         d.index_.ReleasePage(leaf);
     }},
    {"FreedPageStillLinked", "is already in the primary index tree",
     [](TableCheckTest& t) {
         auto& d = t;
         testing::FakeCursor link(0);
         TPage* leaf = d.Page(0, d.Child(0, 2));
         // The leaf goes on the primary index's free list while the root still refers to it.
         d.index_.FreePage(link, leaf);
         d.index_.ReleasePage(leaf);
     }},
    {"LostFreePages", "is in no tree and on no free list",
     [](TableCheckTest& t) {
         auto& d = t;
         // With every free-page head cleared, pages freed by the deletions belong to no tree and
         // no list.
         for (int slot : kSlots) d.index_.SetFreePageHead(slot, 0);
     }},
    {"DeletedRecordStillIndexed", "pointing at deleted record 21",
     [](TableCheckTest& t) {
         auto& d = t;
         // Marked deleted everywhere but in the primary and "ByName" indexes.
         const auto active_key = d.KeyOf(kDeletedIndexSlot, d.Image(kLive));
         // The live key leaves the deleted-records index before FreeRecord changes the image, as
         // in Delete; the count then drops, so only the primary and "ByName" keys are wrong.
         d.Cursor(kDeletedIndexSlot).DeleteKeyInTree(active_key.data());
         TRecord* r = nullptr;
         ASSERT_TRUE(d.data_.GetRecord(nullptr, kLive, false, false, true, r));
         d.data_.FreeRecord(r);
         r->SetModified();
         d.data_.ReleaseRecord(r);
         d.Cursor(kDeletedIndexSlot).InsertKeyInTree(d.KeyOf(kDeletedIndexSlot, d.Image(kLive)).data(), kLive);
         d.index_.DecRecordCount();
     }},
    {"StatusNotInDeletedIndex", "the key of deleted record 21 is missing",
     [](TableCheckTest& t) {
         auto& d = t;
         TRecord* r = nullptr;
         ASSERT_TRUE(d.data_.GetRecord(nullptr, kLive, false, false, true, r));
         // Freed with no key changed, so the deleted-records index still holds the live key.
         d.data_.FreeRecord(r);
         r->SetModified();
         d.data_.ReleaseRecord(r);
     }},
    {"ActiveCountOff", "active-record count",
     [](TableCheckTest& t) { t.index_.IncRecordCount(); }},
    {"DeletedChainCycle", "met twice (a cycle)",
     [](TableCheckTest& t) {
         auto& d = t;
         const int32_t head = d.data_.Header().DeletedHead;
         d.EditRecord(head, [&](TRecord& r) { r.SetNextDeleted(head); });
     }},
    {"DeletedRecordOffChain", "is not on the deleted chain",
     [](TableCheckTest& t) {
         auto& d = t;
         const int32_t head = d.data_.Header().DeletedHead;
         // The first free record becomes the head's successor, read at record_image::kLink, so the
         // old head is deleted yet off the chain.
         d.data_.SetFirstFree(LoadLE<int32_t>(d.Image(head).data() + record_image::kLink));
     }},
    {"ChainReachesActiveRecord", "is not a deleted record",
     [](TableCheckTest& t) {
         auto& d = t;
         const int32_t head = d.data_.Header().DeletedHead;
         d.EditRecord(head, [&](TRecord& r) { r.SetNextDeleted(kLive); });
     }},
    {"BlobChainCycle", "met twice (a cycle)",
     [](TableCheckTest& t) {
         auto& d = t;
         std::vector<int32_t> chain;
         d.RecordWithLongMemo(chain);
         TBlock* last = d.Block(chain.back());
         last->SetNext(chain.front());
         d.blob_.ReleaseBlock(last);
     }},
    {"BlockOnChainAndFreeList", "is also on the",
     [](TableCheckTest& t) {
         auto& d = t;
         std::vector<int32_t> chain;
         d.RecordWithLongMemo(chain);
         TBlock* last = d.Block(chain.back());
         // The last block of a live memo's chain goes on the free list while the chain still
         // reaches it.
         d.blob_.FreeBlock(*last);
         d.blob_.ReleaseBlock(last);
     }},
    {"BlobIdMismatch", "carries BlobId",
     [](TableCheckTest& t) {
         auto& d = t;
         std::vector<int32_t> chain;
         const int32_t n = d.RecordWithLongMemo(chain);
         const size_t at = d.fields_[kMemoField].Offset + 5u;
         // The stored BLOB id goes up by one, so it no longer matches the id its blocks carry.
         d.EditRecord(n, [&](TRecord& r) { StoreLE<int32_t>(r.GetImage() + at, LoadLE<int32_t>(r.GetImage() + at) + 1); });
     }},
    {"WrongBlobLength", "its blocks hold",
     [](TableCheckTest& t) {
         auto& d = t;
         std::vector<int32_t> chain;
         d.RecordWithLongMemo(chain);
         TBlock* first = d.Block(chain.front());
         first->SetTotalLength(first->TotalLength() - 1);
         d.blob_.ReleaseBlock(first);
     }},
    {"TwoRecordsShareAChain", "is also on the chain of record",
     [](TableCheckTest& t) {
         auto& d = t;
         std::vector<int32_t> chain;
         const int32_t n = d.RecordWithLongMemo(chain);
         const size_t at = d.fields_[kMemoField].Offset;
         const std::vector<uint8_t> source = d.Image(n);
         // Record 21 gets the long-memo record's nine memo bytes, so both name the same first
         // block.
         d.EditRecord(kLive, [&](TRecord& r) { std::memcpy(r.GetImage() + at, source.data() + at, 9); });
     }},
    {"LostFreeBlocks", "is on no chain and not free",
     [](TableCheckTest& t) { t.blob_.SetFreeBlockHead(0); }},
    {"OpenBlobReferenceStored", "open-BLOB reference",
     [](TableCheckTest& t) {
         auto& d = t;
         const size_t at = d.fields_[kMemoField].Offset;
         d.EditRecord(kLive, [&](TRecord& r) {
             r.GetImage()[at] = 1;
             StoreLE<int32_t>(r.GetImage() + at + 1, -1);
         });
     }},
};

class TableDamageTest : public TableCheckTest, public ::testing::WithParamInterface<Damage> {};

std::string DamageName(const ::testing::TestParamInfo<Damage>& info) { return info.param.name; }

TEST_P(TableDamageTest, IsReported) {
    // The table must start sound with record 21 live and memo-free, so a reported problem can only
    // come from the damage.
    ASSERT_TRUE(TableFilesSound(data_, index_, &blob_));
    ASSERT_EQ(Image(kLive)[0], 0);
    ASSERT_EQ(BlobRef(Image(kLive), 1), 0);
    GetParam().make(*this);
    // An ASSERT inside a damage lambda only returns from the lambda, so a fatal failure there is
    // caught here.
    ASSERT_FALSE(HasFatalFailure());

    const std::vector<std::string> problems = CheckOpen();
    const bool found = std::any_of(problems.begin(), problems.end(), [](const std::string& p) {
        return p.find(GetParam().reported) != std::string::npos;
    });
    EXPECT_TRUE(found) << "expected \"" << GetParam().reported << "\" among:\n" << TableFilesSound(problems).message();

    // The stored files tell the same story (perhaps in other words: a freed
    // page is stored empty).
    StoreAndClose();
    // Only a failed check is required of the stored files, since their text may differ; TearDown
    // then finds the files already closed.
    EXPECT_FALSE(TableFilesSound(dir_.path(), "PEOPLE", true));
}

INSTANTIATE_TEST_SUITE_P(EachRule, TableDamageTest, ::testing::ValuesIn(kDamages), DamageName);

}  // namespace
}  // namespace kelpar
