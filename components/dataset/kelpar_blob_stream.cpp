/*
 * Implements the BLOB stream over the active record buffer. The constructor either reuses a value
 * opened earlier in the same edit (the field is already marked modified) or opens it through the
 * cursor, for reading or, after checking the field and state, for writing. Read, Write, Truncate
 * and GetBlobSize each pass the stream's own position to the cursor and keep offsets within the
 * engine's 32-bit range. The destructor frees a value that was neither written nor reused, marks
 * the field modified after a write and signals the field change.
 */
#include "components/dataset/kelpar_blob_stream.h"

#include <algorithm>
#include <limits>

#include "components/dataset/dataset_messages.h"
#include "components/dataset/kelpar_dataset.h"
#include "components/framework/db_errors.h"
#include "components/framework/fields.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/library/base/errors.h"

namespace kelpar {

namespace {

// Engine open modes.
constexpr uint8_t kOpenRead = 1;
// Requested for both bmWrite and bmReadWrite; bmRead alone opens with kOpenRead.
constexpr uint8_t kOpenReadWrite = 2;
// BLOB offsets and lengths are 32-bit in the engine.
constexpr int64_t kMaxBlobOffset = std::numeric_limits<int32_t>::max();

}  // namespace

TKELPARBlobStream::TKELPARBlobStream(TField* field, TBlobStreamMode mode)
    : field_(field), dataSet_(dynamic_cast<TKELPARDataSet*>(field->DataSet())) {
    // The dynamic_cast fails for a field of any other kind of dataset, which raises the
    // not-a-BLOB-field error.
    if (dataSet_ == nullptr) DatabaseErrorFmt(messages::SNotABlobField, {field->DisplayName()}, field);
    fieldNo_ = field->FieldNo();
    buffer_ = dataSet_->GetActiveRecBuf();
    if (buffer_ == nullptr) return;
    auto* blobField = dynamic_cast<TBlobField*>(field);
    // A field already marked modified has its value open from an earlier stream of this edit, so
    // it is not opened again and not freed when this stream goes.
    reusedOpenValue_ = blobField != nullptr && blobField->Modified();
    if (!reusedOpenValue_) {
        uint8_t openMode = kOpenRead;
        if (mode != bmRead) {
            if (field->ReadOnly()) DatabaseErrorFmt(messages::SFieldCannotBeModified, {field->DisplayName()}, dataSet_);
            const TDataSetState s = dataSet_->State();
            if (s != dsEdit && s != dsInsert) DatabaseError(messages::SNotEditingTable, dataSet_);
            openMode = kOpenReadWrite;
        }
        if (TDataCursor* cursor = dataSet_->Handle()) {
            CheckEngineResult(cursor->OpenBlob(fieldNo_, buffer_, openMode, false, true));
        }
    }
    opened_ = true;
    // Truncating at position 0 empties the value and sets written_, so even a write stream that
    // writes nothing marks the field modified.
    if (mode == bmWrite) Truncate();
}

TKELPARBlobStream::~TKELPARBlobStream() {
    if (!opened_) return;
    auto* blobField = dynamic_cast<TBlobField*>(field_);
    if (written_ && blobField != nullptr) blobField->SetModified(true);
    // Written or reused values stay open until Post or Cancel; only a value this stream opened and
    // left untouched is freed here, and the free's status is ignored.
    const bool modified = written_ || reusedOpenValue_;
    if (!modified) {
        if (TDataCursor* cursor = dataSet_->Handle()) (void)cursor->FreeBlob(fieldNo_, buffer_, false, true);
    }
    if (written_) {
        // A destructor must not throw, so a failure in the field-change event goes to the
        // application's exception handler.
        try {
            dataSet_->DataEvent(deFieldChange, FieldInfo(field_));
        } catch (...) {
            HandleApplicationException();
        }
    }
}

int64_t TKELPARBlobStream::Read(void* dest, int64_t count) {
    TDataCursor* cursor = dataSet_->Handle();
    // A position beyond the 32-bit range can hold no data, so the read returns 0 there instead of
    // calling the engine.
    if (!opened_ || cursor == nullptr || count <= 0 || position_ > kMaxBlobOffset) return 0;
    int32_t read = 0;
    // The request is clamped to the engine's limit: a count of 5000000000 asks for 2147483647
    // bytes.
    const auto want = static_cast<int32_t>(std::min(count, kMaxBlobOffset));
    const uint16_t status = cursor->GetBlob(fieldNo_, buffer_, static_cast<int32_t>(position_),
                                            static_cast<uint8_t*>(dest), want, read, false);
    // KELPAR_ENDOFBLOB still delivers the bytes read up to the end; for example, 40 bytes asked
    // for with 10 left returns 10.
    if (status == 0 || status == KELPAR_ENDOFBLOB) {
        position_ += read;
        return read;
    }
    // Past the end of the value: nothing to read there.
    if (status == KELPAR_INVALIDBLOBOFFSET) return 0;
    RaiseEngineErrorCode(status);
}

int64_t TKELPARBlobStream::Write(const void* source, int64_t count) {
    TDataCursor* cursor = dataSet_->Handle();
    if (!opened_ || cursor == nullptr || count <= 0) return 0;
    // Checked before any byte is written: at position 2147483600, a count of 100 would end past
    // the 32-bit limit, so the write raises and nothing changes.
    if (position_ + count > kMaxBlobOffset) RaiseEngineErrorCode(KELPAR_INVALIDBLOBOFFSET);
    CheckEngineResult(cursor->PutBlob(fieldNo_, buffer_, static_cast<int32_t>(position_),
                                      static_cast<const uint8_t*>(source), static_cast<int32_t>(count), false));
    position_ += count;
    written_ = true;
    return count;
}

int64_t TKELPARBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t target = position_;
    switch (origin) {
        case soBeginning: target = offset; break;
        case soCurrent: target = position_ + offset; break;
        // Asks the engine for the current size: offset -10 on a 100-byte value gives 90.
        case soEnd: target = offset + GetBlobSize(); break;
        default: return position_;
    }
    // A negative target becomes 0; a target past the end is kept, and a later Read there returns
    // 0.
    position_ = std::max<int64_t>(target, 0);
    return position_;
}

void TKELPARBlobStream::Truncate() {
    TDataCursor* cursor = dataSet_->Handle();
    if (!opened_ || cursor == nullptr) return;
    if (position_ > kMaxBlobOffset) RaiseEngineErrorCode(KELPAR_INVALIDBLOBOFFSET);
    CheckEngineResult(cursor->TruncateBlob(fieldNo_, buffer_, static_cast<int32_t>(position_), false));
    // A truncate counts as a write, so the destructor marks the field modified and signals the
    // change.
    written_ = true;
}

int64_t TKELPARBlobStream::GetBlobSize() {
    TDataCursor* cursor = dataSet_->Handle();
    if (!opened_ || cursor == nullptr) return 0;
    int32_t size = 0;
    CheckEngineResult(cursor->GetBlobSize(fieldNo_, buffer_, false, size));
    return size;
}

}  // namespace kelpar
