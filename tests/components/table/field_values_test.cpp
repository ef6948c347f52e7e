// Every field class set through its typed accessors with edge values on a
// table component, and read back by a fresh process: a value is stored as
// given or refused with nothing stored, never as another valid-looking value.
// The same table runs under the C locale and under one with a decimal comma.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "components/framework/field_values.h"
#include "components/session/kelpar_session.h"
#include "components/table/kelpar_table.h"
#include "components/table/stored_values.h"
#include "support/locale_folder_test.h"
#include "support/table_layout.h"

namespace kelpar::testing {
namespace {

// Expected stored bytes of a date field: the day number that TryEncodeDayNumber gives for the
// calendar date. The EXPECT_TRUE fails the test if the encoder refuses the date, so an expectation
// never rests on a date the encoder does not take.
Native Day(int year, int month, int day) {
    int32_t number = 0;
    EXPECT_TRUE(field_values::TryEncodeDayNumber(year, month, day, number));
    return As(number);
}

// Large, Money and Flag each return a Setter that copies its value into a lambda. The lambda
// applies the value to whichever field it is handed, through that type's own accessor.
Setter Large(int64_t v) {
    return [v](TField& f) { f.SetAsLargeInt(v); };
}
// The currency accessor takes ten-thousandths, so Money(-15000) is -1.5. The case "-1.5 currency"
// expects a float field to store it as the double -1.5.
Setter Money(int64_t tenThousandths) {
    return [tenThousandths](TField& f) { f.SetAsCurrency(tenThousandths); };
}
Setter Flag(bool v) {
    return [v](TField& f) { f.SetAsBoolean(v); };
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMaxDouble = std::numeric_limits<double>::max();
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// Each ValueCase names a column, a label for the failure trace, the setter that gives the value,
// and either the exact bytes expected or kRefused. Rows are grouped by field class, and each group
// has texts, numbers and values of other classes at and just past its range.
std::vector<ValueCase> Cases() {
    // The date-time value of the last day a date field takes: kLastDayNumber moved into the scale
    // When takes by subtracting kDateDeltaDays, the same shift that makes 1.0 - kDateDeltaDays the
    // first day, stored as Day(1, 1, 1). The cases then pin both edges, with lastDay stored as
    // 9999-12-31 and lastDay + 1 refused.
    const double lastDay = field_values::kLastDayNumber - field_values::kDateDeltaDays;
    // Rounding and range rules the rows pin: 32767.4 goes into a smallint as 32767, but 32767.5 is
    // refused. Money(-327684999), which is -32768.4999, is stored, while -32768.5 is refused.
    // Currency 900719925474.4999 goes into a large integer as 900719925474. The lowest currency,
    // -922337203685477.5808, becomes -922337203685478. In a two-decimal BCD, '12.345' is stored as
    // 12.34. For a timestamp, 11:59:59.999 PM adds 86399999 ms (23·3600000 + 59·60000 + 59·1000 +
    // 999) to days times 86400000. Noon, 0.5 day, is 43200000 ms.
    return {
        // Small integer.
        {"S", "'32767'", Text("32767"), As<int16_t>(32767)},
        {"S", "'-32768'", Text("-32768"), As<int16_t>(-32768)},
        {"S", "'+5'", Text("+5"), As<int16_t>(5)},
        {"S", "'32768'", Text("32768"), kRefused},
        {"S", "'70000'", Text("70000"), kRefused},
        {"S", "'--5'", Text("--5"), kRefused},
        {"S", "'+-5'", Text("+-5"), kRefused},
        {"S", "'1e3'", Text("1e3"), kRefused},
        {"S", "'18446744073709551617'", Text("18446744073709551617"), kRefused},
        {"S", "70000", Int(70000), kRefused},
        {"S", "-32769", Int(-32769), kRefused},
        {"S", "32767.4", Float(32767.4), As<int16_t>(32767)},
        {"S", "32767.5", Float(32767.5), kRefused},
        {"S", "NaN", Float(kNaN), kRefused},
        {"S", "inf", Float(kInf), kRefused},
        {"S", "min int64", Large(kMinInt64), kRefused},
        {"S", "true", Flag(true), As<int16_t>(1)},
        {"S", "-3.2768 currency", Money(-327684999), As<int16_t>(-32768)},
        {"S", "-3.2768.5 currency", Money(-327685000), kRefused},
        // Word.
        {"W", "'65535'", Text("65535"), As<uint16_t>(65535)},
        {"W", "'-1'", Text("-1"), kRefused},
        {"W", "'65536'", Text("65536"), kRefused},
        {"W", "'+-5'", Text("+-5"), kRefused},
        {"W", "-1", Int(-1), kRefused},
        {"W", "70000", Int(70000), kRefused},
        // Integer.
        {"I", "'2147483647'", Text("2147483647"), As<int32_t>(2147483647)},
        {"I", "'-2147483648'", Text("-2147483648"), As<int32_t>(-2147483647 - 1)},
        {"I", "'2147483648'", Text("2147483648"), kRefused},
        {"I", "'--5'", Text("--5"), kRefused},
        {"I", "'+-5'", Text("+-5"), kRefused},
        {"I", "'5.0'", Text("5.0"), kRefused},
        {"I", "5000000000", Large(5000000000), kRefused},
        {"I", "-2147483648.0", Float(-2147483648.0), As<int32_t>(-2147483647 - 1)},
        {"I", "2147483647.6", Float(2147483647.6), kRefused},
        {"I", "1e300", Float(1e300), kRefused},
        {"I", "max currency", Money(kMaxInt64), kRefused},
        // Large integer.
        {"L", "'9223372036854775807'", Text("9223372036854775807"), As<int64_t>(kMaxInt64)},
        {"L", "'-9223372036854775808'", Text("-9223372036854775808"), As<int64_t>(kMinInt64)},
        {"L", "'9223372036854775808'", Text("9223372036854775808"), kRefused},
        {"L", "'92233720368547758080'", Text("92233720368547758080"), kRefused},
        {"L", "'--5'", Text("--5"), kRefused},
        {"L", "'+-5'", Text("+-5"), kRefused},
        {"L", "2^63", Float(9223372036854775808.0), kRefused},
        {"L", "-2^63", Float(-9223372036854775808.0), As<int64_t>(kMinInt64)},
        {"L", "NaN", Float(kNaN), kRefused},
        // 900719925474.4999 rounds down; through a double it became .5.
        {"L", "900719925474.4999 currency", Money(9007199254744999), As<int64_t>(900719925474)},
        {"L", "min currency", Money(kMinInt64), As<int64_t>(-922337203685478)},
        // Float.
        {"F", "'1.5'", Text("1.5"), As<double>(1.5)},
        {"F", "' -2.25 '", Text(" -2.25 "), As<double>(-2.25)},
        {"F", "'1.7976931348623157e308'", Text("1.7976931348623157e308"), As<double>(kMaxDouble)},
        {"F", "'1e-400'", Text("1e-400"), As<double>(0.0)},
        {"F", "'1e400'", Text("1e400"), kRefused},
        {"F", "'-1e400'", Text("-1e400"), kRefused},
        {"F", "'--5'", Text("--5"), kRefused},
        {"F", "'+-5'", Text("+-5"), kRefused},
        {"F", "'1,5'", Text("1,5"), kRefused},
        {"F", "'nan'", Text("nan"), kRefused},
        {"F", "NaN", Float(kNaN), kRefused},
        {"F", "inf", Float(kInf), kRefused},
        {"F", "-inf", Float(-kInf), kRefused},
        {"F", "max double", Float(kMaxDouble), As<double>(kMaxDouble)},
        {"F", "smallest double", Float(std::numeric_limits<double>::denorm_min()),
         As<double>(std::numeric_limits<double>::denorm_min())},
        {"F", "-2^53", Large(-(int64_t{1} << 53)), As<double>(-9007199254740992.0)},
        {"F", "-1.5 currency", Money(-15000), As<double>(-1.5)},
        // Money.
        {"C", "'12.345'", Text("12.345"), As<double>(12.345)},
        {"C", "'1e400'", Text("1e400"), kRefused},
        {"C", "'--5'", Text("--5"), kRefused},
        {"C", "'+-5'", Text("+-5"), kRefused},
        {"C", "NaN", Float(kNaN), kRefused},
        {"C", "-2.5E15", Float(-2.5e15), As<double>(-2.5e15)},
        {"C", "1E300", Float(1e300), As<double>(1e300)},
        // Boolean.
        {"B", "'true'", Text("true"), As<int16_t>(1)},
        {"B", "'FALSE'", Text("FALSE"), As<int16_t>(0)},
        {"B", "'1'", Text("1"), kRefused},
        {"B", "NaN", Float(kNaN), kRefused},
        {"B", "NaN date-time", When(kNaN), kRefused},
        {"B", "0.0", Float(0.0), As<int16_t>(0)},
        {"B", "-0.5", Float(-0.5), As<int16_t>(1)},
        {"B", "2", Int(2), As<int16_t>(1)},
        // BCD with two decimals.
        {"N", "'12.345'", Text("12.345"), Bcd("12.34", 2)},
        {"N", "'1e3'", Text("1e3"), Bcd("1000", 2)},
        {"N", "'999999999999999999999999999999.99'", Text("999999999999999999999999999999.99"),
         Bcd("999999999999999999999999999999.99", 2)},
        {"N", "'1e30'", Text("1e30"), kRefused},
        {"N", "'1e400'", Text("1e400"), kRefused},
        {"N", "'--5'", Text("--5"), kRefused},
        {"N", "'+-5'", Text("+-5"), kRefused},
        {"N", "NaN", Float(kNaN), kRefused},
        {"N", "1e300", Float(1e300), kRefused},
        {"N", "min currency", Money(kMinInt64), Bcd("-922337203685477.58", 2)},
        // Date.
        {"D", "'2024-02-29'", Text("2024-02-29"), Day(2024, 2, 29)},
        {"D", "'9999-12-31'", Text("9999-12-31"), Day(9999, 12, 31)},
        {"D", "'2023-02-29'", Text("2023-02-29"), kRefused},
        {"D", "last day", When(lastDay), Day(9999, 12, 31)},
        {"D", "first day", When(1.0 - field_values::kDateDeltaDays), Day(1, 1, 1)},
        {"D", "after the last day", When(lastDay + 1), kRefused},
        {"D", "before the first day", When(-static_cast<double>(field_values::kDateDeltaDays)), kRefused},
        {"D", "1e9 days", When(1e9), kRefused},
        {"D", "NaN", When(kNaN), kRefused},
        // Time.
        {"T", "'11:59:59.999 PM'", Text("11:59:59.999 PM"), As<int32_t>(86399999)},
        {"T", "'24:00'", Text("24:00"), kRefused},
        {"T", "noon", When(0.5), As<int32_t>(43200000)},
        {"T", "NaN", When(kNaN), kRefused},
        // Timestamp.
        {"DT", "'9999-12-31 11:59:59.999 PM'", Text("9999-12-31 11:59:59.999 PM"),
         As<double>(3652059.0 * 86400000 + 86399999)},
        {"DT", "inf", When(kInf), kRefused},
        {"DT", "1e9 days", When(1e9), kRefused},
    };
}

// Column names in the order MakeTable lays them out after Id. kSizes gives, index for index, how
// many stored bytes ExpectStoredAsGiven compares for each; a two-decimal BCD takes 34 bytes.
const char* const kColumns[] = {"S", "W", "I", "L", "F", "C", "B", "N", "D", "T", "DT"};
// Bytes of each column's stored value, in the order above.
const size_t kSizes[] = {2, 2, 4, 8, 8, 8, 2, 34, 4, 4, 8};

// Parameterized by a locale name from the instantiation below. Folder() gives the folder the table
// file goes in.
class FieldValuesTest : public LocaleFolderTest {
protected:
    // Creates the table file with Id and one column per field class, named as in kColumns. N is a
    // BCD with two decimals. The table is left closed, so the caller opens it.
    void MakeTable(TKELPARTable& table) {
        LayOut(table, Folder() + "vals.dat",
               {{"Id", ftInteger}, {"S", ftSmallint}, {"W", ftWord}, {"I", ftInteger}, {"L", ftLargeint},
                {"F", ftFloat}, {"C", ftCurrency}, {"B", ftBoolean}, {"N", ftBCD, 2}, {"D", ftDate},
                {"T", ftTime}, {"DT", ftDateTime}});
        table.CreateTable();
    }
};

// The table lives in its own scope so that it is closed and destroyed before the session is
// deactivated and the file is read back.
TEST_P(FieldValuesTest, EachAccessorStoresTheValueGivenOrRefusesIt) {
    const std::vector<ValueCase> cases = Cases();
    {
        TKELPARTable table;
        MakeTable(table);
        table.Open();
        // One row per case, each value given through its setter. A refused value must leave its
        // column with nothing stored.
        SetEachCase(table, cases);
        table.Close();
    }
    // Deactivating the default session releases the databases it opened. The read-back therefore
    // sees the file as written, not anything the session still holds.
    DefaultSession()->SetActive(false);

    // For each case, compares the bytes of its column in its row, sized by kSizes, with the
    // expected bytes, or checks that nothing was stored when the case is kRefused.
    ExpectStoredAsGiven(Folder(), cases, kColumns, kSizes);
}

// Every case runs once in the C locale and once in a locale with a decimal comma. Texts such as
// '1.5' and '1,5' must give the same result in both; LocaleName names each run.
INSTANTIATE_TEST_SUITE_P(Locales, FieldValuesTest, ::testing::Values("C", "de_DE.UTF-8"), LocaleName);

}  // namespace
}  // namespace kelpar::testing
