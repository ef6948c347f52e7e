// A scripted server that plays one small table for the tests of remote
// cursors and of the components over them: the table's open reply, cursor
// states, record fetches, edits, appends, BLOB reads, filters and clones.
// Hostile modes spoil the next reply to one request code: sent twice at
// once, its copy sent right behind it or ahead of the next reply, made
// malformed, or led by a callback the request cannot take (see THostile).
// What the server ran is in Calls whatever it answered. Where may hide
// records from every cursor, as a filter the server keeps (a live result's
// WHERE) does; a view without records has no position.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/remote/scripted_peer.h"
#include "engine/core/cursor/cursor_test_support.h"
#include "engine/core/remote/request_codes.h"
#include "engine/core/session/data_session.h"
#include "engine/files/blob/blob_format.h"
#include "engine/files/data/data_header.h"
#include "engine/files/data/field_desc_format.h"
#include "engine/files/index/index_header.h"
#include "engine/library/base/errorcodes.h"

namespace kelpar::testing {

constexpr int kRecords = 5;
constexpr int32_t kFirstHandle = 31;

// How the next reply to TinyServer::HostileCode goes out.
enum class THostile {
    None,
    DoubledAtOnce,        // the reply and its copy in one write
    CopyBeforeNextReply,  // the copy goes out ahead of the next reply
    UnknownStatus,        // a status no server sends, without texts
    LastBlockMissing,     // the reply without its last value
    LongKey,              // the state's key 600 bytes long
    NegativeLength,       // the first value's length is -5
    CopyBehind,           // the copy in a write of its own, arriving only
                          // after the next request went out (the next
                          // reply follows it after a pause)
    CallbackOtherHandle,  // led by a progress callback for another handle
    CallbackKindOnly,     // led by a callback that holds only its kind
    CallbackUnknownKind,  // led by a callback of a kind no cursor knows
    StatusAsCallback,     // the reply with the callback status
};

inline const char* NameOf(THostile h) {
    switch (h) {
        case THostile::None: return "none";
        case THostile::DoubledAtOnce: return "doubled at once";
        case THostile::CopyBeforeNextReply: return "copy before the next reply";
        case THostile::UnknownStatus: return "unknown status";
        case THostile::LastBlockMissing: return "last block missing";
        case THostile::LongKey: return "600-byte key";
        case THostile::NegativeLength: return "negative block length";
        case THostile::CopyBehind: return "copy right behind";
        case THostile::CallbackOtherHandle: return "callback for another handle";
        case THostile::CallbackKindOnly: return "callback of its kind only";
        case THostile::CallbackUnknownKind: return "callback of an unknown kind";
        case THostile::StatusAsCallback: return "status read as a callback";
    }
    return "?";
}

// The server side of one table of kRecords records in physical order: the
// key of record n is n itself. Every cursor handle has its own position
// (0 before the first record, kRecords + 1 after the last). A deleted
// record keeps its number and is passed over.
struct TinyServer {
    std::vector<TFieldDesc> Fields;
    uint16_t RecordSize = 0;
    std::vector<Bytes> Records;
    std::vector<bool> Deleted = std::vector<bool>(kRecords, false);
    Bytes Blob = Text("a memo of some length");

    bool NeedsPassword = true;
    bool PasswordGiven = false;
    bool RefuseFilters = false;
    bool BreakNextReply = false;
    // The next reply to this code goes out as Hostile says (once).
    uint16_t HostileCode = 0;
    THostile Hostile = THostile::None;
    // A filter the server keeps on its cursors that the client does not
    // know of (a live result's WHERE): only records it accepts are seen.
    std::function<bool(const Bytes&)> Where;
    // Records the server appended.
    std::vector<Bytes> Appended;
    int32_t NextHandle = kFirstHandle;
    std::map<int32_t, int> Position;
    std::vector<std::pair<uint16_t, int32_t>> Calls;  // code, handle

    TinyServer() {
        Fields = MakeFields({{"Id", kFieldTypeInteger, 0, kSubTypeAutoInc},
                             {"Name", kFieldTypeString, 10},
                             {"Notes", kFieldTypeBlob, 0, kSubTypeMemo}},
                            RecordSize);
        for (int n = 1; n <= kRecords; ++n) {
            std::vector<uint8_t> r = MakeRecord(RecordSize, n);
            SetString(r, Fields[1], "name" + std::to_string(n));
            Records.push_back(r);
        }
    }

    bool Live(int pos) const {
        return pos >= 1 && pos <= kRecords && !Deleted[static_cast<size_t>(pos - 1)] &&
               (!Where || Where(Records[static_cast<size_t>(pos - 1)]));
    }
    int LiveCount() const {
        int n = 0;
        for (int pos = 1; pos <= kRecords; ++pos) n += Live(pos);
        return n;
    }

    std::vector<Bytes> State(int32_t handle) {
        const int pos = Position[handle];
        const int on = std::clamp(pos, 1, kRecords);
        int sequence = 0;
        for (int n = 1; n <= std::min(pos, kRecords); ++n) sequence += Live(n);
        if (pos > kRecords) ++sequence;
        Bytes counts = Le32(LiveCount());
        Append(counts, Le32(LiveCount()));
        if (LiveCount() == 0) {
            // An empty view has no position: sequence 0, record 0, BOF and
            // EOF both set.
            return {Le32(0), Le32(0), counts, Le32(kRecords), Le32(kRecords), Le64(0), Le32(0), Le32(0), Le8(1), Le8(1)};
        }
        return {Le32(sequence), Le32(on), counts, Le32(kRecords), Le32(kRecords),
                Le64(0), Le32(LiveCount()), Le32(on), Le8(pos == 0), Le8(pos > kRecords)};
    }

    // The next live position from pos in direction step (0 or kRecords + 1
    // at the ends).
    int Step(int pos, int step) const {
        do {
            pos = std::clamp(pos + step, 0, kRecords + 1);
        } while (pos >= 1 && pos <= kRecords && !Live(pos));
        return pos;
    }

    std::vector<Bytes> OpenReply(int32_t handle) {
        TDataFileHeader h;
        h.Version = kDataFileVersion;
        h.NextRecordNo = kRecords + 1;
        h.LastAutoInc = kRecords;
        h.RecordSize = RecordSize;
        h.FieldCount = static_cast<uint16_t>(Fields.size());
        h.BlobFieldCount = 1;
        h.BlobBlockSize = 512;
        Bytes data(kDataHeaderSize);
        EncodeDataHeader(h, data.data());
        std::vector<Bytes> reply = {Le8(0), data};
        for (const TFieldDesc& d : Fields) {
            Bytes image(kFieldDescSize);
            EncodeFieldDesc(d, image.data());
            reply.push_back(image);
        }
        TIndexFileHeader ih;
        ih.Version = 5;
        ih.NextPageNo = 1;
        ih.RecordCount = kRecords;
        ih.NoPrimaryIndex = 1;
        Bytes index(kIndexHeaderSize);
        EncodeIndexHeader(ih, index.data());
        reply.push_back(index);
        reply.push_back(Bytes(kBlobHeaderSize, 0));
        for (Bytes& b : State(handle)) reply.push_back(b);
        reply.push_back(Le8(255));
        return reply;
    }

    static int32_t KeyOf(const PeerRequest& r) { return static_cast<int32_t>(r.IntAt(1)); }
    // The server repositions on the CursorPosition a request carries: the
    // client's cursor may stand behind the server's after a read-ahead.
    void Reposition(int32_t handle, const PeerRequest& r) {
        if (r.Blocks.at(2) == Le8(1)) {
            Position[handle] = 0;
        } else if (r.Blocks.at(3) == Le8(1)) {
            Position[handle] = kRecords + 1;
        } else {
            Position[handle] = KeyOf(r);
        }
    }

    // Sends one reply, spoiled when the hostile mode is set for its code.
    // A held copy goes out ahead of the next reply on the same connection.
    void Out(PeerConnection& c, const PeerRequest& r, uint16_t status, std::vector<Bytes> blocks = {}) {
        const bool compress = !c.Lan();
        Bytes message = Frame(status, blocks, compress);
        Bytes wire;
        if (!held_.empty() && held_connection_ == r.Connection) {
            wire = held_;
            if (held_late_) {
                // The copy is all the client finds after its request; the
                // real reply comes when it has taken (or refused) the copy.
                c.Send(wire);
                wire.clear();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        held_.clear();
        held_late_ = false;
        const THostile mode = r.Code == HostileCode ? Hostile : THostile::None;
        if (mode != THostile::None) Hostile = THostile::None;
        switch (mode) {
            case THostile::None:
                break;
            case THostile::CopyBehind:
                held_ = message;
                held_connection_ = r.Connection;
                held_late_ = true;
                break;
            case THostile::CallbackOtherHandle:
                Append(wire, Frame(KELPAR_REMOTECALLBACK, {Le16(4), Le32(r.Code == REQUEST_CREATECURSOR ? 1 : static_cast<int32_t>(r.IntAt(0)) + 1), Le16(50)}, compress));
                break;
            case THostile::CallbackKindOnly:
                Append(wire, Frame(KELPAR_REMOTECALLBACK, {Le16(4)}, compress));
                break;
            case THostile::CallbackUnknownKind:
                Append(wire, Frame(KELPAR_REMOTECALLBACK, {Le16(12), Le32(static_cast<int32_t>(r.IntAt(0))), Le16(50), Le8(0)}, compress));
                break;
            case THostile::StatusAsCallback:
                message = Frame(KELPAR_REMOTECALLBACK, blocks, compress);
                break;
            case THostile::DoubledAtOnce:
                Append(wire, message);
                break;
            case THostile::CopyBeforeNextReply:
                held_ = message;
                held_connection_ = r.Connection;
                break;
            case THostile::UnknownStatus:
                message = Frame(4321, {}, compress);
                break;
            case THostile::LastBlockMissing:
                blocks.pop_back();
                message = Frame(status, blocks, compress);
                break;
            case THostile::LongKey:
                blocks.at(7) = Bytes(600, 1);
                message = Frame(status, blocks, compress);
                break;
            case THostile::NegativeLength: {
                Bytes payload = Payload(blocks);
                const Bytes minus = Le32(-5);
                std::copy(minus.begin(), minus.end(), payload.begin());
                message = FramePayload(status, payload, compress);
                break;
            }
        }
        Append(wire, message);
        c.Send(wire);
    }

    void Serve(PeerConnection& c, const PeerRequest& r, bool lan) {
        const int32_t h = r.Code == REQUEST_CREATECURSOR || r.Code == REQUEST_CALLBACKRESPONSE ? 0 : r.IntAt(0);
        Calls.emplace_back(r.Code, h);
        if (BreakNextReply && r.Code != REQUEST_CALLBACKRESPONSE) {
            BreakNextReply = false;
            // A state whose key is longer than any key buffer.
            std::vector<Bytes> s = State(h);
            s[7] = Bytes(600, 1);
            Out(c, r, 0, s);
            return;
        }
        std::vector<Bytes> reply;
        switch (r.Code) {
            case REQUEST_GETCURRECORD:
            case REQUEST_CLONECURRECORD:
            case REQUEST_GETNEXTRECORD:
            case REQUEST_GETPRIORRECORD:
            case REQUEST_MODIFYRECORD:
            case REQUEST_DELETERECORD:
            case REQUEST_CLONECURSOR:
            case REQUEST_REFRESH:
                Reposition(h, r);
                break;
            default:
                break;
        }
        // A read of the current record in an empty view finds none.
        if (r.Code == REQUEST_GETCURRECORD && LiveCount() == 0) {
            reply = {Le16(KELPAR_NOCURRREC)};
            for (Bytes& b : State(h)) reply.push_back(b);
            if (!r.Blocks.at(4).empty()) reply.push_back(Bytes(RecordSize, 0));
            Out(c, r, 0, reply);
            return;
        }
        // A record request off the records (a client out of step) is
        // refused rather than served from outside the table.
        if ((r.Code == REQUEST_GETCURRECORD || r.Code == REQUEST_MODIFYRECORD || r.Code == REQUEST_DELETERECORD) &&
            !Live(Position[h])) {
            Out(c, r, KELPAR_RECNOTFOUND, SixTexts("", "", "", "", "", "no current record"));
            return;
        }
        switch (r.Code) {
            case REQUEST_CREATECURSOR:
                reply = {Le32(NextHandle++)};
                break;
            case REQUEST_OPENCURSOR:
                if (NeedsPassword && !PasswordGiven) {
                    pending_open_ = static_cast<int32_t>(r.IntAt(0));
                    c.Send(Frame(KELPAR_REMOTECALLBACK, {Le16(0), Le32(pending_open_)}, !lan));
                    return;
                }
                reply = OpenReply(h);
                break;
            case REQUEST_CALLBACKRESPONSE:
                PasswordGiven = r.Blocks.at(0) == Le8(1);
                if (PasswordGiven) {
                    Out(c, r, 0, OpenReply(pending_open_));
                } else {
                    Out(c, r, 10243, SixTexts("", "", "", "", "", "no password"));
                }
                return;
            case REQUEST_CLONECURSOR: {
                const int32_t copy = NextHandle++;
                Position[copy] = Position[h];
                reply = {Le32(copy)};
                for (Bytes& b : State(h)) reply.push_back(b);
                break;
            }
            case REQUEST_SETTOBEGIN:
                Position[h] = 0;
                reply = State(h);
                break;
            case REQUEST_SETTORECBUF:
                Position[h] = Position[static_cast<int32_t>(r.IntAt(4))];
                reply = {Le16(0)};
                for (Bytes& b : State(h)) reply.push_back(b);
                break;
            case REQUEST_EMPTYTABLE:
                Position[h] = 0;
                reply = State(h);
                break;
            case REQUEST_SETTOEND:
                Position[h] = kRecords + 1;
                reply = State(h);
                break;
            case REQUEST_REFRESH:
                reply = State(h);
                break;
            case REQUEST_GETCURRECORD:
                reply = {Le16(0)};
                for (Bytes& b : State(h)) reply.push_back(b);
                if (!r.Blocks.at(4).empty()) reply.push_back(Records[Position[h] - 1]);
                break;
            case REQUEST_MODIFYRECORD:
                Records[Position[h] - 1] = r.Blocks.at(4);
                // With Reposition the cursor finds the record again in its
                // view: one the view no longer shows leaves the cursor on
                // the next record it shows (the last one when none follows).
                if (r.Blocks.at(6) == Le8(1) && !Live(Position[h])) {
                    int& pos = Position[h];
                    const int was = pos;
                    pos = Step(was, 1);
                    if (pos > kRecords) pos = Step(was, -1);
                }
                reply = State(h);
                break;
            case REQUEST_APPENDRECORD:
                Appended.push_back(r.Blocks.at(4));
                reply = State(h);
                break;
            case REQUEST_DELETERECORD:
                // With Reposition the cursor goes on to the next record.
                Deleted[static_cast<size_t>(Position[h] - 1)] = true;
                if (r.Blocks.at(5) == Le8(1)) Position[h] = Step(Position[h], 1);
                reply = State(h);
                break;
            case REQUEST_PUTBLOB: {
                const auto offset = static_cast<size_t>(r.IntAt(3));
                const Bytes& data = r.Blocks.at(5);
                if (Blob.size() < offset + data.size()) Blob.resize(offset + data.size());
                std::copy(data.begin(), data.end(), Blob.begin() + static_cast<long>(offset));
                reply = {Le16(0), r.Blocks.at(2)};
                break;
            }
            case REQUEST_TRUNCATEBLOB:
                Blob.resize(static_cast<size_t>(r.IntAt(3)));
                reply = {Le16(0), r.Blocks.at(2)};
                break;
            case REQUEST_GETBLOBSIZE:
                reply = {Le16(0), Le32(static_cast<int32_t>(Blob.size()))};
                break;
            case REQUEST_GETNEXTRECORD:
            case REQUEST_GETPRIORRECORD: {
                const int step = r.Code == REQUEST_GETNEXTRECORD ? 1 : -1;
                const int32_t count = static_cast<int32_t>(r.IntAt(4));
                for (int i = 0; i < count; ++i) {
                    int& pos = Position[h];
                    pos = Step(pos, step);
                    const bool out = pos == 0 || pos > kRecords;
                    reply.push_back(Le16(out ? (step > 0 ? KELPAR_EOF : KELPAR_BOF) : 0));
                    for (Bytes& b : State(h)) reply.push_back(b);
                    reply.push_back(out ? Bytes(RecordSize, 0) : Records[pos - 1]);
                    if (out) break;
                }
                break;
            }
            case REQUEST_OPENBLOB:
                reply = {Le16(0), r.Blocks.at(5)};
                for (Bytes& b : State(h)) reply.push_back(b);
                break;
            case REQUEST_GETBLOB: {
                const int32_t offset = static_cast<int32_t>(r.IntAt(3));
                const int32_t count = static_cast<int32_t>(r.IntAt(4));
                const int32_t n = std::max(0, std::min<int32_t>(count, static_cast<int32_t>(Blob.size()) - offset));
                reply = {Le16(0), Le32(n), Bytes(Blob.begin() + offset, Blob.begin() + offset + n)};
                break;
            }
            case REQUEST_ADDCALLBACKFILTER:
            case REQUEST_ADDEXPRFILTER:
                if (RefuseFilters) {
                    Out(c, r, 10020, SixTexts("", "", "", "", "", "refused"));
                    return;
                }
                reply = {Le32(900 + static_cast<int32_t>(Calls.size()))};
                if (r.Code == REQUEST_ADDEXPRFILTER) reply.push_back(Le8(0));
                break;
            case REQUEST_ACTIVATEFILTER:
            case REQUEST_DEACTIVATEFILTER:
            case REQUEST_DROPFILTER:
                reply = State(h);
                break;
            default:
                break;
        }
        Out(c, r, 0, reply);
    }

    int32_t pending_open_ = 0;
    Bytes held_;
    int held_connection_ = 0;
    bool held_late_ = false;
};

// The peer hands the cursor requests to server, one at a time under mutex,
// and answers the session's requests as a well-behaved server would.
inline void ServeCursorRequests(ScriptedPeer& peer, TinyServer& server, std::mutex& mutex) {
    peer.SetHandler([&peer, &server, &mutex](PeerConnection& c, const PeerRequest& r) {
        if (r.Code >= REQUEST_CREATECURSOR && r.Code <= REQUEST_CALLBACKRESPONSE) {
            std::lock_guard g(mutex);
            server.Serve(c, r, true);
        } else {
            peer.Answer(c, r);
        }
    });
}

// The engine session set up for the scripted peer on port and logged in as
// the peer's user.
inline void LogInToPeer(TDataSession& session, uint16_t port, bool lan) {
    session.SetLANConnection(lan);
    session.SetRemote(true);
    session.RemotePort = port;
    session.RemoteTimeout = 5;
    session.RemoteUser = "reader";
    session.RemotePassword.Assign("secret");
    session.Connect();
    session.Login();
}

}  // namespace kelpar::testing
