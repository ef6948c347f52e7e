// Default values per type with a fixed clock, required fields, minimum and
// maximum bounds (collated strings, 64-bit integers, NULL as zero), and
// computed columns evaluated through the cursor's value fetcher.
#include <gtest/gtest.h>

#include <algorithm>

#include "editing_fixture.h"
#include "engine/core/cursor/cursor_test_support.h"
#include "engine/library/expressions/exptoken.h"
#include "engine/library/values/bcd.h"
#include "engine/library/values/datetime.h"
#include "platform/manual_services.h"

namespace kelpar::testing {
namespace {

// Field numbers of RulesDefinition, counted from Id as field 1, so the enum order must follow the
// order fields are pushed there.
enum : int { kName = 2, kBorn, kStamp, kAt, kBig, kSmall, kFlag, kPrice, kAmount, kRaw, kUnsigned, kExtended };

// Builds the rules table with one field of each checked type. Born spells its default
// "current_date" and Stamp spells it "CURRENT_DATE", and both are expected to resolve. The index
// is empty and AllowNoPrimaryIndex is set, so the table has no primary key. language feeds
// LanguageId, whose value 0 gives the byte-order collation that the bounds test relies on.
TTableDefinition RulesDefinition(uint16_t language = 0) {
    TTableDefinition d;
    d.LanguageId = static_cast<int16_t>(language);
    d.Fields.push_back(Field(1, "Id", kFieldTypeInteger, 0, 4, 5, kSubTypeAutoInc));
    TFieldDesc name = Field(2, "Name", kFieldTypeString, 10, 11, 9);
    name.Required = 1;
    name.MinValue = "b";
    name.MaxValue = "m";
    d.Fields.push_back(name);
    TFieldDesc born = Field(3, "Born", kFieldTypeDate, 0, 4, 21);
    born.DefaultValue = "current_date";
    d.Fields.push_back(born);
    TFieldDesc stamp = Field(4, "Stamp", kFieldTypeTimeStamp, 0, 8, 26);
    stamp.DefaultValue = "CURRENT_DATE";
    d.Fields.push_back(stamp);
    TFieldDesc at = Field(5, "At", kFieldTypeTime, 0, 4, 35);
    at.DefaultValue = "CURRENT_TIME";
    d.Fields.push_back(at);
    TFieldDesc big = Field(6, "Big", kFieldTypeLargeInt, 0, 8, 40);
    big.MaxValue = "5000000000";
    d.Fields.push_back(big);
    TFieldDesc small = Field(7, "Small", kFieldTypeSmallInt, 0, 2, 49);
    small.DefaultValue = "7";
    small.MinValue = "1";
    d.Fields.push_back(small);
    TFieldDesc flag = Field(8, "Flag", kFieldTypeBoolean, 0, 2, 52);
    flag.DefaultValue = "TRUE";
    d.Fields.push_back(flag);
    TFieldDesc price = Field(9, "Price", kFieldTypeFloat, 0, 8, 55);
    price.DefaultValue = "2.5";
    d.Fields.push_back(price);
    TFieldDesc amount = Field(10, "Amount", kFieldTypeBCD, 0, 34, 64);
    amount.Scale = 2;
    amount.DefaultValue = "12.34";
    d.Fields.push_back(amount);
    TFieldDesc raw = Field(11, "Raw", kFieldTypeBytes, 4, 4, 99);
    raw.DefaultValue = "abcd";
    d.Fields.push_back(raw);
    TFieldDesc unsigned_count = Field(12, "Count", kFieldTypeLongWord, 0, 4, 104);
    unsigned_count.DefaultValue = "5";
    d.Fields.push_back(unsigned_count);
    TFieldDesc extended = Field(13, "Ext", kFieldTypeExtended, 0, 10, 109);
    extended.DefaultValue = "5";
    d.Fields.push_back(extended);
    TIndexDesc primary;
    d.Indexes.push_back(primary);
    d.AllowNoPrimaryIndex = true;
    return d;
}

class ValidityTest : public EditingFixture {
protected:
    void SetUp() override {
        EditingFixture::SetUp();
        // The clock is fixed before the table opens, so every default reads this time. At gets
        // (13*3600 + 30*60 + 5) * 1000 = 48605000 ms.
        clock_.DateTime = EncodeDate(2024, 3, 15) + EncodeTime(13, 30, 5, 0);
        const TTableDefinition d = RulesDefinition();
        MakeStock("rules", false, &d);
        c_ = &Open("rules");
    }
    std::vector<uint8_t> Defaults() {
        // The 0xAB fill shows which bytes ApplyDefaults writes; the test expects byte 0 to come
        // back as 0.
        std::vector<uint8_t> image(c_->RecordSize(), 0xAB);
        c_->ApplyDefaults(image.data());
        return image;
    }
    void PutText(std::vector<uint8_t>& image, int field, const std::string& text) {
        // An empty text puts NULL rather than an empty string, which is what makes the "" case
        // fail as a missing required value.
        std::array<uint8_t, 16> v{};
        std::memcpy(v.data(), text.data(), text.size());
        c_->PutField(field, image.data(), text.empty() ? nullptr : v.data());
    }
    template <typename T>
    void PutValue(std::vector<uint8_t>& image, int field, T value) {
        // Values go in little-endian inside a zeroed buffer, so a 2-byte value leaves the
        // remaining bytes at zero.
        std::array<uint8_t, 16> v{};
        StoreLE<T>(v.data(), value);
        c_->PutField(field, image.data(), v.data());
    }
    template <typename T>
    T Value(const std::vector<uint8_t>& image, int field, bool& blank) {
        // GetField sets blank; the buffer is decoded as T whether or not the field is blank.
        std::array<uint8_t, kValueBufferSize> v{};
        c_->GetField(field, image.data(), v.data(), blank);
        return LoadLE<T>(v.data());
    }

    // clock_ is declared before services_, so it is constructed first and stays alive for as long
    // as services_ installs it.
    os::ManualServices clock_;
    os::ScopedServices services_{clock_};
    TDataCursor* c_ = nullptr;
};

TEST_F(ValidityTest, DefaultsPerTypeWithAFixedClock) {
    std::vector<uint8_t> image = Defaults();
    bool blank = true;
    // day is the date half of the fixed instant; the other date and time checks are derived from
    // it.
    const int32_t day = DateTimeToTimeStamp(EncodeDate(2024, 3, 15)).Date;
    EXPECT_EQ(Value<int32_t>(image, kBorn, blank), day);
    EXPECT_FALSE(blank);
    // A timestamp with CURRENT_DATE: today at midnight.
    std::array<uint8_t, kValueBufferSize> v{};
    c_->GetField(kStamp, image.data(), v.data(), blank);
    // A timestamp given CURRENT_DATE keeps no time of day: day * kMSecsPerDay.
    EXPECT_DOUBLE_EQ(LoadDouble(v.data()), static_cast<double>(day) * kMSecsPerDay);
    EXPECT_EQ(Value<int32_t>(image, kAt, blank), (13 * 3600 + 30 * 60 + 5) * 1000);
    EXPECT_EQ(Value<int16_t>(image, kSmall, blank), 7);
    EXPECT_EQ(Value<uint16_t>(image, kFlag, blank), 1);
    c_->GetField(kPrice, image.data(), v.data(), blank);
    EXPECT_DOUBLE_EQ(LoadDouble(v.data()), 2.5);
    c_->GetField(kAmount, image.data(), v.data(), blank);
    // 12.34 with scale 2 comes back as currency 123400, a value scaled by 10^4.
    EXPECT_EQ(BCDToCurrency(LoadBcd(v.data())), 123400);
    // No default form for bytes: NULL, not a zero value.
    c_->GetField(kRaw, image.data(), nullptr, blank);
    EXPECT_TRUE(blank);
    // Name is required but has no default, so the default image leaves it NULL; the required check
    // later catches this.
    c_->GetField(kName, image.data(), nullptr, blank);
    EXPECT_TRUE(blank);
    // Unsigned 32-bit and 10-byte float defaults are not read: zero, not NULL.
    for (const int field : {kUnsigned, kExtended}) {
        // The 0xCC fill proves that the zeros are written by GetField and are not left over in the
        // buffer.
        v.fill(0xCC);
        c_->GetField(field, image.data(), v.data(), blank);
        EXPECT_FALSE(blank) << field;
        EXPECT_TRUE(std::all_of(v.begin(), v.begin() + c_->GetFieldDesc(field).StoredSize,
                                [](uint8_t b) { return b == 0; }))
            << field;
    }
    EXPECT_EQ(image[0], 0);
    // The clock is read for each buffer.
    clock_.DateTime += 1;
    // One added unit moves Born by one day, because each call to Defaults reads the clock again.
    EXPECT_EQ(Value<int32_t>(Defaults(), kBorn, blank), day + 1);
}

TEST_F(ValidityTest, RequiredMinimumAndMaximum) {
    struct Case {
        const char* name;
        int64_t big;
        bool small_null;
        uint16_t code;
    };
    // The bounds are inclusive: "b" and "m" pass, "a" falls below "b", and "ma" sorts above "m".
    // Big passes at exactly 5000000000 and fails one above it. A NULL Small counts as zero, which
    // is below its minimum of 1.
    for (const Case& k : {Case{"", 0, false, KELPAR_REQDERR}, Case{"a", 0, false, KELPAR_MINVALERR},
                          Case{"b", 0, false, 0}, Case{"lzzz", 0, false, 0}, Case{"m", 0, false, 0},
                          Case{"ma", 0, false, KELPAR_MAXVALERR}, Case{"c", 5000000000, false, 0},
                          Case{"c", 5000000001, false, KELPAR_MAXVALERR},
                          Case{"c", 0, true, KELPAR_MINVALERR}}) {
        std::vector<uint8_t> image = Defaults();
        PutText(image, kName, k.name);
        PutValue<int64_t>(image, kBig, k.big);
        if (k.small_null) c_->PutField(kSmall, image.data(), nullptr);
        const EKELPAREngineError e = ErrorOf([&] { c_->CheckValidity(image.data()); });
        EXPECT_EQ(e.ErrorCode, k.code) << k.name << " " << k.big;
        if (k.code == 0) continue;
        // The error names the field that failed: Big for its overflow, Small for its NULL, and
        // Name for everything else.
        EXPECT_EQ(e.ErrorField, k.code == KELPAR_MAXVALERR && k.big != 0 ? "Big"
                                : k.small_null                           ? "Small"
                                                                         : "Name");
    }
    // A failing append changes nothing.
    std::vector<uint8_t> image = Defaults();
    // The default image has a NULL Name, so the append is rejected before any record is written.
    EXPECT_EQ(CodeOf([&] { c_->AppendRecord(image.data(), true); }), KELPAR_REQDERR);
    EXPECT_EQ(c_->Table()->GetRecordCount(), 0);
    PutText(image, kName, "kay");
    c_->AppendRecord(image.data(), true);
    EXPECT_EQ(c_->Table()->GetRecordCount(), 1);
    EXPECT_TRUE(TableFilesSound(*c_->Table()));
}

TEST_F(ValidityTest, BoundsCompareByTheTablesCollation) {
    const TFieldDesc& name = c_->GetFieldDesc(kName);
    std::array<uint8_t, kValueBufferSize> value{};
    std::memcpy(value.data(), "abc", 3);
    // For the value "abc": "abd" holds it as an upper bound but not as a lower one, and "abc" as a
    // lower bound holds it inclusively. So the flag true marks a maximum, and the result is true
    // when the value passes.
    EXPECT_TRUE(c_->CheckMinMax("abd", true, name, value.data()));
    EXPECT_FALSE(c_->CheckMinMax("abd", false, name, value.data()));
    EXPECT_TRUE(c_->CheckMinMax("abc", false, name, value.data()));
    // Byte order in language 0: upper case sorts before lower case.
    EXPECT_FALSE(c_->CheckMinMax("ABD", true, name, value.data()));
    const TFieldDesc& big = c_->GetFieldDesc(kBig);
    // 4294967297 is 2^32 + 1, so a maximum one below it must reject the value, and one equal to it
    // must accept it.
    StoreLE<int64_t>(value.data(), INT64_C(4294967297));
    EXPECT_FALSE(c_->CheckMinMax("4294967296", true, big, value.data()));
    EXPECT_TRUE(c_->CheckMinMax("4294967297", true, big, value.data()));
    // Types without an order always pass; a bad text is an engine error.
    EXPECT_TRUE(c_->CheckMinMax("zz", true, c_->GetFieldDesc(kRaw), value.data()));
    EXPECT_EQ(CodeOf([&] { c_->CheckMinMax("not a number", true, big, value.data()); }), KELPAR_INVALIDVCHKSTRUCT);
}

// A computed column is evaluated through the cursor's value fetcher, again
// whenever a stored field changes; a NULL result stores NULL.
TEST_F(ValidityTest, ComputedColumnsThroughTheValueFetcher) {
    std::vector<TFieldDesc> fields = c_->FieldDescs();
    // The new field is numbered one past the last field and placed at the old record end. After
    // push_back, that number equals fields.size().
    TFieldDesc twice = Field(static_cast<int16_t>(fields.size() + 1), "Twice", kFieldTypeSmallInt, 0, 2,
                             c_->RecordSize());
    twice.Computed = 1;
    twice.Expression = 1;
    fields.push_back(twice);
    // The record grows by 3: the 2 stored bytes of Twice plus one more byte.
    c_->SetFieldDefs(fields, static_cast<uint16_t>(c_->RecordSize() + 3));
    ASSERT_TRUE(c_->HasComputed());
    // Small + Small, as a column node the fetcher fills.
    TExpToken* column = AllocToken();
    column->TokenClass = TExpTokenClass::Column;
    column->FieldNo = kSmall;
    column->DataType = kFieldTypeSmallInt;
    column->DataSize = 2;
    c_->SetCalcExpressions({column});
    std::vector<uint8_t> image = Defaults();
    bool blank = true;
    // Putting a stored field evaluates the computed columns again.
    PutValue<int16_t>(image, kSmall, 7);
    EXPECT_EQ(Value<int16_t>(image, static_cast<int>(fields.size()), blank), 7);
    EXPECT_FALSE(blank);
    // Without a value the column is NULL.
    c_->PutField(kSmall, image.data(), nullptr);
    c_->GetField(static_cast<int>(fields.size()), image.data(), nullptr, blank);
    EXPECT_TRUE(blank);
    // The expressions are cleared before the token is released, so the cursor holds no pointer to
    // a freed node.
    c_->SetCalcExpressions({});
    ReleaseToken(column);
}

}  // namespace
}  // namespace kelpar::testing
