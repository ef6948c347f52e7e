// The remote table-definition payloads against the framing written out by
// hand: every value in its own block, in the documented order.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/core/definitions/definition_requests.h"
#include "engine/core/remote/request_codes.h"
#include "engine/files/data/data_header.h"
#include "engine/files/data/field_desc_format.h"
#include "engine/library/base/errors.h"
#include "engine/core/remote/wire.h"  // the hand-written framing of the remote tests

namespace kelpar {
namespace {

using testing::Bytes;
using testing::Le16;
using testing::Le32;
using testing::Le8;
using testing::Text;

// Returns only the payload: the bytes after the kMessageHeaderSize header, up to the total length
// read back from the message; every test calls it only after EndRequest has closed the request.
Bytes Sent(const TRequestMessage& request) {
    const int32_t total = static_cast<int32_t>(testing::GetLe(request.Bytes(), 4));
    return Bytes(request.Bytes() + kMessageHeaderSize, request.Bytes() + total);
}

// Values are chosen so their encoding shows: the signed major version -1 must go out as the 16-bit
// 0xFFFF, and two index descriptors (primary first, one secondary) give the byte 1 before the
// index blocks, which the bare case below sends as 0.
TEST(DefinitionRequests, CreateTablePayload) {
    TTableDefinition d;
    d.LanguageId = 0x409;
    d.SortId = 2;
    d.UserMajorVersion = -1;
    d.UserMinorVersion = 4;
    d.Encrypted = true;
    d.Password = "pw";
    d.Description = "Books";
    d.BlobBlockSize = 1024;
    TFieldDesc title;
    title.FieldNo = 1;
    title.FieldName = "Title";
    title.FieldType = 1;
    title.Size = 10;
    title.StoredSize = 11;
    title.Offset = 9;
    d.Fields = {title};
    TIndexDesc primary;
    primary.KeyFields[0] = 1;
    primary.KeyFieldCount = 1;
    primary.KeyLength = 12;
    TIndexDesc second = primary;
    second.IndexName = "Second";
    d.Indexes = {primary, second};
    d.AllowNoPrimaryIndex = true;

    TRequestMessage request;
    WriteCreateTableRequest(request, 42, "books", true, false, d);
    request.EndRequest(false);
    EXPECT_EQ(request.RequestCode(), REQUEST_CREATETABLE);

    // The expected blocks come from the same encoders the request uses, so this test pins the
    // framing and the order of the blocks, not the descriptor bytes; EncodeFieldDesc reports
    // failure through its result, hence the assert.
    Bytes field(kFieldDescSize), index0(kIndexDescSize), index1(kIndexDescSize);
    ASSERT_TRUE(EncodeFieldDesc(title, field.data()));
    EncodeIndexDesc(primary, index0.data());
    EncodeIndexDesc(second, index1.data());
    // Order: number, name, the two flags, language and sort ids, both user versions, the
    // encryption flag, password, description, block size, the field count and fields, a byte that
    // is 1 here and 0 without indexes, the primary and secondary blocks, then two closing bytes.
    const Bytes expected = testing::Payload({Le32(42), Text("books"), Le8(1), Le8(0), Le16(0x409), Le16(2),
                                             Le16(0xFFFF), Le16(4), Le8(1), Text("pw"), Text("Books"), Le16(1024),
                                             Le16(1), field, Le8(1), index0, index1, Le8(1), Le8(0)});
    EXPECT_EQ(Sent(request), expected);

    // No index list: the primary descriptor still goes, empty.
    d.Indexes.clear();
    TRequestMessage bare;
    WriteCreateTableRequest(bare, 42, "books", true, false, d);
    bare.EndRequest(false);
    const Bytes sent = Sent(bare);
    // The empty primary is kIndexDescSize zero bytes, and the byte before it drops to 0.
    const Bytes empty_index(kIndexDescSize, 0);
    const Bytes tail = testing::Payload({Le8(0), empty_index, Le8(1), Le8(0)});
    // Only the tail is compared: everything before it is the same as in the full request above.
    ASSERT_GT(sent.size(), tail.size());
    EXPECT_EQ(Bytes(sent.end() - static_cast<std::ptrdiff_t>(tail.size()), sent.end()), tail);
}

// One request object carries all four messages in turn; the exact comparisons show that each Write
// and EndRequest pair leaves none of the previous payload behind.
TEST(DefinitionRequests, NamedTablePayloads) {
    TRequestMessage request;
    WriteRenameTableRequest(request, 7, "books", false, "novels");
    request.EndRequest(false);
    EXPECT_EQ(request.RequestCode(), REQUEST_RENAMETABLE);
    // Rename sends the number, the old name with its flag byte, then the new name.
    EXPECT_EQ(Sent(request), testing::Payload({Le32(7), Text("books"), Le8(0), Text("novels")}));

    WriteDeleteTableRequest(request, 7, "books", true);
    request.EndRequest(false);
    EXPECT_EQ(request.RequestCode(), REQUEST_DELETETABLE);
    EXPECT_EQ(Sent(request), testing::Payload({Le32(7), Text("books"), Le8(1)}));

    WriteGetDataHeaderRequest(request, 7, "books", false);
    request.EndRequest(false);
    EXPECT_EQ(request.RequestCode(), REQUEST_GETDATAHEADER);
    EXPECT_EQ(Sent(request), testing::Payload({Le32(7), Text("books"), Le8(0)}));

    // Emptying a table takes only the 32-bit number, with no name.
    WriteEmptyTableRequest(request, 7);
    request.EndRequest(false);
    EXPECT_EQ(request.RequestCode(), REQUEST_EMPTYTABLE);
    EXPECT_EQ(Sent(request), testing::Payload({Le32(7)}));
}

// Builds a reply as it would arrive: the payload framed with FramePayload, copied into the reply's
// buffer once Grow has made room for it, then decoded for its full length.
TReplyMessage Received(const Bytes& payload) {
    const Bytes wire = testing::FramePayload(0, payload, false);
    TReplyMessage reply;
    reply.Buffer().Grow(static_cast<int64_t>(wire.size()));
    std::memcpy(reply.Buffer().Data(), wire.data(), wire.size());
    reply.Decode(static_cast<int32_t>(wire.size()), false);
    return reply;
}

TEST(DefinitionRequests, DataHeaderReply) {
    Bytes image(kDataHeaderSize);
    // Byte i holds i, wrapping at 256, so a copy that drops, shifts or reorders bytes no longer
    // matches.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
    TReplyMessage good = Received(testing::Payload({image}));
    uint8_t header[kDataHeaderSize] = {};
    ReadDataHeaderReply(good, header);
    EXPECT_EQ(Bytes(header, header + kDataHeaderSize), image);

    // A short or a long image is a broken reply, and nothing is written.
    for (const size_t size : {kDataHeaderSize - 1, kDataHeaderSize + 1}) {
        TReplyMessage bad = Received(testing::Payload({Bytes(size, 0xEE)}));
        // Zeroed first, so the check below proves the reader wrote nothing before raising.
        uint8_t untouched[kDataHeaderSize] = {};
        uint16_t code = 0;
        try {
            ReadDataHeaderReply(bad, untouched);
        } catch (const EKELPAREngineError& e) {
            code = e.ErrorCode;
        }
        EXPECT_EQ(code, KELPAR_UNCOMPRESS) << size;
        EXPECT_EQ(Bytes(untouched, untouched + kDataHeaderSize), Bytes(kDataHeaderSize, 0)) << size;
    }
}

}  // namespace
}  // namespace kelpar
