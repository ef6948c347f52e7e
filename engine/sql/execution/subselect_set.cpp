/*
 * Turns values into comparison strings and keeps those of a sub-select's first result column in a
 * set. The first letter of each key tags its kind: "N" NULL, "D" then the bytes of a double for
 * numbers, "S" then the characters for strings, and "B" then the raw bytes otherwise. Build
 * inserts one key per result record, and Contains builds the same kind of key from an expression
 * token and looks it up.
 */
#include "engine/sql/execution/subselect_set.h"

#include <array>
#include <cstring>

#include "engine/core/cursor/field_access.h"
#include "engine/library/expressions/exptoken.h"
#include "engine/library/values/bcd.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/execution/result_table.h"

namespace kelpar {

namespace {

template <typename T>
T Load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::string NumberKey(double v) {
    // A comparison sets -0 to +0, so both give the same bytes.
    if (v == 0) v = 0;  // -0 and 0 are one value
    // For example, SmallInt 5 and Integer 5 both become "D" followed by the bytes of 5.0, and so
    // match.
    std::string key(1 + sizeof v, 'D');
    std::memcpy(key.data() + 1, &v, sizeof v);
    return key;
}

}  // namespace

std::string TSubSelectSet::KeyOf(uint8_t type, const uint8_t* v, size_t size) {
    if (v == nullptr) return "N";
    // A buffer too short for its type falls through to the byte key.
    auto need = [size](size_t n) { return size >= n; };
    switch (type) {
        case kFieldTypeDate:
        case kFieldTypeInteger:
        case kFieldTypeTime:
            if (need(4)) return NumberKey(Load<int32_t>(v));
            break;
        case kFieldTypeSmallInt:
            if (need(2)) return NumberKey(Load<int16_t>(v));
            break;
        case kFieldTypeBoolean:
        case kFieldTypeWord:
            if (need(2)) return NumberKey(Load<uint16_t>(v));
            break;
        case kFieldTypeLongWord:
            if (need(4)) return NumberKey(Load<uint32_t>(v));
            break;
        case kFieldTypeFloat:
        case kFieldTypeTimeStamp:
            if (need(8)) return NumberKey(Load<double>(v));
            break;
        case kFieldTypeLargeInt:
            if (need(8)) return NumberKey(static_cast<double>(Load<int64_t>(v)));
            break;
        case kFieldTypeBCD:
            // BCD is turned into its scaled currency integer and then divided by the scale.
            if (need(kBcdSize))
                return NumberKey(static_cast<double>(BCDToCurrencySaturated(LoadBcd(v))) /
                                 static_cast<double>(kCurrencyScale));
            break;
        case kFieldTypeString: {
            // A string ends at its first NUL, or at the end of the buffer if it has none.
            const void* end = std::memchr(v, 0, size);
            const size_t length = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - v) : size;
            // An empty string is NULL in this language.
            if (length == 0) return "N";
            return "S" + std::string(reinterpret_cast<const char*>(v), length);
        }
        default: break;
    }
    return "B" + std::string(reinterpret_cast<const char*>(v), size);
}

void TSubSelectSet::Build(TResultTable& result) {
    values_.clear();
    if (result.Fields().empty()) return;
    // Only the first column is read; a result without fields leaves the set empty.
    const TFieldDesc column = result.Fields().front();
    const uint16_t recordSize = result.RecordSize();
    std::array<uint8_t, kValueBufferSize> value{};
    result.ForEachRecord([&](const uint8_t* record) {
        value.fill(0);
        bool blank = true;
        TFieldAccess::ReadFieldValue(column, record, recordSize, value.data(), blank);
        // A blank field is keyed as NULL, which matches a tested NULL.
        values_.insert(KeyOf(column.FieldType, blank ? nullptr : value.data(), column.StoredSize));
        return true;
    });
}

bool TSubSelectSet::Contains(const TExpToken& value) const {
    const std::string key =
        KeyOf(value.DataType, value.IsNull ? nullptr : value.Value.data(), value.Value.size());
    return values_.count(key) != 0;
}

}  // namespace kelpar
