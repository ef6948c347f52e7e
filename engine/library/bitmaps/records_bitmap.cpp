#include "engine/library/bitmaps/records_bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/library/base/utils.h"
#include "engine/library/bitmaps/bit_count.h"

namespace kelpar {
namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// Bits 0..n-1 of a word, n in 0..32.
constexpr uint32_t LowBits(int32_t n) { return n >= 32 ? kAllOnes : (1u << n) - 1u; }

// Adds without the undefined overflow of signed arithmetic; the counter is the
// caller's and may hold any value.
int32_t Advance(int32_t counter, int64_t by) {
    return static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(by));
}

}  // namespace

TRecordsBitmap::~TRecordsBitmap() { FreeMemAndNil(bits_); }

void TRecordsBitmap::SetCapacity(int32_t bytes) {
    ResizeBuffer(bytes, kCapacityStep, bits_, capacity_);
}

void TRecordsBitmap::SetSize(int32_t records) {
    records = std::clamp(records, 0, kMaxBitCount);
    if (records == bit_count_) return;
    bit_count_ = records;
    rounded_size_ = (records + 31) / 32 * 32;
    word_count_ = rounded_size_ / 32;
    // Grow only: a size of 0 must not free a buffer that callers reuse.
    if (static_cast<int64_t>(word_count_) * 4 > capacity_) SetCapacity(word_count_ * 4);
}

bool TRecordsBitmap::GetBit(int32_t record) const {
    if (record < 1) return false;
    const int32_t index = record - 1;
    if (index / 32 >= CapacityWords()) return false;
    return (Words()[index / 32] >> (index % 32)) & 1u;
}

void TRecordsBitmap::SetBit(int32_t record) {
    if (record < 1) return;
    const int32_t index = record - 1;
    if (index / 32 >= CapacityWords()) return;
    Words()[index / 32] |= 1u << (index % 32);
}

void TRecordsBitmap::ClearBit(int32_t record) {
    if (record < 1) return;
    const int32_t index = record - 1;
    if (index / 32 >= CapacityWords()) return;
    Words()[index / 32] &= ~(1u << (index % 32));
}

int32_t TRecordsBitmap::CoveredRecords() const {
    return static_cast<int32_t>(std::min<int64_t>(bit_count_, capacity_ * 8));
}

int32_t TRecordsBitmap::CountFirst(int32_t n) const {
    const uint32_t* words = Words();
    const int32_t full = n / 32;
    int32_t total = 0;
    for (int32_t w = 0; w < full; ++w) total += CountBits(words[w]);
    if (n % 32 != 0) total += CountBits(words[full] & LowBits(n % 32));
    return total;
}

int32_t TRecordsBitmap::CountSet() const { return CountFirst(CoveredRecords()); }

int32_t TRecordsBitmap::CountSetBefore(int32_t record) const {
    if (record < 2) return 0;
    return CountFirst(std::min(record - 1, CoveredRecords()));
}

bool TRecordsBitmap::SkipForward(int32_t& record, int32_t count, int32_t& counter) const {
    if (count < 1) return true;
    const int32_t limit = CoveredRecords();
    const uint32_t* words = Words();
    int32_t remaining = count;
    // 0-based index of the next record to look at.
    int32_t index = std::max(record, 0);
    while (index < limit) {
        const int32_t w = index / 32;
        uint32_t bits = words[w] & ~LowBits(index % 32);
        if (w == (limit - 1) / 32) bits &= LowBits(limit - w * 32);
        // One step (every walk over a filtered view takes them): the lowest
        // set bit, without counting the word.
        if (remaining == 1 && bits != 0) {
            record = w * 32 + std::countr_zero(bits) + 1;
            counter = Advance(counter, 1);
            return true;
        }
        const int32_t found = CountBits(bits);
        if (found >= remaining) {
            // Drop the lowest remaining-1 set bits; the next is the one to stop on.
            for (int32_t i = 1; i < remaining; ++i) bits &= bits - 1;
            record = w * 32 + std::countr_zero(bits) + 1;
            counter = Advance(counter, remaining);
            return true;
        }
        if (found > 0) {
            record = w * 32 + (31 - std::countl_zero(bits)) + 1;
            counter = Advance(counter, found);
            remaining -= found;
        }
        index = (w + 1) * 32;
    }
    return false;
}

bool TRecordsBitmap::SkipBackward(int32_t& record, int32_t count, int32_t& counter) const {
    if (record < 2) return false;
    if (count < 1) return true;
    const uint32_t* words = Words();
    int32_t remaining = count;
    // 0-based index of the next record to look at; padding is never reported.
    int32_t index = std::min(record - 1, CoveredRecords()) - 1;
    while (index >= 0) {
        const int32_t w = index / 32;
        uint32_t bits = words[w] & LowBits(index % 32 + 1);
        const int32_t found = CountBits(bits);
        if (found >= remaining) {
            // Drop the highest remaining-1 set bits; the next is the one to stop on.
            for (int32_t i = 1; i < remaining; ++i) bits &= ~(0x80000000u >> std::countl_zero(bits));
            record = w * 32 + (31 - std::countl_zero(bits)) + 1;
            counter = Advance(counter, -static_cast<int64_t>(remaining));
            return true;
        }
        if (found > 0) {
            record = w * 32 + std::countr_zero(bits) + 1;
            counter = Advance(counter, -static_cast<int64_t>(found));
            remaining -= found;
        }
        index = w * 32 - 1;
    }
    return false;
}

void TRecordsBitmap::AndWith(const TRecordsBitmap& other) {
    const int32_t words = std::min(word_count_, CapacityWords());
    const int32_t shared = std::min(words, other.CapacityWords());
    uint32_t* mine = Words();
    const uint32_t* theirs = other.Words();
    for (int32_t w = 0; w < shared; ++w) mine[w] &= theirs[w];
    for (int32_t w = shared; w < words; ++w) mine[w] = 0;
}

void TRecordsBitmap::OrWith(const TRecordsBitmap& other) {
    const int32_t shared = std::min({word_count_, CapacityWords(), other.CapacityWords()});
    uint32_t* mine = Words();
    const uint32_t* theirs = other.Words();
    for (int32_t w = 0; w < shared; ++w) mine[w] |= theirs[w];
}

void TRecordsBitmap::Invert() {
    const int32_t words = std::min(word_count_, CapacityWords());
    uint32_t* mine = Words();
    for (int32_t w = 0; w < words; ++w) mine[w] = ~mine[w];
}

void TRecordsBitmap::ClearAll() {
    if (capacity_ > 0) std::memset(bits_, 0, static_cast<size_t>(capacity_));
}

void TRecordsBitmap::SetAll() {
    if (capacity_ > 0) std::memset(bits_, 0xFF, static_cast<size_t>(capacity_));
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
    if (&other == this) return;
    if (other.capacity_ > 0) {
        SetCapacity(other.Capacity());
        std::memcpy(bits_, other.bits_, static_cast<size_t>(other.capacity_));
    }
    // A larger buffer of ours keeps no stale bits beyond the copy.
    if (capacity_ > other.capacity_) {
        std::memset(bits_ + other.capacity_, 0, static_cast<size_t>(capacity_ - other.capacity_));
    }
    SetSize(other.bit_count_);
}

}  // namespace kelpar
