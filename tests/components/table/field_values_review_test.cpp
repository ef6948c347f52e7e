// Field classes given edge values through their setters, on a table
// component, and read back as stored bytes by a fresh process: texts of
// every unusual shape, doubles the shortest text of which has more than 15
// digits, numbers given to a short string field, date-times far beyond the
// calendar. Each value is stored as given or refused with nothing stored;
// Locate finds a row only for a key its value equals. Each case runs in the
// C locale and in one with a decimal comma.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "components/framework/field_values.h"
#include "components/session/kelpar_session.h"
#include "components/table/kelpar_table.h"
#include "components/table/stored_values.h"
#include "platform/convert_error.h"
#include "platform/database_error.h"
#include "support/locale_folder_test.h"
#include "support/table_layout.h"

namespace kelpar::testing {
namespace {

Setter Variant(TVariant v) {
    return [v](TField& f) { f.SetAsVariant(v); };
}
Native Chars(const char* text) {
    Native bytes(6, 0);
    std::memcpy(bytes.data(), text, std::strlen(text));
    return bytes;
}

constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();

std::vector<ValueCase> Cases() {
    return {
        {"S5", "12345", Int(12345), Chars("12345")},
        {"S5", "-1.5", Float(-1.5), Chars("-1.5")},
        // Texts of unusual shapes: only one optional sign, digits and
        // blanks (spaces) around them are numbers.
        {"I", "' 12 '", Text(" 12 "), As<int32_t>(12)},
        {"I", "'0000000000000000000000012'", Text("0000000000000000000000012"), As<int32_t>(12)},
        {"I", "'-0'", Text("-0"), As<int32_t>(0)},
        {"I", "'+'", Text("+"), kRefused},
        {"I", "'-'", Text("-"), kRefused},
        {"I", "'0x10'", Text("0x10"), kRefused},
        {"I", "tab 12", Text("\t12"), kRefused},
        {"I", "'1 2'", Text("1 2"), kRefused},
        {"I", "'12e0'", Text("12e0"), kRefused},
        {"L", "'18446744073709551616'", Text("18446744073709551616"), kRefused},
        {"L", "'-18446744073709551617'", Text("-18446744073709551617"), kRefused},
        {"F", "'inf'", Text("inf"), kRefused},
        {"F", "'INF'", Text("INF"), kRefused},
        {"F", "'0x10'", Text("0x10"), kRefused},
        {"F", "'.5'", Text(".5"), As<double>(0.5)},
        {"F", "'5.'", Text("5."), As<double>(5.0)},
        {"F", "'.'", Text("."), kRefused},
        {"F", "'1e'", Text("1e"), kRefused},
        {"F", "'1e+'", Text("1e+"), kRefused},
        {"F", "'1e--5'", Text("1e--5"), kRefused},
        {"F", "'-0'", Text("-0"), As<double>(-0.0)},
        {"F", "'4.9406564584124654e-324'", Text("4.9406564584124654e-324"), As<double>(kDenormMin)},
        {"F", "'1.7976931348623159e308'", Text("1.7976931348623159e308"), kRefused},
        {"F", "'1e99999999999999999999'", Text("1e99999999999999999999"), kRefused},
        {"C", "'-0x1p3'", Text("-0x1p3"), kRefused},
        {"N4", "'  -12.5  '", Text("  -12.5  "), Bcd("-12.5", 4)},
        {"N4", "'-0.00001'", Text("-0.00001"), Bcd("0", 4)},
        {"N4", "'1e-99999999'", Text("1e-99999999"), Bcd("0", 4)},
        {"N4", "'.'", Text("."), kRefused},
        {"N4", "0.1", Float(0.1), Bcd("0.1", 4)},
        {"N4", "inf", Float(std::numeric_limits<double>::infinity()), kRefused},
        // Date-times beyond the calendar are no date-times, whatever part
        // of them a field keeps.
        {"DT", "-1e9 days", When(-1e9), kRefused},
        {"DT", "NaN days", When(std::numeric_limits<double>::quiet_NaN()), kRefused},
        {"D", "-0.5 day", When(-0.5), As<int32_t>(field_values::kDateDeltaDays)},
        {"T", "noon a day before", When(-1.5), As<int32_t>(43200000)},
    };
}

// A double whose shortest text has 16 or 17 digits is a value a
// four-decimal BCD holds exactly; its text of 15 digits is another.
std::vector<ValueCase> BcdFromDoubleCases() {
    return {
        {"N4", "123456789012.3456", Float(123456789012.3456), Bcd("123456789012.3456", 4)},
        {"N4", "1234567890123456", Float(1234567890123456.0), Bcd("1234567890123456", 4)},
        {"N4", "variant 2^53", Variant(TVariant(9007199254740992.0)), Bcd("9007199254740992", 4)},
    };
}

// A number or a date given to a string field too short for its text: cut,
// its text would be another number or date.
std::vector<ValueCase> NumberIntoAShortStringCases() {
    return {
        {"S5", "1234567", Int(1234567), kRefused},
        {"S5", "1234567.5", Float(1234567.5), kRefused},
        {"S5", "-0.000001", Float(-0.000001), Chars("-1E-6")},  // its text fits: stored whole
        {"S5", "2024-01-01", When(45292.0), kRefused},
    };
}

// A date-time far beyond the calendar is no date-time: a time field refuses
// it as the date and timestamp classes do, instead of taking midnight.
std::vector<ValueCase> TimeBeyondTheCalendarCases() {
    return {
        {"T", "1e300 days", When(1e300), kRefused},
        {"T", "-1e20 days", When(-1e20), kRefused},
        {"T", "1e300 as a float", Float(1e300), kRefused},
    };
}

const char* const kColumns[] = {"S5", "I", "L", "F", "C", "N4", "D", "T", "DT"};
const size_t kSizes[] = {6, 4, 8, 8, 8, 34, 4, 4, 8};

class FieldValuesReviewTest : public LocaleFolderTest {
protected:
    // Sets each case on a row of its own, then compares every row as a
    // fresh process reads it.
    void Run(const std::vector<ValueCase>& cases) {
        {
            TKELPARTable table;
            LayOut(table, Folder() + "vals.dat",
                   {{"Id", ftInteger}, {"S5", ftString, 5}, {"I", ftInteger}, {"L", ftLargeint}, {"F", ftFloat},
                    {"C", ftCurrency}, {"N4", ftBCD, 4}, {"D", ftDate}, {"T", ftTime}, {"DT", ftDateTime}});
            table.CreateTable();
            table.Open();
            SetEachCase(table, cases);
            table.Close();
        }
        DefaultSession()->SetActive(false);

        ExpectStoredAsGiven(Folder(), cases, kColumns, kSizes);
    }
};

TEST_P(FieldValuesReviewTest, UnusualValuesAreStoredAsGivenOrRefused) { Run(Cases()); }

TEST_P(FieldValuesReviewTest, ABcdFieldStoresTheDoubleItIsGiven) { Run(BcdFromDoubleCases()); }

TEST_P(FieldValuesReviewTest, ANumberGivenToAShortStringFieldIsNotCut) {
    Run(NumberIntoAShortStringCases());
}

TEST_P(FieldValuesReviewTest, ATimeFieldRefusesADateTimeBeyondTheCalendar) {
    Run(TimeBeyondTheCalendarCases());
}

// Locate finds a row only when its value equals the key: a key no value
// of the column's class equals finds nothing.
struct LocateCase {
    const char* field;
    const char* what;
    TVariant key;
    const char* found;  // the Id of the row found; "" none; nullptr refused
};

// `indexed`: I and N4 have an index each, so Locate searches the index
// instead of scanning through a filter.
void LocateEach(const std::string& folder, const std::vector<LocateCase>& cases, bool indexed = false) {
    TKELPARTable table;
    LayOut(table, folder + "vals.dat", {{"Id", ftInteger}, {"I", ftInteger}, {"N4", ftBCD, 4}});
    if (indexed) {
        table.IndexDefs().Add("ByI", "I", {});
        table.IndexDefs().Add("ByN4", "N4", {});
    }
    table.CreateTable();
    table.Open();
    table.AppendRecord({1, 1});
    table.AppendRecord({2, 2});
    table.Append();
    table.FieldByName("Id")->SetAsInteger(3);
    table.FieldByName("N4")->SetAsString("123456789012.346");
    table.Post();
    for (const LocateCase& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " = " + c.what);
        bool found = false, refused = false;
        try {
            found = table.Locate(c.field, c.key, {});
        } catch (const EConvertError&) {
            refused = true;
        } catch (const EDatabaseError&) {
            refused = true;
        }
        if (!c.found) {
            EXPECT_TRUE(refused);
            continue;
        }
        EXPECT_FALSE(refused);
        EXPECT_EQ(found ? table.FieldByName("Id")->AsString() : "", c.found);
    }
    table.Close();
}

TEST_P(FieldValuesReviewTest, LocateFindsTheRowHoldingTheKeyOrRefusesIt) {
    LocateEach(Folder(), {
                             {"I", "2.0", TVariant(2.0), "2"},
                             {"I", "'1.5'", TVariant(std::string("1.5")), nullptr},
                             {"I", "5000000000", TVariant(int64_t{5000000000}), nullptr},
                             {"I", "'--2'", TVariant(std::string("--2")), nullptr},
                             {"N4", "'123456789012.346'", TVariant(std::string("123456789012.346")), "3"},
                             {"N4", "NaN", TVariant(std::numeric_limits<double>::quiet_NaN()), nullptr},
                         });
}

TEST_P(FieldValuesReviewTest, LocateFindsNoRowForAKeyNoValueOfTheColumnEquals) {
    LocateEach(Folder(), {
                             {"I", "1.5", TVariant(1.5), ""},
                             {"I", "1.5 currency", TVariant(TCurrencyValue{15000}), ""},
                             {"N4", "123456789012.3456", TVariant(123456789012.3456), ""},
                         });
}

TEST_P(FieldValuesReviewTest, LocateOnAnIndexFindsNoRowForAKeyNoValueOfTheColumnEquals) {
    LocateEach(Folder(),
               {
                   {"I", "2.0", TVariant(2.0), "2"},
                   {"I", "2 currency", TVariant(TCurrencyValue{20000}), "2"},
                   {"I", "1.5", TVariant(1.5), ""},
                   {"I", "1.5 currency", TVariant(TCurrencyValue{15000}), ""},
                   {"I", "'1.5'", TVariant(std::string("1.5")), nullptr},
                   {"N4", "123456789012.346", TVariant(123456789012.346), "3"},
                   {"N4", "123456789012.3456", TVariant(123456789012.3456), ""},
                   {"N4", "'123456789012.3460'", TVariant(std::string("123456789012.3460")), "3"},
                   {"N4", "'123456789012.34600001'", TVariant(std::string("123456789012.34600001")), ""},
               },
               true);
}

INSTANTIATE_TEST_SUITE_P(Locales, FieldValuesReviewTest, ::testing::Values("C", "de_DE.UTF-8"), LocaleName);

}  // namespace
}  // namespace kelpar::testing
