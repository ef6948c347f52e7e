/*
 * Each call forwards to the cursor's matching read with false as its second argument; the filtered
 * reads repeat their step until the record reached lies in the cursor's view.
 */
#include "components/dataset/cursor_reads.h"

#include "engine/core/cursor/data_cursor.h"

namespace kelpar {

uint16_t ReadCurrentRecord(TDataCursor& cursor, uint8_t* buffer) { return cursor.GetCurRecord(buffer, false); }

uint16_t ReadNextRecord(TDataCursor& cursor, uint8_t* buffer) { return cursor.GetNextRecord(buffer, false); }

uint16_t ReadPriorRecord(TDataCursor& cursor, uint8_t* buffer) { return cursor.GetPriorRecord(buffer, false); }

// Stops at the first nonzero status, so when no record ahead is in view, the end status comes back
// instead of a rejected record.
uint16_t ReadNextFiltered(TDataCursor& cursor, uint8_t* buffer) {
    uint16_t status = cursor.GetNextRecord(buffer, false);
    while (status == 0 && !cursor.IsRecordInView(cursor.PhysicalRecordNo())) status = cursor.GetNextRecord(buffer, false);
    return status;
}

uint16_t ReadPriorFiltered(TDataCursor& cursor, uint8_t* buffer) {
    uint16_t status = cursor.GetPriorRecord(buffer, false);
    while (status == 0 && !cursor.IsRecordInView(cursor.PhysicalRecordNo())) status = cursor.GetPriorRecord(buffer, false);
    return status;
}

}  // namespace kelpar
