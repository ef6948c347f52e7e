#include "engine/core/session/session_calls.h"

#include <chrono>
#include <thread>

#include "engine/core/directory/data_directory.h"
#include "engine/core/session/data_session.h"
#include "engine/core/session/session_registry.h"
#include "engine/library/base/errors.h"
#include "platform/fork_stamp.h"
#include "platform/system.h"

namespace kelpar {

thread_local int32_t TSessionCall::depth_ = 0;
thread_local bool TSessionCall::inside_stop_ = false;
thread_local std::atomic<int32_t>* TSessionCall::counted_in_ = nullptr;
std::atomic<uint32_t> TSessionCall::stopping_{0};
thread_local uint32_t TSessionCall::owns_stop_ = 0;
std::atomic<uint32_t> TSessionCall::stop_claimed_{0};

namespace {

// Calls that make or free a session count here: the session's own counter
// would go with it.
std::atomic<int32_t>& SessionlessCalls() {
    static std::atomic<int32_t> calls{0};
    return calls;
}

// The process whose threads the count is of (made at the program's start).
os::ForkStamp sessionless_counted;

constexpr auto kPoll = std::chrono::microseconds(200);

void WaitUntil(const std::atomic<int32_t>& counter, int32_t value) {
    while (counter.load(std::memory_order_acquire) > value) std::this_thread::sleep_for(kPoll);
}

}  // namespace

TDataSession& SessionOf(const TDataDirectory& directory) { return directory.Session(); }

bool TSessionCall::Stopping() {
    const uint32_t generation = stopping_.load(std::memory_order_seq_cst);
    return generation != 0 && generation == os::ForkGeneration();
}

void TSessionCall::Enter(TDataSession* session, TMode mode) {
    KeepMemoryReserve();
    std::atomic<int32_t>& counter = session != nullptr ? session->CallsInProgress() : SessionlessCalls();
    for (;;) {
        if (!Stopping()) {
            // Counted first, then checked again: a stop that shut the gates
            // in between either sees this call or is seen by it.
            counter.fetch_add(1, std::memory_order_seq_cst);
            if (!Stopping()) {
                counter_ = &counter;
                counted_in_ = &counter;
                return;
            }
            counter.fetch_sub(1, std::memory_order_release);
        }
        if (mode == TMode::Refuse) {
            RaiseEngineError(KELPAR_NOTINITIALIZED, {}, {}, {}, {}, {}, {},
                             "The engine is stopping: the call was refused and changed nothing");
        }
        std::this_thread::sleep_for(kPoll);
    }
}

bool TSessionCall::ClaimStop() {
    const uint32_t own = os::ForkGeneration();
    if (owns_stop_ == own) return false;
    for (;;) {
        uint32_t seen = stop_claimed_.load(std::memory_order_seq_cst);
        if (seen == 0 || seen != own) {
            if (stop_claimed_.compare_exchange_strong(seen, own, std::memory_order_seq_cst)) {
                owns_stop_ = own;
                return true;
            }
            continue;
        }
        // The running stop waits for this thread's call to leave: waiting
        // for it here would wait for good.
        if (depth_ > 0) {
            RaiseEngineError(KELPAR_NOTINITIALIZED, {}, {}, {}, {}, {}, {},
                             "Another thread is stopping the engine: this stop was refused and changed nothing");
        }
        std::this_thread::sleep_for(kPoll);
    }
}

void TSessionCall::ReleaseStop() {
    owns_stop_ = 0;
    stop_claimed_.store(0, std::memory_order_seq_cst);
}

void TSessionCall::ShutGatesAndWait() {
    stopping_.store(os::ForkGeneration(), std::memory_order_seq_cst);
    inside_stop_ = true;
    // A hook that stops the engine runs inside a call of this thread.
    const std::atomic<int32_t>* own = depth_ > 0 ? counted_in_ : nullptr;
    auto wait = [own](const std::atomic<int32_t>& counter) { WaitUntil(counter, &counter == own ? 1 : 0); };
    // Sessions being made or freed first: the list is whole after them.
    // A forked child counts no call of its parent's threads: they are not
    // here to leave (and the stop lets what it inherited go untouched).
    if (sessionless_counted.Inherited()) {
        SessionlessCalls().store(0);
        sessionless_counted.Renew();
    }
    wait(SessionlessCalls());
    for (TDataSession* session : RegisteredSessions()) {
        if (!session->Inherited()) wait(session->CallsInProgress());
    }
}

void TSessionCall::OpenGates() {
    inside_stop_ = false;
    stopping_.store(0, std::memory_order_seq_cst);
}

}  // namespace kelpar
