// Conversion of stored values between engine field types.
//
// Supported pairs (source: targets). "raw" copies the first min(source size,
// target size) stored bytes; a BCD is built from a currency with the target's
// scale; integer targets keep the low bits of wider values (the checked
// conversion refuses them).
//   1 string     2 4 5 6 7 8 9 10 11 12 15 18 (text readings)
//   2 date       1 9 11 15
//   4 boolean    1 5 6 8 9 12 15 18
//   5 smallint   1 4 6 7 8 9 12 15 18
//   6 integer    1 4 5 7 8 9 12 15 18
//   7 float      1 4 5 6 8 9 12 15 18  (NaN, infinity and values beyond the
//                                       64-bit range are refused)
//   8 BCD        1 4 5 6 7 9 12 15 18
//   9, 15 bytes  every type but BLOB: raw
//   10 time      1 9 11 15
//   11 timestamp 1 2 9 10 15           (rounded to a whole millisecond first)
//   12 word      1 4 5 6 7 8 9 15 18
//   18 largeint  1 4 5 6 7 8 9 12 15   (to 6: the low 32 bits)
#include "engine/library/base/utils.h"
#include "engine/library/values/fieldconvert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/library/values/bcd.h"
#include "engine/library/values/convert.h"
#include "engine/library/values/datetime.h"
#include "engine/library/values/keybytes.h"
#include "platform/convert_error.h"

namespace kelpar {

namespace {

// The stored timestamp of midnight at the start of day 693,594: 693,594 × 86,400,000 =
// 59,926,521,600,000 milliseconds. It serves both as a time's date part when a time becomes a
// timestamp and as the value a failed text-to-timestamp reading leaves.
constexpr double kDefaultTimeStampMSecs = static_cast<double>(kDateDelta) * kMSecsPerDay;

// Bytes a value of the type occupies in the buffer.
uint16_t ValueSize(uint8_t type, uint16_t size) {
    // Fixed-size types ignore the passed size; variable ones are capped at the buffer so no copy
    // or clear below can run past it.
    const uint16_t fixed = FixedStoredSize(type);
    if (fixed != 0) return fixed;
    return std::min<uint16_t>(size, kValueBufferSize);
}

// Also used to test sources: bytes on either side of a conversion are copied byte for byte instead
// of read as values.
bool IsRawTarget(uint8_t type) { return type == kFieldTypeBytes || type == kFieldTypeVarBytes; }

// Every type whose values this file converts.
bool HasConversions(uint8_t type) {
    // A type outside this list makes ConvertFieldValue answer true with the buffer untouched.
    switch (type) {
        case kFieldTypeString:
        case kFieldTypeDate:
        case kFieldTypeBoolean:
        case kFieldTypeSmallInt:
        case kFieldTypeInteger:
        case kFieldTypeFloat:
        case kFieldTypeBCD:
        case kFieldTypeBytes:
        case kFieldTypeTime:
        case kFieldTypeTimeStamp:
        case kFieldTypeWord:
        case kFieldTypeVarBytes:
        case kFieldTypeLargeInt:
            return true;
        default:
            return false;
    }
}

// A value the target type cannot hold, met by a conversion asked to keep
// values whole.
struct ValueOutOfRange {};

// Lets FromFloat check the 64-bit range only for integer targets; other targets fall through to
// Integer, which answers false for them.
bool IsIntegerTarget(uint8_t type) {
    return type == kFieldTypeSmallInt || type == kFieldTypeWord || type == kFieldTypeInteger ||
           type == kFieldTypeLargeInt;
}

// Only the narrower types are checked; a large integer holds any int64. For example, 70000 fails
// for smallint (max 32767) but fits integer.
bool IntegerFits(uint8_t type, int64_t value) {
    switch (type) {
        case kFieldTypeSmallInt: return value >= INT16_MIN && value <= INT16_MAX;
        case kFieldTypeWord: return value >= 0 && value <= UINT16_MAX;
        case kFieldTypeInteger: return value >= INT32_MIN && value <= INT32_MAX;
        default: return true;
    }
}

// Where a converted value goes: the zeroed buffer and the target's form.
struct Target {
    // Field type of the target, which selects the stored form written.
    uint8_t type;
    // Stored size from ValueSize; for strings it counts the terminator.
    uint16_t size;
    // Decimal places used only when building a BCD.
    uint8_t scale;
    // The caller's buffer, zeroed before any conversion writes to it, so bytes a target leaves
    // unwritten read as zero.
    uint8_t* out;
    // Refuse (ValueOutOfRange) a value the target type cannot hold instead
    // of keeping its low bits.
    bool inRange = false;

    // A size of 0 writes nothing; otherwise at most size - 1 characters are kept and terminated,
    // so size 4 and "hello" store "hel" and a zero.
    void Text(const std::string& text) const {
        if (size == 0) return;
        const size_t n = std::min<size_t>(text.size(), size - 1u);
        std::memcpy(out, text.data(), n);
        out[n] = 0;
    }
    // The buffer is already zeroed, so a shorter copy is followed by zeros; a string target gets
    // its last byte forced to zero in case the copy filled it.
    void Raw(const uint8_t* bytes, uint16_t count) const {
        const uint16_t n = std::min(count, size);
        std::memcpy(out, bytes, n);
        if (type == kFieldTypeString && size > 0) out[size - 1] = 0;
    }
    // The target's scale sets the BCD's places, so digits beyond them are cut here rather than
    // refused.
    void Bcd(Currency value) const {
        TBcd bcd;
        CurrencyToBCD(scale, bcd, value);
        StoreBcd(out, bcd);
    }
    // Stored as a 16-bit little-endian 1 or 0, the form Convert reads back for boolean sources.
    void Boolean(bool value) const { StoreLE<uint16_t>(out, value ? 1 : 0); }
    // Integer targets keep the low bits; the large integer takes all 64.
    bool Integer(int64_t value) const {
        // Checked before the narrowing casts below. Unchecked, 70000 into a smallint keeps its low
        // 16 bits, 4464, and -1 into a word becomes 65535.
        if (inRange && !IntegerFits(type, value)) throw ValueOutOfRange{};
        switch (type) {
            case kFieldTypeSmallInt:
            case kFieldTypeWord:
                StoreLE<uint16_t>(out, static_cast<uint16_t>(value));
                return true;
            case kFieldTypeInteger:
                StoreLE<uint32_t>(out, static_cast<uint32_t>(value));
                return true;
            case kFieldTypeLargeInt:
                StoreLE<int64_t>(out, value);
                return true;
            default:
                // Returning false here marks the pair as unsupported, for example an integer
                // source with a date target.
                return false;
        }
    }
};

// EConvertError from here is caught by the public functions and turned into a false answer or
// NotConverted.
[[noreturn]] void Refuse(const char* why) { throw EConvertError(why); }

// Currency is an int64 scaled by kCurrencyScale; the bounds are tested before multiplying so the
// product cannot overflow.
int64_t CheckedCurrencyOf(int64_t value) {
    if (value > INT64_MAX / kCurrencyScale || value < INT64_MIN / kCurrencyScale)
        Refuse("Value out of currency range");
    return value * kCurrencyScale;
}

// Truncates toward zero; refuses what no 64-bit integer holds.
int64_t TruncateFloat(double value) {
    // Refusing non-finite values first keeps std::trunc and the cast below away from NaN and
    // infinity.
    if (!std::isfinite(value)) Refuse("Floating point value is not a number");
    const double whole = std::trunc(value);
    // The interval is half-open because -2^63 fits an int64 but 2^63 does not; the negated form
    // also rejects NaN. So 9.3e18 is refused.
    if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0))
        Refuse("Floating point value out of integer range");
    return static_cast<int64_t>(whole);
}

// Conversions from an integer-valued source (boolean, 5, 6, 12, 18).
bool FromInteger(uint8_t sourceType, int64_t value, const Target& t) {
    // A boolean source goes only to string, BCD and the integer types; to a boolean or a float it
    // answers false.
    switch (t.type) {
        case kFieldTypeString:
            t.Text(sourceType == kFieldTypeBoolean ? BooleanToText(value != 0) : IntegerToText(value));
            return true;
        case kFieldTypeBoolean:
            if (sourceType == kFieldTypeBoolean) return false;
            t.Boolean(value != 0);
            return true;
        case kFieldTypeFloat:
            if (sourceType == kFieldTypeBoolean) return false;
            StoreDouble(t.out, static_cast<double>(value));
            return true;
        case kFieldTypeBCD:
            // Uses the same bound as CheckedCurrencyOf so an overflow reports OutOfRange instead
            // of EConvertError; a boolean's 0 or 1 always fits.
            if (t.inRange && sourceType != kFieldTypeBoolean &&
                (value > INT64_MAX / kCurrencyScale || value < INT64_MIN / kCurrencyScale)) {
                throw ValueOutOfRange{};
            }
            t.Bcd(CheckedCurrencyOf(sourceType == kFieldTypeBoolean ? (value != 0 ? 1 : 0) : value));
            return true;
        default:
            // Any nonzero stored boolean counts as true and is written as 1.
            if (sourceType == kFieldTypeBoolean) value = value != 0 ? 1 : 0;
            return t.Integer(value);
    }
}

bool FromString(const uint8_t* source, uint16_t sourceSize, const Target& t) {
    // Reads up to the first zero or sourceSize bytes, whichever comes first, so an unterminated
    // string never reads beyond its stored size.
    const std::string text(reinterpret_cast<const char*>(source), strnlen(reinterpret_cast<const char*>(source), sourceSize));
    switch (t.type) {
        case kFieldTypeDate:
            StoreLE<int32_t>(t.out, TextToStoredDate(text));
            return true;
        case kFieldTypeBoolean:
            t.Boolean(TextToBoolean(text));
            return true;
        case kFieldTypeSmallInt:
        case kFieldTypeWord:
        case kFieldTypeInteger:
            // Read whole when the value is to be kept whole: a number beyond
            // 32 bits is out of range, not a text of another kind.
            return t.Integer(t.inRange ? TextToLargeInt(text) : TextToInteger(text));
        case kFieldTypeLargeInt:
            return t.Integer(TextToLargeInt(text));
        case kFieldTypeFloat:
            StoreDouble(t.out, TextToFloat(text));
            return true;
        case kFieldTypeBCD:
            // A number beyond the currency range is out of range, not a
            // text of another kind.
            if (t.inRange && IsFloatText(text) && !IsCurrencyText(text)) throw ValueOutOfRange{};
            t.Bcd(TextToCurrency(text));
            return true;
        case kFieldTypeTime:
            StoreLE<int32_t>(t.out, TextToStoredTime(text));
            return true;
        case kFieldTypeTimeStamp:
            StoreDouble(t.out, TextToStoredTimeStamp(text));
            return true;
        default:
            return false;
    }
}

// Probes FloatToCurrency and turns its EConvertError into false, so the checked path can raise
// ValueOutOfRange instead of a conversion failure.
bool IsCurrencyFloat(double value) {
    try {
        FloatToCurrency(value);
        return true;
    } catch (const EConvertError&) {
        return false;
    }
}

// Float targets never reach here: same-type conversions are handled by ConvertFieldValue before
// Convert runs.
bool FromFloat(double value, const Target& t) {
    switch (t.type) {
        case kFieldTypeString:
            t.Text(FloatToText(value));
            return true;
        case kFieldTypeBoolean:
            // Only NaN is refused; an infinity is nonzero and stores true.
            if (std::isnan(value)) Refuse("Floating point value is not a number");
            t.Boolean(value != 0);
            return true;
        case kFieldTypeBCD:
            if (t.inRange && !IsCurrencyFloat(value)) throw ValueOutOfRange{};
            t.Bcd(FloatToCurrency(value));
            return true;
        default:
            // Checks the same bounds TruncateFloat enforces, so in the checked path 1e20 into an
            // integer target reports OutOfRange rather than NotConverted.
            if (t.inRange && IsIntegerTarget(t.type) &&
                !(std::isfinite(value) && std::trunc(value) >= -9223372036854775808.0 &&
                  std::trunc(value) < 9223372036854775808.0)) {
                throw ValueOutOfRange{};
            }
            return t.Integer(TruncateFloat(value));
    }
}

// An integer target gets the whole part by integer division, which truncates toward zero; range
// checks then happen only in Integer.
bool FromBcd(const uint8_t* source, const Target& t) {
    const Currency value = BCDToCurrency(LoadBcd(source));
    switch (t.type) {
        case kFieldTypeString:
            t.Text(CurrencyToText(value));
            return true;
        case kFieldTypeBoolean:
            t.Boolean(value != 0);
            return true;
        case kFieldTypeFloat:
            StoreDouble(t.out, CurrencyToFloat(value));
            return true;
        default:
            return t.Integer(value / kCurrencyScale);
    }
}

// A date goes only to a string or a timestamp; other targets answer false.
bool FromDate(int32_t day, const Target& t) {
    switch (t.type) {
        case kFieldTypeString:
            t.Text(StoredDateToText(day));
            return true;
        case kFieldTypeTimeStamp:
            // The product is taken in double, so no day number overflows; day 693,594 gives
            // 59,926,521,600,000.
            StoreDouble(t.out, static_cast<double>(day) * kMSecsPerDay);
            return true;
        default:
            return false;
    }
}

// A time has no day, so as a timestamp it is placed on day 693,594; 10:30, stored as 37,800,000,
// becomes 59,926,559,400,000.
bool FromTime(int32_t msecs, const Target& t) {
    switch (t.type) {
        case kFieldTypeString:
            t.Text(StoredTimeToText(msecs));
            return true;
        case kFieldTypeTimeStamp:
            StoreDouble(t.out, kDefaultTimeStampMSecs + msecs);
            return true;
        default:
            return false;
    }
}

// The stamp comes from Convert already rounded, so each target sees the same whole-millisecond
// value.
bool FromTimeStamp(const TTimeStamp& stamp, const Target& t) {
    switch (t.type) {
        case kFieldTypeString:
            t.Text(StoredDateToText(stamp.Date) + " " + StoredTimeToText(stamp.Time));
            return true;
        case kFieldTypeDate:
            StoreLE<int32_t>(t.out, stamp.Date);
            return true;
        case kFieldTypeTime:
            StoreLE<int32_t>(t.out, stamp.Time);
            return true;
        default:
            return false;
    }
}

// Converts `source` into the zeroed target. False for an unsupported pair;
// EConvertError for a value that does not convert.
bool Convert(uint8_t sourceType, uint16_t sourceSize, uint8_t* source, const Target& t) {
    // Timestamps are handled before the raw checks so even a raw copy carries the rounded value; a
    // NaN or out-of-range timestamp raises here for every target.
    if (sourceType == kFieldTypeTimeStamp) {
        // Everything made from a timestamp uses its whole-millisecond value.
        const TTimeStamp stamp = MSecsToTimeStamp(LoadDouble(source));
        // Writes the rounded value back into the local copy, which is what Raw then copies.
        StoreDouble(source, TimeStampToMSecs(stamp));
        if (IsRawTarget(t.type)) {
            t.Raw(source, sourceSize);
            return true;
        }
        return FromTimeStamp(stamp, t);
    }
    // Bytes go raw to every target that reaches here, a string included, whose last byte Raw then
    // zeroes.
    if (sourceType == kFieldTypeBytes || sourceType == kFieldTypeVarBytes) {
        t.Raw(source, sourceSize);
        return true;
    }
    if (IsRawTarget(t.type)) {
        t.Raw(source, sourceSize);
        return true;
    }
    switch (sourceType) {
        case kFieldTypeString: return FromString(source, sourceSize, t);
        case kFieldTypeDate: return FromDate(LoadLE<int32_t>(source), t);
        case kFieldTypeTime: return FromTime(LoadLE<int32_t>(source), t);
        // Boolean and word load as unsigned 16-bit values and smallint as signed, so a negative
        // smallint keeps its sign in the int64.
        case kFieldTypeBoolean: return FromInteger(sourceType, LoadLE<uint16_t>(source), t);
        case kFieldTypeSmallInt: return FromInteger(sourceType, LoadLE<int16_t>(source), t);
        case kFieldTypeWord: return FromInteger(sourceType, LoadLE<uint16_t>(source), t);
        case kFieldTypeInteger: return FromInteger(sourceType, LoadLE<int32_t>(source), t);
        case kFieldTypeLargeInt: return FromInteger(sourceType, LoadLE<int64_t>(source), t);
        case kFieldTypeFloat: return FromFloat(LoadDouble(source), t);
        case kFieldTypeBCD: return FromBcd(source, t);
        default: return false;
    }
}

// The value a failed conversion leaves in the zeroed buffer.
void WriteFailureValue(uint8_t sourceType, uint8_t targetType, uint8_t* value) {
    // Only text sources leave a non-zero failure value: day 693,594 for a date and its midnight
    // for a timestamp; a time and every other target stay zero.
    if (sourceType != kFieldTypeString) return;
    if (targetType == kFieldTypeDate) StoreLE<int32_t>(value, kDateDelta);
    if (targetType == kFieldTypeTimeStamp) StoreDouble(value, kDefaultTimeStampMSecs);
}

bool IsStringType(uint8_t type) { return type == kFieldTypeString; }

// Whether a value in the type's stored form is one the type holds: a finite
// float, a day of the calendar, a time of one day.
bool StoredValueHeld(uint8_t type, const uint8_t* value) {
    switch (type) {
        case kFieldTypeFloat:
            return std::isfinite(LoadDouble(value));
        case kFieldTypeDate: {
            const int32_t day = LoadLE<int32_t>(value);
            return day >= 1 && day <= kMaxDayNumber;
        }
        case kFieldTypeTime: {
            const int32_t msecs = LoadLE<int32_t>(value);
            return msecs >= 0 && msecs < kMSecsPerDay;
        }
        case kFieldTypeTimeStamp: {
            const double msecs = LoadDouble(value);
            // Day 1 starts at 86,400,000 milliseconds; the upper bound is the start of the day
            // after 3,652,059, so the last millisecond of that day is still held.
            return msecs >= static_cast<double>(kMSecsPerDay) &&
                   msecs < (static_cast<double>(kMaxDayNumber) + 1.0) * kMSecsPerDay;
        }
        default:
            return true;
    }
}

}  // namespace

bool ConvertFieldValue(uint8_t sourceType, uint16_t sourceSize, uint8_t sourceScale, uint8_t targetType,
                       uint16_t targetSize, uint8_t targetScale, uint8_t* value) {
    (void)sourceScale;  // no conversion depends on it
    const uint16_t fromSize = ValueSize(sourceType, sourceSize);
    const uint16_t toSize = ValueSize(targetType, targetSize);

    // Same type: strings and bytes are cut to the target size by zeroing past it; fixed-size
    // values stay as they are.
    if (sourceType == targetType) {
        if (IsStringType(sourceType) || IsRawTarget(sourceType)) {
            const uint16_t keep = std::min(fromSize, toSize);
            std::memset(value + keep, 0, kValueBufferSize - keep);
            // A string going from size 20 to size 10 keeps bytes 0 to 9, then byte 9 becomes zero,
            // leaving nine characters.
            if (IsStringType(sourceType) && toSize > 0) value[toSize - 1] = 0;
        }
        return true;
    }
    // Tested before the BLOB check, so a type without conversions always answers true untouched.
    if (!HasConversions(sourceType)) return true;
    if (IsRawTarget(sourceType) && targetType == kFieldTypeBlob) return false;

    // The target writes into the same buffer, so the source is read from this copy.
    uint8_t source[kValueBufferSize];
    std::memcpy(source, value, kValueBufferSize);
    std::memset(value, 0, kValueBufferSize);
    const Target target{targetType, toSize, targetScale, value};
    try {
        return Convert(sourceType, fromSize, source, target);
    } catch (const EConvertError&) {
        // Clears anything a conversion wrote before failing, so only the failure value remains.
        std::memset(value, 0, kValueBufferSize);
        WriteFailureValue(sourceType, targetType, value);
        return false;
    }
}

TConvertOutcome ConvertFieldValueInRange(uint8_t sourceType, uint16_t sourceSize, uint8_t sourceScale,
                                         uint8_t targetType, uint16_t targetSize, uint8_t targetScale,
                                         uint8_t* value) {
    (void)sourceScale;  // no conversion depends on it
    // Different types with conversions on neither raw side nor a timestamp source take the checked
    // path; every other case uses ConvertFieldValue and gets only the final held-value check.
    if (sourceType != targetType && HasConversions(sourceType) && !IsRawTarget(targetType) &&
        !IsRawTarget(sourceType) && sourceType != kFieldTypeTimeStamp) {
        uint8_t source[kValueBufferSize];
        std::memcpy(source, value, kValueBufferSize);
        std::memset(value, 0, kValueBufferSize);
        // The trailing true sets inRange, making Integer and the From functions raise
        // ValueOutOfRange instead of keeping low bits.
        const Target target{targetType, ValueSize(targetType, targetSize), targetScale, value, true};
        try {
            if (!Convert(sourceType, ValueSize(sourceType, sourceSize), source, target)) {
                std::memset(value, 0, kValueBufferSize);
                return TConvertOutcome::NotConverted;
            }
        } catch (const ValueOutOfRange&) {
            // Puts the source bytes back, so an OutOfRange answer leaves the caller's original
            // value in place.
            std::memcpy(value, source, kValueBufferSize);
            return TConvertOutcome::OutOfRange;
        } catch (const EConvertError&) {
            std::memset(value, 0, kValueBufferSize);
            WriteFailureValue(sourceType, targetType, value);
            return TConvertOutcome::NotConverted;
        }
    } else if (!ConvertFieldValue(sourceType, sourceSize, sourceScale, targetType, targetSize, targetScale, value)) {
        return TConvertOutcome::NotConverted;
    }
    // Applies to both paths, so an infinite float or a date of day 0 reports OutOfRange even when
    // no conversion took place.
    return StoredValueHeld(targetType, value) ? TConvertOutcome::Converted : TConvertOutcome::OutOfRange;
}

bool TextToStorageValue(uint8_t* buffer, uint8_t fieldType, size_t bufferSize) {
    if (fieldType != kFieldTypeDate && fieldType != kFieldTypeTime && fieldType != kFieldTypeTimeStamp)
        return true;
    const size_t stored = FixedStoredSize(fieldType);
    // A buffer too small for the stored form answers false with the text left as it was.
    if (bufferSize < stored) return false;
    const size_t length = strnlen(reinterpret_cast<const char*>(buffer), bufferSize);
    const std::string text(reinterpret_cast<const char*>(buffer), length);
    // Clears the text and its terminator, or the stored size if larger, within bufferSize, so no
    // text bytes remain after the stored value.
    std::memset(buffer, 0, std::min(bufferSize, std::max(length + 1, stored)));
    try {
        if (fieldType == kFieldTypeDate) StoreLE<int32_t>(buffer, TextToStoredDate(text));
        else if (fieldType == kFieldTypeTime) StoreLE<int32_t>(buffer, TextToStoredTime(text));
        else StoreDouble(buffer, TextToStoredTimeStamp(text));
        return true;
    } catch (const EConvertError&) {
        // The failure values match WriteFailureValue for text sources.
        if (fieldType == kFieldTypeDate) StoreLE<int32_t>(buffer, kDateDelta);
        else if (fieldType == kFieldTypeTime) StoreLE<int32_t>(buffer, 0);
        else StoreDouble(buffer, kDefaultTimeStampMSecs);
        return false;
    }
}

bool IsValidConstantText(const std::string& text, uint8_t fieldType) {
    // An empty text always passes, for every type.
    if (text.empty()) return true;
    switch (fieldType) {
        case kFieldTypeString:
        case kFieldTypeBytes:
        case kFieldTypeVarBytes:
            return true;
        case kFieldTypeDate:
            return SameTextAscii(text, "CURRENT_DATE") || IsDateText(text);
        case kFieldTypeBoolean:
            return IsBooleanText(text);
        case kFieldTypeSmallInt:
            return IsSmallIntText(text);
        case kFieldTypeInteger:
            return IsIntegerText(text);
        case kFieldTypeFloat:
            return IsFloatText(text);
        case kFieldTypeBCD:
            return IsCurrencyText(text);
        case kFieldTypeTime:
            return SameTextAscii(text, "CURRENT_TIME") || IsTimeText(text);
        case kFieldTypeTimeStamp:
            // A timestamp takes any of the three keywords and any date, time, or date-and-time
            // text.
            return SameTextAscii(text, "CURRENT_TIMESTAMP") || SameTextAscii(text, "CURRENT_DATE") ||
                   SameTextAscii(text, "CURRENT_TIME") || IsDateText(text) || IsDateTimeText(text) ||
                   IsTimeText(text);
        case kFieldTypeWord:
            return IsWordText(text);
        case kFieldTypeLargeInt:
            return IsLargeIntText(text);
        // Types with no text check, BLOB among them, accept any text.
        default:
            return true;
    }
}

}  // namespace kelpar
