// Little-endian integers and length-prefixed texts inside the stored images
// of the data file (header, field descriptors, record images).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace kelpar::data_bytes {

inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline int16_t GetI16(const uint8_t* p) { return static_cast<int16_t>(GetU16(p)); }
inline uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t GetI32(const uint8_t* p) { return static_cast<int32_t>(GetU32(p)); }
inline double GetF64(const uint8_t* p) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutI16(uint8_t* p, int16_t v) { PutU16(p, static_cast<uint16_t>(v)); }
inline void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutI32(uint8_t* p, int32_t v) { PutU32(p, static_cast<uint32_t>(v)); }
inline void PutF64(uint8_t* p, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
}

// A ShortString[capacity]: a length byte and room for capacity characters.
// Put writes the length and the characters and zeroes the rest of the slot;
// false (slot untouched) when the text does not fit.
inline bool PutShortString(uint8_t* p, size_t capacity, const std::string& text) {
    if (text.size() > capacity) return false;
    p[0] = static_cast<uint8_t>(text.size());
    std::memcpy(p + 1, text.data(), text.size());
    std::memset(p + 1 + text.size(), 0, capacity - text.size());
    return true;
}
// False when the stored length exceeds the slot.
inline bool GetShortString(const uint8_t* p, size_t capacity, std::string& text) {
    if (p[0] > capacity) return false;
    text.assign(reinterpret_cast<const char*>(p + 1), p[0]);
    return true;
}

}  // namespace kelpar::data_bytes
