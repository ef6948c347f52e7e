// Changes to an index's B-tree, made on the page where the cursor's descent
// ended: key insertion with page splits and new roots, key removal with
// merges, redistribution, root collapse and the unlinking of empty compressed
// leaves, and the propagation of first keys into the separators above. The
// cursor has already adjusted the subtree counts along its path; these
// operations walk back up that path.
//
// Every page reached by a link is checked before anything changes: a link
// outside the file, to the page itself, to an empty or free page, to a page
// of another level or one that does not link back, and a parent that does
// not hold the page at the path's slot, all mean a corrupt index.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/files/index/index_file.h"
#include "engine/files/index/index_file_links.h"
#include "engine/files/index/index_page.h"
#include "engine/library/base/errors.h"

namespace kelpar {

namespace {

// A page fetched for one operation, released when the operation leaves it.
class TPinnedPage {
public:
    explicit TPinnedPage(TIndexFile& file, TPage* page = nullptr) : file_(&file), page_(page) {}
    TPinnedPage(TPinnedPage&& other) noexcept : file_(other.file_), page_(std::exchange(other.page_, nullptr)) {}
    TPinnedPage& operator=(TPinnedPage&& other) noexcept {
        if (this != &other) {
            file_->ReleasePage(page_);
            file_ = other.file_;
            page_ = std::exchange(other.page_, nullptr);
        }
        return *this;
    }
    TPinnedPage(const TPinnedPage&) = delete;
    TPinnedPage& operator=(const TPinnedPage&) = delete;
    ~TPinnedPage() { file_->ReleasePage(page_); }

    TPage* operator->() const { return page_; }
    TPage& operator*() const { return *page_; }
    explicit operator bool() const { return page_ != nullptr; }

private:
    TIndexFile* file_;
    TPage* page_;
};

// The page a link names, range-checked against the file.
TPinnedPage FetchLinked(TBTreeCursorLink& cursor, int32_t page_no) {
    TIndexFile& file = cursor.IndexFile();
    if (page_no < 1 || page_no >= file.GetNextPageNo()) file.RaiseCorrupt();
    TPage* page = nullptr;
    // Changes run under the table's write lock, where the change check
    // cannot find another writer: a refused fetch means a broken tree.
    if (!file.GetPage(cursor, page_no, false, page)) file.RaiseCorrupt();
    return TPinnedPage(file, page);
}

// The neighbour of page on its level that its prior (or next) link names; it
// must link back.
TPinnedPage FetchSibling(TBTreeCursorLink& cursor, const TPage& page, int32_t link, bool prior_side) {
    TIndexFile& file = cursor.IndexFile();
    if (link == 0) file.RaiseCorrupt();
    TPinnedPage sibling = FetchLinked(cursor, link);
    const int32_t back = prior_side ? sibling->Next() : sibling->Prior();
    if (&*sibling == &page || sibling->Freed() || sibling->KeyCount() == 0 || sibling->IsRoot() ||
        sibling->IsLeaf() != page.IsLeaf() || back != page.PageNo()) {
        file.RaiseCorrupt();
    }
    return sibling;
}

// The parent of the page at the path's depth; the path moves up to it. The
// parent must hold the page at the path slot; a slot 0 (a descent before the
// first separator) becomes 1, the entry the descent went through, so that
// later steps on this path see the page's true entry.
TPinnedPage FetchParent(TBTreeCursorLink& cursor, const TPage& page) {
    TIndexFile& file = cursor.IndexFile();
    TIndexPath& path = cursor.Path();
    const int32_t parent_no = path.GetPathPage();
    if (parent_no == 0) file.RaiseCorrupt();
    TPinnedPage parent = FetchLinked(cursor, parent_no);
    path.PopPath();
    if (path.GetPathSlot() == 0) path.SetPathSlot(1);
    const int32_t slot = path.GetPathSlot();
    if (&*parent == &page || parent->IsLeaf() || parent->Freed() || slot < 1 || slot > parent->KeyCount() ||
        parent->GetRef(slot) != page.PageNo()) {
        file.RaiseCorrupt();
    }
    return parent;
}

}  // namespace

// --- Entries ---

void TPage::OpenSlots(int after, int count) {
    const int old = KeyCount();
    if (after < 0 || after > old || count < 0 || old + count > 0xFFFF) RaiseCorrupt();
    if (count == 0) return;
    SetKeyCount(static_cast<uint16_t>(old + count));
    const size_t e = EntrySize();
    uint8_t* base = entries_.data();
    std::memmove(base + static_cast<size_t>(after + count) * e, base + static_cast<size_t>(after) * e,
                 static_cast<size_t>(old - after) * e);
    std::memset(base + static_cast<size_t>(after) * e, 0, static_cast<size_t>(count) * e);
    SetModified();
}

void TPage::CloseSlots(int first, int count) {
    const int old = KeyCount();
    if (first < 1 || count < 0 || first - 1 + count > old) RaiseCorrupt();
    if (count == 0) return;
    const size_t e = EntrySize();
    uint8_t* base = entries_.data();
    const size_t from = static_cast<size_t>(first - 1 + count);
    std::memmove(base + static_cast<size_t>(first - 1) * e, base + from * e, (static_cast<size_t>(old) - from) * e);
    SetKeyCount(static_cast<uint16_t>(old - count));  // zeroes what lies behind
    SetModified();
}

void TPage::CopyEntries(int dest_first, const TPage& source, int source_first, int count) {
    if (count <= 0) return;
    if (source.KeyLength() != KeyLength() || dest_first < 1 || dest_first - 1 + count > KeyCount() ||
        source_first < 1 || source_first - 1 + count > source.KeyCount()) {
        RaiseCorrupt();
    }
    std::memmove(Entry(dest_first), source.Entry(source_first), static_cast<size_t>(count) * EntrySize());
    SetModified();
}

void TPage::InsertEntry(const uint8_t* key, int& position) {
    const size_t k = KeyLength();
    if (position < 0 || position > KeyCount() || k > kMaxKeyLength) RaiseCorrupt();
    // The key may lie in this page's own entries, which are about to move.
    std::array<uint8_t, kMaxKeyLength> copy;
    std::memcpy(copy.data(), key, k);
    OpenSlots(position, 1);
    ++position;
    std::memcpy(Entry(position), copy.data(), k);
}

void TPage::RemoveEntry(int& position) {
    CloseSlots(position, 1);
    position = std::min(position, static_cast<int>(KeyCount()));
}

void TPage::ReplaceKey(const uint8_t* key, int position) {
    std::memmove(GetKey(position), key, KeyLength());
    SetModified();
}

void TPage::ShareEntries(TPage& first, TPage& second, int first_count) {
    const int total = first.KeyCount() + second.KeyCount();
    if (first.KeyLength() != second.KeyLength() || first_count < 0 || first_count > total) first.RaiseCorrupt();
    const size_t e = first.EntrySize();
    std::vector<uint8_t> work(static_cast<size_t>(total) * e);
    if (first.KeyCount() > 0) std::memcpy(work.data(), first.Entry(1), first.KeyCount() * e);
    if (second.KeyCount() > 0) {
        std::memcpy(work.data() + first.KeyCount() * e, second.Entry(1), second.KeyCount() * e);
    }
    first.SetKeyCount(static_cast<uint16_t>(first_count));
    second.SetKeyCount(static_cast<uint16_t>(total - first_count));
    if (first_count > 0) std::memcpy(first.Entry(1), work.data(), static_cast<size_t>(first_count) * e);
    if (total > first_count) {
        std::memcpy(second.Entry(1), work.data() + static_cast<size_t>(first_count) * e,
                    static_cast<size_t>(total - first_count) * e);
    }
    first.SetModified();
    second.SetModified();
}

// --- Insertion ---

void TPage::PropagateFirstKey(TBTreeCursorLink& cursor, const uint8_t* key) {
    TIndexPath& path = cursor.Path();
    if (path.GetPathPage() == 0 || path.GetPathSlot() != 1) return;
    TPathDepthGuard depth(path);
    TPinnedPage parent = FetchParent(cursor, *this);
    const int slot = path.GetPathSlot();
    parent->ReplaceKey(key, slot);
    parent->PropagateFirstKey(cursor, parent->GetKey(slot));
}

void TPage::InsertKey(TBTreeCursorLink& cursor, const uint8_t* key, int32_t ref, int32_t subtree_keys) {
    TIndexPath& path = cursor.Path();
    TPathDepthGuard depth(path);
    int position = path.GetPathSlot();
    InsertEntry(key, position);
    path.SetPathSlot(position);
    SetRef(position, ref);
    SetSubtreeKeys(position, subtree_keys);
    ComputePacking();
    const uint16_t keys_with_it = KeyCount();
    try {
        PropagateFirstKey(cursor, GetKey(position));
        SplitIfOverfull(cursor);
    } catch (...) {
        // Failed before any page split (the process out of memory for the
        // parent or the new page): the key comes out again, so the tree is
        // as it was and the caller's failure leaves nothing of the change.
        if (KeyCount() == keys_with_it) TakeBackEntry(cursor, position);
        throw;
    }
}

void TPage::TakeBackEntry(TBTreeCursorLink& cursor, int position) noexcept {
    try {
        RemoveEntry(position);
        ComputePacking();
        cursor.Path().SetPathSlot(position);
        // A first key handed up to the parents goes back to the one it
        // replaced (a parent that cannot be read keeps a lower key than the
        // page's first: a descent still finds every key of the page).
        if (position == 1 && KeyCount() > 0) PropagateFirstKey(cursor, GetKey(1));
    } catch (...) {
    }
}

namespace {

// A page taken for a split that did not happen goes back to the free list.
void GiveBackPage(TBTreeCursorLink& cursor, TPinnedPage& page) noexcept {
    if (!page) return;
    try {
        cursor.IndexFile().FreePage(cursor, &*page);
    } catch (...) {
        // A page of another index cannot be here.
    }
}

}  // namespace

// A split either happens whole, up to the new root, or leaves the tree as it
// was: every page and all the room it takes are had before this page
// changes, and when the parent cannot take the new page (its own split
// failed the same way) the split is taken back and the new page freed.
void TPage::SplitIfOverfull(TBTreeCursorLink& cursor) {
    if (!IsOverfull()) return;
    TIndexFile& file = cursor.IndexFile();
    TIndexPath& path = cursor.Path();
    TPathDepthGuard depth(path);
    const bool was_root = IsRoot();
    const uint8_t page_type = PageType();
    TPinnedPage parent(file);
    if (was_root) {
        // A root can only be split from the top of the path.
        if (path.Depth() != 1) file.RaiseTableError(KELPAR_TABLEFULL);
    } else {
        parent = FetchParent(cursor, *this);
    }
    TPinnedPage new_page(file);
    TPinnedPage root(file);
    TPinnedPage next(file);
    try {
        TPage* fresh = nullptr;
        file.AllocatePage(cursor, fresh);
        new_page = TPinnedPage(file, fresh);
        if (was_root) {
            TPage* fresh_root = nullptr;
            file.AllocatePage(cursor, fresh_root);
            root = TPinnedPage(file, fresh_root);
            root->ReserveEntries(2);
        }
        // Evening out compressed halves may move all but one entry across.
        new_page->ReserveEntries(KeyCount());
        // The old next page is fetched (and checked) before anything changes.
        if (Next() != 0) next = FetchSibling(cursor, *this, Next(), false);
    } catch (...) {
        // Freed in the order taken back: the free list is as it was.
        GiveBackPage(cursor, root);
        GiveBackPage(cursor, new_page);
        throw;
    }
    Split(*new_page, next ? &*next : nullptr);
    if (!was_root) {
        const int slot = path.GetPathSlot();
        const int32_t old_subtree_keys = parent->GetSubtreeKeys(slot);
        const uint16_t parent_keys = parent->KeyCount();
        parent->SetSubtreeKeys(slot, GetTotalKeys());
        try {
            parent->InsertKey(cursor, new_page->GetKey(1), new_page->PageNo(), new_page->GetTotalKeys());
        } catch (...) {
            // A parent that failed took its entry for the new page back (and
            // its own split with it): this split goes too, so that the caller
            // finds the page as it was before the split.
            if (parent->KeyCount() == parent_keys) {
                parent->SetSubtreeKeys(slot, old_subtree_keys);
                TakeBackSplit(*new_page, next ? &*next : nullptr, page_type);
                GiveBackPage(cursor, new_page);
            }
            throw;
        }
        return;
    }
    root->SetPageType(kPageRootNonLeaf);
    root->SetKeyCount(2);
    const TPage* children[] = {this, &*new_page};
    for (int i = 1; i <= 2; ++i) {
        const TPage& child = *children[i - 1];
        std::memcpy(root->GetKey(i), child.GetKey(1), KeyLength());
        root->SetRef(i, child.PageNo());
        root->SetSubtreeKeys(i, child.GetTotalKeys());
    }
    root->ComputePacking();
    file.SetRootPageNo(cursor.IndexNo(), root->PageNo());
    path.SetPathSlot(2);
}

void TPage::TakeBackSplit(TPage& new_page, TPage* next, uint8_t page_type) noexcept {
    try {
        const int kept = KeyCount();
        const int moved = new_page.KeyCount();
        // This page held them all before the split: its room is there.
        SetKeyCount(static_cast<uint16_t>(kept + moved));
        CopyEntries(kept + 1, new_page, 1, moved);
        new_page.SetKeyCount(0);
        SetPageType(page_type);
        SetNext(next != nullptr ? next->PageNo() : 0);
        if (next != nullptr) next->SetPrior(PageNo());
        new_page.SetPrior(0);
        new_page.SetNext(0);
        SetModified();
        new_page.SetModified();
        ComputePacking();
        new_page.ComputePacking();
    } catch (...) {
        // Only a corrupt page raises here.
    }
}

void TPage::Split(TPage& new_page, TPage* next) {
    const int n = KeyCount();
    const int moved = n / 2;
    if (moved < 1 || &new_page == this || new_page.KeyCount() != 0 || new_page.KeyLength() != KeyLength()) {
        RaiseCorrupt();
    }
    new_page.SetKeyCount(static_cast<uint16_t>(moved));
    new_page.CopyEntries(1, *this, n - moved + 1, moved);
    SetKeyCount(static_cast<uint16_t>(n - moved));
    const uint8_t type = IsLeaf() ? kPageLeaf : kPageNonLeaf;
    SetPageType(type);
    new_page.SetPageType(type);
    if (next != nullptr) {
        next->SetPrior(new_page.PageNo());
        new_page.SetNext(next->PageNo());
    }
    SetNext(new_page.PageNo());
    new_page.SetPrior(PageNo());
    SetModified();
    new_page.SetModified();
    ComputePacking();
    new_page.ComputePacking();
    if (!IsCompressedLeaf()) return;

    // Halves by count need not fit by size: move entries across the cut
    // until both do.
    const auto room = index_page_layout::kEntryRoom;
    if (PackedSize() > room) {
        while (PackedSize() > room) {
            if (KeyCount() < 2) RaiseCorrupt();
            new_page.OpenSlots(0, 1);
            new_page.CopyEntries(1, *this, KeyCount(), 1);
            int last = KeyCount();
            RemoveEntry(last);
            ComputePacking();
            new_page.ComputePacking();
        }
        if (new_page.PackedSize() > room) RaiseCorrupt();
    } else {
        while (new_page.PackedSize() > room) {
            if (new_page.KeyCount() < 2) RaiseCorrupt();
            OpenSlots(KeyCount(), 1);
            CopyEntries(KeyCount(), new_page, 1, 1);
            int first = 1;
            new_page.RemoveEntry(first);
            ComputePacking();
            new_page.ComputePacking();
            if (PackedSize() > room) RaiseCorrupt();
        }
    }
}

// --- Removal ---

void TPage::DeleteKey(TBTreeCursorLink& cursor) {
    TIndexPath& path = cursor.Path();
    TPathDepthGuard depth(path);
    int position = path.GetPathSlot();
    RemoveEntry(position);
    path.SetPathSlot(position);
    ComputePacking();
    if (KeyCount() > 0) PropagateFirstKey(cursor, GetKey(position));
    if (IsCompressedLeaf()) {
        if (KeyCount() == 0) {
            RemoveEmptyCompressedLeaf(cursor);
        } else {
            // Removing a key can lengthen its neighbour's packed form (a
            // shorter shared prefix) beyond what the key itself took.
            SplitIfOverfull(cursor);
        }
        return;
    }
    if (IsUnderfull()) RepairUnderfull(cursor);
}

void TPage::RemoveEmptyCompressedLeaf(TBTreeCursorLink& cursor) {
    TIndexFile& file = cursor.IndexFile();
    if (IsRoot()) {
        SetPrior(0);
        SetNext(0);
        file.FreePage(cursor, this);
        file.SetRootPageNo(cursor.IndexNo(), 0);
        return;
    }
    TIndexPath& path = cursor.Path();
    TPathDepthGuard depth(path);
    TPinnedPage next(file);
    TPinnedPage prior(file);
    if (Next() != 0) next = FetchSibling(cursor, *this, Next(), false);
    if (Prior() != 0) prior = FetchSibling(cursor, *this, Prior(), true);
    TPinnedPage parent = FetchParent(cursor, *this);
    if (next) next->SetPrior(Prior());
    if (prior) prior->SetNext(Next());
    SetPrior(0);
    SetNext(0);
    file.FreePage(cursor, this);
    parent->DeleteKey(cursor);
}

void TPage::RepairUnderfull(TBTreeCursorLink& cursor) {
    TIndexFile& file = cursor.IndexFile();
    if (IsRoot()) {
        if (IsLeaf()) {
            if (KeyCount() > 0) return;
            SetPrior(0);
            SetNext(0);
            file.FreePage(cursor, this);
            file.SetRootPageNo(cursor.IndexNo(), 0);
        } else if (KeyCount() == 1) {
            // One child left: it becomes the root.
            TPinnedPage child = FetchLinked(cursor, GetRef(1));
            if (&*child == this || child->Freed() || child->KeyCount() == 0 || child->IsRoot()) file.RaiseCorrupt();
            file.SetRootPageNo(cursor.IndexNo(), child->PageNo());
            child->SetPageType(child->IsLeaf() ? kPageRootLeaf : kPageRootNonLeaf);
            child->SetPrior(0);
            child->SetNext(0);
            int position = 1;
            RemoveEntry(position);
            file.FreePage(cursor, this);
        }
        return;
    }

    TIndexPath& path = cursor.Path();
    TPathDepthGuard depth(path);
    TPinnedPage parent = FetchParent(cursor, *this);
    const int s = path.GetPathSlot();
    const bool prior_side = s > 1;
    // The sibling shares the parent: the entry before this page's, or after it.
    const int sibling_slot = prior_side ? s - 1 : s + 1;
    if (sibling_slot > parent->KeyCount()) file.RaiseCorrupt();
    TPinnedPage sibling = FetchSibling(cursor, *this, prior_side ? Prior() : Next(), prior_side);
    if (sibling->PageNo() != parent->GetRef(sibling_slot)) file.RaiseCorrupt();
    const bool merge = KeyCount() + sibling->KeyCount() < GetMaxKeyCount();

    if (prior_side) {
        if (merge) {
            MergeIntoPrior(cursor, *sibling);
            file.FreePage(cursor, this);
            parent->SetSubtreeKeys(s - 1, sibling->GetTotalKeys());
            parent->DeleteKey(cursor);
        } else {
            BalanceWithPrior(*sibling);
            parent->ReplaceKey(GetKey(1), s);
            parent->SetSubtreeKeys(s, GetTotalKeys());
            parent->SetSubtreeKeys(s - 1, sibling->GetTotalKeys());
        }
        return;
    }
    if (merge) {
        MergeIntoNext(cursor, *sibling);
        file.FreePage(cursor, this);
        parent->ReplaceKey(sibling->GetKey(1), s + 1);
        parent->SetSubtreeKeys(s + 1, sibling->GetTotalKeys());
        parent->DeleteKey(cursor);
    } else {
        BalanceWithNext(*sibling);
        parent->SetSubtreeKeys(s, GetTotalKeys());
        parent->ReplaceKey(sibling->GetKey(1), s + 1);
        parent->SetSubtreeKeys(s + 1, sibling->GetTotalKeys());
    }
}

void TPage::BalanceWithPrior(TPage& sibling) {
    if (&sibling == this) RaiseCorrupt();
    const int total = sibling.KeyCount() + KeyCount();
    ShareEntries(sibling, *this, (total + 1) / 2);
}

void TPage::BalanceWithNext(TPage& sibling) {
    if (&sibling == this) RaiseCorrupt();
    const int total = KeyCount() + sibling.KeyCount();
    ShareEntries(*this, sibling, total / 2);
}

void TPage::MergeIntoPrior(TBTreeCursorLink& cursor, TPage& sibling) {
    if (&sibling == this) RaiseCorrupt();
    TPinnedPage next(cursor.IndexFile());
    if (Next() != 0) next = FetchSibling(cursor, *this, Next(), false);
    const int at = sibling.KeyCount();
    const int count = KeyCount();
    sibling.OpenSlots(at, count);
    sibling.CopyEntries(at + 1, *this, 1, count);
    SetKeyCount(0);
    if (next) next->SetPrior(sibling.PageNo());
    sibling.SetNext(Next());
    SetPrior(0);
    SetNext(0);
    SetModified();
    sibling.SetModified();
}

void TPage::MergeIntoNext(TBTreeCursorLink& cursor, TPage& sibling) {
    if (&sibling == this) RaiseCorrupt();
    TPinnedPage prior(cursor.IndexFile());
    if (Prior() != 0) prior = FetchSibling(cursor, *this, Prior(), true);
    const int count = KeyCount();
    sibling.OpenSlots(0, count);
    sibling.CopyEntries(1, *this, 1, count);
    SetKeyCount(0);
    if (prior) prior->SetNext(sibling.PageNo());
    sibling.SetPrior(Prior());
    SetPrior(0);
    SetNext(0);
    SetModified();
    sibling.SetModified();
}

}  // namespace kelpar
