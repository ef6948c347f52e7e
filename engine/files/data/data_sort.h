// What the sort of a data file needs from its surroundings, and its key.
//
// The SQL engine orders, de-duplicates and groups its result tables by
// rewriting their data files in key order (TDataFile::SortRecords). The
// session's folders and the index file live above the table files, so they
// come in through TDataSortHost; the grouping callbacks of the query come in
// through TSortOptions.
//
// Sort key of a record, kSortKeyIdSize + the sum over the key fields of
// (FieldKeyLength + 1) bytes:
//   per key field, in order   1                 the field's null byte
//                             FieldKeyLength    the order-preserving value image
//   then                      4                 the record identifier (EncodeIntegerKey)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/library/values/fielddesc.h"

namespace kelpar {

inline constexpr size_t kSortKeyIdSize = 4;
inline constexpr size_t kMaxSortKeyFields = 1024;
// How the names of a sort's run files begin (then digits, then ".TMP"). The
// private folder may be the tables' folder: the removal of the run files a
// killed sort left takes only names that begin so, never a user's file.
inline constexpr const char* kSortRunFilePrefix = "KSORTRUN";

// The session and table around a sort.
class TDataSortHost {
public:
    virtual ~TDataSortHost() = default;
    // The session's private folder for temporary files; empty for none.
    virtual std::string PrivateDir() = 0;
    // The folder the program started in, used when there is no private folder.
    virtual std::string StartupDir() = 0;
    // The index file's record count after a sort that dropped records.
    virtual void SetIndexRecordCount(int32_t count) = 0;
};

// (query, first, source, target): with first, target becomes the first row
// of a new group; without, source is folded into the group row target.
using TSortAccumulate = std::function<void(void* query, bool first, uint8_t* source, uint8_t* target)>;
// (query, false, row, row): completes a group row.
using TSortFinish = std::function<void(void* query, bool first, uint8_t* source, uint8_t* target)>;
// (query, false, row, row): whether a finished group row is kept.
using TSortFilter = std::function<bool(void* query, bool first, uint8_t* source, uint8_t* target)>;

struct TSortOptions {
    bool UpperCase = false;  // strings compare upper-cased
    bool Distinct = false;   // only the first record of each run of equal keys
    void* Query = nullptr;   // passed unchanged to every callback
    bool Grouping = false;   // each run of equal keys folded into one row
    TSortAccumulate OnAccumulate;
    bool Finishing = false;
    TSortFinish OnFinish;
    bool Filtering = false;
    TSortFilter OnFilter;
};

// The key fields of a sort and the comparison of their keys.
class TSortKeyLayout {
public:
    // Refuses (KELPAR_INVALIDKEY) more than kMaxSortKeyFields fields, a field
    // outside a record of record_size bytes, a fixed-size type whose
    // StoredSize is not its type's size, and a key longer than 16 bits hold.
    TSortKeyLayout(const std::vector<TFieldDesc>& keys, bool upper_case, int16_t language_id, uint16_t sort_id,
                   uint16_t record_size);

    uint16_t KeyLength() const { return key_length_; }
    // The key of a record image into key (KeyLength bytes).
    void BuildSortKey(const uint8_t* image, uint8_t* key) const;
    // -1, 0 or 1; without with_record_id records equal in every key field
    // compare equal.
    int CompareSortKeys(const uint8_t* a, const uint8_t* b, bool with_record_id) const;

private:
    std::vector<TFieldDesc> keys_;
    std::vector<uint16_t> lengths_;  // FieldKeyLength of each key field
    bool upper_case_;
    int16_t language_id_;
    uint16_t sort_id_;
    uint16_t key_length_ = 0;
};

}  // namespace kelpar
