/*
 * Keeps one process-wide list of engine sessions, with a default session and one shared lock, and
 * runs each session component against the engine. The list and the default session come into being
 * on the first call that needs them. Each session registers itself when constructed, and the first
 * one registered becomes the default. StartSession always starts the default session, and with it
 * the engine, before any other, then opens a handle and pushes the remote login and the settings.
 * ShutDown closes or deletes the session's databases, then frees the handle or stops the engine.
 * OpenDatabase and CloseDatabase count the users of each database, and static callbacks carry the
 * engine's password, login and trace requests back to the session's handlers.
 */
#include "components/session/kelpar_session.h"

#include <algorithm>
#include <exception>

#include "components/framework/db_errors.h"
#include "components/session/kelpar_database.h"
#include "components/session/session_messages.h"
#include "engine/library/base/errors.h"
#include "engine/library/base/utils.h"
#include "engine/library/files/path_helpers.h"
#include "platform/file_names.h"
#include "platform/fork_guard.h"

#include <chrono>
#include <thread>

namespace kelpar {

namespace {

// Fallback dialogs, null until set; GetPassword and SessionRemoteLoginCallback use them only when
// the session has no handler of its own.
TPasswordDialogHook password_dialog = nullptr;
TRemoteLoginDialogHook remote_login_dialog = nullptr;

// The list and the default session, made together on first use and freed at
// exit (the sessions last first, so the default session and the engine stop
// last). The pointers are set before the default session is made, because
// its constructor registers with the list.
TKELPARSessionList* session_list = nullptr;
TKELPARSession* default_session = nullptr;
// Allocated by the list constructor and freed by its destructor; every session shares it through
// SessionLock() for locking, starting, stopping and auto numbers.
CriticalSection* session_lock = nullptr;

struct TSessionUnit {
    TSessionUnit() {
        session_list = new TKELPARSessionList();
        default_session = TComponent::Create<TKELPARSession>(nullptr);
        default_session->SetSessionName(kDefaultSessionName);
    }
    // Closing every session here also clears default_session, through the session destructor,
    // before the list itself is freed.
    ~TSessionUnit() {
        session_list->CloseAll();
        delete session_list;
        session_list = nullptr;
    }
};

// Reads the pointer first, so the default session's constructor, which runs while Sessions() is
// still building its static unit, gets the list without entering that initialization again.
TKELPARSessionList& List() {
    if (session_list != nullptr) return *session_list;
    return Sessions();
}

// Every text that goes into an engine session field is cut to kMaxSessionText characters.
std::string Cut(const std::string& text) { return LeftStr(text, kMaxSessionText); }

// The list a fork in progress holds.
TKELPARSessionList* forking_list = nullptr;

// Registered at static initialisation: Prepare takes both locks before the fork, and the parent
// and child steps hand them back.
[[maybe_unused]] const bool session_fork_hooks = [] {
    os::InstallForkLockHooks(os::ForkLockRank::Sessions,
                             {[] { TKELPARSessionList::AroundFork(ForkStep::Prepare); },
                              [] { TKELPARSessionList::AroundFork(ForkStep::Parent); },
                              [] { TKELPARSessionList::AroundFork(ForkStep::Child); }});
    return true;
}();

// LockSession / UnlockSession around a block.
class TSessionGuard {
public:
    explicit TSessionGuard(TKELPARSession& session) : session_(session) { session_.LockSession(); }
    ~TSessionGuard() { session_.UnlockSession(); }
    TSessionGuard(const TSessionGuard&) = delete;
    TSessionGuard& operator=(const TSessionGuard&) = delete;

private:
    TKELPARSession& session_;
};

}  // namespace

TKELPARSessionList& Sessions() {
    static TSessionUnit unit;
    return *session_list;
}

TKELPARSession* DefaultSession() {
    Sessions();
    return default_session;
}

CriticalSection& SessionLock() {
    List();
    return *session_lock;
}

TPasswordDialogHook SetPasswordDialogHook(TPasswordDialogHook hook) {
    return std::exchange(password_dialog, hook);
}

TRemoteLoginDialogHook SetRemoteLoginDialogHook(TRemoteLoginDialogHook hook) {
    return std::exchange(remote_login_dialog, hook);
}

// --- session list -----------------------------------------------------------

TKELPARSessionList::TKELPARSessionList() {
    // Held in a global rather than a member, so SessionLock() works as soon as the list exists.
    session_lock = AllocCriticalSection();
    InitCriticalSection(session_lock);
}

void TKELPARSessionList::AroundFork(ForkStep step) {
    if (step == ForkStep::Prepare) {
        forking_list = session_list;
        if (forking_list == nullptr) return;
        // The section first; the list is only tried, since freeing every
        // session holds the list while each session takes the section.
        while (true) {
            session_lock->Enter();
            // Returns holding both locks. On a failed try the section is released and the thread
            // sleeps 50 microseconds, so a thread that holds the list and waits for the section
            // can finish first.
            if (forking_list->lock_.TryEnter()) return;
            session_lock->Leave();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    if (forking_list == nullptr) return;
    // List lock first, then the section: the reverse of the order in which Prepare took them.
    forking_list->lock_.AroundFork(step);
    session_lock->AroundFork(step);
}

TKELPARSessionList::~TKELPARSessionList() {
    DoneCriticalSection(session_lock);
    FreeCriticalSection(session_lock);
}

void TKELPARSessionList::AddSession(TKELPARSession* session) {
    std::lock_guard guard(lock_);
    // The first session registered becomes the default; the default session made by TSessionUnit
    // is always first.
    if (sessions_.empty()) session->is_default_ = true;
    sessions_.push_back(session);
}

void TKELPARSessionList::RemoveSession(TKELPARSession* session) {
    std::lock_guard guard(lock_);
    // A session that is not in the list leaves it unchanged.
    sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
}

void TKELPARSessionList::CloseAll() {
    std::lock_guard guard(lock_);
    while (!sessions_.empty()) delete sessions_.back();  // each destructor leaves the list
}

TKELPARSession* TKELPARSessionList::FindSession(const std::string& name) const {
    // An empty name means the default session and needs no lock. Other names are compared without
    // regard to case, and the first match wins.
    if (name.empty()) return default_session;
    std::lock_guard guard(lock_);
    for (TKELPARSession* session : sessions_) {
        if (SameText(session->SessionName(), name)) return session;
    }
    return nullptr;
}

TKELPARSession* TKELPARSessionList::GetSession(const std::string& name) const {
    TKELPARSession* session = FindSession(name);
    // Unlike FindSession, an unknown name raises SInvalidSessionName instead of returning null.
    if (session == nullptr) DatabaseErrorFmt(messages::SInvalidSessionName, {name});
    return session;
}

std::vector<TKELPARSession*> TKELPARSessionList::Sessions() const {
    std::lock_guard guard(lock_);
    // A copy, so callers such as ShutDown can walk it without holding the list lock.
    return sessions_;
}

int TKELPARSessionList::Count() const {
    std::lock_guard guard(lock_);
    return static_cast<int>(sessions_.size());
}

// Hands out the lowest free slot. With flags {true, false, true} it returns 1 and marks that slot;
// with {true, true} it appends a slot and returns 2.
int TKELPARSessionList::TakeAutoSessionNumber() {
    std::lock_guard guard(SessionLock());
    auto free = std::find(auto_session_numbers_.begin(), auto_session_numbers_.end(), false);
    const int number = static_cast<int>(free - auto_session_numbers_.begin());
    if (free == auto_session_numbers_.end()) auto_session_numbers_.push_back(true);
    else *free = true;
    return number;
}

void TKELPARSessionList::ReleaseAutoSessionNumber(int number) {
    std::lock_guard guard(SessionLock());
    // Out-of-range numbers, including -1 for "none", are ignored.
    if (number >= 0 && number < static_cast<int>(auto_session_numbers_.size())) auto_session_numbers_[number] = false;
}

// --- session component --------------------------------------------------------

TKELPARSession::TKELPARSession(TComponent* owner)
    : TComponent((ValidateAutoSession(owner, false, nullptr), owner)) {
    // The base initialiser first runs ValidateAutoSession through the comma operator, so a session
    // created beside an auto-named one fails before it is registered.
    List().AddSession(this);
}

TKELPARSession::~TKELPARSession() {
    BeginDestroy();
    if (Active()) {
        try {
            // The default session shuts down with cleanup, so the check for other active sessions
            // is skipped; any other session first tries a normal shutdown.
            ShutDown(/*cleanup=*/is_default_);
        } catch (...) {
            // The refusal to stop the engine under other sessions cannot hold
            // up a destructor; stop regardless.
            try {
                ShutDown(true);
            } catch (...) {
            }
        }
    }
    // Named databases outlive their session: they move to the default one,
    // or, when the default session itself goes, keep no session at all.
    const std::vector<TKELPARDatabase*> left = databases_;
    // A copy is walked because moving each database away can change databases_.
    for (TKELPARDatabase* database : left) {
        if (is_default_) database->BindSession(nullptr);
        else database->SessionFreed();
    }
    // Frees the number, so a later auto-named session can take it again.
    if (auto_session_name_ && session_number_ >= 0) List().ReleaseAutoSessionNumber(session_number_);
    // Skipped once the list is gone, so a session freed after the unit's teardown leaves it alone.
    if (session_list != nullptr) session_list->RemoveSession(this);
    // Afterwards DefaultSession() returns null, and other sessions that shut down make no session
    // current.
    if (default_session == this) default_session = nullptr;
}

// A null owner is never checked. When activating, any other session of the owner is refused;
// otherwise only one that already has an auto name is. The session itself, passed as self, is
// skipped.
void TKELPARSession::ValidateAutoSession(TComponent* owner, bool activating, const TKELPARSession* self) {
    if (owner == nullptr) return;
    for (TComponent* component : owner->Components()) {
        auto* other = dynamic_cast<TKELPARSession*>(component);
        if (other == nullptr || other == self) continue;
        if (activating) DatabaseError(messages::SAutoSessionExclusive);
        if (other->auto_session_name_) DatabaseError(messages::SAutoSessionExists);
    }
}

void TKELPARSession::SetName(const std::string& name) {
    // The auto name is built from Name, so a rename rebuilds it.
    TComponent::SetName(name);
    if (auto_session_name_) UpdateAutoSessionName();
}

void TKELPARSession::Loaded() {
    TComponent::Loaded();
    try {
        if (auto_session_name_) SetSessionNames();
        // Applies the Active value that SetActive stored while loading. At design time an error is
        // reported instead of thrown.
        if (streamed_active_) SetActive(true);
    } catch (...) {
        if (!Designing()) throw;
        HandleApplicationException();
    }
}

void TKELPARSession::Notification(TComponent* component, TOperation operation) {
    TComponent::Notification(component, operation);
    // Acts only for an auto-named session when a component is inserted under the same owner.
    if (!auto_session_name_ || operation != opInsert || Owner() == nullptr) return;
    if (component->Owner() != Owner()) return;
    if (auto* database = dynamic_cast<TKELPARDatabase*>(component)) {
        // A connected database keeps its session. The name is written into the field directly,
        // bypassing the checks of SetSessionName.
        if (database->session_ != this && !database->Connected()) {
            database->BindSession(this);
            database->session_name_ = session_name_;
        }
    } else if (auto* dataset = dynamic_cast<TKELPARDatabaseDataSet*>(component)) {
        dataset->StoreSessionName(session_name_);
    }
}

void TKELPARSession::CheckInactive() const {
    if (Active()) DatabaseError(messages::SSessionActive);
}

void TKELPARSession::SetActive(bool value) try {
    if (Loading()) {
        // While loading, the value is only remembered; Loaded applies it.
        streamed_active_ = value;
        return;
    }
    if (value != Active()) StartSession(value);
} catch (...) {
    LeaveFailedCall();
}

void TKELPARSession::LockSession() {
    // The count is read and changed only under the lock, so a second thread
    // waits here instead of running on unlocked; only the outermost level
    // makes the session current.
    SessionLock().Enter();
    ++lock_count_;
    if (lock_count_ != 1) return;
    try {
        MakeCurrent();
    } catch (...) {
        --lock_count_;
        SessionLock().Leave();
        throw;
    }
}

void TKELPARSession::UnlockSession() {
    // An unlock without a matching lock is ignored, so the count never goes below zero.
    if (lock_count_ <= 0) return;
    --lock_count_;
    SessionLock().Leave();
}

void TKELPARSession::MakeCurrent() {
    if (handle_ != nullptr) SessionEngine().SetCurrentSession(handle_);
    else SetActive(true);
}

void TKELPARSession::StartSession(bool start) try {
    std::lock_guard guard(SessionLock());
    if (!start) {
        // Stops with cleanup off, so a default session refuses while other sessions are active.
        if (Active()) ShutDown(false);
        return;
    }
    if (Active()) return;
    // OnStartup runs before the name check while the session is still inactive, so the handler can
    // still set SessionName.
    if (OnStartup) OnStartup(this);
    if (session_name_.empty()) DatabaseError(messages::SSessionNameMissing);
    // The default session, and with it the engine, always starts first.
    if (!is_default_) DefaultSession()->SetActive(true);
    TKELPARSessionEngine& engine = SessionEngine();
    if (is_default_) {
        engine.StartEngine();
        // The default session takes the engine's current session as its handle; every other
        // session has a new one created.
        handle_ = engine.GetCurrentSession();
    } else {
        engine.CreateSession(handle_);
    }
    try {
        StartUp();
    } catch (...) {
        // The start's own error is the one the caller must see; the cleanup
        // swallows whatever goes wrong while undoing it.
        try {
            ShutDown(true);
        } catch (...) {
        }
        throw;
    }
} catch (...) {
    LeaveFailedCall();
}

void TKELPARSession::StartUp() {
    TKELPARSessionEngine& engine = SessionEngine();
    TDataSession& session = *handle_;
    // A remote session is connected and logged in before its settings are pushed; a local one gets
    // its settings and then has remote mode switched off.
    if (session_type_ == stRemote) {
        engine.SetLANConnection(session, remote_type_ == rtLAN);
        session.RemoteHost = Cut(remote_host_);
        session.RemoteAddress = Cut(remote_address_);
        session.RemotePort = remote_port_;
        session.RemoteService = Cut(remote_service_);
        session.RemoteTrace = remote_trace_;
        session.RemoteUser = Cut(remote_user_);
        // The password is cut like the other texts before it goes into the engine's field.
        session.RemotePassword.Assign(Cut(remote_password_.Text()));
        engine.SetRemote(session, true);
        engine.Connect(session);
        session.TraceHandler = &SessionRemoteTraceCallback;
        session.TraceData = this;
        session.LoginHandler = &SessionRemoteLoginCallback;
        session.LoginData = this;
        // The login handler is cleared on both paths, while the trace handler stays set until
        // ShutDown.
        try {
            engine.Login(session);
        } catch (...) {
            session.LoginHandler = nullptr;
            session.LoginData = nullptr;
            throw;
        }
        session.LoginHandler = nullptr;
        session.LoginData = nullptr;
        PushSettings();
    } else {
        PushSettings();
        engine.SetRemote(session, false);
    }
}

void TKELPARSession::PushSettings() {
    TKELPARSessionEngine& engine = SessionEngine();
    TDataSession& session = *handle_;
    // The absolute form recorded when the folder was given is sent, not the text as typed.
    engine.SetPrivateDir(session, private_dir_given_absolute_);
    engine.SetStrictChangeDetection(session, strict_change_detection_);
    engine.SetForceBufferFlush(session, force_buffer_flush_);
    engine.SetLockRetryCount(session, lock_retry_count_);
    engine.SetLockWaitTime(session, lock_wait_time_);
    engine.SetProgressSteps(session, progress_steps_);
}

void TKELPARSession::ShutDown(bool cleanup) {
    std::lock_guard guard(SessionLock());
    // An inactive session has nothing to stop.
    if (handle_ == nullptr) return;
    if (is_default_ && !cleanup) {
        // Stopping the default session stops the engine; the others would
        // be left on freed engine state.
        for (TKELPARSession* other : List().Sessions()) {
            if (other != this && other->Active()) DatabaseError(messages::SDefaultSessionInUse);
        }
    }
    TKELPARSessionEngine& engine = SessionEngine();
    // Every step runs even when one before it failed, so the session always
    // ends inactive; the first failure is raised afterwards.
    std::exception_ptr failure;
    auto attempt = [&failure](auto&& step) {
        try {
            step();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    };
    // Made current first, so the database steps below run against this session.
    attempt([&] { engine.SetCurrentSession(handle_); });
    // Runs from the last database to the first. Deleting or closing one can shrink databases_, so
    // each index is checked again: with three databases, deleting index 2 leaves index 1 valid
    // next.
    for (size_t i = databases_.size(); i-- > 0;) {
        if (i >= databases_.size()) continue;
        TKELPARDatabase* database = databases_[i];
        attempt([&] {
            if (database->Temporary()) {
                // Temporary databases, made by OpenDatabase, are deleted unless already being
                // destroyed; the others are closed but stay bound to the session.
                if (!database->Destroying()) delete database;
            } else {
                database->Close();
            }
        });
    }
    if (session_type_ == stRemote) {
        attempt([&] { engine.Logout(*handle_); });
        // Cleared even when the logout failed, so the engine keeps no pointer to this session.
        handle_->TraceHandler = nullptr;
        handle_->TraceData = nullptr;
    }
    if (is_default_) {
        attempt([&] { engine.StopEngine(); });
    } else {
        attempt([&] { engine.FreeSession(handle_); });
        TKELPARSession* fallback = default_session;
        // The default session becomes current again, or none once the default session is gone.
        attempt([&] { engine.SetCurrentSession(fallback != nullptr ? fallback->handle_ : nullptr); });
    }
    // Cleared in every case, so the session ends inactive. With cleanup on, every failure is
    // swallowed.
    handle_ = nullptr;
    if (failure && !cleanup) std::rethrow_exception(failure);
}

// --- names --------------------------------------------------------------------

void TKELPARSession::SetSessionName(const std::string& value) try {
    // An auto-named session accepts a name only from UpdateAutoSessionName.
    if (auto_session_name_ && !updating_auto_name_) DatabaseError(messages::SAutoSessionActive);
    CheckInactive();
    // Duplicates are compared without regard to case. An empty name passes here, but StartSession
    // refuses to start with it.
    if (!value.empty()) {
        TKELPARSession* found = List().FindSession(value);
        if (found != nullptr && found != this) DatabaseErrorFmt(messages::SDuplicateSessionName, {value});
    }
    session_name_ = value;
} catch (...) {
    LeaveFailedCall();
}

void TKELPARSession::SetAutoSessionName(bool value) {
    if (value == auto_session_name_) return;
    if (value) {
        CheckInactive();
        ValidateAutoSession(Owner(), true, this);
        // Set to -1 first, so if taking a number throws, neither the destructor nor a later
        // switch-off releases a slot this session never held.
        session_number_ = -1;
        session_number_ = List().TakeAutoSessionNumber();
        try {
            UpdateAutoSessionName();
        } catch (...) {
            // A failed rename gives the number back, and the flag stays off.
            List().ReleaseAutoSessionNumber(session_number_);
            session_number_ = -1;
            throw;
        }
    } else if (session_number_ >= 0) {
        List().ReleaseAutoSessionNumber(session_number_);
    }
    auto_session_name_ = value;
}

void TKELPARSession::UpdateAutoSessionName() {
    updating_auto_name_ = true;
    try {
        // Name "Session1" with slot 0 gives "Session1_1". The flag lets SetSessionName past its
        // auto-name check and is cleared even when it fails.
        SetSessionName(Name() + "_" + std::to_string(session_number_ + 1));
    } catch (...) {
        updating_auto_name_ = false;
        throw;
    }
    updating_auto_name_ = false;
    SetSessionNames();
}

void TKELPARSession::SetSessionNames() {
    if (Owner() == nullptr) return;
    for (TComponent* component : Owner()->Components()) {
        if (auto* database = dynamic_cast<TKELPARDatabase*>(component)) {
            // Goes through the checking setters, so a connected database or open dataset raises;
            // components whose names already match, ignoring case, are left alone.
            if (!SameText(database->SessionName(), session_name_)) database->SetSessionName(session_name_);
        } else if (auto* dataset = dynamic_cast<TKELPARDatabaseDataSet*>(component)) {
            if (!SameText(dataset->SessionName(), session_name_)) dataset->SetSessionName(session_name_);
        }
    }
}

// --- settings -------------------------------------------------------------------

template <class T>
void TKELPARSession::SetSetting(T& field, T value, void (TKELPARSessionEngine::*push)(TDataSession&, T)) {
    // An inactive session only stores the value; PushSettings sends it at the next start.
    if (!Active()) {
        field = value;
        return;
    }
    // The lock makes this session current, so the engine call acts on its own handle. An unchanged
    // value is not sent again.
    TSessionGuard guard(*this);
    if (field == value) return;
    field = value;
    (SessionEngine().*push)(*handle_, value);
}

void TKELPARSession::SetForceBufferFlush(bool value) try {
    SetSetting(force_buffer_flush_, value, &TKELPARSessionEngine::SetForceBufferFlush);
} catch (...) {
    LeaveFailedCall();
}

void TKELPARSession::SetStrictChangeDetection(bool value) try {
    SetSetting(strict_change_detection_, value, &TKELPARSessionEngine::SetStrictChangeDetection);
} catch (...) {
    LeaveFailedCall();
}

void TKELPARSession::SetLockRetryCount(uint8_t value) try {
    SetSetting(lock_retry_count_, value, &TKELPARSessionEngine::SetLockRetryCount);
} catch (...) {
    LeaveFailedCall();
}

void TKELPARSession::SetLockWaitTime(uint16_t value) try {
    SetSetting(lock_wait_time_, value, &TKELPARSessionEngine::SetLockWaitTime);
} catch (...) {
    LeaveFailedCall();
}

void TKELPARSession::SetProgressSteps(uint16_t value) try {
    // Values above 100 are dropped without an error.
    if (value > 100) return;
    SetSetting(progress_steps_, value, &TKELPARSessionEngine::SetProgressSteps);
} catch (...) {
    LeaveFailedCall();
}

void TKELPARSession::SetPrivateDir(const std::string& value) try {
    // A relative folder is joined to the working folder now, also while the
    // session is inactive, and goes to the engine uncut (it refuses one over
    // its limit): the engine's temporary files go there, whatever the
    // working folder is when they are made.
    if (!Active()) {
        private_dir_ = value;
        private_dir_given_absolute_ = os::AbsoluteName(TrimBlanks(value));
        return;
    }
    TSessionGuard guard(*this);
    const std::string absolute = os::AbsoluteName(TrimBlanks(value));
    // The same relative text can mean another folder after the working folder changed: "data"
    // given under /a and again under /b differs in its absolute form, so it is pushed.
    if (private_dir_ == value && private_dir_given_absolute_ == absolute) return;
    private_dir_ = value;
    private_dir_given_absolute_ = absolute;
    SessionEngine().SetPrivateDir(*handle_, private_dir_given_absolute_);
} catch (...) {
    LeaveFailedCall();
}

void TKELPARSession::SetSessionType(TSessionType value) {
    // The remote and type settings are read only by StartUp, so they may change only while
    // inactive.
    CheckInactive();
    session_type_ = value;
}

void TKELPARSession::SetRemoteType(TRemoteType value) {
    CheckInactive();
    remote_type_ = value;
}

void TKELPARSession::SetRemoteHost(const std::string& value) {
    CheckInactive();
    remote_host_ = value;
}

void TKELPARSession::SetRemoteAddress(const std::string& value) {
    CheckInactive();
    remote_address_ = value;
}

void TKELPARSession::SetRemotePort(int32_t value) {
    CheckInactive();
    remote_port_ = value;
}

void TKELPARSession::SetRemoteService(const std::string& value) {
    CheckInactive();
    remote_service_ = value;
}

void TKELPARSession::SetRemoteUser(const std::string& value) {
    CheckInactive();
    remote_user_ = value;
}

void TKELPARSession::SetRemotePassword(const std::string& value) {
    CheckInactive();
    remote_password_.Assign(value);
}

void TKELPARSession::SetRemoteTrace(bool value) {
    // Trace can change while active; it goes into the handle directly under the lock.
    if (Active()) {
        TSessionGuard guard(*this);
        handle_->RemoteTrace = value;
    }
    remote_trace_ = value;
}

std::vector<std::pair<std::string, std::string>> TKELPARSession::StoredProperties() const {
    auto flag = [](bool on) { return std::string(on ? "True" : "False"); };
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back("EngineVersion", EngineVersion());
    // Active and the flags are listed only when they differ from their defaults. SessionName is
    // left out for an auto-named session, which rebuilds it.
    if (Active()) out.emplace_back("Active", flag(true));
    if (auto_session_name_) out.emplace_back("AutoSessionName", flag(true));
    if (force_buffer_flush_) out.emplace_back("ForceBufferFlush", flag(true));
    if (!keep_connections_) out.emplace_back("KeepConnections", flag(false));
    out.emplace_back("LockRetryCount", std::to_string(lock_retry_count_));
    out.emplace_back("LockWaitTime", std::to_string(lock_wait_time_));
    out.emplace_back("PrivateDir", private_dir_);
    out.emplace_back("ProgressSteps", std::to_string(progress_steps_));
    if (!auto_session_name_) out.emplace_back("SessionName", session_name_);
    if (strict_change_detection_) out.emplace_back("StrictChangeDetection", flag(true));
    out.emplace_back("SessionType", session_type_ == stRemote ? "stRemote" : "stLocal");
    out.emplace_back("RemoteType", remote_type_ == rtLAN ? "rtLAN" : "rtInternet");
    out.emplace_back("RemoteHost", remote_host_);
    out.emplace_back("RemoteAddress", remote_address_);
    out.emplace_back("RemotePort", std::to_string(remote_port_));
    out.emplace_back("RemoteService", remote_service_);
    out.emplace_back("RemoteTrace", flag(remote_trace_));
    out.emplace_back("RemoteUser", remote_user_);
    // RemotePassword: read from a stored form, never written into one.
    return out;
}

// --- databases ------------------------------------------------------------------

TKELPARDatabase* TKELPARSession::OpenDatabase(const std::string& name, TComponent* owner) try {
    TSessionGuard guard(*this);
    // A database shared under the given owner is preferred; otherwise any database of that name is
    // taken.
    TKELPARDatabase* database = FindDatabase(name, owner);
    const bool created = database == nullptr;
    if (created) {
        // Owned by the session and marked temporary, so ShutDown or the last CloseDatabase deletes
        // it.
        database = TComponent::Create<TKELPARDatabase>(this);
        try {
            database->SetTemporary(true);
            database->SetDatabaseName(name);
            const bool remote = session_type_ == stRemote;
            // A name other than the memory database becomes the remote name or the folder; the
            // memory database gets a remote name only for a remote session and no folder at all.
            if (!SameText(name, kMemoryDatabaseName)) {
                if (remote) database->SetRemoteDatabase(name);
                else database->SetDirectory(name);
            } else if (remote) {
                database->SetRemoteDatabase(name);
            }
            database->SetKeepConnection(keep_connections_);
        } catch (...) {
            delete database;
            throw;
        }
    }
    try {
        database->Open();
    } catch (...) {
        // Only a database made by this call is deleted when it fails to open; a found one stays as
        // it was.
        if (created) delete database;
        throw;
    }
    // Counted only after a successful open, so every returned database holds one reference for
    // CloseDatabase.
    ++database->ref_count_;
    return database;
} catch (...) {
    LeaveFailedCall();
}

void TKELPARSession::CloseDatabase(TKELPARDatabase* database) try {
    if (database == nullptr) return;
    // Never goes below zero. The database closes only at zero and only without KeepConnection; a
    // temporary one is deleted instead.
    if (database->ref_count_ > 0) --database->ref_count_;
    if (database->ref_count_ != 0 || database->KeepConnection()) return;
    if (database->Temporary()) {
        if (!database->Destroying()) delete database;
    } else {
        database->Close();
    }
} catch (...) {
    LeaveFailedCall();
}

void TKELPARSession::AddDatabase(TKELPARDatabase* database) { databases_.push_back(database); }

void TKELPARSession::RemoveDatabase(TKELPARDatabase* database) {
    databases_.erase(std::remove(databases_.begin(), databases_.end(), database), databases_.end());
}

TKELPARDatabase* TKELPARSession::DoFindDatabase(const std::string& name) const {
    for (TKELPARDatabase* database : databases_) {
        // Databases with an empty name match only when temporary. Names are compared without
        // regard to case.
        if ((!database->DatabaseName().empty() || database->Temporary()) && SameText(database->DatabaseName(), name)) {
            return database;
        }
    }
    return nullptr;
}

TKELPARDatabase* TKELPARSession::FindDatabase(const std::string& name, TComponent* owner) const try {
    if (owner != nullptr) {
        for (TKELPARDatabase* database : databases_) {
            // With an owner, a shared database of that owner matching the name wins before the
            // plain search.
            if (database->HandleShared() && database->Owner() == owner && SameText(database->DatabaseName(), name)) {
                return database;
            }
        }
    }
    return DoFindDatabase(name);
} catch (...) {
    LeaveFailedCall();
}

TDataDirectory* TKELPARSession::FindSharedHandle(const std::string& name, const TKELPARDatabase* except) const {
    for (TKELPARDatabase* database : databases_) {
        // except lets a database look for a handle of another database than itself; only
        // connected, shared ones count.
        if (database != except && database->Connected() && database->HandleShared() &&
            SameText(database->DatabaseName(), name)) {
            return database->Handle();
        }
    }
    return nullptr;
}

// --- passwords and callbacks ------------------------------------------------------

void TKELPARSession::AddPassword(const std::string& text) try {
    // The lock makes the session current, starting it if needed; the text is cut to the engine's
    // limit.
    TSessionGuard guard(*this);
    SessionEngine().AddPassword(*handle_, Cut(text));
} catch (...) {
    LeaveFailedCall();
}

void TKELPARSession::RemovePassword(const std::string& text) try {
    TSessionGuard guard(*this);
    SessionEngine().RemovePassword(*handle_, Cut(text));
} catch (...) {
    LeaveFailedCall();
}

void TKELPARSession::RemoveAllPasswords() try {
    TSessionGuard guard(*this);
    SessionEngine().RemoveAllPasswords(*handle_);
} catch (...) {
    LeaveFailedCall();
}

bool TKELPARSession::GetPassword() try {
    // OnPassword decides through its flag; otherwise the dialog hook decides, and with no hook the
    // answer is false.
    if (OnPassword) {
        bool continue_ = false;
        OnPassword(this, continue_);
        return continue_;
    }
    return password_dialog != nullptr && password_dialog(this);
} catch (...) {
    LeaveFailedCall();
}

// data is taken as the session that receives the request.
bool TKELPARSession::SessionPasswordCallback(void* data) { return static_cast<TKELPARSession*>(data)->GetPassword(); }

bool TKELPARSession::SessionRemoteLoginCallback(void* data, std::string& user, std::string& password) {
    auto* self = static_cast<TKELPARSession*>(data);
    std::string user_name = user;
    std::string secret = password;
    // Stays true when OnRemoteLogin leaves it alone; on the dialog path it is false without a
    // hook.
    bool continue_ = true;
    // Whatever happens, the two texts go back to the engine's buffers; the
    // local copy of the password is wiped on the way out.
    struct TWipe {
        std::string& text;
        ~TWipe() { WipeBytes(text.data(), text.size()); }
    } wipe{secret};
    auto copy_back = [&] {
        user = Cut(user_name);
        password = Cut(secret);
    };
    try {
        // data is the session stored as LoginData during StartUp.
        if (self->OnRemoteLogin) self->OnRemoteLogin(self, user_name, secret, continue_);
        else continue_ = remote_login_dialog != nullptr && remote_login_dialog(user_name, secret);
    } catch (...) {
        copy_back();
        throw;
    }
    copy_back();
    return continue_;
}

void TKELPARSession::SessionRemoteTraceCallback(void* data, const std::string& line) {
    auto* self = static_cast<TKELPARSession*>(data);
    // data is the session stored as TraceData; with no OnRemoteTrace handler the line is dropped.
    if (self->OnRemoteTrace) self->OnRemoteTrace(self, line);
}

}  // namespace kelpar
