// What an edit tells the cursor's view about the record it changed, before
// the cursor returns to it (AppendRecord, ModifyRecord and DeleteRecord with
// reposition). The view keeps no ranges or bitmaps of its own yet: the
// table's active records are the visible ones, so nothing needs bringing up
// to date. The view's filters and ranges fill these in.
#include "engine/core/cursor/data_cursor.h"

namespace kelpar {

void TDataCursor::ViewRecordChanged(int32_t /*record_no*/) {}
void TDataCursor::ViewRecordDeleted(int32_t /*record_no*/) {}

}  // namespace kelpar
