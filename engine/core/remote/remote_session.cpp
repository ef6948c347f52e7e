/*
 * Forwards the link's login and trace hooks to the handlers and user data stored on the
 * TDataSession, and copies the session's five settings into the wire struct. Both installers
 * replace the session's link, then build TRemoteSessionRequests bound to it. They clear the old
 * requests before replacing the link, because requests hold a reference to the link the session
 * owns.
 */
#include "engine/core/remote/remote_session.h"

namespace kelpar {

bool TSessionLinkHooks::RemoteLogin(std::string& user, std::string& password) {
    // Without a handler the login counts as declined, and user and password are left as they came.
    if (session_.LoginHandler == nullptr) return false;
    return session_.LoginHandler(session_.LoginData, user, password);
}

void TSessionLinkHooks::RemoteTrace(const std::string& line) {
    if (session_.TraceHandler != nullptr) session_.TraceHandler(session_.TraceData, line);
}

TRemoteSessionParams SessionParamsOf(const TDataSession& session) {
    TRemoteSessionParams params;
    // Each flag becomes a 0/1 byte, the form SendSessionParams writes with WriteInt8.
    params.ForceBufferFlush = session.ForceBufferFlush() ? 1 : 0;
    params.StrictChangeDetection = session.StrictChangeDetection() ? 1 : 0;
    params.LockRetryCount = session.LockRetryCount();
    params.LockWaitTime = session.LockWaitTime();
    params.ProgressSteps = session.ProgressSteps();
    return params;
}

void TRemoteSessionRequests::SendSessionParams(const TDataSession& session) {
    link_.SendSessionParams(SessionParamsOf(session));
}

void InstallRemoteLink(TDataSession& session, std::unique_ptr<TRemoteConnector> connector) {
    // The old requests refer to the old link: they go first.
    session.SetRequests(nullptr);
    session.SetRemoteLink(std::make_unique<TSessionLink>(session, std::move(connector)));
    session.SetRequests(std::make_unique<TRemoteSessionRequests>(*session.RemoteLink()));
}

std::unique_ptr<TSessionRequests> MakeRemoteRequests(TDataSession& session) {
    // Same order as InstallRemoteLink, with no connector (TCP); the requests go to the caller
    // instead of into the session.
    session.SetRequests(nullptr);
    session.SetRemoteLink(std::make_unique<TSessionLink>(session));
    return std::make_unique<TRemoteSessionRequests>(*session.RemoteLink());
}

}  // namespace kelpar
