// A set of physical record numbers of one table: one bit per record, in
// 32-bit words.
//
//   record n (from 1)  ->  bit (n - 1) mod 32 of word (n - 1) div 32
//   BitCount           records covered; bits past it in the last word are
//                      padding, never reported by counting or skipping
//   RoundedSize        BitCount rounded up to a multiple of 32
//   WordCount          RoundedSize / 32: the words the set operations touch
//   Capacity           allocated bytes, a multiple of 256; only ever grows
//
// A bitmap belongs to one owner (cursor, filter or shared table), which
// serialises its use; the bitmap has no lock of its own.
#pragma once

#include <cstdint>

namespace kelpar {

class TRecordsBitmap {
public:
    // Buffers grow in steps of this many bytes (2,048 records).
    static constexpr int32_t kCapacityStep = 256;
    // Largest BitCount: RoundedSize must stay within 32 bits.
    static constexpr int32_t kMaxBitCount = INT32_MAX - 31;

    TRecordsBitmap() = default;
    ~TRecordsBitmap();
    TRecordsBitmap(const TRecordsBitmap&) = delete;
    TRecordsBitmap& operator=(const TRecordsBitmap&) = delete;

    // Grows the buffer to bytes rounded up to kCapacityStep, new bytes zero;
    // 0 frees it. Never shrinks otherwise.
    void SetCapacity(int32_t bytes);
    // Sets the number of records covered (clamped to 0..kMaxBitCount) and
    // grows the buffer to hold its words. Shrinking leaves the buffer and the
    // bits beyond the new count as they were.
    void SetSize(int32_t records);

    // Record numbers below 1 or beyond the buffer read as clear and are not
    // written.
    bool GetBit(int32_t record) const;
    void SetBit(int32_t record);
    void ClearBit(int32_t record);

    // Set bits of records 1..BitCount.
    int32_t CountSet() const;
    // Set bits of records 1..record-1: the place of record among the set ones.
    int32_t CountSetBefore(int32_t record) const;

    // Moves record over up to count set bits after it (towards BitCount),
    // leaving it on the last one passed and adding one to counter per bit.
    // True when count bits were passed; a count below 1 passes nothing.
    bool SkipForward(int32_t& record, int32_t count, int32_t& counter) const;
    // The mirror image towards record 1, subtracting from counter. A record
    // below 2 gives false at once.
    bool SkipBackward(int32_t& record, int32_t count, int32_t& counter) const;

    // Word-wise over this bitmap's WordCount words. Words the other bitmap's
    // buffer does not hold count as zero.
    void AndWith(const TRecordsBitmap& other);
    void OrWith(const TRecordsBitmap& other);
    // Complements the WordCount words, padding included.
    void Invert();
    // Zeroes, or sets to 0xFF, all Capacity bytes (padding and spare words too).
    void ClearAll();
    void SetAll();
    // Takes the other's capacity and size and an exact copy of its bytes.
    void Assign(const TRecordsBitmap& other);

    const uint8_t* Bits() const { return bits_; }
    int32_t Capacity() const { return static_cast<int32_t>(capacity_); }
    int32_t BitCount() const { return bit_count_; }
    int32_t RoundedSize() const { return rounded_size_; }
    int32_t WordCount() const { return word_count_; }

private:
    uint32_t* Words() { return reinterpret_cast<uint32_t*>(bits_); }
    const uint32_t* Words() const { return reinterpret_cast<const uint32_t*>(bits_); }
    // Words the buffer holds.
    int32_t CapacityWords() const { return static_cast<int32_t>(capacity_ / 4); }
    // Records both covered and held by the buffer.
    int32_t CoveredRecords() const;
    // Set bits among the first n records (n within CoveredRecords).
    int32_t CountFirst(int32_t n) const;

    uint8_t* bits_ = nullptr;
    int64_t capacity_ = 0;
    int32_t bit_count_ = 0;
    int32_t rounded_size_ = 0;
    int32_t word_count_ = 0;
};

}  // namespace kelpar
