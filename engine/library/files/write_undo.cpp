#include "engine/library/files/write_undo.h"

#include <algorithm>

#include "engine/library/base/errors.h"
#include "engine/library/files/file_handler.h"

namespace kelpar {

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
    TFileUndo& f = Entry(file);
    const int64_t end = std::min(count == 0 ? f.OldSize : position + count, f.OldSize);
    if (position < 0 || position >= end) return;
    // The gaps of [position, end) between the ranges kept already.
    std::vector<std::pair<int64_t, int64_t>> gaps;
    int64_t at = position;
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
    bool failed = false;
    for (const auto& [from, to] : gaps) {
        kept_bytes_ += to - from;
        if (kept_bytes_ > kMaxKeptBytes) {
            // Too much to keep: nothing is put back, rather than a part.
            overflowed_ = true;
            files_.clear();
            break;
        }
        std::vector<uint8_t> bytes(static_cast<size_t>(to - from));
        if (file.Seek(kSeekFromStart, from) != from ||
            file.FileObject->Read(file.HandleId, bytes.data(), to - from) != to - from) {
            failed = true;
            break;
        }
        f.Bytes.emplace(from, std::move(bytes));
    }
    file.Seek(kSeekFromStart, position);
    if (failed) RaiseEngineError(KELPAR_WRITEERR, {}, {}, {}, file.FileName);
}

void TWriteUndo::Forget() {
    files_.clear();
    flushed_ = false;
    kept_bytes_ = 0;
    overflowed_ = false;
}

bool TWriteUndo::Restore() noexcept {
    if (overflowed_) {
        Forget();
        return false;
    }
    bool whole = true;
    for (TFileUndo& f : files_) {
        TFileHandler& file = *f.File;
        TAbstractFile* object = file.FileObject;
        if (object == nullptr || !file.Opened) {
            whole = false;
            continue;
        }
        TFileObjectLock lock(file);
        const int64_t position = file.Seek(kSeekFromCurrent, 0);
        for (const auto& [offset, bytes] : f.Bytes) {
            const auto size = static_cast<int64_t>(bytes.size());
            if (file.Seek(kSeekFromStart, offset) != offset || object->Write(file.HandleId, bytes.data(), size) != size)
                whole = false;
        }
        if (file.Seek(kSeekFromEnd, 0) != f.OldSize) {
            if (file.Seek(kSeekFromStart, f.OldSize) != f.OldSize || object->Write(file.HandleId, nullptr, 0) != 0)
                whole = false;
        }
        if (flushed_ && !object->Flush(file.HandleId)) whole = false;
        file.Seek(kSeekFromStart, position);
    }
    Forget();
    return whole;
}

TWriteUndoPause::TWriteUndoPause(TFileHandler& file) : file_(file), undo_(file.Undo) { file_.Undo = nullptr; }

TWriteUndoPause::~TWriteUndoPause() { file_.Undo = undo_; }

}  // namespace kelpar
