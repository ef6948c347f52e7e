// Fuzzes the remote link with what a server sends back.
//
// Input: byte 0 chooses the connection kind (bit 0: LAN), the scenario
// (bits 1-2: session requests, a cursor, session settings, a statement), tracing (bit 3) and whether the harness deflates the replies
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

#include "engine/core/remote/cursor/remote_cursor_requests.h"
#include "engine/core/remote/remote_link.h"
#include "engine/sql/remote/remote_statement_requests.h"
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

// Hooks that answer as a user would.
class CursorHooks : public TRemoteCursorHooks {
public:
    bool DoPasswordHook() override { return ++asked_ < 3; }
    bool HasCallbackFilter() const override { return true; }
    bool CallCallbackFilter(std::span<const uint8_t> record, int32_t) override {
        return !record.empty() && record[0] != 0;
    }

private:
    int asked_ = 0;
};

class StatementHooks : public TRemoteStatementHooks {
public:
    uint8_t DoPassword() override { return 0; }
    void DoQueryProgress(uint16_t percent, uint8_t& abort) override { abort = percent > 90; }
};

// A cursor's life: open, a run of read-ahead fetches both ways, records,
// keys and BLOBs.
void RunCursor(TRemoteLink& link) {
    CursorHooks hooks;
    TRemoteCursorRequests cursor(link, hooks);
    cursor.CreateCursor(1);
    cursor.SetRecordSize(24);
    cursor.OpenCursor("t", false, false, false, [](TReplyMessage& r) { r.ReadBytes(4096); });
    std::vector<uint8_t> record(24);
    std::vector<uint8_t> key(cursor.State().Key().begin(), cursor.State().Key().end());
    const TRemoteCursorPosition at{key, false, false};
    cursor.SetToBegin();
    for (int i = 0; i < 6; ++i) cursor.GetNextRecord(at, record, true);
    cursor.GetPriorRecord(at, record, true);
    cursor.GetCurRecord(at, record, true);
    cursor.Find(at, key, 1, true, 0, record);
    std::vector<uint8_t> blob(64);
    int32_t read = 0;
    cursor.GetBlob(1, record, 0, blob, false, read);
    cursor.SetIndexName(at, "i");
    cursor.CloseCursor();
}

// A statement's life, with the result cursor's description read as a
// remote result reads it.
void RunStatement(TRemoteLink& link) {
    StatementHooks hooks;
    TRemoteStatementRequests statement(link, hooks);
    statement.Create(1);
    statement.Prepare("select * from t", true, 0);
    double time = 0;
    int32_t rows = 0;
    statement.Execute(true, time, rows, [&](TReplyMessage& reply) {
        if (statement.Status().StatementKind == 1) {
            ReadCursorProperties(reply);
            if (statement.Status().Live) ReadFieldDefs(reply);
        }
    });
    statement.Free();
}

void Run(TRemoteLink& link, int scenario) {
    link.Connect();
    link.Login();
    switch (scenario) {
        case 0:
            link.TableExists(1, "t", false);
            link.OpenDataDir("db");
            link.SendSessionParams({});
            break;
        case 1:
            RunCursor(link);
            break;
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
        default:
            RunStatement(link);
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
