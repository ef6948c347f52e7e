// Order-preserving key encodings of single values and the byte helpers that
// index keys and pages use. Every encoding writes its value most significant
// byte first and arranges the bits so that unsigned byte comparison of two
// images gives the order of the two values:
//   signed integers  big-endian, top bit complemented (-1 -> 7F FF FF FF)
//   unsigned         big-endian
//   double           big-endian bits; >= 0 (both zeros): top bit set;
//                    < 0: all bits complemented (1.0 -> BF F0 00 ..)
//   10-byte float    the same rule over its 10 bytes (sign and exponent first)
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kelpar {

void EncodeIntegerKey(int32_t value, uint8_t* dest);
void EncodeSmallIntKey(int16_t value, uint8_t* dest);
void EncodeWordKey(uint16_t value, uint8_t* dest);
void EncodeLongWordKey(uint32_t value, uint8_t* dest);
void EncodeInt64Key(uint8_t* dest, int64_t value);
void EncodeCurrencyKey(uint8_t* dest, int64_t value);
void EncodeFloatKey(uint8_t* dest, double value);
// `value` points at the 10 little-endian bytes of an x87 extended float.
void EncodeExtendedKey(uint8_t* dest, const uint8_t* value);

// Complements `count` bytes.
void InvertBytes(uint8_t* buffer, uint8_t count);
// -1, 0 or 1 comparing `count` bytes as unsigned values, negated when
// descending. An absent A compares above everything (1); an absent B, with
// A present, below (-1).
int CompareBytes(const uint8_t* a, const uint8_t* b, uint16_t count, bool descending);
// Equal leading bytes, at most min(count, 254) so that it fits a one-byte count.
int CommonPrefixLength(const uint8_t* a, const uint8_t* b, int count);
// Zero bytes going backwards from `last`, at most min(count, 254).
int TrailingZeroCount(const uint8_t* last, int count);
void ZeroFill(uint8_t* buffer, uint8_t count);
// The negation of a comparison result (wraps for the lowest value instead of
// overflowing).
int32_t NegateCompare(int32_t value);

// Little-endian loads and stores of record-image values.
template <typename T>
inline T LoadLE(const uint8_t* p) {
    using U = std::make_unsigned_t<T>;
    U u = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // One unaligned load: the byte loop below is not always merged into
        // one, and page entries are read on every step of a walk.
        std::memcpy(&u, p, sizeof(T));
    } else {
        for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
    }
    return static_cast<T>(u);
}

template <typename T>
inline void StoreLE(uint8_t* p, T value) {
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(value);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &u, sizeof(T));
    } else {
        for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
    }
}

inline double LoadDouble(const uint8_t* p) {
    uint64_t bits = LoadLE<uint64_t>(p);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

inline void StoreDouble(uint8_t* p, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    StoreLE<uint64_t>(p, bits);
}

}  // namespace kelpar
