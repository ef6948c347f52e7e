/*
 * Builds the parameter blocks of the table-definition requests. Each writer starts with the
 * request code and the cursor's handle. It then adds the table's name and in-memory flag where the
 * request names a table. Creation and restructure also share the definition block. Field and index
 * descriptors are encoded into fixed-size blocks, and a failed field encoding raises with the
 * table and field names. ReadDataHeaderReply takes back the header image a GETDATAHEADER reply
 * carries.
 */
#include "engine/core/definitions/definition_requests.h"

#include <algorithm>

#include "engine/core/remote/request_codes.h"
#include "engine/files/data/data_header.h"
#include "engine/files/data/field_desc_format.h"
#include "engine/library/base/errors.h"

namespace kelpar {

namespace {

// Sets the code, opens the request, then writes the handle. Every writer calls this first, so the
// handle is always the first value.
void Begin(TRequestMessage& request, uint16_t code, int32_t handle) {
    request.SetRequestCode(code);
    request.BeginRequest();
    request.WriteInt32(handle);
}

void WriteTable(TRequestMessage& request, const std::string& name, bool in_memory) {
    request.WriteText(name);
    request.WriteInt8(in_memory ? 1 : 0);
}

// From the language identifier to the allow-no-primary flag: the part a
// creation and a restructure share.
void WriteDefinition(TRequestMessage& request, const std::string& name, const TTableDefinition& definition) {
    request.WriteInt16(static_cast<uint16_t>(definition.LanguageId));
    request.WriteInt16(definition.SortId);
    request.WriteInt16(static_cast<uint16_t>(definition.UserMajorVersion));
    request.WriteInt16(static_cast<uint16_t>(definition.UserMinorVersion));
    request.WriteInt8(definition.Encrypted ? 1 : 0);
    request.WriteText(definition.Password);
    request.WriteText(definition.Description);
    request.WriteInt16(definition.BlobBlockSize);
    // The count goes out in 16 bits, one descriptor block per field follows it.
    request.WriteInt16(static_cast<uint16_t>(definition.Fields.size()));
    uint8_t field_bytes[kFieldDescSize];
    for (const TFieldDesc& field : definition.Fields) {
        if (!EncodeFieldDesc(field, field_bytes)) RaiseEngineError(KELPAR_INVALIDFLDTYPE, {}, {}, {}, name, field.FieldName);
        request.WriteRequestBlock(field_bytes, static_cast<int32_t>(kFieldDescSize));
    }
    // The primary descriptor always goes, also for an empty list.
    const TIndexDesc no_primary;
    // Index 0 is the primary, so the count sent is the number of secondaries. Three indexes send
    // 2, and the loop writes three blocks. An empty list sends 0 and one default descriptor as the
    // primary.
    const size_t secondary = definition.Indexes.empty() ? 0 : definition.Indexes.size() - 1;
    request.WriteInt8(static_cast<uint8_t>(secondary));
    uint8_t index_bytes[kIndexDescSize];
    for (size_t i = 0; i <= secondary; ++i) {
        EncodeIndexDesc(definition.Indexes.empty() ? no_primary : definition.Indexes[i], index_bytes);
        request.WriteRequestBlock(index_bytes, static_cast<int32_t>(kIndexDescSize));
    }
    request.WriteInt8(definition.AllowNoPrimaryIndex ? 1 : 0);
}

}  // namespace

void WriteGetDataHeaderRequest(TRequestMessage& request, int32_t handle, const std::string& name, bool in_memory) {
    Begin(request, REQUEST_GETDATAHEADER, handle);
    WriteTable(request, name, in_memory);
}

void WriteCreateTableRequest(TRequestMessage& request, int32_t handle, const std::string& name, bool in_memory,
                             bool temporary, const TTableDefinition& definition) {
    Begin(request, REQUEST_CREATETABLE, handle);
    WriteTable(request, name, in_memory);
    // Only creation carries the temporary flag before the definition and the overwrite flag after
    // it.
    request.WriteInt8(temporary ? 1 : 0);
    WriteDefinition(request, name, definition);
    request.WriteInt8(definition.Overwrite ? 1 : 0);
}

void WriteRestructureTableRequest(TRequestMessage& request, int32_t handle, const std::string& name, bool in_memory,
                                  const TTableDefinition& definition, int32_t last_auto_inc, bool no_backup,
                                  uint8_t option1, uint8_t option2) {
    Begin(request, REQUEST_RESTRUCTURETABLE, handle);
    WriteTable(request, name, in_memory);
    WriteDefinition(request, name, definition);
    // Restructure appends the last auto-increment value, the no-backup flag and the two option
    // bytes after the shared definition.
    request.WriteInt32(last_auto_inc);
    request.WriteInt8(no_backup ? 1 : 0);
    request.WriteInt8(option1);
    request.WriteInt8(option2);
}

// The handle is the whole payload; the server replies with a CursorState.
void WriteEmptyTableRequest(TRequestMessage& request, int32_t handle) { Begin(request, REQUEST_EMPTYTABLE, handle); }

void WriteDeleteTableRequest(TRequestMessage& request, int32_t handle, const std::string& name, bool in_memory) {
    Begin(request, REQUEST_DELETETABLE, handle);
    WriteTable(request, name, in_memory);
}

void WriteRenameTableRequest(TRequestMessage& request, int32_t handle, const std::string& name, bool in_memory,
                             const std::string& new_name) {
    Begin(request, REQUEST_RENAMETABLE, handle);
    WriteTable(request, name, in_memory);
    request.WriteText(new_name);
}

void ReadDataHeaderReply(TReplyMessage& reply, uint8_t* header) {
    uint8_t image[kDataHeaderSize];
    // A block shorter than the header image raises KELPAR_UNCOMPRESS. The caller's header is
    // written only after a full read, so a broken reply leaves it untouched.
    if (reply.ReadReplyBlock(image, static_cast<int32_t>(kDataHeaderSize)) != static_cast<int32_t>(kDataHeaderSize)) {
        RaiseEngineError(KELPAR_UNCOMPRESS);
    }
    std::copy(image, image + kDataHeaderSize, header);
}

}  // namespace kelpar
