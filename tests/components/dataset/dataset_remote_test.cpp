// A dataset over a table of a remote session: it scrolls the server's
// cursor and edits a record through the scripted server of the remote
// cursor tests.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "dataset_fixture.h"
#include "engine/core/cursor/remote/tiny_server.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/data_session.h"

namespace kelpar {
namespace {

using namespace kelpar::testing;

TEST(DataSetRemote, ScrollsAndEditsARemoteTable) {
    std::mutex mutex;
    TinyServer server;
    server.NeedsPassword = false;
    ScriptedPeer peer(true);
    ServeCursorRequests(peer, server, mutex);
    TDataSession session;
    LogInToPeer(session, peer.Port(), true);
    TDataDirectory* directory = session.OpenDataDirectory("Books", "");
    {
        TestDataSet ds(*directory, "books");
        ds.Open();
        TField* name = ds.FieldByName("Name");
        std::vector<std::string> seen;
        for (; !ds.Eof(); ds.Next()) seen.push_back(name->AsString());
        EXPECT_EQ(seen, (std::vector<std::string>{"name1", "name2", "name3", "name4", "name5"}));
        EXPECT_EQ(ds.RecordCount(), 5);
        ds.Last();
        EXPECT_EQ(name->AsString(), "name5");
        ds.Prior();
        EXPECT_EQ(name->AsString(), "name4");
        ds.First();
        EXPECT_EQ(name->AsString(), "name1");
        // An edit goes back to the server as a locked read and a modify.
        ds.Next();
        ds.Edit();
        name->SetAsString("changed");
        ds.Post();
        EXPECT_EQ(name->AsString(), "changed");
        {
            std::lock_guard g(mutex);
            EXPECT_EQ(server.Records[1][server.Fields[1].Offset + 1], 'c');
        }
        ds.Close();
    }
}

}  // namespace
}  // namespace kelpar
