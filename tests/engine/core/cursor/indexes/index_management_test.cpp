// Index management on the cursor: building a secondary index over existing
// records (sound trees, key length, progress), the build that fails and
// leaves no trace (duplicates under a unique index, an error part-way),
// deleting indexes (the current one included), switching by number and by
// name, and the internal index rebuilt after the index file was lost. Every
// change is followed by a check of the table's whole files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/session/data_session.h"
#include "engine/core/cursor/indexes/book_cursor_fixture.h"

namespace kelpar::testing {
namespace {

class IndexManagementTest : public BookCursorFixture {
protected:
    // count records with titles t<i mod distinct>, pages i.
    void Fill(int count, int distinct) {
        for (int i = 0; i < count; ++i) {
            char title[16];
            std::snprintf(title, sizeof title, "t%04d", (i * 7919) % distinct);
            Add(title, static_cast<int16_t>(i));
        }
    }
};

TEST_F(IndexManagementTest, AddedIndexHoldsEveryRecordInOrder) {
    CreateBooks();
    cursor_ = OpenBooks();
    Fill(600, 600);
    cursor_->AddSecondaryIndex(KeyOn("  ByTitle ", {1}));
    ASSERT_EQ(cursor_->GetIndexCount(), 1);
    const TIndexDesc d = cursor_->GetIndexDesc(1);
    EXPECT_EQ(d.IndexName, "ByTitle");
    EXPECT_EQ(d.KeyFieldCount, 1);
    EXPECT_EQ(d.KeyLength, 11 + 1 + 4);
    EXPECT_TRUE(TableFilesSound(*cursor_->Table()));
    // The cursor stays on its index (physical order) at the beginning.
    EXPECT_TRUE(cursor_->IsPhysicalOrder());
    cursor_->SetIndexName("bytitle");
    const std::vector<std::string> titles = Walk();
    ASSERT_EQ(titles.size(), 600u);
    EXPECT_TRUE(std::is_sorted(titles.begin(), titles.end()));
    // Written at once: the closed files are sound as well.
    cursor_.reset();
    EXPECT_TRUE(TableFilesSound(Folder(), "books"));
}

TEST_F(IndexManagementTest, KeyLengthsAndRefusedDescriptors) {
    TTableDefinition d;
    d.AllowNoPrimaryIndex = true;
    d.Fields = {Field(1, "A", kFieldTypeString, 250, 251, 9), Field(2, "B", kFieldTypeString, 250, 251, 261),
                Field(3, "C", kFieldTypeString, 16, 17, 513), Field(4, "D", kFieldTypeString, 17, 18, 531),
                Field(5, "M", kFieldTypeBlob, 0, 8, 550, kSubTypeMemo)};
    d.Indexes = {TIndexDesc{}};
    TDataCursor creator(*directory_);
    creator.SetTableName("wide");
    creator.SetExclusive(true);
    creator.CreateTable(d);
    cursor_ = std::make_unique<TDataCursor>(*directory_);
    cursor_->SetTableName("wide");
    cursor_->SetExclusive(true);
    cursor_->OpenCursor();
    // 252 + 252 + 18 = 522 bytes of key fields, and the record identifier.
    cursor_->AddSecondaryIndex(KeyOn("Longest", {1, 2, 3}));
    EXPECT_EQ(cursor_->GetIndexDesc(1).KeyLength, 526);
    cursor_->AddSecondaryIndex(KeyOn("LongestUnique", {1, 2, 3}, true));
    EXPECT_EQ(cursor_->GetIndexDesc(2).KeyLength, 522);
    struct Case {
        TIndexDesc desc;
        uint16_t code;
    };
    const Case cases[] = {
        {KeyOn("TooLong", {1, 2, 4}), KELPAR_INVALIDKEY},
        {KeyOn("NoFields", {}), KELPAR_INVALIDKEY},
        {KeyOn("Unknown", {1, 9}), KELPAR_INVALIDIDXDESC},
        {KeyOn("OnMemo", {5}), KELPAR_SEARCHCOLREQD},
        {KeyOn("longest", {3}), KELPAR_INDEXEXISTS},
        {KeyOn("1st", {3}), KELPAR_INVALIDINDEXNAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc.IndexName);
        EXPECT_EQ(CodeOf([&] { cursor_->AddSecondaryIndex(c.desc); }), c.code);
        EXPECT_EQ(cursor_->GetIndexCount(), 2);
    }
    EXPECT_TRUE(TableFilesSound(*cursor_->Table()));
}

TEST_F(IndexManagementTest, NeedsExclusiveWritableCursor) {
    CreateBooks({KeyOn("ByTitle", {1})});
    cursor_ = OpenBooks(false);
    EXPECT_EQ(CodeOf([&] { cursor_->AddSecondaryIndex(KeyOn("ByPages", {2})); }), KELPAR_NEEDEXCLACCESS);
    EXPECT_EQ(CodeOf([&] { cursor_->DeleteIndex("ByTitle", true); }), KELPAR_NEEDEXCLACCESS);
    cursor_.reset();
    cursor_ = std::make_unique<TDataCursor>(*directory_);
    cursor_->SetTableName("books");
    cursor_->SetExclusive(true);
    cursor_->SetReadOnly(true);
    cursor_->OpenCursor();
    EXPECT_EQ(CodeOf([&] { cursor_->AddSecondaryIndex(KeyOn("ByPages", {2})); }), KELPAR_OSEACCES);
    EXPECT_EQ(CodeOf([&] { cursor_->DeleteIndex("ByTitle", true); }), KELPAR_OSEACCES);
}

// A unique index over equal keys is refused as a whole: no record is
// dropped, and the slot and its pages are as before, ready for reuse.
TEST_F(IndexManagementTest, UniqueIndexOverDuplicatesIsRefusedAndUndone) {
    CreateBooks({KeyOn("ByPages", {2})});
    cursor_ = OpenBooks();
    Fill(500, 400);
    const auto before = cursor_->GetRecordCount();
    try {
        cursor_->AddSecondaryIndex(KeyOn("UniqueTitle", {1}, true));
        FAIL() << "duplicates were accepted";
    } catch (const EKELPAREngineError& e) {
        EXPECT_EQ(e.ErrorCode, KELPAR_KEYVIOL);
        EXPECT_EQ(e.ErrorIndex, "UniqueTitle");
    }
    EXPECT_EQ(cursor_->GetIndexCount(), 1);
    EXPECT_EQ(cursor_->GetRecordCount(), before);
    EXPECT_TRUE(TableFilesSound(*cursor_->Table()));
    cursor_.reset();
    EXPECT_TRUE(TableFilesSound(Folder(), "books"));
    // The freed pages serve the next index.
    cursor_ = OpenBooks();
    cursor_->AddSecondaryIndex(KeyOn("ByTitle", {1}));
    EXPECT_EQ(cursor_->GetIndexCount(), 2);
    EXPECT_TRUE(TableFilesSound(*cursor_->Table()));
    cursor_->SetIndexName("ByTitle");
    EXPECT_EQ(Walk().size(), 500u);
}

TEST_F(IndexManagementTest, FailurePartWayUndoesTheBuild) {
    CreateBooks();
    cursor_ = OpenBooks();
    Fill(800, 800);
    cursor_->SetIndexProgressHook([](TDataCursor&, int16_t percent) {
        if (percent >= 50) throw std::runtime_error("stopped");
    });
    EXPECT_THROW(cursor_->AddSecondaryIndex(KeyOn("ByTitle", {1})), std::runtime_error);
    EXPECT_EQ(cursor_->GetIndexCount(), 0);
    EXPECT_TRUE(TableFilesSound(*cursor_->Table()));
    EXPECT_TRUE(cursor_->IsPhysicalOrder());
}

TEST_F(IndexManagementTest, ProgressEveryStep) {
    session_->SetProgressSteps(20);
    CreateBooks();
    cursor_ = OpenBooks();
    Fill(237, 237);
    std::vector<int16_t> reported;
    cursor_->SetIndexProgressHook([&](TDataCursor&, int16_t percent) { reported.push_back(percent); });
    cursor_->AddSecondaryIndex(KeyOn("ByTitle", {1}));
    ASSERT_EQ(reported.size(), 20u);
    for (size_t i = 0; i < reported.size(); ++i) {
        EXPECT_GE(reported[i], static_cast<int16_t>(5 * (i + 1)));
        EXPECT_LT(reported[i], static_cast<int16_t>(5 * (i + 1) + 5));
    }
    EXPECT_EQ(reported.back(), 100);
}

TEST_F(IndexManagementTest, DeletingTheCurrentIndexReselects) {
    CreateBooks({KeyOn("ByTitle", {1}), KeyOn("ByPages", {2}), KeyOn("Both", {1, 2})});
    cursor_ = OpenBooks();
    Fill(400, 100);
    cursor_->SetIndexName("ByPages");
    cursor_->Skip(7);
    cursor_->DeleteIndex(" bypages ", true);
    EXPECT_EQ(cursor_->GetIndexCount(), 2);
    EXPECT_TRUE(cursor_->IsPhysicalOrder());
    EXPECT_TRUE(cursor_->Bof());
    EXPECT_EQ(cursor_->GetIndexDesc(2).IndexName, "Both");
    EXPECT_TRUE(TableFilesSound(*cursor_->Table()));
    EXPECT_EQ(CodeOf([&] { cursor_->DeleteIndex("ByPages", true); }), KELPAR_INVALIDINDEXNAME);
    EXPECT_EQ(CodeOf([&] { cursor_->SetIndexName("ByPages"); }), KELPAR_INVALIDINDEXNAME);
    // The index that moved down a slot is still whole.
    cursor_->SetIndexName("Both");
    const std::vector<std::string> titles = Walk();
    EXPECT_EQ(titles.size(), 400u);
    EXPECT_TRUE(std::is_sorted(titles.begin(), titles.end()));
    // Without removing the descriptor by number: the slot stays, emptied.
    cursor_->DeleteIndexByNumber(1, false);
    EXPECT_EQ(cursor_->GetIndexCount(), 2);
    EXPECT_EQ(cursor_->GetIndexDesc(1).RootPage, 0);
    cursor_->DeleteIndexByNumber(1, true);
    cursor_->DeleteIndex("Both", true);
    EXPECT_EQ(cursor_->GetIndexCount(), 0);
    cursor_.reset();
    EXPECT_TRUE(TableFilesSound(Folder(), "books"));
}

TEST_F(IndexManagementTest, SwitchingKeepsTheCurrentRecord) {
    CreateBooks({KeyOn("ByTitle", {1}), KeyOn("ByPages", {2})});
    cursor_ = OpenBooks();
    Fill(300, 300);
    cursor_->SwitchIndex(1);
    cursor_->SetToBegin();
    cursor_->Skip(40);
    const int32_t record = cursor_->PhysicalRecordNo();
    const std::string title = Title();
    cursor_->SwitchIndex(2);
    EXPECT_EQ(cursor_->PhysicalRecordNo(), record);
    cursor_->SetIndexName("BYTITLE");
    EXPECT_EQ(cursor_->IndexNo(), 1);
    EXPECT_EQ(Title(), title);
    // The same name in another case changes nothing.
    cursor_->Skip(3);
    const int32_t now = cursor_->PhysicalRecordNo();
    cursor_->SetIndexName("bytitle");
    EXPECT_EQ(cursor_->PhysicalRecordNo(), now);
    cursor_->SwitchIndex(kNoIndex);
    EXPECT_EQ(cursor_->PhysicalRecordNo(), now);
    EXPECT_EQ(CodeOf([&] { cursor_->SwitchIndex(3); }), KELPAR_OUTOFRANGE);
    // The internal index holds deleted records' keys too: no order to walk.
    EXPECT_EQ(CodeOf([&] { cursor_->SwitchIndex(kRecordIdIndex); }), KELPAR_OUTOFRANGE);
    EXPECT_EQ(cursor_->IndexNo(), kNoIndex);
    EXPECT_EQ(cursor_->PhysicalRecordNo(), now);
}

// A lost index file is made anew at opening; the internal index and the
// record count come back from the data file, in physical order.
TEST_F(IndexManagementTest, LostIndexFileIsRebuilt) {
    CreateBooks({KeyOn("ByTitle", {1})});
    cursor_ = OpenBooks();
    Fill(300, 300);
    cursor_.reset();
    ASSERT_EQ(std::remove((Folder() + "books.IDX").c_str()), 0);
    cursor_ = OpenBooks(false);
    EXPECT_TRUE(cursor_->IsPhysicalOrder());
    EXPECT_EQ(cursor_->GetRecordCount(), 300);
    EXPECT_EQ(Walk().size(), 300u);
    EXPECT_TRUE(TableFilesSound(*cursor_->Table()));
    // A second cursor of the open table does not insert the keys again.
    auto second = OpenBooks(false);
    EXPECT_EQ(second->GetRecordCount(), 300);
    second.reset();
    cursor_.reset();
    EXPECT_TRUE(TableFilesSound(Folder(), "books"));
}

TEST_F(IndexManagementTest, TableOperationsNeedAnOpenCursor) {
    CreateBooks();
    cursor_ = std::make_unique<TDataCursor>(*directory_);
    cursor_->SetTableName("books");
    cursor_->SetExclusive(true);
    EXPECT_NE(CodeOf([&] { cursor_->EmptyTable(); }), 0);
    EXPECT_NE(CodeOf([&] { cursor_->BackupIndexFile(); }), 0);
    EXPECT_NE(CodeOf([&] { cursor_->RestoreIndexFile(true, true); }), 0);
    EXPECT_NE(CodeOf([&] { cursor_->SortRecords({}, TSortOptions{}); }), 0);
    EXPECT_NE(CodeOf([&] { cursor_->AddSecondaryIndex(KeyOn("X", {1})); }), 0);
    // Header values of the closed table, as the open one gives them.
    EXPECT_EQ(cursor_->GetBlobBlockSize(), 512);
    EXPECT_EQ(cursor_->GetBlobBlockDataSize(), 512 - 18);
    cursor_->OpenCursor();
    EXPECT_EQ(cursor_->GetBlobBlockSize(), 512);
    Fill(20, 20);
    cursor_->EmptyTable();
    EXPECT_EQ(cursor_->GetRecordCount(), 0);
    EXPECT_TRUE(cursor_->Bof() && cursor_->Eof());
    EXPECT_TRUE(TableFilesSound(*cursor_->Table()));
    EXPECT_EQ(CodeOf([&] { cursor_->DeleteTable(); }), KELPAR_TABLEOPEN);
    cursor_->CloseCursor(true);
    cursor_->DeleteTable();
}

}  // namespace
}  // namespace kelpar::testing
