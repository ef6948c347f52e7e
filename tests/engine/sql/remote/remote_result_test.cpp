// The cursor over a remote SELECT's result, against a scripted server: it
// takes over the server's cursor from the execution's reply (no open
// request), scrolls it with the read-ahead, edits a live result, closes the
// server's cursor exactly once however the statement ends, and turns every
// broken description into an engine error.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "result_server.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/data_session.h"
#include "engine/library/base/errorcodes.h"
#include "engine/sql/remote/remote_sql_directory.h"
#include "engine/sql/statement/query_statement.h"

namespace kelpar {
namespace {

using namespace kelpar::testing;

// The statement's view of a database of a remote session.
class RemoteBooks final : public TSqlDatabase {
public:
    explicit RemoteBooks(TDataDirectory& directory) : remote_(directory) {}
    void RegisterStatement(TQueryStatement*) override {}
    void UnregisterStatement(TQueryStatement*) noexcept override {}
    bool IsServerMode() const override { return false; }
    std::string DatabaseName() const override { return "Books"; }
    std::string Folder() const override { return {}; }
    void CheckRights(TSqlRight) override {}
    int ProgressSteps() const override { return 0; }
    TRemoteSqlDatabase* Remote() override { return &remote_; }

private:
    TRemoteSqlDirectory remote_;
};

class RemoteResultTest : public ::testing::TestWithParam<bool> {
protected:
    RemoteResultTest() : net(GetParam()) {
        LogInToPeer(session, net.peer.Port(), GetParam());
        directory = session.OpenDataDirectory("Books", "");
        database = std::make_unique<RemoteBooks>(*directory);
    }
    ~RemoteResultTest() override { database.reset(); }

    ResultServer& Server() { return net.server; }
    bool Lan() const { return GetParam(); }
    int ResultDirectories() const {
        return static_cast<int>(std::count_if(session.Directories().begin(), session.Directories().end(),
                                              [](const auto& d) { return d->DatabaseName() == "Remote_Query"; }));
    }
    // The handles of the close requests, and whether a free request was sent.
    std::vector<int32_t> Closed() const {
        std::vector<int32_t> handles;
        for (const PeerRequest& r : net.All(REQUEST_CLOSECURSOR)) handles.push_back(static_cast<int32_t>(r.IntAt(0)));
        return handles;
    }

    ResultPeer net;
    TDataSession session;
    TDataDirectory* directory = nullptr;
    std::unique_ptr<RemoteBooks> database;
};

INSTANTIATE_TEST_SUITE_P(Kinds, RemoteResultTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Lan" : "Internet"; });

void RecordProgress(void* data, TQueryStatement&, uint16_t percent, uint8_t&) {
    static_cast<std::vector<uint16_t>*>(data)->push_back(percent);
}

TEST_P(RemoteResultTest, ASelectsResultIsTheServersCursorScrolledWithReadAhead) {
    Server().AskProgress = true;
    std::vector<uint16_t> percents;
    auto statement = std::make_unique<TQueryStatement>(*database);
    statement->SetQueryProgressCallback(&percents, RecordProgress);
    statement->Prepare("SELECT * FROM books");
    TDataCursor* cursor = nullptr;
    statement->Execute(cursor, true);
    // The progress callback came before the reply and was answered.
    EXPECT_EQ(percents, std::vector<uint16_t>{40});
    EXPECT_EQ(Server().ProgressAnswers, std::vector<Bytes>{Le8(0)});
    ASSERT_NE(cursor, nullptr);
    const int32_t handle = Server().Results.at(0);
    EXPECT_EQ(statement->RowsAffected, kRecords);
    EXPECT_TRUE(cursor->IsOpen());
    EXPECT_TRUE(cursor->QueryResult());
    EXPECT_FALSE(cursor->QuerySource());
    EXPECT_TRUE(cursor->Exclusive());
    EXPECT_TRUE(cursor->Temporary());
    EXPECT_EQ(cursor->TableName(), kResultTable);
    EXPECT_EQ(cursor->Directory().DatabaseName(), "Remote_Query");
    EXPECT_EQ(cursor->Directory().RemoteHandle, 0);
    EXPECT_EQ(cursor->FieldCount(), 3);
    EXPECT_EQ(cursor->RecordSize(), Server().Table.RecordSize);
    EXPECT_EQ(cursor->IndexNo(), kNoIndex);
    EXPECT_EQ(cursor->GetRecordCount(), kRecords);
    EXPECT_TRUE(cursor->Bof());
    // Taken over: no cursor was made or opened for it.
    for (uint16_t code : {REQUEST_CREATECURSOR, REQUEST_OPENCURSOR}) EXPECT_EQ(net.peer.CountOf(code), 0) << code;

    std::vector<uint8_t> record(cursor->RecordSize());
    for (int n = 1; n <= kRecords; ++n) {
        ASSERT_EQ(cursor->GetNextRecord(record.data(), true), 0) << n;
        EXPECT_EQ(record, Server().Table.Records[static_cast<size_t>(n - 1)]);
        EXPECT_EQ(cursor->SequenceNo(), n);
    }
    // One request brought the five: [handle][key of record 1][BOF][EOF][count].
    ASSERT_EQ(net.peer.CountOf(REQUEST_GETNEXTRECORD), 1);
    EXPECT_EQ(net.All(REQUEST_GETNEXTRECORD)[0].Wire,
              Frame(REQUEST_GETNEXTRECORD, {Le32(handle), Le32(1), Le8(1), Le8(0), Le32(kRecords)}, !Lan()));
    EXPECT_EQ(cursor->GetNextRecord(record.data(), true), KELPAR_EOF);
    ASSERT_EQ(cursor->GetPriorRecord(record.data(), true), 0);
    EXPECT_EQ(record, Server().Table.Records[kRecords - 1]);
    EXPECT_EQ(net.peer.CountOf(REQUEST_GETPRIORRECORD), 1);

    // Freeing the statement frees its result on the server: the client
    // neither closes nor frees that cursor itself, and the statement's free
    // is the last request.
    statement.reset();
    EXPECT_EQ(Closed(), std::vector<int32_t>{});
    EXPECT_EQ(net.peer.CountOf(REQUEST_FREECURSOR), 0);
    const auto calls = net.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::make_pair(REQUEST_FREESTMT, kServerStatement));
    EXPECT_EQ(ResultDirectories(), 0);
}

TEST_P(RemoteResultTest, EachResultIsClosedOnTheClientWithoutARequest) {
    TQueryStatement statement(*database);
    statement.Prepare("SELECT * FROM books");
    TDataCursor* first = nullptr;
    statement.Execute(first);
    ASSERT_NE(first, nullptr);
    // The caller may close the result itself: the server's cursor stays the
    // statement's.
    first->CloseCursor(true);
    TDataCursor* second = nullptr;
    statement.Execute(second);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ResultDirectories(), 1);
    TDataCursor* third = nullptr;
    // Running again closes the earlier result before the execution.
    statement.Execute(third);
    ASSERT_EQ(Server().Results.size(), 3u);
    EXPECT_EQ(ResultDirectories(), 1);
    EXPECT_EQ(Closed(), std::vector<int32_t>{});
    EXPECT_EQ(net.peer.CountOf(REQUEST_FREECURSOR), 0);
    std::vector<uint8_t> record(third->RecordSize());
    ASSERT_EQ(third->GetNextRecord(record.data()), 0);
    EXPECT_EQ(record, Server().Table.Records[0]);
    EXPECT_EQ(net.All(REQUEST_GETNEXTRECORD).back().IntAt(0), Server().Results[2]);
}

TEST_P(RemoteResultTest, ALiveResultTakesItsColumnsFromTheReplyAndEdits) {
    Server().Live = true;
    TQueryStatement statement(*database);
    statement.RequestLive = true;
    statement.Prepare("SELECT Id, Name FROM books");
    TDataCursor* cursor = nullptr;
    statement.Execute(cursor);
    ASSERT_NE(cursor, nullptr);
    EXPECT_TRUE(statement.Live);
    EXPECT_TRUE(cursor->QueryResult());
    EXPECT_TRUE(cursor->QuerySource());
    EXPECT_EQ(cursor->FieldCount(), 2);
    EXPECT_EQ(cursor->GetFieldDesc(2).FieldName, "Name");
    EXPECT_EQ(cursor->RecordSize(), Server().Table.RecordSize);
    std::vector<uint8_t> record(cursor->RecordSize());
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
    SetString(record, cursor->GetFieldDesc(2), "changed");
    cursor->ModifyRecord(record.data(), true, true);
    {
        std::lock_guard g(net.mutex);
        EXPECT_EQ(Server().Table.Records[1], record);
    }
    const PeerRequest modify = net.All(REQUEST_MODIFYRECORD).at(0);
    EXPECT_EQ(modify.IntAt(0), Server().Results[0]);
    EXPECT_EQ(modify.Blocks.at(4), record);
}

TEST_P(RemoteResultTest, ACloneOfAResultCopiesTheServersCursorWithoutOpeningATable) {
    TQueryStatement statement(*database);
    statement.Prepare("SELECT * FROM books");
    TDataCursor* cursor = nullptr;
    statement.Execute(cursor);
    std::vector<uint8_t> record(cursor->RecordSize());
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    auto clone = cursor->CloneCursor();
    EXPECT_EQ(clone->PhysicalRecordNo(), 2);
    EXPECT_TRUE(clone->QueryResult());
    EXPECT_EQ(net.peer.CountOf(REQUEST_OPENCURSOR) + net.peer.CountOf(REQUEST_CREATECURSOR), 0);
    ASSERT_EQ(net.peer.CountOf(REQUEST_CLONECURSOR), 1);
    const int32_t copy = Server().Table.NextHandle - 1;
    // The copy is the client's own: it is closed and freed with the clone.
    clone.reset();
    EXPECT_EQ(Closed(), std::vector<int32_t>{copy});
    EXPECT_EQ(net.All(REQUEST_FREECURSOR).at(0).IntAt(0), copy);
}

// A broken description: the reply does not fit the request, so the link
// is dropped and the execution, which the server ran, raises
// KELPAR_REMOTECONNECT; no cursor is left open, nothing is closed on the
// server for it and the results' directory is released.
TEST_P(RemoteResultTest, EveryBrokenResultDescriptionIsAnEngineError) {
    std::vector<std::function<void(std::vector<Bytes>&)>> breaks;
    // Cut after every value of a live result's description.
    const size_t whole = [&] {
        Server().Live = true;
        return Server().ExecuteReply().size();
    }();
    for (size_t keep = 2; keep < whole; ++keep) breaks.push_back([keep](std::vector<Bytes>& r) { r.resize(keep); });
    const auto set = [](size_t i, Bytes value) { return [i, value](std::vector<Bytes>& r) { r.at(i) = value; }; };
    breaks.push_back(set(2, Le32(0)));                  // no handle
    breaks.push_back(set(3, Bytes()));                  // no table name
    breaks.push_back(set(3, Bytes(300, 'x')));          // a name longer than a short string
    breaks.push_back(set(4, Le16(1)));                  // a flag of two bytes
    breaks.push_back(set(10, Bytes(10, 0)));            // a data header cut short
    breaks.push_back([](std::vector<Bytes>& r) {        // a key longer than any key buffer
        r.at(23) = Bytes(600, 1);
    });
    breaks.push_back([](std::vector<Bytes>& r) { r.at(26) = Le8(40); });     // no such index
    breaks.push_back([](std::vector<Bytes>& r) { r.at(26) = Le8(5); });      // an index the table lacks
    breaks.push_back([](std::vector<Bytes>& r) { r.at(27) = Le16(2000); });  // too many columns
    breaks.push_back([](std::vector<Bytes>& r) {                             // a column outside the record
        TFieldDesc d;
        ASSERT_EQ(DecodeFieldDesc(r.at(29).data(), d), TFieldDescFault::None);
        d.Offset = 4000;
        EncodeFieldDesc(d, r.at(29).data());
    });
    breaks.push_back([](std::vector<Bytes>& r) { r.at(29).resize(100); });  // a column cut short
    Server().Live = true;
    TQueryStatement statement(*database);
    statement.RequestLive = true;
    statement.Prepare("SELECT Id, Name FROM books");
    for (size_t i = 0; i < breaks.size(); ++i) {
        {
            std::lock_guard g(net.mutex);
            Server().Mangle = breaks[i];
        }
        TDataCursor* cursor = nullptr;
        EXPECT_EQ(ErrorOf([&] { statement.Execute(cursor); }).ErrorCode, KELPAR_REMOTECONNECT) << "break " << i;
        EXPECT_EQ(cursor, nullptr) << "break " << i;
        EXPECT_EQ(ResultDirectories(), 0) << "break " << i;
    }
    EXPECT_EQ(net.peer.CountOf(REQUEST_CLOSECURSOR), 0);
    // The statement still works with a good reply.
    {
        std::lock_guard g(net.mutex);
        Server().Mangle = nullptr;
    }
    TDataCursor* cursor = nullptr;
    statement.Execute(cursor);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cursor->FieldCount(), 2);
}

// An execution answered twice, or with a reply whose first length is
// negative: the server ran it once and the caller is told it may have run;
// the next execution gets its own reply.
TEST_P(RemoteResultTest, ADoubledOrMalformedExecutionReplySaysTheStatementMayHaveRun) {
    for (const THostile mode : {THostile::DoubledAtOnce, THostile::NegativeLength, THostile::LastBlockMissing,
                                THostile::UnknownStatus}) {
        SCOPED_TRACE(NameOf(mode));
        TQueryStatement statement(*database);
        statement.Prepare("SELECT Id, Name FROM books");
        const int before = net.peer.CountOf(REQUEST_EXECUTESTMT);
        {
            std::lock_guard g(net.mutex);
            Server().Table.HostileCode = REQUEST_EXECUTESTMT;
            Server().Table.Hostile = mode;
        }
        TDataCursor* cursor = nullptr;
        EXPECT_EQ(ErrorOf([&] { statement.Execute(cursor); }).ErrorCode, KELPAR_REMOTECONNECT);
        EXPECT_EQ(cursor, nullptr);
        EXPECT_EQ(ResultDirectories(), 0);
        EXPECT_EQ(net.peer.CountOf(REQUEST_EXECUTESTMT), before + 1);
        statement.Execute(cursor);
        ASSERT_NE(cursor, nullptr);
        std::vector<uint8_t> record(cursor->RecordSize());
        int rows = 0;
        while (cursor->GetNextRecord(record.data(), true) == 0) ++rows;
        EXPECT_EQ(rows, kRecords);
    }
}

// Random damage to the bytes of a description: the execution either
// raises an engine error or gives a cursor that scrolls (or raises engine
// errors) without reading outside any buffer.
TEST_P(RemoteResultTest, RandomlyDamagedDescriptionsGiveEngineErrorsOnly) {
    std::mt19937 random(20261215);
    Server().Live = true;
    TQueryStatement statement(*database);
    statement.RequestLive = true;
    statement.Prepare("SELECT Id, Name FROM books");
    int opened = 0;
    for (int round = 0; round < 300; ++round) {
        const uint32_t seed = random();
        {
            std::lock_guard g(net.mutex);
            Server().Mangle = [seed](std::vector<Bytes>& r) {
                std::mt19937 pick(seed);
                for (int n = 0; n < 3; ++n) {
                    Bytes& block = r.at(2 + pick() % (r.size() - 2));
                    if (!block.empty()) block[pick() % block.size()] ^= static_cast<uint8_t>(1 + pick() % 255);
                }
            };
        }
        TDataCursor* cursor = nullptr;
        try {
            statement.Execute(cursor);
        } catch (const EKELPAREngineError&) {
            EXPECT_EQ(cursor, nullptr);
            continue;
        }
        ASSERT_NE(cursor, nullptr);
        ++opened;
        std::vector<uint8_t> record(cursor->RecordSize());
        try {
            while (cursor->GetNextRecord(record.data(), true) == 0) {
            }
        } catch (const EKELPAREngineError&) {
            // A record of another size than the description's is refused.
        }
    }
    // Damage that only changes values the client may hold still opens.
    EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace kelpar
