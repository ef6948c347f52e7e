// Positioning: first, last, begin, end, skipping, the n-th record and going
// to a physical record. Index order is handed to the descents
// (cursor_index_navigation.cpp); physical order is worked out here. Until
// the cursor keeps a view of its own the visible records are the table's
// active ones.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/core/cursor/cursor_read_scope.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/table/data_table.h"
#include "engine/files/data/record.h"
#include "engine/files/index/index_file.h"
#include "engine/library/base/errors.h"
#include "engine/library/bitmaps/records_bitmap_stack.h"

namespace kelpar {

namespace {

// A bitmap from the pool for the length of one count.
struct TScratchBitmap {
    TScratchBitmap() : bitmap(AllocRecordsBitmap()) {}
    ~TScratchBitmap() { ReleaseRecordsBitmap(bitmap); }
    TScratchBitmap(const TScratchBitmap&) = delete;
    TScratchBitmap& operator=(const TScratchBitmap&) = delete;
    std::unique_ptr<TRecordsBitmap> bitmap;
};

}  // namespace

void TDataCursor::CheckPhysicalNavigation() const {
    OpenTable();
    if (!IsPhysicalOrder()) Raise(KELPAR_NOTINITIALIZED, "Going to a physical record needs physical order");
}

bool TDataCursor::IsVisibleRecord(int32_t record_no) {
    // Active filters: the view's bitmap answers without reading.
    if (filtered_view_) {
        EnsureViewCurrent();
        return IsRecordInView(record_no);
    }
    TRecord* record = nullptr;
    for (int attempt = 0; attempt < 2 && record == nullptr; ++attempt) {
        if (!table_->GetRecord(this, record_no, true, false, true, record)) record = nullptr;
    }
    if (record == nullptr) return false;
    const bool visible = !record->GetDeleted();
    table_->ReleaseRecord(record);
    return visible;
}

int32_t TDataCursor::NextVisible(int32_t from, int direction) {
    const int32_t last = table_->GetPhysicalRecordCount();
    if (filtered_view_) {
        EnsureViewCurrent();
        int32_t at = from;
        int32_t counter = 0;
        const bool found = direction > 0 ? visible_bitmap_->SkipForward(at, 1, counter)
                                         : visible_bitmap_->SkipBackward(at, 1, counter);
        return found ? at : 0;
    }
    for (int32_t n = from + direction; n >= 1 && n <= last; n += direction) {
        if (IsVisibleRecord(n)) return n;
    }
    return 0;
}

bool TDataCursor::TakeVanishedStep(int32_t count) {
    const bool set = vanished_;
    vanished_ = false;
    return set && count > 0 && physical_record_no_ != 0 && !bof_ && !eof_;
}

void TDataCursor::ClearPosition() {
    ResetPosition();
    sequence_no_ = 0;
    bof_ = eof_ = true;
}

bool TDataCursor::GoToFirst() try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsRemote()) return RemoteGoToFirst();
    TCursorReadScope read(*this);
    EnsureViewCurrent();
    if (!IsPhysicalOrder()) return IndexGoToFirst();
    const int32_t first = NextVisible(0, 1);
    if (first == 0 || !GoToRecord(first)) {
        ClearPosition();
        return false;
    }
    sequence_no_ = 1;
    return true;
} catch (...) {
    LeaveFailedCall();
}

bool TDataCursor::GoToLast() try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsRemote()) return RemoteGoToLast();
    TCursorReadScope read(*this);
    EnsureViewCurrent();
    if (!IsPhysicalOrder()) return IndexGoToLast();
    const int32_t last = NextVisible(table_->GetPhysicalRecordCount() + 1, -1);
    if (last == 0 || !GoToRecord(last)) {
        ClearPosition();
        return false;
    }
    sequence_no_ = GetRecordCount();
    return true;
} catch (...) {
    LeaveFailedCall();
}

int32_t TDataCursor::Skip(int32_t count) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsRemote()) return RemoteSkip(count);
    TCursorReadScope read(*this);
    EnsureViewCurrent();
    if (!IsPhysicalOrder()) return IndexSkip(count);
    if (count == 0) return 0;
    // On the record that followed one that left the view: that record is
    // the first step forward.
    const bool stepped = TakeVanishedStep(count);
    if (physical_record_no_ == 0 && !GoToFirst()) return 0;
    const int direction = count > 0 ? 1 : -1;
    // In 64 bits: INT32_MIN has no 32-bit negation.
    const int64_t steps = count > 0 ? int64_t{count} : -int64_t{count};
    int32_t made = stepped ? 1 : 0;
    int32_t at = physical_record_no_;
    while (made < steps) {
        const int32_t next = NextVisible(at, direction);
        if (next == 0) break;
        at = next;
        ++made;
    }
    if (at != physical_record_no_ && GoToRecord(at)) sequence_no_ += direction * (made - (stepped ? 1 : 0));
    // Fewer records than asked for: on the first or last one, with BOF or
    // EOF. A full step leaves neither set, whatever the last move set.
    bof_ = made < steps && direction < 0;
    eof_ = made < steps && direction > 0;
    return direction * made;
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::SetToBegin() try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsRemote()) return RemoteSetToBegin();
    TCursorReadScope read(*this);
    if (GoToFirst()) Skip(-1);
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::SetToEnd() try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsRemote()) return RemoteSetToEnd();
    TCursorReadScope read(*this);
    if (GoToLast()) Skip(1);
} catch (...) {
    LeaveFailedCall();
}

bool TDataCursor::GoToPhysicalRecord(int32_t record_no) try {
    TSessionCall call(SessionOf(directory_));
    if (IsRemote()) RaiseRemoteNotAvailable();
    CheckPhysicalNavigation();
    if (record_no == 0) return physical_record_no_ != 0;
    TCursorReadScope read(*this);
    return PhysicalGoTo(record_no);
} catch (...) {
    LeaveFailedCall();
}

bool TDataCursor::PhysicalGoTo(int32_t record_no) {
    const int32_t last = table_->GetPhysicalRecordCount();
    if (last < 1) {
        ClearPosition();
        return false;
    }
    const int32_t asked = record_no;
    record_no = record_no < 1 ? 1 : record_no > last ? last : record_no;
    int32_t target = IsVisibleRecord(record_no) ? record_no : NextVisible(record_no, 1);
    if (target == 0) target = NextVisible(record_no, -1);
    if (target == 0 || !GoToRecord(target)) {
        ClearPosition();
        return false;
    }
    sequence_no_ = VisibleBefore(target) + 1;
    return target == asked;
}

// Without a walk from record 1: a filtered view's bitmap counts its bits; a
// table without deleted slots has every number before the record active;
// otherwise the deleted slots are those the internal index keys as deleted.
int32_t TDataCursor::VisibleBefore(int32_t record_no) {
    if (filtered_view_) return visible_bitmap_->CountSetBefore(record_no);
    const int32_t physical = table_->GetPhysicalRecordCount();
    const int32_t deleted = physical - table_->GetRecordCount();
    if (deleted <= 0) return record_no - 1;
    if (table_->IndexFile().GetRootPageNo(kRecordIdIndex) != 0) {
        TScratchBitmap marks;
        for (int attempt = 0;; ++attempt) {
            CheckRestart(attempt);
            bool restart = false;
            marks.bitmap->SetSize(physical);
            marks.bitmap->ClearAll();
            MarkDeletedRecordIds(restart, *marks.bitmap);
            if (restart) continue;
            if (marks.bitmap->CountSet() == deleted) return record_no - 1 - marks.bitmap->CountSetBefore(record_no);
            break;
        }
    }
    // The internal index does not know every deleted slot (it is rebuilt
    // with a lost index file): the records' own marks decide.
    int32_t before = 0;
    for (int32_t n = NextVisible(0, 1); n != 0 && n < record_no; n = NextVisible(n, 1)) ++before;
    return before;
}

bool TDataCursor::GoToSequenceNo(int32_t sequence_no) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsRemote()) return RemoteGoToSequenceNo(sequence_no);
    TCursorReadScope read(*this);
    EnsureViewCurrent();
    if (!IsPhysicalOrder()) {
        const bool on = IndexGoToSequenceNo(sequence_no);
        if (!filtered_view_ || physical_record_no_ == 0 || IsRecordInView(physical_record_no_)) return on;
        // Sequence numbers count hidden keys: a hidden one gives the next
        // visible record, else the last one with EOF.
        if (!SettleOnVisible(true, 1) && IndexGoToLast()) eof_ = true;
        return false;
    }
    // Without deleted slots the n-th record is record n (unless the read
    // found the table changed: then the walk below counts).
    const uint64_t resyncs = resync_count_;
    if (!filtered_view_ && sequence_no >= 1 && table_->GetRecordCount() == table_->GetPhysicalRecordCount() &&
        sequence_no <= table_->GetPhysicalRecordCount() && GoToRecord(sequence_no) && resync_count_ == resyncs) {
        sequence_no_ = sequence_no;
        return true;
    }
    if (!filtered_view_ && sequence_no > table_->GetRecordCount() &&
        table_->GetRecordCount() == table_->GetPhysicalRecordCount()) {
        if (GoToLast()) eof_ = true;
        return false;
    }
    // Below 1: the first record with BOF; beyond the count: the last with
    // EOF (Skip sets it when it runs out).
    if (!GoToFirst()) return false;
    if (sequence_no < 1) {
        bof_ = true;
        return false;
    }
    return sequence_no == 1 || Skip(sequence_no - 1) == sequence_no - 1;
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::SetToRecNo(int32_t sequence_no) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsRemote()) return RemoteSetToRecNo(sequence_no);
    TCursorReadScope read(*this);
    GoToSequenceNo(sequence_no);
} catch (...) {
    LeaveFailedCall();
}

}  // namespace kelpar
