// Runs a process out of memory on purpose: the address space is bounded to
// what the process maps now, every byte the allocator still holds free is
// taken by ballast, and then exactly the headroom asked for is let in
// again. The next allocation beyond it fails as it would on a machine out of
// memory. Used in forked children only (the sanitizers reserve more address
// space than any bound, so their builds leave these tests out).
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kelpar::testing {

class MemorySqueeze {
public:
    // Bounds the address space and fills it; Active() tells whether it took.
    explicit MemorySqueeze(long headroom_bytes) {
        ballast_.reserve(1 << 20);
        if (!Bound(0)) return;
        for (size_t size = size_t{1} << 20; size >= 16; size /= 4) {
            while (ballast_.size() < ballast_.capacity()) {
                void* block = std::malloc(size);
                if (block == nullptr) break;
                ballast_.push_back(block);
            }
        }
        active_ = Bound(headroom_bytes);
    }
    ~MemorySqueeze() { Release(); }
    MemorySqueeze(const MemorySqueeze&) = delete;
    MemorySqueeze& operator=(const MemorySqueeze&) = delete;

    bool Active() const { return active_; }
    // Memory back: the bound lifted and the ballast freed.
    void Release() {
        struct rlimit limit {};
        ::getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_AS, &limit);
        for (void* block : ballast_) std::free(block);
        ballast_.clear();
        active_ = false;
    }

private:
    // The soft bound set to the mapped size now plus extra bytes (read
    // without allocating: the heap may be full already).
    static bool Bound(long extra_bytes) {
        const int fd = ::open("/proc/self/statm", O_RDONLY);
        if (fd < 0) return false;
        char text[64] = {};
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0) return false;
        const unsigned long long pages = std::strtoull(text, nullptr, 10);
        if (pages == 0) return false;
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
        limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                         static_cast<rlim_t>(extra_bytes);
        return ::setrlimit(RLIMIT_AS, &limit) == 0;
    }

    std::vector<void*> ballast_;
    bool active_ = false;
};

}  // namespace kelpar::testing
