// Number and boolean texts, text tests and numeric helpers. Number texts are
// read by the runtime's routines (platform/number_text.h), which the dataset
// framework reads them with too; numbers are written with std::to_chars,
// which never consults the locale.
#include "engine/library/base/utils.h"
#include "engine/library/values/convert.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "platform/convert_error.h"
#include "platform/number_text.h"

namespace kelpar {

namespace {

constexpr const char* kInvalidFloat = "'%s' is not a valid floating point value";
constexpr const char* kInvalidInteger = "'%s' is not a valid integer value";
constexpr const char* kInvalidBoolean = "'%s' is not a valid boolean";

// Only the ASCII digits count, with no locale lookup.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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

// Only the first "%s" is replaced; a format without one is raised unchanged and the text is
// dropped.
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
    // NaN and the infinities get fixed words because the digit parsing below needs a finite value.
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    // Both 0.0 and -0.0 come out as "0", with no sign.
    if (value == 0) return "0";

    // 15 significant digits: "d.dddddddddddddde+XX".
    char buffer[64];
    // Precision 14 after the point gives 15 significant digits, rounded by to_chars: 1234.5
    // becomes "1.23450000000000e+03".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                      std::chars_format::scientific, 14);
    const std::string form(buffer, result.ptr);
    const size_t e = form.find('e');
    std::string digits;
    // Collects the mantissa digits without the point, 15 of them for any finite nonzero value.
    for (size_t i = 0; i < e; ++i) {
        if (IsDigit(form[i])) digits.push_back(form[i]);
    }
    int exponent = 0;
    // A '+' is skipped first because from_chars accepts '-' but not '+'; "e+03" yields 3 and
    // "e-07" yields -7.
    std::from_chars(form.data() + e + 1 + (form[e + 1] == '+' ? 1 : 0), form.data() + form.size(), exponent);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string text = value < 0 ? "-" : "";
    // Scientific form is used for 16 or more integer digits or for values below 1e-5: 1e20 has
    // digits "1" and exponent 20, so it gives "1E20".
    if (exponent >= 15 || exponent < -5) {
        text += digits[0];
        if (digits.size() > 1) text += "." + digits.substr(1);
        text += "E" + std::to_string(exponent);
    } else if (exponent >= 0) {
        // Exponent n means n + 1 integer digits: 1234.5 (digits 12345, exponent 3) splits into
        // "1234" and "5", and 1500 (digits 15) is padded to "1500".
        const size_t whole = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            text += digits + std::string(whole - digits.size(), '0');
        } else {
            text += digits.substr(0, whole) + "." + digits.substr(whole);
        }
    } else {
        // A negative exponent puts -exponent - 1 zeros after "0.", so 1.5e-3 gives "0.0015".
        text += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    return text;
}

double TextToFloat(const std::string& text) {
    double value = 0;
    if (!number_text::TryTextToFloat(text, value)) RaiseConvertError(kInvalidFloat, text);
    return value;
}

Currency TextToCurrency(const std::string& text) {
    Currency value = 0;
    // A currency text that fails raises the floating-point message.
    if (!number_text::TryTextToCurrency(text, value)) RaiseConvertError(kInvalidFloat, text);
    return value;
}

std::string CurrencyToText(Currency value) {
    const bool negative = value < 0;
    // Unsigned negation handles INT64_MIN, whose magnitude 2^63 has no positive int64 form.
    const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string text = negative ? "-" : "";
    text += std::to_string(magnitude / kCurrencyScale);
    uint64_t fraction = magnitude % kCurrencyScale;
    if (fraction != 0) {
        std::string decimals = std::to_string(fraction);
        // The fraction is left-padded to four digits and its trailing zeros are stripped: 10500
        // gives whole 1 and fraction 500, then "0500", then "05", so "1.05".
        decimals.insert(0, kCurrencyDecimals - decimals.size(), '0');
        while (decimals.back() == '0') decimals.pop_back();
        text += "." + decimals;
    }
    return text;
}

Currency FloatToCurrency(double value) {
    if (!std::isfinite(value)) throw EConvertError("Floating point value out of currency range");
    // Halves of a ten-thousandth go to even through RoundHalfEven, which is applied to the product
    // as a double.
    const double scaled = RoundHalfEven(value * static_cast<double>(kCurrencyScale));
    // Doubles at 2^63 and beyond do not fit; -2^63 itself does.
    if (!(scaled >= -9223372036854775808.0 && scaled < 9223372036854775808.0))
        throw EConvertError("Floating point value out of currency range");
    return static_cast<Currency>(scaled);
}

double CurrencyToFloat(Currency value) { return static_cast<double>(value) / static_cast<double>(kCurrencyScale); }

bool TryTextToInteger(const std::string& text, int32_t& value) {
    // The text is read as 64-bit first, so texts beyond 32 bits fail here instead of wrapping.
    int64_t wide = 0;
    if (!number_text::TryTextToInt64(text, wide) || wide < std::numeric_limits<int32_t>::min() ||
        wide > std::numeric_limits<int32_t>::max())
        return false;
    value = static_cast<int32_t>(wide);
    return true;
}

bool TryTextToLargeInt(const std::string& text, int64_t& value) { return number_text::TryTextToInt64(text, value); }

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
    // The result is discarded; only whether TextToBoolean raised matters.
    return Succeeds([&] { TextToBoolean(text); });
}
bool IsFloatText(const std::string& text) {
    return Succeeds([&] { TextToFloat(text); });
}
bool IsCurrencyText(const std::string& text) {
    return Succeeds([&] { TextToCurrency(text); });
}
bool IsIntegerText(const std::string& text) {
    // The integer tests call the non-raising readers directly instead of catching an exception.
    int32_t value = 0;
    return TryTextToInteger(text, value);
}
bool IsSmallIntText(const std::string& text) {
    int32_t value = 0;
    // SmallInt and Word narrow the 32-bit reading, so "70000" fails both tests and "-1" passes
    // only as SmallInt.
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
    // std::round sends halves away from zero, and so does the scaled rounding below.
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
    // trunc keeps the sign, so whole is the part toward zero and fraction is its distance from
    // value.
    const double whole = std::trunc(value);
    const double fraction = std::fabs(value - whole);
    if (fraction > 0.5) return whole + (value < 0 ? -1.0 : 1.0);
    if (fraction < 0.5) return whole;
    // Exact halves go to the even neighbour: fmod(-2, 2) is -0, which equals 0, so -2.5 gives -2,
    // while 3.5 has the odd whole 3 and gives 4.
    return std::fmod(whole, 2.0) == 0 ? whole : whole + (value < 0 ? -1.0 : 1.0);
}

double IntPart(double value) { return std::trunc(value); }

double IntPower(uint8_t count, double x) {
    double result = 1.0;
    // Plain repeated multiplication; count is at most 255.
    for (uint8_t i = 0; i < count; ++i) result *= x;
    return result;
}

int32_t MaxInteger(int32_t a, int32_t b) { return a > b ? a : b; }
int32_t MinInteger(int32_t a, int32_t b) { return a < b ? a : b; }
int64_t MaxInt64(int64_t a, int64_t b) { return a > b ? a : b; }
int64_t MinInt64(int64_t a, int64_t b) { return a < b ? a : b; }
// The comparison uses 16 bits but the argument is returned whole: MaxWord(65536, 1) returns 1
// because 65536 compares as 0.
int32_t MaxWord(int32_t a, int32_t b) { return static_cast<uint16_t>(a) > static_cast<uint16_t>(b) ? a : b; }
int32_t MinWord(int32_t a, int32_t b) { return static_cast<uint16_t>(a) < static_cast<uint16_t>(b) ? a : b; }
// With the signed 16-bit view, MaxSmallInt(32768, 0) returns 0 because 32768 compares as -32768.
int32_t MaxSmallInt(int32_t a, int32_t b) { return static_cast<int16_t>(a) > static_cast<int16_t>(b) ? a : b; }
int32_t MinSmallInt(int32_t a, int32_t b) { return static_cast<int16_t>(a) < static_cast<int16_t>(b) ? a : b; }
Currency MaxCurrency(Currency a, Currency b) { return a > b ? a : b; }
Currency MinCurrency(Currency a, Currency b) { return a < b ? a : b; }
double MaxDouble(double a, double b) { return a > b ? a : b; }
double MinDouble(double a, double b) { return a < b ? a : b; }
// With the low 8 bits unsigned, MaxByte(256, 5) returns 5.
int32_t MaxByte(int32_t a, int32_t b) { return static_cast<uint8_t>(a) > static_cast<uint8_t>(b) ? a : b; }

}  // namespace kelpar
