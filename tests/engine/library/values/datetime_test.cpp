/*
 * Tests day numbers, millisecond times of day, and the text forms of dates, times and timestamps.
 * Conversions run between the stored timestamp (day number plus milliseconds), a millisecond count
 * held in a double, and the floating TDateTime. Day 1 is 0001-01-01, and kDateDelta is the day of
 * 1899-12-30, where TDateTime counts zero. Dates are written year-month-day with the year padded
 * to four digits, and times use a 12-hour clock with AM or PM. Each text form is expected to read
 * back to the value it came from.
 */
#include "engine/library/values/datetime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "platform/convert_error.h"

namespace kelpar {
namespace {

// Records a failed encode as a test failure and returns 0, so callers can use the result inline.
int32_t Day(int y, int m, int d) {
    int32_t n = 0;
    EXPECT_TRUE(TryEncodeDayNumber(y, m, d, n)) << y << "-" << m << "-" << d;
    return n;
}

// 13:04:05.007 gives ((13*60+4)*60+5)*1000+7 = 47045007.
int32_t MSecs(int h, int m, int s, int ms) { return ((h * 60 + m) * 60 + s) * 1000 + ms; }

// Takes a captureless lambda as a function pointer. It returns the message of the EConvertError
// thrown, or "no error" when nothing is thrown.
std::string ErrorOf(void (*f)(const std::string&), const std::string& text) {
    try {
        f(text);
    } catch (const EConvertError& e) {
        return e.what();
    }
    return "no error";
}

// Only years 1 to 9999 with real months and days encode; 1900 has no 29 February.
TEST(DayNumbers, FixedPointsAndLimits) {
    EXPECT_EQ(Day(1, 1, 1), 1);
    EXPECT_EQ(Day(1899, 12, 30), kDateDelta);
    EXPECT_EQ(Day(9999, 12, 31), kMaxDayNumber);
    EXPECT_EQ(Day(2000, 3, 1) - Day(2000, 2, 28), 2);  // 2000 is a leap year
    EXPECT_EQ(Day(1900, 3, 1) - Day(1900, 2, 28), 1);  // 1900 is not
    int32_t n = 0;
    EXPECT_FALSE(TryEncodeDayNumber(1900, 2, 29, n));
    EXPECT_FALSE(TryEncodeDayNumber(2001, 2, 30, n));
    EXPECT_FALSE(TryEncodeDayNumber(0, 1, 1, n));
    EXPECT_FALSE(TryEncodeDayNumber(10000, 1, 1, n));
    EXPECT_FALSE(TryEncodeDayNumber(2001, 13, 1, n));
    EXPECT_FALSE(TryEncodeDayNumber(2001, 1, 0, n));
}

// Every day in the range must decode to a date that encodes back to it. ASSERT stops at the first
// mismatch.
TEST(DayNumbers, EveryDayDecodesToItsDate) {
    for (int32_t day = kMinDayNumber; day <= kMaxDayNumber; ++day) {
        int y = 0, m = 0, d = 0;
        DecodeDayNumber(day, y, m, d);
        int32_t back = 0;
        ASSERT_TRUE(TryEncodeDayNumber(y, m, d, back)) << day;
        ASSERT_EQ(back, day);
    }
}

// Outside the range, decoding carries the calendar on: year 0 is printed, years before it take a
// minus sign, and year 10000 takes five digits.
TEST(DayNumbers, DaysOutsideTheCalendarStillDecode) {
    int y = 0, m = 0, d = 0;
    DecodeDayNumber(0, y, m, d);
    EXPECT_EQ(StoredDateToText(0), "0000-12-31");
    EXPECT_EQ(StoredDateToText(-365), "0000-01-01");  // year 0 is a leap year
    EXPECT_EQ(StoredDateToText(-366), "-0001-12-31");
    EXPECT_EQ(StoredDateToText(kMaxDayNumber + 1), "10000-01-01");
    // Never a crash at the ends of 32 bits.
    DecodeDayNumber(std::numeric_limits<int32_t>::min(), y, m, d);
    DecodeDayNumber(std::numeric_limits<int32_t>::max(), y, m, d);
}

// Midnight is 12 AM and noon 12 PM. Seconds appear only when the seconds or milliseconds are
// nonzero. Milliseconds print as a plain number after the point, so 7 ms is ".7" and 250 is
// ".250", and they read back the same way.
TEST(TimeText, TwelveHourClock) {
    struct Case {
        int32_t msecs;
        const char* text;
    };
    const Case cases[] = {
        {MSecs(0, 5, 0, 0), "12:05 AM"},
        {MSecs(12, 0, 0, 0), "12:00 PM"},
        {MSecs(13, 4, 5, 7), "01:04:05.7 PM"},
        {MSecs(0, 0, 0, 0), "12:00 AM"},
        {MSecs(11, 59, 59, 0), "11:59:59 AM"},
        {MSecs(23, 59, 59, 999), "11:59:59.999 PM"},
        // Milliseconds with zero seconds keep their milliseconds.
        {MSecs(10, 0, 0, 250), "10:00:00.250 AM"},
        {MSecs(0, 0, 0, 1), "12:00:00.1 AM"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StoredTimeToText(c.msecs), c.text);
        EXPECT_EQ(TextToStoredTime(c.text), c.msecs) << c.text;
    }
    // Values outside the day (a damaged record) wrap instead of misprinting.
    EXPECT_EQ(StoredTimeToText(-1), "11:59:59.999 PM");
}

// AM or PM may come before or after the time, in any case. A time without it is on the 24-hour
// clock, and "13:00 AM" keeps 13:00, but "13:00 PM" is refused. Milliseconds above 999 and an
// empty part after the point are refused.
TEST(TimeText, Readings) {
    struct Case {
        const char* text;
        int32_t msecs;
    };
    const Case cases[] = {
        {"12:05 AM", MSecs(0, 5, 0, 0)},   {"12:05 PM", MSecs(12, 5, 0, 0)},
        {"1:04:05.7 pm", MSecs(13, 4, 5, 7)}, {"10:30", MSecs(10, 30, 0, 0)},
        {"  10:30  ", MSecs(10, 30, 0, 0)}, {"13:00 AM", MSecs(13, 0, 0, 0)},
        {"am 9:15", MSecs(9, 15, 0, 0)},   {"23:59:59.999", MSecs(23, 59, 59, 999)},
    };
    for (const Case& c : cases) EXPECT_EQ(TextToStoredTime(c.text), c.msecs) << c.text;
    for (const char* text : {"10", "", "AM", "13:00 PM", "24:00", "10:60", "10:30:60", "10:30:00.1000", "10:-5",
                             "x:10", "10:30 XM", "10:30:15.", "1e1:00"}) {
        EXPECT_FALSE(IsTimeText(text)) << text;
    }
    EXPECT_EQ(ErrorOf([](const std::string& t) { TextToTime(t); }, "10"), "'10' is not a valid time");
}

// Text needs exactly three dash-separated numbers with no sign. Year 0 and invalid days are
// refused, though "1-1-1" needs no padding.
TEST(DateText, ReadingsAndPadding) {
    EXPECT_EQ(DateToText(EncodeDate(987, 3, 5)), "0987-03-05");
    EXPECT_EQ(TextToStoredDate("2001-02-03"), Day(2001, 2, 3));
    EXPECT_EQ(TextToStoredDate("1-1-1"), 1);
    for (const char* text : {"2001-02-30", "2001-02", "20010203", "-2001-02-03", "2001-02-03-04", "2001-x-03",
                             "0-01-01", "2001/02/03", ""}) {
        EXPECT_FALSE(IsDateText(text)) << text;
    }
    EXPECT_EQ(ErrorOf([](const std::string& t) { TextToDate(t); }, "2001-02-30"),
              "'2001-02-30' is not a valid date");
}

// A time alone falls on the zero date: TDateTime gives just the time, and the stored timestamp
// gives day kDateDelta. Two blanks between date and time are accepted, but a leading blank before
// a lone time is not.
TEST(DateTimeText, Readings) {
    EXPECT_EQ(TextToDateTime("2001-02-03 10:30 AM"), EncodeDate(2001, 2, 3) + EncodeTime(10, 30, 0, 0));
    EXPECT_EQ(TextToDateTime("10:30:15"), EncodeTime(10, 30, 15, 0));
    EXPECT_EQ(TextToDateTime("2001-02-03"), EncodeDate(2001, 2, 3));
    EXPECT_EQ(TextToStoredTimeStamp("2001-02-03 10:30 AM"),
              static_cast<double>(Day(2001, 2, 3)) * kMSecsPerDay + MSecs(10, 30, 0, 0));
    EXPECT_EQ(TextToStoredTimeStamp("10:30"), static_cast<double>(kDateDelta) * kMSecsPerDay + MSecs(10, 30, 0, 0));
    EXPECT_EQ(ErrorOf([](const std::string& t) { TextToDateTime(t); }, "2001-02-30"),
              "'2001-02-30' is not a valid date and time");
    // A time alone with its AM or PM is not taken for a date and a time.
    EXPECT_EQ(TextToDateTime("10:30 PM"), EncodeTime(22, 30, 0, 0));
    EXPECT_EQ(TextToDateTime("12:00:00.5 am"), EncodeTime(0, 0, 0, 5));
    EXPECT_FALSE(IsDateTimeText("2001-02-03 25:00"));
    EXPECT_FALSE(IsDateTimeText(" 10:30"));
    EXPECT_TRUE(IsDateTimeText("2001-02-03  10:30"));
}

// Text forms read back as the same value, for the stored forms and through
// the floating date-time, at the ends of the calendar and of the day.
TEST(TextRoundTrip, DatesTimesAndTimestamps) {
    struct Case {
        int32_t day;
        int32_t msecs;
        const char* text;
    };
    // The cases include both sides of 1899-12-30, where TDateTime changes sign, and both ends of
    // the calendar and of the day.
    const Case cases[] = {
        {1, 0, "0001-01-01 12:00 AM"},
        {kMaxDayNumber, kMSecsPerDay - 1, "9999-12-31 11:59:59.999 PM"},
        {kDateDelta, 0, "1899-12-30 12:00 AM"},
        {kDateDelta - 1, MSecs(6, 0, 0, 0), "1899-12-29 06:00 AM"},
        {kDateDelta + 1, MSecs(18, 0, 0, 0), "1899-12-31 06:00 PM"},
        {Day(1800, 1, 1), MSecs(6, 0, 0, 0), "1800-01-01 06:00 AM"},
        {Day(2000, 2, 29), MSecs(12, 0, 0, 1), "2000-02-29 12:00:00.1 PM"},
        {Day(2024, 7, 1), MSecs(0, 0, 1, 0), "2024-07-01 12:00:01 AM"},
        {Day(987, 3, 5), MSecs(10, 0, 0, 250), "0987-03-05 10:00:00.250 AM"},
    };
    // Each case goes through the millisecond count, TDateTime, and the separate stored date and
    // time texts.
    for (const Case& c : cases) {
        TTimeStamp stamp;
        stamp.Date = c.day;
        stamp.Time = c.msecs;
        const double msecs = TimeStampToMSecs(stamp);
        EXPECT_EQ(StoredTimeStampToText(msecs), c.text);
        EXPECT_EQ(TextToStoredTimeStamp(c.text), msecs) << c.text;
        const TDateTime dt = TimeStampToDateTime(stamp);
        EXPECT_EQ(DateTimeToText(dt), c.text);
        const TTimeStamp back = DateTimeToTimeStamp(TextToDateTime(c.text));
        EXPECT_EQ(back.Date, c.day) << c.text;
        EXPECT_EQ(back.Time, c.msecs) << c.text;
        EXPECT_EQ(TextToStoredDate(StoredDateToText(c.day)), c.day);
        EXPECT_EQ(TextToStoredTime(StoredTimeToText(c.msecs)), c.msecs);
    }
}

// A fixed seed makes a failing text repeat between runs; ASSERT stops at the first one.
TEST(TextRoundTrip, GeneratedTimestamps) {
    std::mt19937 rng(20240601);
    std::uniform_int_distribution<int32_t> days(kMinDayNumber, kMaxDayNumber);
    std::uniform_int_distribution<int32_t> times(0, kMSecsPerDay - 1);
    for (int i = 0; i < 20000; ++i) {
        TTimeStamp stamp;
        stamp.Date = days(rng);
        stamp.Time = times(rng);
        const double msecs = TimeStampToMSecs(stamp);
        const std::string text = StoredTimeStampToText(msecs);
        ASSERT_EQ(TextToStoredTimeStamp(text), msecs) << text;
        const TTimeStamp back = DateTimeToTimeStamp(TextToDateTime(DateTimeToText(TimeStampToDateTime(stamp))));
        ASSERT_EQ(back.Date, stamp.Date) << text;
        ASSERT_EQ(back.Time, stamp.Time) << text;
    }
}

// Milliseconds round half to even: 0.5 gives 0 and 1.5 gives 2. A negative count falls on day -1,
// at its last millisecond.
TEST(TimeStamps, MillisecondRoundingAndRefusals) {
    EXPECT_EQ(MSecsToTimeStamp(0.5).Time, 0);
    EXPECT_EQ(MSecsToTimeStamp(1.5).Time, 2);
    const TTimeStamp before = MSecsToTimeStamp(-1);
    EXPECT_EQ(before.Date, -1);
    EXPECT_EQ(before.Time, kMSecsPerDay - 1);
    // Day d starts at d times kMSecsPerDay. 0.4 ms before day kDateDelta rounds up to its
    // midnight.
    const TTimeStamp carried = MSecsToTimeStamp(static_cast<double>(kDateDelta) * kMSecsPerDay - 0.4);
    EXPECT_EQ(carried.Date, kDateDelta);
    EXPECT_EQ(carried.Time, 0);
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -1e300})
        EXPECT_THROW(MSecsToTimeStamp(bad), EConvertError);
    EXPECT_THROW(DateTimeToTimeStamp(std::numeric_limits<double>::quiet_NaN()), EConvertError);
    // 1e12 days lies far past the calendar.
    EXPECT_THROW(DateTimeToTimeStamp(1e12), EConvertError);

    // Before 30 December 1899 the fraction is the time of day, away from zero.
    const TTimeStamp early = DateTimeToTimeStamp(-1.25);
    // -1.25 is the day before the zero date at a quarter day, 6:00, not 18:00.
    EXPECT_EQ(early.Date, kDateDelta - 1);
    EXPECT_EQ(early.Time, MSecs(6, 0, 0, 0));
    // A time of day that rounds up to midnight moves to the next day.
    const TTimeStamp late = DateTimeToTimeStamp(1.0 - 1e-12);
    EXPECT_EQ(late.Date, kDateDelta + 1);
    EXPECT_EQ(late.Time, 0);
}

}  // namespace
}  // namespace kelpar
