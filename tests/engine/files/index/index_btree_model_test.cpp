// The B-tree page operations against a model: seeded random insertions and
// removals on one index, mirrored in a std::multiset, with the whole tree
// checked as it grows, shrinks to nothing and grows again. Every key length
// extreme, compression mode, uniqueness and direction is run.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/files/index/btree_test_cursor.h"
#include "engine/files/index/index_file.h"
#include "engine/library/values/keybytes.h"
#include "engine/files/index/index_test_support.h"
#include "support/registry_fixture.h"

namespace kelpar {
namespace {

using testing::Key;
using testing::kFields;
using testing::kNameField;
using testing::MakeDesc;
using testing::TestTreeCursor;
using testing::TreeChecker;

struct ModelCase {
    uint16_t key_length;
    uint8_t compression;
    bool unique;
    bool descending;
    int grow_steps;   // mostly insertions
    int again_steps;  // after the tree was emptied
};

std::string Name(const ::testing::TestParamInfo<ModelCase>& info) {
    const ModelCase& c = info.param;
    return "K" + std::to_string(c.key_length) + "_Mode" + std::to_string(c.compression) +
           (c.unique ? "_Unique" : "_Duplicates") + (c.descending ? "_Descending" : "");
}

// The model's order: whole keys as unsigned bytes, reversed when descending
// (field part and record identifier alike, as the cursor compares them).
struct ModelOrder {
    bool descending = false;
    bool operator()(const testing::TreeChecker::Entry& a, const testing::TreeChecker::Entry& b) const {
        return descending ? b.first < a.first : a.first < b.first;
    }
};

class BTreeModelTest : public testing::RegistryFixture, public ::testing::WithParamInterface<ModelCase> {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        const ModelCase& c = GetParam();
        file_.FileName = dir_ / "model.IDX";
        file_.InMemory = true;
        file_.TableName = "model";
        file_.DatabaseName = "db";
        file_.CreateFile();
        file_.DefinePrimaryIndex(MakeDesc("", {}, 0), kFields);
        TIndexDesc desc = MakeDesc("Model", {kNameField}, c.key_length, c.unique, c.compression);
        desc.Descending = c.descending ? 1 : 0;
        file_.DefineSecondaryIndex(desc, kFields);
        cursor_ = std::make_unique<TestTreeCursor>(file_, 1);
        model_ = std::multiset<TreeChecker::Entry, ModelOrder>(ModelOrder{c.descending});
        field_bytes_ = c.unique ? c.key_length : c.key_length - kRecordIdLength;
        rng_.seed(1000u + c.key_length * 16u + c.compression * 4u + (c.unique ? 2u : 0u) + (c.descending ? 1u : 0u));
        // Long shared stretches and runs of zeros, so that every compression
        // mode packs entries of many sizes.
        const std::array<uint8_t, 5> alphabet = {0x00, 0x01, 0x02, 0x7F, 0xFF};
        for (auto& base : bases_) {
            base.resize(field_bytes_);
            for (auto& b : base) b = alphabet[rng_() % alphabet.size()];
        }
        // A non-unique index sees each field value many times.
        for (int i = 0; i < 40; ++i) pool_.push_back(FreshFields());
    }

    Key FreshFields() {
        const Key& base = bases_[rng_() % bases_.size()];
        const size_t cut = rng_() % (field_bytes_ + 1);
        Key fields(field_bytes_, 0);
        std::copy(base.begin(), base.begin() + static_cast<ptrdiff_t>(cut), fields.begin());
        // Half the keys set one byte behind a run of zeros: such a key shares
        // the zero tail of a shorter one, which packs very differently.
        const size_t room = field_bytes_ - cut;
        const size_t gap = room > 1 && rng_() % 2 == 0 ? rng_() % std::min<size_t>(room, 40) : 0;
        if (cut + gap < field_bytes_) fields[cut + gap] = static_cast<uint8_t>(rng_() % 256);
        return fields;
    }

    void Insert() {
        Key key;
        if (GetParam().unique) {
            key = FreshFields();
            // Callers test for the key before inserting into a unique index.
            const bool present = cursor_->FindKey(key.data());
            ASSERT_EQ(present, model_.count({key, 0}) == 1);
            if (present) return;
        } else {
            key = pool_[rng_() % pool_.size()];
            key.resize(GetParam().key_length);
            EncodeIntegerKey(next_id_++, key.data() + field_bytes_);
        }
        const int32_t record = next_record_++;
        cursor_->InsertKeyInTree(key.data(), record);
        model_.insert({key, record});
        live_.push_back({key, record});
    }

    void Delete() {
        if (live_.empty()) return;
        const size_t at = rng_() % live_.size();
        const TreeChecker::Entry victim = live_[at];
        live_[at] = live_.back();
        live_.pop_back();
        int32_t ref = 0;
        ASSERT_TRUE(cursor_->FindKey(victim.first.data(), &ref));
        ASSERT_EQ(ref, victim.second);
        cursor_->DeleteKeyInTree(victim.first.data());
        model_.erase(model_.find(victim));
    }

    // The tree against the model; a key's ordinal is its rank (checked for
    // every key, or for a sample between the phases).
    void CheckTree(const std::string& when, bool every_ordinal = true) {
        SCOPED_TRACE(when);
        TreeChecker checker(*cursor_);
        const std::vector<TreeChecker::Entry> expected(model_.begin(), model_.end());
        const std::string problems = checker.Check(expected);
        ASSERT_EQ(problems, "") << "after " << steps_ << " steps, " << model_.size() << " keys";
        max_depth_ = std::max(max_depth_, checker.Depth());
        const size_t step = every_ordinal || expected.size() < 32 ? 1 : expected.size() / 16;
        for (size_t rank = rng_() % step; rank < expected.size(); rank += step) {
            int32_t ordinal = 0;
            ASSERT_TRUE(cursor_->CountKey(expected[rank].first.data(), ordinal));
            ASSERT_EQ(ordinal, static_cast<int32_t>(rank + 1)) << "after " << steps_ << " steps";
        }
        EXPECT_TRUE(NothingPinned());
    }

    bool NothingPinned() const {
        for (int32_t p = 1; p < file_.GetNextPageNo(); ++p) {
            const TPage* page = file_.PageCache().Find(1, p);
            if (page != nullptr && page->IsPinned()) return false;
        }
        return true;
    }

    // One step: an insertion with the given chance, else a removal; the
    // tree is checked every few steps and the cache now and then written
    // out and dropped, so that pages come back through their stored form.
    void Step(int insert_percent) {
        if (static_cast<int>(rng_() % 100) < insert_percent) {
            Insert();
        } else {
            Delete();
        }
        ++steps_;
        if (steps_ % kCheckEvery == 0) CheckTree("step " + std::to_string(steps_), false);
        if (steps_ % kDiscardEvery == 0) {
            file_.FlushPages(false);
            file_.DiscardPages(false);
        }
    }

    static constexpr int kCheckEvery = 50;
    static constexpr int kDiscardEvery = 97;

    TIndexFile file_;
    std::unique_ptr<TestTreeCursor> cursor_;
    std::multiset<TreeChecker::Entry, ModelOrder> model_;
    std::vector<TreeChecker::Entry> live_;
    std::mt19937 rng_;
    size_t field_bytes_ = 0;
    std::array<Key, 6> bases_;
    std::vector<Key> pool_;
    int32_t next_id_ = 1;
    int32_t next_record_ = 1;
    int steps_ = 0;
    int max_depth_ = 0;
};

TEST_P(BTreeModelTest, RandomInsertsAndDeletesKeepTheTreeSound) {
    const ModelCase& c = GetParam();
    for (int i = 0; i < c.grow_steps && !HasFatalFailure(); ++i) Step(75);
    CheckTree("grown");
    const int grown_depth = max_depth_;
    while (!live_.empty() && !HasFatalFailure()) Step(20);
    CheckTree("shrunk");
    for (int i = 0; i < c.again_steps && !HasFatalFailure(); ++i) Step(60);
    CheckTree("grown again");
    file_.FlushPages(false);
    file_.DiscardPages(false);
    CheckTree("read back");
    while (!live_.empty() && !HasFatalFailure()) Delete();
    CheckTree("emptied");
    EXPECT_EQ(file_.GetRootPageNo(1), 0);
    // The trees grew past one split of their root (the longest keys twice).
    EXPECT_GE(grown_depth, c.key_length == kMaxKeyLength ? 3 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    AllForms, BTreeModelTest,
    ::testing::Values(ModelCase{kMaxKeyLength, kCompressNone, true, false, 1200, 400},
                      ModelCase{kMaxKeyLength, kCompressNone, false, true, 1200, 400},
                      ModelCase{kMaxKeyLength, kCompressDuplicates, true, false, 1200, 400},
                      ModelCase{kMaxKeyLength, kCompressDuplicates, false, false, 1200, 400},
                      ModelCase{kMaxKeyLength, kCompressTrailing, true, true, 1200, 400},
                      ModelCase{kMaxKeyLength, kCompressTrailing, false, false, 1200, 400},
                      ModelCase{kMaxKeyLength, kCompressBoth, true, false, 1200, 400},
                      ModelCase{kMaxKeyLength, kCompressBoth, false, true, 1200, 400},
                      ModelCase{9, kCompressNone, true, false, 3000, 800},
                      ModelCase{9, kCompressNone, false, false, 3000, 800},
                      ModelCase{9, kCompressDuplicates, true, true, 3000, 800},
                      ModelCase{9, kCompressDuplicates, false, false, 3000, 800},
                      ModelCase{9, kCompressTrailing, true, false, 3000, 800},
                      ModelCase{9, kCompressTrailing, false, true, 3000, 800},
                      ModelCase{9, kCompressBoth, true, false, 3000, 800},
                      ModelCase{9, kCompressBoth, false, false, 3000, 800}),
    Name);

}  // namespace
}  // namespace kelpar
