// The process-wide locks that every fork takes first and gives back on both
// sides, so that a forked child never finds one held by a thread it lacks
// (the usual pthread_atfork prepare, parent and child).
//
// Each layer installs the hooks of the locks it owns under a rank; a fork
// runs the prepare hooks by rising rank (the engine's lock order: sessions,
// file registry with its file objects, error context, then the leaves), and
// the parent's and child's hooks by falling rank. A prepare hook takes its
// locks, the parent hook gives them back, and the child hook makes them anew
// as held only by the forking thread, as often as it held them before the
// fork (a recursive mutex of the child still names the parent's thread).
//
// Hooks are installed by static initializers (before main, when the process
// has one thread), never while a lock they cover is held: installing one
// waits for a fork in progress. A child made without the handlers (_Fork, a
// bare system call) gets none of this: when its parent had other threads it
// may only call what takes none of these locks (its inherited files still
// know they are not its own, see os_file.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include "platform/critical_section.h"

namespace kelpar::os {

enum class ForkLockRank : uint8_t {
    Sessions,       // the component layer's session list and section
    EngineGlobals,  // the start and stop of the library's process-wide objects
    FileRegistry,   // the registry, every file object, the kept-files timer gate
    ErrorContext,
    TokenPool,
    BitmapPool,
    CharMaps,      // the character-map cache, which asks the locale registry
    Locales,
    ErrorHandler,  // the component layer's application exception handler
    Random,
    LocalTime,     // the C library's time-zone lock, reached only through os::LocalTime
    EngineSessions,  // the engine's list of every session alive, taken under any of the above
    Faults,
    Count
};

struct ForkLockHooks {
    void (*Prepare)();
    void (*Parent)();
    void (*Child)();
};

// Installs the hooks of one rank (hooks must outlive the process); a second
// install replaces the first.
void InstallForkLockHooks(ForkLockRank rank, const ForkLockHooks& hooks);

// In a forked child, for an object the parent made that this process must
// neither use nor free: another thread of the parent may have been changing
// it at the fork, so its destructor could run over a half-made list or free
// a block twice. The object stays reachable from a process-wide list for the
// rest of the process (a leak checker finds it held, not lost); adding to
// the list takes no lock, so a fork at any moment leaves it whole.
void KeepForever(const void* object);
template <class T>
void KeepInherited(std::unique_ptr<T> object) {
    KeepForever(object.release());
}

// In a forked child, for a plain mutex the prepare hook took: made anew,
// free (no thread of the child holds it).
inline void RemakeInChild(std::mutex& mutex) { new (&mutex) std::mutex; }

// One step of a fork for one lock: a plain mutex is taken, given back, or
// made anew in the child; anything else steps itself (AroundFork).
inline void StepAroundFork(std::mutex& mutex, ForkStep step) {
    switch (step) {
        case ForkStep::Prepare: mutex.lock(); break;
        case ForkStep::Parent: mutex.unlock(); break;
        case ForkStep::Child: RemakeInChild(mutex); break;
    }
}
template <class TLock>
void StepAroundFork(TLock& lock, ForkStep step) {
    lock.AroundFork(step);
}

// The lock that Lock names: Lock is the lock's address, or a function that
// returns the lock or a pointer to it (null: an object not made yet).
template <auto Lock>
auto* ReachForkLock() {
    if constexpr (!std::is_invocable_v<decltype(Lock)>) {
        return Lock;
    } else if constexpr (std::is_pointer_v<decltype(Lock())>) {
        return Lock();
    } else {
        return &Lock();
    }
}

// The hooks of the lock that Lock names (see ReachForkLock): the parent and
// the child step the object that the prepare found.
template <auto Lock>
ForkLockHooks ForkHooksOf() {
    static decltype(ReachForkLock<Lock>()) held = nullptr;
    return {[] {
                held = ReachForkLock<Lock>();
                if (held != nullptr) StepAroundFork(*held, ForkStep::Prepare);
            },
            [] {
                if (held != nullptr) StepAroundFork(*held, ForkStep::Parent);
            },
            [] {
                if (held != nullptr) StepAroundFork(*held, ForkStep::Child);
            }};
}

}  // namespace kelpar::os
