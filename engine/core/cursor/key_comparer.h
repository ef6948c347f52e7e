// The order of the keys of one index: the comparison that the B-tree page
// search asks of its cursor for every probe (TBTreeCursorLink::CompareKeys).
//
// A key is a run of key fields, each a not-null byte (1 value, 0 NULL)
// followed by the field's order-preserving image (fieldtypes.h), then for an
// index that is not unique the 4-byte record identifier (keybytes.h). How two
// keys compare over their first Len bytes:
//   - the deleted-records index: unsigned bytes, ascending;
//   - language 0: unsigned bytes, reversed for a descending index (a
//     descending field of an ascending index is already complemented in its
//     image, so the bytes alone decide);
//   - any other language: field by field, each reversed when the index or
//     the field is descending; a string's characters compare by the
//     language's collation (case counts; a case-blind index holds its
//     strings upper-cased), every other field, every not-null byte and the
//     record identifier (reversed only with the index) as unsigned bytes.
// A Len that ends inside a field compares only the bytes it covers; a string
// part covering none of its characters compares equal. Under a collation a
// prefix need not order as the whole strings do: case counts only where the
// letters tie, so "A" sorts after "a" while "Aa" sorts before "ab".
//
// Loading turns the index into a short table of segments: runs of key bytes
// that compare the same way (bytes or collated, direction) are merged, so a
// language-0 key or a key without strings is one memcmp. Collated parts
// compare their bytes first and call the collation only when they differ;
// the collation converts on the stack. Nothing is allocated per comparison.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelpar {

namespace collation {
class CollationLocale;
}  // namespace collation

class TKeyComparer {
public:
    // One key field as the comparison sees it, in key order.
    struct TPart {
        bool String = false;     // collated under a language other than 0
        uint16_t KeyLength = 0;  // image bytes, without the not-null byte
        bool Descending = false; // the index or the field is descending
    };

    // Plain unsigned bytes over the whole key (the deleted-records index, or
    // a key whose bytes already carry its order).
    void LoadBytes(uint16_t key_length, bool descending);
    // Field by field under a language (language 0: LoadBytes over the whole
    // key in the index's direction); record_id adds the 4-byte identifier
    // of a non-unique index, compared as bytes in the index's direction.
    // The parts' bytes must add up to at most the longest key.
    void LoadFields(const TPart* parts, size_t count, bool record_id, bool index_descending, uint16_t language_id,
                    uint16_t sort_id);

    // -1, 0 or 1 as key1 orders before, equal to or after key2 over their
    // first length bytes (at most the key length).
    int CompareKeys(const uint8_t* key1, const uint8_t* key2, uint16_t length) const {
        if (length > key_length_) length = key_length_;
        if (count_ == 1 && !segments_[0].Collated) {
            // The whole key in one direction: a single memcmp.
            const int c = __builtin_memcmp(key1, key2, length);
            const int sign = (c > 0) - (c < 0);
            return segments_[0].Reversed ? -sign : sign;
        }
        for (size_t i = 0; i < count_; ++i) {
            const TSegment& s = segments_[i];
            if (s.Offset >= length) break;
            const size_t n = s.Offset + s.Length <= length ? s.Length : size_t{length} - s.Offset;
            const int bytes = __builtin_memcmp(key1 + s.Offset, key2 + s.Offset, n);
            if (bytes == 0) continue;
            const int c = s.Collated ? CompareCollated(key1 + s.Offset, key2 + s.Offset, n) : (bytes < 0 ? -1 : 1);
            if (c != 0) return s.Reversed ? -c : c;
        }
        return 0;
    }

    uint16_t KeyLength() const { return key_length_; }
    // Segments after merging: 1 for a pure byte-order key.
    size_t SegmentCount() const { return count_; }

private:
    struct TSegment {
        uint16_t Offset = 0;
        uint16_t Length = 0;
        bool Collated = false;
        bool Reversed = false;
    };
    // 16 strings with their not-null bytes, plus the record identifier.
    static constexpr size_t kMaxSegments = 2 * 16 + 2;

    void Add(uint16_t length, bool collated, bool reversed);
    int CompareCollated(const uint8_t* a, const uint8_t* b, size_t length) const;

    std::array<TSegment, kMaxSegments> segments_{};
    size_t count_ = 0;
    uint16_t key_length_ = 0;
    uint16_t language_id_ = 0;
    uint16_t sort_id_ = 0;
    // Found once per load; nil when the language has no locale here (the
    // collation layer then falls back to byte order).
    const collation::CollationLocale* locale_ = nullptr;
};

}  // namespace kelpar
