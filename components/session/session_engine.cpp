/*
 * Implements the replaceable engine object by forwarding each call either to the engine's free
 * functions or to the engine session's own methods. SessionEngine answers with the installed
 * object when one is set, and otherwise with a real engine made on first use and never freed.
 * SetSessionEngine swaps the installed pointer and reports which object was answering before.
 * CreateSession, OpenDataDirectory and CloseDataDirectory each pass false as the last argument of
 * the underlying call.
 */
#include "components/session/session_engine.h"

#include "engine/core/session/data_session.h"
#include "engine/core/session/engine_state.h"
#include "engine/library/base/errors.h"

namespace kelpar {

namespace {

// The real engine is never destroyed: the default session stops the engine
// from the session list's exit handler, which may run after this unit's
// objects would be gone.
TKELPARSessionEngine& RealEngine() {
    // Made on the first call and never deleted. As a function-local static it is initialised once,
    // even when first calls race.
    static TKELPARSessionEngine* const engine = new TKELPARSessionEngine();
    return *engine;
}

// nullptr while no other engine object is installed. SessionEngine then falls back to RealEngine.
TKELPARSessionEngine* engine_in_use = nullptr;

}  // namespace

TKELPARSessionEngine& SessionEngine() { return engine_in_use != nullptr ? *engine_in_use : RealEngine(); }

TKELPARSessionEngine* SetSessionEngine(TKELPARSessionEngine* engine) {
    // Read through SessionEngine, so with nothing installed the previous answer is the real engine
    // and never nullptr. Handing that pointer back installs the real engine explicitly.
    TKELPARSessionEngine* previous = &SessionEngine();
    engine_in_use = engine;
    return previous;
}

void TKELPARSessionEngine::StartEngine() { kelpar::StartEngine(); }
void TKELPARSessionEngine::StopEngine() { kelpar::StopEngine(); }
TDataSession* TKELPARSessionEngine::GetCurrentSession() { return kelpar::GetCurrentSession(); }
void TKELPARSessionEngine::SetCurrentSession(TDataSession* session) { kelpar::SetCurrentSession(session); }
void TKELPARSessionEngine::CreateSession(TDataSession*& session) { kelpar::CreateSession(session, false); }
void TKELPARSessionEngine::FreeSession(TDataSession*& session) { kelpar::FreeSession(session); }

void TKELPARSessionEngine::SetPrivateDir(TDataSession& session, const std::string& path) {
    session.SetPrivateDir(path);
}
void TKELPARSessionEngine::SetStrictChangeDetection(TDataSession& session, bool on) {
    session.SetStrictChangeDetection(on);
}
void TKELPARSessionEngine::SetForceBufferFlush(TDataSession& session, bool on) { session.SetForceBufferFlush(on); }
void TKELPARSessionEngine::SetLockRetryCount(TDataSession& session, uint8_t count) {
    session.SetLockRetryCount(count);
}
void TKELPARSessionEngine::SetLockWaitTime(TDataSession& session, uint16_t milliseconds) {
    session.SetLockWaitTime(milliseconds);
}
void TKELPARSessionEngine::SetProgressSteps(TDataSession& session, uint16_t steps) {
    session.SetProgressSteps(steps);
}

void TKELPARSessionEngine::AddPassword(TDataSession& session, const std::string& password) {
    session.AddPassword(password);
}
void TKELPARSessionEngine::RemovePassword(TDataSession& session, const std::string& password) {
    session.RemovePassword(password);
}
void TKELPARSessionEngine::RemoveAllPasswords(TDataSession& session) { session.RemoveAllPasswords(); }

void TKELPARSessionEngine::SetRemote(TDataSession& session, bool remote) { session.SetRemote(remote); }
void TKELPARSessionEngine::SetLANConnection(TDataSession& session, bool lan) { session.SetLANConnection(lan); }

// The engine session makes and owns its link at the first connection.
void TKELPARSessionEngine::Connect(TDataSession& session) { session.Connect(); }
void TKELPARSessionEngine::Login(TDataSession& session) { session.Login(); }
void TKELPARSessionEngine::Logout(TDataSession& session) { session.Logout(); }

TDataDirectory* TKELPARSessionEngine::OpenDataDirectory(TDataSession& session, const std::string& database_name,
                                                        const std::string& directory) {
    return session.OpenDataDirectory(database_name, directory, false);
}

void TKELPARSessionEngine::CloseDataDirectory(TDataSession& session, TDataDirectory* directory) {
    session.CloseDataDirectory(directory, false);
}

}  // namespace kelpar
