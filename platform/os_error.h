// Results of operating-system calls, in the few kinds the engine tells apart.
#pragma once

namespace kelpar::os {

enum class OsError {
    None = 0,
    NotFound,          // no such file, or a folder of the path is missing
    TooManyOpenFiles,
    AccessDenied,      // permissions, a read-only file or file system, a folder where a file was expected
    SharingViolation,  // another opener's sharing mode refuses this open, delete or rename
    BadHandle,
    NoMemory,
    NoDevice,
    NotSameDevice,     // a rename across file systems
    AlreadyExists,     // a rename onto an existing name
    NameTooLong,
    InvalidArgument,
    Other,
};

// The kind of an errno value.
OsError ErrorFromErrno(int error_number);

// A short English name of the kind, for diagnostics.
const char* OsErrorName(OsError error);

}  // namespace kelpar::os
