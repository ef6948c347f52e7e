// Looking a record up by key in the view of the current index: a whole key
// of a unique index as given, anything shorter (or any key of an index that
// is not unique, whose keys end in a record identifier) as a prefix padded
// to the lowest key of the index's order that starts with it.
#include <algorithm>
#include <cstring>

#include "engine/core/cursor/cursor_read_scope.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/table/data_table.h"
#include "engine/files/index/index_header.h"
#include "engine/library/base/errors.h"

namespace kelpar {

bool TDataCursor::Find(bool is_key, const uint8_t* key, int32_t field_count, bool nearest, uint8_t partial_length,
                       uint8_t* record_out) try {
    TSessionCall call(SessionOf(directory_));
    OpenTable();
    if (IsRemote()) return RemoteFind(is_key, key, field_count, nearest, partial_length, record_out);
    if (IsPhysicalOrder() || key == nullptr) return false;
    TCursorReadScope read(*this);
    TKeyBuffer search{};
    const uint16_t significant = BuildBoundKey(is_key, key, field_count, partial_length, true, false, search.data());
    bool found = false;
    if (significant < GetKeyLength()) {
        // A prefix: the first key not below it, found when it starts so.
        SearchKey(search.data(), true, false);
        found = GetRecordCount() > 0 && has_current_key_ && physical_record_no_ > 0 &&
                CompareKeys(current_key_.data(), search.data(), significant) == 0;
    } else {
        found = SearchKey(search.data(), nearest, false);
    }
    // Beyond the last key (or an exact miss left where the cursor stood at
    // the end): on the last record of the view.
    if (eof_) GoToLast();
    // Read as every read is, computed columns included.
    if (physical_record_no_ > 0) ReadCurrentRecord(TReadDirection::Forward);
    if (record_out != nullptr) {
        if (physical_record_no_ > 0) {
            std::memcpy(record_out, record_.data(), RecordSize());
        } else {
            std::memset(record_out, 0, RecordSize());
        }
    }
    return found;
} catch (...) {
    LeaveFailedCall();
}

}  // namespace kelpar
