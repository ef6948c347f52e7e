// The engine's value forms as the field classes read and write them, and
// their text forms. The framework links no engine code, so the few
// conversions a field needs live here; they agree with the engine's own
// (same stored forms, same text forms) so that a value shown by a field reads
// back through the engine unchanged. Number texts are read by the runtime's
// readings (platform/number_text.h), the very ones the engine reads them
// with, so a field takes exactly the number texts the engine takes.
//
// Stored forms (little-endian, as in a record image):
//   string     the characters, then a zero byte
//   date       int32 day number; day 1 is 1 January of year 1, 30 December
//              1899 is day 693,594
//   time       int32 milliseconds since midnight
//   timestamp  double: day number x 86,400,000 + milliseconds of the day
//   boolean    int16 0 or 1
//   integers   int16, uint16, int32, uint32, int64
//   float      IEEE double
//   BCD        34 bytes: precision (digits), sign bit 0x80 and places in
//              bits 0-5, then the digits two per byte, high nibble first
// Text forms, independent of the locale: dates "yyyy-mm-dd", times on a
// 12-hour clock ("h:mm[:ss[.ms]] AM|PM"), timestamps "date time", booleans
// "True"/"False", numbers with "." and at most 15 significant digits.
// Failed readings raise EConvertError.
#pragma once

#include <cstdint>
#include <string>

// A namespace of their own: the engine's library has routines of the same
// names and meaning, and a component links both.
namespace kelpar::field_values {

inline constexpr int32_t kDateDeltaDays = 693594;  // day number of 30 December 1899
inline constexpr int32_t kMSecsPerDay = 86400000;
inline constexpr int32_t kLastDayNumber = 3652059;  // day number of 31 December 9999
inline constexpr size_t kBcdSize = 34;
inline constexpr uint8_t kBcdPrecision = 32;
inline constexpr int64_t kCurrencyScale = 10000;

// Calendar parts <-> day numbers (proleptic Gregorian, years 1..9999).
bool TryEncodeDayNumber(int year, int month, int day, int32_t& dayNumber);
void DecodeDayNumber(int32_t dayNumber, int& year, int& month, int& day);

// Stored forms <-> floating date-time (days since 30 December 1899). A
// date-time outside years 1 to 9999 raises EConvertError.
double StoredDateToDateTime(int32_t dayNumber);
double StoredTimeToDateTime(int32_t msecs);
double StoredTimeStampToDateTime(double msecs);
int32_t DateTimeToStoredDate(double value);
int32_t DateTimeToStoredTime(double value);
double DateTimeToStoredTimeStamp(double value);

std::string StoredDateToText(int32_t dayNumber);
std::string StoredTimeToText(int32_t msecs);
std::string StoredTimeStampToText(double msecs);
int32_t TextToStoredDate(const std::string& text);
int32_t TextToStoredTime(const std::string& text);
double TextToStoredTimeStamp(const std::string& text);

std::string BooleanToText(bool value);
bool TextToBoolean(const std::string& text);  // "true"/"false" in any case
std::string FloatToText(double value);
// The general form with as few digits from 15 up as read back as the same
// double: what an edit shows, so that posting it back changes nothing.
std::string FloatToEditText(double value);
double TextToFloat(const std::string& text);
// The value rounded to `decimals` places (halves away from zero) and shown
// with exactly that many ("12.50"), over the whole range of a double ("1E17"
// is "100000000000000000.00"): the rounding is of the shortest text that
// reads back as the double, so every digit shown is the double's own. NaN
// and the infinities give their FloatToText form.
std::string FloatToFixedText(double value, int decimals);
int64_t TextToInt64(const std::string& text);
std::string CurrencyToText(int64_t value);    // ten-thousandths, shortest exact text
int64_t TextToCurrency(const std::string& text);  // rounds beyond 4 decimals, halves to even

// BCD: the exact decimal text of a stored value ("-12.34"; "0" for precision 0),
// and a stored value with precision 32 and `places` decimals from a text
// (extra decimals round half to even). Malformed values raise EConvertError.
std::string BcdToText(const uint8_t* bcd);
void TextToBcd(const std::string& text, uint8_t places, uint8_t* bcd);
// A stored value with precision 32 and `places` decimals holding the double's
// own binary value rounded at `places`, halves to even, as the engine rounds
// a float it stores in a BCD; never only its 15 significant digits. NaN, the
// infinities and values of more digits than a BCD holds raise EConvertError.
void FloatToBcd(double value, uint8_t places, uint8_t* bcd);
int64_t BcdToCurrency(const uint8_t* bcd);
void CurrencyToBcd(int64_t value, uint8_t places, uint8_t* bcd);

}  // namespace kelpar::field_values
