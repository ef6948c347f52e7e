// One-line operations that pass the cursor (and its index) to the shared
// table, and the table facts asked of an open or closed cursor.
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/table/data_table.h"
#include "engine/files/data/record.h"
#include "engine/files/index/index_page.h"

namespace kelpar {

uint16_t TDataCursor::GetTableRecordSize() const {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetRecordSize();
}
uint16_t TDataCursor::GetTableFieldCount() const {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetFieldCount();
}
int16_t TDataCursor::GetBlobFieldCount() const {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetBlobFieldCount();
}
int32_t TDataCursor::GetPhysicalRecordCount() const {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetPhysicalRecordCount();
}
int32_t TDataCursor::GetLastBlobBlock() const {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetLastBlobBlock();
}
uint8_t TDataCursor::GetIndexCount() const {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetIndexCount();
}
bool TDataCursor::GetNoPrimaryIndex() const {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetNoPrimaryIndex();
}
void TDataCursor::SetNoPrimaryIndex(bool none) {
    TSessionCall call(SessionOf(directory_));
    OpenTable().SetNoPrimaryIndex(none);
}
void TDataCursor::SetIndexCount(uint8_t count) {
    TSessionCall call(SessionOf(directory_));
    OpenTable().SetIndexCount(count);
}

TIndexDesc TDataCursor::GetIndexDesc(int slot) const {
    TSessionCall call(SessionOf(directory_));
    if (slot == kNoIndex) return TIndexDesc{};
    return OpenTable().GetIndexDesc(slot);
}

std::array<int16_t, kMaxKeyFields> TDataCursor::GetIndexFields(int slot) const {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetIndexFields(slot);
}

void TDataCursor::StoreIndexDesc(int slot, const TIndexDesc& desc) {
    TSessionCall call(SessionOf(directory_));
    OpenTable().SetIndexDesc(slot, desc);
    if (slot == index_no_) LoadIndexDesc();
}

void TDataCursor::UpdateIndexDesc(int slot, const TIndexDesc& desc) {
    TSessionCall call(SessionOf(directory_));
    OpenTable().UpdateIndexDesc(slot, desc);
    if (slot == index_no_) LoadIndexDesc();
}

void TDataCursor::UpdateFieldDesc(int position, const TFieldDesc& desc) {
    TSessionCall call(SessionOf(directory_));
    OpenTable().UpdateFieldDesc(position, desc);
}
void TDataCursor::SetLastAutoInc(int32_t value) {
    TSessionCall call(SessionOf(directory_));
    OpenTable().SetLastAutoInc(value);
}
int32_t TDataCursor::NextBlobId() {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().NextBlobId();
}
int32_t TDataCursor::GetFirstFree() {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetFirstFree();
}

// A closed cursor answers from the table's data header.
std::string TDataCursor::GetDescription() const {
    TSessionCall call(SessionOf(directory_));
    return open_ ? OpenTable().GetDescription() : Definitions().GetDescription();
}
bool TDataCursor::GetEncrypted() const {
    TSessionCall call(SessionOf(directory_));
    return open_ ? OpenTable().IsEncrypted() : Definitions().GetEncrypted();
}
std::string TDataCursor::GetPassword() const {
    TSessionCall call(SessionOf(directory_));
    if (!open_) return Definitions().GetPassword();
    TDataTable& table = OpenTable();
    return table.IsEncrypted() ? table.GetPasswordText() : std::string();
}
int32_t TDataCursor::GetLastAutoInc() const {
    TSessionCall call(SessionOf(directory_));
    return open_ ? OpenTable().GetLastAutoInc() : Definitions().GetLastAutoInc();
}

std::unique_ptr<TRecord> TDataCursor::NewRecordObject() {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().NewRecordObject();
}
void TDataCursor::FreeRecordObject(std::unique_ptr<TRecord>& record) {
    TSessionCall call(SessionOf(directory_), TSessionCall::TMode::WaitForStop);
    OpenTable().FreeRecordObject(record);
}

bool TDataCursor::AllocateRecord(TRecord*& record) {
    TSessionCall call(SessionOf(directory_));
    // The record object keeps the file's image, which is what gets written:
    // the computed columns of a query result live in the cursor's buffers
    // only, so the object is never widened to the cursor's RecordSize.
    return OpenTable().AllocateRecord(this, record);
}

void TDataCursor::FreeRecord(TRecord* record) {
    TSessionCall call(SessionOf(directory_));
    OpenTable().FreeRecord(record);
}
bool TDataCursor::GetRecord(int32_t n, bool read_ahead, bool use_cursor_run, bool forward, TRecord*& record) {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetRecord(this, n, read_ahead, use_cursor_run, forward, record);
}
void TDataCursor::ReleaseRecord(TRecord* record) {
    TSessionCall call(SessionOf(directory_), TSessionCall::TMode::WaitForStop);
    OpenTable().ReleaseRecord(record);
}
std::unique_ptr<TPage> TDataCursor::NewPageObject() {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().NewPageObject();
}
void TDataCursor::FreePageObject(std::unique_ptr<TPage>& page) {
    TSessionCall call(SessionOf(directory_), TSessionCall::TMode::WaitForStop);
    OpenTable().FreePageObject(page);
}
void TDataCursor::SetRootPageNo(int slot, int32_t page) {
    TSessionCall call(SessionOf(directory_));
    OpenTable().SetRootPageNo(slot, page);
}
void TDataCursor::AllocateIndexPage(TPage*& page) {
    TSessionCall call(SessionOf(directory_));
    OpenTable().AllocateIndexPage(*this, page);
}
void TDataCursor::FreeIndexPage(TPage* page) {
    TSessionCall call(SessionOf(directory_));
    OpenTable().FreeIndexPage(*this, page);
}
bool TDataCursor::GetRootPage(TPage*& page, bool& changed) {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetRootPage(*this, page, changed);
}
bool TDataCursor::GetIndexPage(int32_t page_no, bool allocating, TPage*& page) {
    TSessionCall call(SessionOf(directory_));
    return OpenTable().GetIndexPage(*this, page_no, allocating, page);
}
void TDataCursor::ReleasePage(TPage* page) {
    TSessionCall call(SessionOf(directory_), TSessionCall::TMode::WaitForStop);
    OpenTable().ReleaseIndexPage(page);
}
void TDataCursor::IncActiveCount() {
    TSessionCall call(SessionOf(directory_));
    OpenTable().IncRecordCount();
}
void TDataCursor::DecActiveCount() {
    TSessionCall call(SessionOf(directory_));
    OpenTable().DecRecordCount();
}
void TDataCursor::DiscardTableBuffers() {
    TSessionCall call(SessionOf(directory_));
    OpenTable().DiscardBuffers(false, false);
}

}  // namespace kelpar
