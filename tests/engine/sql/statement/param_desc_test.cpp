// The parameter descriptor's bytes and the reading of value slots.
#include <gtest/gtest.h>

#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/sql_test_support.h"
#include "engine/sql/statement/param_desc.h"

namespace kelpar::sqltest {
namespace {

// The array is filled with 0xAA first, so any byte the encoder skips would differ from the zeroed
// expectation. Numbers are stored low byte first: ParamNo 0x0102 becomes 02 01 at bytes 0–1 and
// Offset 0x0304 becomes 04 03 at bytes 90–91. Byte 2 holds the name length 6, and the name follows
// from byte 3 with no terminator.
TEST(ParamDesc, BytesStandAtTheirOffsetsAndAllOthersAreZero) {
    TParamDesc d;
    d.ParamNo = 0x0102;
    d.Name = "Amount";
    d.FieldType = kFieldTypeBCD;
    d.SubType = 0x21;
    d.StoredSize = 34;
    d.StoredScale = 4;
    d.Offset = 0x0304;
    std::array<uint8_t, kParamDescSize> bytes;
    bytes.fill(0xAA);
    EncodeParamDesc(d, bytes.data());
    std::array<uint8_t, kParamDescSize> expected{};
    expected[0] = 0x02;
    expected[1] = 0x01;
    expected[2] = 6;
    std::memcpy(&expected[3], "Amount", 6);
    expected[84] = kFieldTypeBCD;
    expected[85] = 0x21;
    expected[88] = 34;
    expected[89] = 4;
    expected[90] = 0x04;
    expected[91] = 0x03;
    EXPECT_EQ(bytes, expected);

    // Decoding the same bytes gives back every field that was set.
    const TParamDesc back = DecodeParamDesc(bytes.data());
    EXPECT_EQ(back.ParamNo, d.ParamNo);
    EXPECT_EQ(back.Name, d.Name);
    EXPECT_EQ(back.FieldType, d.FieldType);
    EXPECT_EQ(back.SubType, d.SubType);
    EXPECT_EQ(back.StoredSize, d.StoredSize);
    EXPECT_EQ(back.StoredScale, d.StoredScale);
    EXPECT_EQ(back.Offset, d.Offset);
}

TEST(ParamDesc, BadNamesAreRefused) {
    TParamDesc d;
    // A 31-character name does not fit the 30-character slot, so encoding raises the SQL parse
    // code.
    d.Name = std::string(31, 'n');
    std::array<uint8_t, kParamDescSize> bytes{};
    EXPECT_EQ(Raised([&] { EncodeParamDesc(d, bytes.data()); }).code, KELPAR_SQLPARSE);
    bytes[2] = 31;  // a name length beyond its 30-character slot
    EXPECT_EQ(Raised([&] { DecodeParamDesc(bytes.data()); }).message, "Invalid parameter descriptor");
}

// Each slot is one flag byte plus its stored size: 4+1, 11+1 and 8+1 give offsets 0, 5 and 17 and
// a total of 26. ParamNo becomes the one-based position, so the third descriptor gets 3.
TEST(ParamDesc, SlotsFollowEachOtherWithTheirFlagBytes) {
    std::vector<TParamDesc> descs(3);
    descs[0].StoredSize = 4;
    descs[1].StoredSize = 11;
    descs[2].StoredSize = 8;
    EXPECT_EQ(LayOutParamSlots(descs), 5u + 12u + 9u);
    EXPECT_EQ(descs[0].Offset, 0);
    EXPECT_EQ(descs[1].Offset, 5);
    EXPECT_EQ(descs[2].Offset, 17);
    EXPECT_EQ(descs[2].ParamNo, 3);
}

// The slot's flag byte sits at Offset, with 1 meaning not NULL, and the integer is read from
// Offset+1: bytes 4 to 7 give 7, 0, 0, 0. Cutting the buffer to 7 bytes drops the slot's last
// byte. Messages number parameters from one, so index 1 reads "parameter 2".
TEST(ParamDesc, ValuesAreReadOnlyFromInsideTheirBuffer) {
    TParamDesc d;
    d.FieldType = kFieldTypeInteger;
    d.StoredSize = 4;
    d.Offset = 3;
    std::vector<uint8_t> buffer(8, 0);
    buffer[3] = 1;
    buffer[4] = 7;
    const TParamValue v = ReadParamValue(d, 0, buffer, {});
    EXPECT_FALSE(v.IsNull);
    EXPECT_EQ(v.Bytes, (std::vector<uint8_t>{7, 0, 0, 0}));
    buffer.resize(7);  // the slot's last byte is missing
    EXPECT_EQ(Raised([&] { ReadParamValue(d, 1, buffer, {}); }).message,
              "The value of parameter 2 lies outside the parameter buffer");
    // The size is checked against the type before the type itself is checked, so a known type with
    // a wrong size reports the size and type 99 reports the type.
    d.StoredSize = 2;  // an integer is 4 bytes
    EXPECT_EQ(Raised([&] { ReadParamValue(d, 0, buffer, {}); }).message, "Invalid value size for parameter 1");
    d.FieldType = 99;
    EXPECT_EQ(Raised([&] { ReadParamValue(d, 0, buffer, {}); }).message, "Invalid data type for parameter 1");
}

// A BLOB slot holds a flag, a 4-byte count and a 4-byte span index. Flag 1, count 3 and index 1
// take the first three bytes of the second span, "abc". A count of 5 exceeds its 4 bytes, and
// index 2 is past the two spans.
TEST(ParamDesc, BlobSlotsNameTheirBytesByIndex) {
    TParamDesc d;
    d.FieldType = kFieldTypeBlob;
    d.StoredSize = kBlobParamSlotSize;
    std::vector<uint8_t> buffer{1, 3, 0, 0, 0, 1, 0, 0, 0};
    const std::vector<uint8_t> first{9}, second{'a', 'b', 'c', 'd'};
    const std::span<const uint8_t> spans[] = {first, second};
    EXPECT_EQ(ReadParamValue(d, 0, buffer, spans).Bytes, (std::vector<uint8_t>{'a', 'b', 'c'}));
    buffer[1] = 5;  // more bytes than the span holds
    EXPECT_EQ(Raised([&] { ReadParamValue(d, 0, buffer, spans); }).message,
              "The BLOB bytes of parameter 1 were not given");
    buffer[1] = 1;
    buffer[5] = 2;  // no such span
    EXPECT_EQ(Raised([&] { ReadParamValue(d, 0, buffer, spans); }).code, KELPAR_SQLPARSE);
    buffer[0] = 0;  // NULL: the slot's count and index are not read
    EXPECT_TRUE(ReadParamValue(d, 0, buffer, spans).IsNull);
}

}  // namespace
}  // namespace kelpar::sqltest
