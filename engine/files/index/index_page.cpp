/*
 * Implements the page object's storage: a fixed-stride in-memory entry buffer and its conversion
 * to and from the packed on-disk entry area, plus header setters that raise the modified mark only
 * on a real change. A load runs ReadFromBuffer then UnpackEntries, which checks every count and
 * length before it trusts the image. A save runs WriteToBuffer, which calls ComputePacking and
 * then PackEntries. Both derive dup and trail through PackingOf, so the size recorded in the
 * header matches the bytes written. The buffer grows in 4096-byte steps and keeps every byte
 * behind the last entry zero, so the drop and prepare helpers clear only the bytes that were used.
 */
#include "engine/files/index/index_page.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/library/base/errors.h"
#include "engine/library/values/keybytes.h"
#include "engine/library/base/scrambler.h"

namespace kelpar {

namespace L = index_page_layout;

namespace {

// Capacity is rounded up to a multiple of this, so 5000 bytes of entries reserve 8192 and the
// buffer never shrinks.
constexpr size_t kEntryBufferStep = 4096;

// Where the counted zeros end: at the key's end for a unique index, before
// the 4-byte record identifier otherwise.
size_t ZeroRunEnd(size_t k, bool unique) {
    if (unique) return k;
    // A non-unique key no longer than the 4-byte identifier has no zeros that can be counted.
    return k >= kRecordIdLength ? k - kRecordIdLength : 0;
}

// The most trailing zeros an entry with this dup may count.
size_t MaxTrail(size_t k, bool unique, size_t dup) {
    const size_t end = ZeroRunEnd(k, unique);
    // Trailing zeros are counted only after the shared prefix and are capped by the one-byte
    // count. For example, a non-unique key with k = 20 has zero_end 16, so with dup 10 at most 6
    // zeros can be counted.
    return end > dup ? std::min<size_t>(end - dup, kMaxPackCount) : 0;
}

// Dup may cover the whole key: when k is 254 or less, a key equal to the previous one is stored
// with no key bytes.
size_t MaxDup(size_t k) { return std::min<size_t>(k, kMaxPackCount); }

// Copies of a few to a few hundred bytes, the sizes of keys and entries: done
// inline with overlapping fixed-size moves, since a call to memcpy per entry
// (which may pick a slow string instruction for these sizes) costs more than
// the copy itself on a page of hundreds of short entries.
inline void CopyBytes(uint8_t* dest, const uint8_t* source, size_t n) {
    if (n >= 16) {
        size_t i = 0;
        for (; i + 16 <= n; i += 16) std::memcpy(dest + i, source + i, 16);
        // The last move overlaps bytes already copied: for n = 20 it copies bytes 0..15 and then
        // 4..19.
        if (i < n) std::memcpy(dest + n - 16, source + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(dest, source, 8);
        // Two 8-byte moves cover any n from 8 to 15: for n = 11 they copy bytes 0..7 and 3..10.
        std::memcpy(dest + n - 8, source + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(dest, source, 4);
        std::memcpy(dest + n - 4, source + n - 4, 4);
    } else {
        for (size_t i = 0; i < n; ++i) dest[i] = source[i];
    }
}

inline void ZeroBytes(uint8_t* dest, size_t n) {
    static constexpr uint8_t kZeros[16] = {};
    if (n >= 16) {
        size_t i = 0;
        for (; i + 16 <= n; i += 16) std::memcpy(dest + i, kZeros, 16);
        if (i < n) std::memcpy(dest + n - 16, kZeros, 16);
    } else {
        for (size_t i = 0; i < n; ++i) dest[i] = 0;
    }
}

size_t SharedPrefix(const uint8_t* a, const uint8_t* b, size_t limit) {
    size_t n = 0;
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

size_t TrailingZeros(const uint8_t* key, size_t end, size_t limit) {
    size_t n = 0;
    while (n < limit && key[end - 1 - n] == 0) ++n;
    return n;
}

bool UsesDup(uint8_t compression) {
    return compression == kCompressDuplicates || compression == kCompressBoth;
}
bool UsesTrail(uint8_t compression) {
    return compression == kCompressTrailing || compression == kCompressBoth;
}

// Bytes of one packed leaf entry.
size_t PackedEntrySize(size_t k, uint8_t compression, size_t dup, size_t trail) {
    const size_t count_bytes = (UsesDup(compression) ? 1 : 0) + (UsesTrail(compression) ? 1 : 0);
    // Adds the count bytes of the modes in use, the key bytes actually stored and the 4-byte
    // record number. Mode 3 with k = 20, dup 10 and trail 6 gives 2 + 4 + 4 = 10 bytes.
    return count_bytes + (k - dup - trail) + 4;
}

// The dup and trail of a key given the previous key of the page (nil for the first).
void PackingOf(const uint8_t* key, const uint8_t* previous, size_t k, bool unique,
               uint8_t compression, size_t& dup, size_t& trail) {
    dup = 0;
    trail = 0;
    if (UsesDup(compression) && previous != nullptr) dup = SharedPrefix(previous, key, MaxDup(k));
    // Trail is worked out after dup, so that MaxTrail keeps the zero run clear of the prefix. The
    // first entry, which has no previous key, always gets dup 0.
    if (UsesTrail(compression)) trail = TrailingZeros(key, ZeroRunEnd(k, unique), MaxTrail(k, unique, dup));
}

}  // namespace

TPage::TPage(TObjectCacheOwner<TPage>* owner) : owner_(owner) {}

void TPage::RaiseCorrupt() const {
    // The owner raises the error with its table's names; the nameless engine error after it covers
    // a page that has no owner.
    if (owner_ != nullptr) owner_->RaiseCorrupt();
    RaiseEngineError(KELPAR_INDEXCORRUPT);
}

void TPage::SetFormat(const TPageFormat& format) {
    // Entries laid out for the old key length would be read at the wrong stride, so a change of
    // key length drops them together with the packed size.
    if (format.KeyLength != format_.KeyLength && key_count_ > 0) {
        DropEntries();
        packed_size_ = 0;
    }
    format_ = format;
}

void TPage::SetPageType(uint8_t type) {
    // An unchanged value leaves the modified mark alone, so a redundant set does not force a page
    // write.
    if (type == page_type_) return;
    page_type_ = type;
    SetModified();
}

void TPage::SetPrior(int32_t page) {
    if (page == prior_) return;
    prior_ = page;
    SetModified();
}

void TPage::SetNext(int32_t page) {
    if (page == next_) return;
    next_ = page;
    SetModified();
}

void TPage::EnsureCapacity(size_t bytes) {
    if (entries_.size() >= bytes) return;
    const size_t steps = (bytes + kEntryBufferStep - 1) / kEntryBufferStep;
    entries_.resize(steps * kEntryBufferStep, 0);
}

void TPage::SetKeyCount(uint16_t count) {
    if (count == key_count_) return;
    const size_t used = size_t{key_count_} * EntrySize();
    const size_t wanted = size_t{count} * EntrySize();
    EnsureCapacity(wanted);
    // Shrinking zeroes the dropped entries, which keeps the bytes behind the last entry zero.
    // Growing relies on those bytes already being zero, so new entries start blank.
    if (wanted < used) std::fill(entries_.begin() + static_cast<ptrdiff_t>(wanted),
                                 entries_.begin() + static_cast<ptrdiff_t>(used), 0);
    key_count_ = count;
    SetModified();
}


void TPage::SetRef(int position, int32_t ref) {
    StoreLE<int32_t>(Entry(position) + KeyLength() + kEntryRefOffset, ref);
    SetModified();
}

int32_t TPage::GetSubtreeKeys(int position) const {
    // A leaf entry stands for one key, so a leaf never reads the field.
    if (IsLeaf()) return 1;
    return LoadLE<int32_t>(Entry(position) + KeyLength() + kEntrySubtreeOffset);
}

void TPage::SetSubtreeKeys(int position, int32_t count) {
    if (IsLeaf()) return;
    StoreLE<int32_t>(Entry(position) + KeyLength() + kEntrySubtreeOffset, count);
    SetModified();
}

int32_t TPage::GetTotalKeys() const {
    if (IsLeaf()) return key_count_;
    int64_t total = 0;
    for (int i = 1; i <= key_count_; ++i) total += GetSubtreeKeys(i);
    // Counts from a damaged page must not overflow; they only mislead counting.
    return static_cast<int32_t>(std::clamp<int64_t>(total, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

uint8_t TPage::GetDup(int position) const { return Entry(position)[KeyLength() + kEntryDupOffset]; }

uint8_t TPage::GetTrail(int position) const { return Entry(position)[KeyLength() + kEntryTrailOffset]; }

void TPage::ComputePacking() {
    // Only compressed leaves record dup and trail; every other page reports a packed size of 0, as
    // its header form requires.
    if (!IsCompressedLeaf() || key_count_ == 0) {
        packed_size_ = 0;
        return;
    }
    const size_t k = KeyLength();
    size_t total = 0;
    const uint8_t* previous = nullptr;
    for (int i = 1; i <= key_count_; ++i) {
        uint8_t* entry = Entry(i);
        size_t dup = 0;
        size_t trail = 0;
        PackingOf(entry, previous, k, Unique(), Compression(), dup, trail);
        // The counts are stored in the entry's own dup and trail bytes, where GetDup and GetTrail
        // read them.
        entry[k + kEntryDupOffset] = static_cast<uint8_t>(dup);
        entry[k + kEntryTrailOffset] = static_cast<uint8_t>(trail);
        total += PackedEntrySize(k, Compression(), dup, trail);
        // Each entry is compared with the whole previous key, not with its packed form.
        previous = entry;
    }
    // An overfull page keeps its true size in view until it is split; the
    // 16-bit field saturates rather than wraps.
    packed_size_ = static_cast<uint16_t>(std::min<size_t>(total, 0xFFFF));
}

size_t TPage::PackEntries(uint8_t* dest) const {
    const size_t k = KeyLength();
    if (key_count_ == 0) return 0;
    if (!IsCompressedLeaf()) {
        // Uncompressed forms store the first bytes of the K + 10 byte in-memory entry: the key and
        // reference, plus the subtree count on a non-leaf page. A leaf with k = 20 packs 24 bytes
        // per entry, so at most 170 entries fit in 4083 bytes.
        const size_t stored = IsLeaf() ? k + 4 : k + 8;
        if (size_t{key_count_} * stored > L::kEntryRoom) RaiseCorrupt();
        const size_t e = EntrySize();
        const uint8_t* entry = entries_.data();
        for (int i = 0; i < key_count_; ++i, entry += e, dest += stored) CopyBytes(dest, entry, stored);
        return size_t{key_count_} * stored;
    }
    const uint8_t compression = Compression();
    // Only modes 0 to 3 have an entry form.
    if (compression > kCompressBoth) RaiseCorrupt();
    const size_t zero_end = ZeroRunEnd(k, Unique());
    size_t at = 0;
    const uint8_t* previous = nullptr;
    for (int i = 1; i <= key_count_; ++i) {
        const uint8_t* key = Entry(i);
        size_t dup = 0;
        size_t trail = 0;
        PackingOf(key, previous, k, Unique(), compression, dup, trail);
        const size_t size = PackedEntrySize(k, compression, dup, trail);
        // The room is checked before any of this entry's bytes are written.
        if (at + size > L::kEntryRoom) RaiseCorrupt();
        uint8_t* out = dest + at;
        if (UsesDup(compression)) *out++ = static_cast<uint8_t>(dup);
        if (UsesTrail(compression)) *out++ = static_cast<uint8_t>(trail);
        // The key from dup on, without the zero run [zero_end - trail, zero_end).
        const size_t first_end = std::max(dup, zero_end - trail);
        CopyBytes(out, key + dup, first_end - dup);
        out += first_end - dup;
        const size_t second = std::max(dup, zero_end);
        CopyBytes(out, key + second, k - second);
        out += k - second;
        // The record number comes from the reference field behind the key.
        std::memcpy(out, key + k + kEntryRefOffset, 4);
        at += size;
        previous = key;
    }
    return at;
}

void TPage::DropEntries() {
    ZeroBytes(entries_.data(), size_t{key_count_} * EntrySize());
    key_count_ = 0;
}

void TPage::PrepareEntries(uint16_t count) {
    const size_t old_used = size_t{key_count_} * EntrySize();
    const size_t used = size_t{count} * EntrySize();
    EnsureCapacity(used);
    // Only a shrink needs zeroing; on growth the new bytes are already zero.
    if (used < old_used) ZeroBytes(entries_.data() + used, old_used - used);
    key_count_ = count;
}

// Every byte of the new entries is written here, so the entries of the
// page's former use are overwritten rather than cleared first.
void TPage::UnpackEntries(const uint8_t* source, uint16_t key_count) {
    const size_t k = KeyLength();
    const size_t e = EntrySize();
    // Dropping the entries before raising means no half-unpacked entries stay behind the error.
    auto fail = [this] {
        DropEntries();
        RaiseCorrupt();
    };
    if (key_count == 0) {
        DropEntries();
        // An empty compressed leaf must also report a packed size of 0.
        if (IsCompressedLeaf() && packed_size_ != 0) RaiseCorrupt();
        return;
    }
    // The key length is checked before any size is computed from it.
    if (k == 0 || k > kMaxKeyLength) fail();
    if (!IsCompressedLeaf()) {
        const size_t stored = IsLeaf() ? k + 4 : k + 8;
        // The count is bounded before PrepareEntries, so a corrupt count cannot make the buffer
        // grow.
        if (size_t{key_count} * stored > L::kEntryRoom) fail();
        PrepareEntries(key_count);
        uint8_t* entry = entries_.data();
        if (IsLeaf()) {
            for (int i = 0; i < key_count; ++i, entry += e, source += stored) {
                CopyBytes(entry, source, stored);
                // A leaf's stored form ends at the reference. The remaining bytes are zeroed
                // because the slot may still hold an entry from the page's earlier use.
                std::memset(entry + stored, 0, 6);  // subtree count, dup, trail
            }
        } else {
            for (int i = 0; i < key_count; ++i, entry += e, source += stored) {
                CopyBytes(entry, source, stored);
                std::memset(entry + stored, 0, 2);  // dup, trail
            }
        }
        return;
    }
    const uint8_t compression = Compression();
    if (compression > kCompressBoth) fail();
    const size_t packed = packed_size_;
    // The least one entry can take is its count bytes plus the record number with no key bytes: 5
    // for modes 1 and 2, 6 for mode 3. This bounds the key count before any memory is taken.
    const size_t smallest = compression == kCompressBoth ? 6 : 5;
    if (packed > L::kEntryRoom || size_t{key_count} * smallest > packed) fail();
    PrepareEntries(key_count);
    const size_t zero_end = ZeroRunEnd(k, Unique());
    const bool uses_dup = UsesDup(compression);
    const bool uses_trail = UsesTrail(compression);
    const size_t max_dup = MaxDup(k);
    size_t at = 0;
    uint8_t* key = entries_.data();
    const uint8_t* previous = nullptr;
    // Previous moves to the entry just rebuilt, so a dup copy always comes from the full previous
    // key.
    for (int i = 1; i <= key_count; ++i, previous = key, key += e) {
        size_t dup = 0;
        size_t trail = 0;
        if (uses_dup) {
            // Every byte read is checked against the packed size before it is read.
            if (at + 1 > packed) fail();
            dup = source[at++];
            // The first entry has no previous key: mode 3 ignores its byte,
            // mode 1 must hold 0 there.
            if (i == 1) {
                if (compression == kCompressDuplicates && dup != 0) fail();
                dup = 0;
            }
            if (dup > max_dup) fail();
        }
        if (uses_trail) {
            if (at + 1 > packed) fail();
            trail = source[at++];
            if (trail > MaxTrail(k, Unique(), dup)) fail();
        }
        const size_t middle = k - dup - trail;
        // Checks the rest of the entry in one step: the stored key bytes plus the record number.
        if (at + middle + 4 > packed) fail();
        if (dup > 0) CopyBytes(key, previous, dup);
        const size_t first_end = std::max(dup, zero_end - trail);
        CopyBytes(key + dup, source + at, first_end - dup);
        at += first_end - dup;
        // Puts back the zeros that were left out between the two stored runs.
        if (first_end < zero_end) ZeroBytes(key + first_end, zero_end - first_end);
        const size_t second = std::max(dup, zero_end);
        CopyBytes(key + second, source + at, k - second);
        at += k - second;
        std::memcpy(key + k + kEntryRefOffset, source + at, 4);
        at += 4;
        // Leaf entries have no subtree count. Dup and trail are kept, so GetDup and GetTrail work
        // without repacking.
        std::memset(key + k + kEntrySubtreeOffset, 0, 4);
        key[k + kEntryDupOffset] = static_cast<uint8_t>(dup);
        key[k + kEntryTrailOffset] = static_cast<uint8_t>(trail);
    }
    // Every packed byte must be used; leftover bytes mean the header's packed size disagrees with
    // the entries.
    if (at != packed) fail();
}

void TPage::ReadFromBuffer(uint8_t* image, bool allocating) {
    // The image is unscrambled in place, so the caller's buffer holds plain text afterwards.
    if (format_.Scrambled) UnscrambleBuffer(image, static_cast<int32_t>(kIndexPageSize), GetTableKeyPair());
    const uint8_t type = image[L::kPageType];
    const uint16_t count = LoadLE<uint16_t>(image + L::kKeyCount);
    // The raw header is copied before any check, so RawHeader shows this image even when the load
    // raises.
    std::memcpy(raw_header_.data(), image, L::kHeaderSize);
    prior_ = LoadLE<int32_t>(image + L::kPrior);
    next_ = LoadLE<int32_t>(image + L::kNext);
    // The packed size must be set before UnpackEntries, which uses it to bound the entry area.
    packed_size_ = LoadLE<uint16_t>(image + L::kPackedSize);
    page_type_ = type;
    freed_ = false;
    // A page taken from the free list keeps the header it read, but its entries are neither read
    // nor checked.
    if (allocating) {
        DropEntries();
    } else {
        if (type > kPageRootLeaf) RaiseCorrupt();
        UnpackEntries(image + L::kHeaderSize, count);
    }
    // A load leaves the page unmodified.
    SetModified(false);
}

void TPage::WriteToBuffer(uint8_t* buffer) {
    // Repacking first makes the header's packed size match the bytes PackEntries writes below.
    ComputePacking();
    buffer[L::kPageType] = page_type_;
    // A freed page writes count and packed size 0 and no entries, whatever it still holds in
    // memory.
    StoreLE<uint16_t>(buffer + L::kKeyCount, freed_ ? uint16_t{0} : key_count_);
    StoreLE<int32_t>(buffer + L::kPrior, prior_);
    StoreLE<int32_t>(buffer + L::kNext, next_);
    StoreLE<uint16_t>(buffer + L::kPackedSize, freed_ ? uint16_t{0} : packed_size_);
    const size_t packed = freed_ ? 0 : PackEntries(buffer + L::kHeaderSize);
    // The rest of the page is zero.
    std::memset(buffer + L::kHeaderSize + packed, 0, L::kEntryRoom - packed);
    // The raw header keeps the plain-text form, taken before scrambling.
    std::memcpy(raw_header_.data(), buffer, L::kHeaderSize);
    if (format_.Scrambled) ScrambleBuffer(buffer, static_cast<int32_t>(kIndexPageSize), GetTableKeyPair());
}

void TPage::Clear() {
    DropEntries();
    packed_size_ = 0;
    // The format is kept; only the contents and links reset, to the type whose value is 0.
    page_type_ = kPageRootNonLeaf;
    prior_ = 0;
    next_ = 0;
    freed_ = false;
    SetModified(false);
}

bool TPage::Assign(const TPage& other) {
    // Assigning a page to itself changes nothing and only reports its modified mark.
    if (&other == this) return IsModified();
    const size_t old_used = size_t{key_count_} * EntrySize();
    format_ = other.format_;
    packed_size_ = other.packed_size_;
    raw_header_ = other.raw_header_;
    prior_ = other.prior_;
    next_ = other.next_;
    page_type_ = other.page_type_;
    freed_ = other.freed_;
    // The format was copied first, so both pages now share the same entry size.
    const size_t used = size_t{other.key_count_} * other.EntrySize();
    EnsureCapacity(used);
    if (used > 0) std::memcpy(entries_.data(), other.entries_.data(), used);
    // Zeroing the bytes behind the copied entries keeps the invariant that the buffer's unused
    // tail is zero.
    if (used < old_used) ZeroBytes(entries_.data() + used, old_used - used);
    key_count_ = other.key_count_;
    SetModified(other.IsModified());
    return IsModified();
}

}  // namespace kelpar
