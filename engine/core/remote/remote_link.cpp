#include "engine/core/remote/remote_link.h"

#include <algorithm>
#include <limits>

#include "engine/core/remote/tcp_stream.h"
#include "engine/library/base/compression.h"
#include "engine/library/base/errors.h"
#include "engine/library/files/os_wrappers.h"
#include "platform/system.h"

namespace kelpar {
namespace {

constexpr int kReplyTexts = 6;  // user, database, table, field, index, message

std::string Elapsed(uint32_t start) { return std::to_string(os::TickCount() - start); }

void WipeString(std::string& text) {
    text.resize(text.capacity());
    WipeBytes(text.data(), text.size());
    text.clear();
}

}  // namespace

TRemoteLink::TRemoteLink(TRemoteSettings& settings, TRemoteSessionHooks& hooks,
                         std::unique_ptr<TRemoteConnector> connector)
    : settings_(settings),
      hooks_(hooks),
      connector_(connector ? std::move(connector) : std::make_unique<TTcpConnector>()) {}

TRemoteLink::~TRemoteLink() { Disconnect(); }

std::string TRemoteLink::GetServerName() const {
    return !settings_.RemoteHost.empty() ? settings_.RemoteHost : settings_.RemoteAddress;
}

int32_t TRemoteLink::TimeoutMilliseconds() const {
    const int64_t seconds = settings_.RemoteTimeout > 0 ? settings_.RemoteTimeout : kDefaultRemoteTimeout;
    return static_cast<int32_t>(std::min<int64_t>(seconds * 1000, std::numeric_limits<int32_t>::max()));
}

bool TRemoteLink::Compressing() const { return !settings_.LANConnection && !handshaking_; }

void TRemoteLink::Trace(const std::string& line) {
    try {
        hooks_.RemoteTrace(line);
    } catch (...) {
        // A failing trace must not fail the request it describes.
    }
}

void TRemoteLink::CommLost() {
    Disconnect();
    RaiseEngineError(KELPAR_REMOTECOMMLOST, GetServerName());
}

// ------------------------------------------------------------ the messages

void TRemoteLink::EndRequest() { request_.EndRequest(Compressing()); }

void TRemoteLink::SendMessage(const TRequestMessage& message, bool check_idle, bool& written) {
    written = false;
    const uint32_t start = os::TickCount();
    if (!stream_) CommLost();
    // Between requests the server sends nothing; anything readable now is
    // its close (or bytes out of step), and the request has not gone out.
    if (check_idle && stream_->WaitForData(0)) CommLost();
    const int32_t total = message.Header().TotalLength;
    int32_t sent = 0;
    while (sent < total) {
        const int32_t n = stream_->Write(message.Bytes() + sent, std::min(total - sent, kMessageChunkSize),
                                         TimeoutMilliseconds());
        if (n <= 0 || n > total - sent) CommLost();
        sent += n;
    }
    written = true;
    if (settings_.RemoteTrace) {
        Trace("Send request - Code: " + RequestCodeName(message.Header().Code) + " Size: " +
              std::to_string(total) + " Total Time: " + Elapsed(start) + " msecs");
    }
}

bool TRemoteLink::ReadFully(int32_t offset, int32_t n) {
    while (n > 0) {
        // A server silent for the whole time-out is taken as gone.
        if (!stream_->WaitForData(TimeoutMilliseconds())) return false;
        const int32_t got = stream_->Read(reply_.Buffer().Data() + offset, n);
        if (got <= 0 || got > n) return false;
        offset += got;
        n -= got;
    }
    return true;
}

void TRemoteLink::ReceiveReply() {
    const uint32_t start = os::TickCount();
    reply_.Clear();
    if (!stream_) CommLost();
    if (!reply_.Buffer().Grow(kMessageHeaderSize) || !ReadFully(0, 4)) CommLost();
    const uint8_t* b = reply_.Buffer().Data();
    const auto total = static_cast<int32_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                                            uint32_t{b[3]} << 24);
    // The wire form of a payload within the decompression cap is never much
    // larger than the cap (a zlib image of incompressible bytes grows a
    // little); anything beyond is refused before any of it is read.
    const int64_t cap = GetMaxDecompressedSize();
    const int64_t longest = std::min<int64_t>(cap + cap / 64 + 1024 + kMessageHeaderSize,
                                              std::numeric_limits<int32_t>::max() - kMessageBufferStep);
    if (total < kMessageHeaderSize || total > longest) CommLost();
    // The buffer grows with what arrives, not with what the header claims.
    int32_t received = 4;
    while (received < total) {
        const int32_t chunk = std::min(total - received, kMessageChunkSize);
        if (!reply_.Buffer().Grow(int64_t{received} + chunk) || !ReadFully(received, chunk)) CommLost();
        received += chunk;
    }
    if (settings_.RemoteTrace) {
        const uint16_t status = MessageHeader::DecodeFrom(reply_.Buffer().Data()).Code;
        Trace("Receive reply - Code: " + (status == 0 ? std::string() : ErrorCodeName(status)) +
              " Size: " + std::to_string(total) + " Total Time: " + Elapsed(start) + " msecs");
    }
    try {
        reply_.Decode(total, Compressing());
    } catch (const EKELPAREngineError&) {
        CommLost();
    }
}

// ---------------------------------------------------- connection, handshake

void TRemoteLink::EnsureConnected() {
    if (!Connected()) Reconnect();
}

void TRemoteLink::Connect() {
    if (!Connected()) OpenConnection(false);
}

void TRemoteLink::Reconnect() {
    if (!Connected()) OpenConnection(true);
}

void TRemoteLink::Disconnect() {
    stream_.reset();
    settings_.Connected = false;
    handshaking_ = false;
}

void TRemoteLink::OpenConnection(bool resume) {
    const uint32_t start = os::TickCount();
    if (!resume) settings_.SessionId = 0;
    stream_ = connector_->Open(settings_, TimeoutMilliseconds());
    if (!stream_) RaiseEngineError(KELPAR_REMOTECONNECT, GetServerName());
    requests_on_connection_ = 0;
    settings_.Connected = true;
    if (settings_.RemoteTrace) {
        std::string line = resume ? "Re-connection to " : "Connection to ";
        line += !settings_.RemoteService.empty() ? "service " + settings_.RemoteService
                                                  : "port " + std::to_string(settings_.RemotePort);
        line += " at host " + GetServerName() + " completed in " + Elapsed(start) + " msecs";
        Trace(line);
    }
    Handshake(resume);
}

void TRemoteLink::Handshake(bool resume) {
    handshaking_ = true;
    try {
        handshake_.SetRequestCode(resume ? REQUEST_RECONNECT : REQUEST_CONNECTPARAMS);
        handshake_.BeginRequest();
        handshake_.WriteInt64(kRemoteEngineVersion);
        if (resume) handshake_.WriteInt32(settings_.SessionId);
        handshake_.WriteInt8(settings_.LANConnection ? 1 : 0);
        if (!resume) handshake_.WriteText(GetComputerNameStr() + std::to_string(os::CurrentProcessId()));
        handshake_.EndRequest(false);
        bool written = false;
        SendMessage(handshake_, false, written);
        ReceiveReply();
    } catch (const EKELPAREngineError&) {
        Disconnect();
        RaiseEngineError(KELPAR_REMOTECONNECT, GetServerName());
    }
    handshaking_ = false;

    const uint16_t status = reply_.Status();
    if (status != 0) {
        // The server's refusal (wrong version, no logins, too many
        // connections, blocked address) is what the user must see. Its texts
        // are taken when the reply has them.
        std::string texts[kReplyTexts];
        try {
            for (std::string& t : texts) t = reply_.ReadText(reply_.Remaining());
        } catch (const EKELPAREngineError&) {
            for (std::string& t : texts) t.clear();
        }
        Disconnect();
        const uint16_t code = status == KELPAR_REMOTECALLBACK ? KELPAR_REMOTECONNECT : status;
        RaiseEngineError(code, GetServerName(), texts[0], texts[1], texts[2], texts[3], texts[4], texts[5]);
    }
    if (!resume) {
        try {
            settings_.SessionId = reply_.ReadInt32();
        } catch (const EKELPAREngineError&) {
            Disconnect();
            RaiseEngineError(KELPAR_REMOTECONNECT, GetServerName());
        }
    }
}

// ------------------------------------------------------------ login, logout

void TRemoteLink::Login() {
    std::string& user = settings_.RemoteUser;
    TSecretText& password = settings_.RemotePassword;
    bool preset = !user.empty() && !password.Empty();
    int prompts = 0;
    for (;;) {
        if (!preset && (user.empty() || password.Empty())) {
            if (!AskLogin(user, password)) {
                Disconnect();
                RaiseEngineError(KELPAR_REMOTECONNECT, GetServerName());
            }
        }
        request_.SetRequestCode(REQUEST_LOGIN);
        request_.BeginRequest();
        request_.WriteText(user);
        request_.WriteText(password.Text());
        EndRequest();
        bool written = false;
        try {
            SendRequest(written);
        } catch (...) {
            WipeRequest();
            throw;
        }
        // The password is not left in the buffer for the next request to
        // leave partly overwritten.
        WipeRequest();
        ReceiveReply();
        const uint16_t status = reply_.Status();
        if (status == 0) return;
        if (status != KELPAR_REMOTEINVLOGIN) {
            Disconnect();
            RaiseEngineError(status, GetServerName(), user);
        }
        if (preset) {
            user.clear();
            password.Clear();
            preset = false;
            continue;
        }
        // The handler is asked only while a text is empty: its refused
        // answer is tried again until the tries run out.
        if (++prompts > 3) {
            Disconnect();
            RaiseEngineError(KELPAR_REMOTEINVLOGIN, GetServerName(), user);
        }
    }
}

bool TRemoteLink::AskLogin(std::string& user, TSecretText& password) {
    // The handler fills a plain text; it is wiped once the secret holds it.
    std::string typed = password.Text();
    bool go_on = false;
    try {
        go_on = hooks_.RemoteLogin(user, typed);
    } catch (...) {
        WipeString(typed);
        throw;
    }
    password.Assign(typed);
    WipeString(typed);
    return go_on;
}

void TRemoteLink::WipeRequest() {
    TMessageBuffer& buffer = request_.Buffer();
    if (buffer.Data() != nullptr) WipeBytes(buffer.Data(), static_cast<size_t>(buffer.Capacity()));
}

void TRemoteLink::Logout() {
    if (!Connected()) return;
    request_.SetRequestCode(REQUEST_LOGOUT);
    request_.BeginRequest();
    EndRequest();
    bool written = false;
    try {
        SendRequest(written);
    } catch (const EKELPAREngineError& e) {
        if (e.ErrorCode != KELPAR_REMOTECOMMLOST) throw;
        Reconnect();
        SendRequest(written);
    }
    Disconnect();
}

// ---------------------------------------------------- requests and replies

void TRemoteLink::SendAndReceive() {
    bool server_error = false;
    Exchange(nullptr, nullptr, server_error);
}

void TRemoteLink::SendAndReceiveWithCallbacks(TRemoteCallbackTarget& target) {
    bool server_error = false;
    Exchange(&target, nullptr, server_error);
}

void TRemoteLink::Transact(TRemoteCallbackTarget* target, const TReplyReader& read) {
    bool server_error = false;
    Exchange(target, &read, server_error);
    // Raised outside the exchange: the server's own status, whatever its
    // code, is never taken for a lost connection.
    if (server_error) RaiseReplyError();
}

void TRemoteLink::ReplyOutOfStep() {
    // Which request the reply belongs to cannot be told any more; the
    // next one must not take this one's reply, nor this one another's.
    CommLost();
}

void TRemoteLink::Exchange(TRemoteCallbackTarget* target, const TReplyReader* read, bool& server_error) {
    for (int attempt = 1;; ++attempt) {
        bool written = false;
        server_error = false;
        try {
            SendRequest(written);
            ReceiveReply();
            if (target) {
                try {
                    RunCallbacks(*target);
                } catch (const EKELPAREngineError& e) {
                    if (e.ErrorCode != KELPAR_UNCOMPRESS) throw;
                    ReplyOutOfStep();
                }
            } else if (reply_.Status() == KELPAR_REMOTECALLBACK) {
                // No callback belongs to a request without a target: the
                // reply answers something else, and the server may wait
                // for an answer nobody will give.
                ReplyOutOfStep();
            }
            // One request, one reply: anything behind it is a reply no
            // request asked for, and the one taken may be that one too.
            if (stream_ && stream_->BytesWaiting()) ReplyOutOfStep();
            if (read) TakeReply(*read, server_error);
            return;
        } catch (const EKELPAREngineError& e) {
            if (e.ErrorCode != KELPAR_REMOTECOMMLOST || attempt > 1) throw;
            // Written whole, the request may have run on the server (an
            // append, a commit, an execute): sending it again could run it
            // twice, so the caller is told instead. A read runs again
            // harmlessly, also when the server had closed an idle
            // connection just before it went out.
            if (written && (takes_lock_ || !RequestOnlyReads(request_.RequestCode()))) {
                RaiseEngineError(KELPAR_REMOTECONNECT, GetServerName());
            }
        }
        Reconnect();
    }
}

void TRemoteLink::TakeReply(const TReplyReader& read, bool& server_error) {
    const uint16_t status = reply_.Status();
    // A callback at this point belongs to no request of this link.
    if (status == KELPAR_REMOTECALLBACK) ReplyOutOfStep();
    try {
        if (status != 0) {
            for (std::string& t : error_texts_) t = reply_.ReadText(reply_.Remaining());
            server_error = true;
        } else {
            read(reply_);
        }
    } catch (const EKELPAREngineError& e) {
        if (e.ErrorCode != KELPAR_UNCOMPRESS) throw;
        ReplyOutOfStep();
    }
    if (reply_.Remaining() != 0) ReplyOutOfStep();
}

void TRemoteLink::RaiseReplyError() {
    const std::string* t = error_texts_;
    // The texts only fill the local message's placeholders, never form it.
    RaiseEngineError(reply_.Status(), GetServerName(), t[0], t[1], t[2], t[3], t[4], t[5]);
}

void TRemoteLink::RunCallbacks(TRemoteCallbackTarget& target) {
    while (reply_.Status() == KELPAR_REMOTECALLBACK) {
        try {
            // A callback too short for its kind and handle, or for another
            // handle, is no callback of this request: whatever reply it is
            // (a status flipped to the callback's, a reply meant for
            // another object), the link is out of step, and the request
            // follows the lost-connection rule like any reply that does not
            // fit (KELPAR_UNCOMPRESS, taken by Exchange).
            const auto kind = static_cast<int16_t>(reply_.ReadInt16());
            const int32_t handle = reply_.ReadInt32();
            if (handle != target.RemoteHandle()) RaiseEngineError(KELPAR_UNCOMPRESS);
            answer_.SetRequestCode(REQUEST_CALLBACKRESPONSE);
            answer_.BeginRequest();
            const bool answers = target.RunRemoteCallback(kind, *this, answer_);
            // The callback's values end the message: anything behind them
            // makes it some other reply, which is not answered.
            if (reply_.Remaining() != 0) RaiseEngineError(KELPAR_UNCOMPRESS);
            if (answers) {
                answer_.EndRequest(Compressing());
                bool written = false;
                SendMessage(answer_, false, written);
            }
        } catch (...) {
            // The server may be waiting for an answer that will not come:
            // the exchange is out of step and the connection is dropped.
            // A lost connection stays what it is, so the caller's rule on
            // sending again applies.
            Disconnect();
            throw;
        }
        ReceiveReply();
    }
}

void TRemoteLink::CheckReplyError() {
    const uint16_t status = reply_.Status();
    if (status == 0) return;
    if (status == KELPAR_REMOTECALLBACK) {
        // SendAndReceive throws such a reply out itself; one still standing
        // here is taken like a lost connection after the request went out:
        // a change may have run.
        Disconnect();
        if (takes_lock_ || !RequestOnlyReads(request_.RequestCode())) {
            RaiseEngineError(KELPAR_REMOTECONNECT, GetServerName());
        }
        RaiseEngineError(KELPAR_REMOTECOMMLOST, GetServerName());
    }
    std::string texts[kReplyTexts];
    for (std::string& t : texts) t = reply_.ReadText(reply_.Remaining());
    // The texts only fill the local message's placeholders, never form it.
    RaiseEngineError(status, GetServerName(), texts[0], texts[1], texts[2], texts[3], texts[4], texts[5]);
}

}  // namespace kelpar
