// A session component aimed at a scripted server on the loopback address,
// with the user and password the scripted servers take. It is left
// inactive: a test activates it, or lets its first dataset do so.
#pragma once

#include <memory>
#include <string>

#include "components/session/kelpar_session.h"

namespace kelpar::testing {

inline std::unique_ptr<TKELPARSession> RemoteSession(const std::string& name, int32_t port) {
    auto session = std::unique_ptr<TKELPARSession>(TComponent::Create<TKELPARSession>(nullptr));
    session->SetSessionName(name);
    session->SetSessionType(stRemote);
    session->SetRemoteType(rtLAN);
    session->SetRemoteAddress("127.0.0.1");
    session->SetRemotePort(port);
    session->SetRemoteUser("reader");
    session->SetRemotePassword("secret");
    return session;
}

}  // namespace kelpar::testing
