#include "engine/library/expressions/expevaluator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/library/collation/collation.h"
#include "engine/library/values/convert.h"
#include "engine/library/values/datetime.h"
#include "engine/library/base/errors.h"
#include "engine/library/expressions/expnumeric.h"
#include "engine/library/expressions/expoperators.h"
#include "engine/library/expressions/expvalue.h"
#include "engine/library/values/fieldconvert.h"
#include "engine/library/expressions/subselect_query.h"
#include "engine/library/base/utils.h"

namespace kelpar {

namespace {

[[noreturn]] void RaiseInternal(const std::string& message) {
    RaiseEngineError(KELPAR_SQLPARSE, {}, {}, {}, {}, {}, {}, message);
}

// A scratch node's strings often hold the same names already (the node was
// the same column's in the last record).
inline void AssignText(std::string& to, const std::string& from) {
    if (to != from) to = from;
}

// Value bytes, mostly a few: fixed-size moves that overlap rather than a
// call to memcpy per node.
inline void CopyValueBytes(uint8_t* dest, const uint8_t* source, size_t n) {
    if (n >= 8 && n <= 16) {
        std::memcpy(dest, source, 8);
        std::memcpy(dest + n - 8, source + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(dest, source, 4);
        std::memcpy(dest + n - 4, source + n - 4, 4);
    } else if (n > 16 && n <= 32) {
        std::memcpy(dest, source, 16);
        std::memcpy(dest + n - 16, source + n - 16, 16);
    } else if (n > 0) {
        std::memcpy(dest, source, n);
    }
}

// The fields of a node that a result carries: every field but the strings
// and the operand links, with only the DataSize meaningful value bytes (the
// rest of a scratch node's buffer is zero). The names go along only for
// columns and sub-selects, which the fetcher and the sub-select's query look
// up by name; the final result gets the strings of its node at the end. The
// strings of other intermediate results are left as they were (nothing
// reads them).
void CopyNodeFields(TExpToken& r, const TExpToken& s) {
    r.TokenClass = s.TokenClass;
    r.Operator = s.Operator;
    r.OptimizeLevel = s.OptimizeLevel;
    r.JoinMark = s.JoinMark;
    r.OnClauseMark = s.OnClauseMark;
    if (s.TokenClass == TExpTokenClass::Column || s.TokenClass == TExpTokenClass::SubSelect) {
        AssignText(r.ColumnName, s.ColumnName);
        AssignText(r.TableName, s.TableName);
    }
    r.FieldNo = s.FieldNo;
    r.SourceTable = s.SourceTable;
    r.SubQuery = s.SubQuery;
    r.IsNull = s.IsNull;
    r.IsParam = s.IsParam;
    r.PrefixLength = s.PrefixLength;
    r.CaseInsensitive = s.CaseInsensitive;
    r.DataType = s.DataType;
    r.SubType = s.SubType;
    r.Scale = s.Scale;
    r.FromLiteral = s.FromLiteral;
    r.LiteralType = s.LiteralType;
    r.LiteralSubType = s.LiteralSubType;
    r.LiteralSize = s.LiteralSize;
    r.LiteralScale = s.LiteralScale;
    r.Parent = s.Parent;
    r.LeftOffset = 0;
    r.RightOffset = 0;
    r.ThirdOffset = 0;
    r.FlatPosition = 0;
    r.DataSize = std::max<int32_t>(s.DataSize, 0);
    if (r.DataSize > 0) {
        ValueRoom(r, static_cast<size_t>(r.DataSize));
        const size_t n = std::min<size_t>(static_cast<size_t>(r.DataSize), s.Value.size());
        CopyValueBytes(r.Value.data(), s.Value.data(), n);
    }
}

// Every result leaves as a constant (a sub-select as a column) without
// operands; constants and columns carry no operator code.
void Finish(TExpToken& r) {
    r.TokenClass = r.TokenClass == TExpTokenClass::SubSelect ? TExpTokenClass::Column : TExpTokenClass::Constant;
    r.Operator = TExpOperator::None;
    r.Left = nullptr;
    r.Right = nullptr;
    r.Third = nullptr;
}

class Evaluator;

// Owns one node of an evaluation, and knows the tree node it was copied
// from; when it is done with, the node goes back to the evaluator's spares
// (and from there to the thread's at the end).
class Slot {
public:
    Slot() = default;
    Slot(Evaluator* owner, TExpToken* node, const TExpToken* source) : owner_(owner), node_(node), source_(source) {}
    Slot(Slot&& other) noexcept : owner_(other.owner_), node_(other.node_), source_(other.source_) {
        other.node_ = nullptr;
    }
    Slot& operator=(Slot&& other) noexcept {
        if (this != &other) {
            Drop();
            owner_ = other.owner_;
            node_ = other.node_;
            source_ = other.source_;
            other.node_ = nullptr;
        }
        return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Drop(); }

    TExpToken* get() const { return node_; }
    TExpToken* operator->() const { return node_; }
    TExpToken& operator*() const { return *node_; }
    explicit operator bool() const { return node_ != nullptr; }
    TExpToken* release() {
        TExpToken* n = node_;
        node_ = nullptr;
        return n;
    }
    const TExpToken* source() const { return source_; }

private:
    inline void Drop() noexcept;
    Evaluator* owner_ = nullptr;
    TExpToken* node_ = nullptr;
    const TExpToken* source_ = nullptr;
};

// A text constant can be read in place when its text ends inside its value.
bool ReadableInPlace(const TExpToken& c) {
    if (!IsTextNode(c) || c.DataSize <= 0 || c.Value.empty()) return true;
    const size_t n = std::min<size_t>(static_cast<size_t>(c.DataSize), c.Value.size());
    return std::memchr(c.Value.data(), 0, n) != nullptr;
}

// An evaluated operand: a constant of the tree read in place, or a result
// node owned here.
struct Operand {
    const TExpToken* value = nullptr;
    Slot owned;
    const TExpToken& operator*() const { return *value; }
    const TExpToken* operator->() const { return value; }
};

// A stack whose first entries live inside it, so that the short chains of
// everyday expressions need no heap; longer chains spill into a vector.
// Entries are constructed only when pushed.
template <typename T, size_t N>
class SmallStack {
public:
    SmallStack() = default;
    SmallStack(const SmallStack&) = delete;
    SmallStack& operator=(const SmallStack&) = delete;
    ~SmallStack() {
        for (size_t i = std::min(size_, N); i-- > 0;) Inline(i)->~T();
    }
    bool empty() const { return size_ == 0; }
    void push(T&& v) {
        if (size_ < N) new (Inline(size_)) T(std::move(v));
        else spill_.push_back(std::move(v));
        ++size_;
    }
    T pop() {
        --size_;
        if (size_ < N) {
            T v = std::move(*Inline(size_));
            Inline(size_)->~T();
            return v;
        }
        T v = std::move(spill_.back());
        spill_.pop_back();
        return v;
    }

private:
    T* Inline(size_t i) { return reinterpret_cast<T*>(storage_) + i; }
    alignas(T) unsigned char storage_[N * sizeof(T)];
    std::vector<T> spill_;
    size_t size_ = 0;
};

bool IsAggregate(TExpOperator op) { return op >= TExpOperator::Sum && op <= TExpOperator::Avg; }

class Evaluator {
public:
    Evaluator(const void* record, void* fetcherData, TValueFetcher fetcher, uint16_t language, uint16_t sort)
        : record_(record), fetcherData_(fetcherData), fetcher_(fetcher), language_(language), sort_(sort) {}

    ~Evaluator() {
        for (size_t i = 0; i < spareCount_; ++i) ReturnScratchToken(spares_[i]);
    }
    Evaluator(const Evaluator&) = delete;
    Evaluator& operator=(const Evaluator&) = delete;

    Slot Eval(const TExpToken* node);

    // A node done with: kept for the next result of this evaluation.
    void GiveBack(TExpToken* node) noexcept {
        if (spareCount_ < kSpares) spares_[spareCount_++] = node;
        else ReturnScratchToken(node);
    }

private:
    static constexpr size_t kSpares = 8;
    // Chains of binary nodes up to this long recurse; longer ones loop.
    static constexpr int kShortChain = 8;

    // A result that starts as a copy of the node's value fields, in a
    // scratch node: one used before in this evaluation, else one of the
    // thread's spares (no lock, no clearing of the whole node).
    Slot NewResult(const TExpToken& node) {
        TExpToken* n = nullptr;
        if (spareCount_ > 0) {
            n = spares_[--spareCount_];
            if (!ClearScratch(*n)) n->Clear();
        } else {
            n = TakeScratchToken();
        }
        Slot r(this, n, &node);
        CopyNodeFields(*r, node);
        return r;
    }

    struct DepthGuard {
        explicit DepthGuard(int& depth) : depth_(depth) {
            if (++depth_ > kMaxEvaluationDepth) {
                --depth_;
                RaiseInternal("Expression nested too deeply");
            }
        }
        ~DepthGuard() { --depth_; }
        int& depth_;
    };

    Operand EvalOperand(const TExpToken* node) {
        Operand o;
        if (node && node->TokenClass == TExpTokenClass::Constant && ReadableInPlace(*node)) {
            o.value = node;
        } else {
            o.owned = Eval(node);
            o.value = o.owned.get();
        }
        return o;
    }

    Slot EvalBinaryChain(const TExpToken* top);
    Slot EvalBinary(const TExpToken* node);
    Slot EvalShortChain(const TExpToken* node, int links);
    Slot Decided(Operand&& right);
    Slot Combine(const TExpToken& node, const TExpToken& left, const TExpToken& right);
    Slot FetchColumn(const TExpToken* node);
    Slot EvalFunction(const TExpToken* node);
    Slot EvalPredicate(const TExpToken* node);
    Slot EvalInSubSelect(const TExpToken* node);
    int64_t IntegerArgument(const TExpToken* node);
    std::string TextArgument(const TExpToken* node);
    void Cast(const TExpToken& x, TExpToken& r);

    const void* record_;
    void* fetcherData_;
    TValueFetcher fetcher_;
    uint16_t language_;
    uint16_t sort_;
    int depth_ = 0;
    TExpToken* spares_[kSpares] = {};
    size_t spareCount_ = 0;
};

void Slot::Drop() noexcept {
    if (node_) owner_->GiveBack(node_);
    node_ = nullptr;
}

Slot Evaluator::Eval(const TExpToken* node) {
    if (!node) RaiseInternal("Internal error: Expression operand missing");
    DepthGuard guard(depth_);
    Slot r;
    switch (node->TokenClass) {
        case TExpTokenClass::Binary:
            r = EvalBinaryChain(node);
            break;
        case TExpTokenClass::Unary: {
            const Operand a = EvalOperand(node->Left);
            r = NewResult(*node);
            UnaryOperator(node->Operator, *a, *r);
            break;
        }
        case TExpTokenClass::StringCompare: {
            const Operand a = EvalOperand(node->Left);
            const Operand b = EvalOperand(node->Right);
            r = NewResult(*node);
            if (IsTextNode(*a))
                CompareStringsOperator(node->Operator, node->PrefixLength, node->CaseInsensitive, language_, sort_,
                                       *r, *b, *a);
            else
                BinaryOperator(node->Operator, *a, *b, *r, language_, sort_);
            break;
        }
        case TExpTokenClass::Column:
            r = FetchColumn(node);
            break;
        case TExpTokenClass::Function:
            r = EvalFunction(node);
            break;
        case TExpTokenClass::Predicate:
            r = EvalPredicate(node);
            break;
        default:  // constants and sub-selects are their own answer
            r = NewResult(*node);
            break;
    }
    Finish(*r);
    return r;
}

// A chain of binary operators down the Left links (a AND b AND c ..., a + b
// + c ...) is walked in a loop, however long it is: on the way down AND and
// OR evaluate their right operand (and stop the descent when it decides),
// on the way back up every other operator evaluates its right operand after
// its left one and each node combines its two operands.
Slot Evaluator::EvalBinaryChain(const TExpToken* top) {
    if (!top->Left || top->Left->TokenClass != TExpTokenClass::Binary) return EvalBinary(top);
    // A short chain (the everyday a * b + c) recurses instead, without the
    // stack of pending nodes; the order of evaluation is the same.
    int links = 1;
    for (const TExpToken* n = top->Left; n && n->TokenClass == TExpTokenClass::Binary; n = n->Left) {
        if (++links > kShortChain) break;
    }
    if (links <= kShortChain) return EvalShortChain(top, links);
    struct Pending {
        const TExpToken* node = nullptr;
        Operand right;  // evaluated on the way down for AND and OR
    };
    SmallStack<Pending, 8> pending;
    Slot acc;
    const TExpToken* node = top;
    for (;;) {
        if (!node || node->TokenClass != TExpTokenClass::Binary) {
            acc = Eval(node);
            break;
        }
        const bool andOr = node->Operator == TExpOperator::And || node->Operator == TExpOperator::Or;
        if (!andOr) {
            pending.push(Pending{node, {}});
            node = node->Left;
            continue;
        }
        Operand right = EvalOperand(node->Right);
        const bool decides = (node->Operator == TExpOperator::And) != TruthValue(*right);
        if (decides) {
            acc = Decided(std::move(right));
            break;
        }
        pending.push(Pending{node, std::move(right)});
        node = node->Left;
    }
    while (!pending.empty()) {
        Pending p = pending.pop();
        const TExpToken& n = *p.node;
        if (!p.right.value) p.right = EvalOperand(n.Right);
        acc = Combine(n, *acc, *p.right);
    }
    return acc;
}

// A chain of `links` binary nodes down the Left links, evaluated as the loop
// above does: the links below the top count as the same depth.
Slot Evaluator::EvalShortChain(const TExpToken* node, int links) {
    if (links <= 1) return EvalBinary(node);
    const TExpOperator op = node->Operator;
    auto left = [&] {
        Operand o;
        o.owned = EvalShortChain(node->Left, links - 1);
        Finish(*o.owned);
        o.value = o.owned.get();
        return o;
    };
    if (op == TExpOperator::And || op == TExpOperator::Or) {
        Operand right = EvalOperand(node->Right);
        if ((op == TExpOperator::And) != TruthValue(*right)) return Decided(std::move(right));
        const Operand l = left();
        return Combine(*node, *l, *right);
    }
    const Operand l = left();
    const Operand right = EvalOperand(node->Right);
    return Combine(*node, *l, *right);
}

// One binary node whose left operand is no binary node: the everyday case,
// without the chain's stack.
Slot Evaluator::EvalBinary(const TExpToken* node) {
    const TExpOperator op = node->Operator;
    if (op == TExpOperator::And || op == TExpOperator::Or) {
        Operand right = EvalOperand(node->Right);
        if ((op == TExpOperator::And) != TruthValue(*right)) return Decided(std::move(right));
        const Operand left = EvalOperand(node->Left);
        Slot r = NewResult(*node);
        BinaryOperator(op, *left, *right, *r, language_, sort_);
        return r;
    }
    const Operand left = EvalOperand(node->Left);
    const Operand right = EvalOperand(node->Right);
    return Combine(*node, *left, *right);
}

// AND or OR decided by its right operand: that answer is the answer, a truth
// value and never NULL, as when both operands are combined.
Slot Evaluator::Decided(Operand&& right) {
    Slot r = right.owned ? std::move(right.owned) : NewResult(*right.value);
    Finish(*r);
    r->IsNull = false;
    StoreBooleanValue(*r, TruthValue(*r));
    return r;
}

// The result of a binary node from its two evaluated operands.
Slot Evaluator::Combine(const TExpToken& node, const TExpToken& left, const TExpToken& right) {
    Slot r = NewResult(node);
    if (node.Operator == TExpOperator::Add && IsTextNode(left) && IsTextNode(right)) {
        // Room for both texts and one terminator.
        const int64_t size = static_cast<int64_t>(std::max(left.DataSize, 1)) + std::max(right.DataSize, 1) - 1;
        if (size > INT32_MAX) throw std::bad_alloc();
        r->SetDataSize(static_cast<int32_t>(size));
        r->Scale = 0;
    }
    BinaryOperator(node.Operator, left, right, *r, language_, sort_);
    return r;
}

Slot Evaluator::FetchColumn(const TExpToken* node) {
    Slot r = NewResult(*node);
    if (fetcher_) {
        fetcher_(fetcherData_, record_, r.get());
        // Whatever the fetcher left: a size the buffer holds, NULL values
        // as zero bytes (so a NULL boolean is false whatever the record held)
        // and texts that end inside their size.
        if (r->DataSize < 0) r->DataSize = 0;
        if (static_cast<size_t>(r->DataSize) > r->Value.size()) r->SetCapacity(r->DataSize);
        if (r->IsNull) SetNullValue(*r);
        else if (IsTextNode(*r)) TerminateText(*r);
    } else if (!node->FromLiteral) {
        RaiseInternal("Internal error: Column '" + node->ColumnName + "'" + " specified illegally");
    }
    return r;
}

int64_t Evaluator::IntegerArgument(const TExpToken* node) {
    if (!node) return 0;
    const Operand o = EvalOperand(node);
    if (o->IsNull) return 0;
    if (IsIntegerType(o->DataType)) return IntegerValue(*o);
    if (o->DataType == kFieldTypeFloat) {
        const double d = DoubleValue(*o);
        if (!(d > -1e18 && d < 1e18)) return 0;
        return static_cast<int64_t>(d);
    }
    return 0;
}

std::string Evaluator::TextArgument(const TExpToken* node) {
    if (!node) return {};
    const Operand o = EvalOperand(node);
    if (!IsTextNode(*o)) return {};
    return std::string(TextValue(*o), TextLength(*o));
}

// Keeps the characters [from, from + count) of a text node, 0-based; an
// empty result is NULL.
void KeepTextRange(TExpToken& t, size_t from, size_t count) {
    const size_t length = TextLength(t);
    if (from >= length || count == 0) {
        SetNullValue(t);
        return;
    }
    count = std::min(count, length - from);
    uint8_t* v = t.Value.data();
    if (from) std::memmove(v, v + from, count);
    std::memset(v + count, 0, length - count);
}

void MapCase(TExpToken& t, bool upper, uint16_t language, uint16_t sort) {
    if (!IsTextNode(t) || t.DataSize <= 0) return;
    TerminateText(t);
    char* text = reinterpret_cast<char*>(t.Value.data());
    if (upper) UpperCaseLocale(language, sort, text, text);
    else LowerCaseLocale(language, sort, text, text);
}

void Trim(TExpToken& t, TExpOperator op, char c) {
    if (!IsTextNode(t) || c == 0) return;
    const size_t length = TextLength(t);
    const uint8_t* v = t.Value.data();
    size_t from = 0;
    size_t to = length;
    if (op != TExpOperator::TrimTrailing) {
        while (from < to && v[from] == static_cast<uint8_t>(c)) ++from;
    }
    if (op != TExpOperator::TrimLeading) {
        while (to > from && v[to - 1] == static_cast<uint8_t>(c)) --to;
    }
    KeepTextRange(t, from, to - from);
}

void StoreTextValue(TExpToken& r, const std::string& text) {
    if (text.size() + 1 > static_cast<size_t>(INT32_MAX)) throw std::bad_alloc();
    r.SetDataSize(static_cast<int32_t>(text.size() + 1));
    uint8_t* v = ValueRoom(r, text.size() + 1);
    std::memcpy(v, text.data(), text.size());
    v[text.size()] = 0;
    if (text.empty()) SetNullValue(r);
}

int32_t ExtractPart(TExpOperator part, const TExpToken& x) {
    bool hasDate = false;
    bool hasTime = false;
    int32_t day = 0;
    int32_t msecs = 0;
    switch (x.DataType) {
        case kFieldTypeDate:
            hasDate = true;
            day = Int32Value(x);
            break;
        case kFieldTypeTime:
            hasTime = true;
            msecs = Int32Value(x);
            break;
        case kFieldTypeTimeStamp: {
            const TTimeStamp stamp = MSecsToTimeStamp(DoubleValue(x));
            hasDate = hasTime = true;
            day = stamp.Date;
            msecs = stamp.Time;
            break;
        }
        default:
            return 0;
    }
    int year = 0, month = 0, dayOfMonth = 0;
    if (hasDate) DecodeDayNumber(day, year, month, dayOfMonth);
    int hour = 0, minute = 0, second = 0, msec = 0;
    if (hasTime) DecodeTimeMSecs(msecs, hour, minute, second, msec);
    switch (part) {
        case TExpOperator::Year: return year;
        case TExpOperator::Month: return month;
        case TExpOperator::Day: return dayOfMonth;
        case TExpOperator::Hour: return hour;
        case TExpOperator::Minute: return minute;
        case TExpOperator::Second: return second;
        // A time alone has no week: 0, as for its other date parts.
        case TExpOperator::Week: return hasDate ? IsoWeekNumberOfDay(day) : 0;
        case TExpOperator::DayOfWeek: return hasDate ? IsoDayOfWeekOfDay(day) : 0;
        default: return 0;
    }
}

void Absolute(const TExpToken& x, TExpToken& r) {
    switch (x.DataType) {
        case kFieldTypeSmallInt: {
            // -32768 has no 16-bit opposite and stays as it is.
            const int16_t v = LoadValue<int16_t>(ValueBytes(x, 2));
            StoreInt16Value(r, v < 0 ? static_cast<int16_t>(static_cast<uint16_t>(0u - static_cast<uint16_t>(v))) : v);
            break;
        }
        case kFieldTypeWord:
            StoreValue<uint16_t>(ValueRoom(r, 2), Word16Value(x));
            break;
        case kFieldTypeInteger: {
            const int32_t v = Int32Value(x);
            StoreInt32Value(r, v < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(v)) : v);
            break;
        }
        case kFieldTypeLargeInt: {
            const int64_t v = IntegerValue(x);
            StoreInt64Value(r, v < 0 ? static_cast<int64_t>(0u - static_cast<uint64_t>(v)) : v);
            break;
        }
        case kFieldTypeFloat:
            StoreDoubleValue(r, std::fabs(DoubleValue(x)));
            break;
        case kFieldTypeBCD: {
            const expnum::Int128 c = CurrencyValue(x);
            StoreCurrencyValue(r, expnum::CheckedCurrency(c < 0 ? -c : c), x.Scale);
            break;
        }
        default:
            break;
    }
}

Slot Evaluator::EvalFunction(const TExpToken* node) {
    const TExpOperator op = node->Operator;
    if (IsAggregate(op)) return Eval(node->Left);  // this record's value; SQL accumulates
    switch (op) {
        case TExpOperator::Upper:
        case TExpOperator::Lower: {
            Slot x = Eval(node->Left);
            MapCase(*x, op == TExpOperator::Upper, language_, sort_);
            return x;
        }
        case TExpOperator::Substring: {
            Slot x = Eval(node->Left);
            if (!IsTextNode(*x)) return x;
            const int64_t start = std::max<int64_t>(IntegerArgument(node->Right), 1);
            const int64_t count = node->Right && node->Right->Right ? IntegerArgument(node->Right->Right)
                                                                    : static_cast<int64_t>(TextLength(*x));
            KeepTextRange(*x, static_cast<size_t>(start - 1), count > 0 ? static_cast<size_t>(count) : 0);
            return x;
        }
        case TExpOperator::Replace: {
            Slot x = Eval(node->Left);
            const std::string search = TextArgument(node->Right);
            const std::string replacement = TextArgument(node->Right ? node->Right->Right : nullptr);
            const std::string text(TextValue(*x), IsTextNode(*x) ? TextLength(*x) : 0);
            Slot r = NewResult(*node);
            StoreTextValue(*r, ReplaceAll(search, replacement, text));
            return r;
        }
        case TExpOperator::Pos:
        case TExpOperator::Occurs: {
            Slot x = Eval(node->Left);
            const std::string search = TextArgument(node->Right);
            Slot r = NewResult(*node);
            if (x->IsNull) {
                SetNullValue(*r);
                return r;
            }
            const std::string text(TextValue(*x), IsTextNode(*x) ? TextLength(*x) : 0);
            const size_t n = op == TExpOperator::Pos ? PosOfText(search, text) : CountOccurrences(search, text);
            StoreInt32Value(*r, static_cast<int32_t>(n));
            return r;
        }
        case TExpOperator::TrimLeading:
        case TExpOperator::TrimTrailing:
        case TExpOperator::TrimBoth: {
            Slot x = Eval(node->Left);
            const std::string c = TextArgument(node->Right);
            Trim(*x, op, c.empty() ? 0 : c[0]);
            return x;
        }
        case TExpOperator::Length: {
            const Operand x = EvalOperand(node->Left);
            Slot r = NewResult(*node);
            if (x->IsNull) SetNullValue(*r);
            else StoreInt32Value(*r, IsTextNode(*x) ? static_cast<int32_t>(TextLength(*x)) : 0);
            return r;
        }
        case TExpOperator::Cast: {
            const Operand x = EvalOperand(node->Left);
            Slot r = NewResult(*node);
            Cast(*x, *r);
            return r;
        }
        case TExpOperator::Year:
        case TExpOperator::Month:
        case TExpOperator::Week:
        case TExpOperator::Day:
        case TExpOperator::DayOfWeek:
        case TExpOperator::Hour:
        case TExpOperator::Minute:
        case TExpOperator::Second: {
            const Operand x = EvalOperand(node->Left);
            Slot r = NewResult(*node);
            if (x->IsNull) SetNullValue(*r);
            else StoreInt32Value(*r, ExtractPart(op, *x));
            return r;
        }
        case TExpOperator::If: {
            bool condition;
            {
                const Operand c = EvalOperand(node->Left);
                condition = TruthValue(*c);
            }
            return Eval(condition ? node->Right : node->Third);
        }
        case TExpOperator::Abs: {
            const Operand x = EvalOperand(node->Left);
            Slot r = NewResult(*node);
            if (x->IsNull) SetNullValue(*r);
            else Absolute(*x, *r);
            return r;
        }
        case TExpOperator::Round: {
            const Operand x = EvalOperand(node->Left);
            const int64_t places = node->Right ? IntegerArgument(node->Right) : 0;
            Slot r = NewResult(*node);
            if (x->IsNull) {
                SetNullValue(*r);
                return r;
            }
            double value;
            if (x->DataType == kFieldTypeBCD) value = CurrencyToFloat(CurrencyValue(*x));
            else if (IsIntegerType(x->DataType)) value = static_cast<double>(IntegerValue(*x));
            else value = DoubleValue(*x);
            StoreDoubleValue(*r, RoundTo(static_cast<uint8_t>(std::clamp<int64_t>(places, 0, 32)), value));
            return r;
        }
        default:
            return NewResult(*node);
    }
}

void Evaluator::Cast(const TExpToken& x, TExpToken& r) {
    if (x.IsNull) {
        SetNullValue(r);
        return;
    }
    const uint8_t target = r.DataType;
    const bool sourceBlob = x.DataType == kFieldTypeBlob;
    const bool targetBlob = target == kFieldTypeBlob;
    if (sourceBlob || targetBlob) {
        if (target == kFieldTypeString) {
            if (r.DataSize <= 0) return;
            const size_t n = std::min<size_t>(std::max(x.DataSize, 0), static_cast<size_t>(r.DataSize));
            uint8_t* v = ValueRoom(r, static_cast<size_t>(r.DataSize));
            std::memcpy(v, ValueBytes(x, n), std::min(n, x.Value.size()));
            TerminateText(r);
            if (TextLength(r) == 0) SetNullValue(r);
            return;
        }
        if (targetBlob || target == kFieldTypeBytes || target == kFieldTypeVarBytes) {
            const int32_t n = std::max(x.DataSize, 0);
            r.SetDataSize(n);
            uint8_t* v = ValueRoom(r, static_cast<size_t>(n));
            std::memset(v, 0, r.Value.size());
            std::memcpy(v, x.Value.data(), std::min<size_t>(static_cast<size_t>(n), x.Value.size()));
            return;
        }
        // A number, date, time or boolean from a BLOB: memo text reads as a
        // string below; the bytes of any other BLOB are no such value.
        if (!IsTextNode(x)) {
            SetNullValue(r);
            return;
        }
    }

    uint8_t work[kValueBufferSize] = {};
    uint8_t sourceType = x.DataType;
    uint16_t sourceSize;
    if (IsTextNode(x)) {
        const size_t length = TextLength(x);
        if (target == kFieldTypeString) {
            // Text to text: cut to the target's size.
            if (r.DataSize <= 0) return;
            uint8_t* v = ValueRoom(r, static_cast<size_t>(r.DataSize));
            const size_t n = std::min(length, static_cast<size_t>(r.DataSize) - 1);
            std::memcpy(v, TextValue(x), n);
            std::memset(v + n, 0, static_cast<size_t>(r.DataSize) - n);
            if (n == 0) SetNullValue(r);
            return;
        }
        // No number, date, time or boolean has a text this long.
        if (length >= kValueBufferSize) {
            SetNullValue(r);
            return;
        }
        std::memcpy(work, TextValue(x), length);
        sourceType = kFieldTypeString;
        sourceSize = static_cast<uint16_t>(length + 1);
    } else {
        const size_t n = std::min<size_t>({static_cast<size_t>(std::max(x.DataSize, 0)), kValueBufferSize, x.Value.size()});
        std::memcpy(work, x.Value.data(), n);
        sourceSize = static_cast<uint16_t>(n);
    }
    const uint16_t targetSize =
        static_cast<uint16_t>(std::clamp<int32_t>(r.DataSize, 0, kValueBufferSize));
    if (!ConvertFieldValue(sourceType, sourceSize, x.Scale, target, targetSize, r.Scale, work)) {
        // A value that does not convert has no value in the target type.
        SetNullValue(r);
        return;
    }
    uint8_t* v = ValueRoom(r, targetSize);
    std::memcpy(v, work, targetSize);
    if (target == kFieldTypeString) {
        TerminateText(r);
        if (TextLength(r) == 0) SetNullValue(r);
    }
}

Slot Evaluator::EvalPredicate(const TExpToken* node) {
    const TExpOperator op = node->Operator;
    bool answer = false;
    switch (op) {
        case TExpOperator::Like:
        case TExpOperator::NotLike: {
            const Operand value = EvalOperand(node->Left);
            const Operand pattern = EvalOperand(node->Right);
            const bool match = IsTextNode(*value) && IsTextNode(*pattern) && !value->IsNull && !pattern->IsNull &&
                               LikeMatch(language_, sort_, TextValue(*value), TextValue(*pattern));
            answer = match != (op == TExpOperator::NotLike);
            break;
        }
        case TExpOperator::InList:
        case TExpOperator::NotInList: {
            const Operand value = EvalOperand(node->Left);
            bool found = false;
            for (const TExpToken* e = node->Right; e && !found; e = e->Right) {
                const Operand element = EvalOperand(e);
                found = ValuesEqual(*value, *element, language_, sort_);
            }
            answer = found != (op == TExpOperator::NotInList);
            break;
        }
        case TExpOperator::InSubSelect:
        case TExpOperator::NotInSubSelect:
            return EvalInSubSelect(node);
        case TExpOperator::Between:
        case TExpOperator::NotBetween: {
            const Operand value = EvalOperand(node->Left);
            const TExpToken* lower = node->Right;
            bool inside;
            {
                const Operand low = EvalOperand(lower);
                inside = ValuesOrdered(TExpOperator::GreaterEqual, *value, *low, language_, sort_);
            }
            if (inside) {
                const Operand high = EvalOperand(lower->Right);
                inside = ValuesOrdered(TExpOperator::LessEqual, *value, *high, language_, sort_);
            }
            answer = inside != (op == TExpOperator::NotBetween);
            break;
        }
        default:
            return NewResult(*node);
    }
    Slot r = NewResult(*node);
    StoreBooleanValue(*r, answer);
    return r;
}

Slot Evaluator::EvalInSubSelect(const TExpToken* node) {
    Slot value = Eval(node->Left);
    Slot column = Eval(node->Right);
    Slot r = NewResult(*node);
    TSubSelectQuery* query = column->SubQuery;
    if (!query) RaiseInternal("Internal error: Sub-select query missing");
    // The result node becomes the comparison value = sub-select column for
    // the duration of the calls; the operands stay owned here.
    r->TokenClass = TExpTokenClass::Binary;
    r->Operator = TExpOperator::Equal;
    r->Left = value.get();
    r->Right = column.get();
    bool any;
    try {
        query->FilterResult(r.get());
        any = query->ResultRecordCount() > 0;
    } catch (...) {
        r->Left = r->Right = nullptr;
        throw;
    }
    r->Left = r->Right = nullptr;
    r->TokenClass = node->TokenClass;
    r->Operator = node->Operator;
    StoreBooleanValue(*r, any != (node->Operator == TExpOperator::NotInSubSelect));
    return r;
}

// Day number of 1 January of any year, the calendar being proleptic Gregorian.
int32_t DayNumberOfJanuaryFirst(int64_t year) {
    // Days before 1 January of `year` counted from 1 January of year 1 (day 1).
    const int64_t y = year - 1;
    const auto floorDiv = [](int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
    return static_cast<int32_t>(y * 365 + floorDiv(y, 4) - floorDiv(y, 100) + floorDiv(y, 400) + 1);
}

}  // namespace

TExpToken* EvaluateExpression(const TExpToken* node, const void* record, void* fetcherData, TValueFetcher fetcher,
                              uint16_t language, uint16_t sort) {
    Evaluator evaluator(record, fetcherData, fetcher, language, sort);
    Slot r = evaluator.Eval(node);
    // The result leaves with the texts of the node it was copied from.
    if (const TExpToken* source = r.source()) {
        AssignText(r->Text, source->Text);
        AssignText(r->ColumnName, source->ColumnName);
        AssignText(r->TableName, source->TableName);
    }
    NoteScratchResult(r.get());
    return r.release();
}

int IsoDayOfWeekOfDay(int32_t dayNumber) {
    // Day 1, 1 January of year 1, was a Monday.
    const int64_t m = (static_cast<int64_t>(dayNumber) - 1) % 7;
    return static_cast<int>((m < 0 ? m + 7 : m) + 1);
}

int IsoWeekNumberOfDay(int32_t dayNumber) {
    // The week belongs to the year of its Thursday; week 1 holds that year's
    // first Thursday (and so 4 January).
    const int64_t thursday = static_cast<int64_t>(dayNumber) - IsoDayOfWeekOfDay(dayNumber) + 4;
    int year = 0, month = 0, day = 0;
    DecodeDayNumber(static_cast<int32_t>(thursday), year, month, day);
    return static_cast<int>((thursday - DayNumberOfJanuaryFirst(year)) / 7 + 1);
}

int IsoDayOfWeek(double dateTime) { return IsoDayOfWeekOfDay(DateTimeToTimeStamp(dateTime).Date); }

int IsoWeekNumber(double dateTime) { return IsoWeekNumberOfDay(DateTimeToTimeStamp(dateTime).Date); }

}  // namespace kelpar
