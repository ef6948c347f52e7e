// Dates, times and timestamps: their stored forms, the floating date-time of
// the runtime, and their text forms, which do not depend on the locale.
//
// Stored forms (records, keys, expressions, SQL):
//   date       int32 day number; day 1 is 1 January of year 1 (proleptic
//              Gregorian), 30 December 1899 is day 693,594
//   time       int32 milliseconds since midnight
//   timestamp  double: day number x 86,400,000 + milliseconds of the day
// Floating date-time (TDateTime): days since 30 December 1899; the fraction,
// taken without its sign, is the time of day (-1.25 is 29 December 1899,
// 06:00).
// Text forms:
//   date       year-month-day, year padded to 4 digits, month and day to 2
//   time       hh:mm on a 12-hour clock (0 and 12 shown as 12), then ":ss"
//              when seconds or milliseconds are not 0, then ".ms" (decimal,
//              not padded) when milliseconds are not 0, then " AM" or " PM"
//   timestamp  date, one blank, time
// A date-time text with a blank is a date, the blank and a time; one whose
// first ":" comes before its first blank, or without a blank but with a ":",
// is a time alone ("10:30 PM"); any other is a date alone.
// Every text written here reads back as the same value. Failed readings raise
// EConvertError with "'<text>' is not a valid date", "... time" or
// "... date and time".
#pragma once

#include <cstdint>
#include <string>

namespace kelpar {

using TDateTime = double;

// The stored date and time of a timestamp.
struct TTimeStamp {
    int32_t Time = 0;  // milliseconds since midnight
    int32_t Date = 0;  // day number
};

inline constexpr int32_t kDateDelta = 693594;       // day number of 30 December 1899
inline constexpr int32_t kMSecsPerDay = 86400000;
inline constexpr int32_t kMinDayNumber = 1;         // 0001-01-01
inline constexpr int32_t kMaxDayNumber = 3652059;   // 9999-12-31

bool IsLeapYear(int year);
// Days of the month; 0 for a month outside 1..12.
int DaysInMonth(int year, int month);

// Calendar parts to a day number; false for an impossible date or a year
// outside 1..9999.
bool TryEncodeDayNumber(int year, int month, int day, int32_t& dayNumber);
// Any day number to its proleptic calendar parts (year 0 and below included).
void DecodeDayNumber(int32_t dayNumber, int& year, int& month, int& day);
// Time parts to milliseconds; false when a part is out of range.
bool TryEncodeTimeMSecs(int hour, int minute, int second, int msec, int32_t& msecs);
// Milliseconds, taken modulo one day, to time parts.
void DecodeTimeMSecs(int32_t msecs, int& hour, int& minute, int& second, int& msec);

// Floating date-time helpers; the Encode forms raise EConvertError.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);
// The time of day is rounded to a whole millisecond. Raises EConvertError for
// NaN, infinity or a day outside the 32-bit range.
TTimeStamp DateTimeToTimeStamp(TDateTime value);
TDateTime TimeStampToDateTime(const TTimeStamp& stamp);
double TimeStampToMSecs(const TTimeStamp& stamp);
// Rounds to a whole millisecond (halves to even) and splits into day and time
// of day. Raises EConvertError for NaN, infinity or a day outside 32 bits.
TTimeStamp MSecsToTimeStamp(double msecs);

// Text forms of floating date-times.
std::string DateToText(TDateTime value);
std::string TimeToText(TDateTime value);
std::string DateTimeToText(TDateTime value);
TDateTime TextToDate(const std::string& text);
TDateTime TextToTime(const std::string& text);
TDateTime TextToDateTime(const std::string& text);

// Text forms of stored values.
std::string StoredDateToText(int32_t dayNumber);
std::string StoredTimeToText(int32_t msecs);
std::string StoredTimeStampToText(double msecs);  // raises as MSecsToTimeStamp
int32_t TextToStoredDate(const std::string& text);
int32_t TextToStoredTime(const std::string& text);
double TextToStoredTimeStamp(const std::string& text);

// True when the text reads as a date, time, or date and time.
bool IsDateText(const std::string& text);
bool IsTimeText(const std::string& text);
bool IsDateTimeText(const std::string& text);

}  // namespace kelpar
