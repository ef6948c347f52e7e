// Texts that could exhaust the stack or memory: nesting of any depth is an
// engine error, and chains of 100,000 terms parse, check and free without
// recursion per term.
#include <gtest/gtest.h>

#include <string>

#include "engine/library/expressions/expression_builders.h"
#include "engine/library/expressions/expression_parse_support.h"

namespace kelpar {
namespace {

using exptest::FakeTable;
using exptest::Raised;

// This is the same set of all five parse features used by the grammar tests.
constexpr TParseFlags kAll = kParseAggregates | kParseAllColumns | kParseExtendedPredicates |
                             kParseParameters | kParseSubSelects;

// Like the grammar fixture, this one checks the node pool's balance after each test.
class ExpressionLimits : public exptest::PoolBalanceTest {};

std::string Repeat(const std::string& part, size_t count) {
    std::string out;
    // The reserve happens once because parts are repeated up to a million times.
    out.reserve(part.size() * count);
    for (size_t i = 0; i < count; ++i) out += part;
    return out;
}

// A text nested `depth` levels: prefix repeated, the core, suffix repeated.
std::string Nested(const std::string& prefix, const std::string& core, const std::string& suffix,
                   size_t depth) {
    // For example, Nested("(", "1", ")", 3) gives "(((1)))".
    return Repeat(prefix, depth) + core + Repeat(suffix, depth);
}

// The text is parsed as a filter on table "T" inside Raised, which returns the engine error's code
// and message. The tree is held only inside the lambda.
exptest::RaisedError FilterParseError(const std::string& text) {
    return Raised([&] {
        TExpressionParser parser;
        OwnedTree tree(ParseFilterText(parser, text, "T"));
    });
}

const std::string kTooDeepFilter = "Expression is nested more than 256 levels deep in filter expression";

// Each text is nested a million deep through a different construct, including inside an IN list
// and a BETWEEN bound. All of them must stop with the filter error code and the depth message
// instead of overflowing the stack.
TEST_F(ExpressionLimits, DeepNestingIsAnEngineErrorNotAStackOverflow) {
    const size_t kDeep = 1000000;
    const std::string cases[] = {
        Nested("(", "1", ")", kDeep),
        Nested("NOT (", "a", ")", kDeep),
        Nested("-(", "5", ")", kDeep),
        Nested("UPPER(", "a", ")", kDeep),
        Nested("ABS(", "a", ")", kDeep),
        Nested("CAST(", "a", " AS INT)", kDeep),
        Nested("IF(", "a", " THEN 1 ELSE 2)", kDeep),
        Nested("SUBSTRING(", "a", " FROM 1)", kDeep),
        "a IN (" + Nested("(", "1", ")", kDeep) + ")",
        "a BETWEEN " + Nested("(", "1", ")", kDeep) + " AND 2",
    };
    for (const std::string& text : cases) {
        const auto e = FilterParseError(text);
        // The texts are millions of characters long, so only their first 20 go into a failure
        // message.
        EXPECT_EQ(e.code, KELPAR_INVALIDFILTER) << text.substr(0, 20);
        EXPECT_EQ(e.message, kTooDeepFilter) << text.substr(0, 20);
    }
    // The same under the SQL code, with aggregates and type arguments.
    const std::string sql[] = {
        Nested("SUM(", "a", ")", kDeep),
        "CAST(a AS CHAR(" + Nested("(", "1", ")", kDeep) + "))",
    };
    for (const std::string& text : sql) {
        const auto e = exptest::SqlParseError(text, kAll);
        EXPECT_EQ(e.code, KELPAR_SQLPARSE);
        // The SQL path reports the same limit, with its own code and the "in SQL statement"
        // ending.
        EXPECT_EQ(e.message, "Expression is nested more than 256 levels deep in SQL statement");
    }
}

TEST_F(ExpressionLimits, RunsOfNotsAndSignsFailAtTheSecond) {
    // A second NOT is a column named NOT, and a NOT after an operand must
    // start a predicate.
    EXPECT_EQ(FilterParseError(Repeat("NOT ", 1000000) + "a").message,
              "Unknown or unexpected symbol 'NOT' in filter expression");
    // A sign cannot follow a sign, so the second '-' is reported, as with "--5" in the grammar
    // test.
    EXPECT_EQ(FilterParseError(Repeat("-", 1000000) + "5").message,
              "Unknown or unexpected symbol '-' found in filter expression");
    // Blanks between the signs change nothing: the second '+' is reported.
    EXPECT_EQ(FilterParseError(Repeat("+ ", 1000000) + "5").message,
              "Unknown or unexpected symbol '+' found in filter expression");
}

TEST_F(ExpressionLimits, NestingUpToTheLimitParses) {
    // 255 parentheses and the number inside are 256 levels.
    TExpressionParser parser;
    OwnedTree tree(ParseFilterText(parser, Nested("(", "1", ")", 255) + " = 1", "T"));
    EXPECT_EQ(tree->Operator, TExpOperator::Equal);
    // One more parenthesis makes 257 levels, which goes past the limit.
    EXPECT_EQ(FilterParseError(Nested("(", "1", ")", 256) + " = 1").message, kTooDeepFilter);
    // The count goes back down: many nested groups one after another parse.
    std::string wide;
    // There are 100 groups, each 200 deep and joined by AND: 20,000 opening parentheses in all,
    // yet no more than 200 at once. This passes only if each ')' lowers the count again.
    for (int i = 0; i < 100; ++i) wide += (i ? " AND " : "") + Nested("(", "a = 1", ")", 200);
    OwnedTree many(ParseFilterText(parser, wide, "T"));
    EXPECT_EQ(many->Operator, TExpOperator::And);
}

// Chains are built and walked in loops: on a thread with a small stack, a
// routine that recursed per term would overflow.
enum class Chain { InList, And, Or, Sum };

// The texts have 100,000 terms each. Sum repeats "+ -IntCol * 2", so every term nests a product
// and a sign under a left-deep chain of additions.
std::string ChainText(Chain chain) {
    const int kTerms = 100000;
    std::string text;
    switch (chain) {
        case Chain::InList:
            text = "IntCol IN (";
            for (int i = 0; i < kTerms; ++i) text += (i ? ", " : "") + std::to_string(i);
            return text + ")";
        case Chain::And:
            for (int i = 0; i < kTerms; ++i)
                text += (i ? " AND " : "") + std::string("Amount = ") + std::to_string(i);
            return text;
        case Chain::Or:
            for (int i = 0; i < kTerms; ++i) text += (i ? " OR " : "") + std::string("Active");
            return text;
        case Chain::Sum:
            text = "IntCol";
            for (int i = 0; i < kTerms; ++i) text += " + -IntCol * 2";
            return text + " > 0";
    }
    return text;
}

class ExpressionLongChains : public exptest::PoolBalanceTest,
                             public ::testing::WithParamInterface<Chain> {};

// One long chain is parsed, checked against FakeTable's columns, cloned and compared, all on a
// small stack, so each of these steps must walk the tree without recursing per term.
TEST_P(ExpressionLongChains, ParseCheckAndFreeOnASmallStack) {
    const std::string text = ChainText(GetParam());
    exptest::RunOnSmallStack([&] {
        FakeTable table;
        TExpressionParser parser;
        OwnedTree tree;
        const auto e = Raised([&] {
            tree.reset(ParseFilterText(parser, text, "T"));
            CheckExpression(KELPAR_INVALIDFILTER, "", "T", kFilterContextText, tree.get(), nullptr,
                            &table, &FakeTable::Resolve, true);
        });
        EXPECT_EQ(e.message, "");
        ASSERT_TRUE(tree);
        // After the check, the root of every chain is Boolean, whether it is an IN, an AND, an OR
        // or a comparison.
        EXPECT_EQ(tree->DataType, kFieldTypeBoolean);
        // The copy and the comparison also walk all 100,000 terms. Both trees must go back to the
        // pool for the fixture's balance check.
        OwnedTree copy(CloneExpression(tree.get()));
        EXPECT_TRUE(ExpressionsEqual(tree.get(), copy.get()));
    });
}

INSTANTIATE_TEST_SUITE_P(Chains, ExpressionLongChains,
                         ::testing::Values(Chain::InList, Chain::And, Chain::Or, Chain::Sum));

TEST_F(ExpressionLimits, AnErrorAtTheEndOfALongChainGivesEveryNodeBack) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += (i ? " AND " : "") + std::string("Amount = ") + std::to_string(i);
    FakeTable table;
    exptest::RunOnSmallStack([&] {
        // A stray ')' after the last AND makes the parse itself fail at the end of the chain.
        EXPECT_EQ(FilterParseError(text + " AND )").code, KELPAR_INVALIDFILTER);
        const auto e = Raised([&] {
            TExpressionParser parser;
            // Here the parse succeeds and the check fails on the unknown column Missing. Every
            // node of the long tree must still be given back.
            OwnedTree tree(ParseFilterText(parser, text + " AND Missing = 1", "T"));
            CheckExpression(KELPAR_INVALIDFILTER, "", "T", kFilterContextText, tree.get(), nullptr, &table,
                            &FakeTable::Resolve, true);
        });
        EXPECT_EQ(e.message,
                  "Invalid column name 'Missing' or table correlation name '' specified in filter expression");
    });
}

// A right-deep tree (not one the parser builds) is checked as well.
TEST_F(ExpressionLimits, DeepTreesBuiltByHandAreCheckedWithoutRecursion) {
    FakeTable table;
    // Each pass of the loop puts the tree built so far on the right of a new AND, so the result is
    // 100,000 levels deep on the right.
    OwnedTree tree(exptest::Column("Active", kFieldTypeNone));
    for (int i = 0; i < 100000; ++i) {
        TExpToken* column = exptest::Column("Paid", kFieldTypeNone);
        column->DataType = 0;
        tree.reset(exptest::And(column, tree.release()));
    }
    exptest::RunOnSmallStack([&] {
        const auto e = Raised([&] {
            CheckExpression(KELPAR_SQLPARSE, "", "", "WHERE clause", tree.get(), nullptr, &table,
                            &FakeTable::Resolve, true);
        });
        EXPECT_EQ(e.message, "");
    });
    // The check rewrites the tree in place: the root gets Boolean, and the bare column on the left
    // of each AND has become a comparison.
    EXPECT_EQ(tree->DataType, kFieldTypeBoolean);
    EXPECT_EQ(tree->Left->Operator, TExpOperator::Equal);  // Paid = True
}

}  // namespace
}  // namespace kelpar
