// Shared tables through their directory: counts, sharing between cursors,
// sessions and processes, kept tables, a missing index, failed opens.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/library/files/path_helpers.h"
#include "platform/manual_services.h"
#include "support/child_process.h"
#include "engine/core/support/core_fixture.h"

namespace kelpar::testing {
namespace {

class TableOpenTest : public CoreFixture {};

// Two shared opens of one table give one object with an open count of 2. While any open stands, an
// exclusive open, a delete, a rename and a create all return -11013. Only the close of the last
// open removes the table from the directory's list.
TEST_F(TableOpenTest, OneObjectPerTableWithCounts) {
    MakeTable("books");
    TDataDirectory* d = OpenDirectory();
    TDataTable* a = nullptr;
    TDataTable* b = nullptr;
    ASSERT_EQ(d->OpenTable("books", a, Shared()), 0);
    // A name that differs only by spaces and letter case resolves to the same object as "books".
    ASSERT_EQ(d->OpenTable(" BOOKS ", b, Shared()), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->OpenCount(), 2);
    EXPECT_EQ(d->Tables().size(), 1u);
    TDataTable* c = nullptr;
    EXPECT_EQ(d->OpenTable("books", c, Exclusive()), -11013);
    EXPECT_EQ(d->DeleteTable("books", false), -11013);
    EXPECT_EQ(d->RenameTable("books", "other", false, false), -11013);
    EXPECT_EQ(d->CreateTable("books", false, false, BookDefinition(false)), -11013);
    // The first close takes the count from 2 to 1 and leaves the object listed. The second close
    // brings it to zero and the list empties.
    EXPECT_EQ(d->CloseTable(a, false), 0);
    EXPECT_EQ(a->OpenCount(), 1);
    EXPECT_EQ(d->CloseTable(a, false), 0);
    EXPECT_TRUE(d->Tables().empty());
    // A table built on the directory but never opened through it is not in its list, so closing it
    // returns -11010.
    TDataTable stranger(*d);
    EXPECT_EQ(d->CloseTable(&stranger, false), -11010);
}

// Once the table is open exclusively, a plain shared open is refused. An open flagged
// CloneOfExclusive joins the same object instead and raises its count to 2.
TEST_F(TableOpenTest, ExclusiveTableAdmitsOnlyClonesInOneDirectory) {
    MakeTable("books");
    TDataDirectory* d = OpenDirectory();
    TDataTable* a = nullptr;
    TDataTable* b = nullptr;
    ASSERT_EQ(d->OpenTable("books", a, Exclusive()), 0);
    EXPECT_EQ(d->OpenTable("books", b, Shared()), -11013);
    TTableOpenFlags clone = Shared();
    clone.CloneOfExclusive = true;
    ASSERT_EQ(d->OpenTable("books", b, clone), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->OpenCount(), 2);
}

// Only a table no other process can change caches beyond the shared rules,
// since a shared table's misses are where other processes' changes are seen.
TEST_F(TableOpenTest, OnlyAPrivateTableGetsTheCacheBudget) {
    MakeTable("books");
    TDataDirectory* d = OpenDirectory();
    TDataTable* t = nullptr;
    ASSERT_EQ(d->OpenTable("books", t, Shared()), 0);
    // Opened shared, both files get a cache budget of 0. Closed and reopened exclusively in the
    // same directory, each file gets a positive budget.
    EXPECT_EQ(t->IndexFile().CacheBudget(), 0);
    EXPECT_EQ(t->DataFile().CacheBudget(), 0);
    ASSERT_EQ(d->CloseTable(t, false), 0);
    ASSERT_EQ(d->OpenTable("books", t, Exclusive()), 0);
    EXPECT_GT(t->IndexFile().CacheBudget(), 0);
    EXPECT_GT(t->DataFile().CacheBudget(), 0);
    ASSERT_EQ(d->CloseTable(t, false), 0);
}

// One case of the matrix: how the first holder opens, how the second asks, and whether the second
// open succeeds.
struct SharingCase {
    bool first_exclusive, second_exclusive, opens;
};
// Only shared after shared succeeds; an exclusive open on either side refuses the second one.
const SharingCase kSharing[] = {{false, false, true}, {false, true, false}, {true, false, false}, {true, true, false}};

// Two sessions of one process: each has its own directory and table
// object, and the file registry keeps them apart.
TEST_F(TableOpenTest, SharingBetweenTwoSessions) {
    MakeTable("books");
    // Each case uses a new second session and a new pair of directories, and closes its own table
    // and directory at the end, so the next case starts with nothing from this one still holding
    // the file.
    for (const SharingCase& c : kSharing) {
        TDataSession other;
        TDataDirectory* mine = OpenDirectory();
        TDataDirectory* theirs = OpenDirectory(&other);
        TDataTable* a = nullptr;
        TDataTable* b = nullptr;
        ASSERT_EQ(mine->OpenTable("books", a, c.first_exclusive ? Exclusive() : Shared()), 0);
        // CodeOf runs the open and yields the error code it raises, with 0 expected when the open
        // succeeds, so a refusal is checked as KELPAR_OSEACCES.
        const uint16_t code =
            CodeOf([&] { theirs->OpenTable("books", b, c.second_exclusive ? Exclusive() : Shared()); });
        EXPECT_EQ(code, c.opens ? 0 : KELPAR_OSEACCES) << c.first_exclusive << c.second_exclusive;
        // A refused open leaves nothing in the second directory's table list.
        EXPECT_EQ(theirs->Tables().size(), c.opens ? 1u : 0u);
        mine->CloseTable(a, true);
        session_->CloseDataDirectory(mine);
    }
}

// The same matrix across processes. The child opens first, sends 'o' while it holds the table, and
// then waits. The parent's open is checked while the child still holds it, and 'x' then lets the
// child finish.
TEST_F(TableOpenTest, SharingBetweenTwoProcesses) {
    MakeTable("books");
    const std::string folder = dir_.path();
    for (const SharingCase& c : kSharing) {
        // The lambda runs in the child. It returns 1 when its own first open fails, and
        // child.Wait() shows this as a result other than 0.
        ChildProcess child([&](Channel& channel) {
            TDataDirectory* d = GetCurrentSession()->OpenDataDirectory("Books", folder);
            TDataTable* t = nullptr;
            TTableOpenFlags flags;
            flags.Exclusive = c.first_exclusive;
            if (d->OpenTable("books", t, flags) != 0) return 1;
            channel.Send('o');
            channel.Receive();
            return 0;
        });
        ASSERT_EQ(child.Receive(), 'o');
        TDataDirectory* d = OpenDirectory();
        TDataTable* t = nullptr;
        const uint16_t code = CodeOf([&] { d->OpenTable("books", t, c.second_exclusive ? Exclusive() : Shared()); });
        EXPECT_EQ(code, c.opens ? 0 : KELPAR_OSEACCES) << c.first_exclusive << c.second_exclusive;
        // t stays null when the open was refused, so only a successful open is closed.
        if (t != nullptr) d->CloseTable(t, true);
        child.Send('x');
        EXPECT_EQ(child.Wait(), 0);
        session_->CloseDataDirectory(d);
    }
}

// Inside a transaction, closing with true as the second argument leaves the table listed with a
// count of 0 and still open. The commit or rollback then drops it.
TEST_F(TableOpenTest, KeptTableOutlivesItsLastCloseUntilCommitOrRollback) {
    MakeTable("books");
    TDataDirectory* d = OpenDirectory();
    // The loop runs commit first and then rollback, both on the same directory.
    for (const bool commit : {true, false}) {
        d->StartTransaction();
        TDataTable* t = nullptr;
        ASSERT_EQ(d->OpenTable("books", t, Shared()), 0);
        EXPECT_TRUE(t->InTransaction());
        ASSERT_EQ(d->CloseTable(t, true), 0);
        ASSERT_EQ(d->Tables().size(), 1u);
        EXPECT_EQ(t->OpenCount(), 0);
        EXPECT_TRUE(t->IsOpen());
        // Open shared, a kept table is never reopened exclusively.
        TDataTable* again = nullptr;
        EXPECT_EQ(d->OpenTable("books", again, Exclusive()), -11013);
        EXPECT_EQ(d->DeleteTable("books", false), -11013);
        // Reopening shared returns the same kept object, with its count back at 1, rather than a
        // new one.
        ASSERT_EQ(d->OpenTable("books", again, Shared()), 0);
        EXPECT_EQ(again, t);
        EXPECT_EQ(t->OpenCount(), 1);
        ASSERT_EQ(d->CloseTable(t, true), 0);
        if (commit) {
            d->Commit(true, false);
        } else {
            d->Rollback();
        }
        // Both commit and rollback leave the directory outside the transaction with an empty table
        // list.
        EXPECT_FALSE(d->InTransaction());
        EXPECT_TRUE(d->Tables().empty()) << commit;
    }
    // Its files are closed: another session may now hold the table exclusively.
    TDataSession other;
    TDataTable* t = nullptr;
    // Success here shows that commit or rollback released the kept table's files.
    EXPECT_EQ(OpenDirectory(&other)->OpenTable("books", t, Exclusive()), 0);
}

// A kept table opened exclusively and then asked for shared is shared: a
// second shared open joins it, as it would outside a transaction.
TEST_F(TableOpenTest, KeptExclusiveTableReopenedSharedAdmitsSharedOpens) {
    MakeTable("books");
    TDataDirectory* d = OpenDirectory();
    d->StartTransaction();
    TDataTable* t = nullptr;
    ASSERT_EQ(d->OpenTable("books", t, Exclusive()), 0);
    // The appended record is held back in the transaction until the commit below.
    AppendBook(*t, "mine", 1);
    ASSERT_EQ(d->CloseTable(t, true), 0);
    TDataTable* first = nullptr;
    TDataTable* second = nullptr;
    ASSERT_EQ(d->OpenTable("books", first, Shared()), 0);
    EXPECT_EQ(first, t);
    // Asked for shared, the kept exclusive table becomes shared, so the second shared open joins
    // it instead of being refused.
    EXPECT_FALSE(t->Exclusive());
    EXPECT_EQ(d->OpenTable("books", second, Shared()), 0);
    EXPECT_EQ(second, t);
    EXPECT_EQ(t->OpenCount(), 2);
    TDataTable* exclusive = nullptr;
    // Now shared with two opens, the table refuses an exclusive open like any other shared table.
    EXPECT_EQ(d->OpenTable("books", exclusive, Exclusive()), -11013);
    EXPECT_EQ(TitleOf(*t, 1), "mine");
    // The two closes match the two shared opens.
    ASSERT_EQ(d->CloseTable(t, true), 0);
    ASSERT_EQ(d->CloseTable(t, true), 0);
    d->Commit(true, false);
    EXPECT_TRUE(d->Tables().empty());
    // A fresh open after the commit reads 1 physical record, so the commit kept the append made
    // while the table was exclusive.
    ASSERT_EQ(d->OpenTable("books", t, Shared()), 0);
    t->LockForRead();
    EXPECT_EQ(t->GetPhysicalRecordCount(), 1);
    t->UnlockForRead();
    ASSERT_EQ(d->CloseTable(t, true), 0);
}

// Between its last close and the commit a kept table holds its transaction
// lock: another process can neither write nor see the held-back record.
// Opened again it is the same object with its changes; after the commit
// it is gone, and the next opening reads what the other process wrote.
TEST_F(TableOpenTest, KeptTableKeepsOtherProcessesOutAndLeavesNothingStale) {
    MakeTable("books");
    const std::string folder = dir_.path();
    TDataDirectory* d = OpenDirectory();
    d->StartTransaction();
    TDataTable* t = nullptr;
    ASSERT_EQ(d->OpenTable("books", t, Shared()), 0);
    AppendBook(*t, "mine", 1);
    // Closed with true inside the transaction, the table stays listed and keeps its transaction
    // lock.
    ASSERT_EQ(d->CloseTable(t, true), 0);
    ASSERT_EQ(d->Tables().size(), 1u);

    // The child runs on a fresh engine and opens the same folder. Return codes 1 to 5 each name
    // the check that failed.
    ChildProcess child([&](Channel& channel) {
        FreshEngine();
        os::ManualServices services;
        os::ScopedServices scoped(services);
        TDataDirectory* theirs = GetCurrentSession()->OpenDataDirectory("Books", folder);
        TDataTable* table = nullptr;
        if (theirs->OpenTable("books", table, Shared()) != 0) return 1;
        // The child's write lock times out while the parent's kept table holds its transaction
        // lock, and the child reads 0 records because the appended one is still held back.
        if (CodeOf([&] { table->LockForWrite(); }) != KELPAR_LOCKTIMEOUT) return 2;
        if (table->GetPhysicalRecordCount() != 0) return 3;
        channel.Send('w');
        // The child waits for 'c', which the parent sends only after its commit.
        if (channel.Receive() != 'c') return 4;
        table->LockForWrite();
        // After the commit the child gets the write lock and sees the parent's record as 1.
        if (table->GetPhysicalRecordCount() != 1) return 5;
        AppendBook(*table, "theirs", 2);
        // Flushing writes the child's record to disk before it unlocks, so the parent's later open
        // can read it.
        table->FlushBuffers(false, true, true, false, false);
        table->UnlockForWrite();
        theirs->CloseTable(table, true);
        channel.Send('a');
        return 0;
    });
    ASSERT_EQ(child.Receive(), 'w');
    TDataTable* again = nullptr;
    // Reopened while the child waits, the same kept object comes back, still transaction-locked
    // and holding its own record.
    ASSERT_EQ(d->OpenTable("books", again, Shared()), 0);
    EXPECT_EQ(again, t);
    EXPECT_TRUE(again->TransactionLocked());
    EXPECT_EQ(TitleOf(*again, 1), "mine");
    ASSERT_EQ(d->CloseTable(again, true), 0);
    // The commit drops the kept table from the list, so the open below reads the files anew.
    d->Commit(true, false);
    EXPECT_TRUE(d->Tables().empty());
    child.Send('c');
    ASSERT_EQ(child.Receive(), 'a');
    EXPECT_EQ(child.Wait(), 0);

    // Reading 2 records, the child's among them, shows that no stale copy of the kept table
    // outlived the commit.
    ASSERT_EQ(d->OpenTable("books", t, Shared()), 0);
    t->LockForRead();
    EXPECT_EQ(t->GetPhysicalRecordCount(), 2);
    EXPECT_EQ(TitleOf(*t, 1), "mine");
    EXPECT_EQ(TitleOf(*t, 2), "theirs");
    t->UnlockForRead();
    ASSERT_EQ(d->CloseTable(t, true), 0);
}

TEST_F(TableOpenTest, MissingIndexIsRecreated) {
    MakeTable("books");
    // Only the index file is deleted. The open rebuilds it: IndexRecreated reports this, the file
    // reappears, and the rebuilt table reports an index count of 0.
    ASSERT_EQ(std::remove((Folder() + "books.IDX").c_str()), 0);
    TDataDirectory* d = OpenDirectory();
    TDataTable* t = nullptr;
    ASSERT_EQ(d->OpenTable("books", t, Shared()), 0);
    EXPECT_TRUE(t->IndexRecreated());
    EXPECT_TRUE(PathExists(Folder() + "books.IDX"));
    t->VerifyFiles();
    EXPECT_EQ(t->GetIndexCount(), 0);
    d->CloseTable(t, true);
}

// A missing BLOB file fails the open after the data file opened and the
// index file was re-created: all of it is undone.
TEST_F(TableOpenTest, FailedOpenLeavesNothingBehind) {
    // The disk variant is checked first, then the in-memory one.
    for (const bool in_memory : {false, true}) {
        MakeTable("books", true, in_memory);
        TDataDirectory* d = OpenDirectory();
        TFileHandler file;
        file.InMemory = in_memory;
        file.FileName = d->Path() + "books.BLB";
        // With the BLOB and index files both removed, the open first re-creates the index and then
        // fails on the BLOB file with KELPAR_OSENOENT.
        file.DeleteFile();
        file.FileName = d->Path() + "books.IDX";
        file.DeleteFile();
        // The count of registered files before the open. An equal count afterwards shows that the
        // failed open left nothing registered.
        const size_t registered = FileList()->Count();
        TDataTable* t = nullptr;
        EXPECT_EQ(CodeOf([&] { d->OpenTable("books", t, Shared()); }), KELPAR_OSENOENT);
        // t stays null, the table list stays empty, and the re-created index file is gone again.
        EXPECT_EQ(t, nullptr);
        EXPECT_TRUE(d->Tables().empty());
        EXPECT_EQ(FileList()->Count(), registered) << in_memory;
        EXPECT_FALSE(EngineFileExists(d->Path() + "books.IDX", in_memory)) << in_memory;
        // Nothing holds the data file: it can be deleted.
        EXPECT_EQ(d->DeleteTable("books", in_memory), 0);
        EXPECT_FALSE(d->TableExists("books", in_memory));
    }
}

TEST_F(TableOpenTest, RenameToBackupAndBack) {
    MakeTable("books", true);
    TDataDirectory* d = OpenDirectory();
    // An empty books.DBK is created first, so the rename has an existing backup to overwrite.
    ASSERT_EQ(::close(::creat((Folder() + "books.DBK").c_str(), 0644)), 0);
    // Renaming the table to its own name with the last argument true moves its files to the .DBK,
    // .IBK and .BBK names, leaving no table under that name.
    ASSERT_EQ(d->RenameTable("books", "books", false, true), 0);
    for (const char* name : {"books.DBK", "books.IBK", "books.BBK"}) EXPECT_TRUE(PathExists(Folder() + name));
    EXPECT_FALSE(d->TableExists("books", false));
    EXPECT_GT(ReadText(Folder() + "books.DBK").size(), 0u);  // the stale backup was replaced
    // A name with ".DAT" gives the same files as one without.
    ASSERT_EQ(std::rename((Folder() + "books.DBK").c_str(), (Folder() + "books.DAT").c_str()), 0);
    ASSERT_EQ(std::rename((Folder() + "books.BBK").c_str(), (Folder() + "books.BLB").c_str()), 0);
    // Only the data and BLOB files are restored from the backups, not the index, and the rename
    // moves just those two.
    ASSERT_EQ(d->RenameTable("books.dat", "novels", false, false), 0);
    for (const char* name : {"novels.DAT", "novels.BLB"}) EXPECT_TRUE(PathExists(Folder() + name)) << name;
    EXPECT_FALSE(PathExists(Folder() + "novels.IDX"));  // only the files that exist
    TDataTable* t = nullptr;
    // Opening the renamed table rebuilds its missing index.
    ASSERT_EQ(d->OpenTable("novels", t, Shared()), 0);
    EXPECT_TRUE(t->IndexRecreated());
}

TEST_F(TableOpenTest, IndexBackupAndRestore) {
    MakeTable("books");
    TDataDirectory* d = OpenDirectory();
    TDataTable* t = nullptr;
    ASSERT_EQ(d->OpenTable("books", t, Exclusive()), 0);
    // A record count of 7 is flushed to the index file and backed up to books.IBK. After 9 is
    // flushed over it, the restore brings 7 back and removes the backup.
    t->SetRecordCount(7);
    t->FlushBuffers(false, false, true, false, false);
    t->BackupIndexFile();
    EXPECT_TRUE(PathExists(Folder() + "books.IBK"));
    t->SetRecordCount(9);
    t->FlushBuffers(false, false, true, false, false);
    t->RestoreIndexFile(false, true);
    EXPECT_EQ(t->GetRecordCount(), 7);
    EXPECT_FALSE(PathExists(Folder() + "books.IBK"));
}

TEST_F(TableOpenTest, EmptyDropsEveryRecordAndBlock) {
    MakeTable("books", true);
    TDataDirectory* d = OpenDirectory();
    TDataTable* t = nullptr;
    ASSERT_EQ(d->OpenTable("books", t, Exclusive()), 0);
    // Five records are appended, and the count is set to 5 and flushed, so Empty has records both
    // on disk and in the cache to drop.
    for (int i = 0; i < 5; ++i) AppendBook(*t, "x", 1);
    t->SetRecordCount(5);
    t->FlushBuffers(false, true, true, true, false);
    // After Empty the physical count, the record count and the record cache count all read 0, and
    // a later reopen confirms 0 on disk.
    t->Empty();
    EXPECT_EQ(t->GetPhysicalRecordCount(), 0);
    EXPECT_EQ(t->GetRecordCount(), 0);
    EXPECT_EQ(t->DataFile().RecordCache().Count(0), 0);
    d->CloseTable(t, true);
    ASSERT_EQ(d->OpenTable("books", t, Shared()), 0);
    EXPECT_EQ(t->GetPhysicalRecordCount(), 0);
}

TEST_F(TableOpenTest, ExclusiveTableWritesAtCloseUnlessTemporary) {
    // The normal case runs first, then the temporary one; the temporary case ends the loop right
    // after its close.
    for (const bool temporary : {false, true}) {
        MakeTable("books");
        TDataDirectory* d = OpenDirectory();
        TDataTable* t = nullptr;
        TTableOpenFlags flags = Exclusive();
        flags.Temporary = temporary;
        ASSERT_EQ(d->OpenTable("books", t, flags), 0);
        AppendBook(*t, "Emma", 300);
        t->MarkChangedInTransaction(true, false, false);
        // The data file's size before the close. A non-temporary exclusive close grows it by
        // exactly one record size: with 64-byte records, it grows by 64.
        const size_t size = ReadText(Folder() + "books.DAT").size();
        const size_t record_size = t->GetRecordSize();
        ASSERT_EQ(d->CloseTable(t, true), 0);
        if (!temporary) {
            EXPECT_EQ(ReadText(Folder() + "books.DAT").size(), size + record_size);
        }
        session_->CloseDataDirectory(d);
        if (temporary) break;  // its files went with it
        d = OpenDirectory();
        // Reopened in a new directory, the record is there. The table is then deleted before the
        // next iteration calls MakeTable again.
        ASSERT_EQ(d->OpenTable("books", t, Shared()), 0);
        EXPECT_EQ(t->GetPhysicalRecordCount(), 1);
        EXPECT_EQ(TitleOf(*t, 1), "Emma");
        d->CloseTable(t, true);
        session_->CloseDataDirectory(d);
        EXPECT_EQ(OpenDirectory()->DeleteTable("books", false), 0);
    }
}

// A table whose transaction cannot start takes the others back with it, and
// the caller hears of it.
TEST_F(TableOpenTest, FailedStartTransactionRollsBackAndRaises) {
    MakeTable("first");
    MakeTable("second");
    TDataDirectory* d = OpenDirectory();
    TDataTable* first = nullptr;
    TDataTable* second = nullptr;
    ASSERT_EQ(d->OpenTable("first", first, Shared()), 0);
    ASSERT_EQ(d->OpenTable("second", second, Shared()), 0);
    // Another session holds the second table's write lock.
    TDataSession other;
    TDataTable* held = nullptr;
    // Another session opens the second table and holds its write lock, so this directory's
    // StartTransaction cannot lock that table.
    ASSERT_EQ(OpenDirectory(&other)->OpenTable("second", held, Shared()), 0);
    held->LockForWrite();
    os::ManualServices services;
    os::ScopedServices scoped(services);
    // The failure raises KELPAR_LOCKTIMEOUT. The directory and both tables end up outside the
    // transaction, and the first table is left without a transaction lock.
    EXPECT_EQ(CodeOf([&] { d->StartTransaction(); }), KELPAR_LOCKTIMEOUT);
    EXPECT_FALSE(d->InTransaction());
    EXPECT_FALSE(first->InTransaction());
    EXPECT_FALSE(first->TransactionLocked());
    EXPECT_FALSE(second->InTransaction());
    held->UnlockForWrite();
    // Once the write lock is released, the same call succeeds and both tables hold transaction
    // locks until the rollback ends the transaction.
    d->StartTransaction();
    EXPECT_TRUE(first->TransactionLocked());
    EXPECT_TRUE(second->TransactionLocked());
    d->Rollback();
}

}  // namespace
}  // namespace kelpar::testing
