/*
 * Gives the engine file-system queries and name changes on POSIX. Each entry point first resolves
 * its name case-blind through ResolveName, then stats or acts on the resolved path. DeleteFile and
 * RenameFile first open the file exclusively through OsFile, so a file held open elsewhere is
 * refused before its name changes, and the hold lasts until the function returns. RenameFile never
 * overwrites a file: it uses renameat2 with RENAME_NOREPLACE, or links and then unlinks where the
 * file system lacks that flag. Failures come back as OsError values translated from errno.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/file_names.h"
#include "platform/os_file.h"

namespace kelpar::os {

namespace {

OsError StatName(const std::string& path, struct stat& st) {
    // An empty path, which is what ResolveName gives for an empty name, is reported NotFound
    // without a system call; stat follows links, so a link reports its target.
    if (path.empty()) return OsError::NotFound;
    if (::stat(path.c_str(), &st) != 0) return ErrorFromErrno(errno);
    return OsError::None;
}

// Holds the file exclusively, as an exclusive opener would, so that a file
// open anywhere else is refused before its name changes.
OsError HoldExclusively(const std::string& path, OsFile& holder) {
    // Read-write first; when write access is refused, the hold is tried read-only so that such a
    // file can still be deleted or renamed.
    OsError e = holder.Open(path, FileAccess::ReadWrite, FileSharing::Exclusive);
    if (e == OsError::AccessDenied)
        e = holder.Open(path, FileAccess::ReadOnly, FileSharing::Exclusive);
    return e;
}

// The trailing separator is kept so the last part can be appended directly; a bare name gives an
// empty folder, the working folder.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind(kPathSeparator);
    if (slash == std::string::npos) return {};
    return path.substr(0, slash + 1);
}

std::string LastPart(const std::string& path) {
    const size_t slash = path.rfind(kPathSeparator);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns 0 or an errno value.
int RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL or ENOSYS means the kernel or the file system lacks the flag; any other error is real
    // and returned.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace flag: a new link fails on an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // When the source cannot be unlinked, the new link is removed again so the file is not left
    // under two names, and the unlink error is returned.
    if (::unlink(from.c_str()) != 0) {
        const int e = errno;
        ::unlink(to.c_str());
        return e;
    }
    return 0;
}

}  // namespace

OsError GetFileAttributes(const std::string& name, FileAttributes& attributes) {
    const std::string path = ResolveName(name);
    struct stat st;
    if (OsError e = StatName(path, st); e != OsError::None) return e;
    attributes.Directory = S_ISDIR(st.st_mode);
    // Read-only when no write bit is set at all, or when access refuses writing to this process
    // (access checks the real user id).
    attributes.ReadOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
                          ::access(path.c_str(), W_OK) != 0;
    attributes.Size = st.st_size;
    // Whole seconds since the epoch; the nanoseconds are dropped.
    attributes.ModifiedTime = st.st_mtim.tv_sec;
    return OsError::None;
}

bool FileExists(const std::string& name) {
    FileAttributes attributes;
    return GetFileAttributes(name, attributes) == OsError::None && !attributes.Directory;
}

bool DirectoryExists(const std::string& name) {
    FileAttributes attributes;
    return GetFileAttributes(name, attributes) == OsError::None && attributes.Directory;
}

OsError FindFiles(const std::string& folder, std::vector<FolderEntry>& entries) {
    entries.clear();
    std::string path = ResolveName(folder);
    if (path.empty()) path = ".";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) return ErrorFromErrno(errno);
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool directory = entry->d_type == DT_DIR;
        // d_type can be unknown on some file systems, and a link's type is that of the link, so
        // these entries are stat'ed, following links; a failed stat counts as a file.
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat st;
            directory = ::fstatat(::dirfd(dir.get()), name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back({name, directory});
    }
    // Sorted by name bytes, so the listing does not depend on directory order.
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.Name < b.Name; });
    return OsError::None;
}

OsError DeleteFile(const std::string& name) {
    const std::string path = ResolveName(name);
    struct stat st;
    if (OsError e = StatName(path, st); e != OsError::None) return e;
    // A folder is never deleted here: it is refused as AccessDenied.
    if (S_ISDIR(st.st_mode)) return OsError::AccessDenied;
    OsFile holder;
    // A file held open exclusively elsewhere is refused here, before the unlink.
    if (OsError e = HoldExclusively(path, holder); e != OsError::None) return e;
    if (::unlink(path.c_str()) != 0) return ErrorFromErrno(errno);
    return OsError::None;
}

OsError RenameFile(const std::string& old_name, const std::string& new_name, bool held_by_caller) {
    const std::string from = ResolveName(old_name);
    struct stat source;
    if (OsError e = StatName(from, source); e != OsError::None) return e;

    // The target keeps its last part as given; an existing file of that name
    // in any letter case blocks it, unless it is the source itself.
    const std::string given = ToSlashes(new_name);
    if (given.empty()) return OsError::NotFound;
    // The folder is resolved case-blind but the last part keeps its letters as given, so renaming
    // "t.dat" to "T.DAT" changes its case: the target resolves to "t.dat" itself, which passes the
    // check below.
    const std::string to = FolderOf(ResolveName(given)) + LastPart(given);
    struct stat target;
    // The same device and inode mean the existing target is the source itself, as in a case-only
    // rename.
    if (StatName(ResolveName(given), target) == OsError::None &&
        (target.st_dev != source.st_dev || target.st_ino != source.st_ino))
        return OsError::AlreadyExists;
    if (to == from) return OsError::None;

    OsFile holder;
    // Folders are not held, and a caller that says it holds the file already is not asked for a
    // second hold.
    if (!S_ISDIR(source.st_mode) && !held_by_caller) {
        if (OsError e = HoldExclusively(from, holder); e != OsError::None) return e;
    }
    // The no-replace rename also refuses a file of the target name that appeared after the check
    // above.
    if (int e = RenameNoReplace(from, to)) return ErrorFromErrno(e);
    return OsError::None;
}

}  // namespace kelpar::os
