// Calendar arithmetic, date-time forms and their text forms (see datetime.h).
#include "engine/library/values/datetime.h"

#include <cmath>
#include <limits>

#include "engine/library/values/convert.h"
#include "platform/convert_error.h"

namespace kelpar {

namespace {

constexpr const char* kInvalidDate = "'%s' is not a valid date";
constexpr const char* kInvalidTime = "'%s' is not a valid time";
constexpr const char* kInvalidDateTime = "'%s' is not a valid date and time";

// Day number of 1 January 1970, where the civil-date algorithm counts from.
constexpr int64_t kUnixEpochDay = 719163;

// Days before each month in a common year (row 0) and a leap year (row 1); index 0 is unused so
// months 1..12 index directly, e.g. [1][3] is 60.
constexpr int kDaysBeforeMonth[2][13] = {
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

// Division rounded toward negative infinity: FloorDiv(-1, 7) is -1 where a / b gives 0, so
// remainders stay in 0..b-1 for negative counts.
int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Zero-pads the absolute value to width and puts the sign in front: Pad(-5, 4) gives "-0005".
std::string Pad(int64_t value, size_t width) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return value < 0 ? "-" + digits : digits;
}

// Strips only spaces, not tabs or other whitespace.
std::string Trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && text[begin] == ' ') ++begin;
    while (end > begin && text[end - 1] == ' ') --end;
    return text.substr(begin, end - begin);
}

// Splits at the first two hyphens into year, month and day; a leading '-' leaves the year text
// empty, so negative years are never read, and a third hyphen leaves non-digits in the day text.
bool ReadDate(const std::string& text, int32_t& dayNumber) {
    const size_t first = text.find('-');
    if (first == std::string::npos) return false;
    const size_t second = text.find('-', first + 1);
    if (second == std::string::npos) return false;
    int32_t year = 0;
    int32_t month = 0;
    int32_t day = 0;
    // Each part goes through TryTextToInteger, so blanks around a part are allowed;
    // TryEncodeDayNumber does the range check.
    return TryTextToInteger(text.substr(0, first), year) &&
           TryTextToInteger(text.substr(first + 1, second - first - 1), month) &&
           TryTextToInteger(text.substr(second + 1), day) && TryEncodeDayNumber(year, month, day, dayNumber);
}

bool ReadTime(const std::string& text, int32_t& msecs) {
    // work keeps the original characters; upper is used only to find the marker in any case.
    std::string work = text;
    std::string upper = text;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    bool am = false;
    bool pm = false;
    size_t at = upper.find("AM");
    if (at != std::string::npos) {
        am = true;
    } else {
        at = upper.find("PM");
        pm = at != std::string::npos;
    }
    // AM is tested first and only its first occurrence is removed; the rest is then trimmed, so
    // "10:30 PM" leaves "10:30".
    if (am || pm) work.erase(at, 2);
    work = Trim(work);

    const size_t first = work.find(':');
    if (first == std::string::npos) return false;
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
    int32_t msec = 0;
    if (!TryTextToInteger(work.substr(0, first), hour)) return false;
    const std::string rest = work.substr(first + 1);
    const size_t next = rest.find(':');
    // Without a second colon the seconds and milliseconds stay 0.
    if (next == std::string::npos) {
        if (!TryTextToInteger(rest, minute)) return false;
    } else {
        if (!TryTextToInteger(rest.substr(0, next), minute)) return false;
        const std::string seconds = rest.substr(next + 1);
        // The digits after the point are read as a whole count of milliseconds, which matches the
        // unpadded msec that StoredTimeToText writes: "10:00:00.5" is 5 ms and "10:00:00.250" is
        // 250 ms.
        const size_t point = seconds.find('.');
        if (point == std::string::npos) {
            if (!TryTextToInteger(seconds, second)) return false;
        } else if (!TryTextToInteger(seconds.substr(0, point), second) ||
                   !TryTextToInteger(seconds.substr(point + 1), msec)) {
            return false;
        }
    }
    // The hour is range checked before the 12-hour shift: "12:15 AM" becomes 0:15, "1:00 PM"
    // becomes 13:00, and a shifted hour past 23 fails in TryEncodeTimeMSecs.
    if (hour < 0 || hour > 23) return false;
    if (am && hour == 12) hour = 0;
    if (pm && hour != 12) hour += 12;
    return TryEncodeTimeMSecs(hour, minute, second, msec, msecs);
}

bool ReadDateTime(const std::string& text, TTimeStamp& stamp) {
    const size_t blank = text.find(' ');
    // A time alone may carry " AM" or " PM": its blank does not end a date.
    const bool timeFirst = blank != std::string::npos && text.find(':') < blank;
    // With the date first, the text before the first blank is the date and everything after it is
    // the time, as in "2024-01-05 10:30 AM".
    if (blank != std::string::npos && !timeFirst) {
        return ReadDate(text.substr(0, blank), stamp.Date) && ReadTime(text.substr(blank + 1), stamp.Time);
    }
    // A time alone gets Date kDateDelta, the day that TimeStampToDateTime maps to 0, so only the
    // fraction remains.
    if (text.find(':') != std::string::npos) {
        stamp.Date = kDateDelta;
        return ReadTime(text, stamp.Time);
    }
    // A date alone is midnight of that day.
    stamp.Time = 0;
    return ReadDate(text, stamp.Date);
}

}  // namespace

// Gregorian rule: 1900 is not a leap year but 2000 is.
bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
    static constexpr int kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Months outside 1..12 give 0, which makes any day fail the check in TryEncodeDayNumber.
    if (month < 1 || month > 12) return 0;
    return (month == 2 && IsLeapYear(year)) ? 29 : kDays[month];
}

bool TryEncodeDayNumber(int year, int month, int day, int32_t& dayNumber) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        return false;
    // Counts days from 0001-01-01 as day 1: the days of the years before, their leap days, the
    // days before the month, then day; 1970-01-01 gives 719163, which is kUnixEpochDay.
    const int y = year - 1;
    dayNumber = y * 365 + y / 4 - y / 100 + y / 400 + kDaysBeforeMonth[IsLeapYear(year) ? 1 : 0][month] + day;
    return true;
}

void DecodeDayNumber(int32_t dayNumber, int& year, int& month, int& day) {
    // Civil date from a count of days since 1970-01-01, in 400-year eras.
    const int64_t z = static_cast<int64_t>(dayNumber) - kUnixEpochDay + 719468;
    // Worked for z = 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, so day 1, month 1 and
    // year 369 + 1600 + 1 = 1970.
    const int64_t era = FloorDiv(z, 146097);
    const int64_t doe = z - era * 146097;                                  // 0..146096
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // 0..365
    const int64_t mp = (5 * doy + 2) / 153;                                // March-based month 0..11
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the March-based year before them, hence the + 1.
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

bool TryEncodeTimeMSecs(int hour, int minute, int second, int msec, int32_t& msecs) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
        msec > 999)
        return false;
    // Milliseconds since midnight; 23:59:59.999 gives 86399999, the largest value that passes the
    // checks.
    msecs = ((hour * 60 + minute) * 60 + second) * 1000 + msec;
    return true;
}

void DecodeTimeMSecs(int32_t msecs, int& hour, int& minute, int& second, int& msec) {
    // Reduces the count into one day and lifts negatives into it, so -1 decodes as kMSecsPerDay -
    // 1, the last millisecond of the day.
    int64_t ms = static_cast<int64_t>(msecs) % kMSecsPerDay;
    if (ms < 0) ms += kMSecsPerDay;
    msec = static_cast<int>(ms % 1000);
    ms /= 1000;
    second = static_cast<int>(ms % 60);
    ms /= 60;
    minute = static_cast<int>(ms % 60);
    hour = static_cast<int>(ms / 60);
}

TDateTime EncodeDate(int year, int month, int day) {
    int32_t dayNumber = 0;
    if (!TryEncodeDayNumber(year, month, day, dayNumber)) throw EConvertError("Invalid argument to date encode");
    // Date-times count days from the day whose number is kDateDelta, so that day encodes as 0.
    return static_cast<TDateTime>(dayNumber - kDateDelta);
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
    int32_t msecs = 0;
    if (!TryEncodeTimeMSecs(hour, minute, second, msec, msecs)) throw EConvertError("Invalid argument to time encode");
    // A fraction of a day: half of kMSecsPerDay, noon, gives 0.5.
    return static_cast<TDateTime>(msecs) / kMSecsPerDay;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
    DecodeDayNumber(DateTimeToTimeStamp(value).Date, year, month, day);
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec) {
    DecodeTimeMSecs(DateTimeToTimeStamp(value).Time, hour, minute, second, msec);
}

TTimeStamp DateTimeToTimeStamp(TDateTime value) {
    // Non-finite values have no day and raise before any cast.
    if (!std::isfinite(value)) throw EConvertError("Invalid date-time value");
    const double whole = std::trunc(value);
    // The day must land inside 32 bits once shifted to a day number.
    if (whole < static_cast<double>(std::numeric_limits<int32_t>::min()) - kDateDelta + 1 ||
        whole > static_cast<double>(std::numeric_limits<int32_t>::max()) - kDateDelta - 1)
        throw EConvertError("Invalid date-time value");
    // The range check above keeps this day, and a carried day, within int32.
    int64_t day = static_cast<int64_t>(whole) + kDateDelta;
    // The time of day is the unsigned distance from whole, rounded to the nearest millisecond:
    // -1.25 gives day kDateDelta - 1 and a quarter of a day.
    int64_t msecs = static_cast<int64_t>(std::round(std::fabs(value - whole) * kMSecsPerDay));
    // Rounding up to a full day carries into the next day number, so Time stays below
    // kMSecsPerDay.
    if (msecs >= kMSecsPerDay) {
        msecs -= kMSecsPerDay;
        ++day;
    }
    TTimeStamp stamp;
    stamp.Date = static_cast<int32_t>(day);
    stamp.Time = static_cast<int32_t>(msecs);
    return stamp;
}

TDateTime TimeStampToDateTime(const TTimeStamp& stamp) {
    // Inverse of DateTimeToTimeStamp: Date kDateDelta - 1 with a quarter day gives -1 - 0.25 =
    // -1.25.
    const double days = static_cast<double>(static_cast<int64_t>(stamp.Date) - kDateDelta);
    const double fraction = static_cast<double>(stamp.Time) / kMSecsPerDay;
    // Before 30 December 1899 the time of day counts away from zero.
    return days >= 0 ? days + fraction : days - fraction;
}

double TimeStampToMSecs(const TTimeStamp& stamp) {
    // The Time milliseconds are added to the day count: Date 1 with Time 1 gives kMSecsPerDay + 1.
    return static_cast<double>(stamp.Date) * kMSecsPerDay + static_cast<double>(stamp.Time);
}

TTimeStamp MSecsToTimeStamp(double msecs) {
    // The value is rounded to a whole millisecond, halves to even, before the range check.
    const double whole = RoundHalfEven(msecs);
    // Beyond 2^53 whole milliseconds are no longer exact.
    if (!std::isfinite(whole) || std::fabs(whole) > 9007199254740992.0)
        throw EConvertError("Invalid timestamp value");
    const int64_t ms = static_cast<int64_t>(whole);
    // Floor division keeps Time in 0..kMSecsPerDay - 1 for negative input: -1 ms is Date -1 with
    // the last millisecond of that day.
    const int64_t day = FloorDiv(ms, kMSecsPerDay);
    TTimeStamp stamp;
    stamp.Date = static_cast<int32_t>(day);
    stamp.Time = static_cast<int32_t>(ms - day * kMSecsPerDay);
    return stamp;
}

std::string StoredDateToText(int32_t dayNumber) {
    int year = 0;
    int month = 0;
    int day = 0;
    DecodeDayNumber(dayNumber, year, month, day);
    // Fixed YYYY-MM-DD form, the form that ReadDate reads back.
    return Pad(year, 4) + "-" + Pad(month, 2) + "-" + Pad(day, 2);
}

std::string StoredTimeToText(int32_t msecs) {
    int hour = 0;
    int minute = 0;
    int second = 0;
    int msec = 0;
    DecodeTimeMSecs(msecs, hour, minute, second, msec);
    // 12-hour clock: hour 0 shows as 12 AM and hour 12 as 12 PM.
    const int clock = hour % 12 == 0 ? 12 : hour % 12;
    std::string text = Pad(clock, 2) + ":" + Pad(minute, 2);
    // Seconds are shown whenever milliseconds are, so that 10:00:00.250
    // does not lose its milliseconds.
    if (second != 0 || msec != 0) text += ":" + Pad(second, 2);
    // Milliseconds are unpadded, as ReadTime expects: 5 ms shows as ".5".
    if (msec != 0) text += "." + std::to_string(msec);
    text += hour < 12 ? " AM" : " PM";
    return text;
}

std::string StoredTimeStampToText(double msecs) {
    // MSecsToTimeStamp raises for a value that is not finite or lies beyond 2^53.
    const TTimeStamp stamp = MSecsToTimeStamp(msecs);
    return StoredDateToText(stamp.Date) + " " + StoredTimeToText(stamp.Time);
}

int32_t TextToStoredDate(const std::string& text) {
    int32_t dayNumber = 0;
    // ReadDate takes the text as is; blanks around the parts are left to TryTextToInteger.
    if (!ReadDate(text, dayNumber)) RaiseConvertError(kInvalidDate, text);
    return dayNumber;
}

int32_t TextToStoredTime(const std::string& text) {
    int32_t msecs = 0;
    if (!ReadTime(text, msecs)) RaiseConvertError(kInvalidTime, text);
    return msecs;
}

double TextToStoredTimeStamp(const std::string& text) {
    TTimeStamp stamp;
    if (!ReadDateTime(text, stamp)) RaiseConvertError(kInvalidDateTime, text);
    return TimeStampToMSecs(stamp);
}

std::string DateToText(TDateTime value) { return StoredDateToText(DateTimeToTimeStamp(value).Date); }

std::string TimeToText(TDateTime value) { return StoredTimeToText(DateTimeToTimeStamp(value).Time); }

std::string DateTimeToText(TDateTime value) {
    const TTimeStamp stamp = DateTimeToTimeStamp(value);
    return StoredDateToText(stamp.Date) + " " + StoredTimeToText(stamp.Time);
}

TDateTime TextToDate(const std::string& text) {
    TTimeStamp stamp;
    stamp.Date = TextToStoredDate(text);
    return TimeStampToDateTime(stamp);
}

TDateTime TextToTime(const std::string& text) {
    TTimeStamp stamp;
    // Date kDateDelta makes the result the time fraction alone, from 0 up to below 1.
    stamp.Date = kDateDelta;
    stamp.Time = TextToStoredTime(text);
    return TimeStampToDateTime(stamp);
}

TDateTime TextToDateTime(const std::string& text) {
    TTimeStamp stamp;
    // The same reading as TextToStoredTimeStamp, returned as a date-time instead of milliseconds.
    if (!ReadDateTime(text, stamp)) RaiseConvertError(kInvalidDateTime, text);
    return TimeStampToDateTime(stamp);
}

bool IsDateText(const std::string& text) {
    int32_t dayNumber = 0;
    // The Is...Text tests call the readers directly, so nothing is raised or caught.
    return ReadDate(text, dayNumber);
}

bool IsTimeText(const std::string& text) {
    int32_t msecs = 0;
    return ReadTime(text, msecs);
}

bool IsDateTimeText(const std::string& text) {
    TTimeStamp stamp;
    return ReadDateTime(text, stamp);
}

}  // namespace kelpar
