// The remote link against a scripted server on the loopback address, on
// both connection kinds (LAN: plain payloads; Internet: zlib payloads).
#include "engine/core/remote/remote_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "engine/library/base/compression.h"
#include "engine/library/files/os_wrappers.h"
#include "platform/system.h"
#include "link_fixture.h"
#include "scripted_peer.h"

namespace kelpar {
namespace {

using namespace kelpar::testing;
using Clock = std::chrono::steady_clock;

// Elapsed time on the steady clock, so changes to the wall clock during a test cannot skew the
// time-out bounds.
int64_t MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The connect request as the link must send it: 30300 as a 64-bit value, the kind flag, and the
// computer name followed by the process id. The last Frame argument is false, so it is never
// compressed, even on the Internet kind.
Bytes ConnectWire(bool lan) {
    return Frame(REQUEST_CONNECTPARAMS,
                 {Le64(30300), Le8(lan ? 1 : 0), Text(GetComputerNameStr() + std::to_string(::getpid()))}, false);
}

// The resume request: the same 30300, the session id from the first connect and the kind flag,
// again never compressed.
Bytes ReconnectWire(bool lan, int32_t session) {
    return Frame(REQUEST_RECONNECT, {Le64(30300), Le32(session), Le8(lan ? 1 : 0)}, false);
}

class RemoteLinkTest : public ::testing::TestWithParam<bool> {
protected:
    // lan is declared before peer, and members are built in declaration order, so lan already
    // holds the parameter when the peer takes it.
    RemoteLinkTest() : lan(GetParam()), peer(lan) {
        settings.RemotePort = peer.Port();
        settings.LANConnection = lan;
        settings.RemoteTimeout = 5;
        settings.RemoteUser = "reader";
        settings.RemotePassword.Assign("secret");
        // The link is made with the fixture's settings and hooks; later tests change settings
        // afterwards (the time-out, RemoteTrace, RemoteService) and expect the link to act on the
        // new values.
        link = std::make_unique<TRemoteLink>(settings, hooks);
    }
    ~RemoteLinkTest() override { link.reset(); }

    // Connect must come first: the login goes out over the connection it opens.
    void ConnectAndLogin() {
        link->Connect();
        link->Login();
    }

    // Lets the handler take requests of one code; the rest get Answer.
    void On(uint16_t code, std::function<void(PeerConnection&, const PeerRequest&)> f) {
        // Each call replaces the peer's whole handler, so only the code of the latest On is
        // scripted; every other request gets the peer's ordinary Answer.
        peer.SetHandler([this, code, f](PeerConnection& c, const PeerRequest& r) {
            if (r.Code == code) {
                f(c, r);
            } else {
                peer.Answer(c, r);
            }
        });
    }

    bool lan;
    ScriptedPeer peer;
    TRemoteSettings settings;
    TestHooks hooks;
    std::unique_ptr<TRemoteLink> link;
};

// Each test runs twice, named LAN for true and Internet for false.
INSTANTIATE_TEST_SUITE_P(Kinds, RemoteLinkTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "LAN" : "Internet"; });

TEST_P(RemoteLinkTest, ConnectLoginAndSessionRequestsByteForByte) {
    ConnectAndLogin();
    // 4242 is the session id the peer's ordinary Answer hands out; the connect reply stores it in
    // settings.
    EXPECT_EQ(settings.SessionId, 4242);
    // The five values go out as three 8-bit and two 16-bit blocks, as the expected request below
    // shows.
    link->SendSessionParams({1, 0, 15, 100, 20});
    link->RemoveAllPasswords();
    EXPECT_TRUE(link->TableExists(7, "titles", true));

    const auto r = peer.Requests();
    // Exactly five requests: connect, login and one for each of the three calls above.
    ASSERT_EQ(r.size(), 5u);
    // The handshake is never compressed; everything after it is on the Internet.
    EXPECT_EQ(r[0].Wire, ConnectWire(lan));
    EXPECT_EQ(r[1].Wire, Frame(REQUEST_LOGIN, {Text("reader"), Text("secret")}, !lan));
    EXPECT_EQ(r[2].Wire, Frame(REQUEST_SESSIONPARAMS, {Le8(1), Le8(0), Le8(15), Le16(100), Le16(20)}, !lan));
    EXPECT_EQ(r[3].Wire, FramePayload(REQUEST_DELALLPASSWORDS, Bytes{}, !lan));
    // On LAN an empty payload leaves the bare 10-byte header; on the Internet the compressed image
    // of nothing adds bytes, so the size is checked only on LAN.
    if (lan) {
        EXPECT_EQ(r[3].Wire.size(), 10u);
    }
    EXPECT_EQ(r[4].Wire, Frame(REQUEST_TABLEEXISTS, {Le32(7), Text("titles"), Le8(1)}, !lan));
}

TEST_P(RemoteLinkTest, LongReplySentByteByByte) {
    // On a LAN connection the reply's total, header included, is 20,000 bytes.
    Bytes value(20000 - 10 - 4);
    // Multiplying by 7 and adding i / 251 keeps the pattern from repeating at a short period, so a
    // byte read out of place shows in the comparison.
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7 + i / 251);
    // The last argument has the peer write the reply one byte at a time, so the link has to put it
    // together across many partial reads.
    On(REQUEST_GETBLOB, [&](PeerConnection& c, const PeerRequest&) { c.Reply(0, {value}, false, 1); });
    ConnectAndLogin();
    link->SetRequestCode(REQUEST_GETBLOB);
    link->BeginRequest();
    link->Request().WriteInt32(1);
    link->EndRequest();
    link->SendAndReceive();
    link->CheckReplyError();
    // The compressed size is not known in advance, so the total is checked only on LAN.
    if (lan) {
        EXPECT_EQ(link->Reply().Header().TotalLength, 20000);
    }
    // 20,000 is only the limit; the read must return exactly the 19,986 bytes sent.
    EXPECT_EQ(link->Reply().ReadBytes(20000), value);
}

TEST_P(RemoteLinkTest, DropBetweenRequestsResumesTheSessionAndSendsTheRequest) {
    // The reply goes out before the drop, so the session-params call succeeds and only the next
    // request meets the closed connection.
    On(REQUEST_SESSIONPARAMS, [](PeerConnection& c, const PeerRequest&) {
        c.Reply(0);
        c.Drop();
    });
    ConnectAndLogin();
    link->SendSessionParams({});
    // Waits until the server side has closed connection 1.
    ASSERT_TRUE(peer.WaitClosed(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the close reaches the client
    // 7 comes from the peer's ordinary Answer, showing the open reached the server on the resumed
    // session.
    EXPECT_EQ(link->OpenDataDir("books"), 7);

    const auto r = peer.Requests();
    ASSERT_EQ(peer.Codes(), (std::vector<uint16_t>{REQUEST_CONNECTPARAMS, REQUEST_LOGIN, REQUEST_SESSIONPARAMS,
                                                   REQUEST_RECONNECT, REQUEST_OPENDATADIR}));
    // Connection 2: the resume went out on a new socket, ahead of the open.
    EXPECT_EQ(r[3].Connection, 2);
    EXPECT_EQ(r[3].Wire, ReconnectWire(lan, 4242));
    EXPECT_EQ(r[4].Wire, Frame(REQUEST_OPENDATADIR, {Text("books")}, !lan));
    EXPECT_EQ(settings.SessionId, 4242);
}

TEST_P(RemoteLinkTest, TwoDropsLoseTheConnection) {
    // The first connection is dropped after session params as above, and the open is dropped on
    // the resumed connection too.
    peer.SetHandler([&](PeerConnection& c, const PeerRequest& r) {
        if (r.Code == REQUEST_SESSIONPARAMS) {
            c.Reply(0);
            c.Drop();
        } else if (r.Code == REQUEST_OPENDATADIR) {
            c.Drop();
        } else {
            peer.Answer(c, r);
        }
    });
    ConnectAndLogin();
    link->SendSessionParams({});
    ASSERT_TRUE(peer.WaitClosed(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The drop found before the open already used the one resume, so the drop of the open itself
    // ends in KELPAR_REMOTECOMMLOST with no second reconnect, as the counts below show.
    EXPECT_EQ(ErrorOf([&] { link->OpenDataDir("books"); }), KELPAR_REMOTECOMMLOST);
    EXPECT_FALSE(link->Connected());
    EXPECT_EQ(peer.CountOf(REQUEST_OPENDATADIR), 1);
    EXPECT_EQ(peer.CountOf(REQUEST_RECONNECT), 1);
}

TEST_P(RemoteLinkTest, RequestTheServerMayHaveRunIsNeverSentAgain) {
    int commits = 0;
    On(REQUEST_COMMITTXN, [&](PeerConnection& c, const PeerRequest& r) {
        if (++commits == 1) {
            c.Drop();  // read whole, maybe run, never answered
        } else {
            peer.Answer(c, r);
        }
    });
    ConnectAndLogin();
    // A commit the server may have run is reported as KELPAR_REMOTECONNECT; it is not sent again
    // and no new connection is opened yet, as the counts check.
    EXPECT_EQ(ErrorOf([&] { link->CommitTransaction(7, true, false); }), KELPAR_REMOTECONNECT);
    EXPECT_EQ(peer.CountOf(REQUEST_COMMITTXN), 1);
    EXPECT_EQ(peer.Connections(), 1);
    // The next request resumes the session.
    link->StartTransaction(7);
    EXPECT_EQ(peer.Codes().back(), REQUEST_STARTTXN);
    // Connection 2 shows StartTransaction went out after a resume on a new socket.
    EXPECT_EQ(peer.Requests().back().Connection, 2);
}

// A commit the server ran, answered with a reply that does not fit (sent
// twice, an error status without its texts, a value no commit reply has):
// the caller hears it may have run, it is not sent again, and the next
// request of the session gets its own reply on a new connection.
TEST_P(RemoteLinkTest, ASessionChangeWithAReplyThatDoesNotFitMayHaveRun) {
    // Three replies a commit cannot take: two frames in one write, an error status without the
    // texts an error reply carries, and a value a plain commit reply has no room for.
    const std::vector<std::pair<const char*, std::function<void(PeerConnection&)>>> spoils = {
        {"answered twice",
         [](PeerConnection& c) {
             Bytes twice = Frame(0, {}, !c.Lan());
             Append(twice, Frame(0, {}, !c.Lan()));
             c.Send(twice);
         }},
        {"error without its texts", [](PeerConnection& c) { c.Reply(KELPAR_KEYVIOL, {}); }},
        {"a value too many", [](PeerConnection& c) { c.Reply(0, {Le8(1)}); }},
    };
    for (const auto& [what, spoil] : spoils) {
        SCOPED_TRACE(what);
        int commits = 0;
        // Structured bindings cannot be captured by name before C++20, so spoil is bound through
        // an init-capture.
        On(REQUEST_COMMITTXN, [&, &spoil = spoil](PeerConnection& c, const PeerRequest& r) {
            if (++commits == 1) {
                spoil(c);
            } else {
                peer.Answer(c, r);
            }
        });
        // The link is used for every case; only the first pass has to connect, since each pass
        // ends with a successful commit.
        if (!link->Connected()) ConnectAndLogin();
        // Counted before the spoiled commit, so the check below shows exactly one new connection,
        // the one the next request opens.
        const int connections = peer.Connections();
        EXPECT_EQ(ErrorOf([&] { link->CommitTransaction(7, true, false); }), KELPAR_REMOTECONNECT);
        EXPECT_EQ(commits, 1);
        // The link dropped itself after the reply that did not fit.
        EXPECT_FALSE(link->Connected());
        link->StartTransaction(7);
        EXPECT_EQ(peer.Codes().back(), REQUEST_STARTTXN);
        EXPECT_EQ(peer.Connections(), connections + 1);
        // The second commit gets the ordinary answer, so commits reaches 2 and the link stays
        // connected for the next case.
        link->CommitTransaction(7, true, false);
        EXPECT_EQ(commits, 2);
    }
}

TEST_P(RemoteLinkTest, ReadIsSentAgainAfterTheConnectionWasLost) {
    // The server takes the whole request and closes without an answer, as
    // one that closed an idle connection just as the request went out.
    int reads = 0;
    // Only the first TableExists is dropped; the retry on the new connection gets the ordinary
    // answer.
    On(REQUEST_TABLEEXISTS, [&](PeerConnection& c, const PeerRequest& r) {
        if (++reads == 1) {
            c.Drop();
        } else {
            peer.Answer(c, r);
        }
    });
    ConnectAndLogin();
    EXPECT_TRUE(link->TableExists(7, "titles", false));
    ASSERT_EQ(peer.Codes(), (std::vector<uint16_t>{REQUEST_CONNECTPARAMS, REQUEST_LOGIN, REQUEST_TABLEEXISTS,
                                                   REQUEST_RECONNECT, REQUEST_TABLEEXISTS}));
    const auto r = peer.Requests();
    EXPECT_EQ(r[3].Wire, ReconnectWire(lan, 4242));
    EXPECT_EQ(r[4].Connection, 2);
    // The retried read is the same request byte for byte, only sent on connection 2.
    EXPECT_EQ(r[4].Wire, r[2].Wire);
    EXPECT_TRUE(link->Connected());
}

TEST_P(RemoteLinkTest, ComputerNameIsCutToFifteenCharacters) {
    // Replaces the host name the link reads through os::SystemServices while installed is in
    // scope.
    struct LongHost : os::SystemServices {
        std::string ComputerName() override { return "reading-room-workstation-0042"; }
    } services;
    os::ScopedServices installed(services);
    link->Connect();
    const auto r = peer.Requests();
    ASSERT_EQ(r.size(), 1u);
    // TextAt(2) is the third block of the connect request; "reading-room-wo" is the first 15
    // characters of the name, followed by the process id.
    EXPECT_EQ(r[0].TextAt(2), "reading-room-wo" + std::to_string(::getpid()));
}

TEST_P(RemoteLinkTest, SilentServerFailsAfterTheTimeOut) {
    // Set after the link was made; the link is expected to use the 1-second time-out.
    settings.RemoteTimeout = 1;
    int logins = 0;
    peer.SetHandler([&](PeerConnection& c, const PeerRequest& r) {
        // Thanks to the && short circuit, logins counts only login requests, so only the first
        // login is left unanswered and the login after reconnecting gets its answer.
        if (r.Code == REQUEST_LOGIN && ++logins == 1) return;  // silence
        if (r.Code == REQUEST_STARTTXN) return;
        // 300 ms stays well inside the 1-second time-out.
        if (r.Code == REQUEST_TABLEEXISTS) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        peer.Answer(c, r);
    });
    link->Connect();
    auto start = Clock::now();
    EXPECT_EQ(ErrorOf([&] { link->Login(); }), KELPAR_REMOTECOMMLOST);
    // At least 900 ms shows the link waited for the time-out rather than failing early; the 4000
    // ms bound leaves room for a slow machine.
    EXPECT_GE(MillisecondsSince(start), 900);
    EXPECT_LT(MillisecondsSince(start), 4000);
    EXPECT_FALSE(link->Connected());

    ConnectAndLogin();
    EXPECT_TRUE(link->TableExists(7, "t", false));  // a delay within the time-out is fine
    start = Clock::now();
    // A silent StartTransaction times out as a request the server may have run:
    // KELPAR_REMOTECONNECT, sent once and not again.
    EXPECT_EQ(ErrorOf([&] { link->StartTransaction(7); }), KELPAR_REMOTECONNECT);
    EXPECT_LT(MillisecondsSince(start), 4000);
    EXPECT_EQ(peer.CountOf(REQUEST_STARTTXN), 1);
}

TEST_P(RemoteLinkTest, LoginMatrix) {
    using Answers = std::deque<std::pair<std::string, std::string>>;
    const std::pair<std::string, std::string> right{"reader", "secret"}, wrong{"reader", "guess"};
    // logins counts the login requests the server saw and prompts how often the hooks' handler was
    // asked; an empty Answers queue is a handler that declines. Worked: preset wrong with a wrong
    // answer gives 5 logins, the preset one plus the answer tried four times, and the queued right
    // answer is never reached because the handler is asked once.
    struct Case {
        const char* what;
        std::string user, password;
        Answers answers;
        int logins, prompts;
        uint16_t error;
    } cases[] = {
        {"preset right", "reader", "secret", {}, 1, 0, 0},
        {"preset wrong, handler right", "reader", "bad", {right}, 2, 1, 0},
        // Asked once; its answer is tried four times in all.
        {"preset wrong, handler wrong", "reader", "bad", {wrong, right}, 5, 1, KELPAR_REMOTEINVLOGIN},
        {"preset wrong, handler declines", "reader", "bad", {}, 1, 1, KELPAR_REMOTECONNECT},
        {"none preset, handler right", "", "", {right}, 1, 1, 0},
        {"none preset, handler wrong", "", "", {wrong, right}, 4, 1, KELPAR_REMOTEINVLOGIN},
        {"none preset, handler declines", "", "", {}, 0, 1, KELPAR_REMOTECONNECT},
        {"user without password", "reader", "", {right}, 1, 1, 0},
    };
    // Each case gets its own server and hooks and a copy of the fixture's settings, so every count
    // starts at zero.
    for (const Case& c : cases) {
        ScriptedPeer server(lan);
        TRemoteSettings s = settings;
        s.RemotePort = server.Port();
        s.RemoteUser = c.user;
        s.RemotePassword.Assign(c.password);
        TestHooks h;
        h.Answers = c.answers;
        TRemoteLink l(s, h);
        l.Connect();
        EXPECT_EQ(ErrorOf([&] { l.Login(); }), c.error) << c.what;
        EXPECT_EQ(server.CountOf(REQUEST_LOGIN), c.logins) << c.what;
        EXPECT_EQ(h.Prompts, c.prompts) << c.what;
        // Only a successful login leaves the link connected.
        EXPECT_EQ(l.Connected(), c.error == 0) << c.what;
        // Refused preset credentials are cleared before the handler sees them.
        if (!c.user.empty() && !c.password.empty() && !h.PromptedWith.empty()) {
            EXPECT_EQ(h.PromptedWith.front(), std::make_pair(std::string(), std::string())) << c.what;
        }
        // The handler's refused answer goes out four times, unchanged.
        if (c.error == KELPAR_REMOTEINVLOGIN) {
            // The refused answers are the last four login requests; any preset try comes before
            // them.
            std::vector<PeerRequest> logins;
            for (const PeerRequest& r : server.Requests())
                if (r.Code == REQUEST_LOGIN) logins.push_back(r);
            ASSERT_GE(logins.size(), 4u) << c.what;
            for (size_t i = logins.size() - 4; i < logins.size(); ++i) {
                EXPECT_EQ(logins[i].Blocks, (std::vector<Bytes>{Text("reader"), Text("guess")})) << c.what;
            }
        }
    }
}

TEST_P(RemoteLinkTest, LoginRefusalOtherThanWrongCredentialsIsRaised) {
    // KELPAR_REMOTENOLOGIN is raised with its own code rather than handled as wrong credentials,
    // and carries the server address and the user from the settings.
    On(REQUEST_LOGIN, [](PeerConnection& c, const PeerRequest&) { c.Reply(KELPAR_REMOTENOLOGIN, {}); });
    link->Connect();
    try {
        link->Login();
        FAIL();
    } catch (const EKELPAREngineError& e) {
        EXPECT_EQ(e.ErrorCode, KELPAR_REMOTENOLOGIN);
        EXPECT_EQ(e.ErrorServer, "127.0.0.1");
        EXPECT_EQ(e.ErrorUser, "reader");
    }
    EXPECT_FALSE(link->Connected());
}

// Replies a hostile server could send in place of a proper one.
struct Hostile {
    const char* what;
    std::function<void(PeerConnection&)> send;
    bool framing;  // the frame itself is broken (else a value in it)
    // Cases that need a compressed payload; LAN replies are never inflated, so these are skipped
    // there.
    bool internet_only = false;
};

std::vector<Hostile> HostileReplies() {
    // raw sends the bytes as they are and by default closes the connection after them, so a link
    // waiting for more sees the close; drop false is for frames that arrive whole and must be
    // refused by their content.
    auto raw = [](Bytes b, bool drop = true) {
        return [b, drop](PeerConnection& c) {
            c.Send(b);
            if (drop) c.Drop();
        };
    };
    // The header is a 32-bit total, a 16-bit status and a 32-bit payload length, 10 bytes in all.
    auto header = [](int32_t total, uint16_t status, int32_t payload) {
        Bytes b = Le32(total);
        Append(b, Le16(status));
        Append(b, Le32(payload));
        return b;
    };
    // The four payload bytes the header's total promises.
    auto Padded = [](Bytes b) {
        Append(b, Le32(0));
        return b;
    };
    // Promises 100 bytes, but only 40 arrive, 10 of header and 30 of filler, before the close.
    Bytes truncated = header(100, 0, 90);
    truncated.resize(40, 0xAB);
    return {
        {"total below the header", raw(header(4, 0, 0)), true},
        {"total zero", raw(header(0, 0, 0)), true},
        {"total negative", raw(header(-10, 0, -20)), true},
        {"total most negative", raw(header(INT32_MIN, 0, 0)), true},
        {"total huge", raw(header(INT32_MAX, 0, INT32_MAX - 10)), true},
        {"payload length disagrees", raw(Padded(header(14, 0, 9999)), false), true},
        {"payload length negative", raw(Padded(header(14, 0, -4)), false), true},
        {"cut short, then closed", raw(truncated), true},
        {"closed at once", raw({}), true},
        {"text instead of a reply", raw(Text("HTTP/1.1 400 Bad Request\r\n\r\n")), true},
        {"a header's first bytes only", raw(Bytes{20, 0}), true},
        {"payload not a zlib stream", raw(FramePayload(0, Bytes{1, 2, 3, 4, 5, 6}, false), false), true, true},
        {"zlib bomb", raw(FramePayload(0, Deflate(Bytes(8 << 20, 0)), false), false), true, true},
        {"value missing", [](PeerConnection& c) { c.Reply(0, {}); }, false},
        {"value of the wrong width", [](PeerConnection& c) { c.Reply(0, {Le32(1)}); }, false},
        {"block length past the end",
         [](PeerConnection& c) {
             // A block length of 1000 with only three bytes behind it.
             Bytes p = Le32(1000);
             Append(p, Bytes{1, 2, 3});
             c.Send(FramePayload(0, p, !c.Lan()));
         },
         false},
        {"error without its texts", [](PeerConnection& c) { c.Reply(KELPAR_KEYVIOL, {}); }, false},
        {"error with a forged text length",
         [](PeerConnection& c) {
             // An error reply whose first text claims 0x7FFFFFF0 bytes.
             Bytes p = Le32(0x7FFFFFF0);
             Append(p, Text("abc"));
             c.Send(FramePayload(KELPAR_KEYVIOL, p, !c.Lan()));
         },
         false},
    };
}

TEST_P(RemoteLinkTest, HostileRepliesRaiseEngineErrors) {
    // The cap is process-wide: set to 1 MiB so the 8 MiB bomb exceeds it, and put back after the
    // loop.
    const int64_t saved_cap = GetMaxDecompressedSize();
    SetMaxDecompressedSize(1 << 20);
    for (const Hostile& h : HostileReplies()) {
        if (h.internet_only && lan) continue;
        // Through a request that the server may have run, a read, which is
        // sent again once, and the login, which is never sent again.
        for (uint16_t code : {REQUEST_STARTTXN, REQUEST_TABLEEXISTS, REQUEST_LOGIN}) {
            // A broken value shows only in a reply that carries values.
            if (code != REQUEST_TABLEEXISTS && !h.framing) continue;
            // A fresh server and link for each reply and code, so one case's dropped link cannot
            // affect the next.
            ScriptedPeer server(lan);
            server.SetHandler([&](PeerConnection& c, const PeerRequest& r) {
                if (r.Code == code) {
                    h.send(c);
                } else {
                    server.Answer(c, r);
                }
            });
            TRemoteSettings s = settings;
            s.RemotePort = server.Port();
            TestHooks hooks_here;
            TRemoteLink l(s, hooks_here);
            l.Connect();
            // Non-login cases need a session first; the login case sends the spoiled login as its
            // only login.
            if (code != REQUEST_LOGIN) l.Login();
            const uint16_t error = ErrorOf([&] {
                if (code == REQUEST_LOGIN) {
                    l.Login();
                } else if (code == REQUEST_STARTTXN) {
                    l.StartTransaction(1);
                } else {
                    l.TableExists(1, "t", false);
                }
            });
            // A broken value is a reply that does not fit, as broken framing
            // is: the link is dropped either way.
            EXPECT_EQ(error, code == REQUEST_STARTTXN ? KELPAR_REMOTECONNECT : KELPAR_REMOTECOMMLOST) << h.what;
            EXPECT_FALSE(l.Connected()) << h.what;
            // Only the read is sent twice, the second time after a resume; StartTransaction and
            // the login go out once.
            EXPECT_EQ(server.CountOf(code), code == REQUEST_TABLEEXISTS ? 2 : 1) << h.what;
        }
    }
    SetMaxDecompressedSize(saved_cap);
}

TEST_P(RemoteLinkTest, ErrorReplyKeepsItsCodeAndSixTexts) {
    int calls = 0;
    On(REQUEST_TABLEEXISTS, [&](PeerConnection& c, const PeerRequest&) {
        if (++calls == 1) {
            // The six texts fill user, database, table, field, index and text in that order; the %
            // signs check that texts are copied in, not used as format strings.
            c.Reply(KELPAR_KEYVIOL, SixTexts("ann", "books", "titles", "isbn", "by%sisbn%n", "%s%s%n%x%p boom"));
        } else {
            c.Reply(12345, SixTexts("", "", "", "", "", "odd"));
        }
    });
    ConnectAndLogin();
    try {
        link->TableExists(7, "titles", false);
        FAIL();
    } catch (const EKELPAREngineError& e) {
        EXPECT_EQ(e.ErrorCode, KELPAR_KEYVIOL);
        EXPECT_EQ(e.ErrorServer, "127.0.0.1");
        EXPECT_EQ(e.ErrorUser, "ann");
        EXPECT_EQ(e.ErrorDatabase, "books");
        EXPECT_EQ(e.ErrorTable, "titles");
        EXPECT_EQ(e.ErrorField, "isbn");
        EXPECT_EQ(e.ErrorIndex, "by%sisbn%n");
        EXPECT_EQ(e.ErrorText, "%s%s%n%x%p boom");
        // The server's texts fill the local message; they never format it.
        EXPECT_EQ(std::string(e.what()),
                  "KELPAR Engine Error # 9729 Duplicate key found in the index 'by%sisbn%n' of the table 'titles'");
    }
    // An error reply that carries its texts fits the request, so the link stays connected.
    EXPECT_TRUE(link->Connected());
    try {
        link->TableExists(7, "titles", false);
        FAIL();
    } catch (const EKELPAREngineError& e) {
        // A status the test does not name still comes through with its own code and text.
        EXPECT_EQ(e.ErrorCode, 12345);
        EXPECT_EQ(e.ErrorText, "odd");
    }
}

// A statement waiting for its reply, as the callback loop sees it.
class Statement : public TRemoteCallbackTarget {
public:
    // 77 is the handle the scripted callbacks name; the test below expects a callback naming
    // another handle never to reach this target.
    int32_t RemoteHandle() const override { return 77; }
    // Returning true sends the answer as a callback response; false sends nothing and the link
    // waits for the next reply, as the request count in the test below shows.
    bool RunRemoteCallback(int16_t kind, TRemoteLink& link, TRequestMessage& answer) override {
        Kinds.push_back(kind);
        switch (kind) {
            // Reads the percent and one more byte, then answers 1 (abort) and asks for the
            // response to go out.
            case 12:
                Percent = link.Reply().ReadInt16();
                link.Reply().ReadInt8();
                answer.WriteInt8(1);  // abort
                return true;
            case 13:
                Status = {link.Reply().ReadInt8(), link.Reply().ReadInt8(), link.Reply().ReadInt8()};
                return false;
            case 14:
                link.Reply().ReadInt16();
                return false;
            default:
                return false;
        }
    }
    std::vector<int16_t> Kinds;
    uint16_t Percent = 0;
    std::vector<uint8_t> Status;
};

TEST_P(RemoteLinkTest, CallbacksRunAndAreAnsweredInTheirOwnBuffer) {
    // The execute gets callbacks 14 and 12 back to back; only 12 answers, and its response is met
    // by callback 13 and then the final reply carrying 5.
    peer.SetHandler([&](PeerConnection& c, const PeerRequest& r) {
        if (r.Code == REQUEST_EXECUTESTMT) {
            c.Reply(KELPAR_REMOTECALLBACK, {Le16(14), Le32(77), Le16(3)});
            c.Reply(KELPAR_REMOTECALLBACK, {Le16(12), Le32(77), Le16(40), Le8(0)});
        } else if (r.Code == REQUEST_CALLBACKRESPONSE) {
            c.Reply(KELPAR_REMOTECALLBACK, {Le16(13), Le32(77), Le8(1), Le8(0), Le8(1)});
            c.Reply(0, {Le32(5)});
        } else {
            peer.Answer(c, r);
        }
    });
    ConnectAndLogin();
    link->SetRequestCode(REQUEST_EXECUTESTMT);
    link->BeginRequest();
    link->Request().WriteInt32(77);
    link->Request().WriteInt8(1);
    link->EndRequest();
    // The execute request as sent, kept to check that answering a callback did not overwrite it.
    const Bytes pending = Frame(REQUEST_EXECUTESTMT, {Le32(77), Le8(1)}, !lan);
    Statement statement;
    link->SendAndReceiveWithCallbacks(statement);
    link->CheckReplyError();
    EXPECT_EQ(link->Reply().ReadInt32(), 5);
    EXPECT_EQ(statement.Kinds, (std::vector<int16_t>{14, 12, 13}));
    EXPECT_EQ(statement.Percent, 40);
    EXPECT_EQ(statement.Status, (std::vector<uint8_t>{1, 0, 1}));

    const auto r = peer.Requests();
    // Four requests: connect, login, the execute and one callback response, so kinds 14 and 13
    // sent nothing back.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[2].Wire, pending);
    EXPECT_EQ(r[3].Wire, Frame(REQUEST_CALLBACKRESPONSE, {Le8(1)}, !lan));
    // The answer did not overwrite the pending request.
    EXPECT_EQ(Bytes(link->Request().Bytes(), link->Request().Bytes() + link->Request().Header().TotalLength),
              pending);
}

// A callback the request cannot take is a reply that does not fit: the
// link drops, a read is asked again once, and a request that may change
// data (a statement's execution) is never sent again: its caller hears it
// may have run.
TEST_P(RemoteLinkTest, ACallbackTheRequestCannotTakeFollowsTheLostConnectionRule) {
    // Each case spoils the callback: handle 78 instead of 77, no kind or handle at all, a 16-bit
    // handle where 32 bits belong, or a callback answering a session read.
    struct Case {
        const char* what;
        uint16_t code;
        std::vector<Bytes> callback;
    } cases[] = {
        {"another handle", REQUEST_EXECUTESTMT, {Le16(12), Le32(78), Le16(40), Le8(0)}},
        {"no kind and handle", REQUEST_EXECUTESTMT, {}},
        {"handle cut short", REQUEST_EXECUTESTMT, {Le16(12), Le16(77)}},
        {"callback to a session request", REQUEST_TABLEEXISTS, {Le16(0), Le32(77)}},
    };
    for (const Case& c : cases) {
        ScriptedPeer server(lan);
        server.SetHandler([&](PeerConnection& pc, const PeerRequest& r) {
            if (r.Code == c.code) {
                pc.Reply(KELPAR_REMOTECALLBACK, c.callback);
            } else {
                server.Answer(pc, r);
            }
        });
        TRemoteSettings s = settings;
        s.RemotePort = server.Port();
        // Shares the fixture's hooks but has its own server and its own copy of the settings.
        TRemoteLink l(s, hooks);
        l.Connect();
        l.Login();
        Statement statement;
        const uint16_t error = ErrorOf([&] {
            if (c.code == REQUEST_TABLEEXISTS) {
                l.TableExists(1, "t", false);
            } else {
                l.SetRequestCode(c.code);
                l.BeginRequest();
                l.Request().WriteInt32(77);
                l.EndRequest();
                l.SendAndReceiveWithCallbacks(statement);
            }
        });
        if (c.code == REQUEST_TABLEEXISTS) {
            // No request of the session gets callbacks: the reply does not
            // fit, the link is dropped and the read asked again, in vain.
            EXPECT_EQ(error, KELPAR_REMOTECOMMLOST) << c.what;
            EXPECT_EQ(server.CountOf(REQUEST_TABLEEXISTS), 2) << c.what;
        } else {
            EXPECT_EQ(error, KELPAR_REMOTECONNECT) << c.what;
            EXPECT_EQ(server.CountOf(REQUEST_EXECUTESTMT), 1) << c.what;
        }
        EXPECT_FALSE(l.Connected()) << c.what;
        // The statement never runs and nothing is answered, because the callback is refused before
        // it reaches the target.
        EXPECT_TRUE(statement.Kinds.empty()) << c.what;
        EXPECT_EQ(server.CountOf(REQUEST_CALLBACKRESPONSE), 0) << c.what;
    }
}

TEST_P(RemoteLinkTest, FailedSessionParamsRestoreTheOldValues) {
    int calls = 0;
    // The first call is refused with KELPAR_REMOTENOTADMIN, the second is dropped so it may have
    // run, and later calls are answered.
    On(REQUEST_SESSIONPARAMS, [&](PeerConnection& c, const PeerRequest&) {
        switch (++calls) {
            case 1:
                c.Reply(KELPAR_REMOTENOTADMIN, SixTexts("reader", "", "", "", "", ""));
                break;
            case 2:
                c.Drop();
                break;
            default:
                c.Reply(0);
        }
    });
    ConnectAndLogin();
    TRemoteSessionParams stored;
    // A copy of the defaults, to compare stored against after each failure.
    const TRemoteSessionParams old = stored;
    TRemoteSessionParams wanted = stored;
    wanted.LockWaitTime = 250;
    EXPECT_EQ(ErrorOf([&] { link->UpdateSessionParams(stored, wanted); }), KELPAR_REMOTENOTADMIN);
    // A refusal leaves stored as it was.
    EXPECT_EQ(stored, old);
    EXPECT_EQ(ErrorOf([&] { link->UpdateSessionParams(stored, wanted); }), KELPAR_REMOTECONNECT);
    // So does a change that may have run: stored takes the new values only after a plain success.
    EXPECT_EQ(stored, old);
    link->UpdateSessionParams(stored, wanted);
    EXPECT_EQ(stored, wanted);
    // wanted differs from the defaults only in LockWaitTime, sent as the fourth block, 250.
    EXPECT_EQ(peer.Requests().back().Blocks, (std::vector<Bytes>{Le8(0), Le8(0), Le8(15), Le16(250), Le16(20)}));
    // The same values again: nothing is sent.
    const size_t sent = peer.Requests().size();
    // stored now equals wanted, so nothing needs sending.
    link->UpdateSessionParams(stored, wanted);
    EXPECT_EQ(peer.Requests().size(), sent);
}

TEST_P(RemoteLinkTest, ServerRefusalAtConnectionIsPassedThrough) {
    struct Case {
        uint16_t status;
        std::vector<Bytes> values;
    } cases[] = {
        {KELPAR_REMOTEVERSION, SixTexts("", "", "", "", "", "3.1 wanted")},
        {KELPAR_REMOTEMAXCONNECT, {}},
        {KELPAR_REMOTEADDRESSBLOCK, {Text("cut")}},
    };
    for (const Case& c : cases) {
        // The refusal answers the connect itself, with six texts, none or a single text, and each
        // is raised with its own code whatever values follow.
        peer.SetHandler([&](PeerConnection& pc, const PeerRequest&) { pc.Reply(c.status, c.values, true); });
        try {
            link->Connect();
            FAIL();
        } catch (const EKELPAREngineError& e) {
            EXPECT_EQ(e.ErrorCode, c.status);
            EXPECT_EQ(e.ErrorServer, "127.0.0.1");
        }
        EXPECT_FALSE(link->Connected());
    }
    // A session id missing from the answer.
    peer.SetHandler([](PeerConnection& pc, const PeerRequest&) { pc.Reply(0, {}, true); });
    // A success status without the session id cannot start a session, so the connect fails with
    // KELPAR_REMOTECONNECT.
    EXPECT_EQ(ErrorOf([&] { link->Connect(); }), KELPAR_REMOTECONNECT);
}

TEST_P(RemoteLinkTest, LogoutSendsItsRequestAndDisconnects) {
    ConnectAndLogin();
    // Logout sends a LOGOUT with an empty payload and closes the socket.
    link->Logout();
    EXPECT_FALSE(link->Connected());
    ASSERT_TRUE(peer.WaitClosed(1));
    EXPECT_EQ(peer.Requests().back().Wire, FramePayload(REQUEST_LOGOUT, Bytes{}, !lan));

    // Dropped before the logout: it resumes the session to log out.
    On(REQUEST_SESSIONPARAMS, [](PeerConnection& c, const PeerRequest&) {
        c.Reply(0);
        c.Drop();
    });
    ConnectAndLogin();
    link->SendSessionParams({});
    // Waits for the server side to close connection 2, dropped after the session params.
    ASSERT_TRUE(peer.WaitClosed(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The link is not connected, so Logout first resumes on a third connection and logs out there.
    link->Logout();
    ASSERT_TRUE(peer.WaitClosed(3));
    EXPECT_EQ(peer.Codes().back(), REQUEST_LOGOUT);
    EXPECT_EQ(peer.Requests().back().Connection, 3);
}

TEST_P(RemoteLinkTest, TraceLinesNameTheRequestsButNeverThePassword) {
    // Turned on after the link was made; the link is expected to trace from here on.
    settings.RemoteTrace = true;
    On(REQUEST_ROLLBACKTXN, [](PeerConnection& c, const PeerRequest&) {
        c.Reply(KELPAR_KEYVIOL, SixTexts("", "", "", "", "", ""));
    });
    ConnectAndLogin();
    link->AddPassword("tablepass");
    EXPECT_NE(ErrorOf([&] { link->RollbackTransaction(7); }), 0);
    link->Disconnect();
    // RemotePort is set to 1 so that only RemoteService, the peer's port as text, can lead to the
    // peer; the "service" wording of the re-connection line checks it was used.
    settings.RemoteService = std::to_string(peer.Port());
    settings.RemotePort = 1;
    hooks.ThrowOnTrace = true;  // swallowed
    link->Reconnect();

    const auto& lines = hooks.Lines;
    ASSERT_GE(lines.size(), 10u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("Connection to port [0-9]+ at host 127\\.0\\.0\\.1 "
                                                      "completed in [0-9]+ msecs")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("Send request - Code: REQUEST_CONNECTPARAMS Size: [0-9]+ "
                                                      "Total Time: [0-9]+ msecs")))
        << lines[1];
    // The connect reply's code prints as an empty name.
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("Receive reply - Code:  Size: 18 Total Time: [0-9]+ msecs")))
        << lines[2];
    bool error_line = false;
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find("secret"), std::string::npos) << l;
        EXPECT_EQ(l.find("tablepass"), std::string::npos) << l;
        // rfind from position 0 is a prefix test.
        error_line |= l.rfind("Receive reply - Code: KELPAR_KEYVIOL Size: ", 0) == 0;
    }
    EXPECT_TRUE(error_line);
    // The re-connection line is the third from the end of the trace.
    EXPECT_TRUE(std::regex_match(lines[lines.size() - 3],
                                 std::regex("Re-connection to service [0-9]+ at host 127\\.0\\.0\\.1 completed in "
                                            "[0-9]+ msecs")))
        << lines[lines.size() - 3];
    // The throwing trace hook did not stop the reconnect.
    EXPECT_TRUE(link->Connected());
}

}  // namespace
}  // namespace kelpar
