// Bringing a table back after a writer was cut off part way (a killed
// process): the data file is what the table holds, and everything else is
// made to agree with it again, within the formats.
//
//   data file   records beyond what the header accounts for are cut off;
//               the deleted chain is linked anew through every deleted
//               slot; the last record identifier and BlobId handed out are
//               at least the highest ones found
//   BLOB file   a value whose chain is not whole (a link past the end or to
//               a block already used, a free block, another value's BlobId,
//               a length that does not match its blocks) is dropped from
//               its record and reported to the data-lost hook (cause 4,
//               the field name); a reference torn at a file page boundary
//               keeps a chain of another BlobId only where both of its
//               sides prove it the record's own (see TornReferenceOwn);
//               every block on no value's chain goes on the free list
//   index file  emptied and built again from the records, with the
//               descriptors it holds, as for a missing index file; a
//               record whose key a unique index already holds is taken
//               out and reported (cause 1, the index name); one of two
//               live records of one identifier, and a deleted slot whose
//               identifier another slot holds, get a new one, so that the
//               internal index keys every slot once; a live record so
//               renumbered is reported (kDataLostNewIdentifier, its old
//               and new identifiers). Each record reported is named to the
//               hook (LostRecord): its slot and its identifiers.
//
// Before anything is written, what the repair relies on is checked (the
// headers and descriptors by the opening's verification, every BLOB block
// here): damage that no cut-off write leaves is refused with
// KELPAR_HEADERCORRUPT and every file stays as it was. Everything else is
// written by the flush at the end, which cuts the write mark off after the
// data header: a repair that is itself cut off is run again. Afterwards each
// file holds what its header counts: BLOB blocks past the count (written
// before a header that never came) are cut off.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/table/data_table.h"
#include "engine/core/table/table_write_lock.h"
#include "engine/files/blob/blob_block.h"
#include "engine/files/blob/blob_file.h"
#include "engine/files/cache/object_cache.h"
#include "engine/files/data/record.h"
#include "engine/files/data/record_image.h"
#include "engine/files/index/index_file.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"
#include "platform/os_file.h"

namespace kelpar {

namespace {

constexpr uint8_t kLostRecordCause = 1;
constexpr uint8_t kNewIdentifierCause = TDataCursor::kDataLostNewIdentifier;
constexpr uint8_t kLostValueCause = 4;
// A BLOB field's value bytes: first block, then BlobId.
constexpr size_t kBlobFirstBlock = 1;
constexpr size_t kBlobIdAt = 5;
constexpr size_t kBlobValueBytes = 9;
constexpr int64_t kFilePageSize = os::kWritePageSize;

// While the repair holds the write lock no other process can change the
// table: its index pages may be cached as a private table's are, as for an
// index added to a table with records, so that building the indexes reads
// and writes each page about once instead of once per key. The shared rules
// come back when the repair ends (its caches are emptied then).
class TRepairPageBudget {
public:
    explicit TRepairPageBudget(TDataTable& table)
        : table_(table), shared_(table.DataFile().CacheBudget() == 0) {
        if (shared_) table_.IndexFile().SetCacheBudget(kPrivateTablePageBudget);
    }
    ~TRepairPageBudget() {
        if (shared_) table_.IndexFile().SetCacheBudget(0);
    }
    TRepairPageBudget(const TRepairPageBudget&) = delete;
    TRepairPageBudget& operator=(const TRepairPageBudget&) = delete;

private:
    TDataTable& table_;
    bool shared_;
};

// The data file's repair byte (lock_bytes.h), held however the repair ends.
// A repair that cannot have it runs all the same: a waiter then gets the
// plain lock time-out instead of the text that names the repair.
class TRepairByteHold {
public:
    explicit TRepairByteHold(TDataFile& data) : data_(data), held_(data.LockRepair()) {}
    ~TRepairByteHold() {
        if (held_) data_.UnlockRepair();
    }
    TRepairByteHold(const TRepairByteHold&) = delete;
    TRepairByteHold& operator=(const TRepairByteHold&) = delete;

private:
    TDataFile& data_;
    bool held_;
};

// Gives a fetched record back however the loop body leaves.
class TRecordRelease {
public:
    TRecordRelease(TDataTable& table, TRecord* record) : table_(table), record_(record) {}
    ~TRecordRelease() { table_.ReleaseRecord(record_); }
    TRecordRelease(const TRecordRelease&) = delete;
    TRecordRelease& operator=(const TRecordRelease&) = delete;

private:
    TDataTable& table_;
    TRecord* record_;
};

}  // namespace

// The repair holds the write lock: no other process changes the files
// meanwhile, so its own reads run no change check (no cursor is named) and
// read ahead in the file's order, as the loops walk it.
TRecord* TDataCursor::FetchRecordForRepair(int32_t n) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    TRecord* record = nullptr;
    for (int attempt = 0; record == nullptr; ++attempt) {
        CheckRestart(attempt);
        if (!table.GetRecord(nullptr, n, true, false, true, record)) record = nullptr;
    }
    return record;
} catch (...) {
    LeaveFailedCall();
}

bool TDataCursor::ReadLiveForRepair(int32_t n, std::vector<uint8_t>& image) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    TRecord* record = FetchRecordForRepair(n);
    const bool live = !record->GetDeleted();
    if (live) {
        image.assign(std::max<size_t>(table.GetRecordSize(), record_size_), 0);
        std::memcpy(image.data(), record->GetImage(), table.GetRecordSize());
    }
    table.ReleaseRecord(record);
    return live;
} catch (...) {
    LeaveFailedCall();
}

// The value's chain is whole, carries the record's BlobId and its blocks are
// used by no other value: they are marked in used. A chain of another BlobId
// is not the record's: a change cut off before the record was written may
// have freed the record's blocks and given them to another value (a record
// deleted and one appended in one commit), or saved the record's value again
// in place; either way the record cannot tell its own value from another's.
// any_id takes a chain of any BlobId (a torn reference's, which the caller
// weighs); blob_id then becomes the chain's own. Otherwise nothing is marked.
bool TDataCursor::BlobChainWhole(int32_t first, int32_t& blob_id, bool any_id, std::vector<bool>& used) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    TBlobFile& blobs = table.BlobFile();
    const int32_t last = blobs.GetBlockCount();
    // The blocks met are marked in used at once, so that a block met twice
    // costs one look whatever the chain's length; a chain found broken
    // gives its marks back.
    std::vector<int32_t> chain;
    const auto broken = [&] {
        for (const int32_t n : chain) used[static_cast<size_t>(n)] = false;
        return false;
    };
    int64_t total = -1, bytes = 0, needed = 1;
    int32_t prior = 0, chain_id = 0;
    for (int32_t n = first; n != 0;) {
        if (n < 1 || n > last || used[static_cast<size_t>(n)]) return broken();
        // The rest of the chain in one read where it lies in order, as a
        // value written whole does; the first block brings what follows it.
        const int64_t ahead = chain.empty() ? int64_t{last} : needed - static_cast<int64_t>(chain.size());
        const auto count = static_cast<int32_t>(std::clamp<int64_t>(ahead, 1, last - n + 1));
        TBlock* block = nullptr;
        for (int attempt = 0; block == nullptr; ++attempt) {
            CheckRestart(attempt);
            if (!table.GetBlobBlock(nullptr, n, true, count, block)) block = nullptr;
        }
        if (chain.empty()) {
            total = block->TotalLength();
            chain_id = block->BlobId();
            needed = blobs.BlocksNeeded(total);
        }
        // BlobId 0 marks a free block.
        const bool sound = chain_id != 0 && (chain_id == blob_id || any_id) && block->BlobId() == chain_id &&
                           block->Prior() == prior && block->Used() <= block->DataSize();
        bytes += block->Used();
        const int32_t next = block->Next();
        table.ReleaseBlobBlock(block);
        if (!sound) return broken();
        used[static_cast<size_t>(n)] = true;
        chain.push_back(n);
        if (static_cast<int64_t>(chain.size()) > needed) return broken();
        prior = n;
        n = next;
    }
    if (total < 0 || bytes != total || static_cast<int64_t>(chain.size()) != needed) return broken();
    blob_id = chain_id;
    return true;
} catch (...) {
    LeaveFailedCall();
}

// A write killed part way stops at a file page boundary: the bytes of a
// reference before it are the record's new ones, those after it its old
// ones. A reference never written, whose blocks a cut commit freed and gave
// to another value (a record deleted and one appended in one commit), shows
// the same chain of another BlobId, so the chain is the record's only where
// both sides prove it:
//   new side  the chain was made by the cut write (its BlobId above the
//             data header's last one), the BlobId's bytes before the
//             boundary are the chain's, and the first block's bytes there
//             name the block whole (every block number of the file fits);
//   old side  the slot was the first free one by the data header, which
//             is written after the records (a record appended into it), or
//             the record's old value still stands whole elsewhere, on no
//             record's chain, its reference matching the bytes after the
//             boundary, as a change outside a transaction leaves it until
//             its data header is written (the old chain goes free then); or
//             the record had no value: every byte after the boundary is
//             zero and the whole BlobId lies there (no value has BlobId 0,
//             so no old reference of a value reads so).
// A value that a commit saved again in place leaves no old chain: it cannot
// be told from another record's, and goes. unclaimed lists the whole
// chains' first blocks and BlobIds on no chain, read once (surveyed).
bool TDataCursor::TornReferenceOwn(const uint8_t* value, int64_t at, bool was_free, int32_t last_blob_id,
                                   const std::vector<bool>& used, std::vector<std::pair<int32_t, int32_t>>& unclaimed,
                                   bool& surveyed) try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    const int32_t last = table.BlobFile().GetBlockCount();
    // The reference's bytes before the boundary, and of those the first
    // block's and the BlobId's.
    const int64_t written = kFilePageSize - at % kFilePageSize;
    const auto first_bytes = static_cast<size_t>(std::clamp<int64_t>(written - int64_t{kBlobFirstBlock}, 0, 4));
    const auto id_bytes = static_cast<size_t>(std::clamp<int64_t>(written - int64_t{kBlobIdAt}, 0, 4));
    if (first_bytes == 0 || (first_bytes < 4 && int64_t{last} >= (int64_t{1} << (8 * first_bytes)))) return false;
    std::vector<bool> trial = used;
    int32_t chain_id = 0;
    if (!BlobChainWhole(LoadLE<int32_t>(value + kBlobFirstBlock), chain_id, true, trial)) return false;
    uint8_t chain_bytes[4];
    StoreLE<int32_t>(chain_bytes, chain_id);
    if (chain_id <= last_blob_id || std::memcmp(value + kBlobIdAt, chain_bytes, id_bytes) != 0) return false;
    if (was_free) return true;
    if (written <= static_cast<int64_t>(kBlobIdAt) &&
        std::all_of(value + written, value + kBlobValueBytes, [](uint8_t byte) { return byte == 0; })) {
        return true;
    }
    if (!surveyed) {
        surveyed = true;
        for (int32_t n = 1; n <= last; ++n) {
            TBlock* block = nullptr;
            for (int attempt = 0; block == nullptr; ++attempt) {
                CheckRestart(attempt);
                if (!table.GetBlobBlock(nullptr, n, true, last - n + 1, block)) block = nullptr;
            }
            const int32_t id = block->BlobId();
            const bool starts = block->Prior() == 0;
            table.ReleaseBlobBlock(block);
            if (!used[static_cast<size_t>(n)] && starts && id > 0 && id <= last_blob_id) unclaimed.emplace_back(n, id);
        }
    }
    for (const auto& [block, id] : unclaimed) {
        uint8_t old[kBlobValueBytes] = {};
        StoreLE<int32_t>(old + kBlobFirstBlock, block);
        StoreLE<int32_t>(old + kBlobIdAt, id);
        const auto from = static_cast<size_t>(written);
        if (std::memcmp(value + from, old + from, kBlobValueBytes - from) != 0) continue;
        int32_t old_id = id;
        if (BlobChainWhole(block, old_id, false, trial)) return true;
    }
    return false;
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::RepairAfterCut() try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    // This is the repair: the change checks of its own reads must not start
    // another one.
    table.ClearCutWriteSeen();
    TRepairPageBudget page_budget(table);
    TDataFile& data = table.DataFile();
    // Held until the repair ends, so that a process whose lock times out
    // meanwhile is told the table is being repaired.
    const TRepairByteHold repair_byte(data);
    const bool blobs_open = table.HasBlobFields() && table.BlobFile().Opened;
    // Read and checked before the first write.
    if (blobs_open) table.BlobFile().SurveyBlocksForRepair();
    // The tail's first byte stays as the repair's own write mark, so that a
    // repair cut off at any of its writes (this cut too) is run again.
    data.CutUnaccountedTail(true);
    table.BeforeContentWrite(false);
    if (blobs_open) table.BlobFile().CutUncountedBlocks();
    const int32_t count = data.GetPhysicalRecordCount();
    const uint16_t size = data.GetRecordSize();
    std::vector<bool> used(blobs_open ? static_cast<size_t>(table.BlobFile().GetBlockCount()) + 1 : 0, false);
    std::vector<int32_t> deleted;
    int32_t highest_id = data.GetLastAutoInc();
    const int32_t last_blob_id = data.GetLastBlobId();
    const int32_t first_free = data.GetFirstFree();
    int32_t highest_blob_id = last_blob_id;
    // References torn at a file page boundary whose chain is not plainly
    // theirs: weighed once every whole reference holds its chain.
    std::vector<std::pair<int32_t, const TFieldDesc*>> torn_values;
    bool stop_asking = false, go_on = true;
    // The files of a commit cut off part way are made whole below, but
    // nothing in them tells which of its records were written: the
    // application hears of it first, to reconcile the transaction.
    if (data.Header().CommitMark != 0) {
        DoDataLost(kDataLostCutCommit,
                   "A commit was cut off: some of its records in the table '" + table_name_ +
                       "' may be written and others not",
                   stop_asking, go_on);
    }
    std::vector<uint8_t> image;
    // The live slot that keeps each record identifier, and the live slots
    // of other records that repeated one and get their own.
    std::unordered_map<int32_t, int32_t> live_slot_of;
    std::unordered_set<int32_t> live_renamed;
    const auto identifier_crosses_page = [&data, size](int32_t n) {
        return os::CrossesWritePage(data.DataStart() + int64_t{n - 1} * size + int64_t{record_image::kRecordId}, 4);
    };

    // Records: the deleted slots, the highest identifiers, whole BLOB values.
    for (int32_t n = 1; n <= count; ++n) {
        TRecord* record = FetchRecordForRepair(n);
        const TRecordRelease release{table, record};
        if (record->GetDeleted()) {
            deleted.push_back(n);
            continue;
        }
        // A record identifier is one record's, yet a later live slot that
        // repeats one, even with the first's fields, is another record as
        // far as the slots tell: a commit cut off while it moved records'
        // contents or identifiers between slots (an import that keeps
        // identifiers, or one that traded two records) leaves exactly such
        // a pair, the new image of one record beside the old image of the
        // other, and no unique index or note chain shows one of them to be
        // a copy. Nor does a write torn inside an identifier, which then
        // holds bytes of two. Both stay, and one gets an identifier of its
        // own below: the one whose identifier a page boundary crosses (the
        // other's is whole), else the later, and the hook hears of it. Where
        // a unique index finds the two keys equal, the later slot is taken
        // out when that index is built, and the hook hears of that instead.
        const auto [first_of_id, first_seen] = live_slot_of.emplace(record->GetRecordId(), n);
        if (!first_seen) {
            if (identifier_crosses_page(first_of_id->second) && !identifier_crosses_page(n)) {
                live_renamed.insert(std::exchange(first_of_id->second, n));
            } else {
                live_renamed.insert(n);
            }
        }
        highest_id = std::max(highest_id, record->GetRecordId());
        if (!blobs_open) continue;
        image.assign(record->GetImage(), record->GetImage() + size);
        bool changed = false;
        for (const TFieldDesc& field : data.FieldDescs()) {
            if (field.FieldType != kFieldTypeBlob || field.Computed != 0) continue;
            if (size_t{field.Offset} + kBlobValueBytes > size || image[field.Offset] == 0) continue;
            uint8_t* value = image.data() + field.Offset;
            const int32_t first = LoadLE<int32_t>(value + kBlobFirstBlock);
            int32_t blob_id = LoadLE<int32_t>(value + kBlobIdAt);
            if (first == 0) continue;
            const int64_t at = data.DataStart() + int64_t{n - 1} * size + field.Offset;
            const bool torn = os::CrossesWritePage(at, int64_t{kBlobValueBytes});
            if (BlobChainWhole(first, blob_id, false, used)) {
                highest_blob_id = std::max(highest_blob_id, blob_id);
                continue;
            }
            if (torn) {
                torn_values.emplace_back(n, &field);
                continue;
            }
            std::memset(value, 0, kBlobValueBytes);
            changed = true;
            if (!stop_asking) DoDataLost(kLostValueCause, field.FieldName, stop_asking, go_on);
        }
        if (changed) record->SetData(image.data());
    }
    std::vector<std::pair<int32_t, int32_t>> unclaimed;
    bool surveyed = false;
    for (const auto& [n, field] : torn_values) {
        TRecord* record = FetchRecordForRepair(n);
        const TRecordRelease release{table, record};
        image.assign(record->GetImage(), record->GetImage() + size);
        uint8_t* value = image.data() + field->Offset;
        const int64_t at = data.DataStart() + int64_t{n - 1} * size + field->Offset;
        int32_t blob_id = 0;
        if (TornReferenceOwn(value, at, n == first_free, last_blob_id, used, unclaimed, surveyed) &&
            BlobChainWhole(LoadLE<int32_t>(value + kBlobFirstBlock), blob_id, true, used)) {
            highest_blob_id = std::max(highest_blob_id, blob_id);
            StoreLE<int32_t>(value + kBlobIdAt, blob_id);
        } else {
            std::memset(value, 0, kBlobValueBytes);
            if (!stop_asking) DoDataLost(kLostValueCause, field->FieldName, stop_asking, go_on);
        }
        record->SetData(image.data());
    }

    // The deleted chain through every deleted slot, lowest first.
    int32_t head = 0;
    for (auto it = deleted.rbegin(); it != deleted.rend(); ++it) {
        TRecord* record = FetchRecordForRepair(*it);
        if (record->GetNextDeleted() != head) record->SetNextDeleted(head);
        table.ReleaseRecord(record);
        head = *it;
    }
    data.SetFirstFree(head);
    data.SetLastAutoInc(highest_id);
    data.SetLastBlobId(highest_blob_id);

    // Every block on no chain is free, the lowest at the head.
    if (blobs_open) {
        TBlobFile& blobs = table.BlobFile();
        blobs.SetFreeBlockHead(0);
        for (int32_t n = blobs.GetBlockCount(); n >= 1; --n) {
            if (used[static_cast<size_t>(n)]) continue;
            TBlock* block = nullptr;
            for (int attempt = 0; block == nullptr; ++attempt) {
                CheckRestart(attempt);
                if (!table.GetBlobBlock(nullptr, n, false, 1, block)) block = nullptr;
            }
            block->SetPrior(0);
            block->SetTotalLength(0);
            blobs.FreeBlock(*block);
            table.ReleaseBlobBlock(block);
        }
    }

    // The index file built again from its own descriptors.
    TIndexFile& index = table.IndexFile();
    index.EmptyFile();
    // A recreated index file holds no descriptor of the primary index.
    if (table.IndexRecreated()) table.SetNoPrimaryIndex(true);
    SelectRecordIdIndex();
    TKeyBuffer key{};
    int32_t active = 0;
    // Its key is the status and the record identifier, and no two slots may
    // share one: a deleted slot whose identifier a live slot or an earlier
    // deleted one holds (a record deleted where an import that keeps
    // identifiers gave its identifier again, or one whose slot a cut write
    // left as it was), and the live record chosen above of an identifier an
    // earlier one holds, get one of their own above every identifier met,
    // as an append would have got it. The first live record keeps its
    // identifier, so a removal later still finds the deleted key free.
    std::unordered_set<int32_t> deleted_ids;
    std::vector<int32_t> renamed;
    // The live records renumbered, in slot order: their old and new
    // identifiers, told once the indexes show which of them stay (a new
    // identifier 0 marks one taken out since).
    std::vector<TLostRecord> renumbered;
    int32_t highest_any = highest_id;
    for (int32_t n = 1; n <= count; ++n) {
        TRecord* record = FetchRecordForRepair(n);
        image.assign(record->GetImage(), record->GetImage() + size);
        table.ReleaseRecord(record);
        const int32_t id = LoadLE<int32_t>(image.data() + record_image::kRecordId);
        highest_any = std::max(highest_any, id);
        if (image[record_image::kDeletedFlag] == 0) {
            ++active;
            if (live_renamed.count(n) != 0) {
                renamed.push_back(n);
                continue;
            }
        } else if (live_slot_of.count(id) != 0 || !deleted_ids.insert(id).second) {
            renamed.push_back(n);
            continue;
        }
        BuildRecordIdKey(image.data(), key.data(), image.data());
        InsertKeyInTree(key.data(), n);
    }
    for (const int32_t n : renamed) {
        int32_t id = 1;
        if (highest_any < std::numeric_limits<int32_t>::max()) {
            id = ++highest_any;
        } else {
            // Every identifier above taken (never met in practice): the lowest free one.
            while (live_slot_of.count(id) != 0 || deleted_ids.count(id) != 0) ++id;
        }
        TRecord* record = FetchRecordForRepair(n);
        if (record->GetDeleted()) {
            deleted_ids.insert(id);
        } else {
            live_slot_of.emplace(id, n);
            renumbered.push_back(TLostRecord{n, record->GetRecordId(), id});
        }
        record->SetRecordId(id);
        image.assign(record->GetImage(), record->GetImage() + size);
        table.ReleaseRecord(record);
        BuildRecordIdKey(image.data(), key.data(), image.data());
        InsertKeyInTree(key.data(), n);
    }
    // The next identifier handed out is above every one the slots hold.
    data.SetLastAutoInc(highest_any);
    table.SetRecordCount(active);
    const int first_slot = table.GetNoPrimaryIndex() ? 1 : 0;
    const int last_slot = table.GetIndexCount();
    for (int slot = first_slot; slot <= last_slot; ++slot) {
        SelectIndex(slot);
        const bool unique = table.GetIndexDesc(slot).Unique != 0;
        const std::string index_name = table.GetIndexDesc(slot).IndexName;
        for (int32_t n = 1; n <= count; ++n) {
            if (!ReadLiveForRepair(n, image)) continue;
            BuildKey(image.data(), key.data(), image.data());
            if (unique && KeyExists(key.data())) {
                // Two records of one key: a change cut off half way. The
                // later slot goes, out of the indexes built so far, told
                // under the identifier it held (one it was just given is
                // no one's to know).
                std::vector<int> later;
                for (int s = slot + 1; s <= last_slot; ++s) later.push_back(s);
                TLostRecord gone{n, GetRecordId(image.data()), 0};
                const auto was = std::lower_bound(renumbered.begin(), renumbered.end(), n,
                                                  [](const TLostRecord& r, int32_t no) { return r.RecordNo < no; });
                if (was != renumbered.end() && was->RecordNo == n && was->NewRecordId != 0) {
                    gone.RecordId = was->RecordId;
                    was->NewRecordId = 0;
                }
                RemoveRecordAfterKeyViolation(n, slot, later);
                SelectIndex(slot);
                if (!stop_asking) DoDataLost(kLostRecordCause, index_name, gone, stop_asking, go_on);
                continue;
            }
            InsertKeyInTree(key.data(), n);
        }
    }
    // The records that stay under an identifier they never had.
    for (const TLostRecord& r : renumbered) {
        if (stop_asking) break;
        if (r.NewRecordId == 0) continue;
        // An identifier a page boundary crosses may be torn, the bytes of
        // two identifiers: the one the record had is then not known, and
        // the text says so rather than name another record's.
        std::string text =
            "Record identifier " + std::to_string(r.RecordId) + " is now " + std::to_string(r.NewRecordId);
        if (identifier_crosses_page(r.RecordNo)) {
            text += "; a cut write may have torn the old one: the identifier it had is not known";
        }
        DoDataLost(kNewIdentifierCause, text, r, stop_asking, go_on);
    }
    SelectIndex(kNoIndex);
    table.FlushRepair(blobs_open);
    // Left as a plain opening leaves them: a cursor that is not strict
    // hears of other processes' writes on a cache miss, and caches full of
    // what the repair read would serve it stale records and hide the next
    // writer that dies part way.
    table.DiscardBuffers(true, false);
} catch (...) {
    LeaveFailedCall();
}

// Another process's repair under way is waited for by the write lock itself
// (TDataTable::LockPastRepair).
void TDataCursor::LockForRepair(std::unique_ptr<TTableWriteLock>& lock) try {
    TSessionCall call(SessionOf(directory_));
    lock = std::make_unique<TTableWriteLock>(OpenTable());
} catch (...) {
    LeaveFailedCall();
}

// The repair for a cursor that has a view: its own reads must not rebuild
// the view part way, and the view comes back on the index it had.
void TDataCursor::RepairKeepingView() try {
    TSessionCall call(SessionOf(directory_));
    SaveChangeCounters();
    const int index = index_no_;
    RepairAfterCut();
    SelectIndex(index);
    leaf_page_no_ = 0;
    leaf_slot_ = 0;
} catch (...) {
    LeaveFailedCall();
}

bool TDataCursor::RepairCutWrite() try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    if (!table.CutWriteSeen()) return false;
    table.ClearCutWriteSeen();
    if (files_read_only_ || IsRemote()) return false;
    // The fixed order: the write byte before the index, so no read lock is
    // held while the write lock is taken.
    const bool read_a = table.ReadLockA();
    const bool read_b = table.ReadLockB();
    try {
        if (read_a) table.UnlockForRead();
        if (read_b) table.UnlockForChangeCheck();
        std::unique_ptr<TTableWriteLock> lock;
        if (!table.WriteLocked()) LockForRepair(lock);
        // Another process may have repaired the files meanwhile.
        if (table.NeedsRepair()) {
            table.VerifyFiles(true);
            RepairKeepingView();
        }
        table.ClearCutWriteSeen();
    } catch (...) {
        // The next lock tries again; the error on its way says why not now.
        table.NoteCutWrite();
        throw;
    }
    if (read_b) table.LockForChangeCheck();
    if (read_a) table.LockForRead();
    return true;
} catch (...) {
    LeaveFailedCall();
}

}  // namespace kelpar
