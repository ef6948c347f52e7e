// The pieces of the table component that need no open dataset: splitting a
// table name, the field and index descriptors it builds (checked in the
// bytes the engine stores), and the definition it hands to the engine.
#include <gtest/gtest.h>

#include <vector>

#include "components/framework/db_errors.h"
#include "components/table/table_descriptors.h"
#include "components/table/table_maintenance.h"
#include "components/table/table_name.h"
#include "engine/files/data/field_desc_format.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/core/support/core_fixture.h"
#include "platform/database_error.h"

namespace kelpar::testing {
namespace {

// Runs the body and returns the message of the EDatabaseError it throws, or an empty string if it
// throws none; any other exception passes through.
template <class Body>
std::string ErrorOfDatabase(Body&& body) {
    try {
        body();
    } catch (const EDatabaseError& error) {
        return error.Message;
    }
    return {};
}

// The name splits after whichever of '\\', '/' or ':' comes last, and the folder keeps that
// character. For example, "/books\\mixed/B_book.dat" splits after the final '/'. With no separator
// the name is all table, and a name ending in a separator has an empty table part.
TEST(TableName, SplitsAtTheLastSeparatorOrColon) {
    struct Case {
        const char* value;
        bool has_folder;
        const char* folder;
        const char* table;
    };
    const Case cases[] = {
        {"c:\\data\\books\\a_book.dat", true, "c:\\data\\books\\", "a_book.dat"},
        {"/home/me/books/a_book.dat", true, "/home/me/books/", "a_book.dat"},
        {"d:/x/t.dat", true, "d:/x/", "t.dat"},
        {"c:a_book.dat", true, "c:", "a_book.dat"},
        {"/books\\mixed/B_book.dat", true, "/books\\mixed/", "B_book.dat"},
        {"B_book.dat", false, "", "B_book.dat"},
        {"", false, "", ""},
        {"/books/", true, "/books/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const TTableNameParts parts = SplitTableName(c.value);
        EXPECT_EQ(parts.HasFolder, c.has_folder);
        EXPECT_EQ(parts.Folder, c.folder);
        EXPECT_EQ(parts.Table, c.table);
    }
    // Never cut: a long name splits as it stands (the component refuses it).
    const std::string long_name = "/f/" + std::string(300, 'x');
    EXPECT_EQ(SplitTableName(long_name).Table, std::string(300, 'x'));
}

// Each encoded descriptor lands in a buffer filled with 0xEE, so any byte left unwritten shows.
// Byte 2 holds the name length and byte 84 the engine type. Bytes 85, 86 and 87 hold the subtype,
// size and scale, and byte 92 the required flag. A BCD size goes to the scale byte, and ftVariant
// maps to type 0.
TEST(TableDescriptors, FieldDescriptorBytes) {
    struct Case {
        TFieldType type;
        int size;
        uint8_t engine_type, sub_type, size_byte, scale_byte;
    };
    const Case cases[] = {
        {ftString, 40, kFieldTypeString, 0, 40, 0},   {ftMemo, 0, kFieldTypeBlob, kSubTypeMemo, 0, 0},
        {ftCurrency, 0, kFieldTypeFloat, kSubTypeMoney, 0, 0}, {ftBCD, 4, kFieldTypeBCD, 0, 0, 4},
        {ftAutoInc, 0, kFieldTypeInteger, kSubTypeAutoInc, 0, 0}, {ftVarBytes, 250, kFieldTypeVarBytes, 0, 250, 0},
        {ftFixedChar, 0, kFieldTypeString, kSubTypeFixed, 0, 0}, {ftDateTime, 0, kFieldTypeTimeStamp, 0, 0, 0},
        {ftVariant, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(FieldTypeName(c.type));
        // This 39-character name is stored as its first 30 characters.
        TFieldDesc desc = EncodeTableFieldDesc("A rather long field name, cut at thirty", c.type, c.size);
        desc.FieldNo = 1;
        std::vector<uint8_t> bytes(kFieldDescSize, 0xEE);
        ASSERT_TRUE(EncodeFieldDesc(desc, bytes.data()));
        EXPECT_EQ(bytes[2], 30);  // name length byte, then 30 characters
        EXPECT_EQ(std::string(bytes.begin() + 3, bytes.begin() + 33), "A rather long field name, cut ");
        EXPECT_EQ(bytes[84], c.engine_type);
        EXPECT_EQ(bytes[85], c.sub_type);
        EXPECT_EQ(bytes[86], c.size_byte);
        EXPECT_EQ(bytes[87], c.scale_byte);
        EXPECT_EQ(bytes[92], 0);  // required is the caller's
    }
}

// Each size above 250 and each negative size is refused with KELPAR_INVALIDFLDTYPE, and the error
// names the field. A size of 250 is accepted, as the VarBytes case above shows.
TEST(TableDescriptors, SizesThatDoNotFitTheByteAreRefused) {
    for (const TFieldType type : {ftString, ftBytes, ftVarBytes, ftBCD}) {
        SCOPED_TRACE(FieldTypeName(type));
        for (const int size : {251, 300, -1}) {
            try {
                EncodeTableFieldDesc("Title", type, size);
                ADD_FAILURE() << size << " accepted";
            } catch (const EKELPAREngineError& e) {
                EXPECT_EQ(e.ErrorCode, KELPAR_INVALIDFLDTYPE);
                EXPECT_EQ(e.ErrorField, "Title");
            }
        }
    }
}

// These are the same four fields as the creation test's, but none is required. AuthorSurname is
// field 1, AuthorFirstName 2, Title 3 and TextKettril 4, and the key field numbers below rely on
// this order.
TFieldDefs BookFields() {
    TFieldDefs defs;
    defs.Add("AuthorSurname", ftString, 40);
    defs.Add("AuthorFirstName", ftString, 40);
    defs.Add("Title", ftString, 120);
    defs.Add("TextKettril", ftMemo);
    return defs;
}

TEST(TableDescriptors, IndexDescriptorBytes) {
    const TFieldDefs fields = BookFields();
    // The space after the ';' in the field list is accepted.
    const TIndexDesc desc = EncodeTableIndexDesc("ByTitleAndAuthor", {ixDescending, ixCaseInsensitive, ixUnique},
                                                 "Title; AuthorSurname", fields);
    std::vector<uint8_t> bytes(kIndexDescSize, 0xEE);
    EncodeIndexDesc(desc, bytes.data());
    EXPECT_EQ(bytes[0], 16);
    EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 17), "ByTitleAndAuthor");
    EXPECT_EQ(bytes[31] | bytes[32], 0);  // key length: the engine's
    EXPECT_EQ(bytes[33], 1);              // descending
    EXPECT_EQ(bytes[34], 1);              // case-insensitive
    EXPECT_EQ(bytes[35], 1);              // unique
    EXPECT_EQ(bytes[36], 0);              // no compression
    EXPECT_EQ(bytes[37], 2);              // key fields
    // With the index descending, all 16 per-field marks are set, not only the two for the key
    // fields in use.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[38 + i], 1) << i;
    // Key field numbers start at byte 54, two bytes each: Title is 3, then AuthorSurname is 1.
    EXPECT_EQ(bytes[54], 3);
    EXPECT_EQ(bytes[55], 0);
    EXPECT_EQ(bytes[56], 1);
    // Every byte after the key fields is written as 0, replacing the 0xEE fill.
    for (size_t i = 58; i < kIndexDescSize; ++i) EXPECT_EQ(bytes[i], 0) << i;

    // Ascending: every per-field mark stays 0; the name is cut at 30.
    const TIndexDesc plain = EncodeTableIndexDesc(std::string(40, 'N'), {}, "TextKettril", fields);
    EncodeIndexDesc(plain, bytes.data());
    EXPECT_EQ(bytes[0], 30);
    for (int i = 33; i < 54; ++i) {
        // Byte 37 is left out of the check because it holds the key field count, here 1.
        if (i != 37) {
            EXPECT_EQ(bytes[i], 0) << i;
        }
    }
    // The single key field, TextKettril, is field 4.
    EXPECT_EQ(bytes[54], 4);

    // An unknown key field raises an EDatabaseError that names the field.
    EXPECT_EQ(ErrorOfDatabase([&] { EncodeTableIndexDesc("X", {}, "Title;Pages", fields); }),
              "Field 'Pages' not found");
}

// The limit is 16 key fields: 17 are refused with KELPAR_INVALIDIDXDESC rather than cut to 16.
// Dropping the list's text after its last ';' leaves "F1;…;F16", which encodes with 16 key fields.
TEST(TableDescriptors, SeventeenKeyFieldsAreRefusedNotCut) {
    TFieldDefs fields;
    std::string names;
    for (int i = 1; i <= 17; ++i) {
        fields.Add("F" + std::to_string(i), ftInteger);
        if (i > 1) names += ';';
        names += "F" + std::to_string(i);
    }
    EXPECT_EQ(CodeOf([&] { EncodeTableIndexDesc("Wide", {}, names, fields); }), KELPAR_INVALIDIDXDESC);
    const std::string sixteen = names.substr(0, names.rfind(';'));
    EXPECT_EQ(EncodeTableIndexDesc("Wide", {}, sixteen, fields).KeyFieldCount, 16);
}

TEST(TableDescriptors, DecodeGivesNamesAndOptions) {
    const TFieldDefs fields = BookFields();
    TIndexDesc desc;
    desc.IndexName = "ByAuthor";
    desc.KeyFields = {1, 9, 2};  // 9 lies beyond the definitions: left out
    desc.KeyFieldCount = 3;
    desc.Unique = 1;
    desc.CaseInsensitive = 1;
    // Field numbers become names joined by ';', and 9, beyond the four definitions, is left out.
    // Index number 0 adds ixPrimary to the options, and number 3 below does not.
    TIndexDef def = DecodeTableIndexDesc(desc, 0, fields);
    EXPECT_EQ(def.Name, "ByAuthor");
    EXPECT_EQ(def.Fields, "AuthorSurname;AuthorFirstName");
    EXPECT_EQ(def.Options, (TIndexOptions{ixPrimary, ixUnique, ixCaseInsensitive}));
    desc.Descending = 1;
    desc.Unique = 0;
    desc.CaseInsensitive = 0;
    def = DecodeTableIndexDesc(desc, 3, fields);
    EXPECT_EQ(def.Options, (TIndexOptions{ixDescending}));
}

TEST(TableDefinition, PrimaryFirstAndLimitsBeforeAnythingIsMade) {
    TFieldDefs fields = BookFields();
    TIndexDefs indexes;
    indexes.Add("ByTitle", "Title", {});
    indexes.Add("", "AuthorSurname;Title", {ixPrimary});
    MovePrimaryIndexFirst(indexes);
    ASSERT_EQ(indexes.Count(), 2);
    EXPECT_TRUE(indexes[0].Options.Contains(ixPrimary));
    EXPECT_EQ(indexes[1].Name, "ByTitle");
    // The built definition has key count 2 for the primary index, field numbers starting at 1 (so
    // the fourth field is 4), a user major version of 1 and a blob block size of 512.
    TTableDefinition d = BuildTableDefinition(fields, indexes, "books");
    ASSERT_EQ(d.Indexes.size(), 2u);
    EXPECT_EQ(d.Indexes[0].KeyFieldCount, 2);
    EXPECT_EQ(d.Fields[3].FieldNo, 4);
    EXPECT_EQ(d.UserMajorVersion, 1);
    EXPECT_EQ(d.BlobBlockSize, 512);

    // No primary definition: an empty first descriptor.
    TIndexDefs secondary_only;
    secondary_only.Add("ByTitle", "Title", {});
    // With no primary definition, slot 0 still gets an empty descriptor, so one definition yields
    // two descriptors.
    d = BuildTableDefinition(fields, secondary_only, "books");
    ASSERT_EQ(d.Indexes.size(), 2u);
    EXPECT_EQ(d.Indexes[0], TIndexDesc{});

    // Thirty secondary indexes beside a primary one fit; a thirty-first
    // does not, with or without the primary.
    TIndexDefs many;
    for (int i = 0; i < 30; ++i) many.Add("I" + std::to_string(i), "Title", {});
    many.Add("", "Title", {ixPrimary});
    MovePrimaryIndexFirst(many);
    // A code of 0 means the build threw nothing.
    EXPECT_EQ(CodeOf([&] { BuildTableDefinition(fields, many, "books"); }), 0);
    many.Add("I30", "Title", {});
    EXPECT_EQ(CodeOf([&] { BuildTableDefinition(fields, many, "books"); }), KELPAR_INDEXLIMIT);
    TIndexDefs no_primary;
    for (int i = 0; i < 31; ++i) no_primary.Add("I" + std::to_string(i), "Title", {});
    // The empty first descriptor still takes a slot, so 31 secondary indexes exceed the limit even
    // without a primary one.
    EXPECT_EQ(CodeOf([&] { BuildTableDefinition(fields, no_primary, "books"); }), KELPAR_INDEXLIMIT);

    TFieldDefs wide;
    // 1025 fields, each also too large for the size byte at 300.
    for (int i = 0; i < 1025; ++i) wide.Add("F" + std::to_string(i), ftString, 300);
    // The count is refused before the first oversized string is looked at.
    const TIndexDefs none;
    EXPECT_EQ(CodeOf([&] { BuildTableDefinition(wide, none, "books"); }), KELPAR_FLDLIMIT);
}

}  // namespace
}  // namespace kelpar::testing
