// The table component on a database of a remote session: creating and
// deleting its table are requests to the server (through a cursor of their
// own), not files on the client.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "components/session/kelpar_session.h"
#include "components/table/kelpar_table.h"
#include "components/table/served_table.h"
#include "engine/core/cursor/remote/tiny_server.h"
#include "engine/files/data/field_desc_format.h"
#include "support/remote_session.h"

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
    auto session = RemoteSession("RemoteTables", peer.Port());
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
    for (const THostile mode : {THostile::DoubledAtOnce, THostile::CopyBeforeNextReply, THostile::CopyBehind}) {
        SCOPED_TRACE(NameOf(mode));
        ServedTable t("HostileTables");
        TKELPARTable& table = *t.table;
        table.Open();
        t.Spoil(REQUEST_GETNEXTRECORD, mode);
        EXPECT_EQ(t.ShownNames(), (std::vector<std::string>{"name1", "name2", "name3", "name4", "name5"}));

        table.First();
        table.Next();
        table.Edit();
        table.FieldByName("Name")->SetAsString("changed");
        t.Spoil(REQUEST_MODIFYRECORD, mode);
        const int modifies_before = t.Ran(REQUEST_MODIFYRECORD);
        const uint16_t told = ErrorOf([&] { table.Post(); }).ErrorCode;
        // Whatever it was told, the edit has ended on the record as the
        // server holds it, and the grid shows each record once.
        EXPECT_EQ(table.State(), dsBrowse);
        EXPECT_EQ(table.FieldByName("Name")->AsString(), "changed");
        EXPECT_EQ(t.ShownNames(), (std::vector<std::string>{"name1", "changed", "name3", "name4", "name5"}));
        const int modifies = t.Ran(REQUEST_MODIFYRECORD);
        std::lock_guard g(t.mutex);
        EXPECT_EQ(modifies - modifies_before, 1);
        const Bytes& stored = t.server.Records[1];
        EXPECT_STREQ(reinterpret_cast<const char*>(stored.data() + t.server.Fields[1].Offset + 1), "changed");
        if (mode == THostile::DoubledAtOnce) {
            // The reply the server sent cannot be told from a stale one:
            // the edit ends, and the record shows what the server holds.
            EXPECT_EQ(told, KELPAR_REMOTECONNECT);
        } else {
            // The copy goes ahead of the next reply, which the link then
            // throws out: the Post stands, or, when that next request was
            // one of its own changes, says it may have run.
            EXPECT_TRUE(told == 0 || told == KELPAR_REMOTECONNECT) << told;
        }
    }
}

// A Post or Delete whose reply the link cannot take (a callback the request
// cannot take, a status read as a callback's, a reply sent twice): the
// server ran the change once, the caller hears it may have run, the edit
// has ended (a second Post is refused) and the dataset shows the
// records as the server holds them.
TEST(TableComponentRemote, AChangeTheServerMayHaveRunIsNeverSentAgainAndShowsWhatTheServerHolds) {
    for (const THostile mode : {THostile::CallbackOtherHandle, THostile::CallbackKindOnly,
                                THostile::CallbackUnknownKind, THostile::StatusAsCallback,
                                THostile::DoubledAtOnce}) {
        for (const uint16_t code : {REQUEST_APPENDRECORD, REQUEST_MODIFYRECORD, REQUEST_DELETERECORD}) {
            SCOPED_TRACE(std::string(NameOf(mode)) + ", " + RequestCodeName(code));
            ServedTable t("HostileChanges");
            TKELPARTable& table = *t.table;
            table.Open();
            table.First();
            table.Next();
            if (code == REQUEST_APPENDRECORD) {
                table.Append();
                table.FieldByName("Name")->SetAsString("added");
            } else if (code == REQUEST_MODIFYRECORD) {
                table.Edit();
                table.FieldByName("Name")->SetAsString("changed");
            }
            t.Spoil(code, mode);
            const uint16_t told = ErrorOf([&] {
                if (code == REQUEST_DELETERECORD) {
                    table.Delete();
                } else {
                    table.Post();
                }
            }).ErrorCode;
            EXPECT_EQ(told, KELPAR_REMOTECONNECT);
            // Nothing is left to post: a second Post is refused.
            EXPECT_EQ(table.State(), dsBrowse);
            EXPECT_THROW(table.Post(), EDatabaseError);
            EXPECT_EQ(t.Ran(code), 1);
            if (code == REQUEST_MODIFYRECORD) {
                EXPECT_EQ(table.FieldByName("Name")->AsString(), "changed");
            }
            EXPECT_EQ(t.ShownNames(), t.ServerNames());
            std::lock_guard g(t.mutex);
            EXPECT_EQ(t.server.Appended.size(), code == REQUEST_APPENDRECORD ? 1u : 0u);
        }
    }
}

}  // namespace
}  // namespace kelpar::testing
