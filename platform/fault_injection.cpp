#include "platform/fault_injection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/fork_guard.h"
#include "platform/os_file.h"

namespace kelpar::os::fault {

namespace detail {
std::atomic<bool> g_armed{false};
}  // namespace detail

namespace {

struct TState {
    std::mutex mutex;
    TFaultPlan plan;
    bool fired = false;
    int64_t counts[3] = {0, 0, 0};
    // Writes to the plan's file (that cross enough boundaries for its tear).
    int64_t file_writes = 0;
};

TState& State() {
    static TState state;
    return state;
}

std::mutex& FaultMutex() { return State().mutex; }

[[maybe_unused]] const bool fault_fork_hooks = [] {
    InstallForkLockHooks(ForkLockRank::Faults, ForkHooksOf<&FaultMutex>());
    return true;
}();

}  // namespace

void Arm(const TFaultPlan& plan) {
    TState& s = State();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.plan = plan;
    s.fired = false;
    for (int64_t& c : s.counts) c = 0;
    s.file_writes = 0;
    detail::g_armed.store(true, std::memory_order_release);
}

void Disarm() {
    TState& s = State();
    std::lock_guard<std::mutex> guard(s.mutex);
    detail::g_armed.store(false, std::memory_order_release);
}

bool Fired() {
    TState& s = State();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.fired;
}

int64_t CallCount(Call kind) {
    TState& s = State();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.counts[static_cast<int>(kind)];
}

void Die() {
    ::raise(SIGKILL);
    // SIGKILL is neither caught nor blocked: never reached.
    std::abort();
}

namespace {

// The file page boundaries inside a write of count bytes at offset.
int64_t BoundariesCrossed(int64_t offset, int64_t count) {
    return count <= 0 ? 0 : (offset + count - 1) / kWritePageSize - offset / kWritePageSize;
}

// One line of what a torn kill tore; a report that cannot be written is left
// out (the process dies next either way).
void ReportTear(const std::string& report, int64_t offset, int64_t count, int64_t torn_at, std::string_view path) {
    const int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char head[96];
    const int n = std::snprintf(head, sizeof head, "%lld %lld %lld ", static_cast<long long>(offset),
                                static_cast<long long>(count), static_cast<long long>(torn_at));
    std::string line(head, static_cast<size_t>(n));
    line.append(path);
    line += '\n';
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace

TFaultDecision detail::Decide(Call kind, int64_t count, int64_t offset, std::string_view path) {
    TState& s = State();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (!g_armed.load(std::memory_order_relaxed)) return {};
    int64_t n = ++s.counts[static_cast<int>(kind)];
    if (kind != s.plan.Kind) return {};
    if (!s.plan.File.empty()) {
        if (kind != Call::Write || !path.ends_with(s.plan.File)) return {};
        if (s.plan.Kill && BoundariesCrossed(offset, count) < s.plan.Tear) return {};
        n = ++s.file_writes;
    }
    if (n < s.plan.Nth || (n > s.plan.Nth && !s.plan.Sticky)) return {};
    s.fired = true;
    TFaultDecision decision;
    if (s.plan.Kill && s.plan.Tear > 0 && kind == Call::Write) {
        const int64_t boundary = (offset / kWritePageSize + s.plan.Tear) * kWritePageSize;
        if (boundary < offset + count) {
            if (!s.plan.TearReport.empty()) ReportTear(s.plan.TearReport, offset, count, boundary, path);
            decision.Error = EIO;
            decision.Allowed = boundary - offset;
            decision.DieAfter = true;
            return decision;
        }
    }
    if (s.plan.Kill) Die();
    if (s.plan.Pause) {
        // Every thread of the process stops with this one.
        ::raise(SIGSTOP);
        return {};
    }
    decision.Error = s.plan.Error;
    // Only the N-th write is cut short: a sticky fault fails the later ones
    // whole, as a disk that moved part of one write and then refused.
    if (kind == Call::Write) decision.Allowed = s.plan.ShortWrite && n == s.plan.Nth && count >= 2 ? count / 2 : 0;
    return decision;
}

}  // namespace kelpar::os::fault
