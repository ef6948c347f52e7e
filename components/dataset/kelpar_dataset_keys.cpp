// The current index, index switching, the set-key state's key buffers and
// ranges (master-detail links and the table's SetRange) of the dataset over
// an engine cursor.
#include <algorithm>

#include "components/dataset/kelpar_dataset.h"
#include "engine/library/base/errors.h"
#include "engine/core/cursor/data_cursor.h"

namespace kelpar {

// The range is reset first because its bounds are keys of the old index. The name is cut to 255
// characters. The key size, the case setting and the key field count are cleared here and refilled
// by GetIndexInfo for the new index.
void TKELPARDataSet::SwitchToIndex(const std::string& indexName) try {
    if (handle_ == nullptr) return;
    ResetCursorRange();
    UpdateCursorPos();
    handle_->SelectIndexByName(indexName.substr(0, std::min<size_t>(indexName.size(), 255)));
    // The cursor finds its record again in the new order.
    handle_->Resync();
    keySize_ = 0;
    caseInsensitive_ = false;
    keyFieldCount_ = 0;
    // The bookmark size changes with the order: every buffer is remade.
    const int count = BufferCount();
    SetBufListSize(0);
    SetBufferOffsets(true);
    try {
        AllocOldValueBuffer();
        SetBufListSize(count + 1);
    } catch (...) {
        SetState(dsInactive);
        CloseCursor();
        throw;
    }
    GetIndexInfo();
} catch (...) {
    RaiseFailedCall();
}

// The selected key buffer is copied into kiSave, so PostKeyBuffer(false) can restore it.
void TKELPARDataSet::SetKeyBuffer(int index, bool clear) {
    CheckBrowseMode();
    keyBuffer_ = &KeyBuffers(index);
    KeyBuffers(kiSave) = *keyBuffer_;
    if (clear) InitKeyBuffer(*keyBuffer_);
    SetState(dsSetKey);
    DataEvent(deDataSetChange);
}

// Committing keeps the edited key and records whether it was modified. Cancelling copies the saved
// buffer back.
void TKELPARDataSet::PostKeyBuffer(bool commit) {
    DataEvent(deCheckBrowseMode);
    if (commit) keyBuffer_->Modified = Modified();
    else *keyBuffer_ = KeyBuffers(kiSave);
    SetState(dsBrowse);
    DataEvent(deDataSetChange);
}

// When a remote connect error hits an edit or an insert, the change may or may not have run.
// EndUnsureChange returns to browse and re-reads, and the error still reaches the caller. A
// successful post in dsSetKey commits the key buffer.
void TKELPARDataSet::Post() try {
    try {
        TDataSet::Post();
    } catch (const EKELPAREngineError& error) {
        if (MayHaveRunOnServer(error) && (State() == dsEdit || State() == dsInsert)) EndUnsureChange();
        throw;
    }
    if (State() == dsSetKey) PostKeyBuffer(true);
} catch (...) {
    RaiseFailedCall();
}

void TKELPARDataSet::Cancel() try {
    TDataSet::Cancel();
    if (State() == dsSetKey) PostKeyBuffer(false);
} catch (...) {
    RaiseFailedCall();
}

// The i-th master field is written through the i-th index field into the range-start buffer. The
// range end is then copied from the start, so only exact matches fall inside. For example, master
// values 1 and 2 give both bounds the key (1, 2) with FieldCount 2.
void TKELPARDataSet::SetLinkRanges(const std::vector<TField*>& masterFields) try {
    const TDataSetState old = SetTempState(dsSetKey);
    try {
        keyBuffer_ = &KeyBuffers(kiRangeStart);
        InitKeyBuffer(*keyBuffer_);
        keyBuffer_->Modified = true;
        for (size_t i = 0; i < masterFields.size(); ++i) GetIndexField(static_cast<int>(i))->Assign(*masterFields[i]);
        keyBuffer_->FieldCount = static_cast<int32_t>(masterFields.size());
    } catch (...) {
        RestoreState(old);
        throw;
    }
    RestoreState(old);
    KeyBuffers(kiRangeEnd) = KeyBuffers(kiRangeStart);
} catch (...) {
    RaiseFailedCall();
}

// Stays false until all kKeyBufferCount buffers exist.
bool TKELPARDataSet::RangeActive() const {
    return keyBuffers_.size() == kKeyBufferCount &&
           (keyBuffers_[kiCurRangeStart].Modified || keyBuffers_[kiCurRangeEnd].Modified);
}

// Returns false and changes nothing when the pending bounds equal the applied ones. Otherwise it
// applies them and records them as current.
bool TKELPARDataSet::SetCursorRange() try {
    if (handle_ == nullptr) return false;
    TDataSetKeyBuffer& start = KeyBuffers(kiRangeStart);
    TDataSetKeyBuffer& end = KeyBuffers(kiRangeEnd);
    if (start == KeyBuffers(kiCurRangeStart) && end == KeyBuffers(kiCurRangeEnd)) return false;
    ApplyCursorRange(start, end);
    KeyBuffers(kiCurRangeStart) = start;
    KeyBuffers(kiCurRangeEnd) = end;
    DestroyLookupCursor();
    return true;
} catch (...) {
    RaiseFailedCall();
}

// An unmodified bound is passed as nullptr, which leaves that end of the range open.
void TKELPARDataSet::ApplyCursorRange(const TDataSetKeyBuffer& start, const TDataSetKeyBuffer& end) try {
    TKeyBuffer startKey{};
    TKeyBuffer endKey{};
    if (start.Modified) handle_->BuildKey(start.Image.data(), startKey.data(), start.Image.data());
    if (end.Modified) handle_->BuildKey(end.Image.data(), endKey.data(), end.Image.data());
    handle_->SetRange(true, start.Modified ? startKey.data() : nullptr, start.FieldCount,
                      end.Modified ? endKey.data() : nullptr, end.FieldCount);
} catch (...) {
    RaiseFailedCall();
}

// Clearing the current bounds makes RangeActive false until a range is applied again.
bool TKELPARDataSet::ResetCursorRange() try {
    if (handle_ == nullptr || !RangeActive()) return false;
    handle_->ResetRange();
    InitKeyBuffer(KeyBuffers(kiCurRangeStart));
    InitKeyBuffer(KeyBuffers(kiCurRangeEnd));
    DestroyLookupCursor();
    return true;
} catch (...) {
    RaiseFailedCall();
}

}  // namespace kelpar
