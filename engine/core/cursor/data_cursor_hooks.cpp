// Hook dispatch: each asks its hook when one is installed.
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/session/session_calls.h"

namespace kelpar {

// Without a hook the answer is false, which CheckPassword takes as a refusal and raises, so no
// retry happens.
bool TDataCursor::DoPasswordHook() { return password_hook_ ? password_hook_(*this) : false; }

// The hook runs inside a session call on the directory's session, and anything thrown while
// entering the call or from the hook goes to LeaveFailedCall; every Do method below follows this
// pattern.
void TDataCursor::DoRepairProgress(const std::string& step, int16_t percent) try {
    TSessionCall call(SessionOf(directory_));
    if (repair_progress_hook_) repair_progress_hook_(*this, step, percent);
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::DoRepairLog(const std::string& message) try {
    TSessionCall call(SessionOf(directory_));
    if (repair_log_hook_) repair_log_hook_(*this, message);
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::DoUpgradeProgress(const std::string& step, int16_t percent) try {
    TSessionCall call(SessionOf(directory_));
    if (upgrade_progress_hook_) upgrade_progress_hook_(*this, step, percent);
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::DoUpgradeLog(const std::string& message) try {
    TSessionCall call(SessionOf(directory_));
    if (upgrade_log_hook_) upgrade_log_hook_(*this, message);
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::DoIndexProgress(int16_t percent) try {
    TSessionCall call(SessionOf(directory_));
    if (index_progress_hook_) index_progress_hook_(*this, percent);
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::DoCopyProgress(int16_t percent) try {
    TSessionCall call(SessionOf(directory_));
    if (copy_progress_hook_) copy_progress_hook_(*this, percent);
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::DoOptimizeProgress(int16_t percent) try {
    TSessionCall call(SessionOf(directory_));
    if (optimize_progress_hook_) optimize_progress_hook_(*this, percent);
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::DoRestructureProgress(int16_t percent) try {
    TSessionCall call(SessionOf(directory_));
    if (restructure_progress_hook_) restructure_progress_hook_(*this, percent);
} catch (...) {
    LeaveFailedCall();
}
// The hook sets stop_asking and cont for the caller; without a hook both keep the values the
// caller passed in.
void TDataCursor::DoDataLost(uint8_t cause, const std::string& context, bool& stop_asking, bool& cont) try {
    TSessionCall call(SessionOf(directory_));
    if (data_lost_hook_) data_lost_hook_(*this, cause, context, stop_asking, cont);
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::DoDataLost(uint8_t cause, const std::string& context, const TLostRecord& record, bool& stop_asking,
                             bool& cont) try {
    TSessionCall call(SessionOf(directory_));
    // Without a hook lost_record_ is never touched.
    if (!data_lost_hook_) return;
    // Named for this call only, whichever way the hook leaves.
    struct TNamed {
        const TLostRecord*& slot;
        const TLostRecord* before;
        ~TNamed() { slot = before; }
    } named{lost_record_, lost_record_};
    // This assignment follows the guard, so the record is visible only while the hook runs.
    lost_record_ = &record;
    data_lost_hook_(*this, cause, context, stop_asking, cont);
} catch (...) {
    LeaveFailedCall();
}
// Import and export progress use the same session-call pattern as the other progress hooks.
void TDataCursor::DoImportProgress(int16_t percent) try {
    TSessionCall call(SessionOf(directory_));
    if (import_progress_hook_) import_progress_hook_(*this, percent);
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::DoExportProgress(int16_t percent) try {
    TSessionCall call(SessionOf(directory_));
    if (export_progress_hook_) export_progress_hook_(*this, percent);
} catch (...) {
    LeaveFailedCall();
}

}  // namespace kelpar
