// A forked child's hang that is the address sanitizer's, not the engine's.
// That runtime's allocator takes no part in a fork, so a fork while another
// thread allocates leaves the child a lock held for ever that the engine
// cannot reach. A child arms OnSanitizerHang on SIGALRM: when the alarm
// finds it waiting inside the sanitizer's own runtime it exits with
// kSanitizerHang, otherwise with 77.
#pragma once

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace kelpar::testing {

inline constexpr int kSanitizerHang = 78;

inline constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// backtrace loads its unwinder at its first call, which allocates: done at
// the start of the program, so that no child has to in its handler.
inline const bool kBacktraceLoaded = [] {
    void* frame[1];
    return ::backtrace(frame, 1) >= 0;
}();

inline void OnSanitizerHang(int) {
    void* frames[8];
    const int n = ::backtrace(frames, 8);
    for (int i = 1; i < n && i < 5; ++i) {
        Dl_info info{};
        if (::dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr &&
            std::strstr(info.dli_fname, "libasan") != nullptr) {
            ::_exit(kSanitizerHang);
        }
    }
    ::_exit(77);
}

}  // namespace kelpar::testing
