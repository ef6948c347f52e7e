// The ways a child process's writes fail in the failing-disk tests of the
// data-definition calls: killed at the n-th write or sync, a failing disk from
// the n-th write or sync on (EIO, a half write; the seam of platform/), and a
// file-size limit of the process (n KiB less 256 bytes, SIGXFSZ ignored), at
// or past which writes fail with EFBIG and which one write crosses part way.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/fault_injection.h"
#include "support/ci_mode.h"

namespace kelpar::testing {

struct FaultKind {
    const char* what;
    os::fault::Call kind;
    bool kill;
    bool short_write;
    bool size_limit = false;
};

// One fault to apply: a plan of the seam, or a size limit (bytes).
struct Fault {
    os::fault::TFaultPlan Plan;
    int64_t SizeLimit = 0;
};

inline std::vector<FaultKind> FaultKinds() {
    using os::fault::Call;
    return {{"killed at write", Call::Write, true, false},
            {"killed at sync", Call::Sync, true, false},
            {"EIO from write", Call::Write, false, false},
            {"half write", Call::Write, false, true},
            {"EIO from sync", Call::Sync, false, false},
            {"file size limit", Call::Write, false, false, true}};
}

// The n-th fault of a kind; a failing disk keeps failing (sticky).
inline Fault PlanOf(const FaultKind& kind, int64_t n) {
    if (kind.size_limit) return {{}, n * 1024 - 256};
    return {{kind.kind, n, EIO, kind.short_write, !kind.kill, kind.kill}};
}

// The next n to try: in CI every third after the first few.
inline int64_t NextCall(int64_t n) { return n + ((InCI() && n > 3) ? 3 : 1); }

inline void Apply(const Fault& fault) {
    if (fault.SizeLimit == 0) return os::fault::Arm(fault.Plan);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(fault.SizeLimit), RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

inline void Lift(const Fault& fault) {
    if (fault.SizeLimit == 0) return os::fault::Disarm();
    const rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

// Whether the fault hit the operation: the seam counts it; under a size
// limit, an operation that failed met it.
inline bool FaultReached(const Fault& fault, bool failed) {
    return fault.SizeLimit == 0 ? os::fault::Fired() : failed;
}

}  // namespace kelpar::testing
