/*
 * Builds and takes apart file and folder names as plain strings, and picks temporary names that
 * are not yet taken. ExtensionDot decides what counts as an extension for RemoveExtension and
 * ForceExtension. The separator helpers trim blanks first. Only EngineFileExists and
 * UniqueTempFileName consult the engine's file list.
 */
#include "engine/library/files/path_helpers.h"

#include <cstdint>
#include <cstdlib>

#include "engine/library/base/errors.h"
#include "engine/library/files/file_list.h"
#include "platform/file_names.h"
#include "platform/system.h"

namespace kelpar {

namespace {

// Position of the extension's dot, or npos when the last part has none.
size_t ExtensionDot(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return dot;
    const size_t separator = name.find_last_of("\\/");
    // A dot before the last separator belongs to a folder name: in "a.b/c" the dot is at 1 and the
    // separator at 3, so c has no extension.
    if (separator != std::string::npos && separator > dot) return std::string::npos;
    return dot;
}

}  // namespace

std::string TrimBlanks(const std::string& text) {
    // Every byte up to a space counts as blank, tabs and line ends included, and the unsigned cast
    // keeps bytes of 0x80 and above, as in UTF-8 text.
    size_t first = 0, last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
    return text.substr(first, last - first);
}

std::string BackslashText() { return std::string(1, os::kPathSeparator); }
std::string ColonText() { return ":"; }
std::string DotText() { return "."; }

std::string RemoveExtension(const std::string& name, const std::string& extension) {
    const size_t dot = ExtensionDot(name);
    if (dot == std::string::npos) return name;
    // The compared part includes the dot, so "T.DAT" with ".dat" gives "T", and with ".db" it
    // stays "T.DAT".
    if (!extension.empty() && !os::SameTextCaseBlind(name.substr(dot), extension)) return name;
    return name.substr(0, dot);
}

std::string ForceExtension(const std::string& name, const std::string& expected,
                           const std::string& new_extension) {
    const std::string trimmed = TrimBlanks(name);
    const size_t dot = ExtensionDot(trimmed);
    const std::string extension = dot == std::string::npos ? std::string() : trimmed.substr(dot);
    // An empty expected matches a name without an extension, so "t" with "" and ".db" gives
    // "t.db", while "t.txt" with ".dat" gives "t.txt.db".
    if (os::SameTextCaseBlind(extension, expected))
        return trimmed.substr(0, dot == std::string::npos ? trimmed.size() : dot) + new_extension;
    return trimmed + new_extension;
}

std::string IncludeTrailingBackslash(const std::string& path) {
    const std::string trimmed = TrimBlanks(path);
    if (trimmed.empty() || os::IsPathSeparator(trimmed.back())) return trimmed;
    return trimmed + os::kPathSeparator;
}

std::string StripTrailingBackslash(const std::string& path) {
    std::string trimmed = TrimBlanks(path);
    if (!trimmed.empty() && os::IsPathSeparator(trimmed.back())) trimmed.pop_back();
    return trimmed;
}

std::string StripBackslashes(const std::string& path) {
    std::string stripped = StripTrailingBackslash(path);
    if (!stripped.empty() && os::IsPathSeparator(stripped.front())) stripped.erase(0, 1);
    return stripped;
}

bool IsPathSpec(const std::string& name) {
    return name.empty() || name.find_first_of(":\\/") != std::string::npos;
}

std::string TableNameFromPath(const std::string& path, const std::string& extension) {
    // A drive colon also ends the folder part, so "C:t.db" yields "t.db" before the extension is
    // removed.
    const size_t separator = path.find_last_of(":\\/");
    return RemoveExtension(separator == std::string::npos ? path : path.substr(separator + 1), extension);
}

bool EngineFileExists(const std::string& name, bool in_memory) {
    TFileList* list = FileList();
    if (!list) RaiseEngineError(KELPAR_NOTINITIALIZED);
    return list->FileExists(name, in_memory);
}

std::string UniqueTempFileName(const std::string& folder, const std::string& extension, bool in_memory,
                               const std::string& prefix) {
    // The identifier is cut to 32 bits and made positive, so the name holds digits only, and at
    // most five of them are used: 1234567 gives 12345.
    const int64_t thread = static_cast<int32_t>(os::CurrentThreadId());
    const std::string base = IncludeTrailingBackslash(folder) + prefix + std::to_string(std::llabs(thread)).substr(0, 5);
    // The counter is 32 bits wide, so going past 65,535 ends the loop after 65,536 tries instead
    // of wrapping to 0.
    for (uint32_t counter = 0; counter <= UINT16_MAX; ++counter) {
        std::string candidate = base + std::to_string(counter) + extension;
        if (!EngineFileExists(candidate, in_memory)) return candidate;
    }
    RaiseEngineError(KELPAR_OSUNKNOWN, {}, {}, {}, folder);
}

}  // namespace kelpar
