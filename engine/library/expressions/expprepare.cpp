/*
 * Makes a prepared copy of an expression tree and strips NULL comparisons from a tree in place.
 * Preparer copies node by node. It evaluates each comparison's constant right operand, and each IN
 * and BETWEEN element, once, in the type of the left operand. It turns starred or case-insensitive
 * string equality and simple prefix LIKE into prefix string compares. When a constant has no exact
 * value in the operand's type, Grid, Span and SettleComparison replace the test with a constant or
 * a bound on the nearest step. RemoveNull works apart from this: it frees each `= NULL` or `<>
 * NULL` node and closes the gaps its removal leaves.
 */
#include "engine/library/expressions/expprepare.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "engine/library/values/datetime.h"
#include "engine/library/base/errors.h"
#include "engine/library/expressions/expnumeric.h"
#include "engine/library/expressions/expoperators.h"
#include "engine/library/expressions/exptokenref.h"
#include "engine/library/expressions/owned_tree.h"
#include "engine/library/expressions/expvalue.h"
#include "platform/convert_error.h"

namespace kelpar {

namespace {

using expnum::Int128;

bool IsConstant(const TExpToken* t) { return t && t->TokenClass == TExpTokenClass::Constant; }

bool IsSignedConstant(const TExpToken* t) {
    return t && t->TokenClass == TExpTokenClass::Unary &&
           (t->Operator == TExpOperator::Negate || t->Operator == TExpOperator::Plus) && IsConstant(t->Left);
}

// Relies on the comparison operators lying together in TExpOperator, from Equal through LessEqual.
bool IsComparisonOperator(TExpOperator op) {
    return op >= TExpOperator::Equal && op <= TExpOperator::LessEqual;
}

// A comparison whose right operand is a (signed) constant: preparation
// computes that operand once in the type of the left one.
bool IsComparisonWithConstant(const TExpToken* n) {
    // A signed constant, such as -5 written as Negate over 5, counts as a constant here.
    return n->TokenClass == TExpTokenClass::Binary && IsComparisonOperator(n->Operator) &&
           (IsConstant(n->Right) || IsSignedConstant(n->Right));
}

// Called only with the four ordering operators a Bound produces, so the default stands for
// LessEqual.
const char* OperatorText(TExpOperator op) {
    switch (op) {
        case TExpOperator::Greater: return ">";
        case TExpOperator::Less: return "<";
        case TExpOperator::GreaterEqual: return ">=";
        default: return "<=";
    }
}

// One node's copy without its operand links.
OwnedTree CopyNode(const TExpToken& n) {
    // The links are cleared so the copy never shares operand subtrees with the const source tree;
    // each caller fills them with prepared or cloned operands of its own.
    OwnedTree r(AllocToken());
    r->Assign(n);
    r->Left = nullptr;
    r->Right = nullptr;
    r->Third = nullptr;
    return r;
}

// Replaces a comparison whose answer is fixed for every record, as in `x = 5.7` against an integer
// column.
OwnedTree BooleanConstant(bool value) {
    OwnedTree r(AllocToken());
    r->Text = value ? "True" : "False";
    r->TokenClass = TExpTokenClass::Constant;
    r->DataType = kFieldTypeBoolean;
    r->SetDataSize(2);
    StoreBooleanValue(*r, value);
    return r;
}

// The text of a string constant as written, read within its value.
std::string ConstantText(const TExpToken& c) { return std::string(TextValue(c), TextLength(c)); }

// Drops the last character of a string constant's text (its * or %).
void DropLastCharacter(TExpToken& c, size_t length) {
    // Writes a terminator over the last character and sets DataSize to the old length.
    ValueRoom(c, length)[length - 1] = 0;
    c.SetDataSize(static_cast<int32_t>(length));
}

// ---- comparisons with a constant the operand's type cannot hold ----

// The values of a type as a row of whole steps: integers and day numbers
// step by 1; a BCD operand by the smallest amount its scale shows, counted
// in ten-thousandths (values have at most Scale decimals).
struct Grid {
    bool known = false;
    Int128 low = 0;   // lowest and highest value, in steps
    Int128 high = 0;
    int64_t unit = 1;  // ten-thousandths per step of a BCD
};

// For other types known stays false and no comparison over them is settled.
Grid GridOf(const TExpToken& ref) {
    Grid g;
    if (IsIntegerType(ref.DataType) || ref.DataType == kFieldTypeDate) {
        g.known = true;
        std::tie(g.low, g.high) = expnum::IntegerRange(ref.DataType);
    } else if (ref.DataType == kFieldTypeBCD) {
        g.known = true;
        g.unit = 1;
        // unit is 10 raised to (kCurrencyDecimals - Scale): a scale two below kCurrencyDecimals
        // gives unit 100, and a Scale at or above it gives 1.
        for (int i = std::min<int>(ref.Scale, kCurrencyDecimals); i < kCurrencyDecimals; ++i) g.unit *= 10;
        // The lowest and highest steps whose amount, step x unit, still fits a 64-bit currency
        // value, so WriteStep can never overflow.
        g.low = expnum::CeilDiv(INT64_MIN, g.unit);
        g.high = expnum::FloorDiv(INT64_MAX, g.unit);
    }
    return g;
}

// Where a constant lies on a grid: the steps just below and above it (the
// same step when it lies on one), or nowhere for a NaN.
struct Span {
    bool known = false;
    bool nan = false;
    Int128 floor = 0;
    Int128 ceil = 0;
};

// Far beyond every grid, yet inside 128 bits.
constexpr double kFar = 1e30;

// Clamping first keeps infinities and huge doubles inside 128 bits; 1e30 then lies beyond every
// grid, so such a value settles like any other off-grid constant.
Int128 WholeOf(double whole) { return expnum::ToInt128(std::clamp(whole, -kFar, kFar)); }

// The result is in steps of the grid. known stays false for a NULL constant and for type pairs not
// handled below, and such comparisons are left as they are.
Span SpanOf(const TExpToken& ref, const Grid& grid, const TExpToken& c) {
    Span s;
    if (c.IsNull) return s;
    auto fromDouble = [&](double d) {
        s.known = true;
        if (std::isnan(d)) {
            s.nan = true;
            return;
        }
        s.floor = WholeOf(std::floor(d));
        s.ceil = WholeOf(std::ceil(d));
    };
    // Float 5.7 against an integer gives floor 5 and ceil 6; 3.0 gives 3 and 3, which lies on the
    // grid.
    if (IsIntegerType(ref.DataType)) {
        if (IsIntegerType(c.DataType)) {
            s.known = true;
            s.floor = s.ceil = IntegerValue(c);
        } else if (c.DataType == kFieldTypeFloat) {
            fromDouble(DoubleValue(c));
        } else if (c.DataType == kFieldTypeBCD) {
            const Currency v = CurrencyValue(c);
            s.known = true;
            // The currency amount counts ten-thousandths: 5.7 is 57000, so the floor is 5 and the
            // ceil is 6.
            s.floor = expnum::FloorDiv(v, kCurrencyScale);
            s.ceil = expnum::CeilDiv(v, kCurrencyScale);
        }
        return s;
    }
    if (ref.DataType == kFieldTypeDate) {
        if (c.DataType != kFieldTypeTimeStamp) return s;
        const double msecs = DoubleValue(c);
        // Only a finite timestamp within this range goes through MSecsToTimeStamp. Anything else
        // is clamped far away by fromDouble, or marked NaN.
        if (std::isnan(msecs) || std::fabs(msecs) > 9.0e15) {
            fromDouble(msecs);  // NaN, or far beyond every day number
            return s;
        }
        const TTimeStamp stamp = MSecsToTimeStamp(msecs);
        s.known = true;
        s.floor = stamp.Date;
        // Noon on day D gives floor D and ceil D+1. Midnight gives D and D, which lies on the
        // grid.
        s.ceil = static_cast<Int128>(stamp.Date) + (stamp.Time != 0 ? 1 : 0);
        return s;
    }
    if (ref.DataType == kFieldTypeBCD) {
        if (IsIntegerType(c.DataType)) {
            // An integer becomes ten-thousandths and is then divided into steps. For example, 3
            // with unit 100 is 30000, or step 300 exactly.
            const Int128 scaled = static_cast<Int128>(IntegerValue(c)) * kCurrencyScale;
            s.known = true;
            s.floor = expnum::FloorDiv(scaled, grid.unit);
            s.ceil = expnum::CeilDiv(scaled, grid.unit);
        } else if (c.DataType == kFieldTypeFloat) {
            // As the comparison sees it: the float x 10,000 against the amount.
            fromDouble(DoubleValue(c) * static_cast<double>(kCurrencyScale));
            if (s.known && !s.nan) {
                // The floor is rounded down and the ceil up a second time, so the two still
                // enclose the float when it falls between BCD steps.
                s.floor = expnum::FloorDiv(s.floor, grid.unit);
                s.ceil = expnum::CeilDiv(s.ceil, grid.unit);
            }
        }
    }
    return s;
}

// How a comparison with such a constant is settled.
struct Settled {
    enum class Kind { Keep, Constant, Bound } kind = Kind::Keep;
    bool value = false;                    // Constant
    TExpOperator op = TExpOperator::None;  // Bound: the operator and the step
    Int128 step = 0;
};

Settled Bound(TExpOperator op, Int128 step) {
    Settled s;
    s.kind = Settled::Kind::Bound;
    s.op = op;
    s.step = step;
    return s;
}

Settled Decided(bool value) {
    Settled s;
    s.kind = Settled::Kind::Constant;
    s.value = value;
    return s;
}

// operand >= step, kept inside the grid: at or below the lowest value every
// value passes; above the highest none does (> highest).
Settled AtLeast(const Grid& g, Int128 step) {
    // Every value passing still stays a comparison, `>= low`, and not a constant true, so a NULL
    // operand keeps failing it as any ordering with one NULL does.
    if (step <= g.low) return Bound(TExpOperator::GreaterEqual, g.low);
    if (step > g.high) return Bound(TExpOperator::Greater, g.high);
    return Bound(TExpOperator::GreaterEqual, step);
}

// The mirror of AtLeast: at or above the highest every value passes (`<= high`); below the lowest
// none does (`< low`).
Settled AtMost(const Grid& g, Int128 step) {
    if (step >= g.high) return Bound(TExpOperator::LessEqual, g.high);
    if (step < g.low) return Bound(TExpOperator::Less, g.low);
    return Bound(TExpOperator::LessEqual, step);
}

// Whether the constant is a value of the grid (then nothing is to settle).
bool OnGrid(const Grid& g, const Span& s) {
    // A constant that converted exactly lands here, as does midnight for a date, and needs no
    // change.
    return !s.nan && s.floor == s.ceil && s.floor >= g.low && s.floor <= g.high;
}

// Kind Keep leaves the comparison as written. Equality with an off-grid value is decided outright.
// An ordering becomes one on a grid step: `int > 5.7` becomes `>= 6`, `int < 5.7` becomes `<= 5`,
// and `smallint < 70000` becomes `<= highest`.
Settled SettleComparison(TExpOperator op, const TExpToken& ref, const TExpToken& c) {
    const Grid grid = GridOf(ref);
    if (!grid.known) return {};
    const Span span = SpanOf(ref, grid, c);
    if (!span.known || OnGrid(grid, span)) return {};
    if (span.nan) {
        // Nothing equals or orders against NaN.
        if (op == TExpOperator::Equal) return Decided(false);
        if (op == TExpOperator::NotEqual) return Decided(true);
        // `> highest` holds for no value, so an ordering against NaN is false while the NULL
        // behaviour of a comparison is kept.
        return Bound(TExpOperator::Greater, grid.high);
    }
    switch (op) {
        case TExpOperator::Equal: return Decided(false);
        case TExpOperator::NotEqual: return Decided(true);
        case TExpOperator::Greater: return AtLeast(grid, span.floor + 1);
        case TExpOperator::GreaterEqual: return AtLeast(grid, span.ceil);
        case TExpOperator::Less: return AtMost(grid, span.ceil - 1);
        case TExpOperator::LessEqual: return AtMost(grid, span.floor);
        default: return {};
    }
}

// Writes a grid step into the constant in the reference's type.
void WriteStep(TExpToken& c, const TExpToken& ref, Int128 step) {
    // The step is always inside the grid here, as AtLeast, AtMost and PrepareBetween clamp it
    // there, so every cast below keeps its value.
    const Grid grid = GridOf(ref);
    c.DataType = ref.DataType;
    c.SubType = ref.SubType;
    c.SetDataSize(ref.DataSize);
    c.Scale = ref.Scale;
    c.IsNull = false;
    // Clears the widest value room first, so no bytes of the constant's former type stay past the
    // new, possibly shorter size.
    std::memset(ValueRoom(c, kBcdSize), 0, kBcdSize);
    switch (ref.DataType) {
        case kFieldTypeSmallInt:
        case kFieldTypeWord:
            // Signed and unsigned 16-bit values alike are stored as their low 16 bits.
            StoreValue<uint16_t>(ValueRoom(c, 2), static_cast<uint16_t>(static_cast<uint64_t>(step)));
            break;
        case kFieldTypeLargeInt:
            StoreInt64Value(c, static_cast<int64_t>(step));
            break;
        case kFieldTypeBCD:
            // The step becomes an amount in ten-thousandths (step x unit), stored at the operand's
            // scale.
            StoreCurrencyValue(c, static_cast<Currency>(step * grid.unit), ref.Scale);
            break;
        default:
            StoreInt32Value(c, static_cast<int32_t>(step));
            break;
    }
}

// The constant has a value of the reference's type (or is NULL or text,
// which are never converted).
bool Converted(const TExpToken& ref, const TExpToken& value) {
    // Only a constant failing this test gets settled, and only a failed exact conversion leaves a
    // value in another type.
    return value.IsNull || value.DataType == kFieldTypeString || value.DataType == ref.DataType;
}

// Holds the fetcher and the string rules used for every constant it evaluates. Its depth_ counter
// is shared by all the recursive Prepare calls of one tree.
class Preparer {
public:
    Preparer(void* fetcherData, TValueFetcher fetcher, bool noPartialCompare, bool caseInsensitive, uint16_t sort,
             uint16_t language)
        : fetcherData_(fetcherData),
          fetcher_(fetcher),
          noPartialCompare_(noPartialCompare),
          caseInsensitive_(caseInsensitive),
          sort_(sort),
          language_(language) {}

    OwnedTree Prepare(const TExpToken* node);

private:
    struct DepthGuard {
        explicit DepthGuard(int& depth) : depth_(depth) {
            // The counter is restored before raising, because a constructor that throws runs no
            // destructor and the count would otherwise stay one too high.
            if (++depth_ > kMaxEvaluationDepth) {
                --depth_;
                RaiseEngineError(KELPAR_SQLPARSE, {}, {}, {}, {}, {}, {}, "Expression nested too deeply");
            }
        }
        ~DepthGuard() { --depth_; }
        int& depth_;
    };

    // The returned TokenRef owns the evaluated node; release() hands it over to the tree.
    TokenRef ConstantFor(const TExpToken* reference, const TExpToken* subtree) {
        return TokenRef(EvaluateConstantFor(reference, subtree, fetcherData_, sort_, language_, fetcher_));
    }

    OwnedTree PrepareComparison(const TExpToken* node);
    OwnedTree PrepareFunction(const TExpToken* node);
    OwnedTree PreparePredicate(const TExpToken* node);
    OwnedTree PrepareInList(const TExpToken* node);
    OwnedTree PrepareBetween(const TExpToken* node);

    void* fetcherData_;
    TValueFetcher fetcher_;
    bool noPartialCompare_;
    bool caseInsensitive_;
    uint16_t sort_;
    uint16_t language_;
    int depth_ = 0;
};

// The result is a fresh tree owned by the caller; the source tree is only read.
OwnedTree Preparer::Prepare(const TExpToken* node) {
    if (!node) return {};
    DepthGuard guard(depth_);
    switch (node->TokenClass) {
        case TExpTokenClass::Binary: {
            if (IsComparisonWithConstant(node)) return PrepareComparison(node);
            // A chain down the Left links is copied in a loop, however long.
            OwnedTree root;
            TExpToken** link = nullptr;
            const TExpToken* n = node;
            while (n && n->TokenClass == TExpTokenClass::Binary && !IsComparisonWithConstant(n)) {
                OwnedTree copy = CopyNode(*n);
                TExpToken* raw = copy.get();
                if (!root) root = std::move(copy);
                else *link = copy.release();
                raw->Right = Prepare(n->Right).release();
                link = &raw->Left;
                n = n->Left;
            }
            *link = Prepare(n).release();
            return root;
        }
        case TExpTokenClass::Unary: {
            OwnedTree copy = CopyNode(*node);
            copy->Left = Prepare(node->Left).release();
            return copy;
        }
        case TExpTokenClass::Function:
            return PrepareFunction(node);
        case TExpTokenClass::Predicate:
            return PreparePredicate(node);
        default:  // columns, constants, sub-selects, prefix comparisons
            return OwnedTree(CloneExpression(node));
    }
}

// node->Right is a constant or a signed constant, as IsComparisonWithConstant checked before
// dispatching here.
OwnedTree Preparer::PrepareComparison(const TExpToken* node) {
    const TExpToken* right = node->Right;
    const bool equality = node->Operator == TExpOperator::Equal || node->Operator == TExpOperator::NotEqual;
    if (equality && IsConstant(right) && right->DataType == kFieldTypeString) {
        const std::string text = ConstantText(*right);
        const bool star = !text.empty() && text.back() == '*';
        if (star || caseInsensitive_) {
            OwnedTree copy = CopyNode(*node);
            copy->TokenClass = TExpTokenClass::StringCompare;
            copy->CaseInsensitive = caseInsensitive_;
            // With partial compares allowed, 'ab*' gives prefix 2 and the star is dropped.
            // Otherwise, or for '*' alone (prefix 0), the whole text including the star is
            // compared, only case-insensitively.
            copy->PrefixLength = star && !noPartialCompare_ ? static_cast<int32_t>(text.size()) - 1 : 0;
            copy->Left = Prepare(node->Left).release();
            copy->Right = Prepare(right).release();
            if (copy->PrefixLength > 0) DropLastCharacter(*copy->Right, text.size());
            return copy;
        }
    }
    // The constant is typed by the unprepared left operand, whose type and scale match its
    // prepared copy.
    OwnedTree copy = CopyNode(*node);
    copy->Left = Prepare(node->Left).release();
    TokenRef value = ConstantFor(node->Left, right);
    if (!Converted(*node->Left, *value)) {
        const Settled s = SettleComparison(node->Operator, *node->Left, *value);
        // The prepared copy is dropped along with the comparison; the boolean stands in its place
        // in the tree.
        if (s.kind == Settled::Kind::Constant) return BooleanConstant(s.value);
        if (s.kind == Settled::Kind::Bound) {
            copy->Operator = s.op;
            copy->Text = OperatorText(s.op);
            WriteStep(*value, *node->Left, s.step);
        }
    }
    copy->Right = value.release();
    return copy;
}

OwnedTree Preparer::PrepareFunction(const TExpToken* node) {
    OwnedTree copy = CopyNode(*node);
    if (node->Operator == TExpOperator::If) {
        // Only one branch is evaluated per record; the operands stay as written.
        copy->Left = CloneExpression(node->Left);
        copy->Right = CloneExpression(node->Right);
        copy->Third = CloneExpression(node->Third);
        return copy;
    }
    // Only the first argument can be a subtree worth preparing.
    copy->Left = Prepare(node->Left).release();
    // The further arguments are constants chained through Right.
    copy->Right = CloneExpression(node->Right);
    return copy;
}

OwnedTree Preparer::PreparePredicate(const TExpToken* node) {
    switch (node->Operator) {
        case TExpOperator::Like:
        case TExpOperator::NotLike: {
            const TExpToken* pattern = node->Right;
            if (IsConstant(pattern) && pattern->DataType == kFieldTypeString && !pattern->IsNull) {
                const std::string text = ConstantText(*pattern);
                // Only 'abc%' style patterns qualify: one %, at the end, and no _. A lone '%' is
                // excluded, because prefix 0 would compare the whole text instead of matching
                // everything.
                const bool prefix = text.size() > 1 && text.back() == '%' &&
                                    std::count(text.begin(), text.end(), '%') == 1 &&
                                    text.find('_') == std::string::npos;
                if (prefix) {
                    OwnedTree copy = CopyNode(*node);
                    copy->TokenClass = TExpTokenClass::StringCompare;
                    copy->Operator = node->Operator == TExpOperator::Like ? TExpOperator::Equal : TExpOperator::NotEqual;
                    // Case stays significant regardless of caseInsensitive_, as LIKE itself
                    // compares by CompareChars.
                    copy->PrefixLength = static_cast<int32_t>(text.size()) - 1;
                    copy->CaseInsensitive = false;
                    copy->Left = Prepare(node->Left).release();
                    copy->Right = Prepare(pattern).release();
                    DropLastCharacter(*copy->Right, text.size());
                    return copy;
                }
            }
            // Any other pattern, including a NULL one, stays as written and goes through
            // LikeMatch.
            OwnedTree copy = CopyNode(*node);
            copy->Left = Prepare(node->Left).release();
            copy->Right = CloneExpression(pattern);
            return copy;
        }
        case TExpOperator::InList:
        case TExpOperator::NotInList:
            return PrepareInList(node);
        case TExpOperator::Between:
        case TExpOperator::NotBetween:
            return PrepareBetween(node);
        default: {
            OwnedTree copy = CopyNode(*node);
            copy->Left = Prepare(node->Left).release();
            copy->Right = Prepare(node->Right).release();
            return copy;
        }
    }
}

// The list elements hang from copy->Right, chained through Right. Each is evaluated and converted
// once, and the new chain is built through tail.
OwnedTree Preparer::PrepareInList(const TExpToken* node) {
    OwnedTree copy = CopyNode(*node);
    copy->Left = Prepare(node->Left).release();
    TExpToken** tail = &copy->Right;
    for (const TExpToken* e = node->Right; e; e = e->Right) {
        TokenRef value = ConstantFor(node->Left, e);
        if (!Converted(*node->Left, *value)) {
            // An element no value of the operand's type can equal is dropped.
            const Grid grid = GridOf(*node->Left);
            if (grid.known) {
                const Span span = SpanOf(*node->Left, grid, *value);
                // Such an element cannot equal any value of the operand's type, as in `smallint IN
                // (70000, 2.5)`, so leaving it out changes no answer; NaN is dropped too.
                if (span.known && !OnGrid(grid, span)) continue;
            }
        }
        *tail = value.release();
        tail = &(*tail)->Right;
    }
    // When every element was dropped, IN is false and NOT IN true for every record.
    if (!copy->Right) return BooleanConstant(node->Operator == TExpOperator::NotInList);
    return copy;
}

// The bounds are node->Right and its Right. After this they are evaluated in the operand's type,
// and the upper one is chained again behind the lower.
OwnedTree Preparer::PrepareBetween(const TExpToken* node) {
    OwnedTree copy = CopyNode(*node);
    copy->Left = Prepare(node->Left).release();
    const TExpToken* lowerNode = node->Right;
    const TExpToken* upperNode = lowerNode ? lowerNode->Right : nullptr;
    TokenRef lower = ConstantFor(node->Left, lowerNode);
    TokenRef upper = ConstantFor(node->Left, upperNode);
    const TExpToken& ref = *node->Left;
    const Grid grid = GridOf(ref);
    if (grid.known && (!Converted(ref, *lower) || !Converted(ref, *upper))) {
        // BETWEEN is >= lower AND <= upper: each bound moves to the nearest
        // step inside it; a bound outside the grid empties the range.
        bool empty = false;
        Int128 low = 0;
        Int128 high = 0;
        bool lowSet = false;
        bool highSet = false;
        // Only a bound without an exact value moves. `int BETWEEN 2.5 AND 7.9` becomes 3 and 7,
        // and a bound beyond the grid is clamped to its end.
        if (!Converted(ref, *lower)) {
            const Span s = SpanOf(ref, grid, *lower);
            if (s.known) {
                lowSet = true;
                // The lower bound rounds up and the upper bound rounds down, since only steps
                // inside the range pass. NaN or a bound past the far end leaves no step.
                if (s.nan || s.ceil > grid.high) empty = true;
                else low = std::max(s.ceil, grid.low);
            }
        }
        if (!Converted(ref, *upper)) {
            const Span s = SpanOf(ref, grid, *upper);
            if (s.known) {
                highSet = true;
                if (s.nan || s.floor < grid.low) empty = true;
                else high = std::min(s.floor, grid.high);
            }
        }
        if (empty) {
            // From the highest value to the lowest: nothing lies between.
            WriteStep(*lower, ref, grid.high);
            WriteStep(*upper, ref, grid.low);
        } else {
            if (lowSet) WriteStep(*lower, ref, low);
            if (highSet) WriteStep(*upper, ref, high);
        }
    }
    lower->Right = upper.release();
    copy->Right = lower.release();
    return copy;
}

// Whether the node is the NULL literal (also '' and NULL parameters' values
// are NULL constants; a parameter marker itself is not).
bool IsNullConstant(const TExpToken* t) { return IsConstant(t) && t->IsNull && !t->IsParam; }

// `x = NULL` and `x <> NULL` in either order; a NULL parameter value is not matched.
bool IsNullComparison(const TExpToken* t) {
    return t->TokenClass == TExpTokenClass::Binary &&
           (t->Operator == TExpOperator::Equal || t->Operator == TExpOperator::NotEqual) &&
           (IsNullConstant(t->Left) || IsNullConstant(t->Right));
}

// The node takes over the fields and operands of its remaining operand,
// which goes back to the pool; its own place in the tree stays.
void TakeOver(TExpToken* node, TExpToken* operand) {
    // Assign copies the Parent too, so the node's own parent is saved and restored. The operand's
    // children are re-parented to the node, and only the operand's own token is released, since
    // its subtree now hangs below the node.
    TExpToken* parent = node->Parent;
    node->Assign(*operand);
    node->Parent = parent;
    for (TExpToken* child : {node->Left, node->Right, node->Third}) {
        if (child) child->Parent = node;
    }
    ReleaseToken(operand);
}

bool RemoveNull(TExpToken*& node, int depth);

// A binary node whose operands are processed; true when it goes.
bool SettleBinary(TExpToken*& node, bool leftRemoved, int depth) {
    // The right operand is processed only here, after the left one. Both gone frees the node; one
    // gone makes the node the other, so `(a = NULL) AND b` becomes `b`.
    const bool rightRemoved = RemoveNull(node->Right, depth);
    if (leftRemoved && rightRemoved) {
        ReleaseToken(node);
        return true;
    }
    if (leftRemoved) TakeOver(node, node->Right);
    else if (rightRemoved) TakeOver(node, node->Left);
    return false;
}

// Returns true when the node was freed and its link must be cleared by the caller. depth is passed
// by value, so each level counts once.
bool RemoveNull(TExpToken*& node, int depth) {
    if (!node) return false;
    if (++depth > kMaxEvaluationDepth)
        RaiseEngineError(KELPAR_SQLPARSE, {}, {}, {}, {}, {}, {}, "Expression nested too deeply");
    switch (node->TokenClass) {
        case TExpTokenClass::Unary:
            // A unary node whose operand was removed has nothing left to act on, and goes too.
            if (!RemoveNull(node->Left, depth)) return false;
            ReleaseToken(node);
            return true;
        case TExpTokenClass::Binary: {
            if (IsNullComparison(node)) {
                FreeExpression(node);
                return true;
            }
            // A chain down the Left links is handled bottom-up in a loop.
            std::vector<TExpToken*> spine{node};
            while (spine.back()->Left && spine.back()->Left->TokenClass == TExpTokenClass::Binary &&
                   !IsNullComparison(spine.back()->Left))
                spine.push_back(spine.back()->Left);
            bool removed = RemoveNull(spine.back()->Left, depth);
            // All levels share one depth value, so a long chain does not reach the limit.
            for (size_t i = spine.size(); i-- > 0;) {
                TExpToken*& link = i == 0 ? node : spine[i - 1]->Left;
                if (removed) spine[i]->Left = nullptr;
                removed = SettleBinary(link, removed, depth);
                if (removed) link = nullptr;
            }
            return removed;
        }
        case TExpTokenClass::Function: {
            // Other functions and all predicates are not searched; a NULL comparison among their
            // operands stays.
            if (node->Operator != TExpOperator::If) return false;
            const bool a = RemoveNull(node->Left, depth);
            const bool b = RemoveNull(node->Right, depth);
            const bool c = RemoveNull(node->Third, depth);
            if (!(a || b || c)) return false;
            FreeExpression(node);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

// The result is a new tree for the caller to own. The source root is left unchanged, and NULL
// gives NULL.
TExpToken* PrepareExpressionTree(const TExpToken* root, void* fetcherData, TValueFetcher fetcher,
                                 bool noPartialCompare, bool caseInsensitive, uint16_t sort, uint16_t language) {
    Preparer preparer(fetcherData, fetcher, noPartialCompare, caseInsensitive, sort, language);
    return preparer.Prepare(root).release();
}

// Evaluates the subtree once with no record. When it can, it turns the result into the reference's
// type, keeping the result's own type when the conversion would not be exact.
TExpToken* EvaluateConstantFor(const TExpToken* reference, const TExpToken* subtree, void* fetcherData,
                               uint16_t sort, uint16_t language, TValueFetcher fetcher) {
    TokenRef r(EvaluateExpression(subtree, nullptr, fetcherData, fetcher, language, sort));
    // No reference, a NULL or text result, or a result already in the reference's type need no
    // conversion.
    if (!reference || Converted(*reference, *r)) return r.release();
    uint8_t converted[kBcdSize] = {};
    // When the conversion is not exact, the value keeps its own type so that PrepareComparison,
    // PrepareInList and PrepareBetween can settle it against the grid.
    if (!ConvertConstantValue(*r, ValueBytes(*r, kBcdSize), *reference, converted)) return r.release();
    r->DataType = reference->DataType;
    r->SubType = reference->SubType;
    r->SetDataSize(reference->DataSize);
    r->Scale = reference->Scale;
    uint8_t* v = ValueRoom(*r, kBcdSize);
    std::memset(v, 0, kBcdSize);
    // Copies the new DataSize bytes, bounded to 0 through kBcdSize, into room that was zeroed
    // first.
    std::memcpy(v, converted, std::min<size_t>(kBcdSize, static_cast<size_t>(std::max(r->DataSize, 0))));
    return r.release();
}

// The node is passed by reference: it is set to null when the whole expression was a NULL
// comparison, and may otherwise be replaced in place by one of its operands.
bool RemoveNullComparisons(TExpToken*& node) { return RemoveNull(node, 0); }

}  // namespace kelpar
