// TKELPARDBDataSet: a dataset bound to a database component by name
// (DatabaseName: a database's name or a folder; SessionName: empty for the
// default session). It holds its database open while any of its reasons
// (DBFlags) needs it: the first reason set opens the database through the
// session and attaches the dataset; the last one cleared detaches it and
// gives the session's reference back.
#pragma once

#include <cstdint>
#include <string>

#include "components/dataset/kelpar_dataset.h"
#include "components/session/kelpar_database.h"

namespace kelpar {

class TDataDirectory;
class TKELPARSession;

// Reasons for holding the database.
inline constexpr int kDBFlagOpen = 0;         // the dataset is open
inline constexpr int kDBFlagPrepared = 1;     // a query is prepared
inline constexpr int kDBFlagMaintenance = 3;  // Exists, CreateTable, DeleteTable
inline constexpr int kDBFlagFieldDefs = 4;    // field definitions being read
inline constexpr int kDBFlagIndexDefs = 5;    // index definitions being read

class TKELPARDBDataSet : public TKELPARDataSet, public TKELPARDatabaseDataSet {
public:
    explicit TKELPARDBDataSet(TComponent* owner = nullptr);
    ~TKELPARDBDataSet() override;

    // A set of sixteen flags, bit n for flag n.
    uint16_t DBFlags() const { return db_flags_; }
    bool HasDBFlag(int flag) const { return (db_flags_ & (1u << flag)) != 0; }
    // The database while DBFlags is not empty; nullptr otherwise.
    TKELPARDatabase* Database() const { return database_; }
    // The database's engine directory; nullptr without one.
    TDataDirectory* DBHandle() const { return database_ ? database_->Handle() : nullptr; }
    // The session of the attached database (the named session otherwise).
    TKELPARSession* DBSession() const;

    // The name as given. A folder given relative is opened (in a local
    // session) as joined to the working folder of the moment it was given,
    // whatever the working folder is when the dataset opens.
    const std::string& DatabaseName() const { return database_name_; }
    virtual void SetDatabaseName(const std::string& value);
    const std::string& SessionName() const override { return session_name_; }
    void SetSessionName(const std::string& value) override;
    void StoreSessionName(const std::string& value) override { session_name_ = value; }

    // Closes the dataset (the database is going away).
    void Disconnect() override;
    // Sets or clears one reason; see the file comment.
    virtual void SetDBFlag(int flag, bool value);

protected:
    void OpenCursor(bool infoQuery) override;
    void CloseCursor() override;

    TKELPARDatabase* OpenDatabase();
    void CheckDBSessionName();
    // Stores the name without the checks (the table's in-memory name).
    void StoreDatabaseName(const std::string& value);

private:
    uint16_t db_flags_ = 0;
    TKELPARDatabase* database_ = nullptr;
    std::string database_name_;
    std::string database_to_open_;  // database_name_, a relative folder made absolute when given
    std::string session_name_;
};

// Holds one database-use flag for a scope.
class TDBFlagScope {
public:
    TDBFlagScope(TKELPARDBDataSet& dataset, int flag) : dataset_(dataset), flag_(flag) {
        dataset_.SetDBFlag(flag_, true);
    }
    ~TDBFlagScope() {
        try {
            dataset_.SetDBFlag(flag_, false);
        } catch (...) {
            // Releasing a reference does not fail in practice; an error
            // here must not replace the one that is leaving the scope.
        }
    }
    TDBFlagScope(const TDBFlagScope&) = delete;
    TDBFlagScope& operator=(const TDBFlagScope&) = delete;

private:
    TKELPARDBDataSet& dataset_;
    int flag_;
};

}  // namespace kelpar
