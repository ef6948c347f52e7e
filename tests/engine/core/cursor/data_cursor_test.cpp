// The cursor over real tables: modes, opening (read-only files, passwords),
// hooks, field access, bookmarks, clones and changes seen across cursors
// and processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <random>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/cursor/data_cursor.h"
#include "engine/core/support/core_fixture.h"
#include "engine/files/data/data_header.h"
#include "engine/files/index/btree_test_cursor.h"
#include "engine/library/values/keybytes.h"
#include "support/child_process.h"

namespace kelpar::testing {
namespace {

// SetUp opens a directory in which each test creates and opens its tables.
class DataCursorTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        directory_ = OpenDirectory();
    }
    // Books with three titles; no indexes, so the cursor reads in physical order.
    void MakeBooks() {
        MakeTable("books");
        TDataTable* t = nullptr;
        ASSERT_EQ(directory_->OpenTable("books", t, Shared()), 0);
        // Each book gets 1 as its page count.
        for (const char* title : {"alpha", "beta", "gamma"}) AppendBook(*t, title, 1);
        t->IncRecordCount();
        t->FlushBuffers(false, true, true, false, false);
        // The table is closed, so a cursor opens it fresh from its files.
        ASSERT_EQ(directory_->CloseTable(t, true), 0);
    }
    // The modes are set before OpenCursor because the setters are refused while the cursor is
    // open.
    std::unique_ptr<TDataCursor> Open(const std::string& name = "books", bool exclusive = false) {
        auto c = std::make_unique<TDataCursor>(*directory_);
        c->SetTableName(name);
        c->SetExclusive(exclusive);
        c->OpenCursor();
        return c;
    }
    // A physical-order bookmark is the record number as four little-endian bytes, matching the key
    // length of 4 in that order.
    static std::vector<uint8_t> Physical(int32_t n) {
        std::vector<uint8_t> b(4);
        StoreLE<int32_t>(b.data(), n);
        return b;
    }
    // The buffer holds the ten title characters plus a terminator. A NULL title reads as "".
    static std::string Title(const TDataCursor& c) {
        std::array<uint8_t, 11> v{};
        bool blank = false;
        c.GetField(1, c.CurrentRecord(), v.data(), blank);
        return blank ? "" : std::string(reinterpret_cast<const char*>(v.data()));
    }
    TDataDirectory* directory_ = nullptr;
};

TEST_F(DataCursorTest, ModesOnlyWhileClosedAndOpenCloseAreIdempotent) {
    MakeBooks();
    TDataCursor c(*directory_);
    // The folder and the ".DAT" extension are stripped from the name.
    c.SetTableName(Folder() + "books.DAT");
    EXPECT_EQ(c.TableName(), "books");
    c.OpenCursor();
    // A second open does nothing more: the table's open count stays 1.
    c.OpenCursor();
    EXPECT_TRUE(c.IsOpen());
    EXPECT_EQ(directory_->FindTable("books", false)->OpenCount(), 1);
    // Every mode setter except SetQueryResult raises KELPAR_TABLEOPEN while the cursor is open.
    EXPECT_EQ(CodeOf([&] { c.SetTableName("books"); }), KELPAR_TABLEOPEN);
    EXPECT_EQ(CodeOf([&] { c.SetExclusive(false); }), KELPAR_TABLEOPEN);
    EXPECT_EQ(CodeOf([&] { c.SetReadOnly(true); }), KELPAR_TABLEOPEN);
    EXPECT_EQ(CodeOf([&] { c.SetQuerySource(true); }), KELPAR_TABLEOPEN);
    c.SetQueryResult(true);  // the one mode without the check
    EXPECT_EQ(c.FieldCount(), 2);
    EXPECT_EQ(c.RecordSize(), 24);
    EXPECT_TRUE(c.IsPhysicalOrder());
    EXPECT_TRUE(c.Bof());
    c.CloseCursor(true);
    // A second close is harmless. Once the last cursor closes, the table leaves the directory's
    // list.
    c.CloseCursor(true);
    EXPECT_FALSE(c.IsOpen());
    EXPECT_TRUE(directory_->Tables().empty());
    TDataCursor missing(*directory_);
    missing.SetTableName("nothing");
    // A missing file raises the OS error and leaves the cursor closed.
    EXPECT_EQ(CodeOf([&] { missing.OpenCursor(); }), KELPAR_OSENOENT);
    EXPECT_FALSE(missing.IsOpen());
}

TEST_F(DataCursorTest, ReadOnlyFilesOpenReadOnly) {
    MakeBooks();
    // With the file's write permission removed, the cursor detects read-only files and becomes
    // read-only itself.
    ASSERT_EQ(::chmod((Folder() + "books.DAT").c_str(), 0444), 0);
    auto c = Open();
    EXPECT_TRUE(c->FilesReadOnly());
    EXPECT_TRUE(c->ReadOnly());
    // Nobody may write read-only files: the cursor never looks for changes.
    c->Table()->DataFile().MarkChanged();
    EXPECT_FALSE(c->TableChanged());
}

// Creates the encrypted table "locked" with the password "Secret", then closes it so that every
// OpenWith opens it fresh.
class ScrambledTableTest : public DataCursorTest {
protected:
    void SetUp() override {
        DataCursorTest::SetUp();
        TTableDefinition d = BookDefinition(false);
        d.Encrypted = true;
        d.Password = "Secret";
        ASSERT_EQ(directory_->CreateTable("locked", false, false, d), 0);
        ASSERT_EQ(directory_->CloseTable(directory_->FindTable("locked", false), true), 0);
    }
    // A cursor goes before its directory and the engine.
    void TearDown() override {
        cursor_.reset();
        DataCursorTest::TearDown();
    }
    // Returns the error code of the open, 0 on success. Each call replaces the previous cursor.
    uint16_t OpenWith(TDataCursor::TPasswordHook hook) {
        cursor_ = std::make_unique<TDataCursor>(*directory_);
        cursor_->SetTableName("locked");
        if (hook) cursor_->SetPasswordHook(std::move(hook));
        return CodeOf([&] { cursor_->OpenCursor(); });
    }
    std::unique_ptr<TDataCursor> cursor_;
};

TEST_F(ScrambledTableTest, WithoutPasswordOrHookTheOpenFails) {
    EXPECT_EQ(OpenWith(nullptr), KELPAR_NOTSUFFTABLERIGHTS);
    EXPECT_FALSE(cursor_->IsOpen());
    EXPECT_TRUE(directory_->Tables().empty());
    int asked = 0;
    // A hook that returns false is asked once and the open fails.
    EXPECT_EQ(OpenWith([&](TDataCursor&) { return ++asked, false; }), KELPAR_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(asked, 1);
    session_->AddPassword("secret");  // passwords match case-sensitively
    EXPECT_EQ(OpenWith(nullptr), KELPAR_NOTSUFFTABLERIGHTS);
}

TEST_F(ScrambledTableTest, HookThatAddsThePasswordOpensTheTable) {
    int asked = 0;
    // Returning true asks for another try; the password added on the second call lets the open
    // succeed.
    EXPECT_EQ(OpenWith([&](TDataCursor& c) {
                  ++asked;
                  if (asked == 2) c.Directory().Session().AddPassword("Secret");
                  return true;
              }),
              0);
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(cursor_->GetEncrypted());
    EXPECT_EQ(cursor_->GetPassword(), "Secret");
    cursor_->CloseCursor(true);
    // Now in the session: no question.
    EXPECT_EQ(OpenWith([&](TDataCursor&) { return ++asked, false; }), 0);
    EXPECT_EQ(asked, 2);
}

TEST_F(ScrambledTableTest, HookThatAlwaysRetriesIsStopped) {
    int asked = 0;
    // A hook that always asks to retry is called kMaxPasswordHookTries times before the open
    // fails.
    EXPECT_EQ(OpenWith([&](TDataCursor&) { return ++asked, true; }), KELPAR_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(asked, kMaxPasswordHookTries);
    EXPECT_FALSE(cursor_->IsOpen());
}

TEST_F(DataCursorTest, HooksReachTheirHandlersUntilClosed) {
    MakeBooks();
    auto c = Open();
    std::vector<std::string> seen;
    // Builds a percent handler that records its tag followed by the percentage.
    auto percent = [&](const char* what) {
        return [&seen, what](TDataCursor&, int16_t p) { seen.push_back(what + std::to_string(p)); };
    };
    c->SetPasswordHook([&](TDataCursor&) { return seen.push_back("password"), true; });
    c->SetRepairProgressHook([&](TDataCursor&, const std::string& s, int16_t p) {
        seen.push_back("repair " + s + std::to_string(p));
    });
    c->SetRepairLogHook([&](TDataCursor&, const std::string& s) { seen.push_back("repairlog " + s); });
    c->SetUpgradeProgressHook([&](TDataCursor&, const std::string& s, int16_t p) {
        seen.push_back("upgrade " + s + std::to_string(p));
    });
    c->SetUpgradeLogHook([&](TDataCursor&, const std::string& s) { seen.push_back("upgradelog " + s); });
    c->SetIndexProgressHook(percent("index"));
    c->SetCopyProgressHook(percent("copy"));
    c->SetOptimizeProgressHook(percent("optimize"));
    c->SetRestructureProgressHook(percent("restructure"));
    c->SetDataLostHook([&](TDataCursor&, uint8_t cause, const std::string& context, bool& stop, bool& cont) {
        seen.push_back("lost" + std::to_string(cause) + context);
        stop = cont = true;
    });
    c->SetImportProgressHook(percent("import"));
    c->SetExportProgressHook(percent("export"));
    // Fires every hook once. The result is true only if the password hook asked to retry and the
    // data-lost handler set both flags.
    auto fire = [&] {
        bool stop = false, cont = false;
        const bool retry = c->DoPasswordHook();
        c->DoRepairProgress("a", 1);
        c->DoRepairLog("b");
        c->DoUpgradeProgress("c", 2);
        c->DoUpgradeLog("d");
        c->DoIndexProgress(3);
        c->DoCopyProgress(4);
        c->DoOptimizeProgress(5);
        c->DoRestructureProgress(6);
        c->DoDataLost(7, "x", stop, cont);
        c->DoImportProgress(8);
        c->DoExportProgress(9);
        return retry && stop && cont;
    };
    EXPECT_TRUE(fire());
    EXPECT_EQ(seen, (std::vector<std::string>{"password", "repair a1", "repairlog b", "upgrade c2", "upgradelog d",
                                              "index3", "copy4", "optimize5", "restructure6", "lost7x", "import8",
                                              "export9"}));
    // Closing drops every hook: fire then records nothing and returns false.
    c->CloseCursor(true);
    seen.clear();
    EXPECT_FALSE(c->HasPasswordHook());
    EXPECT_FALSE(fire());
    EXPECT_TRUE(seen.empty());
}

TEST_F(DataCursorTest, FieldsThroughTheCursor) {
    MakeBooks();
    auto c = Open();
    // Record 2 holds "beta" in MakeBooks' order.
    ASSERT_TRUE(c->SetToBookmark(Physical(2)));
    EXPECT_EQ(Title(*c), "beta");
    // A copy, so PutField changes only this buffer and not the cursor's record.
    std::vector<uint8_t> record(c->CurrentRecord(), c->CurrentRecord() + c->RecordSize());
    const std::string twelve = "abcdefghijkl";
    std::vector<uint8_t> value(twelve.begin(), twelve.end());
    value.push_back(0);
    // Twelve characters into a 10-character field: only the first ten are kept.
    c->PutField(1, record.data(), value.data());
    std::array<uint8_t, 11> out{};
    bool blank = true;
    c->GetField(1, record.data(), out.data(), blank);
    EXPECT_FALSE(blank);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data())), "abcdefghij");
    // Lookups ignore case: "PAGES" and "title" both match.
    EXPECT_EQ(c->FindFieldDescByName("PAGES").FieldNo, 2);
    EXPECT_EQ(c->GetFieldNumber("title"), 1);
    // An unknown name raises KELPAR_OUTOFRANGE instead of returning a descriptor.
    EXPECT_EQ(CodeOf([&] { c->FindFieldDescByName("Author"); }), KELPAR_OUTOFRANGE);
    // The source name is "table.Field" and BaseField is the field's number in its table.
    EXPECT_EQ(c->FieldDescs()[0].SourceName, "books.Title");
    EXPECT_EQ(c->FieldDescs()[1].BaseField, 2);
}

TEST_F(DataCursorTest, PhysicalBookmarksRoundTrip) {
    MakeBooks();
    auto c = Open();
    EXPECT_EQ(c->GetKeyLength(), 4);
    // Visited out of order so that each move starts from another record.
    for (int32_t n : {3, 1, 2}) {
        ASSERT_TRUE(c->SetToBookmark(Physical(n))) << n;
        EXPECT_EQ(c->PhysicalRecordNo(), n);
        std::vector<uint8_t> back(c->GetKeyLength());
        c->GetBookmark(back);
        EXPECT_EQ(back, Physical(n));
        EXPECT_EQ(c->CompareBookmarks(back, Physical(n)), 0);
    }
    EXPECT_EQ(c->CompareBookmarks(Physical(1), Physical(3)), -1);
    // A bookmark too short for this order names nothing and moves nothing.
    const std::vector<uint8_t> short_one = {2, 0};
    EXPECT_FALSE(c->SetToBookmark(short_one));
    EXPECT_EQ(c->PhysicalRecordNo(), 2);
    // Past the end: clamped to the last record, which is not the one asked for.
    EXPECT_FALSE(c->SetToBookmark(Physical(9)));
    EXPECT_EQ(c->PhysicalRecordNo(), 3);
}

TEST_F(DataCursorTest, CloneHasThePositionIndexAndModes) {
    MakeBooks();
    auto c = Open();
    ASSERT_TRUE(c->SetToBookmark(Physical(2)));
    // The clone opens the same table object, which raises its open count to 2.
    auto clone = c->CloneCursor();
    EXPECT_TRUE(clone->IsOpen());
    EXPECT_EQ(clone->PhysicalRecordNo(), 2);
    EXPECT_EQ(Title(*clone), "beta");
    EXPECT_EQ(clone->IndexNo(), c->IndexNo());
    EXPECT_EQ(c->Table(), clone->Table());
    EXPECT_EQ(c->Table()->OpenCount(), 2);
    // Moving one leaves the other.
    ASSERT_TRUE(clone->SetToBookmark(Physical(3)));
    EXPECT_EQ(c->PhysicalRecordNo(), 2);
    clone.reset();
    // Dropping the clone gives its share of the table back.
    EXPECT_EQ(c->Table()->OpenCount(), 1);
}

// A clone of a query's result stays one: its field list keeps the
// source texts and its computed column stays computed.
TEST_F(DataCursorTest, CloneKeepsQueryMarksAndComputedColumns) {
    MakeBooks();
    TDataCursor c(*directory_);
    c.SetTableName("books");
    c.SetQueryResult(true);
    c.SetQuerySource(true);
    c.OpenCursor();
    std::vector<TFieldDesc> fields = c.FieldDescs();
    // A third, computed column that lives only in this cursor's field list, growing the record to
    // 27 bytes.
    TFieldDesc twice = Field(3, "Twice", kFieldTypeSmallInt, 0, 2, 24);
    twice.Computed = 1;
    fields.push_back(twice);
    fields[0].SourceName = "Q.Title";
    c.SetFieldDefs(fields, 27);
    auto clone = c.CloneCursor();
    EXPECT_TRUE(clone->QueryResult());
    EXPECT_TRUE(clone->QuerySource());
    EXPECT_TRUE(clone->IsPhysicalOrder());
    EXPECT_EQ(clone->FieldCount(), 3);
    EXPECT_EQ(clone->RecordSize(), 27);
    EXPECT_TRUE(clone->HasComputed());
    EXPECT_EQ(clone->FieldDescs()[0].SourceName, "Q.Title");
    // Computed: written only when forced.
    std::vector<uint8_t> record(27, 0);
    const int16_t four = 4;
    // Without the force flag the computed field is not written and stays NULL.
    clone->PutField(3, record.data(), reinterpret_cast<const uint8_t*>(&four));
    bool blank = false;
    clone->GetField(3, record.data(), nullptr, blank);
    EXPECT_TRUE(blank);
    // With force set the value is written.
    clone->PutField(3, record.data(), reinterpret_cast<const uint8_t*>(&four), true);
    clone->GetField(3, record.data(), nullptr, blank);
    EXPECT_FALSE(blank);
}

// An exclusive cursor alone never looks for changes; once it has a clone
// each sees what the other wrote.
TEST_F(DataCursorTest, ExclusiveCursorAndItsCloneSeeEachOthersChanges) {
    MakeBooks();
    auto c = Open("books", true);
    // Marks the file changed as if written. An exclusive cursor without a clone does not look.
    c->Table()->DataFile().MarkChanged();
    EXPECT_FALSE(c->TableChanged());
    auto clone = c->CloneCursor();
    EXPECT_TRUE(clone->CloneOfExclusive());
    EXPECT_FALSE(clone->TableChanged());
    // The clone writes: the original sees it.
    clone->Table()->DataFile().MarkChanged();
    // TableChanged reports a change once; the second call sees nothing new.
    EXPECT_TRUE(c->TableChanged());
    EXPECT_FALSE(c->TableChanged());
    // The original writes: the clone sees it.
    c->Table()->DataFile().MarkChanged();
    EXPECT_TRUE(clone->TableChanged());
}

// Another process rewrites the record the cursor is on and appends one:
// the next read sees both, and the cursor stays on its record.
TEST_F(DataCursorTest, ChangeInAnotherProcessIsSeenOnTheSameRecord) {
    MakeBooks();
    // Strict change detection is switched on for this test before the cursor opens.
    session_->SetStrictChangeDetection(true);
    auto c = Open();
    ASSERT_TRUE(c->SetToBookmark(Physical(2)));
    EXPECT_EQ(Title(*c), "beta");
    const std::string folder = dir_.path();
    // The child runs its own engine on the same folder. Return codes 1 and 2 tell apart which step
    // failed there.
    ASSERT_EQ(RunInChild([&] {
                  FreshEngine();
                  TDataTable* t = nullptr;
                  if (GetCurrentSession()->OpenDataDirectory("Books", folder)->OpenTable("books", t, Shared()) != 0)
                      return 1;
                  t->LockForWrite();
                  TRecord* r = nullptr;
                  if (!t->GetRecord(nullptr, 2, false, false, true, r)) return 2;
                  std::memcpy(r->GetImage() + 10, "BETA", 4);
                  r->SetModified();
                  t->ReleaseRecord(r);
                  AppendBook(*t, "delta", 4);
                  t->IncRecordCount();
                  t->FlushBuffers(false, true, true, false, false);
                  t->UnlockForWrite();
                  return 0;
              }),
              0);
    // Before reading again the cursor still reports the count it had.
    EXPECT_EQ(c->GetPhysicalRecordCount(), 3);
    // BeginRead takes the read lock and picks up the other process's changes.
    c->BeginRead();
    EXPECT_TRUE(c->Table()->ReadLockB());
    EXPECT_EQ(c->PhysicalRecordNo(), 2);
    EXPECT_EQ(Title(*c), "BETA");
    EXPECT_EQ(c->GetPhysicalRecordCount(), 4);
    c->ReadUnlock();
    EXPECT_FALSE(c->Table()->ReadLockB());
    // Nothing changed since: Refresh keeps the record and releases the lock.
    c->Refresh();
    EXPECT_EQ(c->PhysicalRecordNo(), 2);
    EXPECT_FALSE(c->Table()->ReadLockB());
}

// Index order: a unique primary index on Pages and a non-unique one on
// Title, whose ties are told apart by the record identifier.
TIndexDesc IndexOn(const std::string& name, int16_t field, uint16_t key_length, bool unique) {
    TIndexDesc d;
    d.IndexName = name;
    d.KeyLength = key_length;
    d.Unique = unique ? 1 : 0;
    d.KeyFieldCount = 1;
    d.KeyFields[0] = field;
    return d;
}

TEST_F(DataCursorTest, IndexBookmarksRoundTrip) {
    TTableDefinition d = BookDefinition(false);
    // A unique index on Pages: the field's key width plus one not-null byte, and no record
    // identifier.
    d.Indexes.push_back(IndexOn("", 2, static_cast<uint16_t>(FieldKeyLength(d.Fields[1]) + 1), true));
    d.Indexes.push_back(
        IndexOn("ByTitle", 1, static_cast<uint16_t>(FieldKeyLength(d.Fields[0]) + 1 + kRecordIdLength), false));
    ASSERT_EQ(directory_->CreateTable("shelf", false, false, d), 0);
    TDataTable* t = directory_->FindTable("shelf", false);
    // Records 1 to 3 in this order: beta/20, alpha/10, beta/30.
    const std::vector<std::pair<std::string, int16_t>> books = {{"beta", 20}, {"alpha", 10}, {"beta", 30}};
    for (const auto& [title, pages] : books) {
        AppendBook(*t, title, pages);
        t->IncRecordCount();
    }
    t->FlushBuffers(false, true, true, false, false);
    ASSERT_EQ(directory_->CloseTable(t, true), 0);

    auto c = Open("shelf");
    EXPECT_EQ(c->IndexNo(), 0);
    EXPECT_FALSE(c->IsPhysicalOrder());
    // Nothing here builds the index trees automatically, so each slot is filled by hand: every
    // record's key under that index is inserted with its record number.
    for (int slot : {0, 1}) {
        c->SelectIndex(slot);
        TestTreeCursor tree(c->Table()->IndexFile(), slot);
        for (int32_t n = 1; n <= 3; ++n) {
            ASSERT_TRUE(c->GoToRecord(n));
            TKeyBuffer key{};
            c->BuildKey(c->CurrentRecord(), key.data(), c->CurrentRecord());
            tree.InsertKeyInTree(key.data(), n);
        }
    }
    // Index names match regardless of case.
    c->SelectIndexByName("BYTITLE");
    EXPECT_EQ(c->IndexNo(), 1);
    EXPECT_EQ(c->IndexName(), "ByTitle");
    EXPECT_EQ(c->GetKeyLength(), FieldKeyLength(d.Fields[0]) + 1 + kRecordIdLength);
    EXPECT_EQ(CodeOf([&] { c->SelectIndexByName("ByAuthor"); }), KELPAR_OUTOFRANGE);

    // The clone starts on the same index, 1.
    auto other = c->CloneCursor();
    EXPECT_EQ(other->IndexNo(), 1);
    std::vector<std::vector<uint8_t>> marks;
    for (int32_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(c->GoToRecord(n));
        std::vector<uint8_t> bookmark(c->GetKeyLength());
        c->GetBookmark(bookmark);
        ASSERT_TRUE(other->SetToBookmark(bookmark)) << n;
        EXPECT_EQ(other->PhysicalRecordNo(), n);
        marks.push_back(bookmark);
    }
    // alpha before both betas; the betas by record identifier.
    EXPECT_EQ(c->CompareBookmarks(marks[1], marks[0]), -1);
    EXPECT_EQ(c->CompareBookmarks(marks[0], marks[2]), -1);
    EXPECT_EQ(c->CompareBookmarks(marks[2], marks[2]), 0);
    // A bookmark of physical order is shorter than this index's keys: not
    // found, and the cursor stays.
    EXPECT_FALSE(other->SetToBookmark(Physical(2)));
    // The cursor is still on record 3, where the loop left it.
    EXPECT_EQ(other->PhysicalRecordNo(), 3);
    // A key that is not in the index: not found, the cursor on the nearest
    // key after it, here the last one.
    std::vector<uint8_t> missing = marks[0];
    // Byte 1 is the title's first character after the not-null byte; a 'z' title sorts after every
    // stored one.
    missing[1] = 'z';
    EXPECT_FALSE(other->SetToBookmark(missing));
    EXPECT_EQ(other->PhysicalRecordNo(), 3);
    // Landing after the last key sets Eof.
    EXPECT_TRUE(other->Eof());
    // Under the primary index the bookmark is the page count's key.
    c->SelectIndex(0);
    ASSERT_TRUE(c->GoToRecord(2));
    std::vector<uint8_t> bookmark(c->GetKeyLength());
    c->GetBookmark(bookmark);
    other->SelectIndex(0);
    ASSERT_TRUE(other->SetToBookmark(bookmark));
    EXPECT_EQ(other->PhysicalRecordNo(), 2);
    other.reset();
}

// Physical order against a model: the live record numbers in a vector,
// with records deleted between the steps.
TEST_F(DataCursorTest, PhysicalNavigationFollowsTheModel) {
    // Forty records numbered as AppendBook returns them; live keeps the numbers in ascending
    // order.
    MakeTable("walk");
    TDataTable* t = nullptr;
    ASSERT_EQ(directory_->OpenTable("walk", t, Shared()), 0);
    std::vector<int32_t> live;
    for (int i = 0; i < 40; ++i) {
        live.push_back(AppendBook(*t, "r" + std::to_string(i), static_cast<int16_t>(i)));
        t->IncRecordCount();
    }
    auto c = Open("walk");
    // Only this handle is closed; the cursor keeps its own open of the table.
    ASSERT_EQ(directory_->CloseTable(t, false), 0);
    // Frees a record through the cursor's table and drops it from the model, keeping the record
    // count in step.
    auto remove = [&](size_t index) {
        TRecord* r = nullptr;
        ASSERT_TRUE(c->Table()->GetRecord(nullptr, live[index], false, false, true, r));
        c->Table()->FreeRecord(r);
        c->Table()->ReleaseRecord(r);
        c->Table()->DecRecordCount();
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(index));
    };
    // A fixed seed makes every run take the same steps.
    std::mt19937 rng(11);
    size_t at = 0;  // the model's position: an index into live
    bool bof = false, eof = false;
    c->SetToBegin();
    EXPECT_TRUE(c->Bof());
    for (int step = 0; step < 400; ++step) {
        // Every 40th step, while more than two records remain, one record is deleted.
        if (step % 40 == 39 && live.size() > 2) {
            // Delete a record other than the current one.
            size_t victim = rng() % live.size();
            if (victim == at) victim = (victim + 1) % live.size();
            remove(victim);
            // Removing an entry before the current one shifts the model's index down by one.
            if (victim < at) --at;
            // Puts the cursor back on the model's record and clears both flags.
            c->GoToPhysicalRecord(live[at]);
            bof = eof = false;
        }
        const int op = static_cast<int>(rng() % 5);
        if (op == 0) {
            ASSERT_TRUE(c->GoToFirst());
            at = 0, bof = eof = false;
        } else if (op == 1) {
            ASSERT_TRUE(c->GoToLast());
            at = live.size() - 1, bof = eof = false;
        } else if (op == 2) {
            // A step from -6 to 6; a step of 0 is skipped.
            const int32_t n = static_cast<int32_t>(rng() % 13) - 6;
            if (n == 0) continue;
            const int64_t want = static_cast<int64_t>(at) + n;
            // Skip stops on the first or last record and returns the number of steps actually
            // taken. For example, from index 2 a step of -6 reaches 0 and returns -2.
            const int64_t reached = std::clamp<int64_t>(want, 0, static_cast<int64_t>(live.size()) - 1);
            EXPECT_EQ(c->Skip(n), reached - static_cast<int64_t>(at));
            // BOF or EOF is set only when the step overshoots an end.
            bof = want < 0;
            eof = want >= static_cast<int64_t>(live.size());
            at = static_cast<size_t>(reached);
        } else if (op == 3) {
            // Numbers from 0 to two past the last live one, so deleted and past-end numbers also
            // come up.
            const int32_t n = static_cast<int32_t>(rng() % (live.back() + 3));
            if (n == 0) continue;
            const auto it = std::lower_bound(live.begin(), live.end(), n);
            // The cursor lands on the next live record, or on the last one when none follows.
            at = it == live.end() ? live.size() - 1 : static_cast<size_t>(it - live.begin());
            EXPECT_EQ(c->GoToPhysicalRecord(n), live[at] == n);
            bof = eof = false;
        } else {
            if (rng() % 2 == 0) {
                c->SetToBegin();
                at = 0, bof = true, eof = false;
            } else {
                c->SetToEnd();
                at = live.size() - 1, bof = false, eof = true;
            }
        }
        ASSERT_EQ(c->PhysicalRecordNo(), live[at]) << "step " << step << " op " << op;
        // SequenceNo is the 1-based position among the live records.
        ASSERT_EQ(c->SequenceNo(), static_cast<int32_t>(at) + 1) << step;
        ASSERT_EQ(c->Bof(), bof) << step;
        ASSERT_EQ(c->Eof(), eof) << step;
    }
}

// A full physical step clears the BOF or EOF that an earlier one set.
TEST_F(DataCursorTest, PhysicalSkipClearsBofAndEof) {
    MakeBooks();
    auto c = Open();
    c->SetToBegin();
    ASSERT_TRUE(c->Bof());
    // From BOF one step reaches the first record and clears the flag.
    EXPECT_EQ(c->Skip(1), 1);
    EXPECT_FALSE(c->Bof());
    c->SetToEnd();
    ASSERT_TRUE(c->Eof());
    // From EOF on record 3, two steps back reach record 1.
    EXPECT_EQ(c->Skip(-2), -2);
    EXPECT_FALSE(c->Eof());
    EXPECT_EQ(c->PhysicalRecordNo(), 1);
}

// A step as long as an int allows, either way, stops on the first or last
// record.
TEST_F(DataCursorTest, PhysicalSkipOverTheWholeIntRange) {
    MakeBooks();
    auto c = Open();
    ASSERT_TRUE(c->GoToLast());
    // From the last of three records only two steps back are possible, and BOF is set.
    EXPECT_EQ(c->Skip(INT32_MIN), -2);
    EXPECT_TRUE(c->Bof());
    EXPECT_EQ(c->PhysicalRecordNo(), 1);
    EXPECT_EQ(c->Skip(INT32_MAX), 2);
    EXPECT_TRUE(c->Eof());
    EXPECT_EQ(c->PhysicalRecordNo(), 3);
}

// The peak resident memory of this process, in KiB.
long PeakKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// A data header whose record count says 2,147,483,647 is refused before
// anything is sized from it: no gigabytes of record bitmaps, and no walk over
// their bits when the failed open cleans up.
TEST_F(DataCursorTest, AHugeRecordCountIsRefusedBeforeAnythingIsSizedFromIt) {
    MakeBooks();
    {
        std::fstream file(Folder() + "books.DAT", std::ios::in | std::ios::out | std::ios::binary);
        std::array<uint8_t, 4> count{};
        StoreLE<int32_t>(count.data(), INT32_MAX);
        // Overwrites the header's next record number with the largest int32.
        file.seekp(static_cast<std::streamoff>(data_header::kNextRecordNo));
        file.write(reinterpret_cast<const char*>(count.data()), count.size());
        ASSERT_TRUE(file.good());
    }
    const std::string folder = dir_.path();
    // A child process starts with a fresh peak, so only the open's growth is measured.
    EXPECT_EQ(RunInChild([&] {
                  FreshEngine();
                  const long before = PeakKiB();
                  TDataCursor c(*GetCurrentSession()->OpenDataDirectory("Books", folder));
                  c.SetTableName("books");
                  if (CodeOf([&] { c.OpenCursor(); }) != KELPAR_HEADERCORRUPT) return 1;
                  // Growth must stay under 64 MiB. Code 2 covers both too much growth and no
                  // reading at all.
                  return before > 0 && PeakKiB() - before < 64 * 1024 ? 0 : 2;
              }),
              0);
}

}  // namespace
}  // namespace kelpar::testing
