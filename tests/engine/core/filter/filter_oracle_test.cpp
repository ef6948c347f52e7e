// The differential oracle of the filters: seeded tables with NULLs, extreme
// values, mixed case and deleted rows, in byte order and collated, and
// generated filter texts over every operator the optimiser serves (with
// constants at the minimum, the maximum, absent, NULL and written first).
// For each text the set the indexed table's view shows (with and without
// the count check), the set a twin table without secondary indexes shows
// (every record evaluated) and the set the evaluator gives over the rows
// held in memory must be equal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/library/expressions/expevaluator.h"
#include "engine/library/expressions/expprepare.h"
#include "engine/library/expressions/expression_check.h"
#include "engine/library/expressions/expression_parser.h"
#include "engine/library/expressions/exptree.h"
#include "engine/library/expressions/owned_tree.h"
#include "engine/core/cursor/field_access.h"
#include "engine/library/base/utils.h"
#include "filter_fixture.h"

namespace kelpar::testing {
namespace {

// Evaluates filter texts directly over FilterTable images. It is passed to the expression library
// as a void* with its static callbacks, so field lookup and field reads go through the fields,
// record size and language held here.
struct Brute {
    const std::vector<TFieldDesc>* fields;
    uint16_t record_size;
    uint16_t language;

    // Matches the column name against FieldName with SameTextAscii and copies that field's number,
    // type, subtype and scale into the token. The data size is the larger of StoredSize and Size.
    // An unknown name gives false.
    static bool Resolve(void* data, TExpToken* node) {
        auto* self = static_cast<Brute*>(data);
        for (const TFieldDesc& d : *self->fields) {
            if (SameTextAscii(d.FieldName, node->ColumnName)) {
                node->FieldNo = d.FieldNo;
                node->DataType = d.FieldType;
                node->SubType = d.SubType;
                node->SetDataSize(std::max<int32_t>(d.StoredSize, d.Size));
                node->Scale = static_cast<uint8_t>(d.Scale);
                return true;
            }
        }
        return false;
    }
    // FieldNo is 1-based. The token's buffer is grown to kValueBufferSize before the read, and a
    // blank field is reported as IsNull.
    static void Fetch(void* data, const void* record, TExpToken* node) {
        auto* self = static_cast<Brute*>(data);
        const TFieldDesc& d = (*self->fields)[static_cast<size_t>(node->FieldNo) - 1];
        if (node->ValueCapacity() < kValueBufferSize) node->SetCapacity(kValueBufferSize);
        bool blank = false;
        TFieldAccess::ReadFieldValue(d, static_cast<const uint8_t*>(record), self->record_size, node->Value.data(),
                                     blank);
        node->IsNull = blank;
    }

    // The records whose images pass the text, by the evaluator alone.
    std::vector<int32_t> Select(const std::string& text, const FilterTable& table) {
        TExpressionParser parser;
        OwnedTree tree(ParseFilterText(parser, text, "oracle"));
        CheckExpression(KELPAR_INVALIDFILTER, {}, "oracle", kFilterContextText, tree.get(), nullptr, this,
                        &Brute::Resolve, true);
        OwnedTree prepared(PrepareExpressionTree(tree.get(), this, &Brute::Fetch, false, false, 0, language));
        std::vector<int32_t> set;
        for (int32_t n = 1; n <= table.PhysicalCount(); ++n) {
            const std::vector<uint8_t>& image = table.ImageOf(n);
            if (image.empty()) continue;
            TExpToken* r = EvaluateExpression(prepared.get(), image.data(), this, &Brute::Fetch, language, 0);
            // A NULL result fails. Otherwise the record passes if either of the first two value
            // bytes is nonzero; a result with bytes 0,0 excludes it.
            const bool pass = !r->IsNull && (r->Value[0] != 0 || r->Value[1] != 0);
            ReleaseToken(r);
            if (pass) set.push_back(n);
        }
        return set;
    }
};

// Values drawn from small domains (many ties), with the type's extremes
// and NULLs mixed in.
FilterRow RandomRow(std::mt19937& rng) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    FilterRow row;
    const int nulls = 8;  // one in eight values is NULL
    if (pick(nulls) != 0) {
        const int32_t values[] = {-3, -1, 0, 1, 2, 3, 5, std::numeric_limits<int32_t>::min(),
                                  std::numeric_limits<int32_t>::max()};
        row.n = values[pick(9)];
    }
    if (pick(nulls) != 0) {
        const int16_t values[] = {-2, 0, 1, 4, -32768, 32767};
        row.s = values[pick(6)];
    }
    if (pick(nulls) != 0) {
        const char* values[] = {"a", "A", "ab", "Ab", "AB", "abc", "abd", "b", "B", "zz", "Zz", "\xe9t\xe9", "\xff\xff"};
        row.name = values[pick(13)];
    }
    if (pick(nulls) != 0) {
        const double values[] = {-1.5, 0.0, 2.25, 1000000.5, -1e9};
        row.f = values[pick(5)];
    }
    if (pick(nulls) != 0) {
        const int64_t values[] = {-3, 0, 2, 7, int64_t{1} << 40, -(int64_t{1} << 40)};
        row.l = values[pick(6)];
    }
    if (pick(nulls) != 0) {
        const uint16_t values[] = {0, 1, 5, 65535};
        row.w = values[pick(4)];
    }
    if (pick(nulls) != 0) row.b = pick(2) == 0;
    return row;
}

// Constants per column: present, minimum, maximum, absent and NULL.
struct Column {
    const char* name;
    std::vector<std::string> constants;
};

// For each column the constants mix values the rows hold, values they never hold (such as N = 4 or
// 100), the type's minimum and maximum where given, and NULL.
std::vector<Column> Columns() {
    return {
        {"N", {"0", "3", "-3", "4", "-2147483648", "2147483647", "100", "NULL"}},
        {"S", {"0", "1", "-32768", "32767", "3", "NULL"}},
        {"Name", {"'ab'", "'AB'", "'a'", "'abz'", "'zz'", "'\xff\xff'", "'0'", "NULL"}},
        {"F", {"2.25", "0", "-1.5", "3", "-1000000000", "NULL"}},
        {"L", {"0", "7", "-3", "1099511627776", "5", "NULL"}},
        {"W", {"0", "5", "65535", "2", "NULL"}},
        {"B", {"True", "False", "NULL"}},
    };
}

// Entry i of mirrored is the operator that means the same thing as ops[i] when the two sides are
// swapped. For example, N < 3 becomes 3 > N.
std::vector<std::string> Atoms(std::mt19937& rng) {
    std::vector<std::string> atoms;
    const char* ops[] = {"=", "<>", "<", ">", "<=", ">="};
    const char* mirrored[] = {"=", "<>", ">", "<", ">=", "<="};
    for (const Column& c : Columns()) {
        const std::string col = c.name;
        for (const std::string& k : c.constants) {
            for (int i = 0; i < 6; ++i) {
                atoms.push_back(col + " " + ops[i] + " " + k);
                // The constant first, with the operator mirrored.
                if (rng() % 3 == 0) atoms.push_back(k + " " + mirrored[i] + " " + col);
            }
        }
        atoms.push_back(col + " IS NULL");
        atoms.push_back(col + " IS NOT NULL");
        const auto& ks = c.constants;
        for (int i = 0; i < 3; ++i) {
            // The pair is picked independently, so a can be larger than b, which gives an empty
            // BETWEEN range, or it can be NULL.
            const std::string& a = ks[rng() % ks.size()];
            const std::string& b = ks[rng() % ks.size()];
            atoms.push_back(col + " BETWEEN " + a + " AND " + b);
            atoms.push_back(col + " NOT BETWEEN " + a + " AND " + b);
            atoms.push_back(col + " IN (" + a + ", " + b + ")");
            atoms.push_back(col + " NOT IN (" + a + ")");
        }
    }
    // Fixed texts over Name: LIKE patterns, '*' constants and UPPER(Name) comparisons, each stated
    // in a case the values may or may not match.
    for (const char* t : {"Name LIKE 'a%'", "Name NOT LIKE 'a%'", "Name LIKE 'A%'", "Name = 'a*'", "Name = 'Z*'",
                          "Name <> 'ab*'", "UPPER(Name) = 'AB'", "UPPER(Name) = 'ab'", "UPPER(Name) > 'A'",
                          "UPPER(Name) <= 'ab'", "UPPER(Name) IN ('A', 'ab')", "UPPER(Name) BETWEEN 'A' AND 'B'",
                          "UPPER(Name) LIKE 'A%'", "Name LIKE '%b'"}) {
        atoms.push_back(t);
    }
    return atoms;
}

// Every atom alone, then 120 ANDs, 12 bound pairs per column, 80 ORs, 60 NOTs and 40 mixed texts.
// Every pick comes from rng, so the test's seed fixes the whole list.
std::vector<std::string> Cases(std::mt19937& rng) {
    std::vector<std::string> atoms = Atoms(rng);
    std::vector<std::string> cases = atoms;
    auto any = [&] { return atoms[rng() % atoms.size()]; };
    for (int i = 0; i < 120; ++i) cases.push_back("(" + any() + ") AND (" + any() + ")");
    // A lower and an upper bound of one column, either first, crossed or
    // not, with the constant written on either side.
    const char* lower[] = {">", ">="};
    const char* upper[] = {"<", "<="};
    for (const Column& c : Columns()) {
        const auto& ks = c.constants;
        for (int i = 0; i < 12; ++i) {
            const std::string& a = ks[rng() % ks.size()];
            const std::string& b = ks[rng() % ks.size()];
            std::string low = std::string(c.name) + " " + lower[rng() % 2] + " " + a;
            // In one case out of three the upper bound is written with the constant first and a
            // lower operator: 5 > N bounds N just like N < 5.
            std::string high = rng() % 3 == 0 ? b + " " + lower[rng() % 2] + " " + c.name
                                              : std::string(c.name) + " " + upper[rng() % 2] + " " + b;
            // Swapping lets either bound come first in the text.
            if (rng() % 2 == 0) std::swap(low, high);
            cases.push_back(low + " AND " + high);
        }
    }
    for (int i = 0; i < 80; ++i) cases.push_back("(" + any() + ") OR (" + any() + ")");
    for (int i = 0; i < 60; ++i) cases.push_back("NOT (" + any() + ")");
    for (int i = 0; i < 40; ++i) {
        cases.push_back("((" + any() + ") OR (" + any() + ")) AND NOT (" + any() + ")");
    }
    return cases;
}

class FilterOracleTest : public CoreFixture, public ::testing::WithParamInterface<int16_t> {};

TEST_P(FilterOracleTest, IndexServedScannedAndBruteForceSetsAreEqual) {
    const int16_t language = GetParam();
    TDataDirectory* directory = OpenDirectory();
    FilterTable indexed(*directory, "indexed", language, true);
    FilterTable twin(*directory, "twin", language, false);
    // The seed depends on the language, so each instantiation gets its own rows and texts.
    std::mt19937 rng(20261215u + static_cast<unsigned>(language));
    const int rows = 1500;
    for (int i = 0; i < rows; ++i) {
        const FilterRow row = RandomRow(rng);
        // Both tables must give each row the same record number; otherwise their sets could not be
        // compared.
        ASSERT_EQ(indexed.Append(row), twin.Append(row));
    }
    for (int32_t n = 1; n <= rows; ++n) {
        // About one row in nine is deleted, with the same number in both tables. Physical numbers
        // do not shrink, so ViewSet still scans 1 to rows.
        if (rng() % 9 == 0) {
            indexed.Delete(n);
            twin.Delete(n);
        }
    }
    auto indexed_cursor = indexed.Open();
    auto twin_cursor = twin.Open();
    // Brute reads the indexed table's fields, which match the twin's because both come from
    // FilterFieldSpecs.
    Brute brute{&indexed.Fields(), indexed.RecordSize(), static_cast<uint16_t>(language)};

    int served = 0;
    int compared = 0;
    for (const std::string& text : Cases(rng)) {
        SCOPED_TRACE(text);
        std::vector<int32_t> expected;
        const uint16_t code = CodeOf([&] { expected = brute.Select(text, indexed); });
        // A nonzero code means the evaluator path refused the text; the cursor must then give the
        // same code.
        if (code != 0) {
            // A text the language refuses is refused by the cursor alike.
            EXPECT_EQ(CodeOf([&] { indexed_cursor->AddFilter(nullptr, text, nullptr, false, nullptr, false, true); }),
                      code);
            continue;
        }
        ++compared;
        // Each text runs with the count check off and on, and the view and record count must match
        // the brute set both times.
        for (const bool count_check : {false, true}) {
            TFilter* filter = indexed_cursor->AddFilter(nullptr, text, nullptr, false, nullptr, false, count_check);
            // Counted once per filter, so each compared text can add up to two to served.
            if (filter->OptimizeLevel != kOptimizeNone) ++served;
            indexed_cursor->ActivateFilter(filter);
            EXPECT_EQ(ViewSet(*indexed_cursor, rows), expected) << "count check " << count_check;
            EXPECT_EQ(indexed_cursor->GetRecordCount(), static_cast<int32_t>(expected.size()));
            indexed_cursor->DropFilter(filter);
        }
        TFilter* scanned = twin_cursor->AddFilter(nullptr, text, nullptr, false, nullptr, false, true);
        // The twin has only its primary index, so none of its filters may be served by an index.
        EXPECT_EQ(scanned->OptimizeLevel, kOptimizeNone);
        twin_cursor->ActivateFilter(scanned);
        EXPECT_EQ(ViewSet(*twin_cursor, rows), expected);
        twin_cursor->DropFilter(scanned);
        // Stops at the first failure, which keeps the output to the first text that differs.
        if (HasFailure()) break;
    }
    EXPECT_GT(compared, 500);
    // The index paths must really be taken, not only the scans.
    EXPECT_GT(served, compared / 2);
}

// Both tables and Brute get the same language, 0 in one run and 0x409 in the other.
INSTANTIATE_TEST_SUITE_P(ByteOrderAndCollated, FilterOracleTest, ::testing::Values(int16_t{0}, int16_t{0x409}));

}  // namespace
}  // namespace kelpar::testing
