// A scripted database server on 127.0.0.1, run on a thread of the test. It
// accepts one connection at a time, reads requests in the remote framing
// (inflating them on an Internet connection, except the handshake), records
// each, and hands it to the test's handler, which replies, stays silent,
// drops the connection, delays, sends a reply in pieces or sends garbage.
// Every wait of the peer is bounded, so a test cannot hang on it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/remote/request_codes.h"
#include "wire.h"

namespace kelpar::testing {

// One request as the peer recorded it: Wire holds the raw frame, and Blocks holds the decoded
// payload blocks. Blocks is left empty when inflating or splitting fails, so TextAt and IntAt then
// throw std::out_of_range through at().
struct PeerRequest {
    int Connection = 0;  // 1 for the first accepted connection
    uint16_t Code = 0;
    Bytes Wire;          // exactly as it arrived
    std::vector<Bytes> Blocks;

    std::string TextAt(size_t i) const { return std::string(Blocks.at(i).begin(), Blocks.at(i).end()); }
    int64_t IntAt(size_t i) const {
        const Bytes& b = Blocks.at(i);
        // Reads the whole block as a little-endian integer whose width is the block's own length,
        // so a four-byte Le32(4242) block gives 4242.
        return static_cast<int64_t>(GetLe(b.data(), static_cast<int>(b.size())));
    }
};

// Wraps one accepted socket. After Drop the descriptor is -1, so later Send calls do nothing and
// Serve's loop stops at its next check.
class PeerConnection {
public:
    PeerConnection(int fd, bool lan) : fd_(fd), lan_(lan) {}

    // Sends raw bytes, in pieces of `piece` bytes (0: all at once).
    void Send(const Bytes& bytes, size_t piece = 0) {
        if (fd_ < 0) return;
        size_t at = 0;
        while (at < bytes.size()) {
            // With piece 3 a 10-byte reply goes out as 3, 3, 3 and 1 bytes, which lets a test
            // check that the client reassembles a split reply.
            const size_t n = piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
            // MSG_NOSIGNAL turns a write to a socket the client has closed into an error return
            // instead of a SIGPIPE that would end the test process. A failed send leaves the reply
            // cut short.
            const ssize_t sent = ::send(fd_, bytes.data() + at, n, MSG_NOSIGNAL);
            if (sent <= 0) return;
            at += static_cast<size_t>(sent);
        }
    }
    // A reply framed for this connection's kind.
    void Reply(uint16_t status, const std::vector<Bytes>& blocks = {}, bool handshake = false,
               size_t piece = 0) {
        // The Frame flag is false on a LAN connection and for handshake replies, matching
        // ReadRequest, which never inflates handshake requests.
        Send(Frame(status, blocks, !lan_ && !handshake), piece);
    }
    void Drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool Dropped() const { return fd_ < 0; }
    bool Lan() const { return lan_; }
    int Fd() const { return fd_; }

private:
    int fd_;
    bool lan_;
};

class ScriptedPeer {
public:
    using Handler = std::function<void(PeerConnection&, const PeerRequest&)>;

    // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads it back.
    // The serving thread starts only after Port() is valid.
    explicit ScriptedPeer(bool lan) : lan_(lan) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t length = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 4) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            throw std::runtime_error("peer socket");
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }

    ~ScriptedPeer() {
        // stop_ is checked on every poll round of Run and ReadFully, so join returns within about
        // kPollMs unless a handler itself blocks.
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }

    int Port() const { return port_; }
    bool Lan() const { return lan_; }

    // The handler in use; nullptr: Answer, the well-behaved server.
    void SetHandler(Handler handler) {
        std::lock_guard g(mutex_);
        handler_ = std::move(handler);
    }

    // What a well-behaved server answers.
    void Answer(PeerConnection& c, const PeerRequest& r) {
        using namespace kelpar;
        switch (r.Code) {
            case REQUEST_CONNECTPARAMS:
                c.Reply(0, {Le32(SessionId)}, true);
                break;
            case REQUEST_RECONNECT:
                // A reconnect is accepted only with exactly three blocks whose second equals
                // SessionId. Anything else gets an error reply framed as a handshake.
                if (r.Blocks.size() == 3 && r.IntAt(1) == SessionId) {
                    c.Reply(0, {}, true);
                } else {
                    c.Reply(11280, SixTexts("", "", "", "", "", "unknown session"), true);
                }
                break;
            case REQUEST_LOGIN:
                if (r.Blocks.size() == 2 && r.TextAt(0) == User && r.TextAt(1) == Password) {
                    c.Reply(0);
                } else {
                    // A refused login echoes the first block, if any, as the first of the six
                    // texts.
                    c.Reply(11287, SixTexts(r.Blocks.empty() ? "" : r.TextAt(0), "", "", "", "", ""));
                }
                break;
            case REQUEST_LOGOUT:
            // The client reads no reply to these requests, so any reply would sit unread ahead of
            // the next answer.
            case REQUEST_CALLBACKRESPONSE:
                break;  // no reply is read
            case REQUEST_OPENDATADIR:
                c.Reply(0, {Le32(DirectoryHandle)});
                break;
            case REQUEST_TABLEEXISTS:
                c.Reply(0, {Le8(1)});
                break;
            default:
                c.Reply(0);
        }
    }

    std::vector<PeerRequest> Requests() const {
        // Returns a copy taken under the lock, so the test thread can inspect it while the serving
        // thread keeps appending.
        std::lock_guard g(mutex_);
        return requests_;
    }
    std::vector<uint16_t> Codes() const {
        std::vector<uint16_t> codes;
        for (const PeerRequest& r : Requests()) codes.push_back(r.Code);
        return codes;
    }
    int CountOf(uint16_t code) const {
        int n = 0;
        for (const PeerRequest& r : Requests()) n += r.Code == code;
        return n;
    }
    // connections_ is atomic and read without the mutex. It counts accepted connections, and the
    // first one is numbered 1.
    int Connections() const { return connections_; }
    // Waits (at most 5 s) until `closed` connections have ended on the peer's side.
    bool WaitClosed(int closed) {
        // closed_ only grows, so WaitClosed(2) waits for the second connection ever ended, not for
        // two open ones to close now.
        std::unique_lock g(mutex_);
        return changed_.wait_for(g, std::chrono::seconds(5), [&] { return closed_ >= closed; });
    }

    std::string User = "reader";
    std::string Password = "secret";
    int32_t SessionId = 4242;
    int32_t DirectoryHandle = 7;

private:
    static constexpr int kPollMs = 20;

    // Reads n bytes; false at the end of the stream or when stopping.
    bool ReadFully(int fd, uint8_t* out, size_t n) {
        // recv may return fewer bytes than asked, so the loop keeps going until n reaches zero.
        // Each poll is bounded so that stop_ is seen.
        while (n > 0) {
            if (stop_) return false;
            pollfd p{fd, POLLIN, 0};
            const int rc = ::poll(&p, 1, kPollMs);
            if (rc == 0) continue;
            if (rc < 0) return false;
            const ssize_t got = ::recv(fd, out, n, 0);
            if (got <= 0) return false;
            out += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }

    bool ReadRequest(int fd, PeerRequest& r) {
        uint8_t head[10];
        if (!ReadFully(fd, head, 10)) return false;
        // The 10-byte header starts with the little-endian total length including itself, so an
        // empty payload gives 10. The code is at offset 4, and a length outside 10 bytes to 64 MiB
        // ends the connection.
        const auto total = static_cast<int32_t>(GetLe(head, 4));
        if (total < 10 || total > (64 << 20)) return false;
        r.Wire.assign(head, head + 10);
        r.Wire.resize(static_cast<size_t>(total));
        if (!ReadFully(fd, r.Wire.data() + 10, static_cast<size_t>(total - 10))) return false;
        r.Code = static_cast<uint16_t>(GetLe(head + 4, 2));
        Bytes payload(r.Wire.begin() + 10, r.Wire.end());
        try {
            // A payload that fails to inflate or split is still recorded, with its Wire intact and
            // empty Blocks.
            if (!lan_ && !IsHandshakeRequest(r.Code)) payload = Inflate(payload);
            r.Blocks = SplitBlocks(payload);
        } catch (const std::exception&) {
            r.Blocks.clear();
        }
        return true;
    }

    void Serve(int fd) {
        PeerConnection c(fd, lan_);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Serve runs on the Run thread, so the next connection is accepted only after this one
        // ends.
        const int number = ++connections_;
        while (!c.Dropped()) {
            PeerRequest r;
            r.Connection = number;
            if (!ReadRequest(fd, r)) break;
            Handler h;
            {
                std::lock_guard g(mutex_);
                requests_.push_back(r);
                h = handler_;
            }
            if (h) {
                h(c, r);
            } else {
                Answer(c, r);
            }
        }
        // This second Drop is harmless if the handler already dropped the connection. closed_ is
        // raised under the mutex before the notify, so WaitClosed's predicate sees the new count.
        c.Drop();
        {
            std::lock_guard g(mutex_);
            ++closed_;
        }
        changed_.notify_all();
    }

    void Run() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, kPollMs) <= 0) continue;
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) Serve(fd);
        }
    }

    bool lan_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    int closed_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Handler handler_;
    std::vector<PeerRequest> requests_;
    std::thread thread_;
};

}  // namespace kelpar::testing
