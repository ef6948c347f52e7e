/*
 * Holds the table and password key pairs as atomic settings and applies the XOR scrambling in
 * place. Each key pair is packed into one 16-bit atomic, so a reader never sees half of one pair
 * and half of another.
 */
#include "engine/library/base/scrambler.h"

#include <array>
#include <atomic>
#include <cstddef>

namespace kelpar {
namespace {

// Key1 goes in the low byte and Key2 in the high byte: {0x01, 0x02} packs to 0x0201.
constexpr uint16_t Pack(ScramblerKeyPair pair) {
    return static_cast<uint16_t>(pair.Key1 | (pair.Key2 << 8));
}
constexpr ScramblerKeyPair Unpack(uint16_t packed) {
    return {static_cast<uint8_t>(packed & 0xFF), static_cast<uint8_t>(packed >> 8)};
}

std::atomic<uint16_t> g_table_pair{Pack(kDefaultTableKeyPair)};
std::atomic<uint16_t> g_password_pair{Pack(kDefaultPasswordKeyPair)};

// Runs whose length is a multiple of this are stored as they are.
constexpr uint32_t kClearRunModulus = 0x10000;

}  // namespace

ScramblerKeyPair GetTableKeyPair() { return Unpack(g_table_pair.load()); }
void SetTableKeyPair(ScramblerKeyPair pair) { g_table_pair.store(Pack(pair)); }
ScramblerKeyPair GetPasswordKeyPair() { return Unpack(g_password_pair.load()); }
void SetPasswordKeyPair(ScramblerKeyPair pair) { g_password_pair.store(Pack(pair)); }

void ScrambleBuffer(void* buffer, int32_t count, uint8_t key1, uint8_t key2) {
    // A count such as 131,072 is a multiple of 65,536 and is stored unscrambled.
    if (count < 1 || static_cast<uint32_t>(count) % kClearRunModulus == 0) return;
    // The running key repeats every 256 bytes: build one period, then apply it.
    std::array<uint8_t, 256> mask;
    for (size_t i = 0; i < mask.size(); ++i) {
        mask[i] = static_cast<uint8_t>((key1 + i) ^ (key2 - i));
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    // Byte 256 uses mask[0], the same as byte 0.
    for (size_t i = 0; i < static_cast<size_t>(count); ++i) bytes[i] ^= mask[i & 0xFF];
}

void UnscrambleBuffer(void* buffer, int32_t count, uint8_t key1, uint8_t key2) {
    // XOR with the same mask twice restores each byte.
    ScrambleBuffer(buffer, count, key1, key2);
}

}  // namespace kelpar
