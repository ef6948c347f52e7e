// The ring of record buffers: sized by the largest data link, each link's
// window following the active record while the dataset scrolls, Resync,
// and DisableControls / EnableControls.
#include <gtest/gtest.h>

#include <string>

#include "components/support/fake_fixtures.h"

namespace kelpar::testing {
namespace {

// The Ids a link shows, row by row (the active record is put back).
std::vector<int> WindowIds(TDataLink& link) {
    TDataSet* ds = link.DataSet();
    const int active = link.ActiveRecord();
    std::vector<int> ids;
    // RecordCount is the number of rows the link shows. Setting the link's active record makes the
    // dataset's fields read that row's buffer, so reading Id row by row gives the window from top
    // to bottom.
    for (int r = 0; r < link.RecordCount(); ++r) {
        link.SetActiveRecord(r);
        ids.push_back(ds->FieldByName("Id")->AsInteger());
    }
    link.SetActiveRecord(active);
    return ids;
}

// The fixture puts twenty people rows behind one source with two links of five and two rows. The
// ring is sized by the larger link, so it holds five buffers. The links are attached before Open,
// so the first fetch fills all five.
class BufferRing : public ::testing::Test {
protected:
    void SetUp() override {
        ds = MakePeople(20);
        source.SetDataSet(ds.get());
        wide.SetBufferCount(5);
        narrow.SetBufferCount(2);
        wide.SetDataSource(&source);
        narrow.SetDataSource(&source);
        ds->Open();
    }
    void TearDown() override {
        wide.SetDataSource(nullptr);
        narrow.SetDataSource(nullptr);
        source.SetDataSet(nullptr);
    }
    int ActiveId() { return ds->FieldByName("Id")->AsInteger(); }

    std::unique_ptr<FakeDataSet> ds;
    TDataSource source;
    // CountingLink counts the events it receives (Changed, Scrolled, Records, with LastScroll
    // giving the last scroll distance), and the tests reset these counters before measuring.
    CountingLink wide, narrow;
};

TEST_F(BufferRing, TwoLinksOfDifferentSizesFollowTheActiveRecord) {
    EXPECT_EQ(ds->BufferCount(), 5);
    EXPECT_EQ(ds->BufferRecordCount(), 5);
    // A walk over the rows, checked against the position it should reach.
    struct Step {
        int distance;  // 0: First, 99: Last
        int expectId;
    };
    // Each step starts from the previous position. Examples: {-1,1} twice means a Prior at the
    // first row stays on Id 1, {7,20} from Id 15 stops at the last row, and {12,13} then {-12,1}
    // cross the ring in both directions.
    const Step steps[] = {{1, 2}, {3, 5}, {1, 6}, {4, 10}, {-2, 8}, {-6, 2}, {-1, 1}, {-1, 1},
                          {99, 20}, {-4, 16}, {-1, 15}, {7, 20}, {0, 1}, {12, 13}, {-12, 1}};
    for (const Step& s : steps) {
        if (s.distance == 0) ds->First();
        else if (s.distance == 99) ds->Last();
        else ds->MoveBy(s.distance);
        SCOPED_TRACE("after moving to " + std::to_string(s.expectId));
        ASSERT_EQ(ActiveId(), s.expectId);
        for (CountingLink* link : {&wide, &narrow}) {
            const std::vector<int> ids = WindowIds(*link);
            // Twenty rows are more than either window, so each link always shows a full window of
            // its own buffer count.
            ASSERT_EQ(static_cast<int>(ids.size()), link->BufferCount());
            ASSERT_GE(link->ActiveRecord(), 0);
            ASSERT_LT(link->ActiveRecord(), link->BufferCount());
            EXPECT_EQ(ids[static_cast<size_t>(link->ActiveRecord())], s.expectId);
            // Within the ring, neighbouring rows hold consecutive Ids, because the fake returns
            // the people in Id order.
            for (size_t r = 1; r < ids.size(); ++r) EXPECT_EQ(ids[r], ids[r - 1] + 1) << "rows in cursor order";
        }
    }
}

TEST_F(BufferRing, ScrollingInsideTheRingFetchesNothingAndAtItsEdgeOneRecord) {
    // Fetches counts records the fake has read. After Open it covers the five buffered rows.
    const int fetched = ds->Fetches;
    ds->MoveBy(4);
    EXPECT_EQ(ds->Fetches, fetched) << "records 1-5 are already buffered";
    narrow.Scrolled = 0;
    // Moving from Id 5 to Id 6 leaves the ring. Exactly one record is fetched, Id 1 drops out, and
    // the two-row window's rows shift up by one, which is reported as a scroll of -1.
    ds->Next();
    EXPECT_EQ(ds->Fetches, fetched + 1);
    EXPECT_EQ(narrow.Scrolled, 1);
    EXPECT_EQ(narrow.LastScroll, -1) << "the narrow window's rows moved up by one";
    EXPECT_EQ(WindowIds(wide), (std::vector<int>{2, 3, 4, 5, 6}));
}

TEST_F(BufferRing, LinksResizeTheRingWhileOpen) {
    ds->MoveBy(7);  // buffers hold 4..8, Id 8 active
    CountingLink tall;
    // A nine-row link attached while the dataset is open grows the ring to nine and keeps Id 8
    // active inside the taller window.
    tall.SetBufferCount(9);
    tall.SetDataSource(&source);
    EXPECT_EQ(ds->BufferCount(), 9);
    EXPECT_EQ(ActiveId(), 8);
    EXPECT_EQ(WindowIds(tall).size(), 9u);
    EXPECT_EQ(WindowIds(tall)[static_cast<size_t>(tall.ActiveRecord())], 8);
    // Detaching the tall link shrinks the ring back to the largest remaining link, five.
    tall.SetDataSource(nullptr);
    EXPECT_EQ(ds->BufferCount(), 5);
    EXPECT_EQ(ActiveId(), 8) << "shrinking keeps the active record";
    EXPECT_EQ(WindowIds(wide)[static_cast<size_t>(wide.ActiveRecord())], 8);
}

TEST_F(BufferRing, ResyncKeepsTheActiveRecordAndItsPlace) {
    ds->MoveBy(7);  // Id 8 in the last buffer
    // After MoveBy(7) from Id 1, the ring holds Ids 4 to 8 and Id 8 sits in the last slot, index
    // 4.
    ASSERT_EQ(ds->ActiveRecord(), 4);
    // Row index 7 is Id 8, and column 1 is Name. Resync with no options rereads the buffers,
    // keeping Id 8 in slot 4 and showing the new name.
    ds->PutString(7, 1, "Renamed");  // another user changes the record
    ds->Resync({});
    EXPECT_EQ(ds->ActiveRecord(), 4);
    EXPECT_EQ(ActiveId(), 8);
    EXPECT_EQ(ds->FieldByName("Name")->AsString(), "Renamed");
    EXPECT_EQ(ds->RecNo(), 8);

    // Going to a bookmark resyncs exactly, centred on the record.
    const TBookmark mark = ds->GetBookmark();
    // With five buffers, centring puts Id 8 in slot 2, which gives the window 6 to 10.
    ds->GotoBookmark(mark);
    EXPECT_EQ(ds->ActiveRecord(), 2);
    EXPECT_EQ(ActiveId(), 8);
    EXPECT_EQ(WindowIds(wide), (std::vector<int>{6, 7, 8, 9, 10}));

    // The active record vanished: Resync settles on its neighbour.
    ds->Rows.erase(ds->Rows.begin() + 7);
    // The row at index 7 (Id 8) is erased from under the dataset, and Refresh then settles on its
    // neighbour Id 9.
    ds->Refresh();
    EXPECT_EQ(ActiveId(), 9);
}

TEST_F(BufferRing, DisableControlsHoldsEventsAndEnableControlsSendsOne) {
    wide.Changed = wide.Scrolled = wide.Records = 0;
    // The calls nest. The first EnableControls below still sends nothing, and only the second,
    // which balances both Disables, sends a single Changed with no Scrolled or Records events.
    ds->DisableControls();
    ds->DisableControls();
    ds->Next();
    ds->Last();
    ds->Edit();
    ds->FieldByName("Name")->SetAsString("Quiet");
    ds->Post();
    ds->EnableControls();
    EXPECT_EQ(wide.Changed + wide.Scrolled + wide.Records, 0);
    ds->EnableControls();
    EXPECT_EQ(wide.Changed, 1);
    EXPECT_EQ(wide.Scrolled + wide.Records, 0);
    // Last moved to Id 20 while the controls were disabled, so after enabling, the five-row window
    // shows 16 to 20.
    EXPECT_EQ(WindowIds(wide), (std::vector<int>{16, 17, 18, 19, 20})) << "the window caught up with the moves";
    // With controls enabled again, an ordinary Prior reports a scroll event to the link.
    ds->Prior();
    EXPECT_EQ(wide.Scrolled, 1);
}

TEST_F(BufferRing, LinksHearOpenCloseAndEditing) {
    EXPECT_TRUE(wide.Active());
    ds->Edit();
    EXPECT_TRUE(wide.Editing());
    ds->Cancel();
    EXPECT_FALSE(wide.Editing());
    // Closing deactivates the link and empties its window.
    ds->Close();
    EXPECT_FALSE(wide.Active());
    EXPECT_EQ(wide.RecordCount(), 0);
    // Closed while controls are disabled: the links still learn it.
    ds->Open();
    ds->DisableControls();
    ds->Close();
    EXPECT_FALSE(narrow.Active());
    // This balances the DisableControls above.
    ds->EnableControls();
}

}  // namespace
}  // namespace kelpar::testing

namespace kelpar::testing {
namespace {

TEST(DataLinks, ARowOutsideTheWindowCannotBecomeActive) {
    auto ds = MakePeople(3);
    TDataSource source;
    source.SetDataSet(ds.get());
    CountingLink link;
    // The window has five buffers, but the dataset has only three rows, so the link shows three
    // rows.
    link.SetBufferCount(5);
    link.SetDataSource(&source);
    ds->Open();
    EXPECT_EQ(link.RecordCount(), 3);
    link.SetActiveRecord(4);  // a buffer without a record
    link.SetActiveRecord(-1);
    // Both the empty buffer 4 and the negative index are ignored: the active row stays 0, and the
    // dataset still shows Id 1.
    EXPECT_EQ(link.ActiveRecord(), 0);
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 1);
    link.SetActiveRecord(2);
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 3);
    link.SetDataSource(nullptr);
}

}  // namespace
}  // namespace kelpar::testing

namespace kelpar::testing {
namespace {

// The using declarations make TDataSet's protected SetTempState and RestoreState callable from the
// test.
class TempStateDataSet : public FakeDataSet {
public:
    using TDataSet::RestoreState;
    using TDataSet::SetTempState;
};

TEST(DataSources, ReportStateAndDataChangesAndHideTemporaryStates) {
    TempStateDataSet ds;
    ds.Columns = {{"Id", ftInteger}};
    ds.PutInt(ds.AddRow(), 0, 1);
    TDataSource source;
    std::vector<TDataSetState> states;
    int dataChanges = 0;
    // The handlers log every state the source reports and count its data changes.
    source.OnStateChange = [&](TDataSource& s) { states.push_back(s.State()); };
    source.OnDataChange = [&](TDataSource&, TField*) { ++dataChanges; };
    source.SetDataSet(&ds);
    CountingLink link;
    link.SetDataSource(&source);
    ds.Open();
    ds.Edit();
    // Open reports dsBrowse and Edit reports dsEdit, with no other state in between.
    EXPECT_EQ(states, (std::vector<TDataSetState>{dsBrowse, dsEdit}));

    // A temporary state is invisible to links and leaves no modified mark.
    const int recordsBefore = link.Records;
    const TDataSetState old = ds.SetTempState(dsInsert);  // sends its field change
    // Inside the temporary dsInsert state the write sends no record event to the link, and after
    // RestoreState the record is not marked modified.
    ds.FieldByName("Id")->SetAsInteger(5);
    ds.RestoreState(old);
    EXPECT_EQ(link.Records, recordsBefore);
    EXPECT_FALSE(ds.Modified());
    EXPECT_EQ(ds.State(), dsEdit);

    const int before = dataChanges;
    // Back in dsEdit, the same kind of write counts as one data change and marks the record
    // modified.
    ds.FieldByName("Id")->SetAsInteger(6);
    EXPECT_EQ(dataChanges, before + 1);
    EXPECT_TRUE(ds.Modified());
    ds.Cancel();
    // Disabling the source deactivates its link even though the dataset stays open, and enabling
    // it reactivates the link.
    source.SetEnabled(false);
    EXPECT_FALSE(link.Active());
    source.SetEnabled(true);
    EXPECT_TRUE(link.Active());
    link.SetDataSource(nullptr);
    source.SetDataSet(nullptr);
}

}  // namespace
}  // namespace kelpar::testing
