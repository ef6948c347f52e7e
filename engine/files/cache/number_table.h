// The cached objects of one cache slot by number, found in constant time.
// An open-addressing table with linear probing: a miss that takes a slot
// for a new number costs one insert and one erase, however many objects the
// slot holds (a private table's budget lets a slot hold hundreds of
// thousands). Numbers are spread by a multiplicative hash over the whole
// number: a table that kept consecutive numbers side by side would let a
// scan's sliding window of numbers pile up into one long probe run.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kelpar {

template <class T>
class TNumberTable {
public:
    // The object cached under n; nil when none is.
    T* Find(int32_t n) const {
        if (size_ == 0) return nullptr;
        for (size_t i = Home(n);; i = (i + 1) & mask_) {
            const Entry& e = entries_[i];
            if (e.object == nullptr) return nullptr;
            if (e.number == n) return e.object;
        }
    }

    // Records object under n (n not recorded yet).
    void Insert(int32_t n, T* object) {
        // Kept at most 70% full, so probe runs stay short.
        if ((size_ + 1) * 10 > entries_.size() * 7) Grow();
        size_t i = Home(n);
        while (entries_[i].object != nullptr) i = (i + 1) & mask_;
        entries_[i] = {n, object};
        ++size_;
    }

    // Forgets n when it is recorded for object (another object under n stays).
    void Erase(int32_t n, const T* object) {
        if (size_ == 0) return;
        size_t i = Home(n);
        for (;; i = (i + 1) & mask_) {
            if (entries_[i].object == nullptr) return;
            if (entries_[i].number == n) break;
        }
        if (entries_[i].object != object) return;
        // Shifts later members of the probe run back into the hole, so that
        // no tombstones are left and every run stays unbroken.
        size_t hole = i;
        for (size_t j = (i + 1) & mask_; entries_[j].object != nullptr; j = (j + 1) & mask_) {
            const size_t home = Home(entries_[j].number);
            // j may move to the hole when its home does not lie in (hole, j].
            const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
            if (!stays) {
                entries_[hole] = entries_[j];
                hole = j;
            }
        }
        entries_[hole] = {};
        --size_;
    }

    // Where n's probe run starts (for a prefetch); nil while empty.
    const void* HomeAddress(int32_t n) const { return size_ == 0 ? nullptr : &entries_[Home(n)]; }

    size_t Size() const { return size_; }
    void Clear() {
        if (size_ == 0) return;
        for (Entry& e : entries_) e = {};
        size_ = 0;
    }

private:
    struct Entry {
        int32_t number = 0;
        T* object = nullptr;
    };

    size_t Home(int32_t n) const {
        const uint64_t h = static_cast<uint64_t>(static_cast<uint32_t>(n)) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h >> shift_);
    }

    // The larger array is taken before anything changes: a failed
    // allocation (out of memory) leaves the table whole and as it was.
    void Grow() {
        const size_t capacity = entries_.empty() ? 16 : entries_.size() * 2;
        std::vector<Entry> grown(capacity, Entry{});
        entries_.swap(grown);
        mask_ = capacity - 1;
        shift_ = 64 - std::countr_zero(capacity);
        size_ = 0;
        for (const Entry& e : grown) {
            if (e.object == nullptr) continue;
            size_t i = Home(e.number);
            while (entries_[i].object != nullptr) i = (i + 1) & mask_;
            entries_[i] = e;
            ++size_;
        }
    }

    std::vector<Entry> entries_;
    size_t size_ = 0;
    size_t mask_ = 0;
    int shift_ = 63;  // set with the first entries
};

}  // namespace kelpar
