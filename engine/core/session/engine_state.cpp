#include "engine/core/session/engine_state.h"

#include <memory>

#include "engine/library/base/errors.h"
#include "engine/library/base/library_globals.h"
#include "platform/system.h"

namespace kelpar {

namespace {

bool engine_started = false;
// The engine's own session, owned here from start to stop; the current
// session may be any session, owned by whoever made it.
std::unique_ptr<TDataSession> default_session;
TDataSession* current_session = nullptr;

}  // namespace

void StartEngine() {
    if (engine_started) return;
    InitializeLibraryGlobals();
    // Shared read locks draw their lock slots from the generator.
    os::Randomize();
    default_session = std::make_unique<TDataSession>(false);
    current_session = default_session.get();
    engine_started = true;
}

void StopEngine() {
    if (!engine_started) return;
    current_session = nullptr;
    // The session's tables close their files before the registry goes.
    default_session.reset();
    FinalizeLibraryGlobals();
    engine_started = false;
}

bool EngineStarted() { return engine_started; }

TDataSession* GetCurrentSession() {
    if (!engine_started || current_session == nullptr) RaiseEngineError(KELPAR_NOTINITIALIZED);
    return current_session;
}

void SetCurrentSession(TDataSession* session) {
    current_session = session != nullptr ? session : default_session.get();
}

TDataSession* GetDefaultSession() { return default_session.get(); }

void CreateSession(TDataSession*& session, bool server_mode) { session = new TDataSession(server_mode); }

void FreeSession(TDataSession*& session) {
    if (session == nullptr) return;
    // The default session belongs to the engine; StopEngine frees it.
    if (session != default_session.get()) {
        if (current_session == session) current_session = default_session.get();
        delete session;
    }
    session = nullptr;
}

}  // namespace kelpar
