/*
 * Writes the client's cursor position into requests and reads the server's replies back as cursor
 * state, index numbers, records, short texts, cursor properties and field descriptors. Each reader
 * checks what it reads and calls BrokenReply, raising KELPAR_UNCOMPRESS, for a value that cannot
 * fit, so callers need no checks of their own. ReadCursorState fills a copy, so the caller's state
 * changes only once the whole state has passed.
 */
#include "engine/core/remote/cursor/cursor_wire.h"

#include <cstring>

#include "engine/files/data/data_header.h"
#include "engine/files/data/field_desc_format.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"

namespace kelpar {

namespace {

[[noreturn]] void BrokenReply() { RaiseEngineError(KELPAR_UNCOMPRESS); }

bool ReadFlag(TReplyMessage& reply) { return reply.ReadInt8() != 0; }

}  // namespace

void WriteCursorPosition(TRequestMessage& request, const TRemoteCursorPosition& position) {
    request.WriteRequestBlock(position.Key.data(), static_cast<int32_t>(position.Key.size()));
    request.WriteInt8(position.Bof ? 1 : 0);
    request.WriteInt8(position.Eof ? 1 : 0);
}

void ReadCursorState(TReplyMessage& reply, TRemoteCursorState& state) {
    // Read into a copy, so a broken reply leaves the last good state.
    TRemoteCursorState next;
    next.SequenceNo = reply.ReadInt32();
    next.PhysicalRecordNo = reply.ReadInt32();
    // Both counts travel in one 64-bit value, visible in the low half and total in the high half:
    // 0x0000000A00000003 gives visible 3 and total 10.
    const auto counts = static_cast<uint64_t>(reply.ReadInt64());
    next.VisibleCount = static_cast<int32_t>(static_cast<uint32_t>(counts));
    next.TotalCount = static_cast<int32_t>(static_cast<uint32_t>(counts >> 32));
    next.Counters.PhysicalRecordCount = reply.ReadInt32();
    next.Counters.LastAutoInc = reply.ReadInt32();
    next.Counters.Stamp = static_cast<uint64_t>(reply.ReadInt64());
    next.Counters.ActiveRecordCount = reply.ReadInt32();
    // The block is read into the key buffer with kKeyBufferSize as its limit, and the count it
    // returns becomes KeyLength.
    next.KeyLength = static_cast<uint16_t>(reply.ReadReplyBlock(next.CurrentKey.data(), kKeyBufferSize));
    next.Bof = ReadFlag(reply);
    next.Eof = ReadFlag(reply);
    // The int32 casts accept any bit pattern, so a half with its top bit set shows up here as a
    // negative count.
    if (next.SequenceNo < 0 || next.PhysicalRecordNo < 0 || next.VisibleCount < 0 || next.TotalCount < 0 ||
        next.Counters.PhysicalRecordCount < 0 || next.Counters.ActiveRecordCount < 0) {
        BrokenReply();
    }
    state = next;
}

uint8_t ReadIndexNumber(TReplyMessage& reply) {
    const uint8_t n = reply.ReadInt8();
    // Numbers 0 to 31 and 255 pass; 40, for example, is broken.
    if (n > 31 && n != 255) BrokenReply();
    return n;
}

uint8_t ReadIndexNumber(TReplyMessage& reply, int index_count) {
    const uint8_t n = ReadIndexNumber(reply);
    // Physical order and the internal index need no descriptor.
    if (n != 255 && n != 31 && n > index_count) BrokenReply();
    return n;
}

void ReadRecordValue(TReplyMessage& reply, std::span<uint8_t> record) {
    const auto size = static_cast<int32_t>(record.size());
    // A block that yields fewer bytes than the record holds is a broken reply.
    if (reply.ReadReplyBlock(record.data(), size) != size) BrokenReply();
}

std::string ReadShortText(TReplyMessage& reply) { return reply.ReadText(255); }

TRemoteCursorProperties ReadCursorProperties(TReplyMessage& reply) {
    TRemoteCursorProperties p;
    p.Handle = reply.ReadInt32();
    p.TableName = ReadShortText(reply);
    p.Exclusive = ReadFlag(reply);
    p.InMemory = ReadFlag(reply);
    p.Temporary = ReadFlag(reply);
    p.QueryResult = ReadFlag(reply);
    p.QuerySource = ReadFlag(reply);
    return p;
}

std::vector<TFieldDesc> ReadFieldDefs(TReplyMessage& reply) {
    const uint16_t count = reply.ReadInt16();
    // The count is checked before the vector is sized from it.
    if (count > kMaxFieldCount) BrokenReply();
    std::vector<TFieldDesc> fields(count);
    std::array<uint8_t, kFieldDescSize> bytes{};
    for (TFieldDesc& field : fields) {
        if (reply.ReadReplyBlock(bytes.data(), static_cast<int32_t>(bytes.size())) !=
            static_cast<int32_t>(bytes.size())) {
            BrokenReply();
        }
        // A short descriptor block, or one DecodeFieldDesc reports a fault in, ends the read.
        if (DecodeFieldDesc(bytes.data(), field) != TFieldDescFault::None) BrokenReply();
    }
    return fields;
}

}  // namespace kelpar
