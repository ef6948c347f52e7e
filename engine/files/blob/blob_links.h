// What the BLOB file asks of the cursor on whose behalf a block is fetched
// (the change check on a cache miss). The shared table that owns the file
// answers through TTableFileOwner (table_file_owner.h).
#pragma once

namespace kelpar {

class TBlobCursorLink {
public:
    virtual ~TBlobCursorLink() = default;
    // Takes the change-check lock and, when the table has changed, rebuilds
    // the cursor's view and returns true: the fetch is then abandoned.
    virtual bool ReadLockAndResync() = 0;
};

}  // namespace kelpar
