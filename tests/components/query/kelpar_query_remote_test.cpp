// The query component on a remote session: the SQL text runs on a scripted
// server, and the dataset scrolls (and, for a live result, edits) the
// server's result cursor.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "components/query/kelpar_query.h"
#include "components/session/kelpar_session.h"
#include "engine/sql/remote/result_server.h"
#include "support/remote_session.h"

namespace kelpar::testing {
namespace {

using Strings = std::vector<std::string>;

class QueryRemoteTest : public ::testing::Test {
protected:
    QueryRemoteTest() : net(true), session(RemoteSession("RemoteBooks", net.peer.Port())) {}
    ~QueryRemoteTest() override {
        session->SetActive(false);
        session.reset();
    }

    std::unique_ptr<TKELPARQuery> NewQuery(const std::string& sql) {
        auto query = std::make_unique<TKELPARQuery>();
        query->SetSessionName("RemoteBooks");
        query->SetDatabaseName("Books");
        query->SetSQL(sql);
        return query;
    }
    static Strings Names(TDataSet& data) {
        Strings values;
        for (data.First(); !data.Eof(); data.Next()) values.push_back(data.FieldByName("Name")->AsString());
        return values;
    }
    int CountOf(uint16_t code) const { return net.peer.CountOf(code); }

    ResultPeer net;
    std::unique_ptr<TKELPARSession> session;
};

TEST_F(QueryRemoteTest, RunsTheTextOnTheServerAndScrollsItsResult) {
    auto query = NewQuery("SELECT * FROM books WHERE Id > :low");
    query->ParamByName("low").SetAsInteger(0);
    query->Open();
    // The statement lives on the server, in the database the session opened.
    EXPECT_EQ(net.All(REQUEST_CREATESTMT).at(0).Blocks, std::vector<Bytes>{Le32(net.peer.DirectoryHandle)});
    EXPECT_EQ(net.All(REQUEST_PREPARESTMT).at(0).TextAt(2).rfind("SELECT * FROM books WHERE Id > ?", 0), 0u);
    EXPECT_EQ(CountOf(REQUEST_SETSTMTPARAMS), 1);
    EXPECT_EQ(CountOf(REQUEST_EXECUTESTMT), 1);
    EXPECT_EQ(Names(*query), (Strings{"name1", "name2", "name3", "name4", "name5"}));
    EXPECT_EQ(query->RecordCount(), kRecords);
    query->Last();
    EXPECT_EQ(query->FieldByName("Name")->AsString(), "name5");
    query->Prior();
    EXPECT_EQ(query->FieldByName("Name")->AsString(), "name4");
    EXPECT_EQ(CountOf(REQUEST_OPENCURSOR), 0);
    query->Close();
    // Closing the query frees its statement, and with it, on the server, the
    // result's cursor: the client sends no close of its own.
    std::vector<std::pair<uint16_t, int32_t>> calls = net.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::make_pair(REQUEST_FREESTMT, kServerStatement));
    EXPECT_EQ(CountOf(REQUEST_CLOSECURSOR), 0);
    EXPECT_EQ(CountOf(REQUEST_FREECURSOR), 0);
    // Opening again runs the statement again.
    query->Open();
    EXPECT_EQ(Names(*query), (Strings{"name1", "name2", "name3", "name4", "name5"}));
    EXPECT_EQ(CountOf(REQUEST_EXECUTESTMT), 2);
    query.reset();
    EXPECT_EQ(CountOf(REQUEST_CLOSECURSOR), 0);
    EXPECT_EQ(CountOf(REQUEST_FREESTMT), 2);
}

TEST_F(QueryRemoteTest, ALiveResultIsEditedOnTheServer) {
    net.server.Live = true;
    auto query = NewQuery("SELECT Id, Name FROM books");
    query->SetRequestLive(true);
    query->Open();
    EXPECT_EQ(query->FieldCount(), 2);
    EXPECT_TRUE(query->CanModify());
    query->First();
    query->Next();
    query->Edit();
    query->FieldByName("Name")->SetAsString("changed");
    query->Post();
    EXPECT_EQ(query->FieldByName("Name")->AsString(), "changed");
    {
        std::lock_guard g(net.mutex);
        const TFieldDesc& name = net.server.Table.Fields[1];
        EXPECT_EQ(net.server.Table.Records[1][name.Offset + 1], 'c');
    }
    EXPECT_EQ(net.All(REQUEST_MODIFYRECORD).at(0).IntAt(0), net.server.Results.at(0));
    EXPECT_EQ(Names(*query), (Strings{"name1", "changed", "name3", "name4", "name5"}));
}

// A change the server may have run, on a live result: a Post whose reply
// leads with a callback the request cannot take reports it may have run
// (never that it failed), runs once, and ends the edit on the record as the
// server holds it; an execution answered so is never sent again either.
TEST_F(QueryRemoteTest, AChangeThatMayHaveRunIsNeverSentAgain) {
    net.server.Live = true;
    auto query = NewQuery("SELECT Id, Name FROM books");
    query->SetRequestLive(true);
    query->Open();
    query->First();
    query->Next();
    query->Edit();
    query->FieldByName("Name")->SetAsString("changed");
    {
        std::lock_guard g(net.mutex);
        net.server.Table.HostileCode = REQUEST_MODIFYRECORD;
        net.server.Table.Hostile = THostile::CallbackKindOnly;
    }
    uint16_t told = 0;
    try {
        query->Post();
    } catch (const EKELPAREngineError& e) {
        told = e.ErrorCode;
    }
    EXPECT_EQ(told, KELPAR_REMOTECONNECT);
    EXPECT_EQ(query->State(), dsBrowse);
    EXPECT_EQ(query->FieldByName("Name")->AsString(), "changed");
    EXPECT_EQ(CountOf(REQUEST_MODIFYRECORD), 1);
    EXPECT_EQ(Names(*query), (Strings{"name1", "changed", "name3", "name4", "name5"}));
    query->Close();

    {
        std::lock_guard g(net.mutex);
        net.server.Table.HostileCode = REQUEST_EXECUTESTMT;
        net.server.Table.Hostile = THostile::CallbackOtherHandle;
    }
    const int executions = CountOf(REQUEST_EXECUTESTMT);
    told = 0;
    try {
        query->Open();
    } catch (const EKELPAREngineError& e) {
        told = e.ErrorCode;
    }
    EXPECT_EQ(told, KELPAR_REMOTECONNECT);
    EXPECT_EQ(CountOf(REQUEST_EXECUTESTMT), executions + 1);
}

}  // namespace
}  // namespace kelpar::testing
