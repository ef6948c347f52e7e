#include "engine/sql/execution/result_table.h"

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/definitions/table_definitions.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/table/data_table.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/base/utils.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/binding/query_binder.h"

namespace kelpar {

namespace {

// A record fetched and pinned for the length of a block.
class TPinnedRecord {
public:
    TPinnedRecord(TDataTable& table, int32_t n) : table_(table) {
        if (!table.GetRecord(nullptr, n, true, false, true, record_) || record_ == nullptr)
            RaiseEngineError(KELPAR_READERR, {}, {}, table.Name());
    }
    ~TPinnedRecord() { table_.ReleaseRecord(record_); }
    TPinnedRecord(const TPinnedRecord&) = delete;
    TPinnedRecord& operator=(const TPinnedRecord&) = delete;
    TRecord* operator->() const { return record_; }
    TRecord* get() const { return record_; }

private:
    TDataTable& table_;
    TRecord* record_ = nullptr;
};

}  // namespace

TTableResult::TTableResult(TDataTable& table, std::vector<TFieldDesc> fields)
    : table_(table), fields_(std::move(fields)) {
    for (const TFieldDesc& f : fields_) hasBlobs_ = hasBlobs_ || f.FieldType == kFieldTypeBlob;
}

uint16_t TTableResult::RecordSize() const { return table_.GetRecordSize(); }

int32_t TTableResult::RecordCount() const { return table_.GetRecordCount(); }

void TTableResult::Empty() {
    if (cursor_ != nullptr) cursor_->EmptyTable();
    else table_.Empty();
}

void TTableResult::Append(const uint8_t* record) {
    if (BlobCursor() != nullptr) {
        std::vector<uint8_t> copy(record, record + table_.GetRecordSize());
        cursor_->AppendRecord(copy.data(), false);
        cursor_->FreeAllBlobs(false);
        return;
    }
    TRecord* r = nullptr;
    if (!table_.AllocateRecord(nullptr, r) || r == nullptr) RaiseEngineError(KELPAR_WRITEERR, {}, {}, table_.Name());
    try {
        r->Clear(true);
        r->SetData(record);
        // Identifiers in append order, as the cursor gives them: the sorts
        // keep equal keys in that order, and the internal index of a named
        // result is built from them.
        const int32_t id = table_.GetLastAutoInc() + 1;
        r->SetRecordId(id);
        table_.SetLastAutoInc(id);
    } catch (...) {
        table_.ReleaseRecord(r);
        throw;
    }
    table_.ReleaseRecord(r);
    table_.IncRecordCount();
}

void TTableResult::ForEachRecord(const std::function<bool(const uint8_t* record)>& visit) {
    const int32_t last = table_.GetPhysicalRecordCount();
    for (int32_t n = 1; n <= last; ++n) {
        TPinnedRecord r(table_, n);
        if (r->GetDeleted()) continue;
        if (!visit(r->GetImage())) return;
    }
}

void TTableResult::Sort(const std::vector<TFieldDesc>& keys, const TSortOptions& options) {
    table_.SortRecords(keys, options);
}

void TTableResult::KeepFirst(int32_t count) {
    const int32_t last = table_.GetPhysicalRecordCount();
    int32_t kept = 0;
    for (int32_t n = 1; n <= last; ++n) {
        TPinnedRecord r(table_, n);
        if (r->GetDeleted()) continue;
        if (kept < count) {
            ++kept;
            continue;
        }
        table_.FreeRecord(r.get());
        table_.DecRecordCount();
    }
}

TTemporaryResult::TTemporaryResult(TDataDirectory& directory, std::vector<TFieldDesc> fields, int16_t languageId,
                                   uint16_t sortId)
    : directory_(directory), name_(directory.GetTempTableName(true)) {
    Make(std::move(fields), languageId, sortId);
}

TTemporaryResult::TTemporaryResult(TDataDirectory& directory, std::vector<TFieldDesc> fields, int16_t languageId,
                                   uint16_t sortId, const std::string& name, bool inMemory)
    : directory_(directory), name_(name), inMemory_(inMemory), keep_(true) {
    Make(std::move(fields), languageId, sortId);
}

void TTemporaryResult::Make(std::vector<TFieldDesc> fields, int16_t languageId, uint16_t sortId) {
    TDataDirectory& directory = directory_;
    // Named as a cursor names it (without ".DAT").
    if (name_.size() > 4 && SameNameText(name_.substr(name_.size() - 4), ".DAT")) name_.resize(name_.size() - 4);
    try {
        TTableDefinitions definitions(directory, name_, inMemory_);
        definitions.Exclusive = true;
        // Not temporary: a temporary table is dropped at its last close,
        // and the creation closes it once; this object deletes it.
        definitions.QueryResult = true;
        TTableDefinition definition;
        definition.LanguageId = languageId;
        definition.SortId = sortId;
        definition.Fields = std::move(fields);
        definition.AllowNoPrimaryIndex = true;
        // The name was reserved by an empty data file.
        definition.Overwrite = true;
        definitions.CreateTable(definition);
        // The result cursor holds the table open (exclusively) for as long
        // as this object lives; the scan and the sorts work on its table.
        cursor_ = std::make_unique<TDataCursor>(directory);
        cursor_->SetTableName(name_);
        cursor_->SetInMemory(inMemory_);
        cursor_->SetExclusive(true);
        cursor_->SetQueryResult(true);
        cursor_->OpenCursor();
        table_ = cursor_->Table();
        std::vector<TFieldDesc> laidOut;
        for (uint16_t position = 1; position <= table_->GetFieldCount(); ++position) {
            TFieldDesc desc;
            table_->GetFieldDescByPosition(position, desc);
            laidOut.push_back(std::move(desc));
        }
        result_ = std::make_unique<TTableResult>(*table_, std::move(laidOut));
        result_->SetCursor(cursor_.get());
    } catch (...) {
        cursor_.reset();
        try {
            if (!keep_ && directory.TableExists(name_, inMemory_)) directory.DeleteTable(name_, inMemory_);
        } catch (...) {
            // The creation's own error is the one reported.
        }
        throw;
    }
}

void TTemporaryResult::IndexNamedTable() {
    if (!keep_ || !cursor_) return;
    cursor_->RebuildRecordIdIndex();
}

TDataCursor& TTemporaryResult::ResultCursor() {
    // The scan and the sorts changed the table under the cursor's view.
    cursor_->Refresh();
    cursor_->SetToBegin();
    return *cursor_;
}

TTemporaryResult::~TTemporaryResult() {
    result_.reset();
    try {
        cursor_.reset();
        if (!keep_) directory_.DeleteTable(name_, true);
    } catch (...) {
        // A result table that cannot be removed only costs memory.
    }
}

}  // namespace kelpar
