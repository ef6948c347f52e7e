// File names as the engine sees them: "\" and "/" both separate folders, and
// a name that differs from a file's only in letter case names that file, as
// on a case-blind file system. The engine builds paths with "/".
#pragma once

#include <string>

namespace kelpar::os {

inline constexpr char kPathSeparator = '/';

bool IsPathSeparator(char c);

// The name with every "\" turned into "/".
std::string ToSlashes(std::string name);

// ASCII letters compared without regard to case; all other bytes exactly.
bool SameTextCaseBlind(const std::string& a, const std::string& b);

// The path through which the name reaches the file system: separators become
// "/", and each part that does not exist exactly is replaced by the entry of
// its folder that matches it case-blind (the first in byte order when several
// do). Names below a missing folder stay as given, so a new file is created
// with the name as given. A trailing separator is kept.
std::string ResolveName(const std::string& name);

// The name made absolute against the working folder of this moment, so that
// it keeps naming the same file when the working folder changes later: a
// name that starts with a separator is kept, any other is joined to the
// working folder. Separators become "/", "." parts and doubled separators
// are dropped; ".." parts stay, as a link on the way decides where they
// lead. A trailing separator is kept; an empty name stays empty, and so does
// a relative name when the working folder cannot be read (it is returned as
// given, with "/" separators).
std::string AbsoluteName(const std::string& name);

// The identity of a file name, whether or not the file exists: the canonical
// absolute path of its folder (symbolic links resolved) joined to the
// resolved last part. Two names of one file give one identity.
std::string CanonicalName(const std::string& name);

// The universal name of an existing path: its canonical absolute form, with
// the trailing separator kept when the path has one. Empty when the path
// does not exist.
std::string UniversalName(const std::string& path);

}  // namespace kelpar::os
