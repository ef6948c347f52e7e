// Fakes of the shared table and the cursor for the index file tests, and
// helpers to build descriptors, keys and small hand-made trees.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/files/index/index_file.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar::testing {

using Key = std::vector<uint8_t>;

struct Caught {
    uint16_t code = 0;  // 0 when nothing was raised
    std::string database, table, index;
};

template <typename Action>
Caught CaughtOf(Action&& action) {
    try {
        action();
    } catch (const EKELPAREngineError& e) {
        return {e.ErrorCode, e.ErrorDatabase, e.ErrorTable, e.ErrorIndex};
    }
    return {};
}

template <typename Action>
uint16_t CodeOf(Action&& action) {
    return CaughtOf(std::forward<Action>(action)).code;
}

class FakeTable : public TTableFileOwner {
public:
    bool NoPrimaryIndex() const override { return false; }
    std::string TableName() const override { return {}; }
    std::string DatabaseName() const override { return {}; }
    bool ForceBufferFlush() const override { return force_flush; }
    bool StrictChangeDetection() const override { return strict; }
    bool HoldsTransactionLock() const override { return in_transaction; }
    bool WrittenSinceOpened() const override { return written; }
    void MarkWrittenSinceOpened() override { written = true; }

    bool force_flush = false;
    bool strict = false;
    bool in_transaction = false;
    bool written = false;
};

class FakeCursor : public TIndexCursorLink {
public:
    explicit FakeCursor(int index = 0) : index_no(index) {}
    int IndexNo() const override { return index_no; }
    bool ReadLockAndResync() override {
        ++change_checks;
        return table_changed;
    }

    int index_no;
    bool table_changed = false;
    int change_checks = 0;
};

// Fields of the data file that the tests' indexes use.
inline constexpr int16_t kNameField = 1;   // string of 10 characters: key image 11 bytes
inline constexpr int16_t kCountField = 2;  // 32-bit integer: key image 4 bytes
inline constexpr int16_t kMemoField = 3;   // BLOB
inline const std::vector<TKeyFieldInfo> kFields = {
    {kNameField, kFieldTypeString, 11},
    {kCountField, kFieldTypeInteger, 4},
    {kMemoField, kFieldTypeBlob, 8},
};

inline TIndexDesc MakeDesc(const std::string& name, std::vector<int16_t> fields, uint16_t key_length,
                           bool unique = true, uint8_t compression = kCompressNone) {
    TIndexDesc d;
    d.IndexName = name;
    d.KeyLength = key_length;
    d.Unique = unique ? 1 : 0;
    d.Compression = compression;
    d.KeyFieldCount = static_cast<uint8_t>(fields.size());
    for (size_t i = 0; i < fields.size() && i < kMaxKeyFields; ++i) d.KeyFields[i] = fields[i];
    return d;
}

// Puts keys (each K bytes) and references into a page as its entries.
inline void FillPage(TPage& page, const std::vector<Key>& keys, const std::vector<int32_t>& refs,
                     const std::vector<int32_t>& subtree = {}) {
    page.SetKeyCount(static_cast<uint16_t>(keys.size()));
    for (size_t i = 0; i < keys.size(); ++i) {
        const int pos = static_cast<int>(i) + 1;
        std::memcpy(page.GetKey(pos), keys[i].data(), page.KeyLength());
        page.SetRef(pos, refs[i]);
        if (!subtree.empty()) page.SetSubtreeKeys(pos, subtree[i]);
    }
    page.ComputePacking();
    page.SetModified();
}

inline Key KeyAt(const TPage& page, int pos) {
    const uint8_t* k = page.GetKey(pos);
    return Key(k, k + page.KeyLength());
}

// A two-level tree placed by hand: leaves of at most per_leaf sorted keys
// (record number = position in keys + 1), linked, under one root non-leaf.
inline void BuildTree(TIndexFile& file, FakeCursor& cursor, std::vector<Key> keys, size_t per_leaf) {
    std::sort(keys.begin(), keys.end());
    std::vector<Key> separators;
    std::vector<int32_t> children, counts;
    TPage* previous = nullptr;
    for (size_t start = 0; start < keys.size(); start += per_leaf) {
        const size_t end = std::min(keys.size(), start + per_leaf);
        TPage* leaf = nullptr;
        file.AllocatePage(cursor, leaf);
        leaf->SetPageType(kPageLeaf);
        std::vector<Key> part(keys.begin() + static_cast<ptrdiff_t>(start), keys.begin() + static_cast<ptrdiff_t>(end));
        std::vector<int32_t> refs;
        for (size_t i = start; i < end; ++i) refs.push_back(static_cast<int32_t>(i + 1));
        FillPage(*leaf, part, refs);
        if (previous != nullptr) {
            previous->SetNext(leaf->PageNo());
            leaf->SetPrior(previous->PageNo());
            file.ReleasePage(previous);
        }
        separators.push_back(part.front());
        children.push_back(leaf->PageNo());
        counts.push_back(static_cast<int32_t>(part.size()));
        previous = leaf;
    }
    file.ReleasePage(previous);
    TPage* root = nullptr;
    file.AllocatePage(cursor, root);
    root->SetPageType(kPageRootNonLeaf);
    FillPage(*root, separators, children, counts);
    file.SetRootPageNo(cursor.index_no, root->PageNo());
    file.ReleasePage(root);
}

// Descends from the root to the leaf that would hold the key; true when an
// equal key is there. Every page is fetched through the cache.
inline bool FindKey(TIndexFile& file, FakeCursor& cursor, const Key& key, int32_t* record = nullptr) {
    TPage* page = nullptr;
    bool changed = false;
    if (!file.GetRootPage(cursor, page, changed)) return false;
    while (!page->IsLeaf()) {
        int child = 1;
        for (int i = 1; i <= page->KeyCount(); ++i) {
            if (std::memcmp(page->GetKey(i), key.data(), key.size()) <= 0) child = i;
        }
        const int32_t next = page->GetRef(child);
        file.ReleasePage(page);
        EXPECT_TRUE(file.GetPage(cursor, next, false, page));
    }
    bool found = false;
    for (int i = 1; i <= page->KeyCount() && !found; ++i) {
        if (std::memcmp(page->GetKey(i), key.data(), key.size()) == 0) {
            found = true;
            if (record != nullptr) *record = page->GetRef(i);
        }
    }
    file.ReleasePage(page);
    return found;
}

}  // namespace kelpar::testing
