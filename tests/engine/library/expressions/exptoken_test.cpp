/*
 * Exercises the shared token pool and each token's own value buffer. AllocToken hands out nodes
 * and ReleaseToken takes them back, setting the caller's pointer to nullptr. Released nodes are
 * reused last in, first out, and come back cleared; Counts reports nodes created, taken, returned
 * and waiting. FinalizeTokenPool frees the waiting nodes and InitializeTokenPool readies the pool
 * again, and the tests check that a node held across that stop, or a tree freed by a static
 * destructor after it, is still returned without a crash. Later tests cover how SetDataSize and
 * SetCapacity size the value buffer in 256-byte steps, what Assign copies, and which fields
 * TokensEqual compares.
 */
#include "engine/library/expressions/exptoken.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/library/expressions/expression_builders.h"

namespace kelpar {
namespace {

using namespace exptest;

bool AllZero(const std::vector<uint8_t>& v) {
    return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

TEST(TokenPool, ReleasedNodeComesBackClearedLastReleasedFirst) {
    TExpToken* a = AllocToken();
    TExpToken* b = AllocToken();
    // The addresses are kept because ReleaseToken sets a and b to nullptr.
    TExpToken* const aWas = a;
    TExpToken* const bWas = b;
    // Every field written here must read as its zero value once the node comes back from the pool.
    a->Text = "UPPER";
    a->ColumnName = "Name";
    a->TableName = "t";
    a->TokenClass = TExpTokenClass::Function;
    a->Operator = TExpOperator::Upper;
    a->IsNull = true;
    a->DataSize = 3;
    a->Value[0] = 9;
    a->Left = b;
    a->Parent = b;
    a->FlatPosition = 77;
    a->LiteralSize = 5;

    ReleaseToken(a);
    EXPECT_EQ(a, nullptr);
    ReleaseToken(b);
    EXPECT_EQ(b, nullptr);

    // b was released last, so it is handed out first, then a.
    TExpToken* first = AllocToken();
    TExpToken* second = AllocToken();
    EXPECT_EQ(first, bWas);
    EXPECT_EQ(second, aWas);
    EXPECT_TRUE(second->Text.empty());
    EXPECT_TRUE(second->ColumnName.empty());
    EXPECT_TRUE(second->TableName.empty());
    EXPECT_EQ(second->TokenClass, TExpTokenClass::None);
    EXPECT_EQ(second->Operator, TExpOperator::None);
    EXPECT_FALSE(second->IsNull);
    EXPECT_EQ(second->DataSize, 0);
    EXPECT_EQ(second->Left, nullptr);
    EXPECT_EQ(second->Parent, nullptr);
    EXPECT_EQ(second->FlatPosition, 0);
    EXPECT_EQ(second->LiteralSize, 0u);
    // The value buffer is back at 256 bytes, all zero, though Value[0] was set to 9.
    EXPECT_EQ(second->ValueCapacity(), 256);
    EXPECT_TRUE(AllZero(second->Value));
    ReleaseToken(first);
    ReleaseToken(second);
}

TEST(TokenPool, NilReleaseDoesNothing) {
    const TokenPoolCounts before = TokenPool().Counts();
    TExpToken* none = nullptr;
    // Releasing a null pointer changes no count.
    ReleaseToken(none);
    EXPECT_EQ(TokenPool().Counts().Returned, before.Returned);
    EXPECT_EQ(TokenPool().Counts().Pooled, before.Pooled);
}

TEST(TokenPool, CountsTakenAndReturned) {
    const TokenPoolCounts before = TokenPool().Counts();
    TExpToken* a = AllocToken();
    TExpToken* b = AllocToken();
    TokenPoolCounts mid = TokenPool().Counts();
    EXPECT_EQ(mid.Taken - before.Taken, 2u);
    EXPECT_EQ(mid.Returned, before.Returned);
    ReleaseToken(a);
    ReleaseToken(b);
    const TokenPoolCounts after = TokenPool().Counts();
    EXPECT_EQ(after.Returned - before.Returned, 2u);
    // With two or more nodes waiting before, both came from the pool and went back, so Pooled is
    // unchanged. With one waiting, one node was taken and one created, giving 2; with none, both
    // were created, also giving 2.
    EXPECT_EQ(after.Pooled, std::max<size_t>(before.Pooled, 2));
}

TEST(TokenPool, EngineStopFreesWaitingNodesAndThePoolStaysUsable) {
    TExpToken* a = AllocToken();
    TExpToken* held = AllocToken();
    ReleaseToken(a);
    // The node a went back as is freed, leaving nothing waiting.
    FinalizeTokenPool();
    TokenPoolCounts c = TokenPool().Counts();
    EXPECT_EQ(c.Pooled, 0u);
    // What the pool made and still exists is what callers hold, `held` among it.
    EXPECT_EQ(c.Created, c.Taken - c.Returned);
    // held is still alive, so at least one node exists.
    EXPECT_GE(c.Created, 1u);
    // A node held across engine stop can still be returned, and new ones taken.
    ReleaseToken(held);
    InitializeTokenPool();
    TExpToken* again = AllocToken();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->ValueCapacity(), 256);
    ReleaseToken(again);
    EXPECT_EQ(TokenPool().Counts().Pooled, 1u);
}

TEST(TokenPool, ManyThreadsTakeAndReturn) {
    const TokenPoolCounts before = TokenPool().Counts();
    constexpr int kThreads = 8;
    constexpr int kRounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread holds four nodes at a time and tags them with its own index in FieldNo.
        threads.emplace_back([t] {
            TExpToken* held[4] = {};
            for (int i = 0; i < kRounds; ++i) {
                for (auto& h : held) {
                    h = AllocToken();
                    h->FieldNo = static_cast<int16_t>(t);
                }
                for (auto& h : held) {
                    // Nobody else may have been handed this node meanwhile.
                    ASSERT_EQ(h->FieldNo, t);
                    ReleaseToken(h);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    const TokenPoolCounts after = TokenPool().Counts();
    // 8 threads × 5000 rounds × 4 nodes = 160000 takes, each matched by a return.
    EXPECT_EQ(after.Taken - before.Taken, uint64_t{kThreads} * kRounds * 4);
    EXPECT_EQ(after.Returned - before.Returned, after.Taken - before.Taken);
    // At most 32 nodes are held at once, so the pool needs at most 32 new nodes however many
    // rounds run.
    EXPECT_LE(after.Created, before.Created + kThreads * 4);
    // Once all threads have finished, every node the pool made is waiting again.
    EXPECT_EQ(after.Pooled, after.Created);
}

// Owns a tree until the process ends. Built before main, so before the pool
// is first used: were the pool an ordinary static, it would be gone when
// this destructor runs.
struct TreeHeldUntilExit {
    TExpToken* tree = nullptr;
    ~TreeHeldUntilExit() { FreeExpression(tree); }
};
TreeHeldUntilExit heldUntilExit;

TEST(TokenPoolDeathTest, TreeFreedDuringStaticDestructionAfterEngineStop) {
    // The body runs in a child process: it builds a tree, stops the engine, then exits, so the
    // static destructor frees the tree after FinalizeTokenPool. The test passes only if the child
    // ends with code 0 rather than crashing.
    EXPECT_EXIT(
        {
            heldUntilExit.tree = Equals(Column("a"), IntConstant(5));
            FinalizeTokenPool();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ExpToken, ValueGrowsInSteps) {
    TExpToken* t = AllocToken();
    EXPECT_EQ(t->ValueCapacity(), 256);
    t->Value[0] = 0xAB;
    // 600 rounds up to the next multiple of 256, which is 768. The first 256 bytes keep their
    // contents and the new bytes are zero.
    t->SetDataSize(600);
    EXPECT_EQ(t->DataSize, 600);
    EXPECT_EQ(t->ValueCapacity(), 768);
    EXPECT_EQ(t->Value[0], 0xAB);  // kept
    EXPECT_TRUE(std::all_of(t->Value.begin() + 256, t->Value.end(), [](uint8_t b) { return b == 0; }));
    t->SetCapacity(300);  // never shrinks
    EXPECT_EQ(t->ValueCapacity(), 768);
    // 769 is one past 768 and rounds up to 1024.
    t->SetCapacity(769);
    EXPECT_EQ(t->ValueCapacity(), 1024);
    std::fill(t->Value.begin(), t->Value.end(), 0xFF);

    TExpToken* const was = t;
    ReleaseToken(t);
    // The same node comes back with its buffer reset to 256 zero bytes, though it had grown to
    // 1024 bytes of 0xFF.
    t = AllocToken();
    ASSERT_EQ(t, was);
    EXPECT_EQ(t->ValueCapacity(), 256);
    EXPECT_TRUE(AllZero(t->Value));

    // A request for 0 does empty the buffer, unlike the request for 300 above.
    t->SetCapacity(0);
    EXPECT_EQ(t->ValueCapacity(), 0);
    t->SetDataSize(5);  // grows again from nothing
    EXPECT_EQ(t->ValueCapacity(), 256);
    EXPECT_TRUE(AllZero(t->Value));
    // Clear restores the 256-byte buffer and resets DataSize.
    t->Clear();
    EXPECT_EQ(t->ValueCapacity(), 256);
    EXPECT_EQ(t->DataSize, 0);
    ReleaseToken(t);
}

TEST(ExpToken, SetDataSizeToTheSameSizeKeepsTheBuffer) {
    TExpToken* t = AllocToken();
    t->SetDataSize(0);  // already 0: nothing happens
    EXPECT_EQ(t->ValueCapacity(), 256);
    t->SetDataSize(4);
    t->SetDataSize(0);  // differs: the buffer goes
    EXPECT_EQ(t->ValueCapacity(), 0);
    ReleaseToken(t);
}

TEST(ExpToken, AssignCopiesAllButTheFlatFormWorkFields) {
    // A 400-character string, giving the DataSize of 401 and the capacity of 512 checked below.
    TExpToken* src = StringConstant(std::string(400, 'q'));
    TExpToken* l = AllocToken();
    TExpToken* p = AllocToken();
    src->Left = l;
    src->Parent = p;
    src->ColumnName = "Name";
    src->TableName = "T";
    src->FieldNo = 3;
    src->OptimizeLevel = 2;
    src->JoinMark = 4;
    src->OnClauseMark = 1;
    src->IsParam = true;
    src->PrefixLength = 7;
    src->CaseInsensitive = true;
    src->SubType = 22;
    src->Scale = 2;
    src->FromLiteral = true;
    src->LiteralType = 1;
    src->LiteralSubType = 0;
    src->LiteralSize = 401;
    src->LiteralScale = 0;
    // Byte 500 lies past DataSize 401 but inside the 512-byte buffer, so the full comparison of
    // Value below includes it.
    src->Value[500] = 0x5A;  // beyond DataSize: copied too
    src->LeftOffset = 11;
    src->RightOffset = 12;
    src->ThirdOffset = 13;
    src->FlatPosition = 14;

    TExpToken* dst = AllocToken();
    // After Assign, FlatPosition keeps dst's 99 and the offsets read 0, so none of src's flat-form
    // values arrive.
    dst->FlatPosition = 99;
    dst->Assign(*src);
    EXPECT_EQ(dst->Text, src->Text);
    EXPECT_EQ(dst->ColumnName, "Name");
    EXPECT_EQ(dst->TableName, "T");
    EXPECT_EQ(dst->FieldNo, 3);
    EXPECT_EQ(dst->OptimizeLevel, 2);
    EXPECT_EQ(dst->JoinMark, 4);
    EXPECT_EQ(dst->OnClauseMark, 1);
    EXPECT_TRUE(dst->IsParam);
    EXPECT_EQ(dst->PrefixLength, 7);
    EXPECT_TRUE(dst->CaseInsensitive);
    EXPECT_EQ(dst->DataType, kFieldTypeString);
    EXPECT_EQ(dst->SubType, 22);
    EXPECT_EQ(dst->DataSize, 401);
    EXPECT_EQ(dst->Scale, 2);
    EXPECT_TRUE(dst->FromLiteral);
    EXPECT_EQ(dst->LiteralSize, 401u);
    // 401 bytes round up to 512.
    EXPECT_EQ(dst->ValueCapacity(), 512);
    EXPECT_EQ(dst->Value, src->Value);
    EXPECT_EQ(dst->Left, l);  // shared, not copied
    EXPECT_EQ(dst->Parent, p);
    EXPECT_EQ(dst->LeftOffset, 0);
    EXPECT_EQ(dst->RightOffset, 0);
    EXPECT_EQ(dst->ThirdOffset, 0);
    EXPECT_EQ(dst->FlatPosition, 99);

    // dst shares l and p with src, so its links are dropped and each node is released once: l with
    // src's tree, and p on its own.
    dst->Left = nullptr;
    dst->Parent = nullptr;
    src->Parent = nullptr;
    FreeExpression(src);  // frees l with it
    ReleaseToken(dst);
    ReleaseToken(p);
}

struct TokenPair {
    const char* name;
    TExpToken* (*a)();
    TExpToken* (*b)();
    bool equal;
};

TEST(ExpToken, TokensEqualTable) {
    // Each case builds two fresh tokens and states whether they must compare equal; the last case
    // shows that bytes a short buffer lacks up to DataSize compare as zeros.
    const TokenPair cases[] = {
        {"column names differ in case only",
         [] { return Column("Name"); }, [] { return Column("NAME"); }, true},
        {"table names differ",
         [] { return Column("Name"); },
         [] { TExpToken* t = Column("Name"); t->TableName = "b"; return t; }, false},
        {"table names differ in case only",
         [] { TExpToken* t = Column("n\xE9"); t->TableName = "Books"; return t; },
         [] { TExpToken* t = Column("N\xC9"); t->TableName = "BOOKS"; return t; }, true},
        {"text, field number and marks do not count",
         [] { TExpToken* t = Column("a", kFieldTypeInteger, 1); t->Text = "a"; return t; },
         [] {
             TExpToken* t = Column("a", kFieldTypeInteger, 9);
             t->Text = "A";
             t->OptimizeLevel = 2;
             t->JoinMark = 1;
             t->OnClauseMark = 1;
             return t;
         }, true},
        {"integer 1 against float 1.0",
         [] { return IntConstant(1); }, [] { return FloatConstant(1.0, "1.0"); }, false},
        {"constants with different values",
         [] { return IntConstant(1); }, [] { return IntConstant(2); }, false},
        {"constant bytes past DataSize do not count",
         [] { TExpToken* t = IntConstant(1); t->Value[10] = 1; return t; },
         [] { return IntConstant(1); }, true},
        {"NULL constants whose bytes differ",
         [] { TExpToken* t = IntConstant(1); t->IsNull = true; return t; },
         [] { TExpToken* t = IntConstant(2); t->IsNull = true; return t; }, false},
        {"NULL flag differs",
         [] { TExpToken* t = IntConstant(1); t->IsNull = true; return t; },
         [] { return IntConstant(1); }, false},
        {"column values are not compared",
         [] { TExpToken* t = Column("a"); t->Value[0] = 1; return t; },
         [] { return Column("a"); }, true},
        {"parameter flag",
         [] { TExpToken* t = IntConstant(1); t->IsParam = true; return t; },
         [] { return IntConstant(1); }, false},
        {"prefix length",
         [] { TExpToken* t = Column("a"); t->PrefixLength = 3; return t; },
         [] { return Column("a"); }, false},
        {"operator",
         [] { return MakeNode(TExpTokenClass::Binary, TExpOperator::Less, "<"); },
         [] { return MakeNode(TExpTokenClass::Binary, TExpOperator::Greater, "<"); }, false},
        {"DataSize beyond the buffer reads as zeros",
         [] { TExpToken* t = IntConstant(0); t->SetCapacity(0); t->DataSize = 300; return t; },
         [] { TExpToken* t = IntConstant(0); t->DataSize = 300; return t; }, true},
    };
    for (const auto& c : cases) {
        TExpToken* a = c.a();
        TExpToken* b = c.b();
        // Each pair is checked in both orders, so the result must not depend on which token comes
        // first.
        EXPECT_EQ(TokensEqual(*a, *b), c.equal) << c.name;
        EXPECT_EQ(TokensEqual(*b, *a), c.equal) << c.name;
        ReleaseToken(a);
        ReleaseToken(b);
    }
}

}  // namespace
}  // namespace kelpar
