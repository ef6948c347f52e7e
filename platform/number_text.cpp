/*
 * Reads number texts in two stages: ScanDecimal checks the form and reduces it to a sign,
 * significant digits and a decimal exponent, and DecimalToFloat or DecimalToCurrency turns that
 * into the target type with its own range check. TryTextToFloat and TryTextToCurrency chain the
 * two stages into locals and copy the result out only after both succeed. TryTextToInt64 scans by
 * itself, since an integer text has no point or exponent. All readers share TrimBlanks and the
 * 2^63 limit.
 */
#include "platform/number_text.h"

#include <charconv>
#include <system_error>

namespace kelpar::number_text {

namespace {

// The magnitude of the most negative int64; positive values stop one below it, so every range
// check compares against this or one less.
constexpr uint64_t kMaxNegativeMagnitude = uint64_t{1} << 63;
constexpr int64_t kCurrencyDecimals = 4;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Only the space character is a blank; a tab or other white space is left in place and makes the
// text fail later.
void TrimBlanks(const std::string& text, size_t& begin, size_t& end) {
    begin = 0;
    end = text.size();
    while (begin < end && text[begin] == ' ') ++begin;
    while (end > begin && text[end - 1] == ' ') --end;
}

bool DecimalToFloat(const DecimalNumber& number, double& value) {
    if (number.digits.empty()) {
        value = number.negative ? -0.0 : 0.0;
        return true;
    }
    // Decimal exponent of the leading digit.
    const int64_t magnitude = number.exponent + static_cast<int64_t>(number.digits.size()) - 1;
    // Leading digits beyond 10^400 or below 10^-400 lie far outside the double range (about 10^308
    // down to 10^-324), so these bounds decide without parsing.
    if (magnitude > 400) return false;
    if (magnitude < -400) {
        value = number.negative ? -0.0 : 0.0;
        return true;
    }
    // Example: digits "125" with exponent -2 give "125e-2", which parses as 1.25.
    std::string form = number.digits + "e" + std::to_string(number.exponent);
    double result = 0;
    const auto [ptr, ec] = std::from_chars(form.data(), form.data() + form.size(), result);
    // Out of range with the leading digit above 10^0 can only be overflow; otherwise it is
    // underflow, read as zero.
    if (ec == std::errc::result_out_of_range) {
        if (magnitude > 0) return false;
        result = 0.0;
    } else if (ec != std::errc() || ptr != form.data() + form.size()) {
        return false;
    }
    value = number.negative ? -result : result;
    return true;
}

bool DecimalToCurrency(const DecimalNumber& number, int64_t& value) {
    if (number.digits.empty()) {
        value = 0;
        return true;
    }
    using u128 = unsigned __int128;
    const int64_t shift = number.exponent + kCurrencyDecimals;  // value x 10^4 = digits x 10^shift
    const int64_t size = static_cast<int64_t>(number.digits.size());
    if (size + shift > 20) return false;  // at least 10^20: beyond the range
    u128 acc = 0;
    // Example: "1.23456" is digits 123456 with exponent -5, so shift -1 and kept 5: acc is 12345,
    // and the dropped 6 rounds it to 12346, that is 1.2346.
    const int64_t kept = shift >= 0 ? size : size + shift;  // digits before the dropped ones
    for (int64_t i = 0; i < kept; ++i) acc = acc * 10 + static_cast<u128>(number.digits[i] - '0');
    for (int64_t i = 0; i < shift; ++i) acc *= 10;
    if (shift < 0 && kept >= 0) {
        // Round the dropped digits to the nearest, halves to even.
        const int first = number.digits[kept] - '0';
        bool rest = false;
        for (int64_t i = kept + 1; i < size; ++i) rest = rest || number.digits[i] != '0';
        // Halves to even: "0.00015" keeps acc 1, odd, and becomes 2; "0.00025" keeps 2 and stays
        // 2.
        if (first > 5 || (first == 5 && (rest || (acc & 1) != 0))) ++acc;
    }
    // kept < 0: every digit lies beyond the next one after the fourth decimal.
    if (acc > (number.negative ? kMaxNegativeMagnitude : kMaxNegativeMagnitude - 1)) return false;
    const uint64_t magnitude = static_cast<uint64_t>(acc);
    // Negating in unsigned arithmetic turns a magnitude of 2^63 into the most negative int64
    // without signed overflow.
    value = number.negative ? static_cast<int64_t>(uint64_t{0} - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

}  // namespace

// Example: " -012.500e1 " gives negative, digits "12500" with three fraction digits, exponent 1 -
// 3 = -2, then trailing zeros are stripped to "125" with exponent 0.
bool ScanDecimal(const std::string& text, DecimalNumber& out) {
    size_t i = 0;
    size_t end = 0;
    TrimBlanks(text, i, end);
    out = DecimalNumber{};
    if (i < end && (text[i] == '+' || text[i] == '-')) {
        out.negative = text[i] == '-';
        ++i;
    }
    size_t mantissaDigits = 0;
    int64_t fractionDigits = 0;
    bool point = false;
    std::string digits;
    for (; i < end; ++i) {
        const char c = text[i];
        if (IsDigit(c)) {
            ++mantissaDigits;
            if (point) ++fractionDigits;
            // Leading zeros are dropped; after the point they still count
            // as fraction digits and so move the exponent.
            if (!digits.empty() || c != '0') digits.push_back(c);
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    // A lone sign or a lone "." has no digit and is refused.
    if (mantissaDigits == 0) return false;
    int64_t exponent = 0;
    if (i < end && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool expNegative = false;
        if (i < end && (text[i] == '+' || text[i] == '-')) {
            expNegative = text[i] == '-';
            ++i;
        }
        size_t expDigits = 0;
        for (; i < end && IsDigit(text[i]); ++i) {
            ++expDigits;
            // Saturate: anything this large is beyond every range anyway.
            if (exponent < 1000000) exponent = exponent * 10 + (text[i] - '0');
        }
        if (expDigits == 0) return false;
        if (expNegative) exponent = -exponent;
    }
    // Anything left before the trailing blanks, such as a second point, a letter or an "e"
    // followed by nothing valid, refuses the whole text.
    if (i != end) return false;

    exponent -= fractionDigits;
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    // Every zero reads with exponent 0, so "0.000" and "0e99" give the same DecimalNumber.
    if (digits.empty()) exponent = 0;
    out.digits = std::move(digits);
    out.exponent = exponent;
    return true;
}

bool TryTextToFloat(const std::string& text, double& value) {
    DecimalNumber number;
    double result = 0;
    if (!ScanDecimal(text, number) || !DecimalToFloat(number, result)) return false;
    value = result;
    return true;
}

bool TryTextToCurrency(const std::string& text, int64_t& value) {
    DecimalNumber number;
    int64_t result = 0;
    if (!ScanDecimal(text, number) || !DecimalToCurrency(number, result)) return false;
    value = result;
    return true;
}

bool TryTextToInt64(const std::string& text, int64_t& value) {
    // Blanks, one optional sign, digits, blanks. The magnitude saturates
    // just above 2^63, so that a longer text is seen as beyond the range
    // instead of wrapping around to a small value.
    size_t i = 0;
    size_t end = 0;
    TrimBlanks(text, i, end);
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == end) return false;
    uint64_t magnitude = 0;
    for (; i < end; ++i) {
        if (!IsDigit(text[i])) return false;
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Example: 922337203685477580 followed by digit 8 reaches exactly 2^63; followed by 9 it
        // becomes 2^63 + 1 and stays there for every further digit.
        magnitude = magnitude > (kMaxNegativeMagnitude - digit) / 10 ? kMaxNegativeMagnitude + 1
                                                                      : magnitude * 10 + digit;
    }
    // So "-9223372036854775808" is accepted and the same digits without the sign are not.
    if (magnitude > (negative ? kMaxNegativeMagnitude : kMaxNegativeMagnitude - 1)) return false;
    value = negative ? static_cast<int64_t>(uint64_t{0} - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

}  // namespace kelpar::number_text
