// What the remote link takes from its engine session: the connection
// settings (TRemoteSettings, the session's own Remote... fields, used in
// place), the five session settings that travel with REQUEST_SESSIONPARAMS,
// and the session's login and trace handlers behind one small interface.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/session/session_remote_settings.h"

namespace kelpar {

// The engine version the client announces in the handshake.
inline constexpr int64_t kRemoteEngineVersion = 30300;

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
