// One-line operations that pass the cursor (and its index) to the shared
// table, and the table facts asked of an open or closed cursor.
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/table/data_table.h"
#include "engine/files/data/record.h"
#include "engine/files/index/index_page.h"

namespace kelpar {

// Each forwarder opens a session call for its own span and hands any exception to LeaveFailedCall;
// OpenTable refuses a closed cursor, so these table facts need an open one, unlike the getters
// further down that check open_ first.
uint16_t TDataCursor::GetTableRecordSize() const try {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetRecordSize();
} catch (...) {
    LeaveFailedCall();
}
uint16_t TDataCursor::GetTableFieldCount() const try {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetFieldCount();
} catch (...) {
    LeaveFailedCall();
}
int16_t TDataCursor::GetBlobFieldCount() const try {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetBlobFieldCount();
} catch (...) {
    LeaveFailedCall();
}
// The count comes straight from the shared table object, without the change check BeginRead runs
// first, so it is whatever the table holds at the call.
int32_t TDataCursor::GetPhysicalRecordCount() const try {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetPhysicalRecordCount();
} catch (...) {
    LeaveFailedCall();
}
int32_t TDataCursor::GetLastBlobBlock() const try {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetLastBlobBlock();
} catch (...) {
    LeaveFailedCall();
}
// The count is returned as a byte, the same width SetIndexCount below takes.
uint8_t TDataCursor::GetIndexCount() const try {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetIndexCount();
} catch (...) {
    LeaveFailedCall();
}
bool TDataCursor::GetNoPrimaryIndex() const try {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetNoPrimaryIndex();
} catch (...) {
    LeaveFailedCall();
}
// No lock is taken here: the flag goes straight into the shared table object.
void TDataCursor::SetNoPrimaryIndex(bool none) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable().SetNoPrimaryIndex(none);
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::SetIndexCount(uint8_t count) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable().SetIndexCount(count);
} catch (...) {
    LeaveFailedCall();
}

TIndexDesc TDataCursor::GetIndexDesc(int slot) const try {
    TSessionCall call(SessionOf(directory_));
    // kNoIndex is answered with an empty descriptor before OpenTable is called, so asking for it
    // never needs the table and works on a closed cursor too.
    if (slot == kNoIndex) return TIndexDesc{};
    return OpenTable().GetIndexDesc(slot);
} catch (...) {
    LeaveFailedCall();
}

std::array<int16_t, kMaxKeyFields> TDataCursor::GetIndexFields(int slot) const try {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetIndexFields(slot);
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::StoreIndexDesc(int slot, const TIndexDesc& desc) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable().SetIndexDesc(slot, desc);
    // The cursor keeps its own copy of the descriptor of the index it uses; when the slot written
    // is that index, the copy is loaded again so the cursor follows the new descriptor at once.
    // With index_no_ at 2, storing slot 2 reloads and storing slot 3 does not.
    if (slot == index_no_) LoadIndexDesc();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::UpdateIndexDesc(int slot, const TIndexDesc& desc) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable().UpdateIndexDesc(slot, desc);
    // The same reload as in StoreIndexDesc, after the table's UpdateIndexDesc rather than its
    // SetIndexDesc.
    if (slot == index_no_) LoadIndexDesc();
} catch (...) {
    LeaveFailedCall();
}

void TDataCursor::UpdateFieldDesc(int position, const TFieldDesc& desc) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable().UpdateFieldDesc(position, desc);
} catch (...) {
    LeaveFailedCall();
}
// Sets the value that GetLastAutoInc below returns while the cursor is open.
void TDataCursor::SetLastAutoInc(int32_t value) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable().SetLastAutoInc(value);
} catch (...) {
    LeaveFailedCall();
}
int32_t TDataCursor::NextBlobId() try {
    TSessionCall call(SessionOf(directory_));
    // The cursor keeps nothing of the id: each call asks the table for the next one.
    return OpenTable().NextBlobId();
} catch (...) {
    LeaveFailedCall();
}
int32_t TDataCursor::GetFirstFree() try {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetFirstFree();
} catch (...) {
    LeaveFailedCall();
}

// A closed cursor answers from the table's data header.
std::string TDataCursor::GetDescription() const try {
    TSessionCall call(SessionOf(directory_));
    return open_ ? OpenTable().GetDescription() : Definitions().GetDescription();
} catch (...) {
    LeaveFailedCall();
}
bool TDataCursor::GetEncrypted() const try {
    TSessionCall call(SessionOf(directory_));
    return open_ ? OpenTable().IsEncrypted() : Definitions().GetEncrypted();
} catch (...) {
    LeaveFailedCall();
}
std::string TDataCursor::GetPassword() const try {
    TSessionCall call(SessionOf(directory_));
    // A closed cursor gives the password as Definitions reads it from the data header.
    if (!open_) return Definitions().GetPassword();
    TDataTable& table = OpenTable();
    // An open table that is not encrypted answers an empty string whatever password text it holds,
    // matching SetTablePassword, which stores no password on such a table.
    return table.IsEncrypted() ? table.GetPasswordText() : std::string();
} catch (...) {
    LeaveFailedCall();
}
int32_t TDataCursor::GetLastAutoInc() const try {
    TSessionCall call(SessionOf(directory_));
    // The same open or closed split as GetDescription: the live table for an open cursor, the data
    // header for a closed one.
    return open_ ? OpenTable().GetLastAutoInc() : Definitions().GetLastAutoInc();
} catch (...) {
    LeaveFailedCall();
}

std::unique_ptr<TRecord> TDataCursor::NewRecordObject() try {
    TSessionCall call(SessionOf(directory_));
    // The record object comes as a unique_ptr and goes back to the same table through
    // FreeRecordObject.
    return OpenTable().NewRecordObject();
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::FreeRecordObject(std::unique_ptr<TRecord>& record) try {
    // The calls that hand objects back (record objects, records and pages) open their session call
    // in WaitForStop mode, while the calls that take them use the default mode.
    TSessionCall call(SessionOf(directory_), TSessionCall::TMode::WaitForStop);
    OpenTable().FreeRecordObject(record);
} catch (...) {
    LeaveFailedCall();
}

bool TDataCursor::AllocateRecord(TRecord*& record) try {
    TSessionCall call(SessionOf(directory_));
    // The record object keeps the file's image, which is what gets written:
    // the computed columns of a query result live in the cursor's buffers
    // only, so the object is never widened to the cursor's RecordSize.
    return OpenTable().AllocateRecord(this, record);
} catch (...) {
    LeaveFailedCall();
}

// Pairs with AllocateRecord: the record the table handed out is given back to it as a raw pointer.
void TDataCursor::FreeRecord(TRecord* record) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable().FreeRecord(record);
} catch (...) {
    LeaveFailedCall();
}
bool TDataCursor::GetRecord(int32_t n, bool read_ahead, bool use_cursor_run, bool forward, TRecord*& record) try {
    TSessionCall call(SessionOf(directory_));
    // The cursor goes along with the record number n and the three read flags, all passed through
    // unchanged; the record comes back through the reference.
    return OpenTable().GetRecord(this, n, read_ahead, use_cursor_run, forward, record);
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::ReleaseRecord(TRecord* record) try {
    TSessionCall call(SessionOf(directory_), TSessionCall::TMode::WaitForStop);
    // Takes the raw pointer GetRecord filled in, not the unique_ptr that FreeRecordObject takes.
    OpenTable().ReleaseRecord(record);
} catch (...) {
    LeaveFailedCall();
}
std::unique_ptr<TPage> TDataCursor::NewPageObject() try {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().NewPageObject();
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::FreePageObject(std::unique_ptr<TPage>& page) try {
    TSessionCall call(SessionOf(directory_), TSessionCall::TMode::WaitForStop);
    OpenTable().FreePageObject(page);
} catch (...) {
    LeaveFailedCall();
}
// Sets the root page number of an index slot directly in the table.
void TDataCursor::SetRootPageNo(int slot, int32_t page) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable().SetRootPageNo(slot, page);
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::AllocateIndexPage(TPage*& page) try {
    TSessionCall call(SessionOf(directory_));
    // Index pages are got and given up with the cursor passed by reference, where records pass it
    // as a pointer.
    OpenTable().AllocateIndexPage(*this, page);
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::FreeIndexPage(TPage* page) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable().FreeIndexPage(*this, page);
} catch (...) {
    LeaveFailedCall();
}
bool TDataCursor::GetRootPage(TPage*& page, bool& changed) try {
    TSessionCall call(SessionOf(directory_));
    // changed is an out flag filled in by the table; nothing here reads it, it goes back to the
    // caller as set.
    return OpenTable().GetRootPage(*this, page, changed);
} catch (...) {
    LeaveFailedCall();
}
bool TDataCursor::GetIndexPage(int32_t page_no, bool allocating, TPage*& page) try {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetIndexPage(*this, page_no, allocating, page);
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::ReleasePage(TPage* page) try {
    TSessionCall call(SessionOf(directory_), TSessionCall::TMode::WaitForStop);
    // The cursor's ReleasePage maps to the table's ReleaseIndexPage: pages from GetRootPage and
    // GetIndexPage come back here.
    OpenTable().ReleaseIndexPage(page);
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::IncActiveCount() try {
    TSessionCall call(SessionOf(directory_));
    // The active count named here is the table's record count; IncActiveCount and DecActiveCount
    // forward to it one to one.
    OpenTable().IncRecordCount();
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::DecActiveCount() try {
    TSessionCall call(SessionOf(directory_));
    OpenTable().DecRecordCount();
} catch (...) {
    LeaveFailedCall();
}
void TDataCursor::DiscardTableBuffers() try {
    TSessionCall call(SessionOf(directory_));
    // The buffers dropped are those of the shared table object, with both of its flags passed as
    // false.
    OpenTable().DiscardBuffers(false, false);
} catch (...) {
    LeaveFailedCall();
}

}  // namespace kelpar
