/*
 * Manages one named database's connection to an engine data directory inside a session. The
 * database binds to a session (its owner, or the default one) and checks its name against that
 * session's other databases. On Open it either borrows another database's shared directory or
 * opens its own, locally by folder or remotely by remote name. Datasets register with it and are
 * disconnected before the directory is closed.
 */
#include "components/session/kelpar_database.h"

#include <algorithm>

#include "components/framework/db_errors.h"
#include "components/session/kelpar_session.h"
#include "components/session/session_engine.h"
#include "components/session/session_messages.h"
#include "engine/core/directory/data_directory.h"
#include "engine/core/directory/directory_identity.h"
#include "engine/library/base/errors.h"
#include "engine/library/base/ident_chars.h"
#include "engine/library/base/utils.h"
#include "engine/library/files/path_helpers.h"
#include "platform/file_names.h"

namespace kelpar {

TKELPARDatabase::TKELPARDatabase(TComponent* owner) : TComponent(owner) {
    // An owner that is a session becomes the database's session; any other owner leaves it on the
    // default session.
    TKELPARSession* session = dynamic_cast<TKELPARSession*>(owner);
    if (session == nullptr) session = DefaultSession();
    BindSession(session);
    session_name_ = session->SessionName();
}

TKELPARDatabase::~TKELPARDatabase() {
    BeginDestroy();
    try {
        Close();
    } catch (...) {
        HandleApplicationException();
    }
    // Unbinding takes the database out of its session's list before it is gone.
    BindSession(nullptr);
}

std::string TKELPARDatabase::EngineVersion() const { return kComponentEngineVersion; }

void TKELPARDatabase::BindSession(TKELPARSession* session) {
    if (session == session_) return;
    if (session_ != nullptr) {
        session_->RemoveDatabase(this);
        // The database's own session frees it when the owner is the
        // session; keep that link.
        if (session_ != Owner()) RemoveFreeNotification(session_);
    }
    session_ = session;
    if (session_ != nullptr) {
        // The default session lives until exit; others tell the database
        // when they go (their destructor moves it to the default session).
        if (!session_->IsDefault()) FreeNotification(session_);
        session_->AddDatabase(this);
    }
}

void TKELPARDatabase::SessionFreed() {
    // Called when a non-default session goes: the connection is closed with errors reported rather
    // than raised, the session name is cleared, and the database moves to the default session.
    try {
        Close();
    } catch (...) {
        HandleApplicationException();
    }
    session_name_.clear();
    BindSession(DefaultSession());
}

void TKELPARDatabase::Loaded() {
    TComponent::Loaded();
    try {
        // A database streamed as connected opens once loading is done; otherwise only its session
        // name is resolved.
        if (streamed_connected_) Open();
        else CheckSessionName(false);
    } catch (...) {
        // At design time a failed open is reported and loading goes on; at run time it raises.
        if (!Designing()) throw;
        HandleApplicationException();
    }
}

void TKELPARDatabase::Notification(TComponent* component, TOperation operation) {
    TComponent::Notification(component, operation);
    if (operation == opRemove && session_ != nullptr && component == session_ && !session_->IsDefault()) {
        SessionFreed();
    }
}

void TKELPARDatabase::SetConnected(bool value) try {
    if (Loading()) {
        // While loading, the value is only remembered for Loaded.
        streamed_connected_ = value;
        return;
    }
    if (value) Open();
    else Close();
} catch (...) {
    LeaveFailedCall();
}

void TKELPARDatabase::CheckInactive() const {
    if (Connected()) DatabaseError(messages::SDatabaseOpen);
}

void TKELPARDatabase::CheckDatabaseName() const {
    // A temporary database may go without a name.
    if (database_name_.empty() && !temporary_) DatabaseError(messages::SDatabaseNameMissing);
}

// An empty name counts as a path too; "/data/books/" or "C:\data" is a path, "Books" is not.
bool TKELPARDatabase::IsPathName(const std::string& name) {
    // Engine texts are single-byte (Windows-1252 for language 0), so no
    // byte is the trail of a double-byte character.
    return name.empty() || name.find_first_of(":\\/") != std::string::npos;
}

void TKELPARDatabase::SetDatabaseName(const std::string& value) try {
    if (Loading()) {
        database_name_ = value;
        return;
    }
    if (value == database_name_) return;
    CheckInactive();
    // A non-empty name of a non-temporary database must not be a path and must start with an
    // identifier character; a temporary database accepts any text, including a path.
    const bool accepted = value.empty() || temporary_ ||
                          (!IsPathName(value) && IsIdentStartChar(static_cast<uint8_t>(value[0])));
    if (!accepted) DatabaseErrorFmt(messages::SInvalidDatabaseName, {value});
    // Validation may delete a temporary, unreferenced database of the same name in the session.
    ValidateName(value);
    database_name_ = value;
} catch (...) {
    LeaveFailedCall();
}

void TKELPARDatabase::SetDirectory(const std::string& value) try {
    CheckInactive();
    directory_ = value;
    // The absolute form is computed here from the trimmed value and is what Open passes for a
    // local folder.
    directory_given_absolute_ = os::AbsoluteName(TrimBlanks(value));
} catch (...) {
    LeaveFailedCall();
}

void TKELPARDatabase::SetRemoteDatabase(const std::string& value) {
    CheckInactive();
    remote_database_ = value;
}

void TKELPARDatabase::SetKeepConnection(bool value) {
    if (value == keep_connection_) return;
    keep_connection_ = value;
    // Turning the option off closes the connection at once when ref_count_ is zero.
    if (!value && ref_count_ == 0) Close();
}

void TKELPARDatabase::SetSessionName(const std::string& value) {
    if (Loading()) {
        session_name_ = value;
        return;
    }
    // The inactive check comes before the comparison, so even the same name raises while
    // connected.
    CheckInactive();
    if (value == session_name_) return;
    session_name_ = value;
    CheckSessionName(false);
}

void TKELPARDatabase::CheckSessionName(bool required) {
    // Open passes required = true and so uses GetSession; otherwise FindSession is used, and only
    // a found session that differs from the current one is bound.
    TKELPARSession* found = required ? Sessions().GetSession(session_name_) : Sessions().FindSession(session_name_);
    if (found != nullptr && found != session_) BindSession(found);
    try {
        ValidateName(database_name_);
    } catch (...) {
        // A name that clashes in the newly bound session is cleared before the error goes on.
        database_name_.clear();
        throw;
    }
    // Opening also activates the session.
    if (required) session_->SetActive(true);
}

void TKELPARDatabase::ValidateName(const std::string& name) {
    if (name.empty() || session_ == nullptr) return;
    TKELPARDatabase* other = session_->DoFindDatabase(name);
    if (other == nullptr || other == this) return;
    // Two databases that both share handles may carry the same name.
    if (other->handle_shared_ && handle_shared_) return;
    // Another database with the name raises unless it is temporary and unreferenced; such a one is
    // deleted, which closes it, and the name passes.
    if (!other->temporary_ || other->ref_count_ > 0) DatabaseErrorFmt(messages::SDuplicateDatabaseName, {name});
    delete other;
}

TDataDirectory* TKELPARDatabase::GetSharedHandle() {
    handle_ = session_->FindSharedHandle(database_name_, this);
    // A null answer means no shared directory was found, and Open then opens its own.
    shared_handle_borrowed_ = handle_ != nullptr;
    return handle_;
}

void TKELPARDatabase::Open() try {
    // An open database does nothing here, not even BeforeConnect.
    if (handle_ != nullptr) return;
    if (BeforeConnect) BeforeConnect(this);
    CheckDatabaseName();
    CheckSessionName(true);
    TKELPARSession& session = *session_;
    // The session lock covers the whole open and is released on success and failure alike.
    session.LockSession();
    try {
        if (handle_shared_ && GetSharedHandle() != nullptr) {
            // The borrowed directory gets a reference of its own, so it
            // stays while either database is connected, whichever closes
            // first.
            handle_->AddRef();
        } else {
            // A path-like name is passed to the engine as an empty name.
            const std::string name = IsPathName(database_name_) ? std::string() : database_name_;
            if (session.SessionType() == stRemote) {
                // A remote session opens the remote name, cut to the session text limit with
                // backslashes stripped; the local folder is not passed.
                handle_ = SessionEngine().OpenDataDirectory(
                    *session.Handle(), StripBackslashes(LeftStr(remote_database_, kMaxSessionText)), {});
            } else {
                // The in-memory database's folder text is only a name, never
                // a place: it goes as given. A folder goes as made absolute
                // when given, uncut: the engine refuses one over its limit.
                const std::string directory = IsMemoryDatabase(name) ? LeftStr(directory_, kMaxSessionText)
                                                                     : directory_given_absolute_;
                handle_ = SessionEngine().OpenDataDirectory(*session.Handle(), name, directory);
            }
        }
    } catch (...) {
        // No half-open state remains: the handle and the borrowed flag are reset before the lock
        // is released and the error goes on.
        handle_ = nullptr;
        shared_handle_borrowed_ = false;
        session.UnlockSession();
        throw;
    }
    session.UnlockSession();
} catch (...) {
    LeaveFailedCall();
}

void TKELPARDatabase::Close() try {
    if (handle_ == nullptr) return;
    // Datasets are disconnected first, so none is left on the directory that is about to close.
    CloseDataSets();
    shared_handle_borrowed_ = false;
    // A borrowed directory holds its own reference too, so every database
    // drops one.
    if (session_ != nullptr && session_->Handle() != nullptr) {
        // Without a session handle the directory is not closed through the engine, yet the
        // database still ends up counted as closed.
        SessionEngine().CloseDataDirectory(*session_->Handle(), handle_);
    }
    handle_ = nullptr;
    // ref_count_ returns to zero with the connection.
    ref_count_ = 0;
} catch (...) {
    LeaveFailedCall();
}

void TKELPARDatabase::CloseDataSets() try {
    while (!datasets_.empty()) {
        TKELPARDatabaseDataSet* dataset = datasets_.back();
        // Each pass takes the last dataset; if Disconnect removed it, the check below finds a
        // different one or an empty list.
        dataset->Disconnect();
        // A dataset that did not detach itself is detached here, so the
        // loop ends.
        if (!datasets_.empty() && datasets_.back() == dataset) datasets_.pop_back();
    }
} catch (...) {
    LeaveFailedCall();
}

void TKELPARDatabase::AddDataSet(TKELPARDatabaseDataSet* dataset) { datasets_.push_back(dataset); }

void TKELPARDatabase::RemoveDataSet(TKELPARDatabaseDataSet* dataset) {
    // Every occurrence of the pointer is removed; an absent one changes nothing.
    datasets_.erase(std::remove(datasets_.begin(), datasets_.end(), dataset), datasets_.end());
}

}  // namespace kelpar
