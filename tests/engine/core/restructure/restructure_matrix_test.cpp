// Every field type converted into every other by a full rebuild, over edge
// values, each record read back by a fresh process and judged against the
// data-lost hook's reports: a value whose meaning changed has a report
// (cause 4, the field) for its record, and a value without one is the same
// value in the new type. One restructure per source type carries a record
// per edge value into one field of each target type at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/cursor/cursor_test_support.h"
#include "engine/core/cursor/indexes/book_cursor_fixture.h"
#include "engine/core/restructure/raw_books.h"
#include "engine/core/restructure/restructure_values.h"
#include "engine/core/session/data_session.h"
#include "engine/core/table/table_blob_access.h"
#include "engine/files/blob/blob_buffer.h"
#include "engine/library/values/convert.h"
#include "engine/library/values/datetime.h"
#include "engine/library/values/fieldconvert.h"
#include "engine/library/values/keybytes.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/table_check.h"
#include "support/temp_dir.h"

namespace kelpar::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// A value in its stored form; for a BLOB field its contents. `null`: no value.
struct Value {
    // True marks a NULL field; bytes is then empty and ignored.
    bool null = false;
    Bytes bytes;
};

Value Null() { return {true, {}}; }
// The value's bytes in the stored little-endian form of T, as many bytes as sizeof(T).
template <typename T>
Value Le(T v) {
    Value value;
    value.bytes.resize(sizeof(T));
    StoreLE<T>(value.bytes.data(), v);
    return value;
}
Value Dbl(double v) {
    Value value;
    value.bytes.resize(8);
    StoreDouble(value.bytes.data(), v);
    return value;
}
Value Txt(const std::string& t) { return {false, Bytes(t.begin(), t.end())}; }
Value Raw(Bytes b) { return {false, std::move(b)}; }
// A 10-byte float holding the long double exactly.
Value Ext(long double v) {
    Bytes b(10, 0);
    // The sign goes in the top bit of the sign-and-exponent word, so -0.0 keeps its sign even
    // though it skips the branch below.
    uint16_t sign_exponent = std::signbit(v) ? 0x8000 : 0;
    if (v != 0) {
        int exponent = 0;
        // frexp splits v into a fraction in [0.5, 1) and an exponent, with v = fraction *
        // 2^exponent. Scaling the fraction by 2^64 gives the 64-bit mantissa with its top bit set.
        // For 2.5: fraction 0.625, exponent 2, mantissa 0xA000000000000000, stored exponent 2 - 1
        // + 16383 = 16384.
        const long double fraction = std::frexp(std::fabs(v), &exponent);
        StoreLE<uint64_t>(b.data(), static_cast<uint64_t>(std::ldexp(fraction, 64)));
        sign_exponent = static_cast<uint16_t>(sign_exponent | (exponent - 1 + 16383));
    }
    StoreLE<uint16_t>(b.data() + 8, sign_exponent);
    return {false, b};
}
Value Bcd(const std::string& text) {
    uint8_t value[kValueBufferSize] = {};
    std::memcpy(value, text.data(), text.size());
    // The text goes through a string-to-BCD conversion done in place in the buffer. A refused text
    // fails the test and names the text, and the fixed BCD size of the buffer is kept.
    EXPECT_TRUE(ConvertFieldValue(kFieldTypeString, 40, 0, kFieldTypeBCD, 0, 4, value)) << text;
    return {false, Bytes(value, value + FixedStoredSize(kFieldTypeBCD))};
}
double Stamp(const std::string& text) { return TextToStoredTimeStamp(text); }

struct Type {
    const char* name;
    uint8_t type;
    uint8_t size;  // declared size; a BCD's places
    // For a BCD target, Fields copies this into the scale, so a target of 2 holds fewer places
    // than a source of 4.
    uint8_t sub_type = kSubTypeNone;
};

// The sources and their edge values (a NULL is added to each).
struct Source {
    Type type;
    std::vector<Value> values;
};

std::vector<Source> Sources() {
    // One stored day number serves both as a date value and, multiplied by kMSecsPerDay, as a
    // timestamp value.
    const int32_t leap_day = TextToStoredDate("2024-02-29");
    return {
        {{"string", kFieldTypeString, 40},
         {Txt(""), Txt("0"), Txt("-2147483648"), Txt("70000"), Txt("1.5"), Txt(" 42 "), Txt("007"), Txt("1e-400"),
          Txt("0.1"), Txt("9223372036854775808"), Txt("TRUE"), Txt("false"), Txt("abc"), Txt("2024-02-29"),
          Txt("0001-01-01"), Txt("9999-12-31"), Txt("2024-02-29 01:45 PM"), Txt("2024-02-29 13:45"), Txt("13:45"),
          Txt("12:00:00.5"), Txt("11:59:59.999 PM"), Txt("24:00"), Txt("2024-02-30"), Txt("1:2:3.4.5"),
          Txt("12:00 AM PM"), Txt(std::string(40, 'x'))}},
        {{"date", kFieldTypeDate, 0},
         {Le<int32_t>(1), Le<int32_t>(kMaxDayNumber), Le<int32_t>(leap_day), Le<int32_t>(kDateDelta)}},
        {{"BLOB", kFieldTypeBlob, 0, kSubTypeMemo}, {Txt("memo"), Txt(std::string(300, 'm'))}},
        {{"boolean", kFieldTypeBoolean, 0}, {Le<uint16_t>(0), Le<uint16_t>(1)}},
        {{"small integer", kFieldTypeSmallInt, 0},
         {Le<int16_t>(-32768), Le<int16_t>(32767), Le<int16_t>(0), Le<int16_t>(-1), Le<int16_t>(1), Le<int16_t>(255)}},
        {{"integer", kFieldTypeInteger, 0},
         {Le<int32_t>(INT32_MIN), Le<int32_t>(INT32_MAX), Le<int32_t>(0), Le<int32_t>(-1), Le<int32_t>(1),
          Le<int32_t>(70000)}},
        {{"float", kFieldTypeFloat, 0},
         {Dbl(0.0), Dbl(-0.0), Dbl(0.1), Dbl(-2.7), Dbl(1.0 / 3), Dbl(2.0), Dbl(1e300),
          Dbl(-std::numeric_limits<double>::max()), Dbl(std::numeric_limits<double>::denorm_min()), Dbl(1e15),
          Dbl(65535.0), Dbl(4294967296.0), Dbl(0.5)}},
        {{"BCD", kFieldTypeBCD, 4},
         {Bcd("0"), Bcd("-1.2345"), Bcd("0.0001"), Bcd("922337203685477.5807"), Bcd("-922337203685477.5808"),
          Bcd("12345678.9"), Bcd("1"), Bcd("0.5")}},
        {{"bytes", kFieldTypeBytes, 8},
         {Raw(Bytes(8, 0)), Raw(Bytes(8, 0xFF)), Raw({'A', 'B', 0, 0, 0, 0, 0, 0}), Raw({1, 0, 0, 0, 0, 0, 0, 0})}},
        {{"time", kFieldTypeTime, 0},
         {Le<int32_t>(0), Le<int32_t>(kMSecsPerDay - 1), Le<int32_t>(43200000), Le<int32_t>(5)}},
        {{"timestamp", kFieldTypeTimeStamp, 0},
         {Dbl(kMSecsPerDay), Dbl((static_cast<double>(kMaxDayNumber) + 1) * kMSecsPerDay - 1),
          Dbl(Stamp("2024-02-29 13:45")), Dbl(Stamp("2024-02-29 13:45") + 0.5),
          Dbl(static_cast<double>(kDateDelta) * kMSecsPerDay + 49500000),
          Dbl(static_cast<double>(leap_day) * kMSecsPerDay)}},
        {{"word", kFieldTypeWord, 0}, {Le<uint16_t>(0), Le<uint16_t>(65535), Le<uint16_t>(1), Le<uint16_t>(40000)}},
        {{"32-bit unsigned", kFieldTypeLongWord, 0},
         {Le<uint32_t>(0), Le<uint32_t>(4294967295u), Le<uint32_t>(65), Le<uint32_t>(70000), Le<uint32_t>(1)}},
        {{"10-byte float", kFieldTypeExtended, 0},
         {Ext(2.5L), Ext(1.0L / 3), Ext(-0.0L), Ext(std::ldexp(1.0L, 1328)), Ext(std::ldexp(1.0L, -16000)), Ext(-1.0L),
          Ext(static_cast<long double>(0.1)), Ext(4294967295.0L)}},
        {{"variable bytes", kFieldTypeVarBytes, 8},
         {Raw(Bytes(8, 0)), Raw(Bytes(8, 0xFF)), Raw({'A', 'B', 0, 0, 0, 0, 0, 0})}},
        {{"large integer", kFieldTypeLargeInt, 0},
         {Le<int64_t>(INT64_MIN), Le<int64_t>(INT64_MAX), Le<int64_t>(0), Le<int64_t>(-1), Le<int64_t>(4294967301),
          Le<int64_t>((int64_t{1} << 53) + 1), Le<int64_t>(5)}},
    };
}

// The targets: every type, strings and bytes shorter than some sources, a
// BCD of fewer places, and the auto-increment field.
std::vector<Type> Targets() {
    // The string target (12) is shorter than the 40-character source texts, and the variable bytes
    // target (4) is shorter than the 8-byte sources. The last entry is the auto-increment target
    // that the test swaps for a plain integer when the rebuild refuses it.
    return {{"string", kFieldTypeString, 12},
            {"date", kFieldTypeDate, 0},
            {"BLOB", kFieldTypeBlob, 0, kSubTypeMemo},
            {"boolean", kFieldTypeBoolean, 0},
            {"small integer", kFieldTypeSmallInt, 0},
            {"integer", kFieldTypeInteger, 0},
            {"float", kFieldTypeFloat, 0},
            {"BCD", kFieldTypeBCD, 2},
            {"bytes", kFieldTypeBytes, 10},
            {"time", kFieldTypeTime, 0},
            {"timestamp", kFieldTypeTimeStamp, 0},
            {"word", kFieldTypeWord, 0},
            {"32-bit unsigned", kFieldTypeLongWord, 0},
            {"10-byte float", kFieldTypeExtended, 0},
            {"variable bytes", kFieldTypeVarBytes, 4},
            {"large integer", kFieldTypeLargeInt, 0},
            {"auto-increment", kFieldTypeInteger, 0, kSubTypeAutoInc}};
}

// ---- What a value means, to judge whether a conversion kept it. ----

struct Meaning {
    // Values of different stored types are reduced to this common form so that a source and its
    // converted target can be compared.
    enum Kind { Null, Number, Text, RawBytes, Day, Time, Stamp, Blob } kind = Null;
    long double number = 0;
    bool binary = false;   // a binary float: decimal texts read to the nearest double
    bool truth = false;    // a boolean: 0 or 1
    bool decimal = false;  // a BCD: its exact text in `text`
    std::string text;      // text, raw bytes, BLOB contents, a BCD's digits
    // A date is held as its day number times kMSecsPerDay, so dates, times and timestamps compare
    // in milliseconds.
    double msecs = 0;      // a day's, time's or timestamp's milliseconds
};

// The BCD's digits as the engine's own conversion to a string writes them, or "?" when that
// conversion refuses.
std::string BcdText(const uint8_t* bytes) {
    uint8_t value[kValueBufferSize] = {};
    std::memcpy(value, bytes, FixedStoredSize(kFieldTypeBCD));
    if (!ConvertFieldValue(kFieldTypeBCD, 0, 0, kFieldTypeString, 60, 0, value)) return "?";
    return reinterpret_cast<const char*>(value);
}

Meaning MeaningOf(const Type& type, const Value& v) {
    Meaning m;
    if (v.null) return m;
    // An empty value's vector has no buffer: point at a byte that is there.
    static const uint8_t kNoBytes[1] = {0};
    const uint8_t* b = v.bytes.empty() ? kNoBytes : v.bytes.data();
    switch (type.type) {
        case kFieldTypeString:
            // strnlen stops at the first zero byte or at the value's size, whichever comes first,
            // so padding zeros are not part of the text.
            m.text = std::string(reinterpret_cast<const char*>(b),
                                 strnlen(reinterpret_cast<const char*>(b), v.bytes.size()));
            // Trailing blanks are not kept (a string is stored without
            // them), and an empty text is no value.
            while (!m.text.empty() && m.text.back() == ' ') m.text.pop_back();
            // Txt("") therefore counts as NULL, and matches a target that became NULL.
            m.kind = m.text.empty() ? Meaning::Null : Meaning::Text;
            break;
        case kFieldTypeBlob:
            m.kind = Meaning::Blob;
            m.text.assign(v.bytes.begin(), v.bytes.end());
            break;
        case kFieldTypeBytes:
        case kFieldTypeVarBytes:
            m.kind = Meaning::RawBytes;
            m.text.assign(v.bytes.begin(), v.bytes.end());
            break;
        case kFieldTypeDate:
            m.kind = Meaning::Day;
            m.msecs = LoadLE<int32_t>(b) * double{kMSecsPerDay};
            break;
        case kFieldTypeTime:
            m.kind = Meaning::Time;
            m.msecs = LoadLE<int32_t>(b);
            break;
        case kFieldTypeTimeStamp:
            m.kind = Meaning::Stamp;
            m.msecs = LoadDouble(b);
            break;
        case kFieldTypeBoolean:
            m.kind = Meaning::Number;
            // truth lets SameText match "TRUE" or "FALSE" in any case against 1 or 0.
            m.truth = true;
            m.number = LoadLE<uint16_t>(b);
            break;
        case kFieldTypeSmallInt:
            m.kind = Meaning::Number;
            m.number = LoadLE<int16_t>(b);
            break;
        case kFieldTypeWord:
            m.kind = Meaning::Number;
            m.number = LoadLE<uint16_t>(b);
            break;
        case kFieldTypeInteger:
            m.kind = Meaning::Number;
            m.number = LoadLE<int32_t>(b);
            break;
        case kFieldTypeLongWord:
            m.kind = Meaning::Number;
            m.number = LoadLE<uint32_t>(b);
            break;
        case kFieldTypeLargeInt:
            m.kind = Meaning::Number;
            m.number = static_cast<long double>(LoadLE<int64_t>(b));
            break;
        case kFieldTypeFloat:
            m.kind = Meaning::Number;
            m.binary = true;
            m.number = LoadDouble(b);
            break;
        case kFieldTypeExtended: {
            m.kind = Meaning::Number;
            m.binary = true;
            const uint16_t se = LoadLE<uint16_t>(b + 8);
            // Reverses Ext: the mantissa is an integer scaled by 2^63 relative to its leading bit.
            // For 2.5, 0xA000000000000000 * 2^(16384 - 16383 - 63) = 2.5.
            m.number = std::ldexp(static_cast<long double>(LoadLE<uint64_t>(b)), (se & 0x7FFF) - 16383 - 63);
            if ((se & 0x8000) != 0) m.number = -m.number;
            break;
        }
        case kFieldTypeBCD:
            m.kind = Meaning::Number;
            m.decimal = true;
            m.text = BcdText(b);
            // The number is read back from the digits, so the exact decimal stays in text for
            // SameDecimal.
            m.number = std::strtold(m.text.c_str(), nullptr);
            break;
    }
    return m;
}

// The number a text is, as a whole (blanks around it aside).
bool TextNumber(const std::string& text, long double& number) {
    // Leading and trailing blanks are cut, so " 42 " reads as 42, and a blank or empty text is no
    // number.
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return false;
    const std::string t = text.substr(first, text.find_last_not_of(' ') - first + 1);
    // Rejects any other character before strtold, which would otherwise read a prefix. "abc",
    // "TRUE" and "13:45" fail here.
    if (t.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
    char* end = nullptr;
    number = std::strtold(t.c_str(), &end);
    // The whole trimmed text must be consumed. "2024-02-29" passes the character check, but
    // strtold stops after 2024, so it is no number.
    return end == t.c_str() + t.size() && std::isfinite(number);
}

// A decimal number (from a text or a BCD) and a number: a binary float keeps
// a decimal when the decimal reads as that very float (and is not a nonzero
// that became zero); anything else must be equal.
bool SameDecimal(long double decimal, const std::string& text, const Meaning& other) {
    // Against an integer, boolean or BCD the numbers must be equal exactly.
    if (!other.binary) return decimal == other.number;
    // A nonzero decimal that became 0.0 or -0.0 lost its value, even though its nearest double may
    // round to a tiny value.
    if (decimal != 0 && other.number == 0) return false;
    const double nearest = std::strtod(text.c_str(), nullptr);
    // The float must be exactly a double, and the decimal text's nearest double must equal it.
    // "0.1" into a float holding the double 0.1 matches; a 10-byte float with bits beyond a
    // double's never matches a decimal.
    return static_cast<long double>(static_cast<double>(other.number)) == other.number &&
           nearest == static_cast<double>(other.number) && std::isfinite(nearest);
}

// How a text source compares with a value of any other kind. A kind it does not list never
// matches, so that conversion must be reported.
bool SameText(const std::string& text, const Meaning& other) {
    switch (other.kind) {
        case Meaning::Text: return text == other.text;
        case Meaning::Number: {
            if (other.truth) {
                auto upper = text;
                for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                return (upper == "TRUE" && other.number == 1) || (upper == "FALSE" && other.number == 0);
            }
            long double number = 0;
            // strtod in SameDecimal skips leading blanks itself, so the untrimmed text gives the
            // same nearest double as the trimmed number.
            return TextNumber(text, number) && SameDecimal(number, text, other);
        }
        case Meaning::Day:
        case Meaning::Stamp: {
            // A date or a timestamp: the text read as a date and time.
            if (!IsDateTimeText(text)) return false;
            // Both sides are in milliseconds, so a text with a time of day matches a date only
            // when that time adds nothing.
            return TextToStoredTimeStamp(text) == other.msecs;
        }
        case Meaning::Time:
            // A time alone.
            return text.find('-') == std::string::npos && IsTimeText(text) && TextToStoredTime(text) == other.msecs;
        default: return false;
    }
}

// Values of two non-raw types.
bool SameMeaning(const Meaning& a, const Meaning& b) {
    // NULL matches only NULL, whatever the other type.
    if (a.kind == Meaning::Null || b.kind == Meaning::Null) return a.kind == b.kind;
    // Raw bytes read as another type are read from raw bytes.
    if (a.kind == Meaning::RawBytes || b.kind == Meaning::RawBytes) return false;
    // BLOB contents match only another BLOB with the same bytes, so a BLOB converted to text or
    // text converted to a BLOB must be reported.
    if (a.kind == Meaning::Blob || b.kind == Meaning::Blob) return a.kind == b.kind && a.text == b.text;
    // A text on either side is judged by SameText against the other side's kind.
    if (a.kind == Meaning::Text) return SameText(a.text, b);
    if (b.kind == Meaning::Text) return SameText(b.text, a);
    if (a.kind == Meaning::Number && b.kind == Meaning::Number) {
        if (a.decimal && b.binary) return SameDecimal(a.number, a.text, b);
        if (b.decimal && a.binary) return SameDecimal(b.number, b.text, a);
        // Otherwise exact equality across integer types, booleans and floats. A boolean 1 equals
        // an integer 1.
        return a.number == b.number;
    }
    // A time alone stands on the first day of the date-time count.
    const double day_zero = static_cast<double>(kDateDelta) * kMSecsPerDay;
    if (a.kind == Meaning::Time && b.kind == Meaning::Stamp) return day_zero + a.msecs == b.msecs;
    if (a.kind == Meaning::Stamp && b.kind == Meaning::Time) return a.msecs == day_zero + b.msecs;
    const auto dated = [](Meaning::Kind k) { return k == Meaning::Day || k == Meaning::Stamp; };
    // A date and a timestamp match when their milliseconds agree. A number against any time kind
    // falls through to the last line and fails on differing kinds.
    if (dated(a.kind) && dated(b.kind)) return a.msecs == b.msecs;
    return a.kind == b.kind && a.msecs == b.msecs;
}

// A value into a raw target: its stored bytes (a text's characters), zeros
// after them; zeros at the end of the value are as the padding of a shorter
// one.
bool SameStoredBytes(const Value& source, const Value& target) {
    // Trailing zeros of the source are dropped. Source 'A','B' and six zeros into a 4-byte target
    // 'A','B',0,0 matches, while eight 0xFF bytes into 4 bytes fails the size check.
    Bytes s = source.bytes;
    while (!s.empty() && s.back() == 0) s.pop_back();
    const Bytes& t = target.bytes;
    if (s.size() > t.size() || !std::equal(s.begin(), s.end(), t.begin())) return false;
    // Every target byte past the source's kept bytes must be zero; an empty text source matches
    // any all-zero target.
    return std::all_of(t.begin() + static_cast<std::ptrdiff_t>(s.size()), t.end(), [](uint8_t c) { return c == 0; });
}

class RestructureMatrixTest : public BookCursorFixture {
protected:
    void SetUp() override {
        BookCursorFixture::SetUp();
        // Restructures in this fixture work in the session's private folder, work_, which ReadBack
        // also uses for its dump file.
        session_->SetPrivateDir(work_.path());
    }

    static std::vector<TFieldDesc> Fields(const std::vector<FieldSpec>& specs) {
        uint16_t record_size = 0;
        std::vector<TFieldDesc> fields = MakeFields(specs, record_size);
        for (TFieldDesc& f : fields) {
            // A BCD field's declared size is its number of places, so Scale and StoredScale take
            // it.
            if (f.FieldType == kFieldTypeBCD) f.Scale = f.StoredScale = f.Size;
        }
        return fields;
    }

    // "books": Mark (dropped by the restructure: its report opens each
    // record's reports), Seq (the record's place), then one field of the
    // source type per target, each holding the record's value.
    void MakeTable(const Source& source, size_t targets) {
        std::vector<FieldSpec> specs = {{"Mark", kFieldTypeSmallInt}, {"Seq", kFieldTypeInteger}};
        for (size_t t = 0; t < targets; ++t) {
            specs.push_back({"T" + std::to_string(t), source.type.type, source.type.size, source.type.sub_type});
        }
        TTableDefinition d;
        d.AllowNoPrimaryIndex = true;
        d.Fields = Fields(specs);
        d.Indexes = {TIndexDesc{}};
        CreateBooksAs(*directory_, d);
        cursor_ = OpenBooks();
        TDataTable& table = *cursor_->Table();
        // One record per source value, in order, so Seq equals the value's index and, later, the
        // index of its reports.
        for (size_t seq = 0; seq < source.values.size(); ++seq) {
            const Value& value = source.values[seq];
            ASSERT_TRUE(PutRawRecord(table, *cursor_, [&](std::vector<uint8_t>& image) {
                // Each field's first byte in the image is set to 1 before its value. A NULL record
                // leaves the zeroed image, and so the flag bytes, untouched for every T field.
                // Mark is never filled.
                image[d.Fields[1].Offset] = 1;
                StoreLE<int32_t>(image.data() + d.Fields[1].Offset + 1, static_cast<int32_t>(seq));
                for (size_t f = 2; f < d.Fields.size() && !value.null; ++f) {
                    uint8_t* at = image.data() + d.Fields[f].Offset;
                    at[0] = 1;
                    if (source.type.type != kFieldTypeBlob) {
                        // An empty value has no bytes to copy (and no buffer).
                        if (!value.bytes.empty()) std::memcpy(at + 1, value.bytes.data(), value.bytes.size());
                        continue;
                    }
                    // BLOB contents are saved as their own blocks under a fresh id. The field
                    // keeps the first block at +1 and the id at +5, the layout DumpRecords reads
                    // back.
                    TTableBlobAccess access(table, *cursor_);
                    TBlobBuffer blob(access);
                    const int32_t id = cursor_->NextBlobId();
                    blob.SetStoredValue(0, id);
                    blob.SetSize(static_cast<int32_t>(value.bytes.size()));
                    if (!value.bytes.empty()) std::memcpy(blob.GetData(), value.bytes.data(), value.bytes.size());
                    blob.Save();
                    StoreLE<int32_t>(at + 1, blob.FirstBlock());
                    StoreLE<int32_t>(at + 5, id);
                }
            }));
        }
        // The table's buffers are flushed before the cursor is dropped and the restructure opens
        // its own exclusive cursor.
        table.FlushBuffers(false, true, true, true, false);
        cursor_.reset();
    }

    // The reports of each record (by its place), as the fields they name.
    std::vector<std::set<std::string>> Restructure(const std::vector<Type>& targets, size_t records) {
        // The new definition leaves out Mark, so the restructure drops it and reports it for each
        // record.
        std::vector<FieldSpec> specs = {{"Seq", kFieldTypeInteger}};
        for (size_t t = 0; t < targets.size(); ++t) {
            specs.push_back({"T" + std::to_string(t), targets[t].type, targets[t].size, targets[t].sub_type});
        }
        TTableDefinition d;
        d.AllowNoPrimaryIndex = true;
        d.Fields = Fields(specs);
        // Field numbers are shifted up by one, past Mark's place in the old layout.
        for (TFieldDesc& f : d.Fields) f.FieldNo = static_cast<int16_t>(f.FieldNo + 1);
        d.Indexes = {TIndexDesc{}};
        std::vector<std::set<std::string>> told;
        TDataCursor c(*directory_);
        c.SetTableName("books");
        c.SetExclusive(true);
        // go_on is set for every report so the restructure carries on. A cause-3 report about Mark
        // starts a new record's set, and each later report, which must be cause 4, names a field
        // of that record.
        c.SetDataLostHook([&](TDataCursor&, uint8_t cause, const std::string& context, bool&, bool& go_on) {
            go_on = true;
            if (cause == 3 && context == "Mark") {
                told.emplace_back();
                return;
            }
            EXPECT_EQ(cause, 4) << context;
            if (told.empty()) {
                ADD_FAILURE() << "a report before the record's first: " << context;
                return;
            }
            told.back().insert(context);
        });
        c.RestructureTable(d, -1, true);
        // The sets follow the order of the Mark reports, taken as the records' places. The resize
        // keeps indexing by record in range even when the count was wrong, which is already a
        // failure.
        EXPECT_EQ(told.size(), records);
        told.resize(records);
        return told;
    }

    // Every record as a fresh process reads it: by Seq, each field's value
    // (a BLOB's contents), in the new types.
    std::vector<std::vector<Value>> ReadBack(size_t records, size_t fields) {
        const std::string dump = work_.path() + "/dump";
        // The reader runs in a separate process with a fresh engine, so nothing cached in this
        // process can hide what was written to the files.
        const int code = RunInChild([&] {
            try {
                return DumpRecords(dump, fields);
            } catch (const EKELPAREngineError& e) {
                std::fprintf(stderr, "the reader failed: %s\n", e.what());
                return 98;
            }
        });
        EXPECT_EQ(code, 0);
        return Parse(dump, records, fields);
    }

    int DumpRecords(const std::string& dump, size_t fields) {
        FreshEngine();
        TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", dir_.path());
        TDataCursor c(*directory);
        c.SetTableName("books");
        c.SetExclusive(true);
        c.OpenCursor();
        std::ofstream out(dump, std::ios::binary);
        if (c.GoToFirst()) {
            do {
                // Position 1 is Seq and positions 2 to fields + 1 are the targets in order.
                for (size_t f = 1; f <= fields + 1; ++f) {
                    const TFieldDesc desc = c.GetFieldDescByPosition(static_cast<int>(f));
                    uint8_t value[kValueBufferSize] = {};
                    bool blank = false;
                    c.GetField(static_cast<int>(f), c.CurrentRecord(), value, blank);
                    std::string bytes;
                    if (!blank && desc.FieldType == kFieldTypeBlob) {
                        TTableBlobAccess access(*c.Table(), c);
                        TBlobBuffer blob(access);
                        const uint8_t* at = c.CurrentRecord() + desc.Offset;
                        blob.SetStoredValue(LoadLE<int32_t>(at + 1), LoadLE<int32_t>(at + 5));
                        blob.Load();
                        bytes.assign(reinterpret_cast<const char*>(blob.GetData()), static_cast<size_t>(blob.Size()));
                    } else if (!blank) {
                        // Fixed-size types copy their fixed stored size, and variable-size types
                        // copy the declared stored size, padding included, which SameStoredBytes
                        // relies on.
                        const uint16_t fixed = FixedStoredSize(desc.FieldType);
                        bytes.assign(reinterpret_cast<const char*>(value), fixed != 0 ? fixed : desc.StoredSize);
                    }
                    const uint32_t size = static_cast<uint32_t>(bytes.size());
                    // Each field is written as one blank byte (1 for NULL), a 4-byte host-order
                    // size, then that many bytes; Parse reads the same layout on the same machine.
                    out.put(blank ? 1 : 0);
                    out.write(reinterpret_cast<const char*>(&size), 4);
                    out.write(bytes.data(), size);
                }
            } while (c.Skip(1) == 1);
        }
        // Any failed write leaves the stream bad and returns 1, which ReadBack reports.
        return out.good() ? 0 : 1;
    }

    static std::vector<std::vector<Value>> Parse(const std::string& dump, size_t records, size_t fields) {
        std::vector<std::vector<Value>> read(records);
        std::ifstream in(dump, std::ios::binary);
        size_t count = 0;
        // The loop condition reads the first field's blank byte, so each pass is one record, and
        // count ends as the number of records read.
        for (char blank = 0; in.get(blank); ++count) {
            std::vector<Value> row;
            for (size_t f = 0; f <= fields; ++f) {
                // A file that ends mid-record leaves a short row, which the test later skips.
                if (f > 0 && !in.get(blank)) break;
                uint32_t size = 0;
                in.read(reinterpret_cast<char*>(&size), 4);
                Value v;
                v.null = blank != 0;
                v.bytes.resize(size);
                in.read(reinterpret_cast<char*>(v.bytes.data()), size);
                row.push_back(v);
            }
            // A NULL or out-of-range Seq cannot place the row, so the row is reported and dropped.
            const int32_t seq = row[0].null ? -1 : LoadLE<int32_t>(row[0].bytes.data());
            if (seq < 0 || static_cast<size_t>(seq) >= records) {
                ADD_FAILURE() << "a record without its place";
                continue;
            }
            // Rows are stored by their Seq, with Seq removed, so read[r][t] is record r's target t
            // in the order the records were made.
            read[static_cast<size_t>(seq)].assign(row.begin() + 1, row.end());
        }
        EXPECT_EQ(count, records);
        return read;
    }

    TempDir work_;
};

// Failure messages show a value's stored bytes in hex, or NULL.
std::string Show(const Value& v) { return v.null ? "NULL" : Hex(v.bytes); }

TEST_F(RestructureMatrixTest, EveryTypeIntoEveryTypeKeepsOrTellsEachValue) {
    for (Source source : Sources()) {
        SCOPED_TRACE(std::string("from ") + source.type.name);
        std::vector<Type> targets = Targets();
        // Every source also gets a NULL record, last, whose Seq is the old count of values.
        source.values.push_back(Null());
        // The cursor is closed before the folder is emptied so that no table of the previous
        // source stays open.
        cursor_.reset();
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directory(dir_.path());
        MakeTable(source, targets.size());
        std::vector<std::set<std::string>> told;
        try {
            told = Restructure(targets, source.values.size());
        } catch (const EKELPAREngineError& e) {
            // Identifiers up to the highest one leave none for the values
            // that cannot be identifiers: refused before anything changed.
            ASSERT_EQ(e.ErrorCode, KELPAR_KEYVIOL);
            // The refusal must name the last field, the auto-increment target, and leave the table
            // as it was: position 3, the first T field, still has the source type. The target then
            // becomes a plain integer and the restructure runs again.
            ASSERT_EQ(e.ErrorField, "T" + std::to_string(targets.size() - 1));
            cursor_ = OpenBooks(false);
            EXPECT_EQ(cursor_->GetFieldDescByPosition(3).FieldType, source.type.type);
            cursor_.reset();
            targets.back() = {"integer", kFieldTypeInteger, 0};
            told = Restructure(targets, source.values.size());
        }
        EXPECT_TRUE(TableFilesSound(Folder(), "books"));
        const auto read = ReadBack(source.values.size(), targets.size());
        for (size_t r = 0; r < source.values.size(); ++r) {
            const Value& before = source.values[r];
            // A record that came back short or not at all has already failed an expectation, so
            // its fields are not judged.
            if (read[r].size() != targets.size()) continue;
            for (size_t t = 0; t < targets.size(); ++t) {
                // A field reported for this record may hold anything, so only unreported values
                // must keep their meaning.
                if (told[r].count("T" + std::to_string(t)) != 0) continue;
                const Value& after = read[r][t];
                const Type& target = targets[t];
                const auto raw = [](uint8_t type) { return type == kFieldTypeBytes || type == kFieldTypeVarBytes; };
                bool same = false;
                // A non-NULL value into a raw target is judged by its stored bytes. BLOB sources
                // and NULLs go through meanings, where raw bytes never match, so they must have
                // been reported.
                if (raw(target.type) && !before.null && !after.null && source.type.type != kFieldTypeBlob) {
                    // Into bytes: the value's stored bytes (a text's
                    // characters), zeros after them.
                    same = SameStoredBytes(before, after);
                } else {
                    same = SameMeaning(MeaningOf(source.type, before), MeaningOf(target, after));
                }
                EXPECT_TRUE(same) << source.type.name << " " << Show(before) << " into " << target.name << " became "
                                  << Show(after) << " untold";
            }
        }
    }
}

}  // namespace
}  // namespace kelpar::testing
