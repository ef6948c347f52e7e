// What the index file needs from the layers above it: the cursor that asks
// for a page and the data file's key fields (its shared table answers
// through TTableFileOwner, table_file_owner.h). The cursor implements these;
// the index file never reaches it any other way.
#pragma once

#include <cstdint>
#include <span>

#include "engine/files/index/index_path.h"

namespace kelpar {

class TIndexFile;

// The cursor on whose behalf a page is fetched.
class TIndexCursorLink {
public:
    virtual ~TIndexCursorLink() = default;
    // The cursor's current index: the descriptor slot (0 primary, 1..30
    // secondary, 31 the deleted-records index).
    virtual int IndexNo() const = 0;
    // The change check on a cache miss: true when the table had changed and
    // the cursor rebuilt its view (the fetch then returns no page).
    virtual bool ReadLockAndResync() = 0;
};

// The cursor that drives the B-tree page operations of its current index:
// it compares keys in the index's order, owns the descent path the
// operations walk back up, and reaches the index file through its table.
class TBTreeCursorLink : public TIndexCursorLink {
public:
    // -1, 0 or 1 as key1 orders before, equal to or after key2 over the first
    // length bytes, in the current index's order (descending fields and
    // collation included). Called for every probe of a page search.
    virtual int CompareKeys(const uint8_t* key1, const uint8_t* key2, uint16_t length) = 0;
    virtual TIndexPath& Path() = 0;
    virtual TIndexFile& IndexFile() = 0;
};

// One field of the data file as an index key sees it.
struct TKeyFieldInfo {
    int16_t FieldNo = 0;
    uint8_t FieldType = 0;
    uint16_t KeyLength = 0;  // bytes of the field's key image, without its flag byte
};

// The data file's fields, looked up by field number.
using TKeyFieldList = std::span<const TKeyFieldInfo>;

}  // namespace kelpar
