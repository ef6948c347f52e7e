#include "engine/files/names/table_name_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/files/cache/lock_bytes.h"
#include "engine/library/base/errors.h"
#include "engine/library/files/os_wrappers.h"
#include "platform/file_names.h"

namespace kelpar {

namespace {

constexpr const char* kLockFile = "/tmp/kelpar-table-names.lock";
constexpr int64_t kNameBytes = INT64_C(1) << 40;
// In-memory names sit above every byte of a name on disk.
constexpr int64_t kInMemoryBase = kNameBytes;

struct THolder {
    pid_t Process = 0;
    std::thread::id Thread;
    int Depth = 0;
};

// The bytes this process holds, and who holds them.
std::mutex& HeldMutex() {
    static std::mutex mutex;
    return mutex;
}
std::condition_variable& HeldChanged() {
    static std::condition_variable changed;
    return changed;
}
std::map<int64_t, THolder>& HeldBytes() {
    static std::map<int64_t, THolder> held;
    return held;
}

std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// The lock files, in the order a byte is taken in them: the machine's
// (where the calls of every user meet) and the user's own (where the
// calls of one user meet also when the machine's cannot be used for some
// of them: another user made it closed to others, or something else than
// a lock file, or it failed once).
std::vector<std::string> LockFileNames() {
    return {std::string(kLockFile), std::string(kLockFile) + "." + std::to_string(::getuid())};
}

// A lock file opened for writing that takes open-file-description locks;
// -1 with errno set when it cannot be had.
int OpenLockFile(const std::string& name) {
    // Without O_CREAT first: a sticky folder may refuse creating over
    // another user's file even where opening it is allowed. O_NONBLOCK:
    // a FIFO put at the path must not hold the call.
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(name.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(name.c_str(), flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            ::fchmod(fd, 0666);  // whatever the umask: every user's calls meet here
        } else if (errno == EEXIST) {
            fd = ::open(name.c_str(), flags);
        }
    }
    if (fd < 0) return -1;
    struct stat status {};
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_len = 1;
    int error = 0;
    if (::fstat(fd, &status) != 0) {
        error = errno;
    } else if (!S_ISREG(status.st_mode)) {
        error = EISDIR;
    } else if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
        error = errno;  // a file system without these locks
    }
    if (error == 0) return fd;
    ::close(fd);
    errno = error;
    return -1;
}

bool SetByteLock(int fd, short type, int64_t byte) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Takes the byte in the lock file fd, retrying while another holder has
// it when wait: 0 when taken, EAGAIN when still held elsewhere (after the
// engine's longest lock wait), another errno when the file cannot hold it.
int TakeFileByte(int fd, int64_t byte, bool wait) {
    int error = 0;
    const auto attempt = [&] {
        error = SetByteLock(fd, F_WRLCK, byte) ? 0 : errno;
        if (error == EACCES) error = EAGAIN;
        return error != EAGAIN;
    };
    if (wait) {
        RetryLock(attempt);
    } else {
        attempt();
    }
    return error;
}

std::string Reason(int error) { return error == EISDIR ? "not a lock file" : std::strerror(error); }

[[noreturn]] void RaiseHeld(const std::string& name) {
    RaiseEngineError(KELPAR_OSEACCES, {}, {}, {}, name, {}, {},
                     "Another call is moving, copying, deleting or creating the table " + name +
                         ": nothing was changed");
}

// Neither lock file can be used: the call runs nowhere unserialised.
[[noreturn]] void RaiseNoLockFile(const std::string& name, const std::string& refusals, int error) {
    RaiseEngineError(MapOSError(os::ErrorFromErrno(error)), {}, {}, {}, name, {}, {},
                     "The hold on the table's name cannot be taken: no lock file can be used (" + refusals +
                         "): nothing was changed");
}

}  // namespace

struct TTableNameLock::THeld {
    int64_t Byte = 0;
    // The lock files' descriptors that hold the byte; none: taken again by
    // the thread that holds it, or in memory.
    std::vector<int> Fds;
    pid_t Taker = 0;  // the process that took the hold
};

int64_t TTableNameLock::NameByte(const std::string& data_name) {
    const std::string canonical = os::CanonicalName(data_name);
    const size_t slash = canonical.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : canonical.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? canonical : canonical.substr(slash + 1);
    const size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    uint64_t hash = UINT64_C(14695981039346656037);
    for (const char c : folder + Upper(base)) {
        hash ^= static_cast<uint8_t>(c);
        hash *= UINT64_C(1099511628211);
    }
    return static_cast<int64_t>(hash % static_cast<uint64_t>(kNameBytes));
}

TTableNameLock::TTableNameLock(const std::vector<std::string>& data_names, bool in_memory)
    : TTableNameLock(data_names, in_memory, true) {}

std::unique_ptr<TTableNameLock> TTableNameLock::TryHold(const std::vector<std::string>& data_names) {
    std::unique_ptr<TTableNameLock> lock(new TTableNameLock(data_names, false, false));
    if (!lock->complete_) lock.reset();
    return lock;
}

TTableNameLock::TTableNameLock(const std::vector<std::string>& data_names, bool in_memory, bool wait) {
    std::vector<std::pair<int64_t, std::string>> bytes;
    for (const std::string& name : data_names) {
        if (name.empty()) continue;
        const int64_t byte = in_memory ? kInMemoryBase + NameByte(Upper(name)) : NameByte(name);
        if (std::none_of(bytes.begin(), bytes.end(), [&](const auto& b) { return b.first == byte; })) {
            bytes.emplace_back(byte, name);
        }
    }
    std::sort(bytes.begin(), bytes.end());
    try {
        for (const auto& [byte, name] : bytes) {
            auto held = std::make_unique<THeld>();
            held->Byte = byte;
            held->Taker = ::getpid();
            {
                std::unique_lock<std::mutex> guard(HeldMutex());
                auto& table = HeldBytes();
                const pid_t self = ::getpid();
                auto found = table.find(byte);
                if (found != table.end() && found->second.Process == self &&
                    found->second.Thread == std::this_thread::get_id()) {
                    ++found->second.Depth;
                    held_.push_back(held.release());
                    continue;
                }
                // Another thread's hold; one copied by fork from the parent
                // belongs to no thread of this process.
                if (!wait && found != table.end() && found->second.Process == self) {
                    complete_ = false;
                    break;
                }
                const auto deadline =
                    std::chrono::steady_clock::now() + std::chrono::microseconds(kLongestLockWaitMicroseconds);
                while (true) {
                    found = table.find(byte);
                    if (found == table.end() || found->second.Process != self) break;
                    if (HeldChanged().wait_until(guard, deadline) == std::cv_status::timeout) {
                        found = table.find(byte);
                        if (found != table.end() && found->second.Process == self) RaiseHeld(name);
                        break;
                    }
                }
                table[byte] = THolder{self, std::this_thread::get_id(), 1};
            }
            // Counted as held from here: released below whatever fails.
            THeld* taken = held.release();
            held_.push_back(taken);
            if (in_memory) continue;
            // In every lock file that can be used; in none: refused.
            std::string refusals;
            int last_error = 0;
            for (const std::string& file : LockFileNames()) {
                const int fd = OpenLockFile(file);
                const int error = fd < 0 ? errno : TakeFileByte(fd, byte, wait);
                if (error == 0) {
                    taken->Fds.push_back(fd);
                    continue;
                }
                if (fd >= 0) ::close(fd);
                if (error == EAGAIN && !wait) {
                    complete_ = false;
                    break;
                }
                if (error == EAGAIN) RaiseHeld(name);
                refusals += (refusals.empty() ? "" : ", ") + file + ": " + Reason(error);
                last_error = error;
            }
            if (!complete_) break;
            if (taken->Fds.empty()) RaiseNoLockFile(name, refusals, last_error);
        }
        if (!complete_) ReleaseAll();
    } catch (...) {
        ReleaseAll();
        throw;
    }
}

TTableNameLock::~TTableNameLock() { ReleaseAll(); }

void TTableNameLock::ReleaseAll() {
    while (!held_.empty()) {
        std::unique_ptr<THeld> held(held_.back());
        held_.pop_back();
        for (const int fd : held->Fds) {
            // The taker unlocks before the close, so that a child that
            // inherited the descriptor keeps nothing held. A child (a copy
            // made by fork) only closes its descriptor: the lock belongs to
            // the open file description it shares with the taker, and stays
            // until the taker's descriptor closes too.
            if (held->Taker == ::getpid()) SetByteLock(fd, F_UNLCK, held->Byte);
            ::close(fd);
        }
        std::lock_guard<std::mutex> guard(HeldMutex());
        auto& table = HeldBytes();
        auto found = table.find(held->Byte);
        if (found != table.end() && found->second.Process == ::getpid() &&
            found->second.Thread == std::this_thread::get_id() && --found->second.Depth == 0) {
            table.erase(found);
            HeldChanged().notify_all();
        }
    }
}

}  // namespace kelpar
