// The index page cache: fetching, appending only through allocation, the
// per-index free lists, write-back in runs, trimming, discarding, and
// deleting an index descriptor while its neighbours' pages are cached.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/files/index/index_file.h"
#include "engine/library/values/keybytes.h"
#include "engine/files/index/index_test_support.h"
#include "support/registry_fixture.h"

namespace kelpar {
namespace {

using testing::BuildTree;
using testing::CodeOf;
using testing::FakeCursor;
using testing::FakeTable;
using testing::FillPage;
using testing::FindKey;
using testing::kCountField;
using testing::Key;
using testing::kFields;
using testing::kNameField;
using testing::MakeDesc;

struct WriteRun {
    int32_t first, count;
    bool flush;
    bool operator==(const WriteRun&) const = default;
};

// Records the runs the cache writes and the pages it reads.
class RecordingIndexFile : public TIndexFile {
public:
    using TIndexFile::TIndexFile;
    size_t ReadImages(int32_t first, int32_t count, uint8_t* buffer) override {
        reads.push_back(first);
        return TIndexFile::ReadImages(first, count, buffer);
    }
    void WriteImages(int32_t first, int32_t count, const uint8_t* buffer, bool flush) override {
        writes.push_back({first, count, flush});
        TIndexFile::WriteImages(first, count, buffer, flush);
    }
    std::vector<int32_t> reads;
    std::vector<WriteRun> writes;
};

class IndexPageCacheTest : public testing::RegistryFixture {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        Make(file_);
        file_.CreateFile();
        file_.DefinePrimaryIndex(MakeDesc("", {}, 0), kFields);  // no primary index
        file_.DefineSecondaryIndex(MakeDesc("ByName", {kNameField}, 12), kFields);
        file_.DefineSecondaryIndex(MakeDesc("ByCount", {kCountField}, 9, false, kCompressDuplicates), kFields);
        file_.DefineSecondaryIndex(MakeDesc("ByBoth", {kNameField, kCountField}, 17, true, kCompressTrailing),
                                   kFields);
    }

    void Make(TIndexFile& file) {
        file.FileName = dir_ / "t.IDX";
        file.InMemory = true;
        file.TableName = "t";
        file.DatabaseName = "db";
    }

    // Appends pages for the cursor's index, each released; their numbers.
    std::vector<int32_t> Allocate(FakeCursor& cursor, int n, bool modify = true) {
        std::vector<int32_t> numbers;
        for (int i = 0; i < n; ++i) {
            TPage* page = nullptr;
            file_.AllocatePage(cursor, page);
            if (modify) page->SetModified();
            numbers.push_back(page->PageNo());
            file_.ReleasePage(page);
        }
        return numbers;
    }

    void Free(FakeCursor& cursor, int32_t page_no) {
        TPage* page = nullptr;
        ASSERT_TRUE(file_.GetPage(cursor, page_no, false, page));
        file_.FreePage(cursor, page);
        file_.ReleasePage(page);
    }

    void Modify(FakeCursor& cursor, int32_t page_no) {
        TPage* page = nullptr;
        ASSERT_TRUE(file_.GetPage(cursor, page_no, false, page));
        page->SetModified();
        file_.ReleasePage(page);
    }

    // The page's image as stored.
    std::vector<uint8_t> Stored(int32_t page_no) {
        std::vector<uint8_t> image(kIndexPageSize);
        file_.Seek(kSeekFromStart, int64_t{page_no} * kIndexPageSize);
        file_.Read(image.data(), static_cast<int32_t>(image.size()));
        return image;
    }

    FakeTable table_;
    RecordingIndexFile file_{&table_};
    FakeCursor by_name_{1}, by_count_{2}, by_both_{3}, deleted_{kDeletedIndexSlot};
};

TEST_F(IndexPageCacheTest, AllocationAppendsWhenTheFreeListIsEmpty) {
    file_.WriteHeader(false, false);
    TPage* page = nullptr;
    file_.AllocatePage(by_both_, page);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->PageNo(), 1);
    EXPECT_TRUE(page->IsPinned());
    EXPECT_EQ(page->KeyCount(), 0);
    EXPECT_EQ(page->KeyLength(), 17);
    EXPECT_EQ(page->IndexSlot(), 3);
    EXPECT_EQ(page->Compression(), kCompressTrailing);
    EXPECT_FALSE(page->IsModified());
    file_.ReleasePage(page);
    EXPECT_EQ(file_.GetPageCount(), 1);
    EXPECT_EQ(file_.GetIndexDesc(3).FreePageHead, 0);
    EXPECT_EQ(file_.GetFreePageHead(3), 2);  // empty: the next page number
    EXPECT_TRUE(file_.HeaderModified());
    EXPECT_TRUE(file_.reads.empty());
}

TEST_F(IndexPageCacheTest, FreedPagesAreReusedLastInFirstOut) {
    Allocate(by_name_, 9);
    Free(by_name_, 7);
    Free(by_name_, 9);
    EXPECT_EQ(file_.GetFreePageHead(1), 9);
    ASSERT_TRUE(file_.FlushPages(false));
    const auto page9 = Stored(9);
    EXPECT_EQ(LoadLE<uint16_t>(page9.data() + 1), 0);  // stored empty
    EXPECT_EQ(LoadLE<int32_t>(page9.data() + 7), 7);   // next free page
    EXPECT_EQ(LoadLE<int32_t>(Stored(7).data() + 7), 0);

    // From the cache, and again after the cache forgot them.
    for (bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "cached" : "read");
        if (!cached) {
            Free(by_name_, 7);
            Free(by_name_, 9);
            file_.FlushPages(false);
            file_.DiscardPages(true);
        }
        const int32_t next = file_.GetNextPageNo();
        EXPECT_EQ(Allocate(by_name_, 3, false), (std::vector<int32_t>{9, 7, next}));
        EXPECT_EQ(file_.GetIndexDesc(1).FreePageHead, 0);
    }
}

TEST_F(IndexPageCacheTest, FreeListsBelongToTheirIndex) {
    Allocate(by_count_, 3);
    Free(by_count_, 2);
    EXPECT_EQ(Allocate(by_both_, 1), std::vector<int32_t>{4});
    EXPECT_EQ(Allocate(by_count_, 1), std::vector<int32_t>{2});
    // A page of one index never joins another's list.
    TPage* page = nullptr;
    ASSERT_TRUE(file_.GetPage(by_count_, 3, false, page));
    EXPECT_EQ(CodeOf([&] { file_.FreePage(by_both_, page); }), KELPAR_INDEXCORRUPT);
    file_.ReleasePage(page);
    EXPECT_EQ(file_.GetIndexDesc(3).FreePageHead, 0);
}

// Only allocation appends: a fetch at or past the end is a broken link.
TEST_F(IndexPageCacheTest, FetchingAtOrPastTheEndIsCorrupt) {
    Allocate(by_name_, 2);
    for (int32_t p : {0, -1, 3, 4, 1000}) {
        SCOPED_TRACE(p);
        TPage* page = nullptr;
        const auto caught = testing::CaughtOf([&] { (void)file_.GetPage(by_name_, p, false, page); });
        EXPECT_EQ(caught.code, KELPAR_INDEXCORRUPT);
        EXPECT_EQ(caught.table, "t");
        EXPECT_EQ(caught.database, "db");
        EXPECT_EQ(page, nullptr);
    }
    EXPECT_EQ(file_.GetNextPageNo(), 3);
    // A free list that points past the end is refused the same way.
    file_.SetFreePageHead(1, 3);
    EXPECT_EQ(CodeOf([&] { Allocate(by_name_, 1); }), KELPAR_INDEXCORRUPT);
    EXPECT_EQ(file_.GetNextPageNo(), 3);
}

TEST_F(IndexPageCacheTest, FreeListHeadThatHoldsEntriesIsCorrupt) {
    TPage* page = nullptr;
    file_.AllocatePage(by_name_, page);
    page->SetPageType(kPageRootLeaf);
    FillPage(*page, {Key(12, 'k')}, {1});
    file_.ReleasePage(page);
    file_.FlushPages(false);
    file_.DiscardPages(false);
    file_.SetFreePageHead(1, 1);
    EXPECT_EQ(CodeOf([&] { Allocate(by_name_, 1); }), KELPAR_INDEXCORRUPT);
    EXPECT_EQ(file_.PageCache().Count(1), 0);  // the broken page is not kept
}

TEST_F(IndexPageCacheTest, MissRunsTheChangeCheckUnlessStrict) {
    Allocate(by_name_, 2);
    file_.SetRootPageNo(1, 2);
    file_.FlushPages(false);
    file_.DiscardPages(false);

    by_name_.table_changed = true;
    TPage* page = nullptr;
    EXPECT_FALSE(file_.GetPage(by_name_, 1, false, page));
    EXPECT_EQ(page, nullptr);
    EXPECT_EQ(by_name_.change_checks, 1);
    bool changed = false;
    EXPECT_FALSE(file_.GetRootPage(by_name_, page, changed));
    EXPECT_TRUE(changed);
    EXPECT_TRUE(file_.reads.empty());

    table_.strict = true;
    ASSERT_TRUE(file_.GetRootPage(by_name_, page, changed));
    EXPECT_FALSE(changed);
    EXPECT_EQ(page->PageNo(), 2);
    file_.ReleasePage(page);
    table_.strict = false;
    ASSERT_TRUE(file_.GetPage(by_name_, 2, false, page));  // a hit: no check
    file_.ReleasePage(page);
    EXPECT_EQ(by_name_.change_checks, 2);
    EXPECT_EQ(file_.reads, std::vector<int32_t>{2});

    FakeCursor no_root(2);
    EXPECT_FALSE(file_.GetRootPage(no_root, page, changed));
    EXPECT_FALSE(changed);
}

TEST_F(IndexPageCacheTest, PagesGoOutInRunsOfConsecutiveNumbers) {
    Allocate(by_name_, 2);    // 1, 2
    Allocate(by_count_, 1);   // 3
    Allocate(by_both_, 1);    // 4
    Allocate(deleted_, 2);    // 5, 6
    file_.FlushPages(false);
    file_.writes.clear();
    for (int32_t p : {1, 2}) Modify(by_name_, p);
    Modify(by_count_, 3);
    Modify(deleted_, 5);
    Modify(deleted_, 6);
    TPage* pinned = nullptr;
    ASSERT_TRUE(file_.GetPage(by_both_, 4, false, pinned));
    pinned->SetModified();
    EXPECT_TRUE(file_.FlushPages(true));
    EXPECT_EQ(file_.writes, (std::vector<WriteRun>{{1, 3, true}, {5, 2, true}}));
    EXPECT_TRUE(pinned->IsModified());
    file_.ReleasePage(pinned);
    file_.writes.clear();
    EXPECT_TRUE(file_.FlushPages(false));
    EXPECT_EQ(file_.writes, (std::vector<WriteRun>{{4, 1, false}}));
    EXPECT_FALSE(file_.FlushPages(false));
}

TEST_F(IndexPageCacheTest, TrimKeepsTwoPagesPerIndex) {
    // In a transaction full slots grow instead of writing back.
    table_.in_transaction = true;
    Allocate(by_name_, 6);
    const auto pinned_numbers = Allocate(by_count_, 3);
    Allocate(deleted_, 4);
    ASSERT_EQ(file_.PageCache().Count(1), 6);
    std::vector<TPage*> pinned;
    for (int32_t p : pinned_numbers) {
        TPage* page = nullptr;
        ASSERT_TRUE(file_.GetPage(by_count_, p, false, page));
        pinned.push_back(page);
    }
    file_.writes.clear();
    file_.TrimCache(false);
    EXPECT_EQ(file_.PageCache().Count(1), 2);
    EXPECT_EQ(file_.PageCache().Capacity(1), 2);
    EXPECT_FALSE(file_.writes.empty());  // modified pages were written first
    EXPECT_EQ(file_.PageCache().Count(2), 3);
    EXPECT_EQ(file_.PageCache().Capacity(2), 3);
    EXPECT_EQ(file_.PageCache().Count(kDeletedIndexSlot), 4);
    file_.TrimCache(true);
    EXPECT_EQ(file_.PageCache().Count(kDeletedIndexSlot), 2);
    for (TPage* page : pinned) file_.ReleasePage(page);
}

TEST_F(IndexPageCacheTest, DiscardWritesNothing) {
    Allocate(by_name_, 2);
    Allocate(deleted_, 1);
    file_.DiscardPages(false);
    EXPECT_EQ(file_.PageCache().Count(1), 0);
    EXPECT_EQ(file_.PageCache().Count(kDeletedIndexSlot), 1);
    file_.DiscardPages(true);
    EXPECT_EQ(file_.PageCache().Count(kDeletedIndexSlot), 0);
    EXPECT_TRUE(file_.writes.empty());
    EXPECT_FALSE(file_.FlushPages(false));
}

TEST_F(IndexPageCacheTest, FullSlotGrowsByFourInATransaction) {
    table_.in_transaction = true;
    Allocate(by_name_, 3);
    EXPECT_EQ(file_.PageCache().Capacity(1), 6);
    EXPECT_TRUE(file_.writes.empty());
    table_.in_transaction = false;
    Allocate(by_name_, 4);  // the slot is full of modified pages: written, then reused
    EXPECT_FALSE(file_.writes.empty());
    EXPECT_EQ(file_.PageCache().Capacity(1), 6);
}

// A table no other process can change keeps pages beyond two per index, up
// to its budget over all indexes; a shared table keeps the two, read again on
// every miss.
TEST_F(IndexPageCacheTest, ABudgetKeepsMorePagesUntilItIsSpent) {
    const auto pages = Allocate(by_name_, 6);
    const auto others = Allocate(by_count_, 4);
    file_.FlushPages(false);
    file_.DiscardPages(true);
    EXPECT_EQ(file_.CacheBudget(), 0);
    file_.SetCacheBudget(int64_t{8} * kIndexPageSize);
    EXPECT_EQ(file_.CacheBudget(), int64_t{8} * kIndexPageSize);
    auto touch = [&](FakeCursor& cursor, const std::vector<int32_t>& numbers) {
        for (int32_t p : numbers) {
            TPage* page = nullptr;
            ASSERT_TRUE(file_.GetPage(cursor, p, false, page));
            file_.ReleasePage(page);
        }
    };
    touch(by_name_, pages);
    EXPECT_EQ(file_.PageCache().Count(1), 6);
    file_.reads.clear();
    touch(by_name_, pages);
    EXPECT_TRUE(file_.reads.empty());
    // Two more fit the budget; beyond it the oldest pages of any index make room.
    touch(by_count_, others);
    EXPECT_EQ(file_.PageCache().Count(2), 4);
    EXPECT_EQ(file_.PageCache().Count(1), 4);
    EXPECT_EQ(file_.PageCache().CachedCount(), 8);
    // Trimming goes back to the shared rules' two pages per index.
    file_.TrimCache(false);
    EXPECT_EQ(file_.PageCache().Count(1), 2);
    file_.SetCacheBudget(0);
    file_.reads.clear();
    touch(by_name_, pages);
    EXPECT_EQ(file_.reads.size(), 6u);  // two pages in turn: every one read again
    EXPECT_EQ(file_.PageCache().Count(1), 2);
}

// Indexes built one after another within a budget (a repair, indexes added
// in turn): the pages of those done, written and clean, make room for the
// one being built. Were it held to the pages it had when the budget ran out,
// nearly every key would read a page and write the whole cache back.
TEST_F(IndexPageCacheTest, AnIndexUsedAfterOthersSpentTheBudgetTakesTheirRoom) {
    const auto first = Allocate(by_name_, 8);
    const auto second = Allocate(by_count_, 8);
    file_.FlushPages(false);
    file_.DiscardPages(true);
    file_.SetCacheBudget(int64_t{8} * kIndexPageSize);
    auto pass = [&](FakeCursor& cursor, const std::vector<int32_t>& numbers) {
        for (int32_t p : numbers) {
            TPage* page = nullptr;
            ASSERT_TRUE(file_.GetPage(cursor, p, false, page));
            page->SetModified();
            file_.ReleasePage(page);
        }
    };
    pass(by_name_, first);
    file_.FlushPages(false);
    file_.reads.clear();
    file_.writes.clear();
    for (int round = 0; round < 3; ++round) pass(by_count_, second);
    EXPECT_EQ(file_.reads.size(), 8u);  // each page once
    EXPECT_TRUE(file_.writes.empty());
    // The budget, beside the two pages each index keeps under the shared rules.
    EXPECT_EQ(file_.PageCache().Count(2), 8);
    EXPECT_EQ(file_.PageCache().Count(1), 2);
    file_.FlushPages(false);
    EXPECT_EQ(file_.writes, (std::vector<WriteRun>{{second.front(), 8, false}}));
    file_.SetCacheBudget(0);
}

TEST_F(IndexPageCacheTest, AppendingStopsAtTheFileLimit) {
    TIndexFileHeader h = file_.Header();
    h.NextPageNo = kMaxNextPageNo - 1;
    std::vector<uint8_t> image(kIndexHeaderSize);
    EncodeIndexHeader(h, image.data());
    file_.AdoptHeader(image.data());
    EXPECT_EQ(Allocate(by_name_, 1, false), std::vector<int32_t>{kMaxNextPageNo - 1});
    const auto caught = testing::CaughtOf([&] { Allocate(by_name_, 1, false); });
    EXPECT_EQ(caught.code, KELPAR_TABLEFULL);
    EXPECT_EQ(caught.table, "t");
    EXPECT_EQ(file_.GetNextPageNo(), kMaxNextPageNo);
}

TEST_F(IndexPageCacheTest, APageIsCachedForOneIndexOnly) {
    Allocate(by_name_, 2);
    TPage* page = nullptr;
    EXPECT_EQ(CodeOf([&] { (void)file_.GetPage(by_count_, 2, false, page); }), KELPAR_INDEXCORRUPT);
    EXPECT_EQ(page, nullptr);
}

TEST_F(IndexPageCacheTest, CloseDropsPagesUnwritten) {
    Allocate(by_name_, 2);
    file_.WriteHeader(false, false);
    file_.Close();
    EXPECT_TRUE(file_.writes.empty());
    EXPECT_EQ(file_.PageCache().Count(1), 0);
}

// --- Deleting the middle one of three indexes ---

Key NameKey(int i) {
    Key k(12, 0);
    const std::string text = "name" + std::to_string(1000 + i);
    std::copy(text.begin(), text.end(), k.begin() + 1);
    k[0] = 1;
    return k;
}

Key CountKey(int i) {
    Key k(9, 0);
    k[0] = 1;
    StoreLE<uint32_t>(k.data() + 1, static_cast<uint32_t>(i) << 24);
    k[8] = static_cast<uint8_t>(i);  // record identifier
    return k;
}

Key BothKey(int i) {
    Key k = NameKey(i);
    k.resize(17, 0);
    k[12] = 1;
    k[13] = static_cast<uint8_t>(i);
    return k;
}

std::vector<Key> Keys(Key (*make)(int), int n) {
    std::vector<Key> keys;
    for (int i = 0; i < n; ++i) keys.push_back(make(2 * i));  // odd ones are inserted later
    return keys;
}

class DeletingTheMiddleIndex : public IndexPageCacheTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, DeletingTheMiddleIndex, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Memory" : "Disk"; });

// Puts key into the first leaf in order (it orders after the leaf's first key
// and before the next leaf) and counts it in the root: both pages modified,
// not written.
void InsertIntoFirstLeaf(TIndexFile& file, FakeCursor& cursor, const Key& key) {
    TPage* root = nullptr;
    bool changed = false;
    ASSERT_TRUE(file.GetRootPage(cursor, root, changed));
    TPage* leaf = nullptr;
    ASSERT_TRUE(file.GetPage(cursor, root->GetRef(1), false, leaf));
    std::vector<Key> keys;
    std::vector<int32_t> refs;
    for (int i = 1; i <= leaf->KeyCount(); ++i) {
        keys.push_back(testing::KeyAt(*leaf, i));
        refs.push_back(leaf->GetRef(i));
    }
    const auto at = std::upper_bound(keys.begin(), keys.end(), key) - keys.begin();
    keys.insert(keys.begin() + at, key);
    refs.insert(refs.begin() + at, 999);
    FillPage(*leaf, keys, refs);
    root->SetSubtreeKeys(1, root->GetSubtreeKeys(1) + 1);
    file.ReleasePage(leaf);
    file.ReleasePage(root);
}

// What deleting an index does first: every page of its tree to its free list.
std::vector<int32_t> FreeTree(TIndexFile& file, FakeCursor& cursor) {
    std::vector<int32_t> freed;
    TPage* root = nullptr;
    bool changed = false;
    EXPECT_TRUE(file.GetRootPage(cursor, root, changed));
    for (int i = 1; i <= root->KeyCount(); ++i) {
        TPage* leaf = nullptr;
        EXPECT_TRUE(file.GetPage(cursor, root->GetRef(i), false, leaf));
        file.FreePage(cursor, leaf);
        freed.push_back(leaf->PageNo());
        file.ReleasePage(leaf);
    }
    file.FreePage(cursor, root);
    freed.push_back(root->PageNo());
    file.ReleasePage(root);
    file.SetRootPageNo(cursor.index_no, 0);
    return freed;
}

TEST_P(DeletingTheMiddleIndex, LosesNoPageAndMixesNoIndexes) {
    file_.InMemory = GetParam();
    file_.CreateFile();  // the same header, on the chosen namespace
    file_.DefinePrimaryIndex(MakeDesc("", {}, 0), kFields);
    file_.DefineSecondaryIndex(MakeDesc("ByName", {kNameField}, 12, true, kCompressBoth), kFields);
    file_.DefineSecondaryIndex(MakeDesc("ByCount", {kCountField}, 9, false, kCompressDuplicates), kFields);
    file_.DefineSecondaryIndex(MakeDesc("ByBoth", {kNameField, kCountField}, 17, true, kCompressTrailing),
                               kFields);
    std::vector<Key> names = Keys(NameKey, 50);
    std::vector<Key> counts = Keys(CountKey, 50);
    std::vector<Key> boths = Keys(BothKey, 50);
    BuildTree(file_, by_name_, names, 8);
    BuildTree(file_, by_count_, counts, 8);
    BuildTree(file_, by_both_, boths, 8);
    file_.FlushPages(false);
    file_.WriteHeader(false, false);

    // Modified pages of all three are cached when the middle index goes.
    names.push_back(NameKey(1));
    boths.push_back(BothKey(1));
    InsertIntoFirstLeaf(file_, by_name_, names.back());
    InsertIntoFirstLeaf(file_, by_both_, boths.back());
    InsertIntoFirstLeaf(file_, by_count_, CountKey(1));
    const std::vector<int32_t> freed = FreeTree(file_, by_count_);
    file_.writes.clear();
    file_.DeleteIndexDesc(2, true);
    EXPECT_TRUE(file_.writes.empty());  // deleting writes nothing itself
    ASSERT_EQ(file_.GetIndexCount(), 2);
    EXPECT_EQ(file_.GetIndexDesc(2).IndexName, "ByBoth");
    EXPECT_EQ(file_.GetIndexDesc(3).IndexName, "ByCount");
    EXPECT_EQ(file_.GetIndexDesc(3).FreePageHead, freed.back());

    // The moved index finds its own modified pages under its new slot.
    FakeCursor both_now(2);
    for (const Key& k : boths) EXPECT_TRUE(FindKey(file_, both_now, k));
    TPage* root = nullptr;
    bool changed = false;
    ASSERT_TRUE(file_.GetRootPage(both_now, root, changed));
    EXPECT_EQ(root->KeyLength(), 17);
    EXPECT_EQ(root->IndexSlot(), 2);
    file_.ReleasePage(root);

    file_.FlushPages(false);
    file_.WriteHeader(false, false);
    file_.Close();

    RecordingIndexFile reopened(&table_);
    Make(reopened);
    reopened.InMemory = GetParam();
    reopened.Open();
    reopened.VerifyHeader(kFields);
    FakeCursor name_cursor(1);
    for (const Key& k : names) EXPECT_TRUE(FindKey(reopened, name_cursor, k));
    int32_t record = 0;
    for (const Key& k : boths) EXPECT_TRUE(FindKey(reopened, both_now, k, &record));
    EXPECT_EQ(record, 999);  // the inserted key, written with its leaf
    EXPECT_FALSE(FindKey(reopened, both_now, BothKey(3)));

    // The next definition takes the parked slot and reuses its freed pages,
    // last freed first.
    reopened.DefineSecondaryIndex(MakeDesc("ByCount2", {kCountField}, 9, false), kFields);
    FakeCursor count_again(3);
    std::vector<int32_t> reused;
    for (size_t i = 0; i < freed.size(); ++i) {
        TPage* page = nullptr;
        reopened.AllocatePage(count_again, page);
        reused.push_back(page->PageNo());
        EXPECT_EQ(page->KeyLength(), 9);
        EXPECT_EQ(page->Compression(), kCompressNone);
        reopened.ReleasePage(page);
    }
    EXPECT_EQ(reused, std::vector<int32_t>(freed.rbegin(), freed.rend()));
    TPage* appended = nullptr;
    reopened.AllocatePage(count_again, appended);
    EXPECT_EQ(appended->PageNo(), reopened.GetNextPageNo() - 1);
    reopened.ReleasePage(appended);
}

}  // namespace
}  // namespace kelpar
