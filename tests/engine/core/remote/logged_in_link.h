// A link logged in to a scripted server, for the tests of what cursors and
// statements send over it: the server answers session requests as a
// well-behaved server would and hands the requests of codes first..last to
// the test.
#pragma once

#include <functional>
#include <memory>

#include "engine/library/base/errorcodes.h"
#include "link_fixture.h"
#include "scripted_peer.h"

namespace kelpar::testing {

class LoggedInLink {
public:
    LoggedInLink(bool lan, uint16_t first, uint16_t last) : peer(lan), first_(first), last_(last) {
        settings.RemotePort = peer.Port();
        settings.LANConnection = lan;
        settings.RemoteTimeout = 5;
        settings.RemoteUser = "reader";
        settings.RemotePassword.Assign("secret");
        link = std::make_unique<TRemoteLink>(settings, session_hooks);
        link->Connect();
        link->Login();
    }

    // Requests of the test's codes get reply(request); the rest Answer.
    void Serve(std::function<void(PeerConnection&, const PeerRequest&)> reply) {
        peer.SetHandler([this, reply](PeerConnection& c, const PeerRequest& r) {
            if (r.Code >= first_ && r.Code <= last_) {
                reply(c, r);
            } else {
                peer.Answer(c, r);
            }
        });
    }
    // The last request of that code (empty when none came).
    PeerRequest Last(uint16_t code) const {
        PeerRequest last;
        for (const PeerRequest& r : peer.Requests())
            if (r.Code == code) last = r;
        return last;
    }

    ScriptedPeer peer;
    TRemoteSettings settings;
    TestHooks session_hooks;
    std::unique_ptr<TRemoteLink> link;

private:
    uint16_t first_;
    uint16_t last_;
};

// A server callback of kind for handle, with its values, framed for the
// connection kind.
inline Bytes CallbackMessage(int16_t kind, int32_t handle, std::vector<Bytes> values, bool lan) {
    std::vector<Bytes> blocks = {Le16(static_cast<uint16_t>(kind)), Le32(handle)};
    for (Bytes& v : values) blocks.push_back(std::move(v));
    return Frame(KELPAR_REMOTECALLBACK, blocks, !lan);
}

}  // namespace kelpar::testing
