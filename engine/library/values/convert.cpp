// Number and boolean texts, text tests and numeric helpers. Numbers are
// scanned by our own routine and handed to std::from_chars / std::to_chars,
// which never consult the locale.
#include "engine/library/base/utils.h"
#include "engine/library/values/convert.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "platform/convert_error.h"

namespace kelpar {

namespace {

constexpr const char* kInvalidFloat = "'%s' is not a valid floating point value";
constexpr const char* kInvalidInteger = "'%s' is not a valid integer value";
constexpr const char* kInvalidBoolean = "'%s' is not a valid boolean";

constexpr uint64_t kMaxNegativeMagnitude = uint64_t{1} << 63;

// A decimal number as scanned: value = digits x 10^exponent, with the digits
// free of leading and trailing zeros (empty for zero).
struct DecimalNumber {
    bool negative = false;
    std::string digits;
    int64_t exponent = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void TrimBlanks(const std::string& text, size_t& begin, size_t& end) {
    begin = 0;
    end = text.size();
    while (begin < end && text[begin] == ' ') ++begin;
    while (end > begin && text[end - 1] == ' ') --end;
}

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
    if (i != end) return false;

    exponent -= fractionDigits;
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    if (digits.empty()) exponent = 0;
    out.digits = std::move(digits);
    out.exponent = exponent;
    return true;
}

// Decimal integer: blanks, optional sign, digits, blanks. Magnitude capped
// just above 2^63 so that overflow is seen.
bool ScanInteger(const std::string& text, bool& negative, uint64_t& magnitude) {
    size_t i = 0;
    size_t end = 0;
    TrimBlanks(text, i, end);
    negative = false;
    magnitude = 0;
    if (i < end && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == end) return false;
    for (; i < end; ++i) {
        if (!IsDigit(text[i])) return false;
        if (magnitude <= kMaxNegativeMagnitude) magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    return true;
}

bool ScanInt64(const std::string& text, int64_t& value) {
    bool negative = false;
    uint64_t magnitude = 0;
    if (!ScanInteger(text, negative, magnitude)) return false;
    if (magnitude > (negative ? kMaxNegativeMagnitude : kMaxNegativeMagnitude - 1)) return false;
    value = negative ? static_cast<int64_t>(uint64_t{0} - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

bool DecimalToFloat(const DecimalNumber& number, double& value) {
    if (number.digits.empty()) {
        value = number.negative ? -0.0 : 0.0;
        return true;
    }
    // Decimal exponent of the leading digit.
    const int64_t magnitude = number.exponent + static_cast<int64_t>(number.digits.size()) - 1;
    if (magnitude > 400) return false;
    if (magnitude < -400) {
        value = number.negative ? -0.0 : 0.0;
        return true;
    }
    std::string form = number.digits + "e" + std::to_string(number.exponent);
    double result = 0;
    const auto [ptr, ec] = std::from_chars(form.data(), form.data() + form.size(), result);
    if (ec == std::errc::result_out_of_range) {
        if (magnitude > 0) return false;
        result = 0.0;
    } else if (ec != std::errc() || ptr != form.data() + form.size()) {
        return false;
    }
    value = number.negative ? -result : result;
    return true;
}

bool DecimalToCurrency(const DecimalNumber& number, Currency& value) {
    if (number.digits.empty()) {
        value = 0;
        return true;
    }
    using u128 = unsigned __int128;
    const int64_t shift = number.exponent + kCurrencyDecimals;  // value x 10^4 = digits x 10^shift
    const int64_t size = static_cast<int64_t>(number.digits.size());
    if (size + shift > 20) return false;  // at least 10^20: beyond the range
    u128 acc = 0;
    const int64_t kept = shift >= 0 ? size : size + shift;  // digits before the dropped ones
    for (int64_t i = 0; i < kept; ++i) acc = acc * 10 + static_cast<u128>(number.digits[i] - '0');
    for (int64_t i = 0; i < shift; ++i) acc *= 10;
    if (shift < 0 && kept >= 0) {
        // Round the dropped digits to the nearest, halves to even.
        const int first = number.digits[kept] - '0';
        bool rest = false;
        for (int64_t i = kept + 1; i < size; ++i) rest = rest || number.digits[i] != '0';
        if (first > 5 || (first == 5 && (rest || (acc & 1) != 0))) ++acc;
    }
    // kept < 0: every digit lies beyond the next one after the fourth decimal.
    if (acc > (number.negative ? kMaxNegativeMagnitude : kMaxNegativeMagnitude - 1)) return false;
    const uint64_t magnitude = static_cast<uint64_t>(acc);
    value = number.negative ? static_cast<Currency>(uint64_t{0} - magnitude) : static_cast<Currency>(magnitude);
    return true;
}

template <typename F>
bool Succeeds(F&& f) {
    try {
        f();
        return true;
    } catch (const EConvertError&) {
        return false;
    }
}

}  // namespace

void RaiseConvertError(const std::string& format, const std::string& text) {
    std::string message = format;
    const size_t at = message.find("%s");
    if (at != std::string::npos) message.replace(at, 2, text);
    throw EConvertError(message);
}

std::string BooleanToText(bool value) { return value ? "True" : "False"; }

bool TextToBoolean(const std::string& text) {
    if (SameTextAscii(text, "TRUE")) return true;
    if (SameTextAscii(text, "FALSE")) return false;
    RaiseConvertError(kInvalidBoolean, text);
}

std::string FloatToText(double value) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    if (value == 0) return "0";

    // 15 significant digits: "d.dddddddddddddde+XX".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                      std::chars_format::scientific, 14);
    const std::string form(buffer, result.ptr);
    const size_t e = form.find('e');
    std::string digits;
    for (size_t i = 0; i < e; ++i) {
        if (IsDigit(form[i])) digits.push_back(form[i]);
    }
    int exponent = 0;
    std::from_chars(form.data() + e + 1 + (form[e + 1] == '+' ? 1 : 0), form.data() + form.size(), exponent);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string text = value < 0 ? "-" : "";
    if (exponent >= 15 || exponent < -5) {
        text += digits[0];
        if (digits.size() > 1) text += "." + digits.substr(1);
        text += "E" + std::to_string(exponent);
    } else if (exponent >= 0) {
        const size_t whole = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            text += digits + std::string(whole - digits.size(), '0');
        } else {
            text += digits.substr(0, whole) + "." + digits.substr(whole);
        }
    } else {
        text += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    return text;
}

double TextToFloat(const std::string& text) {
    DecimalNumber number;
    double value = 0;
    if (!ScanDecimal(text, number) || !DecimalToFloat(number, value)) RaiseConvertError(kInvalidFloat, text);
    return value;
}

Currency TextToCurrency(const std::string& text) {
    DecimalNumber number;
    Currency value = 0;
    if (!ScanDecimal(text, number) || !DecimalToCurrency(number, value)) RaiseConvertError(kInvalidFloat, text);
    return value;
}

std::string CurrencyToText(Currency value) {
    const bool negative = value < 0;
    const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string text = negative ? "-" : "";
    text += std::to_string(magnitude / kCurrencyScale);
    uint64_t fraction = magnitude % kCurrencyScale;
    if (fraction != 0) {
        std::string decimals = std::to_string(fraction);
        decimals.insert(0, kCurrencyDecimals - decimals.size(), '0');
        while (decimals.back() == '0') decimals.pop_back();
        text += "." + decimals;
    }
    return text;
}

Currency FloatToCurrency(double value) {
    if (!std::isfinite(value)) throw EConvertError("Floating point value out of currency range");
    const double scaled = RoundHalfEven(value * static_cast<double>(kCurrencyScale));
    // Doubles at 2^63 and beyond do not fit; -2^63 itself does.
    if (!(scaled >= -9223372036854775808.0 && scaled < 9223372036854775808.0))
        throw EConvertError("Floating point value out of currency range");
    return static_cast<Currency>(scaled);
}

double CurrencyToFloat(Currency value) { return static_cast<double>(value) / static_cast<double>(kCurrencyScale); }

bool TryTextToInteger(const std::string& text, int32_t& value) {
    int64_t wide = 0;
    if (!ScanInt64(text, wide) || wide < std::numeric_limits<int32_t>::min() ||
        wide > std::numeric_limits<int32_t>::max())
        return false;
    value = static_cast<int32_t>(wide);
    return true;
}

bool TryTextToLargeInt(const std::string& text, int64_t& value) { return ScanInt64(text, value); }

int32_t TextToInteger(const std::string& text) {
    int32_t value = 0;
    if (!TryTextToInteger(text, value)) RaiseConvertError(kInvalidInteger, text);
    return value;
}

int64_t TextToLargeInt(const std::string& text) {
    int64_t value = 0;
    if (!TryTextToLargeInt(text, value)) RaiseConvertError(kInvalidInteger, text);
    return value;
}

std::string IntegerToText(int64_t value) { return std::to_string(value); }

bool IsBooleanText(const std::string& text) {
    return Succeeds([&] { TextToBoolean(text); });
}
bool IsFloatText(const std::string& text) {
    return Succeeds([&] { TextToFloat(text); });
}
bool IsCurrencyText(const std::string& text) {
    return Succeeds([&] { TextToCurrency(text); });
}
bool IsIntegerText(const std::string& text) {
    int32_t value = 0;
    return TryTextToInteger(text, value);
}
bool IsSmallIntText(const std::string& text) {
    int32_t value = 0;
    return TryTextToInteger(text, value) && value >= -32768 && value <= 32767;
}
bool IsWordText(const std::string& text) {
    int32_t value = 0;
    return TryTextToInteger(text, value) && value >= 0 && value <= 65535;
}
bool IsLargeIntText(const std::string& text) {
    int64_t value = 0;
    return TryTextToLargeInt(text, value);
}

double RoundTo(uint8_t decimals, double value) {
    if (value == 0 || !std::isfinite(value)) return value;
    if (decimals == 0) return std::round(value);
    // Powers of ten up to 10^22 are exact doubles; scaling by the power and
    // dividing back gives the double nearest to the rounded decimal.
    const double scale = IntPower(decimals, 10.0);
    const double scaled = value * scale;
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 4503599627370496.0) return value;  // 2^52: whole already
    return std::round(scaled) / scale;
}

double RoundHalfEven(double value) {
    if (!std::isfinite(value)) return value;
    const double whole = std::trunc(value);
    const double fraction = std::fabs(value - whole);
    if (fraction > 0.5) return whole + (value < 0 ? -1.0 : 1.0);
    if (fraction < 0.5) return whole;
    return std::fmod(whole, 2.0) == 0 ? whole : whole + (value < 0 ? -1.0 : 1.0);
}

double IntPart(double value) { return std::trunc(value); }

double IntPower(uint8_t count, double x) {
    double result = 1.0;
    for (uint8_t i = 0; i < count; ++i) result *= x;
    return result;
}

int32_t MaxInteger(int32_t a, int32_t b) { return a > b ? a : b; }
int32_t MinInteger(int32_t a, int32_t b) { return a < b ? a : b; }
int64_t MaxInt64(int64_t a, int64_t b) { return a > b ? a : b; }
int64_t MinInt64(int64_t a, int64_t b) { return a < b ? a : b; }
int32_t MaxWord(int32_t a, int32_t b) { return static_cast<uint16_t>(a) > static_cast<uint16_t>(b) ? a : b; }
int32_t MinWord(int32_t a, int32_t b) { return static_cast<uint16_t>(a) < static_cast<uint16_t>(b) ? a : b; }
int32_t MaxSmallInt(int32_t a, int32_t b) { return static_cast<int16_t>(a) > static_cast<int16_t>(b) ? a : b; }
int32_t MinSmallInt(int32_t a, int32_t b) { return static_cast<int16_t>(a) < static_cast<int16_t>(b) ? a : b; }
Currency MaxCurrency(Currency a, Currency b) { return a > b ? a : b; }
Currency MinCurrency(Currency a, Currency b) { return a < b ? a : b; }
double MaxDouble(double a, double b) { return a > b ? a : b; }
double MinDouble(double a, double b) { return a < b ? a : b; }
int32_t MaxByte(int32_t a, int32_t b) { return static_cast<uint8_t>(a) > static_cast<uint8_t>(b) ? a : b; }

}  // namespace kelpar
