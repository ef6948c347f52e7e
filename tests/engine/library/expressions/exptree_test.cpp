/*
 * Tests the expression-tree routines against fixed small trees and against 100000-node chains. The
 * routines covered are cloning, structural comparison, flattening to bytes, freeing to the token
 * pool, and the queries on disjunction, NOT ancestry, columns, aggregates, UPPER and aggregate
 * names. Every tree comes from a factory, so each test owns fresh nodes and frees them itself. The
 * chain cases run their routines inside RunOnSmallStack, so trees 100000 levels deep must be
 * handled on a small stack. Results are then checked outside that call.
 */
#include "engine/library/expressions/exptree.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <vector>

#include "engine/library/expressions/expression_builders.h"
#include "engine/library/expressions/flatexpression.h"

namespace kelpar {
namespace {

using namespace exptest;

// Builds a Function-class node; r and third default to null so one-operand calls such as SUM(x)
// and IF without ELSE share this helper.
TExpToken* Function(TExpOperator op, const std::string& text, TExpToken* l,
                    TExpToken* r = nullptr, TExpToken* third = nullptr) {
    return MakeNode(TExpTokenClass::Function, op, text, l, r, third);
}

// Both operands are always given; for IN and BETWEEN the Right operand heads a list chained
// through Right.
TExpToken* Predicate(TExpOperator op, const std::string& text, TExpToken* l, TExpToken* r) {
    return MakeNode(TExpTokenClass::Predicate, op, text, l, r);
}

// a IN (first, first + 1, ...): each element's Right is the next.
TExpToken* InList(TExpToken* value, int first, int count) {
    // Built from the last value backwards so the head ends at first; e.g. first 1, count 3: i runs
    // 3, 2, 1, giving 1 -> 2 -> 3.
    TExpToken* head = nullptr;
    for (int i = first + count - 1; i >= first; --i) {
        TExpToken* e = IntConstant(i);
        e->Right = head;
        head = e;
    }
    // The list head becomes the predicate's Right, so the list hangs off one node rather than
    // separate operands.
    return Predicate(TExpOperator::InList, "IN", value, head);
}

// The trees every tree routine is run over.
struct TreeCase {
    const char* name;
    // Returns a fresh tree on each call, so every test can build, mutate and free its own copy.
    TExpToken* (*make)();
};

// Covers a lone node, a comparison, nested AND/OR/NOT, a Right-chained IN list, BETWEEN, an IF
// using Third with an aggregate in it, SUBSTRING with FOR, a long string literal, and a NULL
// constant.
const TreeCase kTrees[] = {
    {"constant", [] { return IntConstant(5); }},
    {"a = 5", [] { return Equals(Column("a"), IntConstant(5)); }},
    {"a = 1 AND (b = 2 OR NOT c = 3)",
     [] {
         return And(Equals(Column("a"), IntConstant(1)),
                    Or(Equals(Column("b"), IntConstant(2)), Not(Equals(Column("c"), IntConstant(3)))));
     }},
    {"a IN (1, 2, 3)", [] { return InList(Column("a"), 1, 3); }},
    {"a BETWEEN 1 AND 9",
     [] {
         TExpToken* low = IntConstant(1);
         // BETWEEN's upper bound hangs off the lower bound's Right, not off Third.
         low->Right = IntConstant(9);
         return Predicate(TExpOperator::Between, "BETWEEN", Column("a"), low);
     }},
    {"IF(c THEN 1 ELSE SUM(x))",
     [] {
         return Function(TExpOperator::If, "IF", Column("c", kFieldTypeBoolean), IntConstant(1),
                         Function(TExpOperator::Sum, "SUM", Column("x")));
     }},
    {"SUBSTRING(s FROM 2 FOR 3)",
     [] {
         TExpToken* from = IntConstant(2);
         // The FOR length is chained after the FROM position, as BETWEEN chains its bounds.
         from->Right = IntConstant(3);
         return Function(TExpOperator::Substring, "SUBSTRING", Column("s", kFieldTypeString), from);
     }},
    {"UPPER(name) LIKE long text",
     [] {
         // The literal is 701 characters long, so the string value is far larger than an
         // integer's.
         return Predicate(TExpOperator::Like, "LIKE",
                          Function(TExpOperator::Upper, "UPPER", Column("name", kFieldTypeString)),
                          StringConstant(std::string(700, 'p') + "%"));
     }},
    {"x = NULL",
     [] {
         TExpToken* null = MakeNode(TExpTokenClass::Constant, TExpOperator::None, "NULL");
         // Built by hand because only IsNull marks it as NULL; its text alone does not.
         null->IsNull = true;
         return Equals(Column("x"), null);
     }},
};

class TreeRoutines : public PoolBalanceTest {};

TEST_F(TreeRoutines, CloneIsEqualSeparateAndFlattensAlike) {
    for (const auto& c : kTrees) {
        SCOPED_TRACE(c.name);
        TExpToken* tree = c.make();
        // Parent links are set so that cloning meets a source that carries them.
        LinkParents(tree);
        TExpToken* copy = CloneExpression(tree);
        ASSERT_NE(copy, nullptr);
        // Checked in both argument orders, so the comparison must be symmetric.
        EXPECT_TRUE(ExpressionsEqual(tree, copy));
        EXPECT_TRUE(ExpressionsEqual(copy, tree));

        // Comparing by index relies on the clone having the same shape, so that NodesOf visits
        // both trees in matching order.
        const auto original = NodesOf(tree);
        const auto copied = NodesOf(copy);
        ASSERT_EQ(original.size(), copied.size());
        // Any pointer found in this set would mean the copy shares a node with the source.
        const std::set<TExpToken*> originalSet(original.begin(), original.end());
        for (size_t i = 0; i < copied.size(); ++i) {
            EXPECT_EQ(originalSet.count(copied[i]), 0u) << "node shared with the original";
            EXPECT_EQ(copied[i]->Text, original[i]->Text);
            EXPECT_EQ(copied[i]->Value, original[i]->Value);
        }

        std::vector<uint8_t> a, b;
        // Equal sizes and equal bytes mean the copy serializes exactly like the original.
        EXPECT_EQ(FlattenExpression(tree, a), FlattenExpression(copy, b));
        EXPECT_EQ(a, b);

        // FreeExpression takes the pointer by reference and sets it to null, as the checks below
        // confirm.
        FreeExpression(tree);
        FreeExpression(copy);
        EXPECT_EQ(tree, nullptr);
        EXPECT_EQ(copy, nullptr);
    }
}

TEST_F(TreeRoutines, FreeReturnsEveryNodeOperandsFirst) {
    for (const auto& c : kTrees) {
        SCOPED_TRACE(c.name);
        TExpToken* tree = c.make();
        // Nodes are listed before freeing, because freed tokens go back to the pool and may be
        // reused.
        const auto nodes = NodesOf(tree);
        const TokenPoolCounts before = TokenPool().Counts();
        FreeExpression(tree);
        const TokenPoolCounts after = TokenPool().Counts();
        // The Returned counter must rise by exactly the node count; e.g. "a = 5" returns 3 tokens.
        EXPECT_EQ(after.Returned - before.Returned, nodes.size());
        // The root goes back last, so it is the first handed out again.
        TExpToken* next = AllocToken();
        EXPECT_EQ(next, nodes.front());
        // Handed straight back so the pool ends as it began.
        ReleaseToken(next);
    }
}

TEST_F(TreeRoutines, NilArguments) {
    TExpToken* none = nullptr;
    // Freeing a null pointer must do nothing.
    FreeExpression(none);
    EXPECT_EQ(CloneExpression(nullptr), nullptr);
    EXPECT_TRUE(ExpressionsEqual(nullptr, nullptr));
    TExpToken* one = IntConstant(1);
    EXPECT_FALSE(ExpressionsEqual(one, nullptr));
    EXPECT_FALSE(ExpressionsEqual(nullptr, one));
    std::vector<uint8_t> buffer{1, 2, 3};
    // A null tree flattens to size 0 and leaves an existing buffer as it was, neither cleared nor
    // appended to.
    EXPECT_EQ(FlattenExpression(nullptr, buffer), 0);
    EXPECT_EQ(buffer, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(ExpressionIsDisjunction(nullptr));
    EXPECT_FALSE(TokenIsUnderNot(nullptr));
    EXPECT_FALSE(ExpressionHasColumn(nullptr));
    EXPECT_FALSE(ExpressionHasAggregate(nullptr));
    EXPECT_FALSE(IsUpperOfColumn(nullptr));
    // A single node, so one release returns everything.
    ReleaseToken(one);
}

struct PairCase {
    const char* name;
    TExpToken* (*a)();
    TExpToken* (*b)();
    // The expected result, checked in both argument orders.
    bool equal;
};

// Column names compare without regard to case. An integer never equals a float, and operand order
// matters. A missing FOR, ELSE or list element makes trees unequal. Two NULL constants still
// differ when their value bytes differ.
TEST_F(TreeRoutines, ExpressionsEqualTable) {
    const PairCase cases[] = {
        {"Name = 'x' and NAME = 'x'",
         [] { return Equals(Column("Name", kFieldTypeString), StringConstant("x")); },
         [] { return Equals(Column("NAME", kFieldTypeString), StringConstant("x")); }, true},
        {"a = 1 and a = 1.0",
         [] { return Equals(Column("a"), IntConstant(1)); },
         [] { return Equals(Column("a"), FloatConstant(1.0, "1.0")); }, false},
        {"a = 1 and a = 2",
         [] { return Equals(Column("a"), IntConstant(1)); },
         [] { return Equals(Column("a"), IntConstant(2)); }, false},
        {"a = 1 and 1 = a",
         [] { return Equals(Column("a"), IntConstant(1)); },
         [] { return Equals(IntConstant(1), Column("a")); }, false},
        {"SUBSTRING with and without FOR",
         [] {
             TExpToken* from = IntConstant(2);
             from->Right = IntConstant(3);
             return Function(TExpOperator::Substring, "SUBSTRING", Column("s"), from);
         },
         [] { return Function(TExpOperator::Substring, "SUBSTRING", Column("s"), IntConstant(2)); },
         false},
        {"IF with and without ELSE",
         [] { return Function(TExpOperator::If, "IF", Column("c"), IntConstant(1), IntConstant(2)); },
         [] { return Function(TExpOperator::If, "IF", Column("c"), IntConstant(1)); }, false},
        {"IN lists of different length",
         [] { return InList(Column("a"), 1, 3); }, [] { return InList(Column("a"), 1, 4); }, false},
        {"NULL constants whose value bytes differ",
         [] { TExpToken* t = IntConstant(1); t->IsNull = true; return t; },
         [] { TExpToken* t = IntConstant(2); t->IsNull = true; return t; }, false},
    };
    for (const auto& c : cases) {
        TExpToken* a = c.a();
        TExpToken* b = c.b();
        EXPECT_EQ(ExpressionsEqual(a, b), c.equal) << c.name;
        EXPECT_EQ(ExpressionsEqual(b, a), c.equal) << c.name;
        FreeExpression(a);
        FreeExpression(b);
    }
}

TEST_F(TreeRoutines, CloneParentsPointIntoTheCopy) {
    // NOT ((a = 1) AND IF(c THEN 1 ELSE 2)), with its Parent links set.
    TExpToken* tree = Not(And(Equals(Column("a"), IntConstant(1)),
                              Function(TExpOperator::If, "IF", Column("c", kFieldTypeBoolean),
                                       IntConstant(1), IntConstant(2))));
    LinkParents(tree);
    // A subtree copied out of it: in the source, its root's Parent is the NOT.
    TExpToken* sub = tree->Left;
    ASSERT_EQ(sub->Parent, tree);
    const auto original = NodesOf(tree);
    const std::set<TExpToken*> sourceNodes(original.begin(), original.end());
    // Cloned once from the root and once from an inner node that has a parent.
    for (TExpToken* source : {tree, sub}) {
        TExpToken* copy = CloneExpression(source);
        // The copy's root has no parent even when the source node had one.
        EXPECT_EQ(copy->Parent, nullptr);
        for (TExpToken* n : NodesOf(copy)) {
            // No copied node may keep a Parent pointing back into the source tree.
            EXPECT_EQ(sourceNodes.count(n->Parent), 0u) << n->Text << " refers into the source";
            for (TExpToken* child : {n->Left, n->Right, n->Third}) {
                if (child) {
                    // Every child points up to its own copied parent, on all three operand slots.
                    EXPECT_EQ(child->Parent, n) << child->Text;
                }
            }
        }
        // The climb from a = 1 stays in the copy: it meets the copied NOT
        // only when the NOT was copied.
        TExpToken* andNode = source == tree ? copy->Left : copy;
        // andNode->Left is the copied a = 1, whose Parent is the copied AND; climbing from there
        // reaches a NOT only in the full copy.
        EXPECT_EQ(TokenIsUnderNot(andNode->Left->Parent), source == tree);
        FreeExpression(copy);
    }
    FreeExpression(tree);
}

// A NOT over anything but an OR counts as a disjunction. A NOT over an OR does not, and each
// further NOT flips the answer again.
TEST_F(TreeRoutines, ExpressionIsDisjunctionTable) {
    struct Case {
        const char* name;
        TExpToken* (*make)();
        bool expected;
    };
    const Case cases[] = {
        {"a OR b", [] { return Or(Column("a", 4), Column("b", 4)); }, true},
        {"NOT (a = 1)", [] { return Not(Equals(Column("a"), IntConstant(1))); }, true},
        {"NOT (a AND b)", [] { return Not(And(Column("a", 4), Column("b", 4))); }, true},
        {"NOT (a OR b)", [] { return Not(Or(Column("a", 4), Column("b", 4))); }, false},
        {"NOT NOT (a OR b)", [] { return Not(Not(Or(Column("a", 4), Column("b", 4)))); }, true},
        {"a AND b", [] { return And(Column("a", 4), Column("b", 4)); }, false},
        {"a = 1", [] { return Equals(Column("a"), IntConstant(1)); }, false},
    };
    for (const auto& c : cases) {
        TExpToken* t = c.make();
        EXPECT_EQ(ExpressionIsDisjunction(t), c.expected) << c.name;
        FreeExpression(t);
    }
}

TEST_F(TreeRoutines, TokenIsUnderNotClimbsBinaryNodesOnly) {
    // NOT (x AND (a = 1)), and UPPER(NOT (b = 2)) = c
    TExpToken* eq = Equals(Column("a"), IntConstant(1));
    TExpToken* tree = Not(And(Column("x", 4), eq));
    LinkParents(tree);
    // Climbing from the AND reaches the NOT directly above it.
    EXPECT_TRUE(TokenIsUnderNot(eq->Parent));
    // The comparison is itself binary, so the climb starts at it and passes up through the AND.
    EXPECT_TRUE(TokenIsUnderNot(eq));
    EXPECT_FALSE(TokenIsUnderNot(eq->Left));  // a column stops the climb

    TExpToken* eq2 = Equals(Column("b"), IntConstant(2));
    // A unary minus wraps the comparison under AND under NOT.
    TExpToken* minus = MakeNode(TExpTokenClass::Unary, TExpOperator::Negate, "-", eq2);
    TExpToken* tree2 = Not(And(Column("y", 4), minus));
    LinkParents(tree2);
    // The climb therefore never reaches the NOT higher up.
    EXPECT_FALSE(TokenIsUnderNot(eq2->Parent));  // the first unary node is a minus
    FreeExpression(tree);
    FreeExpression(tree2);
}

// Binary and unary nodes search every operand, and IF searches all three. An aggregate counts even
// with no column under it. A StringCompare node reports no column even with one on its Left.
TEST_F(TreeRoutines, HasColumnAndHasAggregateTable) {
    struct Case {
        const char* name;
        TExpToken* (*make)();
        bool column;
        bool aggregate;
    };
    const Case cases[] = {
        {"constant", [] { return IntConstant(1); }, false, false},
        {"1 + a", [] { return MakeNode(TExpTokenClass::Binary, TExpOperator::Add, "+", IntConstant(1), Column("a")); }, true, false},
        {"-(a)", [] { return MakeNode(TExpTokenClass::Unary, TExpOperator::Negate, "-", Column("a")); }, true, false},
        {"SUM(a)", [] { return Function(TExpOperator::Sum, "SUM", Column("a")); }, true, true},
        {"AVG(1)", [] { return Function(TExpOperator::Avg, "AVG", IntConstant(1)); }, false, true},
        {"IF(1 THEN 2 ELSE a)",
         [] { return Function(TExpOperator::If, "IF", IntConstant(1), IntConstant(2), Column("a")); }, true, false},
        {"IF(1 THEN 2 ELSE MAX(3))",
         [] { return Function(TExpOperator::If, "IF", IntConstant(1), IntConstant(2),
                              Function(TExpOperator::Max, "MAX", IntConstant(3))); }, false, true},
        // Only the first operand of other functions and of predicates counts.
        {"POS(a IN 'x')",
         [] { return Function(TExpOperator::Pos, "POS", StringConstant("x"), Column("a")); }, false, false},
        {"1 IN (a)", [] { return Predicate(TExpOperator::InList, "IN", IntConstant(1), Column("a")); }, false, false},
        {"a LIKE 'x'", [] { return Predicate(TExpOperator::Like, "LIKE", Column("a"), StringConstant("x")); }, true, false},
        {"string compare node",
         [] { return MakeNode(TExpTokenClass::StringCompare, TExpOperator::Equal, "=", Column("a"), StringConstant("x")); }, false, false},
    };
    for (const auto& c : cases) {
        TExpToken* t = c.make();
        EXPECT_EQ(ExpressionHasColumn(t), c.column) << c.name;
        EXPECT_EQ(ExpressionHasAggregate(t), c.aggregate) << c.name;
        FreeExpression(t);
    }
}

// True only for the Upper operator applied directly to a Column; LOWER, a constant operand and a
// missing operand all give false.
TEST_F(TreeRoutines, IsUpperOfColumn) {
    TExpToken* yes = Function(TExpOperator::Upper, "UPPER", Column("a", kFieldTypeString));
    TExpToken* lower = Function(TExpOperator::Lower, "LOWER", Column("a", kFieldTypeString));
    TExpToken* ofConstant = Function(TExpOperator::Upper, "UPPER", StringConstant("a"));
    TExpToken* empty = Function(TExpOperator::Upper, "UPPER", nullptr);
    EXPECT_TRUE(IsUpperOfColumn(yes));
    EXPECT_FALSE(IsUpperOfColumn(lower));
    EXPECT_FALSE(IsUpperOfColumn(ofConstant));
    EXPECT_FALSE(IsUpperOfColumn(empty));
    for (TExpToken* t : {yes, lower, ofConstant, empty}) FreeExpression(t);
}

// Matches whole names without regard to case; a longer name, a prefix, or a non-aggregate function
// name gives None.
TEST(AggregateCodeOfName, Table) {
    const std::pair<const char*, TExpOperator> cases[] = {
        {"SUM", TExpOperator::Sum},     {"sum", TExpOperator::Sum},
        {"RunSum", TExpOperator::RunSum}, {"avg", TExpOperator::Avg},
        {"Min", TExpOperator::Min},     {"MAX", TExpOperator::Max},
        {"count", TExpOperator::Count}, {"SUMS", TExpOperator::None},
        {"SU", TExpOperator::None},     {"", TExpOperator::None},
        {"UPPER", TExpOperator::None},
    };
    for (const auto& [name, code] : cases) EXPECT_EQ(AggregateCodeOfName(name), code) << name;
}

TEST_F(TreeRoutines, WrapAsEqualsTrueRewritesInPlace) {
    TExpToken* column = Column("Active", kFieldTypeBoolean, 4);
    TExpToken* tree = And(Column("x", kFieldTypeBoolean), column);
    LinkParents(tree);
    // Keeps the AND's Right pointer to show the rewrite happens at the same address.
    TExpToken* const ref = tree->Right;
    // The node is rewritten in place into an = comparison, with its former content moved into a
    // new Left node, so no parent's pointer needs changing.
    WrapAsEqualsTrue(column);

    EXPECT_EQ(tree->Right, ref);  // the caller's reference now names the comparison
    EXPECT_EQ(ref->TokenClass, TExpTokenClass::Binary);
    EXPECT_EQ(ref->Operator, TExpOperator::Equal);
    EXPECT_EQ(ref->Text, "=");
    EXPECT_EQ(ref->DataType, kFieldTypeBoolean);
    // The comparison's result is boolean, with a 2-byte value.
    EXPECT_EQ(ref->DataSize, 2);
    EXPECT_EQ(ref->Third, nullptr);
    EXPECT_EQ(ref->Parent, tree);
    ASSERT_NE(ref->Left, nullptr);
    EXPECT_EQ(ref->Left->TokenClass, TExpTokenClass::Column);
    EXPECT_EQ(ref->Left->ColumnName, "Active");
    EXPECT_EQ(ref->Left->FieldNo, 4);
    EXPECT_EQ(ref->Left->Parent, ref);  // not the node's old parent
    ASSERT_NE(ref->Right, nullptr);
    EXPECT_EQ(ref->Right->TokenClass, TExpTokenClass::Constant);
    EXPECT_EQ(ref->Right->Text, "True");
    EXPECT_EQ(ref->Right->DataType, kFieldTypeBoolean);
    EXPECT_EQ(ref->Right->DataSize, 2);
    // The True constant holds 1 then 0 in its 2-byte value.
    EXPECT_EQ(ref->Right->Value[0], 1);
    EXPECT_EQ(ref->Right->Value[1], 0);
    EXPECT_EQ(ref->Right->Parent, ref);
    FreeExpression(tree);
}

TEST_F(TreeRoutines, WrapAsEqualsTrueMovesOperandsUnderTheCopy) {
    TExpToken* cond = Column("c", kFieldTypeBoolean);
    TExpToken* ifNode = Function(TExpOperator::If, "IF", cond, Column("a", kFieldTypeBoolean),
                                 Column("b", kFieldTypeBoolean));
    // Given a boolean type, as the Column in the previous test has.
    ifNode->DataType = kFieldTypeBoolean;
    LinkParents(ifNode);
    WrapAsEqualsTrue(ifNode);
    // After wrapping, the IF's own content lives in the new Left node.
    TExpToken* copy = ifNode->Left;
    EXPECT_EQ(copy->Operator, TExpOperator::If);
    // Operands are moved, not cloned: the same condition node is now under the copy.
    EXPECT_EQ(copy->Left, cond);
    for (TExpToken* operand : {copy->Left, copy->Right, copy->Third}) {
        ASSERT_NE(operand, nullptr);
        // Each moved operand is re-parented to the copy, not left pointing at the rewritten node.
        EXPECT_EQ(operand->Parent, copy);
    }
    FreeExpression(ifNode);
}

// ---- long chains ----

constexpr int kChain = 100000;

struct ChainCase {
    const char* name;
    TExpToken* (*make)();
    // Expected ExpressionIsDisjunction result for the chain.
    bool disjunction;
};

// a = 0 AND a = 1 AND ... read left to right: each AND is the Left of the next.
TExpToken* LeftDeepAnd() {
    TExpToken* acc = Equals(Column("a"), IntConstant(0));
    // The depth grows along Left: 99999 ANDs over 100000 comparisons.
    for (int i = 1; i < kChain; ++i) acc = And(acc, Equals(Column("a"), IntConstant(i)));
    return acc;
}

// a = 0 OR (a = 1 OR (...)): each OR is the Right of the one above.
TExpToken* RightDeepOr() {
    TExpToken* acc = Equals(Column("a"), IntConstant(kChain - 1));
    // Built from the last value back, so the depth grows along Right.
    for (int i = kChain - 2; i >= 0; --i) acc = Or(Equals(Column("a"), IntConstant(i)), acc);
    return acc;
}

// 100000 constants chained through Right under one IN node.
TExpToken* LongInList() { return InList(Column("a"), 0, kChain); }

// NOT ... NOT (a OR b), an even number of NOTs: still a disjunction.
TExpToken* NotChain() {
    TExpToken* acc = Or(Column("a", 4), Column("b", 4));
    // kChain is even, so the NOTs cancel and the result stays a disjunction.
    for (int i = 0; i < kChain; ++i) acc = Not(acc);
    return acc;
}

// Nested IFs: each ELSE is the next IF, so the chain runs along Third.
TExpToken* IfChain() {
    TExpToken* acc = IntConstant(0);
    for (int i = 0; i < kChain; ++i)
        acc = Function(TExpOperator::If, "IF", Column("c", kFieldTypeBoolean), IntConstant(i), acc);
    return acc;
}

TExpToken* DeepestNode(TExpToken* root) {
    // Walks with an explicit stack of (node, depth) pairs, so a 100000-deep tree does not need
    // deep recursion here.
    std::vector<std::pair<TExpToken*, size_t>> waiting{{root, 0}};
    TExpToken* deepest = root;
    size_t maxDepth = 0;
    while (!waiting.empty()) {
        auto [n, depth] = waiting.back();
        waiting.pop_back();
        // The strict comparison keeps the first node found at the greatest depth.
        if (depth > maxDepth) {
            maxDepth = depth;
            deepest = n;
        }
        for (TExpToken* c : {n->Left, n->Right, n->Third})
            if (c) waiting.emplace_back(c, depth + 1);
    }
    return deepest;
}

class LongChains : public PoolBalanceTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(LongChains, CloneCompareFlattenAndFreeWithoutDeepStack) {
    TExpToken* tree = GetParam().make();
    const size_t nodes = NodesOf(tree).size();
    int64_t expectedSize = 0;
    for (TExpToken* n : NodesOf(tree))
        expectedSize += 98 + n->Text.size() + n->ColumnName.size() + n->DataSize;

    TExpToken* copy = nullptr;
    // For the first three results, the start values are the opposite of the expected ones, so a
    // skipped assignment shows as a failure.
    bool equal = false, hasColumn = false, hasAggregate = true, disjunction = false;
    int32_t size1 = 0, size2 = 0;
    std::vector<uint8_t> flat1, flat2;
    size_t returned = 0;
    RunOnSmallStack([&] {
        copy = CloneExpression(tree);
        equal = ExpressionsEqual(tree, copy);
        hasColumn = ExpressionHasColumn(copy);
        hasAggregate = ExpressionHasAggregate(copy);
        disjunction = ExpressionIsDisjunction(copy);
        // From the deepest node the climb may cross the whole chain.
        TokenIsUnderNot(DeepestNode(copy));
        // Both trees are flattened before either is freed.
        size1 = FlattenExpression(tree, flat1);
        size2 = FlattenExpression(copy, flat2);
        // The counter difference covers only the copy's nodes, since the source is freed
        // afterwards.
        const uint64_t before = TokenPool().Counts().Returned;
        FreeExpression(copy);
        returned = TokenPool().Counts().Returned - before;
        FreeExpression(tree);
    });
    EXPECT_TRUE(equal);
    EXPECT_TRUE(hasColumn);
    EXPECT_FALSE(hasAggregate);
    EXPECT_EQ(disjunction, GetParam().disjunction);
    EXPECT_EQ(size1, expectedSize);
    EXPECT_EQ(size1, size2);
    EXPECT_EQ(flat1, flat2);
    EXPECT_EQ(returned, nodes);
    EXPECT_EQ(tree, nullptr);
    EXPECT_EQ(copy, nullptr);
}

TEST_F(TreeRoutines, LongChainsDifferingAtTheFarEndAreUnequal) {
    TExpToken* a = LongInList();
    TExpToken* b = LongInList();
    // The head of the IN list; the loop walks to its last element.
    TExpToken* last = b->Right;
    while (last->Right) last = last->Right;
    const int32_t changed = -1;
    // Overwrites the value of the last constant, 99999, so the only difference lies at the far end
    // of a 100000-long chain.
    std::memcpy(last->Value.data(), &changed, 4);
    bool equal = true;
    // The comparison must walk the whole chain on the small stack to find the difference.
    RunOnSmallStack([&] { equal = ExpressionsEqual(a, b); });
    EXPECT_FALSE(equal);
    FreeExpression(a);
    FreeExpression(b);
}

INSTANTIATE_TEST_SUITE_P(Shapes, LongChains,
                         ::testing::Values(ChainCase{"left-deep AND", LeftDeepAnd, false},
                                           ChainCase{"right-deep OR", RightDeepOr, true},
                                           ChainCase{"IN list", LongInList, false},
                                           ChainCase{"NOT chain", NotChain, true},
                                           ChainCase{"IF chain", IfChain, false}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "left-deep AND" becomes "left_deep_AND".
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

}  // namespace
}  // namespace kelpar
