// Editing through the engine cursor: an edit re-reads its record under a
// record lock, Post writes it back (or appends a new one) and releases the
// lock, Cancel releases it. BLOB values that streams opened for the edit are
// freed when it ends, either way.
#include <cstring>

#include "components/dataset/engine_error_text.h"
#include "components/dataset/kelpar_blob_stream.h"
#include "components/dataset/kelpar_dataset.h"
#include "components/framework/db_errors.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"

namespace kelpar {

void TKELPARDataSet::InternalEdit() {
    if (handle_ == nullptr) return;
    // Raises KELPAR_KEYORRECDELETED when the record changed since it was
    // read, and the lock failure when another user holds it.
    CheckEngineResult(handle_->GetCurRecord(ActiveBuffer(), true));
    std::memcpy(oldValueBuffer_.get(), ActiveBuffer(), layout_.RecordSize);
}

void TKELPARDataSet::InternalPost() {
    TDataSet::InternalPost();
    if (handle_ == nullptr) return;
    WithEngineText([&] {
        if (State() == dsEdit) handle_->ModifyRecord(ActiveBuffer(), true, true);
        else if (State() == dsInsert) handle_->AppendRecord(ActiveBuffer(), true);
    });
}

void TKELPARDataSet::InternalCancel() {
    if (handle_ == nullptr) return;
    if (State() == dsEdit) handle_->WriteUnlockRecord(0);
    // The streams' BLOB values are freed with the record's edit.
    handle_->FreeAllBlobs(false);
}

void TKELPARDataSet::InternalDelete() {
    if (handle_ == nullptr) return;
    try {
        WithEngineText([&] { handle_->DeleteRecord(ActiveBuffer(), true); });
    } catch (const EKELPAREngineError& error) {
        // The record may be gone on the server: the records shown are read
        // again, so the caller sees what stands before deciding anything.
        if (MayHaveRunOnServer(error)) ShowWhatTheServerHolds();
        throw;
    }
}

bool TKELPARDataSet::MayHaveRunOnServer(const EKELPAREngineError& error) const {
    return error.ErrorCode == KELPAR_REMOTECONNECT && handle_ != nullptr && handle_->IsRemote();
}

void TKELPARDataSet::EndUnsureChange() {
    if (handle_ != nullptr) {
        try {
            if (State() == dsEdit) handle_->WriteUnlockRecord(0);
        } catch (...) {
        }
        try {
            handle_->FreeAllBlobs(false);
        } catch (...) {
        }
    }
    FreeFieldBuffers();
    SetState(dsBrowse);
    ShowWhatTheServerHolds();
}

void TKELPARDataSet::ShowWhatTheServerHolds() {
    try {
        Resync({});
        return;
    } catch (...) {
    }
    // The record stood on cannot be read again (the server no longer holds
    // it: another client deleted it, or the change that may have run took
    // it away). The buffers would go on showing values the server may not
    // hold, so the records are shown from the first one the server holds.
    try {
        First();
        return;
    } catch (...) {
    }
    // Not even that could be read: no record is shown rather than a stale
    // one. The change's own error still reaches the caller.
    ClearBuffers();
    DataEvent(deDataSetChange);
}

void TKELPARDataSet::InternalAddRecord(uint8_t* buffer, bool) {
    // The index decides where the record goes.
    if (handle_ != nullptr) WithEngineText([&] { handle_->AppendRecord(buffer, true); });
}

void TKELPARDataSet::DoOnNewRecord() {
    uint8_t* buffer = GetActiveRecBuf();
    if (handle_ != nullptr && buffer != nullptr) {
        if (copyOnAppend_) {
            // The cursor still stands on the record that was active.
            (void)handle_->CloneCurRecord(buffer);
            std::memcpy(oldValueBuffer_.get(), buffer, layout_.RecordSize);
        } else {
            handle_->ClearRecordBuffer(oldValueBuffer_.get());
        }
    }
    TDataSet::DoOnNewRecord();
}

std::unique_ptr<TBlobStream> TKELPARDataSet::CreateBlobStream(TField* field, TBlobStreamMode mode) try {
    if (field == nullptr || !field->IsBlob()) {
        DatabaseErrorFmt(messages::SNotABlobField, {field ? field->DisplayName() : std::string()}, this);
    }
    return std::make_unique<TKELPARBlobStream>(field, mode);
} catch (...) {
    RaiseFailedCall();
}

void TKELPARDataSet::CloseBlob(TField* field) {
    uint8_t* buffer = GetActiveRecBuf();
    if (handle_ == nullptr || buffer == nullptr) return;
    // Streams open their values to be freed with the record's edit.
    (void)handle_->FreeBlob(field->FieldNo(), buffer, false, true);
    (void)handle_->FreeBlob(field->FieldNo(), buffer, false, false);
}

}  // namespace kelpar
