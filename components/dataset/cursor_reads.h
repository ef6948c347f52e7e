// Reading calls of the cursor in the form the dataset needs them: a record
// copied into the caller's buffer and the ordinary ends of the view as a
// status (0, KELPAR_BOF, KELPAR_EOF, KELPAR_NOCURRREC) instead of an error.
// At an end the buffer is cleared. Each call is one read of the cursor
// (change check first, read lock released at the end).
#pragma once

#include <cstdint>

namespace kelpar {

class TDataCursor;

// The current record.
uint16_t ReadCurrentRecord(TDataCursor& cursor, uint8_t* buffer);
// One step forward (from BOF: the first record) / backward (from EOF: the
// last), then the record.
uint16_t ReadNextRecord(TDataCursor& cursor, uint8_t* buffer);
uint16_t ReadPriorRecord(TDataCursor& cursor, uint8_t* buffer);

}  // namespace kelpar
