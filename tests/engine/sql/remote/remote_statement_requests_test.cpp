// A remote statement's requests against a scripted server: request bytes,
// the parameter slots (no client address or index leaves the client), the
// statement callbacks and the rule that an execution is never sent twice.
#include "engine/sql/remote/remote_statement_requests.h"
#include "engine/core/remote/cursor/cursor_wire.h"
#include "engine/sql/statement/query_statement.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "../../core/remote/logged_in_link.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/statement/param_desc.h"

namespace kelpar {
namespace {

// Executions whose reply carries no result description.
const TRemoteLink::TReplyReader kNoResult = [](TReplyMessage&) {};

using namespace kelpar::testing;

// The handle the scripted server gives the created statement; every later request in these tests
// must carry it back as its first block.
constexpr int32_t kStatement = 21;

// Records what the statement's callbacks receive: it counts password prompts and keeps each
// progress percentage, so a test can check both the hook calls and the answers that travel back in
// the callback responses.
struct RecordingHooks : TRemoteStatementHooks {
    // The 1 returned here is what the server later finds as the first callback answer in
    // CallbacksDuringExecuteReachTheStatement.
    uint8_t DoPassword() override {
        ++PasswordAsked;
        return 1;
    }
    void DoQueryProgress(uint16_t percent, uint8_t& abort) override {
        Percents.push_back(percent);
        // The hook asks to abort from 50 percent up: the scripted 60 gives abort 1, which becomes
        // the second answer sent back.
        abort = percent >= 50 ? 1 : 0;
    }
    int PasswordAsked = 0;
    std::vector<uint16_t> Percents;
};

// A double travels as its bit pattern: memcpy moves the eight bytes into an int64 without breaking
// aliasing rules, and Le64 writes them little-endian, so 0.25 arrives as the value the execution
// reply parses back.
Bytes DoubleBytes(double d) {
    int64_t bits = 0;
    std::memcpy(&bits, &d, sizeof d);
    return Le64(bits);
}

// Each test runs twice, once with true and once with false, as the instantiation's Lan and
// Internet names show; the parameter is passed both to the logged-in link and to the callbacks the
// server builds.
class RemoteStatementTest : public ::testing::TestWithParam<bool>, public LoggedInLink {
protected:
    RemoteStatementTest()
        : LoggedInLink(GetParam(), REQUEST_CALLBACKRESPONSE, REQUEST_FREESTMT), lan(GetParam()) {
        statement = std::make_unique<TRemoteStatementRequests>(*link, hooks);
    }
    // The statement was made on *link, so it is dropped first, while that link still exists.
    ~RemoteStatementTest() override {
        statement.reset();
        link.reset();
    }
    // The three prepare bytes 1, 1, 0 come back from Status() as {1, true, false}, which lets
    // tests check that the prepare reply is parsed in that order.
    void CreateAndPrepare() {
        Serve([](PeerConnection& c, const PeerRequest& r) {
            if (r.Code == REQUEST_CREATESTMT) c.Reply(0, {Le32(kStatement)});
            if (r.Code == REQUEST_PREPARESTMT) c.Reply(0, {Le8(1), Le8(1), Le8(0)});
        });
        ASSERT_EQ(statement->Create(7), kStatement);
        // The text is sent with its byte length: "select * from books" has 19 bytes, so the
        // request is handle, 19, text, the flag byte 1 and 0.
        statement->Prepare("select * from books", true, 0);
    }

    bool lan;
    RecordingHooks hooks;
    std::unique_ptr<TRemoteStatementRequests> statement;
};

INSTANTIATE_TEST_SUITE_P(Kinds, RemoteStatementTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Lan" : "Internet"; });

TEST_P(RemoteStatementTest, CreatePrepareExecuteAndFreeGoOutAsLaidDown) {
    CreateAndPrepare();
    EXPECT_EQ(Last(REQUEST_CREATESTMT).Blocks, (std::vector<Bytes>{Le32(7)}));
    EXPECT_EQ(Last(REQUEST_PREPARESTMT).Blocks,
              (std::vector<Bytes>{Le32(kStatement), Le32(19), Text("select * from books"), Le8(1), Le32(0)}));
    EXPECT_EQ(statement->Status(), (TRemoteStatementStatus{1, true, false}));

    Serve([](PeerConnection& c, const PeerRequest& r) {
        // After the time and row count, the remaining block (99) is left unread for the reader
        // that the caller passes to Execute.
        if (r.Code == REQUEST_EXECUTESTMT) c.Reply(0, {DoubleBytes(0.25), Le32(3), Le32(99)});
        if (r.Code == REQUEST_FREESTMT) c.Reply(0);
    });
    double time = 0;
    int32_t rows = 0;
    int32_t described = 0;
    statement->Execute(true, time, rows, [&](TReplyMessage& reply) { described = reply.ReadInt32(); });
    EXPECT_EQ(time, 0.25);
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(described, 99);  // the result cursor's description follows
    // The first argument of Execute goes out as the byte after the statement handle.
    EXPECT_EQ(Last(REQUEST_EXECUTESTMT).Blocks, (std::vector<Bytes>{Le32(kStatement), Le8(1)}));
    statement->Free();
    EXPECT_EQ(Last(REQUEST_FREESTMT).Blocks, (std::vector<Bytes>{Le32(kStatement)}));
}

TEST_P(RemoteStatementTest, ParameterSlotsTravelWithoutClientAddresses) {
    CreateAndPrepare();
    std::vector<TParamDesc> descs(3);
    descs[0] = {1, "id", kFieldTypeInteger, 0, 4, 0, 0};
    descs[1] = {2, "note", kFieldTypeInteger, 0, 4, 0, 0};
    descs[2] = {3, "text", kFieldTypeBlob, 1, kBlobParamSlotSize, 0, 0};
    // LayOutParamSlots sets each description's Offset and returns the buffer size the slots need.
    const size_t size = LayOutParamSlots(descs);
    std::vector<uint8_t> buffer(size, 0);
    std::vector<std::array<uint8_t, kParamDescSize>> bytes(3);
    std::vector<const uint8_t*> pointers;
    for (size_t i = 0; i < 3; ++i) {
        EncodeParamDesc(descs[i], bytes[i].data());
        pointers.push_back(bytes[i].data());
    }
    // A slot's first byte is its not-NULL flag and the value follows, so parameter 1 is sent as
    // {1, 42, 0, 0, 0}; parameter 2 stays all zero, and that is how NULL is sent.
    buffer[descs[0].Offset] = 1;
    buffer[descs[0].Offset + 1] = 42;  // 42; parameter 2 stays NULL
    const std::string long_text(300, 'q');
    const std::span<const uint8_t> blob(reinterpret_cast<const uint8_t*>(long_text.data()), long_text.size());
    const std::vector<std::span<const uint8_t>> blobs = {std::span<const uint8_t>(), blob};
    uint8_t* slot = buffer.data() + descs[2].Offset;
    // The blob slot holds the flag, the count 300 as the little-endian bytes 0x2c 0x01, and at
    // byte 5 the index of its span in blobs; on the wire that index is sent as zero and the 300
    // bytes follow as a block of their own.
    slot[0] = 1;
    slot[1] = 300 & 0xff;
    slot[2] = 300 >> 8;
    slot[5] = 1;  // span index 1

    Serve([](PeerConnection& c, const PeerRequest&) { c.Reply(0); });
    EXPECT_EQ(statement->SetParams(3, pointers.data(), buffer, blobs), 0);
    const std::vector<Bytes> sent = Last(REQUEST_SETSTMTPARAMS).Blocks;
    // Handle and count, three descriptions, three slots and the one blob's bytes: 2 + 3 + 3 + 1 =
    // 9 blocks.
    ASSERT_EQ(sent.size(), 2u + 3 + 3 + 1);
    EXPECT_EQ(sent[0], Le32(kStatement));
    EXPECT_EQ(sent[1], Le16(3));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[2 + i], Bytes(bytes[i].begin(), bytes[i].end()));
    EXPECT_EQ(sent[5], (Bytes{1, 42, 0, 0, 0}));
    EXPECT_EQ(sent[6], (Bytes{0, 0, 0, 0, 0}));
    EXPECT_EQ(sent[7], (Bytes{1, 0x2c, 0x01, 0, 0, 0, 0, 0, 0}));  // count 300, address zero
    EXPECT_EQ(sent[8], Bytes(long_text.begin(), long_text.end()));

    // A slot outside the buffer is refused before anything is sent.
    const int before = peer.CountOf(REQUEST_SETSTMTPARAMS);
    // Only the buffer's first 4 bytes are passed, so the slots lie past its end; SetParams raises
    // KELPAR_SQLPARSE and the count of sent requests does not change.
    EXPECT_EQ(ErrorOf([&] { statement->SetParams(3, pointers.data(), std::span(buffer).first(4), blobs); }),
              KELPAR_SQLPARSE);
    EXPECT_EQ(peer.CountOf(REQUEST_SETSTMTPARAMS), before);
}

TEST_P(RemoteStatementTest, CallbacksDuringExecuteReachTheStatement) {
    CreateAndPrepare();
    std::vector<std::vector<Bytes>> answers;
    // The server sends four callbacks in a row and waits; the first answer brings a progress
    // callback at 60 percent, the second brings the reply, so exactly two answers are expected.
    Serve([&](PeerConnection& c, const PeerRequest& r) {
        if (r.Code == REQUEST_EXECUTESTMT) {
            c.Send(CallbackMessage(13, kStatement, {Le8(2), Le8(0), Le8(1)}, lan));
            c.Send(CallbackMessage(14, kStatement, {Le16(5)}, lan));
            // A callback code the client does not know is skipped, and the exchange goes on.
            c.Send(CallbackMessage(30, kStatement, {}, lan));  // unknown: ignored
            c.Send(CallbackMessage(11, kStatement, {}, lan));
        } else if (r.Code == REQUEST_CALLBACKRESPONSE) {
            answers.push_back(r.Blocks);
            if (answers.size() == 1) {
                c.Send(CallbackMessage(12, kStatement, {Le16(60), Le8(0)}, lan));
            } else {
                c.Reply(0, {DoubleBytes(1.0), Le32(0)});
            }
        }
    });
    double time = 0;
    // rows starts at -1 so the test would show if the reply's 0 were not written back.
    int32_t rows = -1;
    statement->Execute(false, time, rows, kNoResult);
    // The status callback changed the statement before the reply was read.
    EXPECT_EQ(statement->Status(), (TRemoteStatementStatus{2, false, true}));
    EXPECT_EQ(hooks.PasswordAsked, 1);
    EXPECT_EQ(hooks.Percents, std::vector<uint16_t>{60});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], (std::vector<Bytes>{Le8(1)}));
    EXPECT_EQ(answers[1], (std::vector<Bytes>{Le8(1)}));  // the hook asked to abort
}

TEST_P(RemoteStatementTest, ACallbackForAnotherStatementBreaksOffTheExchange) {
    CreateAndPrepare();
    // The callback names kStatement + 1, a handle other than the running statement's.
    Serve([&](PeerConnection& c, const PeerRequest&) { c.Send(CallbackMessage(12, kStatement + 1, {Le16(1), Le8(0)}, lan)); });
    double time = 0;
    int32_t rows = 0;
    // The statement may have run: it is not sent again, and the caller
    // hears so.
    EXPECT_EQ(ErrorOf([&] { statement->Execute(false, time, rows, kNoResult); }), KELPAR_REMOTECONNECT);
    EXPECT_EQ(peer.CountOf(REQUEST_EXECUTESTMT), 1);
    EXPECT_TRUE(hooks.Percents.empty());
}

TEST_P(RemoteStatementTest, AnExecutionIsNeverSentTwice) {
    CreateAndPrepare();
    // The server takes the request and the connection is lost before its
    // reply: the statement may have run, so the client reports and does
    // not send it again.
    Serve([](PeerConnection& c, const PeerRequest& r) {
        if (r.Code == REQUEST_EXECUTESTMT) c.Drop();
        if (r.Code == REQUEST_FREESTMT) c.Reply(0);
    });
    double time = 0;
    int32_t rows = 0;
    EXPECT_EQ(ErrorOf([&] { statement->Execute(false, time, rows, kNoResult); }), KELPAR_REMOTECONNECT);
    EXPECT_EQ(peer.CountOf(REQUEST_EXECUTESTMT), 1);
    statement->Free();
    EXPECT_EQ(peer.CountOf(REQUEST_FREESTMT), 1);
    // Freeing a statement whose server is gone does not raise.
    peer.SetHandler([](PeerConnection& c, const PeerRequest&) { c.Drop(); });
    link->Disconnect();
    statement->Free();
}

}  // namespace
}  // namespace kelpar

namespace kelpar {
namespace {

using namespace kelpar::testing;

// A database of a remote session whose result cursors are only described.
class RemoteDatabase : public TSqlDatabase, public TRemoteSqlDatabase {
public:
    explicit RemoteDatabase(TRemoteLink& link) : link_(link) {}
    // Registered rises on construction of a statement and falls on its destruction, so 0 at the
    // end shows that each registration was undone.
    void RegisterStatement(TQueryStatement*) override { ++Registered; }
    void UnregisterStatement(TQueryStatement*) noexcept override { --Registered; }
    bool IsServerMode() const override { return false; }
    std::string DatabaseName() const override { return "books"; }
    std::string Folder() const override { return {}; }
    void CheckRights(TSqlRight) override {}
    int ProgressSteps() const override { return 0; }
    TRemoteSqlDatabase* Remote() override { return this; }
    TRemoteLink& Link() override { return link_; }
    // This handle is the only block of the create request, as the test checks.
    int32_t DirectoryHandle() const override { return 7; }
    // Reads the result's description from the reply through ReadCursorProperties, keeps its table
    // name and the live flag, and returns the address of Opened as the cursor.
    TDataCursor* OpenRemoteResult(TReplyMessage& reply, bool live) override {
        Opened.push_back(ReadCursorProperties(reply).TableName);
        OpenedLive = live;
        // A token the statement only hands back, never uses.
        return static_cast<TDataCursor*>(static_cast<void*>(&Opened));
    }
    // Counts only closes of the token that OpenRemoteResult handed out, so a close of any other
    // pointer would leave Closed unchanged.
    void CloseRemoteResult(TDataCursor* cursor) noexcept override {
        if (cursor == static_cast<TDataCursor*>(static_cast<void*>(&Opened))) ++Closed;
    }

    int Registered = 0;
    std::vector<std::string> Opened;
    bool OpenedLive = false;
    int Closed = 0;

private:
    TRemoteLink& link_;
};

// Reuses the fixture's logged-in link and its scripted peer.
class RemoteQueryStatementTest : public RemoteStatementTest {};

INSTANTIATE_TEST_SUITE_P(Kinds, RemoteQueryStatementTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Lan" : "Internet"; });

TEST_P(RemoteQueryStatementTest, AStatementOfARemoteDatabaseRunsOnTheServer) {
    RemoteDatabase database(*link);
    Serve([&](PeerConnection& c, const PeerRequest& r) {
        switch (r.Code) {
            case REQUEST_CREATESTMT:
                c.Reply(0, {Le32(kStatement)});
                break;
            case REQUEST_PREPARESTMT:
                c.Reply(0, {Le8(1), Le8(0), Le8(1)});
                break;
            case REQUEST_EXECUTESTMT:
                // The server says "live" through a status callback first.
                c.Send(CallbackMessage(13, kStatement, {Le8(1), Le8(1), Le8(1)}, lan));
                c.Reply(0, {DoubleBytes(0.5), Le32(2), Le32(40), Text("Remote_Query_1"), Le8(0), Le8(1), Le8(1),
                            Le8(1), Le8(0)});
                break;
            default:
                c.Reply(0);
        }
    });
    {
        TQueryStatement statement(database);
        EXPECT_EQ(database.Registered, 1);
        EXPECT_EQ(Last(REQUEST_CREATESTMT).Blocks, (std::vector<Bytes>{Le32(7)}));
        statement.RequestLive = true;
        // The row limit goes out as the last block of the prepare request.
        statement.MaxRowCount = 10;
        statement.Prepare("select * from books where id > 2");
        EXPECT_EQ(statement.StatementKind, TStatementKind::Select);
        EXPECT_EQ(Last(REQUEST_PREPARESTMT).Blocks.back(), Le32(10));
        TDataCursor* cursor = nullptr;
        statement.Execute(cursor);
        EXPECT_TRUE(statement.Live);
        EXPECT_EQ(statement.RowsAffected, 2);
        EXPECT_EQ(statement.ExecutionTime, 0.5);
        EXPECT_EQ(database.Opened, std::vector<std::string>{"Remote_Query_1"});
        EXPECT_TRUE(database.OpenedLive);
        // Running again closes the earlier result first.
        statement.Execute(cursor);
        EXPECT_EQ(database.Closed, 1);
    }
    // Destroying frees the server's statement and the result.
    EXPECT_EQ(peer.CountOf(REQUEST_FREESTMT), 1);
    // Destroying the statement sends one free request, closes the second result and unregisters
    // the statement.
    EXPECT_EQ(database.Closed, 2);
    EXPECT_EQ(database.Registered, 0);
}

}  // namespace
}  // namespace kelpar
