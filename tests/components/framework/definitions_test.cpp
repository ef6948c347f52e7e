// Index definitions, field definitions and the component model.
#include <gtest/gtest.h>

#include "components/framework/strings.h"
#include "components/support/fake_fixtures.h"

namespace kelpar::testing {
namespace {

// Field lists match case-blind and ignore spaces around ";"; an exact list beats a prefix, and the
// case-insensitive flag picks ByNameCI over ByName.
TEST(IndexDefs, FindTheIndexThatServesAFieldList) {
    FakeDataSet ds;
    ds.SetName("Books");
    TIndexDefs& defs = ds.IndexDefs();
    defs.Add("ByNameId", "Name;Id", {});
    defs.Add("ByName", "Name", {});
    defs.Add("ByNameCI", "Name", {ixCaseInsensitive});
    defs.Add("Expr", "Id", {ixExpression});
    EXPECT_EQ(defs.GetIndexForFields("name", false)->Name, "ByName") << "an exact match first";
    EXPECT_EQ(defs.GetIndexForFields("Name; Id", false)->Name, "ByNameId");
    EXPECT_EQ(defs.GetIndexForFields("Name", true)->Name, "ByNameCI");
    EXPECT_EQ(defs.GetIndexForFields("Id", false), nullptr) << "expression indexes never serve fields";
    defs.Clear();
    defs.Add("ByNameId", "Name;Id", {});
    EXPECT_EQ(defs.GetIndexForFields("Name", false)->Name, "ByNameId") << "else an index that begins with them";
    try {
        // FindIndexForFields is the throwing form: Id is not the leading field of ByNameId, so no
        // index serves it.
        defs.FindIndexForFields("Id");
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Books: No index for fields 'Id'");
    }
}

TEST(FieldDefs, NamesAreCaseBlindAndUniqueAndChangesAreBracketed) {
    // Counts DefChanged calls to show how many change signals the field definitions send.
    class Counting : public FakeDataSet {
    public:
        int Changes = 0;
        void DefChanged() override { ++Changes; }
    } ds;
    ds.FieldDefs().Add("Total", ftInteger);
    EXPECT_EQ(ds.Changes, 1);
    EXPECT_EQ(ds.FieldDefs().IndexOf("TOTAL"), 0);
    // A name that differs only in case counts as a duplicate.
    EXPECT_THROW(ds.FieldDefs().Add("total", ftString, 5), EDatabaseError);
    // Between BeginUpdate and EndUpdate the two adds send no signal; EndUpdate then sends one.
    ds.FieldDefs().BeginUpdate();
    ds.FieldDefs().Add("Total_1", ftInteger);
    ds.FieldDefs().Add("Total_2", ftInteger);
    EXPECT_EQ(ds.Changes, 1);
    ds.FieldDefs().EndUpdate();
    EXPECT_EQ(ds.Changes, 2);
    // FieldNo is one-based, so the third definition gets 3.
    EXPECT_EQ(ds.FieldDefs()[2].FieldNo, 3);
    // Each name is trimmed, and the empty entry between separators is dropped.
    EXPECT_EQ(SplitFieldNames(" a; ;b ;c"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(FieldDefs, DefaultFieldsFollowTheDefinitionsAndGetFieldListKeepsOrder) {
    auto ds = MakePeople(2);
    // ftADT has no field class, so of these four columns only three get default fields.
    ds->Columns.push_back({"Unmapped", ftADT});
    ds->Open();
    EXPECT_EQ(ds->FieldCount(), 3) << "a type without a field class gets no field";
    // The fields come back in the order named, not in column order.
    const std::vector<TField*> list = ds->GetFieldList("Name;Id");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->FieldName(), "Name");
    EXPECT_EQ(list[1]->FieldNo(), 1);
    EXPECT_THROW(ds->GetFieldList("Id;Nope"), EDatabaseError);
    // Several names give a variant array in the named order, so Name1 sits at index 1.
    const TVariant both = ds->FieldValues("Id;Name");
    ASSERT_TRUE(both.IsArray());
    EXPECT_EQ(std::get<TVariantArray>(both).Items[1].Base(), TVariant("Name1").Base());
}

class Watcher : public TComponent {
public:
    using TComponent::TComponent;
    std::vector<std::string> Seen;

protected:
    void Notification(TComponent* c, TOperation op) override {
        TComponent::Notification(c, op);
        // An inserted field is reported by kind since it has no name yet, while a removal reports
        // the component's name.
        const bool isField = op == opInsert && dynamic_cast<TField*>(c) != nullptr;
        Seen.push_back(std::string(op == opInsert ? "insert " : "remove ") + (isField ? "field" : c->Name()));
    }
};

TEST(Components, OwnersFreeTheirComponentsAndNotificationsArrive) {
    auto form = std::make_unique<TComponent>();
    auto* watcher = TComponent::Create<Watcher>(form.get());
    auto* field = TComponent::Create<TIntegerField>(form.get());
    // Seen holds one entry: the watcher records no notice of its own insertion.
    ASSERT_EQ(watcher->Seen.size(), 1u);
    EXPECT_EQ(watcher->Seen[0], "insert field") << "the new component is complete when announced";
    field->SetName("F");
    auto other = std::make_unique<Watcher>();
    // FreeNotification lets other hear of the field's removal even though form owns the field.
    field->FreeNotification(other.get());
    delete field;
    EXPECT_EQ(watcher->Seen.back(), "remove F");
    EXPECT_EQ(other->Seen.back(), "remove F");
    // Deleting the field removes it from form, leaving only the watcher.
    EXPECT_EQ(form->ComponentCount(), 1);
    form.reset();  // frees the watcher with it (the sanitizers would see a leak)
}

}  // namespace
}  // namespace kelpar::testing

namespace kelpar::testing {
namespace {

// SetText accepts both CRLF and LF breaks, and Text here writes CRLF after every line, the last
// one too; one SetText fires OnChange once.
TEST(StringList, SplitsJoinsAndSignalsOncePerUpdate) {
    TStringList sql;
    int changes = 0;
    sql.OnChange = [&] { ++changes; };
    sql.SetText("select *\r\nfrom t\nwhere a = 1");
    EXPECT_EQ(sql.Count(), 3);
    EXPECT_EQ(sql[2], "where a = 1");
    EXPECT_EQ(sql.Text(), "select *\r\nfrom t\r\nwhere a = 1\r\n");
    EXPECT_EQ(changes, 1);
    sql.BeginUpdate();
    sql.Clear();
    sql.Add("select 1");
    // Clear and Add inside the update bracket raise a single change, sent by EndUpdate.
    sql.EndUpdate();
    EXPECT_EQ(changes, 2);
}

// AppendRecord fills the fields in column order and posts; InsertRecord with a null required Id
// throws, and the failed insert is cancelled, leaving browse mode with three records.
TEST(DataSetRecords, InsertRecordPostsAndAFailureCancels) {
    auto ds = MakePeople(2);
    ds->Columns[0].Required = true;
    ds->Open();
    ds->AppendRecord({TVariant(3), TVariant("Three")});
    EXPECT_EQ(ds->RecordCount(), 3);
    EXPECT_EQ(ds->FieldByName("Name")->AsString(), "Three");
    EXPECT_THROW(ds->InsertRecord({TVariant(), TVariant("No id")}), EDatabaseError);
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(ds->RecordCount(), 3);
}

}  // namespace
}  // namespace kelpar::testing
