/*
 * Serves the field and index descriptors of source tables. Each call first checks through
 * OpenCursorOf that the table has a cursor and raises KELPAR_NOTINITIALIZED when it has none.
 */
#include "engine/sql/binding/cursor_catalogue.h"

#include "engine/core/cursor/data_cursor.h"
#include "engine/library/base/errorcodes.h"
#include "engine/library/base/errors.h"
#include "engine/sql/query/source_table.h"

namespace kelpar {

namespace {

const TDataCursor& OpenCursorOf(const TSourceTable& table) {
    if (!table.Cursor)
        RaiseEngineError(KELPAR_NOTINITIALIZED, {}, {}, table.TableName, {}, {}, {},
                         "The source table is not open");
    return *table.Cursor;
}

}  // namespace

const std::vector<TFieldDesc>& TCursorCatalogue::Fields(const TSourceTable& table) {
    // Called only for its check; the fields come from the table's own list, not from the cursor.
    OpenCursorOf(table);
    return table.TableFields;
}

std::vector<TIndexDesc> TCursorCatalogue::Indexes(const TSourceTable& table) {
    const TDataCursor& cursor = OpenCursorOf(table);
    std::vector<TIndexDesc> indexes;
    // Slot 0 stays in the list without a primary index (no key fields).
    indexes.push_back(cursor.GetNoPrimaryIndex() ? TIndexDesc{} : cursor.GetIndexDesc(0));
    const int count = cursor.GetIndexCount();
    // Slots run from 1 to count inclusive, so the list holds count + 1 entries and each vector
    // position equals its slot.
    for (int slot = 1; slot <= count; ++slot) indexes.push_back(cursor.GetIndexDesc(slot));
    return indexes;
}

}  // namespace kelpar
