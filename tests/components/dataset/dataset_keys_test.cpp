// The current index over a real table: switching the index, the set-key
// state's key buffers, and ranges from a master's fields that follow every
// move of the master.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/dataset/dataset_fixture.h"
#include "components/framework/data_source.h"
#include "components/framework/fields.h"
#include "platform/database_error.h"

namespace kelpar::testing {
namespace {

// Covers the dataset's current index over people rows with a unique primary index on Age and a
// ByName index. There are three parts: switching indexes, editing key buffers in the set-key state
// and turning them into a cursor range, and a master-detail link over an orders table.
// ColumnValues reads one column from First to Eof, so it also shows the order and range in force.
// In the master-detail test, every move of the master calls OnMasterChange, which re-ranges the
// detail on the master's Name and goes to its first record.
class DataSetKeys : public DataSetFixture {
protected:
    void SetUp() override {
        DataSetFixture::SetUp();
        // In primary order by Age these come out as Jones 30, Smith 40, Brown 50.
        MakePeople({{"Smith", "Leeds", 40}, {"Jones", "York", 30}, {"Brown", "Hull", 50}});
    }
    // Orders: Customer (string 20) and Item (string 20), indexed by customer.
    void MakeOrders(const std::vector<std::pair<std::string, std::string>>& rows) {
        TTableDefinition d;
        d.Fields = {Column("Customer", kFieldTypeString, 20), Column("Item", kFieldTypeString, 20)};
        // An empty unique primary index adds no record id, so the orders table has a zero-length
        // primary key, and AllowNoPrimaryIndex is set to match.
        d.Indexes.push_back(IndexOn(d, "", {}, true));
        d.Indexes.push_back(IndexOn(d, "ByCustomer", {1}));
        d.AllowNoPrimaryIndex = true;
        CreateTable("orders", d);
        TableWriter& w = Writer("orders");
        for (const auto& [customer, item] : rows) {
            std::vector<uint8_t> image = w.NewImage();
            w.PutString(image, "Customer", customer);
            w.PutString(image, "Item", item);
            w.Append(image);
        }
    }
    static std::vector<std::string> ColumnValues(TDataSet& ds, const std::string& field) {
        std::vector<std::string> values;
        for (ds.First(); !ds.Eof(); ds.Next()) values.push_back(ds.FieldByName(field)->AsString());
        return values;
    }
};

// Returns the message of an EDatabaseError, or an empty string when the action does not raise;
// other exception types pass through.
std::string ErrorText(const std::function<void()>& action) {
    try {
        action();
    } catch (const EDatabaseError& e) {
        return e.what();
    }
    return {};
}

TEST_F(DataSetKeys, SwitchingTheIndexChangesOrderKeysAndBookmarkSize) {
    TestDataSet& ds = MakeDataSet("people");
    ds.Open();
    EXPECT_EQ(ColumnValues(ds, "Name"), (std::vector<std::string>{"Jones", "Smith", "Brown"})) << "by age";
    // The bookmark size under the unique Age index, kept to compare with the ByName size.
    const size_t uniqueBookmark = ds.BufferLayout().BookmarkSize;
    ds.SwitchToIndex("ByName");
    EXPECT_EQ(ds.KeyFieldCount(), 1);
    EXPECT_EQ(ds.IndexFields()[0], 1);
    // ByName is not unique, so its key includes the record id and the bookmark takes the cursor's
    // whole key length.
    EXPECT_EQ(ds.BufferLayout().BookmarkSize, ds.Handle()->GetKeyLength());
    EXPECT_NE(ds.BufferLayout().BookmarkSize, uniqueBookmark);
    // The bookmark is the last area of each record buffer, so the buffer size grows with it.
    EXPECT_EQ(ds.RecBufSize(), ds.BookmarkOffset() + ds.BufferLayout().BookmarkSize);
    EXPECT_EQ(ColumnValues(ds, "Name"), (std::vector<std::string>{"Brown", "Jones", "Smith"}));
    ds.Last();
    const TBookmark mark = ds.GetBookmark();
    ds.First();
    ds.GotoBookmark(mark);
    EXPECT_EQ(ds.FieldByName("Name")->AsString(), "Smith");
    // An empty name returns to the primary index, so ages come back in ascending order.
    ds.SwitchToIndex("");
    EXPECT_EQ(ColumnValues(ds, "Age"), (std::vector<std::string>{"30", "40", "50"}));
    EXPECT_THROW(ds.SwitchToIndex("NoSuchIndex"), EDatabaseError);
}

TEST_F(DataSetKeys, SetKeyStateTakesOnlyIndexFieldsAndCancelRestoresTheKey) {
    TestDataSet& ds = MakeDataSet("people");
    ds.IndexName = "ByName";
    ds.Open();
    // Enters the set-key state on the range-start buffer; only fields of the current index may be
    // written.
    ds.SetKeyBuffer(kiRangeStart, true);
    EXPECT_EQ(ds.State(), dsSetKey);
    // City is not in ByName, so writing it is refused and the message carries the dataset's name.
    EXPECT_EQ(ErrorText([&] { ds.FieldByName("City")->SetAsString("York"); }),
              "people: Field City is not in the current index.");
    ds.FieldByName("Name")->SetAsString("Jones");
    // Post leaves the set-key state and marks the start buffer modified.
    ds.Post();
    EXPECT_EQ(ds.State(), dsBrowse);
    EXPECT_TRUE(ds.KeyBufferAt(kiRangeStart).Modified);
    // Reopening with false keeps the buffer's contents, so the posted Jones reads back.
    ds.SetKeyBuffer(kiRangeStart, false);
    EXPECT_EQ(ds.FieldByName("Name")->AsString(), "Jones") << "the key kept its value";
    ds.FieldByName("Name")->SetAsString("Other");
    // Cancel throws away Other and puts back the key saved when the buffer was opened.
    ds.Cancel();
    ds.SetKeyBuffer(kiRangeStart, false);
    EXPECT_EQ(ds.FieldByName("Name")->AsString(), "Jones") << "cancel restored the saved key";
    // This Cancel only leaves the set-key state before the end key is edited.
    ds.Cancel();
    // The edited start and end keys become a range of the cursor.
    ds.SetKeyBuffer(kiRangeEnd, true);
    ds.FieldByName("Name")->SetAsString("Smith");
    ds.Post();
    // The first call applies the new start and end keys and reports a change; repeating it with
    // the same keys reports none.
    EXPECT_TRUE(ds.SetCursorRange());
    EXPECT_FALSE(ds.SetCursorRange()) << "the same range again changes nothing";
    EXPECT_TRUE(ds.RangeActive());
    // The range runs from Jones to Smith inclusive, so Brown falls outside.
    EXPECT_EQ(ColumnValues(ds, "Name"), (std::vector<std::string>{"Jones", "Smith"}));
    // Clearing the range reports a change only once; after that there is nothing to clear.
    EXPECT_TRUE(ds.ResetCursorRange());
    EXPECT_FALSE(ds.ResetCursorRange());
    EXPECT_EQ(ColumnValues(ds, "Name"), (std::vector<std::string>{"Brown", "Jones", "Smith"}));
}

TEST_F(DataSetKeys, MasterDetailRangeFollowsItsMaster) {
    MakeOrders({{"Smith", "pen"}, {"Jones", "ink"}, {"Smith", "pad"}, {"Brown", "cap"}, {"Smith", "box"}});
    TestDataSet& master = MakeDataSet("people");
    master.IndexName = "ByName";
    TestDataSet& detail = MakeDataSet("orders");
    detail.IndexName = "ByCustomer";
    TDataSource source;
    source.SetDataSet(&master);
    TMasterDataLink link(&detail);
    link.SetFieldNames("Name");
    // The handler returns while the detail is closed and otherwise copies the master's Name into
    // the detail's range.
    link.OnMasterChange = [&] {
        if (!detail.Active()) return;
        detail.SetLinkRanges(link.Fields());
        detail.SetCursorRange();
        detail.First();
    };
    // The detail is open before the link is attached, so the first master move already finds it
    // active.
    detail.Open();
    link.SetDataSource(&source);
    master.Open();
    std::vector<std::vector<std::string>> items;
    // Brown, Jones and Smith each see only their own orders, and Smith's three keep their append
    // order within the shared key.
    for (master.First(); !master.Eof(); master.Next()) items.push_back(ColumnValues(detail, "Item"));
    EXPECT_EQ(items, (std::vector<std::vector<std::string>>{{"cap"}, {"ink"}, {"pen", "pad", "box"}}));
    // The loop ends on Smith, so Prior moves to Jones, and the range follows it to the single ink
    // order.
    master.Prior();
    EXPECT_EQ(ColumnValues(detail, "Item"), (std::vector<std::string>{"ink"}));
    // RecordCount counts only the records inside the current range.
    EXPECT_EQ(detail.RecordCount(), 1);
    // The link and source are unhooked while they are still in scope, because the datasets live on
    // in the fixture until TearDown.
    link.SetDataSource(nullptr);
    source.SetDataSet(nullptr);
}

}  // namespace
}  // namespace kelpar::testing
