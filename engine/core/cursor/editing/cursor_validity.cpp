// Default values, validity checks and computed columns. The minimum,
// maximum and default texts of the table's fields are read once per loaded
// field list into stored-form values (a bad text raises
// KELPAR_INVALIDVCHKSTRUCT naming the field); the CURRENT_DATE, CURRENT_TIME
// and CURRENT_TIMESTAMP defaults read the clock of the system services each
// time a buffer is filled.
#include <array>
#include <cstring>
#include <exception>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/table/data_table.h"
#include "engine/library/base/errors.h"
#include "engine/library/base/utils.h"
#include "engine/library/collation/collation.h"
#include "engine/library/expressions/expevaluator.h"
#include "engine/library/expressions/exptoken.h"
#include "engine/library/values/bcd.h"
#include "engine/library/values/convert.h"
#include "engine/library/values/datetime.h"
#include "engine/library/values/fieldconvert.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"
#include "platform/system.h"

namespace kelpar {

namespace {

// Which clock reading replaces a default when a buffer is filled. LoadFieldRules picks it from the
// default text, and ApplyDefaults switches on it. kNoClock (zero) means the parsed default bytes
// are used as they are.
enum TClock : uint8_t { kNoClock = 0, kToday, kTimeOfDay, kNowStamp, kTodayStamp, kTimeOfDayStamp };

using TValue = std::array<uint8_t, kValueBufferSize>;

// These turn a clock or parsed TDateTime into the stored forms. A date and a time are each the
// matching int32 half of the time stamp, and a timestamp is its millisecond count as a double.
int32_t StoredDate(TDateTime value) { return DateTimeToTimeStamp(value).Date; }
int32_t StoredTime(TDateTime value) { return DateTimeToTimeStamp(value).Time; }
double StoredStamp(TDateTime value) { return TimeStampToMSecs(DateTimeToTimeStamp(value)); }

// Only these types get minimum and maximum bounds. For any other type the bound texts are ignored
// by LoadFieldRules, and CheckMinMax reports the value as within bounds.
bool IsOrderedType(uint8_t type) {
    switch (type) {
        case kFieldTypeString:
        case kFieldTypeDate:
        case kFieldTypeSmallInt:
        case kFieldTypeInteger:
        case kFieldTypeWord:
        case kFieldTypeLargeInt:
        case kFieldTypeFloat:
        case kFieldTypeBCD:
        case kFieldTypeTime:
        case kFieldTypeTimeStamp: return true;
        default: return false;
    }
}

// A bound text in the form the comparison uses: the stored form, except a
// BCD bound, which is kept as a currency value.
void ParseBound(const TFieldDesc& field, const std::string& text, uint8_t* out) {
    // For a string, out must be zero-filled beforehand: at most kValueBufferSize - 1 bytes are
    // copied, so the last byte stays a terminator. The three small integer types are widened to
    // int64, so a bound outside the field's range keeps its value; a Word maximum of "70000" stays
    // 70000. A text the Text* readers reject leaves here as an exception for the caller to report.
    switch (field.FieldType) {
        case kFieldTypeString: std::memcpy(out, text.data(), std::min<size_t>(text.size(), kValueBufferSize - 1)); break;
        case kFieldTypeDate: StoreLE<int32_t>(out, StoredDate(TextToDate(text))); break;
        case kFieldTypeSmallInt:
        case kFieldTypeInteger:
        case kFieldTypeWord: StoreLE<int64_t>(out, TextToInteger(text)); break;
        case kFieldTypeLargeInt: StoreLE<int64_t>(out, TextToLargeInt(text)); break;
        case kFieldTypeFloat: StoreDouble(out, TextToFloat(text)); break;
        case kFieldTypeBCD: StoreLE<int64_t>(out, TextToCurrency(text)); break;
        case kFieldTypeTime: StoreLE<int32_t>(out, StoredTime(TextToTime(text))); break;
        case kFieldTypeTimeStamp: StoreDouble(out, StoredStamp(TextToDateTime(text))); break;
        default: break;
    }
}

// Only operator< is used. When either double is NaN, both tests fail, so the result is 0 (equal).
template <typename T>
int Compare(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// The stored value against a parsed bound: -1, 0 or 1.
int CompareWithBound(const TFieldDesc& field, const uint8_t* value, const uint8_t* bound, uint16_t language,
                     uint16_t sort) {
    // Each bound is read back in the exact width ParseBound stored it in. Integers are widened to
    // int64 on both sides, and a BCD value is turned into a saturated currency value to meet its
    // currency bound. A type not listed here gives 0, which passes both the minimum and the
    // maximum test.
    switch (field.FieldType) {
        case kFieldTypeString: {
            // The buffer is one byte longer than any stored string, so the text is terminated even
            // when the field fills every byte.
            std::array<char, kValueBufferSize + 1> text{};
            std::memcpy(text.data(), value, std::min<size_t>(field.StoredSize, kValueBufferSize));
            return CompareStrings(language, sort, text.data(), reinterpret_cast<const char*>(bound), 0, false);
        }
        case kFieldTypeDate:
        case kFieldTypeTime: return Compare(LoadLE<int32_t>(value), LoadLE<int32_t>(bound));
        case kFieldTypeSmallInt: return Compare<int64_t>(LoadLE<int16_t>(value), LoadLE<int64_t>(bound));
        case kFieldTypeInteger: return Compare<int64_t>(LoadLE<int32_t>(value), LoadLE<int64_t>(bound));
        case kFieldTypeWord: return Compare<int64_t>(LoadLE<uint16_t>(value), LoadLE<int64_t>(bound));
        case kFieldTypeLargeInt: return Compare(LoadLE<int64_t>(value), LoadLE<int64_t>(bound));
        case kFieldTypeFloat: return Compare(LoadDouble(value), LoadDouble(bound));
        case kFieldTypeBCD:
            return Compare<int64_t>(BCDToCurrencySaturated(LoadBcd(value)), LoadLE<int64_t>(bound));
        case kFieldTypeTimeStamp: return Compare(LoadDouble(value), LoadDouble(bound));
        default: return 0;
    }
}

}  // namespace

// The error carries the database, table and field names, so the caller can tell which field
// failed.
void TDataCursor::RaiseWithField(uint16_t code, const std::string& field) const {
    RaiseEngineError(code, {}, {}, GetDatabaseName(), table_name_, field);
}

// Reads every bound and default text of the table's fields; a text that
// does not read as its field's type names the field.
void TDataCursor::LoadFieldRules() {
    // Clearing and then resizing gives exactly one rule per field, in field-list order.
    // ApplyDefaults and CheckValidity pair rule i with field i and stop at the shorter of the two
    // lists.
    field_rules_.clear();
    const std::vector<TFieldDesc>& fields = OpenTable().DataFile().FieldDescs();
    field_rules_.resize(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        const TFieldDesc& d = fields[i];
        TFieldRule& rule = field_rules_[i];
        try {
            // An empty bound text means there is no bound on that side.
            if (IsOrderedType(d.FieldType)) {
                rule.HasMin = !d.MinValue.empty();
                rule.HasMax = !d.MaxValue.empty();
                if (rule.HasMin) ParseBound(d, d.MinValue, rule.Min.data());
                if (rule.HasMax) ParseBound(d, d.MaxValue, rule.Max.data());
            }
            // Fields without a default text are skipped here, after their bounds are read. So are
            // auto-increment Integer fields, whose value is kept in the record's own
            // auto-increment slot.
            if (d.DefaultValue.empty() || (d.FieldType == kFieldTypeInteger && d.SubType == kSubTypeAutoInc)) continue;
            const std::string& text = d.DefaultValue;
            uint8_t* out = rule.Default.data();
            // This is set before the switch; only the default case takes it back.
            rule.HasDefault = true;
            switch (d.FieldType) {
                case kFieldTypeString:
                    std::memcpy(out, text.data(), std::min<size_t>(text.size(), kValueBufferSize - 1));
                    break;
                case kFieldTypeDate:
                    // For a clock keyword the default bytes are not written. ApplyDefaults
                    // overwrites them with the clock reading each time.
                    if (SameTextAscii(text, "CURRENT_DATE")) {
                        rule.DefaultClock = kToday;
                    } else {
                        StoreLE<int32_t>(out, StoredDate(TextToDate(text)));
                    }
                    break;
                case kFieldTypeBoolean: StoreLE<uint16_t>(out, TextToBoolean(text) ? 1 : 0); break;
                // SmallInt and Word keep only the low 16 bits of the parsed number. A Word default
                // of "70000" is stored as 70000 - 65536 = 4464.
                case kFieldTypeSmallInt: StoreLE<int16_t>(out, static_cast<int16_t>(TextToInteger(text))); break;
                case kFieldTypeInteger: StoreLE<int32_t>(out, TextToInteger(text)); break;
                case kFieldTypeWord: StoreLE<uint16_t>(out, static_cast<uint16_t>(TextToInteger(text))); break;
                case kFieldTypeFloat: StoreDouble(out, TextToFloat(text)); break;
                case kFieldTypeBCD: {
                    TBcd bcd{};
                    // The currency value is converted to BCD at the field's own Scale before it is
                    // stored.
                    CurrencyToBCD(d.Scale, bcd, TextToCurrency(text));
                    StoreBcd(out, bcd);
                    break;
                }
                case kFieldTypeTime:
                    if (SameTextAscii(text, "CURRENT_TIME")) {
                        rule.DefaultClock = kTimeOfDay;
                    } else {
                        StoreLE<int32_t>(out, StoredTime(TextToTime(text)));
                    }
                    break;
                case kFieldTypeTimeStamp:
                    // A timestamp accepts three clock keywords. They stand for the full current
                    // instant, today at midnight, or only the time of day, in that order below.
                    if (SameTextAscii(text, "CURRENT_TIMESTAMP")) {
                        rule.DefaultClock = kNowStamp;
                    } else if (SameTextAscii(text, "CURRENT_DATE")) {
                        rule.DefaultClock = kTodayStamp;
                    } else if (SameTextAscii(text, "CURRENT_TIME")) {
                        rule.DefaultClock = kTimeOfDayStamp;
                    } else {
                        StoreDouble(out, StoredStamp(TextToDateTime(text)));
                    }
                    break;
                case kFieldTypeLargeInt: StoreLE<int64_t>(out, TextToLargeInt(text)); break;
                // HasDefault stays true for these types, so ApplyDefaults still puts the untouched
                // default bytes.
                case kFieldTypeLongWord:
                case kFieldTypeExtended:
                    // The text is not read: a default gives these zero, a
                    // value rather than NULL.
                    break;
                default:
                    // No text form for a default of this type: the field
                    // stays NULL rather than getting a zero value.
                    rule.HasDefault = false;
                    break;
            }
        } catch (const EKELPAREngineError&) {
            // Engine errors, including ones raised inside the loop, pass through unchanged.
            throw;
        } catch (const std::exception&) {
            // Every rule read so far is discarded, and field_rules_loaded_ stays false, so the
            // next call reads the whole list again.
            field_rules_.clear();
            RaiseWithField(KELPAR_INVALIDVCHKSTRUCT, d.FieldName);
        }
    }
    // This is reached only after every field's texts have been read.
    field_rules_loaded_ = true;
}

// Any exception ends in LeaveFailedCall through the function-try-block. The buffer is cleared
// first, so fields without a default start empty.
void TDataCursor::ApplyDefaults(uint8_t* record) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    ClearRecordBuffer(record);
    if (!has_defaults_) {
        // A new record of a query result shows what its columns compute
        // from the empty fields (putting a default does this too).
        CalcExpressionFields(record);
        return;
    }
    // The rules are read lazily, on the first fill or check that needs them.
    if (!field_rules_loaded_) LoadFieldRules();
    const std::vector<TFieldDesc>& fields = table_->DataFile().FieldDescs();
    // The clock is read once per call, so every clock default in one record shows the same
    // instant. today drops the fractional part of now: for now = 45000.75, today is 45000.0 and
    // now - today is 0.75.
    const double now = os::Services().LocalDateTime();
    const double today = static_cast<double>(static_cast<int64_t>(now));
    for (size_t i = 0; i < fields.size() && i < field_rules_.size(); ++i) {
        const TFieldRule& rule = field_rules_[i];
        // Fields without room in this cursor's record size are skipped, which leaves computed
        // columns to CalcExpressionFields.
        if (!rule.HasDefault || !TFieldAccess::HasRoom(fields[i], record_size_)) continue;
        // The cached default is copied, so a clock value never overwrites it.
        TValue value = rule.Default;
        switch (rule.DefaultClock) {
            case kToday: StoreLE<int32_t>(value.data(), StoredDate(now)); break;
            case kTimeOfDay: StoreLE<int32_t>(value.data(), StoredTime(now)); break;
            case kNowStamp: StoreDouble(value.data(), StoredStamp(now)); break;
            case kTodayStamp: StoreDouble(value.data(), StoredStamp(today)); break;
            case kTimeOfDayStamp: StoreDouble(value.data(), StoredStamp(now - today)); break;
            default: break;
        }
        // With force false, computed columns are refused. Each put of a stored field makes
        // PutFieldValue recompute the computed columns when calc_ is set.
        PutFieldValue(fields[i], record, value.data(), false, false);
    }
} catch (...) {
    LeaveFailedCall();
}

// Fields are checked in list order, and the first failure raises. For each field, Required is
// tested before the minimum, and the minimum before the maximum.
void TDataCursor::CheckValidity(const uint8_t* record) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (!has_checks_) return;
    if (!field_rules_loaded_) LoadFieldRules();
    const std::vector<TFieldDesc>& fields = table_->DataFile().FieldDescs();
    for (size_t i = 0; i < fields.size() && i < field_rules_.size(); ++i) {
        const TFieldDesc& d = fields[i];
        const TFieldRule& rule = field_rules_[i];
        // Fields with no rule to test are skipped before any bytes are read.
        if (d.Required == 0 && !rule.HasMin && !rule.HasMax) continue;
        // A field without room in the record, such as a computed column, is not checked.
        if (!TFieldAccess::HasRoom(d, record_size_)) continue;
        TValue value{};
        bool blank = false;
        TFieldAccess::ReadFieldValue(d, record, record_size_, value.data(), blank);
        if (d.Required != 0 && blank) RaiseWithField(KELPAR_REQDERR, d.FieldName);
        // A NULL field is compared as its zero value.
        if (rule.HasMin && CompareWithBound(d, value.data(), rule.Min.data(), language_id_, sort_id_) < 0) {
            RaiseWithField(KELPAR_MINVALERR, d.FieldName);
        }
        if (rule.HasMax && CompareWithBound(d, value.data(), rule.Max.data(), language_id_, sort_id_) > 0) {
            RaiseWithField(KELPAR_MAXVALERR, d.FieldName);
        }
    }
} catch (...) {
    LeaveFailedCall();
}

// The value is checked against a bound text the caller gives, not the cached rules, and the text
// is parsed on each call. The result is true when the value is within the bound. For a maximum of
// "10", a value of 12 gives order 1 and so false, while 10 gives 0 and so true.
bool TDataCursor::CheckMinMax(const std::string& bound, bool is_max, const TFieldDesc& field,
                              const uint8_t* value) const try {
    TSessionCall call(SessionOf(directory_));
    if (!IsOrderedType(field.FieldType)) return true;
    TValue parsed{};
    try {
        ParseBound(field, bound, parsed.data());
    } catch (const EKELPAREngineError&) {
        throw;
    } catch (const std::exception&) {
        // This reports the same error as LoadFieldRules but leaves the cached rules untouched.
        RaiseWithField(KELPAR_INVALIDVCHKSTRUCT, field.FieldName);
    }
    const int order = CompareWithBound(field, value, parsed.data(), language_id_, sort_id_);
    return is_max ? order <= 0 : order >= 0;
} catch (...) {
    LeaveFailedCall();
}

// ---- Computed columns ----

void TDataCursor::SetCalcExpressions(std::vector<const TExpToken*> trees) { calc_trees_ = std::move(trees); }

// An installed calc_evaluator_ replaces tree evaluation entirely. Otherwise a column's Expression
// is a 1-based index into calc_trees_, and columns with an index out of range or a null tree are
// left as they are.
void TDataCursor::CalcExpressionFields(uint8_t* record) {
    if (!has_computed_) return;
    if (calc_evaluator_) {
        calc_evaluator_(*this, record);
        return;
    }
    if (calc_trees_.empty()) return;
    for (int position = 1; position <= field_count_; ++position) {
        const TFieldDesc& d = GetFieldDesc(position);
        if (d.Computed == 0 || d.Expression < 1 || static_cast<size_t>(d.Expression) > calc_trees_.size()) continue;
        const TExpToken* tree = calc_trees_[static_cast<size_t>(d.Expression - 1)];
        if (tree == nullptr || !TFieldAccess::HasRoom(d, record_size_)) continue;
        // References to fields inside the tree are answered by GetCalcFieldValue, with this cursor
        // as its cursor_data.
        TExpToken* result = EvaluateExpression(tree, record, this, &TDataCursor::GetCalcFieldValue, language_id_,
                                               sort_id_);
        // The result token is released on every way out of this iteration: continue, fall-through
        // or exception.
        struct TRelease {
            TExpToken* token;
            ~TRelease() { ReleaseToken(token); }
        } release{result};
        if (result->IsNull) {
            // force true is needed because PutFieldValue refuses computed columns otherwise. Puts
            // of computed columns do not start another CalcExpressionFields.
            PutFieldValue(d, record, nullptr, true, false);
            continue;
        }
        TValue value{};
        // The copy is cut to the value buffer's size, whatever the token holds.
        std::memcpy(value.data(), result->Value.data(), std::min<size_t>(result->Value.size(), value.size()));
        // The evaluator may answer in a type other than the column's (an
        // integer IF branch of a float column): the value is converted, and
        // one that does not convert is NULL.
        if (result->DataType != d.FieldType &&
            !ConvertFieldValue(result->DataType, static_cast<uint16_t>(std::max<int32_t>(result->DataSize, 0)),
                               result->Scale, d.FieldType, d.StoredSize, d.StoredScale, value.data())) {
            PutFieldValue(d, record, nullptr, true, false);
            continue;
        }
        PutFieldValue(d, record, value.data(), true, false);
    }
}

// cursor_data is the cursor passed to EvaluateExpression. The field is read by its table field
// number from the record being computed, into the token's buffer zeroed to kValueBufferSize.
void TDataCursor::GetCalcFieldValue(void* cursor_data, const void* record, TExpToken* token) {
    auto& cursor = *static_cast<TDataCursor*>(cursor_data);
    // A computed value asked for while another is being fetched: NULL, so
    // that columns reading each other cannot recurse.
    if (cursor.in_calc_value_) {
        token->IsNull = true;
        return;
    }
    cursor.in_calc_value_ = true;
    // The guard clears the flag on return and on an exception, so a failed fetch does not leave
    // later ones NULL.
    struct TGuard {
        bool& flag;
        ~TGuard() { flag = false; }
    } guard{cursor.in_calc_value_};
    token->SetCapacity(kValueBufferSize);
    std::fill(token->Value.begin(), token->Value.end(), 0);
    bool blank = false;
    cursor.GetTableField(token->FieldNo, static_cast<const uint8_t*>(record), token->Value.data(), blank);
    token->IsNull = blank;
}

}  // namespace kelpar
