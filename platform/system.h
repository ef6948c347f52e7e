// Clock, sleep, random numbers and the identities of the process, its
// threads and its computer.
//
// The clock, sleep, the random generator and the host name go through one
// replaceable SystemServices object, so tests run lock retries and waits
// without sleeping (see manual_services.h) and can see what a long host name
// does.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

namespace kelpar::os {

class SystemServices {
public:
    virtual ~SystemServices() = default;
    // Milliseconds since an arbitrary start; wraps around after 2^32.
    virtual uint32_t TickCount();
    virtual void Sleep(uint32_t milliseconds);
    // For lock retries that expect a holder to let go within a short read.
    virtual void SleepMicroseconds(uint32_t microseconds);
    virtual void Randomize(uint32_t seed);
    // A uniform number from 0 to range - 1; 0 when range is 0.
    virtual uint32_t Random(uint32_t range);
    // The local date and time as days since 30 December 1899, the time of
    // day as the fraction (the clock of CURRENT_DATE and its kin).
    virtual double LocalDateTime();
    // The host name; empty when it cannot be read.
    virtual std::string ComputerName();
};

// The services in use: the real ones unless a test installed others.
SystemServices& Services();
// Installs services (nullptr: the real ones) and returns those installed
// before (nullptr when they were the real ones).
SystemServices* SetServices(SystemServices* services);

// Installs services for one scope.
class ScopedServices {
public:
    explicit ScopedServices(SystemServices& services) : previous_(SetServices(&services)) {}
    ~ScopedServices() { SetServices(previous_); }
    ScopedServices(const ScopedServices&) = delete;
    ScopedServices& operator=(const ScopedServices&) = delete;

private:
    SystemServices* previous_;
};

uint32_t TickCount();
void Sleep(uint32_t milliseconds);
void SleepMicroseconds(uint32_t microseconds);
// Seeds the generator from the clock and the process.
void Randomize();
void Randomize(uint32_t seed);
uint32_t Random(uint32_t range);

// localtime_r under a lock that every fork holds (fork_guard.h): the C
// library's own time-zone lock is not given back in a forked child, so a
// child whose parent's other thread was converting a time would hang at
// its first conversion. False when the time cannot be converted.
bool LocalTime(time_t seconds, tm& local);

// The calling thread's system-wide identifier.
uint32_t CurrentThreadId();
uint32_t CurrentProcessId();
// A number of this process that no process forked from it afterwards
// (directly or not, by fork, _Fork or a bare fork or clone system call)
// has: the kernel empties its page in every child, so no fork handler need
// run. A memory read where the number is set, cheaper than asking for the
// process id, so that every lock call can ask whether its open file was
// inherited. (A child sharing its parent's memory, as clone with CLONE_VM
// makes, is not told apart; vfork's may only exec or exit.)
uint32_t ForkGeneration();
// The host name; empty when it cannot be read.
std::string ComputerName();

}  // namespace kelpar::os
