#include "components/table/kelpar_db_dataset.h"

#include <algorithm>

#include "components/framework/db_errors.h"
#include "components/session/kelpar_session.h"
#include "components/session/session_messages.h"
#include "engine/library/files/path_helpers.h"
#include "platform/file_names.h"

namespace kelpar {

TKELPARDBDataSet::TKELPARDBDataSet(TComponent* owner) : TKELPARDataSet(owner) {}

TKELPARDBDataSet::~TKELPARDBDataSet() {
    // Whatever is still held goes back, so the database's count is right
    // also for a dataset freed while open.
    for (int flag = 0; flag < 16 && database_ != nullptr; ++flag) {
        try {
            SetDBFlag(flag, false);
        } catch (...) {
        }
    }
}

TKELPARSession* TKELPARDBDataSet::DBSession() const {
    if (database_ != nullptr && database_->Session() != nullptr) return database_->Session();
    return Sessions().GetSession(session_name_);
}

namespace {

// A name that holds a folder separator names a folder; a relative one is
// joined to the working folder now. Any other name (a database's, "Memory")
// stays as given.
std::string DatabaseToOpen(const std::string& name) {
    const std::string trimmed = TrimBlanks(name);
    if (trimmed.find_first_of("\\/") == std::string::npos || os::IsPathSeparator(trimmed.front())) return name;
    return os::AbsoluteName(trimmed);
}

}  // namespace

void TKELPARDBDataSet::StoreDatabaseName(const std::string& value) {
    database_name_ = value;
    database_to_open_ = DatabaseToOpen(value);
}

void TKELPARDBDataSet::SetDatabaseName(const std::string& value) {
    if (Loading()) {
        StoreDatabaseName(value);
        return;
    }
    if (value == database_name_) {
        // Given again: a relative folder is the one below the working folder of now.
        if (database_ == nullptr) database_to_open_ = DatabaseToOpen(value);
        return;
    }
    CheckInactive();
    if (database_ != nullptr) DatabaseError(messages::SDatabaseOpen);
    StoreDatabaseName(value);
    DataEvent(dePropertyChange, 0);
}

void TKELPARDBDataSet::SetSessionName(const std::string& value) {
    CheckInactive();
    session_name_ = value;
    DataEvent(dePropertyChange, 0);
}

void TKELPARDBDataSet::Disconnect() { Close(); }

void TKELPARDBDataSet::SetDBFlag(int flag, bool value) {
    const uint16_t bit = static_cast<uint16_t>(1u << flag);
    if (value == ((db_flags_ & bit) != 0)) return;
    if (value) {
        if (db_flags_ == 0) {
            CheckDBSessionName();
            database_ = OpenDatabase();
            database_->AddDataSet(this);
        }
        db_flags_ |= bit;
        return;
    }
    db_flags_ &= static_cast<uint16_t>(~bit);
    if (db_flags_ != 0 || database_ == nullptr) return;
    TKELPARDatabase* database = database_;
    database_ = nullptr;
    database->RemoveDataSet(this);
    TKELPARSession* session = database->Session();
    if (session != nullptr) session->CloseDatabase(database);
}

TKELPARDatabase* TKELPARDBDataSet::OpenDatabase() {
    TKELPARSession* session = Sessions().GetSession(session_name_);
    // A remote session's names are the server's: never joined to a folder here.
    return session->OpenDatabase(session->SessionType() == stRemote ? database_name_ : database_to_open_, Owner());
}

void TKELPARDBDataSet::CheckDBSessionName() {
    if (session_name_.empty() || database_name_.empty()) return;
    TKELPARSession* named = Sessions().FindSession(session_name_);
    if (named == nullptr || named->DoFindDatabase(database_name_) != nullptr) return;
    TKELPARDatabase* in_default = DefaultSession()->DoFindDatabase(database_name_);
    if (in_default != nullptr) in_default->CheckSessionName(true);
}

void TKELPARDBDataSet::OpenCursor(bool infoQuery) {
    // A failed open is closed again by the dataset (CloseCursor), which
    // gives the reference back.
    SetDBFlag(kDBFlagOpen, true);
    TKELPARDataSet::OpenCursor(infoQuery);
}

void TKELPARDBDataSet::CloseCursor() {
    TKELPARDataSet::CloseCursor();
    SetDBFlag(kDBFlagOpen, false);
}

}  // namespace kelpar
