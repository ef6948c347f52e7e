// A remote engine session's side of its link: the link the session owns,
// whose hooks pass the login and trace to the session's handlers, and the
// session's requests (TSessionRequests) sent over it.
//
// TDataSession::Connect makes both the first time (MakeRemoteRequests); the
// session frees the requests, then the link, which closes the connection.
#pragma once

#include <memory>

#include "engine/core/remote/remote_link.h"
#include "engine/core/session/data_session.h"
#include "engine/core/session/session_requests.h"

namespace kelpar {

// The session's login and trace handlers as the link's hooks.
class TSessionLinkHooks : public TRemoteSessionHooks {
public:
    explicit TSessionLinkHooks(TDataSession& session) : session_(session) {}
    // No handler counts as declining.
    bool RemoteLogin(std::string& user, std::string& password) override;
    void RemoteTrace(const std::string& line) override;

private:
    TDataSession& session_;
};

// The link of one session: its settings are the session's own fields. The
// hooks come first among the bases, so they outlive the link's last word.
class TSessionLink : private TSessionLinkHooks, public TRemoteLink {
public:
    // connector: nullptr for TCP.
    explicit TSessionLink(TDataSession& session, std::unique_ptr<TRemoteConnector> connector = nullptr)
        : TSessionLinkHooks(session), TRemoteLink(session, *this, std::move(connector)) {}
};

// The session's requests, each one request over the link.
class TRemoteSessionRequests : public TSessionRequests {
public:
    explicit TRemoteSessionRequests(TRemoteLink& link) : link_(link) {}

    void SendSessionParams(const TDataSession& session) override;
    void AddPassword(const std::string& password) override { link_.AddPassword(password); }
    void RemovePassword(const std::string& password) override { link_.RemovePassword(password); }
    void RemoveAllPasswords() override { link_.RemoveAllPasswords(); }
    int32_t OpenDataDirectory(const std::string& database_name) override { return link_.OpenDataDir(database_name); }
    void CloseDataDirectory(int32_t remote_handle) override { link_.CloseDataDir(remote_handle); }
    bool TableExists(int32_t remote_handle, const std::string& name, bool in_memory) override {
        return link_.TableExists(remote_handle, name, in_memory);
    }
    void StartTransaction(int32_t remote_handle) override { link_.StartTransaction(remote_handle); }
    void Commit(int32_t remote_handle, bool final, bool flush) override {
        link_.CommitTransaction(remote_handle, final, flush);
    }
    void Rollback(int32_t remote_handle) override { link_.RollbackTransaction(remote_handle); }
    void Connect() override { link_.Connect(); }
    void Login() override { link_.Login(); }
    void Logout() override { link_.Logout(); }

private:
    TRemoteLink& link_;
};

// The five settings of REQUEST_SESSIONPARAMS as the session holds them.
TRemoteSessionParams SessionParamsOf(const TDataSession& session);

// Installs a new link (over connector; nullptr for TCP) and its requests in
// the session; what MakeRemoteRequests does with TCP. Tests and tools that
// carry the bytes themselves pass their own connector.
void InstallRemoteLink(TDataSession& session, std::unique_ptr<TRemoteConnector> connector);

}  // namespace kelpar
