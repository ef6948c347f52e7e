// The table component's side of the engine's field and index descriptors:
// a field definition of the dataset becomes a field descriptor, an index
// definition an index descriptor, and an index descriptor read back from
// the table becomes an index definition again.
//
// The engine owns the stored layouts (fielddesc.h: 768 bytes, index_desc.h:
// 120 bytes); what is decided here is which of their fields a definition
// fills:
//
//   field descriptor   FieldName (cut to 30), FieldType and SubType from
//                      the dataset's field type, Size for strings and
//                      bytes, Scale for BCD (the dataset's BCD size is the
//                      number of decimals); everything else zero
//   index descriptor   IndexName (cut to 30), Descending with all sixteen
//                      per-field descending marks, CaseInsensitive, Unique,
//                      the key field numbers (positions in the field
//                      definitions, from 1) and their count; compression
//                      none; key length and pages are the engine's
//
// The descriptors keep their one-byte sizes and sixteen key slots honest:
// a size that does not fit the byte, or a seventeenth key field, is refused
// rather than wrapped or dropped, since either would make a different table
// than the one asked for.
#pragma once

#include <cstdint>
#include <string>

#include "components/framework/db_types.h"
#include "components/framework/field_defs.h"
#include "engine/files/index/index_desc.h"
#include "engine/library/values/fielddesc.h"

namespace kelpar {

// The engine type and subtype that store a dataset field type. Types with
// no engine storage give type 0, which the engine's definition check
// refuses.
struct TEngineFieldType {
    uint8_t Type = 0;
    uint8_t SubType = 0;
};
TEngineFieldType EngineFieldType(TFieldType type);

// The descriptor of one field. A string, bytes or BCD size outside
// 0..kMaxFieldSize raises KELPAR_INVALIDFLDTYPE with the field's name.
TFieldDesc EncodeTableFieldDesc(const std::string& name, TFieldType type, int size);

// The descriptor of one index over the given field definitions. Field names
// are separated by ";"; an unknown one raises "Field '%s' not found", more
// than sixteen raise KELPAR_INVALIDIDXDESC with the index name.
TIndexDesc EncodeTableIndexDesc(const std::string& name, TIndexOptions options, const std::string& fields,
                                const TFieldDefs& field_defs);

// The index definition of descriptor index_no (0 is the primary index): the
// descriptor's name, the names of its key fields joined with ";" (a field
// number beyond the definitions is left out) and its options.
TIndexDef DecodeTableIndexDesc(const TIndexDesc& desc, int index_no, const TFieldDefs& field_defs);

}  // namespace kelpar
