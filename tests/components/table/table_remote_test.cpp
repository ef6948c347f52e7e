// The table component on a database of a remote session: creating and
// deleting its table are requests to the server (through a cursor of their
// own), not files on the client.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "components/session/kelpar_session.h"
#include "components/table/kelpar_table.h"
#include "engine/core/cursor/remote/tiny_server.h"
#include "engine/files/data/field_desc_format.h"

namespace kelpar::testing {
namespace {

TEST(TableComponentRemote, CreatesAndDeletesItsTableOnTheServer) {
    std::mutex mutex;
    TinyServer server;
    server.NeedsPassword = false;
    std::vector<PeerRequest> seen;
    ScriptedPeer peer(true);
    peer.SetHandler([&](PeerConnection& c, const PeerRequest& r) {
        std::lock_guard g(mutex);
        seen.push_back(r);
        if (r.Code == REQUEST_CREATETABLE || r.Code == REQUEST_DELETETABLE) {
            c.Reply(0);
        } else if (r.Code >= REQUEST_CREATECURSOR && r.Code <= REQUEST_CALLBACKRESPONSE) {
            server.Serve(c, r, true);
        } else {
            peer.Answer(c, r);
        }
    });
    auto session = std::make_unique<TKELPARSession>(nullptr);
    session->SetSessionName("RemoteTables");
    session->SetSessionType(stRemote);
    session->SetRemoteAddress("127.0.0.1");
    session->SetRemotePort(peer.Port());
    session->SetRemoteUser("reader");
    session->SetRemotePassword("secret");
    session->SetActive(true);
    {
        TKELPARTable table;
        table.SetSessionName("RemoteTables");
        table.SetDatabaseName("Books");
        table.SetTableName("novels.dat");
        table.FieldDefs().Add("Title", ftString, 30, true);
        table.FieldDefs().Add("Year", ftInteger);
        table.IndexDefs().Add("ByYear", "Year", {});
        table.IndexDefs().Add("", "Title", {ixPrimary, ixUnique});
        table.CreateTable();
        table.DeleteTable();
    }
    session->SetActive(false);
    std::lock_guard g(mutex);
    std::vector<PeerRequest> table_requests;
    for (const PeerRequest& r : seen) {
        if (r.Code == REQUEST_CREATETABLE || r.Code == REQUEST_DELETETABLE) table_requests.push_back(r);
    }
    ASSERT_EQ(table_requests.size(), 2u);
    const PeerRequest& create = table_requests[0];
    EXPECT_EQ(create.Code, REQUEST_CREATETABLE);
    EXPECT_EQ(create.TextAt(1), "novels");
    // Two fields, one secondary index behind the primary moved first.
    EXPECT_EQ(create.Blocks.at(12), Le16(2));
    EXPECT_EQ(create.Blocks.at(15), Le8(1));
    TIndexDesc primary;
    ASSERT_TRUE(DecodeIndexDesc(create.Blocks.at(16).data(), primary));
    EXPECT_EQ(primary.KeyFields[0], 1);
    EXPECT_EQ(primary.Unique, 1);
    // No overwrite: an existing table is the server's error.
    EXPECT_EQ(create.Blocks.back(), Le8(0));
    EXPECT_EQ(table_requests[1].Code, REQUEST_DELETETABLE);
    EXPECT_EQ(table_requests[1].TextAt(1), "novels");
}

// The table component over a server that sends one reply twice: the first
// pass over the table shows each record once, and a Post whose reply is
// thrown out tells the caller it may have run (the server ran it once) and
// keeps the edit, so nothing is posted twice behind the caller's back.
TEST(TableComponentRemote, ADoubledReplyShowsNoRecordTwiceAndAPostRunsOnce) {
    for (const THostile mode : {THostile::DoubledAtOnce, THostile::CopyBeforeNextReply}) {
        SCOPED_TRACE(NameOf(mode));
        std::mutex mutex;
        TinyServer server;
        server.NeedsPassword = false;
        ScriptedPeer peer(true);
        ServeCursorRequests(peer, server, mutex);
        auto session = std::make_unique<TKELPARSession>(nullptr);
        session->SetSessionName("HostileTables");
        session->SetSessionType(stRemote);
        session->SetRemoteAddress("127.0.0.1");
        session->SetRemotePort(peer.Port());
        session->SetRemoteUser("reader");
        session->SetRemotePassword("secret");
        session->SetActive(true);
        {
            TKELPARTable table;
            table.SetSessionName("HostileTables");
            table.SetDatabaseName("Books");
            table.SetTableName("books");
            table.Open();
            {
                std::lock_guard g(mutex);
                server.HostileCode = REQUEST_GETNEXTRECORD;
                server.Hostile = mode;
            }
            std::vector<std::string> names;
            for (table.First(); !table.Eof() && names.size() <= kRecords; table.Next()) {
                names.push_back(table.FieldByName("Name")->AsString());
            }
            EXPECT_EQ(names, (std::vector<std::string>{"name1", "name2", "name3", "name4", "name5"}));

            table.First();
            table.Next();
            table.Edit();
            table.FieldByName("Name")->SetAsString("changed");
            {
                std::lock_guard g(mutex);
                server.HostileCode = REQUEST_MODIFYRECORD;
                server.Hostile = mode;
            }
            int modifies_before = 0;
            {
                std::lock_guard g(mutex);
                for (const auto& call : server.Calls) modifies_before += call.first == REQUEST_MODIFYRECORD;
            }
            const uint16_t told = ErrorOf([&] { table.Post(); }).ErrorCode;
            int modifies = 0;
            std::lock_guard g(mutex);
            for (const auto& call : server.Calls) modifies += call.first == REQUEST_MODIFYRECORD;
            EXPECT_EQ(modifies - modifies_before, 1);
            const Bytes& stored = server.Records[1];
            EXPECT_STREQ(reinterpret_cast<const char*>(stored.data() + server.Fields[1].Offset + 1), "changed");
            if (mode == THostile::DoubledAtOnce) {
                // The reply the server sent cannot be told from a stale one.
                EXPECT_EQ(told, KELPAR_REMOTECONNECT);
                EXPECT_EQ(table.State(), dsEdit);
                EXPECT_EQ(table.FieldByName("Name")->AsString(), "changed");
            } else {
                // The copy goes ahead of the next reply, which the link then
                // throws out: the Post stands, or, when that next request was
                // one of its own changes, says it may have run.
                EXPECT_TRUE(told == 0 || told == KELPAR_REMOTECONNECT) << told;
            }
        }
        session->SetActive(false);
    }
}

}  // namespace
}  // namespace kelpar::testing
