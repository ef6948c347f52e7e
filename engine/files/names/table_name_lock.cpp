#include "engine/files/names/table_name_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/files/cache/lock_bytes.h"
#include "engine/library/base/errors.h"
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

// The lock file opened for writing: the machine's, or the user's own when
// another user made the machine's closed to others. -1 with errno set.
int OpenLockFile() {
    for (const std::string& name : {std::string(kLockFile), std::string(kLockFile) + "." + std::to_string(::getuid())}) {
        // Without O_CREAT first: a sticky folder may refuse creating over
        // another user's file even where opening it is allowed.
        int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (fd >= 0) {
                ::fchmod(fd, 0666);  // whatever the umask: every user's calls meet here
            } else if (errno == EEXIST) {
                fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            }
        }
        if (fd >= 0) return fd;
        if (errno != EACCES && errno != EPERM && errno != ELOOP) return -1;
    }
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

[[noreturn]] void RaiseHeld(const std::string& name) {
    RaiseEngineError(KELPAR_OSEACCES, {}, {}, {}, name, {}, {},
                     "Another call is moving, copying, deleting or creating the table " + name +
                         ": nothing was changed");
}

}  // namespace

struct TTableNameLock::THeld {
    int64_t Byte = 0;
    int Fd = -1;  // -1: taken again by the thread that holds it, or in memory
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

TTableNameLock::TTableNameLock(const std::vector<std::string>& data_names, bool in_memory) {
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
            // A machine whose lock file cannot be had (no writable /tmp)
            // still serialises the calls of this process: the calls
            // themselves must not fail for it.
            taken->Fd = OpenLockFile();
            if (taken->Fd < 0) continue;
            const int fd = taken->Fd;
            if (!RetryLock([fd, byte] { return SetByteLock(fd, F_WRLCK, byte); })) RaiseHeld(name);
        }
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
        if (held->Fd >= 0) {
            // The taker unlocks before the close, so that a child that
            // inherited the descriptor keeps nothing held. A child (a copy
            // made by fork) only closes its descriptor: the lock belongs to
            // the open file description it shares with the taker, and stays
            // until the taker's descriptor closes too.
            if (held->Taker == ::getpid()) SetByteLock(held->Fd, F_UNLCK, held->Byte);
            ::close(held->Fd);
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
