// Engine field types and subtypes, the bytes each type takes in a record
// image, and the key image of one field value: the bytes an index stores for
// the field, which compare as unsigned bytes in the order of the values.
//
//   type  meaning                  record-image value                 StoredSize
//   0     none (NULL literal)      -                                  Size
//   1     string                   zero-terminated characters         Size + 1
//   2     date                     int32 day number (datetime.h)      4
//   3     BLOB                     BLOB reference                     8
//   4     boolean                  16-bit 0 or 1                      2
//   5     16-bit signed integer    little-endian                      2
//   6     32-bit signed integer    little-endian                      4
//   7     float                    IEEE double                        8
//   8     BCD                      34-byte TBcd (bcd.h)               34
//   9     bytes                    raw                                Size
//   10    time                     int32 milliseconds since midnight  4
//   11    timestamp                double milliseconds (datetime.h)   8
//   12    16-bit unsigned integer  little-endian                      2
//   13    32-bit unsigned integer  little-endian                      4
//   14    10-byte float            x87 extended, little-endian        10
//   15    variable bytes           raw                                Size
//   18    64-bit signed integer    little-endian                      8
//
// Key image of one field: a flag byte (1 = value present; the caller writes
// it) followed by FieldKeyLength bytes:
//   1        the characters and terminator (upper-cased when asked); the
//            bytes after the terminator stay as the caller prepared them
//   2, 6, 10 EncodeIntegerKey          5   EncodeSmallIntKey
//   4, 12    EncodeWordKey             13  EncodeLongWordKey
//   7, 11    EncodeFloatKey            14  EncodeExtendedKey
//   8        BCD as currency (clamped to the 64-bit range), EncodeCurrencyKey
//   18       EncodeInt64Key
//   others   the StoredSize value bytes unchanged
// Descending under language 0 complements the flag byte and the value (for a
// string all value bytes but the last); other languages leave descending
// order to the key comparison.
#pragma once

#include <cstdint>

#include "engine/library/values/fielddesc.h"

namespace kelpar {

// Engine field types.
inline constexpr uint8_t kFieldTypeNone = 0;
inline constexpr uint8_t kFieldTypeString = 1;
inline constexpr uint8_t kFieldTypeDate = 2;
inline constexpr uint8_t kFieldTypeBlob = 3;
inline constexpr uint8_t kFieldTypeBoolean = 4;
inline constexpr uint8_t kFieldTypeSmallInt = 5;
inline constexpr uint8_t kFieldTypeInteger = 6;
inline constexpr uint8_t kFieldTypeFloat = 7;
inline constexpr uint8_t kFieldTypeBCD = 8;
inline constexpr uint8_t kFieldTypeBytes = 9;
inline constexpr uint8_t kFieldTypeTime = 10;
inline constexpr uint8_t kFieldTypeTimeStamp = 11;
inline constexpr uint8_t kFieldTypeWord = 12;
inline constexpr uint8_t kFieldTypeLongWord = 13;
inline constexpr uint8_t kFieldTypeExtended = 14;
inline constexpr uint8_t kFieldTypeVarBytes = 15;
inline constexpr uint8_t kFieldTypeLargeInt = 18;

// Engine field subtypes (0 for none).
inline constexpr uint8_t kSubTypeNone = 0;
inline constexpr uint8_t kSubTypeMoney = 21;          // float shown as currency
inline constexpr uint8_t kSubTypeMemo = 22;           // text BLOB
inline constexpr uint8_t kSubTypeBinary = 23;         // binary BLOB
inline constexpr uint8_t kSubTypeFormattedMemo = 24;
inline constexpr uint8_t kSubTypeOtherBlob25 = 25;    // further BLOB subtype, shown as a plain BLOB
inline constexpr uint8_t kSubTypeGraphic = 26;
inline constexpr uint8_t kSubTypeOtherBlob27 = 27;    // further BLOB subtype, shown as a plain BLOB
inline constexpr uint8_t kSubTypeTypedBinary = 28;
inline constexpr uint8_t kSubTypeAutoInc = 29;        // with type 6: the record identifier
inline constexpr uint8_t kSubTypeFixed = 31;          // fixed-length string
inline constexpr uint8_t kSubTypeUnicode = 32;        // unicode string

// Longest declared size of a string, bytes or variable-bytes field.
inline constexpr uint8_t kMaxFieldSize = 250;
// A value buffer holds one value in its stored form (a string of at most
// 250 characters and its terminator).
inline constexpr uint16_t kValueBufferSize = 251;
// Key bytes of a BCD field: its currency value.
inline constexpr uint16_t kBCDKeyLength = 8;

// Value bytes of a type in a record image; `size` is the declared size and
// counts for the types without a fixed size.
uint16_t StoredSizeOf(uint8_t fieldType, uint8_t size);
// The fixed stored size of a type, 0 for string, bytes, variable bytes and
// types without a stored form.
uint16_t FixedStoredSize(uint8_t fieldType);

void FieldDescSetStoredSize(TFieldDesc& desc);
void FieldDescSetStoredScale(TFieldDesc& desc);
// Bytes of the field's key image, without the flag byte.
uint16_t FieldKeyLength(const TFieldDesc& desc);

// Writes the key image of `value` (record-image form, StoredSize bytes) after
// the flag byte at `key`, which must have room for FieldKeyLength + 1 bytes.
void BuildFieldKey(const TFieldDesc& desc, const uint8_t* value, uint8_t* key, bool upperCase,
                   bool descending, uint16_t languageId, uint16_t sortId);

}  // namespace kelpar
