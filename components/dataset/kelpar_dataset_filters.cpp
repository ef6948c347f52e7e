// Filters of the dataset over an engine cursor: the Filter text as an
// expression filter, OnFilterRecord as a callback filter, and FindRecord,
// which applies both for one search when Filtered is off.
#include "components/dataset/kelpar_dataset.h"
#include "components/framework/db_errors.h"
#include "engine/core/cursor/data_cursor.h"

namespace kelpar {

// Builds an engine filter from the Filter text and returns it, or nullptr when no cursor is open.
// Only foCaseInsensitive and foNoPartialCompare are read from the options; they go in the last two
// arguments.
TFilter* TKELPARDataSet::CreateExprFilter(const std::string& text, TFilterOptions options) {
    if (handle_ == nullptr) return nullptr;
    return handle_->AddFilter(nullptr, text, nullptr, true, nullptr, false, true,
                              options.Contains(foCaseInsensitive), options.Contains(foNoPartialCompare));
}

// Passes this dataset and FilterRecordCallback to the engine, which hands that pointer back as the
// callback's first argument.
TFilter* TKELPARDataSet::CreateFuncFilter() {
    if (handle_ == nullptr) return nullptr;
    // Evaluated last: the handler sees only records the other filters took.
    return handle_->AddFilter(this, {}, nullptr, false, &TKELPARDataSet::FilterRecordCallback, true, true);
}

// Neither method checks handle_, so a filter may be stored only while a cursor exists.
// Deactivation runs in the reverse order of activation.
void TKELPARDataSet::ActivateFilters() {
    if (exprFilter_ != nullptr) handle_->ActivateFilter(exprFilter_);
    if (funcFilter_ != nullptr) handle_->ActivateFilter(funcFilter_);
}

void TKELPARDataSet::DeactivateFilters() {
    if (funcFilter_ != nullptr) handle_->DeactivateFilter(funcFilter_);
    if (exprFilter_ != nullptr) handle_->DeactivateFilter(exprFilter_);
}

// Replaces the filter held in the slot passed by reference (exprFilter_ or funcFilter_). While
// Filtered is on, the visible records change, so the position is marked stale and the lookup
// cursor is dropped before the swap. The new filter is activated only when Filtered is on. Passing
// nullptr just drops the old filter.
void TKELPARDataSet::SetFilterHandle(TFilter*& handle, TFilter* newFilter) {
    if (Filtered()) {
        CursorPosChanged();
        DestroyLookupCursor();
    }
    if (handle != nullptr) handle_->DropFilter(handle);
    handle = newFilter;
    if (Filtered() && handle != nullptr) handle_->ActivateFilter(handle);
}

// While the dataset is open, an engine filter is rebuilt only when the text or the options differ;
// an empty text leaves no expression filter. A closed dataset only stores the values. When open
// and filtered, the view moves to the first record that passes.
void TKELPARDataSet::SetFilterData(const std::string& text, TFilterOptions options) {
    if (Active()) {
        CheckBrowseMode();
        if (text != Filter() || !(options == FilterOptions())) {
            SetFilterHandle(exprFilter_, text.empty() ? nullptr : CreateExprFilter(text, options));
        }
    }
    TDataSet::SetFilterText(text);
    TDataSet::SetFilterOptions(options);
    if (Active() && Filtered()) First();
}

void TKELPARDataSet::SetFilterText(const std::string& text) { SetFilterData(text, FilterOptions()); }

void TKELPARDataSet::SetFilterOptions(TFilterOptions options) { SetFilterData(Filter(), options); }

// A closed dataset only records the flag. An open one goes to its first record even when the flag
// is unchanged.
void TKELPARDataSet::SetFiltered(bool value) try {
    if (!Active()) {
        TDataSet::SetFiltered(value);
        return;
    }
    CheckBrowseMode();
    if (value != Filtered()) {
        DestroyLookupCursor();
        if (value) ActivateFilters();
        else DeactivateFilters();
        TDataSet::SetFiltered(value);
    }
    First();
} catch (...) {
    RaiseFailedCall();
}

void TKELPARDataSet::SetOnFilterRecord(TFilterRecordEvent handler) try {
    if (!Active()) {
        TDataSet::SetOnFilterRecord(std::move(handler));
        return;
    }
    CheckBrowseMode();
    TDataSet::SetOnFilterRecord(std::move(handler));
    SetFilterHandle(funcFilter_, OnFilterRecord() ? CreateFuncFilter() : nullptr);
    if (Filtered()) First();
} catch (...) {
    RaiseFailedCall();
}

// In the dsFilter state, field reads go through filterBuffer_, so pointing it at the engine's
// record lets the handler read that record. The old buffer and state are put back afterwards.
// accept starts true, so a handler that never sets it keeps the record.
bool TKELPARDataSet::FilterRecordCallback(void* dataSet, TDataCursor&, const uint8_t* record, int32_t) {
    auto* self = static_cast<TKELPARDataSet*>(dataSet);
    bool accept = true;
    uint8_t* const saved = self->filterBuffer_;
    const TDataSetState old = self->SetTempState(dsFilter);
    // The handler only reads the record it is shown.
    self->filterBuffer_ = const_cast<uint8_t*>(record);
    try {
        if (self->OnFilterRecord()) self->OnFilterRecord()(*self, accept);
    } catch (...) {
        // A failing handler never stops the scan: it is reported, and the
        // record is decided by the answer as it stood.
        self->InternalHandleException();
    }
    self->filterBuffer_ = saved;
    self->RestoreState(old);
    return accept;
}

// Searches with the filters even when Filtered is off; they are switched on only for this one
// search. restart first moves to the start or the end; otherwise the search continues from the
// current record. DoBeforeScroll always runs, but DoAfterScroll runs only when a record is found.
bool TKELPARDataSet::FindRecord(bool restart, bool goForward) try {
    CheckBrowseMode();
    DoBeforeScroll();
    bool found = false;
    UpdateCursorPos();
    CursorPosChanged();
    const bool applyFilters = !Filtered();
    if (applyFilters) ActivateFilters();
    uint16_t status = 0;
    try {
        if (goForward) {
            if (restart) handle_->SetToBegin();
            status = handle_->GetNextRecord(nullptr);
        } else {
            if (restart) handle_->SetToEnd();
            status = handle_->GetPriorRecord(nullptr);
        }
    } catch (...) {
        // The filters are switched off again on the error path too, so a failed search leaves
        // Filtered off in effect.
        if (applyFilters) DeactivateFilters();
        throw;
    }
    if (applyFilters) DeactivateFilters();
    // A status of 0 means the engine found a record, which is then centred in the buffers.
    if (status == 0) {
        Resync({rmExact, rmCenter});
        found = true;
    }
    if (found) DoAfterScroll();
    return found;
} catch (...) {
    RaiseFailedCall();
}

}  // namespace kelpar
