/*
 * Implements the data source, which joins one dataset to any number of data links, the data link
 * base, and its master-link subclass. A dataset passes events to its sources through DataEvent:
 * the source recomputes its state on deUpdateState and otherwise, while active, forwards the event
 * to its links and raises its own data-change or update-data handler. Each link keeps a window of
 * bufferCount_ rows starting at firstRecord_ among the dataset's buffered records and keeps the
 * active record inside it as the dataset scrolls. Attaching a source to a dataset, or a detail
 * link to a source, first checks the detail chain for a cycle, and each change of attachment or
 * buffer count asks the dataset to recount its buffers.
 */
#include "components/framework/data_source.h"

#include <algorithm>

#include "components/framework/dataset.h"
#include "components/framework/db_errors.h"
#include "components/framework/field_defs.h"

namespace kelpar {

// ---- TDataSource ----

TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {}

TDataSource::~TDataSource() {
    BeginDestroy();
    // Detaching the dataset makes the state inactive, so the links go inactive before each one
    // unhooks itself; every SetDataSource(nullptr) removes that link from links_, which ends the
    // loop.
    SetDataSet(nullptr);
    while (!links_.empty()) links_.back()->SetDataSource(nullptr);
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
    if (dataSet == dataSet_) return;
    // A dataset that is already a detail of this source, directly or further down the chain, would
    // close a cycle, so the error is raised before anything changes.
    if (dataSet && IsLinkedTo(dataSet)) DatabaseError(messages::SCircularDataLink, this);
    if (dataSet_) dataSet_->RemoveDataSource(this);
    dataSet_ = dataSet;
    if (dataSet_) dataSet_->AddDataSource(this);
    UpdateState();
    // The recount comes after the state update so the dataset sees this source attached and its
    // links' windows in place.
    if (dataSet_) dataSet_->UpdateBufferCount();
}

void TDataSource::SetEnabled(bool value) {
    enabled_ = value;
    UpdateState();
}

bool TDataSource::IsLinkedTo(const TDataSet* dataSet) const {
    // Follows every detail link from this source to its detail dataset and on
    // through that dataset's own sources; a chain is short, but a broken
    // graph must not loop, so the walk is bounded.
    std::vector<const TDataSource*> pending{this};
    std::vector<const TDataSource*> seen;
    while (!pending.empty()) {
        const TDataSource* source = pending.back();
        pending.pop_back();
        if (std::find(seen.begin(), seen.end(), source) != seen.end()) continue;
        seen.push_back(source);
        for (TDataLink* link : source->links_) {
            auto* detail = dynamic_cast<TDetailDataLink*>(link);
            TDataSet* detailSet = detail ? detail->GetDetailDataSet() : nullptr;
            if (!detailSet) continue;
            if (detailSet == dataSet) return true;
            // The detail dataset's own sources are queued, so details of details are reached as
            // well.
            for (TDataSource* next : detailSet->dataSources_) pending.push_back(next);
        }
    }
    return false;
}

void TDataSource::AddDataLink(TDataLink* link) {
    links_.push_back(link);
    // The source is set before UpdateState so the link reads this source's state.
    link->dataSource_ = this;
    link->UpdateState();
    if (dataSet_) dataSet_->UpdateBufferCount();
}

void TDataSource::RemoveDataLink(TDataLink* link) {
    links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
    link->dataSource_ = nullptr;
    link->UpdateState();
    // While this source is being destroyed the dataset is not asked to recount for each link
    // removed.
    if (dataSet_ && !Destroying()) dataSet_->UpdateBufferCount();
}

void TDataSource::UpdateState() {
    const TDataSetState state = enabled_ && dataSet_ ? dataSet_->State() : dsInactive;
    if (state == state_) return;
    const bool wasActive = state_ != dsInactive;
    state_ = state;
    // Links are told through a copy because a link's update may add or remove links.
    for (TDataLink* link : std::vector<TDataLink*>(links_)) link->UpdateState();
    if (OnStateChange) OnStateChange(*this);
    // A source that has just become active shows its dataset's data.
    if (!wasActive && state_ != dsInactive && OnDataChange) OnDataChange(*this, nullptr);
}

void TDataSource::NotifyLinks(TDataEvent event, TDataEventInfo info) {
    for (TDataLink* link : std::vector<TDataLink*>(links_)) {
        // Each link is looked up again in the live list, so one removed by an earlier link's
        // handler is skipped.
        if (std::find(links_.begin(), links_.end(), link) != links_.end()) link->DataEvent(event, info);
    }
}

void TDataSource::DataEvent(TDataEvent event, TDataEventInfo info) {
    if (event == deUpdateState) {
        UpdateState();
        return;
    }
    // An inactive source passes nothing on, to its links or to its handlers.
    if (state_ == dsInactive) return;
    NotifyLinks(event, info);
    switch (event) {
        case deFieldChange:
        case deRecordChange:
        case deDataSetChange:
        case deDataSetScroll:
        case deLayoutChange: {
            // Only field and record changes carry a field; the other data changes report none.
            TField* field = event == deFieldChange || event == deRecordChange ? InfoField(info) : nullptr;
            if (OnDataChange) OnDataChange(*this, field);
            break;
        }
        case deUpdateRecord:
            if (OnUpdateData) OnUpdateData(*this);
            break;
        default: break;
    }
}

void TDataSource::Notification(TComponent* component, TOperation operation) {
    TComponent::Notification(component, operation);
    // When the attached dataset is freed, the source lets go of it; the pointers are compared as
    // TComponent pointers.
    if (operation == opRemove && dataSet_ && component == static_cast<TComponent*>(dataSet_)) SetDataSet(nullptr);
}

// ---- TDataLink ----

TDataLink::~TDataLink() {
    // A link going away leaves its source, which deactivates it and updates the buffer count.
    if (dataSource_) dataSource_->RemoveDataLink(this);
}

void TDataLink::SetDataSource(TDataSource* source) {
    if (source == dataSource_) return;
    if (source) {
        // A detail link must not lead back to its own dataset.
        auto* detail = dynamic_cast<TDetailDataLink*>(this);
        TDataSet* detailSet = detail ? detail->GetDetailDataSet() : nullptr;
        if (detailSet && detailSet->IsLinkedTo(source)) DatabaseError(messages::SCircularDataLink);
    }
    if (dataSource_) dataSource_->RemoveDataLink(this);
    if (source) source->AddDataLink(this);
}

TDataSet* TDataLink::DataSet() const { return dataSource_ ? dataSource_->DataSet() : nullptr; }

void TDataLink::SetBufferCount(int count) {
    // Counts below 1 become 1, so a window always has at least one row.
    count = std::max(count, 1);
    if (count == bufferCount_) return;
    bufferCount_ = count;
    TDataSet* ds = DataSet();
    if (ds) ds->UpdateBufferCount();
    // An active link refits its window to the new size at once.
    if (active_) UpdateRange(0);
}

int TDataLink::RecordCount() const {
    TDataSet* ds = DataSet();
    if (!active_ || !ds) return 0;
    // Rows from firstRecord_ to the end of the buffered records, capped at the window: 10
    // buffered, first 7, window 5 gives 3.
    return std::clamp(ds->BufferRecordCount() - firstRecord_, 0, bufferCount_);
}

int TDataLink::ActiveRecord() const {
    TDataSet* ds = DataSet();
    if (!active_ || !ds) return 0;
    return ds->ActiveRecord() - firstRecord_;
}

void TDataLink::SetActiveRecord(int row) {
    TDataSet* ds = DataSet();
    // Only a row of the window that holds a record can become active.
    if (active_ && ds && row >= 0 && row < RecordCount()) ds->activeRecord_ = row + firstRecord_;
}

bool TDataLink::Edit() {
    TDataSet* ds = DataSet();
    // The dataset enters edit only for a writable, active link that is not editing yet and whose
    // source allows auto-edit; the result is editing_ as it stands after that call.
    if (!ReadOnly && ds && !editing_ && dataSource_->AutoEdit && active_) ds->Edit();
    return editing_;
}

void TDataLink::UpdateRecord() {
    // updating_ is raised while UpdateData runs so the field and record changes it causes are not
    // echoed back through RecordChanged; it is lowered on both the normal and the throwing path.
    updating_ = true;
    try {
        UpdateData();
    } catch (...) {
        updating_ = false;
        throw;
    }
    updating_ = false;
}

void TDataLink::UpdateState() {
    const TDataSetState state = dataSource_ ? dataSource_->State() : dsInactive;
    const bool active = state != dsInactive;
    if (active != active_) SetActive(active);
    // Edit, insert and set-key states all count as editing for a writable link.
    SetEditing(active && !ReadOnly && (state == dsEdit || state == dsInsert || state == dsSetKey));
}

void TDataLink::SetActive(bool value) {
    active_ = value;
    // An inactive link forgets its window start; an active one fits its window before
    // ActiveChanged runs.
    if (value) UpdateRange(0);
    else firstRecord_ = 0;
    ActiveChanged();
}

void TDataLink::SetEditing(bool value) {
    if (value == editing_) return;
    editing_ = value;
    EditingChanged();
}

void TDataLink::UpdateRange(int shift) {
    TDataSet* ds = DataSet();
    if (!ds) return;
    int first = firstRecord_ + shift;
    const int active = ds->ActiveRecord();
    // Prefer a full window: never start later than the records allow.
    first = std::min(first, std::max(0, ds->BufferRecordCount() - bufferCount_));
    // The active record is then pulled into view: window 5, 8 buffered, first 0, shift 4, active 6
    // gives min(4, 3) = 3, and 6 lies in 3..7, so the window starts at 3; with active 1 it would
    // start at 1.
    if (active < first) first = active;
    if (active >= first + bufferCount_) first = active - bufferCount_ + 1;
    firstRecord_ = std::max(first, 0);
}

void TDataLink::DataEvent(TDataEvent event, TDataEventInfo info) {
    switch (event) {
        case deFieldChange:
        case deRecordChange:
            if (!updating_) RecordChanged(InfoField(info));
            break;
        case deDataSetChange:
            UpdateRange(0);
            DataSetChanged();
            break;
        case deLayoutChange:
            UpdateRange(0);
            LayoutChanged();
            break;
        case deDataSetScroll: {
            // The value passed is the dataset's shift less the window's own move: first 2, shift 3
            // and a new first of 3 give 5 - 3 = 2.
            const int before = firstRecord_ + static_cast<int>(info);
            UpdateRange(static_cast<int>(info));
            DataSetScrolled(before - firstRecord_);
            break;
        }
        case deUpdateRecord: UpdateRecord(); break;
        case deCheckBrowseMode: CheckBrowseMode(); break;
        case deFocusControl: FocusControl(InfoField(info)); break;
        default: break;
    }
}

// ---- TMasterDataLink ----

void TMasterDataLink::SetFieldNames(const std::string& names) {
    if (names == fieldNames_) return;
    fieldNames_ = names;
    // New link field names rebuild the field list and re-raise the master handlers.
    ActiveChanged();
}

void TMasterDataLink::ActiveChanged() {
    fields_.clear();
    TDataSet* master = DataSet();
    if (Active() && master) {
        try {
            fields_ = master->GetFieldList(fieldNames_);
        } catch (...) {
            // A failed lookup leaves an empty list rather than a partial one before the error goes
            // on.
            fields_.clear();
            throw;
        }
    }
    // The handlers are raised only while a detail dataset is attached and active.
    if (!detail_ || !detail_->Active()) return;
    // An active master whose fields were found raises OnMasterChange; an inactive master, or one
    // with no fields, raises OnMasterDisable.
    if (Active() && !fields_.empty()) {
        if (OnMasterChange) OnMasterChange();
    } else if (OnMasterDisable) {
        OnMasterDisable();
    }
}

void TMasterDataLink::CheckBrowseMode() {
    if (detail_ && detail_->Active()) detail_->CheckBrowseMode();
}

void TMasterDataLink::LayoutChanged() { ActiveChanged(); }

void TMasterDataLink::RecordChanged(TField* field) {
    if (fields_.empty() || !detail_ || !detail_->Active()) return;
    // A change to a field outside the link fields is ignored; a change that names no field always
    // counts.
    if (field && std::find(fields_.begin(), fields_.end(), field) == fields_.end()) return;
    if (OnMasterChange) OnMasterChange();
}

}  // namespace kelpar
