// Typed trees, in-memory records and fake fetchers for the evaluator tests.
// Trees are built as the semantic check leaves them: every node carries the
// data type, size and scale the check would give it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/library/values/bcd.h"
#include "engine/library/expressions/expevaluator.h"
#include "engine/library/expressions/expression_builders.h"
#include "engine/library/expressions/exptokenref.h"
#include "engine/library/expressions/owned_tree.h"
#include "engine/library/expressions/expvalue.h"
#include "engine/library/values/keybytes.h"

namespace kelpar::exptest {

// The value size of a type as the check gives it (strings excepted).
inline int32_t SizeOfType(uint8_t type) {
    // Types the switch does not list, including strings, blobs and bytes, fall to 0, so builders
    // that pass size -1 for them get a zero size unless they give one explicitly.
    switch (type) {
        case kFieldTypeBoolean:
        case kFieldTypeSmallInt:
        case kFieldTypeWord: return 2;
        case kFieldTypeDate:
        case kFieldTypeInteger:
        case kFieldTypeTime: return 4;
        case kFieldTypeFloat:
        case kFieldTypeTimeStamp:
        case kFieldTypeLargeInt: return 8;
        case kFieldTypeBCD: return 34;
        default: return 0;
    }
}

// Builds a constant node with the given type and scale, sizes its value to count and copies count
// raw bytes into it; text is only the node's display text. A count of 0 skips the copy, so bytes
// may then be null. Relies on SetDataSize(count) leaving Value room for count bytes.
inline TExpToken* TypedConstant(uint8_t type, const void* bytes, size_t count, const std::string& text,
                                uint8_t scale = 0) {
    TExpToken* t = MakeNode(TExpTokenClass::Constant, TExpOperator::None, text);
    t->DataType = type;
    t->Scale = scale;
    t->SetDataSize(static_cast<int32_t>(count));
    if (count) std::memcpy(t->Value.data(), bytes, count);
    return t;
}

// Each constant copies the native bytes of its argument, so the value is in host byte order and
// its width matches SizeOfType for that type.
inline TExpToken* SmallIntConstant(int16_t v) { return TypedConstant(kFieldTypeSmallInt, &v, 2, std::to_string(v)); }
inline TExpToken* WordConstant(uint16_t v) { return TypedConstant(kFieldTypeWord, &v, 2, std::to_string(v)); }
inline TExpToken* LargeIntConstant(int64_t v) { return TypedConstant(kFieldTypeLargeInt, &v, 8, std::to_string(v)); }
inline TExpToken* DoubleConstant(double v) { return FloatConstant(v, std::to_string(v)); }
// Dates take a day number as the tests' Day() yields it, times take milliseconds, and timestamps
// take milliseconds as a double; the node text here is only a label.
inline TExpToken* DateConstant(int32_t day) { return TypedConstant(kFieldTypeDate, &day, 4, "date"); }
inline TExpToken* TimeConstant(int32_t ms) { return TypedConstant(kFieldTypeTime, &ms, 4, "time"); }
inline TExpToken* TimeStampConstant(double ms) { return TypedConstant(kFieldTypeTimeStamp, &ms, 8, "timestamp"); }
// A boolean is a 2-byte word holding 1 or 0.
inline TExpToken* BoolConstant(bool v) {
    const uint16_t w = v ? 1 : 0;
    return TypedConstant(kFieldTypeBoolean, &w, 2, v ? "True" : "False");
}
// Converts a Currency amount to BCD with scale places, stores it in kBcdSize bytes and also sets
// scale on the node; in the tests, 12500 at scale 4 reads as 1.25.
inline TExpToken* BcdConstant(Currency amount, uint8_t scale) {
    TBcd bcd;
    CurrencyToBCD(scale, bcd, amount);
    uint8_t bytes[kBcdSize];
    StoreBcd(bytes, bcd);
    return TypedConstant(kFieldTypeBCD, bytes, kBcdSize, "bcd", scale);
}
// The NULL literal.
inline TExpToken* NullConstant() {
    // Sets no type or size, only IsNull, so the node carries no value bytes.
    TExpToken* t = MakeNode(TExpTokenClass::Constant, TExpOperator::None, "NULL");
    t->IsNull = true;
    return t;
}
// A string literal as the parser makes it: '' is NULL.
inline TExpToken* Text(const std::string& s) {
    // StringConstant builds the node; the empty string is then flagged NULL, which is why Text("")
    // rows in the tests expect NULL results.
    TExpToken* t = StringConstant(s);
    t->Text = s;
    t->IsNull = s.empty();
    return t;
}

// A size of -1 takes SizeOfType, so string columns need an explicit size (Category passes 11) and
// memo columns pass 0. FakeFetcher finds the value by FieldNo but counts calls and raises by
// ColumnName.
inline TExpToken* TypedColumn(const std::string& name, uint8_t type, int16_t fieldNo, int32_t size = -1,
                              uint8_t scale = 0, uint8_t subType = 0) {
    TExpToken* t = MakeNode(TExpTokenClass::Column, TExpOperator::None, name);
    t->ColumnName = name;
    t->FieldNo = fieldNo;
    t->DataType = type;
    t->SubType = subType;
    t->Scale = scale;
    t->SetDataSize(size >= 0 ? size : SizeOfType(type));
    return t;
}

// Overwrites type, subtype, scale and size on an existing node and returns it, so builders can
// nest it; any earlier values are lost.
inline TExpToken* Typed(TExpToken* t, uint8_t type, int32_t size = -1, uint8_t scale = 0, uint8_t subType = 0) {
    t->DataType = type;
    t->SubType = subType;
    t->Scale = scale;
    t->SetDataSize(size >= 0 ? size : SizeOfType(type));
    return t;
}

// Builds a binary node typed with the result the check would give; Cmp fixes that result as a
// 2-byte boolean.
inline TExpToken* Op2(TExpOperator op, TExpToken* l, TExpToken* r, uint8_t type, int32_t size = -1,
                      uint8_t scale = 0) {
    return Typed(MakeNode(TExpTokenClass::Binary, op, "op", l, r), type, size, scale);
}
inline TExpToken* Cmp(TExpOperator op, TExpToken* l, TExpToken* r) { return Op2(op, l, r, kFieldTypeBoolean); }
inline TExpToken* Op1(TExpOperator op, TExpToken* operand, uint8_t type, int32_t size = -1, uint8_t scale = 0) {
    return Typed(MakeNode(TExpTokenClass::Unary, op, "op", operand), type, size, scale);
}
// Up to three children go straight to MakeNode, and extra arguments are usually passed as a Chain
// in right. Scale is left at 0, so Cast sets it afterwards.
inline TExpToken* Fn(TExpOperator op, uint8_t type, int32_t size, TExpToken* left, TExpToken* right = nullptr,
                     TExpToken* third = nullptr) {
    return Typed(MakeNode(TExpTokenClass::Function, op, "fn", left, right, third), type, size);
}
inline TExpToken* Pred(TExpOperator op, TExpToken* left, TExpToken* right) {
    return Typed(MakeNode(TExpTokenClass::Predicate, op, "pred", left, right), kFieldTypeBoolean);
}
// Links nodes through Right, as argument and IN lists are; returns the first.
inline TExpToken* Chain(std::initializer_list<TExpToken*> nodes) {
    // An empty list returns nullptr, and the last node's Right is left untouched. Example:
    // Chain({a, b, c}) sets a->Right = b and b->Right = c, then returns a.
    TExpToken* first = nullptr;
    TExpToken* last = nullptr;
    for (TExpToken* n : nodes) {
        if (last) last->Right = n;
        else first = n;
        last = n;
    }
    return first;
}

// ---- records in memory and their fetchers ----

struct FakeValue {
    // isNull is independent of bytes, so a NULL value can still carry bytes (SetRaw with isNull
    // true).
    std::vector<uint8_t> bytes;
    bool isNull = false;
};

// One record: values by field number, in their record-image encoding.
struct FakeRecord {
    // Keyed by field number; setting the same field again replaces its value.
    std::map<int16_t, FakeValue> fields;

    // Copies sizeof(T) bytes, so T picks the stored width: Set<int32_t> stores 4 bytes and
    // Set<double> stores 8. The value is never NULL.
    template <typename T>
    FakeRecord& Set(int16_t fieldNo, T value) {
        FakeValue v;
        v.bytes.resize(sizeof(T));
        std::memcpy(v.bytes.data(), &value, sizeof(T));
        fields[fieldNo] = v;
        return *this;
    }
    // Stores the characters plus a zero terminator, so "abc" takes 4 bytes. An empty string stores
    // one zero byte and is NULL.
    FakeRecord& SetText(int16_t fieldNo, const std::string& s) {
        FakeValue v;
        v.bytes.assign(s.begin(), s.end());
        v.bytes.push_back(0);
        v.isNull = s.empty();
        fields[fieldNo] = v;
        return *this;
    }
    FakeRecord& SetBcd(int16_t fieldNo, Currency amount, uint8_t scale) {
        TBcd bcd;
        CurrencyToBCD(scale, bcd, amount);
        FakeValue v;
        v.bytes.resize(kBcdSize);
        StoreBcd(v.bytes.data(), bcd);
        fields[fieldNo] = v;
        return *this;
    }
    // Takes the bytes exactly as given, with no terminator added.
    FakeRecord& SetRaw(int16_t fieldNo, std::vector<uint8_t> bytes, bool isNull = false) {
        fields[fieldNo] = FakeValue{std::move(bytes), isNull};
        return *this;
    }
    // A NULL with no bytes, so a fetch copies nothing and only sets IsNull.
    FakeRecord& SetNull(int16_t fieldNo) {
        fields[fieldNo] = FakeValue{{}, true};
        return *this;
    }
};

// Fetches from a FakeRecord by field number, counts the calls per column and
// can be told to raise at a column.
struct FakeFetcher {
    // calls counts fetches per column name, order records every fetch in sequence, and an empty
    // raiseAt never raises.
    std::map<std::string, int> calls;
    std::vector<std::string> order;
    std::string raiseAt;

    // Matches the fetcher callback that EvaluateExpression takes: data is this FakeFetcher and
    // record is a FakeRecord. A call is counted before the raise check, so a fetch that raises
    // still shows in calls and order.
    static void Fetch(void* data, const void* record, TExpToken* node) {
        auto* self = static_cast<FakeFetcher*>(data);
        self->calls[node->ColumnName]++;
        self->order.push_back(node->ColumnName);
        if (!self->raiseAt.empty() && node->ColumnName == self->raiseAt) throw std::runtime_error("fetch failed");
        const auto* rec = static_cast<const FakeRecord*>(record);
        // With no record the node is left exactly as built, neither filled nor flagged NULL.
        if (!rec) return;
        const auto it = rec->fields.find(node->FieldNo);
        if (it == rec->fields.end()) {
            node->IsNull = true;
            return;
        }
        const FakeValue& v = it->second;
        // Only strings and blobs grow to fit the stored bytes. For example, a 301-byte memo
        // fetched into a size-0 Memo column grows to 301; other types keep their declared size.
        if (static_cast<int32_t>(v.bytes.size()) > node->DataSize &&
            (node->DataType == kFieldTypeBlob || node->DataType == kFieldTypeString))
            node->SetDataSize(static_cast<int32_t>(v.bytes.size()));
        // The copy is capped at Value's size, so a value larger than the buffer is cut rather than
        // overrun.
        if (!v.bytes.empty()) std::memcpy(node->Value.data(), v.bytes.data(), std::min<size_t>(v.bytes.size(), node->Value.size()));
        // The NULL flag is set after the copy, so a NULL value with bytes leaves those bytes in
        // Value.
        node->IsNull = v.isNull;
    }
    // Uses find rather than operator[], so asking about a column that was never fetched returns 0
    // without adding an entry.
    int Calls(const std::string& name) const {
        const auto it = calls.find(name);
        return it == calls.end() ? 0 : it->second;
    }
};

// Evaluates and frees the tree; the result is owned by the caller.
inline TokenRef EvalTree(TExpToken* tree, const FakeRecord* record = nullptr, FakeFetcher* fetcher = nullptr,
                         uint16_t language = 0, uint16_t sort = 0) {
    // OwnedTree frees the tree whether evaluation returns or throws. Without a fetcher a local one
    // is used, so callbacks still have a valid target, and with no record each fetch leaves its
    // node unchanged.
    OwnedTree owner(tree);
    FakeFetcher local;
    FakeFetcher* f = fetcher ? fetcher : &local;
    return TokenRef(EvaluateExpression(tree, record, f, &FakeFetcher::Fetch, language, sort));
}

inline bool AsBool(const TokenRef& r) { return TruthValue(*r); }
inline int64_t AsInt(const TokenRef& r) { return IntegerValue(*r); }
inline double AsDouble(const TokenRef& r) { return DoubleValue(*r); }
inline Currency AsCurrency(const TokenRef& r) { return CurrencyValue(*r); }
inline std::string AsText(const TokenRef& r) { return std::string(TextValue(*r), TextLength(*r)); }
// The decimal places a BCD result was encoded with.
inline int BcdPlaces(const TokenRef& r) { return r->Value[1] & kBcdPlacesMask; }

}  // namespace kelpar::exptest
