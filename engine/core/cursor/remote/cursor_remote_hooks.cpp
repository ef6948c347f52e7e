// The server's callbacks, answered by the cursor's own dispatchers.
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/cursor/remote/cursor_remote.h"
#include "engine/core/filter/filter.h"

namespace kelpar {

namespace {

// Takes the first filter marked IsCallback in list order, active or not; HasCallbackFilter and
// CallCallbackFilter both go through it, so they always agree on which filter answers.
TFilter* FirstCallbackFilter(const TDataCursor& cursor) {
    for (size_t i = 0; i < cursor.FilterCount(); ++i) {
        if (cursor.FilterAt(i)->IsCallback) return cursor.FilterAt(i);
    }
    return nullptr;
}

}  // namespace

// Defined here, where TRemoteCursor is a complete type, so the cursor's owning pointer needs only
// the forward declaration.
void TDataCursor::TRemoteDeleter::operator()(TRemoteCursor* remote) const noexcept { delete remote; }

bool TRemoteCursor::DoPasswordHook() { return cursor_.DoPasswordHook(); }

// The key order and fetch steps are lambdas that ask the cursor at each call, so an index the
// cursor selects later changes how replies are checked with no new wiring.
TRemoteCursor::TRemoteCursor(TDataCursor& cursor, TRemoteLink& link) : cursor_(cursor), requests_(link, *this) {
    requests_.SetKeyOrder([&cursor](const TRemoteCursorState& a, const TRemoteCursorState& b) {
        return cursor.RemoteKeyOrder(a, b);
    });
    requests_.SetFetchSteps([&cursor] { return cursor.RemoteFetchSteps(); });
}

bool TRemoteCursor::HasCallbackFilter() const { return FirstCallbackFilter(cursor_) != nullptr; }

bool TRemoteCursor::CallCallbackFilter(std::span<const uint8_t> record, int32_t record_no) {
    TFilter* filter = FirstCallbackFilter(cursor_);
    // With no callback filter in the list, the answer to the server is false.
    if (filter == nullptr) return false;
    // The filter's own user data, this cursor and the record's bytes and number go to the
    // callback.
    return filter->Callback(filter->UserData, cursor_, record.data(), record_no);
}

// Each progress and log callback goes to the cursor's dispatcher unchanged.
void TRemoteCursor::DoRepairProgress(const std::string& step, int16_t percent) {
    cursor_.DoRepairProgress(step, percent);
}
void TRemoteCursor::DoRepairLog(const std::string& line) { cursor_.DoRepairLog(line); }
void TRemoteCursor::DoIndexProgress(int16_t percent) { cursor_.DoIndexProgress(percent); }
void TRemoteCursor::DoCopyProgress(int16_t percent) { cursor_.DoCopyProgress(percent); }
void TRemoteCursor::DoOptimizeProgress(int16_t percent) { cursor_.DoOptimizeProgress(percent); }
void TRemoteCursor::DoRestructureProgress(int16_t percent) { cursor_.DoRestructureProgress(percent); }
void TRemoteCursor::DoUpgradeProgress(const std::string& step, int16_t percent) {
    cursor_.DoUpgradeProgress(step, percent);
}
void TRemoteCursor::DoUpgradeLog(const std::string& line) { cursor_.DoUpgradeLog(line); }
void TRemoteCursor::DoImportProgress(int16_t percent) { cursor_.DoImportProgress(percent); }
void TRemoteCursor::DoExportProgress(int16_t percent) { cursor_.DoExportProgress(percent); }
// The cursor's dispatcher sets stop_asking and cont by reference, and they return to the server
// that way.
void TRemoteCursor::DoDataLost(uint8_t cause, const std::string& context, bool& stop_asking, bool& cont) {
    cursor_.DoDataLost(cause, context, stop_asking, cont);
}

}  // namespace kelpar
