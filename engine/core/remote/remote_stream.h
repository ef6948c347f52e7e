// The byte stream under the remote link, and what opens one. The link needs
// no more of a transport than this, so tests and fuzzers put scripted
// streams in place of a TCP connection.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/core/remote/remote_settings.h"

namespace kelpar {

class TRemoteStream {
public:
    virtual ~TRemoteStream() = default;
    // True when bytes (or the peer's end of the stream) can be read before
    // timeout_ms milliseconds pass; false on the time-out or a failure.
    virtual bool WaitForData(int32_t timeout_ms) = 0;
    // True when bytes have arrived and not been read yet (the peer's end of
    // the stream alone does not count). Never waits.
    virtual bool BytesWaiting() { return false; }
    // Reads up to n bytes of what has arrived: the count, 0 at the peer's
    // end of the stream, below 0 on a failure.
    virtual int32_t Read(uint8_t* buffer, int32_t n) = 0;
    // Writes up to n bytes, waiting at most timeout_ms for room: the count
    // written (possibly fewer than n), below 1 on a failure or time-out.
    virtual int32_t Write(const uint8_t* buffer, int32_t n, int32_t timeout_ms) = 0;
};

class TRemoteConnector {
public:
    virtual ~TRemoteConnector() = default;
    // A stream connected to the server the settings name, or nullptr when
    // no connection came about within timeout_ms.
    virtual std::unique_ptr<TRemoteStream> Open(const TRemoteSettings& settings, int32_t timeout_ms) = 0;
};

}  // namespace kelpar
