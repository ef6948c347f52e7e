#include "engine/core/session/session_registry.h"

#include <algorithm>
#include <mutex>

#include "engine/core/session/data_session.h"
#include "platform/fork_guard.h"

namespace kelpar {

namespace {

std::mutex list_lock;

// Never freed: a session handed over stays reachable until it is freed, and
// a forked child keeps its parent's entries for good.
std::vector<TDataSession*>& Sessions() {
    static auto* sessions = new std::vector<TDataSession*>;
    return *sessions;
}
std::vector<TDataSession*>& Released() {
    static auto* released = new std::vector<TDataSession*>;
    return *released;
}

// Taken while the component layer's session lock is held (a session is
// made under it), and a thread holding it waits for no other lock: a fork
// takes it after the engine's other locks.
[[maybe_unused]] const bool list_fork_hooks = [] {
    os::InstallForkLockHooks(os::ForkLockRank::EngineSessions, os::ForkHooksOf<&list_lock>());
    return true;
}();

}  // namespace

void RegisterSession(TDataSession* session) {
    std::lock_guard<std::mutex> guard(list_lock);
    Sessions().push_back(session);
}

void UnregisterSession(TDataSession* session) {
    std::lock_guard<std::mutex> guard(list_lock);
    std::erase(Sessions(), session);
}

std::vector<TDataSession*> RegisteredSessions() {
    std::lock_guard<std::mutex> guard(list_lock);
    return Sessions();
}

void KeepUntilReleased(TDataSession* session) {
    std::lock_guard<std::mutex> guard(list_lock);
    Released().push_back(session);
}

bool ReleasedSessionsKept() {
    std::lock_guard<std::mutex> guard(list_lock);
    return !Released().empty();
}

void FreeReleasedSessions() {
    std::vector<TDataSession*> candidates;
    {
        std::lock_guard<std::mutex> guard(list_lock);
        candidates = Released();
    }
    for (TDataSession* session : candidates) {
        if (session->Inherited() || session->HoldsStoppedTables()) continue;
        {
            std::lock_guard<std::mutex> guard(list_lock);
            std::erase(Released(), session);
        }
        // Its destructor takes it off the list of sessions.
        delete session;
    }
}

}  // namespace kelpar
