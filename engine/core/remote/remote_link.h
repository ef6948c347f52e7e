// The client side of a remote engine session: one connection to a database
// server, one pending request and one reply at a time.
//
// A request goes: EnsureConnected, SetRequestCode, BeginRequest, one
// WriteRequestBlock (or typed write) per value, EndRequest, SendAndReceive,
// CheckReplyError, then ReadReplyBlock (or typed reads) per reply value.
// Cursors and statements, whose requests the server may interrupt with
// callbacks, use SendAndReceiveWithCallbacks instead of SendAndReceive.
//
// The session owns the link and the TRemoteSettings it refers to (its own
// fields), and the link's hooks pass the login and trace to its handlers
// (remote_session.h makes both).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/remote/message_format.h"
#include "engine/core/remote/remote_settings.h"
#include "engine/core/remote/remote_stream.h"
#include "engine/core/remote/request_codes.h"

namespace kelpar {

class TRemoteLink;

// The cursor or statement waiting for a reply, as the callback loop sees it.
class TRemoteCallbackTarget {
public:
    virtual ~TRemoteCallbackTarget() = default;
    // The server's handle of this object; callbacks for another are refused.
    virtual int32_t RemoteHandle() const = 0;
    // Runs one callback: reads the kind's values from link.Reply(), and
    // writes the answer's values into answer. True when the answer must be
    // sent (as REQUEST_CALLBACKRESPONSE). A callback this object cannot
    // take (a kind it does not know, values that do not fit the kind, more
    // values behind them) raises KELPAR_UNCOMPRESS before any hook runs:
    // the link treats it as a reply that does not fit its request.
    virtual bool RunRemoteCallback(int16_t kind, TRemoteLink& link, TRequestMessage& answer) = 0;
};

class TRemoteLink {
public:
    // connector: nullptr for TCP.
    TRemoteLink(TRemoteSettings& settings, TRemoteSessionHooks& hooks,
                std::unique_ptr<TRemoteConnector> connector = nullptr);
    ~TRemoteLink();
    TRemoteLink(const TRemoteLink&) = delete;
    TRemoteLink& operator=(const TRemoteLink&) = delete;

    bool Connected() const { return stream_ != nullptr; }
    // RemoteHost when set, else RemoteAddress.
    std::string GetServerName() const;

    // Opens the connection and makes the handshake; SessionId := the
    // server's. Failures raise KELPAR_REMOTECONNECT; a refusal by the server
    // raises the server's own status.
    void Connect();
    // As Connect, resuming the session under the saved SessionId. The
    // pending request stays as it was, so it can be sent again.
    void Reconnect();
    void EnsureConnected();
    void Disconnect();
    // Logs in with RemoteUser and RemotePassword, asking the login handler
    // while either is empty. Refused preset credentials are cleared, so the
    // handler is asked once; its answer is then tried as it stands, and the
    // fourth refusal of it (or of an answer asked without a preset) raises
    // KELPAR_REMOTEINVLOGIN.
    void Login();
    // Sends REQUEST_LOGOUT (no reply) and disconnects.
    void Logout();

    // The pending request.
    void SetRequestCode(uint16_t code) { request_.SetRequestCode(code); }
    void BeginRequest() {
        request_.BeginRequest();
        takes_lock_ = false;
    }
    // The pending request, though of a reading code, takes a lock on the
    // server (a locking read): it is treated as one that changes data.
    void MarkRequestTakesLock() { takes_lock_ = true; }
    void WriteRequestBlock(const void* bytes, int32_t n) { request_.WriteRequestBlock(bytes, n); }
    TRequestMessage& Request() { return request_; }
    // Frames the pending request, compressed on an Internet connection.
    void EndRequest();

    // Sends the pending request and receives its reply. When the
    // connection is lost (KELPAR_REMOTECOMMLOST) the link reconnects once
    // and sends the request again, unless the request went out whole and
    // may change data (RequestOnlyReads, MarkRequestTakesLock): the server
    // may have run it, so it is never sent twice, and the caller gets
    // KELPAR_REMOTECONNECT. A second lost connection passes on
    // (KELPAR_REMOTECOMMLOST); a failed reconnection raises
    // KELPAR_REMOTECONNECT.
    void SendAndReceive();
    // As SendAndReceive, then runs the server's callbacks for target until
    // the request's own reply arrives. A callback the request cannot take
    // (for another handle, too short for its kind and handle, of a kind the
    // target does not know, values left behind its kind's) is a reply that
    // does not fit: the link is dropped and the lost-connection rule above
    // applies (a read is sent again once, a change gives
    // KELPAR_REMOTECONNECT). SendAndReceive takes a callback reply, which
    // no request without a target can take, the same way.
    void SendAndReceiveWithCallbacks(TRemoteCallbackTarget& target);

    // Reads every value of a reply after a status 0; raises
    // KELPAR_UNCOMPRESS where the reply does not fit the request.
    using TReplyReader = std::function<void(TReplyMessage&)>;
    // One whole request: sends the pending request, runs the server's
    // callbacks for target (when given), raises an error status with the
    // server's texts, and otherwise hands the reply to read. A reply that
    // does not decode or does not fit the request it answers (read raises
    // KELPAR_UNCOMPRESS or leaves bytes unread, an error status without its
    // six texts, a callback no request asked for or the request cannot take,
    // bytes waiting behind the reply) leaves the link out of step with the server, which may have
    // answered another request with it: the link is dropped as on a lost
    // connection. A read is sent again after the reconnection; a request
    // that may change data is not, and the caller gets KELPAR_REMOTECONNECT.
    void Transact(TRemoteCallbackTarget* target, const TReplyReader& read);

    // An earlier request went out on the connection the pending request
    // goes out on, so a late reply to it may still arrive (a request on a
    // connection of its own gets its own reply or none).
    bool EarlierRequestOnConnection() const { return requests_on_connection_ > 1; }

    uint16_t GetReplyStatus() const { return reply_.Status(); }
    TReplyMessage& Reply() { return reply_; }
    int32_t ReadReplyBlock(void* dest, int32_t expected) { return reply_.ReadReplyBlock(dest, expected); }
    // Status 0: nothing. Otherwise reads the six texts and raises the status
    // with the server name and those texts as the error's context. (A
    // callback status never stands here after SendAndReceive; should one,
    // the link is dropped and a change gets KELPAR_REMOTECONNECT, never
    // KELPAR_REMOTECALLBACKERR.)
    void CheckReplyError();

    // Calls the trace handler; whatever it raises is swallowed.
    void Trace(const std::string& line);

    // Session-level requests (each one request, its reply checked).
    void SendSessionParams(const TRemoteSessionParams& params);
    // The session's setters: nothing when wanted equals stored; else stored
    // := wanted and the server is told. When the server cannot be told,
    // stored goes back to its old value, so both sides still agree.
    void UpdateSessionParams(TRemoteSessionParams& stored, const TRemoteSessionParams& wanted);
    int32_t OpenDataDir(const std::string& database);
    // Failures are ignored: the directory is gone on the client either way.
    void CloseDataDir(int32_t directory);
    void AddPassword(const std::string& password);
    void RemovePassword(const std::string& password);
    void RemoveAllPasswords();
    void StartTransaction(int32_t directory);
    void CommitTransaction(int32_t directory, bool final, bool flush);
    void RollbackTransaction(int32_t directory);
    bool TableExists(int32_t directory, const std::string& table, bool in_memory);

private:
    // One whole request of the session; read takes the reply's values
    // (none by default).
    void SessionRequest(const TReplyReader& read = [](TReplyMessage&) {});
    int32_t TimeoutMilliseconds() const;
    bool Compressing() const;
    // Writes a framed message; written := whether it went out whole.
    // Failures disconnect and raise KELPAR_REMOTECOMMLOST.
    // With check_idle, bytes already waiting (the server's close, or bytes
    // no request asked for) count as a lost connection found before writing.
    void SendMessage(const TRequestMessage& message, bool check_idle, bool& written);
    void SendRequest(bool& written) {
        ++requests_on_connection_;
        SendMessage(request_, true, written);
    }
    // Sends and receives, with the rules on sending again. With a reader,
    // the reply's status and values are taken inside the exchange (see
    // Transact); server_error := an error status came, its texts read.
    void Exchange(TRemoteCallbackTarget* target, const TReplyReader* read, bool& server_error);
    // Status 0: read takes the values. Otherwise the six texts are read into
    // error_texts_. A reply that does not fit raises ReplyOutOfStep.
    void TakeReply(const TReplyReader& read, bool& server_error);
    [[noreturn]] void ReplyOutOfStep();
    [[noreturn]] void RaiseReplyError();
    // Receives one reply; failures disconnect and raise KELPAR_REMOTECOMMLOST.
    void ReceiveReply();
    // Reads exactly n bytes into the reply buffer at offset.
    bool ReadFully(int32_t offset, int32_t n);
    void OpenConnection(bool resume);
    void Handshake(bool resume);
    // Runs callbacks until a reply that is not one arrives.
    void RunCallbacks(TRemoteCallbackTarget& target);
    [[noreturn]] void CommLost();
    // Asks the login handler for the user and password.
    bool AskLogin(std::string& user, TSecretText& password);
    // Overwrites the request buffer (after it carried the password).
    void WipeRequest();

    TRemoteSettings& settings_;
    TRemoteSessionHooks& hooks_;
    std::unique_ptr<TRemoteConnector> connector_;
    std::unique_ptr<TRemoteStream> stream_;
    TRequestMessage request_;
    // The handshake and the callback answers have their own buffers, so the
    // pending request survives them unchanged.
    TRequestMessage handshake_;
    TRequestMessage answer_;
    TReplyMessage reply_;
    // A handshake is in progress: nothing travels compressed.
    bool handshaking_ = false;
    // See MarkRequestTakesLock.
    bool takes_lock_ = false;
    // Requests sent on the current connection, the pending one included.
    int32_t requests_on_connection_ = 0;
    // The texts of the last error reply taken by Transact.
    std::string error_texts_[6];
};

}  // namespace kelpar
