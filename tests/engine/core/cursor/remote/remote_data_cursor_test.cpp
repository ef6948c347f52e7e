// A TDataCursor of a remote session against a scripted server that plays a
// small table: opening with a password prompt, scrolling with read-ahead,
// editing, BLOB reads, filters the server accepts or refuses, clones and
// replies that do not fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "tiny_server.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/filter/filter.h"
#include "engine/core/session/data_session.h"
#include "engine/core/table/data_table.h"
#include "engine/files/blob/blob_format.h"
#include "engine/files/data/data_header.h"
#include "engine/files/data/field_desc_format.h"
#include "engine/files/index/index_header.h"
#include "engine/library/base/errorcodes.h"

namespace kelpar {
namespace {

using namespace kelpar::testing;

class RemoteDataCursorTest : public ::testing::Test {
protected:
    RemoteDataCursorTest() : peer(true) {
        ServeCursorRequests(peer, server, mutex);
        LogInToPeer(session, peer.Port(), true);
        directory = session.OpenDataDirectory("Books", "");
    }

    // Builds a cursor on "books" and opens it; the hook counts each password prompt and always
    // accepts, so password_asked tells how many times the open asked.
    std::unique_ptr<TDataCursor> Open(bool exclusive = false) {
        auto cursor = std::make_unique<TDataCursor>(*directory);
        cursor->SetTableName("books");
        cursor->SetExclusive(exclusive);
        cursor->SetPasswordHook([this](TDataCursor&) {
            ++password_asked;
            return true;
        });
        cursor->OpenCursor();
        return cursor;
    }

    // Copies the server's log of (request code, cursor handle) pairs under the mutex handed to
    // ServeCursorRequests, so the copy is never taken while the serving code is logging a request.
    std::vector<std::pair<uint16_t, int32_t>> Calls() {
        std::lock_guard g(mutex);
        return server.Calls;
    }
    int CountOf(uint16_t code) {
        const auto calls = Calls();
        return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == code; }));
    }

    // Members are built in this order and destroyed in reverse, so the mutex and server outlive
    // the peer that serves from them, and the session is torn down before the peer.
    std::mutex mutex;
    TinyServer server;
    ScriptedPeer peer;
    TDataSession session;
    TDataDirectory* directory = nullptr;
    // Only cursors made through Open bump this count; a hook set directly, as in the
    // declined-password test, leaves it at zero.
    int password_asked = 0;
};

TEST_F(RemoteDataCursorTest, OpensThroughThePasswordHookAndTakesTheServersTable) {
    auto cursor = Open();
    EXPECT_TRUE(cursor->IsOpen());
    EXPECT_EQ(password_asked, 1);
    EXPECT_EQ(cursor->FieldCount(), 3);
    EXPECT_EQ(cursor->RecordSize(), server.RecordSize);
    EXPECT_EQ(cursor->GetFieldDesc(2).FieldName, "Name");
    EXPECT_EQ(cursor->IndexNo(), kNoIndex);
    EXPECT_TRUE(cursor->Bof());
    EXPECT_EQ(cursor->GetRecordCount(), kRecords);
    EXPECT_EQ(cursor->GetTotalRecordCount(), kRecords);
    EXPECT_EQ(cursor->Table()->DataFile().GetPhysicalRecordCount(), kRecords);
    // The server hands out handles starting at kFirstHandle, so the only cursor opened in this
    // test holds that handle.
    const int32_t handle = kFirstHandle;
    cursor->CloseCursor(true);
    const auto calls = Calls();
    ASSERT_GE(calls.size(), 2u);
    // Closing with true sends a close and then a free for the same handle, and these are the last
    // two requests in the log.
    EXPECT_EQ(calls[calls.size() - 2], std::make_pair(REQUEST_CLOSECURSOR, handle));
    EXPECT_EQ(calls.back(), std::make_pair(REQUEST_FREECURSOR, handle));
}

TEST_F(RemoteDataCursorTest, ADeclinedPasswordLeavesTheCursorClosed) {
    // Built by hand rather than through Open so the hook can refuse; the refusal makes OpenCursor
    // throw.
    auto cursor = std::make_unique<TDataCursor>(*directory);
    cursor->SetTableName("books");
    cursor->SetPasswordHook([](TDataCursor&) { return false; });
    EXPECT_EQ(ErrorOf([&] { cursor->OpenCursor(); }).ErrorCode, 10243);
    EXPECT_FALSE(cursor->IsOpen());
    // The server's cursor made for the open was closed and freed.
    EXPECT_EQ(CountOf(REQUEST_FREECURSOR), 1);
}

TEST_F(RemoteDataCursorTest, ScrollsForwardAndBackWithOneReadAheadPerDirection) {
    auto cursor = Open();
    std::vector<uint8_t> record(cursor->RecordSize());
    for (int n = 1; n <= kRecords; ++n) {
        ASSERT_EQ(cursor->GetNextRecord(record.data(), true), 0) << n;
        EXPECT_EQ(record, server.Records[n - 1]);
        EXPECT_EQ(cursor->SequenceNo(), n);
        EXPECT_EQ(cursor->PhysicalRecordNo(), n);
        EXPECT_FALSE(cursor->Bof() || cursor->Eof());
    }
    // The five records came with one request (the view holds five).
    EXPECT_EQ(CountOf(REQUEST_GETNEXTRECORD), 1);
    // Past the last buffered record a second forward request goes out; the server reports the end,
    // and the buffer is zeroed.
    EXPECT_EQ(cursor->GetNextRecord(record.data(), true), KELPAR_EOF);
    EXPECT_TRUE(cursor->Eof());
    EXPECT_EQ(record, std::vector<uint8_t>(cursor->RecordSize(), 0));
    EXPECT_EQ(CountOf(REQUEST_GETNEXTRECORD), 2);
    // A change of direction asks again.
    ASSERT_EQ(cursor->GetPriorRecord(record.data(), true), 0);
    // The first step back from EOF returns the last record, numbered kRecords, without skipping
    // one.
    EXPECT_EQ(record, server.Records[kRecords - 1]);
    EXPECT_EQ(cursor->SequenceNo(), kRecords);
    ASSERT_EQ(cursor->GetPriorRecord(record.data(), true), 0);
    EXPECT_EQ(cursor->PhysicalRecordNo(), kRecords - 1);
    EXPECT_EQ(CountOf(REQUEST_GETPRIORRECORD), 1);
    cursor->SetToBegin();
    EXPECT_TRUE(cursor->Bof());
    EXPECT_EQ(cursor->SequenceNo(), 0);
    // Steps without a record buffer move the server's cursor one record each.
    EXPECT_TRUE(cursor->GoToFirst());
    // From record 1, Skip(10) can move only kRecords-1 = 4 steps, to record 5, before it meets the
    // end; it returns the count actually moved and leaves the cursor at EOF.
    EXPECT_EQ(cursor->Skip(10), kRecords - 1);
    EXPECT_TRUE(cursor->Eof());
    // From beyond the end the first step back lands on the last record.
    EXPECT_EQ(cursor->Skip(-2), -2);
    // Skip(-2) from EOF: step one lands on record 5, step two on record 4, so the position is
    // kRecords-1.
    EXPECT_EQ(cursor->PhysicalRecordNo(), kRecords - 1);
}

TEST_F(RemoteDataCursorTest, EditsTheRecordItReadUnderALock) {
    auto cursor = Open();
    std::vector<uint8_t> record(cursor->RecordSize());
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    // Two reads put the cursor on record 2; reading it again with the lock flag set gives the
    // modify below a locked record to write.
    ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
    EXPECT_EQ(record, server.Records[1]);
    SetString(record, cursor->GetFieldDesc(2), "changed");
    cursor->ModifyRecord(record.data(), true, true);
    // Record 2 on the server sits at index 1 of Records; after the modify it holds the changed
    // bytes, and the cursor stays on record 2.
    EXPECT_EQ(server.Records[1], record);
    EXPECT_EQ(cursor->PhysicalRecordNo(), 2);
}

TEST_F(RemoteDataCursorTest, ReadsABlobFromTheServer) {
    auto cursor = Open();
    std::vector<uint8_t> record(cursor->RecordSize());
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    ASSERT_EQ(cursor->OpenBlob(3, record.data(), 0, false, true), 0);
    std::vector<uint8_t> dest(8);
    int32_t read = 0;
    // Reads 8 bytes of field 3's BLOB starting at offset 2 into the value.
    ASSERT_EQ(cursor->GetBlob(3, record.data(), 2, dest.data(), 8, read, false), 0);
    EXPECT_EQ(read, 8);
    EXPECT_EQ(dest, Text("memo of "));
    // A negative offset never reaches the server.
    EXPECT_EQ(cursor->GetBlob(3, record.data(), -1, dest.data(), 8, read, false), KELPAR_INVALIDBLOBOFFSET);
    // Only the first GetBlob went out; the negative offset was rejected on the client.
    EXPECT_EQ(CountOf(REQUEST_GETBLOB), 1);
}

// Filter callback that accepts every record; it is used here only to give AddFilter a callback.
bool AcceptAll(void*, TDataCursor&, const uint8_t*, int32_t) { return true; }

TEST_F(RemoteDataCursorTest, AFilterIsKeptOnlyWhenTheServerTookIt) {
    auto cursor = Open();
    server.RefuseFilters = true;
    // While RefuseFilters is set, both a callback filter and an expression filter fail with the
    // same error, and neither is kept on the cursor.
    EXPECT_EQ(ErrorOf([&] { cursor->AddFilter(nullptr, "", nullptr, false, AcceptAll, false, false); }).ErrorCode, 10020);
    EXPECT_EQ(ErrorOf([&] { cursor->AddFilter(nullptr, "Name = 'name2'", nullptr, false, nullptr, false, false); }).ErrorCode,
              10020);
    EXPECT_EQ(cursor->FilterCount(), 0u);
    server.RefuseFilters = false;
    TFilter* filter = cursor->AddFilter(nullptr, "", nullptr, false, AcceptAll, false, false);
    ASSERT_EQ(cursor->FilterCount(), 1u);
    // A nonzero RemoteHandle shows the server accepted the filter and is the handle later requests
    // use for it.
    EXPECT_NE(filter->RemoteHandle, 0);
    cursor->ActivateFilter(filter);
    EXPECT_TRUE(filter->Active);
    cursor->DropFilter(filter);
    EXPECT_EQ(cursor->FilterCount(), 0u);
    EXPECT_EQ(CountOf(REQUEST_ACTIVATEFILTER), 1);
    EXPECT_EQ(CountOf(REQUEST_DROPFILTER), 1);
}

TEST_F(RemoteDataCursorTest, ACloneClosesItsOwnServerCursorBeforeTakingTheCopy) {
    auto cursor = Open();
    std::vector<uint8_t> record(cursor->RecordSize());
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    // Marks the length of the log so that only the requests the clone makes are compared.
    const size_t before = Calls().size();
    auto clone = cursor->CloneCursor();
    EXPECT_EQ(clone->PhysicalRecordNo(), 2);
    EXPECT_EQ(clone->SequenceNo(), 2);
    std::vector<std::pair<uint16_t, int32_t>> calls = Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    // create, (password), open, the copy, then the clone's own cursor goes,
    // and the copy is the one it uses.
    std::vector<uint16_t> codes;
    for (const auto& c : calls) codes.push_back(c.first);
    const std::vector<uint16_t> expected = {REQUEST_CREATECURSOR, REQUEST_OPENCURSOR, REQUEST_CLONECURSOR,
                                            REQUEST_CLOSECURSOR,  REQUEST_FREECURSOR, REQUEST_REFRESH};
    ASSERT_EQ(codes, expected);
    // calls[1] is the open of the clone's own server cursor, and calls[5] is the refresh on the
    // copy the clone keeps.
    const int32_t own = calls[1].second;
    const int32_t copy = calls[5].second;
    EXPECT_EQ(calls[3].second, own);
    EXPECT_EQ(calls[4].second, own);
    // The copy has a handle of its own, so closing the clone cannot free the original's server
    // cursor.
    EXPECT_NE(copy, own);
    // The two stand on one record: the clone finds the original's.
    EXPECT_EQ(clone->SetToRecBuf(*cursor), 0);
    EXPECT_EQ(CountOf(REQUEST_SETTORECBUF), 1);
    clone->CloseCursor(true);
    // Closing the clone frees the copy, not the own cursor that was already freed during the
    // clone.
    EXPECT_EQ(Calls().back(), std::make_pair(REQUEST_FREECURSOR, copy));
}

TEST_F(RemoteDataCursorTest, ABrokenReplyLeavesTheCursorWhereItWas) {
    auto cursor = Open();
    std::vector<uint8_t> record(cursor->RecordSize());
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    {
        std::lock_guard g(mutex);
        // The flag is set under the lock because the serving code reads it when it answers the
        // next request.
        server.BreakNextReply = true;
    }
    // The broken reply to a read is thrown out with the link; the read is
    // asked again on the new connection.
    cursor->SetToEnd();
    EXPECT_TRUE(cursor->Eof());
    // Two SETTOEND requests are logged: the broken reply, then the same request asked again on the
    // new link.
    EXPECT_EQ(CountOf(REQUEST_SETTOEND), 2);
    ASSERT_EQ(cursor->GetPriorRecord(record.data()), 0);
    EXPECT_EQ(record, server.Records[kRecords - 1]);
    // A change is not asked again: the caller learns it may have run, and
    // the cursor stays where it was.
    {
        std::lock_guard g(mutex);
        server.BreakNextReply = true;
    }
    EXPECT_EQ(ErrorOf([&] { cursor->ModifyRecord(record.data(), false, true); }).ErrorCode, KELPAR_REMOTECONNECT);
    // Exactly one modify is logged, so the change was not sent again after the broken reply.
    EXPECT_EQ(CountOf(REQUEST_MODIFYRECORD), 1);
    // The cursor remains on record kRecords, the record it stood on before the failed modify.
    EXPECT_EQ(cursor->PhysicalRecordNo(), kRecords);
    EXPECT_EQ(cursor->SequenceNo(), kRecords);
    // The next request works.
    ASSERT_EQ(cursor->GetPriorRecord(record.data()), 0);
    // The next step back lands on record kRecords-1, the one before the position kept above.
    EXPECT_EQ(record, server.Records[kRecords - 2]);
}

TEST_F(RemoteDataCursorTest, LocksFlushesAndAutoIncrementGoToTheServer) {
    auto cursor = Open();
    std::vector<uint8_t> record(cursor->RecordSize());
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    cursor->SuppressAutoInc(true);
    EXPECT_TRUE(cursor->AutoIncSuppressed());
    // Each of these calls produces one request to the server, as the counts below check.
    cursor->WriteUnlockRecord(0);
    cursor->FlushBuffers(true, false, true, false, false);
    EXPECT_EQ(CountOf(REQUEST_SUPPRESSAUTOINC), 1);
    EXPECT_EQ(CountOf(REQUEST_WRITEUNLOCKRECORD), 1);
    EXPECT_EQ(CountOf(REQUEST_FLUSHBUFFERS), 1);
    // In physical order a key search and a range have nothing to go by.
    EXPECT_FALSE(cursor->Find(false, record.data(), 1, false, 0, nullptr));
    cursor->SetRange(false, record.data(), 1, record.data(), 1);
    EXPECT_EQ(CountOf(REQUEST_FIND) + CountOf(REQUEST_SETRANGE), 0);
    // Neither Find nor SetRange moved the cursor off record 1.
    EXPECT_EQ(cursor->PhysicalRecordNo(), 1);
}

TEST_F(RemoteDataCursorTest, EmptiesTheTableOnlyWhenHeldExclusively) {
    auto shared = Open();
    // On a cursor that is not held exclusively, EmptyTable throws before any request is sent.
    EXPECT_NE(ErrorOf([&] { shared->EmptyTable(); }).ErrorCode, 0);
    EXPECT_EQ(CountOf(REQUEST_EMPTYTABLE), 0);
    shared->CloseCursor(true);
    auto cursor = Open(true);
    std::vector<uint8_t> record(cursor->RecordSize());
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    cursor->EmptyTable();
    EXPECT_EQ(CountOf(REQUEST_EMPTYTABLE), 1);
    // After the table is emptied the cursor is at BOF, although it stood on record 1 before.
    EXPECT_TRUE(cursor->Bof());
}

}  // namespace
}  // namespace kelpar
