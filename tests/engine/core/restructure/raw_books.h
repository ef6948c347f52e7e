// "books" made as the restructure tests want it: created with a definition
// of the test's own, and records put straight into the table under the
// record-id index, each image filled by the test.
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include "engine/core/cursor/data_cursor.h"

namespace kelpar::testing {

// Creates "books" with the definition (its fields then placed) through an
// exclusive cursor.
inline void CreateBooksAs(TDataDirectory& directory, TTableDefinition& d) {
    TDataCursor creator(directory);
    creator.SetTableName("books");
    creator.SetExclusive(true);
    creator.CreateTable(d);
}

// Puts one record into the cursor's table: a zeroed image with the new
// record's id, filled by fill, then its key in the record-id index. False
// when no record could be allocated.
inline bool PutRawRecord(TDataTable& table, TDataCursor& cursor,
                         const std::function<void(std::vector<uint8_t>& image)>& fill) {
    TRecord* r = nullptr;
    if (!table.AllocateRecord(nullptr, r)) return false;
    r->Clear(true);
    std::vector<uint8_t> image(table.GetRecordSize(), 0);
    std::memcpy(image.data() + record_image::kRecordId, r->GetImage() + record_image::kRecordId, 4);
    fill(image);
    r->SetData(image.data());
    const int32_t n = r->RecordNo();
    table.ReleaseRecord(r);
    table.IncRecordCount();
    TKeyBuffer key{};
    cursor.SelectRecordIdIndex();
    TDataCursor::BuildRecordIdKey(image.data(), key.data(), image.data());
    cursor.InsertKeyInTree(key.data(), n);
    return true;
}

}  // namespace kelpar::testing
