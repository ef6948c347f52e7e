// The connection settings of a remote engine session: where its server is,
// how it logs in, and the state of its one connection. The session holds
// them as its own Remote... fields, and the remote link reads and writes
// them in place (the login clears a refused password here, the handshake
// stores the SessionId, the link keeps Connected), so there is one copy.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/session/secret_text.h"

namespace kelpar {

inline constexpr int32_t kDefaultRemotePort = 12001;
inline constexpr const char* kDefaultRemoteAddress = "127.0.0.1";
inline constexpr uint32_t kDefaultRemoteTimeout = 300;  // seconds

struct TRemoteSettings {
    int32_t SessionId = 0;       // given by the server in the handshake; kept for a reconnection
    bool LANConnection = true;   // false (Internet): payloads travel compressed
    bool Connected = false;      // written by the link only
    std::string RemoteHost;      // wins over RemoteAddress when set
    std::string RemoteAddress = kDefaultRemoteAddress;
    int32_t RemotePort = kDefaultRemotePort;
    std::string RemoteService;   // replaces RemotePort when set
    std::string RemoteUser;
    TSecretText RemotePassword;  // never traced, logged or shown
    bool RemoteTrace = false;
    // Longest wait for the connection and for each piece of a reply; also
    // how long the server may stay silent before the link gives up.
    uint32_t RemoteTimeout = kDefaultRemoteTimeout;
};

}  // namespace kelpar
