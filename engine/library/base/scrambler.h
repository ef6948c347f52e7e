// The buffer scrambler that the files of a table pass their stored bytes
// through when the table's header asks for it (its Encrypted flag). It hides
// data from casual reading (a file viewer, a text search); it is not
// encryption and protects nothing from anyone who wants the data.
//
// Stored form of a run of count bytes, scrambled with key pair (k1, k2):
//   count mod 65,536 == 0  ->  the bytes as they are
//   otherwise              ->  byte i  XOR  (k1 + i) mod 256  XOR  (k2 - i) mod 256
// The running key restarts at every call, so a run is unscrambled in the same
// pieces in which it was scrambled. The transformation is its own inverse.
#pragma once

#include <cstdint>

namespace kelpar {

struct ScramblerKeyPair {
    uint8_t Key1;
    uint8_t Key2;
    friend bool operator==(const ScramblerKeyPair&, const ScramblerKeyPair&) = default;
};

// The pairs that tables are written with. Part of the file format: tables
// scrambled with other values cannot be read with these, so they never change.
inline constexpr ScramblerKeyPair kDefaultTableKeyPair{0x9E, 0x36};
inline constexpr ScramblerKeyPair kDefaultPasswordKeyPair{0x6B, 0x3F};

// Settings, defaulting to the pairs above. The table pair covers field
// descriptors, record images, index header and pages, BLOB header and blocks;
// the password pair covers the stored password and description.
ScramblerKeyPair GetTableKeyPair();
void SetTableKeyPair(ScramblerKeyPair pair);
ScramblerKeyPair GetPasswordKeyPair();
void SetPasswordKeyPair(ScramblerKeyPair pair);

// Scrambles count bytes in place; a count below 1 changes nothing.
void ScrambleBuffer(void* buffer, int32_t count, uint8_t key1, uint8_t key2);
// The same transformation: with the same key pair it restores the bytes.
void UnscrambleBuffer(void* buffer, int32_t count, uint8_t key1, uint8_t key2);

inline void ScrambleBuffer(void* buffer, int32_t count, ScramblerKeyPair pair) {
    ScrambleBuffer(buffer, count, pair.Key1, pair.Key2);
}
inline void UnscrambleBuffer(void* buffer, int32_t count, ScramblerKeyPair pair) {
    UnscrambleBuffer(buffer, count, pair.Key1, pair.Key2);
}

}  // namespace kelpar
