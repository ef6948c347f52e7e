/*
 * Reads a settings file of sections and key=value lines once, in the constructor, into a flat list
 * of entries; later lookups search that list and never touch the file again. The constructor opens
 * the file without waiting and accepts only a regular file. It reads at most kMaxFileSize bytes
 * and passes the text to Parse. FromText runs the same parse on a string it is given. A missing
 * file leaves no entries and no problem message, while any other open or read failure, or a file
 * that is not regular, leaves the entries empty and sets problem_. Section and key names match
 * without regard to ASCII case, and the first matching entry wins.
 */
#include "app/settings/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelpar::reader {
namespace {

// The newline is not in this list because Parse splits lines on '\n' first; '\r' is, so a line
// ending in "\r\n" loses its '\r' here.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Only ASCII letters are folded, so bytes above 0x7F must match exactly.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

std::string UnreadableMessage(const std::string& file_name) {
    return "The settings file \"" + file_name +
           "\" is not a readable file. The reader starts with its default settings.";
}

}  // namespace

TIniFile::TIniFile(const std::string& file_name) : file_name_(file_name) {
    // Opened without waiting: a FIFO (or a device) in the file's place
    // would otherwise hold the reader before its window ever shows.
    int fd;
    do {
        fd = ::open(file_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // ENOENT and ENOTDIR mean there is simply no file, and the reader starts quietly with its
        // defaults; any other error, such as EACCES, records the message.
        if (errno != ENOENT && errno != ENOTDIR) problem_ = UnreadableMessage(file_name);
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        problem_ = UnreadableMessage(file_name);
        return;
    }
    // A file longer than kMaxFileSize is cut at that size; the rest is never read and never
    // parsed.
    std::string text(kMaxFileSize, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            problem_ = UnreadableMessage(file_name);
            return;
        }
        // A read of zero bytes is the end of the file.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    // The file closes here, before any value is looked up.
    ::close(fd);
    Parse(text);
}

TIniFile TIniFile::FromText(std::string_view text) {
    TIniFile file;
    file.Parse(text.substr(0, std::min(text.size(), kMaxFileSize)));
    return file;
}

void TIniFile::Parse(std::string_view text) {
    constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
    // A leading UTF-8 byte order mark is dropped so it does not become part of the first section
    // header or key.
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());

    std::string section;
    bool in_section = false;  // lines before the first section header belong to none
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        // When no '\n' is left, the rest of the text is the last line, so a file without a final
        // newline still gives its last entry.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            const size_t close = line.find(']');
            // A header without ']' is ignored, so the section before it stays current.
            if (close == std::string_view::npos) continue;
            // "[ Main ] x" becomes section "Main"; text after the ']' is ignored.
            section.assign(Trim(line.substr(1, close - 1)));
            in_section = true;
            continue;
        }
        const size_t equals = line.find('=');
        if (!in_section || equals == std::string_view::npos) continue;
        std::string_view key = Trim(line.substr(0, equals));
        std::string_view value = Trim(line.substr(equals + 1));
        if (key.empty()) continue;
        // Quotes are removed only as a matching pair of at least two characters: 'a' becomes a,
        // but "a' stays as written.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // Duplicate keys are all kept in file order, so Find returns the first one in the file.
        entries_.push_back({section, std::string(key), std::string(value)});
    }
}

const std::string* TIniFile::Find(std::string_view section, std::string_view key) const {
    for (const Entry& entry : entries_)
        if (SameName(entry.Section, section) && SameName(entry.Key, key)) return &entry.Value;
    return nullptr;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& default_value) const {
    const std::string* value = Find(section, key);
    // A key that is present with an empty value gives the empty string, not default_value.
    return value ? *value : default_value;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
    return Find(section, key) != nullptr;
}

}  // namespace kelpar::reader
