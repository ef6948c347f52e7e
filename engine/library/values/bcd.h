// BCD values and currency. A currency is a 64-bit signed count of
// ten-thousandths (the value x 10,000, four decimals). A BCD field stores the
// 34-byte record below; the engine computes with BCD values through their
// currency form.
//
// Stored BCD value (34 bytes):
//   offset size  contents
//   0      1     Precision: number of digits, 0..64; 0 reads as the value 0
//   1      1     bit 7: sign (1 = negative); bit 6: reserved, always 0;
//                bits 0-5: places (digits after the decimal point), <= Precision
//   2      32    the Precision digits, most significant first, two per byte,
//                the first of a pair in the high nibble; the nibbles after the
//                last digit are 0
//   value = (the digits as one integer) / 10^places, negative when the sign
//   bit is set. The value 0 is never written with the sign bit.
// Values built here have Precision 32 and are right-aligned; 12.34 with two
// places is 20 02, then 14 bytes 00, then 12 34, then 16 bytes 00.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelpar {

struct TBcd {
    uint8_t Precision;
    uint8_t SignSpecialPlaces;
    uint8_t Fraction[32];
};
static_assert(sizeof(TBcd) == 34, "a stored BCD value is 34 bytes");

inline constexpr size_t kBcdSize = 34;
inline constexpr uint8_t kBcdMaxPrecision = 64;
inline constexpr uint8_t kBcdPrecision = 32;  // precision of the values built here
inline constexpr uint8_t kBcdSignBit = 0x80;
inline constexpr uint8_t kBcdSpecialBit = 0x40;
inline constexpr uint8_t kBcdPlacesMask = 0x3F;

using Currency = int64_t;
inline constexpr Currency kCurrencyScale = 10000;  // one unit in ten-thousandths
inline constexpr int kCurrencyDecimals = 4;

// Builds `dest` with precision 32 and `decimals` places from a currency value.
// Fewer than four places round the dropped decimals to the nearest, halves to
// even. Raises EConvertError when decimals exceed 32 or the digits do not fit.
void CurrencyToBCD(uint8_t decimals, TBcd& dest, Currency value);

// The currency value of a BCD; 0 when its precision is 0. Decimals beyond the
// fourth round to the nearest, halves to even. Raises EConvertError for a
// malformed record or a value outside the currency range.
Currency BCDToCurrency(const TBcd& bcd);

// As BCDToCurrency, but never raises: a value outside the range gives the
// nearest end of the range and a malformed record gives 0. Used for key
// images, where the order of the values must survive.
Currency BCDToCurrencySaturated(const TBcd& bcd) noexcept;

// Whether the record is well formed (precision <= 64, places <= precision,
// reserved bit clear, every digit 0..9).
bool IsValidBcd(const TBcd& bcd) noexcept;

inline TBcd LoadBcd(const uint8_t* bytes) {
    TBcd b;
    b.Precision = bytes[0];
    b.SignSpecialPlaces = bytes[1];
    for (size_t i = 0; i < sizeof b.Fraction; ++i) b.Fraction[i] = bytes[2 + i];
    return b;
}

inline void StoreBcd(uint8_t* bytes, const TBcd& b) {
    bytes[0] = b.Precision;
    bytes[1] = b.SignSpecialPlaces;
    for (size_t i = 0; i < sizeof b.Fraction; ++i) bytes[2 + i] = b.Fraction[i];
}

}  // namespace kelpar
