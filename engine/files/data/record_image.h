// The stored form of one record of a data file (RecordImage), R bytes:
//
//   offset size  field
//   0      1     DeletedFlag   0 active, 1 deleted
//   1      4     int32         active: the record's own number;
//                              deleted: the next record of the deleted chain (0 ends it)
//   5      4     int32         record identifier (the auto-increment value,
//                              which is also the auto-increment field's value)
//   9      ...   fields        per stored field, at its descriptor's Offset:
//                              a null byte (1 value, 0 NULL) and StoredSize bytes
//
// R = 9 + the sum of (StoredSize + 1) over every field that is neither the
// auto-increment field (type 6, subtype 29, read at offset 5) nor computed.
// Record n (1-based) lies at 127 + 768 x F + (n - 1) x R. In an encrypted table
// each image is scrambled by itself with the table key pair.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelpar {

namespace record_image {
inline constexpr size_t kDeletedFlag = 0;
inline constexpr size_t kLink = 1;      // own number, or next deleted record
inline constexpr size_t kRecordId = 5;
inline constexpr size_t kFields = 9;    // the first field's null byte
inline constexpr uint16_t kAutoIncOffset = 5;
}  // namespace record_image

// Every record image holds at least the flag, the link and the identifier.
inline constexpr uint16_t kMinRecordSize = record_image::kFields;

// Records: an append is refused above this many.
inline constexpr int32_t kMaxRecordCount = 200000000;
// Appends stop where a new record would end beyond this byte, below the
// lock bytes of the table files.
inline constexpr int64_t kMaxDataEnd = INT64_C(4000000000);

}  // namespace kelpar
