// A remote cursor's index management: the server switches, builds and drops
// the indexes; the client keeps its copy of the table's index descriptors in
// step with what the server accepted, and takes the index number and
// position the server reports.
#include <array>
#include <string>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/cursor/remote/cursor_remote.h"
#include "engine/core/table/data_table.h"
#include "engine/files/index/index_desc.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"

namespace kelpar {

void TDataCursor::RemoteSelectIndex(uint8_t index_no) {
    TDataTable& table = OpenTable();
    // An index the client has no descriptor of would give the cursor a key
    // layout read from an empty slot.
    if (index_no != kNoIndex && index_no != kRecordIdIndex && index_no > table.GetIndexCount()) {
        RaiseEngineError(KELPAR_UNCOMPRESS);
    }
    SelectIndex(index_no);
}

// The server selects indexes by name only: a secondary index by its
// descriptor's name, the primary index (and the physical order of a table
// without one) by the empty name. Physical order over a primary index and
// the internal index have no name to send.
void TDataCursor::RemoteSwitchIndex(int index_no) {
    TDataTable& table = OpenTable();
    std::string name;
    if (index_no >= 1 && index_no <= table.GetIndexCount() && index_no != kRecordIdIndex) {
        name = table.GetIndexDesc(index_no).IndexName;
    } else if (index_no != 0 && !(index_no == kNoIndex && table.GetNoPrimaryIndex())) {
        RaiseRemoteNotAvailable();
    }
    const uint8_t selected = remote_->Requests().SetIndexName(RemotePosition(), name, table.GetIndexCount());
    RemoteSelectIndex(selected);
    AdoptRemoteState();
}

void TDataCursor::RemoteAddSecondaryIndex(const TIndexDesc& desc, uint8_t flag) {
    TDataTable& table = OpenTable();
    // The client's descriptor list checks the definition (limits, name,
    // duplicates) before anything is sent, and gives the slot back when the
    // server refuses: the list always holds what the server holds.
    table.DefineSecondaryIndex(desc);
    const int slot = table.GetIndexCount();
    std::array<uint8_t, kIndexDescSize> image{};
    EncodeIndexDesc(desc, image.data());
    try {
        remote_->Requests().AddSecondaryIndex(RemotePosition(), image, flag);
    } catch (...) {
        try {
            table.DeleteIndexDesc(slot, true);
        } catch (...) {
            // The server's refusal is the error the caller needs.
        }
        throw;
    }
    AdoptRemoteState();
}

void TDataCursor::RemoteDeleteIndex(int slot, const std::string& name, bool remove_descriptor) {
    TDataTable& table = OpenTable();
    // The descriptors left once the server dropped the index: a reply
    // naming another is thrown out inside the exchange, so the caller of
    // this change hears it may have run.
    const int left = table.GetIndexCount() - (slot != 0 && remove_descriptor ? 1 : 0);
    const uint8_t selected = remote_->Requests().DeleteIndex(RemotePosition(), name, remove_descriptor, left);
    // The server dropped it: the client's list follows before the reported
    // index is checked against it.
    table.DeleteIndexDesc(slot, remove_descriptor);
    RemoteSelectIndex(selected);
    AdoptRemoteState();
}

}  // namespace kelpar
