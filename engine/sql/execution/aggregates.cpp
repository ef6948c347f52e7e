/*
 * Maintains aggregate columns (SUM, RUNSUM, MIN, MAX, AVG, COUNT) inside accumulator records,
 * where each field is a presence byte followed by its stored bytes. AccumulateAggregates is called
 * with first set for the record that starts a group, which is its own accumulator, then without it
 * for each further record, combined into acc. Values are read into a zero-filled buffer, converted
 * to the result type (widened sums, double for AVG, int32 for COUNT) and written back non-NULL.
 * AVG keeps a double sum and a hidden count that FinishAverages turns into the mean.
 * StartImplicitGroup prepares an empty accumulator, and FirstGroupCall stops RUNSUM from carrying
 * a total into the first group.
 */
#include "engine/sql/execution/aggregates.h"

#include <array>
#include <cstring>

#include "engine/core/cursor/field_access.h"
#include "engine/library/collation/collation.h"
#include "engine/library/values/bcd.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/binding/query_binder.h"

namespace kelpar {

namespace {

using TValue = std::array<uint8_t, kValueBufferSize>;

// Reads through memcpy because values sit at any offset in a record buffer, where a direct cast
// could be misaligned.
template <typename T>
T Load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void Store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// The value of a field (zero-filled past its stored bytes); true when NULL.
bool ReadValue(const TFieldDesc& desc, const uint8_t* record, uint16_t recordSize, TValue& value) {
    // Zero-filling first means a NULL field reads as zero in any width, which the COUNT paths rely
    // on.
    value.fill(0);
    bool blank = true;
    TFieldAccess::ReadFieldValue(desc, record, recordSize, value.data(), blank);
    return blank;
}

void WriteValue(const TFieldDesc& desc, uint8_t* record, const TValue& value, bool isNull) {
    // The first byte is the presence flag (0 NULL, 1 set); a NULL also clears the stored bytes so
    // no earlier value remains behind it.
    record[desc.Offset] = isNull ? 0 : 1;
    if (isNull) std::memset(record + desc.Offset + 1, 0, desc.StoredSize);
    else std::memcpy(record + desc.Offset + 1, value.data(), desc.StoredSize);
}

[[noreturn]] void RaiseSumOverflow(const TAggregateColumn& c) {
    RaiseSqlError("Numeric overflow in the sum of column '" + c.Name + "'");
}

// The value of a source-typed operand as a double (AVG).
double AsDouble(uint8_t type, const uint8_t* v) {
    switch (type) {
        case kFieldTypeDate:
        case kFieldTypeInteger:
        case kFieldTypeTime: return Load<int32_t>(v);
        case kFieldTypeSmallInt: return Load<int16_t>(v);
        case kFieldTypeWord: return Load<uint16_t>(v);
        case kFieldTypeLongWord: return Load<uint32_t>(v);
        case kFieldTypeBCD:
            // BCD is read as Currency and divided by kCurrencyScale to get units.
            return static_cast<double>(BCDToCurrencySaturated(LoadBcd(v))) / static_cast<double>(kCurrencyScale);
        case kFieldTypeLargeInt: return static_cast<double>(Load<int64_t>(v));
        case kFieldTypeFloat:
        case kFieldTypeTimeStamp: return Load<double>(v);
        // Types with no numeric reading add 0 to an average.
        default: return 0;
    }
}

bool IsSum(TAggregateKind kind) { return kind == TAggregateKind::Sum || kind == TAggregateKind::RunSum; }

// -1, 0 or 1 for two values of one type (MIN and MAX).
int CompareValues(uint8_t type, const uint8_t* a, const uint8_t* b, uint16_t languageId, uint16_t sortId,
                  uint8_t storedSize) {
    // Uses only <, so a NaN double compares equal to everything and never replaces a MIN or MAX.
    auto order = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (type) {
        case kFieldTypeDate:
        case kFieldTypeInteger:
        case kFieldTypeTime: return order(Load<int32_t>(a), Load<int32_t>(b));
        case kFieldTypeSmallInt: return order(Load<int16_t>(a), Load<int16_t>(b));
        case kFieldTypeBoolean:
        // Booleans order as their 16-bit stored value.
        case kFieldTypeWord: return order(Load<uint16_t>(a), Load<uint16_t>(b));
        case kFieldTypeLongWord: return order(Load<uint32_t>(a), Load<uint32_t>(b));
        case kFieldTypeFloat:
        case kFieldTypeTimeStamp: return order(Load<double>(a), Load<double>(b));
        case kFieldTypeBCD: return order(BCDToCurrencySaturated(LoadBcd(a)), BCDToCurrencySaturated(LoadBcd(b)));
        case kFieldTypeLargeInt: return order(Load<int64_t>(a), Load<int64_t>(b));
        case kFieldTypeString:
            // Strings order by the collation of the aggregator's language and sort ids.
            return CompareStrings(languageId, sortId, reinterpret_cast<const char*>(a),
                                  reinterpret_cast<const char*>(b), 0, false);
        default: {
            // Any other type orders bytewise over the field's stored size.
            const int c = std::memcmp(a, b, storedSize);
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
    }
}

}  // namespace

// Sums widen one step for room: SmallInt and Word totals are int32 Integers, Integer totals are
// int64 LargeInts, and every other type totals in its own type.
uint8_t SumResultType(uint8_t sourceType) {
    switch (sourceType) {
        case kFieldTypeSmallInt:
        case kFieldTypeWord: return kFieldTypeInteger;
        case kFieldTypeInteger: return kFieldTypeLargeInt;
        default: return sourceType;
    }
}

TAggregator::TAggregator(std::vector<TAggregateColumn> columns, uint16_t recordSize, uint16_t languageId,
                         uint16_t sortId)
    : columns_(std::move(columns)), recordSize_(recordSize), languageId_(languageId), sortId_(sortId) {}

bool TAggregator::HasAverage() const {
    for (const auto& c : columns_)
        if (c.Kind == TAggregateKind::Avg) return true;
    return false;
}

// The record's own value, still in source form, becomes a value of the
// result type.
void TAggregator::ConvertInPlace(const TAggregateColumn& c, uint8_t* value) const {
    const uint8_t t = c.SourceType;
    if (IsSum(c.Kind)) {
        // Matches SumResultType, e.g. a SmallInt -3 becomes int32 -3 and an Integer becomes int64.
        if (t == kFieldTypeSmallInt) Store<int32_t>(value, Load<int16_t>(value));
        else if (t == kFieldTypeWord) Store<int32_t>(value, Load<uint16_t>(value));
        else if (t == kFieldTypeInteger) Store<int64_t>(value, Load<int32_t>(value));
    } else if (c.Kind == TAggregateKind::Avg) {
        Store<double>(value, AsDouble(t, value));
    } else if (c.Kind == TAggregateKind::Count) {
        // COUNT's first value is 1 in a zeroed 8-byte slot.
        std::memset(value, 0, sizeof(int64_t));
        Store<int32_t>(value, 1);
    }
}

// acc (result type, not NULL unless accNull) combined with data (source type).
void TAggregator::Combine(const TAggregateColumn& c, const uint8_t* d, uint8_t* a, bool accNull) const {
    const uint8_t t = c.SourceType;
    if (accNull) {
        // The first value of a group that began with NULL.
        std::memcpy(a, d, kValueBufferSize);
        ConvertInPlace(c, a);
        return;
    }
    switch (c.Kind) {
        case TAggregateKind::Sum:
        case TAggregateKind::RunSum:
            switch (t) {
                case kFieldTypeDate:
                case kFieldTypeTime: {
                    int32_t r;
                    if (__builtin_add_overflow(Load<int32_t>(a), Load<int32_t>(d), &r)) RaiseSumOverflow(c);
                    Store(a, r);
                    break;
                }
                case kFieldTypeSmallInt:
                case kFieldTypeWord: {
                    // The data is widened before adding into the int32 total, e.g. a total of
                    // 32767 plus 1 gives 32768 instead of wrapping as a SmallInt.
                    const int32_t v = t == kFieldTypeSmallInt ? Load<int16_t>(d) : Load<uint16_t>(d);
                    int32_t r;
                    if (__builtin_add_overflow(Load<int32_t>(a), v, &r)) RaiseSumOverflow(c);
                    Store(a, r);
                    break;
                }
                case kFieldTypeLongWord: {
                    uint32_t r;
                    if (__builtin_add_overflow(Load<uint32_t>(a), Load<uint32_t>(d), &r)) RaiseSumOverflow(c);
                    Store(a, r);
                    break;
                }
                case kFieldTypeInteger:
                case kFieldTypeLargeInt: {
                    const int64_t v = t == kFieldTypeInteger ? Load<int32_t>(d) : Load<int64_t>(d);
                    int64_t r;
                    if (__builtin_add_overflow(Load<int64_t>(a), v, &r)) RaiseSumOverflow(c);
                    Store(a, r);
                    break;
                }
                case kFieldTypeFloat:
                // Doubles are added with no overflow check.
                case kFieldTypeTimeStamp: Store(a, Load<double>(a) + Load<double>(d)); break;
                case kFieldTypeBCD: {
                    Currency r;
                    if (__builtin_add_overflow(BCDToCurrencySaturated(LoadBcd(a)),
                                               BCDToCurrencySaturated(LoadBcd(d)), &r))
                        RaiseSumOverflow(c);
                    TBcd bcd{};
                    // The total is written back as BCD with the field's own scale.
                    CurrencyToBCD(c.Field.Scale, bcd, r);
                    StoreBcd(a, bcd);
                    break;
                }
                default: break;
            }
            break;
        case TAggregateKind::Min:
        case TAggregateKind::Max: {
            // Data is compared against the accumulator, so on a tie the earlier value stays.
            const int order = CompareValues(t, d, a, languageId_, sortId_, c.Field.StoredSize);
            if ((c.Kind == TAggregateKind::Min && order < 0) || (c.Kind == TAggregateKind::Max && order > 0))
                std::memcpy(a, d, c.Field.StoredSize);
            break;
        }
        case TAggregateKind::Avg: Store(a, Load<double>(a) + AsDouble(t, d)); break;
        case TAggregateKind::Count: Store(a, Load<int32_t>(a) + 1); break;
        default: break;
    }
}

// Two totals of the result type (a RUNSUM carried over from the group before).
void TAggregator::AddTotals(const TAggregateColumn& c, uint8_t* a, const uint8_t* d) const {
    // Both operands are already of the result type, so the switch is on it: a SmallInt source
    // totals as Integer and is added as int32 here.
    switch (SumResultType(c.SourceType)) {
        case kFieldTypeDate:
        case kFieldTypeTime:
        case kFieldTypeInteger: {
            int32_t r;
            if (__builtin_add_overflow(Load<int32_t>(a), Load<int32_t>(d), &r)) RaiseSumOverflow(c);
            Store(a, r);
            break;
        }
        default: {
            // The other result types add as the source type does.
            TAggregateColumn same = c;
            same.SourceType = SumResultType(c.SourceType);
            Combine(same, d, a, false);
            break;
        }
    }
}

void TAggregator::AddToCount(const TAggregateColumn& c, uint8_t* acc, int32_t amount) const {
    TValue count;
    // A NULL count counts as 0; the count is always written back non-NULL.
    const bool isNull = ReadValue(c.CountField, acc, recordSize_, count);
    Store<int32_t>(count.data(), (isNull ? 0 : Load<int32_t>(count.data())) + amount);
    WriteValue(c.CountField, acc, count, false);
}

void TAggregator::AccumulateAggregates(bool first, const uint8_t* data, uint8_t* acc) {
    TValue d;
    TValue a;
    for (const TAggregateColumn& c : columns_) {
        if (!first) {
            // COUNT(*) never skips; other columns ignore a NULL data value, leaving the
            // accumulator as it was.
            const bool dataNull = !c.CountAllRows && ReadValue(c.Field, data, recordSize_, d);
            if (dataNull) continue;
            const bool accNull = ReadValue(c.Field, acc, recordSize_, a);
            // COUNT(*) reads no value: every row counts.
            if (c.CountAllRows) Store<int32_t>(a.data(), (accNull ? 0 : Load<int32_t>(a.data())) + 1);
            else Combine(c, d.data(), a.data(), accNull && c.Kind != TAggregateKind::Count);
            WriteValue(c.Field, acc, a, false);
            // AVG records how many values it summed in its hidden count, which FinishAverages
            // divides by.
            if (c.Kind == TAggregateKind::Avg) AddToCount(c, acc, 1);
            continue;
        }
        // The first record of a group: its own value becomes the group's.
        const bool ownNull = !c.CountAllRows && ReadValue(c.Field, acc, recordSize_, a);
        // RUNSUM carries on from the previous group, whose totals arrive in data from the second
        // call on. Example: SmallInt groups 3, 4 then 5: the 5 widens to int32 and adds the
        // carried 7, giving 12.
        if (c.Kind == TAggregateKind::RunSum && !FirstGroupCall && data != acc) {
            const bool previousNull = ReadValue(c.Field, data, recordSize_, d);
            if (!ownNull) ConvertInPlace(c, a.data());
            // Both NULL: the field stays NULL.
            if (ownNull && previousNull) continue;
            if (ownNull) {
                // Own value NULL: the carried total is taken unchanged.
                WriteValue(c.Field, acc, d, false);
                continue;
            }
            if (!previousNull) AddTotals(c, a.data(), d.data());
            WriteValue(c.Field, acc, a, false);
            continue;
        }
        if (c.Kind == TAggregateKind::Count) {
            // COUNT is never NULL: a group whose first value is NULL starts at 0.
            a.fill(0);
            // COUNT(*) reads no value, so ownNull is false and it starts at 1.
            Store<int32_t>(a.data(), ownNull ? 0 : 1);
            WriteValue(c.Field, acc, a, false);
            continue;
        }
        if (ownNull) {
            if (c.Kind == TAggregateKind::Avg) {
                TValue zero{};
                // The AVG stays NULL with count 0; a later value then starts it through Combine's
                // NULL path.
                WriteValue(c.CountField, acc, zero, false);
            }
            continue;
        }
        ConvertInPlace(c, a.data());
        WriteValue(c.Field, acc, a, false);
        if (c.Kind == TAggregateKind::Avg) {
            TValue one{};
            Store<int32_t>(one.data(), 1);
            WriteValue(c.CountField, acc, one, false);
        }
    }
    // Cleared after any call, so only the first group skips the RUNSUM carry.
    FirstGroupCall = false;
}

void TAggregator::FinishAverages(const uint8_t* data, uint8_t* acc) {
    TValue sum;
    TValue count;
    for (const TAggregateColumn& c : columns_) {
        if (c.Kind != TAggregateKind::Avg) continue;
        const bool sumNull = ReadValue(c.Field, data, recordSize_, sum);
        const bool countNull = ReadValue(c.CountField, data, recordSize_, count);
        const int32_t n = countNull ? 0 : Load<int32_t>(count.data());
        const double total = sumNull ? 0.0 : Load<double>(sum.data());
        TValue average{};
        Store<double>(average.data(), n != 0 ? total / n : 0.0);
        WriteValue(c.Field, acc, average, false);
    }
}

// Prepares an accumulator that no record started: COUNT is 0, every other aggregate NULL and each
// AVG count 0, so a later non-first call copies in the first value through the NULL path.
void TAggregator::StartImplicitGroup(uint8_t* acc) {
    TValue zero{};
    for (const TAggregateColumn& c : columns_) {
        if (c.Kind == TAggregateKind::Count) WriteValue(c.Field, acc, zero, false);
        else WriteValue(c.Field, acc, zero, true);
        if (c.Kind == TAggregateKind::Avg) WriteValue(c.CountField, acc, zero, false);
    }
    FirstGroupCall = true;
}

}  // namespace kelpar
