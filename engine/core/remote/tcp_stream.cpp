/*
 * Implements the remote stream over a non-blocking POSIX TCP socket. TTcpConnector::Open resolves
 * host and service and tries each resolved address with ConnectOne, all under one deadline
 * measured with os::TickCount. The first connected socket is wrapped in a TTcpStream, which owns
 * it and closes it on destruction. Every wait goes through PollFor, which retries on EINTR and
 * reports both a time-out and a poll failure as no events.
 */
#include "engine/core/remote/tcp_stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system.h"

namespace kelpar {
namespace {

// Keep-alive: first probe after a minute of silence, then every 10 seconds,
// five unanswered probes end the connection.
constexpr int kKeepAliveIdle = 60;
constexpr int kKeepAliveInterval = 10;
constexpr int kKeepAliveCount = 5;

int PollFor(int socket, short events, int32_t timeout_ms) {
    pollfd p{socket, events, 0};
    for (;;) {
        // A negative time-out becomes an immediate check rather than poll's endless wait.
        const int rc = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return 0;
        return p.revents;
    }
}

void SetOption(int socket, int level, int name, int value) {
    // A refused option costs only its benefit; the connection still works.
    (void)::setsockopt(socket, level, name, &value, sizeof value);
}

// Connects one address within timeout_ms; the socket or -1.
int ConnectOne(const addrinfo& a, int32_t timeout_ms) {
    // Non-blocking from creation, so connect returns EINPROGRESS instead of blocking past the
    // deadline.
    const int s = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
    if (s < 0) return -1;
    int rc = ::connect(s, a.ai_addr, a.ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
        const int revents = PollFor(s, POLLOUT, timeout_ms);
        int error = 0;
        socklen_t length = sizeof error;
        // Succeeds only when the socket became writable and SO_ERROR reads 0; a time-out leaves
        // revents at 0 and fails.
        rc = (revents & POLLOUT) && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0
                 ? 0
                 : -1;
    }
    if (rc != 0) {
        ::close(s);
        return -1;
    }
    // Options are set only on a connected socket; a refused one is ignored.
    SetOption(s, IPPROTO_TCP, TCP_NODELAY, 1);
    SetOption(s, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetOption(s, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdle);
    SetOption(s, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveInterval);
    SetOption(s, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveCount);
    return s;
}

}  // namespace

TTcpStream::~TTcpStream() {
    if (socket_ >= 0) ::close(socket_);
}

bool TTcpStream::WaitForData(int32_t timeout_ms) {
    // Hang-up and error count as ready, so the caller's Read reports the end or failure at once
    // instead of waiting out the time-out.
    return (PollFor(socket_, POLLIN, timeout_ms) & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool TTcpStream::BytesWaiting() {
    uint8_t byte = 0;
    for (;;) {
        // MSG_PEEK leaves the byte for Read; a return of 0 (the peer closed) gives false, as the
        // interface asks.
        const ssize_t got = ::recv(socket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        return got > 0;
    }
}

int32_t TTcpStream::Read(uint8_t* buffer, int32_t n) {
    if (n <= 0) return -1;
    for (;;) {
        const ssize_t got = ::recv(socket_, buffer, static_cast<size_t>(n), 0);
        if (got < 0 && errno == EINTR) continue;
        // Nothing there after all: the caller waits again within its deadline.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
        return static_cast<int32_t>(got);
    }
}

int32_t TTcpStream::Write(const uint8_t* buffer, int32_t n, int32_t timeout_ms) {
    if (n <= 0) return -1;
    // Waits only for room, then makes a single send; a partial count goes back to the caller to
    // continue.
    if ((PollFor(socket_, POLLOUT, timeout_ms) & POLLOUT) == 0) return -1;
    for (;;) {
        const ssize_t sent = ::send(socket_, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        return sent < 0 ? -1 : static_cast<int32_t>(sent);
    }
}

std::unique_ptr<TRemoteStream> TTcpConnector::Open(const TRemoteSettings& settings, int32_t timeout_ms) {
    // Host is preferred over address, and the service name over the port number.
    const std::string& node = !settings.RemoteHost.empty() ? settings.RemoteHost : settings.RemoteAddress;
    const std::string service =
        !settings.RemoteService.empty() ? settings.RemoteService : std::to_string(settings.RemotePort);
    if (node.empty()) return nullptr;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    if (::getaddrinfo(node.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) return nullptr;

    const uint32_t start = os::TickCount();
    int s = -1;
    for (const addrinfo* a = list; a != nullptr && s < 0; a = a->ai_next) {
        // Unsigned subtraction of the 32-bit tick counts stays right across a counter wrap. For
        // example, with a 5000 ms time-out and 1200 ms spent on the first address, the next one
        // gets 3800.
        const int64_t left = int64_t{timeout_ms} - static_cast<int64_t>(os::TickCount() - start);
        // Once the time is used up, no further address is tried.
        if (left <= 0) break;
        s = ConnectOne(*a, static_cast<int32_t>(left));
    }
    ::freeaddrinfo(list);
    // Every address failed or the time ran out: the caller sees no connection.
    if (s < 0) return nullptr;
    return std::make_unique<TTcpStream>(s);
}

}  // namespace kelpar
