// The index file's page cache: one cache slot per descriptor slot (the
// cursor's index number), page allocation from each index's own free list,
// and write-back in runs of consecutive pages.
#include "engine/files/index/index_file.h"

#include "engine/files/cache/file_growth.h"
#include "engine/library/base/errors.h"
#include "engine/library/files/write_undo.h"
#include "engine/library/values/keybytes.h"

namespace kelpar {

namespace {

// Appends stop below the lock bytes and the page-number limit.
constexpr int32_t kMaxAppendPageNo = 2'000'000'000;

}  // namespace

TPageFormat TIndexFile::FormatOf(int slot) const {
    const TIndexDesc& d = Slot(slot);
    TPageFormat format;
    format.KeyLength = d.KeyLength;
    format.IndexSlot = static_cast<uint8_t>(slot);
    format.Descending = d.Descending;
    format.Unique = d.Unique;
    format.Compression = d.Compression;
    format.Scrambled = Encrypted;
    return format;
}

TSlotSet TIndexFile::PageSlots(bool with_deleted_index) {
    TSlotSet slots = SlotRange(kPrimarySlot, kMaxSecondaryIndexes);
    if (with_deleted_index) slots |= SlotBit(kDeletedIndexSlot);
    return slots;
}

int TIndexFile::CursorSlot(const TIndexCursorLink& cursor) const {
    const int slot = cursor.IndexNo();
    if (slot < 0 || slot >= kIndexSlotCount) RaiseTableError(KELPAR_INDEXCORRUPT);
    return slot;
}

void TIndexFile::CheckNotCachedElsewhere(int slot, int32_t page_no) const {
    const int holder = cache_.SlotHolding(page_no);
    if (holder >= 0 && holder != slot) RaiseTableError(KELPAR_INDEXCORRUPT);
}

bool TIndexFile::FetchPage(TIndexCursorLink* cursor, int slot, int32_t page_no, bool allocating,
                           TPage*& page) {
    page = nullptr;
    // Pages at or past the end do not exist; they are appended, never fetched.
    if (page_no < 1 || page_no >= header_.NextPageNo) RaiseCorrupt();
    // A hit is served here, without building what a miss needs.
    if (!allocating) {
        page = cache_.FetchCached(slot, page_no);
        if (page != nullptr) return true;
    }
    const bool check_changes = cursor != nullptr && !(table_ != nullptr && table_->StrictChangeDetection());
    const TPageFormat format = FormatOf(slot);
    auto miss = MakeFetchMiss<TPage>(
        [&] { return check_changes && cursor->ReadLockAndResync(); },
        [&] {
            CheckNotCachedElsewhere(slot, page_no);
            return 1;  // index pages are never read ahead
        },
        [&](TPage& p, uint8_t* image) {
            p.SetFormat(format);
            p.ReadFromBuffer(image, allocating);
            // A page taken from a free list was stored empty.
            if (allocating && LoadLE<uint16_t>(p.RawHeader().data() + index_page_layout::kKeyCount) != 0) {
                RaiseCorrupt();
            }
        });
    return cache_.Fetch(slot, page_no, true, miss, page);
}

bool TIndexFile::GetPage(TIndexCursorLink& cursor, int32_t page_no, bool allocating, TPage*& page) {
    return FetchPage(&cursor, CursorSlot(cursor), page_no, allocating, page);
}

void TIndexFile::ReleasePage(TPage* page) { cache_.Release(page); }

bool TIndexFile::GetRootPage(TIndexCursorLink& cursor, TPage*& page, bool& changed) {
    page = nullptr;
    changed = false;
    const int32_t root = Slot(CursorSlot(cursor)).RootPage;
    if (root == 0) return false;
    if (!GetPage(cursor, root, false, page)) {
        changed = true;
        return false;
    }
    return true;
}

TPage* TIndexFile::AppendPage(int slot) {
    const int32_t page_no = header_.NextPageNo;
    if (page_no > kMaxAppendPageNo || int64_t{kIndexPageSize} * (int64_t{page_no} + 1) > kIndexFileEndLimit) {
        RaiseTableError(KELPAR_TABLEFULL);
    }
    CheckNotCachedElsewhere(slot, page_no);
    TPage* page = cache_.Append(slot, page_no);
    page->SetFormat(FormatOf(slot));
    ++header_.NextPageNo;
    SetModified();
    return page;
}

void TIndexFile::AllocatePage(TIndexCursorLink& cursor, TPage*& page) {
    page = nullptr;
    const int slot = CursorSlot(cursor);
    const int32_t head = Slot(slot).FreePageHead;
    TPage* p = nullptr;
    if (head == 0) {
        p = AppendPage(slot);
    } else {
        // No change check: allocation runs under the table's write lock, whose
        // taking already checked for changes.
        if (!FetchPage(nullptr, slot, head, true, p)) RaiseCorrupt();
        const int32_t next = p->Next();
        const bool on_free_list = p->Freed() || p->KeyCount() == 0;
        if (!on_free_list || next < 0 || next >= header_.NextPageNo || next == head) {
            cache_.Release(p);
            RaiseCorrupt();
        }
    }
    SetFreePageHead(slot, p->Next());
    p->SetFormat(FormatOf(slot));
    p->Clear();
    page = p;
}

void TIndexFile::FreePage(TIndexCursorLink& cursor, TPage* page) {
    const int slot = CursorSlot(cursor);
    // A free list belongs to its index: a page of another index never joins it.
    if (page == nullptr || page->IndexSlot() != slot) RaiseCorrupt();
    page->SetNext(Slot(slot).FreePageHead);
    page->SetFreed(true);
    page->SetModified();
    SetFreePageHead(slot, page->PageNo());
}

bool TIndexFile::FlushPages(bool flush) { return cache_.WriteModified(flush, PageSlots(true)); }

void TIndexFile::DiscardPages(bool with_deleted_index) { cache_.Discard(PageSlots(with_deleted_index)); }

void TIndexFile::TrimCache(bool with_deleted_index) { cache_.Trim(PageSlots(with_deleted_index)); }

std::unique_ptr<TPage> TIndexFile::NewPageObject() { return cache_.NewObject(); }

void TIndexFile::FreePageObject(std::unique_ptr<TPage>& page) { cache_.FreeObject(std::move(page)); }

// --- TObjectCacheOwner<TPage> ---

std::unique_ptr<TPage> TIndexFile::CreateObject() { return std::make_unique<TPage>(this); }

size_t TIndexFile::ReadImages(int32_t first, int32_t count, uint8_t* buffer) {
    // Pages appended in the cache may not be on disk yet.
    const bool allow_short = table_ != nullptr && table_->WrittenSinceOpened() &&
                             (Exclusive || table_->HoldsTransactionLock());
    const int64_t bytes = int64_t{count} * kIndexPageSize;
    int32_t got = 0;
    {
        TFileObjectLock guard(*this);
        Seek(kSeekFromStart, int64_t{first} * kIndexPageSize);
        got = Read(buffer, static_cast<int32_t>(bytes), allow_short);
    }
    return got < 0 ? 0 : static_cast<size_t>(got);
}

void TIndexFile::StoreImage(TPage& page, uint8_t* image) { page.WriteToBuffer(image); }

void TIndexFile::WriteImages(int32_t first, int32_t count, const uint8_t* buffer, bool flush) {
    if (table_ != nullptr) table_->BeforeContentWrite(true);
    {
        TFileObjectLock guard(*this);
        // A damaged count must not make the file jump far past its end.
        if (!WithinUnwrittenTail(int64_t{first} * kIndexPageSize, GetSize(), kIndexHeaderSize, kIndexPageSize)) {
            RaiseCorrupt();
        }
        Seek(kSeekFromStart, int64_t{first} * kIndexPageSize);
        Write(buffer, static_cast<int32_t>(int64_t{count} * kIndexPageSize));
    }
    if (flush || ForceFlush()) Flush();
    MarkTableWritten();
}

bool TIndexFile::WriteBack() { return FlushPages(false); }

bool TIndexFile::HoldsTransactionLock() { return table_ != nullptr && table_->HoldsTransactionLock(); }

void TIndexFile::RaiseCorrupt() { RaiseTableError(KELPAR_INDEXCORRUPT); }

void TIndexFile::BeforeWriteRuns(const std::vector<std::pair<int32_t, int32_t>>& runs) {
    if (Undo == nullptr) return;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    ranges.reserve(runs.size());
    for (const auto& [first, count] : runs) {
        const int64_t at = int64_t{first} * kIndexPageSize;
        ranges.emplace_back(at, at + int64_t{count} * kIndexPageSize);
    }
    Undo->KeepAhead(*this, ranges);
}

}  // namespace kelpar
