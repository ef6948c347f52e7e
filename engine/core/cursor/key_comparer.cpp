// The key order of one index (see key_comparer.h).
#include "engine/core/cursor/key_comparer.h"

#include "engine/files/index/index_desc.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/collation/collation.h"
#include "engine/library/collation/collation_locale.h"

namespace kelpar {

void TKeyComparer::LoadBytes(uint16_t key_length, bool descending) {
    count_ = 0;
    key_length_ = 0;
    locale_ = nullptr;
    language_id_ = kLanguageAnsiStandard;
    sort_id_ = SORT_DEFAULT;
    Add(key_length, false, descending);
}

void TKeyComparer::LoadFields(const TPart* parts, size_t count, bool record_id, bool index_descending,
                              uint16_t language_id, uint16_t sort_id) {
    count_ = 0;
    key_length_ = 0;
    language_id_ = language_id;
    sort_id_ = sort_id;
    locale_ = language_id == kLanguageAnsiStandard ? nullptr : collation::CollationLocale::Find(language_id, sort_id);
    size_t total = record_id ? kRecordIdLength : 0;
    for (size_t i = 0; i < count; ++i) total += parts[i].KeyLength + 1u;
    if (count > kMaxKeyFields || total > kMaxKeyLength) RaiseEngineError(KELPAR_INVALIDKEY);
    // Language 0 keeps a descending field's order in its complemented image,
    // so only the index's own direction is left to apply.
    if (language_id == kLanguageAnsiStandard) {
        LoadBytes(static_cast<uint16_t>(total), index_descending);
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        const TPart& part = parts[i];
        if (part.String) {
            Add(1, false, part.Descending);
            Add(part.KeyLength, true, part.Descending);
        } else {
            Add(static_cast<uint16_t>(part.KeyLength + 1), false, part.Descending);
        }
    }
    if (record_id) Add(kRecordIdLength, false, index_descending);
}

void TKeyComparer::Add(uint16_t length, bool collated, bool reversed) {
    if (length == 0) return;
    // Neighbouring byte runs of one direction compare as one run: the first
    // differing byte decides either way.
    if (!collated && count_ > 0) {
        TSegment& last = segments_[count_ - 1];
        if (!last.Collated && last.Reversed == reversed) {
            last.Length = static_cast<uint16_t>(last.Length + length);
            key_length_ = static_cast<uint16_t>(key_length_ + length);
            return;
        }
    }
    segments_[count_++] = TSegment{key_length_, length, collated, reversed};
    key_length_ = static_cast<uint16_t>(key_length_ + length);
}

int TKeyComparer::CompareCollated(const uint8_t* a, const uint8_t* b, size_t length) const {
    const char* s1 = reinterpret_cast<const char*>(a);
    const char* s2 = reinterpret_cast<const char*>(b);
    // At most length characters of each, never past a terminator: a prefix
    // search inside a string sees only the characters it covers.
    if (locale_ != nullptr) return locale_->Compare(collation::CompareMode::IgnoreNonSpace, s1, s2, length);
    return CompareStrings(language_id_, sort_id_, s1, s2, length, false);
}

}  // namespace kelpar
