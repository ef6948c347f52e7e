// A TDataCursor of a remote session against a scripted server that plays a
// small table: opening with a password prompt, scrolling with read-ahead,
// editing, BLOB reads, filters the server accepts or refuses, clones and
// replies that do not fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "../../remote/scripted_peer.h"
#include "../cursor_test_support.h"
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

constexpr int kRecords = 5;
constexpr int32_t kFirstHandle = 31;

// The server side of one table of kRecords records in physical order: the
// key of record n is n itself. Every cursor handle has its own position
// (0 before the first record, kRecords + 1 after the last).
struct TinyServer {
    std::vector<TFieldDesc> Fields;
    uint16_t RecordSize = 0;
    std::vector<Bytes> Records;
    Bytes Blob = Text("a memo of some length");

    bool NeedsPassword = true;
    bool PasswordGiven = false;
    bool RefuseFilters = false;
    bool BreakNextReply = false;
    int32_t NextHandle = kFirstHandle;
    std::map<int32_t, int> Position;
    std::vector<std::pair<uint16_t, int32_t>> Calls;  // code, handle

    TinyServer() {
        Fields = MakeFields({{"Id", kFieldTypeInteger, 0, kSubTypeAutoInc},
                             {"Name", kFieldTypeString, 10},
                             {"Notes", kFieldTypeBlob, 0, kSubTypeMemo}},
                            RecordSize);
        for (int n = 1; n <= kRecords; ++n) {
            std::vector<uint8_t> r = MakeRecord(RecordSize, n);
            SetString(r, Fields[1], "name" + std::to_string(n));
            Records.push_back(r);
        }
    }

    std::vector<Bytes> State(int32_t handle) {
        const int pos = Position[handle];
        const int on = std::clamp(pos, 1, kRecords);
        Bytes counts = Le32(kRecords);
        Append(counts, Le32(kRecords));
        return {Le32(pos == 0 ? 0 : std::min(pos, kRecords + 1)), Le32(on), counts, Le32(kRecords), Le32(kRecords),
                Le64(0), Le32(kRecords), Le32(on), Le8(pos == 0), Le8(pos > kRecords)};
    }

    std::vector<Bytes> OpenReply(int32_t handle) {
        TDataFileHeader h;
        h.Version = kDataFileVersion;
        h.NextRecordNo = kRecords + 1;
        h.LastAutoInc = kRecords;
        h.RecordSize = RecordSize;
        h.FieldCount = static_cast<uint16_t>(Fields.size());
        h.BlobFieldCount = 1;
        h.BlobBlockSize = 512;
        Bytes data(kDataHeaderSize);
        EncodeDataHeader(h, data.data());
        std::vector<Bytes> reply = {Le8(0), data};
        for (const TFieldDesc& d : Fields) {
            Bytes image(kFieldDescSize);
            EncodeFieldDesc(d, image.data());
            reply.push_back(image);
        }
        TIndexFileHeader ih;
        ih.Version = 5;
        ih.NextPageNo = 1;
        ih.RecordCount = kRecords;
        ih.NoPrimaryIndex = 1;
        Bytes index(kIndexHeaderSize);
        EncodeIndexHeader(ih, index.data());
        reply.push_back(index);
        reply.push_back(Bytes(kBlobHeaderSize, 0));
        for (Bytes& b : State(handle)) reply.push_back(b);
        reply.push_back(Le8(255));
        return reply;
    }

    static int32_t KeyOf(const PeerRequest& r) { return r.IntAt(1); }

    void Serve(PeerConnection& c, const PeerRequest& r, bool lan) {
        const int32_t h = r.Code == REQUEST_CREATECURSOR || r.Code == REQUEST_CALLBACKRESPONSE ? 0 : r.IntAt(0);
        Calls.emplace_back(r.Code, h);
        if (BreakNextReply && r.Code != REQUEST_CALLBACKRESPONSE) {
            BreakNextReply = false;
            // A state whose key is longer than any key buffer.
            std::vector<Bytes> s = State(h);
            s[7] = Bytes(600, 1);
            c.Reply(0, s);
            return;
        }
        std::vector<Bytes> reply;
        switch (r.Code) {
            case REQUEST_CREATECURSOR:
                reply = {Le32(NextHandle++)};
                break;
            case REQUEST_OPENCURSOR:
                if (NeedsPassword && !PasswordGiven) {
                    pending_open_ = static_cast<int32_t>(r.IntAt(0));
                    c.Send(Frame(KELPAR_REMOTECALLBACK, {Le16(0), Le32(pending_open_)}, !lan));
                    return;
                }
                reply = OpenReply(h);
                break;
            case REQUEST_CALLBACKRESPONSE:
                PasswordGiven = r.Blocks.at(0) == Le8(1);
                if (PasswordGiven) {
                    c.Reply(0, OpenReply(pending_open_));
                } else {
                    c.Reply(10243, SixTexts("", "", "", "", "", "no password"));
                }
                return;
            case REQUEST_CLONECURSOR: {
                const int32_t copy = NextHandle++;
                Position[copy] = Position[h] = KeyOf(r);
                reply = {Le32(copy)};
                for (Bytes& b : State(h)) reply.push_back(b);
                break;
            }
            case REQUEST_SETTOBEGIN:
                Position[h] = 0;
                reply = State(h);
                break;
            case REQUEST_EMPTYTABLE:
                Position[h] = 0;
                reply = State(h);
                break;
            case REQUEST_SETTOEND:
                Position[h] = kRecords + 1;
                reply = State(h);
                break;
            case REQUEST_REFRESH:
                Position[h] = KeyOf(r);
                reply = State(h);
                break;
            case REQUEST_GETCURRECORD:
                reply = {Le16(0)};
                for (Bytes& b : State(h)) reply.push_back(b);
                if (!r.Blocks.at(4).empty()) reply.push_back(Records[Position[h] - 1]);
                break;
            case REQUEST_MODIFYRECORD:
                Records[Position[h] - 1] = r.Blocks.at(4);
                reply = State(h);
                break;
            case REQUEST_GETNEXTRECORD:
            case REQUEST_GETPRIORRECORD: {
                const int step = r.Code == REQUEST_GETNEXTRECORD ? 1 : -1;
                const int32_t count = static_cast<int32_t>(r.IntAt(4));
                for (int i = 0; i < count; ++i) {
                    int& pos = Position[h];
                    pos = std::clamp(pos + step, 0, kRecords + 1);
                    const bool out = pos == 0 || pos > kRecords;
                    reply.push_back(Le16(out ? (step > 0 ? KELPAR_EOF : KELPAR_BOF) : 0));
                    for (Bytes& b : State(h)) reply.push_back(b);
                    reply.push_back(out ? Bytes(RecordSize, 0) : Records[pos - 1]);
                    if (out) break;
                }
                break;
            }
            case REQUEST_OPENBLOB:
                reply = {Le16(0), r.Blocks.at(5)};
                for (Bytes& b : State(h)) reply.push_back(b);
                break;
            case REQUEST_GETBLOB: {
                const int32_t offset = static_cast<int32_t>(r.IntAt(3));
                const int32_t count = static_cast<int32_t>(r.IntAt(4));
                const int32_t n = std::max(0, std::min<int32_t>(count, static_cast<int32_t>(Blob.size()) - offset));
                reply = {Le16(0), Le32(n), Bytes(Blob.begin() + offset, Blob.begin() + offset + n)};
                break;
            }
            case REQUEST_ADDCALLBACKFILTER:
            case REQUEST_ADDEXPRFILTER:
                if (RefuseFilters) {
                    c.Reply(10020, SixTexts("", "", "", "", "", "refused"));
                    return;
                }
                reply = {Le32(900 + static_cast<int32_t>(Calls.size()))};
                if (r.Code == REQUEST_ADDEXPRFILTER) reply.push_back(Le8(0));
                break;
            case REQUEST_ACTIVATEFILTER:
            case REQUEST_DEACTIVATEFILTER:
            case REQUEST_DROPFILTER:
                reply = State(h);
                break;
            default:
                break;
        }
        c.Reply(0, reply);
    }

    int32_t pending_open_ = 0;
};

class RemoteDataCursorTest : public ::testing::Test {
protected:
    RemoteDataCursorTest() : peer(true) {
        peer.SetHandler([this](PeerConnection& c, const PeerRequest& r) {
            if (r.Code >= REQUEST_CREATECURSOR && r.Code <= REQUEST_CALLBACKRESPONSE) {
                std::lock_guard g(mutex);
                server.Serve(c, r, true);
            } else {
                peer.Answer(c, r);
            }
        });
        session.SetLANConnection(true);
        session.SetRemote(true);
        session.RemotePort = peer.Port();
        session.RemoteTimeout = 5;
        session.RemoteUser = "reader";
        session.RemotePassword.Assign("secret");
        session.Connect();
        session.Login();
        directory = session.OpenDataDirectory("Books", "");
    }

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

    std::vector<std::pair<uint16_t, int32_t>> Calls() {
        std::lock_guard g(mutex);
        return server.Calls;
    }
    int CountOf(uint16_t code) {
        const auto calls = Calls();
        return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == code; }));
    }

    std::mutex mutex;
    TinyServer server;
    ScriptedPeer peer;
    TDataSession session;
    TDataDirectory* directory = nullptr;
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
    const int32_t handle = kFirstHandle;
    cursor->CloseCursor(true);
    const auto calls = Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], std::make_pair(REQUEST_CLOSECURSOR, handle));
    EXPECT_EQ(calls.back(), std::make_pair(REQUEST_FREECURSOR, handle));
}

TEST_F(RemoteDataCursorTest, ADeclinedPasswordLeavesTheCursorClosed) {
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
    EXPECT_EQ(cursor->GetNextRecord(record.data(), true), KELPAR_EOF);
    EXPECT_TRUE(cursor->Eof());
    EXPECT_EQ(record, std::vector<uint8_t>(cursor->RecordSize(), 0));
    EXPECT_EQ(CountOf(REQUEST_GETNEXTRECORD), 2);
    // A change of direction asks again.
    ASSERT_EQ(cursor->GetPriorRecord(record.data(), true), 0);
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
    EXPECT_EQ(cursor->Skip(10), kRecords - 1);
    EXPECT_TRUE(cursor->Eof());
    // From beyond the end the first step back lands on the last record.
    EXPECT_EQ(cursor->Skip(-2), -2);
    EXPECT_EQ(cursor->PhysicalRecordNo(), kRecords - 1);
}

TEST_F(RemoteDataCursorTest, EditsTheRecordItReadUnderALock) {
    auto cursor = Open();
    std::vector<uint8_t> record(cursor->RecordSize());
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
    EXPECT_EQ(record, server.Records[1]);
    SetString(record, cursor->GetFieldDesc(2), "changed");
    cursor->ModifyRecord(record.data(), true, true);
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
    ASSERT_EQ(cursor->GetBlob(3, record.data(), 2, dest.data(), 8, read, false), 0);
    EXPECT_EQ(read, 8);
    EXPECT_EQ(dest, Text("memo of "));
    // A negative offset never reaches the server.
    EXPECT_EQ(cursor->GetBlob(3, record.data(), -1, dest.data(), 8, read, false), KELPAR_INVALIDBLOBOFFSET);
    EXPECT_EQ(CountOf(REQUEST_GETBLOB), 1);
}

bool AcceptAll(void*, TDataCursor&, const uint8_t*, int32_t) { return true; }

TEST_F(RemoteDataCursorTest, AFilterIsKeptOnlyWhenTheServerTookIt) {
    auto cursor = Open();
    server.RefuseFilters = true;
    EXPECT_EQ(ErrorOf([&] { cursor->AddFilter(nullptr, "", nullptr, false, AcceptAll, false, false); }).ErrorCode, 10020);
    EXPECT_EQ(ErrorOf([&] { cursor->AddFilter(nullptr, "Name = 'name2'", nullptr, false, nullptr, false, false); }).ErrorCode,
              10020);
    EXPECT_EQ(cursor->FilterCount(), 0u);
    server.RefuseFilters = false;
    TFilter* filter = cursor->AddFilter(nullptr, "", nullptr, false, AcceptAll, false, false);
    ASSERT_EQ(cursor->FilterCount(), 1u);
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
    const int32_t own = calls[1].second;
    const int32_t copy = calls[5].second;
    EXPECT_EQ(calls[3].second, own);
    EXPECT_EQ(calls[4].second, own);
    EXPECT_NE(copy, own);
    clone->CloseCursor(true);
    EXPECT_EQ(Calls().back(), std::make_pair(REQUEST_FREECURSOR, copy));
}

TEST_F(RemoteDataCursorTest, ABrokenReplyLeavesTheCursorWhereItWas) {
    auto cursor = Open();
    std::vector<uint8_t> record(cursor->RecordSize());
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    {
        std::lock_guard g(mutex);
        server.BreakNextReply = true;
    }
    EXPECT_EQ(ErrorOf([&] { cursor->SetToEnd(); }).ErrorCode, KELPAR_UNCOMPRESS);
    EXPECT_EQ(cursor->PhysicalRecordNo(), 1);
    EXPECT_EQ(cursor->SequenceNo(), 1);
    // The next request works.
    cursor->SetToEnd();
    EXPECT_TRUE(cursor->Eof());
    ASSERT_EQ(cursor->GetPriorRecord(record.data()), 0);
    EXPECT_EQ(record, server.Records[kRecords - 1]);
}

TEST_F(RemoteDataCursorTest, LocksFlushesAndAutoIncrementGoToTheServer) {
    auto cursor = Open();
    std::vector<uint8_t> record(cursor->RecordSize());
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    cursor->SuppressAutoInc(true);
    EXPECT_TRUE(cursor->AutoIncSuppressed());
    cursor->WriteUnlockRecord(0);
    cursor->FlushBuffers(true, false, true, false, false);
    EXPECT_EQ(CountOf(REQUEST_SUPPRESSAUTOINC), 1);
    EXPECT_EQ(CountOf(REQUEST_WRITEUNLOCKRECORD), 1);
    EXPECT_EQ(CountOf(REQUEST_FLUSHBUFFERS), 1);
    // In physical order a key search and a range have nothing to go by.
    EXPECT_FALSE(cursor->Find(false, record.data(), 1, false, 0, nullptr));
    cursor->SetRange(false, record.data(), 1, record.data(), 1);
    EXPECT_EQ(CountOf(REQUEST_FIND) + CountOf(REQUEST_SETRANGE), 0);
    EXPECT_EQ(cursor->PhysicalRecordNo(), 1);
}

TEST_F(RemoteDataCursorTest, EmptiesTheTableOnlyWhenHeldExclusively) {
    auto shared = Open();
    EXPECT_NE(ErrorOf([&] { shared->EmptyTable(); }).ErrorCode, 0);
    EXPECT_EQ(CountOf(REQUEST_EMPTYTABLE), 0);
    shared->CloseCursor(true);
    auto cursor = Open(true);
    std::vector<uint8_t> record(cursor->RecordSize());
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    cursor->EmptyTable();
    EXPECT_EQ(CountOf(REQUEST_EMPTYTABLE), 1);
    EXPECT_TRUE(cursor->Bof());
}

}  // namespace
}  // namespace kelpar
