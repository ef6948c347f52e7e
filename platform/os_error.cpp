/*
 * Sorts errno values into the few OsError kinds and gives each kind a short English name for
 * diagnostics.
 */
#include "platform/os_error.h"

#include <cerrno>

namespace kelpar::os {

OsError ErrorFromErrno(int error_number) {
    switch (error_number) {
        case 0: return OsError::None;
        // A path component that is a file rather than a folder (ENOTDIR) counts as not found.
        case ENOENT:
        case ENOTDIR: return OsError::NotFound;
        case EMFILE:
        case ENFILE: return OsError::TooManyOpenFiles;
        case EACCES:
        case EPERM:
        case EROFS:
        // A folder opened as a file, or a busy program file opened for writing, is refused like a
        // permission.
        case EISDIR:
        case ETXTBSY: return OsError::AccessDenied;
        case EBADF: return OsError::BadHandle;
        case ENOMEM: return OsError::NoMemory;
        case ENODEV:
        case ENXIO: return OsError::NoDevice;
        case EXDEV: return OsError::NotSameDevice;
        // A rename onto a non-empty folder may give ENOTEMPTY, so it joins EEXIST.
        case EEXIST:
        case ENOTEMPTY: return OsError::AlreadyExists;
        case ENAMETOOLONG: return OsError::NameTooLong;
        case EINVAL: return OsError::InvalidArgument;
        default: return OsError::Other;
    }
}

const char* OsErrorName(OsError error) {
    switch (error) {
        case OsError::None: return "no error";
        case OsError::NotFound: return "not found";
        case OsError::TooManyOpenFiles: return "too many open files";
        case OsError::AccessDenied: return "access denied";
        case OsError::SharingViolation: return "sharing violation";
        case OsError::BadHandle: return "bad handle";
        case OsError::NoMemory: return "not enough memory";
        case OsError::NoDevice: return "no such device";
        case OsError::NotSameDevice: return "not the same device";
        case OsError::AlreadyExists: return "already exists";
        case OsError::NameTooLong: return "name too long";
        case OsError::InvalidArgument: return "invalid argument";
        case OsError::Other: return "other error";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to OsError.
    return "other error";
}

}  // namespace kelpar::os
