// A remote cursor against a server that answers one request twice, or
// answers it with a malformed reply, for each request kind: the client
// must drop the link as on a lost connection, ask a read again, tell the
// caller of a change that it may have run (KELPAR_REMOTECONNECT), and never
// show a record twice nor take one request's reply for another's. Each case
// runs the same session of steps and checks what the server ran against what
// the caller was told.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tiny_server.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/remote/request_codes.h"
#include "engine/core/session/data_session.h"
#include "engine/library/base/errorcodes.h"

namespace kelpar {
namespace {

using namespace kelpar::testing;

struct HostileCase {
    uint16_t Code;
    THostile Mode;
};

std::string Describe(const HostileCase& c) { return RequestCodeName(c.Code) + ", " + NameOf(c.Mode); }

// One step of the session: its request code, what the caller was told
// (0: done) and, for reads, whether what it got was right.
struct StepOutcome {
    uint16_t Code;
    uint16_t Told;
    bool Right;
};

class HostileSession {
public:
    explicit HostileSession(const HostileCase& hostile) : peer(true) {
        server.NeedsPassword = false;
        ServeCursorRequests(peer, server, mutex);
        LogInToPeer(session, peer.Port(), true);
        directory = session.OpenDataDirectory("Books", "");
        cursor = std::make_unique<TDataCursor>(*directory);
        cursor->SetTableName("books");
        cursor->OpenCursor();
        std::lock_guard g(mutex);
        server.HostileCode = hostile.Code;
        server.Hostile = hostile.Mode;
    }

    // A step whose failure is kept as what the caller was told.
    template <typename F>
    void Step(uint16_t code, F&& body) {
        bool right = false;
        const uint16_t told = ErrorOf([&] { right = body(); }).ErrorCode;
        steps.push_back({code, told, told != 0 || right});
    }

    std::vector<Bytes> ServerRecords() {
        std::lock_guard g(mutex);
        return server.Records;
    }

    // Every record in order, each once, as the server holds them now.
    bool ScanIsRight() {
        const std::vector<Bytes> expected = ServerRecords();
        std::vector<uint8_t> record(cursor->RecordSize());
        std::vector<Bytes> seen;
        uint16_t status = 0;
        while ((status = cursor->GetNextRecord(record.data(), true)) == 0 && seen.size() <= expected.size()) {
            seen.push_back(record);
        }
        return status == KELPAR_EOF && seen == expected;
    }

    void Run() {
        std::vector<uint8_t> record(cursor->RecordSize());
        Step(REQUEST_SETTOBEGIN, [&] {
            cursor->SetToBegin();
            return cursor->Bof() && cursor->SequenceNo() == 0;
        });
        Step(REQUEST_GETNEXTRECORD, [&] { return ScanIsRight(); });
        Step(REQUEST_GETPRIORRECORD, [&] {
            return cursor->GetPriorRecord(record.data(), true) == 0 && record == ServerRecords()[kRecords - 1] &&
                   cursor->GetPriorRecord(record.data(), true) == 0 && record == ServerRecords()[kRecords - 2];
        });
        Step(REQUEST_GETCURRECORD, [&] {
            std::fill(record.begin(), record.end(), uint8_t{0});
            return cursor->GetCurRecord(record.data(), false) == 0 && record == ServerRecords()[kRecords - 2] &&
                   cursor->PhysicalRecordNo() == kRecords - 1;
        });
        Step(REQUEST_OPENBLOB, [&] { return cursor->OpenBlob(3, record.data(), 0, false, true) == 0; });
        Step(REQUEST_GETBLOBSIZE, [&] {
            int32_t size = -1;
            return cursor->GetBlobSize(3, record.data(), false, size) == 0 &&
                   size == static_cast<int32_t>(server.Blob.size());
        });
        std::vector<uint8_t> changed = ServerRecords()[kRecords - 2];
        SetString(changed, cursor->GetFieldDesc(2), "changed");
        Step(REQUEST_MODIFYRECORD, [&] {
            cursor->ModifyRecord(changed.data(), false, true);
            return true;
        });
        std::vector<uint8_t> added = MakeRecord(server.RecordSize, 99);
        Step(REQUEST_APPENDRECORD, [&] {
            cursor->AppendRecord(added.data(), true);
            return true;
        });
        Step(REQUEST_SETTOBEGIN, [&] {
            cursor->SetToBegin();
            return cursor->Bof();
        });
        Step(REQUEST_GETNEXTRECORD, [&] { return ScanIsRight(); });
    }

    std::mutex mutex;
    TinyServer server;
    ScriptedPeer peer;
    TDataSession session;
    TDataDirectory* directory = nullptr;
    std::unique_ptr<TDataCursor> cursor;
    std::vector<StepOutcome> steps;
};

int Ran(HostileSession& s, uint16_t code) {
    std::lock_guard g(s.mutex);
    return static_cast<int>(std::count_if(s.server.Calls.begin(), s.server.Calls.end(),
                                          [&](const auto& call) { return call.first == code; }));
}

// What the caller was told against what the server ran: a read is always
// answered rightly (asked again once when its reply was thrown out); a
// change ran once, whether the caller was told it is done or, when its
// reply was thrown out, KELPAR_REMOTECONNECT.
void CheckSession(HostileSession& s) {
    int failed = 0;
    for (const StepOutcome& step : s.steps) {
        SCOPED_TRACE(RequestCodeName(step.Code));
        EXPECT_TRUE(step.Right);
        if (step.Told == 0) continue;
        ++failed;
        EXPECT_EQ(step.Told, KELPAR_REMOTECONNECT);
        // Only a request that may change the server's state (an edit, an
        // opened BLOB) is not asked again.
        EXPECT_FALSE(RequestOnlyReads(step.Code));
    }
    // One spoiled exchange costs at most one step.
    EXPECT_LE(failed, 1);
    EXPECT_EQ(Ran(s, REQUEST_MODIFYRECORD), 1);
    std::lock_guard g(s.mutex);
    EXPECT_EQ(s.server.Appended.size(), 1u);
}

TEST(RemoteHostileServer, ADoubledReplyToAnyRequestIsNeverTakenAsAnotherRequestsReply) {
    const uint16_t codes[] = {REQUEST_GETNEXTRECORD, REQUEST_GETPRIORRECORD, REQUEST_GETCURRECORD,
                              REQUEST_OPENBLOB,      REQUEST_GETBLOBSIZE,    REQUEST_APPENDRECORD,
                              REQUEST_MODIFYRECORD,  REQUEST_SETTOBEGIN};
    for (const THostile mode : {THostile::DoubledAtOnce, THostile::CopyBeforeNextReply}) {
        for (const uint16_t code : codes) {
            const HostileCase c{code, mode};
            SCOPED_TRACE(Describe(c));
            HostileSession s(c);
            s.Run();
            CheckSession(s);
        }
    }
}

TEST(RemoteHostileServer, AMalformedReplyToAChangeTellsTheCallerItMayHaveRun) {
    for (const uint16_t code : {REQUEST_MODIFYRECORD, REQUEST_APPENDRECORD}) {
        for (const THostile mode : {THostile::UnknownStatus, THostile::LastBlockMissing, THostile::LongKey,
                                    THostile::NegativeLength}) {
            const HostileCase c{code, mode};
            SCOPED_TRACE(Describe(c));
            HostileSession s(c);
            s.Run();
            CheckSession(s);
            const auto told = std::find_if(s.steps.begin(), s.steps.end(),
                                           [&](const StepOutcome& o) { return o.Code == code; });
            ASSERT_NE(told, s.steps.end());
            EXPECT_EQ(told->Told, KELPAR_REMOTECONNECT);
        }
    }
}

TEST(RemoteHostileServer, AMalformedReplyToAReadIsAskedAgain) {
    for (const uint16_t code : {REQUEST_GETNEXTRECORD, REQUEST_GETCURRECORD, REQUEST_SETTOBEGIN,
                                REQUEST_GETBLOBSIZE}) {
        for (const THostile mode : {THostile::UnknownStatus, THostile::LastBlockMissing, THostile::NegativeLength}) {
            const HostileCase c{code, mode};
            SCOPED_TRACE(Describe(c));
            HostileSession s(c);
            s.Run();
            CheckSession(s);
            for (const StepOutcome& o : s.steps) EXPECT_EQ(o.Told, 0) << RequestCodeName(o.Code);
        }
    }
}

}  // namespace
}  // namespace kelpar
