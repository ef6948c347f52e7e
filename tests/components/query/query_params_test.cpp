// The query's parameters: the list made from the text (one per name,
// nothing inside quotes, values kept across a change of text, none for a
// script), and the engine's parameter block made from it, read back
// through the engine's own checked reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/framework/params.h"
#include "components/query/kelpar_query.h"
#include "components/query/query_params.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/statement/param_desc.h"
#include "platform/database_error.h"
#include "components/support/error_message.h"

namespace kelpar::testing {
namespace {

TEST(QueryParams, ParsedFromTheTextOutsideQuotes) {
    TKELPARQuery query;
    // ':a' appears twice but yields one parameter; each occurrence becomes '?' in the engine text,
    // which also gains a trailing "\r\n".
    query.SetSQL("SELECT * FROM books WHERE Author = :a OR Title = :a");
    ASSERT_EQ(query.ParamCount(), 1);
    EXPECT_EQ(query.Params()[0].Name, "a");
    EXPECT_EQ(query.Text(), "SELECT * FROM books WHERE Author = ? OR Title = ?\r\n");

    // A colon inside single or double quotes starts no parameter, and the text passes through
    // unchanged.
    query.SetSQL("SELECT * FROM books WHERE Title = ':a' OR Author = \"x:b\"");
    EXPECT_EQ(query.ParamCount(), 0);
    EXPECT_EQ(query.Text(), "SELECT * FROM books WHERE Title = ':a' OR Author = \"x:b\"\r\n");
}

TEST(QueryParams, ValuesSurviveAChangeOfText) {
    TKELPARQuery query;
    query.SetSQL("SELECT * FROM books WHERE Author = :a");
    query.ParamByName("a").SetAsString("Corvel");
    // Adding a line through the SQL list reparses as SetSQL does: 'a' keeps its value and the
    // ftString type SetAsString gave it, while the new 'y' starts null.
    query.SQL().Add("AND Year > :y");  // a change through the list itself
    ASSERT_EQ(query.ParamCount(), 2);
    EXPECT_EQ(query.ParamByName("a").AsString(), "Corvel");
    EXPECT_EQ(query.ParamByName("a").DataType, ftString);
    EXPECT_TRUE(query.ParamByName("y").IsNull());
    // Same text again: nothing is rebuilt, the values stay.
    query.SetSQL("SELECT * FROM books WHERE Author = :a\r\nAND Year > :y");
    EXPECT_EQ(query.ParamByName("a").AsString(), "Corvel");
}

TEST(QueryParams, ScriptsAreTextWithASecondStatement) {
    const struct {
        const char* text;
        bool script;
    } cases[] = {
        {"a; \r\n", false}, {"a; b", true},   {"x=';'", false},        {"x=';' ; y", true},
        {"a", false},       {"x='it''s;'", false}, {"x=\";\"", false}, {";b", true},
    };
    // A semicolon followed only by blanks or a line break ends a single statement; one inside
    // single quotes, past a doubled quote or inside double quotes does not count; text after a
    // semicolon, even after an empty first statement as in ";b", makes a script.
    for (const auto& c : cases) EXPECT_EQ(IsScriptText(c.text), c.script) << c.text;

    TKELPARQuery query;
    // For a script no parameters are parsed, so ':v' stays in the text instead of becoming '?'.
    query.SetSQL("UPDATE t SET a = :v; DELETE FROM t");
    EXPECT_TRUE(query.IsScript());
    EXPECT_EQ(query.ParamCount(), 0);
    EXPECT_EQ(query.Text(), "UPDATE t SET a = :v; DELETE FROM t\r\n");
}

// The value of parameter i as the engine reads it.
TParamValue ReadBack(const TQueryParamBlock& block, size_t i) {
    const TParamDesc desc = DecodeParamDesc(block.Descriptors.at(i).data());
    return ReadParamValue(desc, i, block.Buffer, block.BlobSpans());
}

TEST(QueryParams, LongStringsTravelAsBlobBytesBesideTheBuffer) {
    TParams params;
    // 250 characters still travel as a string; the next parameter's 251 turn it into a blob.
    params.CreateParam(ftString, "short", ptInput).SetAsString(std::string(250, 's'));
    params.CreateParam(ftString, "long", ptInput).SetAsString(std::string(251, 'l'));
    params.CreateParam(ftInteger, "n", ptInput).SetAsInteger(-7);
    params.CreateParam(ftMemo, "memo", ptInput).SetAsMemo("memo text");
    params.CreateParam(ftInteger, "nothing", ptInput);
    const TQueryParamBlock block = BuildQueryParams(params);
    ASSERT_EQ(block.Descriptors.size(), 5u);

    const TParamDesc shortDesc = DecodeParamDesc(block.Descriptors[0].data());
    EXPECT_EQ(shortDesc.ParamNo, 1);
    EXPECT_EQ(shortDesc.FieldType, kFieldTypeString);
    // The stored size is one more than the 250 characters, and each slot has a mark byte before
    // it, so the short string spans bytes 0 to 251 and the next slot starts at 252.
    EXPECT_EQ(shortDesc.StoredSize, 251);
    EXPECT_EQ(shortDesc.Offset, 0);

    const TParamDesc longDesc = DecodeParamDesc(block.Descriptors[1].data());
    EXPECT_EQ(longDesc.FieldType, kFieldTypeBlob);
    // The blob slot holds 8 bytes after its mark: a 4-byte count and a 4-byte span index, each low
    // byte first, as the expected slot shows.
    EXPECT_EQ(longDesc.StoredSize, 8);
    EXPECT_EQ(longDesc.Offset, 252);
    // The slot: the value mark, the count and the index of the span; no
    // address anywhere.
    const uint8_t expectedSlot[] = {1, 251, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(block.Buffer.begin() + 252, block.Buffer.begin() + 261),
              std::vector<uint8_t>(std::begin(expectedSlot), std::end(expectedSlot)));
    const TParamValue longValue = ReadBack(block, 1);
    EXPECT_EQ(std::string(longValue.Bytes.begin(), longValue.Bytes.end()), std::string(251, 'l'));

    const TParamValue n = ReadBack(block, 2);
    int32_t stored = 0;
    // The integer's four stored bytes are copied out in host order and must give back -7.
    std::memcpy(&stored, n.Bytes.data(), sizeof stored);
    EXPECT_EQ(stored, -7);

    const TParamDesc memoDesc = DecodeParamDesc(block.Descriptors[3].data());
    EXPECT_EQ(memoDesc.FieldType, kFieldTypeBlob);
    EXPECT_EQ(memoDesc.SubType, kSubTypeMemo);
    const TParamValue memo = ReadBack(block, 3);
    EXPECT_EQ(std::string(memo.Bytes.begin(), memo.Bytes.end()), "memo text");
    // Its slot names the second span.
    EXPECT_EQ(block.Buffer[memoDesc.Offset + 5], 1);

    EXPECT_TRUE(ReadBack(block, 4).IsNull);
    // 252 for the short string, 9 for the long string's slot, 4 plus a mark for the integer, 9 for
    // the memo's slot, and the valueless integer still takes its 5 bytes.
    EXPECT_EQ(block.Buffer.size(), 252u + 9 + 5 + 9 + 5);
}

TEST(QueryParams, RefusedBeforeAnythingIsBuilt) {
    TParams untyped;
    untyped.CreateParam(ftUnknown, "who", ptInput);
    // A parameter with no type and no value is refused by its name.
    EXPECT_EQ(MessageOf([&] { BuildQueryParams(untyped); }), "No value for parameter 'who'");

    TParams many;
    // 1025 is one past the limit the message states; the next case shows that 1024 pass.
    for (int i = 0; i < 1025; ++i) many.CreateParam(ftInteger, "p" + std::to_string(i), ptInput).SetAsInteger(i);
    EXPECT_EQ(MessageOf([&] { BuildQueryParams(many); }), "Too many parameters: 1025 (at most 1024)");

    // 1024 parameters are still taken.
    TParams most;
    for (int i = 0; i < 1024; ++i) most.CreateParam(ftInteger, "p" + std::to_string(i), ptInput).SetAsInteger(i);
    EXPECT_EQ(BuildQueryParams(most).Descriptors.size(), 1024u);

    // 300 strings of 250 characters need 75,600 bytes: the 16-bit offsets
    // would wrap.
    TParams wide;
    // Each 250-character string takes 250 + 1 + 1 = 252 bytes, and 300 of them make 75600.
    for (int i = 0; i < 300; ++i)
        wide.CreateParam(ftString, "s" + std::to_string(i), ptInput).SetAsString(std::string(250, 'w'));
    EXPECT_EQ(MessageOf([&] { BuildQueryParams(wide); }),
              "The parameter values need 75600 bytes, more than the 65535 the parameter buffer holds");

    TParams bytes;
    bytes.CreateParam(ftBytes, "b", ptInput).SetValue(TVariant(TBytes(300, 1)));
    // A 300-byte ftBytes value is refused with the parameter named, not cut to fit.
    EXPECT_EQ(MessageOf([&] { BuildQueryParams(bytes); }), "The value of parameter 'b' is too large");
}

}  // namespace
}  // namespace kelpar::testing
