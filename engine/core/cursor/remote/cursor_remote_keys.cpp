// A remote cursor's key searches, ranges, bookmarks, flushes and the
// BLOB writes: the server does the work, the cursor takes the state it
// reports.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/cursor/remote/cursor_remote.h"
#include "engine/core/definitions/definition_requests.h"
#include "engine/core/remote/request_codes.h"
#include "engine/library/base/errorcodes.h"

namespace kelpar {

// Returns an empty key for a null source. When is_key is set, the source already is a key and its
// GetKeyLength() bytes are copied. Otherwise BuildKey fills the zeroed kKeyBufferSize buffer from
// the source. The resize then leaves exactly GetKeyLength() bytes for the request.
std::vector<uint8_t> TDataCursor::RemoteKeyOf(bool is_key, const uint8_t* source) const {
    if (source == nullptr) return {};
    std::vector<uint8_t> key(kKeyBufferSize, 0);
    if (is_key) {
        std::memcpy(key.data(), source, GetKeyLength());
    } else {
        BuildKey(source, key.data(), source);
    }
    key.resize(GetKeyLength());
    return key;
}

bool TDataCursor::RemoteFind(bool is_key, const uint8_t* key, int32_t field_count, bool nearest,
                             uint8_t partial_length, uint8_t* record_out) {
    // A physical-order cursor has no index to search, so it answers false without sending
    // anything. A null key does the same.
    if (IsPhysicalOrder() || key == nullptr) return false;
    const std::vector<uint8_t> wanted = RemoteKeyOf(is_key, key);
    const bool found = remote_->Requests().Find(RemotePosition(), wanted, field_count, nearest, partial_length,
                                                RemoteRecordSpan(record_out));
    // The server's reported state is adopted whether or not the key was found. Then the returned
    // record is copied into record_, so the cursor's buffer matches the caller's.
    AdoptRemoteState();
    if (record_out != nullptr) std::memcpy(record_.data(), record_out, record_size_);
    return found;
}

void TDataCursor::RemoteSetRange(bool is_key, const uint8_t* start, int32_t start_field_count, const uint8_t* end,
                                 int32_t end_field_count) {
    if (IsPhysicalOrder()) return;
    // An open end goes out as the lowest (highest) key of the index: the
    // server reads every bound as a whole key.
    const bool descending = keys_.IndexDesc().Descending != 0;
    // Gives the extreme key for an open end. For an ascending index the high end is all 0xFF and
    // the low end all 0x00. A descending index swaps them: highest=true with descending=true makes
    // true != true false, so the bytes are 0x00.
    const auto open_end = [&](bool highest) {
        return std::vector<uint8_t>(GetKeyLength(), highest != descending ? 0xFF : 0x00);
    };
    const std::vector<uint8_t> low = start == nullptr ? open_end(false) : RemoteKeyOf(is_key, start);
    const std::vector<uint8_t> high = end == nullptr ? open_end(true) : RemoteKeyOf(is_key, end);
    remote_->Requests().SetRange(RemotePosition(), low, start_field_count, high, end_field_count);
    AdoptRemoteState();
}

void TDataCursor::RemoteResetRange() {
    if (IsPhysicalOrder()) return;
    remote_->Requests().ResetRange(RemotePosition());
    AdoptRemoteState();
}

// No physical-order check here. The state is adopted even when the bookmark is not found.
bool TDataCursor::RemoteSetToBookmark(std::span<const uint8_t> bookmark, bool resync, bool no_lock) {
    const bool found = remote_->Requests().SetToBookmark(bookmark, resync, no_lock);
    AdoptRemoteState();
    return found;
}

// Only passes the flags on. No state is adopted afterwards.
void TDataCursor::RemoteFlushBuffers(bool force, bool trim, bool data_changed, bool index_changed,
                                     bool blob_changed) {
    remote_->Requests().FlushBuffers(force, trim, data_changed, index_changed, blob_changed);
}

void TDataCursor::RemoteSuppressAutoInc(bool on) {
    remote_->Requests().SuppressAutoInc(on);
    // The local flag changes only after the request has returned.
    suppress_auto_inc_ = on;
}

uint16_t TDataCursor::RemotePutBlob(int field_no, uint8_t* record, int32_t offset, const uint8_t* src, int32_t count,
                                    bool by_table_field) {
    // Refuses a negative offset or count, and a null source with a count above 0, without sending
    // a request. A null source with count 0 goes out as an empty span.
    if (offset < 0 || count < 0 || (src == nullptr && count > 0)) return KELPAR_INVALIDBLOBOFFSET;
    const std::span<const uint8_t> data = src == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(src, count);
    return remote_->Requests().PutBlob(static_cast<uint16_t>(field_no), RemoteRecordSpan(record), offset, data,
                                       by_table_field);
}

uint16_t TDataCursor::RemoteTruncateBlob(int field_no, uint8_t* record, int32_t new_size, bool by_table_field) {
    // A negative size is refused before any request is sent.
    if (new_size < 0) return KELPAR_INVALIDBLOBOFFSET;
    return remote_->Requests().TruncateBlob(static_cast<uint16_t>(field_no), RemoteRecordSpan(record), new_size,
                                            by_table_field);
}

void TDataCursor::RemoteEmptyTable() {
    // Both checks run before the request, so a cursor that is not exclusive, or is read-only,
    // sends nothing.
    CheckExclusive();
    CheckNotReadOnly();
    TRemoteCursorRequests& requests = remote_->Requests();
    // The writer puts the empty-table code and this cursor's handle into the request. The reader
    // takes the CursorState from the reply. AdoptRemoteState then applies that state.
    requests.TableRequest(
        REQUEST_EMPTYTABLE, [&](TRequestMessage& request) { WriteEmptyTableRequest(request, requests.Handle()); },
        [&](TReplyMessage& reply) { requests.ReadStateFrom(reply); });
    AdoptRemoteState();
}

}  // namespace kelpar
