// The requests of one cursor of a remote session. The server keeps the
// real cursor; the client keeps its handle, the state the server last
// reported (TRemoteCursorState) and a cache of the last record-fetch reply.
//
// Every request goes the same way: EnsureConnected, the code and one
// parameter block per value, the exchange with the server's callbacks for
// this cursor run in between (kinds 0 to 10, 15, 16, answered with
// REQUEST_CALLBACKRESPONSE), the reply's status checked, then the reply's
// values read in order. The link decides whether a request may be sent
// again after a lost connection (remote_link.h): a read or a move, yes; a
// request that changes data or takes a lock, never once it went out whole.
//
//   code  request              sent after the handle        reply values
//   14    CREATECURSOR         (directory handle instead)   handle
//   15    OPENCURSOR           name, Exclusive, ReadOnly,    table open reply,
//                              InMemory                      S, index number
//   16    CLOSECURSOR          -                            -
//   17    CLONECURSOR          P                            new handle, S
//   18    FREECURSOR           -                            -
//   19    SETINDEXNAME         P, index name                index number, S
//   20/21 SETTOBEGIN/END       -                            S
//   22    SETTORECNO           n                            S
//   23    SETTORECBUF          P, other handle, other P     result 16, S
//   24    GETCURRECORD         P, record, Lock              status 16, S, [record]
//   25    CLONECURRECORD       P                            status 16, S, [record]
//   26/27 GETNEXT/PRIORRECORD  P, count                     count entries:
//                                                           status 16, S, record
//   28    APPENDRECORD         P, record, Reposition        S
//   29    MODIFYRECORD         P, record, Unlock, Reposition S
//   30    DELETERECORD         P, record, Reposition        S
//   31    FLUSHBUFFERS         Force, Trim, Data/Index/BLOB changed
//   33    REFRESH              P                            S
//   34    SETTOBOOKMARK        bookmark, Resync, NoLock     found, S
//   35    FIND                 P, key, field count, Nearest,
//                              partial length, want record  found, S, [record]
//   36    SETRANGE             P, start key, start fields,
//                              end key, end fields          S
//   37    RESETRANGE           P                            S
//   42    WRITEUNLOCKRECORD    P, record number (0 current) -
//   58    ADDSECONDARYINDEX    P, index descriptor, flag    S
//   59    DELETEINDEX          P, index name, remove desc   index number, S
//   61    SUPPRESSAUTOINC      flag                         -
//   62    OPENBLOB             P, field, record, mode,
//                              by table field, auto-free    result 16, record, S
//   63    FREEBLOB             field, record, by table field,
//                              auto-free                    result 16, record
//   64    FREEALLBLOBS         all                          -
//   65    GETBLOB              field, record, offset, count,
//                              by table field               result 16, read, data
//   66    PUTBLOB              field, record, offset, count,
//                              data, by table field         result 16, record
//   67    TRUNCATEBLOB         field, record, size,
//                              by table field               result 16, record
//   68    GETBLOBSIZE          field, record, by table field result 16, size
//   69    ADDEXPRFILTER        tree size, tree, OwnsTree,
//                              EvaluateLast, CountCheck     filter handle, level
//   70    ADDCALLBACKFILTER    EvaluateLast, CountCheck     filter handle
//   71-73 DROP/ACTIVATE/DEACTIVATEFILTER  P, filter handle  S
// (P a CursorPosition, S a CursorState: cursor_wire.h; field numbers are
// 16-bit, counts, offsets and sizes int32, flags one byte.)
//
// Record fetches with read-ahead: a fetch whose direction differs from the
// last request's, or that finds the cache empty, asks for
// max(1, min(8192 div RecordSize, visible count)) records and keeps the
// whole reply; each fetch then takes one entry from it without a request.
//
// Every length the server sends is checked against what the client can
// hold (keys, records, texts, descriptors, BLOB data); a reply that does
// not fit is KELPAR_UNCOMPRESS and changes nothing the client keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "engine/core/remote/cursor/cursor_wire.h"
#include "engine/core/remote/cursor/remote_cursor_hooks.h"
#include "engine/core/remote/remote_link.h"

namespace kelpar {

// The most bytes one read-ahead reply asks for.
inline constexpr int32_t kRemoteReadAheadBytes = 8192;

class TRemoteCursorRequests final : public TRemoteCallbackTarget {
public:
    // The link and hooks outlive this object.
    TRemoteCursorRequests(TRemoteLink& link, TRemoteCursorHooks& hooks) : link_(link), hooks_(hooks) {}

    int32_t Handle() const { return handle_; }
    // For a cursor the server made for a statement (its handle came with
    // the statement's reply) and for a clone.
    void SetHandle(int32_t handle) { handle_ = handle; }
    // The record size of the cursor's field list: record values in both
    // directions are exactly this long.
    uint16_t RecordSize() const { return record_size_; }
    void SetRecordSize(uint16_t size);
    const TRemoteCursorState& State() const { return state_; }
    // The code of the last request this cursor sent (0: none yet).
    uint16_t LastRequestCode() const { return last_request_code_; }
    // Unread bytes of the fetch cache.
    int32_t CachedBytesLeft() const { return cache_.Remaining(); }

    // ---- Life cycle ----
    int32_t CreateCursor(int32_t directory_handle);
    // The table's open reply is read by read_table_reply (its headers and
    // descriptors); then the state and the starting index number.
    uint8_t OpenCursor(const std::string& table, bool exclusive, bool read_only, bool in_memory,
                       const std::function<void(TReplyMessage&)>& read_table_reply);
    // Failures are ignored: the cursor is closed on the client either way.
    void CloseCursor() noexcept;
    void FreeCursor() noexcept;
    // The server's handle of the clone; this cursor's state is updated.
    int32_t CloneCursor(const TRemoteCursorPosition& at);

    // ---- Index and navigation ----
    // index_count: the table's index descriptors (after a delete, those
    // left); a reported index beyond them is a reply that does not fit (31:
    // any number a server may report).
    uint8_t SetIndexName(const TRemoteCursorPosition& at, const std::string& index_name, int index_count = 31);
    void SetToBegin();
    void SetToEnd();
    void SetToRecNo(int32_t record_no);
    int16_t SetToRecBuf(const TRemoteCursorPosition& at, int32_t other_handle, const TRemoteCursorPosition& other);
    void Refresh(const TRemoteCursorPosition& at);
    bool SetToBookmark(std::span<const uint8_t> bookmark, bool resync, bool no_lock);
    // record empty: the record is not asked for.
    bool Find(const TRemoteCursorPosition& at, std::span<const uint8_t> key, int32_t field_count, bool nearest,
              uint8_t partial_length, std::span<uint8_t> record);
    void SetRange(const TRemoteCursorPosition& at, std::span<const uint8_t> start_key, int32_t start_fields,
                  std::span<const uint8_t> end_key, int32_t end_fields);
    void ResetRange(const TRemoteCursorPosition& at);

    // ---- Records. A status (0, KELPAR_BOF, KELPAR_EOF, ...) is returned,
    // not raised; record empty: no record is sent back. ----
    uint16_t GetCurRecord(const TRemoteCursorPosition& at, std::span<uint8_t> record, bool lock);
    uint16_t CloneCurRecord(const TRemoteCursorPosition& at, std::span<uint8_t> record);
    // A non-zero status clears record.
    uint16_t GetNextRecord(const TRemoteCursorPosition& at, std::span<uint8_t> record, bool read_ahead);
    uint16_t GetPriorRecord(const TRemoteCursorPosition& at, std::span<uint8_t> record, bool read_ahead);
    void AppendRecord(const TRemoteCursorPosition& at, std::span<const uint8_t> record, bool reposition);
    // record_no: the physical number of the record changed (0: not known).
    // The server's cursor stands on it after a modify; after a delete with
    // Reposition it has left it. A reply that says otherwise answers
    // another request and is thrown out with the link.
    void ModifyRecord(const TRemoteCursorPosition& at, std::span<const uint8_t> record, bool unlock,
                      bool reposition, int32_t record_no = 0);
    void DeleteRecord(const TRemoteCursorPosition& at, std::span<const uint8_t> record, bool reposition,
                      int32_t record_no = 0);
    void FlushBuffers(bool force, bool trim, bool data_changed, bool index_changed, bool blob_changed);
    void WriteUnlockRecord(const TRemoteCursorPosition& at, int32_t record_no);
    void SuppressAutoInc(bool on);

    // ---- Index management ----
    void AddSecondaryIndex(const TRemoteCursorPosition& at, std::span<const uint8_t> index_desc, uint8_t flag);
    uint8_t DeleteIndex(const TRemoteCursorPosition& at, const std::string& index_name, bool remove_desc,
                        int index_count = 31);

    // ---- BLOBs. record carries the BLOB references; where the server
    // sends it back it is replaced by the server's image. ----
    uint16_t OpenBlob(const TRemoteCursorPosition& at, uint16_t field_no, std::span<uint8_t> record, uint8_t mode,
                      bool by_table_field, bool auto_free);
    uint16_t FreeBlob(uint16_t field_no, std::span<uint8_t> record, bool by_table_field, bool auto_free);
    void FreeAllBlobs(bool all);
    // Up to dest.size() bytes from offset; bytes_read := what the server read.
    uint16_t GetBlob(uint16_t field_no, std::span<const uint8_t> record, int32_t offset, std::span<uint8_t> dest,
                     bool by_table_field, int32_t& bytes_read);
    uint16_t PutBlob(uint16_t field_no, std::span<uint8_t> record, int32_t offset, std::span<const uint8_t> data,
                     bool by_table_field);
    uint16_t TruncateBlob(uint16_t field_no, std::span<uint8_t> record, int32_t new_size, bool by_table_field);
    uint16_t GetBlobSize(uint16_t field_no, std::span<const uint8_t> record, bool by_table_field, int32_t& size);

    // ---- Filters ----
    // level := the server's optimise level of the filter.
    int32_t AddExpressionFilter(std::span<const uint8_t> flat_tree, bool owns_tree, bool evaluate_last,
                                bool count_check, uint8_t& level);
    int32_t AddCallbackFilter(bool evaluate_last, bool count_check);
    // filter_handle 0: every filter.
    void DropFilter(const TRemoteCursorPosition& at, int32_t filter_handle);
    void ActivateFilter(const TRemoteCursorPosition& at, int32_t filter_handle);
    void DeactivateFilter(const TRemoteCursorPosition& at, int32_t filter_handle);

    // ---- Table definitions: the values after the code are written by
    // write_values (definition_requests.h, the handle among them); the
    // reply's values are read by read (none by default). ----
    void TableRequest(uint16_t code, const std::function<void(TRequestMessage&)>& write_values,
                      const TRemoteLink::TReplyReader& read = [](TReplyMessage&) {});
    // A CursorState from a reply the caller reads.
    void ReadStateFrom(TReplyMessage& reply) { ReadState(reply); }

    // The order of two positions the server reported, in the cursor's
    // current order: below 0, 0 or above 0 as the first stands before, on
    // or after the second; kKeyOrderUnknown where the two cannot be
    // compared. Without one, fetch replies are checked for their shape only.
    using TKeyOrder = std::function<int(const TRemoteCursorState&, const TRemoteCursorState&)>;
    static constexpr int kKeyOrderUnknown = 2;
    void SetKeyOrder(TKeyOrder order) { key_order_ = std::move(order); }

    // How the server numbers the records of the cursor's view, asked at
    // each fetch as the view stands then. Without one, sequence numbers are
    // not checked.
    void SetFetchSteps(std::function<TRemoteFetchSteps()> steps) { fetch_steps_ = std::move(steps); }

    // ---- TRemoteCallbackTarget ----
    int32_t RemoteHandle() const override { return handle_; }
    bool RunRemoteCallback(int16_t kind, TRemoteLink& link, TRequestMessage& answer) override;

private:
    // Starts a request: connection, code, the values begin.
    TRequestMessage& Begin(uint16_t code);
    // Starts a request whose first value is the cursor's handle.
    TRequestMessage& BeginWithHandle(uint16_t code);
    // Ends the request, exchanges it (running callbacks), checks the
    // reply's status and reads its values with read (TRemoteLink::Transact:
    // a reply that does not fit is thrown out with the link). The state
    // stays as it was when the exchange fails.
    void Exchange(const TRemoteLink::TReplyReader& read);
    // A request whose reply carries no values.
    void Exchange();
    void ReadState(TReplyMessage& reply) { ReadCursorState(reply, state_); }
    // A request whose reply is a CursorState and nothing else.
    void PositionedRequest(uint16_t code, const TRemoteCursorPosition& at);
    void WriteRecord(TRequestMessage& request, std::span<const uint8_t> record);
    // Exchanges a request answered by [status 16] S [record when asked
    // for]; the state and record change only when the whole reply was read.
    // locks: the request locks the record it reads.
    uint16_t StatusStateRecordRequest(std::span<uint8_t> record, bool locks);
    // Exchanges a request answered by [result 16] [record].
    uint16_t ResultRecordRequest(std::span<uint8_t> record);
    // A fetch reply: 1..count whole entries, none after a non-zero status,
    // each record found one step further in the fetch's direction (beyond
    // the one before it, its sequence number one further where the
    // numbering allows), the first one step beyond the position the
    // request continued from (at): the last state's record, or the view's
    // first (last) record where the request starts before (after) them.
    void CheckFetchReply(TReplyMessage& reply, uint16_t code, const TRemoteCursorPosition& at,
                         int32_t count) const;
    // A reply's state that must stand on the record the request named
    // (record_no, 0: not known to the client, nothing to check).
    static void CheckStandsOn(const TRemoteCursorState& state, int32_t record_no);
    uint16_t FetchRecord(uint16_t code, const TRemoteCursorPosition& at, std::span<uint8_t> record,
                         bool read_ahead);
    void FilterRequest(uint16_t code, const TRemoteCursorPosition& at, int32_t filter_handle);

    TRemoteLink& link_;
    TRemoteCursorHooks& hooks_;
    int32_t handle_ = 0;
    uint16_t record_size_ = 0;
    uint16_t last_request_code_ = 0;
    TRemoteCursorState state_;
    TKeyOrder key_order_;
    std::function<TRemoteFetchSteps()> fetch_steps_;
    // The last record-fetch reply, read entry by entry.
    TReplyMessage cache_;
};

}  // namespace kelpar
