// Query parameters: a named value with a data type, written into a value
// buffer in the engine's native form of that type (as fields do), and the
// parser that turns ":name" markers of an SQL text into "?".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "components/framework/db_types.h"

namespace kelpar {

class TField;

enum class TParamType { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };
using enum TParamType;

class TParam {
public:
    TParam() = default;
    TParam(const std::string& name, TFieldType type, TParamType paramType)
        : Name(name), DataType(type), ParamType(paramType) {}

    std::string Name;
    TFieldType DataType = ftUnknown;
    TParamType ParamType = ptUnknown;
    // The program gave the value (the master source fills only unbound ones).
    bool Bound = false;

    const TVariant& Value() const { return value_; }
    // Stores the value; the type follows it while it is still unknown.
    void SetValue(const TVariant& value);
    bool IsNull() const { return value_.IsNull(); }
    void Clear() { value_ = TVariant(); }

    // The getters raise "'%s' is not a valid value for parameter '%s'" for a
    // value that does not convert (or, for AsInteger, lies beyond 32 bits).
    std::string AsString() const;
    void SetAsString(const std::string& v) { SetTyped(TVariant(v), ftString); }
    int32_t AsInteger() const;
    void SetAsInteger(int32_t v) { SetTyped(TVariant(v), ftInteger); }
    int64_t AsLargeInt() const;
    void SetAsLargeInt(int64_t v) { SetTyped(TVariant(v), ftLargeint); }
    double AsFloat() const;
    void SetAsFloat(double v) { SetTyped(TVariant(v), ftFloat); }
    bool AsBoolean() const;
    void SetAsBoolean(bool v) { SetTyped(TVariant(v), ftBoolean); }
    double AsDateTime() const;
    void SetAsDateTime(double v) { SetTyped(TVariant(TDateTimeValue{v}), ftDateTime); }
    void SetAsDate(double v) { SetTyped(TVariant(TDateTimeValue{v}), ftDate); }
    void SetAsTime(double v) { SetTyped(TVariant(TDateTimeValue{v}), ftTime); }
    int64_t AsCurrency() const;
    void SetAsCurrency(int64_t v) { SetTyped(TVariant(TCurrencyValue{v}), ftCurrency); }
    void SetAsMemo(const std::string& v) { SetTyped(TVariant(v), ftMemo); }
    void SetAsBlob(const TBytes& v) { SetTyped(TVariant(v), ftBlob); }
    std::string Text() const { return AsString(); }

    // Raises "'%s' is not a valid value for parameter '%s'" for the value.
    [[noreturn]] void RaiseValueError() const;

    // Takes the field's value and data type (the master source's field).
    void AssignField(const TField& field);
    // Takes another parameter's value, type and bound mark.
    void AssignValue(const TParam& other);

    // Bytes of the native value: the text and its terminator for strings,
    // the text's length for BLOB types, the type's size otherwise.
    int GetDataSize() const;
    // Writes the native value (GetDataSize bytes). A value that does not
    // convert to the type or lies beyond what the type holds (70000 as a
    // small integer, NaN as a float, a day outside the calendar) raises
    // "'%s' is not a valid value for parameter '%s'" and writes nothing.
    void GetData(void* buffer) const;

private:
    void SetTyped(const TVariant& v, TFieldType type);
    // The value as an integer within [low, high], else ValueError.
    int64_t CheckedInteger(int64_t low, int64_t high) const;

    TVariant value_;
};

class TParams {
public:
    int Count() const { return static_cast<int>(items_.size()); }
    TParam& operator[](int index) { return *items_.at(static_cast<size_t>(index)); }
    const TParam& operator[](int index) const { return *items_.at(static_cast<size_t>(index)); }

    TParam& CreateParam(TFieldType type, const std::string& name, TParamType paramType);
    TParam* FindParam(const std::string& name);  // case-blind
    TParam& ParamByName(const std::string& name);  // raises "Parameter '%s' not found"
    void Clear() { items_.clear(); }
    // Each parameter takes the value of the same-named one in `source`.
    void AssignValues(const TParams& source);
    void Assign(const TParams& source);

    // Replaces every ":name" outside quoted text with "?" and returns the
    // text; with doCreate, one parameter per distinct name is added in order
    // of first use. A name is letters, digits and "_", or any text in double
    // quotes (:"two words"); "::" stands for one ":"; a ":" followed by
    // anything else stays.
    std::string ParseSQL(const std::string& sql, bool doCreate);

private:
    std::vector<std::unique_ptr<TParam>> items_;
};

}  // namespace kelpar
