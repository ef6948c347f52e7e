#include "engine/library/files/write_undo.h"

#include <algorithm>
#include <atomic>

#include "engine/library/base/errors.h"
#include "engine/library/files/file_handler.h"

namespace kelpar {

namespace {

std::atomic<int64_t> g_max_kept_bytes{TWriteUndo::kMaxKeptBytes};

}  // namespace

int64_t TWriteUndo::MaxKeptBytes() { return g_max_kept_bytes.load(std::memory_order_relaxed); }

void TWriteUndo::SetMaxKeptBytes(int64_t bytes) { g_max_kept_bytes.store(bytes, std::memory_order_relaxed); }

TWriteUndo::TFileUndo& TWriteUndo::Entry(TFileHandler& file) {
    for (TFileUndo& f : files_) {
        if (f.File == &file) return f;
    }
    TFileUndo f;
    f.File = &file;
    f.OldSize = file.GetSize();
    if (f.OldSize < 0) RaiseEngineError(KELPAR_WRITEERR, {}, {}, {}, file.FileName);
    files_.push_back(std::move(f));
    return files_.back();
}

void TWriteUndo::Capture(TFileHandler& file, int64_t count) {
    if (file.FileObject == nullptr || count < 0 || overflowed_) return;
    TFileObjectLock lock(file);
    const int64_t position = file.Seek(kSeekFromCurrent, 0);
    if (position < 0) return;
    TFileUndo& f = Entry(file);
    const bool kept = Keep(file, f, position, count == 0 ? f.OldSize : position + count);
    file.Seek(kSeekFromStart, position);
    if (!kept) RaiseEngineError(KELPAR_WRITEERR, {}, {}, {}, file.FileName);
}

void TWriteUndo::KeepAhead(TFileHandler& file, const std::vector<std::pair<int64_t, int64_t>>& ranges) {
    if (file.FileObject == nullptr || overflowed_ || ranges.empty()) return;
    TFileObjectLock lock(file);
    const int64_t position = file.Seek(kSeekFromCurrent, 0);
    TFileUndo& f = Entry(file);
    bool kept = true;
    for (size_t k = 0; k < ranges.size() && kept;) {
        // Ranges close to one another are read as one: a read costs more
        // than the few bytes between them.
        const int64_t from = ranges[k].first;
        int64_t to = ranges[k].second;
        for (++k; k < ranges.size() && ranges[k].first >= to && ranges[k].first - to <= kMergeGap; ++k) {
            to = ranges[k].second;
        }
        kept = Keep(file, f, from, to);
    }
    file.Seek(kSeekFromStart, position);
    if (!kept) RaiseEngineError(KELPAR_WRITEERR, {}, {}, {}, file.FileName);
}

bool TWriteUndo::Keep(TFileHandler& file, TFileUndo& f, int64_t from, int64_t to) {
    const int64_t end = std::min(to, f.OldSize);
    if (overflowed_ || from < 0 || from >= end) return true;
    // The gaps of [from, end) between the ranges kept already.
    std::vector<std::pair<int64_t, int64_t>> gaps;
    int64_t at = from;
    auto it = f.Bytes.upper_bound(at);
    if (it != f.Bytes.begin()) {
        const auto before = std::prev(it);
        at = std::max(at, before->first + static_cast<int64_t>(before->second.size()));
    }
    for (; at < end; ++it) {
        const int64_t next = it == f.Bytes.end() ? end : std::min(end, it->first);
        if (next > at) gaps.emplace_back(at, next);
        if (it == f.Bytes.end()) break;
        at = std::max(at, it->first + static_cast<int64_t>(it->second.size()));
    }
    if (gaps.empty()) return true;
    int64_t added = 0;
    for (const auto& [gap_from, gap_to] : gaps) added += gap_to - gap_from;
    kept_bytes_ += added;
    if (kept_bytes_ > MaxKeptBytes()) {
        // Too much to keep: nothing is put back, rather than a part. The
        // old sizes stay known (OldSize).
        overflowed_ = true;
        for (TFileUndo& kept : files_) kept.Bytes.clear();
        return true;
    }
    // One read from the first gap to the last, each gap kept from it.
    const int64_t first = gaps.front().first;
    std::vector<uint8_t> bytes(static_cast<size_t>(gaps.back().second - first));
    const auto size = static_cast<int64_t>(bytes.size());
    if (file.Seek(kSeekFromStart, first) != first || file.FileObject->Read(file.HandleId, bytes.data(), size) != size) {
        return false;
    }
    if (gaps.size() == 1) {
        f.Bytes.emplace(first, std::move(bytes));
        return true;
    }
    for (const auto& [gap_from, gap_to] : gaps) {
        const auto* begin = bytes.data() + (gap_from - first);
        f.Bytes.emplace(gap_from, std::vector<uint8_t>(begin, begin + (gap_to - gap_from)));
    }
    return true;
}

void TWriteUndo::NoteSize(TFileHandler& file, int64_t size) {
    if (overflowed_ || size < 0) return;
    for (const TFileUndo& f : files_) {
        if (f.File == &file) return;
    }
    TFileUndo f;
    f.File = &file;
    f.OldSize = size;
    files_.push_back(std::move(f));
}

void TWriteUndo::Offer(TFileHandler& file, int64_t offset, const uint8_t* bytes, int64_t count) {
    if (file.FileObject == nullptr || overflowed_ || offset < 0 || count <= 0) return;
    TFileUndo& f = Entry(file);
    const int64_t end = offset + count;
    if (end > f.OldSize) return;
    auto it = f.Bytes.lower_bound(offset);
    if (it != f.Bytes.end() && it->first < end) return;
    if (it != f.Bytes.begin()) {
        const auto before = std::prev(it);
        if (before->first + static_cast<int64_t>(before->second.size()) > offset) return;
    }
    kept_bytes_ += count;
    f.Bytes.emplace(offset, std::vector<uint8_t>(bytes, bytes + count));
}

void TWriteUndo::Forget() {
    ++generation_;
    files_.clear();
    flushed_ = false;
    kept_bytes_ = 0;
    overflowed_ = false;
    later_ = false;
}

void TWriteUndo::NoteWritten(const TFileHandler& file, int64_t offset, int64_t count) {
    if (count <= 0) return;
    for (TFileUndo& f : files_) {
        if (f.File != &file || offset >= f.OldSize) continue;
        f.Overwritten = true;
        if (later_) f.Later.emplace_back(offset, std::min(offset + count, f.OldSize));
    }
}

void TWriteUndo::NoteFailedWrite(const TFileHandler& file, int64_t offset, int64_t count) {
    if (count <= 0) return;
    for (TFileUndo& f : files_) {
        if (f.File != &file || offset >= f.OldSize) continue;
        f.MayHaveMoved.emplace_back(offset, std::min(offset + count, f.OldSize));
        if (later_) f.Later.emplace_back(offset, std::min(offset + count, f.OldSize));
    }
}

bool TWriteUndo::Overwrote(TFileHandler& file) {
    if (overflowed_) return true;
    for (const TFileUndo& f : files_) {
        if (f.File != &file) continue;
        if (f.Overwritten) return true;
        // What a failed write moved shows in the file: its bytes there are
        // no longer all the ones kept before it.
        std::vector<uint8_t> kept, held;
        for (const auto& [from, to] : f.MayHaveMoved) {
            const auto count = static_cast<size_t>(to - from);
            kept.resize(count);
            held.resize(count);
            if (!KeptBytes(file, from, to - from, kept.data()) || file.FileObject == nullptr) return true;
            TFileObjectLock lock(file);
            const int64_t position = file.Seek(kSeekFromCurrent, 0);
            const bool read = file.Seek(kSeekFromStart, from) == from &&
                              file.FileObject->Read(file.HandleId, held.data(), to - from) == to - from;
            file.Seek(kSeekFromStart, position);
            if (!read || held != kept) return true;
        }
        return false;
    }
    return false;
}

bool TWriteUndo::KeptBytes(const TFileHandler& file, int64_t offset, int64_t count, uint8_t* out) const {
    if (overflowed_ || offset < 0 || count < 0) return false;
    for (const TFileUndo& f : files_) {
        if (f.File != &file) continue;
        const int64_t end = offset + count;
        if (end > f.OldSize) return false;
        // The kept ranges do not overlap; those that meet cover the range
        // from its first byte on, or it is not all kept.
        auto it = f.Bytes.upper_bound(offset);
        if (it == f.Bytes.begin()) return count == 0;
        --it;
        int64_t at = offset;
        for (; at < end && it != f.Bytes.end(); ++it) {
            const int64_t from = it->first;
            const int64_t to = from + static_cast<int64_t>(it->second.size());
            if (from > at || to <= at) break;
            const int64_t take = std::min(to, end) - at;
            std::copy_n(it->second.data() + (at - from), take, out + (at - offset));
            at += take;
        }
        return at >= end;
    }
    return false;
}

int64_t TWriteUndo::OldSize(const TFileHandler& file) const {
    for (const TFileUndo& f : files_) {
        if (f.File == &file) return f.OldSize;
    }
    return -1;
}

namespace {

bool WriteAt(TFileHandler& file, TAbstractFile& object, int64_t offset, const uint8_t* bytes, int64_t count) {
    return file.Seek(kSeekFromStart, offset) == offset && object.Write(file.HandleId, bytes, count) == count;
}

}  // namespace

// The bytes the file's format wants written last go with their low bit
// flipped first and then each by itself, so a cut in the put-back leaves
// nothing that reads as whole but is not.
bool TWriteUndo::PutBack(TFileHandler& file, TAbstractFile& object, int64_t offset,
                         const std::vector<uint8_t>& bytes) noexcept {
    try {
        const auto size = static_cast<int64_t>(bytes.size());
        const std::vector<int64_t> last = file.BytesPutBackLast(offset, bytes.data(), size);
        if (last.empty()) return WriteAt(file, object, offset, bytes.data(), size);
        std::vector<uint8_t> first(bytes);
        for (const int64_t at : last) first[static_cast<size_t>(at - offset)] ^= 1;
        if (!WriteAt(file, object, offset, first.data(), size)) return false;
        for (const int64_t at : last) {
            if (!WriteAt(file, object, at, bytes.data() + (at - offset), 1)) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool TWriteUndo::Restore(const TFileHandler* first) noexcept {
    // The kept bytes of every file go back first, and only then is any file
    // cut: a file cut while another cannot be put back could lose what the
    // repair of the files as they are then needs (the data file's tail that
    // calls for it, or blocks and pages that records written already use).
    const auto lead = std::find_if(files_.begin(), files_.end(), [first](const TFileUndo& f) { return f.File == first; });
    if (lead != files_.end()) std::rotate(files_.begin(), lead, lead + 1);
    bool whole = !overflowed_;
    // Runs put_back on a file, its position kept; false when the file is
    // closed or put_back fails.
    const auto in_file = [](TFileUndo& f, const auto& put_back) noexcept {
        TFileHandler& file = *f.File;
        TAbstractFile* object = file.FileObject;
        if (object == nullptr || !file.Opened) return false;
        TFileObjectLock lock(file);
        // Headers kept by their owners are no longer as they last saw them.
        ++file.StartWrites;
        const int64_t position = file.Seek(kSeekFromCurrent, 0);
        bool done = false;
        try {
            done = put_back(file, *object);
        } catch (...) {
        }
        file.Seek(kSeekFromStart, position);
        return done;
    };
    // What was written under MarkLaterWrites, from the bytes kept of it.
    std::vector<uint8_t> later_bytes;
    for (TFileUndo& f : files_) {
        if (!whole) break;
        if (f.Later.empty()) continue;
        whole = in_file(f, [&](TFileHandler& file, TAbstractFile& object) {
            for (const auto& [from, to] : f.Later) {
                later_bytes.resize(static_cast<size_t>(to - from));
                if (!KeptBytes(file, from, to - from, later_bytes.data()) || !PutBack(file, object, from, later_bytes))
                    return false;
            }
            return true;
        });
    }
    for (TFileUndo& f : files_) {
        if (!whole) break;
        whole = in_file(f, [&](TFileHandler& file, TAbstractFile& object) {
            for (const auto& [offset, bytes] : f.Bytes) {
                if (!PutBack(file, object, offset, bytes)) return false;
            }
            return true;
        });
    }
    if (whole) {
        for (TFileUndo& f : files_) {
            TFileHandler& file = *f.File;
            TAbstractFile* object = file.FileObject;
            TFileObjectLock lock(file);
            const int64_t position = file.Seek(kSeekFromCurrent, 0);
            if (file.Seek(kSeekFromEnd, 0) != f.OldSize) {
                if (file.Seek(kSeekFromStart, f.OldSize) != f.OldSize || object->Write(file.HandleId, nullptr, 0) != 0)
                    whole = false;
            }
            if (flushed_ && !object->Flush(file.HandleId)) whole = false;
            file.Seek(kSeekFromStart, position);
        }
    } else {
        // Headers kept by their owners may no longer be as they last saw them.
        for (TFileUndo& f : files_) ++f.File->StartWrites;
    }
    Forget();
    return whole;
}

TWriteUndoPause::TWriteUndoPause(TFileHandler& file) : file_(file), undo_(file.Undo) { file_.Undo = nullptr; }

TWriteUndoPause::~TWriteUndoPause() { file_.Undo = undo_; }

}  // namespace kelpar
