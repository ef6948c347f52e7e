// INSERT and UPDATE store a value into a column of another type only when
// the column's type can hold it: a literal, a parameter, an expression, a
// column of another table or the rows of an INSERT ... SELECT beyond the
// range of an integer, a currency or the calendar, an infinite float or a
// text that does not read as the column's type is refused with an error
// naming the column, before anything of its row is written. Fractions are
// still cut or rounded to what the column holds. A fresh process reads
// back what stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/query/kelpar_query.h"
#include "components/session/kelpar_session.h"
#include "components/support/error_message.h"
#include "components/table/kelpar_table.h"
#include "engine/core/support/core_fixture.h"
#include "platform/database_error.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/table_check.h"
#include "support/table_layout.h"
#include "support/temp_dir.h"

namespace kelpar::testing {
namespace {

struct Case {
    const char* column;
    const char* literal;  // the value as SQL text: a literal or an expression; "": none
    TFieldType paramType;  // ftUnknown: no parameter form
    TVariant param;
    const char* stored;  // the column's text read back; nullptr: refused
};

TVariant Text(const char* text) { return TVariant(std::string(text)); }
TVariant Large(int64_t value) { return TVariant(value); }

// Each type at, just past and far past its limits.
const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"S", "32767", ftLargeint, Large(32767), "32767"},
        {"S", "-32768", ftLargeint, Large(-32768), "-32768"},
        {"S", "32768", ftLargeint, Large(32768), nullptr},
        {"S", "-32769", ftLargeint, Large(-32769), nullptr},
        {"S", "70000", ftInteger, TVariant(int32_t{70000}), nullptr},
        {"S", "'70000'", ftString, Text("70000"), nullptr},
        {"S", "5000000000", ftLargeint, Large(5000000000), nullptr},
        {"S", "32767.9", ftFloat, TVariant(32767.9), "32767"},
        {"S", "32768.5", ftFloat, TVariant(32768.5), nullptr},
        {"S", "1e300", ftFloat, TVariant(1e300), nullptr},
        {"S", "30000 + 30000", ftUnknown, TVariant(), nullptr},
        {"W", "65535", ftLargeint, Large(65535), "65535"},
        {"W", "0", ftLargeint, Large(0), "0"},
        {"W", "65536", ftLargeint, Large(65536), nullptr},
        {"W", "-1", ftSmallint, TVariant(int32_t{-1}), nullptr},
        {"W", "'-1'", ftString, Text("-1"), nullptr},
        {"I", "2147483647", ftLargeint, Large(2147483647), "2147483647"},
        {"I", "-2147483648", ftLargeint, Large(-2147483648), "-2147483648"},
        {"I", "2147483648", ftLargeint, Large(2147483648), nullptr},
        {"I", "-2147483649", ftLargeint, Large(-2147483649), nullptr},
        {"I", "5000000000", ftLargeint, Large(5000000000), nullptr},
        {"I", "'5000000000'", ftString, Text("5000000000"), nullptr},
        {"I", "-2147483648.9", ftFloat, TVariant(-2147483648.9), "-2147483648"},
        {"I", "1e300", ftFloat, TVariant(1e300), nullptr},
        {"L", "9223372036854775807", ftString, Text("9223372036854775807"), "9223372036854775807"},
        {"L", "'9223372036854775808'", ftString, Text("9223372036854775808"), nullptr},
        {"L", "9.2e18", ftFloat, TVariant(9.2e18), "9200000000000000000"},
        {"L", "1e19", ftFloat, TVariant(1e19), nullptr},
        {"L", "-1e300", ftFloat, TVariant(-1e300), nullptr},
        {"F", "-2.5", ftString, Text("-2.5"), "-2.5"},
        {"F", "'1e400'", ftString, Text("1e400"), nullptr},
        {"F", "1e308 * 10", ftUnknown, TVariant(), nullptr},
        {"M", "-12.345", ftString, Text("-12.345"), "-12.345"},
        {"M", "'-1e400'", ftString, Text("-1e400"), nullptr},
        {"M", "-1e308 * 10", ftUnknown, TVariant(), nullptr},
        {"N", "922337203685477", ftLargeint, Large(922337203685477), "922337203685477"},
        {"N", "922337203685478", ftLargeint, Large(922337203685478), nullptr},
        {"N", "", ftString, Text("-922337203685477.5807"), "-922337203685477.58"},
        {"N", "'922337203685477.5808'", ftString, Text("922337203685477.5808"), nullptr},
        {"N", "12.3456", ftFloat, TVariant(12.3456), "12.35"},
        {"N", "1e15", ftFloat, TVariant(1e15), nullptr},
        {"N", "1e300", ftFloat, TVariant(1e300), nullptr},
        {"D", "'9999-12-31'", ftString, Text("9999-12-31"), "9999-12-31"},
        {"D", "'0001-01-01'", ftString, Text("0001-01-01"), "0001-01-01"},
        {"D", "'10000-01-01'", ftString, Text("10000-01-01"), nullptr},
        {"D", "'0000-12-31'", ftString, Text("0000-12-31"), nullptr},
        {"T", "'11:59:59.999 PM'", ftString, Text("23:59:59.999"), "11:59:59.999 PM"},
        {"D", "CAST('9999-12-30' AS DATE) + 1", ftUnknown, TVariant(), "9999-12-31"},
        {"D", "CAST('9999-12-31' AS DATE) + 1", ftUnknown, TVariant(), nullptr},
        {"D", "CAST('0001-01-01' AS DATE) - 1", ftUnknown, TVariant(), nullptr},
        {"T", "'24:00'", ftString, Text("24:00"), nullptr},
        {"T", "CAST('23:59:59.999' AS TIME) + 1", ftUnknown, TVariant(), nullptr},
        {"DT", "'9999-12-31 11:59:59.999 PM'", ftString, Text("9999-12-31 23:59:59.999"),
         "9999-12-31 11:59:59.999 PM"},
        {"DT", "'10000-01-01 00:00'", ftString, Text("10000-01-01 00:00"), nullptr},
    };
    return cases;
}

// Four rows for each case: INSERT of the literal, of the parameter, UPDATE
// to the literal, to the parameter.
enum Form { kInsertLiteral, kInsertParam, kUpdateLiteral, kUpdateParam, kForms };
const char* const kFormNames[] = {"INSERT literal", "INSERT parameter", "UPDATE literal", "UPDATE parameter"};

class ColumnRangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        TKELPARTable table;
        LayOut(table, Folder() + "v.dat",
               {{"Id", ftInteger}, {"Mark", ftInteger}, {"S", ftSmallint}, {"W", ftWord}, {"I", ftInteger},
                {"L", ftLargeint}, {"F", ftFloat}, {"M", ftCurrency}, {"N", ftBCD, 2}, {"D", ftDate}, {"T", ftTime},
                {"DT", ftDateTime}});
        table.CreateTable();
    }
    void TearDown() override {
        DefaultSession()->SetActive(true);  // the check reads through the engine
        EXPECT_TRUE(FolderTablesSound(Folder()));
        DefaultSession()->SetActive(false);
    }
    std::string Folder() const { return dir_.path() + "/"; }

    std::string Exec(const std::string& sql, const TVariant* param = nullptr, TFieldType type = ftUnknown) {
        TKELPARQuery query;
        query.SetDatabaseName(Folder());
        query.SetSQL(sql);
        if (param) {
            TParam& p = query.ParamByName("p");
            p.DataType = type;
            p.SetValue(*param);
        }
        return MessageOf([&] { query.ExecSQL(); });
    }

    // "id mark text" for each row a fresh process finds, with the text of
    // the column each row's case stores into.
    std::string ReadFresh(const std::vector<std::pair<int, std::string>>& rows) const {
        const std::string folder = Folder(), out = Folder() + "read";
        ChildProcess reader([&](Channel&) {
            FreshEngine();
            std::string text;
            for (const auto& [id, column] : rows) {
                TKELPARQuery read;
                read.SetDatabaseName(folder);
                read.SetSQL("SELECT Mark, " + column + " FROM v WHERE Id = " + std::to_string(id));
                read.Open();
                for (; !read.Eof(); read.Next()) {
                    text += std::to_string(id) + " " + read.Fields()[0]->AsString() + " " +
                            read.Fields()[1]->AsString() + "\n";
                }
            }
            WriteFile(out, text);
            return 0;
        });
        EXPECT_EQ(reader.Wait(), 0);
        return ReadFile(out);
    }

    TempDir dir_;
};

TEST_F(ColumnRangeTest, AValueTheColumnCannotHoldIsRefusedAndNothingOfItsRowWritten) {
    const std::vector<Case>& cases = Cases();
    std::vector<std::pair<int, std::string>> rows;
    std::string expected;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        for (int form = 0; form < kForms; ++form) {
            const bool param = form == kInsertParam || form == kUpdateParam;
            if (param ? c.paramType == ftUnknown : *c.literal == 0) continue;
            const int id = static_cast<int>(i) * kForms + form;
            const std::string value = param ? ":p" : c.literal;
            std::string message;
            if (form == kInsertLiteral || form == kInsertParam) {
                message = Exec("INSERT INTO v (Id, Mark, " + std::string(c.column) + ") VALUES (" +
                                   std::to_string(id) + ", 1, " + value + ")",
                               param ? &c.param : nullptr, c.paramType);
                if (c.stored) expected += std::to_string(id) + " 1 " + c.stored + "\n";
            } else {
                ASSERT_EQ(Exec("INSERT INTO v (Id) VALUES (" + std::to_string(id) + ")"), "");
                // Mark is set before the value: a refused row keeps neither.
                message = Exec("UPDATE v SET Mark = 1, " + std::string(c.column) + " = " + value +
                                   " WHERE Id = " + std::to_string(id),
                               param ? &c.param : nullptr, c.paramType);
                expected += std::to_string(id) + (c.stored ? std::string(" 1 ") + c.stored : std::string("  ")) + "\n";
            }
            rows.emplace_back(id, c.column);
            const std::string what =
                std::string(kFormNames[form]) + " " + (param ? VarToString(c.param) : c.literal) + " into " + c.column;
            EXPECT_EQ(message.empty(), c.stored != nullptr) << what << ": " << message;
            // Refused by the column's own check or the column's reading of
            // a text, never by the parameter: its type holds the value.
            if (!message.empty()) {
                EXPECT_EQ(message.find("parameter"), std::string::npos) << what << ": " << message;
            }
            if (message.find("out of range") != std::string::npos) {
                EXPECT_NE(message.find(std::string("for column ") + c.column + " "), std::string::npos)
                    << what << ": " << message;
            }
        }
    }
    EXPECT_EQ(ReadFresh(rows), expected);
}

constexpr const char* kSqlError = "KELPAR Engine Error # 11949 SQL error - ";

// The error says which value and which column.
TEST_F(ColumnRangeTest, TheRefusalNamesTheValueAndTheColumn) {
    EXPECT_EQ(Exec("INSERT INTO v (Id, S) VALUES (1, 70000)"),
              kSqlError + std::string("The value 70000 is out of range for column S in INSERT statement"));
    const TVariant big(int64_t{5000000000});
    EXPECT_EQ(Exec("INSERT INTO v (Id, I) VALUES (1, :p)", &big, ftLargeint),
              kSqlError + std::string("The value 5000000000 is out of range for column I (?) in INSERT statement"));
    ASSERT_EQ(Exec("INSERT INTO v (Id, I) VALUES (2, 40000)"), "");
    EXPECT_EQ(Exec("UPDATE v SET S = I WHERE Id = 2"),
              kSqlError + std::string("The value 40000 is out of range for column S (I) in UPDATE statement"));
    EXPECT_EQ(Exec("INSERT INTO v (Id, T) VALUES (3, CAST('23:59:59.999' AS TIME) + 1)"),
              kSqlError + std::string("The value 86400000 ms after midnight is out of range for column T "
                                      "(CAST('23:59:59.999' AS TIME) + 1) in INSERT statement"));
    EXPECT_EQ(Exec("INSERT INTO v (Id, N) VALUES (4, 922337203685478)"),
              kSqlError + std::string("The value 922337203685478 is out of range for column N in INSERT statement"));
    EXPECT_EQ(ReadFresh({{2, "S"}}), "2  \n");
}

// Rows of an INSERT ... SELECT and of an UPDATE from another column,
// committed every 5 rows, meet a value the column cannot hold at the 11th
// row: the error tells that the 10 rows of the two committed intervals
// stand and why the rest does not, and a fresh process reads exactly them.
TEST_F(ColumnRangeTest, AStatementCommittingIntervalsTellsWhatStandsBeforeTheRefusedRow) {
    for (int i = 1; i <= 20; ++i) {
        ASSERT_EQ(Exec("INSERT INTO v (Id, I) VALUES (" + std::to_string(i) + ", " + std::to_string(i * 3000) + ")"),
                  "");
    }
    ASSERT_EQ(Exec("CREATE TABLE w (Id INTEGER, S SMALLINT)"), "");
    EXPECT_EQ(Exec("INSERT INTO w (Id, S) SELECT Id, I FROM v ORDER BY Id COMMIT INTERVAL 5"),
              kSqlError + std::string("Part of the change was saved: 10 rows of the statement stand; nothing after them stands "
              "(The value 33000 is out of range for column S (I) in INSERT statement)"));
    const std::string message = Exec("UPDATE v SET S = I COMMIT INTERVAL 5");
    EXPECT_EQ(message, kSqlError + std::string("Part of the change was saved: 10 rows of the statement stand; nothing "
                                               "after them stands (The value 33000 is out of range for column S "
                                               "(I) in UPDATE statement)"));

    const std::string folder = Folder(), out = Folder() + "read";
    ChildProcess reader([&](Channel&) {
        FreshEngine();
        std::string text;
        for (const char* sql : {"SELECT COUNT(*) FROM w", "SELECT COUNT(*) FROM w WHERE S = Id * 3000",
                                "SELECT COUNT(*) FROM v WHERE S IS NOT NULL", "SELECT COUNT(*) FROM v WHERE S = I"}) {
            TKELPARQuery read;
            read.SetDatabaseName(folder);
            read.SetSQL(sql);
            read.Open();
            text += read.Fields()[0]->AsString() + " ";
        }
        WriteFile(out, text);
        return 0;
    });
    ASSERT_EQ(reader.Wait(), 0);
    EXPECT_EQ(ReadFile(out), "10 10 10 10 ");
}

}  // namespace
}  // namespace kelpar::testing
