/*
 * Implements the operator kernels that expression evaluation calls: unary and binary operators,
 * string equality with prefix and case options, LIKE matching, equality and ordering tests, and
 * exact conversion of constants between types. BinaryOperator first tries a fast path for 32-bit
 * integers and floats, then dispatches on the operator to comparisons (Equality or Ordering over
 * CompareValues and CompareNumbers), AND and OR on truth values, or Arithmetic, which computes a
 * Number that StoreNumber writes in the result's data type. The caller sets the result node's
 * DataType, DataSize and Scale beforehand; kernels fill its Value and IsNull. For a pair of types
 * a kernel does not support it stores no new value, though a boolean result is still normalized to
 * 0 or 1. Currency and float overflow raise the runtime's math exceptions.
 */
#include "engine/library/expressions/expoperators.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/library/collation/collation.h"
#include "engine/library/values/convert.h"
#include "engine/library/values/datetime.h"
#include "engine/library/expressions/expnumeric.h"
#include "engine/library/expressions/expvalue.h"
#include "platform/convert_error.h"
#include "platform/math_error.h"

namespace kelpar {

namespace {

using expnum::Order;

// Held as a double so that day numbers times this constant are computed in floating point rather
// than in integer arithmetic.
constexpr double kMSecsPerDayF = static_cast<double>(kMSecsPerDay);

// A date as a timestamp at midnight.
double DateAsTimeStamp(int32_t day) { return static_cast<double>(day) * kMSecsPerDayF; }

// Compares `count` value bytes; bytes past either buffer read as zero.
Order CompareValueBytes(const TExpToken& a, const TExpToken& b, int32_t count) {
    // The count is the left operand's DataSize, so a shorter right value compares as if padded
    // with zeros: {1,2} against {1} over 2 bytes compares 2 with 0 and gives Greater.
    for (int32_t i = 0; i < count; ++i) {
        const size_t k = static_cast<size_t>(i);
        const uint8_t x = k < a.Value.size() ? a.Value[k] : 0;
        const uint8_t y = k < b.Value.size() ? b.Value[k] : 0;
        if (x != y) return x < y ? Order::Less : Order::Greater;
    }
    return Order::Equal;
}

// Numbers by their kind: integers exactly, floats as doubles (an integer
// against a double exactly), BCD through its currency form against the
// other operand x 10,000.
Order CompareNumbers(const TExpToken& l, const TExpToken& r) {
    const uint8_t lt = l.DataType;
    const uint8_t rt = r.DataType;
    // The caller only comes here with a numeric left type, so only the right side needs checking.
    if (!IsNumericType(rt)) return Order::Unsupported;
    // Integers of any width compare exactly once both are widened to 64 bits.
    if (IsIntegerType(lt) && IsIntegerType(rt)) return expnum::Compare(IntegerValue(l), IntegerValue(r));
    if (lt == kFieldTypeBCD || rt == kFieldTypeBCD) {
        if (lt == kFieldTypeBCD && rt == kFieldTypeBCD)
            return expnum::Compare(CurrencyValue(l), CurrencyValue(r));
        const bool bcdLeft = lt == kFieldTypeBCD;
        const TExpToken& bcd = bcdLeft ? l : r;
        const TExpToken& other = bcdLeft ? r : l;
        // The currency form is the amount times kCurrencyScale, so BCD 1.5 is 15000 and is
        // compared with an integer 2 as 20000, giving Less.
        const Currency c = CurrencyValue(bcd);
        Order o;
        if (IsIntegerType(other.DataType)) {
            // The 128-bit product cannot overflow even for a 64-bit integer times the scale.
            o = expnum::Compare(static_cast<expnum::Int128>(c),
                                static_cast<expnum::Int128>(IntegerValue(other)) * kCurrencyScale);
        } else {
            o = expnum::CompareIntegerDouble(c, DoubleValue(other) * static_cast<double>(kCurrencyScale));
        }
        // The order was computed with the BCD value on the left, so it is reversed when the BCD
        // operand was actually the right one.
        return bcdLeft ? o : expnum::Reverse(o);
    }
    if (lt == kFieldTypeFloat && rt == kFieldTypeFloat)
        return expnum::CompareDoubles(DoubleValue(l), DoubleValue(r));
    // CompareIntegerDouble takes the integer first, so a float on the left is compared from the
    // integer's side and reversed.
    if (lt == kFieldTypeFloat) return expnum::Reverse(expnum::CompareIntegerDouble(IntegerValue(r), DoubleValue(l)));
    return expnum::CompareIntegerDouble(IntegerValue(l), DoubleValue(r));
}

// The order of two non-NULL values, chosen by the left operand's type.
Order CompareValues(const TExpToken& l, const TExpToken& r, uint16_t language, uint16_t sort) {
    // Text is recognised by the node, not by DataType; text against any non-text value has no
    // comparison.
    if (IsTextNode(l)) {
        if (!IsTextNode(r)) return Order::Unsupported;
        return expnum::OrderOf(CompareStrings(language, sort, TextValue(l), TextValue(r), 0, false));
    }
    switch (l.DataType) {
        // A date against a timestamp is compared as the timestamp of that date's midnight.
        case kFieldTypeDate:
            if (r.DataType == kFieldTypeDate) return expnum::Compare(Int32Value(l), Int32Value(r));
            if (r.DataType == kFieldTypeTimeStamp)
                return expnum::CompareDoubles(DateAsTimeStamp(Int32Value(l)), DoubleValue(r));
            return Order::Unsupported;
        case kFieldTypeTimeStamp:
            if (r.DataType == kFieldTypeDate)
                return expnum::CompareDoubles(DoubleValue(l), DateAsTimeStamp(Int32Value(r)));
            if (r.DataType == kFieldTypeTimeStamp)
                return expnum::CompareDoubles(DoubleValue(l), DoubleValue(r));
            return Order::Unsupported;
        case kFieldTypeTime:
            if (r.DataType != kFieldTypeTime) return Order::Unsupported;
            return expnum::Compare(Int32Value(l), Int32Value(r));
        case kFieldTypeBoolean:
            if (r.DataType != kFieldTypeBoolean) return Order::Unsupported;
            // Booleans order false before true, whatever nonzero word encodes true.
            return expnum::Compare(TruthValue(l) ? 1 : 0, TruthValue(r) ? 1 : 0);
        case kFieldTypeBytes:
            if (r.DataType != kFieldTypeBytes) return Order::Unsupported;
            // Byte values are compared over the left operand's declared size only.
            return CompareValueBytes(l, r, l.DataSize);
        default:
            if (IsNumericType(l.DataType)) return CompareNumbers(l, r);
            return Order::Unsupported;
    }
}

// = with its NULL cases; Unsupported for a pair the check refuses.
Order Equality(const TExpToken& l, const TExpToken& r, uint16_t language, uint16_t sort) {
    // Two NULLs count as equal, so NULL = NULL is true; exactly one NULL makes = false and <>
    // true.
    if (l.IsNull && r.IsNull) return Order::Equal;
    if (l.IsNull || r.IsNull) return Order::Unordered;
    return CompareValues(l, r, language, sort);
}

// The order for >, <, >= and <=: text by its value whatever the NULL flags,
// anything else Unordered when exactly one side is NULL.
Order Ordering(const TExpToken& l, const TExpToken& r, uint16_t language, uint16_t sort) {
    // Text pairs skip the NULL test and are compared through TextValue with no prefix limit and
    // with case.
    if (IsTextNode(l) && IsTextNode(r))
        return expnum::OrderOf(CompareStrings(language, sort, TextValue(l), TextValue(r), 0, false));
    // Exactly one NULL makes every ordering false; when both are NULL the comparison goes on to
    // the stored values.
    if (l.IsNull != r.IsNull) return Order::Unordered;
    return CompareValues(l, r, language, sort);
}

// Unordered and Unsupported satisfy no operator, and non-ordering operators are never satisfied.
bool OrderSatisfies(TExpOperator op, Order o) {
    switch (op) {
        case TExpOperator::Greater: return o == Order::Greater;
        case TExpOperator::Less: return o == Order::Less;
        case TExpOperator::GreaterEqual: return o == Order::Greater || o == Order::Equal;
        case TExpOperator::LessEqual: return o == Order::Less || o == Order::Equal;
        default: return false;
    }
}

// Any nonzero 16-bit boolean becomes 1, so a result of 0x0100 is stored as 1 and later readers see
// only 0 or 1.
void NormalizeBooleanResult(TExpToken& result) {
    if (result.DataType == kFieldTypeBoolean)
        StoreValue<uint16_t>(ValueRoom(result, 2), NormalizeBoolean(Word16Value(result)));
}

// ---- arithmetic ----

// A computed number before it is stored in the result's type.
struct Number {
    // None means the operation has no result for these operands, and StoreNumber then writes
    // nothing.
    enum class Kind { None, Int32, Int64, Double, Currency } kind = Kind::None;
    int64_t integer = 0;
    double real = 0;
    Currency currency = 0;
    // Only set for Currency results; it is the Scale of the BCD operand the result was taken from.
    uint8_t decimals = 0;  // places of a currency result

    static Number Int32(int32_t v) { Number n; n.kind = Kind::Int32; n.integer = v; return n; }
    static Number Int64(int64_t v) { Number n; n.kind = Kind::Int64; n.integer = v; return n; }
    // A NaN raises EInvalidOp and an infinity EOverflow before any result exists.
    static Number Real(double v) {
        expnum::CheckFloatResult(v);
        Number n;
        n.kind = Kind::Double;
        n.real = v;
        return n;
    }
    // Amounts outside the 64-bit currency range raise EOverflow here.
    static Number Money(expnum::Int128 v, uint8_t places) {
        Number n;
        n.kind = Kind::Currency;
        n.currency = expnum::CheckedCurrency(v);
        n.decimals = places;
        return n;
    }
};

// Writes a computed number in the encoding of the result's data type.
void StoreNumber(TExpToken& result, const Number& n) {
    using K = Number::Kind;
    // A None result leaves the node's value as it was.
    if (n.kind == K::None) return;
    switch (result.DataType) {
        case kFieldTypeSmallInt:
        case kFieldTypeWord:
            if (n.kind == K::Int32 || n.kind == K::Int64)
                StoreValue<uint16_t>(ValueRoom(result, 2), static_cast<uint16_t>(n.integer));
            return;
        case kFieldTypeInteger:
        case kFieldTypeDate:
        case kFieldTypeTime:
            if (n.kind == K::Int32 || n.kind == K::Int64)
                StoreInt32Value(result, static_cast<int32_t>(static_cast<uint32_t>(n.integer)));
            return;
        case kFieldTypeLargeInt:
            if (n.kind == K::Int32 || n.kind == K::Int64) StoreInt64Value(result, n.integer);
            return;
        case kFieldTypeFloat:
        case kFieldTypeTimeStamp:
            if (n.kind == K::Double) StoreDoubleValue(result, n.real);
            else if (n.kind == K::Int32 || n.kind == K::Int64) StoreDoubleValue(result, static_cast<double>(n.integer));
            else if (n.kind == K::Currency) StoreDoubleValue(result, CurrencyToFloat(n.currency));
            return;
        case kFieldTypeBCD:
            // A BCD result is written only from a currency number; an integer or float number
            // writes nothing into a BCD result.
            if (n.kind == K::Currency) StoreCurrencyValue(result, n.currency, n.decimals);
            return;
        default:
            return;
    }
}

// A coarse grouping for arithmetic: all 16- and 32-bit integer types share Integer, while text,
// booleans and bytes are Other.
enum class Kind { Other, Integer, Int64, Float, Bcd, Date, Time, TimeStamp };

Kind KindOf(uint8_t type) {
    switch (type) {
        case kFieldTypeSmallInt:
        case kFieldTypeInteger:
        case kFieldTypeWord: return Kind::Integer;
        case kFieldTypeLargeInt: return Kind::Int64;
        case kFieldTypeFloat: return Kind::Float;
        case kFieldTypeBCD: return Kind::Bcd;
        case kFieldTypeDate: return Kind::Date;
        case kFieldTypeTime: return Kind::Time;
        case kFieldTypeTimeStamp: return Kind::TimeStamp;
        default: return Kind::Other;
    }
}

bool IsWholeKind(Kind k) { return k == Kind::Integer || k == Kind::Int64; }

// Integer arithmetic on the unsigned forms, so that it wraps instead of
// overflowing: 32 bits unless a 64-bit integer takes part.
Number IntegerArithmetic(TExpOperator op, int64_t a, int64_t b, bool wide) {
    // Wide arithmetic when either operand is a 64-bit integer; in 32 bits 2147483647 + 1 wraps to
    // -2147483648.
    if (wide) {
        const uint64_t x = static_cast<uint64_t>(a);
        const uint64_t y = static_cast<uint64_t>(b);
        switch (op) {
            case TExpOperator::Add: return Number::Int64(static_cast<int64_t>(x + y));
            case TExpOperator::Subtract: return Number::Int64(static_cast<int64_t>(x - y));
            // The default case is multiplication, since division never reaches this function.
            default: return Number::Int64(static_cast<int64_t>(x * y));
        }
    }
    const uint32_t x = static_cast<uint32_t>(a);
    const uint32_t y = static_cast<uint32_t>(b);
    switch (op) {
        case TExpOperator::Add: return Number::Int32(static_cast<int32_t>(x + y));
        case TExpOperator::Subtract: return Number::Int32(static_cast<int32_t>(x - y));
        default: return Number::Int32(static_cast<int32_t>(x * y));
    }
}

// Only integer and float kinds come here; BCD operands are converted separately by the callers.
double RealOf(const TExpToken& t, Kind k) {
    return k == Kind::Float ? DoubleValue(t) : static_cast<double>(IntegerValue(t));
}

// +, -, * and / of two numbers of the numeric kinds.
Number NumericArithmetic(TExpOperator op, const TExpToken& l, Kind lk, const TExpToken& r, Kind rk) {
    using expnum::Int128;
    // Currency values carry this scale as a factor, so kScale turns a currency value back into its
    // amount.
    constexpr double kScale = static_cast<double>(kCurrencyScale);
    const bool lBcd = lk == Kind::Bcd;
    const bool rBcd = rk == Kind::Bcd;

    // Division is decided first because integer division does not wrap like the other integer
    // operations but yields a float.
    if (op == TExpOperator::Divide) {
        // A zero divisor gives NULL; the caller tests it first.
        if (lBcd && rBcd)
            return Number::Money(expnum::DivideRounded(static_cast<Int128>(CurrencyValue(l)) * kCurrencyScale,
                                                       CurrencyValue(r)),
                                 l.Scale);
        // Currency divided by a plain integer stays in currency units, rounding halves to even: 5
        // units / 2 gives 2 units.
        if (lBcd && IsWholeKind(rk))
            return Number::Money(expnum::DivideRounded(CurrencyValue(l), IntegerValue(r)), l.Scale);
        // The integer is scaled twice, once into currency and once to keep the quotient in
        // currency units: 3 / 1.5 is 300000000 / 15000 = 20000, that is 2.
        if (rBcd && IsWholeKind(lk))
            return Number::Money(
                expnum::DivideRounded(static_cast<Int128>(IntegerValue(l)) * kCurrencyScale * kCurrencyScale,
                                      CurrencyValue(r)),
                r.Scale);
        // Every other pair, including integer / integer, divides as doubles with BCD converted to
        // its amount.
        const double a = lBcd ? static_cast<double>(CurrencyValue(l)) / kScale : RealOf(l, lk);
        const double b = rBcd ? static_cast<double>(CurrencyValue(r)) / kScale : RealOf(r, rk);
        return Number::Real(a / b);
    }

    // Integer +, - and * wrap; the width is 64 bits as soon as either side is a LargeInt.
    if (IsWholeKind(lk) && IsWholeKind(rk))
        return IntegerArithmetic(op, IntegerValue(l), IntegerValue(r), lk == Kind::Int64 || rk == Kind::Int64);

    if (!lBcd && !rBcd) {
        const double a = RealOf(l, lk);
        const double b = RealOf(r, rk);
        switch (op) {
            case TExpOperator::Add: return Number::Real(a + b);
            case TExpOperator::Subtract: return Number::Real(a - b);
            default: return Number::Real(a * b);
        }
    }

    // For two BCD values the product carries the scale twice, so it is divided back once: 1.5 ×
    // 0.4 is 15000 × 4000 / 10000 = 6000, that is 0.6.
    if (lBcd && rBcd) {
        const Int128 a = CurrencyValue(l);
        const Int128 b = CurrencyValue(r);
        switch (op) {
            case TExpOperator::Add: return Number::Money(a + b, l.Scale);
            case TExpOperator::Subtract: return Number::Money(a - b, l.Scale);
            default: return Number::Money(expnum::DivideRounded(a * b, kCurrencyScale), l.Scale);
        }
    }

    // One BCD operand and one integer or float.
    const TExpToken& bcd = lBcd ? l : r;
    const TExpToken& other = lBcd ? r : l;
    const Kind ok = lBcd ? rk : lk;
    const Currency c = CurrencyValue(bcd);
    // With a float the result is a double; the float is brought into currency units first, so 1.5
    // + 0.25 is (15000 + 2500) / 10000 = 1.75.
    if (ok == Kind::Float) {
        const double f = DoubleValue(other);
        const double cf = static_cast<double>(c);
        switch (op) {
            case TExpOperator::Add: return Number::Real((cf + f * kScale) / kScale);
            case TExpOperator::Subtract:
                // Subtraction keeps the operands' order: BCD minus float or float minus BCD.
                return Number::Real(lBcd ? (cf - f * kScale) / kScale : (f * kScale - cf) / kScale);
            default: return Number::Real(cf * f / kScale);
        }
    }
    // With an integer the result stays currency; only addition and subtraction need the integer
    // scaled, while 1.5 × 3 is simply 15000 × 3 = 45000, that is 4.5.
    const Int128 i = IntegerValue(other);
    switch (op) {
        case TExpOperator::Add: return Number::Money(static_cast<Int128>(c) + i * kCurrencyScale, bcd.Scale);
        case TExpOperator::Subtract:
            return Number::Money(lBcd ? static_cast<Int128>(c) - i * kCurrencyScale
                                      : i * kCurrencyScale - static_cast<Int128>(c),
                                 bcd.Scale);
        default: return Number::Money(static_cast<Int128>(c) * i, bcd.Scale);
    }
}

// The timestamp that many days later (or earlier), at the same time of day.
Number ShiftTimeStamp(double msecs, int64_t days, bool earlier) {
    // Split into day and time of day so that the shift moves only the date and the time part is
    // kept: day D at time T plus 2 gives (D + 2) days plus T.
    const TTimeStamp stamp = MSecsToTimeStamp(msecs);
    const double day = earlier ? static_cast<double>(stamp.Date) - static_cast<double>(days)
                               : static_cast<double>(stamp.Date) + static_cast<double>(days);
    return Number::Real(day * kMSecsPerDayF + stamp.Time);
}

// A date or time moved by the low 32 bits of an integer, wrapping at 32 bits.
Number Shift32(int32_t value, int64_t delta, bool earlier) {
    // Only the low 32 bits of the delta count, so a delta of 2^32 + 1 moves the value by 1.
    const uint32_t v = static_cast<uint32_t>(value);
    const uint32_t d = static_cast<uint32_t>(static_cast<uint64_t>(delta));
    return Number::Int32(static_cast<int32_t>(earlier ? v - d : v + d));
}

// Days between two dates or the distance between two times, as a wrapping 32-bit integer.
Number Difference32(int32_t a, int32_t b) {
    return Number::Int32(static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)));
}

// + and - with a date, time or timestamp operand.
Number TemporalArithmetic(TExpOperator op, const TExpToken& l, Kind lk, const TExpToken& r, Kind rk) {
    const bool add = op == TExpOperator::Add;
    // integer + date, time or timestamp is the same as the other way round.
    if (add && IsWholeKind(lk)) return TemporalArithmetic(op, r, rk, l, lk);
    if (IsWholeKind(rk)) {
        const int64_t n = IntegerValue(r);
        switch (lk) {
            case Kind::Date:
            case Kind::Time: return Shift32(Int32Value(l), n, !add);
            // A timestamp moves by whole days and keeps its time of day.
            case Kind::TimeStamp: return ShiftTimeStamp(DoubleValue(l), n, !add);
            default: return {};
        }
    }
    // Two temporal values cannot be added, and an integer or float is never added to a temporal
    // value here except through the swap above.
    if (add) return {};
    switch (lk) {
        case Kind::Date:
            if (rk == Kind::Date) return Difference32(Int32Value(l), Int32Value(r));
            return {};
        case Kind::Time:
            if (rk == Kind::Time) return Difference32(Int32Value(l), Int32Value(r));
            return {};
        case Kind::TimeStamp: {
            // The difference of two timestamps is a double in the timestamp unit, not a day count.
            if (rk == Kind::TimeStamp) return Number::Real(DoubleValue(l) - DoubleValue(r));
            const TTimeStamp stamp = MSecsToTimeStamp(DoubleValue(l));
            // A timestamp minus a date uses the timestamp's day number; minus a time it uses the
            // timestamp's time of day.
            if (rk == Kind::Date) return Difference32(stamp.Date, Int32Value(r));
            if (rk == Kind::Time) return Difference32(stamp.Time, Int32Value(r));
            return {};
        }
        default: return {};
    }
}

// Negative zero equals 0.0 and therefore also counts as a zero divisor.
bool IsZeroDivisor(const TExpToken& r, Kind rk) {
    switch (rk) {
        case Kind::Integer:
        case Kind::Int64: return IntegerValue(r) == 0;
        case Kind::Float: return DoubleValue(r) == 0.0;
        case Kind::Bcd: return CurrencyValue(r) == 0;
        default: return false;
    }
}

// Writes as much of `text` (length n) as fits before the terminator slot.
size_t AppendText(TExpToken& result, size_t at, const char* text, size_t n) {
    // DataSize includes the terminator slot, which is never written with text.
    const size_t room = static_cast<size_t>(result.DataSize) - 1;
    if (at >= room) return at;
    // Text that does not fit is cut: with DataSize 6, "abc" then "def" writes "abcde" and stops at
    // 5.
    const size_t k = std::min(n, room - at);
    std::memcpy(result.Value.data() + at, text, k);
    return at + k;
}

void Concatenate(const TExpToken& l, const TExpToken& r, TExpToken& result) {
    // A result without room stays untouched; this also keeps DataSize - 1 in AppendText from going
    // below zero.
    if (result.DataSize <= 0) return;
    ValueRoom(result, static_cast<size_t>(result.DataSize));
    size_t at = AppendText(result, 0, TextValue(l), TextLength(l));
    at = AppendText(result, at, TextValue(r), TextLength(r));
    // Clears the rest of the buffer, terminator included, so no bytes of an earlier value remain.
    std::memset(result.Value.data() + at, 0, static_cast<size_t>(result.DataSize) - at);
    // An empty text is NULL in this engine.
    result.IsNull = at == 0;
}

void Arithmetic(TExpOperator op, const TExpToken& l, const TExpToken& r, TExpToken& result) {
    // Text is handled before the NULL test, so for text the NULL flag comes only from the
    // concatenated length.
    const bool lText = IsTextNode(l);
    const bool rText = IsTextNode(r);
    if (lText || rText) {
        // Concatenation is the only text operation; -, * and / on text, or text mixed with another
        // type, store nothing.
        if (lText && rText && op == TExpOperator::Add) Concatenate(l, r, result);
        return;
    }
    // Any NULL non-text operand makes the result NULL.
    if (l.IsNull || r.IsNull) {
        SetNullValue(result);
        return;
    }
    const Kind lk = KindOf(l.DataType);
    const Kind rk = KindOf(r.DataType);
    // Booleans, bytes and other types store nothing.
    if (lk == Kind::Other || rk == Kind::Other) return;
    const bool numeric = (IsWholeKind(lk) || lk == Kind::Float || lk == Kind::Bcd) &&
                         (IsWholeKind(rk) || rk == Kind::Float || rk == Kind::Bcd);
    if (numeric) {
        // The zero test must come first because NumericArithmetic divides without checking.
        if (op == TExpOperator::Divide && IsZeroDivisor(r, rk)) {
            SetNullValue(result);
            return;
        }
        StoreNumber(result, NumericArithmetic(op, l, lk, r, rk));
        return;
    }
    // Multiplying or dividing with a date, time or timestamp stores nothing.
    if (op == TExpOperator::Add || op == TExpOperator::Subtract)
        StoreNumber(result, TemporalArithmetic(op, l, lk, r, rk));
}

}  // namespace

// Maps any nonzero word to 1, so boolean values keep one encoding of true.
uint16_t NormalizeBoolean(uint16_t value) { return value == 0 ? 0 : 1; }

void UnaryOperator(TExpOperator op, const TExpToken& operand, TExpToken& result) {
    switch (op) {
        case TExpOperator::Not:
            StoreBooleanValue(result, !TruthValue(operand));
            break;
        case TExpOperator::IsNull:
            StoreBooleanValue(result, operand.IsNull);
            break;
        case TExpOperator::IsNotNull:
            StoreBooleanValue(result, !operand.IsNull);
            break;
        case TExpOperator::Negate:
        case TExpOperator::Plus: {
            // A NULL operand of unary minus or plus gives a NULL result.
            if (operand.IsNull) {
                SetNullValue(result);
                break;
            }
            const bool negate = op == TExpOperator::Negate;
            switch (operand.DataType) {
                case kFieldTypeSmallInt:
                    // Negation wraps in 16 bits, so the negative of -32768 stays -32768.
                    StoreInt16Value(result, static_cast<int16_t>(negate ? static_cast<uint16_t>(0u - Word16Value(operand))
                                                                        : Word16Value(operand)));
                    break;
                case kFieldTypeWord:
                    // Only the plus sign takes a 16-bit unsigned operand.
                    if (!negate) StoreValue<uint16_t>(ValueRoom(result, 2), Word16Value(operand));
                    break;
                case kFieldTypeDate:
                case kFieldTypeInteger:
                case kFieldTypeTime: {
                    // Dates and times are negated like integers, wrapping in 32 bits.
                    const uint32_t v = static_cast<uint32_t>(Int32Value(operand));
                    StoreInt32Value(result, static_cast<int32_t>(negate ? 0u - v : v));
                    break;
                }
                case kFieldTypeLargeInt: {
                    const uint64_t v = static_cast<uint64_t>(IntegerValue(operand));
                    // Negation wraps in 64 bits, so INT64_MIN stays INT64_MIN.
                    StoreInt64Value(result, static_cast<int64_t>(negate ? 0u - v : v));
                    break;
                }
                case kFieldTypeFloat:
                case kFieldTypeTimeStamp:
                    StoreDoubleValue(result, negate ? -DoubleValue(operand) : DoubleValue(operand));
                    break;
                case kFieldTypeBCD: {
                    const expnum::Int128 c = CurrencyValue(operand);
                    // Negating the lowest currency amount leaves the 64-bit range and raises
                    // EOverflow.
                    StoreCurrencyValue(result, expnum::CheckedCurrency(negate ? -c : c), operand.Scale);
                    break;
                }
                default:
                    break;
            }
            break;
        }
        default:
            break;
    }
    // Only changes a boolean result, such as the outcomes of Not, IsNull and IsNotNull.
    NormalizeBooleanResult(result);
}

namespace {

// The everyday case of a filter or a computed value, done without the
// general kernels' dispatch: two non-NULL 32-bit integers or floats (left
// and right the same type for comparisons) and a result of one of those
// types. False for everything else, which the general kernels handle; the
// answers are theirs exactly.
bool FastNumericOperator(TExpOperator op, const TExpToken& l, const TExpToken& r, TExpToken& result) {
    // NULL operands always go to the general kernels.
    if (l.IsNull || r.IsNull) return false;
    const uint8_t lt = l.DataType;
    const uint8_t rt = r.DataType;
    const bool lInt = lt == kFieldTypeInteger;
    const bool rInt = rt == kFieldTypeInteger;
    // Only Integer and Float operands are taken; 16-bit, 64-bit, BCD and temporal types fall back.
    if (!(lInt || lt == kFieldTypeFloat) || !(rInt || rt == kFieldTypeFloat)) return false;
    switch (op) {
        case TExpOperator::Equal:
        case TExpOperator::NotEqual:
        case TExpOperator::Greater:
        case TExpOperator::Less:
        case TExpOperator::GreaterEqual:
        case TExpOperator::LessEqual: {
            // Mixed integer and float comparisons fall back to the exact comparison of the general
            // path.
            if (lt != rt) return false;
            // A NaN gives Unordered, so = is false, <> is true and every ordering is false, as in
            // the general path.
            const Order o = lInt ? expnum::Compare(Int32Value(l), Int32Value(r))
                                 : expnum::CompareDoubles(DoubleValue(l), DoubleValue(r));
            const bool answer = op == TExpOperator::Equal      ? o == Order::Equal
                                : op == TExpOperator::NotEqual ? o != Order::Equal
                                                               : OrderSatisfies(op, o);
            StoreBooleanValue(result, answer);
            return true;
        }
        case TExpOperator::Add:
        case TExpOperator::Subtract:
        case TExpOperator::Multiply:
        case TExpOperator::Divide:
            break;
        default:
            return false;
    }
    // Integer division falls through to the float case below, matching the general path, which
    // divides integers as doubles.
    if (lInt && rInt && op != TExpOperator::Divide) {
        // 32-bit wrapping arithmetic, as IntegerArithmetic does.
        const uint32_t x = static_cast<uint32_t>(Int32Value(l));
        const uint32_t y = static_cast<uint32_t>(Int32Value(r));
        const uint32_t v = op == TExpOperator::Add ? x + y : op == TExpOperator::Subtract ? x - y : x * y;
        const int32_t n = static_cast<int32_t>(v);
        // Any other result type is left to the general kernels, which may store it differently.
        if (result.DataType == kFieldTypeInteger) StoreInt32Value(result, n);
        else if (result.DataType == kFieldTypeFloat) StoreDoubleValue(result, static_cast<double>(n));
        else return false;
        return true;
    }
    // Float arithmetic and integer division need a Float result here; anything else falls back.
    if (result.DataType != kFieldTypeFloat) return false;
    const double a = lInt ? static_cast<double>(Int32Value(l)) : DoubleValue(l);
    const double b = rInt ? static_cast<double>(Int32Value(r)) : DoubleValue(r);
    double v;
    switch (op) {
        case TExpOperator::Add: v = a + b; break;
        case TExpOperator::Subtract: v = a - b; break;
        case TExpOperator::Multiply: v = a * b; break;
        default:
            // Falling back lets the general path produce the NULL a zero divisor gives.
            if (b == 0.0) return false;  // a zero divisor gives NULL there
            v = a / b;
            break;
    }
    expnum::CheckFloatResult(v);  // overflow and invalid results raise, as there
    StoreDoubleValue(result, v);
    return true;
}

}  // namespace

void BinaryOperator(TExpOperator op, const TExpToken& left, const TExpToken& right, TExpToken& result,
                    uint16_t language, uint16_t sort) {
    // A handled fast case is final: no normalization is needed since booleans are stored directly.
    if (FastNumericOperator(op, left, right, result)) return;
    switch (op) {
        case TExpOperator::Equal:
        case TExpOperator::NotEqual: {
            const Order o = Equality(left, right, language, sort);
            // A pair of types without a comparison stores nothing.
            if (o == Order::Unsupported) break;
            StoreBooleanValue(result, (o == Order::Equal) == (op == TExpOperator::Equal));
            break;
        }
        case TExpOperator::Greater:
        case TExpOperator::Less:
        case TExpOperator::GreaterEqual:
        case TExpOperator::LessEqual:
            // Orderings store a boolean even for Unsupported pairs, which satisfy no operator and
            // give false.
            StoreBooleanValue(result, OrderSatisfies(op, Ordering(left, right, language, sort)));
            break;
        case TExpOperator::And:
            // AND and OR work on the truth values of both operands as already computed.
            StoreBooleanValue(result, TruthValue(left) && TruthValue(right));
            break;
        case TExpOperator::Or:
            StoreBooleanValue(result, TruthValue(left) || TruthValue(right));
            break;
        case TExpOperator::Add:
        case TExpOperator::Subtract:
        case TExpOperator::Multiply:
        case TExpOperator::Divide:
            Arithmetic(op, left, right, result);
            break;
        default:
            break;
    }
    // Normalization runs after every branch, so a result left untouched is still rewritten to 0 or
    // 1 if it is boolean.
    NormalizeBooleanResult(result);
}

// Note the parameter order: the result, then the right operand, then the left.
void CompareStringsOperator(TExpOperator op, int32_t prefixLength, bool caseInsensitive, uint16_t language,
                            uint16_t sort, TExpToken& result, const TExpToken& right, const TExpToken& left) {
    bool equal;
    if (left.IsNull || right.IsNull) {
        // Two NULLs are equal and one NULL against a value is not, without calling the collation.
        equal = left.IsNull && right.IsNull;
    } else {
        // A prefix length of zero or less is passed as 0, as the whole-value comparisons elsewhere
        // in this file do.
        const size_t length = prefixLength > 0 ? static_cast<size_t>(prefixLength) : 0;
        equal = CompareStrings(language, sort, TextValue(left), TextValue(right), length, caseInsensitive) == 0;
    }
    // Only = and <> store a result; any other operator leaves the result's value as it was.
    if (op == TExpOperator::Equal || op == TExpOperator::NotEqual)
        StoreBooleanValue(result, equal == (op == TExpOperator::Equal));
    NormalizeBooleanResult(result);
}

bool LikeMatch(uint16_t language, uint16_t sort, const char* value, const char* pattern) {
    // A null pointer for either string is matched as an empty string; the pattern has no escape,
    // so '%' and '_' always act as wildcards.
    const uint8_t* v = reinterpret_cast<const uint8_t*>(value ? value : "");
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pattern ? pattern : "");
    // The latest % passed and the value position at that moment: on a
    // mismatch that % takes one more value character and the scan resumes.
    const uint8_t* starPattern = nullptr;
    const uint8_t* starValue = nullptr;
    // The ANSI standard language matches bytes exactly; other languages also accept characters the
    // collation finds equal.
    const bool bytes = language == kLanguageAnsiStandard;
    for (;;) {
        // Once the value is used up, only '%' characters may remain: "ab" LIKE "ab%%" is true and
        // "ab" LIKE "ab_" is false.
        if (*v == 0) {
            // Nothing left to match: only % (which match empty runs) may remain.
            while (*p == '%') ++p;
            return *p == 0;
        }
        if (*p == '%') {
            // A trailing '%' matches whatever is left of the value.
            if (p[1] == 0) return true;
            starPattern = p++;
            starValue = v;
            continue;
        }
        // Testing *p != 0 first makes a finished pattern with value left over a mismatch rather
        // than a match.
        if (*p != 0 && (*p == '_' || *p == *v || (!bytes && CompareChars(language, sort, *p, *v) == 0))) {
            ++p;
            ++v;
            continue;
        }
        // Without an earlier '%' to widen there is nothing to retry.
        if (!starPattern) return false;
        p = starPattern + 1;
        // For "abcd" LIKE "a%d", the '%' first takes nothing, 'd' fails against 'b' and 'c', and
        // after taking "bc" the 'd' matches, giving true.
        v = ++starValue;
    }
}

// Follows the = operator's rules, so two NULLs are equal.
bool ValuesEqual(const TExpToken& left, const TExpToken& right, uint16_t language, uint16_t sort) {
    return Equality(left, right, language, sort) == Order::Equal;
}

// True only when both sides are comparable and the order fits op; exactly one NULL non-text side
// gives false.
bool ValuesOrdered(TExpOperator op, const TExpToken& left, const TExpToken& right, uint16_t language,
                   uint16_t sort) {
    return OrderSatisfies(op, Ordering(left, right, language, sort));
}

// Writes the source constant in the target's type into output and returns true only when the
// written value equals the source exactly; output may be written even when false is returned.
bool ConvertConstantValue(const TExpToken& source, const uint8_t* sourceValue, const TExpToken& target,
                          uint8_t* output) {
    using expnum::Int128;
    const uint8_t st = source.DataType;
    const uint8_t tt = target.DataType;
    // Reads of the source go through a node-shaped view of the given bytes.
    auto loadInteger = [&]() -> int64_t {
        switch (st) {
            case kFieldTypeSmallInt: return LoadValue<int16_t>(sourceValue);
            case kFieldTypeWord: return LoadValue<uint16_t>(sourceValue);
            case kFieldTypeLargeInt: return LoadValue<int64_t>(sourceValue);
            default: return LoadValue<int32_t>(sourceValue);
        }
    };
    auto loadCurrency = [&]() -> Currency {
        // A zero first byte is taken as a zero amount without decoding the BCD.
        if (sourceValue[0] == 0) return 0;
        return BCDToCurrency(LoadBcd(sourceValue));
    };

    // Integer targets: the source is reduced to a whole number, written by its low bits, and
    // judged exact only if nothing was cut or wrapped.
    if (IsIntegerType(tt)) {
        // The whole value the target receives and whether it is the source's.
        Int128 whole = 0;
        bool integral = true;
        if (IsIntegerType(st)) {
            whole = loadInteger();
        } else if (st == kFieldTypeFloat) {
            const double d = LoadDoubleValue(sourceValue);
            if (!std::isfinite(d)) return false;
            const double t = std::trunc(d);
            integral = t == d;
            // Beyond every integer target: nothing exact to write.
            if (!(t > -1e30 && t < 1e30)) return false;
            whole = expnum::ToInt128(t);
        } else if (st == kFieldTypeBCD) {
            Currency c;
            try {
                c = loadCurrency();
            } catch (const EConvertError&) {
                return false;
            }
            // BCD 2.5 is currency 25000, giving whole 2 with integral false, so 2 is written and
            // false returned.
            whole = c / kCurrencyScale;  // truncated toward zero
            integral = c % kCurrencyScale == 0;
        } else {
            return false;
        }
        const auto [low, high] = expnum::IntegerRange(tt);
        const bool fits = whole >= low && whole <= high;
        // The target keeps the low bits, as stored integers do.
        switch (tt) {
            case kFieldTypeSmallInt:
            case kFieldTypeWord:
                // The low bits are stored even when the value does not fit: 70000 into a SmallInt
                // writes 4464 and returns false.
                StoreValue<uint16_t>(output, static_cast<uint16_t>(static_cast<uint64_t>(whole)));
                break;
            case kFieldTypeInteger:
                StoreValue<uint32_t>(output, static_cast<uint32_t>(static_cast<uint64_t>(whole)));
                break;
            default:
                StoreValue<uint64_t>(output, static_cast<uint64_t>(whole));
                break;
        }
        return fits && integral;
    }

    switch (tt) {
        case kFieldTypeFloat: {
            if (IsIntegerType(st)) {
                const int64_t v = loadInteger();
                const double d = static_cast<double>(v);
                StoreDoubleBytes(output, d);
                // Exact only if the double holds the integer itself: 2^53 + 1 rounds and gives
                // false.
                return expnum::CompareIntegerDouble(v, d) == Order::Equal;
            }
            if (st == kFieldTypeBCD) {
                Currency c;
                try {
                    c = loadCurrency();
                } catch (const EConvertError&) {
                    return false;
                }
                const double d = CurrencyToFloat(c);
                StoreDoubleBytes(output, d);
                // The double is scaled back and compared with the currency integer, so any
                // rounding shows as inequality.
                return expnum::CompareIntegerDouble(c, d * static_cast<double>(kCurrencyScale)) == Order::Equal;
            }
            return false;
        }
        case kFieldTypeBCD: {
            try {
                Currency c;
                Order back;
                if (IsIntegerType(st)) {
                    // The scaled integer must fit the currency range before it can become BCD.
                    const Int128 scaled = static_cast<Int128>(loadInteger()) * kCurrencyScale;
                    if (scaled < std::numeric_limits<Currency>::min() || scaled > std::numeric_limits<Currency>::max())
                        return false;
                    c = static_cast<Currency>(scaled);
                    TBcd bcd;
                    // The BCD takes the target's scale; reading it back shows whether that scale
                    // dropped any digits.
                    CurrencyToBCD(target.Scale, bcd, c);
                    StoreBcd(output, bcd);
                    back = expnum::Compare(BCDToCurrency(bcd), c);
                } else if (st == kFieldTypeFloat) {
                    const double d = LoadDoubleValue(sourceValue);
                    // A float the currency form cannot hold raises EConvertError, which the
                    // handler below turns into false.
                    c = FloatToCurrency(d);
                    TBcd bcd;
                    CurrencyToBCD(target.Scale, bcd, c);
                    StoreBcd(output, bcd);
                    back = expnum::CompareIntegerDouble(BCDToCurrency(bcd), d * static_cast<double>(kCurrencyScale));
                } else {
                    return false;
                }
                return back == Order::Equal;
            } catch (const EConvertError&) {
                return false;
            }
        }
        case kFieldTypeDate: {
            if (st != kFieldTypeTimeStamp) return false;
            try {
                // A timestamp becomes its day number, and is exact only at midnight.
                const TTimeStamp stamp = MSecsToTimeStamp(LoadDoubleValue(sourceValue));
                StoreValue<int32_t>(output, stamp.Date);
                return stamp.Time == 0;
            } catch (const EConvertError&) {
                return false;
            }
        }
        case kFieldTypeTimeStamp: {
            if (st != kFieldTypeDate) return false;
            // A date always has an exact timestamp, its midnight.
            StoreDoubleBytes(output, DateAsTimeStamp(LoadValue<int32_t>(sourceValue)));
            return true;
        }
        default:
            return false;
    }
}

}  // namespace kelpar
