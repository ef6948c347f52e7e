#include "engine/core/remote/cursor/remote_cursor_requests.h"

#include <algorithm>
#include <cstring>

#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"

namespace kelpar {

namespace {

[[noreturn]] void BrokenReply() { RaiseEngineError(KELPAR_UNCOMPRESS); }

bool ReadFlag(TReplyMessage& reply) { return reply.ReadInt8() != 0; }

void WriteFlag(TRequestMessage& request, bool on) { request.WriteInt8(on ? 1 : 0); }

}  // namespace

void TRemoteCursorRequests::SetRecordSize(uint16_t size) {
    record_size_ = size;
    // Entries cached for the old field list would be read with the new size.
    cache_.Clear();
}

// ------------------------------------------------------------------ plumbing

TRequestMessage& TRemoteCursorRequests::Begin(uint16_t code) {
    link_.EnsureConnected();
    link_.SetRequestCode(code);
    link_.BeginRequest();
    last_request_code_ = code;
    return link_.Request();
}

TRequestMessage& TRemoteCursorRequests::BeginWithHandle(uint16_t code) {
    TRequestMessage& request = Begin(code);
    request.WriteInt32(handle_);
    return request;
}

void TRemoteCursorRequests::TableRequest(uint16_t code, const std::function<void(TRequestMessage&)>& write_values,
                                         const TRemoteLink::TReplyReader& read) {
    write_values(Begin(code));
    Exchange(read);
}

void TRemoteCursorRequests::Exchange(const TRemoteLink::TReplyReader& read) {
    link_.EndRequest();
    // A reply the link throws out may have been read in part: the state
    // stays the one the last good reply gave.
    const TRemoteCursorState before = state_;
    try {
        link_.Transact(this, read);
    } catch (...) {
        state_ = before;
        throw;
    }
}

void TRemoteCursorRequests::Exchange() {
    Exchange([](TReplyMessage&) {});
}

void TRemoteCursorRequests::PositionedRequest(uint16_t code, const TRemoteCursorPosition& at) {
    WriteCursorPosition(BeginWithHandle(code), at);
    Exchange([this](TReplyMessage& reply) { ReadState(reply); });
}

void TRemoteCursorRequests::WriteRecord(TRequestMessage& request, std::span<const uint8_t> record) {
    request.WriteRequestBlock(record.data(), static_cast<int32_t>(record.size()));
}

// ---------------------------------------------------------------- life cycle

int32_t TRemoteCursorRequests::CreateCursor(int32_t directory_handle) {
    Begin(REQUEST_CREATECURSOR).WriteInt32(directory_handle);
    int32_t handle = 0;
    Exchange([&](TReplyMessage& reply) {
        // 0 names no cursor; the client uses it for "none".
        handle = reply.ReadInt32();
        if (handle == 0) BrokenReply();
    });
    handle_ = handle;
    return handle_;
}

uint8_t TRemoteCursorRequests::OpenCursor(const std::string& table, bool exclusive, bool read_only, bool in_memory,
                                          const std::function<void(TReplyMessage&)>& read_table_reply) {
    TRequestMessage& request = BeginWithHandle(REQUEST_OPENCURSOR);
    request.WriteText(table);
    WriteFlag(request, exclusive);
    WriteFlag(request, read_only);
    WriteFlag(request, in_memory);
    uint8_t index_no = 0;
    Exchange([&](TReplyMessage& reply) {
        read_table_reply(reply);
        TRemoteCursorState next;
        ReadCursorState(reply, next);
        index_no = ReadIndexNumber(reply);
        state_ = next;
    });
    return index_no;
}

void TRemoteCursorRequests::CloseCursor() noexcept {
    try {
        BeginWithHandle(REQUEST_CLOSECURSOR);
        Exchange();
    } catch (...) {
    }
    cache_.Clear();
}

void TRemoteCursorRequests::FreeCursor() noexcept {
    try {
        BeginWithHandle(REQUEST_FREECURSOR);
        Exchange();
    } catch (...) {
    }
    cache_.Clear();
}

int32_t TRemoteCursorRequests::CloneCursor(const TRemoteCursorPosition& at) {
    WriteCursorPosition(BeginWithHandle(REQUEST_CLONECURSOR), at);
    int32_t clone = 0;
    Exchange([&](TReplyMessage& reply) {
        // The copy is a cursor of its own: neither none nor this one.
        clone = reply.ReadInt32();
        if (clone == 0 || clone == handle_) BrokenReply();
        ReadState(reply);
    });
    return clone;
}

// ------------------------------------------------------ index and navigation

uint8_t TRemoteCursorRequests::SetIndexName(const TRemoteCursorPosition& at, const std::string& index_name,
                                            int index_count) {
    TRequestMessage& request = BeginWithHandle(REQUEST_SETINDEXNAME);
    WriteCursorPosition(request, at);
    request.WriteText(index_name);
    uint8_t index_no = 0;
    Exchange([&](TReplyMessage& reply) {
        index_no = ReadIndexNumber(reply, index_count);
        ReadState(reply);
    });
    return index_no;
}

void TRemoteCursorRequests::SetToBegin() {
    BeginWithHandle(REQUEST_SETTOBEGIN);
    // The server's cursor stands before the first record: a state without
    // BOF answers another request. A view without records has no position
    // at all and answers with BOF and EOF both set.
    Exchange([this](TReplyMessage& reply) {
        TRemoteCursorState next;
        ReadCursorState(reply, next);
        if (!next.Bof) BrokenReply();
        state_ = next;
    });
}

void TRemoteCursorRequests::SetToEnd() {
    BeginWithHandle(REQUEST_SETTOEND);
    // After the last record (EOF; an empty view sets BOF as well).
    Exchange([this](TReplyMessage& reply) {
        TRemoteCursorState next;
        ReadCursorState(reply, next);
        if (!next.Eof) BrokenReply();
        state_ = next;
    });
}

void TRemoteCursorRequests::SetToRecNo(int32_t record_no) {
    BeginWithHandle(REQUEST_SETTORECNO).WriteInt32(record_no);
    Exchange([this](TReplyMessage& reply) { ReadState(reply); });
}

int16_t TRemoteCursorRequests::SetToRecBuf(const TRemoteCursorPosition& at, int32_t other_handle,
                                           const TRemoteCursorPosition& other) {
    TRequestMessage& request = BeginWithHandle(REQUEST_SETTORECBUF);
    WriteCursorPosition(request, at);
    request.WriteInt32(other_handle);
    WriteCursorPosition(request, other);
    int16_t result = 0;
    Exchange([&](TReplyMessage& reply) {
        result = static_cast<int16_t>(reply.ReadInt16());
        ReadState(reply);
    });
    return result;
}

void TRemoteCursorRequests::Refresh(const TRemoteCursorPosition& at) { PositionedRequest(REQUEST_REFRESH, at); }

bool TRemoteCursorRequests::SetToBookmark(std::span<const uint8_t> bookmark, bool resync, bool no_lock) {
    TRequestMessage& request = BeginWithHandle(REQUEST_SETTOBOOKMARK);
    request.WriteRequestBlock(bookmark.data(), static_cast<int32_t>(bookmark.size()));
    WriteFlag(request, resync);
    WriteFlag(request, no_lock);
    bool found = false;
    Exchange([&](TReplyMessage& reply) {
        found = ReadFlag(reply);
        ReadState(reply);
    });
    return found;
}

bool TRemoteCursorRequests::Find(const TRemoteCursorPosition& at, std::span<const uint8_t> key, int32_t field_count,
                                 bool nearest, uint8_t partial_length, std::span<uint8_t> record) {
    TRequestMessage& request = BeginWithHandle(REQUEST_FIND);
    WriteCursorPosition(request, at);
    request.WriteRequestBlock(key.data(), static_cast<int32_t>(key.size()));
    request.WriteInt32(field_count);
    WriteFlag(request, nearest);
    request.WriteInt8(partial_length);
    WriteFlag(request, !record.empty());
    bool found = false;
    std::vector<uint8_t> image(record.size());
    Exchange([&](TReplyMessage& reply) {
        found = ReadFlag(reply);
        TRemoteCursorState next;
        ReadCursorState(reply, next);
        if (!record.empty()) ReadRecordValue(reply, image);
        state_ = next;
    });
    std::copy(image.begin(), image.end(), record.begin());
    return found;
}

void TRemoteCursorRequests::SetRange(const TRemoteCursorPosition& at, std::span<const uint8_t> start_key,
                                     int32_t start_fields, std::span<const uint8_t> end_key, int32_t end_fields) {
    TRequestMessage& request = BeginWithHandle(REQUEST_SETRANGE);
    WriteCursorPosition(request, at);
    request.WriteRequestBlock(start_key.data(), static_cast<int32_t>(start_key.size()));
    request.WriteInt32(start_fields);
    request.WriteRequestBlock(end_key.data(), static_cast<int32_t>(end_key.size()));
    request.WriteInt32(end_fields);
    Exchange([this](TReplyMessage& reply) { ReadState(reply); });
}

void TRemoteCursorRequests::ResetRange(const TRemoteCursorPosition& at) {
    PositionedRequest(REQUEST_RESETRANGE, at);
}

// ------------------------------------------------------------------- records

uint16_t TRemoteCursorRequests::StatusStateRecordRequest(std::span<uint8_t> record, bool locks) {
    uint16_t status = 0;
    // The caller's record changes only with a reply the link accepted.
    std::vector<uint8_t> image(record.size());
    Exchange([&](TReplyMessage& reply) {
        status = reply.ReadInt16();
        TRemoteCursorState next;
        ReadCursorState(reply, next);
        // A lock the server took on a record beyond its own count cannot be
        // noted by the client: the reply does not fit the request.
        if (locks && status == 0 &&
            (next.PhysicalRecordNo <= 0 || next.PhysicalRecordNo > next.Counters.PhysicalRecordCount)) {
            BrokenReply();
        }
        if (!record.empty()) ReadRecordValue(reply, image);
        state_ = next;
    });
    std::copy(image.begin(), image.end(), record.begin());
    return status;
}

uint16_t TRemoteCursorRequests::GetCurRecord(const TRemoteCursorPosition& at, std::span<uint8_t> record, bool lock) {
    TRequestMessage& request = BeginWithHandle(REQUEST_GETCURRECORD);
    // A locking read holds the record on the server; like an edit, it is
    // not sent twice.
    if (lock) link_.MarkRequestTakesLock();
    WriteCursorPosition(request, at);
    WriteRecord(request, record);
    WriteFlag(request, lock);
    return StatusStateRecordRequest(record, lock);
}

uint16_t TRemoteCursorRequests::CloneCurRecord(const TRemoteCursorPosition& at, std::span<uint8_t> record) {
    WriteCursorPosition(BeginWithHandle(REQUEST_CLONECURRECORD), at);
    return StatusStateRecordRequest(record, false);
}

uint16_t TRemoteCursorRequests::FetchRecord(uint16_t code, const TRemoteCursorPosition& at,
                                            std::span<uint8_t> record, bool read_ahead) {
    if (last_request_code_ != code || cache_.Remaining() <= 0) {
        int32_t count = 1;
        if (read_ahead) {
            const int32_t per_reply = kRemoteReadAheadBytes / std::max<int32_t>(1, record_size_);
            count = std::max<int32_t>(1, std::min(per_reply, state_.VisibleCount));
        }
        cache_.Clear();
        TRequestMessage& request = BeginWithHandle(code);
        WriteCursorPosition(request, at);
        request.WriteInt32(count);
        // Every entry is checked before the reply is kept, so a reply that
        // does not fit the request is thrown out whole (and a read is asked
        // again), never served in part; an error reply leaves the cache
        // empty.
        Exchange([&](TReplyMessage& reply) { CheckFetchReply(reply, code, at, count); });
        cache_.CopyFrom(link_.Reply());
    }
    const uint16_t status = cache_.ReadInt16();
    TRemoteCursorState next;
    ReadCursorState(cache_, next);
    if (status != 0) {
        cache_.SkipReplyBlock();
        std::fill(record.begin(), record.end(), uint8_t{0});
    } else if (record.empty()) {
        cache_.SkipReplyBlock();
    } else {
        ReadRecordValue(cache_, record);
    }
    state_ = next;
    return status;
}

void TRemoteCursorRequests::CheckFetchReply(TReplyMessage& reply, uint16_t code, const TRemoteCursorPosition& at,
                                            int32_t count) const {
    // Up to count entries, one per record the server stepped to; a step
    // that found no record (a non-zero status) is the last one.
    int32_t entries = 0;
    bool ended = false;
    std::vector<uint8_t> record(record_size_);
    const int direction = code == REQUEST_GETNEXTRECORD ? 1 : -1;
    const TRemoteFetchSteps steps = fetch_steps_ ? fetch_steps_() : TRemoteFetchSteps{};
    // A reply to an earlier request (a copy the server sent behind its
    // reply, or another cursor's) can reach this request only where an
    // earlier request went out on the same connection. The comparisons of
    // sequence numbers below hold only while the table stands still; where
    // another client changed it without changing any count, they could
    // throw out a rightful reply, which is then asked again on a connection
    // of its own, where no other reply can arrive, and taken.
    const bool stray_possible = link_.EarlierRequestOnConnection();
    // Where the request continued from the last state's record (the
    // cursor's own position), the first record lies beyond it.
    const auto key = state_.Key();
    TRemoteCursorState previous = state_;
    bool has_previous = !at.Bof && !at.Eof && !state_.Bof && !state_.Eof &&
                        std::equal(at.Key.begin(), at.Key.end(), key.begin(), key.end());
    while (reply.Remaining() > 0) {
        if (ended || ++entries > count) BrokenReply();
        const uint16_t status = reply.ReadInt16();
        TRemoteCursorState state;
        ReadCursorState(reply, state);
        if (status != 0) {
            reply.SkipReplyBlock();
            ended = true;
            continue;
        }
        ReadRecordValue(reply, record);
        if (state.Bof || state.Eof) BrokenReply();
        if (entries == 1 && steps.Known && steps.Anchored) {
            // Forward from before the first record the view's first record,
            // backward from after the last its last one: no other record
            // of the view has that number.
            if (at.Bof && direction > 0 && state.SequenceNo != 1) BrokenReply();
            if (at.Eof && direction < 0 && state.SequenceNo != state.VisibleCount) BrokenReply();
        }
        if (has_previous) {
            if (key_order_) {
                const int order = key_order_(state, previous);
                if (order != kKeyOrderUnknown && order * direction <= 0) BrokenReply();
            }
            // While every count stays the same, one step moves the number
            // by one (or at least one where hidden keys are counted): the
            // copy of a reply to another cursor, or of one that continued
            // from another record, stands elsewhere.
            const bool still = state.VisibleCount == previous.VisibleCount &&
                               state.TotalCount == previous.TotalCount && state.Counters == previous.Counters;
            if (steps.Known && stray_possible && still) {
                const int64_t moved = (int64_t{state.SequenceNo} - previous.SequenceNo) * direction;
                if (steps.ByOne ? moved != 1 : moved < 1) BrokenReply();
            }
        }
        previous = state;
        has_previous = true;
    }
    if (entries == 0) BrokenReply();
}

void TRemoteCursorRequests::CheckStandsOn(const TRemoteCursorState& state, int32_t record_no) {
    if (record_no == 0) return;
    if (state.Bof || state.Eof || state.PhysicalRecordNo != record_no) BrokenReply();
}

uint16_t TRemoteCursorRequests::GetNextRecord(const TRemoteCursorPosition& at, std::span<uint8_t> record,
                                              bool read_ahead) {
    return FetchRecord(REQUEST_GETNEXTRECORD, at, record, read_ahead);
}

uint16_t TRemoteCursorRequests::GetPriorRecord(const TRemoteCursorPosition& at, std::span<uint8_t> record,
                                               bool read_ahead) {
    return FetchRecord(REQUEST_GETPRIORRECORD, at, record, read_ahead);
}

void TRemoteCursorRequests::AppendRecord(const TRemoteCursorPosition& at, std::span<const uint8_t> record,
                                         bool reposition) {
    TRequestMessage& request = BeginWithHandle(REQUEST_APPENDRECORD);
    WriteCursorPosition(request, at);
    WriteRecord(request, record);
    WriteFlag(request, reposition);
    Exchange([this](TReplyMessage& reply) { ReadState(reply); });
}

void TRemoteCursorRequests::ModifyRecord(const TRemoteCursorPosition& at, std::span<const uint8_t> record,
                                         bool unlock, bool reposition, int32_t record_no) {
    TRequestMessage& request = BeginWithHandle(REQUEST_MODIFYRECORD);
    WriteCursorPosition(request, at);
    WriteRecord(request, record);
    WriteFlag(request, unlock);
    WriteFlag(request, reposition);
    Exchange([&](TReplyMessage& reply) {
        TRemoteCursorState next;
        ReadCursorState(reply, next);
        CheckStandsOn(next, record_no);
        state_ = next;
    });
}

void TRemoteCursorRequests::DeleteRecord(const TRemoteCursorPosition& at, std::span<const uint8_t> record,
                                         bool reposition, int32_t record_no) {
    TRequestMessage& request = BeginWithHandle(REQUEST_DELETERECORD);
    WriteCursorPosition(request, at);
    WriteRecord(request, record);
    WriteFlag(request, reposition);
    Exchange([&](TReplyMessage& reply) {
        TRemoteCursorState next;
        ReadCursorState(reply, next);
        // The deleted record is no longer anyone's current record.
        if (record_no != 0 && !next.Bof && !next.Eof && next.PhysicalRecordNo == record_no) BrokenReply();
        state_ = next;
    });
}

void TRemoteCursorRequests::FlushBuffers(bool force, bool trim, bool data_changed, bool index_changed,
                                         bool blob_changed) {
    TRequestMessage& request = BeginWithHandle(REQUEST_FLUSHBUFFERS);
    WriteFlag(request, force);
    WriteFlag(request, trim);
    WriteFlag(request, data_changed);
    WriteFlag(request, index_changed);
    WriteFlag(request, blob_changed);
    Exchange();
}

void TRemoteCursorRequests::WriteUnlockRecord(const TRemoteCursorPosition& at, int32_t record_no) {
    TRequestMessage& request = BeginWithHandle(REQUEST_WRITEUNLOCKRECORD);
    WriteCursorPosition(request, at);
    request.WriteInt32(record_no);
    Exchange();
}

void TRemoteCursorRequests::SuppressAutoInc(bool on) {
    WriteFlag(BeginWithHandle(REQUEST_SUPPRESSAUTOINC), on);
    Exchange();
}

// ---------------------------------------------------------- index management

void TRemoteCursorRequests::AddSecondaryIndex(const TRemoteCursorPosition& at, std::span<const uint8_t> index_desc,
                                              uint8_t flag) {
    TRequestMessage& request = BeginWithHandle(REQUEST_ADDSECONDARYINDEX);
    WriteCursorPosition(request, at);
    request.WriteRequestBlock(index_desc.data(), static_cast<int32_t>(index_desc.size()));
    // The caller's byte as it stands: its meaning is the server's.
    request.WriteInt8(flag);
    Exchange([this](TReplyMessage& reply) { ReadState(reply); });
}

uint8_t TRemoteCursorRequests::DeleteIndex(const TRemoteCursorPosition& at, const std::string& index_name,
                                           bool remove_desc, int index_count) {
    TRequestMessage& request = BeginWithHandle(REQUEST_DELETEINDEX);
    WriteCursorPosition(request, at);
    request.WriteText(index_name);
    WriteFlag(request, remove_desc);
    uint8_t index_no = 0;
    Exchange([&](TReplyMessage& reply) {
        index_no = ReadIndexNumber(reply, index_count);
        ReadState(reply);
    });
    return index_no;
}

// --------------------------------------------------------------------- BLOBs

uint16_t TRemoteCursorRequests::OpenBlob(const TRemoteCursorPosition& at, uint16_t field_no,
                                         std::span<uint8_t> record, uint8_t mode, bool by_table_field,
                                         bool auto_free) {
    TRequestMessage& request = BeginWithHandle(REQUEST_OPENBLOB);
    WriteCursorPosition(request, at);
    request.WriteInt16(field_no);
    WriteRecord(request, record);
    request.WriteInt8(mode);
    WriteFlag(request, by_table_field);
    WriteFlag(request, auto_free);
    uint16_t result = 0;
    std::vector<uint8_t> image(record.size());
    Exchange([&](TReplyMessage& reply) {
        result = reply.ReadInt16();
        ReadRecordValue(reply, image);
        ReadState(reply);
    });
    std::copy(image.begin(), image.end(), record.begin());
    return result;
}

uint16_t TRemoteCursorRequests::FreeBlob(uint16_t field_no, std::span<uint8_t> record, bool by_table_field,
                                         bool auto_free) {
    TRequestMessage& request = BeginWithHandle(REQUEST_FREEBLOB);
    request.WriteInt16(field_no);
    WriteRecord(request, record);
    WriteFlag(request, by_table_field);
    WriteFlag(request, auto_free);
    return ResultRecordRequest(record);
}

void TRemoteCursorRequests::FreeAllBlobs(bool all) {
    WriteFlag(BeginWithHandle(REQUEST_FREEALLBLOBS), all);
    Exchange();
}

uint16_t TRemoteCursorRequests::GetBlob(uint16_t field_no, std::span<const uint8_t> record, int32_t offset,
                                        std::span<uint8_t> dest, bool by_table_field, int32_t& bytes_read) {
    TRequestMessage& request = BeginWithHandle(REQUEST_GETBLOB);
    request.WriteInt16(field_no);
    WriteRecord(request, record);
    request.WriteInt32(offset);
    request.WriteInt32(static_cast<int32_t>(dest.size()));
    WriteFlag(request, by_table_field);
    uint16_t result = 0;
    int32_t read = 0;
    std::vector<uint8_t> data(dest.size());
    Exchange([&](TReplyMessage& reply) {
        result = reply.ReadInt16();
        read = reply.ReadInt32();
        // The data may not exceed what was asked for, nor disagree with the
        // count the server gave.
        if (read < 0 || static_cast<size_t>(read) > dest.size()) BrokenReply();
        if (reply.ReadReplyBlock(data.data(), read) != read) BrokenReply();
    });
    std::copy_n(data.begin(), read, dest.begin());
    bytes_read = read;
    return result;
}

uint16_t TRemoteCursorRequests::PutBlob(uint16_t field_no, std::span<uint8_t> record, int32_t offset,
                                        std::span<const uint8_t> data, bool by_table_field) {
    TRequestMessage& request = BeginWithHandle(REQUEST_PUTBLOB);
    request.WriteInt16(field_no);
    WriteRecord(request, record);
    request.WriteInt32(offset);
    request.WriteInt32(static_cast<int32_t>(data.size()));
    request.WriteRequestBlock(data.data(), static_cast<int32_t>(data.size()));
    WriteFlag(request, by_table_field);
    return ResultRecordRequest(record);
}

uint16_t TRemoteCursorRequests::TruncateBlob(uint16_t field_no, std::span<uint8_t> record, int32_t new_size,
                                             bool by_table_field) {
    TRequestMessage& request = BeginWithHandle(REQUEST_TRUNCATEBLOB);
    request.WriteInt16(field_no);
    WriteRecord(request, record);
    request.WriteInt32(new_size);
    WriteFlag(request, by_table_field);
    return ResultRecordRequest(record);
}

uint16_t TRemoteCursorRequests::GetBlobSize(uint16_t field_no, std::span<const uint8_t> record, bool by_table_field,
                                            int32_t& size) {
    TRequestMessage& request = BeginWithHandle(REQUEST_GETBLOBSIZE);
    request.WriteInt16(field_no);
    WriteRecord(request, record);
    WriteFlag(request, by_table_field);
    uint16_t result = 0;
    int32_t value = 0;
    Exchange([&](TReplyMessage& reply) {
        result = reply.ReadInt16();
        value = reply.ReadInt32();
        if (value < 0) BrokenReply();
    });
    size = value;
    return result;
}

uint16_t TRemoteCursorRequests::ResultRecordRequest(std::span<uint8_t> record) {
    uint16_t result = 0;
    std::vector<uint8_t> image(record.size());
    Exchange([&](TReplyMessage& reply) {
        result = reply.ReadInt16();
        ReadRecordValue(reply, image);
    });
    std::copy(image.begin(), image.end(), record.begin());
    return result;
}

// ------------------------------------------------------------------- filters

int32_t TRemoteCursorRequests::AddExpressionFilter(std::span<const uint8_t> flat_tree, bool owns_tree,
                                                   bool evaluate_last, bool count_check, uint8_t& level) {
    TRequestMessage& request = BeginWithHandle(REQUEST_ADDEXPRFILTER);
    request.WriteInt32(static_cast<int32_t>(flat_tree.size()));
    request.WriteRequestBlock(flat_tree.data(), static_cast<int32_t>(flat_tree.size()));
    WriteFlag(request, owns_tree);
    WriteFlag(request, evaluate_last);
    WriteFlag(request, count_check);
    int32_t filter = 0;
    uint8_t optimise = 0;
    Exchange([&](TReplyMessage& reply) {
        filter = reply.ReadInt32();
        optimise = reply.ReadInt8();
    });
    level = optimise;
    return filter;
}

int32_t TRemoteCursorRequests::AddCallbackFilter(bool evaluate_last, bool count_check) {
    TRequestMessage& request = BeginWithHandle(REQUEST_ADDCALLBACKFILTER);
    WriteFlag(request, evaluate_last);
    WriteFlag(request, count_check);
    int32_t filter = 0;
    Exchange([&](TReplyMessage& reply) { filter = reply.ReadInt32(); });
    return filter;
}

void TRemoteCursorRequests::FilterRequest(uint16_t code, const TRemoteCursorPosition& at, int32_t filter_handle) {
    TRequestMessage& request = BeginWithHandle(code);
    WriteCursorPosition(request, at);
    request.WriteInt32(filter_handle);
    Exchange([this](TReplyMessage& reply) { ReadState(reply); });
}

void TRemoteCursorRequests::DropFilter(const TRemoteCursorPosition& at, int32_t filter_handle) {
    FilterRequest(REQUEST_DROPFILTER, at, filter_handle);
}

void TRemoteCursorRequests::ActivateFilter(const TRemoteCursorPosition& at, int32_t filter_handle) {
    FilterRequest(REQUEST_ACTIVATEFILTER, at, filter_handle);
}

void TRemoteCursorRequests::DeactivateFilter(const TRemoteCursorPosition& at, int32_t filter_handle) {
    FilterRequest(REQUEST_DEACTIVATEFILTER, at, filter_handle);
}

// ----------------------------------------------------------------- callbacks

bool TRemoteCursorRequests::RunRemoteCallback(int16_t kind, TRemoteLink& link, TRequestMessage& answer) {
    TReplyMessage& in = link.Reply();
    // Each kind's values are read whole, and the message must end with
    // them, before any hook runs: a reply of another kind whose first
    // values happen to read as a callback (a status turned into the
    // callback status) has more behind them, and answering it would tell
    // the server something nobody asked.
    const auto ended = [&in] {
        if (in.Remaining() != 0) BrokenReply();
    };
    switch (kind) {
        case 0:
            ended();
            WriteFlag(answer, hooks_.DoPasswordHook());
            return true;
        case 1: {
            // The record travels for a cursor that has a callback filter;
            // without one the answer is "not accepted", and values sent
            // all the same are passed over.
            const bool filtered = hooks_.HasCallbackFilter();
            std::vector<uint8_t> record(record_size_);
            int32_t record_no = 0;
            if (filtered) {
                ReadRecordValue(in, record);
                record_no = in.ReadInt32();
            } else if (in.Remaining() > 0) {
                in.SkipReplyBlock();
                in.ReadInt32();
            }
            ended();
            WriteFlag(answer, filtered && hooks_.CallCallbackFilter(record, record_no));
            return true;
        }
        case 2:
        case 9: {
            const std::string step = ReadShortText(in);
            const auto percent = static_cast<int16_t>(in.ReadInt16());
            ended();
            if (kind == 2) {
                hooks_.DoRepairProgress(step, percent);
            } else {
                hooks_.DoUpgradeProgress(step, percent);
            }
            return false;
        }
        case 3:
        case 10: {
            const std::string line = ReadShortText(in);
            ended();
            if (kind == 3) {
                hooks_.DoRepairLog(line);
            } else {
                hooks_.DoUpgradeLog(line);
            }
            return false;
        }
        case 4:
        case 5:
        case 6:
        case 7:
        case 15:
        case 16: {
            const auto percent = static_cast<int16_t>(in.ReadInt16());
            ended();
            switch (kind) {
                case 4: hooks_.DoIndexProgress(percent); break;
                case 5: hooks_.DoCopyProgress(percent); break;
                case 6: hooks_.DoOptimizeProgress(percent); break;
                case 7: hooks_.DoRestructureProgress(percent); break;
                case 15: hooks_.DoImportProgress(percent); break;
                default: hooks_.DoExportProgress(percent); break;
            }
            return false;
        }
        case 8: {
            const uint8_t cause = in.ReadInt8();
            const std::string context = ReadShortText(in);
            bool stop_asking = ReadFlag(in);
            bool cont = ReadFlag(in);
            ended();
            hooks_.DoDataLost(cause, context, stop_asking, cont);
            WriteFlag(answer, stop_asking);
            WriteFlag(answer, cont);
            return true;
        }
        default:
            // A kind a cursor does not know (statements' kinds included)
            // is no callback of this request: a reply that does not fit,
            // which drops the link (the server may wait for an answer this
            // client cannot give).
            BrokenReply();
    }
}

}  // namespace kelpar
