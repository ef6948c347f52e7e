// Exact comparisons and checked arithmetic for the expression kernels: an
// integer against a double without rounding either, 128-bit intermediate
// currency amounts with rounding to the nearest (halves to even), and the
// checks that turn an overflow into the runtime's floating-point exception
// instead of undefined behaviour.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "engine/library/values/bcd.h"
#include "engine/library/values/fieldtypes.h"
#include "platform/math_error.h"

namespace kelpar::expnum {

using Int128 = __int128;

// The outcome of comparing two values. Unordered: a NaN took part, or
// exactly one side is NULL where that makes every ordering false.
// Unsupported: a pair of types without a comparison.
enum class Order { Less, Equal, Greater, Unordered, Unsupported };

inline Order OrderOf(int c) { return c < 0 ? Order::Less : c > 0 ? Order::Greater : Order::Equal; }

template <typename T>
inline Order Compare(T a, T b) {
    return a < b ? Order::Less : b < a ? Order::Greater : Order::Equal;
}

inline Order Reverse(Order o) {
    if (o == Order::Less) return Order::Greater;
    if (o == Order::Greater) return Order::Less;
    return o;
}

inline Order CompareDoubles(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return Order::Unordered;
    return Compare(a, b);
}

// An integer against a double, both taken exactly.
inline Order CompareIntegerDouble(int64_t i, double d) {
    if (std::isnan(d)) return Order::Unordered;
    if (d >= 9223372036854775808.0) return Order::Less;
    if (d < -9223372036854775808.0) return Order::Greater;
    const double whole = std::trunc(d);  // inside the 64-bit range now
    const int64_t w = static_cast<int64_t>(whole);
    if (i != w) return i < w ? Order::Less : Order::Greater;
    const double fraction = d - whole;  // exact
    return fraction > 0 ? Order::Less : fraction < 0 ? Order::Greater : Order::Equal;
}

// A whole double of magnitude below 2^126 as a 128-bit integer.
inline Int128 ToInt128(double whole) {
    const double magnitude = std::fabs(whole);
    const double high = std::floor(magnitude / 18446744073709551616.0);  // 2^64
    const double low = magnitude - high * 18446744073709551616.0;
    const Int128 value = (static_cast<Int128>(static_cast<uint64_t>(high)) << 64) +
                         static_cast<Int128>(static_cast<uint64_t>(low));
    return whole < 0 ? -value : value;
}

// n / d rounded to the nearest integer, halves to even; d is not 0 and the
// magnitudes stay below 2^126.
inline Int128 DivideRounded(Int128 n, Int128 d) {
    Int128 q = n / d;
    const Int128 r = n % d;
    if (r == 0) return q;
    const Int128 twiceRest = 2 * (r < 0 ? -r : r);
    const Int128 divisor = d < 0 ? -d : d;
    const bool negative = (n < 0) != (d < 0);
    if (twiceRest > divisor || (twiceRest == divisor && q % 2 != 0)) q += negative ? -1 : 1;
    return q;
}

// A currency amount that must fit 64 bits.
inline Currency CheckedCurrency(Int128 value) {
    if (value < std::numeric_limits<Currency>::min() || value > std::numeric_limits<Currency>::max())
        throw EOverflow("Currency value out of range");
    return static_cast<Currency>(value);
}

// A float result must be a number within the double range.
inline void CheckFloatResult(double value) {
    if (std::isnan(value)) throw EInvalidOp();
    if (std::isinf(value)) throw EOverflow();
}

inline Int128 FloorDiv(Int128 n, Int128 d) {
    Int128 q = n / d;
    if ((n % d != 0) && ((n < 0) != (d < 0))) --q;
    return q;
}

inline Int128 CeilDiv(Int128 n, Int128 d) { return -FloorDiv(-n, d); }

// The values an integer type holds; the date's day number counts as 32-bit.
inline std::pair<Int128, Int128> IntegerRange(uint8_t type) {
    switch (type) {
        case kFieldTypeSmallInt: return {INT16_MIN, INT16_MAX};
        case kFieldTypeWord: return {0, UINT16_MAX};
        case kFieldTypeLargeInt: return {INT64_MIN, INT64_MAX};
        default: return {INT32_MIN, INT32_MAX};
    }
}

}  // namespace kelpar::expnum
