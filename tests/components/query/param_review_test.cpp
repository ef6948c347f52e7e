// Query parameters of every data type given values of other kinds (texts
// with blanks, currency amounts, date-times far beyond the calendar,
// doubles of 16 and 17 digits), in the C locale and in one with a decimal
// comma: each value travels exactly into an INSERT or is refused, naming the
// parameter, before the statement runs; a fresh process reads the rows
// back. String parameters, parameters of another integer type than their
// column, and twenty-digit literals in SQL texts and filters meet columns
// through the engine's own conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "components/framework/field_values.h"
#include "components/query/kelpar_query.h"
#include "components/session/kelpar_session.h"
#include "components/support/error_message.h"
#include "components/table/kelpar_table.h"
#include "engine/core/support/core_fixture.h"
#include "platform/database_error.h"
#include "support/child_process.h"
#include "support/ci_mode.h"
#include "support/file_bytes.h"
#include "support/locale_folder_test.h"
#include "support/table_layout.h"

namespace kelpar::testing {
namespace {

struct Case {
    TFieldType type;
    const char* column;
    const char* what;
    TVariant value;
    const char* stored;  // the column's text read back; nullptr: refused
};

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
const double kLastDay = field_values::kLastDayNumber - field_values::kDateDeltaDays;

class ParamReviewTest : public LocaleFolderTest {
protected:
    void SetUp() override {
        LocaleFolderTest::SetUp();
        if (IsSkipped()) return;
        TKELPARTable table;
        LayOut(table, Folder() + "v.dat",
               {{"Id", ftInteger}, {"S", ftSmallint}, {"W", ftWord}, {"I", ftInteger}, {"L", ftLargeint},
                {"F", ftFloat}, {"B", ftBoolean}, {"N4", ftBCD, 4}, {"D", ftDate}, {"T", ftTime}, {"DT", ftDateTime}});
        table.CreateTable();
    }

    // Inserts each case as row i; the refusals' messages, "" for a value
    // that went in.
    std::vector<std::string> InsertAll(const std::vector<Case>& cases) {
        std::vector<std::string> messages;
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            TKELPARQuery insert;
            insert.SetDatabaseName(Folder());
            insert.SetSQL(std::string("INSERT INTO v (Id, ") + c.column + ") VALUES (:id, :p)");
            insert.ParamByName("id").SetAsInteger(static_cast<int32_t>(i));
            TParam& p = insert.ParamByName("p");
            p.DataType = c.type;
            p.SetValue(c.value);
            messages.push_back(MessageOf([&] { insert.ExecSQL(); }));
        }
        return messages;
    }
    // "id=text" for every row, as a fresh process reads the case's column.
    std::string ReadFresh(const std::vector<Case>& cases) const {
        const std::string folder = Folder(), out = Folder() + "read";
        ChildProcess reader([&](Channel&) {
            FreshEngine();
            std::string text;
            for (size_t i = 0; i < cases.size(); ++i) {
                TKELPARQuery read;
                read.SetDatabaseName(folder);
                read.SetSQL(std::string("SELECT ") + cases[i].column + " FROM v WHERE Id = " + std::to_string(i));
                read.Open();
                if (!read.Eof()) text += std::to_string(i) + "=" + read.Fields()[0]->AsString() + "\n";
            }
            WriteFile(out, text);
            return 0;
        });
        EXPECT_EQ(reader.Wait(), 0);
        return ReadFile(out);
    }
    // A refusal is the parameter's own error unless `anyRefusal`: then any
    // error that stores nothing will do.
    void Check(const std::vector<Case>& cases, bool anyRefusal = false) {
        const std::vector<std::string> messages = InsertAll(cases);
        std::string expected;
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            if (c.stored) expected += std::to_string(i) + "=" + c.stored + "\n";
            const bool named = messages[i].find("is not a valid value for parameter 'p'") != std::string::npos;
            const bool refused = anyRefusal ? !messages[i].empty() : named;
            EXPECT_EQ(refused, c.stored == nullptr)
                << FieldTypeName(c.type) << " " << c.what << " into " << c.column << ": " << messages[i];
            if (c.stored) {
                EXPECT_EQ(messages[i], "") << FieldTypeName(c.type) << " " << c.what;
            }
        }
        EXPECT_EQ(ReadFresh(cases), expected);
    }
};

TEST_P(ParamReviewTest, EachDataTypeTakesValuesOfOtherKindsExactlyOrRefusesThem) {
    Check({
        {ftSmallint, "S", "' 12 '", TVariant(std::string(" 12 ")), "12"},
        {ftSmallint, "S", "'0x10'", TVariant(std::string("0x10")), nullptr},
        {ftSmallint, "S", "3.27674999 currency", TVariant(TCurrencyValue{327674999}), "32767"},
        {ftSmallint, "S", "3.2767.5 currency", TVariant(TCurrencyValue{327675000}), nullptr},
        {ftSmallint, "S", "-32768.5", TVariant(-32768.5), nullptr},
        {ftWord, "W", "NaN", TVariant(std::numeric_limits<double>::quiet_NaN()), nullptr},
        {ftWord, "W", "'-0'", TVariant(std::string("-0")), "0"},
        {ftInteger, "I", "2147483647.5", TVariant(2147483647.5), nullptr},
        {ftInteger, "I", "max currency", TVariant(TCurrencyValue{kMaxInt64}), nullptr},
        {ftAutoInc, "I", "2147483648", TVariant(int64_t{2147483648}), nullptr},
        {ftAutoInc, "I", "-2147483648", TVariant(int64_t{-2147483648}), "-2147483648"},
        {ftLargeint, "L", "'18446744073709551616'", TVariant(std::string("18446744073709551616")), nullptr},
        {ftLargeint, "L", "max currency", TVariant(TCurrencyValue{kMaxInt64}), "922337203685478"},
        {ftFloat, "F", "'-0'", TVariant(std::string("-0")), "0"},
        {ftFloat, "F", "'1e99999999999999999999'", TVariant(std::string("1e99999999999999999999")), nullptr},
        {ftFloat, "F", "'inf'", TVariant(std::string("inf")), nullptr},
        {ftBoolean, "B", "'1'", TVariant(std::string("1")), nullptr},
        {ftBoolean, "B", "-0.0", TVariant(-0.0), "False"},
        {ftBCD, "N4", "'--5'", TVariant(std::string("--5")), nullptr},
        {ftBCD, "N4", "'1e400'", TVariant(std::string("1e400")), nullptr},
        {ftBCD, "N4", "NaN", TVariant(std::numeric_limits<double>::quiet_NaN()), nullptr},
        {ftBCD, "N4", "123456789012.3456", TVariant(123456789012.3456), "123456789012.3456"},
        {ftDate, "D", "'2024-02-30'", TVariant(std::string("2024-02-30")), nullptr},
        {ftDate, "D", "-0.5 day", TVariant(TDateTimeValue{-0.5}), "1899-12-30"},
        {ftDateTime, "DT", "last moment", TVariant(TDateTimeValue{kLastDay + 0.999999}), "9999-12-31 11:59:59.914 PM"},
        {ftDateTime, "DT", "a day later", TVariant(TDateTimeValue{kLastDay + 1}), nullptr},
        {ftDateTime, "DT", "-1e9 days", TVariant(TDateTimeValue{-1e9}), nullptr},
        {ftDateTime, "DT", "NaN days", TVariant(TDateTimeValue{std::numeric_limits<double>::quiet_NaN()}), nullptr},
        {ftTime, "T", "noon", TVariant(TDateTimeValue{0.5}), "12:00 PM"},
    });
}

// A date-time far beyond the calendar is no date-time: a time parameter
// refuses it as a date or date-time parameter does, instead of taking
// midnight from it.
TEST_P(ParamReviewTest, ATimeParameterRefusesADateTimeBeyondTheCalendar) {
    Check({
        {ftTime, "T", "1e300 days", TVariant(TDateTimeValue{1e300}), nullptr},
        {ftTime, "T", "-1e20 days", TVariant(TDateTimeValue{-1e20}), nullptr},
        {ftTime, "T", "1e300", TVariant(1e300), nullptr},
    });
}

// Texts that do not convert to the column's type are refused by the
// statement; texts that do go in exactly.
TEST_P(ParamReviewTest, AStringParameterMeetsTheColumnsOwnReading) {
    Check({
        {ftString, "D", "'2023-02-29'", TVariant(std::string("2023-02-29")), nullptr},
        {ftString, "D", "'2024-02-29'", TVariant(std::string("2024-02-29")), "2024-02-29"},
        {ftString, "T", "'25:00'", TVariant(std::string("25:00")), nullptr},
        {ftString, "F", "'1e400'", TVariant(std::string("1e400")), nullptr},
        {ftString, "F", "'--5'", TVariant(std::string("--5")), nullptr},
        {ftString, "F", "'-2.5e-3'", TVariant(std::string("-2.5e-3")), "-0.0025"},
        {ftString, "I", "'+-5'", TVariant(std::string("+-5")), nullptr},
        {ftString, "L", "'18446744073709551616'", TVariant(std::string("18446744073709551616")), nullptr},
        {ftString, "L", "'-9223372036854775808'", TVariant(std::string("-9223372036854775808")),
         "-9223372036854775808"},
        {ftString, "B", "'yes'", TVariant(std::string("yes")), nullptr},
        {ftString, "N4", "'1e400'", TVariant(std::string("1e400")), nullptr},
        {ftString, "N4", "'12.34567'", TVariant(std::string("12.34567")), "12.3457"},
    }, true);
}

// A value that fits the parameter's own data type but not the column's is
// stored as given or refused, as a field of the column's class refuses it
// ("'70000' is not a valid value for field 'S'").
TEST_P(ParamReviewTest, AValueOfAnotherIntegerTypeIsStoredAsGivenOrRefused) {
    Check({
        {ftInteger, "S", "70000", TVariant(int32_t{70000}), nullptr},
        {ftString, "S", "'70000'", TVariant(std::string("70000")), nullptr},
        {ftWord, "S", "65535", TVariant(int32_t{65535}), nullptr},
        {ftSmallint, "W", "-1", TVariant(int32_t{-1}), nullptr},
        {ftLargeint, "I", "5000000000", TVariant(int64_t{5000000000}), nullptr},
        {ftString, "I", "'5000000000'", TVariant(std::string("5000000000")), nullptr},
        {ftFloat, "I", "1e300", TVariant(1e300), nullptr},
    }, true);
}

// A WHERE over rows holding what a cut value would be finds none of them,
// whatever the parameter's integer type.
TEST_P(ParamReviewTest, AWhereOfAnotherIntegerTypeFindsNoCutValue) {
    {
        TKELPARTable table;
        table.SetTableName(Folder() + "v.dat");
        table.Open();
        table.AppendRecord({1, 4464, 65535, 705032704});
        table.AppendRecord({2, -1});
        table.Close();
    }
    const struct {
        const char* column;
        TVariant value;
    } cases[] = {
        {"S", TVariant(std::string("70000"))}, {"S", TVariant(int32_t{70000})},
        {"S", TVariant(int32_t{65535})},       {"W", TVariant(std::string("-1"))},
        {"I", TVariant(int64_t{5000000000})},  {"I", TVariant(std::string("5000000000"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " = " + VarToString(c.value));
        TKELPARQuery select;
        select.SetDatabaseName(Folder());
        select.SetSQL(std::string("SELECT Id FROM v WHERE ") + c.column + " = :p");
        select.ParamByName("p").SetValue(c.value);
        const std::string message = MessageOf([&] { select.Open(); });
        if (message.empty()) {
            EXPECT_TRUE(select.Eof()) << "found row " << select.FieldByName("Id")->AsInteger();
        }
    }
}

// Integer literals of twenty digits in an SQL text and in a table's filter
// never read as the small value their low 64 bits would be.
TEST_P(ParamReviewTest, ATwentyDigitLiteralMatchesNoWrappedValue) {
    TKELPARTable table;
    table.SetTableName(Folder() + "v.dat");
    table.Open();
    table.AppendRecord({1, 0, 0, 0, int64_t{0}});
    table.AppendRecord({2, 1, 1, 1, int64_t{1}});
    table.AppendRecord({3, 0, 0, 0, std::numeric_limits<int64_t>::max()});
    const struct {
        const char* condition;
        int rows;
    } cases[] = {
        {"L = 18446744073709551616", 0},  {"L = 18446744073709551617", 0}, {"I = 18446744073709551617", 0},
        {"L = 9223372036854775807", 1},  {"L < 18446744073709551617", 3}, {"S = 36893488147419103233", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.condition);
        TKELPARQuery count;
        count.SetDatabaseName(Folder());
        count.SetSQL(std::string("SELECT COUNT(*) AS N FROM v WHERE ") + c.condition);
        count.Open();
        EXPECT_EQ(count.FieldByName("N")->AsInteger(), c.rows);
        table.SetFilter(c.condition);
        table.SetFiltered(true);
        int seen = 0;
        for (table.First(); !table.Eof(); table.Next()) ++seen;
        EXPECT_EQ(seen, c.rows) << "through the table's filter";
        table.SetFiltered(false);
    }
    table.Close();
}

// A process inserting through parameters, every other value refused (by the
// parameter or by the column), beside this one appending through fields,
// every other value refused: the table holds exactly the values that fit,
// each once, as a fresh process reads them.
TEST_P(ParamReviewTest, TwoProcessesStoreOnlyTheValuesThatFit) {
    const int rounds = InCI() ? 40 : 400;
    const std::string folder = Folder();
    ChildProcess writer([&](Channel& channel) {
        FreshEngine();
        channel.Receive();
        int wrong = 0;
        for (int i = 0; i < rounds; ++i) {
            TKELPARQuery insert;
            insert.SetDatabaseName(folder);
            insert.SetSQL("INSERT INTO v (Id, S, F) VALUES (:id, :s, :f)");
            insert.ParamByName("id").SetAsInteger(100000 + i);
            TParam& small = insert.ParamByName("s");
            // Odd rows: a text the parameter refuses, or an integer the
            // parameter holds and the column does not.
            small.DataType = i % 4 == 3 ? ftInteger : ftSmallint;
            small.SetValue(i % 2 == 0   ? TVariant(int32_t{i})
                           : i % 4 == 1 ? TVariant(std::string("+-") + std::to_string(i))
                                        : TVariant(int32_t{40000 + i}));
            insert.ParamByName("f").SetAsFloat(i + 0.5);
            const std::string message = MessageOf([&] { insert.ExecSQL(); });
            if (message.empty() != (i % 2 == 0)) ++wrong;
        }
        DefaultSession()->SetActive(false);
        return wrong;
    });
    int wrong = 0;
    {
        TKELPARTable table;
        table.SetTableName(folder + "v.dat");
        table.Open();
        writer.Send('g');
        for (int i = 0; i < rounds; ++i) {
            table.Append();
            table.FieldByName("Id")->SetAsInteger(i);
            const std::string message = MessageOf([&] {
                table.FieldByName("S")->SetAsString(i % 2 == 0 ? std::to_string(i) : "--" + std::to_string(i));
                table.FieldByName("F")->SetAsFloat(i + 0.5);
            });
            if (message.empty() != (i % 2 == 0)) ++wrong;
            if (message.empty()) table.Post();
            else table.Cancel();
        }
        table.Close();
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(writer.Wait(), 0);
    DefaultSession()->SetActive(false);

    const std::string out = folder + "read";
    ChildProcess reader([&](Channel&) {
        FreshEngine();
        TKELPARQuery read;
        read.SetDatabaseName(folder);
        read.SetSQL("SELECT Id, S, F FROM v ORDER BY Id");
        read.Open();
        std::string text;
        for (read.First(); !read.Eof(); read.Next()) {
            text += read.FieldByName("Id")->AsString() + " " + read.FieldByName("S")->AsString() + " " +
                    read.FieldByName("F")->AsString() + "\n";
        }
        WriteFile(out, text);
        DefaultSession()->SetActive(false);
        return 0;
    });
    ASSERT_EQ(reader.Wait(), 0);
    std::string expected;
    for (int base : {0, 100000}) {
        for (int i = 0; i < rounds; i += 2) {
            expected += std::to_string(base + i) + " " + std::to_string(i) + " " + std::to_string(i) + ".5\n";
        }
    }
    EXPECT_EQ(ReadFile(out), expected);
}

INSTANTIATE_TEST_SUITE_P(Locales, ParamReviewTest, ::testing::Values("C", "de_DE.UTF-8"), LocaleName);

}  // namespace
}  // namespace kelpar::testing
