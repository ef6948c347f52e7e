// The calls in progress on each session, so that the engine's stop never
// rolls back, writes, closes or frees what another thread is using.
//
// Every public operation of a cursor, a directory or a session enters its
// session's gate for as long as it runs (only the outermost operation of a
// thread counts: they nest). The engine's stop first shuts the gates, then
// waits for every call inside to leave, and only then closes the tables.
// While the gates are shut, an operation that would change or read a table
// is refused with KELPAR_NOTINITIALIZED (the engine is stopping), and one
// that only lets go of something (closing a cursor, unlocking, freeing a
// session) waits for the stop to end, then runs as it would after a stop.
//
// Each such operation ends in LeaveFailedCall (errors.h): the process's
// running out of memory leaves it as the engine error it is, and the
// outermost call sets the memory reserve aside again on the way in.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/library/base/errors.h"

namespace kelpar {

class TDataDirectory;
class TDataSession;

// The session of a directory, for callers that know the directory only by name.
TDataSession& SessionOf(const TDataDirectory& directory);

class TSessionCall {
public:
    enum class TMode : uint8_t {
        // Refused while the engine is stopping.
        Refuse,
        // Waits for the stop to end: the call only lets go of things, and a
        // caller may make it from a destructor, where a refusal cannot go.
        WaitForStop,
    };

    explicit TSessionCall(TDataSession& session, TMode mode = TMode::Refuse) {
        if (depth_ > 0 || inside_stop_) {
            ++depth_;
            return;
        }
        Enter(&session, mode);
        depth_ = 1;
    }
    // Counts on no session: for making and freeing sessions, whose counter
    // would go with them.
    explicit TSessionCall(TMode mode) {
        if (depth_ > 0 || inside_stop_) {
            ++depth_;
            return;
        }
        Enter(nullptr, mode);
        depth_ = 1;
    }
    ~TSessionCall() {
        if (--depth_ == 0 && counter_ != nullptr) counter_->fetch_sub(1, std::memory_order_release);
    }
    TSessionCall(const TSessionCall&) = delete;
    TSessionCall& operator=(const TSessionCall&) = delete;

    // For the engine's stop (engine_state.cpp): shuts the gates and waits
    // until no other thread is inside a call; the calling thread passes
    // every gate until OpenGates. A thread that is itself inside a call
    // (a hook that stops the engine) is not waited for.
    static void ShutGatesAndWait();
    static void OpenGates();
    // One stop (or start) of the engine runs at a time. True: this thread
    // now runs it, until ReleaseStop. False: this thread already runs one
    // (a hook inside it stops again), and the outer one goes on. While
    // another thread's stop runs, this one waits for it to end, unless this
    // thread is inside a call: that stop waits for the call to leave, so
    // this one is refused at once with KELPAR_NOTINITIALIZED and changes
    // nothing.
    static bool ClaimStop();
    static void ReleaseStop();
    // A stop in progress in this process (one a forked child inherited from
    // its parent's stopping thread never ends there, and is none).
    static bool Stopping();

private:
    void Enter(TDataSession* session, TMode mode);

    std::atomic<int32_t>* counter_ = nullptr;

    static thread_local int32_t depth_;
    static thread_local bool inside_stop_;
    // The counter the outermost call of this thread counted itself in.
    static thread_local std::atomic<int32_t>* counted_in_;
    // The fork generation of the process whose stop is in progress; 0: none.
    static std::atomic<uint32_t> stopping_;
    // The fork generation of the process in which this thread runs the stop
    // that holds stop_claimed_; 0: none.
    static thread_local uint32_t owns_stop_;
    // The fork generation of the process in which a thread runs a stop or a
    // start; 0: none (one a forked child inherited is none).
    static std::atomic<uint32_t> stop_claimed_;
};

}  // namespace kelpar
