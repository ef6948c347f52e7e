#include "app/settings/ini_file.h"

#include <algorithm>
#include <fstream>

namespace kelpar::reader {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace

TIniFile::TIniFile(const std::string& file_name) : file_name_(file_name) {
    std::ifstream in(file_name, std::ios::binary);
    if (!in) return;
    std::string text(kMaxFileSize, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    // The stream closes here, before any value is looked up.
    in.close();
    Parse(text);
}

TIniFile TIniFile::FromText(std::string_view text) {
    TIniFile file;
    file.Parse(text.substr(0, std::min(text.size(), kMaxFileSize)));
    return file;
}

void TIniFile::Parse(std::string_view text) {
    constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());

    std::string section;
    bool in_section = false;  // lines before the first section header belong to none
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            const size_t close = line.find(']');
            if (close == std::string_view::npos) continue;
            section.assign(Trim(line.substr(1, close - 1)));
            in_section = true;
            continue;
        }
        const size_t equals = line.find('=');
        if (!in_section || equals == std::string_view::npos) continue;
        std::string_view key = Trim(line.substr(0, equals));
        std::string_view value = Trim(line.substr(equals + 1));
        if (key.empty()) continue;
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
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
    return value ? *value : default_value;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
    return Find(section, key) != nullptr;
}

}  // namespace kelpar::reader
