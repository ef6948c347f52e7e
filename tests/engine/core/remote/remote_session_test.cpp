// An engine session that is remote: it makes and owns its link, logs in
// through its login handler, and its settings, passwords, directories and
// transactions reach the scripted server on the loopback address.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include "engine/core/directory/data_directory.h"
#include "engine/core/remote/remote_session.h"
#include "engine/core/session/data_session.h"
#include "failed_transaction_end.h"
#include "link_fixture.h"
#include "scripted_peer.h"

namespace kelpar {
namespace {

using namespace kelpar::testing;

// What the session component would install: a login dialog answering from a
// script (empty: declined) and a trace window.
struct Handlers {
    std::deque<std::pair<std::string, std::string>> Answers;
    std::vector<std::pair<std::string, std::string>> PromptedWith;
    std::vector<std::string> Lines;

    static bool Login(void* data, std::string& user, std::string& password) {
        auto* self = static_cast<Handlers*>(data);
        self->PromptedWith.emplace_back(user, password);
        if (self->Answers.empty()) return false;
        std::tie(user, password) = self->Answers.front();
        self->Answers.pop_front();
        return true;
    }
    static void Trace(void* data, const std::string& line) { static_cast<Handlers*>(data)->Lines.push_back(line); }
};

class RemoteSessionTest : public ::testing::TestWithParam<bool> {
protected:
    RemoteSessionTest() : lan(GetParam()), peer(lan) {}

    // A remote session aimed at server, not yet connected.
    static void Aim(TDataSession& s, const ScriptedPeer& server) {
        s.SetLANConnection(server.Lan());
        s.SetRemote(true);
        s.RemotePort = server.Port();
        s.RemoteTimeout = 5;
    }

    // As the session component starts a remote session: connect, then log
    // in with the login handler installed for the login only.
    void Start(TDataSession& s) {
        Aim(s, peer);
        s.Connect();
        s.SetTraceHandler(&handlers, Handlers::Trace);
        s.SetLoginHandler(&handlers, Handlers::Login);
        try {
            s.Login();
        } catch (...) {
            s.SetLoginHandler(nullptr, nullptr);
            throw;
        }
        s.SetLoginHandler(nullptr, nullptr);
    }

    void On(uint16_t code, std::function<void(PeerConnection&, const PeerRequest&)> f) {
        peer.SetHandler([this, code, f](PeerConnection& c, const PeerRequest& r) {
            if (r.Code == code) {
                f(c, r);
            } else {
                peer.Answer(c, r);
            }
        });
    }

    Bytes Wire(uint16_t code, const std::vector<Bytes>& blocks) const { return Frame(code, blocks, !lan); }

    bool lan;
    ScriptedPeer peer;
    Handlers handlers;
};

INSTANTIATE_TEST_SUITE_P(Kinds, RemoteSessionTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "LAN" : "Internet"; });

TEST_P(RemoteSessionTest, SessionWorksThroughItsOwnLinkByteForByte) {
    TDataSession s;
    handlers.Answers = {{"reader", "secret"}};
    Start(s);
    ASSERT_NE(s.RemoteLink(), nullptr);
    EXPECT_TRUE(s.Connected);
    EXPECT_EQ(s.SessionId, 4242);
    // The link works on the session's own fields.
    EXPECT_EQ(s.RemoteUser, "reader");
    EXPECT_TRUE(s.RemotePassword.Equals("secret"));

    TDataDirectory* d = s.OpenDataDirectory(" Books ", "");
    EXPECT_EQ(d->RemoteHandle, 7);
    EXPECT_TRUE(d->TableExists("titles", true));
    d->StartTransaction();
    d->Commit(true, false);
    d->StartTransaction();
    d->Rollback();
    s.SetLockWaitTime(100);  // unchanged: nothing sent
    s.SetLockWaitTime(250);
    s.SetStrictChangeDetection(true);
    s.AddPassword("tablepass");
    EXPECT_FALSE(s.HasPassword("tablepass"));  // the server keeps them
    s.RemovePassword("tablepass");
    s.RemoveAllPasswords();
    s.CloseDataDirectory(d);
    s.Logout();
    EXPECT_FALSE(s.Connected);
    ASSERT_TRUE(peer.WaitClosed(1));

    const std::vector<PeerRequest> r = peer.Requests();
    const std::vector<Bytes> expected = {
        Wire(REQUEST_LOGIN, {Text("reader"), Text("secret")}),
        Wire(REQUEST_OPENDATADIR, {Text("Books")}),
        Wire(REQUEST_TABLEEXISTS, {Le32(7), Text("titles"), Le8(1)}),
        Wire(REQUEST_STARTTXN, {Le32(7)}),
        Wire(REQUEST_COMMITTXN, {Le32(7), Le8(1), Le8(0)}),
        Wire(REQUEST_STARTTXN, {Le32(7)}),
        Wire(REQUEST_ROLLBACKTXN, {Le32(7)}),
        Wire(REQUEST_SESSIONPARAMS, {Le8(0), Le8(0), Le8(15), Le16(250), Le16(20)}),
        Wire(REQUEST_SESSIONPARAMS, {Le8(0), Le8(1), Le8(15), Le16(250), Le16(20)}),
        Wire(REQUEST_ADDPASSWORD, {Text("tablepass")}),
        Wire(REQUEST_DELPASSWORD, {Text("tablepass")}),
        FramePayload(REQUEST_DELALLPASSWORDS, Bytes{}, !lan),
        Wire(REQUEST_CLOSEDATADIR, {Le32(7)}),
        FramePayload(REQUEST_LOGOUT, Bytes{}, !lan),
    };
    ASSERT_EQ(r.size(), expected.size() + 1);
    EXPECT_EQ(r[0].Code, REQUEST_CONNECTPARAMS);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r[i + 1].Wire, expected[i]) << "request " << i + 1 << " code " << r[i + 1].Code;
        EXPECT_EQ(r[i + 1].Connection, 1);
    }
}

TEST_P(RemoteSessionTest, LoginHandlerAskedOnceAfterRefusedPresetCredentials) {
    using Answers = std::deque<std::pair<std::string, std::string>>;
    const std::pair<std::string, std::string> right{"reader", "secret"}, wrong{"reader", "guess"};
    struct Case {
        const char* what;
        std::string user, password;
        Answers answers;
        int logins, prompts;
        uint16_t error;
    } cases[] = {
        {"preset right", "reader", "secret", {}, 1, 0, 0},
        {"preset wrong, then right", "reader", "bad", {right}, 2, 1, 0},
        {"asked, wrong: tried four times", "", "", {wrong, right}, 4, 1, KELPAR_REMOTEINVLOGIN},
        {"preset wrong, then declined", "reader", "bad", {}, 1, 1, KELPAR_REMOTECONNECT},
        {"preset wrong, then wrong: four further tries", "reader", "bad", {wrong, right}, 5, 1,
         KELPAR_REMOTEINVLOGIN},
    };
    for (const Case& c : cases) {
        ScriptedPeer server(lan);
        Handlers h;
        h.Answers = c.answers;
        TDataSession s;
        Aim(s, server);
        s.RemoteUser = c.user;
        s.RemotePassword.Assign(c.password);
        s.Connect();
        s.SetLoginHandler(&h, Handlers::Login);
        EXPECT_EQ(ErrorOf([&] { s.Login(); }), c.error) << c.what;
        EXPECT_EQ(server.CountOf(REQUEST_LOGIN), c.logins) << c.what;
        EXPECT_EQ(static_cast<int>(h.PromptedWith.size()), c.prompts) << c.what;
        EXPECT_EQ(s.Connected, c.error == 0) << c.what;
        // The dialog never shows a password.
        for (const auto& prompted : h.PromptedWith) EXPECT_EQ(prompted.second, "") << c.what;
    }
}

TEST_P(RemoteSessionTest, FailedSessionParamsKeepTheOldValue) {
    int calls = 0;
    On(REQUEST_SESSIONPARAMS, [&](PeerConnection& c, const PeerRequest&) {
        if (++calls % 2 == 1) {
            c.Reply(KELPAR_REMOTENOTADMIN, SixTexts("reader", "", "", "", "", ""));
        } else {
            c.Drop();  // read whole, never answered
        }
    });
    TDataSession s;
    handlers.Answers = {{"reader", "secret"}};
    Start(s);
    struct Setter {
        const char* what;
        std::function<void()> set;
        std::function<int()> get;
    } setters[] = {
        {"progress steps", [&] { s.SetProgressSteps(50); }, [&] { return int{s.ProgressSteps()}; }},
        {"buffer flush", [&] { s.SetForceBufferFlush(true); }, [&] { return int{s.ForceBufferFlush()}; }},
        {"change detection", [&] { s.SetStrictChangeDetection(true); },
         [&] { return int{s.StrictChangeDetection()}; }},
        {"lock retries", [&] { s.SetLockRetryCount(3); }, [&] { return int{s.LockRetryCount()}; }},
        {"lock wait", [&] { s.SetLockWaitTime(7); }, [&] { return int{s.LockWaitTime()}; }},
    };
    for (const Setter& setter : setters) {
        const int old = setter.get();
        // Refused by the server, then lost on the way: the server kept the
        // old value, and so does the session.
        EXPECT_EQ(ErrorOf(setter.set), KELPAR_REMOTENOTADMIN) << setter.what;
        EXPECT_EQ(setter.get(), old) << setter.what;
        EXPECT_EQ(ErrorOf(setter.set), KELPAR_REMOTECONNECT) << setter.what;
        EXPECT_EQ(setter.get(), old) << setter.what;
    }
    EXPECT_EQ(peer.CountOf(REQUEST_SESSIONPARAMS), 10);
    // Without a handler's answer the server now takes it.
    peer.SetHandler(nullptr);
    s.SetLockWaitTime(7);
    EXPECT_EQ(s.LockWaitTime(), 7);
    EXPECT_EQ(peer.Requests().back().Blocks, (std::vector<Bytes>{Le8(0), Le8(0), Le8(15), Le16(7), Le16(20)}));
}

TEST_P(RemoteSessionTest, DroppedConnectionResumesWithTheSavedSessionId) {
    On(REQUEST_STARTTXN, [](PeerConnection& c, const PeerRequest&) {
        c.Reply(0);
        c.Drop();
    });
    TDataSession s;
    handlers.Answers = {{"reader", "secret"}};
    Start(s);
    TDataDirectory* d = s.OpenDataDirectory("Books", "");
    d->StartTransaction();
    ASSERT_TRUE(peer.WaitClosed(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the close reaches the client
    EXPECT_TRUE(d->TableExists("titles", false));
    EXPECT_TRUE(s.Connected);
    EXPECT_EQ(s.SessionId, 4242);

    const auto r = peer.Requests();
    ASSERT_GE(r.size(), 2u);
    const PeerRequest& reconnect = r[r.size() - 2];
    EXPECT_EQ(reconnect.Connection, 2);
    EXPECT_EQ(reconnect.Wire, Frame(REQUEST_RECONNECT, {Le64(30300), Le32(4242), Le8(lan ? 1 : 0)}, false));
    EXPECT_EQ(r.back().Wire, Wire(REQUEST_TABLEEXISTS, {Le32(7), Text("titles"), Le8(0)}));
    EXPECT_EQ(peer.CountOf(REQUEST_LOGIN), 1);  // the session is resumed, not logged in again
}

TEST_P(RemoteSessionTest, PasswordsNeverReachATrace) {
    TDataSession s;
    s.RemoteTrace = true;
    // A refused preset password, then the handler's right one.
    s.RemoteUser = "reader";
    s.RemotePassword.Assign("wrong-secret");
    handlers.Answers = {{"reader", "secret"}};
    Start(s);
    s.AddPassword("tablepass");
    s.RemovePassword("tablepass");
    s.SetLockWaitTime(250);
    s.Logout();
    ASSERT_GE(handlers.Lines.size(), 10u);
    // The trace handler comes after the connection, as the component installs it.
    EXPECT_EQ(handlers.Lines.front().rfind("Send request - Code: REQUEST_LOGIN ", 0), 0u) << handlers.Lines.front();
    for (const std::string& line : handlers.Lines) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("tablepass"), std::string::npos) << line;
    }
    EXPECT_EQ(handlers.Lines.back().rfind("Send request - Code: REQUEST_LOGOUT ", 0), 0u) << handlers.Lines.back();
    // Nor does the login leave it in the request buffer.
    TRequestMessage& request = s.RemoteLink()->Request();
    const std::string buffer(reinterpret_cast<const char*>(request.Buffer().Data()),
                             static_cast<size_t>(request.Buffer().Capacity()));
    EXPECT_EQ(buffer.find("secret"), std::string::npos);
}

TEST_P(RemoteSessionTest, ConnectionStaysUntilLogoutAndGoesWithTheSession) {
    {
        TDataSession s;
        handlers.Answers = {{"reader", "secret"}};
        Start(s);
        // Type and kind are fixed while connected.
        s.SetRemote(false);
        s.SetLANConnection(!lan);
        EXPECT_TRUE(s.IsRemote());
        EXPECT_EQ(s.LANConnection, lan);
        s.Logout();
        s.Logout();  // not connected: nothing
        ASSERT_TRUE(peer.WaitClosed(1));
        EXPECT_EQ(peer.CountOf(REQUEST_LOGOUT), 1);
        // Going local drops the link; a local session sends nothing.
        s.SetRemote(false);
        EXPECT_EQ(s.RemoteLink(), nullptr);
        s.SetLockWaitTime(250);
        s.AddPassword("local");
        EXPECT_TRUE(s.HasPassword("local"));
    }
    {
        TDataSession s;
        handlers.Answers = {{"reader", "secret"}};
        Start(s);
    }
    // Freed while connected: the connection is closed without a logout (the
    // component logs out first).
    ASSERT_TRUE(peer.WaitClosed(2));
    EXPECT_EQ(peer.CountOf(REQUEST_LOGOUT), 1);
    EXPECT_EQ(peer.Codes().back(), REQUEST_LOGIN);
}

TEST(RemoteSession, NoServerGivesAConnectError) {
    TDataSession s;
    s.SetRemote(true);
    s.RemotePort = 1;  // nothing listens there
    s.RemoteTimeout = 2;
    EXPECT_EQ(ErrorOf([&] { s.Connect(); }), KELPAR_REMOTECONNECT);
    EXPECT_FALSE(s.Connected);
    // A local session does not connect at all.
    TDataSession local;
    local.Connect();
    EXPECT_EQ(local.RemoteLink(), nullptr);
}

TEST(RemoteSession, LinkOverAConnectorOfTheCallersOwn) {
    auto script = std::make_shared<FakeScript>();
    script->Incoming = Frame(0, {Le32(99)}, false);
    TDataSession s;
    s.SetRemote(true);
    InstallRemoteLink(s, std::make_unique<FakeConnector>(std::vector<std::shared_ptr<FakeScript>>{script}));
    TRemoteLink* link = s.RemoteLink();
    s.Connect();  // the installed link serves: no second one is made
    EXPECT_EQ(s.RemoteLink(), link);
    EXPECT_TRUE(s.Connected);
    EXPECT_EQ(s.SessionId, 99);
    ASSERT_GE(script->Written.size(), 6u);
    EXPECT_EQ(GetLe(script->Written.data() + 4, 2), REQUEST_CONNECTPARAMS);
}

}  // namespace
}  // namespace kelpar

namespace kelpar {
namespace {

// A remote commit or rollback that fails ends the transaction on the client
// whatever the failure: the next StartTransaction goes to the server, so
// the changes after it run inside a transaction the server holds, and the
// rollback takes them back. Right after a commit or rollback that may have
// run (its answer lost), a rollback can take nothing back for sure: it says
// so and sends nothing.
TEST_P(RemoteSessionTest, AFailedCommitOrRollbackEndsTheTransactionOnTheClient) {
    enum class Way { Dropped, Refused, CallbackStatus };
    for (const uint16_t code : {REQUEST_COMMITTXN, REQUEST_ROLLBACKTXN}) {
        for (const Way way : {Way::Dropped, Way::Refused, Way::CallbackStatus}) {
            SCOPED_TRACE(RequestCodeName(code) + " " + std::to_string(static_cast<int>(way)));
            ScriptedPeer server(lan);
            bool failed = false;
            server.SetHandler([&](PeerConnection& c, const PeerRequest& r) {
                if (r.Code != code || failed) return server.Answer(c, r);
                failed = true;
                switch (way) {
                    case Way::Dropped:
                        c.Drop();
                        break;
                    case Way::Refused:
                        c.Reply(KELPAR_REMOTENOTAUTH, SixTexts("reader", "Books", "", "", "", ""));
                        break;
                    case Way::CallbackStatus:
                        c.Reply(KELPAR_REMOTECALLBACK, {Le16(4), Le32(7), Le16(50)});
                        break;
                }
            });
            TDataSession s;
            Aim(s, server);
            s.RemoteUser = "reader";
            s.RemotePassword.Assign("secret");
            s.Connect();
            s.Login();
            TDataDirectory* d = s.OpenDataDirectory("Books", "");
            ExpectAFailedEndEndsTheTransaction(*d, server, code, /*may_have_run=*/way != Way::Refused);
            s.AddPassword("tablepass");
            d->Rollback();
            std::vector<uint16_t> tail = server.Codes();
            tail.erase(tail.begin(), tail.end() - 3);
            EXPECT_EQ(tail, (std::vector<uint16_t>{REQUEST_STARTTXN, REQUEST_ADDPASSWORD, REQUEST_ROLLBACKTXN}));
            EXPECT_EQ(server.CountOf(REQUEST_STARTTXN), 2);
            s.CloseDataDirectory(d);
        }
    }
}

}  // namespace
}  // namespace kelpar
