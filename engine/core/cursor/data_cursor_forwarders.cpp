// One-line operations that pass the cursor (and its index) to the shared
// table, and the table facts asked of an open or closed cursor.
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/table/data_table.h"
#include "engine/files/data/record.h"
#include "engine/files/index/index_page.h"

namespace kelpar {

uint16_t TDataCursor::GetTableRecordSize() const { return OpenTable().GetRecordSize(); }
uint16_t TDataCursor::GetTableFieldCount() const { return OpenTable().GetFieldCount(); }
int16_t TDataCursor::GetBlobFieldCount() const { return OpenTable().GetBlobFieldCount(); }
int32_t TDataCursor::GetPhysicalRecordCount() const { return OpenTable().GetPhysicalRecordCount(); }
int32_t TDataCursor::GetLastBlobBlock() const { return OpenTable().GetLastBlobBlock(); }
uint8_t TDataCursor::GetIndexCount() const { return OpenTable().GetIndexCount(); }
bool TDataCursor::GetNoPrimaryIndex() const { return OpenTable().GetNoPrimaryIndex(); }
void TDataCursor::SetNoPrimaryIndex(bool none) { OpenTable().SetNoPrimaryIndex(none); }
void TDataCursor::SetIndexCount(uint8_t count) { OpenTable().SetIndexCount(count); }

TIndexDesc TDataCursor::GetIndexDesc(int slot) const {
    if (slot == kNoIndex) return TIndexDesc{};
    return OpenTable().GetIndexDesc(slot);
}

std::array<int16_t, kMaxKeyFields> TDataCursor::GetIndexFields(int slot) const {
    return OpenTable().GetIndexFields(slot);
}

void TDataCursor::StoreIndexDesc(int slot, const TIndexDesc& desc) {
    OpenTable().SetIndexDesc(slot, desc);
    if (slot == index_no_) LoadIndexDesc();
}

void TDataCursor::UpdateIndexDesc(int slot, const TIndexDesc& desc) {
    OpenTable().UpdateIndexDesc(slot, desc);
    if (slot == index_no_) LoadIndexDesc();
}

void TDataCursor::UpdateFieldDesc(int position, const TFieldDesc& desc) { OpenTable().UpdateFieldDesc(position, desc); }
void TDataCursor::SetLastAutoInc(int32_t value) { OpenTable().SetLastAutoInc(value); }
int32_t TDataCursor::NextBlobId() { return OpenTable().NextBlobId(); }
int32_t TDataCursor::GetFirstFree() { return OpenTable().GetFirstFree(); }

// A closed cursor answers from the table's data header.
std::string TDataCursor::GetDescription() const {
    return open_ ? OpenTable().GetDescription() : Definitions().GetDescription();
}
bool TDataCursor::GetEncrypted() const { return open_ ? OpenTable().IsEncrypted() : Definitions().GetEncrypted(); }
std::string TDataCursor::GetPassword() const {
    if (!open_) return Definitions().GetPassword();
    TDataTable& table = OpenTable();
    return table.IsEncrypted() ? table.GetPasswordText() : std::string();
}
int32_t TDataCursor::GetLastAutoInc() const {
    return open_ ? OpenTable().GetLastAutoInc() : Definitions().GetLastAutoInc();
}

std::unique_ptr<TRecord> TDataCursor::NewRecordObject() { return OpenTable().NewRecordObject(); }
void TDataCursor::FreeRecordObject(std::unique_ptr<TRecord>& record) { OpenTable().FreeRecordObject(record); }

bool TDataCursor::AllocateRecord(TRecord*& record) {
    // The record object keeps the file's image, which is what gets written:
    // the computed columns of a query result live in the cursor's buffers
    // only, so the object is never widened to the cursor's RecordSize.
    return OpenTable().AllocateRecord(this, record);
}

void TDataCursor::FreeRecord(TRecord* record) { OpenTable().FreeRecord(record); }
bool TDataCursor::GetRecord(int32_t n, bool read_ahead, bool use_cursor_run, bool forward, TRecord*& record) {
    return OpenTable().GetRecord(this, n, read_ahead, use_cursor_run, forward, record);
}
void TDataCursor::ReleaseRecord(TRecord* record) { OpenTable().ReleaseRecord(record); }
std::unique_ptr<TPage> TDataCursor::NewPageObject() { return OpenTable().NewPageObject(); }
void TDataCursor::FreePageObject(std::unique_ptr<TPage>& page) { OpenTable().FreePageObject(page); }
void TDataCursor::SetRootPageNo(int slot, int32_t page) { OpenTable().SetRootPageNo(slot, page); }
void TDataCursor::AllocateIndexPage(TPage*& page) { OpenTable().AllocateIndexPage(*this, page); }
void TDataCursor::FreeIndexPage(TPage* page) { OpenTable().FreeIndexPage(*this, page); }
bool TDataCursor::GetRootPage(TPage*& page, bool& changed) { return OpenTable().GetRootPage(*this, page, changed); }
bool TDataCursor::GetIndexPage(int32_t page_no, bool allocating, TPage*& page) {
    return OpenTable().GetIndexPage(*this, page_no, allocating, page);
}
void TDataCursor::ReleasePage(TPage* page) { OpenTable().ReleaseIndexPage(page); }
void TDataCursor::IncActiveCount() { OpenTable().IncRecordCount(); }
void TDataCursor::DecActiveCount() { OpenTable().DecRecordCount(); }
void TDataCursor::DiscardTableBuffers() { OpenTable().DiscardBuffers(false, false); }

}  // namespace kelpar
