#include "platform/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fault_injection.h"
#include "platform/file_names.h"
#include "platform/system.h"

namespace kelpar::os {

namespace {

constexpr mode_t kAnyWriteBit = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr int kOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // never block on a FIFO

// 0, or the errno of a refused or failed open-file-description lock.
int SetLock(int fd, short type, int64_t offset, int64_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = length;
    lock.l_pid = 0;
    while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// True when another open file holds a lock that conflicts with one of the
// given type (a failed test counts as held, so callers refuse rather than share).
bool HeldByOthers(int fd, short type, int64_t offset, int64_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = length;
    lock.l_pid = 0;
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;
    return lock.l_type != F_UNLCK;
}

OsError LockError(int error_number) {
    return (error_number == EAGAIN || error_number == EACCES) ? OsError::SharingViolation
                                                              : ErrorFromErrno(error_number);
}

// Takes the sharing locks described in os_file.h.
OsError AcquireSharing(int fd, bool writable, FileSharing sharing) {
    if (sharing == FileSharing::Shared) {
        if (int e = SetLock(fd, F_RDLCK, kShareLockOffset, 1)) return LockError(e);
        if (HeldByOthers(fd, F_WRLCK, kReadOnlyExclusiveLockOffset, 1)) {
            SetLock(fd, F_UNLCK, kShareLockOffset, 1);
            return OsError::SharingViolation;
        }
        return OsError::None;
    }
    if (writable) {
        if (int e = SetLock(fd, F_WRLCK, kShareLockOffset, 1)) return LockError(e);
        return OsError::None;
    }
    // Without write access only read locks exist: mark the exclusive opener on
    // the second byte, then make sure nobody else had the file open. Shared
    // openers look at that mark after taking their own lock, so of two racing
    // openers at least one sees the other.
    if (int e = SetLock(fd, F_RDLCK, kShareLockOffset, 1)) return LockError(e);
    if (int e = SetLock(fd, F_RDLCK, kReadOnlyExclusiveLockOffset, 1)) {
        SetLock(fd, F_UNLCK, kShareLockOffset, 1);
        return LockError(e);
    }
    if (HeldByOthers(fd, F_WRLCK, kShareLockOffset, 1)) {
        SetLock(fd, F_UNLCK, kShareLockOffset, 2);
        return OsError::SharingViolation;
    }
    return OsError::None;
}

bool ValidRange(int64_t offset, int64_t length) {
    return offset >= 0 && length >= 1 && length <= kReservedLockOffset &&
           offset <= kReservedLockOffset - length;
}

}  // namespace

OsFile::~OsFile() { Close(); }

OsFile::OsFile(OsFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      writable_(other.writable_),
      device_(other.device_),
      inode_(other.inode_),
      opened_in_(other.opened_in_),
      opener_(other.opener_),
      path_(std::move(other.path_)),
      last_error_(other.last_error_) {}

OsFile& OsFile::operator=(OsFile&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        writable_ = other.writable_;
        device_ = other.device_;
        inode_ = other.inode_;
        opened_in_ = other.opened_in_;
        opener_ = other.opener_;
        path_ = std::move(other.path_);
        last_error_ = other.last_error_;
    }
    return *this;
}

bool OsFile::Inherited() const { return fd_ >= 0 && opened_in_.Inherited(); }

bool OsFile::NotOpenedHere() const {
    // Where a call gives back or removes for good, the process id is asked
    // as well: a second witness, for the few calls that are no hot path.
    return Inherited() || opener_ != CurrentProcessId();
}

OsError OsFile::Fail(OsError error) {
    last_error_ = error;
    return error;
}

OsError OsFile::OpenDescriptor(const std::string& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | kOpenFlags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(ErrorFromErrno(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        ((flags & O_ACCMODE) == O_RDWR && (st.st_mode & kAnyWriteBit) == 0)) {
        // A folder, device or FIFO, or a read-only file asked for writing.
        ::close(fd);
        return Fail(OsError::AccessDenied);
    }
    fd_ = fd;
    writable_ = (flags & O_ACCMODE) == O_RDWR;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    opened_in_.Renew();
    opener_ = CurrentProcessId();
    path_ = path;
    return OsError::None;
}

OsError OsFile::Open(const std::string& name, FileAccess access, FileSharing sharing) {
    Close();
    const int flags = access == FileAccess::ReadWrite ? O_RDWR : O_RDONLY;
    if (OsError e = OpenDescriptor(ResolveName(name), flags); e != OsError::None) return e;
    if (OsError e = AcquireSharing(fd_, writable_, sharing); e != OsError::None) {
        Close();
        return Fail(e);
    }
    return OsError::None;
}

OsError OsFile::Create(const std::string& name) {
    Close();
    if (OsError e = OpenDescriptor(ResolveName(name), O_RDWR | O_CREAT); e != OsError::None)
        return e;
    // Empty the file only once no other process has it open.
    if (OsError e = AcquireSharing(fd_, true, FileSharing::Exclusive); e != OsError::None) {
        Close();
        return Fail(e);
    }
    if (OsError e = SetSize(0); e != OsError::None) {
        Close();
        return Fail(e);
    }
    return OsError::None;
}

int64_t OsFile::ReadAt(int64_t offset, void* buffer, int64_t count) {
    if (fd_ < 0) return Fail(OsError::BadHandle), -1;
    if (offset < 0 || count < 0) return Fail(OsError::InvalidArgument), -1;
    auto* out = static_cast<char*>(buffer);
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd_, out + done, static_cast<size_t>(count - done), offset + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(ErrorFromErrno(errno));
            return -1;
        }
        if (n == 0) break;  // end of file
        done += n;
    }
    return done;
}

int64_t OsFile::WriteAt(int64_t offset, const void* buffer, int64_t count) {
    if (fd_ < 0) return Fail(OsError::BadHandle), -1;
    if (offset < 0 || count < 0) return Fail(OsError::InvalidArgument), -1;
    if (Inherited()) return Fail(OsError::AccessDenied), -1;
    const auto* in = static_cast<const char*>(buffer);
    const fault::TFaultDecision fault = fault::Check(fault::Call::Write, count, offset, path_);
    const int64_t end = fault.Error != 0 ? fault.Allowed : count;
    int64_t done = 0;
    while (done < end) {
        const ssize_t n = ::pwrite(fd_, in + done, static_cast<size_t>(end - done), offset + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(ErrorFromErrno(errno));
            return -1;
        }
        done += n;
    }
    if (fault.DieAfter) fault::Die();
    if (fault.Error != 0) {
        Fail(ErrorFromErrno(fault.Error));
        return -1;
    }
    return done;
}

int64_t OsFile::Size() {
    if (fd_ < 0) return Fail(OsError::BadHandle), -1;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail(ErrorFromErrno(errno)), -1;
    return st.st_size;
}

OsError OsFile::SetSize(int64_t size) {
    if (fd_ < 0) return Fail(OsError::BadHandle);
    if (size < 0) return Fail(OsError::InvalidArgument);
    if (Inherited()) return Fail(OsError::AccessDenied);
    if (int e = fault::Check(fault::Call::Truncate).Error) return Fail(ErrorFromErrno(e));
    while (::ftruncate(fd_, size) != 0) {
        if (errno != EINTR) return Fail(ErrorFromErrno(errno));
    }
    return OsError::None;
}

OsError OsFile::Flush() {
    if (fd_ < 0) return Fail(OsError::BadHandle);
    if (Inherited()) return Fail(OsError::AccessDenied);
    if (int e = fault::Check(fault::Call::Sync).Error) return Fail(ErrorFromErrno(e));
    if (::fdatasync(fd_) != 0) return Fail(ErrorFromErrno(errno));
    return OsError::None;
}

bool OsFile::LockRange(int64_t offset, int64_t length) {
    if (fd_ < 0) return Fail(OsError::BadHandle), false;
    if (!ValidRange(offset, length)) return Fail(OsError::InvalidArgument), false;
    // A lock taken here would be the parent's, and an unlock of it could
    // drop a lock the parent took on the same bytes.
    if (Inherited()) return Fail(OsError::AccessDenied), false;
    if (int e = SetLock(fd_, writable_ ? F_WRLCK : F_RDLCK, offset, length)) {
        Fail(LockError(e));
        return false;
    }
    return true;
}

bool OsFile::UnlockRange(int64_t offset, int64_t length) {
    if (fd_ < 0) return Fail(OsError::BadHandle), false;
    if (!ValidRange(offset, length)) return Fail(OsError::InvalidArgument), false;
    // This process holds nothing on an inherited file: whatever lies there
    // is the parent's and stays.
    if (Inherited()) return true;
    if (int e = SetLock(fd_, F_UNLCK, offset, length)) {
        Fail(ErrorFromErrno(e));
        return false;
    }
    return true;
}

bool OsFile::TryMakeExclusive() {
    if (fd_ < 0 || NotOpenedHere()) return false;
    if (writable_) return SetLock(fd_, F_WRLCK, kShareLockOffset, 1) == 0;
    return !HeldByOthers(fd_, F_WRLCK, kShareLockOffset, 1);
}

bool OsFile::ReleaseAll() {
    if (fd_ < 0) return false;
    if (NotOpenedHere()) {
        Close();
        return false;
    }
    // Length 0 reaches past every lock, the sharing bytes above 2^32 too.
    if (SetLock(fd_, F_UNLCK, 0, 0) == 0) return true;
    Close();
    return false;
}

bool OsFile::IsReachedBy(const std::string& name) const {
    struct stat st;
    return fd_ >= 0 && ::stat(name.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == device_ &&
           static_cast<uint64_t>(st.st_ino) == inode_;
}

bool OsFile::Resume(const std::string& name, FileSharing sharing) {
    if (fd_ < 0 || NotOpenedHere()) return false;
    // The identity of the file the name leads to now: a file deleted,
    // renamed or replaced since (by any process) is another inode, and the
    // kept descriptor holds its inode, so the number cannot come back.
    struct stat st;
    if (::stat(name.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != device_ ||
        static_cast<uint64_t>(st.st_ino) != inode_ || !S_ISREG(st.st_mode)) {
        return false;
    }
    if (writable_ != ((st.st_mode & kAnyWriteBit) != 0 && ::access(name.c_str(), W_OK) == 0)) return false;
    return AcquireSharing(fd_, writable_, sharing) == OsError::None;
}

void OsFile::Close(bool remove) {
    if (fd_ < 0) return;
    if (!NotOpenedHere()) {
        if (remove && TryMakeExclusive()) {
            // Remove the name only while it still names this file.
            struct stat by_name, by_handle;
            if (::stat(path_.c_str(), &by_name) == 0 && ::fstat(fd_, &by_handle) == 0 &&
                by_name.st_dev == by_handle.st_dev && by_name.st_ino == by_handle.st_ino)
                ::unlink(path_.c_str());
        }
        // The locks go with the last descriptor of the open file, and a
        // forked child may still hold one: given back here, they cannot
        // outlive this close.
        SetLock(fd_, F_UNLCK, 0, 0);
    }
    ::close(fd_);
    fd_ = -1;
    writable_ = false;
}

}  // namespace kelpar::os
