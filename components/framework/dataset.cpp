/*
 * Implements the base dataset: it opens and closes a cursor through virtual Internal hooks, keeps
 * a window of record buffers around the active record, and runs the edit, insert, post, cancel and
 * delete state changes. Navigation reads each record with GetRecord into the spare buffer at index
 * recordCount_ and then rotates that buffer into place with MoveBuffer. currentRecord_ records
 * which buffer the cursor stands on, so SetCurrentRecord repositions the cursor only when needed.
 * Every change is sent through DataEvent to the data sources. Temporary states and DisableControls
 * hold those events back, and most public calls pass any exception to RaiseFailedCall through a
 * function-try-block.
 */
#include "components/framework/dataset.h"

#include <algorithm>
#include <cstring>

#include "components/framework/data_source.h"
#include "components/framework/db_errors.h"
#include "components/framework/streams.h"

namespace kelpar {

TDataSet::TDataSet(TComponent* owner) : TComponent(owner), fieldDefs_(this), indexDefs_(this) {}

TDataSet::~TDataSet() {
    // Marks destruction first, so later calls see Destroying(): RemoveDataSource then skips
    // UpdateBufferCount, and RemoveField skips deFieldListChange. The loop over sources below ends
    // only when each source's SetDataSet(nullptr) has taken it out of dataSources_.
    BeginDestroy();
    if (active_) {
        // The derived dataset should have closed; what is left was allocated
        // by the base allocation unless it overrode it.
        for (uint8_t*& b : buffers_) TDataSet::FreeRecordBuffer(b);
        buffers_.clear();
        TDataSet::FreeRecordBuffer(tempBuffer_);
        active_ = false;
    }
    while (!dataSources_.empty()) dataSources_.back()->SetDataSet(nullptr);
    DestroyFields();
    // Fields not owned by the dataset survive DestroyFields; their back pointer is cleared so that
    // none still refers to this dataset.
    for (TField* f : fields_.list_) f->dataSet_ = nullptr;
    fields_.list_.clear();
}

// ---- Opening and closing ----

void TDataSet::Open() { SetActive(true); }

// Open and Close both go through SetActive, so while loading they only record the wanted state.
void TDataSet::Close() { SetActive(false); }

// While streaming, the request is stored and Loaded applies it later; asking for the current state
// does nothing.
void TDataSet::SetActive(bool value) try {
    if (Loading()) {
        streamedActive_ = value;
        return;
    }
    if (value == active_) return;
    if (value) {
        DoBeforeOpen();
        try {
            OpenCursor(false);
        } catch (...) {
            // A failed open leaves the dataset closed with nothing held.
            state_ = dsInactive;
            try {
                CloseCursor();
            } catch (...) {
            }
            active_ = false;
            throw;
        }
        // SetState sends deUpdateState, which is how links learn that the dataset opened;
        // AfterScroll runs only when there is a record to stand on.
        SetState(dsBrowse);
        DoAfterOpen();
        if (!IsEmpty()) DoAfterScroll();
    } else {
        // During destruction the Before/AfterClose handlers are skipped.
        if (!Destroying()) {
            DoBeforeClose();
        }
        // Links hear the inactive state before CloseCursor frees the buffers.
        SetState(dsInactive);
        CloseCursor();
        if (!Destroying()) {
            DoAfterClose();
        }
    }
} catch (...) {
    RaiseFailedCall();
}

// An information-only open loads the field definitions and nothing else: no buffers, no records.
void TDataSet::OpenCursor(bool infoQuery) {
    if (infoQuery) {
        InternalInitFieldDefs();
        return;
    }
    state_ = dsOpening;
    DoInternalOpen();
}

void TDataSet::DoInternalOpen() {
    // Remembers whether the fields will be made from the definitions, which holds when no
    // persistent field existed before opening.
    defaultFields_ = fields_.Count() == 0;
    InternalOpen();
    active_ = true;
    // The buffer count is the largest count any link asks for, at least 1. For example, links
    // asking for 1 and 10 rows give 10.
    int count = 1;
    for (TDataSource* s : dataSources_) {
        for (TDataLink* l : s->links_) count = std::max(count, l->bufferCount_);
    }
    bufferCount_ = count;
    // One buffer more than the window, for the spare slot at recordCount_ that GetRecord fills
    // before it is rotated in.
    SetBufListSize(bufferCount_ + 1);
    ClearBuffers();
    GetNextRecords();
    // Set again because reading the first record through ActivateBuffers cleared it, and the
    // window starts at the first record.
    bof_ = true;
}

// Buffers are released before InternalClose, and the dataset is marked closed only after both
// steps.
void TDataSet::CloseCursor() {
    ReleaseBuffers();
    InternalClose();
    active_ = false;
}

void TDataSet::ReleaseBuffers() {
    FreeFieldBuffers();
    ClearBuffers();
    SetBufListSize(0);
}

// On an open cursor the definitions are just read again; otherwise the cursor is opened for this
// purpose alone and closed again.
void TDataSet::InitFieldDefs() {
    if (IsCursorOpen()) {
        InternalInitFieldDefs();
        return;
    }
    // Opened for information only: no buffers, no records.
    OpenCursor(true);
    CloseCursor();
}

void TDataSet::Loaded() {
    TComponent::Loaded();
    if (!streamedActive_) return;
    try {
        SetActive(true);
    } catch (...) {
        // In the designer a failed open is reported and loading goes on; at run time it
        // propagates.
        if (Designing()) HandleApplicationException();
        else throw;
    }
}

void TDataSet::Notification(TComponent* component, TOperation operation) {
    TComponent::Notification(component, operation);
    if (operation != opRemove) return;
    // A lookup field loses its lookup dataset when that component is removed.
    for (TField* f : fields_.list_) {
        if (f->LookupDataSet && static_cast<TComponent*>(f->LookupDataSet) == component) f->LookupDataSet = nullptr;
    }
}

void TDataSet::InternalHandleException() { HandleApplicationException(); }

// ---- Checks and states ----

void TDataSet::CheckActive() const {
    if (!active_) DatabaseError(messages::SDataSetClosed, this);
}

void TDataSet::CheckInactive() const {
    if (active_) DatabaseError(messages::SDataSetOpen, this);
}

void TDataSet::CheckCanModifyDataSet() {
    if (!GetCanModify()) DatabaseError(messages::SDataSetReadOnly, this);
}

void TDataSet::SetState(TDataSetState value) {
    if (value == state_) return;
    state_ = value;
    // A real state change always clears the modified flag and notifies links; setting the same
    // state keeps both untouched.
    modified_ = false;
    DataEvent(deUpdateState);
}

TDataSetState TDataSet::SetTempState(TDataSetState value) {
    // A temporary state is invisible: links hear nothing, and the modified
    // flag is put back as it was.
    const TDataSetState old = state_;
    state_ = value;
    // Nested temporary states stack: each one pushes the modified flag, and DataEvent stays silent
    // while tempDepth_ is above zero.
    ++tempDepth_;
    tempModified_.push_back(modified_);
    return old;
}

// Pass the state that SetTempState returned; each call pops one saved modified flag and guards
// against unpaired calls.
void TDataSet::RestoreState(TDataSetState value) {
    state_ = value;
    if (tempDepth_ > 0) --tempDepth_;
    if (!tempModified_.empty()) {
        modified_ = tempModified_.back();
        tempModified_.pop_back();
    }
}

// ---- Buffers ----

uint8_t* TDataSet::AllocRecordBuffer() {
    // At least one byte, and value-initialised to zero by the trailing ().
    const int size = std::max(GetRecordBufferSize(), 1);
    return new uint8_t[static_cast<size_t>(size)]();
}

void TDataSet::FreeRecordBuffer(uint8_t*& buffer) {
    delete[] buffer;
    // The pointer is nulled so that freeing it again is a harmless delete of nullptr.
    buffer = nullptr;
}

void TDataSet::SetBufListSize(int count) {
    ClearBuffers();
    for (uint8_t*& b : buffers_) FreeRecordBuffer(b);
    buffers_.clear();
    if (tempBuffer_) FreeRecordBuffer(tempBuffer_);
    // calcBuffer_ may point into a buffer that has just been freed.
    calcBuffer_ = nullptr;
    // A count of zero or less leaves no buffers at all, which is how ReleaseBuffers empties the
    // list.
    if (count <= 0) return;
    // Allocate everything first, so a failure frees what was made.
    try {
        for (int i = 0; i < count; ++i) buffers_.push_back(AllocRecordBuffer());
        tempBuffer_ = AllocRecordBuffer();
    } catch (...) {
        for (uint8_t*& b : buffers_) FreeRecordBuffer(b);
        buffers_.clear();
        throw;
    }
}

// Null while no buffers exist, as when the dataset is closed.
uint8_t* TDataSet::ActiveBuffer() const {
    if (buffers_.empty()) return nullptr;
    return buffers_[static_cast<size_t>(activeRecord_)];
}

void TDataSet::ClearBuffers() {
    recordCount_ = 0;
    activeRecord_ = 0;
    // -1 means the cursor matches no buffer, so the next SetCurrentRecord always repositions it.
    currentRecord_ = -1;
    bof_ = true;
    eof_ = true;
}

// One record in buffer 0, which is both active and under the cursor.
void TDataSet::ActivateBuffers() {
    recordCount_ = 1;
    activeRecord_ = 0;
    currentRecord_ = 0;
    bof_ = false;
    eof_ = false;
}

void TDataSet::MoveBuffer(int from, int to) {
    if (from == to) return;
    // Moves one pointer and shifts the others. For example, MoveBuffer(0, 3) with the cursor on
    // buffer 2 leaves the cursor on buffer 1, which holds the same record.
    uint8_t* b = buffers_[static_cast<size_t>(from)];
    buffers_.erase(buffers_.begin() + from);
    buffers_.insert(buffers_.begin() + to, b);
    // The cursor's buffer keeps following its record.
    if (currentRecord_ == from) currentRecord_ = to;
    else if (from < to && currentRecord_ > from && currentRecord_ <= to) --currentRecord_;
    else if (from > to && currentRecord_ >= to && currentRecord_ < from) ++currentRecord_;
}

void TDataSet::SetCurrentRecord(int index) {
    if (currentRecord_ == index) return;
    uint8_t* b = buffers_[static_cast<size_t>(index)];
    // The bookmark flag picks the repositioning: stored or inserted records are found again, and
    // BOF/EOF markers send the cursor to the start or the end.
    switch (GetBookmarkFlag(b)) {
        case bfCurrent:
        case bfInserted: InternalSetToRecord(b); break;
        case bfBOF: InternalFirst(); break;
        case bfEOF: InternalLast(); break;
    }
    currentRecord_ = index;
}

// Puts the cursor back on the active record before an operation that acts on the cursor.
void TDataSet::UpdateCursorPos() {
    if (recordCount_ > 0) SetCurrentRecord(activeRecord_);
}

bool TDataSet::GetNextRecord() {
    if (recordCount_ > 0) SetCurrentRecord(recordCount_ - 1);
    // The cursor stands on the last buffered record, so gmNext reads the record after the window
    // into the spare buffer.
    if (GetRecord(buffers_[static_cast<size_t>(recordCount_)], gmNext, true) != grOK) {
        CursorPosChanged();
        return false;
    }
    if (recordCount_ == 0) {
        ActivateBuffers();
    } else if (recordCount_ < bufferCount_) {
        ++recordCount_;
    } else {
        // Full ring: the first record leaves, everything moves down one.
        MoveBuffer(0, recordCount_);
        // Example with 3 buffers holding A B C and spare D: after the move the buffers are B C D
        // with A's buffer as spare, and the active row drops by one so it still points at the same
        // record. An active row of 0 stays at 0.
        if (activeRecord_ > 0) --activeRecord_;
    }
    currentRecord_ = recordCount_ - 1;
    return true;
}

bool TDataSet::GetPriorRecord() {
    if (recordCount_ > 0) SetCurrentRecord(0);
    // The cursor stands on the first buffered record, and the record before it is read into the
    // spare buffer.
    if (GetRecord(buffers_[static_cast<size_t>(recordCount_)], gmPrior, true) != grOK) {
        CursorPosChanged();
        return false;
    }
    if (recordCount_ == 0) {
        ActivateBuffers();
    } else {
        // The new record goes in front; a full ring loses its last record.
        MoveBuffer(recordCount_, 0);
        // Example with 3 buffers holding B C D: A is moved to the front, giving A B C, and D's
        // buffer becomes the spare.
        if (recordCount_ < bufferCount_) ++recordCount_;
        // The active row follows its record down one, except when it was the last row of a full
        // window, which has just fallen out.
        if (activeRecord_ < recordCount_ - 1) ++activeRecord_;
    }
    currentRecord_ = 0;
    return true;
}

// Reads forward until the window is full or no record is left, and returns how many were added;
// GetPriorRecords does the same backwards.
int TDataSet::GetNextRecords() {
    int n = 0;
    while (recordCount_ < bufferCount_ && GetNextRecord()) ++n;
    return n;
}

int TDataSet::GetPriorRecords() {
    int n = 0;
    while (recordCount_ < bufferCount_ && GetPriorRecord()) ++n;
    return n;
}

void TDataSet::SetBufferCount(int count) {
    count = std::max(count, 1);
    // While closed the count is only stored; DoInternalOpen sizes the buffers again when the
    // dataset opens.
    if (!active_ || buffers_.empty()) {
        bufferCount_ = count;
        return;
    }
    if (count == bufferCount_) return;
    const int oldRecords = recordCount_;
    int shift = 0;
    // Growing: buffers are appended, the window is filled forward, and then backward; the records
    // added in front give the shift passed to the links.
    if (count > bufferCount_) {
        for (int i = bufferCount_; i < count; ++i) buffers_.push_back(AllocRecordBuffer());
        bufferCount_ = count;
        if (recordCount_ > 0) {
            GetNextRecords();
            shift = GetPriorRecords();
        }
    } else {
        // Drop records in front until the active one fits, then at the end.
        while (activeRecord_ >= count) {
            // The first record's buffer goes to the end. For example, shrinking from 10 to 3 with
            // the active row at 5 runs three times and gives a shift of -3.
            MoveBuffer(0, static_cast<int>(buffers_.size()) - 1);
            --activeRecord_;
            --recordCount_;
            --shift;
        }
        recordCount_ = std::min(recordCount_, count);
        // A cursor buffer beyond the new window no longer counts as positioned.
        if (currentRecord_ >= recordCount_) currentRecord_ = -1;
        // Keeps count buffers plus the spare.
        while (static_cast<int>(buffers_.size()) > count + 1) {
            FreeRecordBuffer(buffers_.back());
            buffers_.pop_back();
        }
        bufferCount_ = count;
    }
    UpdateLinkRanges(shift);
    // Links hear a data-set change only if the number of buffered records changed; the moved range
    // was already sent through UpdateLinkRanges.
    if (recordCount_ != oldRecords) DataEvent(deDataSetChange);
}

// The same largest-link rule as at open, applied again when sources are attached or detached.
void TDataSet::UpdateBufferCount() {
    int count = 1;
    for (TDataSource* s : dataSources_) {
        for (TDataLink* l : s->links_) count = std::max(count, l->bufferCount_);
    }
    SetBufferCount(count);
}

// Only active links get the new range; inactive ones have no window to move.
void TDataSet::UpdateLinkRanges(int shift) {
    for (TDataSource* s : dataSources_) {
        for (TDataLink* l : s->links_) {
            if (l->Active()) l->UpdateRange(shift);
        }
    }
}

// ---- Navigation ----

void TDataSet::First() try {
    // Any pending edit is posted or cancelled before moving.
    CheckBrowseMode();
    DoBeforeScroll();
    ClearBuffers();
    try {
        InternalFirst();
        GetNextRecords();
    } catch (...) {
        // Links hear a data-set change even when reading failed, so they show whatever the window
        // holds.
        bof_ = true;
        DataEvent(deDataSetChange);
        throw;
    }
    // Set again because reading the first record cleared it.
    bof_ = true;
    DataEvent(deDataSetChange);
    DoAfterScroll();
} catch (...) {
    RaiseFailedCall();
}

// The mirror of First: the window is filled backward from the end, and eof_ is set afterwards.
void TDataSet::Last() try {
    CheckBrowseMode();
    DoBeforeScroll();
    ClearBuffers();
    try {
        InternalLast();
        GetPriorRecords();
    } catch (...) {
        eof_ = true;
        DataEvent(deDataSetChange);
        throw;
    }
    eof_ = true;
    DataEvent(deDataSetChange);
    DoAfterScroll();
} catch (...) {
    RaiseFailedCall();
}

// Returns the signed number of rows moved. For example, MoveBy(5) from row 0 of 4 records with
// nothing after them moves 3 rows, sets eof_ and returns 3.
int TDataSet::MoveBy(int distance) try {
    CheckBrowseMode();
    int moved = 0;
    DoBeforeScroll();
    // A move toward an end already reached sends no data event, but the scroll handlers still run.
    if ((distance > 0 && !eof_) || (distance < 0 && !bof_)) {
        bof_ = false;
        eof_ = false;
        int shift = 0;
        try {
            while (distance > 0) {
                if (activeRecord_ < recordCount_ - 1) {
                    ++activeRecord_;
                } else {
                    // Taken before the read, because reading into a full window drops its first
                    // record and moves every row down one.
                    const bool full = recordCount_ == bufferCount_;
                    if (!GetNextRecord()) {
                        eof_ = true;
                        break;
                    }
                    // When the window was not full, the rows did not move, so the shift is left
                    // unchanged.
                    if (full) --shift;
                    activeRecord_ = recordCount_ - 1;
                }
                --distance;
                ++moved;
            }
            while (distance < 0) {
                if (activeRecord_ > 0) {
                    --activeRecord_;
                } else {
                    if (!GetPriorRecord()) {
                        bof_ = true;
                        break;
                    }
                    // A record put in front moves every row up one, whether or not the window was
                    // full.
                    ++shift;
                    activeRecord_ = 0;
                }
                ++distance;
                --moved;
            }
        } catch (...) {
            // Links get the shift gathered so far, so their windows match the buffers already
            // moved when a read fails.
            DataEvent(deDataSetScroll, shift);
            throw;
        }
        DataEvent(deDataSetScroll, shift);
    }
    DoAfterScroll();
    return moved;
} catch (...) {
    RaiseFailedCall();
}

void TDataSet::Resync(TResyncMode mode) {
    if (buffers_.empty()) return;
    // The cursor's record is fetched into the spare buffer first.
    uint8_t* spare = buffers_[static_cast<size_t>(recordCount_)];
    // With rmExact the record must still exist, or SRecordNotFound is raised; otherwise the
    // current, next and then prior record are tried.
    if (mode.Contains(rmExact)) {
        CursorPosChanged();
        if (GetRecord(spare, gmCurrent, true) != grOK) DatabaseError(messages::SRecordNotFound, this);
    } else if (GetRecord(spare, gmCurrent, false) != grOK && GetRecord(spare, gmNext, false) != grOK &&
               GetRecord(spare, gmPrior, false) != grOK) {
        // None found means no record is left, so the window is emptied.
        ClearBuffers();
        DataEvent(deDataSetChange);
        return;
    }
    // Centred: for example, 10 buffers give 4 rows before the active record; otherwise the active
    // row number is kept.
    int priors = mode.Contains(rmCenter) ? (bufferCount_ - 1) / 2 : activeRecord_;
    // The fetched record becomes buffer 0 and the only record, and the prior reads then push it
    // down to its target row.
    MoveBuffer(recordCount_, 0);
    ActivateBuffers();
    try {
        while (priors > 0 && GetPriorRecord()) --priors;
        GetNextRecords();
        // If too few records followed to fill the window, it is topped up from the front.
        GetPriorRecords();
    } catch (...) {
        DataEvent(deDataSetChange);
        throw;
    }
    DataEvent(deDataSetChange);
}

void TDataSet::Refresh() try {
    CheckBrowseMode();
    // The cursor is put on the active record before InternalRefresh so that Resync reads again
    // around it.
    UpdateCursorPos();
    FireEvent(BeforeRefresh);
    InternalRefresh();
    Resync({});
    FireEvent(AfterRefresh);
} catch (...) {
    RaiseFailedCall();
}

// ---- Editing ----

void TDataSet::CheckBrowseMode() try {
    CheckActive();
    // Lets links react first; then an edit or insert is posted when modified and cancelled when
    // not.
    DataEvent(deCheckBrowseMode);
    switch (state_) {
        case dsEdit:
        case dsInsert:
            UpdateRecord();
            if (modified_) Post();
            else Cancel();
            break;
        // Post only sends deUpdateRecord here, since it returns for any state other than edit or
        // insert.
        case dsSetKey: Post(); break;
        default: break;
    }
} catch (...) {
    RaiseFailedCall();
}

// Raises SNotEditing outside edit, insert and set-key; otherwise asks links to write their pending
// values.
void TDataSet::UpdateRecord() {
    if (state_ != dsEdit && state_ != dsInsert && state_ != dsSetKey) DatabaseError(messages::SNotEditing, this);
    DataEvent(deUpdateRecord);
}

void TDataSet::CheckRequiredFields() {
    // Only data fields that are not read-only are checked; the first null one gets focus and
    // raises SFieldRequired.
    for (TField* f : fields_.list_) {
        // An auto-increment value is given by the table when the record is
        // stored, so its required mark cannot be met before.
        if (f->Required() && !f->ReadOnly() && f->FieldKind() == fkData && f->DataType() != ftAutoInc &&
            f->IsNull()) {
            f->FocusControl();
            DatabaseErrorFmt(messages::SFieldRequired, {f->DisplayName()}, this);
        }
    }
}

// Re-runs the operation as long as the handler picks an action other than daFail or daAbort. Only
// EDatabaseError reaches the handler, which starts with daFail.
void TDataSet::CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& handler) {
    for (;;) {
        try {
            operation();
            return;
        } catch (const EDatabaseError& e) {
            if (!handler) throw;
            TDataAction action = daFail;
            handler(*this, e, action);
            if (action == daFail) throw;
            // Abort ends the retry loop by raising its own exception.
            if (action == daAbort) Abort();
        }
    }
}

void TDataSet::Edit() try {
    // Already editing or inserting: nothing to do.
    if (state_ == dsEdit || state_ == dsInsert) return;
    CheckActive();
    // An empty dataset has no record to edit, so Edit inserts one instead.
    if (recordCount_ == 0) {
        Insert();
        return;
    }
    CheckBrowseMode();
    CheckCanModifyDataSet();
    FireEvent(BeforeEdit);
    UpdateCursorPos();
    CheckOperation([this] { InternalEdit(); }, OnEditError);
    // Calculated values are refreshed in the active buffer before links see the edit state.
    GetCalcFields(ActiveBuffer());
    SetState(dsEdit);
    DataEvent(deRecordChange);
    FireEvent(AfterEdit);
} catch (...) {
    RaiseFailedCall();
}

// The shared first half of Insert and Append: settle edits, check the dataset can be modified, and
// run the before handlers.
void TDataSet::BeginInsertAppend() {
    CheckBrowseMode();
    CheckCanModifyDataSet();
    FireEvent(BeforeInsert);
    DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
    SetState(dsInsert);
    try {
        // OnNewRecord may set defaults; if it fails, the new record is dropped and the window is
        // read again.
        DoOnNewRecord();
    } catch (...) {
        FreeFieldBuffers();
        SetState(dsBrowse);
        Resync({});
        throw;
    }
    // Cleared after the handlers, so defaults set in OnNewRecord do not count as changes by the
    // user.
    modified_ = false;
    DataEvent(deDataSetChange);
    FireEvent(AfterInsert);
    DoAfterScroll();
}

void TDataSet::Insert() try {
    BeginInsertAppend();
    UpdateCursorPos();
    // The new record takes the active record's place; a full ring loses its
    // last record.
    const int at = recordCount_ == 0 ? 0 : activeRecord_;
    // Example with 3 buffers holding A B C and B active: the spare moves to row 1, giving A, new,
    // B, and C's buffer becomes the spare.
    MoveBuffer(recordCount_, at);
    if (recordCount_ < bufferCount_) ++recordCount_;
    // A cursor buffer pushed out of the window no longer counts as positioned.
    if (currentRecord_ >= recordCount_) currentRecord_ = -1;
    activeRecord_ = at;
    bof_ = false;
    eof_ = false;
    InternalInsert();
    InitRecord(buffers_[static_cast<size_t>(at)]);
    EndInsertAppend();
} catch (...) {
    RaiseFailedCall();
}

void TDataSet::Append() try {
    BeginInsertAppend();
    // The new record follows the last one: the ring is refilled backwards
    // from the end.
    ClearBuffers();
    uint8_t* b = buffers_[0];
    InitRecord(b);
    // Overrides the bfInserted mark set by InitRecord, so SetCurrentRecord treats this buffer as
    // the end and GetPriorRecords reads backward from the last record.
    SetBookmarkFlag(b, bfEOF);
    recordCount_ = 1;
    activeRecord_ = 0;
    // Forces the reposition through that EOF mark on the first prior read.
    currentRecord_ = -1;
    bof_ = false;
    eof_ = false;
    GetPriorRecords();
    InternalInsert();
    EndInsertAppend();
} catch (...) {
    RaiseFailedCall();
}

void TDataSet::SetFields(const std::vector<TVariant>& values) {
    // Values are set by position; values or fields beyond the shorter list are ignored.
    for (size_t i = 0; i < values.size() && i < fields_.list_.size(); ++i) fields_.list_[i]->SetAsVariant(values[i]);
}

void TDataSet::InsertRecord(const std::vector<TVariant>& values) try {
    Insert();
    try {
        SetFields(values);
        Post();
    } catch (...) {
        // Any failure after Insert drops the new record again; AppendRecord does the same after
        // Append.
        Cancel();
        throw;
    }
} catch (...) {
    RaiseFailedCall();
}

void TDataSet::AppendRecord(const std::vector<TVariant>& values) try {
    Append();
    try {
        SetFields(values);
        Post();
    } catch (...) {
        Cancel();
        throw;
    }
} catch (...) {
    RaiseFailedCall();
}

void TDataSet::InitRecord(uint8_t* buffer) {
    InternalInitRecord(buffer);
    ClearCalcFields(buffer);
    // The bfInserted mark makes SetCurrentRecord use InternalSetToRecord for this buffer.
    SetBookmarkFlag(buffer, bfInserted);
}

void TDataSet::DoOnNewRecord() { FireEvent(OnNewRecord); }

// The base post only checks the required fields.
void TDataSet::InternalPost() { CheckRequiredFields(); }

void TDataSet::Post() try {
    UpdateRecord();
    // In set-key state only deUpdateRecord is sent; UpdateRecord has already raised an error for
    // browse and other states.
    if (state_ != dsEdit && state_ != dsInsert) return;
    DataEvent(deCheckBrowseMode);
    FireEvent(BeforePost);
    // Only in edit state is the cursor set onto the active record before posting.
    if (state_ == dsEdit) UpdateCursorPos();
    CheckOperation([this] { InternalPost(); }, OnPostError);
    FreeFieldBuffers();
    SetState(dsBrowse);
    // The window is read again, so rows show what was stored.
    Resync({});
    FireEvent(AfterPost);
} catch (...) {
    RaiseFailedCall();
}

// Outside edit and insert, Cancel does nothing.
void TDataSet::Cancel() try {
    if (state_ != dsEdit && state_ != dsInsert) return;
    DataEvent(deCheckBrowseMode);
    FireEvent(BeforeCancel);
    if (state_ == dsEdit) UpdateCursorPos();
    InternalCancel();
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync({});
    FireEvent(AfterCancel);
} catch (...) {
    RaiseFailedCall();
}

void TDataSet::Delete() try {
    CheckActive();
    // Deleting an unposted insert only cancels it.
    if (state_ == dsInsert || state_ == dsSetKey) {
        Cancel();
        return;
    }
    if (recordCount_ == 0) DatabaseError(messages::SDataSetEmpty, this);
    CheckCanModifyDataSet();
    DataEvent(deCheckBrowseMode);
    FireEvent(BeforeDelete);
    DoBeforeScroll();
    UpdateCursorPos();
    CheckOperation([this] { InternalDelete(); }, OnDeleteError);
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync({});
    FireEvent(AfterDelete);
    DoAfterScroll();
} catch (...) {
    RaiseFailedCall();
}

void TDataSet::FreeFieldBuffers() {
    for (TField* f : fields_.list_) f->FreeBuffers();
}

// ---- Bookmarks ----

bool TDataSet::BookmarkAvailable() {
    // Only a buffer flagged bfCurrent has a bookmark: not an inserted record or a BOF/EOF marker.
    return active_ && (state_ == dsBrowse || state_ == dsEdit || state_ == dsInsert) && recordCount_ > 0 &&
           GetBookmarkFlag(ActiveBuffer()) == bfCurrent;
}

TBookmark TDataSet::GetBookmark() {
    // An empty bookmark means none was available.
    if (!BookmarkAvailable()) return {};
    TBookmark b(static_cast<size_t>(bookmarkSize_));
    GetBookmarkData(ActiveBuffer(), b.data());
    return b;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) try {
    // An empty bookmark is ignored.
    if (bookmark.empty()) return;
    CheckBrowseMode();
    DoBeforeScroll();
    InternalGotoBookmark(bookmark.data());
    // The record must still exist, and the window is centred on it.
    Resync({rmExact, rmCenter});
    DoAfterScroll();
} catch (...) {
    RaiseFailedCall();
}

int TDataSet::CompareBookmarks(const uint8_t* b1, const uint8_t* b2) {
    if (!b1 && !b2) return 0;
    // A null bookmark sorts after any real one; other bookmarks compare byte by byte, mapped to
    // -1, 0 or 1.
    if (!b1) return 1;
    if (!b2) return -1;
    const int c = std::memcmp(b1, b2, static_cast<size_t>(bookmarkSize_));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The base dataset rejects every bookmark.
bool TDataSet::BookmarkValid(const uint8_t*) { return false; }

// ---- Searching (the base finds nothing) ----

bool TDataSet::Locate(const std::string&, const TVariant&, TLocateOptions) { return false; }

// The base dataset finds nothing, so lookups return an empty variant and searches return false.
TVariant TDataSet::Lookup(const std::string&, const TVariant&, const std::string&) { return {}; }

bool TDataSet::FindRecord(bool, bool) { return false; }

// ---- Fields ----

void TDataSet::AddField(TField* field) {
    // Each addition is announced to links as a field-list change.
    fields_.list_.push_back(field);
    DataEvent(deFieldListChange);
}

void TDataSet::RemoveField(TField* field) {
    auto& list = fields_.list_;
    list.erase(std::remove(list.begin(), list.end(), field), list.end());
    if (!Destroying()) DataEvent(deFieldListChange);
}

// Unlike FindField, an unknown name raises SFieldNotFound.
TField* TDataSet::FieldByName(const std::string& name) const {
    TField* f = fields_.FindField(name);
    if (!f) DatabaseErrorFmt(messages::SFieldNotFound, {name}, this);
    return f;
}

std::vector<TField*> TDataSet::GetFieldList(const std::string& names) const {
    std::vector<TField*> out;
    for (const std::string& name : SplitFieldNames(names)) out.push_back(FieldByName(name));
    return out;
}

std::vector<std::string> TDataSet::GetFieldNames() const {
    std::vector<std::string> out;
    for (TField* f : fields_.list_) out.push_back(f->FieldName());
    return out;
}

TVariant TDataSet::FieldValues(const std::string& names) const {
    const std::vector<TField*> list = GetFieldList(names);
    // One name gives that field's value; two or more give a TVariantArray in the listed order.
    if (list.size() == 1) return list[0]->AsVariant();
    TVariantArray values;
    for (TField* f : list) values.Items.push_back(f->AsVariant());
    return TVariant(std::move(values));
}

void TDataSet::CreateFields() {
    for (int i = 0; i < fieldDefs_.Count(); ++i) {
        const TFieldDef& def = fieldDefs_[i];
        // Only definitions without a field of the same name get a new field.
        if (!FindField(def.Name)) def.CreateField(this, this);
    }
}

void TDataSet::DestroyFields() {
    // Last to first, without a copy of the list (none that could fail while
    // the dataset is destroyed): a field deleted takes itself out of it.
    std::vector<TField*>& list = fields_.list_;
    for (size_t i = list.size(); i > 0;) {
        --i;
        if (i >= list.size()) {
            i = list.size();
            continue;
        }
        TField* f = list[i];
        // Fields owned elsewhere stay in the list; the clamp above covers a delete that removes
        // more than one entry.
        if (f->Owner() == this) delete f;
    }
}

void TDataSet::BindFields(bool binding) {
    calcFieldsSize_ = 0;
    for (TField* f : fields_.list_) {
        // Unbinding resets only non-data fields.
        if (!binding) {
            if (f->FieldKind() != fkData) f->SetFieldNo(-1);
            continue;
        }
        if (f->Calculated()) {
            f->SetFieldNo(-1);
            f->SetOffset(calcFieldsSize_);
            // Calculated values are packed one after another. For example, sizes 4 and 8 give
            // offsets 0 and 5 and a total of 14.
            calcFieldsSize_ += f->DataSize() + 1;
            if (f->LookupDataSet) FreeNotification(f->LookupDataSet);
            continue;
        }
        if (f->FieldKind() == fkAggregate) continue;
        const int i = fieldDefs_.IndexOf(f->FieldName());
        // A data field must name a definition of the same type; any blob field matches any blob
        // definition.
        if (i < 0) DatabaseErrorFmt(messages::SFieldNotFound, {f->DisplayName()}, this);
        const TFieldDef& def = fieldDefs_[i];
        const bool sameType = def.DataType == f->DataType() ||
                              (IsBlobType(def.DataType) && f->IsBlob());
        if (!sameType) DatabaseErrorFmt(messages::SFieldTypeMismatch, {f->DisplayName()}, this);
        f->SetFieldNo(def.FieldNo);
    }
}

// Skipped when there are no calculated fields and no OnCalcFields handler.
void TDataSet::GetCalcFields(uint8_t* buffer) {
    if (calcFieldsSize_ > 0 || OnCalcFields) CalculateFields(buffer);
}

void TDataSet::CalculateFields(uint8_t* buffer) {
    // CalcBuffer stays on `buffer` afterwards, so a caller can read the
    // calculated values there in its own calculate-fields state.
    calcBuffer_ = buffer;
    // Field writes during calculation fire no link events and leave the modified flag unchanged.
    const TDataSetState old = SetTempState(dsCalcFields);
    try {
        ClearCalcFields(buffer);
        for (TField* f : fields_.list_) {
            if (!f->Lookup() || !f->LookupDataSet) continue;
            const TVariant keys = FieldValues(f->KeyFields);
            bool anyNull = keys.IsNull();
            if (const auto* a = std::get_if<TVariantArray>(&keys)) {
                for (const TVariant& k : a->Items) anyNull = anyNull || k.IsNull();
            }
            // A lookup is skipped when any key is null or the lookup dataset is closed; the value
            // was already cleared above.
            if (anyNull || !f->LookupDataSet->Active()) continue;
            f->SetAsVariant(f->LookupDataSet->Lookup(f->LookupKeyFields, keys, f->LookupResultField));
        }
        DoOnCalcFields();
    } catch (...) {
        RestoreState(old);
        throw;
    }
    RestoreState(old);
}

void TDataSet::SetStateFieldValue(TDataSetState state, TField* field, const TVariant& value) {
    TTempState temp(*this, state);
    field->SetAsVariant(value);
}

TVariant TDataSet::GetStateFieldValue(TDataSetState state, TField* field) {
    TTempState temp(*this, state);
    return field->AsVariant();
}

// The base copies the text unchanged (source and destination may be the same) and returns its
// length without the terminator.
int TDataSet::Translate(const char* src, char* dest, bool) {
    const size_t n = std::strlen(src);
    if (dest != src) std::memcpy(dest, src, n + 1);
    return static_cast<int>(n);
}

// The base dataset offers no blob streams.
std::unique_ptr<TBlobStream> TDataSet::CreateBlobStream(TField*, TBlobStreamMode) { return nullptr; }

// ---- Controls and events ----

void TDataSet::DisableControls() {
    // Calls nest; only the outermost call records the state to compare against later.
    if (disableCount_ == 0) {
        disableState_ = state_;
        pendingLayout_ = false;
    }
    ++disableCount_;
}

void TDataSet::EnableControls() {
    if (disableCount_ == 0) return;
    if (--disableCount_ > 0) return;
    // Extra Enable calls are ignored; the outermost call reports a state change made while
    // controls were disabled.
    if (state_ != disableState_) DataEvent(deUpdateState);
    // If the dataset was open both before and after, links redraw, and a layout change heard in
    // between takes the place of the data-set change.
    if (disableState_ != dsInactive && state_ != dsInactive) {
        DataEvent(pendingLayout_ ? deLayoutChange : deDataSetChange);
    }
    pendingLayout_ = false;
}

// True when following master sources from `source` reaches this dataset; the 1000-step bound stops
// a circular chain.
bool TDataSet::IsLinkedTo(const TDataSource* source) const {
    // Walks the chain of master sources; a bound keeps a broken chain from
    // looping.
    for (int steps = 0; source && steps < 1000; ++steps) {
        TDataSet* ds = source->DataSet();
        if (!ds) return false;
        if (ds == this) return true;
        source = ds->GetDataSource();
    }
    return false;
}

void TDataSet::DataEvent(TDataEvent event, TDataEventInfo info) {
    switch (event) {
        case deFieldChange: {
            TField* field = InfoField(info);
            // Any field change made while editing marks the record as modified.
            if (state_ == dsEdit || state_ == dsInsert || state_ == dsSetKey) modified_ = true;
            // With AutoCalcFields, a change to a data field recalculates the active buffer, except
            // in set-key state or a temporary state.
            if (field && field->FieldKind() == fkData && state_ != dsSetKey && AutoCalcFields && HasCalcFields() &&
                tempDepth_ == 0) {
                CalculateFields(ActiveBuffer());
                // Calculated values changed with it: the whole record is news.
                info = 0;
                event = deRecordChange;
            }
            if (field) field->Change();
            break;
        }
        // A property change marks the field definitions as needing an update.
        case dePropertyChange: fieldDefs_.SetUpdated(false); break;
        default: break;
    }
    // In a temporary state links hear nothing.
    if (tempDepth_ > 0) return;
    if (disableCount_ > 0) {
        // While controls are disabled, links hear only that the dataset
        // opened or closed.
        if (event == deLayoutChange) pendingLayout_ = true;
        // For example, closing while disabled in browse state still passes, and so does opening
        // when controls were disabled while closed.
        const bool openClose = event == deUpdateState && (state_ == dsInactive || disableState_ == dsInactive);
        if (!openClose) return;
    }
    // Iterates over a copy, so a source that attaches or detaches during an event does not disturb
    // the loop.
    for (TDataSource* s : std::vector<TDataSource*>(dataSources_)) s->DataEvent(event, info);
}

// The buffer count grows at once when the new source's links ask for more rows.
void TDataSet::AddDataSource(TDataSource* source) {
    dataSources_.push_back(source);
    UpdateBufferCount();
}

// During destruction the buffers are not resized again.
void TDataSet::RemoveDataSource(TDataSource* source) {
    dataSources_.erase(std::remove(dataSources_.begin(), dataSources_.end(), source), dataSources_.end());
    if (!Destroying()) UpdateBufferCount();
}

}  // namespace kelpar
