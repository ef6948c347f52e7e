/*
 * Turns one field of a result record into text that tests can compare, reading the value from just
 * after the field's one-byte null flag.
 */
#include "engine/sql/execution/exec_test_support.h"

#include <cmath>
#include <cstdio>

#include "engine/core/cursor/field_access.h"

namespace kelpar::sqltest {

std::string ValueText(const TFieldDesc& f, const uint8_t* record) {
    // A zero flag byte means NULL, and any value bytes after it are ignored.
    if (record[f.Offset] == 0) return "NULL";
    const uint8_t* v = record + f.Offset + 1;
    // memcpy reads the value whatever the alignment of the address one byte past the flag.
    auto load = [v](auto x) {
        std::memcpy(&x, v, sizeof x);
        return x;
    };
    auto real = [](double d) {
        char text[64];
        std::snprintf(text, sizeof text, "%.6f", d);
        std::string s = text;
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
        if (s == "-0") s = "0";
        return s;
    };
    switch (f.FieldType) {
        case kFieldTypeSmallInt: return std::to_string(load(int16_t{}));
        case kFieldTypeWord:
        case kFieldTypeBoolean: return std::to_string(load(uint16_t{}));
        case kFieldTypeInteger:
        case kFieldTypeDate:
        case kFieldTypeTime: return std::to_string(load(int32_t{}));
        case kFieldTypeLargeInt: return std::to_string(load(int64_t{}));
        case kFieldTypeFloat:
        case kFieldTypeTimeStamp: return real(load(double{}));
        case kFieldTypeBCD:
            // BCD goes through the saturated currency conversion and kCurrencyScale, then takes
            // the same trimming as floats.
            return real(static_cast<double>(BCDToCurrencySaturated(LoadBcd(v))) / kCurrencyScale);
        // The text stops at the first zero byte, or at StoredSize if there is none.
        case kFieldTypeString: return std::string(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), f.StoredSize));
        default: return "?";
    }
}

}  // namespace kelpar::sqltest
