// Shared pieces of the session component tests: an engine stand-in that
// records the calls the components make (and can be told to fail some), and
// a fixture that leaves the process as it found it: no sessions but the
// default one, the default one stopped, the real engine and no dialogs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "components/framework/component.h"
#include "components/session/kelpar_database.h"
#include "components/session/kelpar_session.h"
#include "components/session/session_engine.h"
#include "engine/core/session/data_session.h"
#include "engine/core/session/engine_state.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "platform/database_error.h"

namespace kelpar::testing {

class RecordingEngine : public TKELPARSessionEngine {
public:
    std::vector<std::string> calls;
    int current_changes = 0;
    bool fail_connect = false;
    bool fail_logout = false;
    bool fail_open_directory = false;

    void SetCurrentSession(TDataSession* session) override {
        ++current_changes;
        TKELPARSessionEngine::SetCurrentSession(session);
    }
    void SetPrivateDir(TDataSession& s, const std::string& path) override {
        calls.push_back("PrivateDir " + path);
        TKELPARSessionEngine::SetPrivateDir(s, path);
    }
    void SetStrictChangeDetection(TDataSession& s, bool on) override {
        calls.push_back("StrictChangeDetection " + std::to_string(on));
        TKELPARSessionEngine::SetStrictChangeDetection(s, on);
    }
    void SetForceBufferFlush(TDataSession& s, bool on) override {
        calls.push_back("ForceBufferFlush " + std::to_string(on));
        TKELPARSessionEngine::SetForceBufferFlush(s, on);
    }
    void SetLockRetryCount(TDataSession& s, uint8_t count) override {
        calls.push_back("LockRetryCount " + std::to_string(count));
        TKELPARSessionEngine::SetLockRetryCount(s, count);
    }
    void SetLockWaitTime(TDataSession& s, uint16_t ms) override {
        calls.push_back("LockWaitTime " + std::to_string(ms));
        TKELPARSessionEngine::SetLockWaitTime(s, ms);
    }
    void SetProgressSteps(TDataSession& s, uint16_t steps) override {
        calls.push_back("ProgressSteps " + std::to_string(steps));
        TKELPARSessionEngine::SetProgressSteps(s, steps);
    }
    void SetRemote(TDataSession& s, bool remote) override {
        calls.push_back("SetRemote " + std::to_string(remote));
        TKELPARSessionEngine::SetRemote(s, remote);
    }
    // A server that accepts the connection without a wire.
    void Connect(TDataSession& s) override {
        calls.push_back("Connect " + s.RemoteAddress);
        if (fail_connect) RaiseEngineError(KELPAR_REMOTECONNECT, s.RemoteAddress);
        s.Connected = true;
    }
    // Asks the session's login handler, as the link does, and refuses a
    // declined login.
    void Login(TDataSession& s) override {
        calls.push_back("Login");
        std::string user = s.RemoteUser;
        std::string password = s.RemotePassword.Text();
        if (s.TraceHandler != nullptr) s.TraceHandler(s.TraceData, "Login as " + user);
        if (s.LoginHandler == nullptr || !s.LoginHandler(s.LoginData, user, password)) {
            RaiseEngineError(KELPAR_REMOTECONNECT, s.RemoteAddress, user);
        }
        s.RemoteUser = user;
        s.RemotePassword.Assign(password);
    }
    void Logout(TDataSession& s) override {
        calls.push_back("Logout");
        s.Connected = false;
        if (fail_logout) RaiseEngineError(KELPAR_REMOTECOMMLOST, s.RemoteAddress);
    }
    TDataDirectory* OpenDataDirectory(TDataSession& s, const std::string& name, const std::string& folder) override {
        calls.push_back("OpenDataDirectory [" + name + "] [" + folder + "]");
        if (fail_open_directory) RaiseEngineError(KELPAR_OSUNKNOWN, {}, {}, folder);
        return TKELPARSessionEngine::OpenDataDirectory(s, name, folder);
    }
};

class SessionTest : public ::testing::Test {
protected:
    void TearDown() override {
        owner_.reset();
        for (TKELPARSession* session : Sessions().Sessions()) {
            if (session != DefaultSession()) delete session;
        }
        DefaultSession()->SetActive(false);
        SetSessionEngine(nullptr);
        SetPasswordDialogHook(nullptr);
        SetRemoteLoginDialogHook(nullptr);
    }

    // A session with its own name, freed by TearDown.
    TKELPARSession* NewSession(const std::string& name, TComponent* owner = nullptr) {
        auto* session = TComponent::Create<TKELPARSession>(owner);
        session->SetSessionName(name);
        return session;
    }

    TComponent* Owner() {
        if (!owner_) owner_ = std::make_unique<TComponent>(nullptr);
        return owner_.get();
    }

    RecordingEngine engine_;
    std::unique_ptr<TComponent> owner_;
};

// The message of the database error that `body` raises; "" when none.
template <class Body>
std::string ErrorOf(Body&& body) {
    try {
        body();
    } catch (const EDatabaseError& error) {
        return error.Message;
    }
    return {};
}

}  // namespace kelpar::testing
