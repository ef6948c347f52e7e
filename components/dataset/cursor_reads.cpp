#include "components/dataset/cursor_reads.h"

#include "engine/core/cursor/data_cursor.h"

namespace kelpar {

uint16_t ReadCurrentRecord(TDataCursor& cursor, uint8_t* buffer) { return cursor.GetCurRecord(buffer, false); }

uint16_t ReadNextRecord(TDataCursor& cursor, uint8_t* buffer) { return cursor.GetNextRecord(buffer, false); }

uint16_t ReadPriorRecord(TDataCursor& cursor, uint8_t* buffer) { return cursor.GetPriorRecord(buffer, false); }

}  // namespace kelpar
