// The index file of a table (".IDX"): the header with its 33 descriptor slots
// (index_header.h, index_desc.h), the 4096-byte pages behind it
// (index_page.h), and the cache of those pages, one cache slot per descriptor
// slot, each with its own limit and its own free-page list.
//
// Nothing here writes on its own: the shared table decides when the header
// and the pages are written, and closing drops the cache without writing.
// A page fetch returns the pinned page and true, or false without a page when
// the change check on a cache miss found the table changed (the caller then
// starts its operation again). Every fetched page is handed back with
// ReleasePage.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/files/index/index_desc.h"
#include "engine/files/index/index_file_links.h"
#include "engine/files/table_file_owner.h"
#include "engine/files/index/index_header.h"
#include "engine/files/index/index_page.h"
#include "engine/files/cache/lock_bytes.h"
#include "engine/files/cache/object_cache.h"
#include "engine/library/files/file_handler.h"

namespace kelpar {

class TIndexFile : public TFileHandler, public TObjectCacheOwner<TPage> {
public:
    // table may be nil (no session settings: no forced flushes, change
    // checks on every miss, never in a transaction).
    explicit TIndexFile(TTableFileOwner* table = nullptr);
    // Closes the file (dropping the cache without writing).
    ~TIndexFile() override;

    // What the data file and the table give: the table's encrypted flag and
    // the names that errors carry.
    bool Encrypted = false;
    std::string TableName;
    std::string DatabaseName;

    // Nothing when open; reads the header. An unusable header (an index count
    // above the 30 secondary slots, a bad page count or name) raises
    // KELPAR_HEADERCORRUPT; the file stays open for the caller to close.
    void Open() override;
    // Drops every cached page unwritten, then closes.
    void Close() override;
    // Creates the empty file with a fresh header in memory (modified): version
    // 5, no pages, slot 31 the deleted-records index.
    void CreateFile() override;

    // Header.
    void ReadHeader();
    void WriteHeader(bool force, bool flush);
    void MarkChanged();
    // Re-reads the header; adopts it and returns true when its change count differs.
    bool HeaderChanged();
    // Cuts the file behind the header and forgets every page; the change
    // count, the descriptors and slot 32 stay.
    // With header_first the emptied header is written before the file is cut
    // (a process killed between the two leaves a file its header accounts for).
    void EmptyFile(bool header_first = false);
    // The first-open check against the data file's fields.
    void VerifyHeader(TKeyFieldList fields);
    // The check before the repair, which builds every page again from the
    // records and so needs only the descriptors. A header write cut off
    // leaves each descriptor old or new, sound on its own, but their
    // relations may break: a primary slot cleared with the flag of no
    // primary index still unset, a counted slot cleared, a name twice (slots
    // moved down part way), pages the page count does not reach. Such a
    // header is taken as the descriptors say (the primary index gone, the
    // first of each name kept, no page); any other fault raises as
    // VerifyHeader does. Returns whether the header was taken so.
    bool VerifyOrSalvageHeader(TKeyFieldList fields);
    void CheckVersion() const;
    // A header image from elsewhere (a remote table's reply), checked as a read one.
    void AdoptHeader(const uint8_t* image);
    const TIndexFileHeader& Header() const { return header_; }

    int32_t GetChangeCount() const { return header_.ChangeCount; }
    int32_t GetRecordCount() const { return header_.RecordCount; }
    void SetRecordCount(int32_t count);
    void IncRecordCount();
    void DecRecordCount();
    int32_t GetRootPageNo(int slot) const;
    void SetRootPageNo(int slot, int32_t page);
    // NextPageNo when the slot's free list is empty.
    int32_t GetFreePageHead(int slot) const;
    void SetFreePageHead(int slot, int32_t page);
    int32_t GetPageCount() const { return header_.NextPageNo - 1; }
    int32_t GetNextPageNo() const { return header_.NextPageNo; }
    bool GetNoPrimaryIndex() const { return header_.NoPrimaryIndex != 0; }
    void SetNoPrimaryIndex(bool none);
    uint8_t GetIndexCount() const { return header_.IndexCount; }
    // Counts above the 30 secondary slots raise KELPAR_INDEXLIMIT.
    void SetIndexCount(uint8_t count);
    bool HeaderModified() const { return header_.Modified != 0; }

    // Descriptor slots (0..32; another slot raises KELPAR_INVALIDIDXDESC).
    std::array<int16_t, kMaxKeyFields> GetIndexFields(int slot) const;
    TIndexDesc GetIndexDesc(int slot) const;
    void SetIndexDesc(int slot, const TIndexDesc& desc);
    void UpdateIndexDesc(int slot, const TIndexDesc& desc);
    void DefinePrimaryIndex(const TIndexDesc& desc, TKeyFieldList fields);
    void DefineSecondaryIndex(const TIndexDesc& desc, TKeyFieldList fields);
    // Slot 0: the table has no primary index. Remove a secondary slot: the
    // slots behind it move down and the removed descriptor (with its free
    // list and its cached pages) is kept behind the last one.
    void DeleteIndexDesc(int slot, bool remove);
    // Everything zero except FreePageHead and the first reserved byte.
    static void ClearIndexDesc(TIndexDesc& desc);

    // Page cache.
    // The pinned page of the cursor's index. Page 0 and pages at or past the
    // end raise KELPAR_INDEXCORRUPT: only AllocatePage appends.
    [[nodiscard]] bool GetPage(TIndexCursorLink& cursor, int32_t page_no, bool allocating, TPage*& page);
    void ReleasePage(TPage* page);
    // True with the pinned root when the index has one; changed reports a
    // change found by the fetch.
    [[nodiscard]] bool GetRootPage(TIndexCursorLink& cursor, TPage*& page, bool& changed);
    // A pinned, cleared page for the cursor's index: the head of its free
    // list, or a new page at the end. Runs under the table's write lock.
    void AllocatePage(TIndexCursorLink& cursor, TPage*& page);
    // The (emptied, unlinked) page goes to the head of its index's free list.
    void FreePage(TIndexCursorLink& cursor, TPage* page);
    // Writes the modified, unpinned pages in runs; true when anything was written.
    bool FlushPages(bool flush);
    // Drops the cached pages of every index (slot 31 when asked), unwritten.
    void DiscardPages(bool with_deleted_index);
    // Evicts down to 2 pages per index (slot 31 when asked).
    void TrimCache(bool with_deleted_index);
    // A table that no other process can change may cache more pages than the
    // two per index of the shared rules: up to this many bytes of page images
    // over all its indexes (kPrivateTablePageBudget); 0, the default, keeps
    // the shared rules. Set by the table; it holds across Open and Close.
    void SetCacheBudget(int64_t bytes) { cache_.SetBudget(BudgetObjects(bytes, kIndexPageSize)); }
    int64_t CacheBudget() const { return int64_t{cache_.Budget()} * kIndexPageSize; }
    std::unique_ptr<TPage> NewPageObject();
    void FreePageObject(std::unique_ptr<TPage>& page);
    const TObjectCache<TPage>& PageCache() const { return cache_; }

    // TObjectCacheOwner<TPage>.
    std::unique_ptr<TPage> CreateObject() override;
    size_t ReadImages(int32_t first, int32_t count, uint8_t* buffer) override;
    void StoreImage(TPage& page, uint8_t* image) override;
    void WriteImages(int32_t first, int32_t count, const uint8_t* buffer, bool flush) override;
    void BeforeWriteRuns(const std::vector<std::pair<int32_t, int32_t>>& runs) override;
    bool WriteBack() override;
    bool HoldsTransactionLock() override;
    [[noreturn]] void RaiseCorrupt() override;

    // Lock bytes of the file (exclusive range and shared bytes).
    bool LockExclusive() { return locks_.LockExclusive(); }
    bool UnlockExclusive() { return locks_.UnlockExclusive(); }
    bool LockShared(uint16_t& id) { return locks_.LockShared(id); }
    bool UnlockShared(uint16_t id) { return locks_.UnlockShared(id); }

    // Raises the code with the table and database names (and an index name).
    [[noreturn]] void RaiseTableError(uint16_t code, const std::string& index = {}) const;

private:
    TIndexDesc& Slot(int slot);
    const TIndexDesc& Slot(int slot) const;
    void SetModified() { header_.Modified = 1; }
    void MarkTableWritten();
    bool ForceFlush() const;
    TPageFormat FormatOf(int slot) const;
    // The cache slots that can hold pages: every secondary slot (a removed
    // descriptor parks its pages behind the last one) and slot 31 when asked.
    static TSlotSet PageSlots(bool with_deleted_index);
    int CursorSlot(const TIndexCursorLink& cursor) const;
    // A page number is cached for one index only.
    void CheckNotCachedElsewhere(int slot, int32_t page_no) const;
    bool FetchPage(TIndexCursorLink* cursor, int slot, int32_t page_no, bool allocating, TPage*& page);
    TPage* AppendPage(int slot);
    void ReadHeaderImage(std::vector<uint8_t>& image);
    void AdoptImage(const uint8_t* image);

    TTableFileOwner* table_;
    TIndexFileHeader header_;
    std::vector<uint8_t> read_buffer_;
    std::vector<uint8_t> write_buffer_;
    // The header bytes as last read from or written to the file (scrambled
    // as stored); good while no other write began at offset 0 (StartWrites).
    std::vector<uint8_t> stored_header_;
    // HeaderChanged's copy of the kept image (kept to spare an allocation).
    std::vector<uint8_t> kept_image_;
    uint32_t stored_header_stamp_ = 0;
    bool stored_header_known_ = false;
    TObjectCache<TPage> cache_;
    TLockBytes locks_{static_cast<TFileHandler&>(*this)};
};

}  // namespace kelpar
