// A remote cursor as the handle of a table's life cycle: creating, deleting
// and renaming a table, reading a closed table's header and restructuring.
// The cursor is closed for all of them, so it has no server cursor of its
// own: each request goes through a server cursor made for it and freed
// after it, whatever the request's outcome. The local step (checks,
// validation, the directory's list) has run before; it touches no files in
// a remote session.
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/cursor/remote/cursor_remote.h"
#include "engine/core/definitions/definition_requests.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/remote/request_codes.h"
#include "engine/core/session/data_session.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"

namespace kelpar {

namespace {

// A server cursor for one request. The server's callbacks during the
// request (a password, restructure progress, data lost) reach the cursor's
// hooks through it.
class TServerCursorForRequest {
public:
    // counts_as_open: the server holds a table under it after the request
    // (a creation), so it is closed before it is freed.
    TServerCursorForRequest(TDataCursor& cursor, TRemoteLink& link, int32_t directory_handle, bool counts_as_open)
        : remote_(cursor, link), counts_as_open_(counts_as_open) {
        remote_.Requests().CreateCursor(directory_handle);
    }
    ~TServerCursorForRequest() {
        // Neither can fail: a server cursor the server no longer knows is
        // gone either way.
        if (counts_as_open_) remote_.Requests().CloseCursor();
        remote_.Requests().FreeCursor();
    }
    TServerCursorForRequest(const TServerCursorForRequest&) = delete;
    TServerCursorForRequest& operator=(const TServerCursorForRequest&) = delete;

    TRemoteCursorRequests& Requests() { return remote_.Requests(); }

private:
    TRemoteCursor remote_;
    bool counts_as_open_;
};

TRemoteLink& LinkOf(TDataDirectory& directory) {
    TRemoteLink* link = directory.Session().RemoteLink();
    if (link == nullptr) RaiseEngineError(KELPAR_REMOTEINVREQUEST, {}, {}, directory.DatabaseName());
    return *link;
}

}  // namespace

void TDataCursor::RemoteCreateTable(const TTableDefinition& definition) {
    TServerCursorForRequest server(*this, LinkOf(directory_), directory_.RemoteHandle, true);
    TRemoteCursorRequests& requests = server.Requests();
    const std::string name = Definitions().TableName();
    requests.TableRequest(REQUEST_CREATETABLE, [&](TRequestMessage& request) {
        WriteCreateTableRequest(request, requests.Handle(), name, in_memory_, temporary_, definition);
    });
}

void TDataCursor::RemoteDeleteTable() {
    TServerCursorForRequest server(*this, LinkOf(directory_), directory_.RemoteHandle, false);
    TRemoteCursorRequests& requests = server.Requests();
    const std::string name = Definitions().TableName();
    requests.TableRequest(REQUEST_DELETETABLE, [&](TRequestMessage& request) {
        WriteDeleteTableRequest(request, requests.Handle(), name, in_memory_);
    });
}

void TDataCursor::RemoteRenameTable(const std::string& new_name) {
    TServerCursorForRequest server(*this, LinkOf(directory_), directory_.RemoteHandle, false);
    TRemoteCursorRequests& requests = server.Requests();
    const std::string name = Definitions().TableName();
    requests.TableRequest(REQUEST_RENAMETABLE, [&](TRequestMessage& request) {
        WriteRenameTableRequest(request, requests.Handle(), name, in_memory_, new_name);
    });
}

void TDataCursor::RemoteGetDataHeader(uint8_t* header) {
    TServerCursorForRequest server(*this, LinkOf(directory_), directory_.RemoteHandle, false);
    TRemoteCursorRequests& requests = server.Requests();
    const std::string name = Definitions().TableName();
    requests.TableRequest(
        REQUEST_GETDATAHEADER,
        [&](TRequestMessage& request) { WriteGetDataHeaderRequest(request, requests.Handle(), name, in_memory_); },
        [&](TReplyMessage& reply) { ReadDataHeaderReply(reply, header); });
}

void TDataCursor::RemoteRestructureTable(TTableDefinition& definition, int32_t last_auto_inc, bool no_backup,
                                         uint8_t option1, uint8_t option2) {
    // As the local restructure reads it: no index descriptors, no primary index.
    if (definition.Indexes.empty()) {
        definition.Indexes.push_back(TIndexDesc{});
        definition.AllowNoPrimaryIndex = true;
    }
    // A definition the client refuses never reaches the server. The field
    // numbers stay the caller's: they tell the server which old field each
    // new one continues.
    ValidateTableDef(definition, last_auto_inc);
    TServerCursorForRequest server(*this, LinkOf(directory_), directory_.RemoteHandle, false);
    TRemoteCursorRequests& requests = server.Requests();
    const std::string name = Definitions().TableName();
    requests.TableRequest(REQUEST_RESTRUCTURETABLE, [&](TRequestMessage& request) {
        WriteRestructureTableRequest(request, requests.Handle(), name, in_memory_, definition, last_auto_inc,
                                     no_backup, option1, option2);
    });
}

}  // namespace kelpar
