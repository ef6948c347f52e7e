// The B-tree page operations driven by the cursor's key order instead of a
// byte comparison: records with collated (case-mixed, accented, sometimes
// NULL) names and signed numbers go in and out of a non-unique index in
// random order, and the whole tree is checked against the records sorted by
// their values (collation, NULLs first, directions, then record id), an
// order worked out from the values, never from the key bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "cursor_test_support.h"
#include "engine/core/cursor/cursor_keys.h"
#include "engine/files/index/btree_test_cursor.h"
#include "engine/files/index/index_file.h"
#include "engine/files/index/index_test_support.h"
#include "engine/library/collation/collation.h"
#include "support/registry_fixture.h"

namespace kelpar {
namespace {

using testing::TestTreeCursor;
using testing::TreeChecker;

// The page code's cursor with the cursor's key order.
class KeysTreeCursor : public TestTreeCursor {
public:
    // The cursor keeps only a reference to the key order, so the TCursorKeys must outlive it; in
    // the fixture keys_ is declared before cursor_ and is therefore destroyed after it.
    KeysTreeCursor(TIndexFile& file, int index_no, const TCursorKeys& keys) : TestTreeCursor(file, index_no), keys_(keys) {}
    // Every comparison the page code makes is counted in compares and decided by TCursorKeys, so
    // splits, merges and searches follow the collated, direction-aware order rather than the raw
    // bytes.
    int CompareKeys(const uint8_t* key1, const uint8_t* key2, uint16_t length) override {
        ++compares;
        return keys_.CompareKeys(key1, key2, length);
    }

private:
    const TCursorKeys& keys_;
};

// One parameter set: the collation language id, case blindness, the direction of the whole index
// and of each field, and the index's compression mode.
struct ModelCase {
    const char* name;
    uint16_t language;
    bool case_insensitive;
    bool index_descending;
    bool name_descending;
    bool num_descending;
    uint8_t compression;
};

// Name supplies the instance suffix for the test names, and PrintTo shows the same name in failure
// messages.
std::string Name(const ::testing::TestParamInfo<ModelCase>& info) { return info.param.name; }
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

// An absent optional stands for a NULL field; record_no always equals id, so the reference found
// in the tree can be matched to its row.
struct Row {
    std::optional<std::string> name;
    std::optional<int32_t> num;
    int32_t id = 0;
    int32_t record_no = 0;
    testing::Key key;
};

class KeyBTreeModelTest : public testing::RegistryFixture, public ::testing::WithParamInterface<ModelCase> {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        const ModelCase& c = GetParam();
        fields_ = testing::MakeFields({{"NAME", kFieldTypeString, 10}, {"NUM", kFieldTypeInteger}}, record_size_);
        const std::vector<TKeyFieldInfo> info = {{1, kFieldTypeString, 11}, {2, kFieldTypeInteger, 4}};
        // The index is non-unique, so its key length counts the two field parts and the record
        // identifier that breaks ties between equal values.
        TIndexDesc desc = testing::MakeDesc("Model", {1, 2}, 12 + 5 + kRecordIdLength, false, c.compression);
        desc.Descending = c.index_descending ? 1 : 0;
        desc.CaseInsensitive = c.case_insensitive ? 1 : 0;
        desc.FieldDescending[0] = c.name_descending ? 1 : 0;
        desc.FieldDescending[1] = c.num_descending ? 1 : 0;

        // The empty primary index leaves the model index in slot 1, the slot that LoadIndex and
        // the tree cursor both address.
        file_.FileName = dir_ / "model.IDX";
        file_.InMemory = true;
        file_.TableName = "model";
        file_.DatabaseName = "db";
        file_.CreateFile();
        file_.DefinePrimaryIndex(testing::MakeDesc("", {}, 0), info);
        file_.DefineSecondaryIndex(desc, info);
        keys_.LoadIndex(1, file_.GetIndexDesc(1), fields_, record_size_, c.language, 0);
        cursor_ = std::make_unique<KeysTreeCursor>(file_, 1, keys_);
        // Each flag adds its own power of two to the seed, so the instances draw different but
        // repeatable sequences; German with no flags seeds 7 + 0x0407, plus sixteen times its
        // compression value.
        rng_.seed(7u + c.language + (c.case_insensitive ? 2u : 0u) + (c.index_descending ? 4u : 0u) +
                  (c.name_descending ? 8u : 0u) + c.compression * 16u);
    }

    // Short names from pieces that collate unlike their bytes: case pairs,
    // umlauts, sharp s against "ss", accents.
    Row FreshRow() {
        static const char* const kPieces[] = {"M\xFC", "mu", "Mu", "ller", "sch", "Sch", "\xE4", "a",
                                              "A",     "b",  "\xDF", "ss",   "e",   "\xE9", "Z",   "z"};
        Row row;
        // About nine rows in ten get a name of one to three pieces, cut to the field's 10
        // characters; the rest keep a NULL name.
        if (rng_() % 10 != 0) {
            std::string name;
            const int parts = 1 + static_cast<int>(rng_() % 3);
            for (int p = 0; p < parts; ++p) name += kPieces[rng_() % std::size(kPieces)];
            row.name = name.substr(0, 10);
        }
        // rng_() % 41 gives 0..40, so the number lies in -20..20, with about one row in ten left
        // NULL.
        if (rng_() % 10 != 0) row.num = static_cast<int32_t>(rng_() % 41) - 20;
        row.id = next_id_++;
        row.record_no = row.id;
        std::vector<uint8_t> record = testing::MakeRecord(record_size_, row.id);
        if (row.name) testing::SetString(record, fields_[0], *row.name);
        if (row.num) testing::SetInteger(record, fields_[1], *row.num);
        row.key.resize(keys_.GetKeyLength());
        // The key is built from the record exactly as the index would build it; Oracle never reads
        // these bytes.
        keys_.BuildKey(record.data(), row.key.data(), record.data());
        return row;
    }

    // The index order from the values themselves.
    int Oracle(const Row& a, const Row& b) const {
        const ModelCase& c = GetParam();
        // nulls gives -1 when only b has a value, so NULL sorts first before any direction is
        // applied.
        auto nulls = [](bool a_has, bool b_has) { return static_cast<int>(a_has) - static_cast<int>(b_has); };
        int r = nulls(a.name.has_value(), b.name.has_value());
        if (r == 0 && a.name) {
            std::string x = *a.name;
            std::string y = *b.name;
            // Case blindness uppercases both copies in place with the language's rules before they
            // are compared.
            if (c.case_insensitive) {
                UpperCaseLocale(c.language, 0, x.data(), x.data());
                UpperCaseLocale(c.language, 0, y.data(), y.data());
            }
            r = CompareStrings(c.language, 0, x.c_str(), y.c_str(), 0, false);
        }
        // A descending index or a descending name field negates the result only once, even when
        // both are set; with only the index descending, "a" against "b" becomes positive, so "a"
        // comes after "b".
        if (c.index_descending || c.name_descending) r = -r;
        if (r != 0) return r;
        r = nulls(a.num.has_value(), b.num.has_value());
        // (x > y) - (x < y) yields -1, 0 or 1 without the overflow a subtraction could cause.
        if (r == 0 && a.num) r = (*a.num > *b.num) - (*a.num < *b.num);
        if (c.index_descending || c.num_descending) r = -r;
        if (r != 0) return r;
        r = (a.id > b.id) - (a.id < b.id);
        // Only the index direction flips the record-id tie-break; the field flags never touch it.
        return c.index_descending ? -r : r;
    }

    // Ids are unique, so the Oracle never ties and the sorted rows give a single expected sequence
    // of key and record number.
    std::vector<TreeChecker::Entry> Expected() const {
        std::vector<Row> sorted = live_;
        std::sort(sorted.begin(), sorted.end(), [&](const Row& a, const Row& b) { return Oracle(a, b) < 0; });
        std::vector<TreeChecker::Entry> entries;
        for (const Row& r : sorted) entries.emplace_back(r.key, r.record_no);
        return entries;
    }

    void Insert() {
        Row row = FreshRow();
        cursor_->InsertKeyInTree(row.key.data(), row.record_no);
        live_.push_back(std::move(row));
    }

    // The row is removed by moving the last row into its place; because each key carries its
    // record id, FindKey on the full key must land on exactly that entry.
    void Delete() {
        if (live_.empty()) return;
        const size_t at = rng_() % live_.size();
        const Row victim = live_[at];
        live_[at] = live_.back();
        live_.pop_back();
        int32_t ref = 0;
        ASSERT_TRUE(cursor_->FindKey(victim.key.data(), &ref));
        ASSERT_EQ(ref, victim.record_no);
        cursor_->DeleteKeyInTree(victim.key.data());
    }

    // Beyond the whole-tree check, about 24 ranks are sampled (every rank under 32 keys): 600 keys
    // give a step of 25, probing ranks 0, 25, ..., 575, where CountKey must return the 1-based
    // position.
    void CheckTree(const std::string& when) {
        SCOPED_TRACE(when);
        TreeChecker checker(*cursor_);
        const std::vector<TreeChecker::Entry> expected = Expected();
        ASSERT_EQ(checker.Check(expected), "") << live_.size() << " keys";
        max_depth_ = std::max(max_depth_, checker.Depth());
        const size_t step = expected.size() < 32 ? 1 : expected.size() / 24;
        for (size_t rank = 0; rank < expected.size(); rank += step) {
            int32_t ordinal = 0;
            ASSERT_TRUE(cursor_->CountKey(expected[rank].first.data(), ordinal));
            ASSERT_EQ(ordinal, static_cast<int32_t>(rank + 1));
        }
    }

    // Every 200th step checks the tree, then writes and drops the cached pages so that later steps
    // read them back from the file.
    void Step(int insert_percent) {
        if (static_cast<int>(rng_() % 100) < insert_percent) {
            Insert();
        } else {
            Delete();
        }
        if (++steps_ % 200 == 0) {
            CheckTree("step " + std::to_string(steps_));
            file_.FlushPages(false);
            file_.DiscardPages(false);
        }
    }

    std::vector<TFieldDesc> fields_;
    uint16_t record_size_ = 0;
    TCursorKeys keys_;
    TIndexFile file_;
    std::unique_ptr<KeysTreeCursor> cursor_;
    // The rows whose keys are in the tree at present, held in no particular order.
    std::vector<Row> live_;
    std::mt19937 rng_;
    int32_t next_id_ = 1;
    int steps_ = 0;
    int max_depth_ = 0;
};

// Pairs may repeat a row, which must compare as 0; the assertion needs CompareKeys to return
// exactly -1, 0 or 1, as the Oracle does.
TEST_P(KeyBTreeModelTest, TheComparisonAgreesWithTheValues) {
    std::vector<Row> rows;
    for (int i = 0; i < 300; ++i) rows.push_back(FreshRow());
    for (size_t i = 0; i < 3000; ++i) {
        const Row& a = rows[rng_() % rows.size()];
        const Row& b = rows[rng_() % rows.size()];
        ASSERT_EQ(keys_.CompareKeys(a.key.data(), b.key.data(), keys_.GetKeyLength()), Oracle(a, b))
            << (a.name ? *a.name : "NULL") << " / " << (b.name ? *b.name : "NULL");
    }
}

// The phases grow the tree with 80% inserts until it is at least two levels deep, shrink it with
// 25% inserts down to 200 keys, churn at 60%, then delete every key, after which the root page
// must be 0.
TEST_P(KeyBTreeModelTest, RandomInsertsAndDeletesKeepTheTreeInValueOrder) {
    for (int i = 0; i < 2400 && !HasFatalFailure(); ++i) Step(80);
    CheckTree("grown");
    EXPECT_GE(max_depth_, 2);
    while (live_.size() > 200 && !HasFatalFailure()) Step(25);
    CheckTree("shrunk");
    for (int i = 0; i < 600 && !HasFatalFailure(); ++i) Step(60);
    while (!live_.empty() && !HasFatalFailure()) Delete();
    CheckTree("emptied");
    EXPECT_EQ(file_.GetRootPageNo(1), 0);
}

// The six cases cover two collating languages and language 0, case blindness, each direction flag
// and every compression mode.
INSTANTIATE_TEST_SUITE_P(
    Orders, KeyBTreeModelTest,
    ::testing::Values(ModelCase{"German", 0x0407, false, false, false, false, kCompressNone},
                      ModelCase{"GermanDescendingName", 0x0407, false, false, true, false, kCompressBoth},
                      ModelCase{"GermanCaseBlindDescendingIndex", 0x0407, true, true, false, false, kCompressDuplicates},
                      ModelCase{"SwedishDescendingNumber", 0x041D, false, false, false, true, kCompressTrailing},
                      ModelCase{"Language0DescendingName", 0, false, false, true, false, kCompressBoth},
                      ModelCase{"Language0CaseBlindDescendingIndex", 0, true, true, false, true, kCompressNone}),
    Name);

}  // namespace
}  // namespace kelpar
