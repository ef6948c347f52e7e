// The deleted chain where an append takes its slot. Opening checks nothing
// per slot: a chain that loops, leaves the file or reaches a live record is
// found at its head, the one record the append reads anyway, and linked anew
// there under the append's write lock by the repair of a cut write (from the
// records' deleted flags). A loop shows as a live head once an append took
// one of its slots again, or as a head linked to itself.
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/table/data_table.h"
#include "engine/files/data/record.h"
#include "engine/library/base/errors.h"

namespace kelpar {

void TDataCursor::RelinkBrokenDeletedChain() try {
    TSessionCall call(SessionOf(directory_));
    TDataTable& table = OpenTable();
    TDataFile& data = table.DataFile();
    // A table without a primary index never reuses a slot.
    if (table.NoPrimaryIndex()) return;
    const int32_t head = data.Header().DeletedHead;
    if (head == 0) return;
    bool sound = head > 0 && head < data.Header().NextRecordNo;
    if (sound) {
        // The write lock's refresh came first: no change check is due.
        TRecord* record = nullptr;
        for (int attempt = 0; record == nullptr; ++attempt) {
            CheckRestart(attempt);
            if (!table.GetRecord(nullptr, head, false, false, true, record)) record = nullptr;
        }
        sound = data.ChainHeadSound(*record);
        table.ReleaseRecord(record);
    }
    if (sound) return;
    // A transaction's writes wait for its commit, and the repair writes the
    // files at once: the chain is left for the next append outside one.
    if (table.InTransaction()) {
        Raise(KELPAR_FILECORRUPT,
              "The table's deleted-record chain is broken; the next append outside a transaction links it anew");
    }
    // What this process still holds back (an exclusive table's writes)
    // reaches the files first: the repair reads them as the files hold them.
    FlushBuffers(true, false, true, true, table.HasBlobFields());
    table.VerifyFiles(true);
    RepairKeepingView();
    SaveChangeCounters();
    Resynchronise();
} catch (...) {
    LeaveFailedCall();
}

}  // namespace kelpar
