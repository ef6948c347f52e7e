// The table component on "books" of the tiny server, through a remote
// session of its own (active; the table not yet open), and what a test asks
// of the two: how often the server ran a request, the names it holds and the
// names the table shows.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "components/session/kelpar_session.h"
#include "components/table/kelpar_table.h"
#include "engine/core/cursor/remote/tiny_server.h"
#include "support/remote_session.h"

namespace kelpar::testing {

struct ServedTable {
    explicit ServedTable(const char* name) : peer(true) {
        server.NeedsPassword = false;
        ServeCursorRequests(peer, server, mutex);
        session = RemoteSession(name, peer.Port());
        session->SetActive(true);
        table = std::make_unique<TKELPARTable>();
        table->SetSessionName(name);
        table->SetDatabaseName("Books");
        table->SetTableName("books");
    }
    ~ServedTable() {
        table.reset();
        session->SetActive(false);
    }
    // The server answers its next requests of `code` as `mode` has it.
    void Spoil(uint16_t code, THostile mode) {
        std::lock_guard g(mutex);
        server.HostileCode = code;
        server.Hostile = mode;
    }
    int Ran(uint16_t code) {
        std::lock_guard g(mutex);
        return static_cast<int>(std::count_if(server.Calls.begin(), server.Calls.end(),
                                              [&](const auto& call) { return call.first == code; }));
    }
    // The names of the records the server holds, in its order.
    std::vector<std::string> ServerNames() {
        std::lock_guard g(mutex);
        std::vector<std::string> names;
        for (size_t i = 0; i < server.Records.size(); ++i) {
            if (server.Deleted[i]) continue;
            names.emplace_back(reinterpret_cast<const char*>(server.Records[i].data() + server.Fields[1].Offset + 1));
        }
        return names;
    }
    // The names the table shows from its first record (a record shown twice
    // stops the walk one past the server's count).
    std::vector<std::string> ShownNames() {
        std::vector<std::string> names;
        for (table->First(); !table->Eof() && names.size() <= kRecords; table->Next()) {
            names.push_back(table->FieldByName("Name")->AsString());
        }
        return names;
    }

    std::mutex mutex;
    TinyServer server;
    ScriptedPeer peer;
    std::unique_ptr<TKELPARSession> session;
    std::unique_ptr<TKELPARTable> table;
};

}  // namespace kelpar::testing
