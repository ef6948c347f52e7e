// The payloads of a remote cursor's table-definition requests. The cursor
// owns the link and its server handle: it sets up the request with these,
// then ends, sends and checks it as every request does (remote_link.h), and
// reads the reply with ReadDataHeaderReply where there is one.
//
//   request                 payload (one parameter block per value)
//   REQUEST_GETDATAHEADER   handle int32, name, InMemory 1       reply: header 127
//   REQUEST_CREATETABLE     handle, name, InMemory 1, Temporary 1,
//                           language id 2, sort id 2, user major 2,
//                           user minor 2, encrypted 1, password,
//                           description, BLOB block size 2, field count 2,
//                           one field descriptor (768) per field,
//                           secondary index count 1, one index descriptor
//                           (120) per index, the primary first,
//                           allow no primary index 1, overwrite 1
//   REQUEST_RESTRUCTURETABLE handle, name, InMemory 1, then as
//                           CREATETABLE from the language id to allow
//                           no primary index, last auto-increment 4,
//                           no backup 1, two option bytes
//   REQUEST_EMPTYTABLE      handle                                reply: CursorState
//   REQUEST_DELETETABLE     handle, name, InMemory 1
//   REQUEST_RENAMETABLE     handle, name, InMemory 1, new name
// The definition goes out as the local checks left it (normalised).
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/remote/message_format.h"
#include "engine/core/table/table_definition.h"

namespace kelpar {

void WriteGetDataHeaderRequest(TRequestMessage& request, int32_t handle, const std::string& name, bool in_memory);
// A descriptor whose texts do not fit their slots raises KELPAR_INVALIDFLDTYPE
// (the checks refuse such definitions before they get here).
void WriteCreateTableRequest(TRequestMessage& request, int32_t handle, const std::string& name, bool in_memory,
                             bool temporary, const TTableDefinition& definition);
void WriteRestructureTableRequest(TRequestMessage& request, int32_t handle, const std::string& name, bool in_memory,
                                  const TTableDefinition& definition, int32_t last_auto_inc, bool no_backup,
                                  uint8_t option1, uint8_t option2);
void WriteEmptyTableRequest(TRequestMessage& request, int32_t handle);
void WriteDeleteTableRequest(TRequestMessage& request, int32_t handle, const std::string& name, bool in_memory);
void WriteRenameTableRequest(TRequestMessage& request, int32_t handle, const std::string& name, bool in_memory,
                             const std::string& new_name);
// The header image of a GETDATAHEADER reply; a block of another size is a
// broken reply (KELPAR_UNCOMPRESS, as every malformed reply).
void ReadDataHeaderReply(TReplyMessage& reply, uint8_t* header);

}  // namespace kelpar
