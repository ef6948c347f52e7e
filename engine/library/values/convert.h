// Text forms of numbers and booleans, the text tests, and the small numeric
// helpers. Nothing here depends on the process locale: the decimal point is
// always ".", and numbers are read and written by our own routines.
//
// Number texts read here: optional blanks, an optional sign, digits with at
// most one "." (at least one digit in all), an optional exponent ("E" or "e",
// optional sign, digits), optional blanks. "INF", "NAN" and the like are not
// numbers. Integer texts are an optional sign and decimal digits, with blanks
// allowed around them.
//
// Failed conversions raise EConvertError (platform/convert_error.h).
#pragma once

#include <cstdint>
#include <string>

#include "engine/library/values/bcd.h"

namespace kelpar {

// Raises EConvertError with the first "%s" of `format` replaced by `text`.
[[noreturn]] void RaiseConvertError(const std::string& format, const std::string& text);

std::string BooleanToText(bool value);
// True for "TRUE", false for "FALSE", in any case; anything else raises.
bool TextToBoolean(const std::string& text);

// General format with 15 significant digits: fixed notation when the value
// has at most 15 integer digits and is at least 0.00001 in size, otherwise
// "d.dddE[-]x"; trailing zeros dropped ("1.5", "1E20", "1.5E-7", "0").
std::string FloatToText(double value);
// Raises for a text that is not a number or whose value is beyond the range
// of a double; values too small for a double read as 0.
double TextToFloat(const std::string& text);

// Exact: decimals beyond the fourth round to the nearest, halves to even.
// Raises for a text that is not a number or a value beyond the currency range.
Currency TextToCurrency(const std::string& text);
// The shortest exact text: "1.5", "-0.0001", "100".
std::string CurrencyToText(Currency value);
// The value x 10,000 rounded to the nearest integer, halves to even. Raises
// for NaN, infinity or a value beyond the currency range.
Currency FloatToCurrency(double value);
double CurrencyToFloat(Currency value);

// Decimal integers; raise for other texts or values beyond the type.
int32_t TextToInteger(const std::string& text);
int64_t TextToLargeInt(const std::string& text);
// The same readings without raising: false for a text that does not convert.
bool TryTextToInteger(const std::string& text, int32_t& value);
bool TryTextToLargeInt(const std::string& text, int64_t& value);
std::string IntegerToText(int64_t value);

// Text tests: true when the conversion succeeds.
bool IsBooleanText(const std::string& text);
bool IsFloatText(const std::string& text);
bool IsCurrencyText(const std::string& text);
bool IsIntegerText(const std::string& text);   // 32-bit signed
bool IsSmallIntText(const std::string& text);  // -32768..32767
bool IsWordText(const std::string& text);      // 0..65535
bool IsLargeIntText(const std::string& text);  // 64-bit signed

// Rounds to `decimals` decimals, halves away from zero. NaN, infinity and
// values already whole at that scale come back unchanged.
double RoundTo(uint8_t decimals, double value);
// Rounds to the nearest integer, halves to even.
double RoundHalfEven(double value);
// Truncated toward zero.
double IntPart(double value);
// x multiplied `count` times (1 for count 0).
double IntPower(uint8_t count, double x);

// Minimum and maximum: each returns one of its arguments whole.
int32_t MaxInteger(int32_t a, int32_t b);
int32_t MinInteger(int32_t a, int32_t b);
int64_t MaxInt64(int64_t a, int64_t b);
int64_t MinInt64(int64_t a, int64_t b);
int32_t MaxWord(int32_t a, int32_t b);      // compared by the low 16 bits, unsigned
int32_t MinWord(int32_t a, int32_t b);
int32_t MaxSmallInt(int32_t a, int32_t b);  // compared by the low 16 bits, signed
int32_t MinSmallInt(int32_t a, int32_t b);
Currency MaxCurrency(Currency a, Currency b);
Currency MinCurrency(Currency a, Currency b);
double MaxDouble(double a, double b);
double MinDouble(double a, double b);
int32_t MaxByte(int32_t a, int32_t b);      // compared by the low 8 bits, unsigned

}  // namespace kelpar
