/*
 * Keeps each query parameter's value as a TVariant together with its data type and bound mark. The
 * typed getters convert through the field_values routines and turn an EConvertError into the
 * parameter's own database error, which names both the value and the parameter. GetData writes the
 * value in the native form of DataType, and GetDataSize gives the matching byte count, so the two
 * must see the same DataType. TParams owns its parameters through unique_ptr, finds them
 * case-blind by name, copies values between lists by name, and ParseSQL rewrites ":name" markers
 * into "?", optionally creating parameters as it goes.
 */
#include "components/framework/params.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <cstring>

#include "components/framework/component.h"
#include "components/framework/db_errors.h"
#include "components/framework/field_values.h"
#include "components/framework/fields.h"
#include "platform/convert_error.h"

namespace kelpar {

using namespace field_values;

namespace {

// Runs one conversion of a parameter's value; a failure becomes the
// parameter's own error, which names it.
template <class F>
auto Converted(const TParam& param, F&& convert) -> decltype(convert()) {
    // Only EConvertError is caught, and other exceptions pass through unchanged. RaiseValueError
    // never returns, so the catch block needs no value.
    try {
        return convert();
    } catch (const EConvertError&) {
        param.RaiseValueError();
    }
}

// GetDataSize uses this for bytes and BLOB types, so the size it reports equals the byte count
// GetData copies.
TBytes BytesOf(const TParam& param, const TVariant& value) {
    return Converted(param, [&] { return VarToBytes(value); });
}

}  // namespace

// A null value still marks the parameter Bound. The type is inferred only while DataType is
// ftUnknown, so an ftInteger parameter given a string stays ftInteger. A null value leaves
// ftUnknown.
void TParam::SetValue(const TVariant& value) {
    value_ = value;
    Bound = true;
    if (DataType != ftUnknown) return;
    if (std::holds_alternative<std::string>(value)) DataType = ftString;
    else if (std::holds_alternative<int32_t>(value)) DataType = ftInteger;
    else if (std::holds_alternative<int64_t>(value)) DataType = ftLargeint;
    else if (std::holds_alternative<double>(value)) DataType = ftFloat;
    else if (std::holds_alternative<bool>(value)) DataType = ftBoolean;
    else if (std::holds_alternative<TCurrencyValue>(value)) DataType = ftCurrency;
    else if (std::holds_alternative<TDateTimeValue>(value)) DataType = ftDateTime;
    else if (std::holds_alternative<TBytes>(value)) DataType = ftBlob;
}

// Unlike SetValue, this overrides DataType every time.
void TParam::SetTyped(const TVariant& v, TFieldType type) {
    value_ = v;
    DataType = type;
    Bound = true;
}

// Bound is left as it was, and only the type and value are taken. An ftAutoInc field becomes
// ftInteger.
void TParam::AssignField(const TField& field) {
    DataType = field.DataType() == ftAutoInc ? ftInteger : field.DataType();
    value_ = field.AsVariant();
}

// Name and ParamType are kept; only the value, type and bound mark are copied.
void TParam::AssignValue(const TParam& other) {
    DataType = other.DataType;
    value_ = other.value_;
    Bound = other.Bound;
}

// String sizes come from AsString, so a value that does not convert raises here too. For example,
// "abc" gives 4, and null bytes or BLOB values give 0.
int TParam::GetDataSize() const {
    switch (DataType) {
        case ftString:
        case ftFixedChar:
        case ftWideString:
        case ftGuid: return static_cast<int>(AsString().size()) + 1;
        case ftSmallint:
        case ftWord:
        case ftBoolean: return 2;
        case ftInteger:
        case ftAutoInc:
        case ftLongWord:
        case ftDate:
        case ftTime: return 4;
        case ftLargeint:
        case ftFloat:
        case ftCurrency:
        case ftDateTime: return 8;
        case ftBCD: return static_cast<int>(kBcdSize);
        case ftBytes:
        case ftVarBytes: return static_cast<int>(value_.IsNull() ? 0 : BytesOf(*this, value_).size());
        default:
            if (IsBlobType(DataType)) return static_cast<int>(value_.IsNull() ? 0 : BytesOf(*this, value_).size());
            return 0;
    }
}

// Builds the text of the value in up to three steps: its string form, then its number, then
// "(array)" when neither converts.
void TParam::RaiseValueError() const {
    std::string text;
    try {
        text = VarToString(value_);
    } catch (const EConvertError&) {
        // A date-time beyond the calendar has no date text: its number.
        try {
            text = FloatToText(VarToDouble(value_));
        } catch (const EConvertError&) {
            text = "(array)";
        }
    }
    DatabaseErrorFmt(messages::SInvalidParamValue, {text, Name});
}

// Null counts as 0 and so passes any range that holds 0. For example, 70000 checked against the
// int16 range raises.
int64_t TParam::CheckedInteger(int64_t low, int64_t high) const {
    int64_t value = 0;
    try {
        value = value_.IsNull() ? 0 : VarToInt64(value_);
    } catch (const EConvertError&) {
        RaiseValueError();
    }
    if (value < low || value > high) RaiseValueError();
    return value;
}


std::string TParam::AsString() const {
    return Converted(*this, [&] { return VarToString(value_); });
}

int64_t TParam::AsLargeInt() const {
    return Converted(*this, [&] { return value_.IsNull() ? int64_t{0} : VarToInt64(value_); });
}

double TParam::AsFloat() const {
    return Converted(*this, [&] { return value_.IsNull() ? 0.0 : VarToDouble(value_); });
}

bool TParam::AsBoolean() const {
    return Converted(*this, [&] { return value_.IsNull() ? false : VarToBoolean(value_); });
}

double TParam::AsDateTime() const {
    return Converted(*this, [&] { return value_.IsNull() ? 0.0 : VarToDateTime(value_); });
}

int64_t TParam::AsCurrency() const {
    return Converted(*this, [&] { return value_.IsNull() ? int64_t{0} : VarToCurrency(value_); });
}

// 3000000000 lies beyond INT32_MAX and raises instead of wrapping.
int32_t TParam::AsInteger() const {
    return static_cast<int32_t>(CheckedInteger(INT32_MIN, INT32_MAX));
}

// The buffer must hold at least GetDataSize bytes for the current DataType.
void TParam::GetData(void* buffer) const {
    // Everything is converted and checked before a byte is written, so a
    // refused value leaves the buffer as it was.
    auto put = [buffer](const auto& v) { std::memcpy(buffer, &v, sizeof v); };
    try {
        switch (DataType) {
            case ftString:
            case ftFixedChar:
            case ftWideString:
            case ftGuid: {
                const std::string s = AsString();
                std::memcpy(buffer, s.c_str(), s.size() + 1);
                break;
            }
            case ftSmallint: put(static_cast<int16_t>(CheckedInteger(INT16_MIN, INT16_MAX))); break;
            case ftWord: put(static_cast<uint16_t>(CheckedInteger(0, UINT16_MAX))); break;
            case ftBoolean: put(static_cast<int16_t>(AsBoolean() ? 1 : 0)); break;
            case ftInteger:
            case ftAutoInc: put(static_cast<int32_t>(CheckedInteger(INT32_MIN, INT32_MAX))); break;
            case ftLongWord: put(static_cast<uint32_t>(CheckedInteger(0, UINT32_MAX))); break;
            case ftLargeint: put(AsLargeInt()); break;
            case ftFloat:
            case ftCurrency: {
                // A float column holds finite numbers only, as its field does.
                const double value = AsFloat();
                // NaN and the infinities are refused even though a double could hold them.
                if (!std::isfinite(value)) RaiseValueError();
                put(value);
                break;
            }
            // A conversion that fails here, such as a day outside the calendar, is caught below
            // and reported as a value error.
            case ftDate: put(DateTimeToStoredDate(AsDateTime())); break;
            case ftTime: put(DateTimeToStoredTime(AsDateTime())); break;
            case ftDateTime: put(DateTimeToStoredTimeStamp(AsDateTime())); break;
            case ftBCD: {
                uint8_t bcd[kBcdSize];
                CurrencyToBcd(AsCurrency(), 4, bcd);
                std::memcpy(buffer, bcd, kBcdSize);
                break;
            }
            // Bytes and BLOB types copy the raw bytes, and a null value leaves the buffer
            // untouched.
            default: {
                if (value_.IsNull()) break;
                const TBytes bytes = VarToBytes(value_);
                if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
                break;
            }
        }
    } catch (const EConvertError&) {
        RaiseValueError();
    }
}

// Names are not checked for duplicates. The returned reference stays valid while the list keeps
// the parameter, because unique_ptr keeps its address fixed when the vector grows.
TParam& TParams::CreateParam(TFieldType type, const std::string& name, TParamType paramType) {
    items_.push_back(std::make_unique<TParam>(name, type, paramType));
    return *items_.back();
}

TParam* TParams::FindParam(const std::string& name) {
    for (auto& p : items_) {
        if (SameText(p->Name, name)) return p.get();
    }
    return nullptr;
}

// DatabaseErrorFmt raises, so a null p is never dereferenced.
TParam& TParams::ParamByName(const std::string& name) {
    TParam* p = FindParam(name);
    if (!p) DatabaseErrorFmt(messages::SParameterNotFound, {name});
    return *p;
}

// A parameter with no same-named source keeps its value, and extra source parameters are ignored.
// When names repeat, the first match in the source wins.
void TParams::AssignValues(const TParams& source) {
    for (auto& p : items_) {
        for (const auto& s : source.items_) {
            if (SameText(p->Name, s->Name)) {
                p->AssignValue(*s);
                break;
            }
        }
    }
}

// Every old parameter is destroyed, so references obtained earlier dangle after this call.
void TParams::Assign(const TParams& source) {
    items_.clear();
    for (const auto& s : source.items_) {
        TParam& p = CreateParam(s->DataType, s->Name, s->ParamType);
        p.AssignValue(*s);
    }
}

// Example: "a = :id and b = ':x' and c::int" becomes "a = ? and b = ':x' and c:int", and with
// doCreate one ftUnknown input parameter "id" is added.
std::string TParams::ParseSQL(const std::string& sql, bool doCreate) {
    auto isNameChar = [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return std::isalnum(u) || c == '_' || u >= 0x80;
    };
    std::string out;
    out.reserve(sql.size());
    size_t i = 0;
    const size_t n = sql.size();
    while (i < n) {
        const char c = sql[i];
        // An unterminated quote copies the rest of the text as it is.
        if (c == '\'' || c == '"') {
            // Quoted text is copied as it is; a doubled quote stays inside.
            out += c;
            ++i;
            while (i < n) {
                out += sql[i];
                if (sql[i] == c) {
                    if (i + 1 < n && sql[i + 1] == c) {
                        out += sql[++i];
                    } else {
                        ++i;
                        break;
                    }
                }
                ++i;
            }
            continue;
        }
        if (c != ':') {
            out += c;
            ++i;
            continue;
        }
        // Checked before name parsing, so "::" never starts a marker.
        if (i + 1 < n && sql[i + 1] == ':') {
            out += ':';
            i += 2;
            continue;
        }
        std::string name;
        size_t next = i + 1;
        // Without a closing quote, the ":" is copied and the next pass treats the '"' as the start
        // of quoted text.
        if (next < n && sql[next] == '"') {
            const size_t close = sql.find('"', next + 1);
            if (close == std::string::npos) {
                out += c;
                ++i;
                continue;
            }
            name = sql.substr(next + 1, close - next - 1);
            next = close + 1;
        } else {
            while (next < n && isNameChar(sql[next])) name += sql[next++];
        }
        // A ":" followed by a non-name character, or by an empty quoted name, stays as it is.
        if (name.empty()) {
            out += c;
            ++i;
            continue;
        }
        out += '?';
        // FindParam is case-blind, so ":ID" and ":id" share one parameter, and parameters already
        // present are not created again.
        if (doCreate && !FindParam(name)) CreateParam(ftUnknown, name, ptInput);
        i = next;
    }
    return out;
}

}  // namespace kelpar
