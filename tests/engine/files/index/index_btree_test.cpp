// B-tree page operations, case by case: the page searches and counts, the
// bitmap steps, and the tree changes at their limits (the first root split,
// merges and redistribution at the fill limits, collapse of the root,
// compressed leaves), with the broken trees they must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/files/index/btree_test_cursor.h"
#include "engine/files/index/index_file.h"
#include "engine/library/values/keybytes.h"
#include "engine/library/bitmaps/records_bitmap.h"
#include "engine/files/index/index_test_support.h"
#include "support/registry_fixture.h"

namespace kelpar {
namespace {

using testing::CaughtOf;
using testing::CodeOf;
using testing::FillPage;
using testing::Key;
using testing::KeyAt;
using testing::kFields;
using testing::kNameField;
using testing::MakeDesc;
using testing::TestTreeCursor;
using testing::TreeChecker;

// One index (slot 1) in a memory file; keys are numbers in their first four
// bytes (big-endian), the rest a fixed filler.
class BTreeTest : public testing::RegistryFixture {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        Fresh();
    }

    // A new empty file, for tests that run several cases.
    void Fresh() {
        cursor_.reset();
        entries_.clear();
        levels_.clear();
        file_.Close();
        file_.FileName = dir_ / ("t" + std::to_string(++files_) + ".IDX");
        file_.InMemory = true;
        file_.TableName = "t";
        file_.DatabaseName = "db";
        file_.CreateFile();
        file_.DefinePrimaryIndex(MakeDesc("", {}, 0), kFields);
    }

    void MakeIndex(uint16_t key_length, uint8_t compression = kCompressNone, bool unique = true) {
        file_.DefineSecondaryIndex(MakeDesc("Keys", {kNameField}, key_length, unique, compression), kFields);
        cursor_ = std::make_unique<TestTreeCursor>(file_, 1);
    }

    Key KeyOf(uint32_t value) const {
        Key key(cursor_->key_length, 0x5A);
        for (int i = 0; i < 4; ++i) key[static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
        return key;
    }

    void Insert(uint32_t value) {
        const Key key = KeyOf(value);
        cursor_->InsertKeyInTree(key.data(), static_cast<int32_t>(value));
        entries_.push_back({key, static_cast<int32_t>(value)});
    }

    void Delete(uint32_t value) {
        const Key key = KeyOf(value);
        cursor_->DeleteKeyInTree(key.data());
        std::erase_if(entries_, [&](const auto& e) { return e.first == key; });
    }

    // Leaves holding the given numbers of keys (10, 20, 30, ... in order)
    // under one root non-leaf, placed by hand.
    void BuildLeaves(const std::vector<int>& counts) {
        std::vector<Key> separators;
        std::vector<int32_t> children, totals;
        TPage* previous = nullptr;
        uint32_t value = 10;
        for (int count : counts) {
            TPage* leaf = nullptr;
            file_.AllocatePage(*cursor_, leaf);
            leaf->SetPageType(kPageLeaf);
            std::vector<Key> keys;
            std::vector<int32_t> refs;
            for (int i = 0; i < count; ++i, value += 10) {
                keys.push_back(KeyOf(value));
                refs.push_back(static_cast<int32_t>(value));
                entries_.push_back({keys.back(), refs.back()});
            }
            FillPage(*leaf, keys, refs);
            if (previous != nullptr) {
                previous->SetNext(leaf->PageNo());
                leaf->SetPrior(previous->PageNo());
                file_.ReleasePage(previous);
            }
            separators.push_back(keys.front());
            children.push_back(leaf->PageNo());
            totals.push_back(count);
            previous = leaf;
        }
        file_.ReleasePage(previous);
        TPage* root = nullptr;
        file_.AllocatePage(*cursor_, root);
        root->SetPageType(kPageRootNonLeaf);
        FillPage(*root, separators, children, totals);
        file_.SetRootPageNo(1, root->PageNo());
        file_.ReleasePage(root);
    }

    std::vector<TreeChecker::Entry> Sorted() const {
        auto sorted = entries_;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

    // The tree is sound and holds exactly the entries put in.
    void ExpectSound() {
        TreeChecker checker(*cursor_);
        EXPECT_EQ(checker.Check(Sorted()), "");
        levels_ = checker.Levels();
        EXPECT_TRUE(NothingPinned());
    }

    // Key counts of the pages at a depth (after ExpectSound).
    std::vector<int> CountsAt(int depth) {
        std::vector<int> counts;
        for (int32_t p : levels_[depth]) {
            TPage* page = cursor_->Fetch(p);
            counts.push_back(page->KeyCount());
            file_.ReleasePage(page);
        }
        return counts;
    }

    TPage* Page(int32_t page_no) { return cursor_->Fetch(page_no); }
    TPage* Root() { return Page(file_.GetRootPageNo(1)); }

    bool NothingPinned() const {
        for (int32_t p = 1; p < file_.GetNextPageNo(); ++p) {
            const TPage* page = file_.PageCache().Find(1, p);
            if (page != nullptr && page->IsPinned()) return false;
        }
        return true;
    }

    std::vector<int32_t> FreeList() {
        std::vector<int32_t> pages;
        for (int32_t p = file_.GetIndexDesc(1).FreePageHead; p != 0 && pages.size() < 100;) {
            pages.push_back(p);
            TPage* page = Page(p);
            p = page->Next();
            file_.ReleasePage(page);
        }
        return pages;
    }

    TIndexFile file_;
    std::unique_ptr<TestTreeCursor> cursor_;
    std::vector<TreeChecker::Entry> entries_;
    std::map<int, std::vector<int32_t>> levels_;
    int files_ = 0;
};

// --- Searches on one page ---

class PageSearchTest : public BTreeTest {
protected:
    void SetUp() override {
        BTreeTest::SetUp();
        MakeIndex(4);
        page_ = file_.NewPageObject();
        page_->SetFormat({4, 1, 0, 1, kCompressNone, false});
    }

    // Keys 10, 20, 30, 40 with record numbers 7, 8, 9, 12; a non-leaf page
    // gets subtree counts 3, 5, 7, 9.
    void Fill(uint8_t type) {
        page_->SetPageType(type);
        const bool leaf = type == kPageLeaf || type == kPageRootLeaf;
        FillPage(*page_, {KeyOf(10), KeyOf(20), KeyOf(30), KeyOf(40)}, {7, 8, 9, 12},
                 leaf ? std::vector<int32_t>{} : std::vector<int32_t>{3, 5, 7, 9});
    }

    void TearDown() override {
        file_.FreePageObject(page_);
        BTreeTest::TearDown();
    }

    std::unique_ptr<TPage> page_;
};

struct LeafSearchCase {
    uint32_t key;
    bool exact_found;
    int exact, insert, remove;
    int counting;        // FindKeyCounting without After (ordinal = 1 + position - 1)
    int counting_after;  // with After
    int on_or_after, on_or_before;
};

TEST_F(PageSearchTest, LeafSearchesEndWhereEachOneMust) {
    Fill(kPageLeaf);
    const LeafSearchCase cases[] = {
        // key  found exact ins del count after  >=  <=
        {5, false, 1, 0, 1, 1, 1, 1, 1},
        {10, true, 1, 1, 1, 1, 1, 1, 1},
        {25, false, 2, 2, 2, 2, 3, 3, 2},
        {30, true, 3, 3, 3, 3, 3, 3, 3},
        {40, true, 4, 4, 4, 4, 4, 4, 4},
        {45, false, 4, 4, 4, 4, 4, 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const Key key = KeyOf(c.key);
        int position = -1;
        EXPECT_EQ(page_->FindExact(*cursor_, key.data(), position), c.exact_found);
        EXPECT_EQ(position, c.exact);
        page_->FindInsertPos(*cursor_, key.data(), position);
        EXPECT_EQ(position, c.insert);
        page_->FindDeletePos(*cursor_, key.data(), position);
        EXPECT_EQ(position, c.remove);
        for (bool after : {false, true}) {
            int32_t ordinal = 1;
            EXPECT_EQ(page_->FindKeyCounting(*cursor_, key.data(), ordinal, position, after), c.exact_found);
            const int expected = after ? c.counting_after : c.counting;
            EXPECT_EQ(position, expected) << "after " << after;
            EXPECT_EQ(ordinal, expected) << "after " << after;
        }
        int32_t ordinal = 10;
        page_->SeekOnOrAfter(*cursor_, ordinal, key.data(), position);
        EXPECT_EQ(position, c.on_or_after);
        EXPECT_EQ(ordinal, 10 + c.on_or_after - 1);
        page_->SeekOnOrAfterRange(*cursor_, ordinal, key.data(), position);
        EXPECT_EQ(position, c.on_or_after);
        ordinal = 10;
        page_->SeekOnOrBefore(*cursor_, ordinal, key.data(), position);
        EXPECT_EQ(position, c.on_or_before);
        EXPECT_EQ(ordinal, 10 + c.on_or_before - 1);
        page_->SeekOnOrBeforeRange(*cursor_, ordinal, key.data(), position);
        EXPECT_EQ(position, c.on_or_before);
    }
}

struct NonLeafSearchCase {
    uint32_t key;
    int exact;       // FindExact: never found in a non-leaf page
    int counting;    // FindKeyCounting (After makes no difference here)
    int32_t before;  // keys before that position: sums of 3, 5, 7, 9
    int on_or_after;
};

TEST_F(PageSearchTest, NonLeafSearchesChooseTheChildAndCountItsPredecessors) {
    Fill(kPageNonLeaf);
    const NonLeafSearchCase cases[] = {
        {5, 1, 1, 0, 1}, {10, 1, 1, 0, 1}, {25, 2, 2, 3, 2}, {35, 3, 3, 8, 3}, {40, 4, 4, 15, 4}, {45, 4, 4, 15, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const Key key = KeyOf(c.key);
        int position = -1;
        EXPECT_FALSE(page_->FindExact(*cursor_, key.data(), position));
        EXPECT_EQ(position, c.exact);
        for (bool after : {false, true}) {
            int32_t ordinal = 1;
            page_->FindKeyCounting(*cursor_, key.data(), ordinal, position, after);
            EXPECT_EQ(position, c.counting);
            EXPECT_EQ(ordinal, 1 + c.before);
        }
        int32_t ordinal = 1;
        page_->SeekOnOrAfter(*cursor_, ordinal, key.data(), position);
        EXPECT_EQ(position, c.on_or_after);
        EXPECT_EQ(ordinal, 1 + c.before);
    }
    int32_t ordinal = 1;
    int position = 0;
    page_->GetLastPos(ordinal, position);
    EXPECT_EQ(position, 4);
    EXPECT_EQ(ordinal, 16);
    EXPECT_EQ(page_->CountKeysBefore(99), 24);
    EXPECT_EQ(page_->GetTotalKeys(), 24);
    page_->GetFirstPos(position, ordinal);
    EXPECT_EQ(position, 1);
    EXPECT_EQ(ordinal, 1);
}

TEST_F(PageSearchTest, SearchesOnAnEmptyPageAreCorrupt) {
    page_->SetPageType(kPageLeaf);
    const Key key = KeyOf(10);
    int position = 0;
    int32_t ordinal = 1;
    const auto caught = CaughtOf([&] { (void)page_->FindExact(*cursor_, key.data(), position); });
    EXPECT_EQ(caught.code, KELPAR_INDEXCORRUPT);
    EXPECT_EQ(caught.table, "t");
    EXPECT_EQ(CodeOf([&] { page_->FindInsertPos(*cursor_, key.data(), position); }), KELPAR_INDEXCORRUPT);
    EXPECT_EQ(CodeOf([&] { page_->FindDeletePos(*cursor_, key.data(), position); }), KELPAR_INDEXCORRUPT);
    EXPECT_EQ(CodeOf([&] { (void)page_->FindKeyCounting(*cursor_, key.data(), ordinal, position, false); }),
              KELPAR_INDEXCORRUPT);
    EXPECT_EQ(CodeOf([&] { (void)page_->CountConsecutiveRecords(5, true, 1); }), KELPAR_INDEXCORRUPT);
    // The seeks do not raise; they leave no position.
    page_->SeekOnOrAfter(*cursor_, ordinal, key.data(), position);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(ordinal, 1);
}

struct ScanCase {
    uint8_t type;
    uint32_t key, bound;
    bool exact;
    bool found;
    int position;
    int32_t ordinal;  // starting from 1
};

TEST_F(PageSearchTest, ScanForKeyWalksUpToTheBound) {
    const ScanCase cases[] = {
        {kPageLeaf, 30, 99, true, true, 3, 3},     // equal entry
        {kPageLeaf, 25, 99, true, false, 3, 3},    // exact: stops on the entry above
        {kPageLeaf, 25, 99, false, false, 2, 2},   // nearest: steps back to the one below
        {kPageLeaf, 45, 99, false, false, 4, 4},   // all below: the last entry
        {kPageLeaf, 5, 99, false, false, 1, 1},    // all above: stays on the first
        {kPageLeaf, 35, 25, false, false, 2, 2},   // the bound ends the walk
        {kPageNonLeaf, 25, 99, false, false, 2, 4},
        {kPageNonLeaf, 20, 99, false, false, 2, 4},  // an equal separator: descend there
        {kPageNonLeaf, 45, 99, false, false, 4, 16},
        {kPageNonLeaf, 45, 25, false, false, 2, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " key " + std::to_string(c.key) + " bound " + std::to_string(c.bound));
        Fill(c.type);
        const Key key = KeyOf(c.key);
        const Key bound = KeyOf(c.bound);
        int position = 0;
        int32_t ordinal = 1;
        EXPECT_EQ(page_->ScanForKey(*cursor_, key.data(), c.exact, position, ordinal, bound.data()), c.found);
        EXPECT_EQ(position, c.position);
        EXPECT_EQ(ordinal, c.ordinal);
    }
}

// Subtree counts come from the file: sums that leave 0..2^31 - 1 mark the
// page corrupt instead of wrapping the ordinal. Keys 10..40, ordinal from 1.
TEST_F(PageSearchTest, CountsThatLeaveTheOrdinalRangeAreCorrupt) {
    constexpr int32_t kMax = INT32_MAX;
    const std::vector<std::vector<int32_t>> bad = {
        {kMax, 1, 1, 1}, {-5, 1, 1, 1}, {1 << 30, 1 << 30, 1 << 30, 1}, {kMax - 1, 2, 0, 0}};
    const Key key = KeyOf(35);  // below entry 4, so every count before it is summed
    for (const auto& counts : bad) {
        SCOPED_TRACE(std::to_string(counts[0]) + " " + std::to_string(counts[1]));
        page_->SetPageType(kPageNonLeaf);
        FillPage(*page_, {KeyOf(10), KeyOf(20), KeyOf(30), KeyOf(40)}, {7, 8, 9, 12}, counts);
        int position = 0;
        int32_t ordinal = 1;
        const auto counted = [&](auto&& step) {
            ordinal = 1;
            return CodeOf(step);
        };
        EXPECT_EQ(counted([&] { (void)page_->FindKeyCounting(*cursor_, key.data(), ordinal, position, false); }),
                  KELPAR_INDEXCORRUPT);
        EXPECT_EQ(counted([&] { page_->SeekOnOrAfter(*cursor_, ordinal, key.data(), position); }),
                  KELPAR_INDEXCORRUPT);
        EXPECT_EQ(counted([&] { page_->SeekOnOrBeforeRange(*cursor_, ordinal, key.data(), position); }),
                  KELPAR_INDEXCORRUPT);
        EXPECT_EQ(counted([&] { page_->GetLastPos(ordinal, position); }), KELPAR_INDEXCORRUPT);
        EXPECT_EQ(counted([&] {
                      (void)page_->ScanForKey(*cursor_, key.data(), false, position, ordinal, KeyOf(99).data());
                  }),
                  KELPAR_INDEXCORRUPT);
    }
    // The top of the range itself is a sound count.
    FillPage(*page_, {KeyOf(10), KeyOf(20), KeyOf(30), KeyOf(40)}, {7, 8, 9, 12}, {kMax - 3, 1, 1, 1});
    int position = 0;
    int32_t ordinal = 1;
    page_->GetLastPos(ordinal, position);
    EXPECT_EQ(ordinal, kMax);
    // A leaf step past the top of the range is refused too.
    Fill(kPageLeaf);
    TRecordsBitmap empty;
    empty.SetSize(64);
    position = 1;
    ordinal = kMax;
    EXPECT_EQ(CodeOf([&] { (void)page_->NextInBitmap(ordinal, position, empty); }), KELPAR_INDEXCORRUPT);
}

TEST_F(PageSearchTest, ConsecutiveRecordRuns) {
    Fill(kPageLeaf);  // record numbers 7, 8, 9, 12
    struct {
        int32_t maximum;
        bool forward;
        int position;
        int32_t run;
    } cases[] = {
        {10, true, 1, 3}, {10, false, 4, 1}, {10, false, 3, 3}, {2, true, 1, 2},
        {10, true, 4, 1}, {0, true, 1, 1},   {10, true, 2, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(page_->CountConsecutiveRecords(c.maximum, c.forward, c.position), c.run)
            << c.maximum << (c.forward ? " forward from " : " backward from ") << c.position;
    }
    EXPECT_EQ(CodeOf([&] { (void)page_->CountConsecutiveRecords(5, true, 5); }), KELPAR_INDEXCORRUPT);
}

TEST_F(PageSearchTest, BitmapSteps) {
    Fill(kPageLeaf);  // keys 10..40, record numbers 7, 8, 9, 12
    TRecordsBitmap bitmap;
    bitmap.SetSize(64);
    auto only = [&](std::vector<int32_t> records) {
        bitmap.ClearAll();
        for (int32_t r : records) bitmap.SetBit(r);
    };
    int position = 1;
    int32_t ordinal = 1;
    only({9, 12});
    EXPECT_TRUE(page_->NextInBitmap(ordinal, position, bitmap));
    EXPECT_EQ(position, 3);
    EXPECT_EQ(ordinal, 3);
    EXPECT_TRUE(page_->NextInBitmap(ordinal, position, bitmap));  // the position itself counts
    EXPECT_EQ(position, 3);
    only({7});
    position = 2;
    ordinal = 2;
    EXPECT_FALSE(page_->NextInBitmap(ordinal, position, bitmap));
    EXPECT_EQ(position, 4);
    EXPECT_EQ(ordinal, 4);
    only({8});
    EXPECT_TRUE(page_->PriorInBitmap(ordinal, position, bitmap));
    EXPECT_EQ(position, 2);
    EXPECT_EQ(ordinal, 2);
    only({});
    EXPECT_FALSE(page_->PriorInBitmap(ordinal, position, bitmap));
    EXPECT_EQ(position, 1);
    EXPECT_EQ(ordinal, 1);

    const Key bound = KeyOf(25);
    only({12});
    EXPECT_FALSE(page_->NextInBitmapUpTo(*cursor_, ordinal, bitmap, bound.data(), position));
    EXPECT_EQ(position, 3);  // 30 lies beyond the bound
    only({9, 7});
    EXPECT_TRUE(page_->NextInBitmapUpTo(*cursor_, ordinal, bitmap, KeyOf(99).data(), position));
    EXPECT_EQ(position, 3);
    position = 4;
    ordinal = 4;
    only({7});
    EXPECT_FALSE(page_->PriorInBitmapDownTo(*cursor_, ordinal, bitmap, bound.data(), position));
    EXPECT_EQ(position, 2);  // 20 lies before the bound
    EXPECT_EQ(ordinal, 2);

    only({});
    position = 1;
    EXPECT_FALSE(page_->MarkBitmapUpTo(*cursor_, bound.data(), position, bitmap));
    EXPECT_EQ(position, 3);
    EXPECT_EQ(bitmap.CountSet(), 2);
    EXPECT_TRUE(bitmap.GetBit(7) && bitmap.GetBit(8));
    only({});
    position = 2;
    EXPECT_TRUE(page_->MarkBitmapUpTo(*cursor_, KeyOf(99).data(), position, bitmap));
    EXPECT_EQ(position, 5);
    EXPECT_EQ(bitmap.CountSet(), 3);
    EXPECT_FALSE(bitmap.GetBit(7));
}

TEST_F(PageSearchTest, EntryEditsMoveWholeEntries) {
    Fill(kPageLeaf);
    int position = 0;
    // A key taken from the page itself survives the move it causes.
    page_->InsertEntry(page_->GetKey(4), position);
    EXPECT_EQ(position, 1);
    EXPECT_EQ(KeyAt(*page_, 1), KeyOf(40));
    EXPECT_EQ(page_->GetRef(1), 0);
    EXPECT_EQ(page_->GetRef(2), 7);
    EXPECT_EQ(page_->KeyCount(), 5);
    position = 5;
    page_->RemoveEntry(position);
    EXPECT_EQ(position, 4);  // clamped to the new count
    EXPECT_EQ(page_->GetRef(4), 9);
    page_->ReplaceKey(KeyOf(1).data(), 1);
    EXPECT_EQ(KeyAt(*page_, 1), KeyOf(1));
    position = 9;
    EXPECT_EQ(CodeOf([&] { page_->InsertEntry(KeyOf(1).data(), position); }), KELPAR_INDEXCORRUPT);
    position = 0;
    EXPECT_EQ(CodeOf([&] { page_->RemoveEntry(position); }), KELPAR_INDEXCORRUPT);
    EXPECT_EQ(page_->KeyCount(), 4);
}

TEST(IndexPathTest, DepthStaysWithinTheRootAndSixtyFourLevels) {
    TIndexPath path;
    path.SetPathSlot(5);
    for (int depth = 2; depth <= kMaxPathDepth; ++depth) {
        ASSERT_TRUE(path.PushPath());
        path.SetPathPage(depth * 10);
        path.SetPathSlot(depth);
    }
    EXPECT_FALSE(path.PushPath());
    EXPECT_EQ(path.Depth(), kMaxPathDepth);
    {
        TPathDepthGuard guard(path);
        for (int i = 0; i < 100; ++i) path.PopPath();
        EXPECT_EQ(path.Depth(), 1);
        EXPECT_EQ(path.GetPathSlot(), 5);
        EXPECT_EQ(path.GetPathPage(), 0);
    }
    EXPECT_EQ(path.Depth(), kMaxPathDepth);
    EXPECT_EQ(path.GetPathPage(), kMaxPathDepth * 10);
    path.Reset();
    EXPECT_EQ(path.Depth(), 1);
    EXPECT_EQ(path.GetPathSlot(), 0);
}

// --- Tree changes ---

struct RootSplitCase {
    uint16_t key_length;
    int capacity;
    int kept, moved;
};

TEST_F(BTreeTest, FirstRootSplitMakesANewRootOverTwoLeaves) {
    const RootSplitCase cases[] = {{kMaxKeyLength, 7, 4, 4}, {100, 38, 20, 19}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key_length);
        Fresh();
        MakeIndex(c.key_length);
        for (int i = 1; i <= c.capacity; ++i) Insert(static_cast<uint32_t>(i * 10));
        const int32_t old_root = file_.GetRootPageNo(1);
        TPage* root = Root();
        EXPECT_EQ(root->PageType(), kPageRootLeaf);
        EXPECT_EQ(root->KeyCount(), c.capacity);
        EXPECT_EQ(root->GetMaxKeyCount(), c.capacity);
        file_.ReleasePage(root);

        Insert(5);
        ExpectSound();
        root = Root();
        EXPECT_NE(root->PageNo(), old_root);
        EXPECT_EQ(root->PageType(), kPageRootNonLeaf);
        ASSERT_EQ(root->KeyCount(), 2);
        EXPECT_EQ(root->GetRef(1), old_root);
        EXPECT_EQ(root->GetSubtreeKeys(1), c.kept);
        EXPECT_EQ(root->GetSubtreeKeys(2), c.moved);
        EXPECT_EQ(KeyAt(*root, 1), KeyOf(5));
        const int32_t second = root->GetRef(2);
        file_.ReleasePage(root);
        TPage* left = Page(old_root);
        TPage* right = Page(second);
        EXPECT_EQ(left->PageType(), kPageLeaf);
        EXPECT_EQ(right->PageType(), kPageLeaf);
        EXPECT_EQ(left->KeyCount(), c.kept);
        EXPECT_EQ(right->KeyCount(), c.moved);
        EXPECT_EQ(left->Next(), second);
        EXPECT_EQ(right->Prior(), old_root);
        file_.ReleasePage(left);
        file_.ReleasePage(right);
    }
}

TEST_F(BTreeTest, DeletingTheFirstKeyRewritesEveryLeftmostSeparator) {
    MakeIndex(kMaxKeyLength);
    for (uint32_t v = 10; v <= 600; v += 10) Insert(v);
    ExpectSound();
    ASSERT_GE(levels_.size(), 3u);
    Delete(10);
    ExpectSound();
    for (const auto& [depth, pages] : levels_) {
        TPage* page = Page(pages.front());
        EXPECT_EQ(KeyAt(*page, 1), KeyOf(20)) << "depth " << depth;
        file_.ReleasePage(page);
    }
}

TEST_F(BTreeTest, RootCollapsesToItsLastChild) {
    MakeIndex(kMaxKeyLength);
    for (uint32_t v = 10; v <= 80; v += 10) Insert(v);  // leaves of 4 and 4
    ExpectSound();
    const int32_t old_root = file_.GetRootPageNo(1);
    const int32_t first_leaf = levels_[2][0];
    Delete(80);
    Delete(70);  // 2 keys beside 4: merged, the root keeps one child
    ExpectSound();
    EXPECT_EQ(file_.GetRootPageNo(1), first_leaf);
    TPage* root = Root();
    EXPECT_EQ(root->PageType(), kPageRootLeaf);
    EXPECT_EQ(root->KeyCount(), 6);
    EXPECT_EQ(root->Prior(), 0);
    EXPECT_EQ(root->Next(), 0);
    file_.ReleasePage(root);
    EXPECT_EQ(FreeList().front(), old_root);

    // A deeper tree collapses to a non-leaf root.
    for (uint32_t v = 100; v <= 700; v += 10) Insert(v);
    ExpectSound();
    ASSERT_GE(levels_.size(), 3u);
    while (levels_.size() >= 3) {
        Delete(static_cast<uint32_t>(Sorted().back().second));
        ExpectSound();
        if (HasFailure()) return;
    }
    root = Root();
    EXPECT_EQ(root->PageType(), kPageRootNonLeaf);
    EXPECT_EQ(root->Prior(), 0);
    EXPECT_EQ(root->Next(), 0);
    file_.ReleasePage(root);

    while (!entries_.empty()) Delete(static_cast<uint32_t>(entries_.front().second));
    ExpectSound();
    EXPECT_EQ(file_.GetRootPageNo(1), 0);
    EXPECT_EQ(FreeList().size(), static_cast<size_t>(file_.GetPageCount()));
}

struct UnderflowCase {
    std::string what;
    std::vector<int> leaves;
    uint32_t removed;
    std::vector<int> after;
};

// K = 526: 7 entries a page, underfull below 3.
TEST_F(BTreeTest, MergeAndRedistributionAtTheirLimits) {
    const UnderflowCase cases[] = {
        {"2 beside a prior 4 merge", {5, 4, 3}, 110, {5, 6}},
        {"2 beside a prior 5 share 4 and 3", {5, 5, 3}, 120, {5, 4, 3}},
        {"2 before a next 4 merge", {3, 4, 5}, 20, {6, 5}},
        {"2 before a next 5 share 3 and 4", {3, 5, 5}, 10, {3, 4, 5}},
        {"3 is not underfull", {5, 4, 4}, 130, {5, 4, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        MakeIndex(kMaxKeyLength);
        BuildLeaves(c.leaves);
        ExpectSound();
        const int pages = file_.GetPageCount();
        Delete(c.removed);
        ExpectSound();
        EXPECT_EQ(CountsAt(2), c.after);
        EXPECT_EQ(FreeList().size(), static_cast<size_t>(pages - 1 - static_cast<int>(c.after.size())));
    }
}

TEST_F(BTreeTest, CompressedLeavesNeverMergeAndLeaveOnlyWhenEmpty) {
    MakeIndex(kMaxKeyLength, kCompressDuplicates);
    // Keys that share only their first bytes pack to 528 bytes: 7 a leaf.
    for (uint32_t v = 10; v <= 300; v += 10) Insert(v);
    ExpectSound();
    ASSERT_EQ(levels_.size(), 2u);
    ASSERT_GE(levels_[2].size(), 3u);
    const int32_t middle = levels_[2][1];
    const int32_t before = levels_[2][0];
    const int32_t after = levels_[2][2];
    TPage* page = Page(middle);
    std::vector<uint32_t> values;
    for (int i = 1; i <= page->KeyCount(); ++i) values.push_back(static_cast<uint32_t>(page->GetRef(i)));
    file_.ReleasePage(page);
    for (size_t i = 1; i < values.size(); ++i) Delete(values[i]);
    ExpectSound();
    EXPECT_EQ(levels_[2][1], middle);
    EXPECT_EQ(CountsAt(2)[1], 1);

    Delete(values[0]);
    ExpectSound();
    EXPECT_EQ(FreeList(), std::vector<int32_t>{middle});
    page = Page(before);
    EXPECT_EQ(page->Next(), after);
    file_.ReleasePage(page);
    page = Page(after);
    EXPECT_EQ(page->Prior(), before);
    file_.ReleasePage(page);
}

// Mode 3 packs a key that repeats a zero run of the key before it in a few
// bytes; once that key goes, its neighbour packs against an earlier key and
// grows by more than the removed entry took. A full leaf can so overflow on
// a removal: it is split like an insertion would split it.
TEST_F(BTreeTest, RemovalThatOverfillsACompressedLeafSplitsIt) {
    constexpr uint16_t k = 200;
    MakeIndex(k, kCompressBoth);
    auto add = [&](Key key, int32_t record) {
        cursor_->InsertKeyInTree(key.data(), record);
        entries_.push_back({key, record});
    };
    Key first(k, 0xFF);  // 100 bytes packed: 106 trailing zeros
    first[0] = 0x01;
    std::fill(first.begin() + 94, first.end(), 0);
    Key zeros(k, 0);  // trail of 199: 7 bytes packed
    zeros[0] = 0x02;
    Key behind = zeros;  // shares 151 bytes with it: 7 bytes packed, 158 without
    behind[151] = 0x01;
    add(first, 1);
    add(zeros, 2);
    add(behind, 3);
    for (int i = 0; i < 19; ++i) {
        Key filler(k, 0xEE);
        filler[0] = 0x03;
        filler[1] = static_cast<uint8_t>(i);
        add(filler, 10 + i);
    }
    TPage* root = Root();
    ASSERT_EQ(root->PageType(), kPageRootLeaf);
    ASSERT_EQ(root->PackedSize(), 4010);
    file_.ReleasePage(root);

    cursor_->DeleteKeyInTree(zeros.data());
    std::erase_if(entries_, [&](const auto& e) { return e.first == zeros; });
    ExpectSound();
    root = Root();
    EXPECT_EQ(root->PageType(), kPageRootNonLeaf);
    file_.ReleasePage(root);
    int packed = 0;
    for (int32_t p : levels_[2]) {
        TPage* leaf = Page(p);
        packed += leaf->PackedSize();
        file_.ReleasePage(leaf);
    }
    EXPECT_GT(packed, 4083);  // more than one page could hold
    EXPECT_NO_THROW(file_.FlushPages(false));
}

// The first step of a descent through a root whose count for the first
// child is damaged: refused, not wrapped into a negative ordinal.
TEST_F(BTreeTest, ADescentOverADamagedRootCountIsCorrupt) {
    MakeIndex(4);
    BuildLeaves({3, 3});
    TPage* root = Root();
    root->SetSubtreeKeys(1, INT32_MAX);
    file_.ReleasePage(root);
    int32_t ordinal = 0;
    EXPECT_EQ(CodeOf([&] { (void)cursor_->CountKey(KeyOf(50).data(), ordinal); }), KELPAR_INDEXCORRUPT);
    // Keys under the first child count nothing before them.
    EXPECT_EQ(CodeOf([&] { (void)cursor_->CountKey(KeyOf(20).data(), ordinal); }), 0);
    EXPECT_EQ(ordinal, 2);
}

// A page count that slipped past the open check (another handler's header,
// adopted on a resync) never makes a write far beyond the end of the file.
TEST_F(BTreeTest, AnAppendFarBeyondTheFileIsNeverWritten) {
    MakeIndex(4);
    for (uint32_t v = 1; v <= 3; ++v) Insert(v);
    file_.FlushPages(false);
    file_.WriteHeader(false, false);
    const int64_t size = file_.GetSize();
    TIndexFileHeader h = file_.Header();
    h.NextPageNo = 900'000;
    std::vector<uint8_t> image(4096);
    EncodeIndexHeader(h, image.data());
    file_.AdoptHeader(image.data());
    TPage* page = nullptr;
    file_.AllocatePage(*cursor_, page);
    ASSERT_EQ(page->PageNo(), 900'000);
    page->SetModified();
    file_.ReleasePage(page);
    EXPECT_EQ(CodeOf([&] { file_.FlushPages(false); }), KELPAR_INDEXCORRUPT);
    EXPECT_EQ(file_.GetSize(), size);
    file_.DiscardPages(false);
}

// A new first key of the leftmost leaf changes the path slot that the
// descent left at 0 into 1: the split that follows must put the new page
// behind the old one, not in front of it.
TEST_F(BTreeTest, FirstKeyPropagationSetsThePathSlotForTheSplit) {
    MakeIndex(kMaxKeyLength);
    BuildLeaves({7, 4});
    const int32_t first_leaf = [&] {
        ExpectSound();
        return levels_[2][0];
    }();
    Insert(5);  // below every key: the full first leaf splits
    ExpectSound();
    TPage* root = Root();
    ASSERT_EQ(root->KeyCount(), 3);
    EXPECT_EQ(root->GetRef(1), first_leaf);
    EXPECT_EQ(KeyAt(*root, 1), KeyOf(5));
    EXPECT_EQ(root->GetSubtreeKeys(1), 4);
    EXPECT_EQ(root->GetSubtreeKeys(2), 4);
    EXPECT_EQ(root->GetSubtreeKeys(3), 4);
    file_.ReleasePage(root);
    EXPECT_EQ(CountsAt(2), (std::vector<int>{4, 4, 4}));
}

struct BrokenLinkCase {
    std::string what;
    std::vector<int> leaves;
    int leaf;          // which leaf's link breaks (0-based)
    bool next;         // its next link, else its prior link
    int32_t link;      // relative to the page count when positive
    bool insert;       // insert the value, else delete it
    uint32_t value;
};

TEST_F(BTreeTest, LinksOutsideTheFileAreCorrupt) {
    const BrokenLinkCase cases[] = {
        {"split meets a next link past the end", {7, 4}, 0, true, 5, true, 15},
        {"split meets a negative next link", {7, 4}, 0, true, -3, true, 15},
        {"merge meets a prior link past the end", {5, 4, 3}, 2, false, 1, false, 110},
        {"merge meets a missing prior link", {5, 4, 3}, 2, false, 0, false, 110},
        {"merge meets a next link past the end", {5, 4, 3, 5}, 2, true, 9, false, 110},
        {"merge meets a link to a page of another level", {5, 4, 3}, 2, false, -100, false, 110},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        MakeIndex(kMaxKeyLength);
        BuildLeaves(c.leaves);
        ExpectSound();
        int32_t link = c.link > 0 ? file_.GetNextPageNo() + c.link : c.link;
        if (c.link == -100) link = file_.GetRootPageNo(1);
        TPage* leaf = Page(levels_[2][static_cast<size_t>(c.leaf)]);
        if (c.next) {
            leaf->SetNext(link);
        } else {
            leaf->SetPrior(link);
        }
        file_.ReleasePage(leaf);
        const auto caught = CaughtOf([&] {
            if (c.insert) {
                Insert(c.value);
            } else {
                Delete(c.value);
            }
        });
        EXPECT_EQ(caught.code, KELPAR_INDEXCORRUPT);
        EXPECT_EQ(caught.table, "t");
        EXPECT_EQ(caught.database, "db");
        EXPECT_TRUE(NothingPinned());
        EXPECT_EQ(cursor_->Path().Depth(), 2);  // restored to the leaf's depth
    }
}

TEST_F(BTreeTest, BrokenPathsAreRefused) {
    MakeIndex(kMaxKeyLength);
    BuildLeaves({5, 4, 3});
    ExpectSound();
    // An underfull leaf without a parent on the path.
    TPage* leaf = Page(levels_[2][2]);
    cursor_->Path().Reset();
    cursor_->Path().SetPathSlot(1);
    EXPECT_EQ(CodeOf([&] { leaf->DeleteKey(*cursor_); }), KELPAR_INDEXCORRUPT);
    file_.ReleasePage(leaf);

    // A parent that does not hold the page at the path slot.
    leaf = Page(levels_[2][1]);
    TIndexPath& path = cursor_->Path();
    path.Reset();
    path.SetPathSlot(3);
    ASSERT_TRUE(path.PushPath());
    path.SetPathPage(file_.GetRootPageNo(1));
    path.SetPathSlot(0);
    const Key below = KeyOf(1);
    EXPECT_EQ(CodeOf([&] { leaf->InsertKey(*cursor_, below.data(), 1, 1); }), KELPAR_INDEXCORRUPT);
    EXPECT_EQ(path.Depth(), 2);
    file_.ReleasePage(leaf);

    // A root split asked for below the top of the path.
    Fresh();
    MakeIndex(kMaxKeyLength);
    for (uint32_t v = 10; v <= 70; v += 10) Insert(v);
    TPage* root = Root();
    TIndexPath& top = cursor_->Path();
    top.Reset();
    ASSERT_TRUE(top.PushPath());
    top.SetPathSlot(7);
    const auto caught = CaughtOf([&] { root->InsertKey(*cursor_, KeyOf(80).data(), 80, 1); });
    EXPECT_EQ(caught.code, KELPAR_TABLEFULL);
    EXPECT_EQ(caught.table, "t");
    file_.ReleasePage(root);
}

}  // namespace
}  // namespace kelpar
