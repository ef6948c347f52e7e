#include "engine/core/session/data_session.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/core/directory/data_directory.h"
#include "engine/core/directory/directory_identity.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/restructure/restructure_files.h"
#include "engine/core/session/session_registry.h"
#include "engine/library/base/errors.h"
#include "engine/library/files/path_helpers.h"
#include "platform/file_names.h"
#include "platform/fork_guard.h"

namespace kelpar {

namespace {

std::string ProcessFolder() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::current_path(error);
    return error ? std::string() : folder.string();
}

}  // namespace

TDataSession::TDataSession(bool server_mode) try
    : server_mode_(server_mode), startup_directory_(IncludeTrailingBackslash(ProcessFolder())) {
    RegisterSession(this);
} catch (...) {
    LeaveFailedCall();
}

TDataSession::~TDataSession() {
    // Never while the engine's stop goes through the sessions.
    TSessionCall call(TSessionCall::TMode::WaitForStop);
    // First: a session listed is whole for the engine's stop to go through.
    UnregisterSession(this);
    // The link goes first: it closes the connection while the session stands.
    requests_.reset();
    remote_link_.reset();
    // Local wipe only: no request is sent while the session goes.
    while (!passwords_.empty()) passwords_.pop_back();
    FreeDirectories();
}

void TDataSession::FreeDirectories() {
    // First first; a directory's destructor rolls back and frees its tables.
    while (!directories_.empty()) {
        std::unique_ptr<TDataDirectory> directory = std::move(directories_.front());
        directories_.erase(directories_.begin());
        directory.reset();
    }
}

void TDataSession::FreeWhatThisProcessMade() {
    if (!tables_used_here_made_.Inherited()) {
        for (TDataDirectory* directory = tables_used_here_; directory != nullptr;
             directory = directory->NextUsedHere()) {
            directory->FreeWhatThisProcessMade();
        }
    }
    // A list this process never went through may be one that a thread of
    // the parent left half changed; no directory in it is this process's then.
    if (directories_used_.Inherited()) return;
    for (size_t i = 0; i < directories_.size();) {
        if (directories_[i]->Inherited()) {
            directories_[i++]->FreeWhatThisProcessMade();
            continue;
        }
        std::unique_ptr<TDataDirectory> directory = std::move(directories_[i]);
        directories_.erase(directories_.begin() + static_cast<std::ptrdiff_t>(i));
        directory.reset();
    }
}

// The directories holding what this process opened in the session, reached
// as FreeWhatThisProcessMade reaches them (a directory may come twice).
template <class Action>
void TDataSession::ForOwnDirectories(Action&& action) const {
    if (!Inherited()) {
        for (const auto& directory : directories_) action(*directory);
        return;
    }
    if (!tables_used_here_made_.Inherited()) {
        for (TDataDirectory* directory = tables_used_here_; directory != nullptr;
             directory = directory->NextUsedHere()) {
            action(*directory);
        }
    }
    if (directories_used_.Inherited()) return;
    for (const auto& directory : directories_) action(*directory);
}

void TDataSession::CloseTablesAtStop(std::exception_ptr& failure) {
    ForOwnDirectories([&](TDataDirectory& directory) { directory.CloseTablesAtStop(failure); });
}

bool TDataSession::HoldsStoppedTables() const {
    bool held = false;
    ForOwnDirectories([&](TDataDirectory& directory) { held = held || directory.HoldsStoppedTables(); });
    return held;
}

void TDataSession::NoteTablesUsed(TDataDirectory& directory) {
    if (tables_used_here_made_.Inherited()) {
        tables_used_here_ = nullptr;
        tables_used_here_made_.Renew();
    }
    directory.next_used_here_ = tables_used_here_;
    tables_used_here_ = &directory;
}

TSessionRequests& TDataSession::Requests() const {
    if (!requests_) RaiseEngineError(KELPAR_REMOTECOMMLOST, RemoteHost.empty() ? RemoteAddress : RemoteHost);
    return *requests_;
}

namespace {

// Stores a changed setting; a remote session pushes all five settings. When
// the server was not told, the old value comes back: it is what the server
// still applies.
template <typename T>
void ChangeSetting(TDataSession& session, T& stored, T value) try {
    if (stored == value) return;
    const T old = stored;
    stored = value;
    if (!session.IsRemote()) return;
    try {
        session.Requests().SendSessionParams(session);
    } catch (...) {
        stored = old;
        throw;
    }
} catch (...) {
    LeaveFailedCall();
}

}  // namespace

void TDataSession::SetProgressSteps(uint16_t steps) { ChangeSetting(*this, progress_steps_, steps); }
void TDataSession::SetForceBufferFlush(bool on) { ChangeSetting(*this, force_buffer_flush_, on); }
void TDataSession::SetStrictChangeDetection(bool on) { ChangeSetting(*this, strict_change_detection_, on); }
void TDataSession::SetLockRetryCount(uint8_t count) { ChangeSetting(*this, lock_retry_count_, count); }
void TDataSession::SetLockWaitTime(uint16_t milliseconds) { ChangeSetting(*this, lock_wait_time_, milliseconds); }

uint16_t TDataSession::GetProgressPercentStep() const {
    if (progress_steps_ == 0) return 100;
    // Above 100 steps the quotient is 0, and callers divide by the step.
    const uint16_t step = static_cast<uint16_t>(100 / progress_steps_);
    return step == 0 ? 1 : step;
}

std::string TDataSession::GetPrivateDir() const try {
    return private_dir_.empty() ? startup_directory_ : private_dir_;
} catch (...) {
    LeaveFailedCall();
}

void TDataSession::SetPrivateDir(const std::string& path) try {
    if (path.empty()) return;
    // Made absolute now: the sort's run files go there long after, whatever
    // the working folder is then.
    const std::string folder = IncludeTrailingBackslash(os::AbsoluteName(TrimBlanks(path)));
    if (folder.size() > kMaxSessionText) RaiseEngineError(KELPAR_OSUNKNOWN, {}, {}, folder);
    if (folder != private_dir_) private_dir_ = folder;
} catch (...) {
    LeaveFailedCall();
}

void TDataSession::AddPassword(const std::string& password) try {
    if (IsRemote()) {
        Requests().AddPassword(password);
        return;
    }
    if (password.empty() || HasPassword(password)) return;
    if (password.size() > kMaxSessionText) RaiseEngineError(KELPAR_INVALIDPASSWORD);
    passwords_.push_back(std::make_unique<TSecretText>(password));
} catch (...) {
    LeaveFailedCall();
}

void TDataSession::RemovePassword(const std::string& password) try {
    if (IsRemote()) {
        Requests().RemovePassword(password);
        return;
    }
    for (auto it = passwords_.begin(); it != passwords_.end(); ++it) {
        if ((*it)->Equals(password)) {
            passwords_.erase(it);  // the block wipes itself
            return;
        }
    }
} catch (...) {
    LeaveFailedCall();
}

void TDataSession::RemoveAllPasswords() try {
    if (IsRemote()) {
        Requests().RemoveAllPasswords();
        return;
    }
    while (!passwords_.empty()) passwords_.pop_back();
} catch (...) {
    LeaveFailedCall();
}

bool TDataSession::HasPassword(const std::string& password) const {
    for (const auto& entry : passwords_) {
        if (entry->Equals(password)) return true;
    }
    return false;
}

void TDataSession::SetRemote(bool remote) try {
    if (Connected) return;
    SessionType = remote ? stRemote : stLocal;
    if (!remote) {
        // A local session keeps no link; a later remote use starts afresh.
        requests_.reset();
        remote_link_.reset();
    }
} catch (...) {
    LeaveFailedCall();
}

void TDataSession::Connect() try {
    if (!IsRemote()) return;
    if (!requests_) requests_ = MakeRemoteRequests(*this);
    requests_->Connect();
} catch (...) {
    LeaveFailedCall();
}

void TDataSession::Login() try {
    Requests().Login();
} catch (...) {
    LeaveFailedCall();
}

void TDataSession::Logout() try {
    if (requests_) requests_->Logout();
} catch (...) {
    LeaveFailedCall();
}

void TDataSession::SetLANConnection(bool lan) {
    if (!Connected) LANConnection = lan;
}

void TDataSession::DoGetMemoryPath(std::string& path) const {
    if (MemoryPathHook != nullptr) MemoryPathHook(MemoryPathData, path);
}

void TDataSession::DoTranslateDatabase(const std::string& database, std::string& path) const {
    if (TranslateDatabaseHook != nullptr) TranslateDatabaseHook(TranslateDatabaseData, database, path);
}

void TDataSession::DoGetDatabaseRights(const std::string& database, uint8_t& rights) const {
    if (DatabaseRightsHook != nullptr) DatabaseRightsHook(DatabaseRightsData, database, rights);
}

void TDataSession::DoCheckRights(TDataDirectory* directory, uint8_t right) const {
    if (CheckRightsHook != nullptr) CheckRightsHook(CheckRightsData, directory, right);
}

TDataDirectory* TDataSession::FindDirectory(const std::string& resolved_path) const {
    for (const auto& directory : directories_) {
        if (SameDirectoryIdentity(directory->ResolvedPath(), resolved_path)) return directory.get();
    }
    return nullptr;
}

TDataDirectory* TDataSession::FindRemoteDirectory(const std::string& database_name) const {
    for (const auto& directory : directories_) {
        if (SameDatabaseName(directory->DatabaseName(), database_name)) return directory.get();
    }
    return nullptr;
}

TDataDirectory* TDataSession::OpenDataDirectory(const std::string& database_name, const std::string& directory,
                                                bool no_request) try {
    TSessionCall call(*this);
    directories_used_.Renew();
    if (IsRemote()) {
        if (TDataDirectory* found = FindRemoteDirectory(database_name)) {
            found->AddRef();
            return found;
        }
        // The server refuses an unknown database before anything is made here.
        const int32_t handle = no_request ? 0 : Requests().OpenDataDirectory(TrimBlanks(database_name));
        auto created = std::make_unique<TDataDirectory>(*this);
        created->SetIdentity(TrimBlanks(database_name), {}, {});
        created->RemoteHandle = handle;
        created->AddRef();
        directories_.push_back(std::move(created));
        return directories_.back().get();
    }
    // A folder written exactly as an open directory's (absolute) is that
    // directory: resolving it again costs a look-up per folder on its way,
    // at every table an SQL statement opens, and finds the same folder
    // unless a link on the way was changed while the directory was open.
    if (!IsMemoryDatabase(database_name)) {
        const std::string given = GivenDirectoryPath(directory, startup_directory_);
        if (!given.empty() && given.front() == '/') {
            for (const auto& open : directories_) {
                if (open->Path() != given || IsMemoryDatabase(open->DatabaseName())) continue;
                open->AddRef();
                return open.get();
            }
        }
    }
    const TDirectoryIdentity identity = ResolveDirectoryIdentity(database_name, directory, startup_directory_);
    if (identity.Path.size() > kMaxSessionText || identity.ResolvedPath.size() > kMaxSessionText) {
        RaiseEngineError(KELPAR_OSUNKNOWN, {}, {}, identity.Path);
    }
    if (TDataDirectory* found = FindDirectory(identity.ResolvedPath)) {
        found->AddRef();
        return found;
    }
    // The session starts to use the folder: what restructures killed there
    // before their swap left (their work tables in a private folder, staged
    // files, notes) goes now, before any table of it is opened. Once: a
    // directory closed and opened again does not list the folder again.
    if (!IsMemoryDatabase(database_name) &&
        std::find(swept_folders_.begin(), swept_folders_.end(), identity.ResolvedPath) == swept_folders_.end()) {
        RemoveKilledRestructures(identity.ResolvedPath);
        swept_folders_.push_back(identity.ResolvedPath);
    }
    auto created = std::make_unique<TDataDirectory>(*this);
    created->SetIdentity(database_name, identity.Path, identity.ResolvedPath);
    created->AddRef();
    directories_.push_back(std::move(created));
    return directories_.back().get();
} catch (...) {
    LeaveFailedCall();
}

void TDataSession::CloseDataDirectory(TDataDirectory* directory, bool no_request) try {
    if (directory == nullptr) return;
    TSessionCall call(*this, TSessionCall::TMode::WaitForStop);
    directories_used_.Renew();
    for (auto it = directories_.begin(); it != directories_.end(); ++it) {
        if (it->get() != directory) continue;
        if (directory->RefCount() <= 0) return;
        directory->Release();
        if (directory->RefCount() > 0) return;
        if (IsRemote() && !no_request) {
            try {
                Requests().CloseDataDirectory(directory->RemoteHandle);
            } catch (...) {
                // The directory goes whatever the server says.
            }
        }
        std::unique_ptr<TDataDirectory> owned = std::move(*it);
        directories_.erase(it);
        // An inherited directory may be one that a thread of the parent was
        // changing at the fork: only what this process made in it goes.
        if (owned->Inherited()) {
            owned->FreeWhatThisProcessMade();
            os::KeepInherited(std::move(owned));
        }
        return;
    }
} catch (...) {
    LeaveFailedCall();
}

}  // namespace kelpar
