// Conversion of a stored value from one engine field type to another, text
// to stored date and time forms, and the check of a field's default, minimum
// and maximum texts. None of these raises: a failed conversion answers false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/library/values/fieldtypes.h"

namespace kelpar {

// Converts the value in `value` (kValueBufferSize bytes, in its stored form)
// in place. Sizes are stored sizes (a string's counts its terminator); the
// fixed-size types use their own size whatever is passed. True when
// converted; false when the pair is not supported (the buffer then holds
// zeros) or the value does not convert (the buffer holds the target's zero
// value: day 693,594 for a date and its midnight for a timestamp made from
// text). A source type without conversions (BLOB, 13, 14) leaves the buffer
// as it is and answers true; bytes to BLOB answers false, buffer unchanged.
// A string result always ends with a zero inside the target size.
bool ConvertFieldValue(uint8_t sourceType, uint16_t sourceSize, uint8_t sourceScale,
                       uint8_t targetType, uint16_t targetSize, uint8_t targetScale,
                       uint8_t* value);

enum class TConvertOutcome : uint8_t {
    Converted,     // the buffer holds the value in the target's form
    OutOfRange,    // the target type cannot hold the value; the buffer holds the source value
    NotConverted,  // as ConvertFieldValue's false
};

// ConvertFieldValue for a value that is to be stored as given or not at all:
// where ConvertFieldValue keeps the low bits of an integer, this refuses a
// value beyond the integer target's range (a float or BCD by its whole part,
// truncated as there; a text by the 64-bit number it reads as), an amount
// beyond the currency range for a BCD (a text by the float it reads as), and
// a result the target cannot hold (NaN or infinite float, a day outside 1
// January 1 to 31 December 9999, a time outside one day). What
// ConvertFieldValue rounds or cuts by its own rules (fractions into integers
// and beyond a BCD's places, texts longer than a string) it converts the
// same way. A value of the target's own type is checked the same way.
TConvertOutcome ConvertFieldValueInRange(uint8_t sourceType, uint16_t sourceSize, uint8_t sourceScale,
                                         uint8_t targetType, uint16_t targetSize, uint8_t targetScale,
                                         uint8_t* value);

// Replaces the zero-terminated text in `buffer` by its stored form for a date,
// time or timestamp type; other types are left alone. False (with the stored
// form of day 693,594, midnight, for dates and timestamps and 0 for times)
// when the text does not convert. The text is read within `bufferSize` bytes.
bool TextToStorageValue(uint8_t* buffer, uint8_t fieldType, size_t bufferSize = kValueBufferSize);

// Whether the text may stand as a default, minimum or maximum of the type.
bool IsValidConstantText(const std::string& text, uint8_t fieldType);

}  // namespace kelpar
