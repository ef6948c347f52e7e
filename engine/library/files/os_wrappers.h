// The engine's view of the operating system: attributes and existence of
// files, the engine code of a system error, and two host lookups.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os_error.h"

namespace kelpar {

// Bits of GetOSFileAttributes.
inline constexpr int32_t kFileAttributeReadOnly = 0x01;
inline constexpr int32_t kFileAttributeDirectory = 0x10;
inline constexpr int32_t kFileAttributeNormal = 0x80;  // none of the others

// The attribute bits of a file or folder; -1 when it cannot be read.
int32_t GetOSFileAttributes(const std::string& name);
// The DOS date (high 16 bits) and time (low 16 bits) of the last write, in
// local time; -1 for a missing file, a folder, or a time outside 1980-2107.
int32_t GetOSFileAge(const std::string& name);
// True for an existing file that is not a folder, whatever its time stamp.
bool OSFileExists(const std::string& name);

// The engine code of a system error:
//   NotFound                        11010 KELPAR_OSENOENT
//   TooManyOpenFiles                11012 KELPAR_OSEMFILE
//   AccessDenied, SharingViolation  11013 KELPAR_OSEACCES
//   BadHandle                       11014 KELPAR_OSEBADF
//   NoMemory                        11016 KELPAR_OSENOMEM
//   NoDevice                        11023 KELPAR_OSENODEV
//   NotSameDevice                   11025 KELPAR_OSENOTSAM
//   any other                       11047 KELPAR_OSUNKNOWN
uint16_t MapOSError(os::OsError error);

// The most characters of the computer's name (a 16-byte buffer with its
// terminating zero).
inline constexpr size_t kComputerNameLength = 15;
// The computer's name, sent to a database server at connection: the host
// name's first kComputerNameLength characters.
std::string GetComputerNameStr();
// The universal name of a path (its canonical absolute form, a trailing
// separator kept); empty when the path does not exist.
std::string GetUniversalPath(const std::string& path);

}  // namespace kelpar
