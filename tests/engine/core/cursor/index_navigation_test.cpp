// The cursor in index order over a real table: keys go in and out through
// the cursor's own descents, and navigation (first, last, begin, end, skip,
// sequence numbers, bookmarks, searches) is checked against a model, the
// live records sorted by title and record identifier. Damaged trees give
// the corrupt-index error instead of looping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/support/core_fixture.h"
#include "engine/files/data/record.h"
#include "engine/files/data/record_image.h"
#include "engine/files/index/btree_test_cursor.h"
#include "engine/library/values/keybytes.h"
#include "support/child_process.h"

namespace kelpar::testing {
namespace {

struct LiveRecord {
    std::string title;
    int32_t id = 0;
    int32_t record_no = 0;
    std::vector<uint8_t> key;

    friend bool operator<(const LiveRecord& a, const LiveRecord& b) {
        return std::tie(a.title, a.id) < std::tie(b.title, b.id);
    }
};

class IndexNavigationTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        directory_ = OpenDirectory();
        TTableDefinition d = BookDefinition(false);
        // A unique primary index on Pages that these tests leave empty, and
        // the non-unique index they walk.
        TIndexDesc primary;
        primary.KeyLength = static_cast<uint16_t>(FieldKeyLength(d.Fields[1]) + 1);
        primary.Unique = 1;
        primary.KeyFieldCount = 1;
        primary.KeyFields[0] = 2;
        d.Indexes.push_back(primary);
        TIndexDesc by_title;
        by_title.IndexName = "ByTitle";
        by_title.KeyLength = static_cast<uint16_t>(FieldKeyLength(d.Fields[0]) + 1 + kRecordIdLength);
        by_title.KeyFieldCount = 1;
        by_title.KeyFields[0] = 1;
        d.Indexes.push_back(by_title);
        ASSERT_EQ(directory_->CreateTable("walk", false, false, d), 0);
        ASSERT_EQ(directory_->CloseTable(directory_->FindTable("walk", false), true), 0);
        editor_ = Open();
        editor_->SelectIndexByName("ByTitle");
        table_ = editor_->Table();
    }
    void TearDown() override {
        walker_.reset();
        editor_.reset();
        CoreFixture::TearDown();
    }

    std::unique_ptr<TDataCursor> Open() {
        auto c = std::make_unique<TDataCursor>(*directory_);
        c->SetTableName("walk");
        c->OpenCursor();
        return c;
    }

    // A record through the data file, its key through the editing cursor.
    void Insert(const std::string& title) {
        LiveRecord r;
        r.title = title;
        r.record_no = AppendBook(*table_, title, 1);
        table_->IncRecordCount();
        ASSERT_TRUE(editor_->GoToRecord(r.record_no));
        r.id = LoadLE<int32_t>(editor_->CurrentRecord() + record_image::kRecordId);
        r.key.assign(editor_->CurrentKey(), editor_->CurrentKey() + editor_->GetKeyLength());
        editor_->InsertKeyInTree(r.key.data(), r.record_no);
        live_.insert(std::upper_bound(live_.begin(), live_.end(), r), r);
    }

    void Remove(size_t index) {
        const LiveRecord r = live_[index];
        editor_->RemoveKey(r.key.data());
        TRecord* record = nullptr;
        ASSERT_TRUE(table_->GetRecord(nullptr, r.record_no, false, false, true, record));
        table_->FreeRecord(record);
        table_->ReleaseRecord(record);
        table_->DecRecordCount();
        live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(index));
        deleted_.push_back(r);
    }

    std::string RandomTitle() {
        // Few distinct titles: long runs of ties ordered by record identifier.
        std::string t;
        const int length = 1 + static_cast<int>(rng_() % 3);
        for (int i = 0; i < length; ++i) t += static_cast<char>('a' + rng_() % 4);
        return t;
    }

    // Order, separators, subtree sums and sibling links of the whole tree.
    std::string CheckTree() {
        TestTreeCursor tree(table_->IndexFile(), 1);
        TreeChecker checker(tree);
        std::vector<TreeChecker::Entry> expected;
        for (const LiveRecord& r : live_) expected.emplace_back(r.key, r.record_no);
        return checker.Check(expected);
    }

    // Index of the first live record not below the key (the nearest key).
    size_t LowerBound(const LiveRecord& r) const {
        return static_cast<size_t>(std::lower_bound(live_.begin(), live_.end(), r) - live_.begin());
    }

    TDataDirectory* directory_ = nullptr;
    TDataTable* table_ = nullptr;
    std::unique_ptr<TDataCursor> editor_;
    std::unique_ptr<TDataCursor> walker_;
    std::vector<LiveRecord> live_;
    std::vector<LiveRecord> deleted_;
    std::mt19937 rng_{5};
};

TEST_F(IndexNavigationTest, EmptyViewClearsThePosition) {
    walker_ = Open();
    walker_->SelectIndexByName("ByTitle");
    auto cleared = [&] {
        EXPECT_TRUE(walker_->Bof());
        EXPECT_TRUE(walker_->Eof());
        EXPECT_EQ(walker_->SequenceNo(), 0);
        EXPECT_EQ(walker_->PhysicalRecordNo(), 0);
    };
    walker_->SetToBegin();
    cleared();
    walker_->SetToEnd();
    cleared();
    EXPECT_FALSE(walker_->GoToFirst());
    cleared();
    EXPECT_FALSE(walker_->GoToLast());
    EXPECT_EQ(walker_->Skip(3), 0);
    EXPECT_FALSE(walker_->GoToSequenceNo(1));
    cleared();
    std::vector<uint8_t> key(walker_->GetKeyLength(), 0);
    EXPECT_FALSE(walker_->SearchKey(key.data(), true, false));
    cleared();
    EXPECT_EQ(walker_->GetRecordCount(), 0);
}

TEST_F(IndexNavigationTest, SearchesExactAndNearest) {
    for (const char* t : {"b", "d", "f"}) Insert(t);
    walker_ = Open();
    walker_->SelectIndexByName("ByTitle");
    ASSERT_TRUE(walker_->GoToFirst());
    // An exact hit: on its record, sequence from 1.
    EXPECT_TRUE(walker_->SearchKey(live_[1].key.data(), false, false));
    EXPECT_EQ(walker_->PhysicalRecordNo(), live_[1].record_no);
    EXPECT_EQ(walker_->SequenceNo(), 2);
    EXPECT_TRUE(walker_->FindKey(live_[2].key.data()));
    EXPECT_FALSE(walker_->KeyExists(live_[2].key.data()));  // not a unique index
    // An exact miss keeps the position.
    std::vector<uint8_t> missing = live_[0].key;
    missing[1] = 'c';
    EXPECT_FALSE(walker_->SearchKey(missing.data(), false, false));
    EXPECT_FALSE(walker_->FindKey(missing.data()));
    EXPECT_EQ(walker_->PhysicalRecordNo(), live_[1].record_no);
    // Nearest: the next key above.
    EXPECT_FALSE(walker_->SearchKey(missing.data(), true, false));
    EXPECT_EQ(walker_->PhysicalRecordNo(), live_[1].record_no);
    EXPECT_FALSE(walker_->Eof());
    // Nearest above every key: the last record, with EOF.
    missing[1] = 'z';
    EXPECT_FALSE(walker_->SearchKey(missing.data(), true, false));
    EXPECT_EQ(walker_->PhysicalRecordNo(), live_[2].record_no);
    EXPECT_EQ(walker_->SequenceNo(), 3);
    EXPECT_TRUE(walker_->Eof());
    // Restoring the crack: BOF survives only on the first record.
    walker_->SetToBegin();
    EXPECT_TRUE(walker_->SearchKey(live_[0].key.data(), false, true));
    EXPECT_TRUE(walker_->Bof());
    walker_->SetToBegin();
    EXPECT_TRUE(walker_->SearchKey(live_[1].key.data(), false, true));
    EXPECT_FALSE(walker_->Bof());
    EXPECT_EQ(walker_->PhysicalRecordNo(), live_[1].record_no);
    // A bookmark whose record is gone lands on the following key.
    const LiveRecord gone = live_[1];
    Remove(1);
    std::vector<uint8_t> bookmark = gone.key;
    EXPECT_FALSE(walker_->SetToBookmark(bookmark));
    EXPECT_EQ(walker_->PhysicalRecordNo(), live_[1].record_no);
    EXPECT_TRUE(CheckTree().empty()) << CheckTree();
}

// Another cursor's record: found by this index's key; one whose key is not
// in the index is reported and the position kept.
TEST_F(IndexNavigationTest, GoesToAnotherCursorsRecord) {
    for (const char* t : {"c", "a", "b", "a", "d"}) Insert(t);
    walker_ = Open();
    walker_->SelectIndexByName("ByTitle");
    ASSERT_TRUE(walker_->GoToFirst());
    ASSERT_TRUE(editor_->GoToRecord(live_[3].record_no));
    EXPECT_EQ(walker_->SetToRecBuf(*editor_), 0);
    EXPECT_EQ(walker_->PhysicalRecordNo(), live_[3].record_no);
    EXPECT_EQ(walker_->SequenceNo(), 4);
    // Reached by number, Resync finds its place in the index.
    ASSERT_TRUE(walker_->GoToRecord(live_[1].record_no));
    walker_->Resync();
    EXPECT_EQ(walker_->SequenceNo(), 2);
    EXPECT_EQ(walker_->Skip(1), 1);
    EXPECT_EQ(walker_->PhysicalRecordNo(), live_[2].record_no);
    // The key of the other cursor's record is taken out of the index.
    ASSERT_TRUE(editor_->GoToRecord(live_[0].record_no));
    editor_->RemoveKey(live_[0].key.data());
    EXPECT_EQ(walker_->SetToRecBuf(*editor_), KELPAR_RECNOTFOUND);
    EXPECT_EQ(walker_->PhysicalRecordNo(), live_[2].record_no);
    EXPECT_EQ(CodeOf([&] { editor_->RemoveKey(live_[0].key.data()); }), KELPAR_INDEXCORRUPT);
    editor_->InsertKeyInTree(live_[0].key.data(), live_[0].record_no);
    EXPECT_EQ(CheckTree(), "");
    // In physical order the record number decides.
    auto physical = Open();
    physical->SelectIndex(kNoIndex);
    EXPECT_EQ(physical->SetToRecBuf(*editor_), 0);
    EXPECT_EQ(physical->PhysicalRecordNo(), live_[0].record_no);
}

// A key that cannot reach its leaf (a link under the root is damaged)
// leaves the subtree counts raised or lowered on the way down as they were.
TEST_F(IndexNavigationTest, FailedKeyChangeLeavesTheCountsTrue) {
    for (int i = 0; i < 700; ++i) Insert(RandomTitle());
    TestTreeCursor tree(table_->IndexFile(), 1);
    const int32_t root_no = table_->IndexFile().GetRootPageNo(1);
    auto set_last_ref = [&](int32_t ref) {
        TPage* root = tree.Fetch(root_no);
        const int32_t old = root->GetRef(root->KeyCount());
        root->SetRef(root->KeyCount(), ref);
        root->SetModified();
        table_->IndexFile().ReleasePage(root);
        return old;
    };
    // Both keys sort behind every other: their descents take the last entry.
    std::vector<uint8_t> above = live_.back().key;
    above[1] = 'z';
    const int32_t child = set_last_ref(99999);
    EXPECT_EQ(CodeOf([&] { editor_->InsertKeyInTree(above.data(), live_.back().record_no); }), KELPAR_INDEXCORRUPT);
    set_last_ref(child);
    EXPECT_EQ(CheckTree(), "");
    set_last_ref(99999);
    EXPECT_EQ(CodeOf([&] { editor_->DeleteKeyInTree(live_.back().key.data()); }), KELPAR_INDEXCORRUPT);
    set_last_ref(child);
    EXPECT_EQ(CheckTree(), "");
}

// Another process adds records and keys in front of the walker's record
// (splitting the leaves the walker knew): the next steps rebuild the view
// and count from the new tree.
TEST_F(IndexNavigationTest, ChangeByAnotherProcessIsFollowed) {
    table_->LockForWrite();
    for (int i = 0; i < 400; ++i) Insert("m" + std::to_string(i % 10));
    table_->FlushBuffers(false, true, true, false, false);
    table_->UnlockForWrite();
    session_->SetStrictChangeDetection(true);
    walker_ = Open();
    walker_->SelectIndexByName("ByTitle");
    ASSERT_TRUE(walker_->GoToSequenceNo(200));
    const int32_t current = walker_->PhysicalRecordNo();
    ASSERT_EQ(current, live_[199].record_no);
    const std::string folder = dir_.path();
    constexpr int kAdded = 300;
    ASSERT_EQ(RunInChild([&] {
                  FreshEngine();
                  TDataDirectory* d = GetCurrentSession()->OpenDataDirectory("Books", folder);
                  TDataCursor c(*d);
                  c.SetTableName("walk");
                  c.OpenCursor();
                  c.SelectIndexByName("ByTitle");
                  TDataTable* t = c.Table();
                  t->LockForWrite();
                  for (int i = 0; i < kAdded; ++i) {
                      const int32_t n = AppendBook(*t, "a" + std::to_string(i % 7), 1);
                      t->IncRecordCount();
                      if (!c.GoToRecord(n)) return 2;
                      std::vector<uint8_t> key(c.CurrentKey(), c.CurrentKey() + c.GetKeyLength());
                      c.InsertKeyInTree(key.data(), n);
                  }
                  t->FlushBuffers(false, true, true, false, false);
                  t->UnlockForWrite();
                  c.CloseCursor(true);
                  return 0;
              }),
              0);
    // The walker is still on its record, now behind the new keys.
    EXPECT_EQ(walker_->Skip(1), 1);
    EXPECT_EQ(walker_->PhysicalRecordNo(), live_[200].record_no);
    EXPECT_EQ(walker_->SequenceNo(), 201 + kAdded);
    EXPECT_EQ(walker_->GetRecordCount(), 400 + kAdded);
    ASSERT_TRUE(walker_->GoToSequenceNo(kAdded + 1));
    EXPECT_EQ(walker_->PhysicalRecordNo(), live_[0].record_no);
    ASSERT_TRUE(walker_->GoToLast());
    EXPECT_EQ(walker_->PhysicalRecordNo(), live_.back().record_no);
    EXPECT_EQ(walker_->SequenceNo(), 400 + kAdded);
}

// The walker against the model, with records inserted and deleted in
// batches between the steps through another cursor; the walker finds its
// record again by its key (a refresh) after each batch.
TEST_F(IndexNavigationTest, RandomWalkFollowsTheModel) {
    for (int i = 0; i < 900; ++i) Insert(RandomTitle());
    ASSERT_EQ(CheckTree(), "");
    walker_ = Open();
    walker_->SelectIndexByName("ByTitle");
    size_t at = 0;
    bool bof = false, eof = false;
    walker_->SetToBegin();
    bof = true;
    for (int step = 0; step < 3000; ++step) {
        if (step % 150 == 149) {
            // A batch of changes, never the walker's own record.
            const int32_t current = live_[at].record_no;
            for (int n = 0; n < 60; ++n) {
                if (rng_() % 2 == 0 || live_.size() < 50) {
                    Insert(RandomTitle());
                } else {
                    size_t victim = rng_() % live_.size();
                    if (live_[victim].record_no == current) continue;
                    Remove(victim);
                }
            }
            ASSERT_EQ(CheckTree(), "") << "step " << step;
            at = static_cast<size_t>(
                std::find_if(live_.begin(), live_.end(), [&](const LiveRecord& r) { return r.record_no == current; }) -
                live_.begin());
            walker_->Refresh();
            bof = bof && at == 0;
            eof = eof && at + 1 == live_.size();
        }
        const size_t size = live_.size();
        const int op = static_cast<int>(rng_() % 9);
        if (op == 0) {
            ASSERT_TRUE(walker_->GoToFirst());
            at = 0, bof = eof = false;
        } else if (op == 1) {
            ASSERT_TRUE(walker_->GoToLast());
            at = size - 1, bof = eof = false;
        } else if (op == 2) {
            walker_->SetToBegin();
            at = 0, bof = true, eof = false;
        } else if (op == 3) {
            walker_->SetToEnd();
            at = size - 1, bof = false, eof = true;
        } else if (op == 4 || op == 5) {
            // Single steps (next, prior) and longer ones across leaves.
            int32_t n = op == 4 ? (rng_() % 2 == 0 ? 1 : -1) : static_cast<int32_t>(rng_() % 801) - 400;
            if (n == 0) n = 1;
            const int64_t want = static_cast<int64_t>(at) + n;
            const int64_t reached = std::clamp<int64_t>(want, 0, static_cast<int64_t>(size) - 1);
            ASSERT_EQ(walker_->Skip(n), reached - static_cast<int64_t>(at)) << "step " << step;
            bof = want < 0;
            eof = want >= static_cast<int64_t>(size);
            at = static_cast<size_t>(reached);
        } else if (op == 6) {
            const int32_t n = static_cast<int32_t>(rng_() % (size + 4)) - 1;
            const bool on = walker_->GoToSequenceNo(n);
            EXPECT_EQ(on, n >= 1 && n <= static_cast<int32_t>(size)) << n;
            bof = n < 1;
            eof = n > static_cast<int32_t>(size);
            at = n < 1 ? 0 : std::min<size_t>(static_cast<size_t>(n), size) - 1;
        } else if (op == 7) {
            // The bookmark of a live record finds it; that of a deleted one
            // lands on the nearest key after it (the last with EOF).
            if (deleted_.empty() || rng_() % 2 == 0) {
                at = rng_() % size;
                ASSERT_TRUE(walker_->SetToBookmark(live_[at].key));
                bof = eof = false;
            } else {
                const LiveRecord& gone = deleted_[rng_() % deleted_.size()];
                const size_t next = LowerBound(gone);
                ASSERT_FALSE(walker_->SetToBookmark(gone.key));
                at = std::min(next, size - 1);
                bof = false;
                eof = next == size;
            }
        } else {
            // Reached by number: the next step finds the key first.
            at = rng_() % size;
            ASSERT_TRUE(walker_->GoToRecord(live_[at].record_no));
            const int32_t n = rng_() % 2 == 0 ? 1 : -1;
            const int64_t want = static_cast<int64_t>(at) + n;
            const int64_t reached = std::clamp<int64_t>(want, 0, static_cast<int64_t>(size) - 1);
            ASSERT_EQ(walker_->Skip(n), reached - static_cast<int64_t>(at));
            bof = want < 0;
            eof = want >= static_cast<int64_t>(size);
            at = static_cast<size_t>(reached);
        }
        ASSERT_EQ(walker_->PhysicalRecordNo(), live_[at].record_no) << "step " << step << " op " << op;
        ASSERT_EQ(walker_->SequenceNo(), static_cast<int32_t>(at) + 1) << "step " << step << " op " << op;
        ASSERT_EQ(walker_->Bof(), bof) << "step " << step << " op " << op;
        ASSERT_EQ(walker_->Eof(), eof) << "step " << step << " op " << op;
        ASSERT_EQ(walker_->GetRecordCount(), static_cast<int32_t>(size));
    }
    // Every key out again, through the same descents: the index empties.
    while (!live_.empty()) Remove(rng_() % live_.size());
    EXPECT_EQ(CheckTree(), "");
    walker_->Refresh();
    EXPECT_FALSE(walker_->GoToFirst());
}

// Damaged links met during a descent or a walk along the leaves raise the
// corrupt-index error; none of them loops.
TEST_F(IndexNavigationTest, DamagedLinksAreReportedNotFollowed) {
    for (int i = 0; i < 700; ++i) Insert(RandomTitle());
    walker_ = Open();
    walker_->SelectIndexByName("ByTitle");
    TestTreeCursor tree(table_->IndexFile(), 1);
    TreeChecker checker(tree);
    std::vector<TreeChecker::Entry> expected;
    for (const LiveRecord& r : live_) expected.emplace_back(r.key, r.record_no);
    ASSERT_EQ(checker.Check(expected), "");
    const std::vector<int32_t> leaves = checker.Levels().rbegin()->second;
    ASSERT_GE(leaves.size(), 3u);
    const int32_t root_no = table_->IndexFile().GetRootPageNo(1);
    TPage* root_page = tree.Fetch(root_no);
    const int last = root_page->KeyCount();
    const int32_t last_child = root_page->GetRef(last);
    const int32_t last_count = root_page->GetSubtreeKeys(last);
    table_->IndexFile().ReleasePage(root_page);
    auto edit = [&](int32_t page_no, const std::function<void(TPage&)>& change) {
        TPage* page = tree.Fetch(page_no);
        change(*page);
        page->SetModified();
        table_->IndexFile().ReleasePage(page);
    };
    auto set_ref = [&](int32_t ref) { edit(root_no, [&](TPage& p) { p.SetRef(last, ref); }); };
    auto ring = [&](bool on) {
        edit(leaves.back(), [&](TPage& p) { p.SetNext(on ? leaves.front() : 0); });
        edit(leaves.front(), [&](TPage& p) { p.SetPrior(on ? leaves.back() : 0); });
    };
    struct Damage {
        const char* name;
        std::function<void()> apply;
        std::function<void()> run;
        std::function<void()> undo;
    };
    const std::vector<Damage> damages = {
        {"child is its parent", [&] { set_ref(root_no); }, [&] { walker_->GoToLast(); },
         [&] { set_ref(last_child); }},
        {"child beyond the file", [&] { set_ref(99999); }, [&] { walker_->GoToLast(); },
         [&] { set_ref(last_child); }},
        {"leaves in a ring", [&] { ring(true); },
         [&] {
             walker_->GoToFirst();
             walker_->Skip(1000000);
         },
         [&] { ring(false); }},
        {"leaf links to itself", [&] { edit(leaves.front(), [&](TPage& p) { p.SetNext(leaves.front()); }); },
         [&] {
             walker_->GoToFirst();
             walker_->Skip(1000);
         },
         [&] { edit(leaves.front(), [&](TPage& p) { p.SetNext(leaves[1]); }); }},
        {"subtree count too large",
         [&] { edit(root_no, [&](TPage& p) { p.SetSubtreeKeys(last, last_count + 1000); }); },
         [&] { walker_->GoToSequenceNo(static_cast<int32_t>(live_.size()) + 500); },
         [&] { edit(root_no, [&](TPage& p) { p.SetSubtreeKeys(last, last_count); }); }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        d.apply();
        EXPECT_EQ(CodeOf(d.run), KELPAR_INDEXCORRUPT);
        d.undo();
        ASSERT_EQ(checker.Check(expected), "");
        ASSERT_TRUE(walker_->GoToLast());
        EXPECT_EQ(walker_->PhysicalRecordNo(), live_.back().record_no);
    }
}

}  // namespace
}  // namespace kelpar::testing
