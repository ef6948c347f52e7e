// Looks at the byte-range locks of a file from outside the engine: a file
// description of its own, so F_OFD_GETLK reports every lock the engine's
// descriptions hold (also those of this very process).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace kelpar::testing {

class LockProbe {
public:
    explicit LockProbe(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
    ~LockProbe() {
        if (fd_ >= 0) ::close(fd_);
    }
    LockProbe(const LockProbe&) = delete;
    LockProbe& operator=(const LockProbe&) = delete;

    bool Valid() const { return fd_ >= 0; }
    // The first lock held over [start, start + length) against a write lock;
    // -1 when none. The type (F_RDLCK or F_WRLCK) into type.
    int64_t HeldAt(int64_t start, int64_t length, short* type = nullptr) const {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = start;
        lock.l_len = length;
        if (::fcntl(fd_, F_OFD_GETLK, &lock) != 0) return -2;
        if (lock.l_type == F_UNLCK) return -1;
        if (type != nullptr) *type = lock.l_type;
        return lock.l_start;
    }
    bool Held(int64_t start, int64_t length = 1) const { return HeldAt(start, length) >= 0; }
    // Takes (or drops) a write lock of its own without waiting.
    bool Lock(int64_t start, int64_t length, bool lock = true) {
        struct flock l {};
        l.l_type = lock ? F_WRLCK : F_UNLCK;
        l.l_whence = SEEK_SET;
        l.l_start = start;
        l.l_len = length;
        return ::fcntl(fd_, F_OFD_SETLK, &l) == 0;
    }

private:
    int fd_;
};

}  // namespace kelpar::testing
