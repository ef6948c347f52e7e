// The cursor over a result a remote statement made. The server made the
// cursor while it ran the statement; its execution reply describes it, and
// the client cursor takes it over from there instead of sending the open
// requests:
//
//   handle                 int32, the server's cursor
//   table name             the result table's name
//   Exclusive, InMemory, Temporary, QueryResult, QuerySource   1 byte each
//   the table's open reply (files-read-only, data header and field
//   descriptors, index header, BLOB header)
//   CursorState
//   index number           1 byte
//   live result only: field count (16-bit) and one 768-byte field
//   descriptor per field: the result's columns over the source table
//
// The ordinary cursor requests then work on the handle. The statement owns
// the server's cursor: closing sends REQUEST_CLOSECURSOR once, never
// REQUEST_FREECURSOR (the server frees the cursor with its statement).
#include <algorithm>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/cursor/remote/cursor_remote.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/data_session.h"
#include "engine/core/table/data_table.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/files/path_helpers.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar {

namespace {

[[noreturn]] void BrokenReply() { RaiseEngineError(KELPAR_UNCOMPRESS); }

// A stored column of the result must lie inside the records the server
// sends, or reading a field would leave the record buffer.
bool ColumnFits(const TFieldDesc& d, uint16_t record_size) {
    if (d.Computed != 0) return true;
    const int32_t size = std::max<int32_t>(d.StoredSize, StoredSizeOf(d.FieldType, d.Size));
    return d.Offset + 1 + size <= record_size;
}

}  // namespace

void TDataCursor::OpenRemoteResult(TReplyMessage& reply, bool live) try {
    TSessionCall call(SessionOf(directory_));
    CheckNotOpen();
    TRemoteLink* link = directory_.Session().RemoteLink();
    if (!IsRemote() || link == nullptr) Raise(KELPAR_REMOTEINVREQUEST, "The session has no connection");
    const TRemoteCursorProperties properties = ReadCursorProperties(reply);
    // Handle 0 stands for "no server cursor"; a result always has one.
    if (properties.Handle == 0) BrokenReply();
    const std::string name = TableNameFromPath(properties.TableName, kDataFileExtension);
    if (name.empty()) BrokenReply();
    table_name_ = name;
    exclusive_ = properties.Exclusive;
    clone_of_exclusive_ = false;
    in_memory_ = properties.InMemory;
    temporary_ = properties.Temporary;
    // Whatever the server says, the cursor belongs to its statement: the
    // dataset over it must never free it.
    query_result_ = true;
    query_source_ = properties.QuerySource;
    JoinTable();
    try {
        remote_.reset(new TRemoteCursor(*this, *link));
        remote_->StatementCursor = true;
        TRemoteCursorRequests& requests = remote_->Requests();
        table_->ReadRemoteOpenReply(reply);
        requests.ReadStateFrom(reply);
        const uint8_t index_no = ReadIndexNumber(reply);
        std::vector<TFieldDesc> columns;
        if (live) columns = ReadFieldDefs(reply);
        StartRemoteView(index_no);
        if (live) {
            SetFieldDefs(columns);
            for (const TFieldDesc& d : fields_) {
                if (!ColumnFits(d, record_size_)) BrokenReply();
            }
            requests.SetRecordSize(record_size_);
        }
        // Only a description read whole names a cursor to close later: a
        // handle from a broken reply could name any cursor.
        requests.SetHandle(properties.Handle);
    } catch (...) {
        try {
            CloseCursor(true);
        } catch (...) {
            // The broken reply is the error the caller needs to see.
        }
        throw;
    }
} catch (...) {
    LeaveFailedCall();
}

std::unique_ptr<TDataCursor> TDataCursor::CloneRemoteResult() {
    auto clone = NewCloneShell();
    clone->temporary_ = temporary_;
    // The clone shares the table this cursor's open described.
    clone->JoinTable();
    try {
        clone->remote_.reset(new TRemoteCursor(*clone, *directory_.Session().RemoteLink()));
        const int32_t handle = remote_->Requests().CloneCursor(RemotePosition());
        AdoptRemoteState();
        TRemoteCursorRequests& requests = clone->remote_->Requests();
        requests.SetHandle(handle);
        // The copy stands where this cursor stands; its state comes with the refresh.
        requests.Refresh(RemotePosition());
        clone->StartRemoteView(static_cast<uint8_t>(index_no_));
        if (own_field_list_) {
            clone->SetFieldDefs(fields_, record_size_);
            requests.SetRecordSize(clone->record_size_);
        }
    } catch (...) {
        try {
            clone->CloseCursor(true);
        } catch (...) {
            // The clone's failure is the one the caller needs to see.
        }
        throw;
    }
    return clone;
}

}  // namespace kelpar
