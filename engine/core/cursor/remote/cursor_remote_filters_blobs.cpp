// A remote cursor's filters and BLOB calls. The server evaluates the
// filters and holds the open BLOBs; the client keeps the filter objects
// (the handles it gives out) with the server's handle in each.
#include <algorithm>
#include <vector>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/cursor/remote/cursor_remote.h"
#include "engine/core/filter/filter.h"
#include "engine/core/remote/request_codes.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/expressions/flatexpression.h"

namespace kelpar {

// ---- Filters ----

void TDataCursor::RemoteAddFilter(TFilter& filter) {
    // A callback filter sends the server no expression, only its flags; the server then calls back
    // through the cursor's hooks, which answer with the first callback filter in the list.
    TRemoteCursorRequests& requests = remote_->Requests();
    if (filter.IsCallback) {
        filter.RemoteHandle = requests.AddCallbackFilter(filter.EvaluateLast, filter.CountCheck);
        return;
    }
    std::vector<uint8_t> flat;
    // The filter's expression tree goes to the server as a flat byte image.
    FlattenExpression(filter.Tree, flat);
    // The level starts at kOptimizeNone and is stored on the filter after the request, so a
    // request that leaves it untouched records no optimization.
    uint8_t level = kOptimizeNone;
    filter.RemoteHandle = requests.AddExpressionFilter(flat, filter.OwnsTree, filter.EvaluateLast,
                                                       filter.CountCheck, level);
    filter.OptimizeLevel = level;
}

void TDataCursor::RemoteFilterRequest(uint16_t code, TFilter* filter) {
    TRemoteCursorRequests& requests = remote_->Requests();
    // A null filter sends handle 0 and, on the client side below, stands for every filter at once.
    const int32_t handle = filter == nullptr ? 0 : filter->RemoteHandle;
    switch (code) {
        case REQUEST_DROPFILTER:
            requests.DropFilter(RemotePosition(), handle);
            break;
        case REQUEST_ACTIVATEFILTER:
            requests.ActivateFilter(RemotePosition(), handle);
            break;
        // Any code other than drop or activate deactivates.
        default:
            requests.DeactivateFilter(RemotePosition(), handle);
            break;
    }
    // The server's reported position is taken before the client's list is touched, so a request
    // that throws leaves the filter objects as they were.
    AdoptRemoteState();
    // The client's filter objects follow only what the server did.
    if (code == REQUEST_DROPFILTER) {
        if (filter == nullptr) {
            filters_.clear();
        } else {
            // Removes the one entry holding this filter object; the entry is matched by pointer,
            // not by handle.
            filters_.erase(
                std::find_if(filters_.begin(), filters_.end(), [&](const auto& f) { return f.get() == filter; }));
        }
        return;
    }
    // With a null filter every entry changes; otherwise only the entry that is this filter does.
    for (auto& f : filters_) {
        if (filter != nullptr && f.get() != filter) continue;
        if (code == REQUEST_ACTIVATEFILTER) {
            f->Activate();
        } else {
            f->Deactivate();
        }
    }
}

// ---- BLOBs ----

uint16_t TDataCursor::RemoteOpenBlob(int field_no, uint8_t* record, uint8_t mode, bool by_table_field,
                                     bool auto_free) {
    // Each BLOB call first makes sure the table is open.
    OpenTable();
    const uint16_t result = remote_->Requests().OpenBlob(RemotePosition(), static_cast<uint16_t>(field_no),
                                                         RemoteRecordSpan(record), mode, by_table_field, auto_free);
    // Opening a BLOB sends the cursor's position, so the position in the reply is adopted; the
    // other BLOB calls send none and adopt nothing.
    AdoptRemoteState();
    return result;
}

uint16_t TDataCursor::RemoteFreeBlob(int field_no, uint8_t* record, bool by_table_field, bool auto_free) {
    OpenTable();
    return remote_->Requests().FreeBlob(static_cast<uint16_t>(field_no), RemoteRecordSpan(record), by_table_field,
                                        auto_free);
}

uint16_t TDataCursor::RemoteGetBlob(int field_no, uint8_t* record, int32_t offset, uint8_t* dest, int32_t count,
                                    int32_t& read, bool by_table_field) {
    OpenTable();
    // The count is reset first so that a call refused here reports zero bytes read: an offset of
    // -1, for example, returns KELPAR_INVALIDBLOBOFFSET without any request.
    read = 0;
    if (offset < 0 || count < 0 || (dest == nullptr && count > 0)) return KELPAR_INVALIDBLOBOFFSET;
    // A null destination with a count of 0 becomes an empty span, a read of no bytes.
    const std::span<uint8_t> into = dest == nullptr ? std::span<uint8_t>() : std::span<uint8_t>(dest, count);
    return remote_->Requests().GetBlob(static_cast<uint16_t>(field_no), RemoteRecordSpan(record), offset, into,
                                       by_table_field, read);
}

uint16_t TDataCursor::RemoteGetBlobSize(int field_no, uint8_t* record, bool by_table_field, int32_t& size) {
    OpenTable();
    // Reset first so that a failing request leaves the size at 0.
    size = 0;
    return remote_->Requests().GetBlobSize(static_cast<uint16_t>(field_no), RemoteRecordSpan(record),
                                           by_table_field, size);
}

void TDataCursor::RemoteFreeAllBlobs(bool all) {
    // While closing the server's cursor is already gone, and its BLOBs with it.
    if (remote_ != nullptr) remote_->Requests().FreeAllBlobs(all);
}

}  // namespace kelpar
