#include "components/table/kelpar_db_dataset.h"

#include <algorithm>

#include "components/framework/db_errors.h"
#include "components/session/kelpar_session.h"
#include "components/session/session_messages.h"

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

void TKELPARDBDataSet::SetDatabaseName(const std::string& value) {
    if (Loading()) {
        database_name_ = value;
        return;
    }
    if (value == database_name_) return;
    CheckInactive();
    if (database_ != nullptr) DatabaseError(messages::SDatabaseOpen);
    database_name_ = value;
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
    return Sessions().GetSession(session_name_)->OpenDatabase(database_name_, Owner());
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
