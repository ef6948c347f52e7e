// Order-preserving key encodings and key byte helpers (see keybytes.h).
#include "engine/library/values/keybytes.h"

#include <algorithm>

namespace kelpar {

namespace {

constexpr int kMaxCount = 254;  // one-byte counts of the index page's key compression

// Most significant byte first: 0x1234 as uint16_t becomes 12 34.
template <typename U>
void StoreBE(uint8_t* dest, U value) {
    for (size_t i = 0; i < sizeof(U); ++i) dest[i] = static_cast<uint8_t>(value >> (8 * (sizeof(U) - 1 - i)));
}

}  // namespace

void EncodeIntegerKey(int32_t value, uint8_t* dest) {
    // Flipping the sign bit maps INT32_MIN to 00 00 00 00, 0 to 80 00 00 00 and INT32_MAX to FF FF
    // FF FF.
    StoreBE<uint32_t>(dest, static_cast<uint32_t>(value) ^ 0x80000000u);
}

void EncodeSmallIntKey(int16_t value, uint8_t* dest) {
    // The inner cast gives the two's-complement bits; the XOR runs in unsigned int, so the outer
    // cast narrows the result back to 16 bits.
    StoreBE<uint16_t>(dest, static_cast<uint16_t>(static_cast<uint16_t>(value) ^ 0x8000u));
}

void EncodeWordKey(uint16_t value, uint8_t* dest) { StoreBE<uint16_t>(dest, value); }

void EncodeLongWordKey(uint32_t value, uint8_t* dest) { StoreBE<uint32_t>(dest, value); }

void EncodeInt64Key(uint8_t* dest, int64_t value) {
    StoreBE<uint64_t>(dest, static_cast<uint64_t>(value) ^ (uint64_t{1} << 63));
}

// Currency values are int64_t, so they share the int64 image.
void EncodeCurrencyKey(uint8_t* dest, int64_t value) { EncodeInt64Key(dest, value); }

void EncodeFloatKey(uint8_t* dest, double value) {
    // 1.0 (3F F0 ..) gets its top bit set, BF F0 ..; -1.0 (BF F0 ..) is complemented to 40 0F FF
    // ..; below zero a larger magnitude gives a smaller image.
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // -0.0 is not below 0 and so gets the same image as 0.0.
    bits = (value < 0) ? ~bits : (bits | (uint64_t{1} << 63));
    StoreBE<uint64_t>(dest, bits);
}

void EncodeExtendedKey(uint8_t* dest, const uint8_t* value) {
    for (int i = 0; i < 10; ++i) dest[i] = value[9 - i];
    // Zero means every bit but the sign is clear, so -0 skips the complement and keeps its set
    // sign bit, matching +0 after the OR.
    bool zero = (dest[0] & 0x7F) == 0;
    for (int i = 1; i < 10 && zero; ++i) zero = dest[i] == 0;
    const bool negative = (dest[0] & 0x80) != 0 && !zero;
    if (negative) {
        for (int i = 0; i < 10; ++i) dest[i] = static_cast<uint8_t>(~dest[i]);
    } else {
        dest[0] |= 0x80;  // both zeros get one image
    }
}

void InvertBytes(uint8_t* buffer, uint8_t count) {
    for (int i = 0; i < count; ++i) buffer[i] = static_cast<uint8_t>(~buffer[i]);
}

int CompareBytes(const uint8_t* a, const uint8_t* b, uint16_t count, bool descending) {
    if (a == nullptr) return 1;
    if (b == nullptr) return -1;
    for (int i = 0; i < count; ++i) {
        if (a[i] != b[i]) {
            const int result = a[i] > b[i] ? 1 : -1;
            return descending ? -result : result;
        }
    }
    return 0;
}

int CommonPrefixLength(const uint8_t* a, const uint8_t* b, int count) {
    const int limit = std::min(count, kMaxCount);
    int n = 0;
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

// Reads last, last - 1, ..., so up to min(count, 254) bytes must exist at and before last.
int TrailingZeroCount(const uint8_t* last, int count) {
    const int limit = std::min(count, kMaxCount);
    int n = 0;
    while (n < limit && *(last - n) == 0) ++n;
    return n;
}

void ZeroFill(uint8_t* buffer, uint8_t count) { std::memset(buffer, 0, count); }

// Unsigned subtraction avoids signed overflow; INT32_MIN comes back as INT32_MIN.
int32_t NegateCompare(int32_t value) { return static_cast<int32_t>(uint32_t{0} - static_cast<uint32_t>(value)); }

}  // namespace kelpar
