// The checks of a table definition before anything is created: the table's
// settings, its field descriptors and its index descriptors, each limit with
// its own error. The checks also normalise the descriptors they are given
// (names trimmed and cut, sizes, stored sizes, offsets, key lengths, the
// primary index's name and uniqueness), so the caller's arrays hold the
// stored form afterwards, also when a later check refuses them.
//
// Limits (and the error each one raises):
//   password of an encrypted table   trimmed, 1..15 characters      10015
//   language and sort identifiers    0, or an installed locale      15878
//   fields                           at most 1024                   9492
//   last auto-increment value        at least -1                    9492
//   secondary indexes                at most 30 (the index file's)  9487
//   BLOB block size                  0 (the default 512) or >= 64   9498
//   BLOB fields                      at most 64                     9498
//   field name                       trimmed, cut to 30, starts
//                                    with a letter or "_", unique
//                                    without regard to case         10038
//   field number                     its 1-based position           10000
//   field type / size                a known type; strings and
//                                    bytes at most 250              10000
//   auto-increment fields            at most one                    10000
//   default, minimum, maximum texts  valid for the type, at most 50 10006
//   description, source name         at most 50 / 100 characters    10000
//   record size                      at most 65,535 bytes           9477
//   secondary index name             starts with a letter or "_",
//                                    at most 30, unique             10022 / 10027
//   key field number                 names a field                  10023
//   key field type                   not a BLOB                     12292
//   key fields' bytes                1..522 (0 only for a primary
//                                    index that may be absent)      10026
// Every error carries the table name and the database text; field errors the
// field's trimmed name, index errors the index name (empty for the primary).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/table/table_definition.h"

namespace kelpar {

inline constexpr size_t kMaxTablePasswordLength = 15;
inline constexpr uint16_t kMinBlobBlockSize = 64;
// The record size field of the data header is 16 bits wide.
inline constexpr uint32_t kMaxRecordSize = 65535;
// The place of the record identifier in the record header: the
// auto-increment field's value lives there.
inline constexpr uint16_t kAutoIncOffset = 5;

// Who asks: the names errors carry, and whether computed columns may stay
// (only a query's result cursor has them).
struct TDefinitionContext {
    std::string TableName;
    std::string DatabaseName;
    bool QueryResult = false;
};

// The whole definition, in order: password, locale, field count and last
// auto-increment value, secondary index count, BLOB block size, then the
// fields (offsets assigned) and the indexes. An empty index list gets a
// primary descriptor without fields.
void ValidateTableDef(TTableDefinition& definition, int32_t last_auto_inc, const TDefinitionContext& context);

// The field descriptors; with assign_offsets each stored field gets its
// place in the record image (the auto-increment field offset 5, the others
// one after the other from 9). Returns the record size the fields need.
uint32_t ValidateFieldDefs(std::vector<TFieldDesc>& fields, bool assign_offsets, const TDefinitionContext& context);

// The index descriptors, the primary first, against validated fields.
void ValidateIndexDefs(bool allow_no_primary, std::vector<TIndexDesc>& indexes, const std::vector<TFieldDesc>& fields,
                       const TDefinitionContext& context);

// What a query's result cursor holds after installing its own field list.
struct TFieldListLayout {
    uint32_t RecordSize = 0;
    bool HasComputed = false;
};

// The field list of a query's result cursor: validated without assigning
// offsets; then every computed field, and every field beyond the table's
// own table_field_count, is placed behind the table's record
// (table_record_size) in turn. A record that grows past 65,535 bytes is
// refused (9477).
TFieldListLayout LayOutFieldList(std::vector<TFieldDesc>& fields, uint16_t table_field_count,
                                 uint16_t table_record_size, const TDefinitionContext& context);

}  // namespace kelpar
