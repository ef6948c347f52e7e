// The session's own requests: settings, data directories, table passwords,
// transactions and the table-exists test. None of them gets callbacks.
#include "engine/core/remote/remote_link.h"
#include "engine/library/base/errors.h"

namespace kelpar {

// Closes the request buffer and runs it with no callback handling; the reader, when given, copies
// reply fields into the caller's locals.
void TRemoteLink::SessionRequest(const TReplyReader& read) {
    EndRequest();
    Transact(nullptr, read);
}

// Wire order: three single bytes, then the two 16-bit values. LockRetryCount fits a byte because
// the struct holds it as uint8_t.
void TRemoteLink::SendSessionParams(const TRemoteSessionParams& params) {
    EnsureConnected();
    SetRequestCode(REQUEST_SESSIONPARAMS);
    BeginRequest();
    request_.WriteInt8(params.ForceBufferFlush);
    request_.WriteInt8(params.StrictChangeDetection);
    request_.WriteInt8(params.LockRetryCount);
    request_.WriteInt16(params.LockWaitTime);
    request_.WriteInt16(params.ProgressSteps);
    SessionRequest();
}

// Sends only on a change. For example, with LockWaitTime stored at 100 and wanted at 200, stored
// becomes 200 before the send; if the send throws, stored goes back to 100 and the error is
// rethrown.
void TRemoteLink::UpdateSessionParams(TRemoteSessionParams& stored, const TRemoteSessionParams& wanted) {
    if (stored == wanted) return;
    const TRemoteSessionParams old = stored;
    stored = wanted;
    try {
        SendSessionParams(stored);
    } catch (...) {
        // The server kept the old values; so does the session.
        stored = old;
        throw;
    }
}

int32_t TRemoteLink::OpenDataDir(const std::string& database) {
    EnsureConnected();
    SetRequestCode(REQUEST_OPENDATADIR);
    BeginRequest();
    request_.WriteText(database);
    int32_t directory = 0;
    // The handle is the reply's 32-bit integer; the lambda writes directory by reference, so
    // directory is read only after SessionRequest returns.
    SessionRequest([&](TReplyMessage& reply) { directory = reply.ReadInt32(); });
    return directory;
}

// Only EKELPAREngineError is swallowed, including a failed reconnect in EnsureConnected; other
// exception types still propagate.
void TRemoteLink::CloseDataDir(int32_t directory) {
    try {
        EnsureConnected();
        SetRequestCode(REQUEST_CLOSEDATADIR);
        BeginRequest();
        request_.WriteInt32(directory);
        SessionRequest();
    } catch (const EKELPAREngineError&) {
        // The client forgets the directory either way; the server frees it
        // with the session.
    }
}

void TRemoteLink::AddPassword(const std::string& password) {
    EnsureConnected();
    SetRequestCode(REQUEST_ADDPASSWORD);
    BeginRequest();
    request_.WriteText(password);
    SessionRequest();
}

void TRemoteLink::RemovePassword(const std::string& password) {
    EnsureConnected();
    SetRequestCode(REQUEST_DELPASSWORD);
    BeginRequest();
    request_.WriteText(password);
    SessionRequest();
}

void TRemoteLink::RemoveAllPasswords() {
    EnsureConnected();
    SetRequestCode(REQUEST_DELALLPASSWORDS);
    BeginRequest();
    SessionRequest();
}

void TRemoteLink::StartTransaction(int32_t directory) {
    EnsureConnected();
    SetRequestCode(REQUEST_STARTTXN);
    BeginRequest();
    request_.WriteInt32(directory);
    SessionRequest();
}

void TRemoteLink::CommitTransaction(int32_t directory, bool final, bool flush) {
    EnsureConnected();
    SetRequestCode(REQUEST_COMMITTXN);
    BeginRequest();
    request_.WriteInt32(directory);
    // After the handle, final and flush travel as one 0/1 byte each.
    request_.WriteInt8(final ? 1 : 0);
    request_.WriteInt8(flush ? 1 : 0);
    SessionRequest();
}

void TRemoteLink::RollbackTransaction(int32_t directory) {
    EnsureConnected();
    SetRequestCode(REQUEST_ROLLBACKTXN);
    BeginRequest();
    request_.WriteInt32(directory);
    SessionRequest();
}

bool TRemoteLink::TableExists(int32_t directory, const std::string& table, bool in_memory) {
    EnsureConnected();
    SetRequestCode(REQUEST_TABLEEXISTS);
    BeginRequest();
    request_.WriteInt32(directory);
    request_.WriteText(table);
    request_.WriteInt8(in_memory ? 1 : 0);
    bool exists = false;
    // Any non-zero reply byte means the table exists.
    SessionRequest([&](TReplyMessage& reply) { exists = reply.ReadInt8() != 0; });
    return exists;
}

}  // namespace kelpar
