// The sort key of a data file's records and its comparison.
#include <cstring>

#include "engine/files/data/data_sort.h"
#include "engine/files/data/record_image.h"
#include "engine/library/collation/collation.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"
#include "engine/files/data/data_bytes.h"

namespace kelpar {

TSortKeyLayout::TSortKeyLayout(const std::vector<TFieldDesc>& keys, bool upper_case, int16_t language_id,
                               uint16_t sort_id, uint16_t record_size)
    : keys_(keys), upper_case_(upper_case), language_id_(language_id), sort_id_(sort_id) {
    if (keys_.size() > kMaxSortKeyFields) RaiseEngineError(KELPAR_INVALIDKEY);
    size_t total = kSortKeyIdSize;
    for (const TFieldDesc& d : keys_) {
        const uint16_t length = FieldKeyLength(d);
        // BuildFieldKey reads and writes a fixed-size type by its type, not
        // by StoredSize: a descriptor that disagrees would take the read
        // past the record and the image past its key slot.
        const uint16_t fixed = FixedStoredSize(d.FieldType);
        if (fixed != 0 && d.StoredSize != fixed) RaiseEngineError(KELPAR_INVALIDKEY, {}, {}, {}, {}, d.FieldName);
        // The value is read from the image at Offset + 1 for the stored size
        // (which, checked above, is what BuildFieldKey reads for every type).
        const size_t read = std::max<size_t>(length, d.StoredSize);
        if (d.Offset < record_image::kRecordId || d.Offset + 1u + read > record_size) {
            RaiseEngineError(KELPAR_INVALIDKEY, {}, {}, {}, {}, d.FieldName);
        }
        lengths_.push_back(length);
        total += length + 1u;
    }
    if (total > UINT16_MAX) RaiseEngineError(KELPAR_INVALIDKEY);
    key_length_ = static_cast<uint16_t>(total);
}

void TSortKeyLayout::BuildSortKey(const uint8_t* image, uint8_t* key) const {
    // A string image ends at its terminator; the bytes behind it are part of
    // the compared key, so they must not carry what an earlier key left.
    std::memset(key, 0, key_length_);
    for (size_t i = 0; i < keys_.size(); ++i) {
        const TFieldDesc& d = keys_[i];
        key[0] = image[d.Offset];
        BuildFieldKey(d, image + d.Offset + 1, key, upper_case_, d.Descending != 0,
                      static_cast<uint16_t>(language_id_), sort_id_);
        key += lengths_[i] + 1u;
    }
    EncodeIntegerKey(data_bytes::GetI32(image + record_image::kRecordId), key);
}

namespace {
int Sign(int v) { return (v > 0) - (v < 0); }
}  // namespace

int TSortKeyLayout::CompareSortKeys(const uint8_t* a, const uint8_t* b, bool with_record_id) const {
    for (size_t i = 0; i < keys_.size(); ++i) {
        const TFieldDesc& d = keys_[i];
        const size_t length = lengths_[i] + 1u;
        int c = 0;
        if (language_id_ == kLanguageAnsiStandard) {
            // Descending order is already in the bytes.
            c = Sign(std::memcmp(a, b, length));
        } else if (d.FieldType == kFieldTypeString) {
            c = Sign(static_cast<int>(a[0]) - static_cast<int>(b[0]));
            if (c == 0 && lengths_[i] > 0) {
                c = Sign(CompareStrings(static_cast<uint16_t>(language_id_), sort_id_,
                                        reinterpret_cast<const char*>(a + 1), reinterpret_cast<const char*>(b + 1),
                                        lengths_[i], false));
            }
            if (d.Descending != 0) c = -c;
        } else {
            c = Sign(std::memcmp(a, b, length));
            if (d.Descending != 0) c = -c;
        }
        if (c != 0) return c;
        a += length;
        b += length;
    }
    return with_record_id ? Sign(std::memcmp(a, b, kSortKeyIdSize)) : 0;
}

}  // namespace kelpar
