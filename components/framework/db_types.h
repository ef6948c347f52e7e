// The dataset framework's shared vocabulary: dataset states, record fetch
// modes and results, bookmark flags, field types and kinds, option sets,
// data events, and the variant value that fields and parameters exchange.
//
// The framework is the ground the dataset components stand on: it knows
// nothing of the engine. A concrete dataset (the components, or a test's
// in-memory dataset) fills its record buffers and converts nothing: every
// field class reads the engine's value form of its type straight from the
// buffer (see fields.h for the forms).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kelpar {

// What the dataset's active record buffer is being used for. Only Inactive,
// Browse, Edit, Insert and SetKey are lasting states; the others are entered
// for the length of one operation (SetTempState / RestoreState).
enum class TDataSetState {
    dsInactive,
    dsBrowse,
    dsEdit,
    dsInsert,
    dsSetKey,
    dsCalcFields,
    dsFilter,
    dsNewValue,
    dsOldValue,
    dsCurValue,
    dsInternalCalc,
    dsOpening,
};
using enum TDataSetState;

// Which record GetRecord fetches, relative to the cursor.
enum class TGetMode { gmCurrent, gmNext, gmPrior };
using enum TGetMode;

enum class TGetResult { grOK, grBOF, grEOF, grError };
using enum TGetResult;

// A record buffer's bookmark flag; the values are stored in record buffers.
enum class TBookmarkFlag : uint8_t { bfCurrent = 0, bfBOF = 1, bfEOF = 2, bfInserted = 3 };
using enum TBookmarkFlag;

enum class TBlobStreamMode { bmRead = 0, bmWrite = 1, bmReadWrite = 2 };
using enum TBlobStreamMode;

enum class TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };
using enum TFieldKind;

// Field types. The order is fixed: ftBlob to ftTypedBinary is the BLOB run
// that code tests with a range.
enum class TFieldType {
    ftUnknown,
    ftString,
    ftSmallint,
    ftInteger,
    ftWord,
    ftBoolean,
    ftFloat,
    ftCurrency,
    ftBCD,
    ftDate,
    ftTime,
    ftDateTime,
    ftBytes,
    ftVarBytes,
    ftAutoInc,
    ftBlob,
    ftMemo,
    ftGraphic,
    ftFmtMemo,
    ftParadoxOle,
    ftDBaseOle,
    ftTypedBinary,
    ftCursor,
    ftFixedChar,
    ftWideString,
    ftLargeint,
    ftADT,
    ftArray,
    ftReference,
    ftDataSet,
    ftOraBlob,
    ftOraClob,
    ftVariant,
    ftInterface,
    ftIDispatch,
    ftGuid,
    ftTimeStamp,
    ftFMTBcd,
    ftLongWord,
};
using enum TFieldType;

// True for the BLOB types ftBlob..ftTypedBinary and the two Oracle BLOBs.
bool IsBlobType(TFieldType type);
// The type's name as it is written ("ftString"), for messages.
const char* FieldTypeName(TFieldType type);

// A small set over an enumeration whose values are below 32.
template <class E>
class TOptionSet {
public:
    constexpr TOptionSet() = default;
    constexpr TOptionSet(std::initializer_list<E> items) {
        for (E e : items) Include(e);
    }
    constexpr bool Contains(E e) const { return (bits_ & Bit(e)) != 0; }
    constexpr void Include(E e) { bits_ |= Bit(e); }
    constexpr void Exclude(E e) { bits_ &= ~Bit(e); }
    constexpr bool Empty() const { return bits_ == 0; }
    constexpr bool operator==(const TOptionSet&) const = default;

private:
    static constexpr uint32_t Bit(E e) { return uint32_t{1} << static_cast<unsigned>(e); }
    uint32_t bits_ = 0;
};

enum class TLocateOption { loCaseInsensitive, loPartialKey };
using enum TLocateOption;
using TLocateOptions = TOptionSet<TLocateOption>;

enum class TFilterOption { foCaseInsensitive, foNoPartialCompare };
using enum TFilterOption;
using TFilterOptions = TOptionSet<TFilterOption>;

enum class TIndexOption { ixPrimary, ixUnique, ixDescending, ixCaseInsensitive, ixExpression, ixNonMaintained };
using enum TIndexOption;
using TIndexOptions = TOptionSet<TIndexOption>;

enum class TResyncOption { rmExact, rmCenter };
using enum TResyncOption;
using TResyncMode = TOptionSet<TResyncOption>;

// What an OnPostError / OnEditError / OnDeleteError handler asks for.
enum class TDataAction { daFail, daAbort, daRetry };
using enum TDataAction;

// Events a dataset sends to its data sources and their data links. The info
// value is a field (deFieldChange, deRecordChange, deFocusControl: see
// FieldInfo), a distance (deDataSetScroll) or 0.
enum class TDataEvent {
    deFieldChange,
    deRecordChange,
    deDataSetChange,
    deDataSetScroll,
    deLayoutChange,
    deUpdateRecord,
    deUpdateState,
    deCheckBrowseMode,
    dePropertyChange,
    deFieldListChange,
    deFocusControl,
    deParentScroll,
    deConnectChange,
    deReconcileError,
    deDisabledStateChange,
};
using enum TDataEvent;
using TDataEventInfo = intptr_t;

class TField;
inline TDataEventInfo FieldInfo(TField* field) { return reinterpret_cast<TDataEventInfo>(field); }
inline TField* InfoField(TDataEventInfo info) { return reinterpret_cast<TField*>(info); }

// A bookmark: the dataset's own bytes for one record; empty means none.
using TBookmark = std::vector<uint8_t>;
using TBytes = std::vector<uint8_t>;

// A floating date-time: days since 30 December 1899; the fraction, taken
// without its sign, is the time of day. Kept apart from a plain double so a
// variant can tell a date from a number.
struct TDateTimeValue {
    double Value = 0;
    bool operator==(const TDateTimeValue&) const = default;
};

// A currency amount in ten-thousandths (the value x 10,000).
struct TCurrencyValue {
    int64_t Value = 0;
    bool operator==(const TCurrencyValue&) const = default;
};

struct TVariant;
struct TVariantArray {
    std::vector<TVariant> Items;
    bool operator==(const TVariantArray&) const;
};

// A field or parameter value. std::monostate is Null.
using TVariantBase = std::variant<std::monostate, bool, int32_t, int64_t, double, TCurrencyValue,
                                  TDateTimeValue, std::string, TBytes, TVariantArray>;
struct TVariant : TVariantBase {
    using TVariantBase::TVariantBase;
    using TVariantBase::operator=;
    TVariant() = default;
    TVariant(const char* text) : TVariantBase(std::string(text)) {}
    TVariant(int value) : TVariantBase(static_cast<int32_t>(value)) {}

    bool IsNull() const { return std::holds_alternative<std::monostate>(*this); }
    bool IsArray() const { return std::holds_alternative<TVariantArray>(*this); }
    const TVariantBase& Base() const { return *this; }
};

inline bool TVariantArray::operator==(const TVariantArray& other) const {
    if (Items.size() != other.Items.size()) return false;
    for (size_t i = 0; i < Items.size(); ++i) {
        if (Items[i].Base() != other.Items[i].Base()) return false;
    }
    return true;
}

inline const TVariant kNull{};

// Conversions of a variant used by fields and parameters. They follow the
// locale-independent text forms of field_values.h and raise EConvertError
// (platform/convert_error.h) when a value does not convert; Null raises too,
// so callers test IsNull first.
std::string VarToString(const TVariant& v);  // Null gives ""
int64_t VarToInt64(const TVariant& v);
double VarToDouble(const TVariant& v);
int64_t VarToCurrency(const TVariant& v);  // ten-thousandths
bool VarToBoolean(const TVariant& v);
double VarToDateTime(const TVariant& v);   // floating date-time
TBytes VarToBytes(const TVariant& v);

}  // namespace kelpar
