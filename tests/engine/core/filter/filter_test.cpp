// Cursor filters beyond the sets the oracle compares: the filter list and
// its errors, the optimiser's levels, evaluate-last and callback filters,
// the view kept current record by record, navigation through the view, and
// the faults an index can cause (a removed index, a damaged entry).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/library/expressions/exptree.h"
#include "filter_fixture.h"

namespace kelpar::testing {
namespace {

// Each test starts from a fresh table "books" of 200 appended rows and a cursor on it with no
// index selected. TearDown releases the cursor, then the table, before the base fixture's own
// teardown.
class FilterTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        directory_ = OpenDirectory();
        table_ = std::make_unique<FilterTable>(*directory_, "books", 0, true);
        std::mt19937 rng(7);
        // Rows are appended as i runs from 1 to 200, and the expected sets below treat W as the
        // record number, so they rely on the i-th append becoming record i. For example, i = 23
        // gives N = 3, S = 2, Name "abc" and W = 23.
        for (int i = 1; i <= 200; ++i) {
            FilterRow row;
            if (i % 10 != 0) row.n = i % 20;  // every tenth N is NULL
            row.s = static_cast<int16_t>(i % 7);
            // The five spellings differ only in case or length, so an index in byte order and an
            // index that ignores case order and match them differently.
            const char* names[] = {"ab", "AB", "Ab", "abc", "b"};
            row.name = names[i % 5];
            row.w = static_cast<uint16_t>(i);
            table_->Append(row);
        }
        cursor_ = table_->Open();
        // With no index selected the cursor walks in record-number order, which the Walk-based
        // tests compare against ascending lists.
        cursor_->SelectIndex(kNoIndex);
    }
    void TearDown() override {
        cursor_.reset();
        table_.reset();
        CoreFixture::TearDown();
    }

    // Adds a text filter with no tree, context or callback and returns its handle. The filter
    // stays inactive until ActivateFilter, and evaluate_last and count_check are passed through as
    // the last two arguments.
    TFilter* Add(const std::string& text, bool evaluate_last = false, bool count_check = false) {
        return cursor_->AddFilter(nullptr, text, nullptr, false, nullptr, evaluate_last, count_check);
    }
    // Lists the record numbers in the cursor's view, checking every physical record; the tests
    // compare the result against ascending lists such as those from Expected.
    std::vector<int32_t> Visible() { return ViewSet(*cursor_, table_->PhysicalCount()); }
    // The records whose row passes, by the test's own reckoning.
    template <typename Pred>
    std::vector<int32_t> Expected(Pred pred) {
        std::vector<int32_t> set;
        for (int32_t n = 1; n <= table_->PhysicalCount(); ++n) {
            // A record whose image is empty is skipped, so deleted records are never expected even
            // when the predicate would pass them.
            if (!table_->ImageOf(n).empty() && pred(n)) set.push_back(n);
        }
        return set;
    }
    // Collects the record numbers visited from the first or last visible record until Skip moves
    // no further. A backward walk is reversed, so both directions compare against one
    // forward-order list; an empty view gives an empty list.
    std::vector<int32_t> Walk(bool forward) {
        std::vector<int32_t> seen;
        if (forward ? !cursor_->GoToFirst() : !cursor_->GoToLast()) return seen;
        do {
            seen.push_back(cursor_->PhysicalRecordNo());
        } while (cursor_->Skip(forward ? 1 : -1) != 0);
        if (!forward) std::reverse(seen.begin(), seen.end());
        return seen;
    }

    TDataDirectory* directory_ = nullptr;
    std::unique_ptr<FilterTable> table_;
    std::unique_ptr<TDataCursor> cursor_;
};

TEST_F(FilterTest, SixtyFourFiltersAndTheSixtyFifthIsRefused) {
    // The 64 filters are W > 0 up to W > 63, none of them active yet.
    for (int i = 0; i < 64; ++i) Add("W > " + std::to_string(i));
    // The refused add leaves the count at 64 and the earlier filters in place.
    const EKELPAREngineError e = ErrorOf([&] { Add("W > 100"); });
    EXPECT_EQ(e.ErrorCode, KELPAR_INTERNALLIMIT);
    EXPECT_TRUE(std::string(e.what()).ends_with("Too many filters defined for the table 'books'"));
    EXPECT_EQ(cursor_->FilterCount(), 64u);
    // Taken together, the 64 filters reduce to the strictest one, W > 63, which leaves records 64
    // to 200: 200 - 63 = 137.
    cursor_->ActivateAllFilters();
    EXPECT_EQ(cursor_->GetRecordCount(), 200 - 63);
}

// A blank text counts as empty, while an empty text with no tree and no callback counts as
// invalid; both give KELPAR_INVALIDFILTER with a message naming the table.
TEST_F(FilterTest, BadFiltersGiveTheFilterErrorsWithTheirMessages) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"  ", "Filter error for the table 'books' - filter expression is empty"},
        {"W + 1", "Filter error for the table 'books' - filter expression must be a boolean expression"},
    };
    for (const Case& c : cases) {
        const EKELPAREngineError e = ErrorOf([&] { Add(c.text); });
        EXPECT_EQ(e.ErrorCode, KELPAR_INVALIDFILTER) << c.text;
        EXPECT_TRUE(std::string(e.what()).ends_with(c.message)) << e.what();
    }
    // An unknown field and a cut-off expression fail with the same code; their messages are not
    // checked.
    EXPECT_EQ(CodeOf([&] { Add("Nope = 1"); }), KELPAR_INVALIDFILTER);
    EXPECT_EQ(CodeOf([&] { Add("W = "); }), KELPAR_INVALIDFILTER);
    // Neither text, tree nor callback.
    const EKELPAREngineError none = ErrorOf([&] {
        cursor_->AddFilter(nullptr, "", nullptr, false, nullptr, false, false);
    });
    EXPECT_EQ(none.ErrorCode, KELPAR_INVALIDFILTER);
    EXPECT_TRUE(std::string(none.what()).ends_with("Filter error for the table 'books' - filter expression is invalid"));
    // None of the refused adds left a filter behind.
    EXPECT_EQ(cursor_->FilterCount(), 0u);

    // A filter of another cursor is no filter of this one.
    auto other = table_->Open();
    // The handle belongs to a second cursor on the same table, so each call below passes a live
    // filter that this cursor must still refuse.
    TFilter* foreign = other->AddFilter(nullptr, "W > 1", nullptr, false, nullptr, false, false);
    for (auto action : {&TDataCursor::DropFilter, &TDataCursor::ActivateFilter, &TDataCursor::DeactivateFilter}) {
        // Each member is called through the pointer-to-member on this cursor, not on the cursor
        // that owns the filter.
        const EKELPAREngineError e = ErrorOf([&] { (cursor_.get()->*action)(foreign); });
        EXPECT_EQ(e.ErrorCode, KELPAR_NOSUCHFILTER);
        EXPECT_TRUE(std::string(e.what()).ends_with("Invalid filter handle specified for the table 'books'"));
    }
}

TEST_F(FilterTest, OptimiserLevels) {
    struct Case {
        const char* text;
        bool count_check;
        uint8_t level;
    };
    // An OR is served only when both sides are (N = 3 OR N = 4 is full, N = 3 OR W = 3 is none).
    // An AND with one served side is partial whichever side comes first. The count check turns S
    // >= 0 AND N = 3 from full to partial, since S >= 0 matches every row.
    const Case cases[] = {
        {"N = 3", false, kOptimizeFull},
        {"3 = N", false, kOptimizeFull},
        {"W = 3", false, kOptimizeNone},             // no index
        {"N = 3 AND W = 3", false, kOptimizePartial},
        {"W = 3 AND N = 3", false, kOptimizePartial},
        {"N = 3 OR W = 3", false, kOptimizeNone},
        {"N = 3 OR N = 4", false, kOptimizeFull},
        {"N IS NULL", false, kOptimizeFull},
        {"Name = 'ab'", false, kOptimizeFull},       // the byte-order index
        {"UPPER(Name) = 'AB'", false, kOptimizeFull},  // the case-blind index
        // Served for an upper-case constant only: the case-blind index would
        // answer 'ab' as 'AB', where UPPER(Name) never equals 'ab'.
        {"UPPER(Name) = 'ab'", false, kOptimizeNone},
        {"Name LIKE 'a%'", false, kOptimizeFull},
        {"Name LIKE '%a'", false, kOptimizeNone},
        // At the root a served comparison is served however many match;
        // inside AND, one matching over 90 % is scanned with the count check.
        {"S >= 0", true, kOptimizeFull},
        {"S >= 0 AND N = 3", true, kOptimizePartial},
        {"S >= 0 AND N = 3", false, kOptimizeFull},
    };
    for (const Case& c : cases) {
        TFilter* f = Add(c.text, false, c.count_check);
        EXPECT_EQ(f->OptimizeLevel, c.level) << c.text;
        // Activating before dropping runs whatever index walk the level chose, so each drop
        // removes an active filter and the next case starts with none.
        cursor_->ActivateFilter(f);
        cursor_->DropFilter(f);
    }
    EXPECT_EQ(cursor_->IsPhysicalOrder(), true);  // the index walks put it back
}

TEST_F(FilterTest, ARemovedIndexIsNeverWalked) {
    TFilter* f = Add("N = 3");
    // The filter is confirmed as index-served before the index goes, so the activation below would
    // use an index.
    ASSERT_EQ(f->OptimizeLevel, kOptimizeFull);
    // ByN (slot 1) goes; BySDesc moves into its slot. A filter holding the
    // slot number would walk the S keys for N.
    table_->Table().DeleteIndexDesc(1, true);
    cursor_->ActivateFilter(f);
    // N = 3 holds for records 3, 23, ..., 183, ten in all.
    EXPECT_EQ(Visible(), Expected([](int32_t n) { return n % 10 != 0 && n % 20 == 3; }));
}

TEST_F(FilterTest, EvaluateLastFiltersRunLastAndOnlyOnWhatTheOthersLeave) {
    // The callback counts its calls and passes only even record numbers; the Counted object
    // reaches it as its data pointer.
    struct Counted {
        int calls = 0;
        static bool Pass(void* data, TDataCursor&, const uint8_t*, int32_t record_no) {
            ++static_cast<Counted*>(data)->calls;
            return record_no % 2 == 0;
        }
    } counted;
    // This filter is added first, as evaluate-last, yet the text filter added after it takes
    // position 0, as the next checks show.
    TFilter* last = cursor_->AddFilter(&counted, "", nullptr, false, &Counted::Pass, true, false);
    TFilter* first = Add("W <= 50");
    EXPECT_EQ(cursor_->FilterAt(0), first);
    EXPECT_EQ(cursor_->FilterAt(1), last);
    cursor_->ActivateFilter(first);
    cursor_->ActivateFilter(last);
    // With both filters the view is W <= 50 and even: records 2, 4, ..., 50, 25 in all.
    EXPECT_EQ(Visible(), Expected([](int32_t n) { return n <= 50 && n % 2 == 0; }));
    // The callback saw only the records the first filter let through.
    counted.calls = 0;
    cursor_->RebuildView();
    // Fifty calls means the callback ran only on records 1 to 50, which the first filter passed,
    // not on all 200.
    EXPECT_EQ(counted.calls, 50);

    // Deactivating the first brings its records back, and the
    // evaluate-last filter now answers for them too.
    cursor_->DeactivateFilter(first);
    // With the first filter inactive the callback alone decides, leaving the 100 even records.
    EXPECT_EQ(Visible(), Expected([](int32_t n) { return n % 2 == 0; }));
    EXPECT_EQ(cursor_->GetRecordCount(), 100);
    // The first filter is activated again before the drop, so the drop removes an active filter
    // and the view is rebuilt without it.
    cursor_->ActivateFilter(first);
    cursor_->DropFilter(first);
    EXPECT_EQ(Visible(), Expected([](int32_t n) { return n % 2 == 0; }));
    cursor_->DropFilter(last);
    // With no filter left the view is no longer filtered and all 200 records count.
    EXPECT_FALSE(cursor_->FilteredView());
    EXPECT_EQ(cursor_->GetRecordCount(), 200);
}

TEST_F(FilterTest, NavigationInPhysicalOrderShowsOnlyTheView) {
    // The view is records 3, 23, ..., 183 (N = 3) and 191 to 200 (W > 190), 20 in all.
    TFilter* f = Add("N = 3 OR W > 190");
    cursor_->ActivateFilter(f);
    const auto expected = Expected([](int32_t n) { return (n % 10 != 0 && n % 20 == 3) || n > 190; });
    EXPECT_EQ(Walk(true), expected);
    EXPECT_EQ(Walk(false), expected);
    // The third visible record is 43.
    EXPECT_TRUE(cursor_->GoToSequenceNo(3));
    EXPECT_EQ(cursor_->PhysicalRecordNo(), expected[2]);
    EXPECT_TRUE(cursor_->GoToLast());
    // The last visible record is 200, the twentieth.
    EXPECT_EQ(cursor_->SequenceNo(), static_cast<int32_t>(expected.size()));
    // A hidden record: the next visible one.
    EXPECT_FALSE(cursor_->GoToPhysicalRecord(4));
    EXPECT_EQ(cursor_->PhysicalRecordNo(), 23);
    EXPECT_EQ(cursor_->SequenceNo(), 2);
}

TEST_F(FilterTest, NavigationInIndexOrderShowsOnlyTheView) {
    // passes mirrors the filter below, since W equals the record number: the 66 multiples of 3
    // from 3 to 198, plus 7 more from 191 to 200, 73 records in all.
    auto passes = [&](int32_t n) { return n % 3 == 0 || n > 190; };
    for (const char* index : {"ByN", "BySDesc", "ByName", "ByLFieldDesc"}) {
        SCOPED_TRACE(index);
        cursor_->SelectIndexByName(index);
        // The unfiltered walk of each index gives the order the filtered walk must keep, and it
        // must hold all 200 records.
        std::vector<int32_t> order = Walk(true);
        ASSERT_EQ(order.size(), 200u);
        std::vector<int32_t> expected;
        // Keeps the index order and drops the records that fail.
        std::copy_if(order.begin(), order.end(), std::back_inserter(expected), passes);
        std::string multiples;
        // Builds "3, 6, ..., 198", leaving out the separator before the first number.
        for (int w = 3; w <= 200; w += 3) multiples += (multiples.empty() ? "" : ", ") + std::to_string(w);
        TFilter* f = Add("W IN (" + multiples + ") OR W > 190");
        cursor_->ActivateFilter(f);
        EXPECT_EQ(cursor_->GetRecordCount(), static_cast<int32_t>(expected.size()));
        EXPECT_EQ(Walk(true), expected);
        EXPECT_EQ(Walk(false), expected);
        // Begin and end stand on the first and last visible record.
        cursor_->SetToBegin();
        EXPECT_TRUE(cursor_->Bof());
        EXPECT_EQ(cursor_->PhysicalRecordNo(), expected.front());
        EXPECT_EQ(cursor_->Skip(1), 1);
        EXPECT_EQ(cursor_->PhysicalRecordNo(), expected[1]);
        cursor_->SetToEnd();
        EXPECT_TRUE(cursor_->Eof());
        EXPECT_EQ(cursor_->PhysicalRecordNo(), expected.back());
        // The n-th key of the index when that one is visible, else the next
        // visible one, else the last with EOF.
        for (int32_t seq : {1, 2, 50, 199, 200}) {
            cursor_->GoToSequenceNo(seq);
            // Sequence numbers count entries of the whole index. The seq-th entry of the
            // unfiltered order is the starting point, and the first passing record from there is
            // where the cursor must stand.
            const auto first = order.begin() + (seq - 1);
            const auto next = std::find_if(first, order.end(), passes);
            // Only when no record from that entry onward passes does the cursor end at EOF on the
            // last visible record.
            if (next == order.end()) {
                EXPECT_TRUE(cursor_->Eof());
                EXPECT_EQ(cursor_->PhysicalRecordNo(), expected.back());
            } else {
                EXPECT_EQ(cursor_->PhysicalRecordNo(), *next) << seq;
            }
        }
        // Dropping the filter brings back the full 200-record order of the same index.
        cursor_->DropFilter(f);
        EXPECT_EQ(Walk(true), order);
    }
}

TEST_F(FilterTest, ARangeAndAFilterTogether) {
    cursor_->SelectIndexByName("ByN");
    // Builds a record image with only N set, which SetRange takes as the source of its bounds.
    auto image_of = [&](int32_t n_value) {
        FilterRow row;
        row.n = n_value;
        return table_->Image(row, 0);
    };
    const std::vector<uint8_t> low = image_of(5);
    const std::vector<uint8_t> high = image_of(12);
    // The range keeps the ByN entries from the N = 5 image to the N = 12 image, and the walk after
    // it lists them in index order.
    cursor_->SetRange(false, low.data(), 1, high.data(), 1);
    const std::vector<int32_t> in_range = Walk(true);
    ASSERT_FALSE(in_range.empty());
    std::vector<int32_t> expected;
    // expected keeps the range's index order and applies W > 100 as record number > 100.
    std::copy_if(in_range.begin(), in_range.end(), std::back_inserter(expected), [](int32_t n) { return n > 100; });
    TFilter* f = Add("W > 100");
    cursor_->ActivateFilter(f);
    EXPECT_EQ(Walk(true), expected);
    EXPECT_EQ(Walk(false), expected);
    EXPECT_EQ(cursor_->GetRecordCount(), static_cast<int32_t>(expected.size()));
    // Visible lists records by record number, so the expected list is sorted before the
    // comparison.
    EXPECT_EQ(Visible(), [&] {
        auto sorted = expected;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }());
    cursor_->ResetRange();
    // Without the range only W > 100 is left: records 101 to 200.
    EXPECT_EQ(cursor_->GetRecordCount(), 100);
    cursor_->DropFilter(f);
    EXPECT_EQ(cursor_->GetRecordCount(), 200);
}

TEST_F(FilterTest, IncrementalViewEditsEqualARebuiltView) {
    // One filter works on the indexed field N and the other has an OR on the unindexed W, so both
    // kinds must keep up with each edit.
    TFilter* served = Add("N BETWEEN 2 AND 6");
    TFilter* scanned = Add("Name = 'ab' OR W > 150");
    cursor_->ActivateFilter(served);
    cursor_->ActivateFilter(scanned);
    std::mt19937 rng(11);
    // Each of 300 random steps appends, modifies or deletes one record and tells the cursor about
    // it. The cursor's view and count are then compared with those of a new cursor whose filters
    // are built from scratch.
    for (int step = 0; step < 300; ++step) {
        const int kind = static_cast<int>(rng() % 3);
        FilterRow row;
        // About one row in eight leaves N NULL.
        if (rng() % 8 != 0) row.n = static_cast<int32_t>(rng() % 10);
        const char* names[] = {"ab", "AB", "b"};
        row.name = names[rng() % 3];
        row.w = static_cast<uint16_t>(rng() % 300);
        // Drawn on every step, but an append replaces it with the new record's number; the range
        // of the draw grows as appends add records.
        int32_t n = 1 + static_cast<int32_t>(rng() % static_cast<unsigned>(table_->PhysicalCount()));
        if (kind == 0) {
            n = table_->Append(row);
            // An append is reported as a change to record n, carrying its new image.
            cursor_->ViewRecordChanged(n, table_->ImageOf(n).data());
        } else if (table_->ImageOf(n).empty()) {
            continue;
        } else if (kind == 1) {
            // Modify returns the new image, which the cursor checks to decide whether record n
            // still passes.
            const std::vector<uint8_t> image = table_->Modify(n, row);
            cursor_->ViewRecordChanged(n, image.data());
        } else {
            table_->Delete(n);
            cursor_->ViewRecordDeleted(n);
        }
        const std::vector<int32_t> incremental = Visible();
        const int32_t count = cursor_->GetRecordCount();
        auto fresh = table_->Open();
        fresh->SelectIndex(kNoIndex);
        fresh->ActivateFilter(fresh->AddFilter(nullptr, "N BETWEEN 2 AND 6", nullptr, false, nullptr, false, false));
        fresh->ActivateFilter(
            fresh->AddFilter(nullptr, "Name = 'ab' OR W > 150", nullptr, false, nullptr, false, false));
        // The first step at which the view kept up to date differs from the rebuilt view stops the
        // test there.
        ASSERT_EQ(incremental, ViewSet(*fresh, table_->PhysicalCount())) << "step " << step;
        ASSERT_EQ(count, fresh->GetRecordCount()) << "step " << step;
    }
}

TEST_F(FilterTest, AnIndexEntryOutsideTheTableIsADamagedIndex) {
    // A key of the N index that names a record beyond the file.
    TDataCursor& editor = table_->Editor();
    editor.SelectIndexByName("ByN");
    std::vector<uint8_t> image = table_->ImageOf(3);
    TKeyBuffer key{};
    // The key is built from record 3's image, so it carries N = 3 and the N = 3 walk below reaches
    // it.
    editor.BuildKey(image.data(), key.data(), image.data());
    key[editor.GetKeyLength() - 1] ^= 0x55;  // another record identifier
    // The entry points at record 100000, beyond the 200 records in the file.
    editor.InsertKeyInTree(key.data(), 100000);
    TFilter* f = Add("N = 3");
    // The damage surfaces when activation walks the index; adding the filter raised nothing.
    EXPECT_EQ(CodeOf([&] { cursor_->ActivateFilter(f); }), KELPAR_INDEXCORRUPT);
}

TEST_F(FilterTest, KeysPastTheEndsOfTheirTypeMakeEmptyRanges) {
    // The key is five bytes: byte 0, the not-null byte, then four value bytes.
    cursor_->SelectIndexByName("ByN");
    TKeyBuffer key{};
    key[0] = 1;
    // All four value bytes at 0xFF make the largest value of the type.
    std::fill(key.begin() + 1, key.begin() + 5, 0xFF);
    const TKeyBuffer max = key;
    // No successor below the not-null byte: the key stays as it was.
    EXPECT_FALSE(cursor_->IncrementKey(key.data(), 5));
    EXPECT_EQ(key, max);
    std::fill(key.begin() + 1, key.begin() + 5, 0x00);
    const TKeyBuffer min = key;
    // The smallest value has no predecessor, so DecrementKey fails and leaves the key as it was.
    EXPECT_FALSE(cursor_->DecrementKey(key.data(), 5));
    EXPECT_EQ(key, min);
    // Incrementing the smallest value raises the last byte to 1 and leaves the not-null byte
    // untouched.
    EXPECT_TRUE(cursor_->IncrementKey(key.data(), 5));
    EXPECT_EQ(key[4], 1);
    EXPECT_EQ(key[0], 1);
}

TEST_F(FilterTest, ReplacingAnActiveFiltersExpression) {
    // W <= 10 passes records 1 to 10.
    TFilter* f = Add("W <= 10");
    cursor_->ActivateFilter(f);
    EXPECT_EQ(cursor_->GetRecordCount(), 10);
    // The change is made on a copy of the filter's tree: turning <= into > gives W > 10, which
    // passes records 11 to 200.
    TExpToken* tree = CloneExpression(f->Tree);
    ASSERT_EQ(tree->Operator, TExpOperator::LessEqual);
    tree->Operator = TExpOperator::Greater;
    cursor_->SetFilterExpression(tree, f);
    // Setting the expression of an active filter rebuilds the view at once.
    EXPECT_EQ(cursor_->GetRecordCount(), 190);
    cursor_->DeactivateFilter(f);
    // Once the filter is deactivated, the same call is refused as if the handle were unknown.
    EXPECT_EQ(CodeOf([&] { cursor_->SetFilterExpression(CloneExpression(f->Tree), f); }), KELPAR_NOSUCHFILTER);
}

// On an empty table, with the count check on, an indexed filter (N) and a scanned one (W) must
// each give an empty view, a cursor at both begin and end, and a filter bitmap with no bits set.
TEST_F(CoreFixture, AFilterOnAnEmptyTableShowsNothing) {
    TDataDirectory* directory = OpenDirectory();
    FilterTable table(*directory, "empty", 0, true);
    auto cursor = table.Open();
    for (const char* text : {"N = 1", "W = 1"}) {
        TFilter* f = cursor->AddFilter(nullptr, text, nullptr, false, nullptr, false, true);
        cursor->ActivateFilter(f);
        EXPECT_EQ(cursor->GetRecordCount(), 0);
        EXPECT_FALSE(cursor->GoToFirst());
        EXPECT_TRUE(cursor->Bof() && cursor->Eof());
        EXPECT_EQ(f->Bitmap->BitCount(), 0);
        cursor->DropFilter(f);
    }
}

TEST_F(CoreFixture, AFilterReadsAMemoWhole) {
    MakeTable("notes", true);
    TDataDirectory* directory = OpenDirectory();
    TDataCursor cursor(*directory);
    cursor.SetTableName("notes");
    cursor.OpenCursor();
    // The match sits after 3000 bytes, so LIKE '%needle' finds record 2 only if the filter reads
    // the whole memo.
    const std::string long_note = std::string(3000, 'x') + "needle";
    // Records 1, 2 and 3 get the short note, the long note and no note; the third record is left
    // cleared, and the filter reads it as NULL.
    for (const std::string& note : {std::string("short"), long_note, std::string()}) {
        std::vector<uint8_t> image(cursor.RecordSize(), 0);
        cursor.ClearRecordBuffer(image.data());
        if (!note.empty()) {
            // Field 3 is the memo; its BLOB is opened and filled from offset 0 before the record
            // is appended.
            ASSERT_EQ(cursor.OpenBlob(3, image.data(), 2, false, true), 0);
            ASSERT_EQ(cursor.PutBlob(3, image.data(), 0, reinterpret_cast<const uint8_t*>(note.data()),
                                     static_cast<int32_t>(note.size()), false),
                      0);
        }
        cursor.AppendRecord(image.data(), false);
    }
    // No index is selected, so ViewSet checks record numbers 1 to 3.
    cursor.SelectIndex(kNoIndex);
    for (const auto& [text, expected] : std::vector<std::pair<std::string, std::vector<int32_t>>>{
             {"Notes LIKE '%needle'", {2}}, {"Notes IS NULL", {3}}, {"Notes = 'short'", {1}}}) {
        TFilter* f = cursor.AddFilter(nullptr, text, nullptr, false, nullptr, false, false);
        cursor.ActivateFilter(f);
        EXPECT_EQ(ViewSet(cursor, 3), expected) << text;
        cursor.DropFilter(f);
    }
    // No BLOB stays open after the appends and the three filter passes.
    EXPECT_EQ(cursor.OpenBlobCount(), 0);
}

// A unique index holds a NULL's key as all zero bytes; the complement of a
// range that holds more than half of the keys must still see it.
TEST_F(CoreFixture, ComplementOfALargeRangeKeepsTheAllZeroKey) {
    // The table has one integer field X and a unique index over it with 5-byte keys; it is created
    // and closed before the cursor opens it.
    TDataDirectory* directory = OpenDirectory();
    uint16_t record_size = 0;
    const std::vector<TFieldDesc> fields = MakeFields({{"X", kFieldTypeInteger}}, record_size);
    TTableDefinition d;
    d.Fields = fields;
    TIndexDesc primary;
    primary.KeyLength = 5;
    primary.Unique = 1;
    primary.KeyFieldCount = 1;
    primary.KeyFields[0] = 1;
    d.Indexes.push_back(primary);
    ASSERT_EQ(directory->CreateTable("zero", false, false, d), 0);
    ASSERT_EQ(directory->CloseTable(directory->FindTable("zero", false), true), 0);
    TDataCursor cursor(*directory);
    cursor.SetTableName("zero");
    cursor.OpenCursor();
    TDataTable& table = *cursor.Table();
    // Records are written and indexed by hand: record 1 (i = 0) keeps X NULL, and records 2 to 41
    // hold X = -19 to 20.
    for (int i = 0; i <= 40; ++i) {
        TRecord* r = nullptr;
        // Each record is allocated, filled and released, and its key is then inserted into the
        // unique index under its record number.
        ASSERT_TRUE(table.AllocateRecord(nullptr, r));
        r->Clear(true);
        std::vector<uint8_t> image = MakeRecord(record_size, LoadLE<int32_t>(r->GetImage() + 5));
        if (i > 0) SetInteger(image, fields[0], i - 20);  // record 1 holds NULL
        r->SetData(image.data());
        const int32_t n = r->RecordNo();
        table.ReleaseRecord(r);
        // The record count is raised by hand because these records bypass AppendRecord.
        table.IncRecordCount();
        TKeyBuffer key{};
        cursor.BuildKey(image.data(), key.data(), image.data());
        cursor.InsertKeyInTree(key.data(), n);
    }
    cursor.SelectIndex(kNoIndex);
    // X > -15 holds for X = -14 to 20, 35 of the 41 keys, which is a range holding more than half
    // the keys. Record 1 is expected to be visible only under X IS NULL and X <> 0.
    for (const char* text : {"X IS NOT NULL", "X > -15", "X <> 0", "X IS NULL"}) {
        TFilter* f = cursor.AddFilter(nullptr, text, nullptr, false, nullptr, false, true);
        cursor.ActivateFilter(f);
        // Record 1 holds the NULL, so its visibility shows whether the all-zero key was seen.
        const bool null_visible = cursor.IsRecordInView(1);
        EXPECT_EQ(null_visible, std::string(text) == "X IS NULL" || std::string(text) == "X <> 0") << text;
        cursor.DropFilter(f);
    }
}

}  // namespace
}  // namespace kelpar::testing
