// Path helpers for folder and table names, and unique temporary names.
// "\" and "/" both separate folders; the helpers add "/". A trimmed text has
// its leading and trailing blanks removed; extensions compare case-blind.
// Results are never cut: the registry refuses names over 255 characters.
#pragma once

#include <string>

namespace kelpar {

// The text without leading and trailing blanks (and control characters).
std::string TrimBlanks(const std::string& text);

// The folder separator the engine writes, ":" and ".".
std::string BackslashText();
std::string ColonText();
std::string DotText();

// The name without the part from the last "." after the last separator; when
// extension is not empty, only when that part equals it.
std::string RemoveExtension(const std::string& name, const std::string& extension);
// The trimmed name with its extension replaced by new_extension when it
// equals expected, else with new_extension appended.
std::string ForceExtension(const std::string& name, const std::string& expected,
                           const std::string& new_extension);
// The trimmed path ending in a separator; an empty path stays empty.
std::string IncludeTrailingBackslash(const std::string& path);
// The trimmed path without one trailing separator.
std::string StripTrailingBackslash(const std::string& path);
// StripTrailingBackslash, then one leading separator removed.
std::string StripBackslashes(const std::string& path);
// True when the name is empty or holds ":" or a separator.
bool IsPathSpec(const std::string& name);
// The part after the last separator or ":", without the given extension.
std::string TableNameFromPath(const std::string& path, const std::string& extension);
// The file is registered in the namespace or, on disk, exists.
bool EngineFileExists(const std::string& name, bool in_memory);
// The first name of the folder that does not exist in the namespace: the
// prefix, the first five digits of the thread's identifier, a counter from 0
// and the extension. Raises 11047 when all 65,536 counters are taken.
std::string UniqueTempFileName(const std::string& folder, const std::string& extension, bool in_memory,
                               const std::string& prefix = {});

}  // namespace kelpar
