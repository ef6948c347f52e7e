/*
 * Builds the five statement requests, sends them over the session's link, reads their replies and
 * answers the server's callbacks while a request is under way. Each request goes through Begin,
 * which makes sure the link is connected and starts a message with the code. It then goes through
 * Exchange, which ends the message and runs the transaction with a reader for the reply. Reply
 * values are read into locals inside the reader and copied to handle_ or status_ only after
 * Exchange returns, so a reply that fails part way stores nothing of it. A kind 13 callback can
 * also replace status_ during any request.
 */
#include "engine/sql/remote/remote_statement_requests.h"

#include <array>
#include <cstring>
#include <vector>

#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/sql/statement/param_desc.h"

namespace kelpar {

namespace {

// Reads the three status bytes in the order that both the PREPARESTMT reply and callback 13 carry
// them. Any non-zero byte counts as true.
TRemoteStatementStatus ReadStatus(TReplyMessage& reply) {
    TRemoteStatementStatus status;
    status.StatementKind = reply.ReadInt8();
    status.Live = reply.ReadInt8() != 0;
    status.OwnCursor = reply.ReadInt8() != 0;
    return status;
}

}  // namespace

TRequestMessage& TRemoteStatementRequests::Begin(uint16_t code) {
    link_.EnsureConnected();
    link_.SetRequestCode(code);
    link_.BeginRequest();
    return link_.Request();
}

void TRemoteStatementRequests::Exchange(const TRemoteLink::TReplyReader& read) {
    link_.EndRequest();
    link_.Transact(this, read);
}

int32_t TRemoteStatementRequests::Create(int32_t directory_handle) {
    Begin(REQUEST_CREATESTMT).WriteInt32(directory_handle);
    int32_t handle = 0;
    // handle_ is set only once the exchange has succeeded. Prepare, SetParams, Execute and Free
    // all send handle_, so their server statement is the one Create made.
    Exchange([&](TReplyMessage& reply) { handle = reply.ReadInt32(); });
    handle_ = handle;
    return handle_;
}

const TRemoteStatementStatus& TRemoteStatementRequests::Prepare(const std::string& text, bool request_live,
                                                                 int32_t max_row_count) {
    TRequestMessage& request = Begin(REQUEST_PREPARESTMT);
    request.WriteInt32(handle_);
    // The text is preceded by its size in bytes, as a 32-bit value.
    request.WriteInt32(static_cast<int32_t>(text.size()));
    request.WriteText(text);
    request.WriteInt8(request_live ? 1 : 0);
    request.WriteInt32(max_row_count);
    TRemoteStatementStatus status;
    Exchange([&](TReplyMessage& reply) { status = ReadStatus(reply); });
    status_ = status;
    return status_;
}

uint16_t TRemoteStatementRequests::SetParams(uint16_t count, const uint8_t* const* descriptors,
                                             std::span<const uint8_t> buffer,
                                             std::span<const std::span<const uint8_t>> blobs) {
    if (count > kMaxParamCount) RaiseEngineError(KELPAR_SQLPARSE, {}, {}, {}, {}, {}, {}, "Too many parameters");
    // Everything is checked (and the BLOB bytes found) before the request
    // is begun, so a bad slot sends nothing.
    std::vector<TParamDesc> descs;
    std::vector<TParamValue> values;
    descs.reserve(count);
    values.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        if (!descriptors || !descriptors[i]) {
            RaiseEngineError(KELPAR_SQLPARSE, {}, {}, {}, {}, {}, {}, "Invalid parameter descriptor");
        }
        // DecodeParamDesc and ReadParamValue raise KELPAR_SQLPARSE for a bad descriptor, type,
        // size, slot outside the buffer or missing BLOB span. The values are kept here only for
        // the BLOB bytes sent below.
        descs.push_back(DecodeParamDesc(descriptors[i]));
        values.push_back(ReadParamValue(descs.back(), i, buffer, blobs));
    }
    TRequestMessage& request = Begin(REQUEST_SETSTMTPARAMS);
    request.WriteInt32(handle_);
    request.WriteInt16(count);
    // All descriptors go first, each as its 768 bytes unchanged, then the slots in the same
    // parameter order.
    for (uint16_t i = 0; i < count; ++i) request.WriteRequestBlock(descriptors[i], kParamDescSize);
    for (uint16_t i = 0; i < count; ++i) {
        const TParamDesc& desc = descs[i];
        const uint8_t* slot = buffer.data() + desc.Offset;
        // Example: an INTEGER with StoredSize 4 at Offset 10 sends buffer bytes 10 to 14, which
        // are the presence byte and four value bytes.
        const int32_t slot_size = desc.StoredSize + 1;
        if (desc.FieldType != kFieldTypeBlob) {
            request.WriteRequestBlock(slot, slot_size);
            continue;
        }
        // [present 1][count 4][address 4]: the address slot goes as zeros.
        std::array<uint8_t, kBlobParamSlotSize + 1> wire{};
        // Copies the presence byte and the 4-byte count. The last four bytes of wire, where the
        // span index sat, stay zero from the value-initialisation.
        std::memcpy(wire.data(), slot, 5);
        request.WriteRequestBlock(wire.data(), static_cast<int32_t>(wire.size()));
        // For a NULL BLOB, values[i].Bytes is empty, so a zero-length block follows.
        request.WriteRequestBlock(values[i].Bytes.data(), static_cast<int32_t>(values[i].Bytes.size()));
    }
    Exchange([](TReplyMessage&) {});
    // The answer is the status the link recorded for this reply.
    return link_.GetReplyStatus();
}

void TRemoteStatementRequests::Execute(bool progress_wanted, double& execution_time, int32_t& rows_affected,
                                       const TRemoteLink::TReplyReader& read_result) {
    TRequestMessage& request = Begin(REQUEST_EXECUTESTMT);
    request.WriteInt32(handle_);
    request.WriteInt8(progress_wanted ? 1 : 0);
    double time = 0;
    int32_t rows = 0;
    Exchange([&](TReplyMessage& reply) {
        // The time travels as the 8 bytes of a double: it is read as an integer and its bits are
        // copied into the double.
        const int64_t time_bits = reply.ReadInt64();
        std::memcpy(&time, &time_bits, sizeof time);
        rows = reply.ReadInt32();
        // read_result runs on the same reply after time and rows. If it throws, the exchange fails
        // and neither output is assigned.
        read_result(reply);
    });
    execution_time = time;
    rows_affected = rows;
}

void TRemoteStatementRequests::Free() noexcept {
    try {
        // Any failure, connecting included, is swallowed, as noexcept requires.
        Begin(REQUEST_FREESTMT).WriteInt32(handle_);
        Exchange([](TReplyMessage&) {});
    } catch (...) {
    }
}

bool TRemoteStatementRequests::RunRemoteCallback(int16_t kind, TRemoteLink& link, TRequestMessage& answer) {
    TReplyMessage& in = link.Reply();
    // A kind's values are read whole, and the message must end with them,
    // before a hook runs or anything is kept: a reply of another kind that
    // only begins like a callback is not answered (the link drops it).
    const auto ended = [&in] {
        if (in.Remaining() != 0) RaiseEngineError(KELPAR_UNCOMPRESS);
    };
    switch (kind) {
        case 11:
            ended();
            // Returning true means an answer was written. Kinds 13 and 14 and unknown kinds return
            // false and write nothing.
            answer.WriteInt8(hooks_.DoPassword());
            return true;
        case 12: {
            // Example: with percent 50 and abort 0 from the server, a hook that sets abort to 1
            // makes the answer the single byte 1.
            const uint16_t percent = in.ReadInt16();
            uint8_t abort = in.ReadInt8();
            ended();
            hooks_.DoQueryProgress(percent, abort);
            answer.WriteInt8(abort);
            return true;
        }
        case 13: {
            const TRemoteStatementStatus status = ReadStatus(in);
            ended();
            // The new status replaces status_ without an answer. Execute's reader then sees the
            // updated kind.
            status_ = status;
            return false;
        }
        case 14:
            // The value is read only so that the end check can confirm nothing else follows.
            in.ReadInt16();
            ended();
            return false;
        default:
            // Unknown kinds are neither read nor checked for their end.
            return false;
    }
}

}  // namespace kelpar
