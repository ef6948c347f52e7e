// BCD records to and from currency values (layout in bcd.h).
#include "engine/library/values/bcd.h"

#include <cstring>
#include <limits>
#include <string>

#include "platform/convert_error.h"

namespace kelpar {

namespace {

using u128 = unsigned __int128;

// The magnitude of the most negative currency; a positive reading may be at most one less than
// this.
constexpr uint64_t kMaxNegativeMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

// Digit i counted from the most significant: even indexes are the high nibble of byte i / 2 and
// odd ones the low nibble, so digit 3 is the low nibble of Fraction[1].
int Digit(const TBcd& b, int i) {
    const uint8_t byte = b.Fraction[i / 2];
    return (i % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
}

// Writes digit i into its nibble and keeps the other nibble of the byte; callers pass 0..9.
void SetDigit(TBcd& b, int i, int digit) {
    uint8_t& byte = b.Fraction[i / 2];
    if (i % 2 == 0) {
        byte = static_cast<uint8_t>((byte & 0x0F) | (digit << 4));
    } else {
        byte = static_cast<uint8_t>((byte & 0xF0) | digit);
    }
}

// Ok carries an exact magnitude, Overflow a value beyond the currency range with only its sign
// filled in, and Malformed a record that IsValidBcd rejects.
enum class Reading { Ok, Overflow, Malformed };

// Reads the value x 10,000 as a sign and magnitude. The magnitude is exact up
// to 2^63; Overflow says it is larger.
Reading ReadCurrencyMagnitude(const TBcd& b, bool& negative, uint64_t& magnitude) {
    negative = false;
    magnitude = 0;
    // Precision 0 is the value 0, accepted before any other field is checked.
    if (b.Precision == 0) return Reading::Ok;
    if (!IsValidBcd(b)) return Reading::Malformed;

    // Example: precision 32 with places 6 keeps 30 digits and rounds away the last two; places 2
    // keeps all 32 digits and is scaled by 100 below.
    const int precision = b.Precision;
    const int places = b.SignSpecialPlaces & kBcdPlacesMask;
    // Digits that stay in front of the fourth decimal.
    const int kept = places > kCurrencyDecimals ? precision - (places - kCurrencyDecimals) : precision;

    u128 acc = 0;
    bool big = false;
    const u128 limit = u128{1} << 64;  // far above 2^63, and small enough not to overflow below
    for (int i = 0; i < kept; ++i) {
        if (!big) {
            acc = acc * 10 + static_cast<u128>(Digit(b, i));
            // Once past 2^64 the value cannot fit, so the remaining digits are skipped and acc
            // never grows beyond about 10 x 2^64.
            if (acc > limit) big = true;
        }
    }
    // With fewer than four places the value is scaled up to ten-thousandths: 12.34 (acc 1234,
    // places 2) becomes 123400.
    if (!big && places < kCurrencyDecimals) {
        for (int i = places; i < kCurrencyDecimals; ++i) {
            acc *= 10;
            if (acc > limit) {
                big = true;
                break;
            }
        }
    }
    if (!big && places > kCurrencyDecimals) {
        // Round the dropped decimals to the nearest, halves to even.
        const int first = Digit(b, kept);
        bool rest = false;
        for (int i = kept + 1; i < precision; ++i) rest = rest || Digit(b, i) != 0;
        // Example: dropped digits 50 round acc 7 up to 8 and leave acc 8 at 8; dropped digits 51
        // always round up.
        if (first > 5 || (first == 5 && (rest || (acc & 1) != 0))) ++acc;
    }

    const bool signBit = (b.SignSpecialPlaces & kBcdSignBit) != 0;
    if (big) {
        negative = signBit;
        return Reading::Overflow;
    }
    // A value that rounds to zero reads as positive, so -0.00001 gives 0 with no sign.
    negative = signBit && acc != 0;
    // 2^63 fits only as a negative value (INT64_MIN); a positive magnitude must be at most 2^63 -
    // 1.
    if (acc > (negative ? kMaxNegativeMagnitude : kMaxNegativeMagnitude - 1)) return Reading::Overflow;
    magnitude = static_cast<uint64_t>(acc);
    return Reading::Ok;
}

Currency FromMagnitude(bool negative, uint64_t magnitude) {
    // Two's complement wrap gives INT64_MIN for 2^63 without overflow.
    return negative ? static_cast<Currency>(uint64_t{0} - magnitude) : static_cast<Currency>(magnitude);
}

}  // namespace

// Only the first Precision digits are checked; the nibbles after them are not read.
bool IsValidBcd(const TBcd& b) noexcept {
    if (b.Precision > kBcdMaxPrecision) return false;
    if ((b.SignSpecialPlaces & kBcdSpecialBit) != 0) return false;
    if ((b.SignSpecialPlaces & kBcdPlacesMask) > b.Precision) return false;
    for (int i = 0; i < b.Precision; ++i) {
        if (Digit(b, i) > 9) return false;
    }
    return true;
}

// Up to 32 decimals fit in the 6-bit places field.
void CurrencyToBCD(uint8_t decimals, TBcd& dest, Currency value) {
    if (decimals > kBcdPrecision) throw EConvertError("BCD scale " + std::to_string(decimals) + " is too large");
    const bool negative = value < 0;
    // Unsigned negation, so INT64_MIN gives the magnitude 2^63 without signed overflow.
    uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);

    if (decimals < kCurrencyDecimals) {
        uint64_t divisor = 1;
        for (int i = decimals; i < kCurrencyDecimals; ++i) divisor *= 10;
        uint64_t quotient = magnitude / divisor;
        const uint64_t remainder = magnitude % divisor;
        const uint64_t half = divisor / 2;
        // Example with decimals 2: 123450 divides by 100 into 1234 remainder 50, a half with an
        // even quotient, so it stays 1234; 123550 gives 1236.
        if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++quotient;
        magnitude = quotient;
    }

    std::string digits = std::to_string(magnitude);
    // Zero is written with no digits at all, which leaves every nibble 0.
    if (magnitude == 0) digits.clear();
    // More than four places appends zeros: 1.5 (15000) with 6 places becomes the digits 1500000.
    if (!digits.empty() && decimals > kCurrencyDecimals) digits.append(decimals - kCurrencyDecimals, '0');
    // Every throw comes before dest is assigned, so dest is left unchanged on failure.
    if (digits.size() > kBcdPrecision) throw EConvertError("BCD overflow");

    TBcd out;
    std::memset(&out, 0, sizeof out);
    out.Precision = kBcdPrecision;
    out.SignSpecialPlaces = decimals;
    if (negative && magnitude != 0) out.SignSpecialPlaces |= kBcdSignBit;
    // The digits are right-aligned, so the last one sits at digit 31, as in the header's 12.34
    // example.
    const int start = kBcdPrecision - static_cast<int>(digits.size());
    for (size_t i = 0; i < digits.size(); ++i) SetDigit(out, start + static_cast<int>(i), digits[i] - '0');
    dest = out;
}

Currency BCDToCurrency(const TBcd& bcd) {
    bool negative = false;
    uint64_t magnitude = 0;
    switch (ReadCurrencyMagnitude(bcd, negative, magnitude)) {
        case Reading::Ok: return FromMagnitude(negative, magnitude);
        case Reading::Overflow: throw EConvertError("BCD overflow");
        case Reading::Malformed: break;
    }
    throw EConvertError("Invalid BCD value");
}

// Overflow still carries the sign, so a very large negative record saturates to the minimum and
// the order of keys is kept.
Currency BCDToCurrencySaturated(const TBcd& bcd) noexcept {
    bool negative = false;
    uint64_t magnitude = 0;
    switch (ReadCurrencyMagnitude(bcd, negative, magnitude)) {
        case Reading::Ok: return FromMagnitude(negative, magnitude);
        case Reading::Overflow:
            return negative ? std::numeric_limits<Currency>::min() : std::numeric_limits<Currency>::max();
        case Reading::Malformed: break;
    }
    return 0;
}

}  // namespace kelpar
