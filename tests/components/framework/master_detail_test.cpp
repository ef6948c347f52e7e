// A detail dataset following its master through the master data link, and
// the refusal of circular links.
#include <gtest/gtest.h>

#include "components/support/fake_fixtures.h"

namespace kelpar::testing {
namespace {

// The fixture's expectations read as a master with Ids 1, 2 and 3 in that order, and a detail of
// four orders linked to it by PersonId.
class MasterDetail : public ::testing::Test {
protected:
    void SetUp() override {
        master = MakePeople(3);
        detail = std::make_unique<FakeDataSet>();
        detail->SetName("Orders");
        detail->Columns = {{"OrderId", ftInteger}, {"PersonId", ftInteger}, {"Item", ftString, 10}};
        // Each pair is {OrderId, PersonId}. Person 1 has orders 10, 11 and 13, person 2 has none,
        // and person 3 has order 12, so each master record gives the detail a range of a different
        // size.
        const int orders[][2] = {{10, 1}, {11, 1}, {12, 3}, {13, 1}};
        for (auto& o : orders) {
            const int r = detail->AddRow();
            detail->PutInt(r, 0, o[0]);
            detail->PutInt(r, 1, o[1]);
        }
        masterSource.SetDataSet(master.get());
        // DetailField names the detail's column and the master link names the master's column, so
        // the detail shows the rows whose PersonId equals the current master's Id.
        detail->DetailField = "PersonId";
        detail->MasterLink().SetFieldNames("Id");
        detail->SetMasterSource(&masterSource);
        master->Open();
        detail->Open();
    }
    // Members are destroyed in reverse order, so masterSource goes before detail; clearing the
    // link first keeps detail from pointing at a destroyed source.
    void TearDown() override {
        detail->Close();
        detail->SetMasterSource(nullptr);
        masterSource.SetDataSet(nullptr);
    }
    // This walks the detail from First, so it moves the detail's cursor and returns the OrderIds
    // of the current range in the detail's order.
    std::vector<int> DetailOrders() {
        std::vector<int> ids;
        for (detail->First(); !detail->Eof(); detail->Next()) ids.push_back(detail->FieldByName("OrderId")->AsInteger());
        return ids;
    }

    std::unique_ptr<FakeDataSet> master, detail;
    TDataSource masterSource;
};

// The master moves from Id 1 (orders 10, 11, 13) to 2 (empty) to 3 (order 12) and back to 1 (three
// records); once it is closed, the detail shows all four rows.
TEST_F(MasterDetail, DetailShowsTheMastersRecordsAndFollowsEveryMove) {
    EXPECT_EQ(DetailOrders(), (std::vector<int>{10, 11, 13}));
    master->Next();
    EXPECT_TRUE(detail->IsEmpty());
    master->Next();
    EXPECT_EQ(DetailOrders(), (std::vector<int>{12}));
    master->First();
    EXPECT_EQ(detail->RecordCount(), 3);
    master->Close();
    EXPECT_EQ(DetailOrders(), (std::vector<int>{10, 11, 12, 13})) << "without a master, no range";
}

TEST_F(MasterDetail, CircularLinksAreRefused) {
    TDataSource detailSource;
    detailSource.SetDataSet(detail.get());
    EXPECT_TRUE(master->IsLinkedTo(&masterSource));
    EXPECT_TRUE(detail->IsLinkedTo(&detailSource));
    try {
        // The master would follow detailSource, whose dataset already follows the master, which
        // closes a loop.
        master->SetMasterSource(&detailSource);
        FAIL() << "a master may not follow its own detail";
    } catch (const EDatabaseError& e) {
        // The text is prefixed with the name of the dataset that refused, here the master.
        EXPECT_STREQ(e.what(), "People: Circular data links are not allowed.");
    }
    // The source side refuses the same loop.
    TDataSource loop;
    loop.SetDataSet(master.get());
    // The detail follows loop, which shows the master, so pointing loop at the detail would make
    // the detail follow itself.
    detail->SetMasterSource(&loop);
    EXPECT_THROW(loop.SetDataSet(detail.get()), EDatabaseError);
    // The fixture's link is restored for TearDown, and the local detailSource is detached before
    // it goes out of scope.
    detail->SetMasterSource(&masterSource);
    detailSource.SetDataSet(nullptr);
}

}  // namespace
}  // namespace kelpar::testing
