// Deleting from a table without a primary index: its records stay in the
// order they were appended, so a new record always goes to the end and a
// deleted slot is never reused. The deleted chain then holds only the
// latest deleted record (an append empties it); the counts, the reopened
// files and the whole three-file check agree with that.
#include <gtest/gtest.h>

#include "engine/core/cursor/editing/editing_fixture.h"
#include "engine/files/data/data_file.h"
#include "engine/files/data/record.h"

namespace kelpar::testing {
namespace {

class NoPrimaryDeletesTest : public EditingFixture {
protected:
    void MakeUnkeyedStock() {
        TTableDefinition d = StockDefinition(false);
        d.Indexes[0] = TIndexDesc{};
        d.AllowNoPrimaryIndex = true;
        MakeStock("stock", false, &d);
    }
    static void Append(TDataCursor& c, const StockRow& row) {
        std::vector<uint8_t> image = Image(c, row);
        c.AppendRecord(image.data(), true);
    }
    // Deletes the record in physical position n of the view (1-based).
    static void DeleteNth(TDataCursor& c, int n) {
        std::vector<uint8_t> image(c.RecordSize());
        c.SetToBegin();
        for (int k = 0; k < n; ++k) ASSERT_EQ(c.GetNextRecord(image.data()), 0);
        c.DeleteRecord(image.data(), true);
    }
    static int32_t Link(TDataTable& table, int32_t n) {
        TRecord* r = nullptr;
        EXPECT_TRUE(table.GetRecord(nullptr, n, false, false, true, r));
        const int32_t link = r->GetDeleted() ? r->GetNextDeleted() : -1;
        table.ReleaseRecord(r);
        return link;
    }
};

TEST_F(NoPrimaryDeletesTest, DeletedSlotsAreNeverReusedAndTheFilesStaySound) {
    MakeUnkeyedStock();
    TDataCursor& c = Open();
    ASSERT_TRUE(c.GetNoPrimaryIndex());
    for (int i = 0; i < 5; ++i) Append(c, {"K" + std::to_string(i), "n", i});
    DeleteNth(c, 2);  // record 2
    DeleteNth(c, 4);  // record 5, the fourth left
    TDataTable& table = *c.Table();
    EXPECT_EQ(table.DataFile().Header().DeletedHead, 5);
    EXPECT_EQ(Link(table, 5), 0);
    EXPECT_EQ(Link(table, 2), 0);
    EXPECT_EQ(table.GetRecordCount(), 3);
    EXPECT_TRUE(TableFilesSound(table));

    // The next record goes to the end, and the chain is emptied.
    EXPECT_EQ(table.GetFirstFree(), 6);
    Append(c, {"NEW", "n", 9});
    EXPECT_EQ(c.PhysicalRecordNo(), 6);
    EXPECT_EQ(table.DataFile().Header().DeletedHead, 0);
    EXPECT_EQ(table.GetRecordCount(), 4);
    EXPECT_EQ(c.GetPhysicalRecordCount(), 6);
    EXPECT_TRUE(TableFilesSound(table));
    c.CloseCursor(true);

    // Stored and opened again (its first opening checks the files).
    EXPECT_TRUE(TableFilesSound(Folder(), "stock"));
    const std::map<int32_t, StockRow> rows = ReadAll();
    EXPECT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows.count(2), 0u);
    EXPECT_EQ(rows.count(5), 0u);
}

}  // namespace
}  // namespace kelpar::testing
