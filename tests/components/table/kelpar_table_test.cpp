// The table component over real tables in a fresh folder, on the default
// session: names and folders, creating and reading back definitions,
// choosing the index, read-only files, master-detail and the database's
// references.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "components/dataset/dataset_fixture.h"
#include "components/framework/data_source.h"
#include "components/session/kelpar_database.h"
#include "components/session/kelpar_session.h"
#include "components/table/kelpar_table.h"
#include "engine/core/cursor/data_cursor.h"
#include "engine/core/table/data_table.h"
#include "platform/database_error.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "components/support/error_message.h"

namespace kelpar::testing {
namespace {

// Each test gets its own TempDir, so table files never carry over between tests.
class TableComponentTest : public ::testing::Test {
protected:
    // Deactivates the default session so that databases opened during the test are closed before
    // the fixture and its folder go away. Tests that end with a table still open rely on this.
    void TearDown() override {
        DefaultSession()->SetActive(false);
    }
    // Ends with a separator so that a table's file name can be appended directly.
    std::string Folder() const { return dir_.path() + "/"; }

    // Authors (Name, Country) with a primary index on Name, and Books
    // (Author, Title, Year) with a primary index on Author and Title and a
    // secondary index ByYear.
    void MakeTables() {
        // authors gets an unnamed index marked ixPrimary and ixUnique as its primary index. Its
        // rows come back in Name order whatever order they were written in.
        TKELPARTable authors;
        authors.SetTableName(Folder() + "authors.dat");
        authors.FieldDefs().Add("Name", ftString, 30, true);
        authors.FieldDefs().Add("Country", ftString, 20);
        authors.IndexDefs().Add("", "Name", {ixPrimary, ixUnique});
        authors.CreateTable();

        TKELPARTable books;
        books.SetTableName(Folder() + "books.dat");
        books.FieldDefs().Add("Author", ftString, 30);
        books.FieldDefs().Add("Title", ftString, 60);
        books.FieldDefs().Add("Year", ftInteger);
        books.FieldDefs().Add("Notes", ftMemo);
        // ByYear is added before the primary index, yet on read-back IndexDefs()[0] is the primary
        // "Author;Title" and ByYear comes second.
        books.IndexDefs().Add("ByYear", "Year", {});
        books.IndexDefs().Add("", "Author;Title", {ixPrimary, ixUnique});
        books.CreateTable();
    }
    // Writes rows through the engine's TableWriter on the database handle instead of through the
    // component. The rows are in no index's order, so each ordering a test reads back comes from
    // the index in use.
    void Fill() {
        TKELPARDatabase* database = DefaultSession()->OpenDatabase(Folder());
        {
            TableWriter authors(*database->Handle(), "authors");
            for (const char* name : {"Brennick", "Aldous", "Corvel"}) {
                std::vector<uint8_t> image = authors.NewImage();
                PutString(authors, image, "Name", name);
                PutString(authors, image, "Country", "Ostrand");
                authors.Append(image);
            }
            TableWriter books(*database->Handle(), "books");
            const std::vector<std::tuple<const char*, const char*, int32_t>> rows = {
                {"Corvel", "Salt Harbour", 1931}, {"Aldous", "The Glass Mill", 1902},
                {"Brennick", "Winter Ferry", 1950}, {"Aldous", "Amber Orchard", 1899},
                {"Corvel", "Paper Tower", 1925}};
            for (const auto& [author, title, year] : rows) {
                std::vector<uint8_t> image = books.NewImage();
                PutString(books, image, "Author", author);
                PutString(books, image, "Title", title);
                books.Put<int32_t>(image, "Year", year);
                books.Append(image);
            }
            // Closing drops what is not written.
            for (TableWriter* w : {&authors, &books}) w->Cursor().Table()->FlushBuffers(false, true, true, true, false);
        }
        // Closes the database opened above so that each test's own opens start from no reference.
        DefaultSession()->CloseDatabase(database);
    }
    // A string value in a buffer of the field's whole stored size, as the
    // engine reads it.
    static void PutString(TableWriter& writer, std::vector<uint8_t>& image, const std::string& field,
                          const std::string& text) {
        // Zero-filled to the field's whole stored size plus one byte. A shorter text is then
        // padded with zeros the way the engine reads the field.
        std::vector<uint8_t> value(kValueBufferSize + 1, 0);
        std::memcpy(value.data(), text.data(), text.size());
        writer.Cursor().PutField(writer.Cursor().GetFieldNumber(field), image.data(), value.data());
    }
    // Reads one field of every row from First to Eof, in the order of the current index or master
    // range. It leaves the cursor at Eof, so callers that need a row position again move it
    // themselves.
    static std::vector<std::string> Column(TDataSet& data, const std::string& field) {
        std::vector<std::string> values;
        data.First();
        while (!data.Eof()) {
            values.push_back(data.FieldByName(field)->AsString());
            data.Next();
        }
        return values;
    }

    TempDir dir_;
};

// Everything up to and including the last separator, '\' or '/', becomes DatabaseName, and the
// rest becomes TableName. A bare name keeps the folder already set. An in-memory table always
// reports "Memory" as its database, even after a folder is set.
TEST_F(TableComponentTest, NameSplitsIntoFolderAndTable) {
    TKELPARTable table;
    table.SetTableName("c:\\data\\books\\a_book.dat");
    EXPECT_EQ(table.DatabaseName(), "c:\\data\\books\\");
    EXPECT_EQ(table.TableName(), "a_book.dat");
    table.SetTableName("B_book.dat");
    EXPECT_EQ(table.DatabaseName(), "c:\\data\\books\\");
    EXPECT_EQ(table.TableName(), "B_book.dat");
    table.SetTableName("/home/me/books/t_book.dat");
    EXPECT_EQ(table.DatabaseName(), "/home/me/books/");
    EXPECT_EQ(table.TableName(), "t_book.dat");

    TKELPARTable memory;
    memory.SetInMemory(true);
    EXPECT_EQ(memory.DatabaseName(), "Memory");
    memory.SetTableName("/elsewhere/scratch.dat");
    EXPECT_EQ(memory.TableName(), "scratch.dat");
    EXPECT_EQ(memory.DatabaseName(), "Memory");
    memory.SetDatabaseName("/some/folder/");
    EXPECT_EQ(memory.DatabaseName(), "Memory");
    EXPECT_EQ(memory.EngineVersion(), "3.03");
}

// The folder of 247 characters plus "a_book.dat" gives 257 characters, over 255, and it is
// refused. The table keeps "/books/" and "t_book.dat". The error's table context holds only the
// first 255 characters. The same folder with an 8-character name is exactly 255 characters and is
// accepted.
TEST_F(TableComponentTest, OverLongNameIsRefusedNeverCut) {
    TKELPARTable table;
    table.SetTableName("/books/t_book.dat");
    // 247 characters of folder and a book table's name: 257 in all.
    const std::string folder = "/" + std::string(245, 'f') + "/";
    ASSERT_EQ(folder.size(), 247u);
    try {
        table.SetTableName(folder + "a_book.dat");
        ADD_FAILURE() << "an over-long name was taken";
    } catch (const EKELPAREngineError& e) {
        EXPECT_EQ(e.ErrorCode, KELPAR_OSUNKNOWN);
        // As far as the error's context holds it.
        EXPECT_EQ(e.ErrorTable, (folder + "a_book.dat").substr(0, 255));
    }
    EXPECT_EQ(table.DatabaseName(), "/books/");
    EXPECT_EQ(table.TableName(), "t_book.dat");
    // 255 characters are a name like any other.
    const std::string longest = folder + std::string(8, 'x');
    table.SetTableName(longest);
    EXPECT_EQ(table.DatabaseName(), folder);
    EXPECT_EQ(table.TableName(), std::string(8, 'x'));
}

// Needs both tables created and filled by Fill.
TEST_F(TableComponentTest, CreateReadsBackDefinitionsAndOpensOnEachIndex) {
    MakeTables();
    Fill();
    TKELPARTable books;
    books.SetTableName(Folder() + "books.dat");
    EXPECT_TRUE(books.Exists());
    // Definitions while closed: through a temporary cursor.
    books.FieldDefs().Update();
    ASSERT_EQ(books.FieldDefs().Count(), 4);
    EXPECT_EQ(books.FieldDefs()[1].Name, "Title");
    EXPECT_EQ(books.FieldDefs()[1].Size, 60);
    EXPECT_EQ(books.FieldDefs()[3].DataType, ftMemo);
    books.IndexDefs().Update();
    ASSERT_EQ(books.IndexDefs().Count(), 2);
    EXPECT_EQ(books.IndexDefs()[0].Fields, "Author;Title");
    EXPECT_TRUE(books.IndexDefs()[0].Options.Contains(ixPrimary));
    EXPECT_EQ(books.IndexDefs()[1].Name, "ByYear");
    // DBFlags 0 while closed: nothing is held on the database.
    EXPECT_EQ(books.DBFlags(), 0);

    // Opening uses the primary index, so titles come grouped by author: Aldous (Amber Orchard, The
    // Glass Mill), Brennick (Winter Ferry), then Corvel (Paper Tower, Salt Harbour).
    books.Open();
    EXPECT_EQ(Column(books, "Title"), (std::vector<std::string>{"Amber Orchard", "The Glass Mill", "Winter Ferry",
                                                                "Paper Tower", "Salt Harbour"}));
    books.SetIndexName("ByYear");
    EXPECT_EQ(Column(books, "Year"), (std::vector<std::string>{"1899", "1902", "1925", "1931", "1950"}));
    // Choosing by field names clears IndexName and finds the primary index.
    books.SetIndexFieldNames("Author;Title");
    EXPECT_EQ(books.IndexName(), "");
    EXPECT_EQ(books.IndexFieldCount(), 2);
    EXPECT_EQ(books.IndexFields(1)->FieldName(), "Title");
    EXPECT_EQ(Column(books, "Title").front(), "Amber Orchard");
    // "Title" alone has no index, since the primary index starts with Author, so it is refused.
    EXPECT_EQ(MessageOf([&] { books.SetIndexFieldNames("Title"); }), "No index for fields 'Title'");
    try {
        books.SetIndexName("NoSuchIndex");
        ADD_FAILURE() << "switched";
    } catch (const EKELPAREngineError& e) {
        EXPECT_EQ(e.ErrorCode, KELPAR_INVALIDINDEXNAME);
    }
    // A refused switch leaves the earlier index choice in place.
    EXPECT_EQ(books.IndexFieldNames(), "Author;Title");
    books.Close();

    // Field names without an index, set while closed: the open refuses and
    // the table stays closed with nothing held.
    books.SetIndexFieldNames("Notes");
    // A name set while closed is checked only when the table opens.
    EXPECT_EQ(MessageOf([&] { books.Open(); }), "No index for fields 'Notes'");
    EXPECT_FALSE(books.Active());
    EXPECT_EQ(books.DBFlags(), 0);
    books.SetIndexName("NoSuchIndex");
    try {
        books.Open();
        ADD_FAILURE() << "opened";
    } catch (const EKELPAREngineError& e) {
        EXPECT_EQ(e.ErrorCode, KELPAR_INVALIDINDEXNAME);
    }
    EXPECT_EQ(books.DBFlags(), 0);
}

// notes has only a secondary index. The ixCaseInsensitive option survives the round trip, and the
// open reports that there is no primary index.
TEST_F(TableComponentTest, NoPrimaryIndexAndTheExistingTable) {
    TKELPARTable notes;
    notes.SetTableName(Folder() + "notes.dat");
    EXPECT_FALSE(notes.Exists());
    notes.FieldDefs().Add("Line", ftString, 80);
    notes.IndexDefs().Add("ByLine", "Line", {ixCaseInsensitive});
    notes.CreateTable();
    EXPECT_TRUE(notes.Exists());
    try {
        notes.CreateTable();
        ADD_FAILURE() << "created twice";
    } catch (const EKELPAREngineError& e) {
        EXPECT_EQ(e.ErrorCode, KELPAR_TABLEEXISTS);
    }

    TKELPARTable again;
    // The name differs from the created one only in case, yet it reaches the same file.
    again.SetTableName(Folder() + "NOTES.dat");  // names are case-blind
    again.IndexDefs().Update();
    ASSERT_EQ(again.IndexDefs().Count(), 1);
    EXPECT_EQ(again.IndexDefs()[0].Name, "ByLine");
    EXPECT_EQ(again.IndexDefs()[0].Options, (TIndexOptions{ixCaseInsensitive}));
    again.Open();
    EXPECT_TRUE(again.IsEmpty());
    EXPECT_TRUE(again.Handle()->GetNoPrimaryIndex());
    again.Close();
    // DeleteTable removes the file, so Exists is false afterwards.
    again.DeleteTable();
    EXPECT_FALSE(again.Exists());
    EXPECT_EQ(again.DBFlags(), 0);
}

// A folder name set on an in-memory table is ignored, so the test folder must stay empty.
TEST_F(TableComponentTest, InMemoryTableLivesInTheMemoryDatabase) {
    TKELPARTable scratch;
    scratch.SetInMemory(true);
    scratch.SetTableName(Folder() + "scratch.dat");
    EXPECT_EQ(scratch.DatabaseName(), "Memory");
    scratch.FieldDefs().Add("Word", ftString, 20);
    scratch.IndexDefs().Add("", "Word", {ixPrimary, ixUnique});
    scratch.CreateTable();
    EXPECT_TRUE(scratch.Exists());
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));  // nothing on disk
    scratch.Open();
    EXPECT_TRUE(scratch.IsEmpty());
    EXPECT_TRUE(scratch.Handle()->InMemory());
    scratch.Close();
    scratch.DeleteTable();
    EXPECT_FALSE(scratch.Exists());
}

// A 300-character string field is refused at CreateTable. No file is left behind and no database
// reference is kept.
TEST_F(TableComponentTest, LimitsAreRefusedBeforeTheDatabaseIsAsked) {
    TKELPARTable wide;
    wide.SetTableName(Folder() + "wide.dat");
    wide.FieldDefs().Add("Title", ftString, 300);
    EXPECT_NE(MessageOf([&] { wide.CreateTable(); }), "");
    EXPECT_FALSE(wide.Exists());
    EXPECT_EQ(wide.DBFlags(), 0);
}

TEST_F(TableComponentTest, ReadOnlyFilesMakeAReadOnlyTable) {
    MakeTables();
    Fill();
    int files = 0;
    // Makes every file whose stem is "authors" read-only. At least two must succeed.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        if (entry.path().stem() == "authors") files += ::chmod(entry.path().c_str(), 0444) == 0 ? 1 : 0;
    }
    ASSERT_GE(files, 2);
    TKELPARTable authors;
    authors.SetTableName(Folder() + "authors.dat");
    // Read-only status is taken from the files at open, not before.
    EXPECT_FALSE(authors.ReadOnly());
    authors.Open();
    EXPECT_TRUE(authors.ReadOnly());
    EXPECT_FALSE(authors.CanModify());
    EXPECT_NE(MessageOf([&] { authors.Edit(); }), "");
    // Reading still works, in primary-index order.
    EXPECT_EQ(Column(authors, "Name"), (std::vector<std::string>{"Aldous", "Brennick", "Corvel"}));
}

// MasterFields "Name" is matched against the first field of books' primary index, Author. The
// detail shows only the books of the current author, which starts at Aldous because authors are
// ordered by Name.
TEST_F(TableComponentTest, DetailFollowsTheMastersRecord) {
    MakeTables();
    Fill();
    TKELPARTable authors;
    authors.SetTableName(Folder() + "authors.dat");
    TDataSource source;
    source.SetDataSet(&authors);
    TKELPARTable books;
    books.SetTableName(Folder() + "books.dat");
    books.SetMasterSource(&source);
    books.SetMasterFields("Name");
    authors.Open();
    books.Open();
    EXPECT_EQ(Column(books, "Title"), (std::vector<std::string>{"Amber Orchard", "The Glass Mill"}));
    authors.Next();
    EXPECT_EQ(authors.FieldByName("Name")->AsString(), "Brennick");
    EXPECT_EQ(Column(books, "Title"), (std::vector<std::string>{"Winter Ferry"}));
    authors.Last();
    EXPECT_EQ(Column(books, "Title"), (std::vector<std::string>{"Paper Tower", "Salt Harbour"}));
    // RecordCount counts only the master's range: Corvel's two books.
    EXPECT_EQ(books.RecordCount(), 2);
    // A master that closes lets the whole table show again.
    authors.Close();
    EXPECT_EQ(Column(books, "Title").size(), 5u);

    // Neither the table itself nor its own detail can be its master.
    TDataSource books_source;
    books_source.SetDataSet(&books);
    // authors is already books' master, so making books its master would form a loop. books cannot
    // be its own master either.
    EXPECT_EQ(MessageOf([&] { authors.SetMasterSource(&books_source); }), "Circular data links are not allowed.");
    EXPECT_EQ(MessageOf([&] { books.SetMasterSource(&books_source); }), "Circular data links are not allowed.");
    books.Close();
}

// The database reference is counted per open table and dropped on close and on a failed open.
TEST_F(TableComponentTest, DatabaseReferencesGoBackOnCloseAndFailure) {
    MakeTables();
    TKELPARTable books;
    books.SetTableName(Folder() + "books.dat");
    books.Open();
    TKELPARDatabase* database = books.Database();
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(database->RefCount(), 1);
    EXPECT_EQ(books.DBFlags(), 1);
    // Names that differ only in case open one table.
    TKELPARTable same;
    same.SetTableName(Folder() + "BOOKS.dat");
    same.Open();
    // Two components on one file share the engine's table object.
    EXPECT_EQ(same.Handle()->Table(), books.Handle()->Table());
    same.Close();
    TKELPARTable second;
    second.SetTableName(Folder() + "authors.dat");
    second.Open();
    EXPECT_EQ(second.Database(), database);
    // Two open tables share one database, which counts both and lists both data sets.
    EXPECT_EQ(database->RefCount(), 2);
    EXPECT_EQ(database->DataSets().size(), 2u);
    second.Close();
    books.Close();
    EXPECT_EQ(books.Database(), nullptr);
    EXPECT_EQ(database->RefCount(), 0);
    EXPECT_TRUE(database->DataSets().empty());

    // A missing table: the engine's error, the table closed, no reference.
    TKELPARTable missing;
    missing.SetTableName(Folder() + "missing.dat");
    try {
        missing.Open();
        ADD_FAILURE() << "opened";
    } catch (const EKELPAREngineError& e) {
        EXPECT_EQ(e.ErrorCode, KELPAR_OSENOENT);
    }
    EXPECT_FALSE(missing.Active());
    EXPECT_EQ(missing.DBFlags(), 0);
    // The failed open took no reference, so the count stays 0.
    EXPECT_EQ(database->RefCount(), 0);
    EXPECT_EQ(MessageOf([&] { TKELPARTable nameless; nameless.Open(); }), "Missing table name.");
}

// Tables owned by the same form as an auto-named session take its name. The name starts with the
// session's component name and "_", and it follows a rename. This holds whether a table was
// created before or after the session.
TEST_F(TableComponentTest, AutoSessionNamesReachTheTablesOfTheForm) {
    MakeTables();
    TComponent form(nullptr);
    auto* placed_first = TComponent::Create<TKELPARTable>(&form);
    auto* session = TComponent::Create<TKELPARSession>(&form);
    session->SetName("Session1");
    session->SetAutoSessionName(true);
    ASSERT_EQ(session->SessionName().rfind("Session1_", 0), 0u);
    EXPECT_EQ(placed_first->SessionName(), session->SessionName());
    session->SetName("Work");
    ASSERT_EQ(session->SessionName().rfind("Work_", 0), 0u);
    EXPECT_EQ(placed_first->SessionName(), session->SessionName());
    auto* placed_later = TComponent::Create<TKELPARTable>(&form);
    EXPECT_EQ(placed_later->SessionName(), session->SessionName());
    // A table of another owner stays on the default session.
    TKELPARTable elsewhere;
    EXPECT_EQ(elsewhere.SessionName(), "");

    // The tables work through the auto-session, not through "Default".
    for (TKELPARTable* table : {placed_first, placed_later}) {
        table->SetTableName(Folder() + "authors.dat");
        table->Open();
        ASSERT_NE(table->Database(), nullptr);
        EXPECT_EQ(table->Database()->Session(), session);
        table->Close();
    }
    EXPECT_TRUE(session->Active());
    // Deactivated here because TearDown only deactivates the default session.
    session->SetActive(false);
}

TEST_F(TableComponentTest, LookupCursorIsKeptPerKey) {
    MakeTables();
    Fill();
    // Probe exists only to make the protected GetLookupCursor callable from the test.
    struct Probe : TKELPARTable {
        using TKELPARTable::GetLookupCursor;
    } books;
    books.SetTableName(Folder() + "books.dat");
    books.Open();
    // "Year" is served by the cursor on ByYear. Asking again returns the same cursor, so one is
    // kept per key. "Title" has no index that starts with it, so nothing is returned.
    TDataCursor* by_year = books.GetLookupCursor("Year", false);
    ASSERT_NE(by_year, nullptr);
    EXPECT_EQ(by_year->IndexName(), "ByYear");
    EXPECT_EQ(books.GetLookupCursor("Year", false), by_year);
    EXPECT_EQ(books.GetLookupCursor("Title", false), nullptr);
    books.Close();
}

TEST_F(TableComponentTest, EventsReachTheTableFromTheEngineHooks) {
    MakeTables();
    TKELPARTable books;
    books.SetTableName(Folder() + "books.dat");
    std::vector<std::string> seen;
    books.OnRestructureProgress = [&](TComponent* sender, uint16_t percent) {
        seen.push_back((sender == &books ? "restructure " : "? ") + std::to_string(percent));
    };
    // The handler sets both flags, so the expectations below hold whichever argument of DoDataLost
    // maps to cont and which to stop.
    books.OnDataLost = [&](TComponent*, TDataLossCause cause, const std::string& context, bool& cont, bool& stop) {
        seen.push_back("lost " + std::to_string(cause) + " " + context);
        cont = true;
        stop = true;
    };
    books.Open();
    // Calls the engine-side hooks directly. Each one reaches the component's handler with the
    // table as sender.
    books.Handle()->DoRestructureProgress(40);
    bool stop = false;
    bool cont = false;
    books.Handle()->DoDataLost(2, "Title", stop, cont);
    EXPECT_TRUE(stop);
    EXPECT_TRUE(cont);
    books.Handle()->DoIndexProgress(10);  // no handler: nothing
    EXPECT_EQ(seen, (std::vector<std::string>{"restructure 40", "lost 2 Title"}));
}

// A table left cut off by a writer that died is repaired by the component's
// opening, and its OnDataLost hears each record the repair gave a new
// identifier (authors: slot 3 repeats slot 2's identifier) or took out
// (books: slot 5 repeats slot 4 whole, which its unique index refuses).
TEST_F(TableComponentTest, ARepairAtOpeningTellsOnDataLostOfEachRecord) {
    MakeTables();
    Fill();
    // Damages one slot of a filled table's data file in place. A 16-bit little-endian value at
    // byte 21 is used as the slot size. The one at byte 23, times 768 plus 127, gives where slot 1
    // starts, and slot n lies (n - 1) slots further on. With whole false, it copies the 4 bytes at
    // offset 5 of slot `from` into slot `to`. With whole true, it copies the entire slot.
    const auto cut = [&](const std::string& stem, int from, int to, bool whole) {
        std::string data = ReadFile(Folder() + stem + ".DAT");
        const auto* b = reinterpret_cast<const uint8_t*>(data.data());
        const size_t size = LoadLE<uint16_t>(b + 21);
        const size_t start = 127 + 768 * size_t{LoadLE<uint16_t>(b + 23)};
        const size_t at = start + (to - 1) * size;
        if (whole) {
            data.replace(at, size, data, start + (from - 1) * size, size);
        } else {
            data.replace(at + 5, 4, data, start + (from - 1) * size + 5, 4);
        }
        // The byte a flush writes past the accounted end first: a cut write.
        data.push_back('\0');
        WriteFile(Folder() + stem + ".DAT", data);
    };
    // Slot 3 of authors now repeats slot 2's identifier.
    cut("authors", 2, 3, false);
    // Slot 5 of books is now a full copy of slot 4, so the unique primary index must refuse one of
    // them.
    cut("books", 4, 5, true);
    // authors reports cause 5 once and keeps all 3 rows under a new identifier. books reports
    // cause 1 with an empty context once and is left with 4 of its 5 rows.
    for (const auto& [stem, heard, rows] :
         {std::tuple<const char*, const char*, int>{"authors", "5 Record identifier 2 is now 4", 3},
          {"books", "1 ", 4}}) {
        SCOPED_TRACE(stem);
        TKELPARTable table;
        table.SetTableName(Folder() + stem + ".dat");
        std::vector<std::string> seen;
        table.OnDataLost = [&](TComponent*, TDataLossCause cause, const std::string& context, bool&, bool&) {
            seen.push_back(std::to_string(cause) + " " + context);
        };
        table.Open();
        EXPECT_EQ(seen, std::vector<std::string>{heard});
        EXPECT_EQ(Column(table, std::string(stem) == "authors" ? "Name" : "Title").size(), static_cast<size_t>(rows));
        table.Close();
    }
}

}  // namespace
}  // namespace kelpar::testing
