// The cursor's reading calls as the dataset uses them: a record copied into
// the caller's buffer (nil: only move) and the ordinary ends of the view as
// a status (0, KELPAR_BOF, KELPAR_EOF, KELPAR_NOCURRREC) instead of an
// error; at an end the buffer is cleared. The dataset browses without
// read-ahead and never locks through these.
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

// As ReadNextRecord / ReadPriorRecord, stepping over records the cursor's
// active filters reject where its order does not skip them itself (index
// order): a search under a temporary filter must land on a record of it.
uint16_t ReadNextFiltered(TDataCursor& cursor, uint8_t* buffer);
uint16_t ReadPriorFiltered(TDataCursor& cursor, uint8_t* buffer);

}  // namespace kelpar
