// A table's life cycle through the cursor's definition operations: creation,
// deletion, renaming, backups and emptying over a folder and over the
// in-memory database, the header of a closed table against the open one,
// the password check, and the refusals while the table is in use (in this
// process or in another).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/core/definitions/table_definitions.h"
#include "engine/core/session/data_session.h"
#include "engine/library/files/path_helpers.h"
#include "support/child_process.h"
#include "engine/core/support/core_fixture.h"

namespace kelpar::testing {
namespace {

// Title, Pages and Notes (BookDefinition) with a primary index on Title.
TTableDefinition IndexedBooks() {
    TTableDefinition d = BookDefinition(true);
    TIndexDesc primary;
    // Field numbers start at 1: the unnamed first entry keys on Title (field 1), and the named
    // "ByPages" entry keys on Pages (field 2).
    primary.KeyFields[0] = 1;
    TIndexDesc by_pages;
    by_pages.IndexName = "ByPages";
    by_pages.KeyFields[0] = 2;
    // There are two entries, yet the tests below read GetIndexCount() as 1 for a table made from
    // this definition.
    d.Indexes = {primary, by_pages};
    return d;
}

// Each test reaches tables through a TTableDefinitions cursor. The helpers let one body run over a
// folder directory and over the in-memory database.
class TableDefinitionsTest : public CoreFixture {
protected:
    TDataDirectory* Directory(bool in_memory) {
        // The in-memory database is opened by its reserved name with an empty path. A folder
        // directory comes from the fixture's OpenDirectory.
        return in_memory ? session_->OpenDataDirectory(kMemoryDatabaseName, "") : OpenDirectory();
    }
    // Every cursor made here is exclusive. Tests that need a non-exclusive one construct
    // TTableDefinitions directly, as the shared and closed cursors below do.
    static TTableDefinitions For(TDataDirectory& d, const std::string& name, bool in_memory) {
        TTableDefinitions defs(d, name, in_memory);
        defs.Exclusive = true;
        return defs;
    }
    // This is not the negation of NoneExists: a table with only some of its three files fails both
    // checks.
    static bool AllExist(const TTableFileNames& names, bool in_memory) {
        return EngineFileExists(names.Data, in_memory) && EngineFileExists(names.Index, in_memory) &&
               EngineFileExists(names.Blob, in_memory);
    }
    static bool NoneExists(const TTableFileNames& names, bool in_memory) {
        return !EngineFileExists(names.Data, in_memory) && !EngineFileExists(names.Index, in_memory) &&
               !EngineFileExists(names.Blob, in_memory);
    }
};

TEST_F(TableDefinitionsTest, LifeCycleOverAFolderAndMemory) {
    // The same life cycle runs twice, first on disk and then in memory. The directory is closed at
    // the end of each pass, so the next pass starts fresh.
    for (const bool in_memory : {false, true}) {
        SCOPED_TRACE(in_memory ? "memory" : "folder");
        TDataDirectory* d = Directory(in_memory);
        TTableDefinitions books = For(*d, "books", in_memory);
        TTableDefinition definition = IndexedBooks();
        // CreateTable leaves the new table closed, which is why the directory finds no table of
        // that name afterwards.
        books.CreateTable(definition);
        EXPECT_TRUE(AllExist(books.FileNames(false), in_memory));
        // Closed again: nothing stays listed.
        EXPECT_EQ(d->FindTable("books", in_memory), nullptr);

        TTableDefinition again = IndexedBooks();
        // Creating over an existing table is refused unless Overwrite is set; with it set, the
        // same call succeeds.
        EXPECT_EQ(CodeOf([&] { books.CreateTable(again); }), KELPAR_TABLEEXISTS);
        again.Overwrite = true;
        EXPECT_EQ(CodeOf([&] { books.CreateTable(again); }), 0);

        // Open and in use: emptied through the open table; the closed-cursor
        // operations refuse while it is open.
        TDataTable* table = nullptr;
        // While this exclusive open holds the files, a cursor that points at the open table gets
        // KELPAR_TABLEOPEN. A cursor without a Table gets KELPAR_OSEACCES from every whole-file
        // operation.
        ASSERT_EQ(d->OpenTable("books", table, Exclusive(in_memory)), 0);
        AppendBook(*table, "Emma", 474);
        AppendBook(*table, "Persuasion", 249);
        TTableDefinitions open = For(*d, "books", in_memory);
        open.Table = table;
        EXPECT_EQ(CodeOf([&] { open.DeleteTable(); }), KELPAR_TABLEOPEN);
        EXPECT_EQ(CodeOf([&] { books.DeleteTable(); }), KELPAR_OSEACCES);
        EXPECT_EQ(CodeOf([&] { books.RenameTable("novels"); }), KELPAR_OSEACCES);
        EXPECT_EQ(CodeOf([&] { books.BackupTableFiles(); }), KELPAR_OSEACCES);
        TTableDefinition over = IndexedBooks();
        over.Overwrite = true;
        EXPECT_EQ(CodeOf([&] { books.CreateTable(over); }), KELPAR_OSEACCES);
        ASSERT_EQ(table->GetPhysicalRecordCount(), 2);
        // EmptyTable works through the open table, taking the physical count from 2 to 0.
        open.EmptyTable();
        EXPECT_EQ(table->GetPhysicalRecordCount(), 0);
        ASSERT_EQ(d->CloseTable(table, true), 0);
        // The table is reopened shared to show that the emptying outlived the close and kept the
        // index.
        ASSERT_EQ(d->OpenTable("books", table, Shared(in_memory)), 0);
        EXPECT_EQ(table->GetPhysicalRecordCount(), 0);
        EXPECT_EQ(table->GetIndexCount(), 1);
        ASSERT_EQ(d->CloseTable(table, true), 0);

        // RenameTable moves all three files. Afterwards no file is left under "books", and all
        // three stand under "novels".
        books.RenameTable("novels");
        TTableDefinitions novels = For(*d, "novels", in_memory);
        EXPECT_TRUE(NoneExists(books.FileNames(false), in_memory));
        EXPECT_TRUE(AllExist(novels.FileNames(false), in_memory));
        ASSERT_EQ(d->OpenTable("novels", table, Shared(in_memory)), 0);
        EXPECT_EQ(table->GetFieldCount(), 3);
        ASSERT_EQ(d->CloseTable(table, true), 0);

        novels.DeleteTable();
        EXPECT_TRUE(NoneExists(novels.FileNames(false), in_memory));
        // A second delete of a table already gone fails; the test pins only that the code is
        // non-zero.
        EXPECT_NE(CodeOf([&] { novels.DeleteTable(); }), 0);
        session_->CloseDataDirectory(d);
    }
}

TEST_F(TableDefinitionsTest, BackupNamesAndBackups) {
    TDataDirectory* d = OpenDirectory();
    // Surrounding spaces and a ".dat" suffix are stripped from the name, and extensions come out
    // upper case. So " books.dat " gives books.DAT, with backups books.DBK, books.IBK and
    // books.BBK.
    TTableDefinitions books = For(*d, " books.dat ", false);
    const TTableFileNames backups = books.FileNames(true);
    EXPECT_EQ(backups.Data, Folder() + "books.DBK");
    EXPECT_EQ(backups.Index, Folder() + "books.IBK");
    EXPECT_EQ(backups.Blob, Folder() + "books.BBK");
    EXPECT_EQ(books.FileNames(false).Data, Folder() + "books.DAT");

    // A second backup replaces the first.
    for (const char* description : {"first", "second"}) {
        TTableDefinition definition = IndexedBooks();
        definition.Description = description;
        // Each pass can create without Overwrite because the previous backup moved the table's
        // files away rather than copying them.
        books.CreateTable(definition);
        books.BackupTableFiles();
        EXPECT_TRUE(NoneExists(books.FileNames(false), false));
        EXPECT_TRUE(AllExist(backups, false));
    }
    std::ifstream data(backups.Data, std::ios::binary);
    std::string header(kDataHeaderSize, '\0');
    data.read(header.data(), static_cast<std::streamsize>(header.size()));
    // The description is stored after a length byte, 6 for "second", so these seven bytes show
    // that the second backup replaced the first.
    EXPECT_EQ(header.substr(data_header::kDescription, 7), std::string("\x06second"));

    // The index backup of an open table, and its restore.
    TTableDefinition indexed = IndexedBooks();
    // The loop above left only backups, so the name is free for a fresh table.
    books.CreateTable(indexed);
    TDataTable* table = nullptr;
    ASSERT_EQ(d->OpenTable("books", table, Exclusive()), 0);
    books.Table = table;
    // The index backup needs the cursor to point at an exclusively opened table; the closed-cursor
    // test further down is refused without one.
    books.BackupIndexFile();
    EXPECT_TRUE(EngineFileExists(backups.Index, false));
    // With these arguments the restore consumes the backup file, and the table keeps its index
    // count.
    books.RestoreIndexFile(false, true);
    EXPECT_FALSE(EngineFileExists(backups.Index, false));
    EXPECT_EQ(table->GetIndexCount(), 1);
    d->CloseTable(table, true);
}

TEST_F(TableDefinitionsTest, OpenTableOperationsCheckTheCursor) {
    MakeTable("books");
    TDataDirectory* d = OpenDirectory();
    TTableDefinitions closed = For(*d, "books", false);
    // Operations that work on an open table refuse a cursor with no Table with
    // KELPAR_NEEDEXCLACCESS, before checking anything else.
    EXPECT_EQ(CodeOf([&] { closed.EmptyTable(); }), KELPAR_NEEDEXCLACCESS);
    EXPECT_EQ(CodeOf([&] { closed.BackupIndexFile(); }), KELPAR_NEEDEXCLACCESS);
    EXPECT_EQ(CodeOf([&] { closed.RestoreIndexFile(true, false); }), KELPAR_NEEDEXCLACCESS);
    std::vector<TFieldDesc> fields;
    EXPECT_EQ(CodeOf([&] { closed.SetFieldDefs(fields); }), KELPAR_NEEDEXCLACCESS);

    TDataTable* table = nullptr;
    ASSERT_EQ(d->OpenTable("books", table, Shared()), 0);
    // Constructed directly, this cursor never gets Exclusive set, so even with an open table
    // EmptyTable is refused.
    TTableDefinitions shared(*d, "books", false);
    shared.Table = table;
    EXPECT_EQ(CodeOf([&] { shared.EmptyTable(); }), KELPAR_NEEDEXCLACCESS);
    TTableDefinitions read_only = For(*d, "books", false);
    read_only.Table = table;
    // ReadOnly is checked ahead of exclusivity: this cursor is exclusive but still gets
    // KELPAR_OSEACCES. Compare the shared cursor's KELPAR_NEEDEXCLACCESS on the same CreateTable.
    read_only.ReadOnly = true;
    EXPECT_EQ(CodeOf([&] { read_only.EmptyTable(); }), KELPAR_OSEACCES);
    EXPECT_EQ(CodeOf([&] { read_only.BackupIndexFile(); }), KELPAR_OSEACCES);
    TTableDefinition definition = IndexedBooks();
    EXPECT_EQ(CodeOf([&] { read_only.CreateTable(definition); }), KELPAR_OSEACCES);
    EXPECT_EQ(CodeOf([&] { shared.CreateTable(definition); }), KELPAR_NEEDEXCLACCESS);

    // A query's result list: Title and Pages are the table's (24 bytes), a
    // third field goes behind them.
    fields = {Field(1, "Title", kFieldTypeString, 10, 0, 9), Field(2, "Pages", kFieldTypeSmallInt, 0, 0, 21),
              Field(3, "Shelf", kFieldTypeInteger, 0, 0, 0)};
    // SetFieldDefs writes offsets back into the vector. Shelf, given offset 0, is placed at 24,
    // behind the table's own fields, and RecordSize ends five bytes past that, at 29.
    const TFieldListLayout layout = shared.SetFieldDefs(fields);
    EXPECT_EQ(fields[2].Offset, 24);
    EXPECT_EQ(layout.RecordSize, 29u);
    d->CloseTable(table, true);
}

TEST_F(TableDefinitionsTest, SortsOnlyATableWithoutIndexes) {
    MakeTable("plain");
    TDataDirectory* d = OpenDirectory();
    TTableDefinitions indexed = For(*d, "indexed", false);
    TTableDefinition definition = IndexedBooks();
    indexed.CreateTable(definition);
    // The same steps run on a table with indexes and one without. Only the plain one may be
    // sorted.
    for (const char* name : {"plain", "indexed"}) {
        SCOPED_TRACE(name);
        TDataTable* table = nullptr;
        ASSERT_EQ(d->OpenTable(name, table, Exclusive()), 0);
        AppendBook(*table, "Sense", 409);
        AppendBook(*table, "Emma", 474);
        TFieldDesc title;
        ASSERT_TRUE(table->FindFieldDescByName("Title", title));
        TTableDefinitions defs = For(*d, name, false);
        // A cursor with no open table is refused, and so is one with an open table but Exclusive
        // cleared.
        EXPECT_EQ(CodeOf([&] { defs.SortRecords({title}, {}); }), KELPAR_NEEDEXCLACCESS);  // closed
        defs.Table = table;
        defs.Exclusive = false;
        EXPECT_EQ(CodeOf([&] { defs.SortRecords({title}, {}); }), KELPAR_NEEDEXCLACCESS);
        defs.Exclusive = true;
        const bool plain = std::string(name) == "plain";
        // SortRecords returns true only for the plain table. Sorting by Title then puts "Emma"
        // first, while the indexed table keeps insertion order with "Sense" first.
        EXPECT_EQ(defs.SortRecords({title}, {}), plain);
        EXPECT_EQ(TitleOf(*table, 1), plain ? "Emma" : "Sense");
        d->CloseTable(table, true);
    }
}

TEST_F(TableDefinitionsTest, ClosedHeaderEqualsOpenHeader) {
    TDataDirectory* d = OpenDirectory();
    // A block size of 0 stands for the default. The loop checks both the default and an explicit
    // 1024.
    for (const uint16_t block_size : {0, 1024}) {
        SCOPED_TRACE(block_size);
        TTableDefinitions books = For(*d, "books", false);
        TTableDefinition definition = IndexedBooks();
        definition.UserMajorVersion = 3;
        // A negative minor version checks that the signed value round-trips through the header.
        definition.UserMinorVersion = -7;
        definition.Description = "Novels of the regency";
        definition.Encrypted = true;
        definition.Password = "regency";
        definition.BlobBlockSize = block_size;
        // Overwrite lets the second pass recreate "books" over the first pass's table.
        definition.Overwrite = true;
        books.CreateTable(definition);
        // Both the closed and the open reads of the encrypted header need the password known to
        // the session.
        session_->AddPassword("regency");

        TTableDefinitions closed(*d, "books", false);
        const auto closed_header = closed.GetDataHeader();
        TDataTable* table = nullptr;
        ASSERT_EQ(d->OpenTable("books", table, Shared()), 0);
        TTableDefinitions open(*d, "books", false);
        open.Table = table;
        // Byte for byte, except the Modified byte: in memory it says whether
        // changes wait to be written, as stored what it said at the last write.
        auto open_header = open.GetDataHeader();
        EXPECT_EQ(open_header[data_header::kModified], 0);
        // The closed header's Modified byte is copied over the open one, so the rest can be
        // compared byte for byte.
        open_header[data_header::kModified] = closed_header[data_header::kModified];
        EXPECT_EQ(open_header, closed_header);
        // For example, 0 gives 512 with 494 data bytes per block, and 1024 gives 1006. In both
        // cases 18 bytes of each block are not data.
        const uint16_t expected_block = block_size == 0 ? 512 : block_size;
        for (TTableDefinitions* defs : {&closed, &open}) {
            EXPECT_EQ(defs->GetBlobBlockSize(), expected_block);
            EXPECT_EQ(defs->GetBlobBlockDataSize(), expected_block - 18);
            EXPECT_EQ(defs->GetLanguageId(), 0);
            EXPECT_EQ(defs->GetSortId(), 0);
            EXPECT_EQ(defs->GetUserMajorVersion(), 3);
            EXPECT_EQ(defs->GetUserMinorVersion(), -7);
            EXPECT_EQ(defs->GetDescription(), "Novels of the regency");
            EXPECT_TRUE(defs->GetEncrypted());
            EXPECT_EQ(defs->GetPassword(), "regency");
            EXPECT_EQ(defs->GetLastAutoInc(), 0);
        }
        d->CloseTable(table, true);
        // The password is removed so that the next pass and later tests start without it.
        session_->RemovePassword("regency");
    }
}

TEST_F(TableDefinitionsTest, ClosedScrambledTableAsksForItsPassword) {
    TDataDirectory* d = OpenDirectory();
    TTableDefinitions books = For(*d, "books", false);
    TTableDefinition definition = IndexedBooks();
    definition.Encrypted = true;
    definition.Password = "Secret";
    books.CreateTable(definition);

    TTableDefinitions closed(*d, "books", false);
    // With no hook and no known password, reading the closed header fails with
    // KELPAR_NOTSUFFTABLERIGHTS.
    EXPECT_EQ(CodeOf([&] { closed.GetDataHeader(); }), KELPAR_NOTSUFFTABLERIGHTS);
    int asked = 0;
    closed.PasswordHook = [&] {
        ++asked;
        // A false return ends the attempt after a single call.
        return false;
    };
    EXPECT_EQ(CodeOf([&] { closed.GetSortId(); }), KELPAR_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(asked, 1);
    // Passwords differ in letter case; the hook adds the right one at its second turn.
    session_->AddPassword("secret");
    closed.PasswordHook = [&] {
        // asked arrives at 1, so the hook's first call here makes it 2 and retries without the
        // password. The second call makes it 3, adds "Secret", and the read then succeeds.
        if (++asked == 3) session_->AddPassword("Secret");
        return true;
    };
    EXPECT_EQ(CodeOf([&] { closed.GetDataHeader(); }), 0);
    EXPECT_EQ(asked, 3);
    // A hook that keeps saying "try again" without the password is given up
    // on instead of being asked for ever.
    session_->RemovePassword("Secret");
    asked = 0;
    closed.PasswordHook = [&] {
        ++asked;
        return true;
    };
    EXPECT_EQ(CodeOf([&] { closed.GetDataHeader(); }), KELPAR_NOTSUFFTABLERIGHTS);
    // The hook is called exactly kMaxPasswordRetries times before the read gives up.
    EXPECT_EQ(asked, kMaxPasswordRetries);
}

TEST_F(TableDefinitionsTest, ClosedHeaderOfAMissingOrDamagedTable) {
    TDataDirectory* d = OpenDirectory();
    TTableDefinitions closed(*d, "absent", false);
    EXPECT_EQ(CodeOf([&] { closed.GetDataHeader(); }), KELPAR_OSENOENT);
    // A nine-byte file is too short to hold a header. The 200 bytes of 0xFF below are refused as
    // well, so length alone does not make a header acceptable.
    std::ofstream(Folder() + "short.DAT") << "too short";
    TTableDefinitions short_one(*d, "short", false);
    EXPECT_EQ(CodeOf([&] { short_one.GetBlobBlockSize(); }), KELPAR_HEADERCORRUPT);
    std::ofstream(Folder() + "wide.DAT") << std::string(200, '\xff');
    TTableDefinitions wide(*d, "wide", false);
    EXPECT_EQ(CodeOf([&] { wide.GetBlobBlockSize(); }), KELPAR_HEADERCORRUPT);
}

TEST_F(TableDefinitionsTest, RefusedCreationLeavesNothing) {
    TDataDirectory* d = OpenDirectory();
    TTableDefinitions books = For(*d, "books", false);
    // More secondary indexes than the index file holds: refused before the
    // data file is made.
    TTableDefinition crowded = IndexedBooks();
    // The list starts with 2 entries and grows to 32, adding secondaries named I2 to I31, all
    // keyed on Pages.
    while (crowded.Indexes.size() < 32) {
        TIndexDesc index;
        index.IndexName = "I" + std::to_string(crowded.Indexes.size());
        index.KeyFields[0] = 2;
        crowded.Indexes.push_back(index);
    }
    EXPECT_EQ(CodeOf([&] { books.CreateTable(crowded); }), KELPAR_INDEXLIMIT);
    // Nothing exists afterwards, not even the data file, because the limit is checked before any
    // file is written.
    EXPECT_TRUE(NoneExists(books.FileNames(false), false));

    // A creation that fails after its data file was made (the index file's
    // name is held open): the data file goes again and nothing is listed.
    TFileHandler holder;
    holder.FileName = books.FileNames(false).Index;
    // The holder creates the index file's name and keeps it open, so creation fails after the data
    // file was already made.
    holder.CreateFile();
    TTableDefinition definition = IndexedBooks();
    EXPECT_EQ(CodeOf([&] { books.CreateTable(definition); }), KELPAR_OSEACCES);
    // The failed creation removes its data and blob files again and leaves no table listed in the
    // directory.
    EXPECT_FALSE(EngineFileExists(books.FileNames(false).Data, false));
    EXPECT_FALSE(EngineFileExists(books.FileNames(false).Blob, false));
    EXPECT_EQ(d->FindTable("books", false), nullptr);
    EXPECT_TRUE(d->Tables().empty());
    holder.Close();
    TTableDefinition retry = IndexedBooks();
    books.CreateTable(retry);
    EXPECT_TRUE(AllExist(books.FileNames(false), false));
}

TEST_F(TableDefinitionsTest, TableOpenInAnotherProcessIsNeitherDeletedNorRenamed) {
    MakeTable("books", true);
    const std::string folder = dir_.path();
    // The child opens "books" with default flags in its own engine, sends 'o', and keeps the table
    // open until the parent sends its next byte.
    ChildProcess child([&](Channel& channel) {
        FreshEngine();
        TDataDirectory* d = GetCurrentSession()->OpenDataDirectory("Books", folder);
        TDataTable* t = nullptr;
        if (d->OpenTable("books", t, TTableOpenFlags{}) != 0) return 1;
        channel.Send('o');
        channel.Receive();
        return 0;
    });
    ASSERT_EQ(child.Receive(), 'o');
    TDataDirectory* d = OpenDirectory();
    TTableDefinitions books = For(*d, "books", false);
    // While the other process holds the table, delete, rename and backup are all refused with
    // KELPAR_OSEACCES, and all three files stay.
    EXPECT_EQ(CodeOf([&] { books.DeleteTable(); }), KELPAR_OSEACCES);
    EXPECT_EQ(CodeOf([&] { books.RenameTable("novels"); }), KELPAR_OSEACCES);
    EXPECT_EQ(CodeOf([&] { books.BackupTableFiles(); }), KELPAR_OSEACCES);
    EXPECT_TRUE(AllExist(books.FileNames(false), false));
    child.Send('x');
    EXPECT_EQ(child.Wait(), 0);
    // Once the child has exited and released the table, the same rename and delete succeed.
    books.RenameTable("novels");
    TTableDefinitions novels = For(*d, "novels", false);
    novels.DeleteTable();
    EXPECT_TRUE(NoneExists(novels.FileNames(false), false));
}

}  // namespace
}  // namespace kelpar::testing
