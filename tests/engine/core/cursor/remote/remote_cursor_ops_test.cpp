// A TDataCursor of a remote session managing indexes, record locks and
// table definitions against the scripted table server: the bytes of each
// request, the replies taken (index numbers, states, header images), the
// server's errors raised with its code, and replies that do not fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

#include "tiny_server.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/session/data_session.h"
#include "engine/core/table/data_table.h"
#include "engine/files/data/data_header.h"
#include "engine/files/data/field_desc_format.h"
#include "engine/files/index/index_desc.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/scrambler.h"
#include "engine/library/values/keybytes.h"

namespace kelpar {
namespace {

using namespace kelpar::testing;

std::vector<Bytes> Join(std::initializer_list<std::vector<Bytes>> parts) {
    std::vector<Bytes> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

class RemoteCursorOpsTest : public ::testing::Test {
protected:
    // Extra answers the test gives for some codes; the rest goes to the
    // table server. True: the request was answered.
    using Extra = std::function<bool(PeerConnection&, const PeerRequest&)>;

    RemoteCursorOpsTest() : peer(true) {
        server.NeedsPassword = false;
        peer.SetHandler([this](PeerConnection& c, const PeerRequest& r) {
            std::lock_guard g(mutex);
            requests.push_back(r);
            if (r.Code >= REQUEST_CREATECURSOR && r.Code <= REQUEST_CALLBACKRESPONSE) {
                if (extra && extra(c, r)) {
                    server.Calls.emplace_back(r.Code, r.IntAt(0));
                    return;
                }
                server.Serve(c, r, true);
            } else {
                peer.Answer(c, r);
            }
        });
        LogInToPeer(session, peer.Port(), true);
        directory = session.OpenDataDirectory("Books", "");
    }

    void Answer(Extra e) {
        std::lock_guard g(mutex);
        extra = std::move(e);
    }

    std::unique_ptr<TDataCursor> Open(bool exclusive) {
        auto cursor = Closed(exclusive);
        cursor->OpenCursor();
        return cursor;
    }
    std::unique_ptr<TDataCursor> Closed(bool exclusive) {
        auto cursor = std::make_unique<TDataCursor>(*directory);
        cursor->SetTableName("books");
        cursor->SetExclusive(exclusive);
        return cursor;
    }

    // The cursor requests since mark: their codes.
    std::vector<uint16_t> CodesSince(size_t mark) {
        std::lock_guard g(mutex);
        std::vector<uint16_t> codes;
        for (size_t i = mark; i < requests.size(); ++i) codes.push_back(requests[i].Code);
        return codes;
    }
    size_t Mark() {
        std::lock_guard g(mutex);
        return requests.size();
    }
    PeerRequest Last(uint16_t code) {
        std::lock_guard g(mutex);
        for (auto it = requests.rbegin(); it != requests.rend(); ++it)
            if (it->Code == code) return *it;
        return {};
    }
    // The server's state of a handle, with the index number in front.
    std::vector<Bytes> IndexReply(uint8_t index_no, int32_t handle) {
        return Join({{Le8(index_no)}, server.State(handle)});
    }

    std::mutex mutex;
    TinyServer server;
    Extra extra;
    std::vector<PeerRequest> requests;
    ScriptedPeer peer;
    TDataSession session;
    TDataDirectory* directory = nullptr;
};

// The position an open cursor of the tiny server sends before it moved:
// physical order, the key of record 1, BOF.
std::vector<Bytes> StartPosition() { return {Le32(1), Le8(1), Le8(0)}; }

TEST_F(RemoteCursorOpsTest, IndexesAreAddedSwitchedAndDroppedOnTheServer) {
    auto cursor = Open(true);
    const int32_t h = kFirstHandle;
    Answer([&](PeerConnection& c, const PeerRequest& r) {
        switch (r.Code) {
            case REQUEST_ADDSECONDARYINDEX:
                c.Reply(0, server.State(h));
                return true;
            case REQUEST_SETINDEXNAME:
                c.Reply(0, IndexReply(1, h));
                return true;
            case REQUEST_DELETEINDEX:
                c.Reply(0, IndexReply(255, h));
                return true;
            default:
                return false;
        }
    });
    TIndexDesc desc;
    desc.IndexName = " ByName ";
    desc.KeyFields[0] = 2;
    cursor->AddSecondaryIndex(desc, 7);
    // The descriptor goes out as the client completed it.
    TIndexDesc sent = desc;
    sent.IndexName = "ByName";
    sent.KeyFieldCount = 1;
    sent.KeyLength = static_cast<uint16_t>(FieldKeyLength(server.Fields[1]) + 1 + 4);
    Bytes image(kIndexDescSize);
    EncodeIndexDesc(sent, image.data());
    EXPECT_EQ(Last(REQUEST_ADDSECONDARYINDEX).Wire,
              Frame(REQUEST_ADDSECONDARYINDEX, Join({{Le32(h)}, StartPosition(), {image, Le8(7)}}), false));
    ASSERT_EQ(cursor->GetIndexCount(), 1);
    EXPECT_EQ(cursor->GetIndexDesc(1).IndexName, "ByName");
    EXPECT_EQ(cursor->GetIndexDesc(1).KeyLength, sent.KeyLength);

    cursor->SwitchIndex(1);
    EXPECT_EQ(Last(REQUEST_SETINDEXNAME).Wire,
              Frame(REQUEST_SETINDEXNAME, Join({{Le32(h)}, StartPosition(), {Text("ByName")}}), false));
    EXPECT_EQ(cursor->IndexNo(), 1);
    EXPECT_EQ(cursor->IndexName(), "ByName");
    // The same index again asks nothing.
    size_t mark = Mark();
    cursor->SwitchIndex(1);
    EXPECT_TRUE(CodesSince(mark).empty());

    cursor->DeleteIndex("byname", true);
    EXPECT_EQ(Last(REQUEST_DELETEINDEX).Wire,
              Frame(REQUEST_DELETEINDEX,
                    Join({{Le32(h)}, {server.State(h)[7], Le8(1), Le8(0)}, {Text("byname"), Le8(1)}}), false));
    EXPECT_EQ(cursor->IndexNo(), kNoIndex);
    EXPECT_EQ(cursor->GetIndexCount(), 0);
    // A name the client's descriptors do not carry never reaches the server.
    mark = Mark();
    EXPECT_EQ(ErrorOf([&] { cursor->DeleteIndex("ByName", true); }).ErrorCode, KELPAR_INVALIDINDEXNAME);
    EXPECT_TRUE(CodesSince(mark).empty());
    // Physical order over a primary index, and the internal index, have no
    // name the server could select them by.
    EXPECT_EQ(ErrorOf([&] { cursor->SwitchIndex(kRecordIdIndex); }).ErrorCode, KELPAR_REMOTEINVREQUEST);
}

TEST_F(RemoteCursorOpsTest, AnOpenRangeEndGoesOutAsTheFilledKey) {
    auto cursor = Open(true);
    const int32_t h = kFirstHandle;
    Answer([&](PeerConnection& c, const PeerRequest& r) {
        switch (r.Code) {
            case REQUEST_ADDSECONDARYINDEX:
            case REQUEST_SETRANGE:
                c.Reply(0, server.State(h));
                return true;
            case REQUEST_SETINDEXNAME:
                c.Reply(0, IndexReply(static_cast<uint8_t>(cursor->GetIndexCount()), h));
                return true;
            default:
                return false;
        }
    });
    // An ascending and a descending index on Name; the fills swap on the
    // descending one.
    for (const bool descending : {false, true}) {
        SCOPED_TRACE(descending ? "descending" : "ascending");
        TIndexDesc desc;
        desc.IndexName = descending ? "ByNameDown" : "ByName";
        desc.KeyFields[0] = 2;
        desc.Descending = descending ? 1 : 0;
        cursor->AddSecondaryIndex(desc);
        const int slot = cursor->GetIndexCount();
        cursor->SwitchIndex(slot);
        const size_t length = cursor->GetIndexDesc(slot).KeyLength;
        ASSERT_GT(length, 4u);
        const Bytes lowest(length, descending ? 0xFF : 0x00);
        const Bytes highest(length, descending ? 0x00 : 0xFF);
        const Bytes record = server.Records[2];
        // Blocks: handle, position (3), start key, start fields, end key, end fields.
        cursor->SetRange(false, nullptr, 0, record.data(), 1);
        PeerRequest sent = Last(REQUEST_SETRANGE);
        ASSERT_EQ(sent.Blocks.size(), 8u);
        EXPECT_EQ(sent.Blocks[4], lowest);
        EXPECT_EQ(sent.Blocks[5], Le32(0));
        EXPECT_EQ(sent.Blocks[6].size(), length);
        EXPECT_NE(sent.Blocks[6], highest);
        cursor->SetRange(false, record.data(), 1, nullptr, 0);
        sent = Last(REQUEST_SETRANGE);
        ASSERT_EQ(sent.Blocks.size(), 8u);
        EXPECT_EQ(sent.Blocks[4].size(), length);
        EXPECT_EQ(sent.Blocks[6], highest);
        cursor->SetRange(false, nullptr, 0, nullptr, 0);
        sent = Last(REQUEST_SETRANGE);
        ASSERT_EQ(sent.Blocks.size(), 8u);
        EXPECT_EQ(sent.Blocks[4], lowest);
        EXPECT_EQ(sent.Blocks[6], highest);
    }
}

TEST_F(RemoteCursorOpsTest, ARefusedIndexIsTakenBackOutOfTheClientsList) {
    auto shared = Open(false);
    TIndexDesc desc;
    desc.IndexName = "ByName";
    desc.KeyFields[0] = 2;
    size_t mark = Mark();
    // Adding needs the table held exclusively: refused before any request.
    EXPECT_EQ(ErrorOf([&] { shared->AddSecondaryIndex(desc); }).ErrorCode, KELPAR_NEEDEXCLACCESS);
    EXPECT_TRUE(CodesSince(mark).empty());
    shared->CloseCursor(true);

    auto cursor = Open(true);
    Answer([&](PeerConnection& c, const PeerRequest& r) {
        if (r.Code != REQUEST_ADDSECONDARYINDEX) return false;
        c.Reply(KELPAR_INDEXEXISTS, SixTexts("reader", "Books", "books", "", "ByName", "exists"));
        return true;
    });
    const EKELPAREngineError e = ErrorOf([&] { cursor->AddSecondaryIndex(desc); });
    EXPECT_EQ(e.ErrorCode, KELPAR_INDEXEXISTS);
    EXPECT_EQ(e.ErrorIndex, "ByName");
    EXPECT_EQ(cursor->GetIndexCount(), 0);
    // A BLOB key field is refused by the client's checks.
    desc.KeyFields[0] = 3;
    mark = Mark();
    EXPECT_EQ(ErrorOf([&] { cursor->AddSecondaryIndex(desc); }).ErrorCode, KELPAR_SEARCHCOLREQD);
    EXPECT_TRUE(CodesSince(mark).empty());
}

TEST_F(RemoteCursorOpsTest, IndexRepliesThatDoNotFitTheTableAreBroken) {
    auto cursor = Open(true);
    const int32_t h = kFirstHandle;
    struct Case {
        const char* Name;
        uint16_t Code;
        std::vector<Bytes> Reply;
        // A reply that does not decode, or names an index the table lacks,
        // is thrown out with the link (and the read asked again, in vain).
        uint16_t Error;
    };
    // The table has no primary index and no secondary one.
    const std::vector<Bytes> state = server.State(h);
    const std::vector<Case> cases = {
        {"number out of all ranges", REQUEST_SETINDEXNAME, IndexReply(40, h), KELPAR_REMOTECOMMLOST},
        {"number beyond the descriptors", REQUEST_SETINDEXNAME, IndexReply(1, h), KELPAR_REMOTECOMMLOST},
        {"state missing", REQUEST_SETINDEXNAME, {Le8(0)}, KELPAR_REMOTECOMMLOST},
        {"key longer than a key buffer", REQUEST_SETINDEXNAME,
         Join({{Le8(0)}, Join({std::vector<Bytes>(state.begin(), state.begin() + 7),
                              {Bytes(kKeyBufferSize + 1, 1), Le8(0), Le8(0)}})}),
         KELPAR_REMOTECOMMLOST},
        {"index number of two bytes", REQUEST_SETINDEXNAME, Join({{Le16(0)}, server.State(h)}),
         KELPAR_REMOTECOMMLOST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Answer([&](PeerConnection& conn, const PeerRequest& r) {
            if (r.Code != c.Code) return false;
            conn.Reply(0, c.Reply);
            return true;
        });
        EXPECT_EQ(ErrorOf([&] { cursor->SwitchIndex(0); }).ErrorCode, c.Error);
        EXPECT_EQ(cursor->IndexNo(), kNoIndex);
    }
    // A delete whose reply names an index the list no longer has: the
    // server dropped the index, so the caller learns it may have run.
    TIndexDesc desc;
    desc.IndexName = "ByName";
    desc.KeyFields[0] = 2;
    Answer([&](PeerConnection& conn, const PeerRequest& r) {
        if (r.Code == REQUEST_ADDSECONDARYINDEX) {
            conn.Reply(0, server.State(h));
        } else if (r.Code == REQUEST_DELETEINDEX) {
            conn.Reply(0, IndexReply(1, h));
        } else {
            return false;
        }
        return true;
    });
    cursor->AddSecondaryIndex(desc);
    const size_t mark = Mark();
    EXPECT_EQ(ErrorOf([&] { cursor->DeleteIndex("ByName", true); }).ErrorCode, KELPAR_REMOTECONNECT);
    const std::vector<uint16_t> sent = CodesSince(mark);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), REQUEST_DELETEINDEX), 1);
    // The next request works.
    Answer(nullptr);
    cursor->SetToEnd();
    EXPECT_TRUE(cursor->Eof());
}

TEST_F(RemoteCursorOpsTest, EveryTruncationOfAnIndexOrHeaderReplyIsABrokenReply) {
    auto cursor = Open(true);
    const Bytes index_reply = Payload(IndexReply(0, kFirstHandle));
    Bytes header(kDataHeaderSize, 0);
    const Bytes header_reply = Payload({header});
    size_t cut = 0;
    Answer([&](PeerConnection& c, const PeerRequest& r) {
        const Bytes* whole = r.Code == REQUEST_SETINDEXNAME     ? &index_reply
                             : r.Code == REQUEST_GETDATAHEADER ? &header_reply
                                                               : nullptr;
        if (whole == nullptr) return false;
        c.Send(FramePayload(0, Bytes(whole->begin(), whole->begin() + static_cast<std::ptrdiff_t>(cut)), false));
        return true;
    });
    auto closed = Closed(false);
    std::array<uint8_t, kDataHeaderSize> image{};
    // Each cut reply is thrown out with the link; the read is asked again
    // and, cut again, reported as a lost connection.
    for (cut = 0; cut < index_reply.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(ErrorOf([&] { cursor->SwitchIndex(0); }).ErrorCode, KELPAR_REMOTECOMMLOST);
        EXPECT_EQ(cursor->IndexNo(), kNoIndex);
    }
    for (cut = 0; cut < header_reply.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(ErrorOf([&] { closed->GetDataHeader(image.data()); }).ErrorCode, KELPAR_REMOTECOMMLOST);
    }
}

TEST_F(RemoteCursorOpsTest, RecordLocksTakenByTheServerAreNotedByTheTable) {
    auto first = Open(false);
    auto second = Open(false);
    ASSERT_EQ(first->Table(), second->Table());
    std::vector<uint8_t> record(first->RecordSize());
    ASSERT_EQ(first->GetNextRecord(record.data()), 0);
    ASSERT_EQ(second->GetNextRecord(record.data()), 0);
    // A locked read through the first cursor: the second cannot take the
    // same record through this table.
    ASSERT_EQ(first->GetCurRecord(record.data(), true), 0);
    EXPECT_TRUE(first->Table()->IsRecordMarked(1));
    EXPECT_EQ(ErrorOf([&] { second->LockRecord(0); }).ErrorCode, KELPAR_RECLOCKFAILED);
    size_t mark = Mark();
    first->WriteUnlockRecord(0);
    EXPECT_EQ(Last(REQUEST_WRITEUNLOCKRECORD).Wire,
              Frame(REQUEST_WRITEUNLOCKRECORD,
                    Join({{Le32(kFirstHandle)}, {Le32(1), Le8(0), Le8(0)}, {Le32(0)}}), false));
    EXPECT_FALSE(first->Table()->IsRecordMarked(1));
    // Noting a lock the server took asks nothing.
    mark = Mark();
    second->LockRecord(0);
    EXPECT_TRUE(CodesSince(mark).empty());
    EXPECT_EQ(ErrorOf([&] { first->LockRecord(1); }).ErrorCode, KELPAR_RECLOCKFAILED);
    EXPECT_EQ(ErrorOf([&] { first->LockRecord(kRecords + 1); }).ErrorCode, KELPAR_RECLOCKFAILED);
    // A change posted with Unlock releases it.
    second->ModifyRecord(record.data(), true, false);
    EXPECT_FALSE(first->Table()->IsRecordMarked(1));
    first->LockRecord(1);
    // Table locks have no request a server would take.
    EXPECT_EQ(ErrorOf([&] { first->WriteLockAndResync(); }).ErrorCode, KELPAR_REMOTEINVREQUEST);
    EXPECT_EQ(ErrorOf([&] { first->LockTableForRead(); }).ErrorCode, KELPAR_REMOTEINVREQUEST);
}

TEST_F(RemoteCursorOpsTest, ALockedReadOfARecordBeyondTheTableIsABrokenReply) {
    auto cursor = Open(false);
    std::vector<uint8_t> record(cursor->RecordSize());
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    Answer([&](PeerConnection& c, const PeerRequest& r) {
        if (r.Code != REQUEST_GETCURRECORD) return false;
        std::vector<Bytes> state = server.State(kFirstHandle);
        state[1] = Le32(kRecords + 50);
        c.Reply(0, Join({{Le16(0)}, state, {server.Records[0]}}));
        return true;
    });
    // The server took a lock the client cannot note: the caller hears the
    // locking read may have run, and it is not sent twice.
    const size_t mark = Mark();
    EXPECT_EQ(ErrorOf([&] { cursor->GetCurRecord(record.data(), true); }).ErrorCode, KELPAR_REMOTECONNECT);
    const std::vector<uint16_t> sent = CodesSince(mark);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), REQUEST_GETCURRECORD), 1);
    EXPECT_FALSE(cursor->Table()->IsRecordMarked(kRecords + 50));
}

TEST_F(RemoteCursorOpsTest, TableDefinitionsGoThroughAServerCursorOfTheirOwn) {
    auto cursor = Closed(true);
    cursor->SetTableName("novels");
    uint16_t size = 0;
    TTableDefinition definition;
    definition.Fields = MakeFields({{"Id", kFieldTypeInteger}, {" Title ", kFieldTypeString, 20}}, size);
    definition.Fields[1].Offset = 0;
    definition.Indexes.resize(1);
    definition.Indexes[0].KeyFields[0] = 1;
    definition.BlobBlockSize = 512;
    definition.UserMajorVersion = 2;
    int32_t handle = 0;
    Answer([&](PeerConnection& c, const PeerRequest& r) {
        switch (r.Code) {
            case REQUEST_CREATETABLE:
            case REQUEST_RENAMETABLE:
            case REQUEST_DELETETABLE:
                handle = static_cast<int32_t>(r.IntAt(0));
                c.Reply(0);
                return true;
            default:
                return false;
        }
    });
    size_t mark = Mark();
    cursor->CreateTable(definition);
    EXPECT_FALSE(cursor->IsOpen());
    // Made, used, closed (the new table stands under it) and freed.
    EXPECT_EQ(CodesSince(mark), (std::vector<uint16_t>{REQUEST_CREATECURSOR, REQUEST_CREATETABLE,
                                                      REQUEST_CLOSECURSOR, REQUEST_FREECURSOR}));
    const PeerRequest create = Last(REQUEST_CREATETABLE);
    EXPECT_EQ(Last(REQUEST_FREECURSOR).IntAt(0), handle);
    ASSERT_EQ(create.Blocks.size(), 19u);
    // The definition as the client's checks left it.
    Bytes fields[2];
    for (int i = 0; i < 2; ++i) {
        fields[i].resize(kFieldDescSize);
        EncodeFieldDesc(definition.Fields[static_cast<size_t>(i)], fields[i].data());
    }
    EXPECT_EQ(definition.Fields[1].FieldName, "Title");
    EXPECT_EQ(definition.Fields[1].Offset, 9 + definition.Fields[0].StoredSize + 1);
    Bytes primary(kIndexDescSize);
    EncodeIndexDesc(definition.Indexes[0], primary.data());
    EXPECT_EQ(create.Wire,
              Frame(REQUEST_CREATETABLE,
                    {Le32(handle), Text("novels"), Le8(0), Le8(0), Le16(0), Le16(0), Le16(2), Le16(0), Le8(0),
                     Bytes{}, Bytes{}, Le16(512), Le16(2), fields[0], fields[1], Le8(0), primary, Le8(0), Le8(0)},
                    false));

    mark = Mark();
    cursor->RenameTable("tales");
    EXPECT_EQ(CodesSince(mark),
              (std::vector<uint16_t>{REQUEST_CREATECURSOR, REQUEST_RENAMETABLE, REQUEST_FREECURSOR}));
    EXPECT_EQ(Last(REQUEST_RENAMETABLE).Wire,
              Frame(REQUEST_RENAMETABLE, {Le32(handle), Text("novels"), Le8(0), Text("tales")}, false));
    cursor->SetTableName("tales");
    cursor->SetInMemory(true);
    mark = Mark();
    cursor->DeleteTable();
    EXPECT_EQ(CodesSince(mark),
              (std::vector<uint16_t>{REQUEST_CREATECURSOR, REQUEST_DELETETABLE, REQUEST_FREECURSOR}));
    EXPECT_EQ(Last(REQUEST_DELETETABLE).Wire,
              Frame(REQUEST_DELETETABLE, {Le32(handle), Text("tales"), Le8(1)}, false));
    // An open cursor has no table to create, delete or rename.
    auto open = Open(true);
    mark = Mark();
    EXPECT_EQ(ErrorOf([&] { open->DeleteTable(); }).ErrorCode, KELPAR_TABLEOPEN);
    // Backups and the stored password have no request: refused rather than
    // reported done.
    EXPECT_EQ(ErrorOf([&] { open->BackupIndexFile(); }).ErrorCode, KELPAR_REMOTEINVREQUEST);
    EXPECT_EQ(ErrorOf([&] { open->RestoreIndexFile(false, true); }).ErrorCode, KELPAR_REMOTEINVREQUEST);
    EXPECT_EQ(ErrorOf([&] { open->SetTablePassword("pw", "", -1, 1, 0); }).ErrorCode, KELPAR_REMOTEINVREQUEST);
    EXPECT_EQ(ErrorOf([&] { cursor->BackupTableFiles(); }).ErrorCode, KELPAR_REMOTEINVREQUEST);
    EXPECT_TRUE(CodesSince(mark).empty());
}

TEST_F(RemoteCursorOpsTest, AServerRefusalIsRaisedAndLeavesNoServerCursorNorListedTable) {
    auto cursor = Closed(true);
    cursor->SetTableName("novels");
    uint16_t size = 0;
    TTableDefinition definition;
    definition.Fields = MakeFields({{"Id", kFieldTypeInteger}}, size);
    definition.Indexes.resize(1);
    definition.AllowNoPrimaryIndex = true;
    bool refuse = true;
    Answer([&](PeerConnection& c, const PeerRequest& r) {
        if (r.Code != REQUEST_CREATETABLE && r.Code != REQUEST_DELETETABLE) return false;
        if (refuse) {
            c.Reply(KELPAR_TABLEEXISTS, SixTexts("reader", "Books", "novels", "", "", "exists"));
        } else {
            c.Reply(0);
        }
        return true;
    });
    size_t mark = Mark();
    const EKELPAREngineError e = ErrorOf([&] { cursor->CreateTable(definition); });
    EXPECT_EQ(e.ErrorCode, KELPAR_TABLEEXISTS);
    EXPECT_EQ(e.ErrorTable, "novels");
    EXPECT_EQ(CodesSince(mark), (std::vector<uint16_t>{REQUEST_CREATECURSOR, REQUEST_CREATETABLE,
                                                      REQUEST_CLOSECURSOR, REQUEST_FREECURSOR}));
    EXPECT_EQ(ErrorOf([&] { cursor->DeleteTable(); }).ErrorCode, KELPAR_TABLEEXISTS);
    // Nothing stayed listed on the client: the name can be made again.
    refuse = false;
    cursor->CreateTable(definition);
    // A definition the client refuses never reaches the server.
    definition.Fields[0].FieldName = "1st";
    mark = Mark();
    EXPECT_EQ(ErrorOf([&] { cursor->CreateTable(definition); }).ErrorCode, KELPAR_INVALIDFIELDNAME);
    EXPECT_TRUE(CodesSince(mark).empty());
}

TEST_F(RemoteCursorOpsTest, AClosedTablesHeaderComesFromTheServer) {
    auto cursor = Closed(false);
    TDataFileHeader h;
    h.Version = kDataFileVersion;
    h.RecordSize = 20;
    h.NextRecordNo = 1;
    h.BlobBlockSize = 1024;
    h.UserMajorVersion = 3;
    h.UserMinorVersion = 4;
    Bytes image(kDataHeaderSize);
    EncodeDataHeader(h, image.data());
    Bytes reply = image;
    Answer([&](PeerConnection& c, const PeerRequest& r) {
        if (r.Code != REQUEST_GETDATAHEADER) return false;
        c.Reply(0, {reply});
        return true;
    });
    size_t mark = Mark();
    std::array<uint8_t, kDataHeaderSize> header{};
    cursor->GetDataHeader(header.data());
    EXPECT_EQ(Bytes(header.begin(), header.end()), image);
    EXPECT_EQ(CodesSince(mark),
              (std::vector<uint16_t>{REQUEST_CREATECURSOR, REQUEST_GETDATAHEADER, REQUEST_FREECURSOR}));
    const PeerRequest asked = Last(REQUEST_GETDATAHEADER);
    EXPECT_EQ(asked.Wire, Frame(REQUEST_GETDATAHEADER, {asked.Blocks[0], Text("books"), Le8(0)}, false));
    // Every header value of a closed cursor asks again.
    EXPECT_EQ(cursor->GetUserMajorVersion(), 3);
    EXPECT_EQ(cursor->GetUserMinorVersion(), 4);
    EXPECT_EQ(cursor->GetBlobBlockSize(), 1024);
    // A header of another size, or one that does not decode.
    Bytes undecodable = image;
    std::fill(undecodable.begin(), undecodable.end(), 0xff);
    // A header of another size does not fit the reply: thrown out with the
    // link, the read asked again in vain. One of the right size that does
    // not decode is refused by the cursor.
    const std::pair<Bytes, uint16_t> brokens[] = {{Bytes(kDataHeaderSize - 1, 0), KELPAR_REMOTECOMMLOST},
                                                  {Bytes(kDataHeaderSize + 1, 0), KELPAR_REMOTECOMMLOST},
                                                  {undecodable, KELPAR_UNCOMPRESS}};
    for (const auto& [broken, error] : brokens) {
        reply = broken;
        EXPECT_EQ(ErrorOf([&] { cursor->GetDataHeader(header.data()); }).ErrorCode, error);
    }
    // The server cursor made for the request was freed each time.
    std::lock_guard g(mutex);
    const auto calls = server.Calls;
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.first == REQUEST_CREATECURSOR; }),
              std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.first == REQUEST_FREECURSOR; }));
}

TEST_F(RemoteCursorOpsTest, AScrambledClosedTablesPasswordIsAskedForByTheServer) {
    TDataFileHeader h;
    h.Version = kDataFileVersion;
    h.RecordSize = 20;
    h.NextRecordNo = 1;
    h.Encrypted = 1;
    h.Password = "pw";
    ScrambleBuffer(h.Password.data(), static_cast<int32_t>(h.Password.size()), GetPasswordKeyPair());
    Bytes image(kDataHeaderSize);
    EncodeDataHeader(h, image.data());
    int32_t asking = 0;
    Answer([&](PeerConnection& c, const PeerRequest& r) {
        if (r.Code == REQUEST_GETDATAHEADER) {
            // The session's passwords are the server's: it asks the cursor.
            asking = static_cast<int32_t>(r.IntAt(0));
            c.Send(Frame(KELPAR_REMOTECALLBACK, {Le16(0), Le32(asking)}, false));
            return true;
        }
        if (r.Code == REQUEST_CALLBACKRESPONSE && asking != 0) {
            if (r.Blocks.at(0) == Le8(1)) {
                c.Reply(0, {image});
            } else {
                c.Reply(KELPAR_NOTSUFFTABLERIGHTS, SixTexts("reader", "Books", "books", "", "", ""));
            }
            return true;
        }
        return false;
    });
    auto cursor = Closed(false);
    int asked = 0;
    bool give = false;
    cursor->SetPasswordHook([&](TDataCursor&) {
        ++asked;
        if (give) session.AddPassword("pw");
        return give;
    });
    std::array<uint8_t, kDataHeaderSize> header{};
    EXPECT_EQ(ErrorOf([&] { cursor->GetDataHeader(header.data()); }).ErrorCode, KELPAR_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(asked, 1);
    give = true;
    cursor->GetDataHeader(header.data());
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(Bytes(header.begin(), header.end()), image);
    EXPECT_EQ(Last(REQUEST_ADDPASSWORD).TextAt(0), "pw");
}

TEST_F(RemoteCursorOpsTest, RestructureRunsOnTheServerAndAnswersItsCallbacks) {
    auto cursor = Closed(true);
    std::vector<int16_t> progress;
    std::vector<std::string> lost;
    cursor->SetRestructureProgressHook([&](TDataCursor&, int16_t percent) { progress.push_back(percent); });
    cursor->SetDataLostHook([&](TDataCursor&, uint8_t cause, const std::string& context, bool& stop_asking,
                                bool& cont) {
        lost.push_back(std::to_string(cause) + context);
        stop_asking = true;
        cont = true;
    });
    Bytes answer;
    int32_t handle = 0;
    Answer([&](PeerConnection& c, const PeerRequest& r) {
        if (r.Code == REQUEST_RESTRUCTURETABLE) {
            handle = static_cast<int32_t>(r.IntAt(0));
            c.Send(Frame(KELPAR_REMOTECALLBACK, {Le16(7), Le32(handle), Le16(40)}, false));
            c.Send(Frame(KELPAR_REMOTECALLBACK, {Le16(8), Le32(handle), Le8(3), Text("Notes"), Le8(0), Le8(1)}, false));
            return true;
        }
        if (r.Code == REQUEST_CALLBACKRESPONSE && handle != 0) {
            answer = Payload(r.Blocks);
            c.Reply(0);
            return true;
        }
        return false;
    });
    uint16_t size = 0;
    TTableDefinition definition;
    definition.Fields = MakeFields({{"Id", kFieldTypeInteger, 0, kSubTypeAutoInc}, {"Name", kFieldTypeString, 30}},
                                   size);
    // Field numbers are the caller's: the server matches old and new by them.
    definition.Fields[1].FieldNo = 2;
    size_t mark = Mark();
    cursor->RestructureTable(definition, -1, true, 5, 6);
    EXPECT_EQ(CodesSince(mark), (std::vector<uint16_t>{REQUEST_CREATECURSOR, REQUEST_RESTRUCTURETABLE,
                                                      REQUEST_CALLBACKRESPONSE, REQUEST_FREECURSOR}));
    EXPECT_EQ(progress, std::vector<int16_t>{40});
    EXPECT_EQ(lost, std::vector<std::string>{"3Notes"});
    EXPECT_EQ(answer, Payload({Le8(1), Le8(1)}));
    const PeerRequest sent = Last(REQUEST_RESTRUCTURETABLE);
    ASSERT_EQ(sent.Blocks.size(), 21u);
    EXPECT_EQ(sent.Blocks[1], Text("books"));
    EXPECT_EQ(sent.Blocks[11], Le16(2));
    TFieldDesc second;
    ASSERT_EQ(DecodeFieldDesc(sent.Blocks[13].data(), second), TFieldDescFault::None);
    EXPECT_EQ(second.FieldNo, 2);
    // No index descriptors: an empty primary one, and no primary index allowed.
    ASSERT_EQ(definition.Indexes.size(), 1u);
    Bytes primary(kIndexDescSize);
    EncodeIndexDesc(definition.Indexes[0], primary.data());
    EXPECT_EQ(definition.Indexes[0].KeyFieldCount, 0);
    EXPECT_EQ(sent.Blocks[14], Le8(0));
    EXPECT_EQ(sent.Blocks[15], primary);
    EXPECT_EQ(std::vector<Bytes>(sent.Blocks.end() - 5, sent.Blocks.end()),
              (std::vector<Bytes>{Le8(1), Le32(-1), Le8(1), Le8(5), Le8(6)}));
    // Refused on the client: not exclusive, or open.
    auto shared = Closed(false);
    mark = Mark();
    EXPECT_EQ(ErrorOf([&] { shared->RestructureTable(definition, -1, true); }).ErrorCode, KELPAR_NEEDEXCLACCESS);
    EXPECT_TRUE(CodesSince(mark).empty());
}

}  // namespace
}  // namespace kelpar
