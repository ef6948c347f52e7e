// A cursor for driving the B-tree page operations in tests and benchmarks:
// byte-order key comparison (language 0) with the record-identifier
// tie-break of a non-unique index, the descent path, and the descents that
// find, count, insert and remove keys. Plus a checker of a whole tree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/files/index/index_file.h"
#include "engine/files/index/index_file_links.h"
#include "engine/files/index/index_path.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/keybytes.h"

namespace kelpar::testing {

class TestTreeCursor : public TBTreeCursorLink {
public:
    TestTreeCursor(TIndexFile& file, int index_no) : file_(file), index_no_(index_no) {
        const TIndexDesc desc = file.GetIndexDesc(index_no);
        key_length = desc.KeyLength;
        unique = desc.Unique != 0;
        descending = desc.Descending != 0;
    }

    // TIndexCursorLink: the changes run under the write lock, where nothing
    // has changed behind the cursor's back.
    int IndexNo() const override { return index_no_; }
    bool ReadLockAndResync() override { return false; }

    // TBTreeCursorLink. The key fields compare as unsigned bytes, then the
    // record identifier of a non-unique key; both reversed when descending.
    int CompareKeys(const uint8_t* key1, const uint8_t* key2, uint16_t length) override {
        ++compares;
        const uint16_t fields =
            unique ? length : std::min<uint16_t>(length, static_cast<uint16_t>(key_length - kRecordIdLength));
        const int c = CompareBytes(key1, key2, fields, descending);
        if (c != 0 || fields >= length) return c;
        return CompareBytes(key1 + fields, key2 + fields, static_cast<uint16_t>(length - fields), descending);
    }
    TIndexPath& Path() override { return path_; }
    TIndexFile& IndexFile() override { return file_; }

    int Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        return CompareKeys(a.data(), b.data(), key_length);
    }

    // The page, pinned; every descent link goes through here.
    TPage* Fetch(int32_t page_no) {
        TPage* page = nullptr;
        if (!file_.GetPage(*this, page_no, false, page)) file_.RaiseCorrupt();
        return page;
    }

    // Descends by FindExact; true when the key is in a leaf.
    bool FindKey(const uint8_t* key, int32_t* ref = nullptr) {
        TPage* page = nullptr;
        bool changed = false;
        if (!file_.GetRootPage(*this, page, changed)) return false;
        for (int depth = 1;; ++depth) {
            int position = 0;
            const bool found = page->FindExact(*this, key, position);
            if (page->IsLeaf()) {
                if (found && ref != nullptr) *ref = page->GetRef(position);
                file_.ReleasePage(page);
                return found;
            }
            const int32_t child = page->GetRef(position);
            file_.ReleasePage(page);
            if (depth >= kMaxPathDepth) file_.RaiseCorrupt();
            page = Fetch(child);
        }
    }

    // Descends by FindKeyCounting; the ordinal (from 1) of the key's place.
    bool CountKey(const uint8_t* key, int32_t& ordinal, bool after = false) {
        ordinal = 1;
        TPage* page = nullptr;
        bool changed = false;
        if (!file_.GetRootPage(*this, page, changed)) return false;
        for (int depth = 1;; ++depth) {
            int position = 0;
            const bool found = page->FindKeyCounting(*this, key, ordinal, position, after);
            if (page->IsLeaf()) {
                file_.ReleasePage(page);
                return found;
            }
            const int32_t child = page->GetRef(position);
            file_.ReleasePage(page);
            if (depth >= kMaxPathDepth) file_.RaiseCorrupt();
            page = Fetch(child);
        }
    }

    // The insertion descent: subtree counts raised on the way down, the path
    // kept, the key inserted after the leaf position.
    void InsertKeyInTree(const uint8_t* key, int32_t ref) {
        const int32_t root = file_.GetRootPageNo(index_no_);
        if (root == 0) {
            TPage* page = nullptr;
            file_.AllocatePage(*this, page);
            page->SetPageType(kPageRootLeaf);
            page->SetKeyCount(1);
            std::memcpy(page->GetKey(1), key, key_length);
            page->SetRef(1, ref);
            page->ComputePacking();
            file_.SetRootPageNo(index_no_, page->PageNo());
            file_.ReleasePage(page);
            return;
        }
        TPage* page = Descend(key, true);
        try {
            page->InsertKey(*this, key, ref, 1);
        } catch (...) {
            file_.ReleasePage(page);
            throw;
        }
        file_.ReleasePage(page);
    }

    // The removal descent: subtree counts lowered on the way down, then the
    // leaf entry removed at the path position.
    void DeleteKeyInTree(const uint8_t* key) {
        if (file_.GetRootPageNo(index_no_) == 0) file_.RaiseCorrupt();
        TPage* page = Descend(key, false);
        try {
            page->DeleteKey(*this);
        } catch (...) {
            file_.ReleasePage(page);
            throw;
        }
        file_.ReleasePage(page);
    }

    // Keys and references of every leaf, from the leftmost leaf along the
    // next links.
    std::vector<std::pair<std::vector<uint8_t>, int32_t>> ScanAll() {
        std::vector<std::pair<std::vector<uint8_t>, int32_t>> entries;
        int32_t page_no = file_.GetRootPageNo(index_no_);
        if (page_no == 0) return entries;
        TPage* page = Fetch(page_no);
        while (!page->IsLeaf()) {
            const int32_t child = page->GetRef(1);
            file_.ReleasePage(page);
            page = Fetch(child);
        }
        for (;;) {
            for (int i = 1; i <= page->KeyCount(); ++i) {
                entries.emplace_back(std::vector<uint8_t>(page->GetKey(i), page->GetKey(i) + key_length),
                                     page->GetRef(i));
            }
            const int32_t next = page->Next();
            file_.ReleasePage(page);
            if (next == 0) break;
            page = Fetch(next);
        }
        return entries;
    }

    uint16_t key_length = 0;
    bool unique = true;
    bool descending = false;
    int64_t compares = 0;

private:
    // Root to leaf for an insertion (FindInsertPos, counts + 1) or a removal
    // (FindDeletePos, counts - 1); the leaf comes back pinned.
    TPage* Descend(const uint8_t* key, bool inserting) {
        path_.Reset();
        path_.SetPathSlot(1);
        TPage* page = nullptr;
        bool changed = false;
        if (!file_.GetRootPage(*this, page, changed)) file_.RaiseCorrupt();
        for (;;) {
            int position = 0;
            if (inserting) {
                page->FindInsertPos(*this, key, position);
            } else {
                page->FindDeletePos(*this, key, position);
            }
            path_.SetPathSlot(position);
            if (page->IsLeaf()) return page;
            const int entry = std::max(position, 1);
            page->SetSubtreeKeys(entry, page->GetSubtreeKeys(entry) + (inserting ? 1 : -1));
            const int32_t child = page->GetRef(entry);
            const int32_t parent = page->PageNo();
            file_.ReleasePage(page);
            if (!path_.PushPath()) file_.RaiseCorrupt();
            path_.SetPathPage(parent);
            page = Fetch(child);
        }
    }

    TIndexFile& file_;
    int index_no_;
    TIndexPath path_;
};

// Walks the whole tree of the cursor's index and reports every broken rule:
// page types, fill limits, key order, separators equal to their child's
// first key, subtree counts equal to their child's keys, one leaf depth,
// sibling chains per level, the leaf entries against the expected ones, and
// every page of the file either in the tree or on the index's free list.
class TreeChecker {
public:
    using Entry = std::pair<std::vector<uint8_t>, int32_t>;

    explicit TreeChecker(TestTreeCursor& cursor) : cursor_(cursor), file_(cursor.IndexFile()) {}

    // Empty when the tree is sound; else the first problems found.
    std::string Check(const std::vector<Entry>& expected) {
        problems_.str({});
        count_ = 0;
        levels_.clear();
        leaves_.clear();
        seen_.clear();
        leaf_depth_ = 0;
        const int32_t root = file_.GetRootPageNo(cursor_.IndexNo());
        if (root != 0) {
            Visit(root, 1, true, nullptr);
            CheckLevels();
        }
        if (leaves_ != expected) {
            Problem("leaf entries differ from the expected " + std::to_string(expected.size()) + " entries (found " +
                    std::to_string(leaves_.size()) + ")");
        }
        CheckPagesAccounted();
        return problems_.str();
    }

    int Depth() const { return leaf_depth_; }
    // Pages per level, root first.
    const std::map<int, std::vector<int32_t>>& Levels() const { return levels_; }

private:
    void Problem(const std::string& text) {
        if (++count_ <= 8) problems_ << text << "\n";
    }

    // Returns the page's total keys.
    int64_t Visit(int32_t page_no, int depth, bool is_root, const uint8_t* separator) {
        if (!seen_.insert(page_no).second) {
            Problem("page " + std::to_string(page_no) + " reached twice");
            return 0;
        }
        TPage* page = cursor_.Fetch(page_no);
        const std::string at = "page " + std::to_string(page_no) + ": ";
        levels_[depth].push_back(page_no);
        const int n = page->KeyCount();
        const uint8_t type = page->PageType();
        if (is_root && type != kPageRootNonLeaf && type != kPageRootLeaf) Problem(at + "root has type " + std::to_string(type));
        if (!is_root && type != kPageNonLeaf && type != kPageLeaf) Problem(at + "non-root has type " + std::to_string(type));
        if (n == 0) Problem(at + "empty");
        if (page->IsCompressedLeaf()) {
            page->ComputePacking();
            if (page->PackedSize() > index_page_layout::kEntryRoom) Problem(at + "packs beyond the page");
        } else {
            if (n > page->GetMaxKeyCount()) Problem(at + "overfull");
            if (!is_root && page->IsUnderfull()) Problem(at + "underfull with " + std::to_string(n));
        }
        if (is_root && !page->IsLeaf() && n < 2) Problem(at + "root non-leaf with " + std::to_string(n) + " entries");
        if (separator != nullptr && n > 0 && std::memcmp(separator, page->GetKey(1), page->KeyLength()) != 0) {
            Problem(at + "separator differs from the first key");
        }
        for (int i = 2; i <= n; ++i) {
            if (cursor_.CompareKeys(page->GetKey(i - 1), page->GetKey(i), page->KeyLength()) >= 0) {
                Problem(at + "keys out of order at " + std::to_string(i));
            }
        }
        int64_t total = 0;
        if (page->IsLeaf()) {
            if (leaf_depth_ == 0) leaf_depth_ = depth;
            if (leaf_depth_ != depth) Problem(at + "leaf at depth " + std::to_string(depth));
            for (int i = 1; i <= n; ++i) {
                leaves_.emplace_back(std::vector<uint8_t>(page->GetKey(i), page->GetKey(i) + page->KeyLength()),
                                     page->GetRef(i));
            }
            total = n;
        } else {
            std::vector<uint8_t> key(page->KeyLength());
            for (int i = 1; i <= n; ++i) {
                std::memcpy(key.data(), page->GetKey(i), key.size());
                const int32_t child = page->GetRef(i);
                const int32_t counted = page->GetSubtreeKeys(i);
                const int64_t below = Visit(child, depth + 1, false, key.data());
                if (below != counted) {
                    Problem(at + "entry " + std::to_string(i) + " counts " + std::to_string(counted) + ", child holds " +
                            std::to_string(below));
                }
                total += below;
            }
        }
        file_.ReleasePage(page);
        return total;
    }

    // Each level's pages, left to right, are chained by their links.
    void CheckLevels() {
        for (const auto& [depth, pages] : levels_) {
            for (size_t i = 0; i < pages.size(); ++i) {
                TPage* page = cursor_.Fetch(pages[i]);
                const int32_t prior = i == 0 ? 0 : pages[i - 1];
                const int32_t next = i + 1 == pages.size() ? 0 : pages[i + 1];
                if (page->Prior() != prior || page->Next() != next) {
                    Problem("page " + std::to_string(pages[i]) + " at depth " + std::to_string(depth) + " links " +
                            std::to_string(page->Prior()) + "/" + std::to_string(page->Next()) + ", expected " +
                            std::to_string(prior) + "/" + std::to_string(next));
                }
                file_.ReleasePage(page);
            }
        }
    }

    // The file holds this one index: a page is in the tree or free, never both.
    void CheckPagesAccounted() {
        std::set<int32_t> free_pages;
        int32_t p = file_.GetIndexDesc(cursor_.IndexNo()).FreePageHead;
        while (p != 0) {
            if (seen_.count(p) != 0 || !free_pages.insert(p).second || p >= file_.GetNextPageNo()) {
                Problem("free list broken at page " + std::to_string(p));
                return;
            }
            TPage* page = cursor_.Fetch(p);
            if (page->KeyCount() != 0) Problem("free page " + std::to_string(p) + " holds entries");
            p = page->Next();
            file_.ReleasePage(page);
        }
        const size_t pages = static_cast<size_t>(file_.GetNextPageNo() - 1);
        if (seen_.size() + free_pages.size() != pages) {
            Problem(std::to_string(pages) + " pages, " + std::to_string(seen_.size()) + " in the tree, " +
                    std::to_string(free_pages.size()) + " free");
        }
    }

    TestTreeCursor& cursor_;
    TIndexFile& file_;
    std::ostringstream problems_;
    int count_ = 0;
    std::map<int, std::vector<int32_t>> levels_;
    std::vector<Entry> leaves_;
    std::set<int32_t> seen_;
    int leaf_depth_ = 0;
};

}  // namespace kelpar::testing
