// The requests that a remote session, its directories and its tables send to
// a database server. The remote unit implements them over its link (framing,
// connection, reconnection and reply checks are its business) and installs
// them with TDataSession::SetRequests; a failure raises the server's error
// or KELPAR_REMOTECOMMLOST. A local session never uses them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kelpar {

class TDataSession;

class TSessionRequests {
public:
    virtual ~TSessionRequests() = default;

    // REQUEST_SESSIONPARAMS: the five settings (progress steps, buffer
    // flushing, strict change detection, lock retry count, lock wait time).
    virtual void SendSessionParams(const TDataSession& session) = 0;
    // REQUEST_ADDPASSWORD, REQUEST_DELPASSWORD, REQUEST_DELALLPASSWORDS.
    virtual void AddPassword(const std::string& password) = 0;
    virtual void RemovePassword(const std::string& password) = 0;
    virtual void RemoveAllPasswords() = 0;
    // REQUEST_OPENDATADIR: the server's handle of the database.
    virtual int32_t OpenDataDirectory(const std::string& database_name) = 0;
    // REQUEST_CLOSEDATADIR (its failures are ignored by the caller).
    virtual void CloseDataDirectory(int32_t remote_handle) = 0;
    // REQUEST_TABLEEXISTS.
    virtual bool TableExists(int32_t remote_handle, const std::string& name, bool in_memory) = 0;
    // REQUEST_STARTTXN, REQUEST_COMMITTXN, REQUEST_ROLLBACKTXN.
    virtual void StartTransaction(int32_t remote_handle) = 0;
    virtual void Commit(int32_t remote_handle, bool final, bool flush) = 0;
    virtual void Rollback(int32_t remote_handle) = 0;

    // The connection (Connect, REQUEST_LOGIN, REQUEST_LOGOUT). Requests
    // without a connection of their own (a recording fake) need none.
    virtual void Connect() {}
    virtual void Login() {}
    virtual void Logout() {}
};

// Made by the remote unit: the requests of a remote session over a link of
// its own, which it installs in the session (TDataSession::SetRemoteLink).
std::unique_ptr<TSessionRequests> MakeRemoteRequests(TDataSession& session);

}  // namespace kelpar
