// Keys and bookmarks of a cursor (see cursor_keys.h).
#include "engine/core/cursor/cursor_keys.h"

#include <algorithm>
#include <cstring>

#include "engine/core/cursor/field_access.h"
#include "engine/files/data/record_image.h"
#include "engine/files/index/index_header.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/library/collation/collation.h"
#include "engine/library/values/fieldtypes.h"
#include "engine/library/values/keybytes.h"

namespace kelpar {

// Declared noreturn, so each check in LoadIndex calls it and carries on without an else; the error
// names the database, table and index.
void TCursorKeys::RaiseCorrupt(const TIndexDesc& index) const {
    RaiseEngineError(KELPAR_INDEXCORRUPT, {}, {}, database_name_, table_name_, {}, index.IndexName);
}

void TCursorKeys::LoadIndex(int index_no, const TIndexDesc& index, const std::vector<TFieldDesc>& table_fields,
                            uint16_t record_size, uint16_t language_id, uint16_t sort_id) {
    // Everything is checked before anything is taken over, so a refused
    // descriptor leaves the order loaded before it.
    std::vector<TKeyField> fields;
    std::array<TKeyComparer::TPart, kMaxKeyFields> parts{};
    // The deleted-records slot has no key field list: only its fixed 5-byte key length is checked.
    const bool record_id_index = index_no == kDeletedIndexSlot;
    uint32_t total = 0;
    if (record_id_index) {
        if (index.KeyLength != kDeletedIndexKeyLength) RaiseCorrupt(index);
    } else {
        const size_t count = KeyFieldListLength(index);
        if (count == 0) RaiseCorrupt(index);
        fields.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            const auto found = std::find_if(table_fields.begin(), table_fields.end(),
                                            [&](const TFieldDesc& d) { return d.FieldNo == index.KeyFields[i]; });
            if (found == table_fields.end()) RaiseCorrupt(index);
            const TFieldDesc& desc = *found;
            if (desc.FieldType == kFieldTypeBlob || desc.Computed != 0 || !TFieldAccess::HasRoom(desc, record_size)) {
                RaiseCorrupt(index);
            }
            const bool field_descending = index.FieldDescending[i] != 0;
            const uint16_t key_length = FieldKeyLength(desc);
            // An index descending as a whole leaves its fields' images as
            // they are and is ordered by the comparison instead.
            fields.push_back(TKeyField{desc, static_cast<uint16_t>(total), index.Descending == 0 && field_descending});
            // The comparer sees a field as descending when either the whole index or the field is,
            // while the key image is complemented only in the second case.
            parts[i] = TKeyComparer::TPart{desc.FieldType == kFieldTypeString, key_length,
                                           index.Descending != 0 || field_descending};
            // Each field takes its image plus the not-null byte before it. For example, images of
            // 4 and 10 bytes in a non-unique index give 5 + 11 = 16, then 20 with the identifier,
            // which must equal KeyLength.
            total += key_length + 1u;
        }
        // The field limit is checked before the identifier bytes are added, so it bounds the
        // fields alone.
        if (total > kMaxKeyFieldBytes) RaiseCorrupt(index);
        if (index.Unique == 0) total += kRecordIdLength;
        if (total != index.KeyLength) RaiseCorrupt(index);
    }

    // The comparer is replaced only after every check above has passed.
    if (record_id_index) {
        comparer_.LoadBytes(kDeletedIndexKeyLength, false);
    } else {
        comparer_.LoadFields(parts.data(), fields.size(), index.Unique == 0, index.Descending != 0, language_id,
                             sort_id);
    }
    // Loading an index always leaves physical order; SetPhysicalOrder must be called again after
    // any reload that should keep it.
    fields_ = std::move(fields);
    index_no_ = index_no;
    index_ = index;
    record_id_index_ = record_id_index;
    loaded_ = true;
    physical_ = false;
    language_id_ = language_id;
    sort_id_ = sort_id;
    record_size_ = record_size;
}

void TCursorKeys::BuildKey(const uint8_t* record, uint8_t* key, const uint8_t* id_record) const {
    if (!loaded_) RaiseEngineError(KELPAR_INVALIDKEY, {}, {}, database_name_, table_name_);
    if (record_id_index_) {
        BuildRecordIdKey(record, key, id_record);
        return;
    }
    // The whole key length is zeroed before the fields are written at their offsets.
    std::memset(key, 0, comparer_.KeyLength());
    const bool upper_case = index_.CaseInsensitive != 0;
    uint8_t value[kValueBufferSize];
    for (const TKeyField& f : fields_) {
        bool blank = false;
        TFieldAccess::ReadFieldValue(f.Desc, record, record_size_, value, blank);
        // Every NULL gets one image, whatever bytes its record kept.
        if (blank) std::memset(value, 0, sizeof value);
        uint8_t* at = key + f.KeyOffset;
        // The not-null byte goes first: a complemented image covers it too.
        at[0] = blank ? 0 : 1;
        BuildFieldKey(f.Desc, value, at, upper_case, f.ImageDescending, language_id_, sort_id_);
    }
    // The identifier fills the last 4 bytes and comes from id_record, so two records with equal
    // field values still get different keys.
    if (index_.Unique == 0) {
        EncodeIntegerKey(LoadLE<int32_t>(id_record + record_image::kRecordId),
                         key + comparer_.KeyLength() - kRecordIdLength);
    }
}

void TCursorKeys::BuildRecordIdKey(const uint8_t* record, uint8_t* key, const uint8_t* id_record) {
    std::memset(key, 0, kDeletedIndexKeyLength);
    // Static and reads no loaded state, so it works without LoadIndex; the status byte and the
    // identifier may come from two different record images.
    key[0] = record[record_image::kDeletedFlag];
    EncodeIntegerKey(LoadLE<int32_t>(id_record + record_image::kRecordId), key + 1);
}

void TCursorKeys::GetBookmark(const uint8_t* current_key, int32_t physical_record_no,
                              std::span<uint8_t> bookmark) const {
    const uint16_t length = GetKeyLength();
    if (bookmark.size() < length) RaiseEngineError(KELPAR_INVALIDKEY, {}, {}, database_name_, table_name_);
    // Only 4 bytes are written here; any bytes of bookmark past them keep their old contents.
    if (physical_) {
        StoreLE<int32_t>(bookmark.data(), physical_record_no);
    } else if (current_key != nullptr) {
        std::memcpy(bookmark.data(), current_key, length);
    } else {
        std::memset(bookmark.data(), 0, length);
    }
}

int32_t TCursorKeys::BookmarkRecordNo(std::span<const uint8_t> bookmark) {
    // A span shorter than 4 bytes is read as record number 0 instead of past its end.
    return bookmark.size() < kPhysicalBookmarkLength ? 0 : LoadLE<int32_t>(bookmark.data());
}

int TCursorKeys::CompareBookmarks(std::span<const uint8_t> bookmark1, std::span<const uint8_t> bookmark2) const {
    const bool usable1 = IsBookmarkUsable(bookmark1);
    const bool usable2 = IsBookmarkUsable(bookmark2);
    // An unusable bookmark sorts after a usable one. Two unusable ones compare by their common
    // bytes, then the shorter first, so {1,2} against {1,2,0} gives -1.
    if (!usable1 || !usable2) {
        if (usable1 != usable2) return usable1 ? -1 : 1;
        const size_t common = std::min(bookmark1.size(), bookmark2.size());
        const int c = common == 0 ? 0 : std::memcmp(bookmark1.data(), bookmark2.data(), common);
        if (c != 0) return c < 0 ? -1 : 1;
        return (bookmark1.size() > bookmark2.size()) - (bookmark1.size() < bookmark2.size());
    }
    // Physical bookmarks compare as signed record numbers: 7 against 12 gives -1.
    if (physical_) {
        const int32_t n1 = BookmarkRecordNo(bookmark1);
        const int32_t n2 = BookmarkRecordNo(bookmark2);
        return (n1 > n2) - (n1 < n2);
    }
    // Both spans are known to hold at least the key length, so only those bytes are compared and
    // any longer tail is ignored.
    return comparer_.CompareKeys(bookmark1.data(), bookmark2.data(), comparer_.KeyLength());
}

}  // namespace kelpar
