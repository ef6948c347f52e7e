// The cursor's view: the range, active-record and visible bitmaps that
// decide which records navigation sees while filters are active, their
// rebuild (started over whenever a read finds the table changed) and the
// single-record updates that keep them current between rebuilds.
//
// visible = range (when a range is active) AND active AND every active
// filter's bitmap. A view without active filters keeps no bitmaps.
#include <algorithm>
#include <cstring>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/filter/filter.h"
#include "engine/core/table/data_table.h"
#include "engine/files/data/record.h"
#include "engine/library/base/errors.h"
#include "engine/library/bitmaps/bit_count.h"
#include "engine/library/bitmaps/records_bitmap_stack.h"

namespace kelpar {

namespace {

// Grows a bitmap to size records with the new records clear: a bitmap that
// was shrunk keeps its old bits beyond its size.
void GrowBitmap(TRecordsBitmap& bitmap, int32_t size) {
    const int32_t old_size = bitmap.BitCount();
    bitmap.SetSize(size);
    for (int32_t n = old_size + 1; n <= size; ++n) bitmap.ClearBit(n);
}

void SizeLike(TRecordsBitmap& bitmap, const TRecordsBitmap& model) {
    bitmap.SetSize(model.BitCount());
    bitmap.ClearAll();
}

// Set bits of records 1..BitCount. The view is counted after every change
// of a filter: the processor's population count, where it has one, keeps
// that a fraction of the cost of the AND before it.
__attribute__((target("popcnt"))) int64_t CountWordsPopcnt(const uint32_t* words, int32_t count) {
    int64_t total = 0;
    for (int32_t i = 0; i < count; ++i) total += __builtin_popcount(words[i]);
    return total;
}

int64_t CountWordsPlain(const uint32_t* words, int32_t count) {
    int64_t total = 0;
    for (int32_t i = 0; i < count; ++i) total += CountBits(words[i]);
    return total;
}

int32_t CountVisible(const TRecordsBitmap& bitmap) {
    const int32_t size = bitmap.BitCount();
    if (size <= 0 || bitmap.Capacity() < bitmap.WordCount() * 4) return bitmap.CountSet();
    const auto* words = reinterpret_cast<const uint32_t*>(bitmap.Bits());
    const int32_t full = size / 32;
    static const bool hardware = __builtin_cpu_supports("popcnt");
    int64_t total = hardware ? CountWordsPopcnt(words, full) : CountWordsPlain(words, full);
    if (size % 32 != 0) total += CountBits(words[full] & ((1u << (size % 32)) - 1u));
    return static_cast<int32_t>(total);
}

// Guards against a rebuild starting inside another.
struct TRebuildGuard {
    explicit TRebuildGuard(bool& flag) : flag_(flag) { flag_ = true; }
    ~TRebuildGuard() { flag_ = false; }
    TRebuildGuard(const TRebuildGuard&) = delete;
    TRebuildGuard& operator=(const TRebuildGuard&) = delete;

private:
    bool& flag_;
};

}  // namespace

bool TDataCursor::IsRecordInView(int32_t record_no) const try {
    TSessionCall call(SessionOf(directory_));
    if (!filtered_view_) return true;
    return visible_bitmap_ != nullptr && visible_bitmap_->GetBit(record_no);
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::UpdateFilteredState() {
    filtered_view_ = std::any_of(filters_.begin(), filters_.end(), [](const auto& f) { return f->Active; });
    if (!visible_bitmap_) visible_bitmap_ = AllocRecordsBitmap();
    if (!range_bitmap_) range_bitmap_ = AllocRecordsBitmap();
    if (!active_bitmap_) active_bitmap_ = AllocRecordsBitmap();
    if (!filtered_view_) {
        visible_bitmap_->SetSize(0);
        range_bitmap_->SetSize(0);
        active_bitmap_->SetSize(0);
        visible_count_ = 0;
    }
}

void TDataCursor::BuildRangeBitmap(bool& restart) {
    restart = false;
    if (!RangeActive() || IsPhysicalOrder()) {
        range_bitmap_->SetSize(0);
        return;
    }
    SizeLike(*range_bitmap_, *visible_bitmap_);
    const int32_t count = range_start_ordinal_ > 0 && range_end_ordinal_ > 0
                              ? std::max(range_end_ordinal_ - range_start_ordinal_ + 1, 0)
                              : 0;
    // A range over more than half of the table: the smaller part outside
    // it is walked and inverted (byte order only, where the bounds are
    // plain bytes).
    if (language_id_ == 0 && table_->GetRecordCount() - count < count) {
        MarkKeysOutside(range_start_key_.data(), range_end_key_.data(), restart, *range_bitmap_);
        if (!restart) range_bitmap_->Invert();
        return;
    }
    MarkKeysBetween(range_start_key_.data(), range_end_key_.data(), restart, *range_bitmap_);
}

// The deleted records' keys of the internal index: status byte 1, any id.
void TDataCursor::MarkDeletedRecordIds(bool& restart, TRecordsBitmap& bitmap) try {
    TSessionCall call(SessionOf(directory_));
    TIndexRestorer restore(*this);
    SelectRecordIdIndex();
    TKeyBuffer low{};
    TKeyBuffer high{};
    low[0] = 1;
    std::memset(high.data(), 0xFF, 5);
    high[0] = 1;
    MarkKeysBetween(low.data(), high.data(), restart, bitmap);
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::BuildActiveBitmap(bool& restart) {
    restart = false;
    TDataTable& table = *table_;
    const int32_t physical = visible_bitmap_->BitCount();
    const int32_t active = table.GetRecordCount();
    if (active == physical) {
        active_bitmap_->SetSize(physical);
        active_bitmap_->SetAll();
        return;
    }
    SizeLike(*active_bitmap_, *visible_bitmap_);
    if (table.IndexFile().GetRootPageNo(kRecordIdIndex) != 0) {
        MarkDeletedRecordIds(restart, *active_bitmap_);
        if (restart) return;
        if (active_bitmap_->CountSet() == physical - active) {
            active_bitmap_->Invert();
            return;
        }
    }
    // The internal index does not hold every deleted record (it is rebuilt
    // with the index file): the records' own marks decide.
    active_bitmap_->SetAll();
    for (int32_t n = 1; n <= physical; ++n) {
        TRecord* record = nullptr;
        if (!table.GetRecord(this, n, true, false, true, record) || record == nullptr) {
            restart = true;
            return;
        }
        if (record->GetDeleted()) active_bitmap_->ClearBit(n);
        table.ReleaseRecord(record);
    }
}

bool TDataCursor::PrepareViewBitmaps(bool& restart) {
    restart = false;
    if (!visible_bitmap_) UpdateFilteredState();
    const int32_t physical = table_->GetPhysicalRecordCount();
    // Its bits are set by CountView, which every rebuild ends with.
    visible_bitmap_->SetSize(physical);
    if (physical == 0) {
        range_bitmap_->SetSize(0);
        active_bitmap_->SetSize(0);
        return false;
    }
    BuildRangeBitmap(restart);
    if (restart) return false;
    BuildActiveBitmap(restart);
    return !restart;
}

void TDataCursor::BuildFilterFromView(TFilter& filter, bool& restart) {
    restart = false;
    TRecordsBitmap& bitmap = *filter.Bitmap;
    bitmap.Assign(*active_bitmap_);
    if (range_bitmap_->BitCount() > 0) bitmap.AndWith(*range_bitmap_);
    if (filter.OptimizeLevel != kOptimizeFull && filter.EvaluateLast) {
        // Only the records the earlier filters let through are evaluated.
        for (const auto& other : filters_) {
            if (other.get() == &filter) break;
            if (other->Active) bitmap.AndWith(*other->Bitmap);
        }
    }
    filter.Build(restart);
}

void TDataCursor::RebuildFilterBitmap(TFilter* filter) {
    if (view_rebuilding_ || filter == nullptr || !filter->Active || !filter->Bitmap) return;
    if (!visible_bitmap_ || visible_bitmap_->BitCount() == 0) {
        RebuildView();
        return;
    }
    TRebuildGuard guard(view_rebuilding_);
    for (int attempt = 0;; ++attempt) {
        CheckRestart(attempt);
        bool restart = false;
        if (!PrepareViewBitmaps(restart)) {
            if (restart) continue;
            filter->Bitmap->SetSize(0);
            return;
        }
        BuildFilterFromView(*filter, restart);
        if (!restart) return;
    }
}

void TDataCursor::RebuildView() try {
    TSessionCall call(SessionOf(directory_));
    if (view_rebuilding_ || !open_) return;
    UpdateFilteredState();
    if (!filtered_view_) return;
    {
        TRebuildGuard guard(view_rebuilding_);
        for (int attempt = 0;; ++attempt) {
            CheckRestart(attempt);
            bool restart = false;
            if (!PrepareViewBitmaps(restart)) {
                if (restart) continue;
                for (const auto& f : filters_) {
                    if (f->Bitmap) f->Bitmap->SetSize(0);
                }
                break;
            }
            for (const auto& f : filters_) {
                if (!f->Active) continue;
                BuildFilterFromView(*f, restart);
                if (restart) break;
            }
            if (!restart) break;
        }
    }
    ++view_builds_;
    CountView();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::CountView() try {
    TSessionCall call(SessionOf(directory_));
    if (view_rebuilding_ || !filtered_view_ || !visible_bitmap_) return;
    if (visible_bitmap_->BitCount() == 0) {
        visible_count_ = 0;
        return;
    }
    const int32_t size = visible_bitmap_->BitCount();
    visible_bitmap_->Assign(*active_bitmap_);
    visible_bitmap_->SetSize(size);
    if (range_bitmap_->BitCount() > 0) visible_bitmap_->AndWith(*range_bitmap_);
    for (const auto& f : filters_) {
        if (f->Active && f->Bitmap) visible_bitmap_->AndWith(*f->Bitmap);
    }
    visible_count_ = CountVisible(*visible_bitmap_);
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::EnsureViewCurrent() {
    if (!filtered_view_ || view_rebuilding_ || table_ == nullptr) return;
    if (!visible_bitmap_ || visible_bitmap_->BitCount() != table_->GetPhysicalRecordCount()) RebuildView();
}

void TDataCursor::ViewRecordChanged(int32_t record_no, const uint8_t* record) try {
    TSessionCall call(SessionOf(directory_));
    if (!filtered_view_ || table_ == nullptr || record_no < 1 || view_rebuilding_) return;
    const int32_t physical = table_->GetPhysicalRecordCount();
    if (physical == 0 || record_no > physical) {
        RebuildView();
        return;
    }
    if (visible_bitmap_->BitCount() != physical) {
        const bool fresh = visible_bitmap_->BitCount() == 0;
        // Records this cursor was not told of: only a rebuild knows them.
        if (fresh || physical > visible_bitmap_->BitCount() + 1 || record_no != physical) {
            RebuildView();
            return;
        }
        GrowBitmap(*visible_bitmap_, physical);
        GrowBitmap(*active_bitmap_, physical);
    }
    if (RangeActive() && !IsPhysicalOrder()) {
        GrowBitmap(*range_bitmap_, physical);
        TKeyBuffer key{};
        BuildKey(record, key.data(), record);
        if (IsKeyInRange(key.data())) {
            range_bitmap_->SetBit(record_no);
        } else {
            range_bitmap_->ClearBit(record_no);
        }
    }
    active_bitmap_->SetBit(record_no);
    bool visible = true;
    for (const auto& f : filters_) {
        if (!f->Active) continue;
        f->UpdateRecord(record_no, record);
        visible = visible && f->Bitmap->GetBit(record_no);
    }
    if (range_bitmap_->BitCount() > 0) visible = visible && range_bitmap_->GetBit(record_no);
    const bool was = visible_bitmap_->GetBit(record_no);
    if (visible && !was) {
        visible_bitmap_->SetBit(record_no);
        ++visible_count_;
    } else if (!visible && was) {
        visible_bitmap_->ClearBit(record_no);
        --visible_count_;
    }
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::ViewRecordDeleted(int32_t record_no) try {
    TSessionCall call(SessionOf(directory_));
    if (!filtered_view_ || !visible_bitmap_ || visible_bitmap_->BitCount() == 0) return;
    if (range_bitmap_->BitCount() > 0) range_bitmap_->ClearBit(record_no);
    active_bitmap_->ClearBit(record_no);
    for (const auto& f : filters_) {
        if (f->Active) f->ClearRecord(record_no);
    }
    // Only a record that was visible leaves the count.
    if (visible_bitmap_->GetBit(record_no)) {
        visible_bitmap_->ClearBit(record_no);
        --visible_count_;
    }
} catch (...) {
    LeaveFailedCall();
}

}  // namespace kelpar
