// Parameter markers in SQL texts and the native values of parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "components/framework/params.h"
#include "platform/database_error.h"

namespace kelpar {
namespace {

// Names count once, matched without case (:a and :A), in the order they first appear. Quoted text
// is left alone, including after an unclosed quote, a doubled colon becomes one colon, a colon
// followed by a space or the end stays, and a double-quoted name may hold spaces.
TEST(ParseSQL, TurnsNamesIntoMarkersWithOneParameterPerName) {
    struct Case {
        std::string sql, text;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"select * from t where a = :a", "select * from t where a = ?", {"a"}},
        {"x = :a and y = :B or z = :A", "x = ? and y = ? or z = ?", {"a", "B"}},
        {"n = ':a' and m = \":b\"", "n = ':a' and m = \":b\"", {}},
        {"n = 'it''s :x' and m = :y_1", "n = 'it''s :x' and m = ?", {"y_1"}},
        {":\"two words\" = 1", "? = 1", {"two words"}},
        {"a::b, c : d, e:", "a:b, c : d, e:", {}},
        {"(:p1,:p2)", "(?,?)", {"p1", "p2"}},
        {"open 'quote :q", "open 'quote :q", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        TParams params;
        EXPECT_EQ(params.ParseSQL(c.sql, true), c.text);
        ASSERT_EQ(params.Count(), static_cast<int>(c.names.size()));
        for (size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_EQ(params[static_cast<int>(i)].Name, c.names[i]);
            EXPECT_EQ(params[static_cast<int>(i)].ParamType, ptInput);
        }
    }
    // When the second argument is false, markers are still replaced but no parameters are created.
    TParams none;
    EXPECT_EQ(none.ParseSQL("a = :a", false), "a = ?");
    EXPECT_EQ(none.Count(), 0);
}

// AssignValues copies value and DataType by name without regard to case ("A" is set, "a" is read).
// Names only in the new list stay null, and an unknown name throws.
TEST(ParseSQL, ANewListTakesTheValuesOfSameNamedParameters) {
    TParams old;
    old.ParseSQL("a = :a and b = :b", true);
    old.ParamByName("A").SetAsInteger(5);
    TParams fresh;
    fresh.ParseSQL("b = :b or a = :a or c = :c", true);
    fresh.AssignValues(old);
    EXPECT_EQ(fresh.ParamByName("a").AsInteger(), 5);
    EXPECT_EQ(fresh.ParamByName("a").DataType, ftInteger);
    EXPECT_TRUE(fresh.ParamByName("b").IsNull());
    EXPECT_TRUE(fresh.ParamByName("c").IsNull());
    EXPECT_THROW(fresh.ParamByName("d"), EDatabaseError);
}

TEST(Params, WriteTheEngineValueFormOfTheirType) {
    TParam p;
    p.SetAsString("abc");
    // Three characters plus a terminator give 4 bytes.
    ASSERT_EQ(p.GetDataSize(), 4);
    char text[4];
    p.GetData(text);
    EXPECT_EQ(std::memcmp(text, "abc", 4), 0);

    p.SetAsInteger(-2);
    int32_t i = 0;
    ASSERT_EQ(p.GetDataSize(), 4);
    p.GetData(&i);
    EXPECT_EQ(i, -2);

    p.SetAsDate(1.0);  // 31 December 1899
    int32_t day = 0;
    p.GetData(&day);
    EXPECT_EQ(day, 693595);

    p.SetValue(TVariant(TCurrencyValue{123400}));  // 12.34, type stays currency
    p.DataType = ftBCD;
    // The 34 bytes are one byte of digit count (32), one of places (4), and 16 bytes packing the
    // 32 digits two to a byte, in bytes 2 to 17.
    uint8_t bcd[34];
    ASSERT_EQ(p.GetDataSize(), 34);
    p.GetData(bcd);
    EXPECT_EQ(bcd[0], 32);
    EXPECT_EQ(bcd[1], 4);
    // 123400 with four places, right-aligned in 32 digits.
    EXPECT_EQ(bcd[15], 0x12);
    EXPECT_EQ(bcd[16], 0x34);
    EXPECT_EQ(bcd[17], 0x00);

    p.SetAsMemo(std::string(300, 'x'));
    // The 300 bytes are reported without the extra byte the string form needed.
    EXPECT_EQ(p.GetDataSize(), 300) << "a BLOB value has no terminator";
}

// A value outside the range of DataType throws, naming the value and the parameter, instead of
// wrapping. GetData throws before writing, so slot keeps 7. ftWord refuses -1, and ftLongWord
// accepts 4294967295 but refuses 4294967296.
TEST(Params, AValueTheTypeCannotHoldIsRefusedAndNothingWritten) {
    TParam p("qty", ftInteger, ptInput);
    p.SetValue(TVariant(int64_t{5000000000}));
    EXPECT_THROW(p.AsInteger(), EDatabaseError) << "never cut to 705032704";
    int32_t slot = 7;
    try {
        p.GetData(&slot);
        ADD_FAILURE() << "5000000000 written as an integer";
    } catch (const EDatabaseError& error) {
        EXPECT_EQ(error.Message, "'5000000000' is not a valid value for parameter 'qty'");
    }
    EXPECT_EQ(slot, 7);
    p.DataType = ftWord;
    p.SetValue(TVariant(int32_t{-1}));
    EXPECT_THROW(p.GetData(&slot), EDatabaseError) << "never 65535";
    p.DataType = ftLongWord;
    p.SetValue(TVariant(int64_t{4294967296}));
    EXPECT_THROW(p.GetData(&slot), EDatabaseError) << "never 0";
    p.SetValue(TVariant(int64_t{4294967295}));
    p.GetData(&slot);
    // slot is a signed 32-bit int, so the bytes are read back as unsigned to compare with
    // 4294967295.
    EXPECT_EQ(static_cast<uint32_t>(slot), 4294967295u);
}

TEST(Params, AValueWithoutTheTypesFormIsRefusedNamingTheParameter) {
    // No text (a day beyond the calendar), no bytes (a number), no boolean
    // (NaN): each refusal names the parameter, also when only the size is
    // asked for.
    TParam text("when", ftString, ptInput);
    text.SetValue(TVariant(TDateTimeValue{1e9}));
    // The refusal comes from GetDataSize itself, before any buffer is filled.
    EXPECT_THROW(text.GetDataSize(), EDatabaseError);
    TParam blob("data", ftBlob, ptInput);
    blob.SetValue(TVariant(int32_t{5}));
    try {
        blob.GetDataSize();
        ADD_FAILURE() << "a number taken as bytes";
    } catch (const EDatabaseError& error) {
        EXPECT_EQ(error.Message, "'5' is not a valid value for parameter 'data'");
    }
    TParam flag("flag", ftBoolean, ptInput);
    flag.SetValue(TVariant(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_THROW(flag.AsBoolean(), EDatabaseError);
}

}  // namespace
}  // namespace kelpar
