// Whole files as bytes, for tests that look at or damage what the engine
// wrote, and the one layout fact they keep asking of a data file: how far it
// runs past what its stored header accounts for (a write cut off).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/library/values/keybytes.h"

namespace kelpar::testing {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bytes as lower-case hex digits, two a byte: a value's stored form in a
// line a test can compare.
inline std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A table's three files (path stem + ".DAT", ".IDX", ".BLB") by extension,
// to put back before each run of a case.
using TTableFiles = std::map<std::string, std::string>;

inline TTableFiles SaveTableFiles(const std::string& stem) {
    TTableFiles files;
    for (const char* extension : {".DAT", ".IDX", ".BLB"}) files[extension] = ReadFile(stem + extension);
    return files;
}

inline void RestoreTableFiles(const std::string& stem, const TTableFiles& files) {
    for (const auto& [extension, bytes] : files) WriteFile(stem + extension, bytes);
}

// The data file's size against the size its stored header accounts for: the
// 127-byte header, 768 bytes per field descriptor (count at 23) and
// NextRecordNo - 1 (at 13) records of the record size (at 21).
inline int64_t UnaccountedBytes(const std::string& data_file) {
    const std::string d = ReadFile(data_file);
    const auto* bytes = reinterpret_cast<const uint8_t*>(d.data());
    const int64_t start = 127 + 768 * int64_t{LoadLE<uint16_t>(bytes + 23)};
    const int64_t accounted = start + LoadLE<uint16_t>(bytes + 21) * int64_t{LoadLE<int32_t>(bytes + 13) - 1};
    return static_cast<int64_t>(d.size()) - accounted;
}

}  // namespace kelpar::testing
