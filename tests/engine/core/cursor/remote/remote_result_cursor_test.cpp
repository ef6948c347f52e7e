// A cursor taking over a server cursor that a statement's reply describes:
// it reads exactly the description, sends no open request, works on the
// described handle and closes it without freeing it. Local cursors and
// open cursors refuse a takeover.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "tiny_server.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/data_session.h"
#include "engine/core/table/data_table.h"
#include "engine/library/base/errorcodes.h"

namespace kelpar {
namespace {

using namespace kelpar::testing;

constexpr int32_t kResult = 77;

class RemoteResultCursorTest : public ::testing::Test {
protected:
    RemoteResultCursorTest() : peer(true) {
        server.NeedsPassword = false;
        server.Position[kResult] = 0;
        ServeCursorRequests(peer, server, mutex);
        LogInToPeer(session, peer.Port(), true);
        directory = session.OpenDataDirectory("Remote_Query", "", true);
    }

    // A statement's reply: a value of its own, the description, and one
    // value after it that the takeover must leave unread.
    void Describe(bool live) {
        std::vector<Bytes> blocks = {Le32(5), Le32(kResult), Text("result.dat"), Le8(0), Le8(1), Le8(0), Le8(1),
                                     Le8(live ? 1 : 0)};
        for (Bytes& b : server.OpenReply(kResult)) blocks.push_back(b);
        if (live) {
            // One column: the table's second field, numbered as the
            // result's first.
            TFieldDesc name = server.Fields[1];
            name.FieldNo = 1;
            name.BaseField = 2;
            blocks.push_back(Le16(1));
            Bytes image(kFieldDescSize);
            EncodeFieldDesc(name, image.data());
            blocks.push_back(image);
        }
        blocks.push_back(Text("after"));
        const Bytes wire = Frame(0, blocks, false);
        ASSERT_TRUE(reply.Buffer().Grow(static_cast<int64_t>(wire.size())));
        std::memcpy(reply.Buffer().Data(), wire.data(), wire.size());
        reply.Decode(static_cast<int32_t>(wire.size()), false);
        ASSERT_EQ(reply.ReadInt32(), 5);
    }

    std::mutex mutex;
    TinyServer server;
    ScriptedPeer peer;
    TDataSession session;
    TDataDirectory* directory = nullptr;
    TReplyMessage reply;
};

TEST_F(RemoteResultCursorTest, TakesOverTheDescribedCursorAndLeavesItToTheStatement) {
    Describe(false);
    TDataCursor cursor(*directory);
    cursor.OpenRemoteResult(reply, false);
    EXPECT_EQ(reply.ReadText(10), "after");
    EXPECT_EQ(peer.CountOf(REQUEST_CREATECURSOR) + peer.CountOf(REQUEST_OPENCURSOR), 0);
    EXPECT_EQ(cursor.TableName(), "result");
    EXPECT_TRUE(cursor.InMemory());
    EXPECT_TRUE(cursor.QueryResult());
    EXPECT_FALSE(cursor.QuerySource());
    EXPECT_EQ(cursor.FieldCount(), 3);
    EXPECT_EQ(cursor.Table()->DataFile().GetPhysicalRecordCount(), kRecords);
    std::vector<uint8_t> record(cursor.RecordSize());
    cursor.SetToEnd();
    ASSERT_EQ(cursor.GetPriorRecord(record.data()), 0);
    EXPECT_EQ(record, server.Records[kRecords - 1]);
    EXPECT_EQ(peer.Requests().back().Wire,
              Frame(REQUEST_GETPRIORRECORD, {Le32(kResult), Le32(kRecords), Le8(0), Le8(1), Le32(1)}, false));
    // A second takeover needs a closed cursor.
    EXPECT_EQ(ErrorOf([&] { cursor.OpenRemoteResult(reply, false); }).ErrorCode, KELPAR_TABLEOPEN);
    // Closing sends nothing: the server frees the cursor with its statement.
    const size_t sent = peer.Requests().size();
    cursor.CloseCursor(true);
    cursor.CloseCursor(true);
    EXPECT_FALSE(cursor.IsOpen());
    EXPECT_EQ(peer.Requests().size(), sent);
}

TEST_F(RemoteResultCursorTest, ALiveResultInstallsTheDescribedColumns) {
    Describe(true);
    TDataCursor cursor(*directory);
    cursor.OpenRemoteResult(reply, true);
    EXPECT_EQ(reply.ReadText(10), "after");
    EXPECT_TRUE(cursor.QuerySource());
    ASSERT_EQ(cursor.FieldCount(), 1);
    EXPECT_EQ(cursor.GetFieldDesc(1).FieldName, "Name");
    EXPECT_EQ(cursor.RecordSize(), server.RecordSize);
    std::vector<uint8_t> record(cursor.RecordSize());
    ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);
    bool blank = true;
    std::vector<uint8_t> value(32);
    cursor.GetField(1, record.data(), value.data(), blank);
    EXPECT_FALSE(blank);
    EXPECT_STREQ(reinterpret_cast<const char*>(value.data()), "name1");
}

TEST_F(RemoteResultCursorTest, ALocalCursorCannotTakeOverAServerCursor) {
    TDataSession local;
    TDataDirectory* folder = local.OpenDataDirectory("", "/tmp");
    Describe(false);
    TDataCursor cursor(*folder);
    EXPECT_EQ(ErrorOf([&] { cursor.OpenRemoteResult(reply, false); }).ErrorCode, KELPAR_REMOTEINVREQUEST);
    EXPECT_FALSE(cursor.IsOpen());
}

}  // namespace
}  // namespace kelpar
