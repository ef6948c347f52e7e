// A scripted server that runs SQL statements for the tests of remote
// statements and of the query component over a remote session. Every SELECT
// gives a result cursor over the small table of the remote cursor tests
// (TinyServer), which then answers the cursor requests on it. An execution
// may first ask for progress (callback 12) and waits for the answer.
#pragma once

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/cursor/remote/tiny_server.h"
#include "engine/core/session/data_session.h"
#include "engine/files/data/field_desc_format.h"

namespace kelpar::testing {

constexpr int32_t kServerStatement = 61;
constexpr const char* kResultTable = "RESULT1";

inline Bytes DoubleValue(double d) {
    int64_t bits = 0;
    std::memcpy(&bits, &d, sizeof d);
    return Le64(bits);
}

struct ResultServer {
    TinyServer Table;
    // The result is live: its reply ends with the result's columns (the
    // table's first two fields).
    bool Live = false;
    // Executions ask for progress first (callback 12 at 40 percent).
    bool AskProgress = false;
    // Changes the execution's reply before it goes out.
    std::function<void(std::vector<Bytes>&)> Mangle;
    // The result handles given out, in order.
    std::vector<int32_t> Results;
    std::vector<Bytes> ProgressAnswers;

    ResultServer() { Table.NeedsPassword = false; }

    std::vector<Bytes> ExecuteReply() {
        const int32_t handle = Table.NextHandle++;
        Results.push_back(handle);
        Table.Position[handle] = 0;
        std::vector<Bytes> reply = {DoubleValue(0.5), Le32(kRecords), Le32(handle), Text(kResultTable),
                                    Le8(Live ? 0 : 1), Le8(0), Le8(Live ? 0 : 1), Le8(1), Le8(Live ? 1 : 0)};
        for (Bytes& b : Table.OpenReply(handle)) reply.push_back(b);
        if (Live) {
            reply.push_back(Le16(2));
            for (int i = 0; i < 2; ++i) {
                Bytes image(kFieldDescSize);
                EncodeFieldDesc(Table.Fields[static_cast<size_t>(i)], image.data());
                reply.push_back(image);
            }
        }
        if (Mangle) Mangle(reply);
        return reply;
    }

    void Serve(PeerConnection& c, const PeerRequest& r, bool lan) {
        switch (r.Code) {
            case REQUEST_CREATESTMT:
                Table.Out(c, r, 0, {Le32(kServerStatement)});
                return;
            case REQUEST_PREPARESTMT:
                Table.Out(c, r, 0, {Le8(1), Le8(Live ? 1 : 0), Le8(0)});
                return;
            case REQUEST_SETSTMTPARAMS:
            case REQUEST_FREESTMT:
                Table.Out(c, r, 0);
                return;
            case REQUEST_EXECUTESTMT:
                if (AskProgress) {
                    executing_ = true;
                    c.Send(Frame(KELPAR_REMOTECALLBACK, {Le16(12), Le32(kServerStatement), Le16(40), Le8(0)}, !lan));
                    return;
                }
                Table.Out(c, r, 0, ExecuteReply());
                return;
            case REQUEST_CALLBACKRESPONSE:
                if (executing_) {
                    executing_ = false;
                    ProgressAnswers.push_back(r.Blocks.at(0));
                    Table.Out(c, r, 0, ExecuteReply());
                    return;
                }
                break;
            default:
                break;
        }
        Table.Serve(c, r, lan);
    }

    bool executing_ = false;
};

// A remote session logged in to a scripted server that runs statements
// through `server` (guarded by `mutex`, as the peer runs on its own thread).
struct ResultPeer {
    explicit ResultPeer(bool lan) : peer(lan) {
        peer.SetHandler([this](PeerConnection& c, const PeerRequest& r) {
            const bool ours = (r.Code >= REQUEST_CREATECURSOR && r.Code <= REQUEST_CALLBACKRESPONSE) ||
                              (r.Code >= REQUEST_CREATESTMT && r.Code <= REQUEST_FREESTMT);
            if (ours) {
                std::lock_guard g(mutex);
                server.Serve(c, r, c.Lan());
            } else {
                peer.Answer(c, r);
            }
        });
    }

    // Codes and handles of the cursor and statement requests, in order.
    std::vector<std::pair<uint16_t, int32_t>> Calls() const {
        std::vector<std::pair<uint16_t, int32_t>> calls;
        for (const PeerRequest& r : peer.Requests()) {
            if (r.Code < REQUEST_CREATECURSOR || r.Code == REQUEST_CALLBACKRESPONSE || r.Blocks.empty()) continue;
            calls.emplace_back(r.Code, r.Blocks[0].size() == 4 ? static_cast<int32_t>(r.IntAt(0)) : 0);
        }
        return calls;
    }
    // The requests of that code.
    std::vector<PeerRequest> All(uint16_t code) const {
        std::vector<PeerRequest> found;
        for (const PeerRequest& r : peer.Requests())
            if (r.Code == code) found.push_back(r);
        return found;
    }

    std::mutex mutex;
    ResultServer server;
    ScriptedPeer peer;
};

}  // namespace kelpar::testing
