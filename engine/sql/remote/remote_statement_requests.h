// The requests of one SQL statement of a remote session. The server holds
// the statement; the client keeps its handle and the status the server
// reported (kind, live, own cursor).
//
//   code  request       values after the code             reply values
//   76    CREATESTMT    directory handle                  statement handle
//   77    PREPARESTMT   handle, text length 4, text,      kind 1, live 1,
//                       RequestLive 1, MaxRowCount 4      own cursor 1
//   78    SETSTMTPARAMS handle, count 2, count 768-byte   -
//                       descriptors, then per parameter
//                       its slot (size + 1 bytes) and,
//                       for a BLOB, its bytes
//   79    EXECUTESTMT   handle, ProgressWanted 1          time (double 8),
//                                                         rows 4, for a
//                                                         SELECT the result
//                                                         cursor's description
//   80    FREESTMT      handle                            -
//
// While a request is under way the server may call back (answers go as
// REQUEST_CALLBACKRESPONSE): 11 password (answer: the hook's byte),
// 12 progress [percent 2][abort 1] (answer: the abort byte), 13 status
// [kind 1][live 1][own cursor 1] (stored, no answer), 14 [a 16-bit value]
// (ignored); other kinds carry nothing and are ignored.
//
// A BLOB parameter's slot goes out with its count and a zero in place of
// the local span index: no client address or index ever reaches the
// server; its bytes follow as a value of their own. Whether a request may
// be sent again after a lost connection is the link's rule (remote_link.h):
// once EXECUTESTMT went out whole it is never sent again, so a statement
// cannot run twice.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/core/remote/remote_link.h"

namespace kelpar {

struct TRemoteStatementStatus {
    uint8_t StatementKind = 0;
    bool Live = false;
    bool OwnCursor = false;

    bool operator==(const TRemoteStatementStatus&) const = default;
};

// What the server's callbacks ask of the statement.
class TRemoteStatementHooks {
public:
    virtual ~TRemoteStatementHooks() = default;
    // Non-zero: a password was supplied, the open is tried again.
    virtual uint8_t DoPassword() { return 0; }
    // May set abort to non-zero to stop the query.
    virtual void DoQueryProgress(uint16_t /*percent*/, uint8_t& /*abort*/) {}
};

class TRemoteStatementRequests final : public TRemoteCallbackTarget {
public:
    // The link and hooks outlive this object.
    TRemoteStatementRequests(TRemoteLink& link, TRemoteStatementHooks& hooks) : link_(link), hooks_(hooks) {}

    int32_t Handle() const { return handle_; }
    const TRemoteStatementStatus& Status() const { return status_; }

    int32_t Create(int32_t directory_handle);
    const TRemoteStatementStatus& Prepare(const std::string& text, bool request_live, int32_t max_row_count);
    // The descriptors and buffer as the local SetParams takes them
    // (param_desc.h); every slot is checked before anything is sent.
    uint16_t SetParams(uint16_t count, const uint8_t* const* descriptors, std::span<const uint8_t> buffer,
                       std::span<const std::span<const uint8_t>> blobs);
    // Runs the statement; read_result takes the rest of the reply (the
    // result cursor's description, for a SELECT), inside the exchange: a
    // description that does not decode is a reply that does not fit
    // (TRemoteLink::Transact).
    void Execute(bool progress_wanted, double& execution_time, int32_t& rows_affected,
                 const TRemoteLink::TReplyReader& read_result);
    // Failures are swallowed: the statement is gone on the client anyway.
    void Free() noexcept;

    // ---- TRemoteCallbackTarget ----
    int32_t RemoteHandle() const override { return handle_; }
    bool RunRemoteCallback(int16_t kind, TRemoteLink& link, TRequestMessage& answer) override;

private:
    TRequestMessage& Begin(uint16_t code);
    // Ends the request and exchanges it (TRemoteLink::Transact).
    void Exchange(const TRemoteLink::TReplyReader& read);

    TRemoteLink& link_;
    TRemoteStatementHooks& hooks_;
    int32_t handle_ = 0;
    TRemoteStatementStatus status_;
};

}  // namespace kelpar
