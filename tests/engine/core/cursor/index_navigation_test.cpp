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
#include "engine/files/data/data_file.h"
#include "engine/files/data/record.h"
#include "engine/files/data/record_image.h"
#include "engine/files/index/btree_test_cursor.h"
#include "engine/library/values/keybytes.h"
#include "platform/manual_services.h"
#include "support/child_process.h"

namespace kelpar::testing {
namespace {

// The title's characters in a record of the book table (its not-null byte
// just before them).
constexpr size_t kTitleOffset = 10;

struct LiveRecord {
    std::string title;
    int32_t id = 0;
    int32_t record_no = 0;
    std::vector<uint8_t> key;

};

// The order of an index on the title (with the record identifier that a
// non-unique index appends), ascending or descending as a whole.
struct TitleOrder {
    bool descending = false;
    bool operator()(const LiveRecord& a, const LiveRecord& b) const {
        return descending ? std::tie(b.title, b.id) < std::tie(a.title, a.id)
                          : std::tie(a.title, a.id) < std::tie(b.title, b.id);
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
        // The same keys in the other direction, and upper-cased.
        TIndexDesc by_title_desc = by_title;
        by_title_desc.IndexName = "ByTitleDesc";
        by_title_desc.Descending = 1;
        d.Indexes.push_back(by_title_desc);
        TIndexDesc by_title_case = by_title;
        by_title_case.IndexName = "ByTitleCase";
        by_title_case.CaseInsensitive = 1;
        d.Indexes.push_back(by_title_case);
        ASSERT_EQ(directory_->CreateTable("walk", false, false, d), 0);
        ASSERT_EQ(directory_->CloseTable(directory_->FindTable("walk", false), true), 0);
        editor_ = Open();
        editor_->SelectIndexByName(index_);
        order_.descending = index_ == "ByTitleDesc";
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
    void Insert(const std::string& title, int16_t pages = 1) {
        LiveRecord r;
        r.title = title;
        r.record_no = AppendBook(*table_, title, pages);
        table_->IncRecordCount();
        ASSERT_TRUE(editor_->GoToRecord(r.record_no));
        r.id = LoadLE<int32_t>(editor_->CurrentRecord() + record_image::kRecordId);
        r.key.assign(editor_->CurrentKey(), editor_->CurrentKey() + editor_->GetKeyLength());
        editor_->InsertKeyInTree(r.key.data(), r.record_no);
        live_.insert(std::upper_bound(live_.begin(), live_.end(), r, order_), r);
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
        TestTreeCursor tree(table_->IndexFile(), editor_->IndexNo());
        TreeChecker checker(tree);
        std::vector<TreeChecker::Entry> expected;
        for (const LiveRecord& r : live_) expected.emplace_back(r.key, r.record_no);
        return checker.Check(expected);
    }

    // A key of the title alone (the rest zeros) for a bound by one field.
    std::vector<uint8_t> TitleKey(const std::string& title) const {
        std::vector<uint8_t> key(editor_->GetKeyLength(), 0);
        key[0] = 1;
        std::memcpy(key.data() + 1, title.data(), title.size());
        return key;
    }

    // The title of the walker's current record.
    std::string WalkerTitle() const {
        const char* text = reinterpret_cast<const char*>(walker_->CurrentRecord() + kTitleOffset);
        return std::string(text, strnlen(text, 10));
    }

    // Index of the first live record not below the key (the nearest key).
    size_t LowerBound(const LiveRecord& r) const {
        return static_cast<size_t>(std::lower_bound(live_.begin(), live_.end(), r, order_) - live_.begin());
    }

    // Another process appends count books titled title(i) to the table, with
    // their keys in "ByTitle", under its write lock, and flushes them. Lock
    // waits there run on the manual clock: a lock left held fails fast.
    int AppendInAnotherProcess(int count, const std::function<std::string(int)>& title) {
        const std::string folder = dir_.path();
        return RunInChild([&] {
            FreshEngine();
            os::ManualServices services;
            os::ScopedServices scoped(services);
            TDataDirectory* d = GetCurrentSession()->OpenDataDirectory("Books", folder);
            TDataCursor c(*d);
            c.SetTableName("walk");
            c.OpenCursor();
            c.SelectIndexByName("ByTitle");
            TDataTable* t = c.Table();
            t->LockForWrite();
            for (int i = 0; i < count; ++i) {
                const int32_t n = AppendBook(*t, title(i), 1);
                t->IncRecordCount();
                if (!c.GoToRecord(n)) return 2;
                std::vector<uint8_t> key(c.CurrentKey(), c.CurrentKey() + c.GetKeyLength());
                c.InsertKeyInTree(key.data(), n);
            }
            t->FlushBuffers(false, true, true, false, false);
            t->UnlockForWrite();
            c.CloseCursor(true);
            return 0;
        });
    }

    // The index the editor writes and the walkers walk.
    std::string index_ = "ByTitle";
    TitleOrder order_;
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
// and count from the new tree. With strict change detection every step
// looks; without it the walker sees the change at its next cache miss (the
// caches trimmed to their starting size, as after every flush), and the
// change-check lock a miss takes ends with the step, so the other process
// can write at all.
class ChangeDetectionTest : public IndexNavigationTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChangeDetectionTest, ChangeByAnotherProcessIsFollowed) {
    const bool strict = GetParam();
    table_->LockForWrite();
    for (int i = 0; i < 400; ++i) Insert("m" + std::to_string(i % 10));
    table_->FlushBuffers(true, true, true, false, false);
    table_->UnlockForWrite();
    session_->SetStrictChangeDetection(strict);
    walker_ = Open();
    walker_->SelectIndexByName("ByTitle");
    ASSERT_TRUE(walker_->GoToSequenceNo(200));
    const int32_t current = walker_->PhysicalRecordNo();
    ASSERT_EQ(current, live_[199].record_no);
    EXPECT_FALSE(table_->ReadLockB());
    constexpr int kAdded = 300;
    ASSERT_EQ(AppendInAnotherProcess(kAdded, [](int i) { return "a" + std::to_string(i % 7); }), 0);
    if (!strict) {
        // Another leaf: not in the cache.
        ASSERT_TRUE(walker_->GoToLast());
        EXPECT_EQ(walker_->GetRecordCount(), 400 + kAdded);
        ASSERT_TRUE(walker_->SetToBookmark(live_[199].key));
    }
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
    EXPECT_FALSE(table_->ReadLockB());
}

INSTANTIATE_TEST_SUITE_P(Detection, ChangeDetectionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Strict") : std::string("OnCacheMiss"); });

// The walk of the test below over one index, with or without a range.
class IndexWalkTest : public IndexNavigationTest, public ::testing::WithParamInterface<std::tuple<const char*, bool>> {
protected:
    void SetUp() override {
        index_ = std::get<0>(GetParam());
        IndexNavigationTest::SetUp();
    }

    // The range low..high of titles (both included; low above high holds
    // nothing), given in index order: a descending index starts high.
    void SetTitleRange(const std::string& low, const std::string& high) {
        const std::vector<uint8_t> first = TitleKey(order_.descending ? high : low);
        const std::vector<uint8_t> last = TitleKey(order_.descending ? low : high);
        walker_->SetRange(true, first.data(), 1, last.data(), 1);
        ranged_ = true;
        low_ = low;
        high_ = high;
    }

    bool InRange(const LiveRecord& r) const { return !ranged_ || (low_ <= r.title && r.title <= high_); }

    // The view as a slice lo..hi of the live records (count 0: empty).
    void Slice(size_t& lo, size_t& hi, size_t& count) const {
        lo = live_.size();
        hi = 0;
        count = 0;
        for (size_t i = 0; i < live_.size(); ++i) {
            if (!InRange(live_[i])) continue;
            lo = std::min(lo, i);
            hi = i;
            ++count;
        }
    }

    bool ranged_ = false;
    std::string low_;
    std::string high_;
};

// The walker against the model, with records inserted and deleted in
// batches between the steps through another cursor; the walker finds its
// record again by its key (a refresh) after each batch. With a range the
// view is the slice of the model inside it, a step out of it stops on the
// first key beyond it, and the range moves after each batch.
TEST_P(IndexWalkTest, RandomWalkFollowsTheModel) {
    const bool with_range = std::get<1>(GetParam());
    for (int i = 0; i < 900; ++i) Insert(RandomTitle());
    ASSERT_EQ(CheckTree(), "");
    walker_ = Open();
    walker_->SelectIndexByName(index_);
    auto pick_range = [&] {
        std::string a = live_[rng_() % live_.size()].title;
        std::string b = live_[rng_() % live_.size()].title;
        // Now and then the ends come the wrong way round: an empty view.
        if ((a > b) != (rng_() % 8 == 0)) std::swap(a, b);
        SetTitleRange(a, b);
    };
    constexpr size_t kNone = static_cast<size_t>(-1);
    size_t at = 0;
    bool bof = false, eof = false;
    size_t lo = 0, hi = 0, count = 0;
    // After the range moved, Resync took the walker to its record or the
    // nearest key of the new view.
    auto resync_into_range = [&] {
        Slice(lo, hi, count);
        if (count == 0) {
            at = kNone;
        } else if (at == kNone || at < lo) {
            if (at == kNone) {
                ASSERT_TRUE(walker_->GoToFirst());
            }
            at = lo, bof = eof = false;
        } else if (at > hi) {
            at = hi, bof = false, eof = true;
        }
    };
    if (with_range) {
        pick_range();
        at = 0;
        resync_into_range();
        if (at != kNone) {
            ASSERT_TRUE(walker_->GoToFirst());
            at = lo, bof = eof = false;
        }
    } else {
        walker_->SetToBegin();
        bof = true;
    }
    for (int step = 0; step < 3000; ++step) {
        Slice(lo, hi, count);
        if (step % 150 == 149) {
            // Into the view first: a walker beyond the range's ends comes
            // back by its key to the range's nearest record.
            if (ranged_ && count > 0 && (at == kNone || at < lo || at > hi || bof || eof)) {
                ASSERT_TRUE(walker_->GoToFirst());
                at = lo, bof = eof = false;
            }
            // A batch of changes, never the walker's own record.
            const int32_t current = at == kNone ? 0 : live_[at].record_no;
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
            walker_->Refresh();
            if (current != 0) {
                at = static_cast<size_t>(std::find_if(live_.begin(), live_.end(),
                                                      [&](const LiveRecord& r) { return r.record_no == current; }) -
                                         live_.begin());
                bof = bof && at == 0;
                eof = eof && at + 1 == live_.size();
            }
            if (with_range) {
                pick_range();
                resync_into_range();
                if (at == kNone && count > 0) {
                    ASSERT_TRUE(walker_->GoToFirst());
                    at = lo, bof = eof = false;
                }
            }
            Slice(lo, hi, count);
        }
        ASSERT_EQ(walker_->GetRecordCount(), static_cast<int32_t>(count)) << "step " << step;
        const int op = static_cast<int>(rng_() % 9);
        if (count == 0) {
            // An empty view: every move clears the position.
            if (op % 3 == 0) {
                walker_->SetToBegin();
            } else if (op % 3 == 1) {
                EXPECT_FALSE(walker_->GoToLast());
            } else {
                EXPECT_EQ(walker_->Skip(3), 0);
            }
            ASSERT_EQ(walker_->PhysicalRecordNo(), 0);
            ASSERT_TRUE(walker_->Bof() && walker_->Eof());
            ASSERT_EQ(walker_->SequenceNo(), 0);
            at = kNone;
            continue;
        }
        if (at == kNone) {
            ASSERT_TRUE(walker_->GoToFirst());
            at = lo, bof = eof = false;
        }
        // The first key before and after the view, where a step out stops.
        const size_t before = lo > 0 ? lo - 1 : lo;
        const size_t after = hi + 1 < live_.size() ? hi + 1 : hi;
        if (op == 0) {
            ASSERT_TRUE(walker_->GoToFirst());
            at = lo, bof = eof = false;
        } else if (op == 1) {
            ASSERT_TRUE(walker_->GoToLast());
            at = hi, bof = eof = false;
        } else if (op == 2) {
            walker_->SetToBegin();
            at = before, bof = true, eof = false;
        } else if (op == 3) {
            walker_->SetToEnd();
            at = after, bof = false, eof = true;
        } else if (op == 4 || op == 5) {
            // Single steps (next, prior) and longer ones across leaves.
            int32_t n = op == 4 ? (rng_() % 2 == 0 ? 1 : -1) : static_cast<int32_t>(rng_() % 801) - 400;
            if (n == 0) n = 1;
            // Records of the view the walker can move over that way.
            const int64_t room = n > 0 ? (at > hi ? 0 : static_cast<int64_t>(hi) - static_cast<int64_t>(at))
                                       : (at < lo ? 0 : static_cast<int64_t>(at) - static_cast<int64_t>(lo));
            const int64_t wanted = n > 0 ? n : -int64_t{n};
            const int64_t made = std::min(room, wanted);
            ASSERT_EQ(walker_->Skip(n), n > 0 ? made : -made) << "step " << step;
            if (made == wanted) {
                at = static_cast<size_t>(static_cast<int64_t>(at) + n);
                bof = eof = false;
            } else if (n > 0) {
                at = std::max(at, after), bof = false, eof = true;
            } else {
                at = std::min(at, before), bof = true, eof = false;
            }
        } else if (op == 6) {
            const int32_t n = static_cast<int32_t>(rng_() % (count + 4)) - 1;
            const bool on = walker_->GoToSequenceNo(n);
            EXPECT_EQ(on, n >= 1 && n <= static_cast<int32_t>(count)) << n;
            bof = n < 1;
            eof = n > static_cast<int32_t>(count);
            at = n < 1 ? lo : lo + std::min<size_t>(static_cast<size_t>(n), count) - 1;
        } else if (op == 7) {
            // The bookmark of a live record finds it; that of a deleted one
            // lands on the nearest key after it (the last with EOF). Keys
            // outside the range land on its first or last record.
            const bool live = deleted_.empty() || rng_() % 2 == 0;
            const LiveRecord& target = live ? live_[rng_() % live_.size()] : deleted_[rng_() % deleted_.size()];
            const size_t next = LowerBound(target);
            const bool found = walker_->SetToBookmark(target.key);
            bof = false;
            if (next > hi) {
                at = hi, eof = true;
            } else {
                at = std::max(next, lo), eof = false;
            }
            ASSERT_EQ(found, live && InRange(target)) << "step " << step;
        } else {
            // Reached by number: the next step finds the key first.
            at = lo + rng_() % count;
            ASSERT_TRUE(walker_->GoToRecord(live_[at].record_no));
            const int32_t n = rng_() % 2 == 0 ? 1 : -1;
            const bool out = n > 0 ? at == hi : at == lo;
            ASSERT_EQ(walker_->Skip(n), out ? 0 : n);
            bof = out && n < 0;
            eof = out && n > 0;
            if (!out) {
                at = static_cast<size_t>(static_cast<int64_t>(at) + n);
            } else {
                at = n > 0 ? after : before;
            }
        }
        ASSERT_EQ(walker_->PhysicalRecordNo(), live_[at].record_no) << "step " << step << " op " << op;
        const int64_t sequence = static_cast<int64_t>(at) - static_cast<int64_t>(lo) + 1;
        ASSERT_EQ(walker_->SequenceNo(), std::max<int64_t>(sequence, 0)) << "step " << step << " op " << op;
        ASSERT_EQ(walker_->Bof(), bof) << "step " << step << " op " << op;
        ASSERT_EQ(walker_->Eof(), eof) << "step " << step << " op " << op;
    }
    // Every key out again, through the same descents: the index empties.
    while (!live_.empty()) Remove(rng_() % live_.size());
    EXPECT_EQ(CheckTree(), "");
    walker_->Refresh();
    EXPECT_FALSE(walker_->GoToFirst());
}

INSTANTIATE_TEST_SUITE_P(Views, IndexWalkTest,
                         ::testing::Combine(::testing::Values("ByTitle", "ByTitleDesc"), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "InARange" : "Whole");
                         });

// Ranges by the title over the non-unique index, ascending and descending:
// K..K holds every record of that title, an open end runs to the end of
// the index, a start after the end holds nothing. A step out of the range
// stops on the first key beyond it.
TEST_F(IndexNavigationTest, RangesBoundTheView) {
    struct Case {
        const char* index;
        const char* start;  // nullptr: open
        const char* end;
        std::vector<std::string> titles;  // the view, in index order
    };
    const std::vector<Case> cases = {
        {"ByTitle", "b", "b", {"b", "b", "b"}},
        {"ByTitle", nullptr, "b", {"a", "b", "b", "b"}},
        {"ByTitle", "c", nullptr, {"c", "d"}},
        {"ByTitle", "c", "b", {}},
        {"ByTitle", "bb", "bz", {}},
        {"ByTitleDesc", "b", "b", {"b", "b", "b"}},
        {"ByTitleDesc", nullptr, "b", {"d", "c", "b", "b", "b"}},
        {"ByTitleDesc", "b", nullptr, {"b", "b", "b", "a"}},
        {"ByTitleDesc", "b", "c", {}},
    };
    for (const char* title : {"b", "d", "a", "b", "c", "b"}) Insert(title);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.index) + " " + (c.start ? c.start : "-") + ".." + (c.end ? c.end : "-"));
        // Keys of the walked index come from their own editor.
        if (c.index != index_) {
            index_ = c.index;
            std::vector<LiveRecord> records = live_;
            live_.clear();
            editor_->SelectIndexByName(index_);
            for (const LiveRecord& r : records) {
                ASSERT_TRUE(editor_->GoToRecord(r.record_no));
                editor_->InsertKeyInTree(editor_->CurrentKey(), r.record_no);
            }
        }
        walker_ = Open();
        walker_->SelectIndexByName(c.index);
        const std::vector<uint8_t> start = TitleKey(c.start ? c.start : "");
        const std::vector<uint8_t> end = TitleKey(c.end ? c.end : "");
        walker_->SetRange(true, c.start ? start.data() : nullptr, 1, c.end ? end.data() : nullptr, 1);
        EXPECT_TRUE(walker_->RangeActive());
        const int32_t count = static_cast<int32_t>(c.titles.size());
        ASSERT_EQ(walker_->GetRecordCount(), count);
        if (count == 0) {
            EXPECT_EQ(walker_->RangeStartOrdinal(), 0);
            EXPECT_EQ(walker_->RangeEndOrdinal(), 0);
            EXPECT_FALSE(walker_->GoToFirst());
            walker_->SetToEnd();
            EXPECT_TRUE(walker_->Bof() && walker_->Eof());
            EXPECT_EQ(walker_->PhysicalRecordNo(), 0);
            continue;
        }
        // Read as the record reads do: the first step from BOF (EOF) goes
        // to the first (last) record, every other one skips.
        auto next = [&] { return walker_->Bof() ? walker_->GoToFirst() : walker_->Skip(1) == 1; };
        auto prior = [&] { return walker_->Eof() ? walker_->GoToLast() : walker_->Skip(-1) == -1; };
        std::vector<std::string> seen;
        walker_->SetToBegin();
        EXPECT_TRUE(walker_->Bof());
        while (next()) seen.push_back(WalkerTitle());
        EXPECT_EQ(seen, c.titles);
        EXPECT_TRUE(walker_->Eof());
        EXPECT_TRUE(!walker_->IsKeyInRange(walker_->CurrentKey()) || walker_->SequenceNo() == count);
        // Backwards from the end gives the same records.
        walker_->SetToEnd();
        seen.clear();
        while (prior()) seen.insert(seen.begin(), WalkerTitle());
        EXPECT_EQ(seen, c.titles);
        EXPECT_TRUE(walker_->Bof());
        // The n-th record, and beyond the count the last one with EOF.
        ASSERT_TRUE(walker_->GoToSequenceNo(count));
        EXPECT_EQ(WalkerTitle(), c.titles.back());
        EXPECT_FALSE(walker_->GoToSequenceNo(count + 1));
        EXPECT_TRUE(walker_->Eof());
        EXPECT_EQ(walker_->SequenceNo(), count);
        // A search outside the range lands on its first or last record.
        const std::vector<uint8_t> below = TitleKey(c.index == std::string("ByTitle") ? "" : "zz");
        EXPECT_FALSE(walker_->SearchKey(below.data(), true, false));
        EXPECT_EQ(WalkerTitle(), c.titles.front());
        EXPECT_EQ(walker_->SequenceNo(), 1);
        // Without the range the whole index, on the same record.
        const int32_t record = walker_->PhysicalRecordNo();
        walker_->ResetRange();
        EXPECT_FALSE(walker_->RangeActive());
        EXPECT_EQ(walker_->GetRecordCount(), 6);
        EXPECT_EQ(walker_->PhysicalRecordNo(), record);
    }
    // A step off the last record of a range stands on the next key, EOF set,
    // one beyond the count.
    walker_->SelectIndexByName("ByTitleDesc");
    const std::vector<uint8_t> key_c = TitleKey("c");
    walker_->SetRange(true, key_c.data(), 1, key_c.data(), 1);
    ASSERT_TRUE(walker_->GoToLast());
    EXPECT_EQ(walker_->Skip(1), 0);
    EXPECT_TRUE(walker_->Eof());
    EXPECT_EQ(WalkerTitle(), "b");
    EXPECT_EQ(walker_->SequenceNo(), 2);
    EXPECT_EQ(walker_->Skip(1), 0);
    EXPECT_EQ(WalkerTitle(), "b");
    EXPECT_EQ(walker_->Skip(-1), -1);
    EXPECT_EQ(WalkerTitle(), "c");
    // Under another index the range is not applied; it comes back with its
    // index.
    walker_->SelectIndexByName("ByTitle");
    EXPECT_FALSE(walker_->RangeActive());
    EXPECT_EQ(walker_->GetRecordCount(), 6);
    walker_->SelectIndexByName("ByTitleDesc");
    EXPECT_TRUE(walker_->RangeActive());
    EXPECT_EQ(walker_->GetRecordCount(), 1);
    // In physical order ranges and searches change nothing.
    walker_->SelectIndex(kNoIndex);
    walker_->SetRange(true, key_c.data(), 1, key_c.data(), 1);
    EXPECT_FALSE(walker_->RangeActive());
    EXPECT_EQ(walker_->GetRecordCount(), 6);
    EXPECT_FALSE(walker_->Find(true, key_c.data(), 1, true, 0, nullptr));
}

// Find on the case-blind index: three characters match the first record
// whose upper-cased title starts with them; a miss lands on the next key,
// beyond the last key on the last record. Counts beyond the index are
// clamped.
TEST_F(IndexNavigationTest, FindsPartialKeysOnACaseBlindIndex) {
    index_ = "ByTitleCase";
    editor_->SelectIndexByName(index_);
    for (const char* title : {"banana", "Apricot", "apple", "avocado", "APRICOT"}) Insert(title);
    walker_ = Open();
    walker_->SelectIndexByName(index_);
    ASSERT_TRUE(walker_->GoToFirst());
    std::vector<uint8_t> record(walker_->CurrentRecord(), walker_->CurrentRecord() + walker_->RecordSize());
    auto find = [&](const std::string& title, int32_t fields, uint8_t partial, bool nearest = false) {
        std::fill(record.begin() + kTitleOffset, record.begin() + kTitleOffset + 11, 0);
        std::memcpy(record.data() + kTitleOffset, title.data(), title.size());
        std::vector<uint8_t> out(walker_->RecordSize(), 0xAA);
        const bool found = walker_->Find(false, record.data(), fields, nearest, partial, out.data());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), walker_->CurrentRecord()));
        return found;
    };
    EXPECT_TRUE(find("apr", 0, 3));
    EXPECT_EQ(WalkerTitle(), "Apricot");
    EXPECT_TRUE(find("AVOxyz", 0, 3));
    EXPECT_EQ(WalkerTitle(), "avocado");
    EXPECT_FALSE(find("apz", 0, 3));
    EXPECT_EQ(WalkerTitle(), "avocado");
    EXPECT_FALSE(find("zzz", 0, 3));
    EXPECT_EQ(WalkerTitle(), "banana");
    EXPECT_FALSE(walker_->Eof());
    // A whole field of a non-unique index: its first record.
    EXPECT_TRUE(find("APRICOT", 0, 0));
    EXPECT_EQ(WalkerTitle(), "Apricot");
    EXPECT_EQ(walker_->SequenceNo(), 2);
    EXPECT_TRUE(find("apple", 7, 200));
    EXPECT_EQ(WalkerTitle(), "apple");
    EXPECT_TRUE(find("a", 0, 200, true) == false);
    // Within a range only its records are found.
    const std::vector<uint8_t> start = TitleKey("B");
    walker_->SetRange(true, start.data(), 1, nullptr, 0);
    EXPECT_FALSE(find("apr", 0, 3));
    EXPECT_EQ(WalkerTitle(), "banana");
    EXPECT_TRUE(find("ban", 0, 3));
}

// A whole key of a unique index: exact and nearest; an exact miss keeps the
// position, except that standing beyond the end (EOF) it lands on the last
// record of the view.
class UniqueFindTest : public IndexNavigationTest {
protected:
    void SetUp() override {
        index_ = "";
        IndexNavigationTest::SetUp();
    }
};

TEST_F(UniqueFindTest, FindsWholeKeysAndLandsInTheView) {
    for (int16_t pages : {30, 10, 40, 20}) Insert("x", pages);
    walker_ = Open();
    walker_->SelectIndexByName("");
    ASSERT_TRUE(walker_->GoToFirst());
    auto key_of = [&](int16_t pages) {
        std::vector<uint8_t> key(walker_->GetKeyLength(), 0);
        key[0] = 1;
        EncodeSmallIntKey(pages, key.data() + 1);
        return key;
    };
    auto pages_now = [&] { return LoadLE<int16_t>(walker_->CurrentRecord() + 22); };
    EXPECT_TRUE(walker_->Find(true, key_of(20).data(), 0, false, 0, nullptr));
    EXPECT_EQ(pages_now(), 20);
    EXPECT_FALSE(walker_->Find(true, key_of(25).data(), 0, false, 0, nullptr));
    EXPECT_EQ(pages_now(), 20);
    EXPECT_FALSE(walker_->Find(true, key_of(25).data(), 0, true, 0, nullptr));
    EXPECT_EQ(pages_now(), 30);
    EXPECT_FALSE(walker_->Find(true, key_of(99).data(), 0, true, 0, nullptr));
    EXPECT_EQ(pages_now(), 40);
    EXPECT_FALSE(walker_->Eof());
    // Field counts beyond the index mean the whole key.
    EXPECT_TRUE(walker_->Find(true, key_of(10).data(), 9, false, 0, nullptr));
    EXPECT_EQ(pages_now(), 10);
    // In the range 10..30, the end is the key after it: an exact miss
    // brings the cursor back onto the range's last record.
    walker_->SetRange(true, key_of(10).data(), 0, key_of(30).data(), 0);
    ASSERT_EQ(walker_->GetRecordCount(), 3);
    walker_->SetToEnd();
    ASSERT_TRUE(walker_->Eof());
    EXPECT_EQ(pages_now(), 40);
    EXPECT_FALSE(walker_->Find(true, key_of(25).data(), 0, false, 0, nullptr));
    EXPECT_EQ(pages_now(), 30);
    EXPECT_TRUE(walker_->IsKeyInRange(walker_->CurrentKey()));
    // Keys outside the range are not found there.
    EXPECT_FALSE(walker_->Find(true, key_of(40).data(), 0, false, 0, nullptr));
    EXPECT_EQ(pages_now(), 30);
}

// Another process adds records in front of the range and inside it while a
// walker steps through the range: the walker's next steps count from the
// new tree, with the range's bounds computed again.
TEST_F(IndexNavigationTest, RangeFollowsAChangeByAnotherProcess) {
    table_->LockForWrite();
    for (int i = 0; i < 400; ++i) Insert("m" + std::to_string(i % 10));
    table_->FlushBuffers(false, true, true, false, false);
    table_->UnlockForWrite();
    session_->SetStrictChangeDetection(true);
    walker_ = Open();
    walker_->SelectIndexByName("ByTitle");
    const std::vector<uint8_t> start = TitleKey("m3");
    const std::vector<uint8_t> end = TitleKey("m6");
    walker_->SetRange(true, start.data(), 1, end.data(), 1);
    ASSERT_EQ(walker_->GetRecordCount(), 160);
    // The 10th record titled "m4".
    ASSERT_TRUE(walker_->GoToSequenceNo(50));
    ASSERT_EQ(walker_->PhysicalRecordNo(), live_[169].record_no);
    // 300 in front of the range, 20 at its end ("m6"), 20 behind.
    ASSERT_EQ(AppendInAnotherProcess(340,
                                     [](int i) {
                                         return i < 300 ? "a" + std::to_string(i % 7) : i < 320 ? "m6" : "m7";
                                     }),
              0);
    EXPECT_EQ(walker_->Skip(1), 1);
    EXPECT_EQ(walker_->PhysicalRecordNo(), live_[170].record_no);
    EXPECT_EQ(walker_->SequenceNo(), 51);
    EXPECT_EQ(walker_->GetRecordCount(), 180);
    EXPECT_EQ(walker_->RangeStartOrdinal(), 300 + 121);
    ASSERT_TRUE(walker_->GoToLast());
    EXPECT_EQ(WalkerTitle(), "m6");
    EXPECT_EQ(walker_->SequenceNo(), 180);
    EXPECT_EQ(walker_->Skip(1), 0);
    EXPECT_EQ(WalkerTitle(), "m7");
    EXPECT_TRUE(walker_->Eof());
}

// The data file's read-ahead asks how many records from the current one
// the walk meets with consecutive numbers: the run of record numbers along
// the current leaf, in either direction, never more than asked.
TEST_F(IndexNavigationTest, RunLengthFollowsTheLeaf) {
    // Records 1..6 titled "a" follow one another in the index, then "b"s.
    for (int i = 0; i < 6; ++i) Insert("a");
    for (const char* title : {"c", "b", "b"}) Insert(title);
    walker_ = Open();
    walker_->SelectIndexByName("ByTitle");
    ASSERT_TRUE(walker_->GoToFirst());
    EXPECT_EQ(walker_->VisibleRunLength(64, true), 6);
    EXPECT_EQ(walker_->VisibleRunLength(4, true), 4);
    EXPECT_EQ(walker_->VisibleRunLength(64, false), 1);
    ASSERT_EQ(walker_->Skip(2), 2);
    EXPECT_EQ(walker_->VisibleRunLength(64, true), 4);
    EXPECT_EQ(walker_->VisibleRunLength(64, false), 3);
    // "b" records 8 and 9, then "c" record 7.
    ASSERT_EQ(walker_->Skip(4), 4);
    EXPECT_EQ(walker_->VisibleRunLength(64, true), 2);
    ASSERT_EQ(walker_->Skip(2), 2);
    EXPECT_EQ(walker_->VisibleRunLength(64, true), 1);
    // Reached by number: no leaf entry to follow.
    ASSERT_TRUE(walker_->GoToRecord(live_[0].record_no));
    EXPECT_EQ(walker_->VisibleRunLength(64, true), 1);
}

// A walk whose index order is not the file's order: a step that misses the
// record cache reads with its record those of the entries that follow on
// the leaf (up to the read-ahead count), so that the steps after it are
// cache hits, each record the right one, in either direction.
class ScatteredReadAheadTest : public IndexNavigationTest {
protected:
    void FillScattered(int count) {
        table_->LockForWrite();
        for (int i = 0; i < count; ++i) {
            std::string title;
            for (int k = 0; k < 6; ++k) title += static_cast<char>('a' + rng_() % 26);
            Insert(title);
        }
        table_->FlushBuffers(true, true, true, false, false);
        table_->UnlockForWrite();
    }
    bool Cached(int32_t record_no) const { return table_->DataFile().RecordCache().Find(0, record_no) != nullptr; }
    // Checks the walker is on live_[i] (record, identifier and title).
    void ExpectOn(size_t i) const {
        ASSERT_EQ(walker_->PhysicalRecordNo(), live_[i].record_no) << "entry " << i;
        EXPECT_EQ(LoadLE<int32_t>(walker_->CurrentRecord() + record_image::kRecordId), live_[i].id);
        EXPECT_EQ(WalkerTitle(), live_[i].title);
    }
};

TEST_F(ScatteredReadAheadTest, AMissReadsTheRecordsTheNextStepsVisit) {
    constexpr int kRecords = 1000;
    FillScattered(kRecords);
    walker_ = Open();
    walker_->SelectIndexByName("ByTitle");
    TDataFile& file = table_->DataFile();
    // Nothing of the walk is cached: every record comes through a miss of
    // its own step or through the read-ahead of an earlier one.
    for (int direction : {1, -1}) {
        SCOPED_TRACE(direction > 0 ? "forward" : "backward");
        ASSERT_TRUE(direction > 0 ? walker_->GoToFirst() : walker_->GoToLast());
        file.DropCache();
        int misses = 0;
        for (int step = 1; step < kRecords; ++step) {
            const size_t next = direction > 0 ? static_cast<size_t>(step) : static_cast<size_t>(kRecords - 1 - step);
            if (!Cached(live_[next].record_no)) ++misses;
            ASSERT_EQ(walker_->Skip(direction), direction);
            ExpectOn(next);
            EXPECT_FALSE(table_->ReadLockB());
            // Never more than the shared cache may hold.
            ASSERT_LE(file.RecordCache().CachedCount(), file.RecordCache().Capacity(0));
        }
        EXPECT_EQ(walker_->Skip(direction), 0);
        // Read one by one the walk would miss on almost every step; read
        // ahead, once per leaf (or per read-ahead count of entries).
        EXPECT_LT(misses * 20, kRecords) << misses << " misses";
        EXPECT_GT(misses, 0);
    }
    // A lookup by key is no walk: it reads its record alone.
    file.DropCache();
    ASSERT_TRUE(walker_->SetToBookmark(live_[500].key));
    EXPECT_EQ(file.RecordCache().CachedCount(), 1);
}

// Another process changes the table while a walk is served from what its
// last miss read ahead: the next miss notices (the view rebuilt, the counts
// and order those of the new index), the walk goes on from its record, and
// the change-check lock never outlives a step. With the records dropped the
// very next step misses on its record while its leaf is still cached: the
// step that notices the change still lands on the entry after the record.
class ScatteredChangeTest : public ScatteredReadAheadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ScatteredChangeTest, AChangeDuringTheWalkIsNoticedAtTheNextMiss) {
    constexpr int kRecords = 600;
    constexpr int kAdded = 40;
    FillScattered(kRecords);
    session_->SetStrictChangeDetection(false);
    walker_ = Open();
    walker_->SelectIndexByName("ByTitle");
    table_->DataFile().DropCache();
    ASSERT_TRUE(walker_->GoToFirst());
    ASSERT_EQ(walker_->Skip(1), 1);
    ExpectOn(1);
    EXPECT_TRUE(Cached(live_[2].record_no)) << "the step read ahead";
    EXPECT_FALSE(table_->ReadLockB());
    // Keys in front of every record ("a") and behind them all ("zzzzzzz"):
    // the walk's titles are six letters.
    ASSERT_EQ(AppendInAnotherProcess(kAdded, [](int i) { return i % 2 == 0 ? "a" : "zzzzzzz"; }), 0);
    if (GetParam()) table_->DataFile().DropCache();
    // The walk goes on over the old records in their order, then over the
    // keys added behind them.
    for (size_t i = 2; i < live_.size(); ++i) {
        ASSERT_EQ(walker_->Skip(1), 1);
        ExpectOn(i);
        EXPECT_FALSE(table_->ReadLockB());
    }
    std::vector<std::string> behind;
    while (walker_->Skip(1) == 1) behind.push_back(WalkerTitle());
    EXPECT_EQ(behind.size(), static_cast<size_t>(kAdded / 2));
    EXPECT_TRUE(std::all_of(behind.begin(), behind.end(), [](const std::string& t) { return t == "zzzzzzz"; }));
    EXPECT_EQ(walker_->GetRecordCount(), kRecords + kAdded);
    EXPECT_EQ(walker_->SequenceNo(), kRecords + kAdded);
}

INSTANTIATE_TEST_SUITE_P(Misses, ScatteredChangeTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? std::string("OnTheNextStep") : std::string("AfterTheReadAhead");
});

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
