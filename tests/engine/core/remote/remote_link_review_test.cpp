// The link's requests sent the way its header lays down (SendAndReceive,
// then CheckReplyError and the reply's values), answered with a reply that
// no request of the session can take: the server callback status. Like any
// reply that does not fit, it must follow the lost-connection rule: a read
// is asked again once and then answered, a change is never sent again and
// its caller hears that it may have run.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/remote/remote_link.h"
#include "engine/library/base/errorcodes.h"
#include "link_fixture.h"
#include "scripted_peer.h"

namespace kelpar {
namespace {

using namespace kelpar::testing;

TEST(RemoteLinkReview, ACallbackReplyToAPlainRequestFollowsTheLostConnectionRule) {
    for (const uint16_t code : {REQUEST_TABLEEXISTS, REQUEST_STARTTXN}) {
        SCOPED_TRACE(RequestCodeName(code));
        ScriptedPeer server(true);
        bool spoiled = false;
        server.SetHandler([&](PeerConnection& c, const PeerRequest& r) {
            if (r.Code == code && !spoiled) {
                spoiled = true;
                c.Reply(KELPAR_REMOTECALLBACK, {Le16(4), Le32(7), Le16(50)});
            } else {
                server.Answer(c, r);
            }
        });
        TestHooks hooks;
        TRemoteSettings settings;
        settings.RemotePort = server.Port();
        settings.LANConnection = true;
        settings.RemoteTimeout = 5;
        settings.RemoteUser = "reader";
        settings.RemotePassword.Assign("secret");
        TRemoteLink link(settings, hooks);
        link.Connect();
        link.Login();
        uint8_t exists = 0;
        const uint16_t told = ErrorOf([&] {
            link.EnsureConnected();
            link.SetRequestCode(code);
            link.BeginRequest();
            link.Request().WriteInt32(7);
            if (code == REQUEST_TABLEEXISTS) {
                link.Request().WriteText("titles");
                link.Request().WriteInt8(0);
            }
            link.EndRequest();
            link.SendAndReceive();
            link.CheckReplyError();
            if (code == REQUEST_TABLEEXISTS) exists = link.Reply().ReadInt8();
        });
        if (code == REQUEST_TABLEEXISTS) {
            EXPECT_EQ(told, 0);
            EXPECT_EQ(exists, 1);
            EXPECT_EQ(server.CountOf(code), 2);
        } else {
            EXPECT_EQ(told, KELPAR_REMOTECONNECT);
            EXPECT_EQ(server.CountOf(code), 1);
        }
    }
}

}  // namespace
}  // namespace kelpar
