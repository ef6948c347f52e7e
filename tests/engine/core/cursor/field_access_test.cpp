// Field access over a record image: the per-type put and get rules, the
// descriptor look-ups and their errors, and the computed-column pass.
#include "engine/core/cursor/field_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cursor_test_support.h"
#include "engine/files/data/record_image.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"

namespace kelpar {
namespace {

using testing::ErrorOf;
using testing::FieldSpec;
using testing::MakeFields;
using testing::MakeRecord;

// Counts each call of the computed-column pass and computes nothing, so the tests can tell which
// writes run the pass and which do not.
class CountingCalc : public TCalcFieldsLink {
public:
    void CalcExpressionFields(uint8_t*) override { ++calls; }
    int calls = 0;
};

// One table of nine fields serves as both the cursor's and the table's field list. The error names
// set here are what every out-of-range error must carry. The record starts from
// MakeRecord(record_size_, 77), and the 77 is what a nil put of ID reads back.
class FieldAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Field numbers follow this order (NAME 1, FLAG 4, COUNT 7), which the look-up test relies
        // on. The trailing 1 on TOTAL makes it the computed field that needs Force.
        fields_ = MakeFields({{"NAME", kFieldTypeString, 10},
                              {"CODE", kFieldTypeString, 5, kSubTypeNone, kCharCaseUpper},
                              {"Lower", kFieldTypeString, 5, kSubTypeNone, kCharCaseLower},
                              {"FLAG", kFieldTypeBoolean},
                              {"MEMO", kFieldTypeBlob, 0, kSubTypeMemo},
                              {"ID", kFieldTypeInteger, 0, kSubTypeAutoInc},
                              {"COUNT", kFieldTypeInteger},
                              {"PRICE", kFieldTypeFloat},
                              {"TOTAL", kFieldTypeInteger, 0, kSubTypeNone, kCharCaseAsEntered, 1}},
                             record_size_);
        // Both lists point at the same vector, so cursor-side and table-side look-ups agree until
        // a test swaps the field list alone.
        access_.SetFieldList(&fields_);
        access_.SetTableFields(&fields_);
        access_.SetRecordSize(record_size_);
        access_.SetLanguage(0, 0);
        access_.SetErrorNames("people", "/data");
        access_.SetCalcFieldsLink(&calc_);
        record_ = MakeRecord(record_size_, 77);
    }

    // Looks up by name without regard to case, so "LOWER" finds the field declared as "Lower".
    const TFieldDesc& Field(const char* name) { return access_.FindFieldDescByName(name); }

    std::vector<TFieldDesc> fields_;
    uint16_t record_size_ = 0;
    TFieldAccess access_;
    CountingCalc calc_;
    std::vector<uint8_t> record_;
};

// Helpers build little-endian value images: the raw bytes of a string, four bytes for an integer
// or BLOB reference, two for a boolean.
std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> Int32(int32_t v) {
    std::vector<uint8_t> b(4);
    StoreLE<int32_t>(b.data(), v);
    return b;
}

std::vector<uint8_t> Word(uint16_t v) {
    std::vector<uint8_t> b(2);
    StoreLE<uint16_t>(b.data(), v);
    return b;
}

// blank is the mark the caller passes with the put. read_blank is the NULL flag GetField must
// report afterwards.
struct PutCase {
    const char* field;
    std::vector<uint8_t> src;  // empty: nil
    bool force;
    bool blank;
    bool read_blank;
    std::vector<uint8_t> read;  // the value read back, padded with zeros to its size
};

TEST_F(FieldAccessTest, PutAndGetFollowTheRulesOfEachType) {
    const PutCase cases[] = {
        // 12 characters into a field of size 10 keep the first 10.
        {"NAME", Text("ABCDEFGHIJKL"), false, false, false, Text("ABCDEFGHIJ")},
        {"NAME", Text("ab  \0"), false, false, false, Text("ab")},
        // Blanks alone, or nothing, are NULL.
        {"NAME", Text("     "), false, false, true, {}},
        {"NAME", Text(std::string(1, '\0')), false, false, true, {}},
        {"NAME", {}, false, false, true, {}},
        // Upper- and lower-case fields map by the table's language (e acute).
        {"CODE", Text("ab\xE9"), false, false, false, Text("AB\xC9")},
        {"LOWER", Text("AB\xC9"), false, false, false, Text("ab\xE9")},
        {"FLAG", Word(7), false, false, false, Word(1)},
        {"FLAG", Word(0), false, false, false, Word(0)},
        {"MEMO", Int32(12), false, false, false, Int32(12)},
        {"MEMO", Int32(0), false, false, true, Int32(0)},
        {"MEMO", {}, false, false, true, Int32(0)},
        // An open BLOB's reference is marked as the caller says.
        {"MEMO", Int32(-3), false, true, true, Int32(-3)},
        {"MEMO", Int32(-3), false, false, false, Int32(-3)},
        {"COUNT", Int32(-5), false, false, false, Int32(-5)},
        {"COUNT", {}, false, false, true, Int32(0)},
        // The auto-increment field is the record identifier, never NULL.
        {"ID", Int32(42), false, false, false, Int32(42)},
        {"ID", {}, false, false, false, Int32(77)},
        // A computed field needs Force.
        {"TOTAL", Int32(9), false, false, true, Int32(0)},
        {"TOTAL", Int32(9), true, false, false, Int32(9)},
    };
    for (const PutCase& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " case " + std::to_string(&c - cases));
        // A fresh record for each case, so one case's put cannot change what the next reads back.
        record_ = MakeRecord(record_size_, 77);
        const TFieldDesc& d = Field(c.field);
        // The caller's buffer holds exactly the value's bytes, so reading
        // beyond them is caught by the address sanitizer.
        std::unique_ptr<uint8_t[]> src;
        // An empty src passes a null pointer. Otherwise the buffer is zero-filled to ValueSize and
        // the copy stops at ValueSize, so a source longer than the value is cut here.
        if (!c.src.empty()) {
            src = std::make_unique<uint8_t[]>(TFieldAccess::ValueSize(d));
            std::memset(src.get(), 0, TFieldAccess::ValueSize(d));
            std::memcpy(src.get(), c.src.data(), std::min<size_t>(c.src.size(), TFieldAccess::ValueSize(d)));
        }
        access_.PutField(d.FieldNo, record_.data(), src.get(), c.force, c.blank);
        uint8_t dest[kValueBufferSize];
        // The 0xAA fill shows which bytes GetField wrote; the byte at ValueSize must still hold
        // it.
        std::memset(dest, 0xAA, sizeof dest);
        bool blank = false;
        access_.GetField(d.FieldNo, record_.data(), dest, blank);
        EXPECT_EQ(blank, c.read_blank);
        std::vector<uint8_t> expected = c.read;
        // Short expectations such as Text("ab") are padded with zeros to the value's full size
        // before the compare.
        expected.resize(TFieldAccess::ValueSize(d), 0);
        EXPECT_EQ(std::vector<uint8_t>(dest, dest + TFieldAccess::ValueSize(d)), expected);
        // Nothing is written past the value.
        EXPECT_EQ(dest[TFieldAccess::ValueSize(d)], 0xAA);
    }
}

// Writes a full value buffer of 'Q' into NAME. The terminator slot after NAME's stored bytes must
// stay zero, and CODE must still read "XY".
TEST_F(FieldAccessTest, AStringPutWritesOnlyItsOwnBytes) {
    const TFieldDesc& name = Field("NAME");
    const TFieldDesc& code = Field("CODE");
    testing::SetString(record_, code, "XY");
    std::vector<uint8_t> long_text(kValueBufferSize, 'Q');
    access_.PutFieldValue(name, record_.data(), long_text.data(), false, false);
    EXPECT_EQ(record_[name.Offset + name.StoredSize], 0);  // the terminator slot
    bool blank = true;
    char dest[kValueBufferSize] = {};
    access_.GetFieldValue(code, record_.data(), reinterpret_cast<uint8_t*>(dest), blank);
    EXPECT_FALSE(blank);
    EXPECT_STREQ(dest, "XY");
}

// A put to a stored field and a table-side put each run the computed-column pass once, giving 2
// calls. Puts to the computed TOTAL add no call, whether forced or not, or made on the table side.
TEST_F(FieldAccessTest, StoredWritesRecomputeAndComputedWritesDoNot) {
    const std::vector<uint8_t> v = Int32(3);
    access_.PutField(Field("COUNT").FieldNo, record_.data(), v.data(), false, false);
    access_.PutTableField(Field("NAME").FieldNo, record_.data(), nullptr, false);
    EXPECT_EQ(calc_.calls, 2);
    access_.PutField(Field("TOTAL").FieldNo, record_.data(), v.data(), true, false);
    access_.PutField(Field("TOTAL").FieldNo, record_.data(), v.data(), false, false);
    // The table side is never forced.
    access_.PutTableField(Field("TOTAL").FieldNo, record_.data(), v.data(), false);
    EXPECT_EQ(calc_.calls, 2);
    bool blank = false;
    // With a null destination only the NULL flag comes back. TOTAL is not NULL because the forced
    // put above gave it a value.
    access_.GetField(Field("TOTAL").FieldNo, record_.data(), nullptr, blank);
    EXPECT_FALSE(blank);
}

TEST_F(FieldAccessTest, LookupsFindByPositionNumberAndCaseBlindName) {
    EXPECT_EQ(access_.FindFieldDescByName("name").FieldNo, 1);
    EXPECT_EQ(access_.FindTableFieldDescByName("lower").FieldName, "Lower");
    EXPECT_EQ(access_.GetFieldDescByPosition(4).FieldName, "FLAG");
    EXPECT_EQ(access_.FindFieldDescByNumber(7).FieldName, "COUNT");
    // An unknown name gives field number 0 here instead of an error.
    EXPECT_EQ(access_.GetFieldNumber("count"), 7);
    EXPECT_EQ(access_.GetFieldNumber("nothing"), 0);

    struct Unknown {
        std::function<void()> lookup;
        const char* message;
    };
    // Each bad look-up must raise KELPAR_OUTOFRANGE whose text is the number or name asked for.
    // Field 10 is out of range because there are only nine fields.
    const Unknown unknown[] = {
        {[&] { access_.GetFieldDesc(0); }, "0"},
        {[&] { access_.GetFieldDesc(10); }, "10"},
        {[&] { access_.GetTableFieldDesc(-1); }, "-1"},
        {[&] { access_.FindFieldDescByNumber(99); }, "99"},
        {[&] { access_.FindTableFieldDescByName("nothing"); }, "nothing"},
        {[&] {
             bool blank;
             access_.GetField(11, record_.data(), nullptr, blank);
         },
         "11"},
        {[&] { access_.PutTableField(12, record_.data(), nullptr, false); }, "12"},
    };
    // Every error also names the table and database set in SetUp.
    for (const Unknown& u : unknown) {
        const EKELPAREngineError e = ErrorOf(u.lookup);
        EXPECT_EQ(e.ErrorCode, KELPAR_OUTOFRANGE) << u.message;
        EXPECT_EQ(e.ErrorText, u.message);
        EXPECT_EQ(e.ErrorTable, "people");
        EXPECT_EQ(e.ErrorDatabase, "/data");
    }
}

// Without restructuring, GetFieldDesc(1) takes the first entry by position, so it returns NAME
// even though NAME now carries number 5. With restructuring on, the same call matches FieldNo, so
// 1 finds MEMO and 5 finds NAME.
TEST_F(FieldAccessTest, RestructuringAddressesFieldsByNumber) {
    std::vector<TFieldDesc> list = fields_;
    list[0].FieldNo = 5;  // a moved field keeps its number
    list[4].FieldNo = 1;
    access_.SetFieldList(&list);
    EXPECT_EQ(access_.GetFieldDesc(1).FieldName, "NAME");
    access_.SetRestructuring(true);
    EXPECT_EQ(access_.GetFieldDesc(1).FieldName, "MEMO");
    EXPECT_EQ(access_.GetFieldDesc(5).FieldName, "NAME");
}

// The column list holds a renamed COUNT whose BaseField 7 points back at the table's COUNT, and a
// copy of TOTAL. A name is matched case-blind among the columns.
TEST_F(FieldAccessTest, LinkedFieldsMapAQueryColumnToItsTableField) {
    std::vector<TFieldDesc> columns = {fields_[6], fields_[8]};
    columns[0].FieldName = "HowMany";
    columns[0].BaseField = 7;
    access_.SetFieldList(&columns);
    TFieldDesc desc;
    ASSERT_TRUE(access_.GetLinkedFieldDesc("howmany", desc));
    EXPECT_EQ(desc.FieldName, "COUNT");
    // TOTAL is a column but maps to no table field, so the answer is false.
    EXPECT_FALSE(access_.GetLinkedFieldDesc("TOTAL", desc));
    // "COUNT" is no longer a column name, so the look-up raises an error instead of returning
    // false.
    EXPECT_EQ(ErrorOf([&] { access_.GetLinkedFieldDesc("COUNT", desc); }).ErrorCode, KELPAR_OUTOFRANGE);
}

// Placing a four-byte integer two bytes before the record's end would run past the record. Both
// put and get refuse it with KELPAR_INVALIDFLDTYPE.
TEST_F(FieldAccessTest, AFieldOutsideTheRecordIsNeverTouched) {
    TFieldDesc beyond = Field("COUNT");
    beyond.Offset = static_cast<uint16_t>(record_size_ - 2);
    const std::vector<uint8_t> v = Int32(1);
    bool blank = false;
    EXPECT_EQ(ErrorOf([&] { access_.PutFieldValue(beyond, record_.data(), v.data(), false, false); }).ErrorCode,
              KELPAR_INVALIDFLDTYPE);
    EXPECT_EQ(ErrorOf([&] { access_.GetFieldValue(beyond, record_.data(), nullptr, blank); }).ErrorCode,
              KELPAR_INVALIDFLDTYPE);
    // A computed column without bytes in the table's record reads as NULL
    // and takes no value.
    TFieldDesc computed = Field("TOTAL");
    // Offset 0 stands for a computed column that has no bytes in the table's record.
    computed.Offset = 0;
    access_.PutFieldValue(computed, record_.data(), v.data(), true, false);
    access_.GetFieldValue(computed, record_.data(), nullptr, blank);
    EXPECT_TRUE(blank);
    // The record must equal a fresh image byte for byte, so neither the refused writes nor the
    // forced put changed anything.
    EXPECT_EQ(record_, MakeRecord(record_size_, 77));
}

}  // namespace
}  // namespace kelpar
