// The session component: the owner of one engine session. It starts and
// stops the engine session, pushes the session settings into it (only those
// that change), connects it to a database server when it is remote, answers
// the engine's password, login and trace callbacks, and opens database
// components for the datasets.
//
// One process-wide recursive lock (the session lock) serialises every
// engine-session change of the process: a whole start or stop, the
// auto-session numbers, and through LockSession every database open,
// password-list change and pushed setting.
//
// The session list registers every session component; the session named
// "Default", made on first use of the list, is the one that starts the
// engine, and it stops last.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "components/framework/component.h"
#include "components/session/session_engine.h"
#include "engine/core/session/data_session.h"
#include "engine/core/session/secret_text.h"
#include "platform/critical_section.h"

namespace kelpar {

class TKELPARDatabase;
class TKELPARSession;

using TNotifyEvent = std::function<void(TComponent* sender)>;
using TKELPARPasswordEvent = std::function<void(TComponent* sender, bool& continue_)>;
using TLoginEvent =
    std::function<void(TComponent* sender, std::string& user_name, std::string& password, bool& continue_)>;
using TTraceEvent = std::function<void(TComponent* sender, const std::string& trace_message)>;

inline constexpr const char* kComponentEngineVersion = "3.03";
inline constexpr const char* kDefaultSessionName = "Default";

// Dialogs the session shows when no event handler answers. The components
// know no user interface; a dialog library installs these. Without one the
// password request and the login are declined.
using TPasswordDialogHook = bool (*)(TKELPARSession* session);
// user and password arrive filled in; true (OK) returns both texts changed.
using TRemoteLoginDialogHook = bool (*)(std::string& user, std::string& password);
TPasswordDialogHook SetPasswordDialogHook(TPasswordDialogHook hook);
TRemoteLoginDialogHook SetRemoteLoginDialogHook(TRemoteLoginDialogHook hook);

class TKELPARSession : public TComponent {
public:
    explicit TKELPARSession(TComponent* owner);
    ~TKELPARSession() override;

    void SetName(const std::string& name) override;

    // The owned engine session; nullptr while inactive.
    TDataSession* Handle() const { return handle_; }
    bool Active() const { return handle_ != nullptr; }
    void SetActive(bool value);
    bool IsDefault() const { return is_default_; }
    const std::vector<TKELPARDatabase*>& Databases() const { return databases_; }
    int LockCount() const { return lock_count_; }

    std::string EngineVersion() const { return kComponentEngineVersion; }
    bool AutoSessionName() const { return auto_session_name_; }
    void SetAutoSessionName(bool value);
    int32_t SessionNumber() const { return session_number_; }
    const std::string& SessionName() const { return session_name_; }
    void SetSessionName(const std::string& value);
    bool KeepConnections() const { return keep_connections_; }
    void SetKeepConnections(bool value) { keep_connections_ = value; }

    // Engine settings: an inactive session stores them; an active one
    // pushes a changed value into its engine session.
    bool ForceBufferFlush() const { return force_buffer_flush_; }
    void SetForceBufferFlush(bool value);
    bool StrictChangeDetection() const { return strict_change_detection_; }
    void SetStrictChangeDetection(bool value);
    uint8_t LockRetryCount() const { return lock_retry_count_; }
    void SetLockRetryCount(uint8_t value);
    uint16_t LockWaitTime() const { return lock_wait_time_; }
    void SetLockWaitTime(uint16_t value);
    const std::string& PrivateDir() const { return private_dir_; }
    void SetPrivateDir(const std::string& value);
    // 0 to 100; a larger value is ignored.
    uint16_t ProgressSteps() const { return progress_steps_; }
    void SetProgressSteps(uint16_t value);

    // Remote settings: changed only while inactive (RemoteTrace also while
    // active). The password is kept as a secret and never stored in a form.
    TSessionType SessionType() const { return session_type_; }
    void SetSessionType(TSessionType value);
    // rtLAN or rtInternet (the engine's values).
    TRemoteType RemoteType() const { return remote_type_; }
    void SetRemoteType(TRemoteType value);
    const std::string& RemoteHost() const { return remote_host_; }
    void SetRemoteHost(const std::string& value);
    const std::string& RemoteAddress() const { return remote_address_; }
    void SetRemoteAddress(const std::string& value);
    int32_t RemotePort() const { return remote_port_; }
    void SetRemotePort(int32_t value);
    const std::string& RemoteService() const { return remote_service_; }
    void SetRemoteService(const std::string& value);
    bool RemoteTrace() const { return remote_trace_; }
    void SetRemoteTrace(bool value);
    const std::string& RemoteUser() const { return remote_user_; }
    void SetRemoteUser(const std::string& value);
    const std::string& RemotePassword() const { return remote_password_.Text(); }
    void SetRemotePassword(const std::string& value);

    // The published properties a stored form holds, by their streaming
    // defaults, as name and text; the remote password is never among them.
    std::vector<std::pair<std::string, std::string>> StoredProperties() const;

    TNotifyEvent OnStartup;
    TKELPARPasswordEvent OnPassword;
    TLoginEvent OnRemoteLogin;
    TTraceEvent OnRemoteTrace;

    void CheckInactive() const;
    // Every engine-session change is made between these two. LockSession
    // takes the session lock (re-entrant), and on the first level makes
    // this session the engine's current one, starting it when inactive.
    void LockSession();
    void UnlockSession();
    void StartSession(bool start);

    // A connected database with one more reference; CloseDatabase drops it.
    TKELPARDatabase* OpenDatabase(const std::string& name, TComponent* owner = nullptr);
    void CloseDatabase(TKELPARDatabase* database);
    void AddDatabase(TKELPARDatabase* database);
    void RemoveDatabase(TKELPARDatabase* database);
    TKELPARDatabase* DoFindDatabase(const std::string& name) const;
    TKELPARDatabase* FindDatabase(const std::string& name, TComponent* owner) const;
    TDataDirectory* FindSharedHandle(const std::string& name, const TKELPARDatabase* except = nullptr) const;

    // Table passwords; each starts the session when needed.
    void AddPassword(const std::string& text);
    void RemovePassword(const std::string& text);
    void RemoveAllPasswords();
    // Whether the engine should try again: OnPassword, else the password
    // dialog.
    bool GetPassword();

    // The engine's callbacks, with the session component as their data.
    static bool SessionPasswordCallback(void* data);
    static bool SessionRemoteLoginCallback(void* data, std::string& user, std::string& password);
    static void SessionRemoteTraceCallback(void* data, const std::string& line);

protected:
    void Loaded() override;
    void Notification(TComponent* component, TOperation operation) override;

private:
    friend class TKELPARSessionList;
    // Runs before the component registers: no second auto-session on one
    // owner, and no second active one when activating.
    static void ValidateAutoSession(TComponent* owner, bool activating, const TKELPARSession* self);
    void MakeCurrent();
    void StartUp();
    // Stops; with `cleanup` (undoing a failed start) its own failures are
    // swallowed so the start's error goes on.
    void ShutDown(bool cleanup);
    void PushSettings();
    void UpdateAutoSessionName();
    void SetSessionNames();
    template <class T>
    void SetSetting(T& field, T value, void (TKELPARSessionEngine::*push)(TDataSession&, T));

    TDataSession* handle_ = nullptr;
    std::vector<TKELPARDatabase*> databases_;
    bool streamed_active_ = false;
    bool keep_connections_ = true;
    bool is_default_ = false;
    bool auto_session_name_ = false;
    bool updating_auto_name_ = false;
    std::string session_name_;
    int32_t session_number_ = -1;
    std::string private_dir_;
    std::string private_dir_given_absolute_;  // private_dir_ made absolute when it was given
    uint16_t progress_steps_ = kDefaultProgressSteps;
    int lock_count_ = 0;
    bool force_buffer_flush_ = false;
    bool strict_change_detection_ = false;
    uint8_t lock_retry_count_ = kDefaultLockRetryCount;
    uint16_t lock_wait_time_ = kDefaultLockWaitTime;
    TSessionType session_type_ = stLocal;
    TRemoteType remote_type_ = rtLAN;
    std::string remote_host_;
    std::string remote_address_ = kDefaultRemoteAddress;
    int32_t remote_port_ = kDefaultRemotePort;
    std::string remote_service_;
    bool remote_trace_ = false;
    std::string remote_user_;
    TSecretText remote_password_;
};

// The process-wide list of session components.
class TKELPARSessionList {
public:
    TKELPARSessionList();
    ~TKELPARSessionList();
    TKELPARSessionList(const TKELPARSessionList&) = delete;
    TKELPARSessionList& operator=(const TKELPARSessionList&) = delete;

    void AddSession(TKELPARSession* session);
    void RemoveSession(TKELPARSession* session);
    // Frees every session, last first (the default session last of all).
    void CloseAll();
    // "" gives the default session; else the first by case-blind name.
    TKELPARSession* FindSession(const std::string& name) const;
    // As FindSession; an unknown name raises.
    TKELPARSession* GetSession(const std::string& name) const;
    std::vector<TKELPARSession*> Sessions() const;
    int Count() const;
    // The session section and the list, held over every fork
    // (platform/fork_guard.h): a child finds neither held by a thread it
    // lacks. A fork waits for another thread's session call in progress.
    static void AroundFork(ForkStep step);

private:
    friend class TKELPARSession;
    int TakeAutoSessionNumber();
    void ReleaseAutoSessionNumber(int number);

    mutable CriticalSection lock_;
    std::vector<TKELPARSession*> sessions_;
    std::vector<bool> auto_session_numbers_;
};

// The session list, made on first use together with the default session.
TKELPARSessionList& Sessions();
TKELPARSession* DefaultSession();
// The session lock (recursive).
CriticalSection& SessionLock();

}  // namespace kelpar
