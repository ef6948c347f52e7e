/*
 * Translates platform lookups into the engine's conventions: attributes become engine bit flags, a
 * last-write time becomes a packed DOS date and time, platform error kinds become engine error
 * codes, and host names and paths become plain strings. The functions keep no state and may be
 * called in any order, and the attribute and age lookups report every failure as -1.
 */
#include "engine/library/files/os_wrappers.h"

#include <ctime>

#include "engine/library/base/errorcodes.h"
#include "platform/file_names.h"
#include "platform/file_system.h"
#include "platform/system.h"

namespace kelpar {

int32_t GetOSFileAttributes(const std::string& name) {
    os::FileAttributes attributes;
    if (os::GetFileAttributes(name, attributes) != os::OsError::None) return -1;
    int32_t bits = 0;
    if (attributes.ReadOnly) bits |= kFileAttributeReadOnly;
    if (attributes.Directory) bits |= kFileAttributeDirectory;
    // A file with neither read-only nor folder set reports kFileAttributeNormal alone, never 0.
    return bits == 0 ? kFileAttributeNormal : bits;
}

int32_t GetOSFileAge(const std::string& name) {
    os::FileAttributes attributes;
    if (os::GetFileAttributes(name, attributes) != os::OsError::None || attributes.Directory) return -1;
    const time_t modified = static_cast<time_t>(attributes.ModifiedTime);
    struct tm local {};
    if (!os::LocalTime(modified, local)) return -1;
    const int year = local.tm_year + 1900;
    // The DOS year field has seven bits, so it holds 0 to 127 years after 1980, hence this range.
    if (year < 1980 || year > 2107) return -1;
    const uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    const uint32_t time = static_cast<uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    // Example: a file written 2024-03-15 14:30:46 gives date (44<<9)|(3<<5)|15 = 22639 and time
    // (14<<11)|(30<<5)|23 = 29655, so odd seconds lose their last bit. From 2044 on, the top bit
    // is set and the result is negative, but it is never -1 because that would need a month field
    // of 15.
    return static_cast<int32_t>((date << 16) | time);
}

bool OSFileExists(const std::string& name) { return os::FileExists(name); }

uint16_t MapOSError(os::OsError error) {
    switch (error) {
        case os::OsError::NotFound: return KELPAR_OSENOENT;
        case os::OsError::TooManyOpenFiles: return KELPAR_OSEMFILE;
        case os::OsError::AccessDenied:
        case os::OsError::SharingViolation: return KELPAR_OSEACCES;
        case os::OsError::BadHandle: return KELPAR_OSEBADF;
        case os::OsError::NoMemory: return KELPAR_OSENOMEM;
        case os::OsError::NoDevice: return KELPAR_OSENODEV;
        case os::OsError::NotSameDevice: return KELPAR_OSENOTSAM;
        default: return KELPAR_OSUNKNOWN;
    }
}

std::string GetComputerNameStr() {
    // The name travels as the contents of a zero-filled 16-byte buffer, so a
    // server reading it that way sees the same name (and a long host name
    // never runs into the process identifier that follows it).
    return os::ComputerName().substr(0, kComputerNameLength);
}

std::string GetUniversalPath(const std::string& path) { return os::UniversalName(path); }

}  // namespace kelpar
