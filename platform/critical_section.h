// A critical section: a recursive mutex, re-entrant for the thread that holds it.
#pragma once

#include <mutex>
#include <new>

namespace kelpar {

enum class ForkStep { Prepare, Parent, Child };

class CriticalSection {
public:
    void Enter() {
        mutex_.lock();
        ++depth_;
    }
    void Leave() {
        --depth_;
        mutex_.unlock();
    }
    bool TryEnter() {
        if (!mutex_.try_lock()) return false;
        ++depth_;
        return true;
    }

    // BasicLockable, so std::lock_guard and std::unique_lock work.
    void lock() { Enter(); }
    void unlock() { Leave(); }

    // For fork hooks (platform/fork_guard.h): entered before the fork and
    // left in the parent. In the child the mutex is made anew and held as
    // often as the forking thread held it before: the old one names the
    // parent's thread as its owner, which no thread of the child is, so it
    // could be neither left nor entered.
    void AroundFork(ForkStep step) {
        switch (step) {
            case ForkStep::Prepare: Enter(); break;
            case ForkStep::Parent: Leave(); break;
            case ForkStep::Child: RemakeInChild(); break;
        }
    }
    // As AroundFork's child step, for a section the prepare hook entered.
    void RemakeInChild() {
        const int held_before = depth_ - 1;
        new (&mutex_) std::recursive_mutex;
        depth_ = 0;
        for (int i = 0; i < held_before; ++i) Enter();
    }

private:
    std::recursive_mutex mutex_;
    int depth_ = 0;  // changed only by the holder
};

}  // namespace kelpar
