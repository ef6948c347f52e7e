// The whole check of a table's three files (see table_check.h).
#include "support/table_check.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include "engine/core/cursor/cursor_keys.h"
#include "engine/core/table/data_table.h"
#include "engine/files/blob/blob_file.h"
#include "engine/files/data/data_file.h"
#include "engine/files/data/record_image.h"
#include "engine/files/index/index_file.h"
#include "engine/files/index/index_header.h"
#include "engine/files/table_file_owner.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"

namespace kelpar::testing {
namespace {

using Key = std::vector<uint8_t>;

// More than this and the rest says nothing new.
constexpr size_t kMaxProblems = 200;
// Only the first ten unaccounted index pages or BLOB blocks are named one by one; past that, a
// single line gives their total.
constexpr int kMaxLeftOverListed = 10;

std::string Text(int64_t n) { return std::to_string(n); }

// Carries only the error's code; the table is known from the caller's label.
std::string ErrorText(const EKELPAREngineError& e) { return "engine error " + Text(e.ErrorCode); }

// A fetch on behalf of one descriptor slot; nothing changes behind a check.
class SlotLink : public TIndexCursorLink {
public:
    // Reports its slot to the index file, so each page fetch is made on behalf of that descriptor.
    explicit SlotLink(int slot) : slot_(slot) {}
    int IndexNo() const override { return slot_; }
    bool ReadLockAndResync() override { return false; }

private:
    int slot_;
};

// Gives the page back when the pin leaves scope, so the early returns and engine errors after a
// successful GetPage still release it. Copying is deleted so each page is released once.
class PagePin {
public:
    PagePin(TIndexFile& file, TPage* page) : file_(file), page_(page) {}
    ~PagePin() { file_.ReleasePage(page_); }
    PagePin(const PagePin&) = delete;
    PagePin& operator=(const PagePin&) = delete;

private:
    TIndexFile& file_;
    TPage* page_;
};

// The same for a BLOB block: ReleaseBlock runs on every path out of the scope that fetched it.
class BlockPin {
public:
    BlockPin(TBlobFile& file, TBlock* block) : file_(file), block_(block) {}
    ~BlockPin() { file_.ReleaseBlock(block_); }
    BlockPin(const BlockPin&) = delete;
    BlockPin& operator=(const BlockPin&) = delete;

private:
    TBlobFile& file_;
    TBlock* block_;
};

// A copy of one record slot. readable stays false when the slot could not be read or had a bad
// status byte; deleted then means nothing and later checks skip the slot.
struct SlotImage {
    bool readable = false;
    bool deleted = false;
    std::vector<uint8_t> image;
};

// One index's walk: pages per level (root first, left to right) with their
// links, and the leaf entries in tree order.
struct TreeWalk {
    int slot = 0;
    std::string name;
    // Points at a TCursorKeys local to one loop pass in CheckIndexes, so a walk must not outlive
    // that pass.
    const TCursorKeys* keys = nullptr;
    // Depth (1 is the root) to the pages met at that depth. Visit recurses through entries in
    // order, so each list runs left to right.
    std::map<int, std::vector<int32_t>> levels;
    std::map<int32_t, std::pair<int32_t, int32_t>> links;  // page -> prior, next
    // Leaf key bytes with the slot number each entry refers to.
    std::vector<std::pair<Key, int32_t>> leaves;
    // Stays 0 until the first leaf is met; that leaf's depth becomes the one all others must
    // match.
    int leaf_depth = 0;
};

// Collects every problem as a line of text instead of stopping at the first. page_owner_ and
// block_owner_ are shared by all trees and lists, so a page or block claimed by two of them is
// caught wherever the second claim comes from.
class TableChecker {
public:
    TableChecker(TDataFile& data, TIndexFile& index, TBlobFile* blob) : data_(data), index_(index), blob_(blob) {}

    // Records are read first because the deleted-chain, count, key and BLOB checks all read
    // slots_. If reading raises, those checks are skipped, but the index trees and free lists are
    // still walked.
    std::vector<std::string> Run() {
        const bool records = Guarded("data file", [&] { ReadRecords(); });
        if (records) {
            CheckDeletedChain();
            CheckActiveCount();
        }
        Guarded("index file", [&] { CheckIndexes(records); });
        Guarded("index file free lists", [&] { CheckFreePageLists(); });
        // Must follow both the tree walks and the free lists, since only then does page_owner_
        // hold every claimed page. It is not guarded, as it reads nothing from the file.
        CheckPagesAccounted();
        if (records) Guarded("BLOB file", [&] { CheckBlobs(); });
        // Pushed directly, past the cap, so the result can hold one line more than kMaxProblems.
        if (dropped_ > 0) problems_.push_back("... and " + Text(dropped_) + " further problems");
        return problems_;
    }

private:
    // The first kMaxProblems lines are kept; later ones are only counted.
    void Problem(std::string text) {
        if (problems_.size() < kMaxProblems) {
            problems_.push_back(std::move(text));
        } else {
            ++dropped_;
        }
    }

    // Turns an engine error into a problem under the given label and returns false. Other
    // exceptions are not caught here.
    template <typename Action>
    bool Guarded(const std::string& where, Action&& action) {
        try {
            action();
            return true;
        } catch (const EKELPAREngineError& e) {
            Problem(where + ": " + ErrorText(e));
        }
        return false;
    }

    // ---- Data file ----

    void ReadRecords() {
        // Slots are numbered 1 to count. slots_ is one longer so that index n is slot n.
        const int32_t count = data_.GetPhysicalRecordCount();
        const uint16_t size = data_.GetRecordSize();
        slots_.assign(static_cast<size_t>(count) + 1, {});
        for (int32_t n = 1; n <= count; ++n) {
            TRecord* record = nullptr;
            try {
                if (!data_.GetRecord(nullptr, n, true, false, true, record)) {
                    Problem("record " + Text(n) + ": not readable");
                    continue;
                }
            } catch (const EKELPAREngineError& e) {
                Problem("record " + Text(n) + ": " + ErrorText(e));
                continue;
            }
            SlotImage& slot = slots_[static_cast<size_t>(n)];
            // The image is copied before ReleaseRecord, so the record is given back at once and
            // the copy is what all later checks read.
            slot.image.assign(record->GetImage(), record->GetImage() + size);
            data_.ReleaseRecord(record);
            // 0 is active and 1 deleted. Any other value is reported and leaves the slot
            // unreadable, so it is not counted either way.
            const uint8_t status = slot.image[record_image::kDeletedFlag];
            if (status > 1) {
                Problem("record " + Text(n) + ": status byte " + Text(status));
                continue;
            }
            slot.readable = true;
            slot.deleted = status == 1;
            if (!slot.deleted) {
                ++active_;
                // An active record's link field holds its own number: slot 7 must read 7. A
                // deleted record's link field is instead the next link of the deleted chain.
                const int32_t own = LoadLE<int32_t>(slot.image.data() + record_image::kLink);
                if (own != n) Problem("record " + Text(n) + ": active image holds number " + Text(own));
            }
        }
    }

    // Bounds-checked, so any number taken from a link or an index entry may be passed;
    // out-of-range numbers give false.
    bool Active(int32_t n) const {
        return n >= 1 && static_cast<size_t>(n) < slots_.size() && slots_[static_cast<size_t>(n)].readable &&
               !slots_[static_cast<size_t>(n)].deleted;
    }
    bool Deleted(int32_t n) const {
        return n >= 1 && static_cast<size_t>(n) < slots_.size() && slots_[static_cast<size_t>(n)].readable &&
               slots_[static_cast<size_t>(n)].deleted;
    }

    void CheckDeletedChain() {
        const int32_t count = data_.GetPhysicalRecordCount();
        std::set<int32_t> on_chain;
        // Follows the header's DeletedHead through each deleted record's link field until 0,
        // stopping at the first link out of range, the first repeat or the first slot that is not
        // deleted. For example, head 5, slot 5 linking to 2 and slot 2 linking to 0 give the chain
        // {5, 2}.
        for (int32_t n = data_.Header().DeletedHead; n != 0;) {
            if (n < 1 || n > count) {
                Problem("deleted chain: link to slot " + Text(n) + " outside 1.." + Text(count));
                break;
            }
            if (!on_chain.insert(n).second) {
                Problem("deleted chain: slot " + Text(n) + " met twice (a cycle)");
                break;
            }
            if (!Deleted(n)) {
                Problem("deleted chain: slot " + Text(n) + " is not a deleted record");
                break;
            }
            n = LoadLE<int32_t>(slots_[static_cast<size_t>(n)].image.data() + record_image::kLink);
        }
        // A table without a primary index never reuses a slot: each deleted
        // record starts the chain afresh and an append empties it, so its
        // older deleted records are off the chain by design.
        if (index_.GetNoPrimaryIndex()) return;
        // With a primary index, every readable deleted slot must have been met on the chain.
        for (int32_t n = 1; n <= count; ++n) {
            if (Deleted(n) && on_chain.count(n) == 0) Problem("deleted record " + Text(n) + " is not on the deleted chain");
        }
    }

    void CheckActiveCount() {
        // The index header's record count must equal the active records counted in ReadRecords.
        if (index_.GetRecordCount() != active_) {
            Problem("index header: active-record count " + Text(index_.GetRecordCount()) + ", the data file holds " +
                    Text(active_) + " active records");
        }
    }

    // ---- Indexes ----

    static std::string IndexName(int slot, const TIndexDesc& desc) {
        if (slot == kPrimarySlot) return "primary index";
        if (slot == kDeletedIndexSlot) return "index \"Sys Deleted\"";
        return "index \"" + desc.IndexName + "\"";
    }

    // Slots are checked in this order: the primary index if the table has one, secondary slots 1
    // to GetIndexCount, and then the deleted-records index.
    void CheckIndexes(bool records) {
        std::vector<int> slots;
        if (!index_.GetNoPrimaryIndex()) slots.push_back(kPrimarySlot);
        for (int s = 1; s <= index_.GetIndexCount(); ++s) slots.push_back(s);
        slots.push_back(kDeletedIndexSlot);
        for (int slot : slots) {
            const TIndexDesc desc = index_.GetIndexDesc(slot);
            TreeWalk walk;
            walk.slot = slot;
            walk.name = IndexName(slot, desc);
            TCursorKeys keys;
            // If the descriptor cannot be loaded into a key builder, that index is skipped. The
            // problem is already recorded by Guarded.
            if (!Guarded(walk.name + ": descriptor", [&] {
                    keys.LoadIndex(slot, desc, data_.FieldDescs(), data_.GetRecordSize(),
                                   static_cast<uint16_t>(data_.GetLanguageId()), data_.GetSortId());
                })) {
                continue;
            }
            walk.keys = &keys;
            // A root page of 0 means an empty tree, so nothing is walked. The key check still
            // runs, and every record that should have a key is reported missing.
            if (desc.RootPage != 0) {
                Visit(walk, desc.RootPage, 1, true, nullptr);
                CheckLevels(walk);
                CheckLeafOrder(walk);
            }
            if (records) CheckKeysAgainstRecords(walk, desc.KeyLength);
        }
    }

    // Returns the leaf entries under the page.
    int64_t Visit(TreeWalk& walk, int32_t page_no, int depth, bool is_root, const Key* separator) {
        // Visit checks the page's range, the depth limit and whether the page is already owned,
        // and only then reads it. A rejected page counts as 0 leaf entries.
        const std::string at = walk.name + ", page " + Text(page_no) + ": ";
        if (page_no < 1 || page_no >= index_.GetNextPageNo()) {
            Problem(at + "outside the file (" + Text(index_.GetNextPageNo() - 1) + " pages)");
            return 0;
        }
        if (depth > kMaxPathDepth) {
            Problem(at + "deeper than " + Text(kMaxPathDepth) + " levels");
            return 0;
        }
        // The page is claimed before it is read, so an unreadable page is still owned and is not
        // listed again by CheckPagesAccounted.
        const auto [owner, fresh] = page_owner_.emplace(page_no, walk.name + " tree");
        if (!fresh) {
            Problem(at + "reached again, already in the " + owner->second);
            return 0;
        }
        TPage* page = nullptr;
        try {
            SlotLink link(walk.slot);
            if (!index_.GetPage(link, page_no, false, page)) {
                Problem(at + "not readable");
                return 0;
            }
        } catch (const EKELPAREngineError& e) {
            Problem(at + ErrorText(e));
            return 0;
        }
        PagePin pin(index_, page);
        walk.levels[depth].push_back(page_no);
        walk.links[page_no] = {page->Prior(), page->Next()};

        const int n = page->KeyCount();
        const uint16_t length = page->KeyLength();
        const uint8_t type = page->PageType();
        if (is_root && type != kPageRootNonLeaf && type != kPageRootLeaf) Problem(at + "root of type " + Text(type));
        if (!is_root && type != kPageNonLeaf && type != kPageLeaf) Problem(at + "non-root of type " + Text(type));
        if (n == 0) Problem(at + "empty");
        // A compressed leaf is judged by its packed size against the entry room. Other pages are
        // judged by key count; only non-root pages may not be underfull.
        if (page->IsCompressedLeaf()) {
            page->ComputePacking();
            if (page->PackedSize() > index_page_layout::kEntryRoom) Problem(at + "packs beyond the page");
        } else {
            if (n > page->GetMaxKeyCount()) Problem(at + "overfull with " + Text(n) + " entries");
            if (!is_root && page->IsUnderfull()) Problem(at + "underfull with " + Text(n) + " entries");
        }
        if (is_root && !page->IsLeaf() && n < 2) Problem(at + "non-leaf root with " + Text(n) + " entries");
        // The parent's entry pointing here must equal this page's first key byte for byte over
        // this page's key length.
        if (separator != nullptr && n > 0 && std::memcmp(separator->data(), page->GetKey(1), length) != 0) {
            Problem(at + "its parent's separator differs from its first key");
        }
        if (!page->IsLeaf()) {
            // Separators in a non-leaf page must strictly ascend in the index's own collation
            // (CompareKeys), not in byte order.
            for (int i = 2; i <= n; ++i) {
                if (walk.keys->CompareKeys(page->GetKey(i - 1), page->GetKey(i), length) >= 0) {
                    Problem(at + "separators out of order at entry " + Text(i));
                }
            }
        }

        if (page->IsLeaf()) {
            if (walk.leaf_depth == 0) walk.leaf_depth = depth;
            if (walk.leaf_depth != depth) {
                Problem(at + "leaf at depth " + Text(depth) + ", others at " + Text(walk.leaf_depth));
            }
            for (int i = 1; i <= n; ++i) {
                // Entries are appended in walk order, so walk.leaves ends up in tree order for
                // CheckLeafOrder.
                walk.leaves.emplace_back(Key(page->GetKey(i), page->GetKey(i) + length), page->GetRef(i));
            }
            return n;
        }
        int64_t total = 0;
        Key key(length);
        for (int i = 1; i <= n; ++i) {
            // Each entry's key becomes the separator handed to the child it refers to.
            std::memcpy(key.data(), page->GetKey(i), length);
            const int32_t child = page->GetRef(i);
            // Each non-leaf entry stores the key count of its subtree. For example, an entry
            // stating 40 over leaves that hold 39 is reported.
            const int32_t counted = page->GetSubtreeKeys(i);
            const int64_t below = Visit(walk, child, depth + 1, false, &key);
            if (below != counted) {
                Problem(at + "entry " + Text(i) + " counts " + Text(counted) + " keys, its subtree holds " + Text(below));
            }
            total += below;
        }
        return total;
    }

    // Each level's pages, left to right, are chained both ways.
    void CheckLevels(const TreeWalk& walk) {
        // On each level, the expected prior is the left neighbour and the expected next is the
        // right neighbour, with 0 at the ends. For the level [4, 9, 12], page 9 must link 4 and
        // 12, and page 4 must link 0 and 9. Pages rejected during the walk are absent from the
        // list.
        for (const auto& [depth, pages] : walk.levels) {
            for (size_t i = 0; i < pages.size(); ++i) {
                const int32_t prior = i == 0 ? 0 : pages[i - 1];
                const int32_t next = i + 1 == pages.size() ? 0 : pages[i + 1];
                const auto& [has_prior, has_next] = walk.links.at(pages[i]);
                if (has_prior != prior || has_next != next) {
                    Problem(walk.name + ", page " + Text(pages[i]) + " at depth " + Text(depth) + ": links prior " +
                            Text(has_prior) + " / next " + Text(has_next) + ", expected " + Text(prior) + " / " +
                            Text(next));
                }
            }
        }
    }

    // The leaves in tree order ascend strictly in the index's own order.
    void CheckLeafOrder(const TreeWalk& walk) {
        // At most five disorders are reported per index, on top of the overall cap.
        int reported = 0;
        for (size_t i = 1; i < walk.leaves.size() && reported < 5; ++i) {
            const Key& a = walk.leaves[i - 1].first;
            const Key& b = walk.leaves[i].first;
            if (walk.keys->CompareKeys(a.data(), b.data(), static_cast<uint16_t>(a.size())) >= 0) {
                Problem(walk.name + ": keys out of order at leaf entry " + Text(static_cast<int64_t>(i) + 1) +
                        " (slots " + Text(walk.leaves[i - 1].second) + ", " + Text(walk.leaves[i].second) + ")");
                ++reported;
            }
        }
    }

    std::string SlotText(int32_t n) const {
        if (Active(n)) return "record " + Text(n);
        if (Deleted(n)) return "deleted record " + Text(n);
        return "slot " + Text(n);
    }

    // Each live record's key once, pointing at its slot, and nothing else;
    // the deleted-records index holds one key per slot, deleted or not.
    void CheckKeysAgainstRecords(const TreeWalk& walk, uint16_t key_length) {
        // Each readable slot's key is built from its copied image. Slots whose key cannot be built
        // are reported and left out of the expected set.
        const bool every_slot = walk.slot == kDeletedIndexSlot;
        std::map<Key, int32_t> expected;
        Key key(key_length);
        for (int32_t n = 1; static_cast<size_t>(n) < slots_.size(); ++n) {
            const SlotImage& slot = slots_[static_cast<size_t>(n)];
            if (!slot.readable || (slot.deleted && !every_slot)) continue;
            if (!Guarded(walk.name + ", key of " + SlotText(n),
                         [&] { walk.keys->BuildKey(slot.image.data(), key.data(), slot.image.data()); })) {
                continue;
            }
            // When two slots build the same key, only the first stays expected; the duplicate is
            // reported here.
            const auto [it, fresh] = expected.emplace(key, n);
            if (!fresh) Problem(walk.name + ": " + SlotText(it->second) + " and " + SlotText(n) + " have the same key");
        }
        std::map<Key, int> found;
        for (const auto& [leaf_key, ref] : walk.leaves) {
            const auto it = expected.find(leaf_key);
            if (it == expected.end()) {
                Problem(walk.name + ": holds a key that no record has, pointing at " + SlotText(ref));
                continue;
            }
            // Reported when the count reaches exactly 2, so a key held three times gives one line.
            if (++found[leaf_key] == 2) Problem(walk.name + ": the key of " + SlotText(it->second) + " is held twice");
            if (ref != it->second) {
                Problem(walk.name + ": the key of " + SlotText(it->second) + " points at slot " + Text(ref));
            }
        }
        // Any expected key never met among the leaves is missing from the index.
        for (const auto& [want, n] : expected) {
            if (found.count(want) == 0) Problem(walk.name + ": the key of " + SlotText(n) + " is missing");
        }
    }

    // Every slot's free list (removed descriptors keep theirs) in range, empty
    // pages only, no page met twice.
    void CheckFreePageLists() {
        // Walks slots 0 up to kReservedSlot, following FreePageHead and then each page's Next. The
        // claims go into the same page_owner_ the trees filled, so a page both in a tree and on a
        // list is reported.
        for (int slot = 0; slot < kReservedSlot; ++slot) {
            const std::string list = "free list of index slot " + Text(slot);
            for (int32_t p = index_.GetIndexDesc(slot).FreePageHead; p != 0;) {
                if (p < 1 || p >= index_.GetNextPageNo()) {
                    Problem(list + ": link to page " + Text(p) + " outside the file");
                    break;
                }
                const auto [owner, fresh] = page_owner_.emplace(p, list);
                if (!fresh) {
                    Problem(list + ": page " + Text(p) + " is already in the " + owner->second);
                    break;
                }
                TPage* page = nullptr;
                try {
                    SlotLink link(slot);
                    if (!index_.GetPage(link, p, false, page)) {
                        Problem(list + ": page " + Text(p) + " not readable");
                        break;
                    }
                } catch (const EKELPAREngineError& e) {
                    Problem(list + ": page " + Text(p) + ": " + ErrorText(e));
                    break;
                }
                PagePin pin(index_, page);
                // A page on a free list must hold no entries.
                if (page->KeyCount() != 0) Problem(list + ": page " + Text(p) + " holds " + Text(page->KeyCount()) + " entries");
                p = page->Next();
            }
        }
    }

    void CheckPagesAccounted() {
        int left_over = 0;
        // Every page from 1 to GetNextPageNo - 1 must have been claimed by a tree or a free list.
        for (int32_t p = 1; p < index_.GetNextPageNo(); ++p) {
            if (page_owner_.count(p) != 0) continue;
            if (++left_over <= kMaxLeftOverListed) Problem("index page " + Text(p) + " is in no tree and on no free list");
        }
        if (left_over > kMaxLeftOverListed) Problem(Text(left_over) + " index pages in all are in no tree and on no free list");
    }

    // ---- BLOBs ----

    void CheckBlobs() {
        // Only stored BLOB fields are checked; computed ones hold no reference.
        std::vector<TFieldDesc> fields;
        for (const TFieldDesc& d : data_.FieldDescs()) {
            if (d.FieldType == kFieldTypeBlob && d.Computed == 0) fields.push_back(d);
        }
        if (fields.empty()) return;
        // This happens when the three-argument CheckTableFiles is given a null BLOB file for a
        // table that has BLOB fields.
        if (blob_ == nullptr) {
            Problem("the table has BLOB fields but no BLOB file was checked");
            return;
        }
        const uint16_t size = data_.GetRecordSize();
        for (int32_t n = 1; static_cast<size_t>(n) < slots_.size(); ++n) {
            if (!Active(n)) continue;
            const uint8_t* image = slots_[static_cast<size_t>(n)].image.data();
            for (const TFieldDesc& f : fields) {
                const std::string what = "record " + Text(n) + " field " + f.FieldName;
                // The reference spans 9 bytes from the field's offset: the first block number at
                // +1 and the BlobId at +5.
                if (size_t{f.Offset} + 9 > size) {
                    Problem(what + ": BLOB reference beyond the record");
                    continue;
                }
                const int32_t first = LoadLE<int32_t>(image + f.Offset + 1);
                const int32_t blob_id = LoadLE<int32_t>(image + f.Offset + 5);
                // A negative first block is an open-BLOB reference. A first block of 0 is a value
                // with no chain and is not followed.
                if (first < 0) {
                    Problem(what + ": holds an open-BLOB reference (" + Text(first) + ")");
                } else if (first > 0) {
                    Guarded(what, [&] { CheckChain(what, first, blob_id); });
                }
            }
        }
        Guarded("BLOB free list", [&] { CheckFreeBlocks(); });
        // Runs after all chains and the free list, so block_owner_ is complete; blocks 1 to
        // GetBlockCount must each be claimed.
        int left_over = 0;
        for (int32_t b = 1; b <= blob_->GetBlockCount(); ++b) {
            if (block_owner_.count(b) != 0) continue;
            if (++left_over <= kMaxLeftOverListed) Problem("BLOB block " + Text(b) + " is on no chain and not free");
        }
        if (left_over > kMaxLeftOverListed) Problem(Text(left_over) + " BLOB blocks in all are on no chain and not free");
    }

    TBlock* FetchBlock(int32_t block_no) {
        TBlock* block = nullptr;
        // A failed read is passed to RaiseBlobError with KELPAR_MEMOCORRUPT. Both callers run
        // inside Guarded, which records an engine error raised this way.
        if (!blob_->GetBlock(nullptr, block_no, false, 0, block)) blob_->RaiseBlobError(KELPAR_MEMOCORRUPT);
        return block;
    }

    // Follows Next from the first block until 0. It checks the range, ownership (a repeat within
    // this chain is a cycle, a block on another chain is shared), the BlobId, the back link, that
    // only the first block holds the length, and that Used stays within the block.
    void CheckChain(const std::string& what, int32_t first, int32_t blob_id) {
        const std::string chain = "chain of " + what;
        int32_t prior = 0;
        int32_t length = 0;
        int64_t used = 0;
        int32_t count = 0;
        // count grows in the loop step, so after a normal exit it equals the number of blocks
        // visited.
        for (int32_t b = first; b != 0; ++count) {
            if (b < 1 || b > blob_->GetBlockCount()) {
                Problem(what + ": link to block " + Text(b) + " outside the file");
                return;
            }
            const auto [owner, fresh] = block_owner_.emplace(b, chain);
            if (!fresh) {
                Problem(what + ": block " + Text(b) + (owner->second == chain ? " met twice (a cycle)" : " is also on the " + owner->second));
                return;
            }
            TBlock* block = FetchBlock(b);
            BlockPin pin(*blob_, block);
            if (block->BlobId() != blob_id) {
                // A block of another value (or a free one): the chain ends
                // here for the engine too, which never follows it further.
                Problem(what + ": block " + Text(b) + " carries BlobId " + Text(block->BlobId()) + ", the record " + Text(blob_id));
                return;
            }
            if (block->Prior() != prior) {
                Problem(what + ": block " + Text(b) + " links back to " + Text(block->Prior()) + ", expected " + Text(prior));
            }
            if (count == 0) {
                length = block->TotalLength();
            } else if (block->TotalLength() != 0) {
                Problem(what + ": block " + Text(b) + " past the first holds a length");
            }
            if (block->Used() > blob_->GetBlockDataSize()) Problem(what + ": block " + Text(b) + " uses more than it holds");
            used += block->Used();
            prior = b;
            b = block->Next();
        }
        // For example, a first block with TotalLength 1000 and two blocks using 600 and 400 bytes
        // sum to 1000. The chain of 2 blocks must then also equal BlocksNeeded(1000).
        if (used != length) Problem(what + ": length " + Text(length) + ", its blocks hold " + Text(used) + " bytes");
        if (length < 0 || count != blob_->BlocksNeeded(length)) {
            Problem(what + ": " + Text(count) + " blocks for a length of " + Text(length));
        }
    }

    // Free blocks must carry BlobId 0. This runs after the chains, so a block on both a chain and
    // the free list is reported here as also on that chain.
    void CheckFreeBlocks() {
        const std::string list = "BLOB free list";
        for (int32_t b = blob_->Header().FreeBlockHead(); b != 0;) {
            if (b < 1 || b > blob_->GetBlockCount()) {
                Problem(list + ": link to block " + Text(b) + " outside the file");
                return;
            }
            const auto [owner, fresh] = block_owner_.emplace(b, list);
            if (!fresh) {
                Problem(list + ": block " + Text(b) + (owner->second == list ? " met twice (a cycle)" : " is also on the " + owner->second));
                return;
            }
            TBlock* block = FetchBlock(b);
            BlockPin pin(*blob_, block);
            if (block->BlobId() != 0) Problem(list + ": block " + Text(b) + " carries BlobId " + Text(block->BlobId()));
            b = block->Next();
        }
    }

    TDataFile& data_;
    TIndexFile& index_;
    TBlobFile* blob_;
    std::vector<std::string> problems_;
    size_t dropped_ = 0;
    std::vector<SlotImage> slots_;  // by slot number; entry 0 unused
    int32_t active_ = 0;
    std::map<int32_t, std::string> page_owner_;
    std::map<int32_t, std::string> block_owner_;
};

}  // namespace

// Checks files the caller has already opened; the caller keeps ownership and closes them.
std::vector<std::string> CheckTableFiles(TDataFile& data, TIndexFile& index, TBlobFile* blob) {
    return TableChecker(data, index, blob).Run();
}

std::vector<std::string> CheckTableFiles(TDataTable& table) {
    // The BLOB file is passed only when the table has BLOB fields; otherwise the check receives
    // null.
    return CheckTableFiles(table.DataFile(), table.IndexFile(), table.HasBlobFields() ? &table.BlobFile() : nullptr);
}

// Builds its own read-only file objects and opens them in the order data, index, BLOB. Each stage
// takes settings from the previous one. A file that cannot be opened is recorded, the stages after
// it are skipped, and opened files are closed in reverse order.
std::vector<std::string> CheckTableFiles(const std::string& folder, const std::string& table_name, bool in_memory) {
    std::string base = folder;
    // A slash is added only when missing: folder "/tmp/x" with table "T" gives "/tmp/x/T" before
    // the extension. An empty folder leaves the bare table name.
    if (!base.empty() && base.back() != '/') base += '/';
    base += table_name;
    TStandaloneTableFileOwner owner;
    owner.table_name = table_name;
    owner.database_name = folder;
    TDataFile data(&owner);
    TIndexFile index(&owner);
    TBlobFile blob(&owner);
    data.FileName = base + kDataFileExtension;
    index.FileName = base + kIndexFileExtension;
    blob.FileName = base + kBlobFileExtension;
    for (TFileHandler* file : {static_cast<TFileHandler*>(&data), static_cast<TFileHandler*>(&index),
                               static_cast<TFileHandler*>(&blob)}) {
        file->InMemory = in_memory;
        file->ReadOnly = true;
    }
    index.TableName = table_name;
    index.DatabaseName = folder;
    blob.SetErrorContext(table_name, folder);

    std::vector<std::string> problems;
    auto opened = [&](TFileHandler& file, const std::string& name) {
        try {
            file.Open();
            return true;
        } catch (const EKELPAREngineError& e) {
            problems.push_back(name + " cannot be opened: " + ErrorText(e));
        }
        return false;
    };
    if (opened(data, data.FileName)) {
        // The index file's encryption setting is copied from the data file.
        index.Encrypted = data.GetEncrypted();
        if (opened(index, index.FileName)) {
            // The owner learns from the index header whether the table lacks a primary index.
            owner.no_primary_index = index.GetNoPrimaryIndex();
            const bool with_blob = data.GetBlobFieldCount() > 0;
            bool blob_open = false;
            if (with_blob) {
                blob.SetEncrypted(data.GetEncrypted());
                try {
                    // A block size the BLOB file refuses is recorded as a problem, like a failed
                    // open.
                    blob.SetBlockSize(data.GetBlobBlockSize());
                    blob_open = opened(blob, blob.FileName);
                } catch (const EKELPAREngineError& e) {
                    problems.push_back(blob.FileName + ": " + ErrorText(e));
                }
            }
            // When BLOB fields exist but their file did not open, the table is not checked
            // further; only the opening problem is reported.
            if (!with_blob || blob_open) {
                const std::vector<std::string> found = CheckTableFiles(data, index, blob_open ? &blob : nullptr);
                problems.insert(problems.end(), found.begin(), found.end());
            }
            if (blob_open) blob.Close();
            index.Close();
        }
        data.Close();
    }
    return problems;
}

std::vector<std::string> CheckFolderTables(const std::string& folder) {
    std::vector<std::string> names;
    // A folder that cannot be opened yields no table names and therefore no problems.
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            constexpr size_t kExtension = 4;
            // The extension is matched case-insensitively, and the name must be longer than it:
            // "Orders.DAT" gives "Orders", while ".dat" alone is skipped.
            if (name.size() <= kExtension || ::strcasecmp(name.c_str() + name.size() - kExtension, ".dat") != 0)
                continue;
            names.push_back(name.substr(0, name.size() - kExtension));
        }
        ::closedir(dir);
    }
    // Sorted so the problem lines come in the same order whatever order readdir returns.
    std::sort(names.begin(), names.end());
    std::vector<std::string> problems;
    for (const std::string& name : names) {
        // Each problem is prefixed with its table's name.
        for (const std::string& problem : CheckTableFiles(folder, name)) problems.push_back(name + ": " + problem);
    }
    return problems;
}

::testing::AssertionResult TableFilesSound(const std::vector<std::string>& problems) {
    // Success when there are no problems. Otherwise the failure message gives the total and the
    // first 30 lines, followed by "..." if more remain.
    if (problems.empty()) return ::testing::AssertionSuccess();
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    result << problems.size() << " problem(s) in the table files:";
    constexpr size_t kShown = 30;
    for (size_t i = 0; i < problems.size() && i < kShown; ++i) result << "\n  " << problems[i];
    if (problems.size() > kShown) result << "\n  ...";
    return result;
}

}  // namespace kelpar::testing
