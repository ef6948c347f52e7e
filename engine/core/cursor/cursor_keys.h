// Keys and bookmarks of a cursor: the key of a record under the current
// index, the key of the deleted-records index, the key order (TKeyComparer)
// and the bookmark that names a cursor position.
//
// IndexKey (K bytes, K = the index descriptor's KeyLength):
//   per key field, in the descriptor's order (at most 16):
//     1 byte            not-null byte (1 value, 0 NULL)
//     FieldKeyLength    the field's key image (fieldtypes.h); a NULL field's
//                       image is that of an all-zero value
//   not unique:
//     4 bytes           the record identifier, EncodeIntegerKey
//   K = sum of (FieldKeyLength + 1) [+ 4]; the fields take at most 522 bytes.
//
// Key of the deleted-records index "Sys Deleted" (slot 31, 5 bytes):
//   0   1 byte   the record's status byte (0 active, 1 deleted)
//   1   4 bytes  the record identifier, EncodeIntegerKey
//
// EngineBookmark (GetKeyLength bytes):
//   index order     the current key (K bytes; zeros without a current key)
//   physical order  the physical record number, int32 little-endian
//
// Every key, search-key, range-key and bookmark buffer holds 526 bytes
// (TKeyBuffer).
//
// How the cursor wires it: TDataCursor owns one TCursorKeys. Whenever it
// loads an index descriptor (opening, SwitchToIndex, an index recreated,
// a descriptor change seen by the change check) it calls LoadIndex with the
// slot, the descriptor, the table's data-file descriptors and record size
// and the table's language and sort identifiers; when it switches to
// physical order it calls SetPhysicalOrder(true). Its TBTreeCursorLink
// CompareKeys forwards to CompareKeys here; BuildKey / BuildRecordIdKey /
// GetKeyLength / CompareBookmarks forward one to one. GetBookmark takes the
// key at the cursor's current page slot (nil without one; remote: the key
// last received) and the physical record number. SetToBookmark first asks
// IsBookmarkUsable and answers "not found" without moving when it says no;
// otherwise it searches for the first GetKeyLength bytes (index order) or
// goes to BookmarkRecordNo (physical order).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/core/cursor/key_comparer.h"
#include "engine/files/index/index_desc.h"
#include "engine/library/values/fielddesc.h"

namespace kelpar {

inline constexpr size_t kKeyBufferSize = kMaxKeyLength;
using TKeyBuffer = std::array<uint8_t, kKeyBufferSize>;

// Bytes of a bookmark in physical order.
inline constexpr uint16_t kPhysicalBookmarkLength = 4;

class TCursorKeys {
public:
    void SetErrorNames(const std::string& table, const std::string& database) {
        table_name_ = table;
        database_name_ = database;
    }

    // Loads the order and the key layout of an index. The key fields are
    // found by field number among the table's descriptors; a key field that
    // is missing, a BLOB, without bytes in a record of record_size, or a key
    // length that differs from the sum of its fields raises
    // KELPAR_INDEXCORRUPT. Leaves physical order. A table without a
    // primary index has no order to load for slot 0: the cursor stays in
    // physical order. A cursor that writes the keys of every index keeps
    // one TCursorKeys per slot, loaded when its descriptor changes.
    void LoadIndex(int index_no, const TIndexDesc& index, const std::vector<TFieldDesc>& table_fields,
                   uint16_t record_size, uint16_t language_id, uint16_t sort_id);
    void SetPhysicalOrder(bool physical) { physical_ = physical; }
    bool PhysicalOrder() const { return physical_; }
    int IndexNo() const { return index_no_; }
    const TIndexDesc& IndexDesc() const { return index_; }
    const TKeyComparer& Comparer() const { return comparer_; }

    // 4 in physical order, else the current index's key length.
    uint16_t GetKeyLength() const { return physical_ ? kPhysicalBookmarkLength : comparer_.KeyLength(); }

    // The key of a record under the current index into key (room for the
    // key length); the record identifier of a non-unique key is taken from
    // id_record (the stored record when record is an edited copy).
    // Without a loaded index: KELPAR_INVALIDKEY.
    void BuildKey(const uint8_t* record, uint8_t* key, const uint8_t* id_record) const;
    // The deleted-records index's key of a record (5 bytes).
    static void BuildRecordIdKey(const uint8_t* record, uint8_t* key, const uint8_t* id_record);

    // The current index's order over the first length bytes.
    int CompareKeys(const uint8_t* key1, const uint8_t* key2, uint16_t length) const {
        return comparer_.CompareKeys(key1, key2, length);
    }

    // The bookmark of the position into bookmark (at least GetKeyLength
    // bytes, else KELPAR_INVALIDKEY): current_key in index order (nil: zeros),
    // physical_record_no in physical order.
    void GetBookmark(const uint8_t* current_key, int32_t physical_record_no, std::span<uint8_t> bookmark) const;
    // A bookmark shorter than the current key length (one taken in physical
    // order or under a shorter index) names no position of this order; only
    // its first GetKeyLength bytes count otherwise.
    bool IsBookmarkUsable(std::span<const uint8_t> bookmark) const { return bookmark.size() >= GetKeyLength(); }
    static int32_t BookmarkRecordNo(std::span<const uint8_t> bookmark);
    // -1, 0 or 1. An unusable bookmark orders after every usable one (as the
    // dataset orders a missing bookmark); two unusable ones by their bytes.
    int CompareBookmarks(std::span<const uint8_t> bookmark1, std::span<const uint8_t> bookmark2) const;

private:
    struct TKeyField {
        TFieldDesc Desc;
        uint16_t KeyOffset = 0;        // its not-null byte in the key
        bool ImageDescending = false;  // complemented by the image builder
    };

    [[noreturn]] void RaiseCorrupt(const TIndexDesc& index) const;

    int index_no_ = 0;
    TIndexDesc index_;
    bool loaded_ = false;
    bool record_id_index_ = false;
    bool physical_ = false;
    uint16_t language_id_ = 0;
    uint16_t sort_id_ = 0;
    uint16_t record_size_ = 0;
    std::vector<TKeyField> fields_;
    TKeyComparer comparer_;
    std::string table_name_;
    std::string database_name_;
};

}  // namespace kelpar
