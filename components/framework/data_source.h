// Data sources and data links: how controls, grids and detail datasets
// follow a dataset. A dataset sends its events to its data sources; each
// data source passes them to its data links. A link sees a window of the
// dataset's record buffers: BufferCount rows starting at buffer FirstRecord,
// always holding the active record. The dataset keeps as many buffers as its
// largest link asks for.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "components/framework/component.h"
#include "components/framework/db_types.h"

namespace kelpar {

class TDataSet;
class TDataLink;
class TField;

class TDataSource : public TComponent {
public:
    explicit TDataSource(TComponent* owner = nullptr);
    ~TDataSource() override;

    TDataSet* DataSet() const { return dataSet_; }
    void SetDataSet(TDataSet* dataSet);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool value);
    // Controls put the dataset into edit mode when the user types.
    bool AutoEdit = true;
    // The dataset's state as the links last saw it (dsInactive when
    // disabled or without a dataset).
    TDataSetState State() const { return state_; }

    // True when `dataSet` is reached from this source through the chain of
    // master sources (dataSet->GetDataSource()).
    bool IsLinkedTo(const TDataSet* dataSet) const;

    const std::vector<TDataLink*>& DataLinks() const { return links_; }

    std::function<void(TDataSource&)> OnStateChange;
    std::function<void(TDataSource&, TField*)> OnDataChange;
    std::function<void(TDataSource&)> OnUpdateData;

    // Called by the dataset for every event it sends.
    void DataEvent(TDataEvent event, TDataEventInfo info);

protected:
    void Notification(TComponent* component, TOperation operation) override;

private:
    friend class TDataLink;
    friend class TDataSet;
    void AddDataLink(TDataLink* link);
    void RemoveDataLink(TDataLink* link);
    void UpdateState();
    void NotifyLinks(TDataEvent event, TDataEventInfo info);

    TDataSet* dataSet_ = nullptr;
    bool enabled_ = true;
    TDataSetState state_ = dsInactive;
    std::vector<TDataLink*> links_;
};

// A link between one client (a control, a grid, a detail dataset) and a
// data source. Override the virtual hooks to react to the dataset.
class TDataLink {
public:
    TDataLink() = default;
    virtual ~TDataLink();
    TDataLink(const TDataLink&) = delete;
    TDataLink& operator=(const TDataLink&) = delete;

    TDataSource* DataSource() const { return dataSource_; }
    void SetDataSource(TDataSource* source);
    TDataSet* DataSet() const;

    // The dataset is open and the source enabled.
    bool Active() const { return active_; }
    // The dataset is in edit, insert or set-key state (as this link saw it).
    bool Editing() const { return editing_; }
    bool ReadOnly = false;

    // Rows this link wants to see; the dataset's buffer count follows the
    // largest link.
    int BufferCount() const { return bufferCount_; }
    void SetBufferCount(int count);
    // Rows of the window that hold records (up to BufferCount).
    int RecordCount() const;
    // The active record's row in the window.
    int ActiveRecord() const;
    // Makes window row `row` the dataset's active record without events, so
    // a grid can read every row's fields; put it back when done. A row
    // outside 0 .. RecordCount()-1 is ignored.
    void SetActiveRecord(int row);
    // The dataset buffer shown as row 0.
    int FirstRecord() const { return firstRecord_; }

    // Puts the dataset into edit mode (when AutoEdit allows); returns Editing.
    bool Edit();
    // Asks the link to write pending changes (UpdateData) now.
    void UpdateRecord();

    // Called by the data source.
    void DataEvent(TDataEvent event, TDataEventInfo info);

protected:
    virtual void ActiveChanged() {}
    virtual void CheckBrowseMode() {}
    // The buffers were refilled; by default a whole-record change.
    virtual void DataSetChanged() { RecordChanged(nullptr); }
    // The window moved `distance` rows (records moved down when positive);
    // by default a data-set change.
    virtual void DataSetScrolled(int /*distance*/) { DataSetChanged(); }
    virtual void EditingChanged() {}
    virtual void FocusControl(TField* /*field*/) {}
    virtual void LayoutChanged() { DataSetChanged(); }
    // `field` changed, or the whole record when nullptr.
    virtual void RecordChanged(TField* /*field*/) {}
    virtual void UpdateData() {}

private:
    friend class TDataSet;
    friend class TDataSource;
    void UpdateState();
    void SetActive(bool value);
    void SetEditing(bool value);
    // Keeps the window inside the dataset's buffers and around its active
    // record, after the buffers moved `shift` places.
    void UpdateRange(int shift);

    TDataSource* dataSource_ = nullptr;
    int bufferCount_ = 1;
    int firstRecord_ = 0;
    bool active_ = false;
    bool editing_ = false;
    bool updating_ = false;
};

// A link through which a detail dataset follows a master.
class TDetailDataLink : public TDataLink {
public:
    // The dataset that follows (for the circular-link check).
    virtual TDataSet* GetDetailDataSet() { return nullptr; }
};

// The link of a detail dataset to its master: it resolves the master fields
// (FieldNames, "a;b") whenever the master opens or changes layout, calls
// OnMasterChange whenever the master's record (or one of those fields)
// changes, and OnMasterDisable when the master closes.
class TMasterDataLink : public TDetailDataLink {
public:
    explicit TMasterDataLink(TDataSet* detail) : detail_(detail) {}

    const std::string& FieldNames() const { return fieldNames_; }
    void SetFieldNames(const std::string& names);
    const std::vector<TField*>& Fields() const { return fields_; }

    TDataSet* GetDetailDataSet() override { return detail_; }

    std::function<void()> OnMasterChange;
    std::function<void()> OnMasterDisable;

protected:
    void ActiveChanged() override;
    void CheckBrowseMode() override;
    void LayoutChanged() override;
    void RecordChanged(TField* field) override;

private:
    TDataSet* detail_;
    std::string fieldNames_;
    std::vector<TField*> fields_;
};

}  // namespace kelpar
