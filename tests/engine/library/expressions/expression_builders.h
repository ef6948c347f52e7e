// Small builders for expression trees in tests, every node from the pool.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <pthread.h>
#include <string>

#include "engine/library/expressions/exptoken.h"
#include "engine/library/expressions/exptree.h"
#include "engine/library/values/fieldtypes.h"

namespace kelpar::exptest {

// Takes one node from the pool and sets only its class, operator, text and three child links.
// Every other builder starts here and then adds a type and size. The caller owns the result and
// must give it back, which PoolBalanceTest counts.
inline TExpToken* MakeNode(TExpTokenClass cls, TExpOperator op, const std::string& text,
                           TExpToken* left = nullptr, TExpToken* right = nullptr,
                           TExpToken* third = nullptr) {
    TExpToken* t = AllocToken();
    t->TokenClass = cls;
    t->Operator = op;
    t->Text = text;
    t->Left = left;
    t->Right = right;
    t->Third = third;
    return t;
}

// Stores the value as 4 raw bytes after SetDataSize(4), so the value buffer must already hold 4
// bytes. The text is what messages and tree dumps show, so a test can give a constant a text other
// than its digits.
inline TExpToken* IntConstant(int32_t v, const std::string& text) {
    TExpToken* t = MakeNode(TExpTokenClass::Constant, TExpOperator::None, text);
    t->DataType = kFieldTypeInteger;
    t->SetDataSize(4);
    std::memcpy(t->Value.data(), &v, 4);
    return t;
}

// The text is the decimal form of the value, so -5 gets the text "-5".
inline TExpToken* IntConstant(int32_t v) { return IntConstant(v, std::to_string(v)); }

// Same layout as IntConstant, with the 8 bytes of a double and an 8-byte size; the caller supplies
// the text.
inline TExpToken* FloatConstant(double v, const std::string& text) {
    TExpToken* t = MakeNode(TExpTokenClass::Constant, TExpOperator::None, text);
    t->DataType = kFieldTypeFloat;
    t->SetDataSize(8);
    std::memcpy(t->Value.data(), &v, 8);
    return t;
}

inline TExpToken* StringConstant(const std::string& s) {
    // The text wraps s in single quotes, as SQL writes a string literal.
    TExpToken* t = MakeNode(TExpTokenClass::Constant, TExpOperator::None, "'" + s + "'");
    t->DataType = kFieldTypeString;
    // The size counts one byte past the characters, so "abc" gives size 4, but only s.size() bytes
    // are copied into Value.
    t->SetDataSize(static_cast<int32_t>(s.size()) + 1);
    std::memcpy(t->Value.data(), s.data(), s.size());
    return t;
}

// A column of the given type, resolved as the resolver would leave it.
inline TExpToken* Column(const std::string& name, uint8_t type = kFieldTypeInteger,
                         int16_t fieldNo = 1) {
    TExpToken* t = MakeNode(TExpTokenClass::Column, TExpOperator::None, name);
    t->ColumnName = name;
    t->FieldNo = fieldNo;
    t->DataType = type;
    // The size follows the type: boolean 2, float 8, and every other type 4. A string or BCD
    // column built here therefore gets size 4 unless the test changes it.
    const int32_t size = type == kFieldTypeBoolean ? 2 : type == kFieldTypeFloat ? 8 : 4;
    t->SetDataSize(size);
    return t;
}

// Every binary builder comes through here, so the node is typed as a 2-byte boolean whatever the
// operator, and And and Or are built like comparisons.
inline TExpToken* Compare(TExpOperator op, const std::string& text, TExpToken* l, TExpToken* r) {
    TExpToken* t = MakeNode(TExpTokenClass::Binary, op, text, l, r);
    t->DataType = kFieldTypeBoolean;
    t->SetDataSize(2);
    return t;
}

inline TExpToken* Equals(TExpToken* l, TExpToken* r) { return Compare(TExpOperator::Equal, "=", l, r); }
inline TExpToken* And(TExpToken* l, TExpToken* r) { return Compare(TExpOperator::And, "AND", l, r); }
inline TExpToken* Or(TExpToken* l, TExpToken* r) { return Compare(TExpOperator::Or, "OR", l, r); }
inline TExpToken* Not(TExpToken* operand) {
    // The operand goes in Left; Right and Third stay null.
    TExpToken* t = MakeNode(TExpTokenClass::Unary, TExpOperator::Not, "NOT", operand);
    t->DataType = kFieldTypeBoolean;
    t->SetDataSize(2);
    return t;
}

// Sets every Parent link from the shape, as the semantic check does.
inline void LinkParents(TExpToken* root) {
    // Uses an explicit stack instead of recursion, so a tree deeper than a small thread stack
    // still gets linked.
    std::vector<TExpToken*> waiting{root};
    // The root gets no parent. A null root leaves one null entry in the vector, which the loop
    // skips.
    if (root) root->Parent = nullptr;
    while (!waiting.empty()) {
        TExpToken* n = waiting.back();
        waiting.pop_back();
        if (!n) continue;
        for (TExpToken* c : {n->Left, n->Right, n->Third}) {
            if (c) {
                c->Parent = n;
                waiting.push_back(c);
            }
        }
    }
}

// Every node of a tree, in pre-order.
inline std::vector<TExpToken*> NodesOf(TExpToken* root) {
    std::vector<TExpToken*> out;
    std::vector<TExpToken*> waiting{root};
    while (!waiting.empty()) {
        TExpToken* n = waiting.back();
        waiting.pop_back();
        if (!n) continue;
        out.push_back(n);
        // Children are pushed in reverse so that Left pops first: for (= a b) the output is =, a,
        // b. Null children are pushed and skipped when popped.
        waiting.push_back(n->Third);
        waiting.push_back(n->Right);
        waiting.push_back(n->Left);
    }
    return out;
}

// Runs fn on a thread with a small stack, so that a walk that recurses per
// node overflows it in every build.
inline void RunOnSmallStack(const std::function<void()>& fn, size_t stackBytes = 256 * 1024) {
    pthread_attr_t attr;
    // A failed ASSERT_ returns from this void function, so no thread is started.
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stackBytes), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create needs.
    auto trampoline = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // fn is passed by address; it outlives the thread because pthread_join below waits for the
    // thread to finish before returning.
    ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Checks that a test gives back every node it takes from the pool.
class PoolBalanceTest : public ::testing::Test {
protected:
    // Records the pool counters before the test body runs.
    void SetUp() override { before_ = TokenPool().Counts(); }
    void TearDown() override {
        const TokenPoolCounts after = TokenPool().Counts();
        // Compares the increases, not the totals, so nodes held before SetUp do not count. Trees
        // owned by locals of the test body are already released when TearDown runs.
        EXPECT_EQ(after.Taken - before_.Taken, after.Returned - before_.Returned)
            << "nodes taken from the pool and not given back";
    }
    TokenPoolCounts before_;
};

}  // namespace kelpar::exptest
