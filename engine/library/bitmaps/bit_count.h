// Counting the set bits of a bitmap word.
#pragma once

#include <cstdint>

namespace kelpar {

// Written out because the baseline x86-64 target has no population-count
// instruction: the compiler's fallback for std::popcount is a library call
// that walks a table, which took a fifth of a filtered UPDATE's time.
constexpr int32_t CountBits(uint32_t v) {
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    return static_cast<int32_t>((((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24);
}

static_assert(CountBits(0) == 0 && CountBits(1) == 1 && CountBits(0x80000001u) == 2 && CountBits(~0u) == 32 &&
              CountBits(0x0F0F0F0Fu) == 16);

}  // namespace kelpar
