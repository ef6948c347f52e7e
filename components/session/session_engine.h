// The engine calls the session and database components make, behind one
// replaceable object: the real engine by default, a recording or failing
// stand-in in tests. All of them are made under the session lock.
#pragma once

#include <cstdint>
#include <string>

namespace kelpar {

class TDataSession;
class TDataDirectory;

class TKELPARSessionEngine {
public:
    virtual ~TKELPARSessionEngine() = default;

    virtual void StartEngine();
    virtual void StopEngine();
    virtual TDataSession* GetCurrentSession();
    virtual void SetCurrentSession(TDataSession* session);
    virtual void CreateSession(TDataSession*& session);
    virtual void FreeSession(TDataSession*& session);

    // Settings, in the order a start pushes them.
    virtual void SetPrivateDir(TDataSession& session, const std::string& path);
    virtual void SetStrictChangeDetection(TDataSession& session, bool on);
    virtual void SetForceBufferFlush(TDataSession& session, bool on);
    virtual void SetLockRetryCount(TDataSession& session, uint8_t count);
    virtual void SetLockWaitTime(TDataSession& session, uint16_t milliseconds);
    virtual void SetProgressSteps(TDataSession& session, uint16_t steps);

    virtual void AddPassword(TDataSession& session, const std::string& password);
    virtual void RemovePassword(TDataSession& session, const std::string& password);
    virtual void RemoveAllPasswords(TDataSession& session);

    // Remote sessions. Connect, Login and Logout go through the remote link
    // the engine session holds; without one a connection cannot be made.
    virtual void SetRemote(TDataSession& session, bool remote);
    virtual void SetLANConnection(TDataSession& session, bool lan);
    virtual void Connect(TDataSession& session);
    virtual void Login(TDataSession& session);
    virtual void Logout(TDataSession& session);

    virtual TDataDirectory* OpenDataDirectory(TDataSession& session, const std::string& database_name,
                                              const std::string& directory);
    virtual void CloseDataDirectory(TDataSession& session, TDataDirectory* directory);
};

// The engine object in use (never nullptr).
TKELPARSessionEngine& SessionEngine();
// Installs another engine object (nullptr: the real engine again); returns
// the previous one. The caller keeps ownership.
TKELPARSessionEngine* SetSessionEngine(TKELPARSessionEngine* engine);

}  // namespace kelpar
