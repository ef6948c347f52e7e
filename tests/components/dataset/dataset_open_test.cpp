// Opening a dataset over a real table: field definitions from the engine's
// descriptors, the record buffer layout, fetching, record numbers, field
// values and their state checks, bookmarks and the current index's keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "components/dataset/dataset_fixture.h"
#include "components/framework/fields.h"
#include "platform/database_error.h"

namespace kelpar::testing {
namespace {

// Opens datasets over real tables and checks what Open derives from the engine: field definitions
// and their types, sizes and numbers, and the record buffer layout. It also checks direct
// GetRecord reads, record numbers in index order, value checks and limits when fields are set, and
// bookmarks. Most tests fill the people table with three rows through MakeThree. Some supply their
// own definitions or rewrite the cursor's field list through OnCursor. ErrorText captures the
// exact EDatabaseError message so its wording, including the dataset name prefix, can be compared.
class DataSetOpen : public DataSetFixture {
protected:
    // Physical order Smith, Jones, Brown; ByName order Brown, Jones, Smith; Age order Jones 30,
    // Smith 40, Brown 50.
    void MakeThree() { MakePeople({{"Smith", "Leeds", 40}, {"Jones", "York", 30}, {"Brown", "Hull", 50}}); }
};

// Returns the message of an EDatabaseError, or empty text when nothing is raised; other exceptions
// propagate.
std::string ErrorText(const std::function<void()>& action) {
    try {
        action();
    } catch (const EDatabaseError& e) {
        return e.what();
    }
    return {};
}

TEST_F(DataSetOpen, EngineTypesMapToFieldDefinitions) {
    TTableDefinition d;
    d.Fields = {Column("S", kFieldTypeString, 12),
                Column("D", kFieldTypeDate),
                Column("Memo", kFieldTypeBlob, 0, kSubTypeMemo),
                Column("Fmt", kFieldTypeBlob, 0, kSubTypeFormattedMemo),
                Column("Pic", kFieldTypeBlob, 0, kSubTypeGraphic),
                Column("Typed", kFieldTypeBlob, 0, kSubTypeTypedBinary),
                Column("Bin", kFieldTypeBlob, 0, kSubTypeBinary),
                Column("B", kFieldTypeBoolean),
                Column("Small", kFieldTypeSmallInt),
                Column("Id", kFieldTypeInteger, 0, kSubTypeAutoInc),
                Column("I", kFieldTypeInteger),
                Column("Money", kFieldTypeFloat, 0, kSubTypeMoney),
                Column("F", kFieldTypeFloat),
                Column("Bcd", kFieldTypeBCD),
                Column("Raw", kFieldTypeBytes, 6),
                Column("T", kFieldTypeTime),
                Column("TS", kFieldTypeTimeStamp),
                Column("W", kFieldTypeWord),
                Column("U", kFieldTypeLongWord),
                Column("X", kFieldTypeExtended),
                Column("VB", kFieldTypeVarBytes, 9),
                Column("L", kFieldTypeLargeInt)};
    // The BCD field (index 13) gets scale 2, expected below as Size 2 with Precision 32.
    d.Fields[13].Scale = 2;
    d.Fields[13].StoredScale = 2;
    CreateTable("types", d);
    TestDataSet& ds = MakeDataSet("types");
    ds.Open();
    struct Expect {
        const char* name;
        TFieldType type;
        int size;
        int precision;
        int fieldNo;
    };
    // The unsigned 32-bit U maps to ftLargeint, the money float to ftCurrency, the auto-increment
    // integer to ftAutoInc and the blob subtypes to their memo, graphic and binary kinds. FieldNo
    // keeps the engine's numbers, so skipping X leaves a gap between 19 and 21.
    const Expect expected[] = {
        {"S", ftString, 12, 0, 1},        {"D", ftDate, 0, 0, 2},        {"Memo", ftMemo, 0, 0, 3},
        {"Fmt", ftFmtMemo, 0, 0, 4},      {"Pic", ftGraphic, 0, 0, 5},   {"Typed", ftTypedBinary, 0, 0, 6},
        {"Bin", ftBlob, 0, 0, 7},         {"B", ftBoolean, 0, 0, 8},     {"Small", ftSmallint, 0, 0, 9},
        {"Id", ftAutoInc, 0, 0, 10},      {"I", ftInteger, 0, 0, 11},    {"Money", ftCurrency, 0, 0, 12},
        {"F", ftFloat, 0, 0, 13},         {"Bcd", ftBCD, 2, 32, 14},     {"Raw", ftBytes, 6, 0, 15},
        {"T", ftTime, 0, 0, 16},          {"TS", ftDateTime, 0, 0, 17},  {"W", ftWord, 0, 0, 18},
        {"U", ftLargeint, 0, 0, 19},      {"VB", ftVarBytes, 9, 0, 21},  {"L", ftLargeint, 0, 0, 22},
    };
    // 22 columns give 21 definitions because X has none.
    ASSERT_EQ(ds.FieldDefs().Count(), static_cast<int>(std::size(expected))) << "X (10-byte float) has no field";
    for (int i = 0; i < ds.FieldDefs().Count(); ++i) {
        const TFieldDef& def = ds.FieldDefs()[i];
        const Expect& e = expected[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(def.Name, e.name);
        EXPECT_EQ(def.DataType, e.type);
        EXPECT_EQ(def.Size, e.size);
        EXPECT_EQ(def.Precision, e.precision);
        EXPECT_EQ(def.FieldNo, e.fieldNo);
    }
    EXPECT_EQ(ds.FindField("X"), nullptr);
}

TEST_F(DataSetOpen, DuplicateColumnNamesGetACounter) {
    MakeThree();
    TestDataSet& ds = MakeDataSet("people");
    // A result's field list with three columns named Total.
    ds.OnCursor = [](TDataCursor& c) {
        std::vector<TFieldDesc> fields = c.FieldDescs();
        // Renames fields 2 and 3 to Total and appends a copy of field 3 as field 4, giving three
        // Totals.
        for (size_t i = 0; i < fields.size(); ++i) fields[i].FieldName = i == 0 ? "Name" : "Total";
        fields.push_back(fields[2]);
        fields.back().FieldNo = 4;
        fields.back().FieldName = "Total";
        c.SetFieldDefs(fields, c.RecordSize());
    };
    ds.Open();
    std::vector<std::string> names;
    for (int i = 0; i < ds.FieldDefs().Count(); ++i) names.push_back(ds.FieldDefs()[i].Name);
    // The first Total keeps its name and later duplicates get _1 and _2 in field order.
    EXPECT_EQ(names, (std::vector<std::string>{"Name", "Total", "Total_1", "Total_2"}));
}

TEST_F(DataSetOpen, GetRecordReadsThreeRecordsThenEndsWithoutRaising) {
    MakeThree();
    TestDataSet& ds = MakeDataSet("people");
    ds.UsePhysicalOrder = true;
    ds.Open();
    // Puts the cursor before the first record so the first gmNext reads Smith.
    ds.Handle()->SetToBegin();
    std::vector<uint8_t> buffer(ds.RecBufSize());
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ds.GetRecord(buffer.data(), gmNext, true), grOK);
        bool blank = true;
        // 21 bytes: the 20-character string plus its null byte.
        std::vector<uint8_t> value(21);
        ds.Handle()->GetField(1, buffer.data(), value.data(), blank);
        names.emplace_back(reinterpret_cast<const char*>(value.data()));
        // The buffer's record number counts reads from 1, and the flag marks the buffer as a
        // current record.
        EXPECT_EQ(ds.BufferLayout().RecordNumber(buffer.data()), i + 1);
        EXPECT_EQ(ds.BufferLayout().BookmarkFlag(buffer.data()), bfCurrent);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Smith", "Jones", "Brown"}));
    // Past the last record gmNext keeps returning grEOF instead of raising.
    EXPECT_EQ(ds.GetRecord(buffer.data(), gmNext, true), grEOF);
    EXPECT_EQ(ds.GetRecord(buffer.data(), gmNext, true), grEOF);
    // From past the end gmPrior reads the last record, while from the beginning it returns grBOF.
    EXPECT_EQ(ds.GetRecord(buffer.data(), gmPrior, true), grOK);
    ds.Handle()->SetToBegin();
    EXPECT_EQ(ds.GetRecord(buffer.data(), gmPrior, true), grBOF);
}

TEST_F(DataSetOpen, NavigatesInIndexOrderWithRecordNumbers) {
    MakeThree();
    TestDataSet& ds = MakeDataSet("people");
    ds.IndexName = "ByName";
    ds.Open();
    TField* name = ds.FieldByName("Name");
    std::vector<std::string> seen;
    std::vector<int> recNos;
    // Open already leaves the dataset on the first record, so the loop starts without First.
    for (; !ds.Eof(); ds.Next()) {
        seen.push_back(name->AsString());
        recNos.push_back(ds.RecNo());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Brown", "Jones", "Smith"}));
    // RecNo is the 1-based position in the current index order, not the physical record number.
    EXPECT_EQ(recNos, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ds.RecordCount(), 3);
    ds.Last();
    EXPECT_EQ(name->AsString(), "Smith");
    ds.Prior();
    EXPECT_EQ(name->AsString(), "Jones");
    // Position 1 in ByName order is Brown, though Brown was appended third.
    ds.SetRecNoValue(1);
    EXPECT_EQ(name->AsString(), "Brown");
    ds.Insert();
    EXPECT_EQ(ds.RecNo(), -1) << "a new record has no place yet";
    ds.Cancel();
    EXPECT_EQ(ds.RecNo(), 1);
}

TEST_F(DataSetOpen, RecordBufferLayoutHoldsImageCalcAreaRecInfoAndBookmark) {
    MakeThree();
    TestDataSet& ds = MakeDataSet("people");
    ds.IndexName = "ByName";
    ds.FieldDefs().Update();
    // Fields are created before Open so the calculated Doubled field can join them; OnCalcFields
    // fills it with twice the Age.
    for (int i = 0; i < ds.FieldDefs().Count(); ++i) ds.FieldDefs()[i].CreateField(&ds, &ds);
    auto* doubled = new TIntegerField(&ds);
    doubled->SetFieldName("Doubled");
    doubled->SetFieldKind(fkCalculated);
    doubled->SetDataSet(&ds);
    ds.OnCalcFields = [](TDataSet& d) { d.FieldByName("Doubled")->SetAsInteger(d.FieldByName("Age")->AsInteger() * 2); };
    ds.Open();
    const TRecordBufferLayout& l = ds.BufferLayout();
    EXPECT_EQ(l.RecordSize, ds.Handle()->RecordSize());
    EXPECT_EQ(l.CalcFieldsSize, 5u) << "one not-null byte and an int32";
    // The calculated area directly follows the record image, and the record information after it
    // is 5 bytes: an int32 record number and a flag byte.
    EXPECT_EQ(l.RecInfoOffset, l.RecordSize + 5);
    EXPECT_EQ(l.BookmarkOffset, l.RecInfoOffset + 5);
    EXPECT_EQ(l.BookmarkSize, ds.Handle()->GetKeyLength());
    EXPECT_EQ(l.RecBufSize, l.BookmarkOffset + l.BookmarkSize);
    // Jones has age 30, so the record number is 2 and the calculated value is 60.
    ds.Next();  // Jones, 30
    const uint8_t* b = ds.ActiveBuffer();
    int32_t recNo = 0;
    std::memcpy(&recNo, b + l.RecInfoOffset, 4);
    EXPECT_EQ(recNo, 2);
    EXPECT_EQ(b[l.RecInfoOffset + 4], static_cast<uint8_t>(bfCurrent));
    // The byte at RecordSize is the not-null flag of the calculated value, and the int32 follows
    // it.
    EXPECT_EQ(b[l.RecordSize], 1) << "calculated value present";
    int32_t calc = 0;
    std::memcpy(&calc, b + l.RecordSize + 1, 4);
    EXPECT_EQ(calc, 60);
    std::vector<uint8_t> bookmark(l.BookmarkSize);
    ds.Handle()->GetBookmark(bookmark);
    // The buffer's bookmark area must equal what the cursor reports for the same record.
    EXPECT_EQ(std::vector<uint8_t>(b + l.BookmarkOffset, b + l.RecBufSize), bookmark);
    // The image part of the buffer is a byte copy of the cursor's current record.
    EXPECT_EQ(0, std::memcmp(b, ds.Handle()->CurrentRecord(), l.RecordSize));
}

TEST_F(DataSetOpen, RecordOf65535BytesFitsItsBuffers) {
    // 260 strings of 250 characters (252 bytes each with the null byte) and
    // one of 4 (6 bytes) fill a record of 65,535 bytes exactly; with the
    // record information and the bookmark a buffer is larger than 16 bits.
    TTableDefinition d;
    for (int i = 0; i < 260; ++i) d.Fields.push_back(Column("F" + std::to_string(i), kFieldTypeString, 250));
    d.Fields.push_back(Column("Last", kFieldTypeString, 4));
    CreateTable("wide", d);
    TableWriter& w = Writer("wide");
    // The assertion fixes the record size at 65,535 bytes so the buffer offsets below cross 16
    // bits.
    ASSERT_EQ(w.Cursor().RecordSize(), 65535);
    for (const char* last : {"abcd", "wxyz"}) {
        std::vector<uint8_t> image = w.NewImage();
        // Only F0 and Last are written; the other fields stay null.
        w.PutString(image, "F0", std::string(250, 'a'));
        w.PutString(image, "Last", last);
        w.Append(image);
    }
    TestDataSet& ds = MakeDataSet("wide");
    ds.UsePhysicalOrder = true;
    ds.Open();
    EXPECT_GT(ds.RecBufSize(), 65535u);
    // With no calculated fields the record information starts right where the image ends.
    EXPECT_EQ(ds.RecInfoOffset(), 65535u);
    EXPECT_EQ(ds.FieldByName("Last")->AsString(), "abcd");
    ds.Next();
    EXPECT_EQ(ds.FieldByName("Last")->AsString(), "wxyz");
    EXPECT_EQ(ds.RecNo(), 2);
    const TBookmark mark = ds.GetBookmark();
    ds.First();
    // A bookmark taken above 16-bit offsets still returns to the second record.
    ds.GotoBookmark(mark);
    EXPECT_EQ(ds.FieldByName("Last")->AsString(), "wxyz");
    // Editing a field in an insert buffer of this size must also work, and Cancel drops it.
    ds.Insert();
    ds.FieldByName("Last")->SetAsString("new");
    EXPECT_EQ(ds.FieldByName("Last")->AsString(), "new");
    ds.Cancel();
}

TEST_F(DataSetOpen, UnsignedThirtyTwoBitValuesReadAsLargeIntegers) {
    TTableDefinition d;
    d.Fields = {Column("U", kFieldTypeLongWord)};
    CreateTable("unsigned", d);
    TableWriter& w = Writer("unsigned");
    std::vector<uint8_t> image = w.NewImage();
    w.Put<uint32_t>(image, "U", 3000000000u);
    w.Append(image);
    TestDataSet& ds = MakeDataSet("unsigned");
    ds.Open();
    TField* u = ds.FieldByName("U");
    // The unsigned 32-bit field is exposed as a large integer, so values above the signed 32-bit
    // range read correctly.
    EXPECT_EQ(u->DataType(), ftLargeint);
    EXPECT_EQ(u->AsLargeInt(), 3000000000);
    ds.Insert();
    // 4294967295 is the largest value accepted; 4294967296 and -1 fall outside the unsigned range
    // and raise.
    u->SetAsLargeInt(4294967295);
    EXPECT_EQ(u->AsLargeInt(), 4294967295);
    EXPECT_THROW(u->SetAsLargeInt(4294967296), EDatabaseError);
    EXPECT_THROW(u->SetAsLargeInt(-1), EDatabaseError);
    ds.Cancel();
}

TEST_F(DataSetOpen, SetFieldDataChecksStateAndReadOnlyFields) {
    MakeThree();
    TestDataSet& ds = MakeDataSet("people");
    ds.Open();
    TField* name = ds.FieldByName("Name");
    // Setting a value while browsing is refused with the state message.
    EXPECT_EQ(ErrorText([&] { name->SetAsString("X"); }), "people: Table is not in edit or insert mode.");
    ds.Insert();
    name->SetReadOnly(true);
    name->SetDisplayLabel("Surname");
    // The read-only message names the field by its display label, Surname, not by its name.
    EXPECT_EQ(ErrorText([&] { name->SetAsString("X"); }), "people: Field Surname cannot be modified.");
    name->SetReadOnly(false);
    name->SetAsString("Green");
    EXPECT_EQ(name->AsString(), "Green");
    // A value set in insert mode marks the dataset modified.
    EXPECT_TRUE(ds.Modified());
    ds.Cancel();
}

TEST_F(DataSetOpen, IndexInfoFollowsTheCursorsIndex) {
    MakeThree();
    TestDataSet& ds = MakeDataSet("people");
    ds.IndexName = "ByName";
    ds.Open();
    EXPECT_EQ(ds.KeyFieldCount(), 1);
    EXPECT_EQ(ds.IndexFields()[0], 1);
    // KeySize follows the cursor's key length for ByName.
    EXPECT_EQ(ds.KeySize(), ds.Handle()->GetKeyLength());
    EXPECT_TRUE(ds.GetIsIndexField(ds.FieldByName("Name")));
    EXPECT_FALSE(ds.GetIsIndexField(ds.FieldByName("Age")));
    EXPECT_EQ(ds.GetIndexField(0), ds.FieldByName("Name"));
    // ByName has one key field, so index 1 is out of range.
    EXPECT_EQ(ErrorText([&] { ds.GetIndexField(1); }), "people: Field index out of range.");
    // Name maps to ByName only with the second argument false; Age is not in the index at all.
    EXPECT_TRUE(ds.MapsToIndex({ds.FieldByName("Name")}, false));
    EXPECT_FALSE(ds.MapsToIndex({ds.FieldByName("Name")}, true));
    EXPECT_FALSE(ds.MapsToIndex({ds.FieldByName("Age")}, false));
    ds.Close();
    ds.UsePhysicalOrder = true;
    ds.Open();
    // In physical order there are no key fields and the key size is 0.
    EXPECT_EQ(ds.KeyFieldCount(), 0);
    EXPECT_EQ(ds.KeySize(), 0);
}

TEST_F(DataSetOpen, BookmarksGoBackAndCompare) {
    MakeThree();
    for (bool physical : {false, true}) {
        SCOPED_TRACE(physical ? "physical order" : "index order");
        TestDataSet& ds = MakeDataSet("people");
        // IndexName is set in both passes, but UsePhysicalOrder takes precedence when the cursor
        // is made.
        ds.UsePhysicalOrder = physical;
        ds.IndexName = "ByName";
        ds.Open();
        // Open lands on the first record, so Next moves the mark to the second.
        ds.Next();
        const std::string there = ds.FieldByName("Name")->AsString();
        const TBookmark mark = ds.GetBookmark();
        ds.Last();
        const TBookmark last = ds.GetBookmark();
        // An earlier bookmark compares as -1 against a later one, the reverse as 1, and a bookmark
        // as 0 with itself.
        EXPECT_EQ(ds.CompareBookmarks(mark.data(), last.data()), -1);
        EXPECT_EQ(ds.CompareBookmarks(last.data(), mark.data()), 1);
        EXPECT_EQ(ds.CompareBookmarks(mark.data(), mark.data()), 0);
        // Two null bookmarks are equal, and a null bookmark compares as greater than a real one.
        EXPECT_EQ(ds.CompareBookmarks(nullptr, nullptr), 0);
        EXPECT_EQ(ds.CompareBookmarks(nullptr, mark.data()), 1);
        EXPECT_EQ(ds.CompareBookmarks(mark.data(), nullptr), -1);
        EXPECT_TRUE(ds.BookmarkValid(mark.data()));
        ds.GotoBookmark(mark);
        EXPECT_EQ(ds.FieldByName("Name")->AsString(), there);
        // Each pass makes a new dataset; the closed one stays in the fixture until TearDown.
        ds.Close();
    }
}

TEST_F(DataSetOpen, DisplayLabelsFromFieldDescriptions) {
    TTableDefinition d;
    d.Fields = {Column("Nm", kFieldTypeString, 10), Column("Qty", kFieldTypeInteger)};
    d.Fields[0].Description = "Full name";
    CreateTable("labels", d);
    TestDataSet& ds = MakeDataSet("labels");
    // The setting is read at Open: with it on, a field's description becomes its display label.
    ds.SetAutoDisplayLabels(true);
    ds.Open();
    EXPECT_EQ(ds.FieldByName("Nm")->DisplayName(), "Full name");
    // A field with no description shows its name.
    EXPECT_EQ(ds.FieldByName("Qty")->DisplayName(), "Qty") << "no description: the name";
    ds.Close();
    // Reopened with the setting off, the labels fall back to the field names.
    ds.SetAutoDisplayLabels(false);
    ds.Open();
    EXPECT_EQ(ds.FieldByName("Nm")->DisplayName(), "Nm");
}

TEST_F(DataSetOpen, NoHandleFailsTheOpen) {
    // This class supplies no CreateHandle, so Open gets no cursor.
    class NoCursor : public TKELPARDataSet {};
    NoCursor ds;
    // The name prefixes the error message.
    ds.SetName("orphan");
    EXPECT_EQ(ErrorText([&] { ds.Open(); }), "orphan: Error creating table handle.");
    // The failed Open leaves the dataset inactive.
    EXPECT_FALSE(ds.Active());
}

TEST_F(DataSetOpen, EmptyTableOpensEmpty) {
    MakePeople({});
    TestDataSet& ds = MakeDataSet("people");
    ds.Open();
    // With no rows the dataset is empty, at Eof, with a count of 0.
    EXPECT_TRUE(ds.IsEmpty());
    EXPECT_TRUE(ds.Eof());
    EXPECT_EQ(ds.RecordCount(), 0);
    // With no current record, a field reads as null.
    EXPECT_TRUE(ds.FieldByName("Name")->IsNull());
}

}  // namespace
}  // namespace kelpar::testing
