// The link over scripted streams (chunk sizes, a write that fails part way)
// and the TCP transport's name resolution.
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/core/remote/remote_link.h"
#include "engine/library/files/os_wrappers.h"
#include "link_fixture.h"
#include "scripted_peer.h"

namespace kelpar {
namespace {

using namespace kelpar::testing;

// The link takes the 32-bit value in the connect reply as its session id (SessionId is checked
// against 4242 in ShortReadsAreReadOn), and the reconnect tests expect it back in the reconnection
// request.
Bytes ConnectReply() { return Frame(0, {Le32(4242)}, false); }
Bytes ReconnectReply() { return Frame(0, {}, false); }

// The handshake the link writes first on each new connection; tests use its size to find where the
// first request begins in a stream's Written bytes.
Bytes ConnectRequestWire() {
    return Frame(REQUEST_CONNECTPARAMS, {Le64(30300), Le8(1), Text(GetComputerNameStr() + std::to_string(::getpid()))},
                 false);
}

// A request of 20,000 bytes in all.
void BuildLongRequest(TRemoteLink& link, Bytes& expected) {
    // 19,986 bytes in one block; with the 14 bytes the frame and block add, the request is exactly
    // 20,000 bytes, which the chunk sizes below sum to.
    const Bytes value(20000 - 10 - 4, 0x42);
    link.SetRequestCode(REQUEST_PUTBLOB);
    link.BeginRequest();
    link.WriteRequestBlock(value.data(), static_cast<int32_t>(value.size()));
    link.EndRequest();
    // The expected wire bytes are built apart from the link so the tests can compare what each
    // stream received.
    expected = Frame(REQUEST_PUTBLOB, {value}, false);
}

// Fields are declared before link, so settings and hooks are built before the link that refers to
// them.
struct FakeLink {
    explicit FakeLink(std::vector<std::shared_ptr<FakeScript>> scripts)
        : link(settings, hooks, std::make_unique<FakeConnector>(std::move(scripts))) {}
    TRemoteSettings settings;
    TestHooks hooks;
    TRemoteLink link;
};

TEST(LinkTransport, MessagesMoveInChunksOf8192) {
    auto s = std::make_shared<FakeScript>();
    s->Incoming = ConnectReply();
    const Bytes value(20000 - 10 - 4, 0x33);
    Append(s->Incoming, Frame(0, {value}, false));
    FakeLink f({s});
    f.link.Connect();
    Bytes expected;
    BuildLongRequest(f.link, expected);
    // Cleared so that only the request and its reply are counted, not the connect handshake.
    s->ReadSizes.clear();
    s->WriteSizes.clear();
    f.link.SendAndReceive();
    // 20,000 bytes go out as two full 8,192-byte chunks and 20,000 - 16,384 = 3,616.
    EXPECT_EQ(s->WriteSizes, (std::vector<int32_t>{8192, 8192, 3616}));
    // The reply's first 4 bytes are read alone; the remaining 19,996 then come in chunks capped at
    // 8,192 (8,192 + 8,192 + 3,612).
    EXPECT_EQ(s->ReadSizes, (std::vector<int32_t>{4, 8192, 8192, 3612}));
    EXPECT_EQ(f.link.Reply().ReadBytes(20000), value);
}

TEST(LinkTransport, ShortReadsAreReadOn) {
    // A stream that hands out at most three bytes per read.
    class Trickle : public FakeStream {
    public:
        using FakeStream::FakeStream;
        // Each read gives at most 3 bytes, so the 4-byte first read and every block need several
        // reads; the reply is whole only if the link keeps reading until it has what it asked for.
        int32_t Read(uint8_t* buffer, int32_t n) override { return FakeStream::Read(buffer, std::min(n, 3)); }
    };
    class TrickleConnector : public TRemoteConnector {
    public:
        explicit TrickleConnector(std::shared_ptr<FakeScript> s) : s_(std::move(s)) {}
        std::unique_ptr<TRemoteStream> Open(const TRemoteSettings&, int32_t) override {
            // A new stream on each Open, unlike FakeConnector, which refuses once its scripts are
            // used.
            return std::make_unique<Trickle>(s_);
        }
        std::shared_ptr<FakeScript> s_;
    };
    auto s = std::make_shared<FakeScript>();
    s->Incoming = ConnectReply();
    Append(s->Incoming, Frame(0, {Text("a value of some length")}, false));
    TRemoteSettings settings;
    TestHooks hooks;
    TRemoteLink link(settings, hooks, std::make_unique<TrickleConnector>(s));
    link.Connect();
    EXPECT_EQ(settings.SessionId, 4242);
    link.SetRequestCode(REQUEST_GETBLOB);
    link.BeginRequest();
    link.EndRequest();
    link.SendAndReceive();
    EXPECT_EQ(link.Reply().ReadText(100), "a value of some length");
}

TEST(LinkTransport, RequestCutOffWhileWritingIsSentAgainWhole) {
    auto first = std::make_shared<FakeScript>();
    first->Incoming = ConnectReply();
    // The first stream takes the handshake and then only 5,000 bytes of the request: the first
    // 8,192-byte chunk gets a short write of 5,000, and the next write fails.
    first->WriteLimit = static_cast<int64_t>(ConnectRequestWire().size()) + 5000;
    auto second = std::make_shared<FakeScript>();
    second->Incoming = ReconnectReply();
    Append(second->Incoming, Frame(0, {Le8(1)}, false));
    FakeLink f({first, second});
    f.link.Connect();
    Bytes expected;
    BuildLongRequest(f.link, expected);
    f.link.SendAndReceive();
    EXPECT_EQ(f.link.Reply().ReadInt8(), 1);

    const size_t handshake = ConnectRequestWire().size();
    ASSERT_EQ(first->Written.size(), handshake + 5000);
    // The first stream holds a prefix of the request, so the cut came part way through it.
    EXPECT_TRUE(std::equal(first->Written.begin() + static_cast<long>(handshake), first->Written.end(),
                           expected.begin()));
    // On the second stream the link reconnects with session 4242 and then sends the request again
    // from its first byte, not just the 15,000 bytes that were missing.
    Bytes resent = Frame(REQUEST_RECONNECT, {Le64(30300), Le32(4242), Le8(1)}, false);
    Append(resent, expected);
    EXPECT_EQ(second->Written, resent);
}

TEST(LinkTransport, SecondCutOffPassesOn) {
    auto first = std::make_shared<FakeScript>();
    first->Incoming = ConnectReply();
    first->WriteLimit = static_cast<int64_t>(ConnectRequestWire().size()) + 100;
    auto second = std::make_shared<FakeScript>();
    second->Incoming = ReconnectReply();
    second->WriteLimit = 23 + 100;  // the reconnection request, then part of the request
    FakeLink f({first, second});
    f.link.Connect();
    Bytes expected;
    BuildLongRequest(f.link, expected);
    // A second cut-off, on the reconnected stream, is not retried: the request fails and the link
    // is left unconnected.
    EXPECT_EQ(ErrorOf([&] { f.link.SendAndReceive(); }), KELPAR_REMOTECOMMLOST);
    EXPECT_FALSE(f.link.Connected());
}

TEST(LinkTransport, NoConnectionGivesConnectError) {
    // No scripts, so every Open returns null.
    FakeLink f({});
    EXPECT_EQ(ErrorOf([&] { f.link.Connect(); }), KELPAR_REMOTECONNECT);
    // A request without a connection reconnects first, which fails the same way.
    f.link.SetRequestCode(REQUEST_TABLEEXISTS);
    f.link.BeginRequest();
    f.link.EndRequest();
    EXPECT_EQ(ErrorOf([&] { f.link.SendAndReceive(); }), KELPAR_REMOTECONNECT);
}

TEST(LinkTransport, HostNameWinsAndServiceReplacesThePort) {
    ScriptedPeer peer(true);
    TRemoteSettings settings;
    TestHooks hooks;
    settings.RemoteTimeout = 5;
    settings.RemoteHost = "localhost";
    settings.RemoteAddress = "192.0.2.1";  // never tried: the host name wins
    settings.RemotePort = 1;
    // A numeric service takes the place of port 1; connecting works only because the peer's real
    // port comes from the service.
    settings.RemoteService = std::to_string(peer.Port());
    TRemoteLink link(settings, hooks);
    link.Connect();
    EXPECT_TRUE(link.Connected());
    EXPECT_EQ(link.GetServerName(), "localhost");
    EXPECT_EQ(peer.CountOf(REQUEST_CONNECTPARAMS), 1);

    struct Case {
        const char* what;
        std::string host, address, service;
        int32_t port;
    } cases[] = {
        {"unknown service name", "", "127.0.0.1", "kelpar-no-such-service", peer.Port()},
        {"nobody listening", "", "127.0.0.1", "", 1},
        {"no host and no address", "", "", "", peer.Port()},
    };
    for (const Case& c : cases) {
        TRemoteSettings s;
        s.RemoteTimeout = 2;
        s.RemoteHost = c.host;
        s.RemoteAddress = c.address;
        s.RemoteService = c.service;
        s.RemotePort = c.port;
        TRemoteLink l(s, hooks);
        try {
            l.Connect();
            ADD_FAILURE() << c.what;
        } catch (const EKELPAREngineError& e) {
            EXPECT_EQ(e.ErrorCode, KELPAR_REMOTECONNECT) << c.what;
            // The error names the host when one is set, otherwise the address.
            EXPECT_EQ(e.ErrorServer, c.host.empty() ? c.address : c.host) << c.what;
        }
    }
}

TEST(LinkTransport, ServerThatNeverAcceptsFailsWithinTheTimeOut) {
    // A listening socket whose queue is full: further connections are not
    // answered (or, where the system queues them anyway, no handshake
    // reply ever comes). Either way the link gives up after its time-out.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Port 0 lets the system pick a free port, and a backlog of 0 keeps the queue as short as the
    // system allows; getsockname then reads back the chosen port.
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
    std::vector<int> fillers;
    // Non-blocking connects return at once while filling the queue, so the test does not stall
    // here.
    for (int i = 0; i < 3; ++i) {
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    TRemoteSettings settings;
    TestHooks hooks;
    settings.RemoteTimeout = 1;
    settings.RemotePort = ntohs(a.sin_port);
    TRemoteLink link(settings, hooks);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { link.Connect(); }), KELPAR_REMOTECONNECT);
    const auto waited = std::chrono::steady_clock::now() - start;
    // With a 1-second time-out, 4 seconds leaves room for a slow machine while still catching a
    // link that waits without limit.
    EXPECT_LT(waited, std::chrono::seconds(4));
    for (int f : fillers) ::close(f);
    ::close(listener);
}

}  // namespace
}  // namespace kelpar
