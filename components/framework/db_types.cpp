/*
 * Converts a TVariant into the plain forms that fields and parameters read: text, 64-bit integer,
 * double, currency ten-thousandths, boolean, floating date-time and bytes. It also supplies two
 * field-type helpers. The string, integer and double conversions visit every alternative of the
 * variant. The other conversions handle a few alternatives directly and send the rest on to
 * VarToInt64 or VarToDouble. A value with no such form ends in CannotConvert, which throws
 * EConvertError naming the target. Text is read and written with the locale-independent forms of
 * field_values.
 */
#include "components/framework/db_types.h"

#include <cmath>
#include <limits>

#include "components/framework/field_values.h"
#include "platform/convert_error.h"

namespace kelpar {

using namespace field_values;

namespace {

// Marked noreturn so the visitors' refusing branches can stand in functions that must return a
// value.
[[noreturn]] void CannotConvert(const char* target) {
    throw EConvertError(std::string("Could not convert variant to ") + target);
}

int64_t RoundToInt64(double value, const char* target) {
    // Refuses NaN, infinities and anything outside [-2^63, 2^63) before llround, whose result
    // cannot hold them. The upper literal is 2^63 itself, so 1e19 throws, while -2^63 is exact and
    // allowed.
    if (!std::isfinite(value) || value >= 9.2233720368547758e18 || value < -9.2233720368547758e18) {
        CannotConvert(target);
    }
    return std::llround(value);
}

}  // namespace

bool IsBlobType(TFieldType type) {
    // Relies on the fixed enum order: the range covers ftBlob through ftTypedBinary, seven types.
    // The two Oracle types lie outside that run and are tested by name.
    return (type >= ftBlob && type <= ftTypedBinary) || type == ftOraBlob || type == ftOraClob;
}

const char* FieldTypeName(TFieldType type) {
    // Indexed by the enumerator's value, so the names must stay in exactly the TFieldType order. A
    // value past the end, such as a cast integer, gives "ftUnknown".
    static const char* const kNames[] = {
        "ftUnknown", "ftString",     "ftSmallint",  "ftInteger",  "ftWord",      "ftBoolean",  "ftFloat",
        "ftCurrency", "ftBCD",       "ftDate",      "ftTime",     "ftDateTime",  "ftBytes",    "ftVarBytes",
        "ftAutoInc", "ftBlob",       "ftMemo",      "ftGraphic",  "ftFmtMemo",   "ftParadoxOle", "ftDBaseOle",
        "ftTypedBinary", "ftCursor", "ftFixedChar", "ftWideString", "ftLargeint", "ftADT",     "ftArray",
        "ftReference", "ftDataSet",  "ftOraBlob",   "ftOraClob",  "ftVariant",   "ftInterface", "ftIDispatch",
        "ftGuid",    "ftTimeStamp",  "ftFMTBcd",    "ftLongWord",
    };
    const auto i = static_cast<size_t>(type);
    return i < sizeof kNames / sizeof kNames[0] ? kNames[i] : "ftUnknown";
}

std::string VarToString(const TVariant& v) {
    struct Visitor {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(bool b) const { return BooleanToText(b); }
        std::string operator()(int32_t i) const { return std::to_string(i); }
        std::string operator()(int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return FloatToText(d); }
        std::string operator()(TCurrencyValue c) const { return CurrencyToText(c.Value); }
        std::string operator()(TDateTimeValue d) const {
            // A whole day number shows as a date alone. Any fraction, including that of a negative
            // date-time, shows as date and time through the stored timestamp. Values beyond the
            // calendar throw from DateTimeToStoredDate.
            if (d.Value == std::trunc(d.Value)) return StoredDateToText(DateTimeToStoredDate(d.Value));
            return StoredTimeStampToText(DateTimeToStoredTimeStamp(d.Value));
        }
        std::string operator()(const std::string& s) const { return s; }
        // Each byte becomes one char, copied raw with no encoding.
        std::string operator()(const TBytes& b) const { return std::string(b.begin(), b.end()); }
        std::string operator()(const TVariantArray&) const { CannotConvert("string"); }
    };
    return std::visit(Visitor{}, v.Base());
}

int64_t VarToInt64(const TVariant& v) {
    struct Visitor {
        int64_t operator()(std::monostate) const { CannotConvert("integer"); }
        int64_t operator()(bool b) const { return b ? 1 : 0; }
        int64_t operator()(int32_t i) const { return i; }
        int64_t operator()(int64_t i) const { return i; }
        int64_t operator()(double d) const { return RoundToInt64(d, "integer"); }
        int64_t operator()(TCurrencyValue c) const {
            // In whole numbers: a double holds no more than 53 bits, and an
            // amount beyond them would round on the wrong side of a half.
            int64_t whole = c.Value / kCurrencyScale;
            const int64_t rest = c.Value % kCurrencyScale;  // the sign of the value
            // Rounds halves away from zero. For 2.5 stored as 2.5 x kCurrencyScale, rest is
            // exactly half and the result is 3. For -2.5 the result is -3, and for 2.4999 it is 2.
            if (rest >= kCurrencyScale / 2) ++whole;
            else if (rest <= -kCurrencyScale / 2) --whole;
            return whole;
        }
        // Only the day part counts: trunc drops the time of day toward zero before the range
        // check, so -1.5 gives -1.
        int64_t operator()(TDateTimeValue d) const { return RoundToInt64(std::trunc(d.Value), "integer"); }
        int64_t operator()(const std::string& s) const { return TextToInt64(s); }
        int64_t operator()(const TBytes&) const { CannotConvert("integer"); }
        int64_t operator()(const TVariantArray&) const { CannotConvert("integer"); }
    };
    return std::visit(Visitor{}, v.Base());
}

double VarToDouble(const TVariant& v) {
    struct Visitor {
        double operator()(std::monostate) const { CannotConvert("float"); }
        double operator()(bool b) const { return b ? 1 : 0; }
        double operator()(int32_t i) const { return i; }
        double operator()(int64_t i) const { return static_cast<double>(i); }
        double operator()(double d) const { return d; }
        double operator()(TCurrencyValue c) const { return static_cast<double>(c.Value) / kCurrencyScale; }
        double operator()(TDateTimeValue d) const { return d.Value; }
        double operator()(const std::string& s) const { return TextToFloat(s); }
        double operator()(const TBytes&) const { CannotConvert("float"); }
        double operator()(const TVariantArray&) const { CannotConvert("float"); }
    };
    return std::visit(Visitor{}, v.Base());
}

int64_t VarToCurrency(const TVariant& v) {
    // Currency passes unchanged and text is read as currency directly, so neither goes through a
    // double.
    if (const auto* c = std::get_if<TCurrencyValue>(&v)) return c->Value;
    if (const auto* s = std::get_if<std::string>(&v)) return TextToCurrency(*s);
    if (std::holds_alternative<int32_t>(v) || std::holds_alternative<int64_t>(v) || std::holds_alternative<bool>(v)) {
        const int64_t i = VarToInt64(v);
        // Testing against max/min divided by the scale keeps i * kCurrencyScale inside int64, so
        // the product cannot overflow.
        if (i > std::numeric_limits<int64_t>::max() / kCurrencyScale ||
            i < std::numeric_limits<int64_t>::min() / kCurrencyScale) {
            CannotConvert("currency");
        }
        return i * kCurrencyScale;
    }
    // Every other alternative goes through VarToDouble, which refuses Null, bytes and arrays. A
    // date-time thus becomes its day count times the scale, rounded, and a product out of range
    // throws.
    return RoundToInt64(VarToDouble(v) * kCurrencyScale, "currency");
}

bool VarToBoolean(const TVariant& v) {
    if (const auto* b = std::get_if<bool>(&v)) return *b;
    if (const auto* s = std::get_if<std::string>(&v)) return TextToBoolean(*s);
    // These are refused here rather than in VarToDouble, so the message names boolean, not float.
    if (v.IsNull() || std::holds_alternative<TBytes>(v) || v.IsArray()) CannotConvert("boolean");
    const double d = VarToDouble(v);
    // NaN is no number at all, so neither true nor false (it differs from 0).
    if (std::isnan(d)) CannotConvert("boolean");
    // Any nonzero number is true, including a currency amount below one unit and a time-only
    // date-time.
    return d != 0;
}

double VarToDateTime(const TVariant& v) {
    if (const auto* s = std::get_if<std::string>(&v)) {
        // Text without '-' is read as a time of day only, so "12:00 PM" gives 0.5. Text with a
        // date part is read as a timestamp, with an optional time after a blank.
        if (s->find('-') == std::string::npos) return StoredTimeToDateTime(TextToStoredTime(*s));
        return StoredTimeStampToDateTime(TextToStoredTimeStamp(*s));
    }
    // Booleans have no date form, although VarToDouble would take them. Every other numeric
    // alternative is taken as the day count itself.
    if (std::holds_alternative<bool>(v)) CannotConvert("date");
    return VarToDouble(v);
}

TBytes VarToBytes(const TVariant& v) {
    if (const auto* b = std::get_if<TBytes>(&v)) return *b;
    if (const auto* s = std::get_if<std::string>(&v)) return TBytes(s->begin(), s->end());
    // Only bytes and text convert, and text gives its chars as bytes, the reverse of VarToString's
    // bytes branch.
    CannotConvert("bytes");
}

}  // namespace kelpar
