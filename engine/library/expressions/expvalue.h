// Reading and writing the value of an expression node in the encoding of its
// data type (the record-image encoding, see exptoken.h and fieldtypes.h).
//
// Every read is bounded by the node's buffer: bytes past it read as zero, so
// a node whose DataSize and buffer disagree can never be read outside it.
// Every write first makes room for what it writes.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "engine/library/values/bcd.h"
#include "engine/library/expressions/exptoken.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"

namespace kelpar {

// A string, or a BLOB holding memo text.
inline bool IsTextType(uint8_t type, uint8_t subType) {
    return type == kFieldTypeString || (type == kFieldTypeBlob && subType == kSubTypeMemo);
}
inline bool IsTextNode(const TExpToken& t) { return IsTextType(t.DataType, t.SubType); }

inline bool IsIntegerType(uint8_t type) {
    return type == kFieldTypeSmallInt || type == kFieldTypeInteger || type == kFieldTypeWord ||
           type == kFieldTypeLargeInt;
}

inline bool IsNumericType(uint8_t type) {
    return IsIntegerType(type) || type == kFieldTypeFloat || type == kFieldTypeBCD;
}

// Little-endian loads and stores of value bytes: one move on a
// little-endian machine, the byte loop of keybytes.h elsewhere.
template <typename T>
inline T LoadValue(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        return LoadLE<T>(p);
    }
}

template <typename T>
inline void StoreValue(uint8_t* p, T v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, sizeof v);
    } else {
        StoreLE<T>(p, v);
    }
}

inline double LoadDoubleValue(const uint8_t* p) { return std::bit_cast<double>(LoadValue<uint64_t>(p)); }
inline void StoreDoubleBytes(uint8_t* p, double v) { StoreValue<uint64_t>(p, std::bit_cast<uint64_t>(v)); }

// The first `count` value bytes of a node, or zeros when its buffer is
// shorter (count is at most the size of a BCD value).
inline const uint8_t* ValueBytes(const TExpToken& t, size_t count) {
    static const uint8_t kZeros[kBcdSize] = {};
    return t.Value.size() >= count ? t.Value.data() : kZeros;
}

// Room for `count` value bytes; the buffer grows, never shrinks.
inline uint8_t* ValueRoom(TExpToken& t, size_t count) {
    if (t.Value.size() < count) t.SetCapacity(static_cast<int32_t>(count));
    return t.Value.data();
}

// The value of an integer-typed node (5, 6, 12, 18), extended to 64 bits;
// also reads the 32-bit date and time values.
inline int64_t IntegerValue(const TExpToken& t) {
    switch (t.DataType) {
        case kFieldTypeSmallInt: return LoadValue<int16_t>(ValueBytes(t, 2));
        case kFieldTypeWord:
        case kFieldTypeBoolean: return LoadValue<uint16_t>(ValueBytes(t, 2));
        case kFieldTypeLargeInt: return LoadValue<int64_t>(ValueBytes(t, 8));
        default: return LoadValue<int32_t>(ValueBytes(t, 4));
    }
}

inline int32_t Int32Value(const TExpToken& t) { return LoadValue<int32_t>(ValueBytes(t, 4)); }
inline uint16_t Word16Value(const TExpToken& t) { return LoadValue<uint16_t>(ValueBytes(t, 2)); }
inline double DoubleValue(const TExpToken& t) { return LoadDoubleValue(ValueBytes(t, 8)); }

// A boolean counts as true when its 16-bit value is not 0.
inline bool TruthValue(const TExpToken& t) { return Word16Value(t) != 0; }

// The currency form of a BCD node; a precision of 0 reads as 0. Raises
// EConvertError for a malformed value or one beyond the currency range.
inline Currency CurrencyValue(const TExpToken& t) {
    const uint8_t* bytes = ValueBytes(t, kBcdSize);
    if (bytes[0] == 0) return 0;
    return BCDToCurrency(LoadBcd(bytes));
}

// The zero-terminated text of a text node. Text nodes are kept terminated
// inside their DataSize (TerminateText), so the text never runs past it.
inline const char* TextValue(const TExpToken& t) {
    if (t.DataSize <= 0 || t.Value.empty()) return "";
    return reinterpret_cast<const char*>(t.Value.data());
}

inline size_t TextLength(const TExpToken& t) {
    if (t.DataSize <= 0 || t.Value.empty()) return 0;
    const size_t limit = std::min<size_t>(static_cast<size_t>(t.DataSize), t.Value.size());
    return strnlen(reinterpret_cast<const char*>(t.Value.data()), limit);
}

// Makes sure the text ends inside the node's DataSize: the last meaningful
// byte is always a terminator.
inline void TerminateText(TExpToken& t) {
    if (t.DataSize <= 0) return;
    ValueRoom(t, static_cast<size_t>(t.DataSize))[t.DataSize - 1] = 0;
}

// Clears the meaningful value bytes and marks the value NULL.
inline void SetNullValue(TExpToken& t) {
    if (t.DataSize > 0) {
        const size_t n = std::min<size_t>(static_cast<size_t>(t.DataSize), t.Value.size());
        std::memset(t.Value.data(), 0, n);
    }
    t.IsNull = true;
}

inline void StoreBooleanValue(TExpToken& t, bool value) {
    StoreValue<uint16_t>(ValueRoom(t, 2), value ? 1 : 0);
}
inline void StoreInt16Value(TExpToken& t, int16_t value) { StoreValue<int16_t>(ValueRoom(t, 2), value); }
inline void StoreInt32Value(TExpToken& t, int32_t value) { StoreValue<int32_t>(ValueRoom(t, 4), value); }
inline void StoreInt64Value(TExpToken& t, int64_t value) { StoreValue<int64_t>(ValueRoom(t, 8), value); }
inline void StoreDoubleValue(TExpToken& t, double value) { StoreDoubleBytes(ValueRoom(t, 8), value); }

// A currency amount as a BCD value with `decimals` places.
inline void StoreCurrencyValue(TExpToken& t, Currency value, uint8_t decimals) {
    TBcd bcd;
    CurrencyToBCD(decimals, bcd, value);
    StoreBcd(ValueRoom(t, kBcdSize), bcd);
}

}  // namespace kelpar
