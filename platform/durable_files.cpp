/*
 * Implements the crash-durable file operations on POSIX. The moves, the replacement and the
 * removal end by syncing the folder or folders whose entries changed. A copy syncs the new file's
 * data, closes it and then syncs its folder. The private Descriptor closes its file on every early
 * return, and its Close reports a close error. Writes and syncs first ask the fault seam through
 * fault::Check, so tests can fail them or kill the process. MoveFileDurably takes the
 * copy-then-remove road only on EXDEV or when forced.
 */
#include "platform/durable_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/fault_injection.h"

namespace kelpar::os {

namespace {

// The folder to sync for a path: "a/b" gives "a", "/b" gives "/" rather than an empty string, and
// a bare "b" gives "." so the working folder is synced.
std::string FolderOfName(const std::string& name) {
    const size_t slash = name.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return name.substr(0, slash);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes and reports the error a close may bring (a delayed write).
    int Close() {
        const int fd = fd_;
        // Marked closed before the call, so the destructor never closes the same number a second
        // time, whatever close returns.
        fd_ = -1;
        return fd >= 0 && ::close(fd) != 0 ? errno : 0;
    }

private:
    int fd_;
};

OsError SyncDescriptor(int fd) {
    // Counted by the seam as a Sync call; an injected errno is reported as if fsync had failed,
    // and nothing is synced.
    if (int e = fault::Check(fault::Call::Sync).Error) return ErrorFromErrno(e);
    // Retried only when a signal interrupted it; any other failure is returned at once.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return ErrorFromErrno(errno);
    }
    return OsError::None;
}

}  // namespace

OsError SyncFile(const std::string& name) {
    // Opened read-only because fsync needs only a descriptor, so a file without write permission
    // can still be synced.
    Descriptor fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return ErrorFromErrno(errno);
    return SyncDescriptor(fd.get());
}

OsError SyncFolder(const std::string& folder) {
    // An empty folder name means the working folder; O_DIRECTORY makes the open fail on anything
    // that is not a folder.
    Descriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return ErrorFromErrno(errno);
    // Some file systems cannot sync a folder; their entries are as durable
    // as they get.
    if (int e = fault::Check(fault::Call::Sync).Error) return ErrorFromErrno(e);
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) return ErrorFromErrno(errno);
    return OsError::None;
}

OsError CopyFileDurably(const std::string& from, const std::string& to) {
    Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return ErrorFromErrno(errno);
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return ErrorFromErrno(errno);
    // The target takes the source's permission bits (masked to 0777, then reduced by the umask on
    // creation); O_TRUNC empties an existing target.
    Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
    if (out.get() < 0) return ErrorFromErrno(errno);
    std::vector<char> buffer(1 << 16);
    while (true) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return ErrorFromErrno(errno);
        }
        if (got == 0) break;
        // write may move fewer bytes than asked, so the rest of the chunk is written from done on:
        // for example got 65536, put 40000, then 25536 more from byte 40000.
        for (ssize_t done = 0; done < got;) {
            // Neither offset nor path is passed, so a plan naming a file never matches these
            // writes; a short-write plan's Allowed is not used, so the write fails whole.
            const fault::TFaultDecision fault = fault::Check(fault::Call::Write, got - done);
            // A copy is made whole or not at all: a torn kill is a kill here.
            if (fault.DieAfter) fault::Die();
            if (fault.Error != 0) return ErrorFromErrno(fault.Error);
            const ssize_t put = ::write(out.get(), buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                return ErrorFromErrno(errno);
            }
            done += put;
        }
    }
    // The order is data sync, then close (whose error can reveal a delayed write), then the folder
    // sync that makes the new name durable.
    if (OsError e = SyncDescriptor(out.get()); e != OsError::None) return e;
    if (int e = out.Close()) return ErrorFromErrno(e);
    return SyncFolder(FolderOfName(to));
}

OsError MoveFileDurably(const std::string& from, const std::string& to, bool force_copy) {
    if (!force_copy) {
        if (::rename(from.c_str(), to.c_str()) == 0) {
            if (OsError e = SyncFolder(FolderOfName(to)); e != OsError::None) return e;
            // A move between folders changed both folders' entries, so the source's folder is
            // synced as well; within one folder a single sync covers both.
            return FolderOfName(from) == FolderOfName(to) ? OsError::None : SyncFolder(FolderOfName(from));
        }
        // Only a rename across file systems falls through to the copy; any other failure is
        // returned without one.
        if (errno != EXDEV) return ErrorFromErrno(errno);
    }
    // Another file system: the copy is complete on disk before the source goes.
    if (OsError e = CopyFileDurably(from, to); e != OsError::None) return e;
    // The source goes only after the copy is whole on disk, and a source already missing counts as
    // removed.
    return RemoveFileDurably(from);
}

OsError ReplaceFileDurably(const std::string& from, const std::string& to) {
    // There is no copy fallback here, so a rename across file systems fails, and only the target's
    // folder is synced.
    if (::rename(from.c_str(), to.c_str()) != 0) return ErrorFromErrno(errno);
    return SyncFolder(FolderOfName(to));
}

OsError RemoveFileDurably(const std::string& name) {
    // A missing file counts as removed, and then no folder sync is made.
    if (::unlink(name.c_str()) != 0) return errno == ENOENT ? OsError::None : ErrorFromErrno(errno);
    return SyncFolder(FolderOfName(name));
}

}  // namespace kelpar::os
