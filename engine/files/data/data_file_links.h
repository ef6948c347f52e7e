// What the data file asks of the cursor above it (its shared table answers
// through TTableFileOwner, table_file_owner.h).
#pragma once

#include <cstdint>
#include <vector>

namespace kelpar {

// The cursor that asks for a record.
class TRecordCursor {
public:
    virtual ~TRecordCursor() = default;

    // Run on a record-cache miss unless change detection is strict: takes the
    // change-check lock and, when the table has changed, rebuilds the
    // cursor's view and answers true (the fetch then gives up).
    virtual bool ReadLockAndResync() = 0;
    // How many records from the one asked for onwards, in the direction of
    // travel, the cursor will visit one after the other and that lie next to
    // each other in the file: at least 1, at most maximum.
    virtual int32_t VisibleRunLength(int32_t maximum, bool forward) = 0;
    // The records the cursor will visit next after the one asked for, in
    // the order of its visits, wherever they lie in the file: a walk in
    // index order knows them from the entries of its current leaf. At most
    // maximum numbers go into numbers (cleared first); none when the cursor
    // cannot tell. A miss reads them with the record asked for, so that one
    // change check serves the steps that follow.
    virtual void FollowingRecordNos(int32_t maximum, std::vector<int32_t>& numbers) {
        (void)maximum;
        numbers.clear();
    }
};

}  // namespace kelpar
