// Table locks between processes and between sessions of one process, seen
// from outside at their offsets; change detection; transactions of a table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/core/support/core_fixture.h"
#include "engine/core/support/lock_probe.h"
#include "engine/files/cache/lock_bytes.h"
#include "platform/manual_services.h"
#include "support/child_process.h"

namespace kelpar::testing {
namespace {

class TableLocksTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        MakeTable("books", true);
        directory_ = OpenDirectory();
    }
    TDataTable* Open(TDataDirectory* d = nullptr, bool exclusive = false) {
        TDataTable* t = nullptr;
        EXPECT_EQ((d ? d : directory_)->OpenTable("books", t, exclusive ? Exclusive() : Shared()), 0);
        return t;
    }
    std::string File(const char* extension) const { return Folder() + "books" + extension; }
    // Whether any lock lies on the file's lock regions.
    bool AnyIndexLock() const { return LockProbe(File(".IDX")).Held(kExclusiveLockOffset, kExclusiveLockLength); }
    bool AnyBlobLock() const { return LockProbe(File(".BLB")).Held(kExclusiveLockOffset, kExclusiveLockLength); }
    bool DataWriteByte() const { return LockProbe(File(".DAT")).Held(kWriteLockOffset); }
    bool RecordByte(int32_t n) const { return LockProbe(File(".DAT")).Held(RecordLockOffset(n)); }

    TDataDirectory* directory_ = nullptr;
    os::ManualServices services_;
};

TEST_F(TableLocksTest, LocksLieAtTheirOffsets) {
    TDataTable* t = Open();
    EXPECT_FALSE(AnyIndexLock() || AnyBlobLock() || DataWriteByte());

    t->LockForRead();
    const int64_t index_at = LockProbe(File(".IDX")).HeldAt(kExclusiveLockOffset, kExclusiveLockLength);
    const int64_t blob_at = LockProbe(File(".BLB")).HeldAt(kExclusiveLockOffset, kExclusiveLockLength);
    // One shared byte each, of an id 1..65,535.
    const int64_t region_end = kExclusiveLockOffset + kExclusiveLockLength;
    for (const auto& [file, at] : {std::pair{".IDX", index_at}, std::pair{".BLB", blob_at}}) {
        ASSERT_GE(kSharedLockBase - at, 1) << file;
        ASSERT_LE(kSharedLockBase - at, 65535) << file;
        LockProbe probe(File(file));
        EXPECT_FALSE(probe.Held(kExclusiveLockOffset, at - kExclusiveLockOffset)) << file;
        EXPECT_FALSE(probe.Held(at + 1, region_end - at - 1)) << file;
    }
    EXPECT_FALSE(DataWriteByte());
    t->UnlockForRead();
    EXPECT_FALSE(AnyIndexLock() || AnyBlobLock());

    t->LockForWrite();
    EXPECT_TRUE(DataWriteByte());
    EXPECT_EQ(LockProbe(File(".IDX")).HeldAt(kExclusiveLockOffset, kExclusiveLockLength), kExclusiveLockOffset);
    EXPECT_TRUE(LockProbe(File(".IDX")).Held(kExclusiveLockOffset + kExclusiveLockLength - 1));
    EXPECT_EQ(LockProbe(File(".BLB")).HeldAt(kExclusiveLockOffset, kExclusiveLockLength), kExclusiveLockOffset);
    t->UnlockForWrite();
    EXPECT_FALSE(AnyIndexLock() || AnyBlobLock() || DataWriteByte());

    directory_->StartTransaction();
    EXPECT_TRUE(DataWriteByte());
    EXPECT_FALSE(AnyIndexLock());
    directory_->Rollback();
    EXPECT_FALSE(DataWriteByte());

    AppendBook(*t, "a", 1);
    t->FlushBuffers(false, true, false, false, false);
    t->LockRecord(1);
    EXPECT_TRUE(RecordByte(1));
    EXPECT_FALSE(RecordByte(2));
    EXPECT_TRUE(t->IsRecordLocked(1));
    EXPECT_TRUE(t->ReadLockB());  // the change check, left for the cursor
    t->UnlockForChangeCheck();
    t->UnlockRecord(1);
    EXPECT_FALSE(RecordByte(1));
    EXPECT_FALSE(AnyIndexLock());
}

enum class Lock { Read, Write, Transaction, Record1, Record2 };
const char* NameOf(Lock l) {
    switch (l) {
        case Lock::Read: return "read";
        case Lock::Write: return "write";
        case Lock::Transaction: return "transaction";
        case Lock::Record1: return "record 1";
        case Lock::Record2: return "record 2";
    }
    return "";
}

void Take(TDataTable& t, Lock l) {
    switch (l) {
        case Lock::Read: t.LockForRead(); break;
        case Lock::Write: t.LockForWrite(); break;
        case Lock::Transaction: t.AcquireTransactionLock(); break;
        case Lock::Record1:
            t.LockRecord(1);
            t.UnlockForChangeCheck();
            break;
        case Lock::Record2:
            t.LockRecord(2);
            t.UnlockForChangeCheck();
            break;
    }
}

void Give(TDataTable& t, Lock l) {
    switch (l) {
        case Lock::Read: t.UnlockForRead(); break;
        case Lock::Write: t.UnlockForWrite(); break;
        case Lock::Transaction: t.ReleaseTransactionLock(); break;
        case Lock::Record1: t.UnlockRecord(1); break;
        case Lock::Record2: t.UnlockRecord(2); break;
    }
}

struct Conflict {
    Lock held, wanted;
    bool refused;
};
// Readers share; a writer excludes readers and writers; the transaction lock
// holds the data file's write byte only; a record lock is its own byte, and
// also takes the change check (a reader's lock) after it.
const Conflict kMatrix[] = {
    {Lock::Read, Lock::Read, false},         {Lock::Read, Lock::Write, true},
    {Lock::Read, Lock::Transaction, false},  {Lock::Read, Lock::Record1, false},
    {Lock::Write, Lock::Read, true},         {Lock::Write, Lock::Write, true},
    {Lock::Write, Lock::Transaction, true},  {Lock::Write, Lock::Record1, true},
    {Lock::Transaction, Lock::Read, false},  {Lock::Transaction, Lock::Write, true},
    {Lock::Transaction, Lock::Transaction, true}, {Lock::Transaction, Lock::Record1, false},
    {Lock::Record1, Lock::Read, false},      {Lock::Record1, Lock::Write, false},
    {Lock::Record1, Lock::Record1, true},    {Lock::Record1, Lock::Record2, false},
};

// Tries the lock with no waiting: true when it was refused.
bool Refused(TDataTable& t, Lock l) {
    const uint16_t code = CodeOf([&] { Take(t, l); });
    if (code == 0) {
        Give(t, l);
        return false;
    }
    EXPECT_TRUE(code == KELPAR_LOCKTIMEOUT || code == KELPAR_RECLOCKFAILED) << code;
    return true;
}

TEST_F(TableLocksTest, ConflictMatrixBetweenTwoSessions) {
    TDataTable* mine = Open();
    AppendBook(*mine, "a", 1);
    AppendBook(*mine, "b", 2);
    mine->FlushBuffers(false, true, false, false, false);
    TDataSession other;
    other.SetLockRetryCount(0);
    TDataTable* theirs = Open(OpenDirectory(&other));
    os::ScopedServices scoped(services_);
    for (const Conflict& c : kMatrix) {
        Take(*mine, c.held);
        EXPECT_EQ(Refused(*theirs, c.wanted), c.refused) << NameOf(c.held) << " / " << NameOf(c.wanted);
        Give(*mine, c.held);
    }
}

TEST_F(TableLocksTest, ConflictMatrixBetweenTwoProcesses) {
    {
        TDataTable* t = Open();
        AppendBook(*t, "a", 1);
        AppendBook(*t, "b", 2);
        t->FlushBuffers(false, true, false, false, false);
    }
    const std::string folder = dir_.path();
    session_->SetLockRetryCount(0);
    TDataTable* mine = Open();
    os::ScopedServices scoped(services_);
    for (const Conflict& c : kMatrix) {
        ChildProcess child([&](Channel& channel) {
            FreshEngine();
            TDataTable* t = nullptr;
            TTableOpenFlags flags;
            if (GetCurrentSession()->OpenDataDirectory("Books", folder)->OpenTable("books", t, flags) != 0) return 1;
            Take(*t, c.held);
            channel.Send('h');
            channel.Receive();
            Give(*t, c.held);
            return 0;
        });
        ASSERT_EQ(child.Receive(), 'h');
        EXPECT_EQ(Refused(*mine, c.wanted), c.refused) << NameOf(c.held) << " / " << NameOf(c.wanted);
        child.Send('x');
        EXPECT_EQ(child.Wait(), 0);
    }
}

// A refused record lock is tried once plus the session's retry count, waiting
// between tries without holding any table lock.
TEST_F(TableLocksTest, RecordLockRetriesHoldNoTableLock) {
    TDataTable* t = Open();
    AppendBook(*t, "a", 1);
    t->FlushBuffers(false, true, false, false, false);
    LockProbe holder(File(".DAT"));
    ASSERT_TRUE(holder.Lock(RecordLockOffset(1), 1));
    os::ScopedServices scoped(services_);

    session_->SetLockRetryCount(0);
    EXPECT_EQ(CodeOf([&] { t->LockRecord(1); }), KELPAR_RECLOCKFAILED);
    EXPECT_EQ(services_.SleepCalls, 0u);

    session_->SetLockRetryCount(3);
    session_->SetLockWaitTime(40);
    int held_while_sleeping = 0;
    services_.OnSleep = [&] { held_while_sleeping += t->ReadLockB() || AnyIndexLock(); };
    EXPECT_EQ(CodeOf([&] { t->LockRecord(1); }), KELPAR_RECLOCKFAILED);
    EXPECT_EQ(services_.SleepCalls, 3u);
    EXPECT_EQ(services_.SleptMilliseconds, 120u);
    EXPECT_EQ(held_while_sleeping, 0);
    EXPECT_FALSE(t->IsRecordLocked(1));

    // Freed during the waits: taken, then the change check.
    services_.OnSleep = [&] { holder.Lock(RecordLockOffset(1), 1, false); };
    t->LockRecord(1);
    EXPECT_TRUE(t->IsRecordLocked(1));
    EXPECT_TRUE(t->ReadLockB());
    t->UnlockForChangeCheck();
    t->UnlockRecord(1);
}

// A transaction waits for the write byte holding no shared byte of a change
// check left from a read: the writer holding the write byte waits for the
// index range, and each would wait for the other until both time out.
TEST_F(TableLocksTest, ATransactionWaitsForTheWriteByteWithoutTheChangeCheckByte) {
    TDataTable* t = Open();
    AppendBook(*t, "a", 1);
    t->FlushBuffers(false, true, false, false, false);
    t->LockForChangeCheck();
    ASSERT_TRUE(t->ReadLockB());
    LockProbe writer(File(".DAT"));
    ASSERT_TRUE(writer.Lock(kWriteLockOffset, 1));
    os::ScopedServices scoped(services_);
    int index_held_while_waiting = 0;
    services_.OnSleep = [&] {
        index_held_while_waiting += AnyIndexLock();
        if (services_.SleepCalls == 3) writer.Lock(kWriteLockOffset, 1, false);
    };
    directory_->StartTransaction();
    EXPECT_EQ(services_.SleepCalls, 3u);
    EXPECT_EQ(index_held_while_waiting, 0);
    EXPECT_FALSE(t->ReadLockB());
    EXPECT_TRUE(DataWriteByte());
    directory_->Rollback();
    EXPECT_FALSE(DataWriteByte());
}

TEST_F(TableLocksTest, ChangesOfAnotherProcessAreSeenAndTheRightCachesDropped) {
    TDataTable* t = Open();
    AppendBook(*t, "old", 1);
    t->SetRecordCount(1);
    t->FlushBuffers(false, true, true, false, false);
    t->LockForChangeCheck();
    EXPECT_EQ(TitleOf(*t, 1), "old");
    t->UnlockForChangeCheck();
    EXPECT_EQ(t->DataFile().RecordCache().Count(0), 1);
    EXPECT_FALSE(t->LockForChangeCheck());  // nothing changed: the cache stays
    t->UnlockForChangeCheck();
    EXPECT_EQ(t->DataFile().RecordCache().Count(0), 1);

    const std::string folder = dir_.path();
    auto in_child = [&](bool index_too) {
        return RunInChild([&] {
            FreshEngine();
            TDataTable* c = nullptr;
            TTableOpenFlags flags;
            if (GetCurrentSession()->OpenDataDirectory("Books", folder)->OpenTable("books", c, flags) != 0) return 1;
            c->LockForWrite();
            TRecord* r = nullptr;
            if (!c->GetRecord(nullptr, 1, false, false, true, r)) return 2;
            r->GetImage()[10] = 'n';
            r->SetModified();
            c->ReleaseRecord(r);
            if (index_too) {
                AppendBook(*c, "added", 2);
                c->IncRecordCount();
            }
            c->FlushBuffers(false, true, index_too, false, false);
            c->UnlockForWrite();
            return 0;
        });
    };
    // A data change drops the records only.
    ASSERT_EQ(in_child(false), 0);
    EXPECT_EQ(t->GetPhysicalRecordCount(), 1);
    EXPECT_TRUE(t->LockForChangeCheck());
    EXPECT_EQ(t->DataFile().RecordCache().Count(0), 0);
    EXPECT_EQ(TitleOf(*t, 1), "nld");
    t->UnlockForChangeCheck();

    // An index change drops pages and records and rereads the data header.
    ASSERT_EQ(in_child(true), 0);
    EXPECT_TRUE(t->LockForRead());
    EXPECT_EQ(t->DataFile().RecordCache().Count(0), 0);
    EXPECT_EQ(t->GetRecordCount(), 2);
    EXPECT_EQ(t->GetPhysicalRecordCount(), 2);
    EXPECT_EQ(TitleOf(*t, 2), "added");
    t->UnlockForRead();
}

TEST_F(TableLocksTest, UnlocksInsideATransactionWaitForItsEnd) {
    TDataTable* t = Open();
    for (int i = 0; i < 3; ++i) AppendBook(*t, "r", 1);
    t->FlushBuffers(false, true, false, false, false);
    for (const bool commit : {true, false}) {
        directory_->StartTransaction();
        t->LockRecord(3);
        t->UnlockRecord(3);
        EXPECT_TRUE(RecordByte(3));
        EXPECT_TRUE(t->IsRecordUnlockDeferred(3));
        EXPECT_FALSE(t->LockRecord(3));  // still held: returns at once
        EXPECT_TRUE(t->IsRecordUnlockDeferred(3));
        t->LockRecord(2);  // held on at the end: not released
        if (commit) {
            directory_->Commit(true, false);
        } else {
            directory_->Rollback();
        }
        EXPECT_FALSE(RecordByte(3)) << commit;
        EXPECT_FALSE(t->IsRecordLocked(3));
        EXPECT_TRUE(RecordByte(2));
        t->UnlockRecord(2);
    }
}

TEST_F(TableLocksTest, ExclusiveTableTakesNoLocks) {
    TDataTable* t = Open(nullptr, true);
    AppendBook(*t, "r", 1);
    EXPECT_FALSE(t->LockRecord(1));
    EXPECT_FALSE(t->IsRecordLocked(1));
    EXPECT_FALSE(t->LockForRead());
    EXPECT_FALSE(t->LockForWrite());
    EXPECT_FALSE(RecordByte(1) || DataWriteByte());
    // Inside a transaction its record locks are real, and its close gives
    // them back.
    directory_->StartTransaction();
    EXPECT_TRUE(DataWriteByte());
    t->LockRecord(1);
    EXPECT_TRUE(RecordByte(1));
    directory_->Commit(true, false);
    EXPECT_FALSE(DataWriteByte());
    ASSERT_EQ(directory_->CloseTable(t, true), 0);
    EXPECT_FALSE(RecordByte(1));
}

// The close walks the held locks alone: those at word edges of the lock
// bitmap go as well as the others.
TEST_F(TableLocksTest, CloseGivesBackEveryRecordLock) {
    TDataTable* t = Open();
    for (int i = 0; i < 70; ++i) AppendBook(*t, "r", 1);
    t->FlushBuffers(false, true, false, false, false);
    const int32_t held[] = {1, 32, 33, 64, 70};
    for (const int32_t n : held) t->LockRecord(n);
    for (const int32_t n : held) EXPECT_TRUE(RecordByte(n)) << n;
    ASSERT_EQ(directory_->CloseTable(t, true), 0);
    for (const int32_t n : held) EXPECT_FALSE(RecordByte(n)) << n;
}

// A lock of several parts gives back what it took when a later part is
// refused: nothing stays held that would block every other process.
TEST_F(TableLocksTest, PartialFailureReleasesEverything) {
    TDataTable* t = Open();
    os::ScopedServices scoped(services_);
    {
        LockProbe blob(File(".BLB"));
        ASSERT_TRUE(blob.Lock(SharedLockOffset(7), 1));  // a reader of the BLOB file only
        EXPECT_EQ(CodeOf([&] { t->LockForWrite(); }), KELPAR_LOCKTIMEOUT);
        EXPECT_FALSE(t->WriteLocked());
        EXPECT_FALSE(DataWriteByte());
        EXPECT_FALSE(AnyIndexLock());
    }
    {
        LockProbe blob(File(".BLB"));
        ASSERT_TRUE(blob.Lock(kExclusiveLockOffset, kExclusiveLockLength));  // a writer of the BLOB file only
        EXPECT_EQ(CodeOf([&] { t->LockForRead(); }), KELPAR_LOCKTIMEOUT);
        EXPECT_FALSE(t->ReadLockA());
        EXPECT_FALSE(AnyIndexLock());
    }
    t->LockForWrite();  // all free again
    t->UnlockForWrite();
}

TEST_F(TableLocksTest, NonFinalCommitWritesAndKeepsTheLock) {
    TDataTable* t = Open();
    directory_->StartTransaction();
    AppendBook(*t, "kept", 1);
    t->FlushBuffers(false, true, false, false, false);  // only marks, inside
    const size_t before = ReadText(File(".DAT")).size();
    directory_->Commit(false, false);
    EXPECT_GT(ReadText(File(".DAT")).size(), before);
    EXPECT_TRUE(t->InTransaction());
    EXPECT_TRUE(t->TransactionLocked());
    EXPECT_TRUE(DataWriteByte());
    directory_->Commit(true, false);
    EXPECT_FALSE(t->InTransaction());
    EXPECT_FALSE(DataWriteByte());
}

TEST_F(TableLocksTest, RollbackRereads) {
    TDataTable* t = Open();
    AppendBook(*t, "one", 1);
    t->FlushBuffers(false, true, false, false, false);
    directory_->StartTransaction();
    AppendBook(*t, "two", 2);
    t->FlushBuffers(false, true, false, false, false);
    EXPECT_EQ(t->GetPhysicalRecordCount(), 2);
    directory_->Rollback();
    EXPECT_EQ(t->GetPhysicalRecordCount(), 1);
    EXPECT_EQ(t->DataFile().RecordCache().Count(0), 0);
    EXPECT_FALSE(DataWriteByte());
    EXPECT_EQ(TitleOf(*t, 1), "one");
}

// The final commit cannot take its write lock: the transaction's changes are
// dropped, its lock released, and the failure raised.
TEST_F(TableLocksTest, FailedFinalCommitLeavesTheTableAsBefore) {
    TDataTable* t = Open();
    AppendBook(*t, "one", 1);
    t->FlushBuffers(false, true, false, false, false);
    directory_->StartTransaction();
    AppendBook(*t, "two", 2);
    TDataSession other;
    TDataTable* reader = Open(OpenDirectory(&other));
    reader->LockForRead();
    os::ScopedServices scoped(services_);
    EXPECT_EQ(CodeOf([&] { directory_->Commit(true, false); }), KELPAR_LOCKTIMEOUT);
    EXPECT_FALSE(directory_->InTransaction());
    EXPECT_FALSE(t->InTransaction());
    EXPECT_FALSE(t->TransactionLocked());
    EXPECT_FALSE(DataWriteByte());
    EXPECT_EQ(t->GetPhysicalRecordCount(), 1);
    reader->UnlockForRead();
    // Other users can write again.
    reader->LockForWrite();
    reader->UnlockForWrite();
}

// The end of a transaction releases exactly the records whose unlock waited
// for it, in spans that never cross a byte that must stay held: a record
// locked before the transaction, one locked in it and kept, and another
// session's record between them.
TEST_F(TableLocksTest, TheEndOfATransactionReleasesExactlyTheDeferredRecords) {
    TDataTable* t = Open();
    for (int i = 0; i < 12; ++i) AppendBook(*t, "r", 1);
    t->FlushBuffers(false, true, false, false, false);
    TDataSession other;
    other.SetLockRetryCount(0);
    TDataTable* theirs = Open(OpenDirectory(&other));
    theirs->LockRecord(6);  // held by the other session throughout
    theirs->UnlockForChangeCheck();
    enum class End { Commit, NonFinalCommit, Rollback };
    for (const End end : {End::Commit, End::NonFinalCommit, End::Rollback}) {
        const int i = static_cast<int>(end);
        // From before the transaction: 8 stays, 10 is unlocked inside it.
        for (const int32_t n : {8, 10}) {
            t->LockRecord(n);
            t->UnlockForChangeCheck();
        }
        directory_->StartTransaction();
        for (const int32_t n : {2, 3, 5, 7, 9, 11}) {
            t->LockRecord(n);
            t->UnlockRecord(n);
        }
        t->LockRecord(4);  // kept: never unlocked
        t->UnlockRecord(10);
        EXPECT_FALSE(t->LockRecord(10));  // locked again: still released at the end
        if (end == End::Rollback) {
            directory_->Rollback();
        } else {
            directory_->Commit(end == End::Commit, false);
        }
        for (const int32_t n : {1, 2, 3, 5, 7, 9, 10, 11, 12}) {
            EXPECT_FALSE(RecordByte(n)) << n << " " << i;
            EXPECT_FALSE(t->IsRecordLocked(n)) << n << " " << i;
        }
        for (const int32_t n : {4, 6, 8}) EXPECT_TRUE(RecordByte(n)) << n << " " << i;
        EXPECT_TRUE(t->IsRecordLocked(4) && t->IsRecordLocked(8)) << i;
        EXPECT_EQ(CodeOf([&] { theirs->LockRecord(4); }), KELPAR_RECLOCKFAILED) << i;
        EXPECT_EQ(CodeOf([&] { Take(*theirs, Lock::Record2); }), 0) << i;
        Give(*theirs, Lock::Record2);
        if (end == End::NonFinalCommit) directory_->Commit(true, false);
        t->UnlockRecord(4);
        t->UnlockRecord(8);
        EXPECT_FALSE(RecordByte(4) || RecordByte(8)) << i;
    }
}

// A transaction that locks many scattered records takes the whole record
// region in one lock once nobody else holds a record there. Meanwhile every
// other process's record lock is refused, its own later records need no
// lock of their own, and its bookkeeping stays exact; at its end the region
// goes but for the records that stay held.
class RecordRegionTest : public TableLocksTest {
protected:
    static constexpr int32_t kLocked = kRecordRegionThreshold + 1;
    void SetUp() override {
        TableLocksTest::SetUp();
        table_ = Open();
        for (int i = 0; i < 2 * kLocked + 10; ++i) AppendBook(*table_, "r", 1);
        table_->FlushBuffers(false, true, false, false, false);
    }
    // Locks and unlocks the even records 2, 4, ... of the transaction.
    void LockEvenRecords(int32_t count) {
        for (int32_t i = 1; i <= count; ++i) {
            table_->LockRecord(2 * i);
            table_->UnlockRecord(2 * i);
        }
    }
    TDataTable* table_ = nullptr;
};

TEST_F(RecordRegionTest, TakenInABigTransactionAndGivenBackAtItsEnd) {
    const std::string folder = dir_.path();
    // Another process locks record 3 when asked: 'y' taken (and given back), 'n' refused.
    ChildProcess child([&](Channel& channel) {
        FreshEngine();
        GetCurrentSession()->SetLockRetryCount(0);
        TDataTable* t = nullptr;
        TTableOpenFlags flags;
        if (GetCurrentSession()->OpenDataDirectory("Books", folder)->OpenTable("books", t, flags) != 0) return 1;
        while (channel.Receive() == 't') {
            const uint16_t code = CodeOf([&] {
                t->LockRecord(3);
                t->UnlockForChangeCheck();
            });
            if (code == 0) t->UnlockRecord(3);
            channel.Send(code == 0 ? 'y' : 'n');
        }
        return 0;
    });
    auto other_process_may_lock = [&] {
        child.Send('t');
        return child.Receive() == 'y';
    };
    enum class End { Commit, NonFinalCommit, Rollback };
    for (const End end : {End::Commit, End::NonFinalCommit, End::Rollback}) {
        const int i = static_cast<int>(end);
        table_->LockRecord(1);  // from before the transaction
        table_->UnlockForChangeCheck();
        directory_->StartTransaction();
        LockEvenRecords(kLocked - 1);
        EXPECT_FALSE(table_->HoldsRecordRegion()) << i;
        EXPECT_FALSE(RecordByte(3)) << i;
        LockEvenRecords(kLocked);
        ASSERT_TRUE(table_->HoldsRecordRegion()) << i;
        EXPECT_TRUE(RecordByte(3)) << i;
        EXPECT_TRUE(RecordByte(kMaxLockedRecordNo)) << i;
        EXPECT_FALSE(other_process_may_lock()) << i;
        EXPECT_FALSE(table_->IsRecordLocked(3)) << i;
        EXPECT_FALSE(table_->LockRecord(3));  // kept to the end
        EXPECT_TRUE(table_->IsRecordLocked(3)) << i;
        EXPECT_FALSE(table_->IsRecordLocked(5)) << i;
        if (end == End::Rollback) {
            directory_->Rollback();
        } else {
            directory_->Commit(end == End::Commit, false);
        }
        EXPECT_FALSE(table_->HoldsRecordRegion()) << i;
        for (const int32_t n : {2, 4, 2 * kLocked, 5, 2 * kLocked + 1, kMaxLockedRecordNo}) {
            EXPECT_FALSE(RecordByte(n)) << n << " " << i;
            EXPECT_FALSE(table_->IsRecordLocked(n)) << n << " " << i;
        }
        for (const int32_t n : {1, 3}) {
            EXPECT_TRUE(RecordByte(n)) << n << " " << i;
            EXPECT_TRUE(table_->IsRecordLocked(n)) << n << " " << i;
        }
        if (end == End::NonFinalCommit) directory_->Commit(true, false);
        table_->UnlockRecord(1);
        table_->UnlockRecord(3);
        EXPECT_TRUE(other_process_may_lock()) << i;
    }
    child.Send('x');
    EXPECT_EQ(child.Wait(), 0);
}

// A record held by anybody else keeps the region from being taken over it:
// the transaction goes on locking record by record, or holds only the
// records from its lowest to its highest when the other one lies outside.
TEST_F(RecordRegionTest, NotTakenOverARecordHeldElsewhere) {
    TDataSession other;
    TDataTable* theirs = Open(OpenDirectory(&other));
    struct Case {
        const char* holder;
        bool process;
        int32_t record;
        bool region;
    };
    const Case cases[] = {
        {"another process inside", true, 7, false},
        {"another session inside", false, 7, false},
        {"another process beyond", true, 2 * kLocked + 5, true},
    };
    for (const Case& c : cases) {
        LockProbe process(File(".DAT"));
        if (c.process) {
            ASSERT_TRUE(process.Lock(RecordLockOffset(c.record), 1));
        } else {
            theirs->LockRecord(c.record);
            theirs->UnlockForChangeCheck();
        }
        directory_->StartTransaction();
        LockEvenRecords(kLocked);
        EXPECT_EQ(table_->HoldsRecordRegion(), c.region) << c.holder;
        // Records the transaction did not touch: inside its span, and beyond.
        EXPECT_EQ(RecordByte(3), c.region) << c.holder;
        EXPECT_FALSE(RecordByte(2 * kLocked + 1)) << c.holder;
        EXPECT_FALSE(table_->IsRecordLocked(3)) << c.holder;
        directory_->Commit(true, false);
        for (const int32_t n : {2, 3, 2 * kLocked, 2 * kLocked + 1}) EXPECT_FALSE(RecordByte(n)) << c.holder;
        EXPECT_TRUE(RecordByte(c.record)) << c.holder;
        if (!c.process) theirs->UnlockRecord(c.record);
    }
}

// An exclusive table's records locked inside a transaction stay held to its
// close, the region with them.
TEST_F(RecordRegionTest, AnExclusiveTableHoldsItToItsClose) {
    ASSERT_EQ(directory_->CloseTable(table_, true), 0);
    TDataTable* t = Open(nullptr, true);
    directory_->StartTransaction();
    for (int32_t i = 1; i <= kLocked; ++i) t->LockRecord(2 * i);
    EXPECT_TRUE(t->HoldsRecordRegion());
    directory_->Commit(true, false);
    EXPECT_TRUE(RecordByte(3));
    ASSERT_EQ(directory_->CloseTable(t, true), 0);
    for (const int32_t n : {2, 3, 2 * kLocked}) EXPECT_FALSE(RecordByte(n)) << n;
}

// Two processes add to one counter under the write lock: each sees the
// other's writes through the change counters, and no increment is lost.
TEST_F(TableLocksTest, NoWriteIsLostBetweenProcesses) {
    {
        TDataTable* t = Open();
        AppendBook(*t, "counter", 0);
        t->FlushBuffers(false, true, false, false, false);
        directory_->CloseTable(t, true);
    }
    const std::string folder = dir_.path();
    constexpr int kIncrements = 150;
    auto writer = [&](Channel& channel) {
        FreshEngine();
        TDataTable* t = nullptr;
        TTableOpenFlags flags;
        if (GetCurrentSession()->OpenDataDirectory("Books", folder)->OpenTable("books", t, flags) != 0) return 1;
        for (int i = 0; i < kIncrements; ++i) {
            // In step with the other writer, so each holds the record cached
            // while the other changes it.
            if (channel.Receive() != 'g') return 3;
            t->LockForWrite();
            TRecord* r = nullptr;
            if (!t->GetRecord(nullptr, 1, false, false, true, r)) return 2;
            int16_t pages = 0;
            std::memcpy(&pages, r->GetImage() + 22, 2);
            ++pages;
            std::memcpy(r->GetImage() + 22, &pages, 2);
            r->SetModified();
            t->ReleaseRecord(r);
            t->FlushBuffers(false, true, false, false, false);
            t->UnlockForWrite();
            channel.Send('d');
        }
        return 0;
    };
    ChildProcess first(writer);
    ChildProcess second(writer);
    for (int i = 0; i < kIncrements; ++i) {
        for (ChildProcess* child : {&first, &second}) {
            child->Send('g');
            ASSERT_EQ(child->Receive(), 'd');
        }
    }
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
    TDataTable* t = Open();
    t->LockForRead();
    TRecord* r = nullptr;
    ASSERT_TRUE(t->GetRecord(nullptr, 1, false, false, true, r));
    int16_t pages = 0;
    std::memcpy(&pages, r->GetImage() + 22, 2);
    t->ReleaseRecord(r);
    t->UnlockForRead();
    EXPECT_EQ(pages, 2 * kIncrements);
}

}  // namespace
}  // namespace kelpar::testing
