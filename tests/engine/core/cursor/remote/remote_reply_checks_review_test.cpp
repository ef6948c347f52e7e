// Replies a server gives rightly must pass the checks a remote cursor makes
// of each reply against its request: an empty view (no position: BOF and
// EOF both set), a fetch that continues past records another cursor
// deleted, a modify of a record the server's view then no longer shows.
// None of them may be thrown out as a reply that does not fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tiny_server.h"
#include "engine/core/remote/failed_transaction_end.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/remote/request_codes.h"
#include "engine/core/session/data_session.h"
#include "engine/library/base/errorcodes.h"

namespace kelpar {
namespace {

using namespace kelpar::testing;

class RemoteReplyChecksReview : public ::testing::Test {
protected:
    RemoteReplyChecksReview() : peer(true) {
        server.NeedsPassword = false;
        ServeCursorRequests(peer, server, mutex);
        LogInToPeer(session, peer.Port(), true);
        directory = session.OpenDataDirectory("Books", "");
    }

    std::unique_ptr<TDataCursor> Open() {
        auto cursor = std::make_unique<TDataCursor>(*directory);
        cursor->SetTableName("books");
        cursor->OpenCursor();
        return cursor;
    }

    int CountOf(uint16_t code) {
        std::lock_guard g(mutex);
        return static_cast<int>(std::count_if(server.Calls.begin(), server.Calls.end(),
                                              [&](const auto& c) { return c.first == code; }));
    }

    std::mutex mutex;
    TinyServer server;
    ScriptedPeer peer;
    TDataSession session;
    TDataDirectory* directory = nullptr;
};

// A view that holds no record: the server answers every positioning with
// BOF and EOF both set. Positioning at the start or the end of it is a
// read that succeeds, sent once, with nothing after it.
TEST_F(RemoteReplyChecksReview, AnEmptyViewCanBePositionedAtItsStartAndEnd) {
    enum class Empty { AllDeleted, DeletedThroughTheCursor, HiddenByTheServer };
    for (const Empty how : {Empty::AllDeleted, Empty::DeletedThroughTheCursor, Empty::HiddenByTheServer}) {
        SCOPED_TRACE(static_cast<int>(how));
        {
            std::lock_guard g(mutex);
            server.Deleted.assign(kRecords, how == Empty::AllDeleted);
            server.Where = nullptr;
            if (how == Empty::HiddenByTheServer) server.Where = [](const Bytes&) { return false; };
        }
        auto cursor = Open();
        if (how == Empty::DeletedThroughTheCursor) {
            cursor->SetToBegin();
            ASSERT_EQ(cursor->GetNextRecord(nullptr, false), 0);
            for (int n = 0; n < kRecords; ++n) cursor->DeleteRecord(nullptr, true);
            EXPECT_TRUE(cursor->Bof() && cursor->Eof());
        }
        std::vector<uint8_t> record(cursor->RecordSize());
        const int begins = CountOf(REQUEST_SETTOBEGIN);
        const int ends = CountOf(REQUEST_SETTOEND);
        EXPECT_EQ(ErrorOf([&] { cursor->SetToBegin(); }).ErrorCode, 0);
        EXPECT_TRUE(cursor->Bof());
        EXPECT_EQ(ErrorOf([&] { EXPECT_EQ(cursor->GetNextRecord(record.data(), true), KELPAR_EOF); }).ErrorCode, 0);
        EXPECT_EQ(ErrorOf([&] { cursor->SetToEnd(); }).ErrorCode, 0);
        EXPECT_TRUE(cursor->Eof());
        EXPECT_EQ(ErrorOf([&] { EXPECT_EQ(cursor->GetPriorRecord(record.data(), true), KELPAR_BOF); }).ErrorCode, 0);
        EXPECT_EQ(CountOf(REQUEST_SETTOBEGIN), begins + 1);
        EXPECT_EQ(CountOf(REQUEST_SETTOEND), ends + 1);
        cursor->CloseCursor(true);
    }
}

// Records another cursor deleted around this cursor's record (its own
// record too): the fetches that continue from there, with and without
// read-ahead, in both directions, are taken at once and give the records
// the server still holds; a modify with Reposition of the record this
// cursor stands on is done; deleting the last records one by one is done.
TEST_F(RemoteReplyChecksReview, FetchesAndChangesAroundAnotherCursorsDeletesAreTaken) {
    for (const bool read_ahead : {false, true}) {
        SCOPED_TRACE(read_ahead);
        {
            std::lock_guard g(mutex);
            server.Deleted.assign(kRecords, false);
        }
        auto cursor = Open();
        auto other = Open();
        std::vector<uint8_t> record(cursor->RecordSize());
        cursor->SetToBegin();
        for (int n = 0; n < 3; ++n) ASSERT_EQ(cursor->GetNextRecord(record.data(), false), 0);
        // The other cursor deletes records 2, 3 and 4.
        other->SetToBegin();
        ASSERT_EQ(other->GetNextRecord(nullptr, false), 0);
        ASSERT_EQ(other->GetNextRecord(nullptr, false), 0);
        for (int n = 0; n < 3; ++n) other->DeleteRecord(nullptr, true);
        const int sent = CountOf(REQUEST_GETNEXTRECORD) + CountOf(REQUEST_GETPRIORRECORD);
        EXPECT_EQ(ErrorOf([&] { EXPECT_EQ(cursor->GetNextRecord(record.data(), read_ahead), 0); }).ErrorCode, 0);
        EXPECT_EQ(cursor->PhysicalRecordNo(), 5);
        EXPECT_EQ(ErrorOf([&] { EXPECT_EQ(cursor->GetPriorRecord(record.data(), read_ahead), 0); }).ErrorCode, 0);
        EXPECT_EQ(cursor->PhysicalRecordNo(), 1);
        EXPECT_EQ(ErrorOf([&] { EXPECT_EQ(cursor->GetPriorRecord(record.data(), read_ahead), KELPAR_BOF); }).ErrorCode,
                  0);
        EXPECT_EQ(CountOf(REQUEST_GETNEXTRECORD) + CountOf(REQUEST_GETPRIORRECORD), sent + (read_ahead ? 2 : 3));
        // A modify of record 1 (Reposition) stands on it.
        ASSERT_EQ(cursor->GetNextRecord(record.data(), false), 0);
        SetString(record, cursor->GetFieldDesc(2), "again");
        EXPECT_EQ(ErrorOf([&] { cursor->ModifyRecord(record.data(), false, true); }).ErrorCode, 0);
        // The last two records go, one by one, the view then empty.
        EXPECT_EQ(ErrorOf([&] { cursor->DeleteRecord(nullptr, true); }).ErrorCode, 0);
        EXPECT_EQ(cursor->PhysicalRecordNo(), 5);
        EXPECT_EQ(ErrorOf([&] { cursor->DeleteRecord(nullptr, true); }).ErrorCode, 0);
        EXPECT_TRUE(cursor->Bof() && cursor->Eof());
        EXPECT_EQ(CountOf(REQUEST_MODIFYRECORD), read_ahead ? 2 : 1);
        cursor->CloseCursor(true);
        other->CloseCursor(true);
    }
}

// Another client changes the table without changing any count (a record
// before this cursor's comes back, one after it goes): the sequence numbers
// shift under the cursor. The fetch that follows is still taken (at worst
// asked once more on a connection of its own) and gives the next record.
TEST_F(RemoteReplyChecksReview, AFetchAfterAChangeThatKeptEveryCountIsTaken) {
    for (const uint16_t code : {REQUEST_GETNEXTRECORD, REQUEST_GETPRIORRECORD}) {
        SCOPED_TRACE(RequestCodeName(code));
        const bool forward = code == REQUEST_GETNEXTRECORD;
        {
            std::lock_guard g(mutex);
            server.Deleted.assign(kRecords, false);
            server.Deleted[forward ? 1 : 3] = true;
        }
        auto cursor = Open();
        std::vector<uint8_t> record(cursor->RecordSize());
        // On record 3, with record 2 (forward) or 4 (back) hidden.
        cursor->SetToBegin();
        for (int n = 0; n < (forward ? 2 : 3); ++n) ASSERT_EQ(cursor->GetNextRecord(record.data(), false), 0);
        ASSERT_EQ(cursor->PhysicalRecordNo(), 3);
        {
            std::lock_guard g(mutex);
            server.Deleted[forward ? 1 : 3] = false;
            server.Deleted[forward ? 4 : 0] = true;
        }
        const int sent = CountOf(code);
        uint16_t status = 1;
        EXPECT_EQ(ErrorOf([&] {
                      status = forward ? cursor->GetNextRecord(record.data(), false)
                                       : cursor->GetPriorRecord(record.data(), false);
                  }).ErrorCode,
                  0);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(cursor->PhysicalRecordNo(), forward ? 4 : 2);
        EXPECT_LE(CountOf(code), sent + 2);
        cursor->CloseCursor(true);
    }
}

// A remote commit or rollback that fails in each way, then a transaction
// with a record change in it that is rolled back: the server's log holds
// the failed request once, then the new transaction's start, the change
// and its rollback, and the caller is told of each what holds (a rollback
// right after a request that may have run says it took nothing back and
// sends nothing).
TEST(RemoteReplyChecksReviewTxn, AFailedCommitOrRollbackIsFollowedByATransactionTheServerHolds) {
    enum class Way { Dropped, Doubled, CallbackKindOnly, CallbackOtherHandle, Refused };
    for (const uint16_t code : {REQUEST_COMMITTXN, REQUEST_ROLLBACKTXN}) {
        for (const Way way : {Way::Dropped, Way::Doubled, Way::CallbackKindOnly, Way::CallbackOtherHandle,
                              Way::Refused}) {
            SCOPED_TRACE(RequestCodeName(code) + " " + std::to_string(static_cast<int>(way)));
            std::mutex mutex;
            TinyServer server;
            server.NeedsPassword = false;
            ScriptedPeer peer(true);
            bool spoiled = false;
            peer.SetHandler([&](PeerConnection& c, const PeerRequest& r) {
                if (r.Code >= REQUEST_CREATECURSOR && r.Code <= REQUEST_CALLBACKRESPONSE) {
                    std::lock_guard g(mutex);
                    server.Serve(c, r, true);
                    return;
                }
                if (r.Code != code || spoiled) return peer.Answer(c, r);
                spoiled = true;
                switch (way) {
                    case Way::Dropped:
                        c.Drop();
                        break;
                    case Way::Doubled: {
                        Bytes twice = Frame(0, {}, false);
                        Append(twice, Frame(0, {}, false));
                        c.Send(twice);
                        break;
                    }
                    case Way::CallbackKindOnly:
                        c.Reply(KELPAR_REMOTECALLBACK, {Le16(4)});
                        break;
                    case Way::CallbackOtherHandle:
                        c.Reply(KELPAR_REMOTECALLBACK, {Le16(4), Le32(99), Le16(50)});
                        break;
                    case Way::Refused:
                        c.Reply(KELPAR_REMOTENOTAUTH, SixTexts("reader", "Books", "", "", "", ""));
                        break;
                }
            });
            TDataSession session;
            LogInToPeer(session, peer.Port(), true);
            TDataDirectory* d = session.OpenDataDirectory("Books", "");
            auto cursor = std::make_unique<TDataCursor>(*d);
            cursor->SetTableName("books");
            cursor->OpenCursor();
            std::vector<uint8_t> record(cursor->RecordSize());
            cursor->SetToBegin();
            ASSERT_EQ(cursor->GetNextRecord(record.data(), false), 0);

            ExpectAFailedEndEndsTheTransaction(*d, peer, code, /*may_have_run=*/way != Way::Refused);
            SetString(record, cursor->GetFieldDesc(2), "intxn");
            EXPECT_EQ(ErrorOf([&] { cursor->ModifyRecord(record.data(), false, true); }).ErrorCode, 0);
            EXPECT_EQ(ErrorOf([&] { d->Rollback(); }).ErrorCode, 0);
            EXPECT_FALSE(d->InTransaction());
            std::vector<uint16_t> tail;
            for (uint16_t c : peer.Codes()) {
                if (c == REQUEST_STARTTXN || c == REQUEST_MODIFYRECORD || c == REQUEST_ROLLBACKTXN ||
                    c == REQUEST_COMMITTXN) {
                    tail.push_back(c);
                }
            }
            ASSERT_GE(tail.size(), 3u);
            tail.erase(tail.begin(), tail.end() - 3);
            EXPECT_EQ(tail, (std::vector<uint16_t>{REQUEST_STARTTXN, REQUEST_MODIFYRECORD, REQUEST_ROLLBACKTXN}));
            EXPECT_EQ(peer.CountOf(REQUEST_STARTTXN), 2);
            // Outside the transaction again: nothing was lost, a rollback is
            // sent and done.
            EXPECT_EQ(ErrorOf([&] { d->Rollback(); }).ErrorCode, 0);
            cursor->CloseCursor(true);
            cursor.reset();
            session.CloseDataDirectory(d);
        }
    }
}

// A fetch reply whose status reads as the callback status, where its first
// values happen to read as a callback's kind and handle (status 0 as kind 0,
// the sequence number as this cursor's handle): the rest of the reply is
// left over, so it is no callback of this request. The read is asked again
// and answered; no password is asked and no answer goes to the server.
TEST_F(RemoteReplyChecksReview, AStatusReadAsACallbackIsThrownOutWhenItsFirstValuesFitACallback) {
    {
        std::lock_guard g(mutex);
        // The cursor gets handle 3: the sequence number of the third record.
        server.NextHandle = 3;
    }
    auto cursor = Open();
    int asked = 0;
    cursor->SetPasswordHook([&](TDataCursor&) {
        ++asked;
        return false;
    });
    std::vector<uint8_t> record(cursor->RecordSize());
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(record.data(), false), 0);
    ASSERT_EQ(cursor->GetNextRecord(record.data(), false), 0);
    {
        std::lock_guard g(mutex);
        server.HostileCode = REQUEST_GETNEXTRECORD;
        server.Hostile = THostile::StatusAsCallback;
    }
    uint16_t status = 1;
    EXPECT_EQ(ErrorOf([&] { status = cursor->GetNextRecord(record.data(), false); }).ErrorCode, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(cursor->PhysicalRecordNo(), 3);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(CountOf(REQUEST_CALLBACKRESPONSE), 0);
}

// A copy of one cursor's fetch reply that arrives behind it, after the next
// request went out: when that request is another cursor's fetch, the copy's
// record lies somewhere beyond that cursor's position, but it is not the
// record one step further. The other cursor must get its own next (prior)
// record, or the read is asked again; it may never skip records.
TEST_F(RemoteReplyChecksReview, AnotherCursorsFetchReplyIsNeverTakenForThisCursorsNextRecord) {
    for (const uint16_t code : {REQUEST_GETNEXTRECORD, REQUEST_GETPRIORRECORD}) {
        SCOPED_TRACE(RequestCodeName(code));
        const bool forward = code == REQUEST_GETNEXTRECORD;
        auto a = Open();
        auto b = Open();
        std::vector<uint8_t> record(a->RecordSize());
        // Forward: a on record 3, b on record 1. Backward: a on record 3, b on 5.
        a->SetToBegin();
        for (int n = 0; n < 3; ++n) ASSERT_EQ(a->GetNextRecord(record.data(), false), 0);
        if (forward) {
            b->SetToBegin();
            ASSERT_EQ(b->GetNextRecord(record.data(), false), 0);
        } else {
            b->SetToEnd();
            ASSERT_EQ(b->GetPriorRecord(record.data(), false), 0);
        }
        const int32_t b_was = b->PhysicalRecordNo();
        {
            std::lock_guard g(mutex);
            server.HostileCode = code;
            server.Hostile = THostile::CopyBehind;
        }
        // a steps once; its reply's copy arrives behind it.
        ASSERT_EQ(forward ? a->GetNextRecord(record.data(), false) : a->GetPriorRecord(record.data(), false), 0);
        // b steps once: the record one step further from where it stood.
        uint16_t status = 0;
        const uint16_t told = ErrorOf([&] {
            status = forward ? b->GetNextRecord(record.data(), false) : b->GetPriorRecord(record.data(), false);
        }).ErrorCode;
        EXPECT_EQ(told, 0);
        EXPECT_EQ(status, 0);
        const int32_t expected_no = forward ? b_was + 1 : b_was - 1;
        EXPECT_EQ(b->PhysicalRecordNo(), expected_no);
        std::vector<uint8_t> expected_record;
        {
            std::lock_guard g(mutex);
            expected_record = server.Records[static_cast<size_t>(expected_no - 1)];
        }
        EXPECT_EQ(record, expected_record);
        a->CloseCursor(true);
        b->CloseCursor(true);
    }
}

}  // namespace
}  // namespace kelpar
