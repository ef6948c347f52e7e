// Classes of identifier characters, for the expression scanner and for the
// names of fields, indexes and databases (a name starts with an identifier
// start character). Bytes 129..254 count as letters of the table's code page.
#pragma once

#include <cstdint>

namespace kelpar {

constexpr bool IsIdentStartChar(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 129 && c <= 254);
}

constexpr bool IsDigitChar(uint8_t c) { return c >= '0' && c <= '9'; }

constexpr bool IsIdentChar(uint8_t c) { return IsIdentStartChar(c) || IsDigitChar(c); }

}  // namespace kelpar
