// The query component's live result on a remote session, its WHERE kept
// by the server on the result's cursor (the client knows nothing of it): a
// Post that changes a record so that the WHERE no longer takes it is done
// on the server, and the server's cursor then stands on another record.
// The client must take that rightful reply: the Post is done, not one that
// may have run.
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

TEST(QueryRemoteReview, APostThatTakesTheRecordOutOfTheServersWhereIsDone) {
    ResultPeer net(true);
    net.server.Live = true;
    // WHERE Name <> 'gone', evaluated by the server.
    net.server.Table.Where = [&net](const Bytes& record) {
        const TFieldDesc& name = net.server.Table.Fields[1];
        return std::string(reinterpret_cast<const char*>(record.data() + name.Offset + 1)) != "gone";
    };
    auto session = RemoteSession("RemoteWhere", net.peer.Port());
    {
        TKELPARQuery query;
        query.SetSessionName("RemoteWhere");
        query.SetDatabaseName("Books");
        query.SetSQL("SELECT Id, Name FROM books WHERE Name <> 'gone'");
        query.SetRequestLive(true);
        query.Open();
        query.First();
        query.Next();
        query.Edit();
        query.FieldByName("Name")->SetAsString("gone");
        uint16_t told = 0;
        try {
            query.Post();
        } catch (const EKELPAREngineError& e) {
            told = e.ErrorCode;
        }
        EXPECT_EQ(told, 0);
        EXPECT_EQ(net.peer.CountOf(REQUEST_MODIFYRECORD), 1);
        {
            std::lock_guard g(net.mutex);
            const TFieldDesc& name = net.server.Table.Fields[1];
            EXPECT_STREQ(reinterpret_cast<const char*>(net.server.Table.Records[1].data() + name.Offset + 1), "gone");
        }
        Strings shown;
        for (query.First(); !query.Eof() && shown.size() <= kRecords; query.Next()) {
            shown.push_back(query.FieldByName("Name")->AsString());
        }
        EXPECT_EQ(shown, (Strings{"name1", "name3", "name4", "name5"}));
    }
    session->SetActive(false);
}

// A SELECT whose result holds no row, canned or live: the query opens and
// shows no record, and the statement runs once.
TEST(QueryRemoteReview, AResultWithoutRowsOpens) {
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live);
        ResultPeer net(true);
        net.server.Live = live;
        net.server.Table.Where = [](const Bytes&) { return false; };
        auto session = RemoteSession("RemoteNoRows", net.peer.Port());
        {
            TKELPARQuery query;
            query.SetSessionName("RemoteNoRows");
            query.SetDatabaseName("Books");
            query.SetSQL("SELECT Id, Name FROM books WHERE Name = 'none'");
            query.SetRequestLive(live);
            uint16_t told = 0;
            try {
                query.Open();
            } catch (const EKELPAREngineError& e) {
                told = e.ErrorCode;
            }
            EXPECT_EQ(told, 0);
            EXPECT_TRUE(query.Active());
            if (query.Active()) {
                EXPECT_TRUE(query.Eof());
                EXPECT_EQ(query.RecordCount(), 0);
            }
            EXPECT_EQ(net.peer.CountOf(REQUEST_EXECUTESTMT), 1);
        }
        session->SetActive(false);
    }
}

}  // namespace
}  // namespace kelpar::testing
