// The checks of a table definition: each limit on both sides of its edge,
// the error each one raises, and the stored form the checks leave behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/definitions/table_def_checks.h"
#include "engine/core/session/engine_state.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar {
namespace {

// Offset, StoredSize and Scale keep their defaults; ValidateTableDef works them out, as
// NormalisesTheDescriptors shows.
TFieldDesc Field(int16_t no, const std::string& name, uint8_t type, uint8_t size = 0, uint8_t sub_type = 0) {
    TFieldDesc d;
    d.FieldNo = no;
    d.FieldName = name;
    d.FieldType = type;
    d.Size = size;
    d.SubType = sub_type;
    return d;
}

// Key fields are written from slot 0 in the given order and the later slots keep their defaults;
// the checks treat the key as ending at the first 0.
TIndexDesc Index(const std::string& name, std::initializer_list<int16_t> fields, bool unique = true) {
    TIndexDesc d;
    d.IndexName = name;
    d.Unique = unique ? 1 : 0;
    size_t i = 0;
    for (int16_t f : fields) d.KeyFields[i++] = f;
    return d;
}

// Id (auto-increment), Title (string 20), Notes (memo), Pages (small
// integer); primary on Title, one secondary on Pages.
TTableDefinition Books() {
    // The index with the empty name comes first as the primary; Notes is the one BLOB field and Id
    // the one auto-increment field, and several cases below rely on both.
    TTableDefinition d;
    d.Fields = {Field(1, "Id", kFieldTypeInteger, 0, kSubTypeAutoInc), Field(2, "Title", kFieldTypeString, 20),
                Field(3, "Notes", kFieldTypeBlob, 0, kSubTypeMemo), Field(4, "Pages", kFieldTypeSmallInt)};
    d.Indexes = {Index("", {2}), Index("ByPages", {4}, false)};
    return d;
}

// Every raised error must carry this table and database; QueryFieldListFollowsTheTableRecord
// copies it and sets QueryResult to lay out a query result.
const TDefinitionContext kContext{"books", "/data/", false};

struct Outcome {
    uint16_t code = 0;
    std::string field;
    std::string index;
};

// The definition is taken by reference because the checks normalise it in place; a failure returns
// the error's code, field and index, and a success returns code 0 with empty names.
Outcome Validate(TTableDefinition& d, int32_t last_auto_inc = 0) {
    try {
        ValidateTableDef(d, last_auto_inc, kContext);
    } catch (const EKELPAREngineError& e) {
        EXPECT_EQ(e.ErrorTable, "books");
        EXPECT_EQ(e.ErrorDatabase, "/data/");
        return {e.ErrorCode, e.ErrorField, e.ErrorIndex};
    }
    return {};
}

// String fields of 250 characters make 252 bytes each in a record.
void AddWideFields(TTableDefinition& d, int count) {
    // Field numbers continue from the current count, so each matches its position, as the checks
    // require.
    for (int i = 0; i < count; ++i) {
        d.Fields.push_back(Field(static_cast<int16_t>(d.Fields.size() + 1), "W" + std::to_string(i),
                                 kFieldTypeString, 250));
    }
}

// change edits a fresh Books definition and the last auto-increment value; field and index are the
// names the error must carry, checked only when code is not 0.
struct Case {
    const char* what;
    std::function<void(TTableDefinition&, int32_t&)> change;
    uint16_t code;
    const char* field = "";
    const char* index = "";
};

// The expected names are the ones the checks report, trimmed and in the definition's own case: for
// example, " TITLE " clashing with Title reports Title, and an unknown key field is named by its
// number.
const Case kCases[] = {
    {"the sound definition", [](TTableDefinition&, int32_t&) {}, 0},
    {"name of 31 characters", [](auto& d, auto&) { d.Fields[1].FieldName = std::string(31, 'T'); }, 0},
    {"name with a leading digit", [](auto& d, auto&) { d.Fields[1].FieldName = "1Title"; }, KELPAR_INVALIDFIELDNAME,
     "1Title"},
    {"blank name", [](auto& d, auto&) { d.Fields[1].FieldName = "   "; }, KELPAR_INVALIDFIELDNAME},
    {"names differing in case", [](auto& d, auto&) { d.Fields[3].FieldName = " TITLE "; }, KELPAR_INVALIDFIELDNAME,
     "Title"},
    {"string of 250", [](auto& d, auto&) { d.Fields[1].Size = 250; }, 0},
    {"string of 251", [](auto& d, auto&) { d.Fields[1].Size = 251; }, KELPAR_INVALIDFLDTYPE, "Title"},
    {"bytes of 251", [](auto& d, auto&) { d.Fields[3] = Field(4, "Pages", kFieldTypeBytes, 251); },
     KELPAR_INVALIDFLDTYPE, "Pages"},
    {"type 0", [](auto& d, auto&) { d.Fields[3].FieldType = kFieldTypeNone; }, KELPAR_INVALIDFLDTYPE, "Pages"},
    {"unknown type 16", [](auto& d, auto&) { d.Fields[3].FieldType = 16; }, KELPAR_INVALIDFLDTYPE, "Pages"},
    {"field number off its position", [](auto& d, auto&) { d.Fields[3].FieldNo = 7; }, KELPAR_INVALIDFLDTYPE,
     "Pages"},
    {"two fields of one number", [](auto& d, auto&) { d.Fields[3].FieldNo = 3; }, KELPAR_INVALIDFLDTYPE, "Pages"},
    {"two auto-increment fields",
     [](auto& d, auto&) { d.Fields[3] = Field(4, "Serial", kFieldTypeInteger, 0, kSubTypeAutoInc); },
     KELPAR_INVALIDFLDTYPE, "Serial"},
    {"bad default", [](auto& d, auto&) { d.Fields[3].DefaultValue = "many"; }, KELPAR_INVALIDVCHKSTRUCT, "Pages"},
    {"bad maximum", [](auto& d, auto&) { d.Fields[3].MaxValue = "70000"; }, KELPAR_INVALIDVCHKSTRUCT, "Pages"},
    {"default of 51 characters", [](auto& d, auto&) { d.Fields[1].DefaultValue = std::string(51, 'd'); },
     KELPAR_INVALIDVCHKSTRUCT, "Title"},
    {"field description of 51", [](auto& d, auto&) { d.Fields[1].Description = std::string(51, 'd'); },
     KELPAR_INVALIDFLDTYPE, "Title"},
    {"1024 fields", [](auto& d, auto&) { d.Fields.resize(4); while (d.Fields.size() < 1024) {
         // Cut back to the four Books fields first, then smallints F4 to F1023 bring the count to
         // 1024, a record of only 43 + 1020 x 3 = 3,103 bytes, so only the field count is tested.
         d.Fields.push_back(Field(static_cast<int16_t>(d.Fields.size() + 1), "F" + std::to_string(d.Fields.size()),
                                  kFieldTypeSmallInt)); } }, 0},
    {"1025 fields", [](auto& d, auto&) { while (d.Fields.size() < 1025) {
         // Without the cut, the same loop stops at 1025 fields, one over the limit.
         d.Fields.push_back(Field(static_cast<int16_t>(d.Fields.size() + 1), "F" + std::to_string(d.Fields.size()),
                                  kFieldTypeSmallInt)); } }, KELPAR_FLDLIMIT},
    {"last auto-increment -1", [](auto&, int32_t& last) { last = -1; }, 0},
    {"last auto-increment -2", [](auto&, int32_t& last) { last = -2; }, KELPAR_FLDLIMIT},
    // 9 + Title 22 + Notes 9 + Pages 3 + 260 x 252 = 65,563: too big.
    {"record above 65,535 bytes", [](auto& d, auto&) { AddWideFields(d, 260); }, KELPAR_RECTOOBIG},
    // Far above 65,535: a 16-bit sum would wrap round to a small size.
    {"record of 1024 wide fields", [](auto& d, auto&) { AddWideFields(d, 1020); }, KELPAR_RECTOOBIG},
    {"block size 63", [](auto& d, auto&) { d.BlobBlockSize = 63; }, KELPAR_BLOBLIMIT},
    {"block size 64", [](auto& d, auto&) { d.BlobBlockSize = 64; }, 0},
    {"65 BLOB fields", [](auto& d, auto&) { for (int i = 0; i < 64; ++i) {
         // 64 binary BLOBs added to Notes make 65, one over the limit.
         d.Fields.push_back(Field(static_cast<int16_t>(d.Fields.size() + 1), "B" + std::to_string(i),
                                  kFieldTypeBlob, 0, kSubTypeBinary)); } }, KELPAR_BLOBLIMIT},
    {"password of 15", [](auto& d, auto&) { d.Encrypted = true; d.Password = std::string(15, 'p'); }, 0},
    {"password of 16", [](auto& d, auto&) { d.Encrypted = true; d.Password = std::string(16, 'p'); },
     KELPAR_INVALIDPASSWORD},
    {"blank password", [](auto& d, auto&) { d.Encrypted = true; d.Password = "   "; }, KELPAR_INVALIDPASSWORD},
    {"long password, not encrypted", [](auto& d, auto&) { d.Password = std::string(40, 'p'); }, 0},
    {"locale not installed", [](auto& d, auto&) { d.LanguageId = 0x3FF; }, KELPAR_CANNOTLOADLDDRV},
    {"BLOB key field", [](auto& d, auto&) { d.Indexes[1].KeyFields[1] = 3; }, KELPAR_SEARCHCOLREQD, "", "ByPages"},
    {"unknown key field", [](auto& d, auto&) { d.Indexes[1].KeyFields[0] = 99; }, KELPAR_INVALIDIDXDESC, "99",
     "ByPages"},
    {"negative key field", [](auto& d, auto&) { d.Indexes[1].KeyFields[0] = -32768; }, KELPAR_INVALIDIDXDESC,
     "-32768", "ByPages"},
    {"unknown primary key field", [](auto& d, auto&) { d.Indexes[0].KeyFields[0] = 5; }, KELPAR_INVALIDIDXDESC, "5"},
    {"no primary index", [](auto& d, auto&) { d.Indexes[0] = Index("", {}); }, KELPAR_INVALIDKEY},
    {"no primary index allowed", [](auto& d, auto&) { d.Indexes[0] = Index("", {}); d.AllowNoPrimaryIndex = true; },
     0},
    {"unknown primary field, none allowed",
     [](auto& d, auto&) { d.Indexes[0] = Index("", {5, 2}); d.AllowNoPrimaryIndex = true; }, 0},
    {"secondary index without fields", [](auto& d, auto&) { d.Indexes[1] = Index("Empty", {}); d.AllowNoPrimaryIndex = true; },
     KELPAR_INVALIDKEY, "", "Empty"},
    {"index name with a leading digit", [](auto& d, auto&) { d.Indexes[1].IndexName = "2nd"; },
     KELPAR_INVALIDINDEXNAME, "", "2nd"},
    {"index name of 31", [](auto& d, auto&) { d.Indexes[1].IndexName = std::string(31, 'x'); },
     KELPAR_INVALIDINDEXNAME, "", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
    {"index names differing in case", [](auto& d, auto&) { d.Indexes.push_back(Index(" BYPAGES", {2})); },
     KELPAR_INDEXEXISTS, "", "ByPages"},
    {"30 secondary indexes", [](auto& d, auto&) { while (d.Indexes.size() < 31) {
         // The primary counts among the entries: 31 entries hold 30 secondaries and pass, 32 hold
         // 31 and fail, and 34 hold 33 and fail the same way.
         d.Indexes.push_back(Index("I" + std::to_string(d.Indexes.size()), {4})); } }, 0},
    {"31 secondary indexes", [](auto& d, auto&) { while (d.Indexes.size() < 32) {
         d.Indexes.push_back(Index("I" + std::to_string(d.Indexes.size()), {4})); } }, KELPAR_INDEXLIMIT},
    {"33 secondary indexes", [](auto& d, auto&) { while (d.Indexes.size() < 34) {
         d.Indexes.push_back(Index("I" + std::to_string(d.Indexes.size()), {4})); } }, KELPAR_INDEXLIMIT},
};

class DefinitionChecks : public ::testing::Test {
protected:
    void SetUp() override { StartEngine(); }
    void TearDown() override { StopEngine(); }
};

// Each case starts from a fresh definition; a passing case checks the code alone, since no error
// names a field or index.
TEST_F(DefinitionChecks, EveryLimitOnBothSides) {
    for (const Case& c : kCases) {
        TTableDefinition d = Books();
        int32_t last = 0;
        c.change(d, last);
        const Outcome o = Validate(d, last);
        EXPECT_EQ(o.code, c.code) << c.what;
        if (c.code != 0) {
            EXPECT_EQ(o.field, c.field) << c.what;
            EXPECT_EQ(o.index, c.index) << c.what;
        }
    }
}

TEST_F(DefinitionChecks, NormalisesTheDescriptors) {
    TTableDefinition d = Books();
    // Two spaces, 31 characters and one space: the checks trim the spaces and cut the name to 30
    // characters.
    d.Fields[1].FieldName = "  " + std::string(31, 'T') + " ";
    // The checks set this date's size 12 and scale 3 to 0 and give it a stored size of 4, while
    // the BCD below keeps its scale 2 and gets it as StoredScale too.
    d.Fields.push_back(Field(5, "Issued", kFieldTypeDate, 12));
    d.Fields[4].Scale = 3;
    d.Fields.push_back(Field(6, "Price", kFieldTypeBCD, 9));
    d.Fields[5].Scale = 2;
    d.Fields[3].Computed = 1;  // only a query's result keeps computed columns
    // All three values are overridden: the primary comes out with no name, unique, and with root
    // page 0.
    d.Indexes[0].IndexName = "Main";
    d.Indexes[0].Unique = 0;
    d.Indexes[0].RootPage = 7;
    d.Indexes[1].IndexName = "  ByPages ";
    d.Indexes[1].KeyFields[3] = 1;  // after the first 0: not part of the key
    ASSERT_EQ(Validate(d).code, 0);

    EXPECT_EQ(d.Fields[1].FieldName, std::string(30, 'T'));
    EXPECT_EQ(d.Fields[4].Size, 0);
    EXPECT_EQ(d.Fields[4].Scale, 0);
    EXPECT_EQ(d.Fields[4].StoredSize, 4);
    EXPECT_EQ(d.Fields[5].Scale, 2);
    EXPECT_EQ(d.Fields[5].StoredScale, 2);
    EXPECT_EQ(d.Fields[3].Computed, 0);
    // The record identifier's place for the auto-increment field, then the
    // others one after the other from 9.
    const uint16_t offsets[] = {5, 9, 9 + 22, 9 + 22 + 9, 9 + 22 + 9 + 3, 9 + 22 + 9 + 3 + 5};
    // Record sizes: Title 20 + 2, Notes 9, Pages 2 + 1, Issued 4 + 1, so Price starts at 48; Id
    // takes no room from 9 on.
    for (size_t i = 0; i < d.Fields.size(); ++i) EXPECT_EQ(d.Fields[i].Offset, offsets[i]) << i;

    EXPECT_EQ(d.Indexes[0].IndexName, "");
    EXPECT_EQ(d.Indexes[0].Unique, 1);
    EXPECT_EQ(d.Indexes[0].KeyFieldCount, 1);
    EXPECT_EQ(d.Indexes[0].KeyLength, 21 + 1);
    EXPECT_EQ(d.Indexes[0].RootPage, 0);
    EXPECT_EQ(d.Indexes[1].IndexName, "ByPages");
    EXPECT_EQ(d.Indexes[1].KeyFields[3], 0);
    EXPECT_EQ(d.Indexes[1].KeyLength, 2 + 1 + 4);  // non-unique: the record identifier follows

    // With no index at all and none required, the checks still add one empty primary descriptor
    // with no fields and key length 0.
    TTableDefinition none = Books();
    none.Indexes.clear();
    none.AllowNoPrimaryIndex = true;
    ASSERT_EQ(Validate(none).code, 0);
    ASSERT_EQ(none.Indexes.size(), 1u);
    EXPECT_EQ(none.Indexes[0].KeyFieldCount, 0);
    EXPECT_EQ(none.Indexes[0].KeyLength, 0);
}

TEST_F(DefinitionChecks, KeyLengthLimit) {
    // Two strings of 250 (251 + 1 each) and one of n: 504 + n + 2 bytes.
    for (const uint8_t last : {16, 17}) {
        for (const bool unique : {true, false}) {
            TTableDefinition d;
            d.Fields = {Field(1, "A", kFieldTypeString, 250), Field(2, "B", kFieldTypeString, 250),
                        Field(3, "C", kFieldTypeString, last)};
            d.Indexes = {Index("", {1}), Index("Wide", {1, 2, 3}, unique)};
            const Outcome o = Validate(d);
            if (last == 17) {
                EXPECT_EQ(o.code, KELPAR_INVALIDKEY);
                EXPECT_EQ(o.index, "Wide");
            } else {
                ASSERT_EQ(o.code, 0);
                EXPECT_EQ(d.Indexes[1].KeyLength, unique ? 522 : 526);
                EXPECT_EQ(d.Indexes[1].KeyFieldCount, 3);
            }
        }
    }
}

TEST_F(DefinitionChecks, RecordSizeUpToTheFormatLimit) {
    // 9 + Title 252 + Pages 3 + 259 x 252 = 65,532; a bytes field of n adds
    // n + 1: 65,535 exactly with n = 2.
    for (const uint8_t n : {2, 3}) {
        TTableDefinition d;
        d.Fields = {Field(1, "Title", kFieldTypeString, 250), Field(2, "Pages", kFieldTypeSmallInt)};
        d.Indexes = {Index("", {1})};
        AddWideFields(d, 259);
        d.Fields.push_back(Field(static_cast<int16_t>(d.Fields.size() + 1), "Tail", kFieldTypeBytes, n));
        EXPECT_EQ(Validate(d).code, n == 2 ? 0 : KELPAR_RECTOOBIG) << int(n);
        if (n == 2) {
            // Tail starts where the 65,532 bytes before it end, and its 3 bytes reach the limit.
            EXPECT_EQ(d.Fields.back().Offset, 65535 - 3);
        }
    }
}

TEST_F(DefinitionChecks, QueryFieldListFollowsTheTableRecord) {
    TDefinitionContext query = kContext;
    query.QueryResult = true;
    std::vector<TFieldDesc> fields = {Field(1, "Title", kFieldTypeString, 10), Field(2, "Pages", kFieldTypeSmallInt),
                                      Field(3, "Twice", kFieldTypeInteger), Field(4, "Label", kFieldTypeString, 5)};
    fields[0].Offset = 9;
    fields[1].Offset = 21;
    // In a query result the computed mark stays and sets HasComputed, while the table checks clear
    // it.
    fields[2].Computed = 1;
    // The table holds Title and Pages in 24 bytes; the computed Twice and
    // the extra Label go behind them.
    const TFieldListLayout layout = LayOutFieldList(fields, 2, 24, query);
    EXPECT_TRUE(layout.HasComputed);
    EXPECT_EQ(fields[0].Offset, 9);
    EXPECT_EQ(fields[1].Offset, 21);
    EXPECT_EQ(fields[2].Offset, 24);
    EXPECT_EQ(fields[3].Offset, 29);
    EXPECT_EQ(layout.RecordSize, 29u + 7u);

    // A column beyond the table's count that is linked to a table field
    // reads that field where the table keeps it.
    std::vector<TFieldDesc> twice = {Field(1, "Title", kFieldTypeString, 10), Field(2, "Again", kFieldTypeString, 10)};
    twice[0].Offset = twice[1].Offset = 9;
    // Again lies beyond the table's one field but names field 1 as its base, so it keeps offset 9
    // and adds nothing, and the record stays at the table's 20 bytes.
    twice[1].BaseField = 1;
    EXPECT_EQ(LayOutFieldList(twice, 1, 20, query).RecordSize, 20u);
    EXPECT_EQ(twice[1].Offset, 9);

    // Laid out from the table's record size: near the limit it overflows.
    std::vector<TFieldDesc> extra = {Field(1, "Title", kFieldTypeString, 10), Field(2, "More", kFieldTypeString, 250)};
    uint16_t code = 0;
    try {
        LayOutFieldList(extra, 1, 65400, query);
    } catch (const EKELPAREngineError& e) {
        code = e.ErrorCode;
    }
    EXPECT_EQ(code, KELPAR_RECTOOBIG);
}

}  // namespace
}  // namespace kelpar
