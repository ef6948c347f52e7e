// Editing a real table through the dataset: record locks held by an edit
// and released by Post and Cancel, a stale record refused, inserts, appends
// with CopyOnAppend, deletes, and memo values through BLOB streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/dataset/dataset_fixture.h"
#include "components/dataset/kelpar_blob_stream.h"
#include "components/framework/fields.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/library/base/errors.h"
#include "platform/manual_services.h"
#include "support/child_process.h"

namespace kelpar::testing {
namespace {

// Returns the engine error code thrown by the action, or 0 when nothing is thrown. Exceptions of
// other types pass through.
uint16_t CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EKELPAREngineError& e) {
        return e.ErrorCode;
    }
    return 0;
}

// Returns the message of an EDatabaseError thrown by the action, or an empty string when nothing
// is thrown.
std::string ErrorText(const std::function<void()>& action) {
    try {
        action();
    } catch (const EDatabaseError& e) {
        return e.what();
    }
    return {};
}

// Every test starts with three people and a second cursor on the same table. The second cursor's
// lock attempts contend with the dataset's.
class DataSetEdit : public DataSetFixture {
protected:
    void SetUp() override {
        DataSetFixture::SetUp();
        MakePeople({{"Smith", "Leeds", 40}, {"Jones", "York", 30}, {"Brown", "Hull", 50}});
        other_ = std::make_unique<TDataCursor>(*directory_);
        other_->SetTableName("people");
        other_->OpenCursor();
        other_->SelectIndex(kNoIndex);
    }
    void TearDown() override {
        // The second cursor is closed before the base fixture tears down, so no cursor of the
        // table is left open.
        other_.reset();
        DataSetFixture::TearDown();
    }
    // Whether another cursor of the table can lock record n now.
    bool OtherCanLock(int32_t record_no) {
        // Any error from the lock counts as "cannot lock". A lock that succeeds is released at
        // once, so the probe itself holds nothing afterwards.
        if (CodeOf([&] { other_->LockRecord(record_no); }) != 0) return false;
        other_->WriteUnlockRecord(record_no);
        return true;
    }
    std::unique_ptr<TDataCursor> other_;
};

TEST_F(DataSetEdit, EditHoldsTheRecordLockUntilPostOrCancel) {
    TestDataSet& ds = MakeDataSet("people");
    ds.IndexName = "ByName";
    ds.Open();
    // In ByName order the rows are Brown, Jones, Smith, so one Next lands on Jones.
    ds.Next();  // Jones
    const int32_t jones = ds.Handle()->PhysicalRecordNo();
    ds.Edit();
    EXPECT_FALSE(OtherCanLock(jones));
    // Any physical record other than Jones's will do.
    EXPECT_TRUE(OtherCanLock(jones == 1 ? 2 : 1)) << "only that record is locked";
    ds.FieldByName("City")->SetAsString("Bath");
    ds.Cancel();
    EXPECT_TRUE(OtherCanLock(jones));
    // After Cancel, both the current value and the old value are York again.
    EXPECT_EQ(ds.FieldByName("City")->AsString(), "York");
    EXPECT_EQ(ds.FieldByName("City")->OldValue(), TVariant("York"));

    ds.Edit();
    EXPECT_FALSE(OtherCanLock(jones));
    ds.FieldByName("City")->SetAsString("Bath");
    ds.FieldByName("Name")->SetAsString("Zed");
    ds.Post();
    EXPECT_TRUE(OtherCanLock(jones));
    // Renaming to Zed moves the record to the end of the ByName order, and the dataset follows it
    // there.
    EXPECT_EQ(ds.FieldByName("Name")->AsString(), "Zed") << "on the posted record, in its new place";
    ds.Refresh();
    std::vector<std::string> names;
    for (ds.First(); !ds.Eof(); ds.Next()) names.push_back(ds.FieldByName("Name")->AsString() + "/" +
                                                           ds.FieldByName("City")->AsString());
    EXPECT_EQ(names, (std::vector<std::string>{"Brown/Hull", "Smith/Leeds", "Zed/Bath"}));
}

TEST_F(DataSetEdit, AnEditInAnotherProcessHoldsTheRecordUntilItsCancel) {
    const std::string folder = dir_.path();
    // The child sends 'L' once its edit holds the lock. 'C' makes it cancel, and it answers 'D'.
    // 'E' lets it exit with 0. The codes 1 to 3 show which step failed in the child.
    ChildProcess child([&](Channel& channel) {
        FreshEngine();
        TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Books", folder);
        TestDataSet theirs(*directory, "people");
        theirs.IndexName = "ByName";
        theirs.Open();
        if (!theirs.Locate("Name", TVariant("Jones"), {})) return 1;
        theirs.Edit();
        channel.Send('L');
        if (channel.Receive() != 'C') return 2;
        theirs.Cancel();
        channel.Send('D');
        return channel.Receive() == 'E' ? 0 : 3;
    });
    TestDataSet& ds = MakeDataSet("people");
    ds.IndexName = "ByName";
    ds.Open();
    ASSERT_TRUE(ds.Locate("Name", TVariant("Jones"), {}));
    ASSERT_EQ(child.Receive(), 'L');
    {
        // The retries run on a clock that moves only when they sleep.
        os::ManualServices services;
        os::ScopedServices scope(services);
        session_->SetLockRetryCount(3);
        EXPECT_EQ(CodeOf([&] { ds.Edit(); }), KELPAR_RECLOCKFAILED);
        EXPECT_EQ(ds.State(), dsBrowse);
    }
    child.Send('C');
    ASSERT_EQ(child.Receive(), 'D');
    ds.Edit();
    ds.FieldByName("City")->SetAsString("Bath");
    ds.Post();
    child.Send('E');
    EXPECT_EQ(child.Wait(), 0);
    ds.Refresh();
    EXPECT_EQ(ds.FieldByName("City")->AsString(), "Bath");
}

TEST_F(DataSetEdit, StaleBufferIsRefused) {
    TestDataSet& ds = MakeDataSet("people");
    ds.UsePhysicalOrder = true;
    ds.Open();
    // Another cursor changes the first record behind the dataset's back.
    ASSERT_TRUE(other_->GoToFirst());
    // Field 3 is Age: the record image is changed to 41 and written back, while the dataset's
    // buffer still holds 40.
    std::vector<uint8_t> image(other_->CurrentRecord(), other_->CurrentRecord() + other_->RecordSize());
    const int32_t age = 41;
    other_->PutField(3, image.data(), reinterpret_cast<const uint8_t*>(&age));
    other_->LockRecord(0);
    other_->ModifyRecord(image.data(), true, true);
    // The dataset's copy no longer matches the stored record, so Edit is refused.
    EXPECT_EQ(CodeOf([&] { ds.Edit(); }), KELPAR_KEYORRECDELETED);
    EXPECT_EQ(ds.State(), dsBrowse);
    EXPECT_TRUE(OtherCanLock(1)) << "the refused edit holds no lock";
    // Refresh re-reads the record, so the next Edit succeeds and sees 41.
    ds.Refresh();
    ds.Edit();
    EXPECT_EQ(ds.FieldByName("Age")->AsInteger(), 41);
    ds.Cancel();
}

TEST_F(DataSetEdit, InsertAppendCopyOnAppendAndDelete) {
    TestDataSet& ds = MakeDataSet("people");
    ds.IndexName = "ByName";
    ds.Open();
    ds.Insert();
    // An inserted record has no number until it is posted. Adams then sorts first and becomes
    // record 1.
    EXPECT_EQ(ds.RecNo(), -1);
    ds.FieldByName("Name")->SetAsString("Adams");
    ds.FieldByName("Age")->SetAsInteger(25);
    ds.Post();
    EXPECT_EQ(ds.FieldByName("Name")->AsString(), "Adams");
    EXPECT_EQ(ds.RecNo(), 1);
    EXPECT_EQ(ds.RecordCount(), 4);

    // Order is now Adams, Brown, Jones, Smith.
    ds.Last();  // Smith
    ds.SetCopyOnAppend(true);
    ds.Append();
    EXPECT_EQ(ds.FieldByName("Name")->AsString(), "Smith") << "a copy of the record that was active";
    EXPECT_EQ(ds.FieldByName("City")->AsString(), "Leeds");
    // The copy needs an age of its own: 40 is Smith's, and the unique index on Age would refuse
    // it.
    ds.FieldByName("Age")->SetAsInteger(41);
    ds.Post();
    EXPECT_EQ(ds.RecordCount(), 5);

    ds.Append();
    ds.FieldByName("Name")->SetAsString("Dup");
    ds.FieldByName("Age")->SetAsInteger(41);
    EXPECT_EQ(CodeOf([&] { ds.Post(); }), KELPAR_KEYVIOL) << "the primary index on Age is unique";
    // The failed Post keeps the insert open so the values can be fixed; Cancel discards it.
    EXPECT_EQ(ds.State(), dsInsert);
    ds.Cancel();

    ASSERT_TRUE(ds.Locate("Name", TVariant("Jones"), {}));
    ds.Delete();
    EXPECT_EQ(ds.RecordCount(), 4);
    EXPECT_FALSE(ds.Locate("Name", TVariant("Jones"), {}));
}

TEST_F(DataSetEdit, NewRecordsStartWithTheFieldDefaults) {
    TTableDefinition d;
    d.Fields = {Column("Code", kFieldTypeString, 6), Column("Qty", kFieldTypeInteger)};
    // The default is given as text and comes out as the integer 12 on Append. Code has no default
    // and starts null.
    d.Fields[1].DefaultValue = "12";
    CreateTable("stock", d);
    TestDataSet& ds = MakeDataSet("stock");
    ds.Open();
    ds.Append();
    EXPECT_EQ(ds.FieldByName("Qty")->AsInteger(), 12);
    EXPECT_TRUE(ds.FieldByName("Code")->IsNull());
    ds.FieldByName("Code")->SetAsString("A1");
    ds.Post();
    EXPECT_EQ(ds.RecordCount(), 1);
    EXPECT_EQ(ds.FieldByName("Qty")->AsInteger(), 12);
}

// Each test gets a table with a short Title and a memo Notes. The Notes field is kept in notes_
// for the tests to use.
class DataSetBlobs : public DataSetFixture {
protected:
    void SetUp() override {
        DataSetFixture::SetUp();
        TTableDefinition d;
        d.Fields = {Column("Title", kFieldTypeString, 10), Column("Notes", kFieldTypeBlob, 0, kSubTypeMemo)};
        CreateTable("books", d);
        ds_ = &MakeDataSet("books");
        ds_->Open();
        notes_ = ds_->FieldByName("Notes");
    }
    void AddBook(const std::string& title, const std::string& notes) {
        ds_->Append();
        ds_->FieldByName("Title")->SetAsString(title);
        // An empty notes string leaves the memo unset instead of writing an empty value.
        if (!notes.empty()) notes_->SetAsString(notes);
        ds_->Post();
    }
    TestDataSet* ds_ = nullptr;
    TField* notes_ = nullptr;
};

TEST_F(DataSetBlobs, ReadsAMemoInChunksAndLeavesNothingOpen) {
    std::string text(10000, 'x');
    // The repeating alphabet makes a chunk read out of order show up in the comparison.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    AddBook("Long", text);
    ds_->First();
    auto stream = ds_->CreateBlobStream(notes_, bmRead);
    std::vector<int64_t> chunks;
    std::string back;
    std::vector<char> chunk(4096);
    for (int i = 0; i < 4; ++i) {
        chunks.push_back(stream->Read(chunk.data(), 4096));
        back.append(chunk.data(), static_cast<size_t>(chunks.back()));
    }
    // 10000 bytes split into 4096 + 4096 + 1808, and the fourth read at the end returns 0.
    EXPECT_EQ(chunks, (std::vector<int64_t>{4096, 4096, 1808, 0}));
    EXPECT_EQ(back, text);
    // Seeking is clamped at 0 but may go past the end, as 10005 shows.
    EXPECT_EQ(stream->Seek(-20000, soCurrent), 0) << "the position never goes below 0";
    EXPECT_EQ(stream->Seek(-10, soEnd), 9990);
    EXPECT_EQ(stream->Seek(5, soEnd), 10005);
    EXPECT_EQ(stream->Read(chunk.data(), 10), 0) << "past the end reads nothing";
    // The stream holds one open BLOB until it is destroyed. Reading through AsString leaves none
    // open.
    EXPECT_EQ(ds_->Handle()->OpenBlobCount(), 1);
    stream.reset();
    EXPECT_EQ(ds_->Handle()->OpenBlobCount(), 0);
    EXPECT_EQ(notes_->AsString(), text);
    EXPECT_EQ(ds_->Handle()->OpenBlobCount(), 0);
}

TEST_F(DataSetBlobs, WriteStreamsNeedAnEditAndEmptyTheValue) {
    AddBook("One", "old text here");
    // Write and read-write streams need edit or insert mode. The message is prefixed with the
    // table name.
    EXPECT_EQ(ErrorText([&] { ds_->CreateBlobStream(notes_, bmWrite); }), "books: Table is not in edit or insert mode.");
    EXPECT_EQ(ErrorText([&] { ds_->CreateBlobStream(notes_, bmReadWrite); }),
              "books: Table is not in edit or insert mode.");
    ds_->Edit();
    {
        auto stream = ds_->CreateBlobStream(notes_, bmWrite);
        EXPECT_EQ(stream->Size(), 0) << "write mode empties the value";
        stream->Write("new", 3);
    }
    {
        // This stream sees "new" from the earlier stream, and appending "er" after it gives
        // "newer".
        auto again = ds_->CreateBlobStream(notes_, bmReadWrite);
        EXPECT_EQ(again->Size(), 3) << "a later stream of the edit sees the written value";
        again->Seek(0, soEnd);
        again->Write("er", 2);
    }
    ds_->Post();
    EXPECT_EQ(notes_->AsString(), "newer");
    EXPECT_EQ(ds_->Handle()->OpenBlobCount(), 0);
    // Even in edit mode, a read-only field refuses a write stream.
    notes_->SetReadOnly(true);
    ds_->Edit();
    EXPECT_EQ(ErrorText([&] { ds_->CreateBlobStream(notes_, bmWrite); }), "books: Field Notes cannot be modified.");
    ds_->Cancel();
    EXPECT_EQ(ds_->Handle()->OpenBlobCount(), 0);
}

TEST_F(DataSetBlobs, CancelDropsTheWrittenValue) {
    AddBook("One", "kept");
    ds_->Edit();
    notes_->SetAsString("dropped");
    // Setting a memo value keeps one BLOB open until Post or Cancel.
    EXPECT_EQ(ds_->Handle()->OpenBlobCount(), 1) << "open until the edit ends";
    ds_->Cancel();
    EXPECT_EQ(ds_->Handle()->OpenBlobCount(), 0);
    EXPECT_EQ(notes_->AsString(), "kept");
}

TEST_F(DataSetBlobs, SeventyMemoEditsInARow) {
    AddBook("One", "start");
    for (int i = 0; i < 70; ++i) {
        ds_->Edit();
        notes_->SetAsString("edit " + std::to_string(i));
        ds_->Post();
    }
    // After 70 posts no BLOB is left open, so open BLOBs do not pile up from edit to edit.
    EXPECT_EQ(notes_->AsString(), "edit 69");
    EXPECT_EQ(ds_->Handle()->OpenBlobCount(), 0);
    for (int i = 0; i < 70; ++i) AddBook("B" + std::to_string(i), "memo " + std::to_string(i));
    ds_->Last();
    EXPECT_EQ(notes_->AsString(), "memo 69");
}

TEST_F(DataSetBlobs, EngineFailuresOfWriteAndTruncateRaise) {
    AddBook("One", "text");
    ds_->Edit();
    auto stream = ds_->CreateBlobStream(notes_, bmReadWrite);
    // The engine's open value goes away under the stream.
    ds_->Handle()->FreeAllBlobs(true);
    EXPECT_NE(CodeOf([&] { stream->Write("x", 1); }), 0);
    EXPECT_NE(CodeOf([&] { stream->Truncate(); }), 0);
    stream.reset();
    ds_->Cancel();
    EXPECT_EQ(notes_->AsString(), "text");
}

TEST_F(DataSetBlobs, CopyOnAppendCopiesTheMemoToo) {
    AddBook("One", "the memo");
    ds_->SetCopyOnAppend(true);
    ds_->Append();
    EXPECT_EQ(notes_->AsString(), "the memo");
    ds_->FieldByName("Title")->SetAsString("Two");
    ds_->Post();
    EXPECT_EQ(ds_->Handle()->OpenBlobCount(), 0);
    ds_->Edit();
    notes_->SetAsString("changed");
    ds_->Post();
    ds_->First();
    // The first record keeps its memo, so changing the copy did not reach the original.
    EXPECT_EQ(notes_->AsString(), "the memo") << "the copy is a value of its own";
    ds_->Last();
    EXPECT_EQ(notes_->AsString(), "changed");
}

TEST_F(DataSetBlobs, EmptyDataSetGivesAnUnopenedStream) {
    auto stream = ds_->CreateBlobStream(notes_, bmRead);
    auto* blob = dynamic_cast<TKELPARBlobStream*>(stream.get());
    ASSERT_NE(blob, nullptr);
    // With no record there is nothing to open. Seek, Read and Write all return 0 instead of
    // raising.
    EXPECT_FALSE(blob->Opened());
    EXPECT_EQ(stream->Seek(0, soEnd), 0);
    char c;
    EXPECT_EQ(stream->Read(&c, 1), 0);
    EXPECT_EQ(stream->Write("x", 1), 0);
}

}  // namespace
}  // namespace kelpar::testing
