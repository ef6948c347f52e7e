// The data file's header and descriptor side: open, close, create, empty,
// header and descriptor reads and writes, counters and descriptor look-ups.
#include "engine/files/data/data_file.h"

#include "engine/library/base/utils.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <limits>
#include <map>
#include <optional>

#include "engine/files/data/field_desc_format.h"
#include "engine/files/data/record_image.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/base/scrambler.h"
#include "engine/library/files/write_undo.h"
#include "platform/system.h"

namespace kelpar {

namespace {

// Days from 1 March of year 0 in the proleptic Gregorian calendar, for any
// year, month 1..12 and day.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe;
}

std::string Scrambled(std::string text, ScramblerKeyPair pair) {
    ScrambleBuffer(text.data(), static_cast<int32_t>(text.size()), pair);
    return text;
}

}  // namespace

double LocalDateTimeNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    os::LocalTime(now.tv_sec, local);
    const int64_t days = DaysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) -
                         DaysFromCivil(1899, 12, 30);
    const double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + now.tv_nsec / 1e9;
    return static_cast<double>(days) + seconds / 86400.0;
}

TDataFile::TDataFile(TTableFileOwner* owner)
    : owner_(owner ? owner : &standalone_owner_), cache_(*this, 1, RecordCacheSizing(0)) {}

TDataFile::~TDataFile() { TDataFile::Close(); }

void TDataFile::Raise(uint16_t code, const std::string& field) const {
    std::string table = owner_->TableName();
    if (table.empty()) table = FileName;
    RaiseEngineError(code, {}, {}, owner_->DatabaseName(), table, field);
}

int64_t TDataFile::DataStart() const {
    return static_cast<int64_t>(kDataHeaderSize) + static_cast<int64_t>(kFieldDescSize) * header_.FieldCount;
}

int64_t TDataFile::ReadAt(int64_t position, uint8_t* buffer, int64_t count, bool allow_short) {
    if (count > std::numeric_limits<int32_t>::max()) Raise(KELPAR_READERR);
    TFileObjectLock lock(*this);
    if (Seek(kSeekFromStart, position) != position) Raise(KELPAR_READERR);
    const int32_t got = Read(buffer, static_cast<int32_t>(count), allow_short);
    return std::max(got, 0);
}

void TDataFile::WriteAt(int64_t position, const uint8_t* buffer, int64_t count) {
    TFileObjectLock lock(*this);
    if (Seek(kSeekFromStart, position) != position) Raise(KELPAR_WRITEERR);
    while (count > 0) {
        const int32_t piece = static_cast<int32_t>(std::min<int64_t>(count, 1 << 30));
        Write(buffer, piece);
        buffer += piece;
        count -= piece;
    }
}

void TDataFile::Open() {
    if (Opened) return;
    descs_.clear();
    opened_layout_ = false;
    TFileHandler::Open();
    try {
        ReadHeader();
        ReadFieldDescs();
        cache_.Configure(RecordCacheSizing(header_.RecordSize));
        cache_.SetBudget(BudgetRecords(cache_budget_, header_.RecordSize));
        opened_layout_ = true;
    } catch (...) {
        Close();
        throw;
    }
}

void TDataFile::Close() {
    if (!Opened) return;
    ForgetWrittenRecords();
    descs_.clear();
    descs_modified_ = false;
    DropCache();
    opened_layout_ = false;
    TFileHandler::Close();
}

void TDataFile::CreateDataFile(int16_t language_id, uint16_t sort_id, int16_t user_major_version,
                               int16_t user_minor_version, bool encrypted, const std::string& password,
                               const std::string& description, uint16_t blob_block_size,
                               const std::vector<TFieldDesc>& fields) {
    if (fields.size() > kMaxFieldCount) Raise(KELPAR_FLDLIMIT);
    TDataFileHeader h;
    h.LanguageId = language_id;
    h.SortId = sort_id;
    h.UserMajorVersion = user_major_version;
    h.UserMinorVersion = user_minor_version;
    h.Encrypted = encrypted ? 1 : 0;
    const std::string stored_description = description.substr(0, kHeaderDescriptionLength);
    if (encrypted) {
        h.Password = Scrambled(password.substr(0, kHeaderPasswordLength), GetPasswordKeyPair());
        h.Description = Scrambled(stored_description, GetPasswordKeyPair());
    } else {
        h.Description = stored_description;
    }
    h.FieldCount = static_cast<uint16_t>(fields.size());
    h.BlobBlockSize = blob_block_size;

    int32_t record_size = kMinRecordSize;
    for (const TFieldDesc& f : fields) {
        switch (CheckFieldDescTexts(f)) {
            case TFieldDescFault::None: break;
            case TFieldDescFault::FieldName: Raise(KELPAR_INVALIDFIELDNAME, f.FieldName);
            default: Raise(KELPAR_INVALIDFLDTYPE, f.FieldName);
        }
        // The record layout the first opening checks (types, sizes, packed
        // offsets): a table is never made that would then open as corrupt.
        if (f.FieldType == kFieldTypeNone || !FieldDescSizesSound(f) ||
            f.StoredSize != StoredSizeOf(f.FieldType, f.Size)) {
            Raise(KELPAR_INVALIDFLDTYPE, f.FieldName);
        }
        if (f.FieldType == kFieldTypeBlob) {
            if (h.BlobFieldCount == kMaxBlobFieldCount) Raise(KELPAR_BLOBLIMIT);
            ++h.BlobFieldCount;
        }
        if (IsAutoIncField(f)) {
            if (f.Offset != record_image::kAutoIncOffset) Raise(KELPAR_INVALIDFLDTYPE, f.FieldName);
        } else if (HasRecordStorage(f)) {
            if (record_size > std::numeric_limits<uint16_t>::max()) Raise(KELPAR_RECTOOBIG);
            if (f.Offset != record_size) Raise(KELPAR_INVALIDFLDTYPE, f.FieldName);
            record_size += f.StoredSize + 1;
        }
    }
    if (record_size > std::numeric_limits<uint16_t>::max()) Raise(KELPAR_RECTOOBIG);
    h.Version = kDataFileVersion;
    h.DeletedHead = 0;
    h.NextRecordNo = 1;
    h.LastAutoInc = 0;
    h.ChangeCount = 0;
    h.RecordSize = static_cast<uint16_t>(record_size);
    h.Modified = 1;

    // The cached records belong to the file as it was.
    DropCache();
    header_ = std::move(h);
    descs_ = fields;
    descs_modified_ = true;
    opened_layout_ = false;
    CreateFile();
    cache_.Configure(RecordCacheSizing(header_.RecordSize));
    cache_.SetBudget(BudgetRecords(cache_budget_, header_.RecordSize));
    opened_layout_ = true;
}

void TDataFile::AdoptHeader(const uint8_t* bytes, bool keep_modified) {
    TDataFileHeader h;
    if (DecodeDataHeader(bytes, h) != THeaderFault::None) Raise(KELPAR_HEADERCORRUPT);
    // The layout changes only through re-creation, never under an open file.
    if (opened_layout_ && (h.RecordSize != header_.RecordSize || h.FieldCount != header_.FieldCount)) {
        Raise(KELPAR_HEADERCORRUPT);
    }
    if (!keep_modified) h.Modified = 0;
    stored_fields_ = h;
    mark_count_.reset();
    header_ = std::move(h);
}

void TDataFile::KeepStoredHeader(const uint8_t* bytes) {
    std::memcpy(stored_header_.data(), bytes, kDataHeaderSize);
    stored_header_stamp_ = StartWrites;
    stored_header_known_ = true;
}

void TDataFile::ReadHeader() {
    uint8_t bytes[kDataHeaderSize];
    ReadAt(0, bytes, kDataHeaderSize, false);
    KeepStoredHeader(bytes);
    AdoptHeader(bytes, false);
}

void TDataFile::AdoptRemoteHeader(const TDataFileHeader& header, std::vector<TFieldDesc> descs) {
    header_ = header;
    header_.Modified = 0;
    descs_ = std::move(descs);
    descs_modified_ = false;
}

void TDataFile::SetRemoteCounters(int32_t physical_record_count, int32_t last_auto_inc, uint64_t stamp) {
    header_.NextRecordNo = physical_record_count + 1;
    header_.LastAutoInc = last_auto_inc;
    // Kept only so that the header image stays whole; the client never reads it.
    std::memcpy(&header_.WriteStamp, &stamp, sizeof stamp);
}

bool TDataFile::HeaderChanged() {
    uint8_t bytes[kDataHeaderSize];
    ReadAt(0, bytes, kDataHeaderSize, false);
    // The counter alone can miss a change. An opening reads the header with
    // no lock held, and may read the one a writer's mark wrote as its flush
    // began: the counter advanced, the contents from before the flush. The
    // header that ends the flush carries the same counter. So bytes other
    // than those this process last read or wrote are a change, whatever the
    // counter says: every header read and adopted, or written, is kept, so
    // equal bytes are the header held. Without a kept image (the file was
    // made or written at offset 0 otherwise since) the counter decides.
    const bool kept = stored_header_known_ && stored_header_stamp_ == StartWrites;
    const bool as_kept = kept && std::memcmp(stored_header_.data(), bytes, kDataHeaderSize) == 0;
    KeepStoredHeader(bytes);
    TDataFileHeader stored;
    if (DecodeDataHeader(bytes, stored) != THeaderFault::None) Raise(KELPAR_HEADERCORRUPT);
    if (as_kept || stored.ChangeCount == mark_count_) return false;
    if (!kept && stored.ChangeCount == header_.ChangeCount) return false;
    // The stored flag is the writer's, set in every header it writes: this
    // process has only what it changed itself yet to write.
    const uint8_t own_modified = header_.Modified;
    AdoptHeader(bytes, false);
    header_.Modified = own_modified;
    return true;
}

void TDataFile::WriteHeader(bool force, bool flush) {
    if (!force && header_.Modified == 0) return;
    StoreFreshSlots();
    ++header_.ChangeCount;
    header_.EngineVersion = kEngineVersionNumber;
    header_.Reserved = 0;
    // Whatever wrote the header before, a commit among them, is over.
    header_.CommitMark = 0;
    header_.WriteStamp = (date_time_source_ ? date_time_source_() : LocalDateTimeNow()) - kWriteStampBase;
    uint8_t bytes[kDataHeaderSize];
    EncodeDataHeader(header_, bytes);
    // The old header need not be read again to be taken back.
    if (Undo != nullptr && stored_header_known_ && stored_header_stamp_ == StartWrites) {
        Undo->Offer(*this, 0, stored_header_.data(), kDataHeaderSize);
    }
    // A write that fails is judged by what the file then holds, against
    // this header and the one that the first header written since the
    // files last agreed replaced.
    FollowUndoPeriod();
    if (!header_attempted_) {
        header_before_known_ = stored_header_known_ && stored_header_stamp_ == StartWrites;
        if (header_before_known_) {
            header_before_ = stored_header_;
        } else if (Undo != nullptr) {
            header_before_known_ = Undo->KeptBytes(*this, 0, kDataHeaderSize, header_before_.data());
        }
    }
    std::memcpy(attempted_header_.data(), bytes, kDataHeaderSize);
    header_attempted_ = true;
    stored_header_known_ = false;
    WriteAt(0, bytes, kDataHeaderSize);
    stored_fields_ = header_;
    mark_count_.reset();
    KeepStoredHeader(bytes);
    if (flush || owner_->ForceBufferFlush()) Flush();
    owner_->MarkWrittenSinceOpened();
    header_.Modified = 0;
}

TDataFile::THeaderStands TDataFile::LastHeaderStands() {
    if (!header_attempted_) return THeaderStands::kOld;
    uint8_t bytes[kDataHeaderSize];
    try {
        ReadAt(0, bytes, kDataHeaderSize, false);
    } catch (const EKELPAREngineError&) {
        return THeaderStands::kNeither;
    }
    if (std::memcmp(bytes, attempted_header_.data(), kDataHeaderSize) == 0) return THeaderStands::kNew;
    if (header_before_known_ && std::memcmp(bytes, header_before_.data(), kDataHeaderSize) == 0)
        return THeaderStands::kOld;
    return THeaderStands::kNeither;
}

namespace {
// A bulk change (an exclusive table's flush, a commit of many records) is
// not followed record by record: only a failing flush asks, and then a part
// is known.
constexpr size_t kMostRecordsFollowed = size_t{1} << 16;
}  // namespace

TDataFile::TSlotImage TDataFile::ImageOf(const uint8_t* image) const {
    const std::string_view view(reinterpret_cast<const char*>(image), header_.RecordSize);
    return {std::hash<std::string_view>{}(view), !ImageLive(image)};
}

void TDataFile::FollowUndoPeriod() {
    if (Undo == nullptr || Undo->Generation() == undo_generation_) return;
    ForgetWrittenRecords();
    undo_generation_ = Undo->Generation();
}

void TDataFile::NoteRecordsAhead(const std::vector<std::pair<int32_t, int32_t>>& runs) {
    FollowUndoPeriod();
    if (record_writes_overflowed_ || header_.RecordSize < kMinRecordSize) return;
    size_t ahead = 0;
    for (const auto& run : runs) ahead += static_cast<size_t>(std::max(run.second, 0));
    if (slot_writes_.size() + ahead > kMostRecordsFollowed) {
        record_writes_overflowed_ = true;
        slot_writes_.clear();
        return;
    }
    std::vector<uint8_t> image(header_.RecordSize);
    for (const auto& [first, count] : runs) {
        for (int32_t n = first; n < first + count; ++n) {
            TSlotWrite& slot = slot_writes_[n];
            // To be written again: the image set out before is not the
            // change's last.
            slot.After.reset();
            // The undo keeps a slot's bytes once, as the file held them when
            // it started keeping: the state a failure is judged against.
            if (!slot.Before && Undo != nullptr &&
                Undo->KeptBytes(*this, RecordPosition(n), header_.RecordSize, image.data())) {
                slot.Before = ImageOf(image.data());
            }
        }
    }
}

void TDataFile::NoteRecordWrite(int64_t at, const uint8_t* bytes, int64_t count) {
    if (record_writes_overflowed_ || header_.RecordSize < kMinRecordSize) return;
    const int64_t size = header_.RecordSize;
    const int32_t first = static_cast<int32_t>((at - DataStart()) / size) + 1;
    // Each record by itself: a write that failed part way, or was never
    // made, leaves some records of a run new and others not.
    for (int64_t k = 0; (k + 1) * size <= count; ++k) {
        const auto it = slot_writes_.find(first + static_cast<int32_t>(k));
        if (it == slot_writes_.end()) continue;
        it->second.After = ImageOf(bytes + k * size);
        it->second.Written = true;
    }
}

TDataFile::TRecordsStand TDataFile::WrittenRecordsStand(std::vector<int32_t>& standing, bool& in_place_left) {
    standing.clear();
    in_place_left = false;
    if (record_writes_overflowed_) return TRecordsStand::kUnknown;
    if (slot_writes_.empty()) return TRecordsStand::kNone;
    std::vector<uint8_t> bytes(std::max<size_t>(header_.RecordSize, kDataHeaderSize));
    int32_t counted = 0;
    try {
        ReadAt(0, bytes.data(), kDataHeaderSize, false);
        TDataFileHeader stored;
        if (DecodeDataHeader(bytes.data(), stored) != THeaderFault::None) return TRecordsStand::kUnknown;
        counted = stored.NextRecordNo;
    } catch (const EKELPAREngineError&) {
        return TRecordsStand::kUnknown;
    }
    bool all = true;
    for (const auto& [n, slot] : slot_writes_) {
        const bool deleted_before = slot.Before && slot.Before->Deleted;
        // A slot deleted before and after changes no record (only the
        // deleted chain, which the repair links anew).
        if (deleted_before && slot.After && slot.After->Deleted) continue;
        // Nor does one written as it was.
        if (slot.Before && slot.After && slot.Before->Hash == slot.After->Hash) continue;
        // An appended record the stored header does not count is cut off
        // by the repair.
        if (n >= counted) {
            all = false;
            continue;
        }
        std::optional<TSlotImage> held;
        try {
            if (ReadAt(RecordPosition(n), bytes.data(), header_.RecordSize, true) == header_.RecordSize)
                held = ImageOf(bytes.data());
        } catch (const EKELPAREngineError&) {
        }
        if (slot.After && held && held->Hash == slot.After->Hash) {
            standing.push_back(n);
        } else if (slot.Before && held && held->Hash == slot.Before->Hash) {
            in_place_left = true;
        } else if (slot.After && slot.After->Deleted && slot.Before && !deleted_before && held && held->Deleted) {
            // A delete: the record is no longer in its slot.
            standing.push_back(n);
        } else if (!slot.Before && !slot.Written && held) {
            // Nothing was set out to be written there.
            in_place_left = true;
        } else {
            standing.clear();
            return TRecordsStand::kUnknown;
        }
    }
    all = all && !in_place_left;
    if (standing.empty()) return TRecordsStand::kNone;
    return all ? TRecordsStand::kAll : TRecordsStand::kSome;
}

void TDataFile::ForgetWrittenRecords() {
    taken_written_.clear();
    slot_writes_.clear();
    record_writes_overflowed_ = false;
    header_attempted_ = false;
    header_before_known_ = false;
}

int64_t TDataFile::WriteMark(bool advance_counter, bool commit) {
    // One byte at the file's end, past what the stored header accounts
    // for: no whole record. Where this flush appends records, the first of
    // them is written over it, stays a tail until the header counts it, and
    // leaves nothing to cut off.
    const int64_t size = GetSize();
    // The counter goes first: a writer that dies between the two writes
    // leaves a moved counter over whole files, which readers merely read
    // again, never a mark that no counter tells them of.
    const bool tail = size > AccountedSize();
    if (advance_counter) AdvanceStoredCounter(commit, tail);
    int64_t at = -1;
    if (!tail) {
        at = size;
        // Nothing of this flush is written yet: the size just read is the
        // one a failure cuts back to.
        if (Undo != nullptr) Undo->NoteSize(*this, size);
        // Records appended at the end are written first: they are the mark.
        if (first_write_at_ != at) {
            const uint8_t mark = 0;
            WriteAt(at, &mark, 1);
        }
    }
    return at;
}

void TDataFile::AdvanceStoredCounter(bool commit, bool tail) {
    // The header held is left alone: the one this flush ends with advances
    // the counter again (or to the same value; no reader sees both), and
    // clears the commit mark. A commit mark the file holds stays where the
    // file has a tail (a repair's own mark: the repair has yet to tell of
    // it); without one it is the mark of a commit killed before anything
    // else of it was written, and goes.
    TDataFileHeader stored = stored_fields_;
    ++stored.ChangeCount;
    if (commit) {
        stored.CommitMark = 1;
    } else if (!tail) {
        stored.CommitMark = 0;
    }
    uint8_t bytes[kDataHeaderSize];
    EncodeDataHeader(stored, bytes);
    if (Undo != nullptr && stored_header_known_ && stored_header_stamp_ == StartWrites) {
        Undo->Offer(*this, 0, stored_header_.data(), kDataHeaderSize);
    }
    stored_header_known_ = false;
    WriteAt(0, bytes, kDataHeaderSize);
    KeepStoredHeader(bytes);
    stored_fields_ = stored;
    mark_count_ = stored.ChangeCount;
}

bool TDataFile::ClearStoredCommitMark() noexcept {
    try {
        // Nothing to take back: the failed write's undo is over.
        TWriteUndoPause pause(*this);
        const uint8_t cleared = 0;
        WriteAt(data_header::kCommitMark, &cleared, 1);
        if (owner_->ForceBufferFlush()) Flush();
    } catch (...) {
        return false;
    }
    // A header image kept is the file's but for that byte (a write past
    // offset 0 leaves StartWrites alone).
    if (stored_header_known_ && stored_header_stamp_ == StartWrites) stored_header_[data_header::kCommitMark] = 0;
    stored_fields_.CommitMark = 0;
    return true;
}

int64_t TDataFile::WriteMarkPastEnd() {
    const int64_t at = AccountedSize();
    if (GetSize() > at) return -1;
    const uint8_t mark = 0;
    WriteAt(at, &mark, 1);
    return at;
}

void TDataFile::CutMark(int64_t mark_at) {
    if (mark_at < 0) return CutUnaccountedTail();
    const int64_t at = AccountedSize();
    // Only this writer wrote since the mark, and nothing past the end its
    // header counts but the mark itself.
    if (mark_at < at) return;
    {
        TFileObjectLock lock(*this);
        if (Seek(kSeekFromStart, at) != at) Raise(KELPAR_WRITEERR);
        Write(nullptr, 0);
    }
    if (owner_->ForceBufferFlush()) Flush();
}

int64_t TDataFile::AccountedSize() const {
    return DataStart() + static_cast<int64_t>(header_.NextRecordNo - 1) * header_.RecordSize;
}

bool TDataFile::HasUnaccountedTail() { return GetSize() > AccountedSize(); }

void TDataFile::CutUnaccountedTail(bool keep_mark) {
    const int64_t end = AccountedSize() + (keep_mark ? 1 : 0);
    if (GetSize() <= end) return;
    {
        TFileObjectLock lock(*this);
        if (Seek(kSeekFromStart, end) != end) Raise(KELPAR_WRITEERR);
        Write(nullptr, 0);
    }
    if (owner_->ForceBufferFlush()) Flush();
}

void TDataFile::MarkChanged() {
    ++header_.ChangeCount;
    header_.Modified = 1;
    owner_->MarkWrittenSinceOpened();
}

void TDataFile::GetDataHeader(uint8_t* buffer) const { EncodeDataHeader(header_, buffer); }

void TDataFile::EmptyFile(bool keep_tail) {
    if (!keep_tail) {
        TFileObjectLock lock(*this);
        if (Seek(kSeekFromStart, DataStart()) != DataStart()) Raise(KELPAR_WRITEERR);
        Write(nullptr, 0);
    }
    if (!keep_tail && owner_->ForceBufferFlush()) Flush();
    DropCache();
    header_.ChangeCount = 0;
    header_.DeletedHead = 0;
    header_.NextRecordNo = 1;
    header_.LastAutoInc = 0;
    header_.Modified = 1;
    if (keep_tail) WriteHeader(true, false);
}

void TDataFile::ReadFieldDescs() {
    const size_t count = header_.FieldCount;
    const size_t bytes = count * kFieldDescSize;
    io_buffer_.resize(std::max(io_buffer_.size(), bytes));
    if (bytes > 0) ReadAt(kDataHeaderSize, io_buffer_.data(), static_cast<int64_t>(bytes), false);
    if (GetEncrypted()) UnscrambleBuffer(io_buffer_.data(), static_cast<int32_t>(bytes), GetTableKeyPair());
    std::vector<TFieldDesc> descs(count);
    for (size_t i = 0; i < count; ++i) {
        TFieldDesc& d = descs[i];
        if (DecodeFieldDesc(io_buffer_.data() + i * kFieldDescSize, d) != TFieldDescFault::None) {
            Raise(KELPAR_HEADERCORRUPT);
        }
        // Whatever size a reader takes for the value, stored or by its type,
        // it stays inside the record image.
        if (IsAutoIncField(d)) {
            if (d.Offset != record_image::kAutoIncOffset) Raise(KELPAR_HEADERCORRUPT, d.FieldName);
        } else if (d.Computed == 0) {
            const int32_t size = std::max<int32_t>(d.StoredSize, StoredSizeOf(d.FieldType, d.Size));
            if (d.Offset < record_image::kFields || d.Offset + 1 + size > header_.RecordSize) {
                Raise(KELPAR_HEADERCORRUPT, d.FieldName);
            }
        }
    }
    descs_ = std::move(descs);
    descs_modified_ = false;
}

void TDataFile::WriteFieldDescs() {
    if (!descs_modified_) return;
    const size_t bytes = descs_.size() * kFieldDescSize;
    io_buffer_.resize(std::max(io_buffer_.size(), bytes));
    for (size_t i = 0; i < descs_.size(); ++i) {
        if (!EncodeFieldDesc(descs_[i], io_buffer_.data() + i * kFieldDescSize)) {
            Raise(KELPAR_INVALIDFLDTYPE, descs_[i].FieldName);
        }
    }
    if (GetEncrypted()) ScrambleBuffer(io_buffer_.data(), static_cast<int32_t>(bytes), GetTableKeyPair());
    if (bytes > 0) {
        owner_->BeforeContentWrite(false);
        WriteAt(kDataHeaderSize, io_buffer_.data(), static_cast<int64_t>(bytes));
    }
    if (owner_->ForceBufferFlush()) Flush();
    descs_modified_ = false;
}

void TDataFile::CheckVersion() const {
    if (header_.Version != kDataFileVersion) Raise(KELPAR_OLDVERSION);
}

uint16_t TDataFile::GetBlobBlockSize() const {
    return header_.BlobBlockSize == 0 ? kDefaultBlobBlockSize : static_cast<uint16_t>(header_.BlobBlockSize);
}

void TDataFile::SetLastAutoInc(int32_t value) {
    if (header_.LastAutoInc == value) return;
    header_.LastAutoInc = value;
    header_.Modified = 1;
}

namespace {
// The next value of a counter that starts again at 1 after the largest.
int32_t Advance(int32_t& counter) {
    if (counter == std::numeric_limits<int32_t>::max()) counter = 0;
    return ++counter;
}
}  // namespace

int32_t TDataFile::NextAutoInc() {
    header_.Modified = 1;
    return Advance(header_.LastAutoInc);
}

int32_t TDataFile::NextBlobId() {
    header_.Modified = 1;
    return Advance(header_.LastBlobId);
}

void TDataFile::SetLastBlobId(int32_t value) {
    if (header_.LastBlobId == value) return;
    header_.LastBlobId = value;
    header_.Modified = 1;
}

std::string TDataFile::GetDescription() const {
    return GetEncrypted() ? Scrambled(header_.Description, GetPasswordKeyPair()) : header_.Description;
}

std::string TDataFile::GetPassword() const {
    return GetEncrypted() ? Scrambled(header_.Password, GetPasswordKeyPair()) : std::string();
}

void TDataFile::SetTableInfo(const std::string& password, const std::string& description, int32_t last_auto_inc,
                             int16_t user_major_version, int16_t user_minor_version) {
    const std::string stored_description = description.substr(0, kHeaderDescriptionLength);
    if (GetEncrypted()) {
        header_.Password = Scrambled(password.substr(0, kHeaderPasswordLength), GetPasswordKeyPair());
        header_.Description = Scrambled(stored_description, GetPasswordKeyPair());
    } else {
        header_.Password.clear();
        header_.Description = stored_description;
    }
    header_.LastAutoInc = last_auto_inc;
    header_.UserMajorVersion = user_major_version;
    header_.UserMinorVersion = user_minor_version;
    header_.Modified = 1;
}

bool TDataFile::GetFieldDescByPosition(int position, TFieldDesc& desc) const {
    if (position < 1 || static_cast<size_t>(position) > descs_.size()) return false;
    desc = descs_[static_cast<size_t>(position) - 1];
    return true;
}

bool TDataFile::FindFieldDescByNumber(int16_t field_no, TFieldDesc& desc) const {
    for (const TFieldDesc& d : descs_) {
        if (d.FieldNo == field_no) {
            desc = d;
            return true;
        }
    }
    return false;
}

bool TDataFile::FindFieldDescByName(const std::string& name, TFieldDesc& desc) const {
    const uint16_t position = GetFieldNumber(name);
    return position != 0 && GetFieldDescByPosition(position, desc);
}

uint16_t TDataFile::GetFieldNumber(const std::string& name) const {
    for (size_t i = 0; i < descs_.size(); ++i) {
        if (SameNameText(descs_[i].FieldName, name)) return static_cast<uint16_t>(i + 1);
    }
    return 0;
}

void TDataFile::UpdateFieldDesc(int position, const TFieldDesc& desc) {
    if (position < 1 || static_cast<size_t>(position) > descs_.size()) Raise(KELPAR_OUTOFRANGE, desc.FieldName);
    // A name is refused rather than cut (a cut name could name another
    // field); the description and value texts are cut to their slots, as the
    // table description is.
    if (desc.FieldName.size() > kFieldNameLength) Raise(KELPAR_INVALIDFIELDNAME, desc.FieldName);
    TFieldDesc& d = descs_[static_cast<size_t>(position) - 1];
    d.FieldNo = desc.FieldNo;
    d.FieldName = desc.FieldName;
    d.SubType = desc.SubType;
    d.Description = desc.Description.substr(0, kFieldDescriptionLength);
    d.Required = desc.Required;
    d.MinValue = desc.MinValue.substr(0, kFieldValueTextLength);
    d.MaxValue = desc.MaxValue.substr(0, kFieldValueTextLength);
    d.DefaultValue = desc.DefaultValue.substr(0, kFieldValueTextLength);
    descs_modified_ = true;
}

}  // namespace kelpar
