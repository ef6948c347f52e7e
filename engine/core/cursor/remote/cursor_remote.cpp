// A cursor of a remote session: opening, cloning and closing the server's
// cursor, navigation and record access, each one request. The position the
// server reports with each reply becomes the cursor's position.
#include <algorithm>
#include <cstring>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/cursor/remote/cursor_remote.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/data_session.h"
#include "engine/core/table/data_table.h"
#include "engine/library/base/errorcodes.h"

namespace kelpar {

// ---- Life cycle ----

void TDataCursor::RemoteOpen() {
    TRemoteLink* link = directory_.Session().RemoteLink();
    if (link == nullptr) Raise(KELPAR_REMOTEINVREQUEST, "The session has no connection");
    JoinTable();
    TDataTable* table = table_;
    try {
        remote_.reset(new TRemoteCursor(*this, *link));
        TRemoteCursorRequests& requests = remote_->Requests();
        requests.SetHandle(requests.CreateCursor(directory_.RemoteHandle));
        // The password prompt, if the server needs one, runs as a callback
        // of this request through the cursor's password hook.
        const uint8_t index_no = requests.OpenCursor(table_name_, exclusive_, read_only_, in_memory_,
                                                     [table](TReplyMessage& reply) { table->ReadRemoteOpenReply(reply); });
        StartRemoteView(index_no);
    } catch (...) {
        try {
            CloseCursor(true);
        } catch (...) {
            // The open's failure is the one the caller needs to see.
        }
        throw;
    }
}

void TDataCursor::StartRemoteView(uint8_t index_no) {
    TDataTable& table = *table_;
    files_read_only_ = table.FilesReadOnly();
    if (files_read_only_) read_only_ = true;
    keys_.SetErrorNames(table_name_, GetDatabaseName());
    access_.SetErrorNames(table_name_, GetDatabaseName());
    language_id_ = static_cast<uint16_t>(table.GetLanguageId());
    sort_id_ = table.GetSortId();
    BuildCharMap(language_id_, sort_id_, char_map_);
    LoadFieldDescs();
    remote_->Requests().SetRecordSize(record_size_);
    ResetPosition();
    RemoteSelectIndex(index_no);
    AdoptRemoteState();
}

void TDataCursor::RemoteClose(bool final) {
    if (remote_ != nullptr) {
        TRemoteCursorRequests& requests = remote_->Requests();
        // The server's cursor is gone for the client whatever it answers. A
        // statement's result cursor belongs to the statement on the server,
        // which frees it with the statement: closing it here would close a
        // cursor the server may already have given to someone else.
        if (requests.Handle() != 0 && !remote_->StatementCursor) {
            requests.CloseCursor();
            requests.FreeCursor();
        }
        remote_.reset();
    }
    CloseLocal(final);
}

std::unique_ptr<TDataCursor> TDataCursor::RemoteClone() {
    if (query_result_) return CloneRemoteResult();
    auto clone = NewCloneShell();
    clone->OpenCursor();
    if (own_field_list_) clone->SetFieldDefs(fields_, record_size_);
    const int32_t handle = remote_->Requests().CloneCursor(RemotePosition());
    AdoptRemoteState();
    // The clone's own server cursor goes before its handle is replaced by
    // the copy's: otherwise it would stay open on the server for good.
    TRemoteCursorRequests& requests = clone->remote_->Requests();
    requests.CloseCursor();
    requests.FreeCursor();
    requests.SetHandle(handle);
    clone->SelectIndex(index_no_);
    // The copy stands where this cursor stands; its state comes with the refresh.
    requests.Refresh(RemotePosition());
    clone->AdoptRemoteState();
    return clone;
}

// ---- Position ----

TRemoteCursorPosition TDataCursor::RemotePosition() const {
    const TRemoteCursorState& state = remote_->Requests().State();
    return {std::span<const uint8_t>(current_key_.data(), state.KeyLength), bof_, eof_};
}

void TDataCursor::AdoptRemoteState() {
    const TRemoteCursorState& state = remote_->Requests().State();
    sequence_no_ = state.SequenceNo;
    physical_record_no_ = state.PhysicalRecordNo;
    bof_ = state.Bof;
    eof_ = state.Eof;
    current_key_.fill(0);
    std::copy(state.Key().begin(), state.Key().end(), current_key_.begin());
    has_current_key_ = state.KeyLength > 0;
    table_->ReadRemoteCounters(state.Counters);
}

int32_t TDataCursor::RemoteRecordCount(bool total) const {
    OpenTable();
    const TRemoteCursorState& state = remote_->Requests().State();
    return total ? state.TotalCount : state.VisibleCount;
}

int32_t TDataCursor::RemoteSequenceNo() const { return remote_ == nullptr ? 0 : remote_->Requests().State().SequenceNo; }

// ---- Navigation ----

void TDataCursor::RemoteSetToBegin() {
    OpenTable();
    remote_->Requests().SetToBegin();
    AdoptRemoteState();
}

void TDataCursor::RemoteSetToEnd() {
    OpenTable();
    remote_->Requests().SetToEnd();
    AdoptRemoteState();
}

void TDataCursor::RemoteSetToRecNo(int32_t sequence_no) {
    OpenTable();
    remote_->Requests().SetToRecNo(sequence_no);
    AdoptRemoteState();
}

void TDataCursor::RemoteRefresh() {
    remote_->Requests().Refresh(RemotePosition());
    AdoptRemoteState();
}

void TDataCursor::RemoteSelectIndexByName(const std::string& name) {
    TDataTable& table = OpenTable();
    const uint8_t index_no = remote_->Requests().SetIndexName(RemotePosition(), name, table.GetIndexCount());
    RemoteSelectIndex(index_no);
    AdoptRemoteState();
}

bool TDataCursor::RemoteGoToFirst() {
    RemoteSetToBegin();
    return RemoteFetch(true, nullptr, false) == 0;
}

bool TDataCursor::RemoteGoToLast() {
    RemoteSetToEnd();
    return RemoteFetch(false, nullptr, false) == 0;
}

// Running out leaves the cursor where the server's fetch left it: beyond
// the last (first) record with EOF (BOF) set.
int32_t TDataCursor::RemoteSkip(int32_t count) {
    const bool forward = count > 0;
    const int32_t steps = forward ? count : -count;
    int32_t made = 0;
    while (made < steps && RemoteFetch(forward, nullptr, false) == 0) ++made;
    return forward ? made : -made;
}

bool TDataCursor::RemoteGoToSequenceNo(int32_t sequence_no) {
    RemoteSetToRecNo(sequence_no);
    return !bof_ && !eof_ && sequence_no_ == sequence_no;
}

uint16_t TDataCursor::RemoteSetToRecBuf(TDataCursor& other) {
    // Only a cursor of the same server can name its cursor to the server.
    if (other.remote_ == nullptr || !other.open_) return KELPAR_RECNOTFOUND;
    const uint16_t result = static_cast<uint16_t>(
        remote_->Requests().SetToRecBuf(RemotePosition(), other.remote_->Requests().Handle(), other.RemotePosition()));
    AdoptRemoteState();
    return result;
}

// ---- Records ----

uint16_t TDataCursor::RemoteGetCurRecord(uint8_t* record, bool lock) {
    OpenTable();
    const uint16_t status = remote_->Requests().GetCurRecord(RemotePosition(), RemoteRecordSpan(record), lock);
    AdoptRemoteState();
    if (lock && status == 0) RemoteRecordLocked(physical_record_no_);
    if (status == 0 && record != nullptr) std::memcpy(record_.data(), record, record_size_);
    return status;
}

uint16_t TDataCursor::RemoteCloneCurRecord(uint8_t* record) {
    OpenTable();
    const uint16_t status = remote_->Requests().CloneCurRecord(RemotePosition(), RemoteRecordSpan(record));
    AdoptRemoteState();
    if (status == 0 && record != nullptr) std::memcpy(record_.data(), record, record_size_);
    return status;
}

uint16_t TDataCursor::RemoteFetch(bool forward, uint8_t* record, bool read_ahead) {
    OpenTable();
    TRemoteCursorRequests& requests = remote_->Requests();
    const std::span<uint8_t> into = RemoteRecordSpan(record);
    const uint16_t status = forward ? requests.GetNextRecord(RemotePosition(), into, read_ahead)
                                    : requests.GetPriorRecord(RemotePosition(), into, read_ahead);
    AdoptRemoteState();
    if (status == 0 && record != nullptr) std::memcpy(record_.data(), record, record_size_);
    return status;
}

int TDataCursor::RemoteKeyOrder(const TRemoteCursorState& a, const TRemoteCursorState& b) const {
    if (IsPhysicalOrder()) {
        // Physical order keeps no key: the record number is the position.
        if (a.PhysicalRecordNo <= 0 || b.PhysicalRecordNo <= 0) return TRemoteCursorRequests::kKeyOrderUnknown;
        return (a.PhysicalRecordNo > b.PhysicalRecordNo) - (a.PhysicalRecordNo < b.PhysicalRecordNo);
    }
    if (a.KeyLength != GetKeyLength() || b.KeyLength != GetKeyLength()) return TRemoteCursorRequests::kKeyOrderUnknown;
    return keys_.CompareKeys(a.CurrentKey.data(), b.CurrentKey.data(), a.KeyLength);
}

TRemoteFetchSteps TDataCursor::RemoteFetchSteps() const {
    TRemoteFetchSteps steps;
    steps.Known = true;
    if (IsPhysicalOrder()) {
        // Physical order numbers the records the view shows, filtered or
        // not, from 1 to the visible count.
        steps.ByOne = true;
        steps.Anchored = true;
        return steps;
    }
    // An index numbers every key, shown or not: a filter of the cursor, or
    // the server's WHERE on a statement's result, may hide keys between two
    // records, and a range moves the first number away from 1.
    const bool may_hide = FilterCount() > 0 || query_result_ || remote_->StatementCursor;
    steps.ByOne = !may_hide;
    steps.Anchored = !may_hide && !RangeActive();
    return steps;
}

int32_t TDataCursor::RemoteRecordEditedInPlace(bool reposition) const {
    if (bof_ || eof_ || RangeActive() || FilterCount() > 0) return 0;
    // A statement's result cursor (and its clones) may be narrowed by the
    // server's WHERE, which the client never sees: a change may take the
    // record out of the server's view and move the cursor off it.
    if (query_result_ || remote_->StatementCursor) return 0;
    // Without Reposition the server leaves its cursor where it was; in an
    // index that is a place among the keys, which a changed key may leave.
    if (!reposition && !IsPhysicalOrder()) return 0;
    return physical_record_no_;
}

void TDataCursor::RemoteAppendRecord(uint8_t* record, bool reposition) {
    OpenTable();
    CheckWritable();
    remote_->Requests().AppendRecord(RemotePosition(), RemoteRecordSpan(record), reposition);
    AdoptRemoteState();
}

void TDataCursor::RemoteModifyRecord(uint8_t* record, bool unlock, bool reposition) {
    OpenTable();
    CheckWritable();
    const int32_t record_no = physical_record_no_;
    remote_->Requests().ModifyRecord(RemotePosition(), RemoteRecordSpan(record), unlock, reposition,
                                     RemoteRecordEditedInPlace(reposition));
    AdoptRemoteState();
    if (unlock) RemoteRecordUnlocked(record_no);
}

void TDataCursor::RemoteDeleteRecord(const uint8_t* record, bool reposition) {
    OpenTable();
    CheckWritable();
    const std::span<const uint8_t> image =
        record == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(record, record_size_);
    remote_->Requests().DeleteRecord(RemotePosition(), image, reposition,
                                     reposition ? RemoteRecordEditedInPlace(true) : 0);
    AdoptRemoteState();
}

}  // namespace kelpar
