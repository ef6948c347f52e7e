// Restructuring a table: TDataCursor::RestructureTable changes a table's
// definition while keeping its records, on one of three roads:
//
//   full rebuild   fields, collation, BLOB block size or encryption changed:
//                  a new table is made in the work folder (the session's
//                  private folder, or the in-memory database for an
//                  in-memory table), every record is converted into it, and
//                  it takes the old table's place (restructure_files.h: the
//                  new files go next to the old ones first, the old ones go
//                  last, so a crash leaves one complete table)
//   index rebuild  only indexes changed: the changed and the new indexes are
//                  emptied and rebuilt in place, under a journal that rolls
//                  the index file back after a crash
//   texts only     names, descriptions, checks' texts, password, versions
//
// Records that cannot be carried over are reported to the data-lost hook
// with a cause and a context (the hook decides whether to go on):
//   0  a record could not be added, or its keys, for another reason   ""
//   1  a duplicate key                                    the index name
//   2  a validity check failed                            the field name
//   3  an old field has no field in the new definition    its name
//   4  a value does not convert to the new field (it is   the old field's
//      stored as NULL), changes on the way (cut,          name
//      wrapped, rounded, read from raw bytes: it is kept
//      as converted; restructure_values.h), or a BLOB
//      meets a non-BLOB field
// Without a hook nothing is asked: values are lost as causes 3 and 4 say,
// but a record that would be dropped (causes 0 to 2) stops the restructure,
// which leaves the old table and raises the record's error.
//
// Worth knowing: the new definition is validated with its fields numbered by
// position (the numbers the caller gave only match old and new fields), a
// rebuilt table's last auto-increment value is at least its highest record
// identifier, and a unique index rebuilt over duplicates removes the later
// records only when the whole rebuild completes. A field made the
// auto-increment field gives its values to the records as identifiers: the
// first record of each positive value keeps it, every other record (a
// repeated, zero, negative or missing value) gets a new identifier above them
// all, told as cause 4.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/library/values/fielddesc.h"
#include "engine/files/index/index_desc.h"

namespace kelpar {

// The caller's field numbers of a definition, replaced by positions in the
// fields and in the key fields of the indexes. A key field number that no
// field carries: KELPAR_INVALIDIDXDESC with the number as field context; two
// fields of one number: KELPAR_INVALIDFLDTYPE. Returns the caller's numbers,
// by position.
std::vector<int16_t> NumberFieldsByPosition(std::vector<TFieldDesc>& fields, std::vector<TIndexDesc>& indexes,
                                            const std::string& table_name, const std::string& database_name);

}  // namespace kelpar
