// The sort of a data file: in memory when every record is cached, otherwise
// an external merge through temporary run files of at most 1 MiB (and 8192
// records) each. Either way the live records are written in key order,
// renumbered from 1, in a few large writes: over the file itself, or into a
// staged copy of it that the table puts in place afterwards. Deleted slots
// take no part: they hold nothing a record needs (their notes were freed
// with them), so the sorted file holds the live records only and its
// deleted chain is empty.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/files/data/data_bytes.h"
#include "engine/files/data/data_file.h"
#include "engine/files/data/data_sort.h"
#include "engine/files/data/record_image.h"
#include "engine/files/names/table_name_lock.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/files/path_helpers.h"
#include "engine/library/base/scrambler.h"
#include "platform/file_names.h"
#include "platform/file_system.h"

namespace kelpar {

namespace {

inline constexpr int32_t kMaxRunRecords = 8192;
inline constexpr int32_t kMaxRunBytes = 1048576;

// Applies the output rules (plain, distinct, grouping) to the records in
// sorted order and writes the kept ones to the data file in buffers.
class TSortOutput {
public:
    TSortOutput(TDataFile& file, const TSortKeyLayout& layout, const TSortOptions& options, int32_t capacity,
                std::function<void(int64_t, const uint8_t*, int64_t)> write)
        : file_(file),
          layout_(layout),
          options_(options),
          record_size_(file.GetRecordSize()),
          capacity_(std::max(capacity, 1)),
          write_(std::move(write)),
          previous_key_(layout.KeyLength()) {
        buffer_.resize(static_cast<size_t>(capacity_) * record_size_);
        if (options_.Grouping) group_row_.resize(record_size_);
    }

    // One record in sorted order; the image (unscrambled) may be changed by
    // the grouping callbacks.
    void Add(uint8_t* image, const uint8_t* key) {
        if (!options_.Distinct && !options_.Grouping) {
            Emit(image);
            return;
        }
        const bool first = !has_previous_;
        const bool differs = first || layout_.CompareSortKeys(previous_key_.data(), key, false) != 0;
        std::memcpy(previous_key_.data(), key, layout_.KeyLength());
        has_previous_ = true;
        if (!options_.Grouping) {
            if (differs) Emit(image);
            return;
        }
        if (first) {
            options_.OnAccumulate(options_.Query, true, image, image);
        } else if (differs) {
            options_.OnAccumulate(options_.Query, true, group_row_.data(), image);
            CloseGroup();
        } else {
            options_.OnAccumulate(options_.Query, false, image, group_row_.data());
            return;
        }
        // The group row is held here until its group is complete, so the
        // callbacks always see it unscrambled, whatever was written meanwhile.
        std::memcpy(group_row_.data(), image, record_size_);
        data_bytes::PutI32(&group_row_[record_image::kLink], count_ + 1);
        has_group_ = true;
    }

    // After the last record: the last group completed, the rest written.
    void Finish() {
        if (has_group_) CloseGroup();
        WriteBuffer();
    }

    int32_t Count() const { return count_; }

private:
    void CloseGroup() {
        has_group_ = false;
        uint8_t* row = group_row_.data();
        if (options_.Finishing) options_.OnFinish(options_.Query, false, row, row);
        if (options_.Filtering && !options_.OnFilter(options_.Query, false, row, row)) return;
        Emit(row);
    }

    void Emit(const uint8_t* image) {
        if (buffered_ == capacity_) WriteBuffer();
        uint8_t* slot = &buffer_[static_cast<size_t>(buffered_) * record_size_];
        std::memcpy(slot, image, record_size_);
        data_bytes::PutI32(slot + record_image::kLink, count_ + 1);
        if (file_.GetEncrypted()) ScrambleBuffer(slot, record_size_, GetTableKeyPair());
        ++buffered_;
        ++count_;
    }

    void WriteBuffer() {
        if (buffered_ == 0) return;
        const int64_t position = file_.DataStart() + static_cast<int64_t>(written_) * record_size_;
        write_(position, buffer_.data(), static_cast<int64_t>(buffered_) * record_size_);
        written_ += buffered_;
        buffered_ = 0;
    }

    TDataFile& file_;
    const TSortKeyLayout& layout_;
    const TSortOptions& options_;
    uint16_t record_size_;
    int32_t capacity_;
    std::function<void(int64_t, const uint8_t*, int64_t)> write_;
    std::vector<uint8_t> buffer_;
    int32_t buffered_ = 0;
    int32_t written_ = 0;
    int32_t count_ = 0;
    std::vector<uint8_t> previous_key_;
    bool has_previous_ = false;
    std::vector<uint8_t> group_row_;
    bool has_group_ = false;
};

// One temporary run file: sorted records, read back one at a time.
struct TSortRun {
    std::unique_ptr<TFileHandler> file;
    int32_t next = 1;  // the next record to read, 1-based
    int32_t count = 0;
};

struct TSortHead {
    std::unique_ptr<TRecord> record;
    size_t run = 0;
};

}  // namespace

namespace {

// Whether name is one of a run file's: the sort's prefix, digits, then ".TMP".
bool IsRunFileName(const std::string& name) {
    const std::string prefix = kSortRunFilePrefix;
    if (name.size() <= prefix.size() || !os::SameTextCaseBlind(name.substr(0, prefix.size()), prefix)) return false;
    const size_t dot = name.find('.');
    if (dot <= prefix.size() || dot == std::string::npos || !os::SameTextCaseBlind(name.substr(dot), ".TMP")) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                       name.begin() + static_cast<std::ptrdiff_t>(dot), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the run files in folder that no sort has open: those of a sort
// whose process was killed. A live sort holds its run files open
// exclusively from their creation (its name held until then), so the
// removal, which holds the name too, is refused for them.
void RemoveDeadRunFiles(const std::string& folder) {
    std::vector<os::FolderEntry> entries;
    if (os::FindFiles(folder, entries) != os::OsError::None) return;
    for (const os::FolderEntry& entry : entries) {
        if (entry.Directory || !IsRunFileName(entry.Name)) continue;
        const std::string name = IncludeTrailingBackslash(folder) + entry.Name;
        try {
            TTableNameLock hold({name});
            TFileHandler file;
            file.FileName = name;
            file.DeleteFile();
        } catch (...) {
            // Open elsewhere, or not removable: left alone.
        }
    }
}

}  // namespace

class TDataFileSorter {
public:
    TDataFileSorter(TDataFile& file, TDataSortHost& host, const std::vector<TFieldDesc>& keys,
                    const TSortOptions& options, TFileHandler* staged)
        : file_(file),
          host_(host),
          staged_(staged),
          options_(options),
          layout_(keys, options.UpperCase, file.header_.LanguageId, file.header_.SortId, file.header_.RecordSize),
          record_size_(file.header_.RecordSize) {
        if (options_.Grouping && (!options_.OnAccumulate || (options_.Finishing && !options_.OnFinish) ||
                                  (options_.Filtering && !options_.OnFilter))) {
            file_.Raise(KELPAR_INVALIDKEY);
        }
    }

    ~TDataFileSorter() {
        // Run files are temporary: closing removes them. Nothing here may
        // throw over an error already on its way out.
        for (TSortRun& run : runs_) {
            try {
                run.file->Close();
            } catch (...) {
            }
        }
        for (TSortHead& head : heads_) file_.cache_.FreeObject(std::move(head.record));
        for (auto& record : sort_list_) file_.cache_.FreeObject(std::move(record));
    }

    void Sort() {
        const int32_t total = file_.header_.NextRecordNo - 1;
        if (total < 0) file_.RaiseCorrupt();
        if (file_.cache_.Count(0) == total) {
            SortCached(total);
        } else {
            MergeExternal(total);
        }
    }

private:
    void WriteData(int64_t position, const uint8_t* buffer, int64_t count) {
        if (staged_ == nullptr) {
            file_.sort_wrote_in_place_ = true;
            file_.WriteAt(position, buffer, count);
            return;
        }
        TFileObjectLock lock(*staged_);
        if (staged_->Seek(kSeekFromStart, position) != position) file_.Raise(KELPAR_WRITEERR);
        while (count > 0) {
            const int32_t piece = static_cast<int32_t>(std::min<int64_t>(count, 1 << 30));
            staged_->Write(buffer, piece);
            buffer += piece;
            count -= piece;
        }
    }

    TSortOutput NewOutput(int32_t capacity) {
        return TSortOutput(file_, layout_, options_, capacity,
                           [this](int64_t position, const uint8_t* buffer, int64_t count) {
                               WriteData(position, buffer, count);
                           });
    }

    bool Less(const TRecord* a, const TRecord* b) const {
        return layout_.CompareSortKeys(a->GetKey(), b->GetKey(), true) < 0;
    }

    void BuildKey(TRecord& record) {
        record.EnsureKeySize(layout_.KeyLength());
        layout_.BuildSortKey(record.GetImage(), record.GetKey());
    }

    void SortCached(int32_t total) {
        std::vector<TRecord*> records;
        records.reserve(static_cast<size_t>(total));
        file_.cache_.ForEach(0, [&](TRecord& r) {
            if (!r.GetDeleted()) records.push_back(&r);
        });
        for (TRecord* r : records) BuildKey(*r);
        // Equal identifiers (never in a sound file) keep the file's order.
        std::sort(records.begin(), records.end(),
                  [](const TRecord* a, const TRecord* b) { return a->RecordNo() < b->RecordNo(); });
        std::stable_sort(records.begin(), records.end(),
                         [this](const TRecord* a, const TRecord* b) { return Less(a, b); });
        TSortOutput output = NewOutput(total);
        for (TRecord* r : records) output.Add(r->GetImage(), r->GetKey());
        output.Finish();
        Complete(output.Count());
    }

    std::unique_ptr<TRecord> PooledRecord() {
        std::unique_ptr<TRecord> record = file_.cache_.NewObject();
        record->SetRecordSize(record_size_);
        return record;
    }

    void MergeExternal(int32_t total) {
        file_.WriteDirtyRecords(false);
        file_.DropCache();
        const int32_t run_size = std::min(kMaxRunRecords, kMaxRunBytes / record_size_);
        std::vector<uint8_t> buffer(static_cast<size_t>(run_size) * record_size_);
        for (int32_t done = 0; done < total;) {
            const int32_t count = std::min(run_size, total - done);
            const int64_t bytes = static_cast<int64_t>(count) * record_size_;
            file_.ReadAt(file_.RecordPosition(done + 1), buffer.data(), bytes, false);
            while (sort_list_.size() < static_cast<size_t>(count)) sort_list_.push_back(PooledRecord());
            std::vector<TRecord*> records;
            for (int32_t i = 0; i < count; ++i) {
                TRecord& r = *sort_list_[static_cast<size_t>(i)];
                r.LoadFrom(&buffer[static_cast<size_t>(i) * record_size_]);
                if (r.GetDeleted()) continue;
                BuildKey(r);
                records.push_back(&r);
            }
            std::stable_sort(records.begin(), records.end(),
                             [this](const TRecord* a, const TRecord* b) { return Less(a, b); });
            const int32_t live = static_cast<int32_t>(records.size());
            for (int32_t i = 0; i < live; ++i) records[static_cast<size_t>(i)]->EncodeTo(&buffer[static_cast<size_t>(i) * record_size_]);
            if (live > 0) WriteRun(buffer.data(), live);
            done += count;
        }
        for (auto& record : sort_list_) file_.cache_.FreeObject(std::move(record));
        sort_list_.clear();

        for (size_t i = 0; i < runs_.size(); ++i) {
            runs_[i].next = 1;
            heads_.push_back({PooledRecord(), i});
            ReadNext(heads_.back());
        }
        TSortOutput output = NewOutput(run_size);
        while (!heads_.empty()) {
            size_t smallest = 0;
            for (size_t i = 1; i < heads_.size(); ++i) {
                if (Less(heads_[i].record.get(), heads_[smallest].record.get())) smallest = i;
            }
            TSortHead& head = heads_[smallest];
            output.Add(head.record->GetImage(), head.record->GetKey());
            if (runs_[head.run].next <= runs_[head.run].count) {
                ReadNext(head);
            } else {
                file_.cache_.FreeObject(std::move(head.record));
                heads_.erase(heads_.begin() + static_cast<std::ptrdiff_t>(smallest));
            }
        }
        output.Finish();
        Complete(output.Count());
    }

    void WriteRun(const uint8_t* images, int32_t count) {
        std::string folder = host_.PrivateDir();
        if (folder.empty()) folder = host_.StartupDir();
        // The run files a killed sort left go before this sort adds its own.
        if (runs_.empty() && !file_.InMemory) RemoveDeadRunFiles(folder);
        auto handler = std::make_unique<TFileHandler>();
        handler->InMemory = file_.InMemory;
        handler->Exclusive = true;
        handler->Temporary = true;
        handler->FileName = UniqueTempFileName(folder, ".TMP", file_.InMemory, kSortRunFilePrefix);
        // The name is held until the file is open exclusively: until then
        // another sort's removal of dead run files could take it for one.
        std::optional<TTableNameLock> hold;
        if (!file_.InMemory) hold.emplace(std::vector<std::string>{handler->FileName});
        try {
            handler->CreateFile();
            hold.reset();
        } catch (...) {
            // A creation that failed after the file appeared (its size could
            // not be set) leaves nothing behind either.
            try {
                handler->DeleteFile();
            } catch (...) {
            }
            throw;
        }
        TSortRun& run = runs_.emplace_back();
        run.file = std::move(handler);
        run.count = count;
        TFileObjectLock lock(*run.file);
        if (run.file->Seek(kSeekFromStart, 0) != 0) file_.Raise(KELPAR_WRITEERR);
        const int64_t bytes = static_cast<int64_t>(count) * record_size_;
        run.file->Write(images, static_cast<int32_t>(bytes));
    }

    void ReadNext(TSortHead& head) {
        TSortRun& run = runs_[head.run];
        const int64_t position = static_cast<int64_t>(run.next - 1) * record_size_;
        ++run.next;
        {
            TFileObjectLock lock(*run.file);
            if (run.file->Seek(kSeekFromStart, position) != position) file_.Raise(KELPAR_READERR);
            run.file->Read(read_buffer_.data(), record_size_, false);
        }
        head.record->LoadFrom(read_buffer_.data());
        BuildKey(*head.record);
    }

    // The file ends behind the last record written and counts those only;
    // no deleted slot is left. A staged copy gets the header and the
    // descriptors as the file holds them, with the new counts.
    void Complete(int32_t count) {
        const int64_t end = file_.DataStart() + static_cast<int64_t>(count) * record_size_;
        if (staged_ != nullptr) {
            std::vector<uint8_t> front(static_cast<size_t>(file_.DataStart()));
            file_.ReadAt(0, front.data(), file_.DataStart(), false);
            TDataFileHeader header;
            if (DecodeDataHeader(front.data(), header) != THeaderFault::None) file_.RaiseCorrupt();
            header.NextRecordNo = count + 1;
            header.DeletedHead = 0;
            header.Modified = 0;
            ++header.ChangeCount;
            EncodeDataHeader(header, front.data());
            WriteData(0, front.data(), file_.DataStart());
            TFileObjectLock lock(*staged_);
            if (staged_->Seek(kSeekFromStart, end) != end) file_.Raise(KELPAR_WRITEERR);
            staged_->Write(nullptr, 0);
            return;
        }
        {
            file_.sort_wrote_in_place_ = true;
            TFileObjectLock lock(file_);
            if (file_.Seek(kSeekFromStart, end) != end) file_.Raise(KELPAR_WRITEERR);
            file_.Write(nullptr, 0);
        }
        file_.header_.NextRecordNo = count + 1;
        file_.header_.DeletedHead = 0;
        file_.header_.Modified = 1;
        host_.SetIndexRecordCount(count);
    }

    TDataFile& file_;
    TDataSortHost& host_;
    // Where the sorted file goes; nil: over the file itself.
    TFileHandler* staged_;
    const TSortOptions& options_;
    TSortKeyLayout layout_;
    uint16_t record_size_;
    std::vector<std::unique_ptr<TRecord>> sort_list_;
    std::vector<TSortRun> runs_;
    std::vector<TSortHead> heads_;
    std::vector<uint8_t> read_buffer_ = std::vector<uint8_t>(record_size_);
};

void TDataFile::SortRecords(TDataSortHost& host, const std::vector<TFieldDesc>& keys, const TSortOptions& options,
                            TFileHandler* staged) {
    sort_wrote_in_place_ = false;
    try {
        TDataFileSorter sorter(*this, host, keys, options, staged);
        sorter.Sort();
    } catch (...) {
        // The images held are stale against a partly rewritten file.
        DropCache();
        throw;
    }
    DropCache();
}

void TDataFile::ApplyStagedImage(const std::string& staged_name) {
    TFileHandler staged;
    staged.FileName = staged_name;
    staged.InMemory = InMemory;
    staged.Open();
    struct TCloseStaged {
        TFileHandler& file;
        ~TCloseStaged() {
            try {
                file.Close();
            } catch (...) {
            }
        }
    } close_staged{staged};
    const int64_t start = DataStart();
    const int64_t size = staged.GetSize();
    std::vector<uint8_t> front(static_cast<size_t>(start));
    TDataFileHeader header;
    bool fits = size >= start;
    if (fits) {
        TFileObjectLock lock(staged);
        fits = staged.Seek(kSeekFromStart, 0) == 0 &&
               staged.Read(front.data(), static_cast<int32_t>(start), true) == static_cast<int32_t>(start) &&
               DecodeDataHeader(front.data(), header) == THeaderFault::None;
    }
    fits = fits && header.RecordSize == header_.RecordSize && header.FieldCount == header_.FieldCount &&
           header.NextRecordNo <= header_.NextRecordNo &&
           size == start + int64_t{header.NextRecordNo - 1} * header.RecordSize;
    if (!fits) Raise(KELPAR_HEADERCORRUPT);

    // The mark first: from here until the repair the file has a tail.
    const uint8_t mark = 0;
    WriteAt(GetSize(), &mark, 1);
    constexpr int64_t kPiece = 1 << 20;
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(kPiece, std::max<int64_t>(size - start, 1))));
    for (int64_t at = start; at < size;) {
        const int64_t piece = std::min<int64_t>(kPiece, size - at);
        {
            TFileObjectLock lock(staged);
            if (staged.Seek(kSeekFromStart, at) != at) Raise(KELPAR_READERR);
            staged.Read(buffer.data(), static_cast<int32_t>(piece), false);
        }
        WriteAt(at, buffer.data(), piece);
        at += piece;
    }
    WriteAt(0, front.data(), start);
    {
        TFileObjectLock lock(*this);
        if (Seek(kSeekFromStart, size + 1) != size + 1) Raise(KELPAR_WRITEERR);
        Write(nullptr, 0);
    }
    Flush();
    DropCache();
    ReadHeader();
}

}  // namespace kelpar
