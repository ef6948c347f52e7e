#include "engine/core/session/engine_state.h"

#include <atomic>
#include <exception>
#include <memory>

#include "engine/core/session/session_calls.h"
#include "engine/core/session/session_registry.h"
#include "engine/library/base/errors.h"
#include "engine/library/base/library_globals.h"
#include "platform/fork_guard.h"
#include "platform/system.h"

namespace kelpar {

namespace {

// Changed only by the thread that runs a stop or a start (ClaimStop).
std::atomic<bool> engine_started{false};
std::atomic<uint64_t> engine_starts{0};
TDataSession* current_session = nullptr;

// A stop that ran out of memory on a table still stops the engine.
constexpr const char* kStoppedOutOfMemory =
    "The process ran out of memory during the stop: the engine is stopped and its tables closed, and a table "
    "that could not be written whole is left as a killed process leaves it, for its next opening to repair";

// Frees a session, or lets an inherited one go: a fork in the middle of
// another thread's call on it may have left its directories, tables and
// caches half changed, and freeing them would run over that. What this
// process made in it is freed; the rest keeps its memory (reachable, never
// freed) and writes nothing, and its files are closed with the registry,
// without unlocking (os_file.h).
void FreeOrLetGo(std::unique_ptr<TDataSession> session) {
    if (session == nullptr) return;
    if (!session->Inherited()) {
        session.reset();
        return;
    }
    session->FreeWhatThisProcessMade();
    os::KeepInherited(std::move(session));
}

// The engine's own session, owned here from start to stop; the current
// session may be any session, owned by whoever made it. A process that ends
// by exit with the engine running frees it as StopEngine would: a forked
// child lets it go.
struct TDefaultSession {
    std::unique_ptr<TDataSession> owned;
    ~TDefaultSession() { FreeOrLetGo(std::move(owned)); }
};
TDefaultSession default_session;

// Lets go of the stop or start this thread claimed, whatever ends it.
struct TStopClaim {
    bool claimed = TSessionCall::ClaimStop();
    ~TStopClaim() {
        if (claimed) TSessionCall::ReleaseStop();
    }
};

}  // namespace

void StartEngine() try {
    if (engine_started) return;
    // Not beside a stop: one that runs is waited for.
    const TStopClaim claim;
    if (!claim.claimed || engine_started) return;
    InitializeLibraryGlobals();
    if (ReleasedSessionsKept()) {
        // Sessions an earlier stop kept for their cursors, closed since: a
        // thread may still be inside the call that closed the last of them,
        // so they are freed only once every call has left (those that only
        // let go wait meanwhile, and no other can reach a stopped session).
        TSessionCall::ShutGatesAndWait();
        struct TGatesOpener {
            ~TGatesOpener() { TSessionCall::OpenGates(); }
        } gates_opener;
        FreeReleasedSessions();
    }
    // Shared read locks draw their lock slots from the generator.
    os::Randomize();
    default_session.owned = std::make_unique<TDataSession>(false);
    current_session = default_session.owned.get();
    engine_starts.fetch_add(1);
    engine_started = true;
} catch (...) {
    LeaveFailedCall();
}

void StopEngine() try {
    if (!engine_started) return;
    // The stop closes every table even when the process has run out of
    // memory: the reserve set aside for that is given to it.
    FreeMemoryReserve();
    // One stop at a time: a second waits for the first (and finds the
    // engine stopped), or, from inside a call the first waits for, is
    // refused. A hook inside this thread's own stop leaves it to that one.
    const TStopClaim claim;
    if (!claim.claimed || !engine_started) return;
    // No table is rolled back, written or closed while another thread is
    // inside a call on it: the stop waits for every such call to leave, and
    // refuses new ones until it is done (session_calls.h).
    TSessionCall::ShutGatesAndWait();
    struct TGatesOpener {
        ~TGatesOpener() { TSessionCall::OpenGates(); }
    } gates_opener;
    current_session = nullptr;
    // Every table this process still has open, in whichever session (the
    // callers' own included), is written and closed, its locks given back,
    // before the registry goes with its files: a cursor closed later has
    // nothing left to write.
    std::exception_ptr failure;
    for (TDataSession* session : RegisteredSessions()) session->CloseTablesAtStop(failure);
    std::unique_ptr<TDataSession> session = std::move(default_session.owned);
    if (session != nullptr && session->HoldsStoppedTables()) {
        // Cursors still hold its tables and directories: it stays until
        // they are closed (an inherited one, with what the child made in
        // it, for good).
        if (session->Inherited()) {
            os::KeepInherited(std::move(session));
        } else {
            KeepUntilReleased(session.release());
        }
    }
    FreeOrLetGo(std::move(session));
    FreeReleasedSessions();
    FinalizeLibraryGlobals();
    engine_started = false;
    // The engine is stopped whatever failed; the caller learns what did.
    if (failure) std::rethrow_exception(AsEngineError(failure, {}, {}, kStoppedOutOfMemory));
} catch (...) {
    LeaveFailedCall();
}

bool EngineStarted() { return engine_started; }

uint64_t EngineStarts() { return engine_starts.load(); }

TDataSession* GetCurrentSession() {
    if (!engine_started || current_session == nullptr) RaiseEngineError(KELPAR_NOTINITIALIZED);
    return current_session;
}

void SetCurrentSession(TDataSession* session) {
    current_session = session != nullptr ? session : default_session.owned.get();
}

TDataSession* GetDefaultSession() { return default_session.owned.get(); }

void CreateSession(TDataSession*& session, bool server_mode) try {
    session = new TDataSession(server_mode);
} catch (...) {
    LeaveFailedCall();
}

void FreeSession(TDataSession*& session) {
    if (session == nullptr) return;
    // The default session belongs to the engine; StopEngine frees it.
    if (session != default_session.owned.get()) {
        if (current_session == session) current_session = default_session.owned.get();
        FreeOrLetGo(std::unique_ptr<TDataSession>(session));
    }
    session = nullptr;
}

}  // namespace kelpar
