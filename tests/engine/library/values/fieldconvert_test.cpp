/*
 * Checks the in-place field value conversions against whole value buffers. The helpers build a
 * typed value: a type, a stored size, a scale, and little-endian bytes in a zeroed buffer. Each
 * Case pairs a source value with the target's type, size and scale, the exact buffer expected
 * afterwards and the expected boolean. Check copies the source bytes into a fresh buffer, converts
 * it in place and compares the entire buffer, so each case also checks that no source bytes remain
 * past the converted value. Further tests cover the range-checked conversion, buffer bounds,
 * text-to-storage conversion and the validation of constant text by field type.
 */
#include "engine/library/values/fieldconvert.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/library/values/bcd.h"
#include "engine/library/values/datetime.h"
#include "engine/library/values/keybytes.h"

namespace kelpar {
namespace {

using Buffer = std::array<uint8_t, kValueBufferSize>;

// A stored value with its type, stored size and scale.
struct Value {
    uint8_t type = 0;
    // Stored size passed to the conversion; for strings it includes the terminator slot, so
    // Str("2001", 5) holds four characters and a zero.
    uint16_t size = 0;
    // Decimal places; only the BCD helpers and cases set it, the others leave it 0.
    uint8_t scale = 0;
    // Zero-initialized, so the bytes after a value stay zero and Check can compare whole buffers.
    Buffer bytes{};
};

// Copies at most size bytes of text; the terminator comes from the zeroed buffer, so a text of
// size characters or more has none within size.
Value Str(const std::string& text, uint16_t size) {
    Value v{kFieldTypeString, size, 0, {}};
    std::memcpy(v.bytes.data(), text.data(), std::min<size_t>(text.size(), size));
    return v;
}
// Copies every given byte whatever size says; size is only the stored size passed to the
// conversion, so Raw(kFieldTypeBlob, {1, 2}, 8) declares eight bytes with two set.
Value Raw(uint8_t type, std::vector<uint8_t> bytes, uint16_t size) {
    Value v{type, size, 0, {}};
    std::memcpy(v.bytes.data(), bytes.data(), bytes.size());
    return v;
}
template <typename T>
Value Int(uint8_t type, T value) {
    // The stored size comes from sizeof(T), e.g. 4 for int32_t, and the value is written
    // little-endian at the buffer start.
    Value v{type, static_cast<uint16_t>(sizeof(T)), 0, {}};
    StoreLE<T>(v.bytes.data(), value);
    return v;
}
Value Date(int32_t day) { return Int<int32_t>(kFieldTypeDate, day); }
Value Time(int32_t ms) { return Int<int32_t>(kFieldTypeTime, ms); }
Value Bool(uint16_t b) { return Int<uint16_t>(kFieldTypeBoolean, b); }
Value Small(int16_t n) { return Int<int16_t>(kFieldTypeSmallInt, n); }
Value Integer(int32_t n) { return Int<int32_t>(kFieldTypeInteger, n); }
Value Word(uint16_t n) { return Int<uint16_t>(kFieldTypeWord, n); }
Value Large(int64_t n) { return Int<int64_t>(kFieldTypeLargeInt, n); }
Value Dbl(uint8_t type, double d) {
    // Doubles get a stored size of 8 whichever of the two types they carry.
    Value v{type, 8, 0, {}};
    StoreDouble(v.bytes.data(), d);
    return v;
}
Value Float(double d) { return Dbl(kFieldTypeFloat, d); }
Value Stamp(double ms) { return Dbl(kFieldTypeTimeStamp, ms); }
// Encodes a currency amount as BCD at the given scale with a stored size of 34; the cases treat
// currency as scaled by 10000, so Bcd(123400, 2) is 12.34.
Value Bcd(Currency c, uint8_t scale) {
    Value v{kFieldTypeBCD, 34, scale, {}};
    TBcd b;
    CurrencyToBCD(scale, b, c);
    StoreBcd(v.bytes.data(), b);
    return v;
}
// All-zero bytes: the buffer expected where a conversion is refused or fails and the target's
// empty value is zero.
Value Zero(uint8_t type, uint16_t size = 0, uint8_t scale = 0) { return Value{type, size, scale, {}}; }

// The success result of TryEncodeDayNumber is not checked; the cases pass only real dates.
int32_t DayOf(int y, int m, int d) {
    int32_t n = 0;
    TryEncodeDayNumber(y, m, d, n);
    return n;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// kDateDelta days expressed in milliseconds; failed timestamp conversions leave this value, and a
// time converted to a timestamp is added to it.
const double kDefaultStamp = static_cast<double>(kDateDelta) * kMSecsPerDay;

struct Case {
    const char* name;
    Value source;
    Value target;  // type, size and scale of the target, and the bytes expected
    bool result;
};

void Check(const Case& c) {
    // Converts a copy, so the case table can stay const; the name is streamed with each
    // expectation to identify a failing row.
    Buffer buffer = c.source.bytes;
    const bool result = ConvertFieldValue(c.source.type, c.source.size, c.source.scale, c.target.type,
                                          c.target.size, c.target.scale, buffer.data());
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(buffer, c.target.bytes) << c.name;
}

TEST(ConvertFieldValue, SupportedPairs) {
    const int32_t day = DayOf(2001, 2, 3);
    // 13:04:05.007 is 47045007 ms; the text "1:04:05.7 pm" below yields these 7 ms and converting
    // back writes ".7", so the digits after the seconds count whole milliseconds.
    const int32_t ms = ((13 * 60 + 4) * 60 + 5) * 1000 + 7;
    const double stamp = static_cast<double>(day) * kMSecsPerDay + 37800000;  // 10:30 AM
    // Worked numbers: 70000 kept to 16 bits is 70000 - 65536 = 4464; -5 as a word is 65536 - 5 =
    // 65531; 1e10 kept to 32 bits is 1e10 - 2 * 4294967296 = 1410065408, whose low 16 bits give
    // 58368 - 65536 = -7168; "12.345" ties at two places and rounds to even 12.34; floats become
    // integers by truncation toward zero, so -2.7 gives -2; 5000000000 kept to 32 bits is
    // 705032704.
    const Case cases[] = {
        {"string to date", Str("2001-02-03", 11), Date(day), true},
        {"string to boolean", Str("tRUE", 11), Bool(1), true},
        {"string 70000 to small integer", Str("70000", 11), Small(4464), true},
        {"string -1 to word", Str("-1", 11), Word(65535), true},
        {"string to integer", Str(" 123 ", 11), Integer(123), true},
        {"string to large integer", Str("9223372036854775807", 21), Large(INT64_MAX), true},
        {"string to float", Str("1.5", 11), Float(1.5), true},
        {"string to BCD halves to even", Str("12.345", 11), Bcd(123400, 2), true},
        {"string to bytes", Str("abcdef", 7), Raw(kFieldTypeBytes, {'a', 'b', 'c', 'd'}, 4), true},
        {"string to time", Str("1:04:05.7 pm", 21), Time(ms), true},
        {"string to timestamp", Str("2001-02-03 10:30 AM", 21), Stamp(stamp), true},
        {"date to string", Date(day), Str("2001-02-03", 11), true},
        {"date to short string", Date(day), Str("2001", 5), true},
        {"date to timestamp", Date(day), Stamp(static_cast<double>(day) * kMSecsPerDay), true},
        {"date to bytes", Date(day), Raw(kFieldTypeVarBytes, {static_cast<uint8_t>(day), static_cast<uint8_t>(day >> 8)}, 2), true},
        {"boolean to string", Bool(2), Str("True", 11), true},
        {"boolean to small integer", Bool(2), Small(1), true},
        {"boolean to large integer", Bool(0), Large(0), true},
        {"boolean to BCD", Bool(1), Bcd(10000, 2), true},
        {"small integer to integer", Small(-5), Integer(-5), true},
        {"small integer to large integer", Small(-5), Large(-5), true},
        {"small integer to word", Small(-5), Word(65531), true},
        {"small integer to boolean", Small(-5), Bool(1), true},
        {"small integer 0 to boolean", Small(0), Bool(0), true},
        {"small integer to float", Small(-5), Float(-5), true},
        {"small integer to BCD", Small(-5), Bcd(-50000, 0), true},
        {"small integer to string", Small(-32768), Str("-32768", 11), true},
        {"integer 70000 to small integer", Integer(70000), Small(4464), true},
        {"integer to word", Integer(70000), Word(4464), true},
        {"integer to large integer", Integer(INT32_MIN), Large(INT32_MIN), true},
        {"integer to float", Integer(INT32_MAX), Float(INT32_MAX), true},
        {"integer to BCD", Integer(INT32_MIN), Bcd(int64_t{INT32_MIN} * 10000, 4), true},
        {"integer to boolean", Integer(-7), Bool(1), true},
        {"float -2.7 to integer", Float(-2.7), Integer(-2), true},
        {"float 1e10 to integer keeps the low bits", Float(1e10), Integer(1410065408), true},
        {"float 1e10 to small integer keeps the low bits", Float(1e10), Small(-7168), true},
        {"float to large integer", Float(-9223372036854775808.0), Large(INT64_MIN), true},
        {"float to word", Float(65535.9), Word(65535), true},
        {"float to BCD", Float(1.23456), Bcd(12346, 4), true},
        {"float to boolean", Float(0.5), Bool(1), true},
        {"float to string", Float(1.5), Str("1.5", 11), true},
        {"BCD to string", Bcd(123400, 2), Str("12.34", 11), true},
        {"BCD to integer truncates", Bcd(-129900, 2), Integer(-12), true},
        {"BCD to float", Bcd(123400, 2), Float(12.34), true},
        {"BCD to large integer", Bcd(INT64_MIN, 4), Large(INT64_MIN / 10000), true},
        {"BCD to boolean", Bcd(1, 4), Bool(1), true},
        {"bytes to integer", Raw(kFieldTypeBytes, {1, 2, 3, 4, 5}, 5), Integer(0x04030201), true},
        {"bytes to string keeps a terminator", Raw(kFieldTypeBytes, {1, 2, 3, 4, 5}, 5), Raw(kFieldTypeString, {1, 2, 0}, 3), true},
        {"bytes to variable bytes", Raw(kFieldTypeBytes, {1, 2, 3, 4, 5}, 5), Raw(kFieldTypeVarBytes, {1, 2, 3, 4, 5}, 8), true},
        {"time to string", Time(ms), Str("01:04:05.7 PM", 21), true},
        {"time to timestamp", Time(ms), Stamp(kDefaultStamp + ms), true},
        {"timestamp to date", Stamp(stamp + 0.4), Date(day), true},
        {"timestamp to time", Stamp(stamp + 0.6), Time(37800001), true},
        {"timestamp to string", Stamp(stamp), Str("2001-02-03 10:30 AM", 31), true},
        {"timestamp to bytes is rounded first", Stamp(stamp + 0.4), [&] {
             // Rounding away the 0.4 ms leaves exactly stamp, so the expected bytes are those of
             // Stamp(stamp) copied unchanged under the bytes type.
             Value v = Stamp(stamp);
             v.type = kFieldTypeBytes;
             return v;
         }(), true},
        {"word to small integer", Word(65535), Small(-1), true},
        {"word to integer", Word(65535), Integer(65535), true},
        {"word to large integer", Word(65535), Large(65535), true},
        {"word to boolean", Word(2), Bool(1), true},
        {"word to BCD", Word(65535), Bcd(655350000, 1), true},
        {"word to string", Word(65535), Str("65535", 11), true},
        {"large integer to integer keeps the low bits", Large(5000000000), Integer(705032704), true},
        {"large integer to small integer", Large(-1), Small(-1), true},
        {"large integer to BCD", Large(922337203685477), Bcd(9223372036854770000, 0), true},
        {"large integer to float", Large(INT64_MIN), Float(-9223372036854775808.0), true},
        {"large integer to string", Large(INT64_MIN), Str("-9223372036854775808", 21), true},
        {"large integer to boolean", Large(0), Bool(0), true},
    };
    // EXPECT rather than ASSERT inside Check, so every row runs even after one fails.
    for (const Case& c : cases) Check(c);
}

TEST(ConvertFieldValue, SameTypeCutsStringsAndBytes) {
    // Same-type conversions still cut to the target size: a string keeps size - 1 characters and a
    // zero, bytes keep size bytes, and BCD bytes are left as they are even when the target scale
    // differs.
    const Case cases[] = {
        {"string to shorter string", Str("abcdef", 7), Raw(kFieldTypeString, {'a', 'b', 'c', 0}, 4), true},
        {"string to longer string", Str("abc", 4), Str("abc", 11), true},
        {"bytes to fewer bytes", Raw(kFieldTypeBytes, {1, 2, 3}, 3), Raw(kFieldTypeBytes, {1, 2}, 2), true},
        {"integer stays", Integer(-9), Integer(-9), true},
        {"BCD keeps its own scale", Bcd(123400, 2), [] {
             // Only the target scale changes, so the expected bytes are still the scale-2 encoding
             // of 12.34.
             Value v = Bcd(123400, 2);
             v.scale = 4;
             return v;
         }(), true},
    };
    for (const Case& c : cases) Check(c);
}

TEST(ConvertFieldValue, PairsWithoutAConversionAreRefused) {
    // Each of these pairs is refused with false and leaves the target's zero value.
    const Case cases[] = {
        {"boolean to float", Bool(1), Zero(kFieldTypeFloat), false},
        {"string to BLOB", Str("x", 11), Zero(kFieldTypeBlob, 8), false},
        {"string to 32-bit unsigned", Str("1", 11), Zero(kFieldTypeLongWord), false},
        {"date to integer", Date(5), Zero(kFieldTypeInteger), false},
        {"date to time", Date(5), Zero(kFieldTypeTime), false},
        {"time to date", Time(5), Zero(kFieldTypeDate), false},
        {"integer to date", Integer(5), Zero(kFieldTypeDate), false},
        {"float to timestamp", Float(5), Zero(kFieldTypeTimeStamp), false},
        {"BCD to time", Bcd(5, 2), Zero(kFieldTypeTime), false},
        {"timestamp to integer", Stamp(5), Zero(kFieldTypeInteger), false},
    };
    for (const Case& c : cases) Check(c);
    // Bytes to BLOB leaves the buffer as it was.
    Check({"bytes to BLOB", Raw(kFieldTypeBytes, {1, 2}, 2), Raw(kFieldTypeBlob, {1, 2}, 8), false});
    // Types without conversions keep the buffer and answer true.
    Check({"BLOB to string", Raw(kFieldTypeBlob, {1, 2}, 8), Raw(kFieldTypeString, {1, 2}, 11), true});
    Check({"32-bit unsigned to integer", Raw(kFieldTypeLongWord, {1, 2}, 4), Raw(kFieldTypeInteger, {1, 2}, 4), true});
    Check({"10-byte float to float", Raw(kFieldTypeExtended, {1, 2}, 10), Raw(kFieldTypeFloat, {1, 2}, 8), true});
}

TEST(ConvertFieldValue, ValuesThatDoNotConvertLeaveTheZeroValue) {
    // Failures return false and leave the target's empty value: the kDateDelta day for dates,
    // kDefaultStamp for timestamps and zero bytes otherwise. Limits traced: 2147483648 is
    // INT32_MAX + 1; 922337203685478 * 10000 = 9223372036854780000 exceeds INT64_MAX, while
    // 922337203685477 * 10000 = 9223372036854770000 converted above; 2^63 as a double is one past
    // INT64_MAX; 2001-02-30 is no date; after precision 32 and places 0 the byte 0xAA holds no
    // decimal digit.
    const Case cases[] = {
        {"bad text to date", Str("2001-02-30", 11), Date(kDateDelta), false},
        {"bad text to timestamp", Str("garbage", 11), Stamp(kDefaultStamp), false},
        {"bad text to time", Str("25:00", 11), Zero(kFieldTypeTime), false},
        {"bad text to boolean", Str("yes", 11), Zero(kFieldTypeBoolean), false},
        {"text beyond 32 bits to integer", Str("2147483648", 11), Zero(kFieldTypeInteger), false},
        {"text beyond 32 bits to small integer", Str("99999999999", 21), Zero(kFieldTypeSmallInt), false},
        {"inf text to float", Str("inf", 11), Zero(kFieldTypeFloat), false},
        {"nan text to float", Str("NaN", 11), Zero(kFieldTypeFloat), false},
        {"text beyond currency to BCD", Str("1e20", 11), Zero(kFieldTypeBCD, 34, 2), false},
        {"NaN to integer", Float(kNaN), Zero(kFieldTypeInteger), false},
        {"infinity to small integer", Float(kInf), Zero(kFieldTypeSmallInt), false},
        {"-infinity to large integer", Float(-kInf), Zero(kFieldTypeLargeInt), false},
        {"1e19 to large integer", Float(1e19), Zero(kFieldTypeLargeInt), false},
        {"2^63 to large integer", Float(9223372036854775808.0), Zero(kFieldTypeLargeInt), false},
        {"-1e300 to word", Float(-1e300), Zero(kFieldTypeWord), false},
        {"1e300 to integer", Float(1e300), Zero(kFieldTypeInteger), false},
        {"NaN to boolean", Float(kNaN), Zero(kFieldTypeBoolean), false},
        {"NaN to BCD", Float(kNaN), Zero(kFieldTypeBCD, 34, 2), false},
        {"1e20 to BCD", Float(1e20), Zero(kFieldTypeBCD, 34, 2), false},
        {"large integer beyond currency to BCD", Large(922337203685478), Zero(kFieldTypeBCD, 34, 0), false},
        {"BCD to a scale beyond 32", Integer(1), Zero(kFieldTypeBCD, 34, 40), false},
        {"malformed BCD to integer", Raw(kFieldTypeBCD, {32, 0, 0xAA}, 34), Zero(kFieldTypeInteger), false},
        {"BCD beyond currency to float", Raw(kFieldTypeBCD, {32, 0, 0x99, 0x99, 0x99}, 34), Zero(kFieldTypeFloat), false},
        {"NaN timestamp to date", Stamp(kNaN), Zero(kFieldTypeDate), false},
        {"infinite timestamp to string", Stamp(kInf), Zero(kFieldTypeString, 31), false},
    };
    for (const Case& c : cases) Check(c);
}

// Where ConvertFieldValue keeps low bits, the checked conversion refuses and
// leaves the source value; what fits, and what the target's own rules
// truncate or round, converts to the same bytes.
TEST(ConvertFieldValueInRange, RefusesWhatTheTargetCannotHold) {
    // Same layout as Case, with a three-way outcome in place of the boolean.
    const struct {
        const char* name;
        Value source;
        Value target;  // type, size and scale; the bytes expected when converted
        TConvertOutcome outcome;
    } cases[] = {
        {"32767 to small integer", Integer(32767), Small(32767), TConvertOutcome::Converted},
        {"-32768 to small integer", Large(-32768), Small(-32768), TConvertOutcome::Converted},
        {"70000 to small integer", Integer(70000), Zero(kFieldTypeSmallInt), TConvertOutcome::OutOfRange},
        {"-32769 to small integer", Integer(-32769), Zero(kFieldTypeSmallInt), TConvertOutcome::OutOfRange},
        {"word 65535 to small integer", Word(65535), Zero(kFieldTypeSmallInt), TConvertOutcome::OutOfRange},
        {"small -1 to word", Small(-1), Zero(kFieldTypeWord), TConvertOutcome::OutOfRange},
        {"65535 to word", Integer(65535), Word(65535), TConvertOutcome::Converted},
        {"5e9 to integer", Large(5000000000), Zero(kFieldTypeInteger), TConvertOutcome::OutOfRange},
        {"-2^31 to integer", Large(-2147483648), Integer(-2147483647 - 1), TConvertOutcome::Converted},
        {"text 70000 to small integer", Str("70000", 11), Zero(kFieldTypeSmallInt), TConvertOutcome::OutOfRange},
        {"text 5e9 to integer", Str("5000000000", 11), Zero(kFieldTypeInteger), TConvertOutcome::OutOfRange},
        {"text --5 to integer", Str("--5", 11), Zero(kFieldTypeInteger), TConvertOutcome::NotConverted},
        {"32767.9 to small integer", Float(32767.9), Small(32767), TConvertOutcome::Converted},
        {"32768.5 to small integer", Float(32768.5), Zero(kFieldTypeSmallInt), TConvertOutcome::OutOfRange},
        {"1e300 to large integer", Float(1e300), Zero(kFieldTypeLargeInt), TConvertOutcome::OutOfRange},
        {"NaN to integer", Float(kNaN), Zero(kFieldTypeInteger), TConvertOutcome::OutOfRange},
        {"BCD 40000.99 to small integer", Bcd(400009900, 2), Zero(kFieldTypeSmallInt), TConvertOutcome::OutOfRange},
        {"BCD 32767.99 to small integer", Bcd(327679900, 2), Small(32767), TConvertOutcome::Converted},
        {"1e15 to BCD", Float(1e15), Zero(kFieldTypeBCD, 34, 2), TConvertOutcome::OutOfRange},
        {"large integer beyond currency to BCD", Large(922337203685478), Zero(kFieldTypeBCD, 34, 0),
         TConvertOutcome::OutOfRange},
        {"text beyond currency to BCD", Str("922337203685477.5808", 21), Zero(kFieldTypeBCD, 34, 2),
         TConvertOutcome::OutOfRange},
        {"text of no number to BCD", Str("12x", 11), Zero(kFieldTypeBCD, 34, 2), TConvertOutcome::NotConverted},
        {"12.346 to BCD of 2 places", Str("12.346", 11), Bcd(123500, 2), TConvertOutcome::Converted},
        {"infinite float", Float(kInf), Zero(kFieldTypeFloat), TConvertOutcome::OutOfRange},
        {"NaN float", Float(kNaN), Zero(kFieldTypeFloat), TConvertOutcome::OutOfRange},
        {"day 0", Date(0), Zero(kFieldTypeDate), TConvertOutcome::OutOfRange},
        {"day past 9999-12-31", Date(kMaxDayNumber + 1), Zero(kFieldTypeDate), TConvertOutcome::OutOfRange},
        {"9999-12-31", Date(kMaxDayNumber), Date(kMaxDayNumber), TConvertOutcome::Converted},
        {"time of 24 hours", Time(kMSecsPerDay), Zero(kFieldTypeTime), TConvertOutcome::OutOfRange},
        {"timestamp past the calendar to date", Stamp((kMaxDayNumber + 1.0) * kMSecsPerDay), Zero(kFieldTypeDate),
         TConvertOutcome::OutOfRange},
        {"text cut to a string", Str("abcdef", 11), Str("abc", 4), TConvertOutcome::Converted},
    };
    for (const auto& c : cases) {
        Buffer buffer = c.source.bytes;
        // Worked numbers: 32767.9 and 32767.99 truncate to 32767 and fit, 32768.5 truncates to
        // 32768 and does not; 1e15 * 10000 = 1e19 exceeds INT64_MAX; "922337203685477.5808" times
        // 10000 is 2^63, one past INT64_MAX; "12.346" rounds to 12.35 at two places; "--5" and
        // "12x" are no numbers, so they give NotConverted rather than OutOfRange.
        const TConvertOutcome outcome = ConvertFieldValueInRange(c.source.type, c.source.size, c.source.scale,
                                                                 c.target.type, c.target.size, c.target.scale,
                                                                 buffer.data());
        EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(c.outcome)) << c.name;
        // Only a Converted outcome pins the buffer; the other outcomes are checked by their code
        // alone.
        if (outcome == TConvertOutcome::Converted) {
            EXPECT_EQ(buffer, c.target.bytes) << c.name;
        }
    }
}

TEST(ConvertFieldValue, OversizedSizesNeverReachPastTheBuffer) {
    // Declared sizes of 4000 on both sides, and the 'x' fill leaves no terminator, so a read
    // bounded only by the declared size would run past the buffer end.
    Buffer buffer{};
    std::memset(buffer.data(), 'x', buffer.size());  // no terminator anywhere
    EXPECT_TRUE(ConvertFieldValue(kFieldTypeString, 4000, 0, kFieldTypeString, 4000, 0, buffer.data()));
    // The string copy is cut to the buffer and terminated in its last byte.
    EXPECT_EQ(buffer[kValueBufferSize - 1], 0);
    std::memset(buffer.data(), 'x', buffer.size());
    EXPECT_TRUE(ConvertFieldValue(kFieldTypeString, 4000, 0, kFieldTypeBytes, 4000, 0, buffer.data()));
}

TEST(TextToStorageValue, DatesTimesAndTimestamps) {
    // The text is copied into a zeroed buffer so it ends with a zero; the conversion works in
    // place and its result is reported through ok.
    auto convert = [](const char* text, uint8_t type, bool& ok) {
        Buffer b{};
        std::memcpy(b.data(), text, std::strlen(text));
        ok = TextToStorageValue(b.data(), type);
        return b;
    };
    bool ok = false;
    EXPECT_EQ(convert("2001-02-03", kFieldTypeDate, ok), Date(DayOf(2001, 2, 3)).bytes);
    EXPECT_TRUE(ok);
    // An impossible date fails and leaves the kDateDelta day, as ConvertFieldValue does.
    EXPECT_EQ(convert("2001-02-30", kFieldTypeDate, ok), Date(kDateDelta).bytes);
    EXPECT_FALSE(ok);
    // 10:30 PM is 22.5 * 3600000 = 81000000 ms.
    EXPECT_EQ(convert("10:30 PM", kFieldTypeTime, ok), Time(81000000).bytes);
    EXPECT_TRUE(ok);
    // "10" alone is not a time; the failure leaves zero bytes.
    EXPECT_EQ(convert("10", kFieldTypeTime, ok), Time(0).bytes);
    EXPECT_FALSE(ok);
    // 12:00 AM adds no milliseconds, so a time-only text gives exactly kDefaultStamp.
    EXPECT_EQ(convert("12:00 AM", kFieldTypeTimeStamp, ok), Stamp(kDefaultStamp).bytes);
    EXPECT_TRUE(ok);
    EXPECT_EQ(convert("never", kFieldTypeTimeStamp, ok), Stamp(kDefaultStamp).bytes);
    EXPECT_FALSE(ok);
    // Integers are not converted here: the text stays in the buffer and the call returns true.
    EXPECT_EQ(convert("12", kFieldTypeInteger, ok), Str("12", 11).bytes);
    EXPECT_TRUE(ok);

    // A text without a terminator is read within the buffer only.
    std::array<uint8_t, 10> small;
    std::memset(small.data(), '1', small.size());
    // The third argument bounds the read; ten '1' characters with no zero fail as a date and leave
    // the kDateDelta day in the first four bytes.
    EXPECT_FALSE(TextToStorageValue(small.data(), kFieldTypeDate, small.size()));
    EXPECT_EQ(LoadLE<int32_t>(small.data()), kDateDelta);
    EXPECT_FALSE(TextToStorageValue(small.data(), kFieldTypeTimeStamp, 4));
}

TEST(IsValidConstantText, ByFieldType) {
    struct Case {
        const char* text;
        uint8_t type;
        bool valid;
    };
    // The CURRENT_ names match in any letter case. A timestamp takes all three names and date or
    // time text, while a date takes CURRENT_DATE but not CURRENT_TIME. 2001 is no leap year, so
    // 2001-02-29 fails. A boolean takes "false" but not "0", and empty text passes for a small
    // integer. String, bytes and BLOB types accept any text, and number limits follow each type,
    // such as 70000 beyond 16 bits and 2^63 beyond INT64_MAX.
    const Case cases[] = {
        {"current_timestamp", kFieldTypeTimeStamp, true},
        {"Current_Date", kFieldTypeTimeStamp, true},
        {"CURRENT_TIME", kFieldTypeTimeStamp, true},
        {"2001-02-03", kFieldTypeTimeStamp, true},
        {"12:00", kFieldTypeTimeStamp, true},
        {"2001-02-03 12:00", kFieldTypeTimeStamp, true},
        {"tomorrow", kFieldTypeTimeStamp, false},
        {"", kFieldTypeSmallInt, true},
        {"abc", kFieldTypeInteger, false},
        {"CURRENT_DATE", kFieldTypeDate, true},
        {"CURRENT_TIME", kFieldTypeDate, false},
        {"2001-02-29", kFieldTypeDate, false},
        {"current_time", kFieldTypeTime, true},
        {"10:30 PM", kFieldTypeTime, true},
        {"anything", kFieldTypeString, true},
        {"anything", kFieldTypeBytes, true},
        {"anything", kFieldTypeVarBytes, true},
        {"anything", kFieldTypeBlob, true},
        {"false", kFieldTypeBoolean, true},
        {"0", kFieldTypeBoolean, false},
        {"70000", kFieldTypeSmallInt, false},
        {"-1", kFieldTypeWord, false},
        {"65535", kFieldTypeWord, true},
        {"1.5e3", kFieldTypeFloat, true},
        {"inf", kFieldTypeFloat, false},
        {"12.3456789", kFieldTypeBCD, true},
        {"1e20", kFieldTypeBCD, false},
        {"9223372036854775807", kFieldTypeLargeInt, true},
        {"9223372036854775808", kFieldTypeLargeInt, false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidConstantText(c.text, c.type), c.valid) << c.text;
}

}  // namespace
}  // namespace kelpar
