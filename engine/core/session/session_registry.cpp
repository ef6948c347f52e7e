#include "engine/core/session/session_registry.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "engine/core/session/data_session.h"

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

// A leaf lock, so its place among the engine's ranked fork hooks does not
// matter: a thread holding it waits for no other lock.
[[maybe_unused]] const bool list_fork_hooks = [] {
    ::pthread_atfork([] { list_lock.lock(); }, [] { list_lock.unlock(); }, [] { new (&list_lock) std::mutex; });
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
