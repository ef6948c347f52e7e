// The database component: one opened engine database (a folder, the
// in-memory database "Memory", or a database on a server). While connected
// it holds one reference of an engine data directory; it keeps the datasets
// attached to it and counts the references the session's OpenDatabase hands
// out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "components/framework/component.h"

namespace kelpar {

class TDataDirectory;
class TKELPARSession;

// What a database needs of a dataset attached to it, and what an auto-named
// session needs of a dataset of its owner. Disconnect closes the dataset and
// detaches it (RemoveDataSet).
class TKELPARDatabaseDataSet {
public:
    virtual ~TKELPARDatabaseDataSet() = default;
    virtual void Disconnect() = 0;
    virtual const std::string& SessionName() const = 0;
    // Through the dataset's checks (it must be closed).
    virtual void SetSessionName(const std::string& value) = 0;
    // Straight into the field: the dataset has just been placed.
    virtual void StoreSessionName(const std::string& value) = 0;
};

class TKELPARDatabase : public TComponent {
public:
    explicit TKELPARDatabase(TComponent* owner);
    ~TKELPARDatabase() override;

    // The engine data directory; nullptr while disconnected.
    TDataDirectory* Handle() const { return handle_; }
    bool Connected() const { return handle_ != nullptr; }
    void SetConnected(bool value);
    std::string EngineVersion() const;

    const std::string& DatabaseName() const { return database_name_; }
    void SetDatabaseName(const std::string& value);
    // The folder as given; a relative one is opened as joined to the working
    // folder of the moment it was given, whatever the working folder is
    // when the database connects.
    const std::string& Directory() const { return directory_; }
    void SetDirectory(const std::string& value);
    const std::string& RemoteDatabase() const { return remote_database_; }
    void SetRemoteDatabase(const std::string& value);
    bool HandleShared() const { return handle_shared_; }
    void SetHandleShared(bool value) { handle_shared_ = value; }
    bool KeepConnection() const { return keep_connection_; }
    void SetKeepConnection(bool value);
    const std::string& SessionName() const { return session_name_; }
    void SetSessionName(const std::string& value);
    TKELPARSession* Session() const { return session_; }
    bool Temporary() const { return temporary_; }
    void SetTemporary(bool value) { temporary_ = value; }
    bool SharedHandleBorrowed() const { return shared_handle_borrowed_; }
    int32_t RefCount() const { return ref_count_; }

    std::function<void(TComponent* sender)> BeforeConnect;

    void Open();
    void Close();
    void CloseDataSets();
    void CheckInactive() const;
    void CheckDatabaseName() const;
    void CheckSessionName(bool required);
    void ValidateName(const std::string& name);
    TDataDirectory* GetSharedHandle();

    // Datasets attach and detach themselves.
    void AddDataSet(TKELPARDatabaseDataSet* dataset);
    void RemoveDataSet(TKELPARDatabaseDataSet* dataset);
    const std::vector<TKELPARDatabaseDataSet*>& DataSets() const { return datasets_; }

    // True when Name is empty or holds a drive colon or a folder separator
    // ("\" or "/").
    static bool IsPathName(const std::string& name);

protected:
    void Loaded() override;
    void Notification(TComponent* component, TOperation operation) override;

private:
    friend class TKELPARSession;
    // The session registers, moves and forgets its databases directly.
    void BindSession(TKELPARSession* session);
    void SessionFreed();

    std::vector<TKELPARDatabaseDataSet*> datasets_;
    bool keep_connection_ = true;
    bool temporary_ = false;
    bool streamed_connected_ = false;
    bool shared_handle_borrowed_ = false;
    bool handle_shared_ = false;
    int32_t ref_count_ = 0;
    TDataDirectory* handle_ = nullptr;
    TKELPARSession* session_ = nullptr;
    std::string session_name_;
    std::string database_name_;
    std::string directory_;
    std::string directory_given_absolute_;  // directory_ made absolute when it was given
    std::string remote_database_;
};

}  // namespace kelpar
