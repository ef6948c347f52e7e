// A remote cursor's record locks. The server takes and releases the locks
// (a record read with Lock, a change with Unlock, the unlock request); the
// client's table keeps the same bookkeeping as for a local lock, so two
// cursors of one process still cannot both hold one record.
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/cursor/remote/cursor_remote.h"
#include "engine/core/table/data_table.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"

namespace kelpar {

void TDataCursor::RemoteLockRecord(int32_t record_no) {
    TDataTable& table = OpenTable();
    if (record_no == 0) record_no = physical_record_no_;
    if (record_no <= 0) Raise(KELPAR_NOCURRREC);
    if (record_no > table.GetPhysicalRecordCount() || table.IsRecordMarked(record_no)) Raise(KELPAR_RECLOCKFAILED);
    RemoteRecordLocked(record_no);
}

void TDataCursor::RemoteRecordLocked(int32_t record_no) {
    TDataTable& table = OpenTable();
    // A number beyond the table the server reported cannot be noted (the
    // bitmaps are sized by it): the reply does not fit the table.
    if (record_no <= 0 || record_no > table.GetPhysicalRecordCount()) RaiseEngineError(KELPAR_UNCOMPRESS);
    table.LockRecord(record_no);
    table.SetRecordMark(record_no);
}

void TDataCursor::RemoteRecordUnlocked(int32_t record_no) {
    TDataTable& table = OpenTable();
    // The server released the lock; a record this process never noted as
    // locked has nothing to clear.
    if (table.IsRecordLocked(record_no)) table.UnlockRecord(record_no);
    table.ClearRecordMark(record_no);
}

void TDataCursor::RemoteWriteUnlockRecord(int32_t record_no) {
    remote_->Requests().WriteUnlockRecord(RemotePosition(), record_no);
    // 0 is the record of the server's last reply.
    RemoteRecordUnlocked(record_no == 0 ? remote_->Requests().State().PhysicalRecordNo : record_no);
}

}  // namespace kelpar
