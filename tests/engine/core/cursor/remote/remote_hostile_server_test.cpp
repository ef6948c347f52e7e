// A remote cursor against a server that answers one request twice (at once,
// in a second write right behind the first, or ahead of the next reply),
// answers it with a malformed reply, or leads its reply with a callback the
// request cannot take, for each request kind: the client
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
// (0: done), what the server answers it (0 or its refusal) and whether what
// the caller got was right.
struct StepOutcome {
    uint16_t Code;
    uint16_t Told;
    uint16_t Answer;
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
        other = std::make_unique<TDataCursor>(*directory);
        other->SetTableName("books");
        other->OpenCursor();
        std::lock_guard g(mutex);
        server.HostileCode = hostile.Code;
        server.Hostile = hostile.Mode;
    }

    // A step whose failure is kept as what the caller was told; answer:
    // the server's refusal of the step, when it refuses it.
    template <typename F>
    void Step(uint16_t code, F&& body, uint16_t answer = 0) {
        bool right = false;
        const uint16_t told = ErrorOf([&] { right = body(); }).ErrorCode;
        steps.push_back({code, told, answer, told != 0 || right});
    }

    // The records the server holds (deleted ones left out).
    std::vector<Bytes> ServerRecords() {
        std::lock_guard g(mutex);
        std::vector<Bytes> live;
        for (size_t i = 0; i < server.Records.size(); ++i) {
            if (!server.Deleted[i]) live.push_back(server.Records[i]);
        }
        return live;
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
        const Bytes more = Text("more");
        Step(REQUEST_PUTBLOB, [&] {
            return cursor->PutBlob(3, record.data(), 2, more.data(), static_cast<int32_t>(more.size()), false) == 0;
        });
        Step(REQUEST_TRUNCATEBLOB, [&] { return cursor->TruncateBlob(3, record.data(), 4, false) == 0; });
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
        // Both cursors go to the second record; the other one deletes it,
        // and this cursor's change of it is then refused by the server.
        Step(REQUEST_SETTOBEGIN, [&] {
            cursor->SetToBegin();
            other->SetToBegin();
            return cursor->Bof() && other->Bof();
        });
        Step(REQUEST_GETNEXTRECORD, [&] {
            return cursor->GetNextRecord(record.data(), false) == 0 && cursor->GetNextRecord(record.data(), false) == 0 &&
                   cursor->PhysicalRecordNo() == 2 && other->GetNextRecord(nullptr, false) == 0 &&
                   other->GetNextRecord(nullptr, false) == 0 && other->PhysicalRecordNo() == 2;
        });
        Step(REQUEST_DELETERECORD, [&] {
            other->DeleteRecord(nullptr, true);
            return other->PhysicalRecordNo() == 3;
        });
        std::vector<uint8_t> second = record;
        SetString(second, cursor->GetFieldDesc(2), "gone");
        Step(
            REQUEST_MODIFYRECORD, [&] {
                cursor->ModifyRecord(second.data(), false, true);
                return false;
            },
            KELPAR_RECNOTFOUND);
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
    std::unique_ptr<TDataCursor> other;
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
// reply was thrown out, KELPAR_REMOTECONNECT; a change the server refused
// is never reported done.
void CheckSession(HostileSession& s) {
    int failed = 0;
    for (const StepOutcome& step : s.steps) {
        SCOPED_TRACE(RequestCodeName(step.Code));
        EXPECT_TRUE(step.Right);
        if (step.Told == step.Answer) continue;
        ++failed;
        EXPECT_EQ(step.Told, KELPAR_REMOTECONNECT);
        // Only a request that may change the server's state (an edit, an
        // opened BLOB) is not asked again.
        EXPECT_FALSE(RequestOnlyReads(step.Code));
    }
    // One spoiled exchange costs at most one step.
    EXPECT_LE(failed, 1);
    // The first modify ran once; the second was refused.
    EXPECT_EQ(Ran(s, REQUEST_MODIFYRECORD), 2);
    EXPECT_EQ(Ran(s, REQUEST_DELETERECORD), 1);
    EXPECT_EQ(Ran(s, REQUEST_PUTBLOB), 1);
    std::lock_guard g(s.mutex);
    EXPECT_EQ(s.server.Appended.size(), 1u);
    EXPECT_EQ(s.server.Deleted, (std::vector<bool>{false, true, false, false, false}));
}

// What a case asks beyond the whole check of its session: that the caller
// heard the spoiled change may have run, or that every step (a read asked
// again included) was told what the server answered.
enum class Then { Nothing, TheChangeMayHaveRun, EveryStepIsAnswered };

// Runs the session of one case, checks it whole, then as `then` says.
void RunCase(const HostileCase& c, Then then) {
    SCOPED_TRACE(Describe(c));
    HostileSession s(c);
    s.Run();
    CheckSession(s);
    if (then == Then::TheChangeMayHaveRun) {
        const auto told =
            std::find_if(s.steps.begin(), s.steps.end(), [&](const StepOutcome& o) { return o.Code == c.Code; });
        ASSERT_NE(told, s.steps.end());
        EXPECT_EQ(told->Told, KELPAR_REMOTECONNECT);
    } else if (then == Then::EveryStepIsAnswered) {
        for (const StepOutcome& o : s.steps) EXPECT_EQ(o.Told, o.Answer) << RequestCodeName(o.Code);
    }
}

const uint16_t kEveryRead[] = {REQUEST_SETTOBEGIN, REQUEST_GETNEXTRECORD, REQUEST_GETPRIORRECORD,
                               REQUEST_GETCURRECORD, REQUEST_GETBLOBSIZE};
const uint16_t kEveryChange[] = {REQUEST_OPENBLOB, REQUEST_PUTBLOB, REQUEST_TRUNCATEBLOB,
                                 REQUEST_MODIFYRECORD, REQUEST_APPENDRECORD, REQUEST_DELETERECORD};

TEST(RemoteHostileServer, ADoubledReplyToAnyRequestIsNeverTakenAsAnotherRequestsReply) {
    std::vector<uint16_t> codes(std::begin(kEveryRead), std::end(kEveryRead));
    codes.insert(codes.end(), std::begin(kEveryChange), std::end(kEveryChange));
    for (const THostile mode : {THostile::DoubledAtOnce, THostile::CopyBehind, THostile::CopyBeforeNextReply}) {
        for (const uint16_t code : codes) RunCase({code, mode}, Then::Nothing);
    }
}

TEST(RemoteHostileServer, AMalformedReplyToAChangeTellsTheCallerItMayHaveRun) {
    for (const uint16_t code : {REQUEST_MODIFYRECORD, REQUEST_APPENDRECORD}) {
        for (const THostile mode : {THostile::UnknownStatus, THostile::LastBlockMissing, THostile::LongKey,
                                    THostile::NegativeLength}) {
            RunCase({code, mode}, Then::TheChangeMayHaveRun);
        }
    }
}

TEST(RemoteHostileServer, AMalformedReplyToAReadIsAskedAgain) {
    for (const uint16_t code : {REQUEST_GETNEXTRECORD, REQUEST_GETCURRECORD, REQUEST_SETTOBEGIN,
                                REQUEST_GETBLOBSIZE}) {
        for (const THostile mode : {THostile::UnknownStatus, THostile::LastBlockMissing, THostile::NegativeLength}) {
            RunCase({code, mode}, Then::EveryStepIsAnswered);
        }
    }
}

}  // namespace
}  // namespace kelpar

namespace kelpar {
namespace {

// A callback the request cannot take in the reply to a change: the change
// ran on the server, and the caller hears it may have (never that it
// failed); in the reply to a read, the read is asked again and answered.
TEST(RemoteHostileServer, ACallbackTheRequestCannotTakeFollowsTheLostConnectionRule) {
    for (const THostile mode : {THostile::CallbackOtherHandle, THostile::CallbackKindOnly,
                                THostile::CallbackUnknownKind, THostile::StatusAsCallback}) {
        for (const uint16_t code : kEveryChange) RunCase({code, mode}, Then::TheChangeMayHaveRun);
        for (const uint16_t code : kEveryRead) RunCase({code, mode}, Then::EveryStepIsAnswered);
    }
}

}  // namespace
}  // namespace kelpar
