// A query parameter whose data type cannot hold its value is refused, with
// the parameter named, before the statement runs; a value that fits travels
// exactly. Each data type meets values at, past and far past its limits, in
// an INSERT and in a WHERE over rows that hold what a cut value would be:
// the WHERE finds no row but those holding the very value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "components/framework/field_values.h"
#include "components/query/kelpar_query.h"
#include "components/session/kelpar_session.h"
#include "components/table/kelpar_table.h"
#include "platform/database_error.h"
#include "components/support/error_message.h"
#include "support/table_check.h"
#include "support/table_layout.h"
#include "support/temp_dir.h"

namespace kelpar::testing {
namespace {

// NaN and infinity are doubles that fit no column here, and every case that uses them expects a
// refusal.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One parameter value and the column it goes to; fits says whether the query must take it exactly
// (true) or refuse it, naming the parameter (false).
struct Case {
    TFieldType type;
    const char* column;
    TVariant value;
    bool fits;
};

// Built anew on each call, so both tests walk the same list; in the insert test a case's index
// also serves as the Id of its row.
std::vector<Case> Cases() {
    // The last calendar day as a date-time number; lastDay + 1 is one day beyond it and 1e9 far
    // beyond, and both must be refused.
    const double lastDay = field_values::kLastDayNumber - field_values::kDateDeltaDays;
    return {
        {ftSmallint, "S", TVariant(int32_t{32767}), true},
        {ftSmallint, "S", TVariant(int32_t{-32768}), true},
        {ftSmallint, "S", TVariant(int32_t{32768}), false},
        {ftSmallint, "S", TVariant(int32_t{70000}), false},
        {ftSmallint, "S", TVariant(int64_t{-5000000000}), false},
        {ftSmallint, "S", TVariant(std::string("--5")), false},
        {ftWord, "W", TVariant(int32_t{65535}), true},
        {ftWord, "W", TVariant(int32_t{0}), true},
        {ftWord, "W", TVariant(int32_t{-1}), false},
        {ftWord, "W", TVariant(int32_t{70000}), false},
        {ftWord, "W", TVariant(int64_t{5000000000}), false},
        {ftInteger, "I", TVariant(int32_t{2147483647}), true},
        {ftInteger, "I", TVariant(int32_t{-2147483647 - 1}), true},
        {ftInteger, "I", TVariant(int64_t{2147483648}), false},
        {ftInteger, "I", TVariant(int64_t{5000000000}), false},
        {ftInteger, "I", TVariant(1e300), false},
        {ftInteger, "I", TVariant(std::string("+-5")), false},
        {ftLargeint, "L", TVariant(std::numeric_limits<int64_t>::max()), true},
        {ftLargeint, "L", TVariant(std::numeric_limits<int64_t>::min()), true},
        {ftLargeint, "L", TVariant(std::string("9223372036854775808")), false},
        {ftLargeint, "L", TVariant(1e19), false},
        {ftFloat, "F", TVariant(std::numeric_limits<double>::max()), true},
        {ftFloat, "F", TVariant(-2.5), true},
        {ftFloat, "F", TVariant(kNaN), false},
        {ftFloat, "F", TVariant(kInf), false},
        {ftFloat, "F", TVariant(std::string("1e400")), false},
        {ftCurrency, "C", TVariant(1e300), true},
        {ftCurrency, "C", TVariant(-kInf), false},
        {ftBoolean, "B", TVariant(true), true},
        {ftBoolean, "B", TVariant(kNaN), false},
        {ftDate, "D", TVariant(TDateTimeValue{lastDay}), true},
        {ftDate, "D", TVariant(TDateTimeValue{lastDay + 1}), false},
        {ftDate, "D", TVariant(TDateTimeValue{1e9}), false},
    };
}

class ParamRangeTest : public ::testing::Test {
protected:
    // Each test gets table v freshly created in its own temporary folder, with one column per data
    // type under test besides Id.
    void SetUp() override {
        TKELPARTable table;
        LayOut(table, Folder() + "v.dat",
               {{"Id", ftInteger}, {"S", ftSmallint}, {"W", ftWord}, {"I", ftInteger}, {"L", ftLargeint},
                {"F", ftFloat}, {"C", ftCurrency}, {"B", ftBoolean}, {"D", ftDate}});
        table.CreateTable();
        // What a value cut to its type would have become: a WHERE with the
        // uncut value must not find these.
        table.Open();
        // Seeded Ids are negative, so they never meet the Ids 0, 1, 2… the insert test gives its
        // rows. 70000 cut to 16 bits leaves 70000 − 65536 = 4464, which this row holds in both S
        // and W.
        table.AppendRecord({-1, 4464, 4464});
        // -1 cut to an unsigned 16-bit word becomes 65535, which W holds here.
        table.AppendRecord({-2, -27008, 65535});
        // 5000000000 cut to 32 bits leaves 5000000000 − 4294967296 = 705032704, held here in I.
        table.AppendRecord({-3, -7936, 29952, 705032704});
        table.Close();
    }
    void TearDown() override {
        // Checks that the folder's tables are still sound after the test, then deactivates the
        // default session so the next test starts without it.
        EXPECT_TRUE(FolderTablesSound(Folder()));
        DefaultSession()->SetActive(false);
    }
    std::string Folder() const { return dir_.path() + "/"; }

    // The case's type is set on the parameter before its value, so the value meets that type's
    // checks.
    static void Give(TKELPARQuery& query, const char* name, const Case& c) {
        TParam& p = query.ParamByName(name);
        p.DataType = c.type;
        p.SetValue(c.value);
    }
    // A separate query counts rows each time, so the figure shows the table after the last
    // ExecSQL.
    int RowCount() {
        TKELPARQuery count;
        count.SetDatabaseName(Folder());
        count.SetSQL("SELECT COUNT(*) AS N FROM v");
        count.Open();
        return count.FieldByName("N")->AsInteger();
    }
    // The value as the refusal names it.
    static std::string Text(const TVariant& value) {
        try {
            return VarToString(value);
        } catch (...) {
            // When VarToString throws, as for a date-time past the calendar, the refusal is
            // expected to name the day number as float text.
            return field_values::FloatToText(VarToDouble(value));  // a date-time beyond the calendar
        }
    }
    // The field holds exactly the case's value.
    static bool Holds(const TField& field, const Case& c) {
        // Comparisons are exact, with no tolerance, so a value that lost any digit fails;
        // smallint, word, integer and largeint all go through the default branch as 64-bit
        // integers.
        switch (c.type) {
            case ftFloat:
            case ftCurrency: return field.AsFloat() == VarToDouble(c.value);
            case ftBoolean: return field.AsBoolean() == VarToBoolean(c.value);
            case ftDate: return field.AsDateTime() == VarToDateTime(c.value);
            default: return field.AsLargeInt() == VarToInt64(c.value);
        }
    }

    TempDir dir_;
};

TEST_F(ParamRangeTest, InsertStoresTheValueExactlyOrRefusesBeforeRunning) {
    const std::vector<Case> cases = Cases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(FieldTypeName(c.type)) + " " + Text(c.value));
        // Taken before the insert, so a refused value can be shown to have added no row.
        const int before = RowCount();
        TKELPARQuery insert;
        insert.SetDatabaseName(Folder());
        insert.SetSQL(std::string("INSERT INTO v (Id, ") + c.column + ") VALUES (:id, :p)");
        // Id i keeps each inserted row distinct and lets the read below find it by Id.
        insert.ParamByName("id").SetAsInteger(static_cast<int32_t>(i));
        Give(insert, "p", c);
        // MessageOf yields the error text, or "" when ExecSQL throws nothing.
        const std::string message = MessageOf([&] { insert.ExecSQL(); });
        if (!c.fits) {
            EXPECT_EQ(message, "'" + Text(c.value) + "' is not a valid value for parameter 'p'");
            EXPECT_EQ(RowCount(), before) << "nothing was inserted";
            continue;
        }
        // ASSERT rather than EXPECT: a fitting value that was refused has no row to read, so the
        // test stops here.
        ASSERT_EQ(message, "");
        TKELPARQuery read;
        read.SetDatabaseName(Folder());
        read.SetSQL(std::string("SELECT ") + c.column + " FROM v WHERE Id = " + std::to_string(i));
        read.Open();
        // Eof here would mean the insert reported success but stored no row.
        ASSERT_FALSE(read.Eof());
        EXPECT_TRUE(Holds(*read.FieldByName(c.column), c)) << read.FieldByName(c.column)->AsString();
    }
}

TEST_F(ParamRangeTest, WhereNeverMatchesWhatACutValueWouldBe) {
    // The WHERE runs over only the three seeded rows, since this test inserts nothing.
    for (const Case& c : Cases()) {
        SCOPED_TRACE(std::string(FieldTypeName(c.type)) + " " + Text(c.value));
        TKELPARQuery select;
        select.SetDatabaseName(Folder());
        select.SetSQL(std::string("SELECT Id, ") + c.column + " FROM v WHERE " + c.column + " = :p");
        Give(select, "p", c);
        std::vector<std::string> other;  // rows found that do not hold the value
        const std::string message = MessageOf([&] {
            select.Open();
            // Every row the WHERE returns is checked; for a fitting value such as 32767 none of
            // the seeded rows hold it, so the loop finds nothing.
            for (select.First(); !select.Eof(); select.Next()) {
                if (!Holds(*select.FieldByName(c.column), c)) other.push_back(select.FieldByName(c.column)->AsString());
            }
        });
        // gtest evaluates the streamed message only on failure, so other[0] is read only when
        // other is non-empty.
        EXPECT_TRUE(other.empty()) << "found a row holding " << other[0];
        if (c.fits) {
            EXPECT_EQ(message, "");
        } else {
            EXPECT_EQ(message, "'" + Text(c.value) + "' is not a valid value for parameter 'p'");
            // A refused parameter must leave the query closed, not open on an empty result.
            EXPECT_FALSE(select.Active());
        }
    }
}

}  // namespace
}  // namespace kelpar::testing
