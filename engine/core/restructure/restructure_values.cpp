#include "engine/core/restructure/restructure_values.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "engine/library/values/convert.h"
#include "engine/library/values/fieldconvert.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"

namespace kelpar {

namespace {

bool IsBytesType(uint8_t type) { return type == kFieldTypeBytes || type == kFieldTypeVarBytes; }

bool IsIntegerType(uint8_t type) {
    return type == kFieldTypeSmallInt || type == kFieldTypeInteger || type == kFieldTypeWord ||
           type == kFieldTypeLargeInt || type == kFieldTypeLongWord;
}

int64_t IntegerOf(uint8_t type, const uint8_t* value) {
    switch (type) {
        case kFieldTypeSmallInt: return LoadLE<int16_t>(value);
        case kFieldTypeWord: return LoadLE<uint16_t>(value);
        case kFieldTypeInteger: return LoadLE<int32_t>(value);
        case kFieldTypeLongWord: return LoadLE<uint32_t>(value);
        default: return LoadLE<int64_t>(value);
    }
}

// The bytes of a value of the type and stored size that carry it.
size_t ValueBytes(uint8_t type, uint16_t stored_size) {
    const uint16_t fixed = FixedStoredSize(type);
    return fixed != 0 ? fixed : std::min<size_t>(stored_size, kValueBufferSize);
}

// The type the value library converts for a field of this type: 13 as a
// large integer, 14 as a float.
uint8_t WorkingType(uint8_t type) {
    if (type == kFieldTypeLongWord) return kFieldTypeLargeInt;
    if (type == kFieldTypeExtended) return kFieldTypeFloat;
    return type;
}

uint16_t WorkingSize(uint8_t type, uint16_t stored_size) {
    return type == kFieldTypeLongWord || type == kFieldTypeExtended ? uint16_t{8} : stored_size;
}

}  // namespace

double ExtendedToDouble(const uint8_t* bytes, bool& exact) {
    const uint64_t mantissa = LoadLE<uint64_t>(bytes);
    const uint16_t sign_exponent = LoadLE<uint16_t>(bytes + 8);
    const bool negative = (sign_exponent & 0x8000) != 0;
    const int exponent = sign_exponent & 0x7FFF;
    exact = true;
    if (exponent == 0x7FFF) {
        exact = false;
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (mantissa == 0) return negative ? -0.0 : 0.0;
    const long double wide = std::ldexp(static_cast<long double>(mantissa), exponent - 16383 - 63);
    const double narrow = static_cast<double>(wide);
    exact = static_cast<long double>(narrow) == wide && std::isfinite(narrow);
    return negative ? -narrow : narrow;
}

void DoubleToExtended(double value, uint8_t* bytes) {
    std::memset(bytes, 0, 10);
    const bool negative = std::signbit(value);
    uint16_t sign_exponent = negative ? 0x8000 : 0;
    if (value != 0 && std::isfinite(value)) {
        int exponent = 0;
        const double fraction = std::frexp(std::fabs(value), &exponent);  // in [0.5, 1)
        StoreLE<uint64_t>(bytes, static_cast<uint64_t>(std::ldexp(fraction, 64)));
        sign_exponent = static_cast<uint16_t>(sign_exponent | ((exponent - 1 + 16383) & 0x7FFF));
    }
    StoreLE<uint16_t>(bytes + 8, sign_exponent);
}

TValueCarry CarryFieldValue(const TFieldDesc& from, const TFieldDesc& to, uint8_t* value) {
    const uint8_t source_type = WorkingType(from.FieldType);
    const uint16_t source_size = WorkingSize(from.FieldType, from.StoredSize);
    const uint8_t target_type = WorkingType(to.FieldType);
    const uint16_t target_size = WorkingSize(to.FieldType, to.StoredSize);
    bool changed = false;
    // The old value by its value.
    if (from.FieldType == kFieldTypeLongWord) {
        const int64_t v = LoadLE<uint32_t>(value);
        std::memset(value, 0, kValueBufferSize);
        StoreLE<int64_t>(value, v);
    } else if (from.FieldType == kFieldTypeExtended) {
        bool exact = true;
        const double v = ExtendedToDouble(value, exact);
        if (std::isnan(v)) return TValueCarry::Failed;
        changed = !exact;
        std::memset(value, 0, kValueBufferSize);
        StoreDouble(value, v);
    }
    uint8_t source[kValueBufferSize];
    std::memcpy(source, value, kValueBufferSize);
    if (!ConvertFieldValue(source_type, source_size, from.StoredScale, target_type, target_size, to.StoredScale,
                           value)) {
        return TValueCarry::Failed;
    }
    uint8_t converted[kValueBufferSize];
    std::memcpy(converted, value, kValueBufferSize);
    // Into the new field's own form.
    if (to.FieldType == kFieldTypeLongWord) {
        const int64_t v = LoadLE<int64_t>(value);
        if (v < 0 || v > int64_t{UINT32_MAX}) return TValueCarry::Failed;
        std::memset(value, 0, kValueBufferSize);
        StoreLE<uint32_t>(value, static_cast<uint32_t>(v));
    } else if (to.FieldType == kFieldTypeExtended) {
        const double v = LoadDouble(value);
        std::memset(value, 0, kValueBufferSize);
        DoubleToExtended(v, value);
    }
    if (changed) return TValueCarry::Changed;
    // Bytes read as another type are read from raw bytes.
    if (IsBytesType(source_type) && !IsBytesType(target_type)) return TValueCarry::Changed;
    if (source_type == kFieldTypeString) {
        const size_t length = strnlen(reinterpret_cast<const char*>(source), source_size);
        if (target_type == kFieldTypeString) {
            return target_size == 0 || length > size_t{target_size} - 1u ? TValueCarry::Changed : TValueCarry::Kept;
        }
        // A text read as a number of a narrower integer type may wrap.
        if (IsIntegerType(target_type)) {
            int64_t wide = 0;
            if (TryTextToLargeInt(std::string(reinterpret_cast<const char*>(source), length), wide) &&
                wide != IntegerOf(to.FieldType, value)) {
                return TValueCarry::Changed;
            }
        }
        return TValueCarry::Kept;
    }
    // Any other value must come back whole from the new form.
    uint8_t back[kValueBufferSize];
    std::memcpy(back, converted, kValueBufferSize);
    if (!ConvertFieldValue(target_type, target_size, to.StoredScale, source_type, source_size, from.StoredScale,
                           back)) {
        return TValueCarry::Changed;
    }
    return std::memcmp(back, source, ValueBytes(source_type, source_size)) == 0 ? TValueCarry::Kept
                                                                                 : TValueCarry::Changed;
}

}  // namespace kelpar
