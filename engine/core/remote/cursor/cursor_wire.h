// The values a remote cursor sends with its requests and reads back from the
// server's replies. Each value travels as one parameter block
// (message_format.h).
//
// CursorPosition, sent with most requests (the server repositions on it):
//   current key   key-length bytes (4 in physical order)
//   BOF           1 byte
//   EOF           1 byte
//
// CursorState, returned by most replies:
//   sequence number          int32
//   physical record number   int32
//   visible and total count  8 bytes: visible int32, then total int32
//   physical record count    int32   } the table's counters
//   last auto-increment      int32   }
//   data header stamp        8 bytes }
//   active-record count      int32   }
//   current key              0..526 bytes
//   BOF                      1 byte
//   EOF                      1 byte
//
// A state that cannot be a cursor's (a key longer than a key buffer, a
// negative count or record number) is a broken reply: KELPAR_UNCOMPRESS, as
// for every malformed reply, and the state is left as it was.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/core/cursor/cursor_keys.h"
#include "engine/core/remote/message_format.h"
#include "engine/library/values/fielddesc.h"

namespace kelpar {

// The table counters that travel inside every CursorState.
struct TRemoteTableCounters {
    int32_t PhysicalRecordCount = 0;
    int32_t LastAutoInc = 0;
    // The data header's stamp: kept, not used by the client.
    uint64_t Stamp = 0;
    int32_t ActiveRecordCount = 0;

    bool operator==(const TRemoteTableCounters&) const = default;
};

// Where the server says the cursor is, as of its last reply.
struct TRemoteCursorState {
    int32_t SequenceNo = 0;
    int32_t PhysicalRecordNo = 0;
    int32_t VisibleCount = 0;
    int32_t TotalCount = 0;
    TRemoteTableCounters Counters;
    TKeyBuffer CurrentKey{};
    uint16_t KeyLength = 0;
    bool Bof = false;
    bool Eof = false;

    std::span<const uint8_t> Key() const { return {CurrentKey.data(), KeyLength}; }
};

// How the server numbers the records of a cursor's view as it steps
// through them (the sequence numbers of its states), as far as the client
// can know.
struct TRemoteFetchSteps {
    // The numbers follow the rules below at all.
    bool Known = false;
    // Each step to the next record moves the number by exactly one (a view
    // that counts only the records it shows); otherwise by at least one (an
    // index view whose filter hides keys it still counts).
    bool ByOne = false;
    // The view's first record is number 1 and its last the visible count
    // (no range shifts the numbering).
    bool Anchored = false;
};

// Where the client thinks the cursor is.
struct TRemoteCursorPosition {
    std::span<const uint8_t> Key;
    bool Bof = false;
    bool Eof = false;
};

void WriteCursorPosition(TRequestMessage& request, const TRemoteCursorPosition& position);
void ReadCursorState(TReplyMessage& reply, TRemoteCursorState& state);

// Index numbers a server may report: 0..31 or physical order (255).
// Anything else is a broken reply.
uint8_t ReadIndexNumber(TReplyMessage& reply);
// As above, for a table with index_count index descriptors: a number the
// table has no descriptor of does not fit the table either.
uint8_t ReadIndexNumber(TReplyMessage& reply, int index_count);
// A record of exactly record_size bytes into record (which holds as many).
void ReadRecordValue(TReplyMessage& reply, std::span<uint8_t> record);
// A text the client keeps as a short string (at most 255 characters).
std::string ReadShortText(TReplyMessage& reply);

// The open properties of a cursor the server made for a statement.
struct TRemoteCursorProperties {
    int32_t Handle = 0;
    std::string TableName;
    bool Exclusive = false;
    bool InMemory = false;
    bool Temporary = false;
    bool QueryResult = false;
    bool QuerySource = false;
};
TRemoteCursorProperties ReadCursorProperties(TReplyMessage& reply);
// [field count 16-bit] and one 768-byte descriptor per field; at most 1024
// fields, each descriptor decoded with its checks.
std::vector<TFieldDesc> ReadFieldDefs(TReplyMessage& reply);

}  // namespace kelpar
