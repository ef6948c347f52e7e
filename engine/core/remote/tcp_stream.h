// The remote link's transport over a POSIX TCP client socket.
#pragma once

#include <memory>
#include <string>

#include "engine/core/remote/remote_stream.h"

namespace kelpar {

// One connected socket, non-blocking underneath so that every wait has a
// deadline: reads wait with poll, writes wait for room with poll and send
// with MSG_NOSIGNAL (a closed peer is a failed write, not a signal).
class TTcpStream : public TRemoteStream {
public:
    explicit TTcpStream(int socket) : socket_(socket) {}
    ~TTcpStream() override;
    TTcpStream(const TTcpStream&) = delete;
    TTcpStream& operator=(const TTcpStream&) = delete;

    bool WaitForData(int32_t timeout_ms) override;
    bool BytesWaiting() override;
    int32_t Read(uint8_t* buffer, int32_t n) override;
    int32_t Write(const uint8_t* buffer, int32_t n, int32_t timeout_ms) override;

private:
    int socket_;
};

// Resolves the server and connects: RemoteHost when set, else RemoteAddress;
// RemoteService when set, else RemotePort. Each address the name resolves to
// is tried within what is left of the time-out. The socket gets TCP_NODELAY
// (requests are small and answered one by one) and keep-alive probes, so a
// server that vanished without a word is noticed.
class TTcpConnector : public TRemoteConnector {
public:
    std::unique_ptr<TRemoteStream> Open(const TRemoteSettings& settings, int32_t timeout_ms) override;
};

}  // namespace kelpar
