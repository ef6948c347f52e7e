// The runtime's readings of number texts, shared by the engine and the
// dataset framework so that both accept exactly the same texts: optional
// blanks, one optional sign, digits with at most one "." (at least one digit
// in all), an optional exponent ("E" or "e", one optional sign, digits),
// optional blanks. Integer texts have no point and no exponent. Nothing here
// consults the process locale: the decimal point is always ".".
//
// Each reading answers false, and leaves `value` alone, for a text of
// another form or a value beyond the target's range.
#pragma once

#include <cstdint>
#include <string>

namespace kelpar::number_text {

// A number as written: value = digits x 10^exponent, the digits free of
// leading and trailing zeros (empty for zero). `exponent` is clamped far
// beyond every range, so a huge written exponent cannot overflow it.
struct DecimalNumber {
    bool negative = false;
    std::string digits;
    int64_t exponent = 0;
};

bool ScanDecimal(const std::string& text, DecimalNumber& out);

// A double: false beyond its range; values too small for it read as zero
// (with the text's sign).
bool TryTextToFloat(const std::string& text, double& value);
// Ten-thousandths in a signed 64-bit integer: decimals beyond the fourth
// round to the nearest, halves to even; false beyond the range.
bool TryTextToCurrency(const std::string& text, int64_t& value);
// Decimal integers within the signed 64-bit range.
bool TryTextToInt64(const std::string& text, int64_t& value);

}  // namespace kelpar::number_text
