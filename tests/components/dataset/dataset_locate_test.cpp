// Locate and Lookup over a real table, through each of the three searches:
// the dataset's own index, a clone cursor on another index, and a scan with
// a temporary filter, for whole values, partial values and nulls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/dataset/dataset_fixture.h"
#include "components/framework/fields.h"
#include "engine/core/cursor/data_cursor.h"

namespace kelpar::testing {
namespace {

// Searches a contacts table by Name, City and Street, whose indexes send Locate and Lookup down
// three different paths. Name uses the dataset's own ByName index. City uses a clone cursor on
// ByCity, which TestDataSet hands out when UseLookupCursor is set and counts in LookupCursorUses.
// Street has no index and is scanned under a temporary filter. Several rows leave fields unwritten
// so null searches have something to find, and after each filter-path search the tests check that
// the cursor has no filter left. Later tests add a cursor-only field and a table of wide and
// incomparable types.
class DataSetLocate : public DataSetFixture {
protected:
    void SetUp() override {
        DataSetFixture::SetUp();
        TTableDefinition d;
        d.Fields = {Column("Name", kFieldTypeString, 20), Column("City", kFieldTypeString, 20),
                    Column("Street", kFieldTypeString, 20), Column("Age", kFieldTypeInteger)};
        // The primary index is unique on Age, and ByName and ByCity are secondary; Street gets no
        // index, so it can only be scanned.
        d.Indexes.push_back(IndexOn(d, "", {4}, true));
        d.Indexes.push_back(IndexOn(d, "ByName", {1}));
        d.Indexes.push_back(IndexOn(d, "ByCity", {2}));
        CreateTable("contacts", d);
        TableWriter& w = Writer("contacts");
        struct Row {
            const char* name;
            const char* city;
            const char* street;
            int32_t age;
        };
        // Smale, Smarden and Small Way share "Sm" with the Smith row but not "Smi", so a partial
        // "Smi" matches only Smith. The last row leaves Name and City null, and Brown leaves
        // Street null.
        const Row rows[] = {{"Smale", "Smarden", "Small Way", 60}, {"Smith", "Smithton", "Smithy Lane", 40},
                            {"Jones", "York", "High St", 30},        {"Brown", "Hull", "", 50},
                            {"", "", "Low Rd", 20}};
        for (const Row& r : rows) {
            std::vector<uint8_t> image = w.NewImage();
            // An empty text is never written, which leaves that field null in the stored record.
            if (*r.name) w.PutString(image, "Name", r.name);
            if (*r.city) w.PutString(image, "City", r.city);
            if (*r.street) w.PutString(image, "Street", r.street);
            w.Put<int32_t>(image, "Age", r.age);
            w.Append(image);
        }
    }
    TestDataSet& OpenContacts() {
        TestDataSet& ds = MakeDataSet("contacts");
        ds.IndexName = "ByName";
        // Lets a search on ByCity's field use a clone cursor, while Name stays on the open ByName
        // index.
        ds.UseLookupCursor = true;
        ds.Open();
        return ds;
    }
    static int Age(TDataSet& ds) { return ds.FieldByName("Age")->AsInteger(); }
};

TEST_F(DataSetLocate, FindsThroughEachSearchPath) {
    struct Path {
        const char* field;
        const char* exact;
        int nullAge;
        bool ownIndex;
        bool lookupCursor;
    };
    // nullAge is the age of the row whose field is null: 20 for Name and City, 50 for Street. Only
    // the City path uses the lookup cursor.
    const Path paths[] = {{"Name", "Jones", 20, true, false},
                          {"City", "York", 20, false, true},
                          {"Street", "High St", 50, false, false}};
    TestDataSet& ds = OpenContacts();
    for (const Path& p : paths) {
        SCOPED_TRACE(p.field);
        struct Case {
            TVariant value;
            TLocateOptions options;
            int age;
        };
        // The exact value finds age 30 and partial "Smi" finds 40. Null finds the path's null row,
        // while "Smi" as a whole value and "Nowhere" find nothing, shown as -1.
        const Case cases[] = {{TVariant(p.exact), {}, 30},
                              {TVariant("Smi"), {loPartialKey}, 40},
                              {TVariant(), {}, p.nullAge},
                              {TVariant("Smi"), {}, -1},
                              {TVariant("Nowhere"), {}, -1}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.value.IsNull() ? std::string("null") : VarToString(c.value));
            // In ByName order the null-name row (age 20) is first, so a failed search leaves Age
            // at 20.
            ds.First();
            const int before = ds.LookupCursorUses;
            const bool found = ds.Locate(p.field, c.value, c.options);
            EXPECT_EQ(found, c.age >= 0);
            EXPECT_EQ(Age(ds), c.age >= 0 ? c.age : 20) << "not found: the dataset stays on its first record";
            // Counts lookup-cursor uses across this one Locate, so only the City path may raise
            // the count.
            EXPECT_EQ(ds.LookupCursorUses > before, p.lookupCursor);
        }
    }
}

// A partial value longer than the field: the part of the key it may cover
// ends with the field, on every path.
TEST_F(DataSetLocate, PartialValueLongerThanTheField) {
    TestDataSet& ds = OpenContacts();
    // 45 characters, more than the 20 the fields hold.
    const std::string longer = "Smith" + std::string(40, 'q');
    for (const char* field : {"Name", "City", "Street"}) {
        SCOPED_TRACE(field);
        ds.First();
        bool found = true;
        try {
            found = ds.Locate(field, TVariant(longer), {loPartialKey});
        } catch (const EDatabaseError&) {
            found = false;  // a value the field cannot hold may be refused
        }
        EXPECT_FALSE(found);
        // No temporary filter may remain on the cursor after any path.
        EXPECT_EQ(ds.Handle()->FilterCount(), 0u);
    }
}

TEST_F(DataSetLocate, PartialValueWithAsteriskOnTheFilterPath) {
    TestDataSet& ds = OpenContacts();
    // On the filter path the partial value with its asterisk finds Smithy Lane (age 40).
    EXPECT_TRUE(ds.Locate("Street", TVariant("Smi*"), {loPartialKey}));
    EXPECT_EQ(Age(ds), 40);
    // Without loPartialKey the case-insensitive compare needs the whole value, which here matches
    // Small Way (age 60).
    EXPECT_TRUE(ds.Locate("Street", TVariant("small way"), {loCaseInsensitive}));
    EXPECT_EQ(Age(ds), 60);
    EXPECT_EQ(ds.Handle()->FilterCount(), 0u) << "the temporary filter is gone";
    EXPECT_FALSE(ds.Locate("", TVariant("x"), {})) << "no key fields find nothing";
    // An unknown field name raises rather than returning false.
    EXPECT_THROW(ds.Locate("NoSuchField", TVariant("x"), {}), EDatabaseError);
}

TEST_F(DataSetLocate, SeveralKeyFieldsAndTheRecordAfterwards) {
    TestDataSet& ds = OpenContacts();
    TVariantArray both;
    // Values are matched in the order the fields are listed in "Name;Age".
    both.Items = {TVariant("Brown"), TVariant(50)};
    EXPECT_TRUE(ds.Locate("Name;Age", TVariant(both), {}));
    EXPECT_EQ(ds.FieldByName("City")->AsString(), "Hull");
    // After a Locate the dataset moves on from the found record in ByName order, so Brown is
    // followed by Jones.
    ds.Next();
    EXPECT_EQ(ds.FieldByName("Name")->AsString(), "Jones") << "the next record in index order";
    both.Items = {TVariant("Brown"), TVariant(51)};
    // No record has Brown with age 51, and the failed search leaves the dataset on Jones.
    EXPECT_FALSE(ds.Locate("Name;Age", TVariant(both), {}));
    EXPECT_EQ(ds.FieldByName("Name")->AsString(), "Jones");
}

TEST_F(DataSetLocate, LookupDoesNotMoveTheDataSet) {
    TestDataSet& ds = OpenContacts();
    ds.First();
    ds.Next();  // Brown
    ASSERT_EQ(ds.FieldByName("Name")->AsString(), "Brown");
    // One result field comes back as a single value; here the search goes down the Street filter
    // path.
    EXPECT_EQ(ds.Lookup("Street", TVariant("High St"), "Name"), TVariant("Jones"));
    // Several result fields come back as a variant array in the order they are listed.
    EXPECT_EQ(ds.Lookup("City", TVariant("Smithton"), "Name;Age"),
              TVariant(TVariantArray{{TVariant("Smith"), TVariant(40)}}));
    // A lookup that finds nothing returns null.
    EXPECT_TRUE(ds.Lookup("Name", TVariant("Nobody"), "Age").IsNull());
    EXPECT_EQ(ds.FieldByName("Name")->AsString(), "Brown");
    ds.Next();
    // Next after the lookups moves from Brown to Jones, so the cursor position was restored after
    // each lookup.
    EXPECT_EQ(ds.FieldByName("Name")->AsString(), "Jones") << "the cursor came back to the active record";
}

}  // namespace
}  // namespace kelpar::testing

namespace kelpar::testing {
namespace {

// A field the cursor shows but the table does not have: the engine cannot
// evaluate a filter on it, so the scan raises, and the temporary filter
// must still go.
TEST_F(DataSetLocate, FilterPathDropsItsFilterWhenTheScanRaises) {
    TestDataSet& ds = MakeDataSet("contacts");
    // Adds a fifth descriptor, a copy of Age named Extra, without changing the record size; the
    // table has no such column.
    ds.OnCursor = [](TDataCursor& c) {
        std::vector<TFieldDesc> fields = c.FieldDescs();
        TFieldDesc extra = fields[3];
        extra.FieldNo = 5;
        extra.FieldName = "Extra";
        fields.push_back(extra);
        c.SetFieldDefs(fields, c.RecordSize());
    };
    ds.Open();
    // The search raises, yet no filter is left on the cursor afterwards.
    EXPECT_ANY_THROW(ds.Locate("Extra", TVariant(40), {}));
    EXPECT_EQ(ds.Handle()->FilterCount(), 0u);
    // A non-numeric value for the integer Age also makes the search raise, and again no filter is
    // left behind.
    EXPECT_ANY_THROW(ds.Locate("Age", TVariant("not a number"), {loCaseInsensitive}));
    EXPECT_EQ(ds.Handle()->FilterCount(), 0u);
    // After both failures a valid search still works and lands on Jones (age 30).
    EXPECT_TRUE(ds.Locate("Age", TVariant(30), {loCaseInsensitive})) << "the dataset still searches";
    EXPECT_EQ(ds.FieldByName("Name")->AsString(), "Jones");
}

}  // namespace
}  // namespace kelpar::testing

namespace kelpar::testing {
namespace {

// Filter-path lookups on the types whose values the tree must carry as
// stored (64-bit integers), and on the types the expression language cannot
// compare (32-bit unsigned, variable bytes), which are refused instead of
// matching nothing; on an index they are found.
TEST_F(DataSetLocate, FilterPathComparesWideValuesAndRefusesIncomparableTypes) {
    TTableDefinition d;
    // U is unsigned 32-bit, L is 64-bit, and VB holds up to 4 variable bytes; only U is indexed,
    // through ByU.
    d.Fields = {Column("Tag", kFieldTypeString, 8), Column("U", kFieldTypeLongWord),
                Column("L", kFieldTypeLargeInt), Column("VB", kFieldTypeVarBytes, 4)};
    d.Indexes.push_back(IndexOn(d, "", {}, true));
    d.Indexes.push_back(IndexOn(d, "ByU", {2}));
    d.AllowNoPrimaryIndex = true;
    CreateTable("wide", d);
    TableWriter& w = Writer("wide");
    struct Row {
        const char* tag;
        uint32_t u;
        int64_t l;
        uint8_t vb[4];
    };
    // U's 3000000000 is above the signed 32-bit maximum and L's 2^40 needs more than 32 bits; the
    // first row is all zeros.
    const Row rows[] = {{"zero", 0, 0, {0, 0, 0, 0}},
                        {"big", 3000000000u, int64_t{1} << 40, {1, 2, 3, 4}},
                        {"other", 3000000001u, (int64_t{1} << 40) + 1, {1, 2, 3, 5}}};
    for (const Row& r : rows) {
        std::vector<uint8_t> image = w.NewImage();
        w.PutString(image, "Tag", r.tag);
        w.Put<uint32_t>(image, "U", r.u);
        w.Put<int64_t>(image, "L", r.l);
        // The bytes are passed straight by field number, because Put would copy the address of the
        // decayed array pointer, not the bytes.
        w.Cursor().PutField(4, image.data(), r.vb);
        w.Append(image);
    }
    TestDataSet& ds = MakeDataSet("wide");
    // Physical order puts no index under any of these fields, so every search here scans with a
    // filter.
    ds.UsePhysicalOrder = true;
    ds.Open();
    // 2^40 and 2^40 + 1 differ only in the low bit, so finding "other" shows the whole 64-bit
    // value is compared.
    EXPECT_TRUE(ds.Locate("L", TVariant((int64_t{1} << 40) + 1), {}));
    EXPECT_EQ(ds.FieldByName("Tag")->AsString(), "other");
    EXPECT_FALSE(ds.Locate("L", TVariant(int64_t{12345}), {})) << "no value compares against zeros";
    for (const char* field : {"U", "VB"}) {
        SCOPED_TRACE(field);
        // U is searched with 3000000000 as a 64-bit value, and VB with the "big" row's bytes.
        const TVariant value = field[0] == 'U' ? TVariant(int64_t{3000000000}) : TVariant(TBytes{1, 2, 3, 4});
        try {
            ds.Locate(field, value, {});
            // Reaching this line means the search returned instead of being refused.
            ADD_FAILURE() << "not refused";
        } catch (const EKELPAREngineError& e) {
            // The refusal carries the invalid-filter code, not a plain not-found result.
            EXPECT_EQ(e.ErrorCode, KELPAR_INVALIDFILTER);
        }
        EXPECT_EQ(ds.Handle()->FilterCount(), 0u);
    }
    ds.Close();
    // Reopened on ByU, the same U value is searched through the index and found.
    ds.UsePhysicalOrder = false;
    ds.IndexName = "ByU";
    ds.Open();
    EXPECT_TRUE(ds.Locate("U", TVariant(int64_t{3000000000}), {}));
    EXPECT_EQ(ds.FieldByName("Tag")->AsString(), "big");
}

}  // namespace
}  // namespace kelpar::testing
