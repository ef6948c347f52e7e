// Opening, navigation and the editing flows of the dataset base over the
// in-memory dataset, and the errors for operations in the wrong state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/support/fake_fixtures.h"

namespace kelpar::testing {
namespace {

// Each test gets a fresh five-row People dataset with logging handlers attached, opened in browse
// mode on its first record; events keeps the order in which the insert, post and cancel hooks
// fired.
class DataSetFlows : public ::testing::Test {
protected:
    void SetUp() override {
        ds = MakePeople(5);
        // log makes a handler that appends name to events; only the pointer is kept, so each name
        // passed must be a string literal or other storage that outlives the dataset.
        auto log = [this](const char* name) { return [this, name](TDataSet&) { events.push_back(name); }; };
        ds->BeforeInsert = log("BeforeInsert");
        ds->OnNewRecord = [this](TDataSet& d) {
            // The new record is initialised before the handler sees it.
            events.push_back(d.FieldByName("Id")->IsNull() ? "OnNewRecord(null)" : "OnNewRecord(set)");
        };
        ds->AfterInsert = log("AfterInsert");
        ds->BeforePost = log("BeforePost");
        ds->AfterPost = log("AfterPost");
        ds->BeforeCancel = log("BeforeCancel");
        ds->AfterCancel = log("AfterCancel");
        // The handlers are assigned before Open, so every later insert, post or cancel in a test
        // is logged.
        ds->Open();
    }
    // Reads Name from the active record, which during edit or insert is the unposted buffer.
    std::string ActiveName() { return ds->FieldByName("Name")->AsString(); }

    std::unique_ptr<FakeDataSet> ds;
    std::vector<std::string> events;
};

TEST_F(DataSetFlows, OpensOnFirstRecordAndWalksBothWays) {
    EXPECT_TRUE(ds->Active());
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_TRUE(ds->Bof());
    EXPECT_EQ(ActiveName(), "Name1");
    ds->Next();
    ds->Next();
    EXPECT_EQ(ds->RecNo(), 3);
    // MoveBy returns the distance actually moved: from record 3 of 5 only 2 steps remain, so
    // asking for 10 stops on record 5 and sets Eof.
    EXPECT_EQ(ds->MoveBy(10), 2);
    EXPECT_TRUE(ds->Eof());
    EXPECT_EQ(ActiveName(), "Name5");
    ds->First();
    // Prior on the first record does not move; it sets Bof instead.
    ds->Prior();
    EXPECT_TRUE(ds->Bof());
    ds->Last();
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 5);
    ds->Close();
    EXPECT_EQ(ds->State(), dsInactive);
    EXPECT_EQ(ds->FieldCount(), 0) << "default fields go with the close";
}

TEST_F(DataSetFlows, EditPostWritesTheRowAndCancelRestoresIt) {
    ds->Next();
    ds->Edit();
    EXPECT_EQ(ds->State(), dsEdit);
    ds->FieldByName("Name")->SetAsString("Changed");
    EXPECT_TRUE(ds->Modified());
    ds->Post();
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(ActiveName(), "Changed");
    EXPECT_EQ(ds->RecNo(), 2);
    // Raw(1, 1) is zero-based row 1 (the second record) and column 1 (Name); reading it as a C
    // string expects a zero byte after the text.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ds->Raw(1, 1)->data())), "Changed");

    ds->Edit();
    ds->FieldByName("Name")->SetAsString("Dropped");
    // OldValue still gives the posted value, not the pending one, and that posted value is what
    // Cancel brings back.
    EXPECT_EQ(ds->FieldByName("Name")->OldValue().Base(), TVariant("Changed").Base());
    ds->Cancel();
    EXPECT_EQ(ActiveName(), "Changed");
}

TEST_F(DataSetFlows, InsertInitialisesTheRecordThenFiresTheNewRecordEvent) {
    ds->Next();
    ds->Insert();
    EXPECT_EQ(ds->State(), dsInsert);
    EXPECT_EQ(ds->RecNo(), -1) << "a new, unposted record has no number";
    // Exactly these three events fire, in this order, and no post or cancel event comes with them.
    EXPECT_EQ((std::vector<std::string>{"BeforeInsert", "OnNewRecord(null)", "AfterInsert"}), events);
    ds->FieldByName("Id")->SetAsInteger(99);
    ds->FieldByName("Name")->SetAsString("New");
    ds->Post();
    // The five initial rows plus the posted insert make six.
    EXPECT_EQ(ds->Rows.size(), 6u);
    EXPECT_EQ(ActiveName(), "New") << "the posted record stays the active one";

    // Cancelling an insert brings the record that was active back.
    ds->First();
    ds->Insert();
    ds->Cancel();
    EXPECT_EQ(ActiveName(), "Name1");
    // Still six, because the cancelled insert never reached Rows.
    EXPECT_EQ(ds->Rows.size(), 6u);
}

TEST_F(DataSetFlows, AppendGoesAfterTheLastRecordAndDeleteMovesOn) {
    // Append is called from the first record, yet the new row goes after the last one.
    ds->Append();
    ds->FieldByName("Id")->SetAsInteger(6);
    ds->Post();
    ds->Last();
    EXPECT_EQ(ds->FieldByName("Id")->AsInteger(), 6);

    ds->First();
    ds->Next();
    // Deleting record 2 (Name2) makes its successor Name3 active, and the count drops from six
    // back to five.
    ds->Delete();
    EXPECT_EQ(ActiveName(), "Name3");
    EXPECT_EQ(ds->RecordCount(), 5);
}

// On an empty dataset Edit switches to insert mode rather than failing, and Bof and Eof are both
// true.
TEST_F(DataSetFlows, EditingAnEmptyDataSetInserts) {
    auto empty = MakePeople(0);
    empty->Open();
    EXPECT_TRUE(empty->IsEmpty());
    EXPECT_TRUE(empty->Bof() && empty->Eof());
    empty->Edit();
    EXPECT_EQ(empty->State(), dsInsert);
    empty->FieldByName("Id")->SetAsInteger(1);
    empty->Post();
    EXPECT_EQ(empty->RecordCount(), 1);
    EXPECT_FALSE(empty->IsEmpty());
}

TEST_F(DataSetFlows, WrongStatesRaiseTheirMessages) {
    // message runs the action and returns the text of an EDatabaseError, or "no error" if nothing
    // throws; any other exception type propagates and fails the test.
    auto message = [](auto&& action) {
        try {
            action();
        } catch (const EDatabaseError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // Each message begins with the dataset name, People, and a colon; texts are compared exactly,
    // so the field error's final period matters.
    EXPECT_EQ(message([&] { ds->Post(); }), "People: Dataset not in edit or insert mode");
    EXPECT_EQ(message([&] { ds->FieldByName("Name")->SetAsString("x"); }),
              "People: Table is not in edit or insert mode.");
    EXPECT_EQ(message([&] { ds->FieldByName("Nope"); }), "People: Field 'Nope' not found");
    // While ReadOnlyData is set, Edit, Insert and Delete are all refused with the same message.
    ds->ReadOnlyData = true;
    EXPECT_EQ(message([&] { ds->Edit(); }), "People: Cannot modify a read-only dataset");
    EXPECT_EQ(message([&] { ds->Insert(); }), "People: Cannot modify a read-only dataset");
    EXPECT_EQ(message([&] { ds->Delete(); }), "People: Cannot modify a read-only dataset");
    ds->ReadOnlyData = false;
    ds->Edit();
    // A read-only field is refused even though the dataset is in edit mode.
    ds->FieldByName("Id")->SetReadOnly(true);
    EXPECT_EQ(message([&] { ds->FieldByName("Id")->SetAsInteger(3); }), "People: Field Id cannot be modified.");
    ds->Cancel();
    ds->Close();
    EXPECT_EQ(message([&] { ds->Next(); }), "People: Cannot perform this operation on a closed dataset");
    auto empty = MakePeople(0);
    empty->Open();
    // Delete on an open but empty dataset has its own message, distinct from the closed one.
    EXPECT_EQ(message([&] { empty->Delete(); }), "People: Cannot perform this operation on an empty dataset");
}

TEST_F(DataSetFlows, PostChecksRequiredFieldsFirstAndKeepsTheInsert) {
    ds->Close();
    // Columns are changed only while the dataset is closed, and reopening builds the fields from
    // them; Columns[0] is Id, as the expected message shows.
    ds->Columns[0].Required = true;
    ds->Open();
    ds->Insert();
    ds->FieldByName("Name")->SetAsString("No id");
    try {
        ds->Post();
        FAIL() << "Post must refuse a required field without a value";
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "People: Field 'Id' must have a value");
    }
    // A refused Post keeps the insert and its values, and AfterPost never fired, so the record can
    // be mended and posted.
    EXPECT_EQ(ds->State(), dsInsert);
    EXPECT_EQ(std::find(events.begin(), events.end(), "AfterPost"), events.end());
    ds->FieldByName("Id")->SetAsInteger(42);
    ds->Post();
    EXPECT_EQ(ds->Rows.size(), 6u);

    // The table numbers an auto-increment field itself.
    FakeDataSet counted;
    // No value is set for Seq before Post, yet Post must not throw.
    counted.Columns = {{"Seq", ftAutoInc, 0, true}};
    counted.Open();
    counted.Insert();
    EXPECT_NO_THROW(counted.Post());
}

TEST_F(DataSetFlows, PostErrorHandlerMayRetryOrAbort) {
    ds->Close();
    ds->Columns[0].Required = true;
    ds->Open();
    int calls = 0;
    // OnPostError runs when Post fails; after the handler sets Id, daRetry makes Post try again.
    ds->OnPostError = [&](TDataSet& d, const std::exception&, TDataAction& action) {
        ++calls;
        d.FieldByName("Id")->SetAsInteger(7);  // mend the record, then try again
        action = daRetry;
    };
    ds->Insert();
    ds->Post();
    // The handler ran once because the retry with Id 7 succeeded.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ds->State(), dsBrowse);

    // daAbort makes Post throw EAbort and leaves the insert pending, so Cancel is needed to return
    // to browse.
    ds->OnPostError = [](TDataSet&, const std::exception&, TDataAction& action) { action = daAbort; };
    ds->Insert();
    EXPECT_THROW(ds->Post(), EAbort);
    EXPECT_EQ(ds->State(), dsInsert);
    ds->Cancel();
}

TEST_F(DataSetFlows, ValidationSeesTheNewValueAndCanRefuseIt) {
    TField* name = ds->FieldByName("Name");
    std::string seen;
    // OnValidate can already read the new value through the field, and throwing from it rejects
    // that value.
    name->OnValidate = [&](TField& f) {
        seen = f.AsString();
        if (seen == "bad") throw EDatabaseError("refused");
    };
    ds->Edit();
    name->SetAsString("good");
    EXPECT_EQ(seen, "good");
    EXPECT_THROW(name->SetAsString("bad"), EDatabaseError);
    EXPECT_EQ(name->AsString(), "good") << "a refused value is not stored";
    ds->Cancel();
}

TEST_F(DataSetFlows, CalculatedAndLookupFieldsAreComputedIntoEachBuffer) {
    ds->Close();
    auto names = MakePeople(3);
    names->Open();
    // Fields owned by the dataset become persistent once SetDataSet attaches them, so Open creates
    // no default fields.
    auto* twice = new TIntegerField(ds.get());
    twice->SetFieldName("Twice");
    twice->SetFieldKind(fkCalculated);
    auto* looked = new TStringField(ds.get());
    looked->SetFieldName("Other");
    looked->SetFieldKind(fkLookup);
    looked->LookupDataSet = names.get();
    looked->KeyFields = "Id";
    looked->LookupKeyFields = "Id";
    looked->LookupResultField = "Name";
    // One data field is made for each of the three People columns; with Twice and Other that is
    // the five fields counted after Close.
    for (const FakeColumn& c : ds->Columns) {
        TField* data = CreateFieldOfType(ds.get(), c.Type);
        data->SetFieldName(c.Name);
        data->SetSize(c.Size);
        data->SetDataSet(ds.get());
    }
    twice->SetDataSet(ds.get());
    looked->SetDataSet(ds.get());
    // OnCalcFields fills each record buffer, so on record 2 Twice is 2 times 2, which is 4.
    ds->OnCalcFields = [](TDataSet& d) {
        d.FieldByName("Twice")->SetAsInteger(d.FieldByName("Id")->AsInteger() * 2);
    };
    ds->Open();
    EXPECT_FALSE(ds->DefaultFields());
    ds->Next();
    EXPECT_EQ(twice->AsInteger(), 4);
    EXPECT_EQ(looked->AsString(), "Name2");
    ds->Last();
    EXPECT_TRUE(looked->IsNull()) << "row 5 has no partner among three";
    // Editing a data field recalculates at once.
    ds->Edit();
    // Changing Id in edit mode recalculates both computed fields at once: Id 1 gives Twice 2 and
    // looks up Name1.
    ds->FieldByName("Id")->SetAsInteger(1);
    EXPECT_EQ(twice->AsInteger(), 2);
    EXPECT_EQ(looked->AsString(), "Name1");
    ds->Cancel();
    ds->Close();
    EXPECT_EQ(ds->FieldCount(), 5) << "persistent fields stay after closing";
}

TEST_F(DataSetFlows, BookmarksReturnToTheirRecord) {
    ds->MoveBy(3);
    const TBookmark mark = ds->GetBookmark();
    // A bookmark from this dataset is four bytes long.
    ASSERT_EQ(mark.size(), 4u);
    ds->First();
    ds->GotoBookmark(mark);
    EXPECT_EQ(ActiveName(), "Name4");
    // A null bookmark compares as greater than a real one, and two nulls compare as equal.
    EXPECT_EQ(ds->CompareBookmarks(nullptr, nullptr), 0);
    EXPECT_EQ(ds->CompareBookmarks(nullptr, mark.data()), 1);
    EXPECT_EQ(ds->CompareBookmarks(mark.data(), nullptr), -1);
    ds->Insert();
    EXPECT_TRUE(ds->GetBookmark().empty()) << "an unposted record has no bookmark";
    ds->Cancel();
}

TEST_F(DataSetFlows, MemoFieldsReadAndWriteThroughBlobStreams) {
    TField* memo = ds->FieldByName("Memo");
    EXPECT_TRUE(memo->IsBlob());
    EXPECT_EQ(memo->AsString(), "Text of 1");
    // DisplayText shows a placeholder for a memo, while AsString gives its content.
    EXPECT_EQ(memo->DisplayText(), "(MEMO)");
    auto stream = ds->CreateBlobStream(memo, bmRead);
    char chunk[4];
    EXPECT_EQ(stream->Read(chunk, 4), 4);
    // Seeking to the end returns the stream length, 9 bytes for "Text of 1".
    EXPECT_EQ(stream->Seek(0, soEnd), 9);
    EXPECT_EQ(stream->Read(chunk, 4), 0) << "reading at the end is no error";
    stream.reset();
    // A write stream is refused while the dataset is browsing.
    EXPECT_THROW(ds->CreateBlobStream(memo, bmWrite), EDatabaseError);
    ds->Edit();
    memo->SetAsString("Rewritten");
    ds->Post();
    EXPECT_EQ(memo->AsString(), "Rewritten");
    // Raw(0, 2) is the first row's Memo column, which now holds the posted text.
    EXPECT_EQ(std::string(ds->Raw(0, 2)->begin(), ds->Raw(0, 2)->end()), "Rewritten");
}

TEST_F(DataSetFlows, ExceptionHookReceivesErrorsButNotAborts) {
    std::vector<std::string> seen;
    // The previous handler is returned here and restored at the end, so later tests see the old
    // hook.
    TExceptionHandler old = SetApplicationExceptionHandler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            seen.push_back(x.what());
        }
    });
    try {
        ds->FieldByName("Missing");
    } catch (...) {
        // HandleApplicationException passes the exception being handled to the installed hook.
        HandleApplicationException();
    }
    try {
        // Abort raises the silent abort, which the hook must not receive, so only the
        // missing-field error is seen.
        Abort();
    } catch (...) {
        HandleApplicationException();
    }
    SetApplicationExceptionHandler(old);
    EXPECT_EQ(seen, (std::vector<std::string>{"People: Field 'Missing' not found"}));
}

}  // namespace
}  // namespace kelpar::testing
