// The data file's record side: fetching through the record cache with
// read-ahead, appending, the deleted-record chain and writing back in runs.
#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "engine/files/data/data_bytes.h"
#include "engine/files/data/data_file.h"
#include "engine/files/data/record_image.h"
#include "engine/library/base/errors.h"
#include "engine/library/base/scrambler.h"
#include "engine/library/files/write_undo.h"
#include "platform/os_file.h"

namespace kelpar {

int64_t TDataFile::RecordPosition(int32_t n) const {
    return DataStart() + (static_cast<int64_t>(n) - 1) * header_.RecordSize;
}

std::unique_ptr<TRecord> TDataFile::CreateObject() { return TRecord::Create(this); }

void TDataFile::RaiseCorrupt() { Raise(KELPAR_FILECORRUPT); }

bool TDataFile::HoldsTransactionLock() { return owner_->HoldsTransactionLock(); }

bool TDataFile::WriteBack() { return WriteDirtyRecords(false); }

size_t TDataFile::ReadImages(int32_t first, int32_t count, uint8_t* buffer) {
    // Records appended in the cache may not be on the file yet while the
    // table keeps its changes to itself.
    const bool allow_short =
        owner_->WrittenSinceOpened() && (Exclusive || owner_->HoldsTransactionLock());
    const int64_t bytes = static_cast<int64_t>(count) * header_.RecordSize;
    return static_cast<size_t>(ReadAt(RecordPosition(first), buffer, bytes, allow_short));
}

// The records between scattered modified ones go back as the file holds
// them: the writer holds the table's write lock (or the table alone), so
// nobody changes them meanwhile, and a write cut off leaves their bytes as
// they were. A read that fails or comes short only costs the single writes.
bool TDataFile::ReadSpan(int32_t first, int32_t count, uint8_t* buffer) {
    const int64_t bytes = static_cast<int64_t>(count) * header_.RecordSize;
    try {
        return ReadAt(RecordPosition(first), buffer, bytes, true) == bytes;
    } catch (const EKELPAREngineError&) {
        return false;
    }
}

void TDataFile::StoreImage(TRecord& record, uint8_t* image) {
    record.EncodeTo(image);
    if (record.fresh_) storing_fresh_.push_back(&record);
    if (record.taken_) storing_taken_.push_back(&record);
}

// An append that took a deleted slot replaces another record's bytes there
// (or a deleted record's). Where the slot crosses a file page boundary, a
// write that a kill stops at that boundary would leave the new record's first
// bytes over the old record's last ones: a record of two records. Such a slot
// is written deleted first and made live by a write of its flag byte once its
// image is whole, so a cut leaves the slot deleted (the append not made) or
// the new record whole. The flag is the image's first byte, on its first
// page, which a write reaches before the rest of the slot.
//
// Which slots those are follows from what the file holds there, as the
// record knows it (taken since last read or written), never from the record
// identifier: a record changed in place, whatever its identifier, holds its
// own bytes there and is never written deleted, not even for one write.
bool TDataFile::SlotCrossesPage(int32_t n) const {
    return os::CrossesWritePage(RecordPosition(n), header_.RecordSize);
}

bool TDataFile::ImageLive(const uint8_t* image) const {
    if (!GetEncrypted()) return image[record_image::kDeletedFlag] == 0;
    uint8_t head[record_image::kFields];
    std::memcpy(head, image, sizeof head);
    UnscrambleBuffer(head, static_cast<int32_t>(sizeof head), GetTableKeyPair());
    return head[record_image::kDeletedFlag] == 0;
}

// Putting a taken slot's old image back over the record the append wrote
// there replaces one record's bytes with another's just as the append did:
// where the old image is live, it goes deleted first and is made live last.
// A record changed in place goes back as it is (its own two states).
std::vector<int64_t> TDataFile::BytesPutBackLast(int64_t offset, const uint8_t* bytes, int64_t count) const {
    std::vector<int64_t> flags;
    for (const int64_t at : taken_written_) {
        if (at < offset || at + static_cast<int64_t>(record_image::kFields) > offset + count) continue;
        if (ImageLive(bytes + (at - offset))) flags.push_back(at);
    }
    return flags;
}

std::vector<int64_t> TDataFile::SlotsMadeLiveLast(int32_t first, int32_t count, const uint8_t* buffer,
                                                  const std::vector<TRecord*>& taken) {
    std::vector<int64_t> flags;
    const int64_t start = RecordPosition(first);
    for (const TRecord* r : taken) {
        const int32_t n = r->RecordNo();
        // A slot past the file's records holds nothing of another record.
        if (r->fresh_ || n < first || n >= first + count || !SlotCrossesPage(n)) continue;
        const int64_t at = RecordPosition(n);
        // A put-back of the slot (write_undo.h) replaces another record's bytes again.
        taken_written_.insert(at);
        if (ImageLive(buffer + (at - start))) flags.push_back(at);
    }
    std::sort(flags.begin(), flags.end());
    flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
    return flags;
}

void TDataFile::WriteImages(int32_t first, int32_t count, const uint8_t* buffer, bool flush) {
    std::vector<TRecord*> written;
    written.swap(storing_fresh_);
    std::vector<TRecord*> taken;
    taken.swap(storing_taken_);
    // Where the write goes, so that a first write at the file's end can be
    // the write mark itself.
    first_write_at_ = RecordPosition(first);
    owner_->BeforeContentWrite(false);
    first_write_at_ = -1;
    const int64_t at = RecordPosition(first);
    const int64_t bytes = static_cast<int64_t>(count) * header_.RecordSize;
    NoteRecordWrite(at, buffer, bytes);
    const std::vector<int64_t> live_last = SlotsMadeLiveLast(first, count, buffer, taken);
    if (live_last.empty()) {
        WriteAt(at, buffer, bytes);
    } else {
        // The stored flag is the plain one under the scrambler's mask:
        // flipping its low bit turns live (0) into deleted (1) either way.
        std::vector<uint8_t> deleted_first(buffer, buffer + bytes);
        for (const int64_t flag : live_last) deleted_first[static_cast<size_t>(flag - at)] ^= 1;
        WriteAt(at, deleted_first.data(), bytes);
        for (const int64_t flag : live_last) WriteAt(flag, buffer + (flag - at), 1);
    }
    if (flush || owner_->ForceBufferFlush()) Flush();
    owner_->MarkWrittenSinceOpened();
    for (TRecord* r : written) r->fresh_ = false;
    for (TRecord* r : taken) r->taken_ = false;
}

int32_t TDataFile::RunLength(TRecordCursor* cursor, int32_t n, bool read_ahead, bool use_cursor_run,
                             bool forward) {
    // Checked after the change check, which may have brought a newer header.
    if (n >= header_.NextRecordNo) RaiseCorrupt();
    const int32_t most = cache_.ReadAheadCount();
    int32_t count = 1;
    if (read_ahead) {
        if (use_cursor_run && cursor != nullptr) {
            count = cursor->VisibleRunLength(most, forward);
        } else {
            count = forward ? std::min(most, header_.NextRecordNo - n) : std::min(most, n);
        }
    }
    // Never past the first or the last record, whatever the cursor said.
    return std::clamp(count, 1, forward ? header_.NextRecordNo - n : n);
}

namespace {

// A record-cache miss: the change check, the run to read with the record
// and the records the cursor visits next, asked through the data file.
template <class Run>
class TRecordMiss final : public TFetchMiss<TRecord> {
public:
    TRecordMiss(TDataFile& file, TTableFileOwner& owner, TRecordCursor* cursor, bool use_cursor_run, Run run)
        : file_(file), owner_(owner), cursor_(cursor), use_cursor_run_(use_cursor_run), run_(std::move(run)) {}

    bool TableChanged() override {
        return cursor_ != nullptr && !owner_.StrictChangeDetection() && cursor_->ReadLockAndResync();
    }
    int32_t RunLength() override { return run_(); }
    void Load(TRecord& object, uint8_t* image) override { object.LoadFrom(image); }
    void Following(int32_t maximum, std::vector<int32_t>& numbers) override {
        numbers.clear();
        if (cursor_ == nullptr || !use_cursor_run_) return;
        cursor_->FollowingRecordNos(maximum, numbers);
        // A number outside the file is refused when the cursor reaches it.
        const int32_t next = file_.Header().NextRecordNo;
        std::erase_if(numbers, [next](int32_t k) { return k < 1 || k >= next; });
    }

private:
    TDataFile& file_;
    TTableFileOwner& owner_;
    TRecordCursor* cursor_;
    bool use_cursor_run_;
    Run run_;
};

}  // namespace

bool TDataFile::FetchMissing(TRecordCursor* cursor, int32_t n, bool read_ahead, bool use_cursor_run, bool forward,
                             TRecord*& record) {
    // A number past the end is refused on the miss, after the change check,
    // which may bring a header that counts records appended elsewhere.
    TRecordMiss miss(*this, *owner_, cursor, read_ahead && use_cursor_run,
                     [&] { return RunLength(cursor, n, read_ahead, use_cursor_run, forward); });
    return cache_.Fetch(0, n, forward, miss, record);
}

int32_t TDataFile::GetFirstFree() {
    const int32_t head = header_.DeletedHead;
    if (head < 0 || head >= header_.NextRecordNo) RaiseCorrupt();
    if (head == 0 || owner_->NoPrimaryIndex()) return header_.NextRecordNo;
    return head;
}

void TDataFile::SetFirstFree(int32_t n) {
    if (n < 0 || n >= header_.NextRecordNo) RaiseCorrupt();
    if (header_.DeletedHead == n) return;
    header_.DeletedHead = n;
    header_.Modified = 1;
}

void TDataFile::CheckAppendRoom() const {
    const int32_t n = header_.NextRecordNo;
    const int64_t end = DataStart() + static_cast<int64_t>(n) * header_.RecordSize;
    if (n > record_limit_ || end > kMaxDataEnd) Raise(KELPAR_TABLEFULL);
}

bool TDataFile::AppendRecord(TRecord*& record) {
    const int32_t n = header_.NextRecordNo;
    CheckAppendRoom();
    // Room for the slot's number first: once the cache holds the new
    // record nothing may fail (out of memory), or it would stay cached
    // under a number the header never counted, and the next append there
    // would find it taken.
    fresh_slots_.reserve(fresh_slots_.size() + 1);
    TRecord* fresh = cache_.Append(0, n);
    // Modified until written, so that it is never dropped unwritten while the
    // header counts it.
    fresh->fresh_ = true;
    fresh->SetModified();
    fresh_slots_.push_back(n);
    ++header_.NextRecordNo;
    header_.Modified = 1;
    SetFirstFree(0);
    record = fresh;
    return true;
}

bool TDataFile::AllocateRecord(TRecordCursor* cursor, TRecord*& record) {
    record = nullptr;
    const int32_t n = GetFirstFree();
    if (n == header_.NextRecordNo) return AppendRecord(record);
    TRecord* reused = nullptr;
    if (!GetRecord(cursor, n, false, false, true, reused)) return false;
    // Anything else would hand out a live record; a cursor's append has
    // linked a broken chain anew before it got here.
    if (!ChainHeadSound(*reused)) {
        ReleaseRecord(reused);
        RaiseCorrupt();
    }
    SetFirstFree(reused->GetNextDeleted());
    // The file holds the deleted record (or, until the delete is written, the
    // live one) there until this slot is written again.
    reused->taken_ = true;
    record = reused;
    return true;
}

bool TDataFile::ChainHeadSound(const TRecord& head) const {
    const int32_t next = head.GetNextDeleted();
    return head.GetDeleted() && next >= 0 && next < header_.NextRecordNo && next != head.RecordNo();
}

void TDataFile::FreeRecord(TRecord* record) {
    if (record == nullptr) return;
    if (record->RecordNo() < 1 || record->RecordNo() >= header_.NextRecordNo) RaiseCorrupt();
    const int32_t first = GetFirstFree();
    record->SetDeleted(true);
    record->SetNextDeleted(first == header_.NextRecordNo ? 0 : first);
    SetFirstFree(record->RecordNo());
}

bool TDataFile::WriteDirtyRecords(bool flush) { return cache_.WriteModified(flush); }

void TDataFile::DropCache() {
    cache_.Discard();
    fresh_slots_.clear();
    storing_fresh_.clear();
    storing_taken_.clear();
}

void TDataFile::TrimCache() { cache_.Trim(); }

void TDataFile::SetCacheBudget(int64_t bytes) {
    cache_budget_ = std::max<int64_t>(bytes, 0);
    cache_.SetBudget(BudgetRecords(cache_budget_, header_.RecordSize));
}

int32_t TDataFile::BudgetRecords(int64_t bytes, uint16_t record_size) {
    return BudgetObjects(bytes, static_cast<uint32_t>(TRecord::Footprint(record_size)));
}

std::unique_ptr<TRecord> TDataFile::NewRecordObject() { return cache_.NewObject(); }

void TDataFile::FreeRecordObject(std::unique_ptr<TRecord>& record) { cache_.FreeObject(std::move(record)); }

void TDataFile::StoreFreshSlots() {
    if (fresh_slots_.empty()) return;
    // Appended records still not on the file (held pinned through the
    // write-back) get the image they were appended with.
    std::vector<TRecord*> pending;
    for (int32_t n : fresh_slots_) {
        if (n >= header_.NextRecordNo) continue;
        TRecord* r = cache_.Find(0, n);
        if (r != nullptr && r->fresh_) pending.push_back(r);
    }
    std::sort(pending.begin(), pending.end(),
              [](const TRecord* a, const TRecord* b) { return a->RecordNo() < b->RecordNo(); });
    pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
    const uint16_t size = header_.RecordSize;
    std::vector<uint8_t> run;
    size_t start = 0;
    if (!pending.empty()) owner_->BeforeContentWrite(false);
    while (start < pending.size()) {
        size_t end = start + 1;
        while (end < pending.size() && pending[end]->RecordNo() == pending[end - 1]->RecordNo() + 1) ++end;
        run.assign((end - start) * size, 0);
        for (size_t k = start; k < end; ++k) {
            uint8_t* image = run.data() + (k - start) * size;
            data_bytes::PutI32(image + record_image::kLink, pending[k]->RecordNo());
            if (GetEncrypted()) ScrambleBuffer(image, size, GetTableKeyPair());
        }
        NoteRecordWrite(RecordPosition(pending[start]->RecordNo()), run.data(), static_cast<int64_t>(run.size()));
        WriteAt(RecordPosition(pending[start]->RecordNo()), run.data(), static_cast<int64_t>(run.size()));
        for (size_t k = start; k < end; ++k) pending[k]->fresh_ = false;
        start = end;
    }
    fresh_slots_.clear();
}

void TDataFile::BeforeWriteRuns(const std::vector<std::pair<int32_t, int32_t>>& runs) {
    if (Undo != nullptr) {
        std::vector<std::pair<int64_t, int64_t>> ranges;
        ranges.reserve(runs.size());
        for (const auto& [first, count] : runs) {
            const int64_t at = RecordPosition(first);
            ranges.emplace_back(at, at + int64_t{count} * header_.RecordSize);
        }
        Undo->KeepAhead(*this, ranges);
    }
    // After the undo kept their old images, which it hands on.
    NoteRecordsAhead(runs);
}

}  // namespace kelpar
