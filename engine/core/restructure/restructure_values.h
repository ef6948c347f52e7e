// How a restructure carries one old value into a new field of another type,
// size or scale, and whether the value kept its meaning.
//
// A field whose type, stored size and places stay keeps its bytes. Else the
// conversion of the value library does the work; here:
//   - a 32-bit unsigned (type 13) or 10-byte float (type 14) value is taken
//     by its value, as a large integer or a float, never by its bytes; and
//     such a field is filled from a large integer or a float, a value out of
//     its range not converting
//   - the result is compared with the old value: a value that is cut,
//     wrapped, rounded beyond the new field's places, or read from raw bytes
//     (bytes into any other type) counts as changed; numbers are compared
//     by value (a text read as a number too), not by their bytes; a text
//     into bytes must fit whole; a date, time, timestamp or boolean made
//     from a text must read back as the same value (written as text and
//     read again)
//   - a BCD value into a BCD field of other places goes through its
//     currency form and is rounded to the new places, as a float is
#pragma once

#include <cstdint>

#include "engine/library/values/fielddesc.h"

namespace kelpar {

enum class TValueCarry : uint8_t {
    Kept,     // converted, the same value
    Changed,  // converted, but the value is not what it was
    Failed,   // not converted: the buffer holds nothing to keep
};

// Converts the value in `value` (kValueBufferSize bytes, in the old field's
// stored form) in place into the new field's stored form.
TValueCarry CarryFieldValue(const TFieldDesc& from, const TFieldDesc& to, uint8_t* value);

// A 10-byte float read as a double; exact false when the double does not
// hold it exactly (NaN for infinities and NaNs). And the other way.
double ExtendedToDouble(const uint8_t* bytes, bool& exact);
void DoubleToExtended(double value, uint8_t* bytes);

}  // namespace kelpar
