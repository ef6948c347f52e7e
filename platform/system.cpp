#include "platform/system.h"

#include "platform/fork_guard.h"

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <random>
#include <thread>

namespace kelpar::os {

namespace {

std::mutex random_mutex;
std::mutex local_time_mutex;
[[maybe_unused]] const bool system_fork_hooks = [] {
    InstallForkLockHooks(ForkLockRank::Random, ForkHooksOf<&random_mutex>());
    InstallForkLockHooks(ForkLockRank::LocalTime, ForkHooksOf<&local_time_mutex>());
    return true;
}();
std::mt19937& Generator() {
    static std::mt19937 generator(5489u);
    return generator;
}

SystemServices& RealServices() {
    static SystemServices real;
    return real;
}

std::atomic<SystemServices*> installed{nullptr};

// The generation of this process lives in a page that the kernel empties
// in every child, however it was made (fork, _Fork, a bare fork or clone
// system call, none of which need run a handler of ours); the highest
// generation handed out lives in ordinary memory, which a child inherits.
// Each process takes the next number after the highest its parent had
// handed out when it forked, so no descendant repeats an ancestor's.
struct ForkMark {
    std::atomic<uint32_t> generation;
};
std::atomic<uint32_t> highest_generation{0};

ForkMark* MakeForkMark() {
    const long page = ::sysconf(_SC_PAGESIZE);
    const size_t size = page > 0 ? static_cast<size_t>(page) : 4096;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (::madvise(p, size, MADV_WIPEONFORK) != 0) {
        ::munmap(p, size);
        return nullptr;
    }
    return new (p) ForkMark{{0}};
}

uint32_t TakeGeneration(ForkMark& mark) {
    // Counted up before it is set: a fork from another thread in between
    // gives its child a number above this one.
    uint32_t mine = highest_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (mine == 0) mine = highest_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    uint32_t expected = 0;
    if (mark.generation.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return mine;
    return expected;  // another thread of this process set it first
}

}  // namespace

uint32_t SystemServices::TickCount() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void SystemServices::Sleep(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SystemServices::SleepMicroseconds(uint32_t microseconds) {
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

void SystemServices::Randomize(uint32_t seed) {
    std::lock_guard<std::mutex> guard(random_mutex);
    Generator().seed(seed);
}

uint32_t SystemServices::Random(uint32_t range) {
    if (range == 0) return 0;
    std::lock_guard<std::mutex> guard(random_mutex);
    return std::uniform_int_distribution<uint32_t>(0, range - 1)(Generator());
}

double SystemServices::LocalDateTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    LocalTime(now.tv_sec, local);
    using namespace std::chrono;
    const sys_days today{year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
    const sys_days base{year{1899} / 12 / 30};
    const double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + now.tv_nsec / 1e9;
    return static_cast<double>((today - base).count()) + seconds / 86400.0;
}

SystemServices& Services() {
    SystemServices* services = installed.load(std::memory_order_acquire);
    return services ? *services : RealServices();
}

SystemServices* SetServices(SystemServices* services) {
    return installed.exchange(services, std::memory_order_acq_rel);
}

uint32_t TickCount() { return Services().TickCount(); }
void Sleep(uint32_t milliseconds) { Services().Sleep(milliseconds); }
void SleepMicroseconds(uint32_t microseconds) { Services().SleepMicroseconds(microseconds); }

void Randomize() {
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    Services().Randomize(static_cast<uint32_t>(now) ^ (static_cast<uint32_t>(::getpid()) << 16));
}

void Randomize(uint32_t seed) { Services().Randomize(seed); }
uint32_t Random(uint32_t range) { return Services().Random(range); }

bool LocalTime(time_t seconds, tm& local) {
    std::lock_guard<std::mutex> guard(local_time_mutex);
    return ::localtime_r(&seconds, &local) != nullptr;
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::gettid()); }
uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint32_t ForkGeneration() {
    // Made before the first value is handed out, so every child of a
    // process that handed one out finds its copy emptied.
    static ForkMark* const mark = MakeForkMark();
    // Without such a page (a kernel before 4.14) the process id serves.
    if (mark == nullptr) return static_cast<uint32_t>(::getpid());
    const uint32_t generation = mark->generation.load(std::memory_order_acquire);
    return generation != 0 ? generation : TakeGeneration(*mark);
}

std::string SystemServices::ComputerName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string ComputerName() { return Services().ComputerName(); }

}  // namespace kelpar::os
