// Fuzzes the remote link with what a server sends back.
//
// Input: byte 0 chooses the connection kind (bit 0: LAN), the scenario
// (bits 1-2), tracing (bit 3) and whether the harness deflates the replies
// (bit 4); the rest is the byte stream the server sends, from the handshake
// reply on. With bit 4 on an Internet connection, the stream is read as
// plain messages and every one after the first gets its payload replaced by
// its zlib image, so the inflated payloads are fuzzed too (random bytes are
// rarely a zlib stream); a message that does not fit is left as it is, with
// the rest of the stream. Every request the client writes is accepted; a
// reconnection goes on reading the same stream. Any failure must be an
// engine error: no crash, no hang, no read or write outside a buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/remote/remote_link.h"
#include "engine/library/base/compression.h"
#include "engine/library/base/errors.h"

#include <vector>
#include <zlib.h>

namespace {

using namespace kelpar;

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

class ReplayStream : public TRemoteStream {
public:
    explicit ReplayStream(Input& in) : in_(in) {}
    // Idle before each request; past the input the stream has ended.
    bool WaitForData(int32_t timeout_ms) override { return timeout_ms > 0; }
    int32_t Read(uint8_t* buffer, int32_t n) override {
        const size_t take = std::min(in_.size - in_.at, static_cast<size_t>(n));
        std::copy_n(in_.data + in_.at, take, buffer);
        in_.at += take;
        return static_cast<int32_t>(take);
    }
    int32_t Write(const uint8_t*, int32_t n, int32_t) override { return n; }

private:
    Input& in_;
};

class ReplayConnector : public TRemoteConnector {
public:
    explicit ReplayConnector(Input& in) : in_(in) {}
    std::unique_ptr<TRemoteStream> Open(const TRemoteSettings&, int32_t) override {
        if (++opens_ > 4) return nullptr;
        return std::make_unique<ReplayStream>(in_);
    }

private:
    Input& in_;
    int opens_ = 0;
};

class Hooks : public TRemoteSessionHooks {
public:
    bool RemoteLogin(std::string& user, std::string& password) override {
        user = "u";
        password = "p";
        return ++prompts_ < 3;
    }
    void RemoteTrace(const std::string&) override {}

private:
    int prompts_ = 0;
};

// Reads a callback's values as a cursor or a statement would.
class Target : public TRemoteCallbackTarget {
public:
    int32_t RemoteHandle() const override { return 1; }
    bool RunRemoteCallback(int16_t kind, TRemoteLink& link, TRequestMessage& answer) override {
        TReplyMessage& r = link.Reply();
        switch (kind) {
            case 0:
            case 11:
                answer.WriteInt8(1);
                return true;
            case 1: {
                uint8_t record[64];
                r.ReadReplyBlock(record, sizeof record);
                r.ReadInt32();
                answer.WriteInt8(0);
                return true;
            }
            case 2:
            case 9:
                r.ReadText(255);
                r.ReadInt16();
                return false;
            case 3:
            case 10:
                r.ReadText(255);
                return false;
            case 8:
                r.ReadInt8();
                r.ReadText(255);
                answer.WriteInt8(r.ReadInt8());
                answer.WriteInt8(r.ReadInt8());
                return true;
            case 12:
                r.ReadInt16();
                answer.WriteInt8(r.ReadInt8());
                return true;
            case 13:
                r.ReadInt8();
                r.ReadInt8();
                r.ReadInt8();
                return false;
            default:
                if (kind >= 4 && kind <= 16) r.ReadInt16();
                return false;
        }
    }
};

void Run(TRemoteLink& link, int scenario) {
    link.Connect();
    link.Login();
    switch (scenario) {
        case 0:
            link.TableExists(1, "t", false);
            link.OpenDataDir("db");
            link.SendSessionParams({});
            break;
        case 1: {
            Target target;
            for (int i = 0; i < 3; ++i) {
                link.EnsureConnected();
                link.SetRequestCode(REQUEST_EXECUTESTMT);
                link.BeginRequest();
                link.Request().WriteInt32(1);
                link.EndRequest();
                link.SendAndReceiveWithCallbacks(target);
                link.CheckReplyError();
            }
            break;
        }
        case 2: {
            TRemoteSessionParams stored;
            TRemoteSessionParams wanted;
            wanted.LockWaitTime = 5;
            link.UpdateSessionParams(stored, wanted);
            link.CommitTransaction(1, true, true);
            link.CloseDataDir(1);
            link.Logout();
            break;
        }
        default: {
            link.EnsureConnected();
            link.SetRequestCode(REQUEST_GETBLOB);
            link.BeginRequest();
            link.EndRequest();
            link.SendAndReceive();
            link.CheckReplyError();
            uint8_t block[256];
            for (;;) link.ReadReplyBlock(block, sizeof block);
        }
    }
}

uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::vector<uint8_t> DeflateReplies(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    size_t at = 0;
    for (int message = 0; at < size; ++message) {
        const size_t left = size - at;
        const uint32_t total = left >= 10 ? Le32(data + at) : 0;
        if (total < 10 || total > left) break;
        if (message == 0) {  // the handshake reply travels plain
            out.insert(out.end(), data + at, data + at + total);
        } else {
            uLongf packed_length = compressBound(total - 10);
            std::vector<uint8_t> packed(packed_length);
            compress2(packed.data(), &packed_length, data + at + 10, total - 10, 9);
            const uint32_t wire_total = static_cast<uint32_t>(packed_length) + 10;
            const uint8_t head[10] = {
                static_cast<uint8_t>(wire_total), static_cast<uint8_t>(wire_total >> 8),
                static_cast<uint8_t>(wire_total >> 16), static_cast<uint8_t>(wire_total >> 24),
                data[at + 4], data[at + 5],
                static_cast<uint8_t>(packed_length), static_cast<uint8_t>(packed_length >> 8),
                static_cast<uint8_t>(packed_length >> 16), static_cast<uint8_t>(packed_length >> 24)};
            out.insert(out.end(), head, head + 10);
            out.insert(out.end(), packed.begin(), packed.begin() + static_cast<long>(packed_length));
        }
        at += total;
    }
    out.insert(out.end(), data + at, data + size);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const bool capped = [] {
        SetMaxDecompressedSize(1 << 20);  // keeps every case small and fast
        return true;
    }();
    (void)capped;
    std::vector<uint8_t> deflated;
    Input in{data + 1, size - 1};
    if ((data[0] & 0x11) == 0x10) {
        deflated = DeflateReplies(data + 1, size - 1);
        in = Input{deflated.data(), deflated.size()};
    }
    TRemoteSettings settings;
    settings.LANConnection = (data[0] & 1) != 0;
    settings.RemoteUser = "u";
    settings.RemotePassword.Assign("p");
    settings.RemoteTrace = (data[0] & 8) != 0;
    Hooks hooks;
    TRemoteLink link(settings, hooks, std::make_unique<ReplayConnector>(in));
    try {
        Run(link, (data[0] >> 1) & 3);
    } catch (const EKELPAREngineError&) {
    }
    return 0;
}
