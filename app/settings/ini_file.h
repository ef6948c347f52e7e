// A small reader of INI files, shaped like the Windows profile functions the
// reader's settings were written for: "[section]" lines open a section,
// "key=value" lines give values, section and key names compare case-blind,
// and the first occurrence of a section or key wins. Values are taken as
// written: no escape processing, so "c:\tarnquill\newtables" keeps its "\t"
// and "\n". A matching pair of quotes around a value is removed.
//
// The file is read whole when the object is made and closed at once, so the
// object holds no file open however long it lives. A missing or unreadable
// file reads as an empty one: settings never cause an error. The file is
// opened without waiting, and anything in its place that is not a readable
// regular file (a folder, a FIFO, a device, a file without read permission)
// reads as missing, with a message for the user in Problem().
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelpar::reader {

class TIniFile {
public:
    explicit TIniFile(const std::string& file_name);
    // The same rules over text already in memory.
    static TIniFile FromText(std::string_view text);

    const std::string& FileName() const { return file_name_; }
    std::string ReadString(std::string_view section, std::string_view key,
                           const std::string& default_value) const;
    bool ValueExists(std::string_view section, std::string_view key) const;
    // Why a file that is there could not be read ("" when it was read, or is
    // simply missing).
    const std::string& Problem() const { return problem_; }

    // More than this is not a settings file; the rest is ignored.
    static constexpr size_t kMaxFileSize = 1 << 20;

private:
    TIniFile() = default;
    void Parse(std::string_view text);
    const std::string* Find(std::string_view section, std::string_view key) const;

    struct Entry {
        std::string Section;
        std::string Key;
        std::string Value;
    };
    std::string file_name_;
    std::string problem_;
    std::vector<Entry> entries_;
};

}  // namespace kelpar::reader
