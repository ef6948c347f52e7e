// A test seam in the file layer: makes a chosen write, data flush or size
// change of the process's files fail, as a failing disk, a full disk or a
// cut-off write would, so that tests can drive every error path of the
// engine's writing code through real table files.
//
//   kelpar::os::fault::TScopedFault fault({kelpar::os::fault::Call::Write, 3, EIO});
//   ... the third write from here fails with EIO (nothing of it written) ...
//   fault.Fired();  // whether the operation reached it
//
// Calls are counted per kind from the moment a fault is armed, across every
// file of the process (OsFile::WriteAt, OsFile::Flush, OsFile::SetSize, and
// the writes and syncs of durable_files.h). A short write writes the first half of the bytes asked
// for (at least one when there are two or more) and fails the rest with the
// chosen error, as a disk that fills up mid-transfer does (a durable copy's
// write fails whole). A killing fault ends the process at that call, as a
// writer killed between two writes; a torn kill lets the write go up to one of
// the 4 KiB file page boundaries it crosses first, as the kernel, which copies
// a write page by page, leaves one that a kill stops part way. A sticky fault
// fails every call of its kind from the N-th on; otherwise only the N-th fails
// and later calls succeed, as after a transient fault. A pausing fault fails
// nothing: the process stops at that call until it is continued.
//
// Unarmed, the seam costs one relaxed atomic load per call. It is meant for
// tests: nothing in the engine arms it. One fault is armed at a time; arming
// and the counted calls are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelpar::os::fault {

enum class Call : uint8_t { Write, Sync, Truncate };

struct TFaultPlan {
    Call Kind = Call::Write;
    int64_t Nth = 1;         // 1-based count of calls of Kind after arming
    int Error = 0;           // the errno the failing call reports (EIO, ENOSPC, ...)
    bool ShortWrite = false; // Write only: half of the N-th write's bytes go to the file first
                             // (with Sticky the later writes fail whole)
    bool Sticky = false;     // every call from the N-th on fails
    bool Kill = false;       // the process dies (SIGKILL) at the N-th call, before it
                             // does anything: a writer killed between two writes
    bool Pause = false;      // the process stops (SIGSTOP) at the N-th call, before it does
                             // anything, and makes the call once continued (SIGCONT): a
                             // writer held up between two writes
    int Tear = 0;            // Kill of a write only: the write first goes up to the Tear-th
                             // file page boundary (os::kWritePageSize) it crosses (none
                             // crossed: nothing goes)
    std::string File = {};   // Write only, when not empty: Nth counts only the writes to a
                             // file whose path ends with this, and with Tear only those
                             // that cross Tear boundaries or more
    std::string TearReport = {};  // when not empty, a torn kill first appends a line to the
                                  // file of this path: "<offset> <bytes> <torn at> <file
                                  // path>", the write's place and length and where it stops
};

// Arms a fault; the counts start again at 0.
void Arm(const TFaultPlan& plan);
// Disarms; the counts stay readable.
void Disarm();
// Whether the armed (or last) fault hit a call.
bool Fired();
// Calls of the kind counted since the last Arm.
int64_t CallCount(Call kind);

// Arms on construction, disarms on destruction.
class TScopedFault {
public:
    explicit TScopedFault(const TFaultPlan& plan) { Arm(plan); }
    ~TScopedFault() { Disarm(); }
    TScopedFault(const TScopedFault&) = delete;
    TScopedFault& operator=(const TScopedFault&) = delete;
    bool Fired() const { return fault::Fired(); }
};

// ---- For the file layer ----

// What one call is to do.
struct TFaultDecision {
    int Error = 0;         // non-zero: fail with this errno (after Allowed bytes for a write)
    int64_t Allowed = -1;  // a write: the bytes to transfer before failing; -1 all
    bool DieAfter = false; // a torn kill: the process dies once Allowed bytes went (Die)
};

namespace detail {
extern std::atomic<bool> g_armed;
TFaultDecision Decide(Call kind, int64_t count, int64_t offset, std::string_view path);
}  // namespace detail

// Counts the call and says whether it is to fail; free of any work unarmed.
// offset: where a write goes in its file; path: the file's (empty where a
// write has none to give, which no plan naming a file counts).
inline TFaultDecision Check(Call kind, int64_t count = 0, int64_t offset = 0, std::string_view path = {}) {
    if (!detail::g_armed.load(std::memory_order_relaxed)) [[likely]] return {};
    return detail::Decide(kind, count, offset, path);
}

// Ends the process as a kill does.
[[noreturn]] void Die();

}  // namespace kelpar::os::fault
