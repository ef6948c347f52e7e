// A remote cursor's requests against a scripted server on the loopback
// address, on both connection kinds: the request bytes of every kind, the
// read-ahead cache, the server's callbacks and replies that do not fit.
#include "engine/core/remote/cursor/remote_cursor_requests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include "../logged_in_link.h"
#include "engine/library/base/errorcodes.h"

namespace kelpar {
namespace {

using namespace kelpar::testing;

// The handle set on the fixture's cursor; requests send it as their first block, and callbacks
// must name it to be taken.
constexpr int32_t kCursor = 31;

// A CursorState as the server sends it.
std::vector<Bytes> State(int32_t seq, int32_t phys, int32_t visible, int32_t total, const Bytes& key = {1, 2, 3, 4},
                         bool bof = false, bool eof = false) {
    // Visible and total share one block. The tests read SequenceNo, PhysicalRecordNo,
    // VisibleCount, TotalCount, Counters.Stamp and the key back from these ten blocks, with bof
    // and eof last as single bytes.
    Bytes counts = Le32(visible);
    Append(counts, Le32(total));
    return {Le32(seq), Le32(phys), counts, Le32(total), Le32(9), Le64(0x1122334455667788), Le32(total),
            key, Le8(bof), Le8(eof)};
}

// Concatenates block lists in order, so a result can be put before or after a state.
std::vector<Bytes> Join(std::initializer_list<std::vector<Bytes>> parts) {
    std::vector<Bytes> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// What the hooks saw, and what they answer.
struct RecordingHooks : TRemoteCursorHooks {
    // Counts each prompt and answers with PasswordAnswer, which the server receives back as a
    // byte.
    bool DoPasswordHook() override {
        ++PasswordAsked;
        return PasswordAnswer;
    }
    // The filter callback is offered only when a test sets Filter.
    bool HasCallbackFilter() const override { return Filter; }
    // Keeps the record number and accepts only a 4-byte record that starts with 'x'.
    bool CallCallbackFilter(std::span<const uint8_t> record, int32_t record_no) override {
        FilteredRecordNo = record_no;
        return record.size() == 4 && record[0] == 'x';
    }
    void DoIndexProgress(int16_t percent) override { Progress.push_back(percent); }
    void DoRepairProgress(const std::string& step, int16_t percent) override {
        Steps.push_back(step);
        Progress.push_back(percent);
    }
    // Keeps the cause and context and sets stop_asking true and cont false, which the server
    // receives back as 1 and 0.
    void DoDataLost(uint8_t cause, const std::string& context, bool& stop_asking, bool& cont) override {
        LostCause = cause;
        LostContext = context;
        stop_asking = true;
        cont = false;
    }

    int PasswordAsked = 0;
    bool PasswordAnswer = true;
    bool Filter = false;
    int32_t FilteredRecordNo = 0;
    std::vector<int16_t> Progress;
    std::vector<std::string> Steps;
    int LostCause = -1;
    std::string LostContext;
};

// Each test runs once for each connection kind. The cursor is given handle 31 and 4-byte records,
// and it talks to the scripted peer through the logged-in link.
class RemoteCursorTest : public ::testing::TestWithParam<bool>, public LoggedInLink {
protected:
    RemoteCursorTest() : LoggedInLink(GetParam(), REQUEST_CREATECURSOR, REQUEST_CALLBACKRESPONSE) {
        cursor = std::make_unique<TRemoteCursorRequests>(*link, hooks);
        cursor->SetHandle(kCursor);
        cursor->SetRecordSize(4);
    }
    // The cursor, built on *link, is destroyed before the link.
    ~RemoteCursorTest() override {
        cursor.reset();
        link.reset();
    }

    // The requests a cursor sent, in order.
    std::vector<PeerRequest> CursorRequests() const {
        std::vector<PeerRequest> out;
        for (const PeerRequest& r : peer.Requests()) {
            if (r.Code >= REQUEST_CREATECURSOR && r.Code <= REQUEST_DEACTIVATEFILTER) out.push_back(r);
        }
        return out;
    }

    // What the caller of a request whose every reply does not fit is told:
    // the link is dropped each time, a read is asked twice and then
    // reported as a lost connection, any other request is asked once and
    // may have run.
    void ExpectThrownOut(uint16_t error, size_t requests_before) const {
        const std::vector<PeerRequest> sent = CursorRequests();
        ASSERT_GT(sent.size(), requests_before);
        // The request kind is judged by the last cursor request, and the count by requests_before,
        // which the caller takes just before the failing call.
        const uint16_t code = sent.back().Code;
        const bool read = RequestOnlyReads(code);
        EXPECT_EQ(error, read ? KELPAR_REMOTECOMMLOST : KELPAR_REMOTECONNECT) << RequestCodeName(code);
        EXPECT_EQ(sent.size() - requests_before, read ? 2u : 1u) << RequestCodeName(code);
        EXPECT_FALSE(link->Connected());
    }

    RecordingHooks hooks;
    std::unique_ptr<TRemoteCursorRequests> cursor;
};

INSTANTIATE_TEST_SUITE_P(Kinds, RemoteCursorTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Lan" : "Internet"; });

const Bytes kKey = {9, 8, 7, 6};
// kAt is the position most calls send: key 9, 8, 7, 6 and two flags. kAtBlocks is its wire form:
// the key, then each flag as a single byte.
const TRemoteCursorPosition kAt{kKey, true, false};
const std::vector<Bytes> kAtBlocks = {kKey, Le8(1), Le8(0)};

// One request kind: the call, the blocks that must go out after the code,
// and the reply values the server sends back.
struct RequestCase {
    const char* Name;
    uint16_t Code;
    std::function<void(TRemoteCursorRequests&)> Call;
    // Sent is compared with the request's blocks one for one, handle first; Reply is what the
    // scripted server sends back with result code 0.
    std::vector<Bytes> Sent;
    std::vector<Bytes> Reply;
};

TEST_P(RemoteCursorTest, EveryRequestKindGoesOutAsLaidDown) {
    Bytes record = {'a', 'b', 'c', 'd'};
    Bytes desc(120, 0x5a);
    // s stands at sequence 3, record 12, with 40 visible of 41; any reply that ends in it must
    // leave the cursor in that state.
    const std::vector<Bytes> s = State(3, 12, 40, 41);
    const std::vector<RequestCase> cases = {
        {"create", REQUEST_CREATECURSOR, [](auto& c) { EXPECT_EQ(c.CreateCursor(7), kCursor); }, {Le32(7)},
         {Le32(kCursor)}},
        {"open", REQUEST_OPENCURSOR,
         [](auto& c) {
             // The open's reply starts with a byte the caller's callback reads before the state,
             // and the byte after the state, 2, is the value OpenCursor returns.
             bool table_reply = false;
             EXPECT_EQ(c.OpenCursor("books", true, false, true,
                                    [&](TReplyMessage& r) { table_reply = r.ReadInt8() == 1; }),
                       2);
             EXPECT_TRUE(table_reply);
         },
         {Le32(kCursor), Text("books"), Le8(1), Le8(0), Le8(1)}, Join({{Le8(1)}, s, {Le8(2)}})},
        {"close", REQUEST_CLOSECURSOR, [](auto& c) { c.CloseCursor(); }, {Le32(kCursor)}, {}},
        {"clone", REQUEST_CLONECURSOR, [](auto& c) { EXPECT_EQ(c.CloneCursor(kAt), 44); },
         Join({{Le32(kCursor)}, kAtBlocks}), Join({{Le32(44)}, s})},
        {"free", REQUEST_FREECURSOR, [](auto& c) { c.FreeCursor(); }, {Le32(kCursor)}, {}},
        {"index name", REQUEST_SETINDEXNAME, [](auto& c) { EXPECT_EQ(c.SetIndexName(kAt, "ByTitle"), 3); },
         Join({{Le32(kCursor)}, kAtBlocks, {Text("ByTitle")}}), Join({{Le8(3)}, s})},
        {"begin", REQUEST_SETTOBEGIN, [](auto& c) { c.SetToBegin(); }, {Le32(kCursor)},
         State(0, 0, 40, 41, {1, 2, 3, 4}, true)},
        {"end", REQUEST_SETTOEND, [](auto& c) { c.SetToEnd(); }, {Le32(kCursor)},
         State(41, 0, 40, 41, {1, 2, 3, 4}, false, true)},
        {"rec no", REQUEST_SETTORECNO, [](auto& c) { c.SetToRecNo(17); }, {Le32(kCursor), Le32(17)}, s},
        {"rec buf", REQUEST_SETTORECBUF,
         [](auto& c) { EXPECT_EQ(c.SetToRecBuf(kAt, 50, TRemoteCursorPosition{kKey, false, true}), 0); },
         Join({{Le32(kCursor)}, kAtBlocks, {Le32(50), kKey, Le8(0), Le8(1)}}), Join({{Le16(0)}, s})},
        {"cur record", REQUEST_GETCURRECORD,
         [&](auto& c) {
             // The caller's record "abcd" goes out with the request, and the reply's "wxyz"
             // replaces it.
             Bytes buffer = record;
             EXPECT_EQ(c.GetCurRecord(kAt, buffer, true), 0);
             EXPECT_EQ(buffer, Text("wxyz"));
         },
         Join({{Le32(kCursor)}, kAtBlocks, {record, Le8(1)}}), Join({{Le16(0)}, s, {Text("wxyz")}})},
        {"clone record", REQUEST_CLONECURRECORD,
         [](auto& c) {
             // The reply's KELPAR_EOF is returned as the result, although a state and a record
             // follow it.
             Bytes buffer(4);
             EXPECT_EQ(c.CloneCurRecord(kAt, buffer), KELPAR_EOF);
         },
         Join({{Le32(kCursor)}, kAtBlocks}), Join({{Le16(KELPAR_EOF)}, s, {Text("wxyz")}})},
        {"append", REQUEST_APPENDRECORD, [&](auto& c) { c.AppendRecord(kAt, record, true); },
         Join({{Le32(kCursor)}, kAtBlocks, {record, Le8(1)}}), s},
        {"modify", REQUEST_MODIFYRECORD, [&](auto& c) { c.ModifyRecord(kAt, record, true, false); },
         Join({{Le32(kCursor)}, kAtBlocks, {record, Le8(1), Le8(0)}}), s},
        {"delete", REQUEST_DELETERECORD, [&](auto& c) { c.DeleteRecord(kAt, record, false); },
         Join({{Le32(kCursor)}, kAtBlocks, {record, Le8(0)}}), s},
        {"flush", REQUEST_FLUSHBUFFERS, [](auto& c) { c.FlushBuffers(true, false, true, false, true); },
         {Le32(kCursor), Le8(1), Le8(0), Le8(1), Le8(0), Le8(1)}, {}},
        {"refresh", REQUEST_REFRESH, [](auto& c) { c.Refresh(kAt); }, Join({{Le32(kCursor)}, kAtBlocks}), s},
        {"bookmark", REQUEST_SETTOBOOKMARK, [](auto& c) { EXPECT_TRUE(c.SetToBookmark(kKey, true, false)); },
         {Le32(kCursor), kKey, Le8(1), Le8(0)}, Join({{Le8(1)}, s})},
        {"find", REQUEST_FIND,
         [](auto& c) {
             Bytes buffer(4);
             // Find sends the 3-byte key, the field count 1 and three flags. It returns false from
             // the reply's leading zero byte and still copies "near".
             EXPECT_FALSE(c.Find(kAt, Bytes{'S', 'm', 'i'}, 1, true, 3, buffer));
             EXPECT_EQ(buffer, Text("near"));
         },
         Join({{Le32(kCursor)}, kAtBlocks, {Text("Smi"), Le32(1), Le8(1), Le8(3), Le8(1)}}),
         Join({{Le8(0)}, s, {Text("near")}})},
        {"range", REQUEST_SETRANGE, [](auto& c) { c.SetRange(kAt, Bytes{1}, 1, Bytes{2, 2}, 2); },
         Join({{Le32(kCursor)}, kAtBlocks, {Bytes{1}, Le32(1), Bytes{2, 2}, Le32(2)}}), s},
        {"reset range", REQUEST_RESETRANGE, [](auto& c) { c.ResetRange(kAt); },
         Join({{Le32(kCursor)}, kAtBlocks}), s},
        {"unlock", REQUEST_WRITEUNLOCKRECORD, [](auto& c) { c.WriteUnlockRecord(kAt, 0); },
         Join({{Le32(kCursor)}, kAtBlocks, {Le32(0)}}), {}},
        {"add index", REQUEST_ADDSECONDARYINDEX, [&](auto& c) { c.AddSecondaryIndex(kAt, desc, true); },
         Join({{Le32(kCursor)}, kAtBlocks, {desc, Le8(1)}}), s},
        {"delete index", REQUEST_DELETEINDEX, [](auto& c) { EXPECT_EQ(c.DeleteIndex(kAt, "ByTitle", true), 0); },
         Join({{Le32(kCursor)}, kAtBlocks, {Text("ByTitle"), Le8(1)}}), Join({{Le8(0)}, s})},
        {"auto inc", REQUEST_SUPPRESSAUTOINC, [](auto& c) { c.SuppressAutoInc(true); }, {Le32(kCursor), Le8(1)},
         {}},
        {"open blob", REQUEST_OPENBLOB,
         [&](auto& c) {
             Bytes buffer = record;
             // OpenBlob's reply returns a changed record image, "BLOB", ahead of the state.
             EXPECT_EQ(c.OpenBlob(kAt, 3, buffer, 2, false, true), 0);
             EXPECT_EQ(buffer, Text("BLOB"));
         },
         Join({{Le32(kCursor)}, kAtBlocks, {Le16(3), record, Le8(2), Le8(0), Le8(1)}}),
         Join({{Le16(0), Text("BLOB")}, s})},
        {"free blob", REQUEST_FREEBLOB,
         [&](auto& c) {
             Bytes buffer = record;
             // The free-BLOB reply carries no state, only a result and a record image.
             EXPECT_EQ(c.FreeBlob(3, buffer, true, false), 0);
         },
         {Le32(kCursor), Le16(3), record, Le8(1), Le8(0)}, {Le16(0), record}},
        {"free all", REQUEST_FREEALLBLOBS, [](auto& c) { c.FreeAllBlobs(true); }, {Le32(kCursor), Le8(1)}, {}},
        {"get blob", REQUEST_GETBLOB,
         [&](auto& c) {
             Bytes dest(10);
             int32_t read = -1;
             // The 10-byte destination sets the length asked for from offset 100, and the reply's
             // count of 3 says how many bytes were copied.
             EXPECT_EQ(c.GetBlob(3, record, 100, dest, false, read), 0);
             EXPECT_EQ(read, 3);
             EXPECT_EQ(Bytes(dest.begin(), dest.begin() + 3), Text("end"));
         },
         {Le32(kCursor), Le16(3), record, Le32(100), Le32(10), Le8(0)}, {Le16(0), Le32(3), Text("end")}},
        {"put blob", REQUEST_PUTBLOB,
         [&](auto& c) {
             Bytes buffer = record;
             // PutBlob sends offset 5, the length 4 and then the data.
             EXPECT_EQ(c.PutBlob(3, buffer, 5, Text("text"), false), 0);
         },
         {Le32(kCursor), Le16(3), record, Le32(5), Le32(4), Text("text"), Le8(0)}, {Le16(0), record}},
        {"truncate blob", REQUEST_TRUNCATEBLOB,
         [&](auto& c) {
             Bytes buffer = record;
             EXPECT_EQ(c.TruncateBlob(3, buffer, 0, true), 0);
         },
         {Le32(kCursor), Le16(3), record, Le32(0), Le8(1)}, {Le16(0), record}},
        {"blob size", REQUEST_GETBLOBSIZE,
         [&](auto& c) {
             int32_t size = 0;
             EXPECT_EQ(c.GetBlobSize(3, record, false, size), 0);
             EXPECT_EQ(size, 10000);
         },
         {Le32(kCursor), Le16(3), record, Le8(0)}, {Le16(0), Le32(10000)}},
        {"expression filter", REQUEST_ADDEXPRFILTER,
         [](auto& c) {
             uint8_t level = 0;
             // The tree goes out as its byte length followed by its bytes; the reply gives filter
             // handle 5 and optimiser level 2.
             EXPECT_EQ(c.AddExpressionFilter(Bytes{1, 2, 3}, true, false, true, level), 5);
             EXPECT_EQ(level, 2);
         },
         {Le32(kCursor), Le32(3), Bytes{1, 2, 3}, Le8(1), Le8(0), Le8(1)}, {Le32(5), Le8(2)}},
        {"callback filter", REQUEST_ADDCALLBACKFILTER,
         [](auto& c) { EXPECT_EQ(c.AddCallbackFilter(true, false), 6); }, {Le32(kCursor), Le8(1), Le8(0)},
         {Le32(6)}},
        {"drop filter", REQUEST_DROPFILTER, [](auto& c) { c.DropFilter(kAt, 0); },
         Join({{Le32(kCursor)}, kAtBlocks, {Le32(0)}}), s},
        {"activate filter", REQUEST_ACTIVATEFILTER, [](auto& c) { c.ActivateFilter(kAt, 5); },
         Join({{Le32(kCursor)}, kAtBlocks, {Le32(5)}}), s},
        {"deactivate filter", REQUEST_DEACTIVATEFILTER, [](auto& c) { c.DeactivateFilter(kAt, 5); },
         Join({{Le32(kCursor)}, kAtBlocks, {Le32(5)}}), s},
    };
    // Each kind must add exactly one cursor request with the case's code and blocks, and
    // LastRequestCode must report that code.
    for (const RequestCase& rc : cases) {
        SCOPED_TRACE(rc.Name);
        const size_t before = CursorRequests().size();
        Serve([&](PeerConnection& c, const PeerRequest&) { c.Reply(0, rc.Reply); });
        rc.Call(*cursor);
        const std::vector<PeerRequest> sent = CursorRequests();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().Code, rc.Code);
        EXPECT_EQ(sent.back().Blocks, rc.Sent);
        EXPECT_EQ(cursor->LastRequestCode(), rc.Code);
        // A reply that is s itself, or that ends with s after a result or handle, must leave the
        // cursor in s's state; begin and end carry other states and are not checked here.
        if (rc.Reply == s || (rc.Reply.size() > 1 && rc.Reply.size() >= s.size() &&
                              std::equal(s.begin(), s.end(), rc.Reply.end() - static_cast<long>(s.size())))) {
            EXPECT_EQ(cursor->State().SequenceNo, 3);
            EXPECT_EQ(cursor->State().PhysicalRecordNo, 12);
            EXPECT_EQ(cursor->State().VisibleCount, 40);
            EXPECT_EQ(cursor->State().TotalCount, 41);
            EXPECT_EQ(cursor->State().Counters.Stamp, 0x1122334455667788u);
            EXPECT_EQ(Bytes(cursor->State().Key().begin(), cursor->State().Key().end()), (Bytes{1, 2, 3, 4}));
        }
    }
}

TEST_P(RemoteCursorTest, ReadAheadServesARunOfFetchesFromOneReply) {
    // With 100-byte records the read-ahead asks for 81 records at a time.
    cursor->SetRecordSize(100);
    // The server answers each fetch with as many entries as were asked for: each has a result, a
    // state at sequence 100 + i (100 - i going backwards) and a record filled with i.
    Serve([](PeerConnection& c, const PeerRequest& r) {
        if (r.Code == REQUEST_SETTOBEGIN) {
            c.Reply(0, State(0, 0, 500, 500, {1, 2, 3, 4}, true));
        } else {
            const auto count = static_cast<int>(r.IntAt(4));
            const int step = r.Code == REQUEST_GETNEXTRECORD ? 1 : -1;
            std::vector<Bytes> entries;
            for (int i = 0; i < count; ++i) {
                entries.push_back(Le16(0));
                for (Bytes& b : State(100 + i * step, 100 + i * step, 500, 500)) entries.push_back(std::move(b));
                entries.push_back(Bytes(100, static_cast<uint8_t>(i)));
            }
            c.Reply(0, entries);
        }
    });
    cursor->SetToBegin();
    Bytes record(100);
    // 8192 div 100 = 81 records asked for; 80 further fetches send nothing.
    for (int i = 0; i < 81; ++i) {
        ASSERT_EQ(cursor->GetNextRecord(kAt, record, true), 0);
        EXPECT_EQ(record[0], static_cast<uint8_t>(i));
        EXPECT_EQ(cursor->State().SequenceNo, 100 + i);
    }
    // All 81 came from one request: CursorRequests()[0] is the SETTOBEGIN and [1] is the fetch.
    ASSERT_EQ(peer.CountOf(REQUEST_GETNEXTRECORD), 1);
    EXPECT_EQ(CursorRequests()[1].IntAt(4), 81);
    // The 82nd fetch needs a new reply.
    ASSERT_EQ(cursor->GetNextRecord(kAt, record, true), 0);
    EXPECT_EQ(peer.CountOf(REQUEST_GETNEXTRECORD), 2);
    // A change of direction asks again although entries are left.
    ASSERT_EQ(cursor->GetPriorRecord(kAt, record, true), 0);
    EXPECT_EQ(peer.CountOf(REQUEST_GETPRIORRECORD), 1);
    EXPECT_GT(cursor->CachedBytesLeft(), 0);
    // Without read-ahead one record is asked for.
    ASSERT_EQ(cursor->GetNextRecord(kAt, record, false), 0);
    // A read without read-ahead asks for a single record.
    EXPECT_EQ(CursorRequests().back().IntAt(4), 1);
}

TEST_P(RemoteCursorTest, FetchPastTheEndClearsTheRecordAndSmallViewsAskForFewer) {
    // The server's view holds 2 records, so read-ahead is capped at 2.
    Serve([](PeerConnection& c, const PeerRequest& r) {
        if (r.Code == REQUEST_SETTOBEGIN) {
            c.Reply(0, State(0, 0, 2, 2, {1, 2, 3, 4}, true));
            return;
        }
        // Two records, then EOF with the last record's image left out.
        std::vector<Bytes> e;
        for (int i = 1; i <= 2; ++i) {
            e.push_back(Le16(0));
            for (Bytes& b : State(i, i, 2, 2)) e.push_back(std::move(b));
            e.push_back(Bytes(4, static_cast<uint8_t>('0' + i)));
        }
        c.Reply(0, e);
    });
    cursor->SetToBegin();
    Bytes record(4, 0xee);
    EXPECT_EQ(cursor->GetNextRecord(kAt, record, true), 0);
    EXPECT_EQ(CursorRequests().back().IntAt(4), 2);  // min(8192 div 4, 2 visible)
    EXPECT_EQ(cursor->GetNextRecord(kAt, record, true), 0);
    // The second fetch yields record 2's image.
    EXPECT_EQ(record, Text("2222"));

    // The next fetch gets a reply whose result is KELPAR_EOF, followed by a state with eof set and
    // a record of 'z' bytes.
    Serve([](PeerConnection& c, const PeerRequest&) {
        std::vector<Bytes> e = {Le16(KELPAR_EOF)};
        for (Bytes& b : State(2, 2, 2, 2, {1, 2, 3, 4}, false, true)) e.push_back(std::move(b));
        e.push_back(Bytes(4, 'z'));
        c.Reply(0, e);
    });
    EXPECT_EQ(cursor->GetNextRecord(kAt, record, true), KELPAR_EOF);
    // On EOF the record buffer is zeroed although the reply carried a record, and the state's eof
    // flag is taken.
    EXPECT_EQ(record, Bytes(4, 0));
    EXPECT_TRUE(cursor->State().Eof);
}

TEST_P(RemoteCursorTest, CallbacksAreAnsweredFromTheCursorsHooks) {
    const bool lan = GetParam();
    std::vector<std::vector<Bytes>> answers;
    // The open is answered with a password callback; the first response brings the progress and
    // data-loss callbacks, and the second brings the open's own reply.
    Serve([&](PeerConnection& c, const PeerRequest& r) {
        if (r.Code == REQUEST_OPENCURSOR) {
            // A password prompt, a progress report and a data-loss question
            // before the open's own reply.
            c.Send(CallbackMessage(0, kCursor, {}, lan));
        } else if (r.Code == REQUEST_CALLBACKRESPONSE) {
            answers.push_back(r.Blocks);
            if (answers.size() == 1) {
                c.Send(CallbackMessage(2, kCursor, {Text("Checking"), Le16(40)}, lan));
                c.Send(CallbackMessage(8, kCursor, {Le8(3), Text("Title"), Le8(0), Le8(1)}, lan));
            } else {
                c.Reply(0, Join({{Le8(0)}, State(1, 1, 1, 1), {Le8(0)}}));
            }
        }
    });
    // The callback consumes the leading byte, and the byte after the state, 0, is returned.
    EXPECT_EQ(cursor->OpenCursor("books", false, false, false, [](TReplyMessage& r) { r.ReadInt8(); }), 0);
    EXPECT_EQ(hooks.PasswordAsked, 1);
    EXPECT_EQ(hooks.Steps, std::vector<std::string>{"Checking"});
    EXPECT_EQ(hooks.LostCause, 3);
    EXPECT_EQ(hooks.LostContext, "Title");
    // Only the password and data-loss callbacks were answered; the progress report sent no
    // response.
    ASSERT_EQ(answers.size(), 2u);
    // PasswordAnswer is true, so it goes back as 1.
    EXPECT_EQ(answers[0], (std::vector<Bytes>{Le8(1)}));
    // The hook's two flags go back as it left them.
    EXPECT_EQ(answers[1], (std::vector<Bytes>{Le8(1), Le8(0)}));
}

TEST_P(RemoteCursorTest, CallbackFilterSeesTheRecordOnlyWhenTheCursorHasOne) {
    const bool lan = GetParam();
    std::vector<std::vector<Bytes>> answers;
    Serve([&](PeerConnection& c, const PeerRequest& r) {
        // Each begin gets a filter callback with record "xbcd" and record number 77, and the reply
        // follows the response.
        if (r.Code == REQUEST_SETTOBEGIN) {
            c.Send(CallbackMessage(1, kCursor, {Text("xbcd"), Le32(77)}, lan));
        } else if (r.Code == REQUEST_CALLBACKRESPONSE) {
            answers.push_back(r.Blocks);
            c.Reply(0, State(1, 1, 1, 1, {1, 2, 3, 4}, true));
        }
    });
    cursor->SetToBegin();
    hooks.Filter = true;
    // With Filter set, the hook sees "xbcd", whose first byte is 'x', and accepts it as record 77.
    cursor->SetToBegin();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], (std::vector<Bytes>{Le8(0)}));  // no filter: not accepted
    EXPECT_EQ(answers[1], (std::vector<Bytes>{Le8(1)}));
    EXPECT_EQ(hooks.FilteredRecordNo, 77);
}

// A callback the request cannot take drops the link like any reply that
// does not fit: the read is asked again once (here in vain).
TEST_P(RemoteCursorTest, ACallbackForAnotherCursorBreaksOffTheExchange) {
    const bool lan = GetParam();
    // The callback names cursor 32, not this one.
    Serve([&](PeerConnection& c, const PeerRequest&) { c.Send(CallbackMessage(4, kCursor + 1, {Le16(10)}, lan)); });
    // SetToBegin is a read, so the exchange is asked twice and then reported as lost; the progress
    // hook never runs.
    EXPECT_EQ(ErrorOf([&] { cursor->SetToBegin(); }), KELPAR_REMOTECOMMLOST);
    EXPECT_FALSE(link->Connected());
    EXPECT_TRUE(hooks.Progress.empty());
    // A statement's kind is not a cursor's either.
    link->Connect();
    Serve([&](PeerConnection& c, const PeerRequest&) { c.Send(CallbackMessage(12, kCursor, {}, lan)); });
    EXPECT_EQ(ErrorOf([&] { cursor->SetToBegin(); }), KELPAR_REMOTECOMMLOST);
}

TEST_P(RemoteCursorTest, AfterALostConnectionReadsAreSentAgainAndLocksAndEditsNever) {
    const std::vector<Bytes> s = State(3, 12, 40, 41);
    struct Case {
        const char* what;
        uint16_t code;
        std::function<void(TRemoteCursorRequests&)> call;
        std::vector<Bytes> reply;
        // sent_again marks the requests that are repeated after the drop and so succeed; the
        // others fail after one send.
        bool sent_again;
    } cases[] = {
        {"read", REQUEST_GETCURRECORD, [](auto& c) { Bytes r(4); c.GetCurRecord(kAt, r, false); },
         Join({{Le16(0)}, s, {Text("wxyz")}}), true},
        {"next", REQUEST_GETNEXTRECORD, [](auto& c) { Bytes r(4); c.GetNextRecord(kAt, r, false); },
         Join({{Le16(0)}, s, {Text("wxyz")}}), true},
        {"range", REQUEST_SETRANGE, [](auto& c) { c.SetRange(kAt, kKey, 1, kKey, 1); }, s, true},
        {"locking read", REQUEST_GETCURRECORD, [](auto& c) { Bytes r(4); c.GetCurRecord(kAt, r, true); },
         Join({{Le16(0)}, s, {Text("wxyz")}}), false},
        {"edit", REQUEST_MODIFYRECORD, [](auto& c) { c.ModifyRecord(kAt, Text("abcd"), true, false); }, s, false},
    };
    for (const Case& c : cases) {
        int seen = 0;
        // The first copy of each request is dropped unanswered, and a second copy gets the case's
        // reply.
        Serve([&](PeerConnection& pc, const PeerRequest&) {
            if (++seen == 1) {
                pc.Drop();  // read whole, maybe run, never answered
            } else {
                pc.Reply(0, c.reply);
            }
        });
        const uint16_t error = ErrorOf([&] { c.call(*cursor); });
        EXPECT_EQ(error, c.sent_again ? 0 : KELPAR_REMOTECONNECT) << c.what;
        EXPECT_EQ(seen, c.sent_again ? 2 : 1) << c.what;
        // The next request finds the connection again either way.
        link->EnsureConnected();
        EXPECT_TRUE(link->Connected()) << c.what;
    }
    peer.SetHandler(nullptr);
    // Five reconnects, one per case: the retry makes it for the repeated requests, and
    // EnsureConnected makes it for the rest.
    EXPECT_EQ(peer.CountOf(REQUEST_RECONNECT), 5);
}

TEST_P(RemoteCursorTest, ServerErrorsAreRaisedWithTheirContext) {
    Serve([](PeerConnection& c, const PeerRequest&) {
        // The server fails the read with KELPAR_RECLOCKFAILED and six context texts, which come
        // back as an EKELPAREngineError with that code.
        c.Reply(KELPAR_RECLOCKFAILED, SixTexts("reader", "books", "a_book", "", "", ""));
    });
    try {
        Bytes record(4);
        cursor->GetCurRecord(kAt, record, true);
        FAIL() << "no error";
    } catch (const EKELPAREngineError& e) {
        EXPECT_EQ(e.ErrorCode, KELPAR_RECLOCKFAILED);
    }
}

// Replies whose values do not fit what the client holds.
TEST_P(RemoteCursorTest, RepliesThatDoNotFitAreRefusedAndChangeNothing) {
    // This is the good state, at sequence 5, which no refused reply may change.
    Serve([](PeerConnection& c, const PeerRequest&) { c.Reply(0, State(5, 5, 5, 5)); });
    cursor->SetToRecNo(5);
    const TRemoteCursorState good = cursor->State();
    struct Broken {
        const char* Name;
        std::vector<Bytes> Reply;
        std::function<void(TRemoteCursorRequests&)> Call;
    };
    // Each reply breaks one bound: a 527-byte key, a negative visible count, a two-block state,
    // index number 40, a 5-byte record for 4-byte records, 11 BLOB bytes for 10 asked, a count of
    // 3 with 2 bytes, and a negative BLOB size.
    const std::vector<Broken> cases = {
        {"key over 526 bytes", State(1, 1, 1, 1, Bytes(527, 1)), [](auto& c) { c.SetToRecNo(1); }},
        {"negative count", State(1, 1, -1, 1), [](auto& c) { c.SetToRecNo(1); }},
        {"state cut short", {Le32(1), Le32(1)}, [](auto& c) { c.SetToRecNo(1); }},
        {"index number 40", Join({{Le8(40)}, State(1, 1, 1, 1)}), [](auto& c) { c.SetIndexName(kAt, "x"); }},
        {"record too long", Join({{Le16(0)}, State(1, 1, 1, 1), {Bytes(5, 1)}}),
         [](auto& c) {
             Bytes r(4);
             c.GetCurRecord(kAt, r, false);
         }},
        {"more BLOB data than asked",
         {Le16(0), Le32(11), Bytes(11, 1)},
         [](auto& c) {
             Bytes d(10);
             int32_t n = 0;
             c.GetBlob(1, Bytes(4), 0, d, false, n);
         }},
        {"BLOB count disagrees with data",
         {Le16(0), Le32(3), Bytes(2, 1)},
         [](auto& c) {
             Bytes d(10);
             int32_t n = 0;
             c.GetBlob(1, Bytes(4), 0, d, false, n);
         }},
        {"negative BLOB size",
         {Le16(0), Le32(-1)},
         [](auto& c) {
             int32_t n = 0;
             c.GetBlobSize(1, Bytes(4), false, n);
         }},
    };
    for (const Broken& b : cases) {
        SCOPED_TRACE(b.Name);
        Serve([&](PeerConnection& c, const PeerRequest&) { c.Reply(0, b.Reply); });
        const size_t before = CursorRequests().size();
        // Each case must drop the link with the error that ExpectThrownOut expects for its request
        // kind.
        ExpectThrownOut(ErrorOf([&] { b.Call(*cursor); }), before);
        // The refused reply leaves the good state's sequence number and key length in place.
        EXPECT_EQ(cursor->State().SequenceNo, good.SequenceNo);
        EXPECT_EQ(cursor->State().KeyLength, good.KeyLength);
    }
}

// Every cut of a good fetch reply is thrown out with the link, never read
// past its end.
TEST_P(RemoteCursorTest, EveryTruncationOfAFetchReplyIsABrokenReply) {
    // A good reply is 12 blocks: the result, the ten state blocks and the 4-byte record. Each
    // prefix, from no blocks to 11, is served in turn.
    std::vector<Bytes> full = Join({{Le16(0)}, State(1, 1, 1, 1), {Bytes(4, 'r')}});
    for (size_t keep = 0; keep < full.size(); ++keep) {
        std::vector<Bytes> cut(full.begin(), full.begin() + static_cast<long>(keep));
        Serve([&](PeerConnection& c, const PeerRequest&) { c.Reply(0, cut); });
        Bytes record(4);
        const size_t before = CursorRequests().size();
        SCOPED_TRACE(keep);
        // Read-ahead is off, so each cut reply is meant to hold a single entry.
        ExpectThrownOut(ErrorOf([&] { cursor->GetNextRecord(kAt, record, false); }), before);
    }
}

TEST(RemoteCursorWire, FieldDefinitionsAreCountedAndDecodedWithChecks) {
    TReplyMessage reply;
    // Frames the blocks as a reply with code 0, copies them into the reply buffer and decodes them
    // there.
    const auto load = [&](const std::vector<Bytes>& blocks) {
        const Bytes wire = Frame(0, blocks, false);
        ASSERT_TRUE(reply.Buffer().Grow(static_cast<int64_t>(wire.size())));
        std::copy(wire.begin(), wire.end(), reply.Buffer().Data());
        reply.Decode(static_cast<int32_t>(wire.size()), false);
    };
    // The field count alone, 1025, is refused with no descriptors following it.
    load({Le16(1025)});
    EXPECT_EQ(ErrorOf([&] { ReadFieldDefs(reply); }), KELPAR_UNCOMPRESS);
    Bytes desc(768, 0);
    desc[2] = 200;  // a name length beyond its 30-character slot
    load({Le16(1), desc});
    EXPECT_EQ(ErrorOf([&] { ReadFieldDefs(reply); }), KELPAR_UNCOMPRESS);
    // The properties are a handle, a table name and five flag bytes, three of them set.
    load({Le32(12), Text("result"), Le8(0), Le8(1), Le8(1), Le8(1), Le8(0)});
    const TRemoteCursorProperties p = ReadCursorProperties(reply);
    EXPECT_EQ(p.Handle, 12);
    EXPECT_EQ(p.TableName, "result");
    EXPECT_TRUE(p.InMemory && p.Temporary && p.QueryResult);
    EXPECT_FALSE(p.Exclusive || p.QuerySource);
}

}  // namespace
}  // namespace kelpar

namespace kelpar {
namespace {

// A fetch reply whose records do not continue from the position the
// request continued from (a copy of an earlier fetch's reply arriving late)
// is thrown out with the link and the fetch asked again; a modify whose
// reply stands on another record, and a delete whose reply still stands on
// the deleted one, are thrown out too and may have run.
TEST_P(RemoteCursorTest, RepliesThatDoNotContinueFromTheirRequestAreThrownOut) {
    // Keys order as their bytes.
    cursor->SetKeyOrder([](const TRemoteCursorState& a, const TRemoteCursorState& b) {
        // Orders states by the first four bytes of their keys, returning -1, 0 or 1.
        const int c = std::memcmp(a.CurrentKey.data(), b.CurrentKey.data(), 4);
        return (c > 0) - (c < 0);
    });
    // Builds one fetch entry for record key: result 0, a state at sequence and record key with key
    // bytes 0, 0, 0, key, and a record filled with key.
    const auto entry = [](uint8_t key) {
        std::vector<Bytes> e = {Le16(0)};
        for (Bytes& b : State(key, key, 5, 5, {0, 0, 0, key})) e.push_back(b);
        e.push_back(Bytes(4, key));
        return e;
    };
    int fetches = 0;
    Serve([&](PeerConnection& c, const PeerRequest& r) {
        if (r.Code == REQUEST_SETTORECNO) {
            c.Reply(0, State(3, 3, 5, 5, {0, 0, 0, 3}));
        } else if (r.Code == REQUEST_GETNEXTRECORD) {
            // The first answer is an earlier fetch's: records 1 and 2.
            c.Reply(0, ++fetches == 1 ? Join({entry(1), entry(2)}) : entry(4));
        } else if (r.Code == REQUEST_MODIFYRECORD || r.Code == REQUEST_DELETERECORD) {
            // Both answer as if the cursor stood on record 4.
            c.Reply(0, State(4, 4, 5, 5, {0, 0, 0, 4}));
        }
    });
    cursor->SetToRecNo(3);
    // The fetch continues from key 0, 0, 0, 3.
    const TRemoteCursorPosition at{cursor->State().Key(), false, false};
    Bytes record(4);
    // The stale entries for records 1 and 2 lie behind key 3, so the reply is thrown out and the
    // fetch is asked again, which returns record 4.
    ASSERT_EQ(cursor->GetNextRecord(at, record, true), 0);
    EXPECT_EQ(fetches, 2);
    EXPECT_EQ(record, Bytes(4, 4));
    EXPECT_EQ(cursor->State().PhysicalRecordNo, 4);

    const TRemoteCursorPosition on4{cursor->State().Key(), false, false};
    // A modify of record 3 answered as standing on record 4.
    EXPECT_EQ(ErrorOf([&] { cursor->ModifyRecord(on4, record, false, true, 3); }), KELPAR_REMOTECONNECT);
    EXPECT_EQ(peer.CountOf(REQUEST_MODIFYRECORD), 1);
    // A delete of record 4 answered as still standing on it.
    EXPECT_EQ(ErrorOf([&] { cursor->DeleteRecord(on4, record, true, 4); }), KELPAR_REMOTECONNECT);
    EXPECT_EQ(peer.CountOf(REQUEST_DELETERECORD), 1);
    // Standing on the record it changed, the modify is taken.
    cursor->ModifyRecord(on4, record, false, true, 4);
    EXPECT_EQ(peer.CountOf(REQUEST_MODIFYRECORD), 2);
}

}  // namespace
}  // namespace kelpar
