#include "engine/core/restructure/restructure_values.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "engine/library/values/bcd.h"
#include "engine/library/values/convert.h"
#include "engine/library/values/fieldconvert.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"
#include "platform/convert_error.h"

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

// The exact decimal text of a stored BCD value ("-12.5", "0"); empty when the
// record is malformed.
std::string BcdDecimal(const uint8_t* bytes) {
    const TBcd bcd = LoadBcd(bytes);
    if (!IsValidBcd(bcd)) return {};
    const int places = bcd.SignSpecialPlaces & kBcdPlacesMask;
    std::string digits;
    for (int i = 0; i < bcd.Precision; ++i) {
        const uint8_t pair = bcd.Fraction[i / 2];
        digits.push_back(static_cast<char>('0' + ((i % 2) == 0 ? pair >> 4 : pair & 0x0F)));
    }
    if (static_cast<int>(digits.size()) <= places) {
        digits = std::string(static_cast<size_t>(places) + 1 - digits.size(), '0') + digits;
    }
    std::string whole = digits.substr(0, digits.size() - static_cast<size_t>(places));
    std::string fraction = digits.substr(digits.size() - static_cast<size_t>(places));
    whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    const bool negative = (bcd.SignSpecialPlaces & kBcdSignBit) != 0 && (whole != "0" || !fraction.empty());
    std::string text = negative ? std::string("-") : std::string();
    text += whole;
    if (!fraction.empty()) text += "." + fraction;
    return text;
}

// A text that is a finite number as a whole (blanks around it aside).
bool TextNumber(const std::string& text, long double& number) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return false;
    const size_t last = text.find_last_not_of(" \t");
    const std::string trimmed = text.substr(first, last - first + 1);
    if (trimmed.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
    char* end = nullptr;
    number = std::strtold(trimmed.c_str(), &end);
    return end == trimmed.c_str() + trimmed.size() && std::isfinite(number);
}

// The value of a number of the type, exactly (a BCD or a text to the
// precision of a long double); false for other types.
bool NumberOf(uint8_t type, uint16_t stored_size, const uint8_t* value, long double& number) {
    switch (type) {
        case kFieldTypeSmallInt:
        case kFieldTypeWord:
        case kFieldTypeInteger:
        case kFieldTypeLongWord:
        case kFieldTypeLargeInt:
            number = static_cast<long double>(IntegerOf(type, value));
            return true;
        case kFieldTypeFloat:
            number = LoadDouble(value);
            return std::isfinite(number);
        case kFieldTypeExtended: {
            const uint64_t mantissa = LoadLE<uint64_t>(value);
            const uint16_t sign_exponent = LoadLE<uint16_t>(value + 8);
            if ((sign_exponent & 0x7FFF) == 0x7FFF) return false;
            number = std::ldexp(static_cast<long double>(mantissa), (sign_exponent & 0x7FFF) - 16383 - 63);
            if ((sign_exponent & 0x8000) != 0) number = -number;
            return true;
        }
        case kFieldTypeBCD: {
            const std::string text = BcdDecimal(value);
            return !text.empty() && TextNumber(text, number);
        }
        case kFieldTypeString:
            return TextNumber(std::string(reinterpret_cast<const char*>(value),
                                          strnlen(reinterpret_cast<const char*>(value),
                                                  std::min<size_t>(stored_size, kValueBufferSize))),
                              number);
        default:
            return false;
    }
}

// Whether a number read from text keeps its meaning in a field of the type:
// a float may round it to its own precision (never to zero or past its
// range); every other type must hold it exactly.
bool SameNumber(uint8_t type, long double text_number, long double stored) {
    if (type == kFieldTypeFloat || type == kFieldTypeExtended) {
        if (text_number == 0) return stored == 0;
        return std::fabs(text_number - stored) <= std::fabs(text_number) * 0x1p-52L;
    }
    return text_number == stored;
}

bool IsTextValueType(uint8_t type) {
    return type == kFieldTypeDate || type == kFieldTypeTime || type == kFieldTypeTimeStamp ||
           type == kFieldTypeBoolean;
}

// Whether a date, time, timestamp or boolean made from a text reads back as
// the same value: written as text and read again, it is what is stored.
bool ReadsBackAsStored(uint8_t type, const uint8_t* stored) {
    const size_t bytes = FixedStoredSize(type);
    uint8_t back[kValueBufferSize] = {};
    std::memcpy(back, stored, bytes);
    if (!ConvertFieldValue(type, 0, 0, kFieldTypeString, kValueBufferSize, 0, back)) return false;
    if (!ConvertFieldValue(kFieldTypeString, kValueBufferSize, 0, type, 0, 0, back)) return false;
    return std::memcmp(back, stored, bytes) == 0;
}

// A BCD value into a BCD field of other places, as any number into a BCD
// field: through its currency form, rounded to the new places.
TValueCarry CarryBcd(const TFieldDesc& to, uint8_t* value) {
    const std::string before = BcdDecimal(value);
    try {
        TBcd bcd;
        CurrencyToBCD(to.StoredScale, bcd, BCDToCurrency(LoadBcd(value)));
        std::memset(value, 0, kValueBufferSize);
        StoreBcd(value, bcd);
    } catch (const EConvertError&) {
        std::memset(value, 0, kValueBufferSize);
        return TValueCarry::Failed;
    }
    return !before.empty() && BcdDecimal(value) == before ? TValueCarry::Kept : TValueCarry::Changed;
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
    // A field the restructure does not change keeps its bytes: a value is
    // never taken through a narrower working form on its way.
    if (from.FieldType == to.FieldType && from.StoredSize == to.StoredSize && from.StoredScale == to.StoredScale) {
        return TValueCarry::Kept;
    }
    uint8_t original[kValueBufferSize];
    std::memcpy(original, value, kValueBufferSize);
    if (from.FieldType == kFieldTypeBCD && to.FieldType == kFieldTypeBCD) return CarryBcd(to, value);
    if (IsBytesType(to.FieldType) && (from.FieldType == kFieldTypeLongWord || from.FieldType == kFieldTypeExtended)) {
        // Into bytes: the value's own stored bytes, never those of the form
        // it is converted in; cut when the bytes are fewer.
        const size_t have = ValueBytes(from.FieldType, from.StoredSize);
        const size_t keep = std::min(have, ValueBytes(to.FieldType, to.StoredSize));
        std::memset(value + keep, 0, kValueBufferSize - keep);
        return std::all_of(original + keep, original + have, [](uint8_t b) { return b == 0; }) ? TValueCarry::Kept
                                                                                              : TValueCarry::Changed;
    }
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
    long double old_number = 0;
    long double new_number = 0;
    const bool numbers = NumberOf(from.FieldType, from.StoredSize, original, old_number) &&
                         NumberOf(to.FieldType, to.StoredSize, value, new_number);
    if (source_type == kFieldTypeString) {
        const size_t length = strnlen(reinterpret_cast<const char*>(source), source_size);
        if (target_type == kFieldTypeString) {
            return target_size == 0 || length > size_t{target_size} - 1u ? TValueCarry::Changed : TValueCarry::Kept;
        }
        // Into bytes: its characters, whole or cut.
        if (IsBytesType(target_type)) return length > target_size ? TValueCarry::Changed : TValueCarry::Kept;
        if (IsTextValueType(target_type)) {
            return ReadsBackAsStored(target_type, value) ? TValueCarry::Kept : TValueCarry::Changed;
        }
        // A text read as a number of a narrower integer type may wrap.
        if (IsIntegerType(target_type)) {
            int64_t wide = 0;
            if (TryTextToLargeInt(std::string(reinterpret_cast<const char*>(source), length), wide) &&
                wide != IntegerOf(to.FieldType, value)) {
                return TValueCarry::Changed;
            }
        }
        // A text read as a number: rounded to fewer places, wrapped, or
        // beyond what a float holds (to zero too).
        if (numbers && !SameNumber(to.FieldType, old_number, new_number)) return TValueCarry::Changed;
        return TValueCarry::Kept;
    }
    // A number into an integer: the same value or not (a signed and an
    // unsigned type of one width wrap into each other, bytes unchanged).
    if (numbers && IsIntegerType(to.FieldType)) {
        return old_number == new_number ? TValueCarry::Kept : TValueCarry::Changed;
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
