#include "components/framework/field_values.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/convert_error.h"
#include "platform/number_text.h"

namespace kelpar::field_values {

namespace {

[[noreturn]] void Fail(const std::string& text, const char* what) {
    throw EConvertError("'" + text + "' is not a valid " + what);
}

std::string Trim(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && text[b] == ' ') ++b;
    while (e > b && text[e - 1] == ' ') --e;
    return text.substr(b, e - b);
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int MonthDays(int y, int m) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

std::string Pad(int value, int width) {
    std::string s = std::to_string(value);
    if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), '0');
    return s;
}

// Reads unsigned decimal digits at `pos`; false when there are none or too many.
bool ReadNumber(const std::string& s, size_t& pos, int& value, int maxDigits) {
    size_t start = pos;
    value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && static_cast<int>(pos - start) < maxDigits) {
        value = value * 10 + (s[pos] - '0');
        ++pos;
    }
    return pos > start;
}

// A decimal number text as sign, significant digits and the count of those
// digits after the point.
struct Decimal {
    bool Negative = false;
    std::string Digits;  // no leading zeros; empty for 0
    int Places = 0;
};

// Reads a number text with the runtime's reading (the engine's), so a BCD
// field takes exactly the texts the engine takes; `limit` digits before the
// point at most, a longer value being refused before its digits are built.
bool ParseDecimal(const std::string& raw, int limit, Decimal& out, bool& overflow) {
    number_text::DecimalNumber n;
    overflow = false;
    if (!number_text::ScanDecimal(raw, n)) return false;
    out = Decimal{};
    if (n.digits.empty()) return true;
    out.Negative = n.negative;
    const int64_t length = static_cast<int64_t>(n.digits.size());
    if (length + n.exponent > limit) {
        overflow = true;
        return false;
    }
    if (n.exponent >= 0) {
        out.Digits = n.digits + std::string(static_cast<size_t>(n.exponent), '0');
        return true;
    }
    // A value below a tenth of the last kept place rounds to zero whatever
    // the places; so its digits need not be spelt out.
    if (-n.exponent - length > 2 * limit) {
        out.Negative = false;
        out.Places = 2 * limit;
        return true;
    }
    out.Digits = n.digits;
    out.Places = static_cast<int>(-n.exponent);
    return true;
}

// Rounds the decimal to `places` digits after the point, halves to even.
void RoundDecimal(Decimal& d, int places) {
    if (d.Places <= places) {
        if (!d.Digits.empty()) d.Digits.append(places - d.Places, '0');
        d.Places = places;
        return;
    }
    const int drop = d.Places - places;
    std::string digits = d.Digits;
    if (static_cast<int>(digits.size()) < drop + 1) digits.insert(0, drop + 1 - digits.size(), '0');
    std::string kept = digits.substr(0, digits.size() - drop);
    const std::string rest = digits.substr(digits.size() - drop);
    int cmp = 0;  // rest against one half
    if (rest[0] > '5') cmp = 1;
    else if (rest[0] < '5') cmp = -1;
    else cmp = rest.find_first_not_of('0', 1) == std::string::npos ? 0 : 1;
    const bool up = cmp > 0 || (cmp == 0 && (kept.back() - '0') % 2 == 1);
    if (up) {
        int i = static_cast<int>(kept.size()) - 1;
        while (i >= 0 && kept[i] == '9') kept[i--] = '0';
        if (i < 0) kept.insert(0, "1");
        else ++kept[i];
    }
    const size_t nz = kept.find_first_not_of('0');
    d.Digits = nz == std::string::npos ? std::string() : kept.substr(nz);
    d.Places = places;
    if (d.Digits.empty()) d.Negative = false;
}

std::string DecimalToText(bool negative, const std::string& digits, int places) {
    if (digits.empty()) return "0";
    std::string all = digits;
    if (static_cast<int>(all.size()) <= places) all.insert(0, places + 1 - all.size(), '0');
    std::string intPart = all.substr(0, all.size() - places);
    std::string frac = all.substr(all.size() - places);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    std::string out = negative ? "-" : "";
    out += intPart;
    if (!frac.empty()) out += "." + frac;
    return out;
}

}  // namespace

bool TryEncodeDayNumber(int year, int month, int day, int32_t& dayNumber) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > MonthDays(year, month)) {
        return false;
    }
    const int y = year - 1;
    int32_t n = y * 365 + y / 4 - y / 100 + y / 400;
    for (int m = 1; m < month; ++m) n += MonthDays(year, m);
    dayNumber = n + day;
    return true;
}

void DecodeDayNumber(int32_t dayNumber, int& year, int& month, int& day) {
    // Civil-from-days on a 400-year cycle, counted from 1 March of year 0.
    const int64_t z = static_cast<int64_t>(dayNumber) + 305;  // day 1 (0001-01-01) is 306 days after 0000-03-01
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

double StoredDateToDateTime(int32_t dayNumber) { return static_cast<double>(dayNumber) - kDateDeltaDays; }

double StoredTimeToDateTime(int32_t msecs) { return static_cast<double>(msecs) / kMSecsPerDay; }

double StoredTimeStampToDateTime(double msecs) {
    const double days = std::floor(msecs / kMSecsPerDay);
    const double time = (msecs - days * kMSecsPerDay) / kMSecsPerDay;
    const double d = days - kDateDeltaDays;
    return d >= 0 ? d + time : d - time;
}

namespace {

// Only the calendar's days (years 1 to 9999) are dates: a day number beyond
// them would be stored as a date that no text reads back. NaN is none.
bool IsCalendarDateTime(double value) {
    constexpr double kFirst = 1 - kDateDeltaDays, kLast = kLastDayNumber - kDateDeltaDays;
    return std::trunc(value) >= kFirst && std::trunc(value) <= kLast;
}

}  // namespace

int32_t DateTimeToStoredDate(double value) {
    if (!IsCalendarDateTime(value)) throw EConvertError("Invalid date");
    return static_cast<int32_t>(std::trunc(value)) + kDateDeltaDays;
}

int32_t DateTimeToStoredTime(double value) {
    // A date-time beyond the calendar is no date-time at all, so it has no
    // time of day either (1e300 would otherwise give midnight).
    if (!IsCalendarDateTime(value)) throw EConvertError("Invalid time");
    const double frac = std::fabs(value - std::trunc(value));
    int32_t ms = static_cast<int32_t>(std::llround(frac * kMSecsPerDay));
    return ms >= kMSecsPerDay ? kMSecsPerDay - 1 : ms;
}

double DateTimeToStoredTimeStamp(double value) {
    return static_cast<double>(DateTimeToStoredDate(value)) * kMSecsPerDay + DateTimeToStoredTime(value);
}

std::string StoredDateToText(int32_t dayNumber) {
    int y, m, d;
    DecodeDayNumber(dayNumber, y, m, d);
    return Pad(y, 4) + "-" + Pad(m, 2) + "-" + Pad(d, 2);
}

std::string StoredTimeToText(int32_t msecs) {
    int32_t t = msecs % kMSecsPerDay;
    if (t < 0) t += kMSecsPerDay;
    const int h = t / 3600000, mi = t / 60000 % 60, s = t / 1000 % 60, ms = t % 1000;
    int h12 = h % 12;
    if (h12 == 0) h12 = 12;
    std::string out = std::to_string(h12) + ":" + Pad(mi, 2);
    if (s != 0 || ms != 0) out += ":" + Pad(s, 2);
    if (ms != 0) out += "." + std::to_string(ms);
    out += h < 12 ? " AM" : " PM";
    return out;
}

std::string StoredTimeStampToText(double msecs) {
    // A stored value whose day number is beyond 32 bits names no day.
    constexpr double kLimit = 2147483648.0 * kMSecsPerDay;
    if (!(msecs > -kLimit && msecs < kLimit)) throw EConvertError("Invalid timestamp");
    // Rounded to a whole millisecond first, so that a value a fraction
    // short of midnight shows the next day at 12:00 AM, not its own.
    const int64_t whole = std::llround(msecs);
    int64_t days = whole / kMSecsPerDay, time = whole % kMSecsPerDay;
    if (time < 0) {
        time += kMSecsPerDay;
        --days;
    }
    if (days < std::numeric_limits<int32_t>::min()) throw EConvertError("Invalid timestamp");
    return StoredDateToText(static_cast<int32_t>(days)) + " " + StoredTimeToText(static_cast<int32_t>(time));
}

int32_t TextToStoredDate(const std::string& raw) {
    const std::string s = Trim(raw);
    size_t pos = 0;
    int y, m, d;
    if (!ReadNumber(s, pos, y, 4) || pos >= s.size() || s[pos++] != '-' || !ReadNumber(s, pos, m, 2) ||
        pos >= s.size() || s[pos++] != '-' || !ReadNumber(s, pos, d, 2) || pos != s.size()) {
        Fail(raw, "date");
    }
    int32_t n;
    if (!TryEncodeDayNumber(y, m, d, n)) Fail(raw, "date");
    return n;
}

int32_t TextToStoredTime(const std::string& raw) {
    std::string s = Trim(raw);
    int half = 0;  // 0 none, 1 AM, 2 PM
    if (s.size() >= 2) {
        std::string tail = s.substr(s.size() - 2);
        for (char& c : tail) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (tail == "AM" || tail == "PM") {
            half = tail == "AM" ? 1 : 2;
            s = Trim(s.substr(0, s.size() - 2));
        }
    }
    size_t pos = 0;
    int h, mi, sec = 0, ms = 0;
    if (!ReadNumber(s, pos, h, 2) || pos >= s.size() || s[pos++] != ':' || !ReadNumber(s, pos, mi, 2)) {
        Fail(raw, "time");
    }
    if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!ReadNumber(s, pos, sec, 2)) Fail(raw, "time");
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            if (!ReadNumber(s, pos, ms, 3)) Fail(raw, "time");
        }
    }
    if (pos != s.size()) Fail(raw, "time");
    if (half != 0) {
        if (h < 1 || h > 12) Fail(raw, "time");
        h = h % 12 + (half == 2 ? 12 : 0);
    }
    if (h > 23 || mi > 59 || sec > 59) Fail(raw, "time");
    return ((h * 60 + mi) * 60 + sec) * 1000 + ms;
}

double TextToStoredTimeStamp(const std::string& raw) {
    const std::string s = Trim(raw);
    const size_t blank = s.find(' ');
    if (blank == std::string::npos) return static_cast<double>(TextToStoredDate(s)) * kMSecsPerDay;
    const int32_t date = TextToStoredDate(s.substr(0, blank));
    return static_cast<double>(date) * kMSecsPerDay + TextToStoredTime(s.substr(blank + 1));
}

std::string BooleanToText(bool value) { return value ? "True" : "False"; }

bool TextToBoolean(const std::string& raw) {
    std::string s = Trim(raw);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (s == "TRUE") return true;
    if (s == "FALSE") return false;
    Fail(raw, "boolean value");
}

namespace {

// The general form with `significant` digits: plain from 1E-5 to below 1E15,
// with an exponent beyond.
std::string FloatToTextWithDigits(double value, int significant) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
    if (value == 0) return "0";
    char buf[64];
    // One digit before the point, the rest after.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, significant - 1);
    std::string sci(buf, r.ptr);
    const size_t e = sci.find('e');
    const int exp = std::stoi(sci.substr(e + 1));
    const bool negative = sci[0] == '-';
    std::string digits;
    for (size_t i = negative ? 1 : 0; i < e; ++i) {
        if (sci[i] != '.') digits += sci[i];
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out = negative ? "-" : "";
    if (exp >= -5 && exp < 15) {
        if (exp >= 0) {
            if (static_cast<int>(digits.size()) <= exp) digits.append(exp + 1 - digits.size(), '0');
            out += digits.substr(0, exp + 1);
            if (static_cast<int>(digits.size()) > exp + 1) out += "." + digits.substr(exp + 1);
        } else {
            out += "0." + std::string(-exp - 1, '0') + digits;
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "E" + std::to_string(exp);
    return out;
}

}  // namespace

std::string FloatToText(double value) { return FloatToTextWithDigits(value, 15); }

std::string FloatToEditText(double value) {
    // 17 significant digits always read back as the same double; most
    // values need no more than the 15 of the general form.
    for (int significant = 15; significant < 17; ++significant) {
        std::string text = FloatToTextWithDigits(value, significant);
        if (!std::isfinite(value)) return text;
        try {
            if (TextToFloat(text) == value) return text;
        } catch (const EConvertError&) {
            // Rounded beyond the largest double: more digits are needed.
        }
    }
    return FloatToTextWithDigits(value, 17);
}

std::string FloatToFixedText(double value, int decimals) {
    if (!std::isfinite(value)) return FloatToText(value);
    // The shortest text that reads back as this very double: its digits are
    // the amount the double holds, at every magnitude (15 significant digits
    // would drop the cents of 12345678901234.56). They are rounded to
    // `decimals` places here, in decimal, so no product can overflow.
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    number_text::DecimalNumber n;
    if (written.ec != std::errc() || !number_text::ScanDecimal(std::string(text, written.ptr), n)) {
        return FloatToText(value);
    }
    std::string scaled;  // the value x 10^decimals, rounded: digits, no sign
    const int64_t shift = n.exponent + decimals;
    const int64_t length = static_cast<int64_t>(n.digits.size());
    if (n.digits.empty()) {
        scaled = "0";
    } else if (shift >= 0) {
        scaled = n.digits + std::string(static_cast<size_t>(shift), '0');
    } else if (-shift > length) {
        scaled = "0";  // below a tenth of the last place
    } else {
        scaled = n.digits.substr(0, static_cast<size_t>(length + shift));
        const bool up = n.digits[static_cast<size_t>(length + shift)] >= '5';  // halves away from zero
        if (scaled.empty()) scaled = "0";
        if (up) {
            int i = static_cast<int>(scaled.size()) - 1;
            while (i >= 0 && scaled[i] == '9') scaled[i--] = '0';
            if (i < 0) scaled.insert(0, "1");
            else ++scaled[i];
        }
    }
    const size_t nz = scaled.find_first_not_of('0');
    scaled = nz == std::string::npos ? std::string() : scaled.substr(nz);
    const bool negative = n.negative && !scaled.empty();
    const size_t width = static_cast<size_t>(decimals) + 1;  // at least one digit before the point
    if (scaled.size() < width) scaled.insert(0, width - scaled.size(), '0');
    std::string out = negative ? "-" : "";
    out += scaled.substr(0, scaled.size() - static_cast<size_t>(decimals));
    if (decimals > 0) out += "." + scaled.substr(scaled.size() - static_cast<size_t>(decimals));
    return out;
}

double TextToFloat(const std::string& raw) {
    double value = 0;
    if (!number_text::TryTextToFloat(raw, value)) Fail(raw, "floating point value");
    return value;
}

int64_t TextToInt64(const std::string& raw) {
    int64_t value = 0;
    if (!number_text::TryTextToInt64(raw, value)) Fail(raw, "integer value");
    return value;
}

std::string CurrencyToText(int64_t value) {
    const bool negative = value < 0;
    const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return DecimalToText(negative, magnitude == 0 ? std::string() : std::to_string(magnitude), 4);
}

int64_t TextToCurrency(const std::string& text) {
    int64_t value = 0;
    if (!number_text::TryTextToCurrency(text, value)) Fail(text, "floating point value");
    return value;
}

std::string BcdToText(const uint8_t* bcd) {
    const int precision = bcd[0];
    const int places = bcd[1] & 0x3F;
    if (precision == 0) return "0";
    if (precision > 64 || places > precision || (bcd[1] & 0x40) != 0) throw EConvertError("Invalid BCD value");
    std::string digits;
    for (int i = 0; i < precision; ++i) {
        const uint8_t byte = bcd[2 + i / 2];
        const int digit = i % 2 == 0 ? byte >> 4 : byte & 0x0F;
        if (digit > 9) throw EConvertError("Invalid BCD value");
        if (!(digits.empty() && digit == 0)) digits += static_cast<char>('0' + digit);
    }
    return DecimalToText((bcd[1] & 0x80) != 0, digits, places);
}

void TextToBcd(const std::string& text, uint8_t places, uint8_t* bcd) {
    if (places > kBcdPrecision) throw EConvertError("BCD scale is too large");
    Decimal d;
    bool overflow = false;
    if (!ParseDecimal(text, kBcdPrecision, d, overflow)) {
        if (overflow) throw EConvertError("BCD overflow");
        Fail(text, "BCD value");
    }
    RoundDecimal(d, places);
    if (d.Digits.size() > kBcdPrecision) throw EConvertError("BCD overflow");
    std::memset(bcd, 0, kBcdSize);
    bcd[0] = kBcdPrecision;
    bcd[1] = static_cast<uint8_t>(places | (d.Negative ? 0x80 : 0));
    const int start = kBcdPrecision - static_cast<int>(d.Digits.size());
    for (size_t i = 0; i < d.Digits.size(); ++i) {
        const int at = start + static_cast<int>(i);
        const uint8_t digit = static_cast<uint8_t>(d.Digits[i] - '0');
        bcd[2 + at / 2] |= at % 2 == 0 ? static_cast<uint8_t>(digit << 4) : digit;
    }
}

void FloatToBcd(double value, uint8_t places, uint8_t* bcd) {
    if (!std::isfinite(value)) Fail(FloatToText(value), "BCD value");
    if (places > kBcdPrecision) throw EConvertError("BCD scale is too large");
    // 10^32 and beyond have more whole digits than a BCD holds; refused
    // before their digits are spelt out.
    if (std::fabs(value) >= 1e32) throw EConvertError("BCD overflow");
    // The exact decimal expansion of the binary value, rounded at `places`
    // (halves to even): at most 32 whole digits, a point and 32 places.
    char text[80];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, places);
    if (written.ec != std::errc()) throw EConvertError("BCD overflow");
    TextToBcd(std::string(text, written.ptr), places, bcd);
}

int64_t BcdToCurrency(const uint8_t* bcd) { return TextToCurrency(BcdToText(bcd)); }

void CurrencyToBcd(int64_t value, uint8_t places, uint8_t* bcd) { TextToBcd(CurrencyToText(value), places, bcd); }

}  // namespace kelpar::field_values
