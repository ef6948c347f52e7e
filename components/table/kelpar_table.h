// TKELPARTable: one engine table as a dataset. It splits a table name that
// carries a folder into the database folder and the bare name, opens a
// cursor on the chosen index (by name or by field names), publishes the
// table's field and index definitions, follows a master data source
// through a range on its index (master-detail), keeps a second cursor for
// lookups on another index, and creates, deletes and tests tables.
//
//   TKELPARTable table;
//   table.SetTableName("/books/a_book.dat");  // DatabaseName "/books/"
//   table.Open();                              // primary index order
//   table.SetTableName("B_book.dat");          // (closed) same folder
//
// Names: "\", "/" and ":" all end a folder on this platform; an in-memory
// table always has the database "Memory". The restructuring events are
// kept so that a form that sets them loads; the engine's progress and
// data-loss hooks of the table's cursors call them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/framework/data_source.h"
#include "components/table/kelpar_db_dataset.h"
#include "engine/core/session/data_session.h"
#include "engine/files/index/index_desc.h"
#include "engine/library/values/fielddesc.h"

namespace kelpar {

class TKELPARTable;

// Why restructuring would lose data (the engine's cause byte).
using TDataLossCause = uint8_t;
using TSteppedProgressEvent = std::function<void(TComponent* sender, const std::string& step, uint16_t percent)>;
using TLogEvent = std::function<void(TComponent* sender, const std::string& message)>;
using TProgressEvent = std::function<void(TComponent* sender, uint16_t percent)>;
using TDataLostEvent = std::function<void(TComponent* sender, TDataLossCause cause, const std::string& context,
                                          bool& continue_restructure, bool& stop_asking)>;

// The restructure lists: kept, empty, so the table's interface stays whole.
class TRestructureList {
public:
    explicit TRestructureList(TKELPARTable* owner) : owner_(owner) {}
    TKELPARTable* Owner() const { return owner_; }
    int Count() const { return static_cast<int>(items_.size()); }
    void Clear() {
        while (!items_.empty()) items_.pop_back();
    }
    bool Updated = false;

private:
    TKELPARTable* owner_;
    std::vector<std::unique_ptr<int>> items_;
};
using TRestructureFieldDefs = TRestructureList;
using TRestructureIndexDefs = TRestructureList;

inline constexpr const char* kTableEngineVersion = "3.03";

class TKELPARTable : public TKELPARDBDataSet {
public:
    explicit TKELPARTable(TComponent* owner = nullptr);
    ~TKELPARTable() override;

    std::string EngineVersion() const { return kTableEngineVersion; }

    // ---- Names and modes (the modes only while closed) ----
    const std::string& TableName() const { return table_name_; }
    void SetTableName(const std::string& value);
    void SetDatabaseName(const std::string& value) override;
    bool Exclusive() const { return exclusive_; }
    void SetExclusive(bool value);
    bool ReadOnly() const { return read_only_; }
    void SetReadOnly(bool value);
    bool InMemory() const { return in_memory_; }
    void SetInMemory(bool value);
    bool StoreDefs = false;

    // ---- Index ----
    // The index name, or empty when the index is given by field names.
    std::string IndexName() const { return index_is_field_names_ ? std::string() : index_string_; }
    void SetIndexName(const std::string& value) { SetIndex(value, false); }
    // The index's field names ("a;b"), or empty when it is given by name.
    std::string IndexFieldNames() const { return index_is_field_names_ ? index_string_ : std::string(); }
    void SetIndexFieldNames(const std::string& value) { SetIndex(value, !value.empty()); }
    // The fields of the current index's key, in key order.
    int IndexFieldCount() const { return KeyFieldCount(); }
    TField* IndexFields(int index) { return GetIndexField(index); }
    void SetIndexFields(int index, TField* value);

    // ---- Master-detail ----
    TMasterDataLink& MasterLink() { return *master_link_; }
    TDataSource* MasterSource() const { return master_link_->DataSource(); }
    void SetMasterSource(TDataSource* value);
    const std::string& MasterFields() const { return master_link_->FieldNames(); }
    void SetMasterFields(const std::string& value) { master_link_->SetFieldNames(value); }
    TDataSource* GetDataSource() override { return master_link_->DataSource(); }

    // ---- Ranges on the current index: between the range keys of
    // KeyBuffers(kiRangeStart / kiRangeEnd), as a master link sets them ----
    void ApplyRange();
    void CancelRange();

    // ---- Maintenance ----
    bool Exists();
    void CreateTable();
    void DeleteTable();

    // ---- Descriptors ----
    TIndexDesc EncodeIndexDesc(const std::string& name, TIndexOptions options, const std::string& fields);
    TFieldDesc EncodeFieldDesc(const std::string& name, TFieldType type, int size);
    TIndexDef DecodeIndexDesc(const TIndexDesc& desc, int index_no);

    // ---- Definitions ----
    void InitFieldDefs() override;
    void UpdateIndexDefs() override;
    void DefChanged() override { StoreDefs = true; }
    void DataEvent(TDataEvent event, TDataEventInfo info = 0) override;
    TRestructureFieldDefs& RestructureFieldDefs() { return restructure_field_defs_; }
    TRestructureIndexDefs& RestructureIndexDefs() { return restructure_index_defs_; }

    // ---- Events (kept for forms; the engine's hooks call them) ----
    TSteppedProgressEvent OnVerifyProgress;
    TLogEvent OnVerifyLog;
    TSteppedProgressEvent OnRepairProgress;
    TLogEvent OnRepairLog;
    TSteppedProgressEvent OnUpgradeProgress;
    TLogEvent OnUpgradeLog;
    TProgressEvent OnIndexProgress;
    TProgressEvent OnCopyProgress;
    TProgressEvent OnOptimizeProgress;
    TProgressEvent OnRestructureProgress;
    TDataLostEvent OnDataLost;
    TProgressEvent OnImportProgress;
    TProgressEvent OnExportProgress;

    // A new cursor on the table (the database must be held): not the
    // table's own Handle; opened when open is set.
    std::unique_ptr<TDataCursor> GetTableCursor(bool open, bool exclusive);
    // Wires the table's events to the cursor's hooks.
    void SetCursorHooks(TDataCursor& cursor);

protected:
    TDataCursor* CreateHandle() override;
    void DestroyHandle() override;
    void DestroyLookupCursor() override;
    TDataCursor* GetLookupCursor(const std::string& keyFields, bool caseInsensitive) override;
    void PrepareCursor() override;
    bool GetCanModify() override;
    void DoOnNewRecord() override;

    TDataCursor* OpenTableCursor(const std::string& index_name);
    std::string GetIndexParams(const std::string& index_string, bool is_field_names);
    void SetIndex(const std::string& value, bool is_field_names);
    void CheckMasterRange();
    void SetMasterLinkRanges();
    void MasterChanged();
    void MasterDisabled();
    void CheckDesignInMemoryTable(bool opening);

private:
    // The range keys from the master's values, as SetLinkRanges makes them
    // but native value to native value, so it also works while the table is
    // still opening (its fields cannot take values through the field
    // objects before the dataset is active).
    void FillLinkRanges(const std::vector<TField*>& master_fields);

    std::unique_ptr<TMasterDataLink> master_link_;
    TRestructureFieldDefs restructure_field_defs_{this};
    TRestructureIndexDefs restructure_index_defs_{this};
    bool exclusive_ = false;
    bool read_only_ = false;
    bool in_memory_ = false;
    bool index_is_field_names_ = false;
    std::string table_name_;
    std::string index_string_;
    std::unique_ptr<TDataCursor> lookup_cursor_;
    std::string lookup_key_fields_;
    bool lookup_case_insensitive_ = false;
};

}  // namespace kelpar
