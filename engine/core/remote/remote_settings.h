// What the remote link takes from its engine session: the connection
// settings (which the session owns and shows as its Remote... properties),
// the five session settings that travel with REQUEST_SESSIONPARAMS, and the
// session's login and trace handlers behind one small interface.
//
// The link keeps a reference to the session's TRemoteSettings: the login
// writes the credentials back into it (a refused password is cleared there)
// and the handshake stores the SessionId there.
#pragma once

#include <cstdint>
#include <string>

namespace kelpar {

// The engine version the client announces in the handshake.
inline constexpr int64_t kRemoteEngineVersion = 30300;
inline constexpr int32_t kDefaultRemotePort = 12001;
inline constexpr int32_t kDefaultRemoteTimeout = 300;  // seconds

struct TRemoteSettings {
    std::string RemoteHost;                  // wins over RemoteAddress when set
    std::string RemoteAddress = "127.0.0.1";
    int32_t RemotePort = kDefaultRemotePort;
    std::string RemoteService;               // replaces RemotePort when set
    bool LANConnection = true;               // false: payloads travel compressed
    std::string RemoteUser;
    std::string RemotePassword;              // never traced, logged or shown
    bool RemoteTrace = false;
    // Longest wait for the connection and for each piece of a reply; also
    // how long the server may stay silent before the link gives up.
    int32_t Timeout = kDefaultRemoteTimeout;
    // Given by the server in the handshake; kept for a reconnection.
    int32_t SessionId = 0;
};

// The session's settings that the server applies on its side.
struct TRemoteSessionParams {
    uint8_t ForceBufferFlush = 0;
    uint8_t StrictChangeDetection = 0;
    uint8_t LockRetryCount = 15;
    uint16_t LockWaitTime = 100;
    uint16_t ProgressSteps = 20;

    friend bool operator==(const TRemoteSessionParams&, const TRemoteSessionParams&) = default;
};

// Implemented by the session: its login handler and trace handler (each a
// callback with user data that the session stores).
class TRemoteSessionHooks {
public:
    virtual ~TRemoteSessionHooks() = default;
    // The login handler, given the session's user and password texts to
    // fill in; false when the user declines or no handler is installed.
    virtual bool RemoteLogin(std::string& user, std::string& password) = 0;
    // The trace handler; nothing when none is installed. Whatever it raises
    // is swallowed by the link.
    virtual void RemoteTrace(const std::string& line) = 0;
};

}  // namespace kelpar
