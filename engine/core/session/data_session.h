// The engine session: the root of all engine work. It holds the settings every
// table operation of the session obeys (lock retries and waits, buffer
// flushing, change detection, progress steps, the private folder), the table
// passwords that open encrypted tables, the data directories it has opened,
// and, for a remote session, the settings of its one server connection and a
// slot for the link that carries it.
//
// Ownership: the session owns its directories (freed with it whatever their
// reference counts), its password blocks and its remote link. A local
// session never touches the remote fields.
//
// Threads: the session has no lock of its own; the component layer
// serialises session-level calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/session/secret_text.h"
#include "engine/core/session/session_remote_settings.h"
#include "engine/core/session/session_requests.h"
#include "platform/fork_stamp.h"

namespace kelpar {

class TDataDirectory;
class TRemoteLink;  // the client connection to a database server (engine/core/remote)

enum TSessionType : uint8_t { stLocal = 0, stRemote = 1 };
enum TRemoteType : uint8_t { rtInternet = 0, rtLAN = 1 };

// The remote link is defined above this unit; whoever installs it gives the
// session the means to free it (see TDataSession::SetRemoteLink).
struct TRemoteLinkDeleter {
    void (*Free)(TRemoteLink*) = nullptr;
    void operator()(TRemoteLink* link) const {
        if (Free != nullptr) Free(link);
    }
};
using TRemoteLinkPtr = std::unique_ptr<TRemoteLink, TRemoteLinkDeleter>;

// Callbacks receive their user data first.
using TLoginHandler = bool (*)(void* data, std::string& user, std::string& password);
using TTraceHandler = void (*)(void* data, const std::string& line);
using TMemoryPathHook = void (*)(void* data, std::string& path);
using TTranslateDatabaseHook = void (*)(void* data, const std::string& database, std::string& path);
using TDatabaseRightsHook = void (*)(void* data, const std::string& database, uint8_t& rights);
using TCheckRightsHook = void (*)(void* data, TDataDirectory* directory, uint8_t right);

inline constexpr uint16_t kDefaultProgressSteps = 20;
inline constexpr uint8_t kDefaultLockRetryCount = 15;
inline constexpr uint16_t kDefaultLockWaitTime = 100;  // milliseconds
// ShortString[255]: the longest folder, name or password text a session keeps.
inline constexpr size_t kMaxSessionText = 255;
// The database name of the in-memory database (any letter case).
inline constexpr const char* kMemoryDatabaseName = "Memory";

// The remote settings are the session's own fields (TRemoteSettings), which
// its link uses in place.
class TDataSession : public TRemoteSettings {
public:
    explicit TDataSession(bool server_mode = false);
    // Frees every directory (each rolls back and frees its tables), wipes
    // the passwords and frees the remote link.
    ~TDataSession();
    TDataSession(const TDataSession&) = delete;
    TDataSession& operator=(const TDataSession&) = delete;

    bool ServerMode() const { return server_mode_; }
    bool IsRemote() const { return SessionType == stRemote; }

    // Settings. A setter stores only a changed value; a remote session then
    // sends all five to its server, and keeps the old value when that fails
    // (so the session and the server still agree).
    uint16_t ProgressSteps() const { return progress_steps_; }
    bool ForceBufferFlush() const { return force_buffer_flush_; }
    bool StrictChangeDetection() const { return strict_change_detection_; }
    uint8_t LockRetryCount() const { return lock_retry_count_; }
    uint16_t LockWaitTime() const { return lock_wait_time_; }
    void SetProgressSteps(uint16_t steps);
    void SetForceBufferFlush(bool on);
    void SetStrictChangeDetection(bool on);
    void SetLockRetryCount(uint8_t count);
    void SetLockWaitTime(uint16_t milliseconds);
    // The percentage between two progress reports: 100 div ProgressSteps,
    // 100 for 0 steps, and never below 1 (callers divide by it).
    uint16_t GetProgressPercentStep() const;

    // Folders. The start-up folder is the process's current folder at
    // construction with a trailing separator. The private folder holds the
    // engine's temporary files; when unset the start-up folder serves.
    const std::string& StartupDirectory() const { return startup_directory_; }
    std::string GetPrivateDir() const;
    // An empty text is ignored; otherwise trimmed, a relative folder joined to
    // the working folder of this moment, given a trailing separator and
    // stored. The folder need not exist.
    void SetPrivateDir(const std::string& path);

    // Table passwords. Compared as exact bytes; a removed or freed password
    // is wiped from memory. A remote session sends them to its server and
    // keeps no list (the server checks passwords itself).
    void AddPassword(const std::string& password);
    void RemovePassword(const std::string& password);
    void RemoveAllPasswords();
    bool HasPassword(const std::string& password) const;
    size_t PasswordCount() const { return passwords_.size(); }

    // Directories (directory/data_directory.h). Opening finds the directory of
    // the same identity and adds a reference, or creates it; closing drops a
    // reference and frees it at zero, or lets it go when it was inherited
    // (see Inherited). Nil or an unknown directory is ignored.
    TDataDirectory* OpenDataDirectory(const std::string& database_name, const std::string& directory,
                                      bool no_request = false);
    void CloseDataDirectory(TDataDirectory* directory, bool no_request = false);
    const std::vector<std::unique_ptr<TDataDirectory>>& Directories() const { return directories_; }

    // Server hooks; each leaves its outputs as the caller prepared them
    // when no hook is installed.
    void DoGetMemoryPath(std::string& path) const;
    void DoTranslateDatabase(const std::string& database, std::string& path) const;
    void DoGetDatabaseRights(const std::string& database, uint8_t& rights) const;
    void DoCheckRights(TDataDirectory* directory, uint8_t right) const;

    // Remote session. Type and connection kind change only while not
    // connected; a session going local drops its link.
    void SetRemote(bool remote);
    void SetLANConnection(bool lan);
    // Installs the link (created by the remote unit); the session frees it.
    template <class Link = TRemoteLink>
    void SetRemoteLink(std::unique_ptr<Link> link) {
        remote_link_ = TRemoteLinkPtr(link.release(),
                                      TRemoteLinkDeleter{[](TRemoteLink* p) { delete static_cast<Link*>(p); }});
    }
    TRemoteLink* RemoteLink() const { return remote_link_.get(); }
    // Installs the remote requests (session_requests.h); the session owns them.
    void SetRequests(std::unique_ptr<TSessionRequests> requests) { requests_ = std::move(requests); }
    // The installed requests; KELPAR_REMOTECOMMLOST with the server's name
    // when there are none (a remote session without its link).
    TSessionRequests& Requests() const;

    // The connection of a remote session. Connect makes the link (the first
    // time) and the handshake; Login logs in, asking the login handler while
    // the user or password is missing; Logout tells the server and closes
    // the connection. Requests between them reconnect on their own.
    void Connect();
    void Login();
    void Logout();
    void SetLoginHandler(void* data, TLoginHandler handler) {
        LoginData = data;
        LoginHandler = handler;
    }
    void SetTraceHandler(void* data, TTraceHandler handler) {
        TraceData = data;
        TraceHandler = handler;
    }

    // Made by a process this one was forked from: another thread of that
    // process may have been changing the session at the fork.
    bool Inherited() const { return made_.Inherited(); }
    // In a process forked since the session was made: frees the tables this
    // process opened in the directories it inherited, however it reached
    // them, and, when it went through the directory list, the directories
    // it opened; nothing else is touched.
    void FreeWhatThisProcessMade();
    // Called by an inherited directory of the session the first time this
    // process goes through its table list.
    void NoteTablesUsed(TDataDirectory& directory);
    // At the engine's stop: every table this process opened in the session
    // and still has open is written and closed as freeing the session would
    // leave it (a transaction rolled back first); the tables that cursors
    // still use stay, closed, for those cursors to close (writing nothing
    // more). A session made by a process this one was forked from has only
    // what this process opened in it closed. The first failure is kept in
    // failure; every table is closed regardless.
    void CloseTablesAtStop(std::exception_ptr& failure);
    // Whether cursors still use tables of this process that the engine's
    // stop closed.
    bool HoldsStoppedTables() const;
    // The calls of other threads in progress on the session (session_calls.h).
    std::atomic<int32_t>& CallsInProgress() { return calls_in_progress_; }

    // Local or remote (the remote settings are the TRemoteSettings fields).
    TSessionType SessionType = stLocal;

    // Callbacks and hooks with their user data; none installed by default.
    TLoginHandler LoginHandler = nullptr;
    void* LoginData = nullptr;
    TTraceHandler TraceHandler = nullptr;
    void* TraceData = nullptr;
    TMemoryPathHook MemoryPathHook = nullptr;
    void* MemoryPathData = nullptr;
    TTranslateDatabaseHook TranslateDatabaseHook = nullptr;
    void* TranslateDatabaseData = nullptr;
    TDatabaseRightsHook DatabaseRightsHook = nullptr;
    void* DatabaseRightsData = nullptr;
    TCheckRightsHook CheckRightsHook = nullptr;
    void* CheckRightsData = nullptr;

private:
    TDataDirectory* FindDirectory(const std::string& resolved_path) const;
    TDataDirectory* FindRemoteDirectory(const std::string& database_name) const;
    void FreeDirectories();
    template <class Action>
    void ForOwnDirectories(Action&& action) const;

    bool server_mode_;
    std::atomic<int32_t> calls_in_progress_{0};
    os::ForkStamp made_;
    // Renewed by every call that goes through the directory list: a child
    // that did so found it whole.
    os::ForkStamp directories_used_;
    std::vector<std::unique_ptr<TDataDirectory>> directories_;
    // The inherited directories whose tables this process went through,
    // linked through the directories (never freed in this process, see
    // CloseDataDirectory), newest first: what a child made in them is found
    // without the directory list, which a thread of the parent may have left
    // half changed. A list made in another process is not this one's.
    TDataDirectory* tables_used_here_ = nullptr;
    os::ForkStamp tables_used_here_made_;
    // The folders whose killed restructures' leftovers this session has
    // removed: once per folder, at its first opening in the session.
    std::vector<std::string> swept_folders_;
    std::string startup_directory_;
    std::string private_dir_;
    uint16_t progress_steps_ = kDefaultProgressSteps;
    std::vector<std::unique_ptr<TSecretText>> passwords_;
    bool force_buffer_flush_ = false;
    bool strict_change_detection_ = false;
    uint8_t lock_retry_count_ = kDefaultLockRetryCount;
    uint16_t lock_wait_time_ = kDefaultLockWaitTime;
    TRemoteLinkPtr remote_link_;
    std::unique_ptr<TSessionRequests> requests_;
};

}  // namespace kelpar
