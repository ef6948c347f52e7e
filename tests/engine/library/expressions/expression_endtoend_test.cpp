// Filters from text to answer: parse, check, prepare and evaluate over rows
// held in memory, as a cursor's filter runs them. Every case also evaluates
// the checked tree before preparation, which must agree.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "engine/library/values/datetime.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/expressions/evaluator_builders.h"
#include "engine/library/expressions/expprepare.h"
#include "engine/library/expressions/expression_check.h"
#include "engine/library/expressions/expression_parser.h"

namespace kelpar {
namespace {

using namespace exptest;

// One column's metadata, which Resolve copies into a column token: field number, type, subtype,
// size and scale.
struct TableColumn {
    int16_t fieldNo;
    uint8_t type;
    uint8_t subType;
    int32_t size;
    uint8_t scale;
};

// The columns of the rows below, as a cursor's resolver reports them.
const std::map<std::string, TableColumn>& Columns() {
    // Built once on first use. Keys are upper case, so Resolve upper-cases each name before
    // looking it up. Field numbers 1 to 10 are the slots that Rows fills.
    static const std::map<std::string, TableColumn> columns = {
        {"NAME", {1, kFieldTypeString, 0, 21, 0}},     {"QTY", {2, kFieldTypeInteger, 0, 4, 0}},
        {"PRICE", {3, kFieldTypeFloat, 0, 8, 0}},      {"AMOUNT", {4, kFieldTypeBCD, 0, 34, 2}},
        {"BORN", {5, kFieldTypeDate, 0, 4, 0}},        {"ACTIVE", {6, kFieldTypeBoolean, 0, 2, 0}},
        {"CODE", {7, kFieldTypeSmallInt, 0, 2, 0}},    {"BIG", {8, kFieldTypeLargeInt, 0, 8, 0}},
        {"NOTES", {9, kFieldTypeBlob, kSubTypeMemo, 0, 0}}, {"AT", {10, kFieldTypeTimeStamp, 0, 8, 0}},
    };
    return columns;
}

// Resolver callback given to CheckExpression. Upper-casing makes "Qty" and "qty" both find QTY. An
// unknown name returns false and leaves the token untouched. A known one gets its type, size and
// scale, and its table name is cleared.
bool Resolve(void*, TExpToken* node) {
    std::string name = node->ColumnName;
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto it = Columns().find(name);
    if (it == Columns().end()) return false;
    const TableColumn& c = it->second;
    node->FieldNo = c.fieldNo;
    node->TableName.clear();
    node->DataType = c.type;
    node->SubType = c.subType;
    node->SetDataSize(c.size);
    node->Scale = c.scale;
    return true;
}

// Turns a calendar date into the day number that DATE columns hold. An invalid date fails the
// current test through EXPECT_TRUE rather than aborting it.
int32_t Day(int y, int m, int d) {
    int32_t n = 0;
    EXPECT_TRUE(TryEncodeDayNumber(y, m, d, n));
    return n;
}

// One row's values in column order. qtyNull exists because zero is a real QTY value (row 1) and so
// cannot mark null.
struct RowSpec {
    const char* name;
    bool qtyNull;
    int32_t qty;
    double price;
    Currency amount;  // ten-thousandths
    int32_t born;
    bool active;
    int16_t code;
    int64_t big;
    const char* notes;
    double at;
};

std::vector<FakeRecord> Rows() {
    // Timestamps are milliseconds counted from the same day zero as Day. This is 2024-02-29 at
    // 10:20:30, that is 37230 s, or 37,230,000 ms, after midnight. Row 2 subtracts an hour, which
    // is why only it has EXTRACT(HOUR) = 9.
    const double at = static_cast<double>(Day(2024, 2, 29)) * 86400000.0 + ((10 * 60 + 20) * 60 + 30) * 1000.0;
    // Each row's position is the index that the expected vectors refer to. Row 3's empty name
    // reads as null ("Name IS NULL" matches {3}). Row 7's literal "Sm*" tests the star as data
    // versus pattern.
    const RowSpec specs[] = {
        {"Smith", false, 10, 12.5, 12500, Day(1990, 5, 7), true, 5, 5000000000LL, "red apple", at},
        {"smithers", false, 0, 0.0, 5000, Day(1985, 12, 31), false, 4464, -1, "green pear", at + 86400000.0},
        {"Jones", true, 0, 99.99, 0, Day(2001, 1, 1), true, -5, 0, "", at - 3600000.0},
        {"", false, 3, 1.0, 10000, Day(1990, 5, 8), false, 0, 7, "apple pie", at},
        {"Adams", false, 6, 6.0, 25000, Day(1970, 1, 1), true, 32767, 4999999999LL, "apples", at},
        {"Abbot", false, 5, 2.5, 12500, Day(1990, 6, 1), false, -32768, 10, "pear", at},
        {"Baker", false, 7, 21.0, 1000000, Day(2000, 2, 29), true, 70, 11, "bread", at},
        {"Sm*", false, 9, 0.5, 100, Day(1999, 12, 31), false, 1, 12, "star", at},
    };
    std::vector<FakeRecord> rows;
    for (const RowSpec& s : specs) {
        FakeRecord r;
        r.SetText(1, s.name);
        // QTY gets a null instead of a value, as for Jones.
        if (s.qtyNull) r.SetNull(2);
        else r.Set<int32_t>(2, s.qty);
        r.Set<double>(3, s.price);
        // A zero amount is stored as null, so row 2 is the only null AMOUNT.
        if (s.amount == 0) r.SetNull(4);
        else r.SetBcd(4, s.amount, 2);
        r.Set<int32_t>(5, s.born);
        // The boolean is stored as a 16-bit 0 or 1, matching the column size of 2.
        r.Set<uint16_t>(6, s.active ? 1 : 0);
        r.Set<int16_t>(7, s.code);
        r.Set<int64_t>(8, s.big);
        r.SetText(9, s.notes);
        r.Set<double>(10, s.at);
        rows.push_back(r);
    }
    return rows;
}

// The filter text parsed and checked as a cursor's filter is.
OwnedTree CheckedFilter(const std::string& text, bool logical = true) {
    // Set up with the filter error code, table name and context, matching the values passed to
    // CheckExpression below.
    TExpressionParser parser;
    parser.ErrorCode = KELPAR_INVALIDFILTER;
    parser.ErrorTable = "orders";
    parser.ContextText = kFilterContextText;
    parser.SetText(text);
    // Reads the first token before the whole-expression parse starts.
    parser.NextToken();
    OwnedTree tree(parser.ParseWholeExpression(kFilterParseFlags));
    // logical is true for filters. ValuesOfSelectItems passes false for expressions whose result
    // is a value rather than a condition.
    CheckExpression(KELPAR_INVALIDFILTER, "", "orders", kFilterContextText, tree.get(), nullptr, nullptr, &Resolve,
                    logical);
    return tree;
}

// Evaluates the tree on each row with a fresh fetcher and keeps the indices whose result
// TruthValue accepts. Indices come out in row order, so expected lists must be ascending.
std::vector<int> Matches(const TExpToken* tree, const std::vector<FakeRecord>& rows) {
    std::vector<int> out;
    for (size_t i = 0; i < rows.size(); ++i) {
        FakeFetcher f;
        const TokenRef r(EvaluateExpression(tree, &rows[i], &f, &FakeFetcher::Fetch, 0, 0));
        if (TruthValue(*r)) out.push_back(static_cast<int>(i));
    }
    return out;
}

// The two flags are passed to PrepareExpressionTree. For "Name = 'Sm*'", the defaults match rows 0
// and 7. Case-insensitivity adds row 1 ("smithers"). noPartialCompare leaves only the literal row
// 7. Such cases set sameBeforePreparation false.
struct FilterCase {
    const char* text;
    std::vector<int> rows;
    bool noPartialCompare = false;
    bool caseInsensitive = false;
    bool sameBeforePreparation = true;  // false where preparation gives * its meaning
};

class EndToEndTest : public PoolBalanceTest {};

TEST_F(EndToEndTest, FiltersOverRowsInMemory) {
    const FilterCase cases[] = {
        {"Qty > 5 AND Name LIKE 'A%'", {4}},
        {"Qty > 5 OR Name LIKE 'A%'", {0, 4, 5, 6, 7}},
        {"NOT (Qty > 5)", {1, 2, 3, 5}},
        {"Name = 'Sm*'", {0, 7}, false, false, false},
        {"Name = 'Sm*'", {0, 1, 7}, false, true, false},
        {"Name = 'Sm*'", {7}, true, false},
        {"Name = 'smith'", {0}, false, true, false},
        {"Name <> 'Sm*'", {1, 2, 3, 4, 5, 6}, false, false, false},
        {"Name LIKE 'Sm%'", {0, 7}},
        {"Name NOT LIKE 'Sm%'", {1, 2, 3, 4, 5, 6}},
        {"Name LIKE '%e%s'", {1, 2}},
        {"Name LIKE 'S_*'", {7}},
        {"Qty >= 5.7", {0, 4, 6, 7}},
        {"Qty < 5.7", {1, 3, 5}},
        {"Qty = 5.0", {5}},
        {"Qty = 5.5", {}},
        {"Qty <> 5.5", {0, 1, 2, 3, 4, 5, 6, 7}},
        {"Code = 70000", {}},
        {"Code = 4464", {1}},
        {"Code < 70000", {0, 1, 2, 3, 4, 5, 6, 7}},
        {"Code > -70000 AND Code < -32767", {5}},
        {"Qty IN (5, 6, 7.5)", {4, 5}},
        {"Qty NOT IN (5, 6, 7.5)", {0, 1, 2, 3, 6, 7}},
        {"Qty BETWEEN 5.5 AND 7", {4, 6}},
        {"Qty NOT BETWEEN 5.5 AND 7", {0, 1, 2, 3, 5, 7}},
        {"Code BETWEEN 1 AND 70000", {0, 1, 4, 6, 7}},
        {"Qty IS NULL", {2}},
        {"Qty IS NOT NULL", {0, 1, 3, 4, 5, 6, 7}},
        {"Name IS NULL", {3}},
        {"Amount IS NULL", {2}},
        {"Price / Qty > 1", {0, 6}},
        {"IF(Qty > 0 THEN Price / Qty ELSE 0.0) > 1", {0, 6}},
        {"UPPER(Name) = 'SMITH'", {0}},
        {"LOWER(Name) LIKE 'smith%'", {0, 1}},
        {"SUBSTRING(Name FROM 2 FOR 3) = 'mit'", {0, 1}},
        {"TRIM(LEADING 'S' FROM Name) = 'mith'", {0}},
        {"POS('th' IN Name) = 4", {0, 1}},
        {"OCCURS('e' IN Name) = 2", {}},
        {"LENGTH(Name) > 5", {1}},
        {"REPLACE('S' WITH 'Bl' IN Name) = 'Blmith'", {0}},
        {"Name || '!' = 'Smith!'", {0}},
        {"CAST(Qty AS CHAR(5)) = '10'", {0}},
        {"CAST(Price AS INTEGER) = 12", {0}},
        {"ABS(Qty - 8) <= 1", {6, 7}},
        {"ROUND(Price) = 13", {0}},
        {"ROUND(Price TO 1) = 100", {2}},
        {"Born = '1990-05-07'", {0}},
        {"Born > '1990-05-07' AND Born < '1991-01-01'", {3, 5}},
        {"Born + 30 > '2000-03-20'", {2, 6}},
        {"EXTRACT(YEAR FROM Born) < 1986", {1, 4}},
        {"EXTRACT(MONTH FROM Born) = 2", {6}},
        {"EXTRACT(DAYOFWEEK FROM Born) = 1", {0, 2}},
        {"EXTRACT(HOUR FROM At) = 9", {2}},
        {"At - Born > 12340", {0, 1, 3, 4}},
        {"Amount * 2 = 2.5", {0, 5}},
        {"Amount + 1 > 2", {0, 4, 5, 6}},
        {"Amount / 3 < 0.2", {1, 7}},
        {"Big > 4999999999", {0}},
        {"Big + Qty = 5000000010", {0}},
        {"Notes LIKE '%apple%'", {0, 3, 4}},
        {"Notes = 'pear'", {5}},
        {"Active", {0, 2, 4, 6}},
        {"NOT Active", {1, 3, 5, 7}},
        {"Active AND Qty > 6", {0, 6}},
        {"Active = False", {1, 3, 5, 7}},
        {"'Name' = 'Jones'", {2}},
        {"Born < CURRENT_DATE AND At < CURRENT_TIMESTAMP + 1", {0, 1, 2, 3, 4, 5, 6, 7}},
        {"Qty + 0.5 > 9 OR Name LIKE '%s' AND NOT Active", {0, 1, 7}},
    };
    // Built once and shared by every case, since evaluation only reads the rows.
    const std::vector<FakeRecord> rows = Rows();
    for (const FilterCase& c : cases) {
        // Labels any failure with the filter text and the flags in force.
        SCOPED_TRACE(std::string(c.text) + (c.noPartialCompare ? " [no partial]" : "") +
                     (c.caseInsensitive ? " [case-insensitive]" : ""));
        // The checked tree stays alive after preparation, so it can be evaluated as well.
        OwnedTree checked = CheckedFilter(c.text);
        FakeFetcher f;
        OwnedTree prepared(PrepareExpressionTree(checked.get(), &f, &FakeFetcher::Fetch, c.noPartialCompare,
                                               c.caseInsensitive, 0, 0));
        EXPECT_EQ(Matches(prepared.get(), rows), c.rows);
        // The unprepared tree must give the same rows, except where the star's meaning comes only
        // from preparation.
        if (c.sameBeforePreparation) {
            EXPECT_EQ(Matches(checked.get(), rows), c.rows) << "before preparation";
        }
    }
}

TEST_F(EndToEndTest, ValuesOfSelectItems) {
    const std::vector<FakeRecord> rows = Rows();
    // Price is FLOAT, so the whole sum is FLOAT.
    OwnedTree tree = CheckedFilter("Qty * 3 + Price / 2", false);
    ASSERT_EQ(tree->DataType, kFieldTypeFloat);
    // Row 0 gives 10*3 + 12.5/2 = 36.25. Row 3 gives 3*3 + 1.0/2 = 9.5. The -1 marks row 2, whose
    // null QTY makes the result null.
    const double expected[] = {36.25, 0.0, -1, 9.5, 21.0, 16.25, 31.5, 27.25};
    for (size_t i = 0; i < rows.size(); ++i) {
        FakeFetcher f;
        const TokenRef r(EvaluateExpression(tree.get(), &rows[i], &f, &FakeFetcher::Fetch, 0, 0));
        if (expected[i] < 0) EXPECT_TRUE(r->IsNull) << i;
        else EXPECT_DOUBLE_EQ(DoubleValue(*r), expected[i]) << i;
    }
    // Row 4 gives "Ada" cut to three letters and upper-cased, then "-", then CODE 32767 cast to
    // text: "ADA-32767".
    OwnedTree text = CheckedFilter("UPPER(SUBSTRING(Name FROM 1 FOR 3)) || '-' || CAST(Code AS CHAR(6))", false);
    FakeFetcher f;
    const TokenRef r(EvaluateExpression(text.get(), &rows[4], &f, &FakeFetcher::Fetch, 0, 0));
    EXPECT_EQ(std::string(TextValue(*r)), "ADA-32767");
}

TEST_F(EndToEndTest, AChainOfManyTermsFromText) {
    std::string text = "Qty = 0";
    // Builds 20000 OR terms covering QTY values 0 to 19999.
    for (int i = 1; i < 20000; ++i) text += " OR Qty = " + std::to_string(i);
    OwnedTree checked = CheckedFilter(text);
    OwnedTree prepared;
    // Preparation and evaluation both run on a small stack, so a chain this long must not need
    // stack depth that grows with the number of terms. No fetcher is given here.
    RunOnSmallStack([&] { prepared = OwnedTree(PrepareExpressionTree(checked.get(), nullptr, nullptr, false, false, 0, 0)); });
    const std::vector<FakeRecord> rows = Rows();
    std::vector<int> found;
    RunOnSmallStack([&] { found = Matches(prepared.get(), rows); });
    // Every row with a non-null QTY matches. Row 2, whose QTY is null, is the only one left out.
    EXPECT_EQ(found, (std::vector<int>{0, 1, 3, 4, 5, 6, 7}));
}

TEST_F(EndToEndTest, RemoveNullComparisonsOnAParsedCondition) {
    OwnedTree tree = CheckedFilter("(Qty IS NULL OR Name IS NOT NULL) AND Price > 10");
    // The root is released so RemoveNullComparisons can work on the raw pointer. It is re-wrapped
    // afterwards so the tree is still freed.
    TExpToken* root = tree.release();
    EXPECT_FALSE(RemoveNullComparisons(root));
    tree = OwnedTree(root);
    // Only "Price > 10" remains, which matches prices 12.5, 99.99 and 21.0.
    EXPECT_EQ(Matches(tree.get(), Rows()), (std::vector<int>{0, 2, 6}));
    // The IS NULL branch is gone, and the comparison is now the root.
    EXPECT_EQ(tree->Operator, TExpOperator::Greater);
}

}  // namespace
}  // namespace kelpar
