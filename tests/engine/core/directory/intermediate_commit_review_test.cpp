// A user's transaction on shared tables across an intermediate commit: the
// transaction holds its tables against a second process before and after the
// intermediate commit; a table opened after it joins it; it ends by a final
// commit, a rollback or the engine's stop, each telling what stands, and a
// fresh process reads the same. An intermediate commit that fails on one of
// two tables leaves neither in a transaction: an append after it is written,
// and a second process writes the table at once.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "commit_codes_fixture.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"
#include "support/table_check.h"

namespace kelpar::testing {
namespace {

enum class End;

class IntermediateCommitTest : public CommitCodesFixture {
protected:
    void HoldOnAndEnd(const std::vector<End>& ends);
    void FailIntermediate(bool rollback_after);
};

enum class End { kCommit, kRollback, kStop };

void IntermediateCommitTest::HoldOnAndEnd(const std::vector<End>& ends) {
    for (const End end : ends) {
        SCOPED_TRACE(end == End::kCommit ? "final commit" : end == End::kRollback ? "rollback" : "engine stop");
        for (const char* t : {"stock", "rack"}) {
            if (directory_->TableExists(t, false)) {
                ASSERT_EQ(directory_->DeleteTable(t, false), 0);
            }
            ASSERT_NO_FATAL_FAILURE(MakeStock(t, false));
        }
        TDataCursor& s = Open("stock");
        directory_->StartTransaction();
        Add(s, "S1");
        EXPECT_NE(AppendBeside("stock", "P1"), "0") << "a second process wrote inside the transaction";
        directory_->Commit(false, true);
        EXPECT_TRUE(directory_->InTransaction());
        EXPECT_NE(AppendBeside("stock", "P2"), "0") << "a second process wrote after the intermediate commit";
        Add(s, "S2");
        TDataCursor& r = Open("rack");
        Add(r, "R1");
        std::string said = "ok";
        try {
            if (end == End::kCommit) directory_->Commit(true, true);
            if (end == End::kRollback) directory_->Rollback();
            if (end == End::kStop) {
                StopEngine();
                directory_->Commit(true, true);
            }
        } catch (const EKELPAREngineError& e) {
            said = e.ErrorText;
        }
        std::printf("%s\n", said.c_str());
        cursors_.clear();
        if (end == End::kStop) {
            StartEngine();
            session_ = GetCurrentSession();
            directory_ = OpenDirectory();
        }
        const std::string fresh = FreshRead({"stock", "rack"});
        if (end == End::kCommit) {
            EXPECT_EQ(said, "ok");
            EXPECT_EQ(fresh, "stock:S1,S2, rack:R1, ");
        } else {
            EXPECT_EQ(fresh, "stock:S1, rack: ");
        }
        if (end == End::kStop) {
            EXPECT_NE(said.find("rolled back when the engine stopped"), std::string::npos) << said;
            // S1 stands, by the intermediate commit: the text must not say
            // that nothing of the transaction does.
            EXPECT_EQ(said.find("none of its changes stand"), std::string::npos) << said;
        }
        EXPECT_EQ(AppendBeside("stock", "P3"), "0");
        EXPECT_TRUE(FolderTablesSound(Folder()));
    }
}

TEST_F(IntermediateCommitTest, TheTransactionHoldsOnAndEndsAsItSays) { HoldOnAndEnd({End::kCommit, End::kRollback}); }

// The stop rolls back the work after the intermediate commit; what the
// intermediate commit saved stands, and the Commit after the stop must not
// say that none of the transaction's changes do.
// Fails today: the Commit after the stop raises "The transaction was rolled
// back when the engine stopped: none of its changes stand" (kRolledBackAtStop,
// one text whatever an intermediate commit saved) while a fresh process reads
// S1, which the intermediate commit saved.
TEST_F(IntermediateCommitTest, TheStopAfterAnIntermediateCommitSaysWhatStands) { HoldOnAndEnd({End::kStop}); }

void IntermediateCommitTest::FailIntermediate(bool rollback_after) {
    {
        SCOPED_TRACE(rollback_after ? "rollback after the failure" : "no rollback after the failure");
        const std::string shelf = rollback_after ? "shelf1" : "shelf0", rack = rollback_after ? "rack1" : "rack0";
        ASSERT_NO_FATAL_FAILURE(MakeStock(shelf, false));
        ASSERT_NO_FATAL_FAILURE(MakeStock(rack, false));
        TDataCursor& s = Open(shelf);
        TDataCursor& r = Open(rack);
        directory_->StartTransaction();
        Add(s, "S1");
        Add(r, "R1");
        std::string said = "ok";
        {
            // rack commits first (last opened), then shelf fails.
            os::fault::TScopedFault fault(
                {.Kind = os::fault::Call::Write, .Nth = 1, .Error = EIO, .Sticky = true, .File = shelf + ".DAT"});
            try {
                directory_->Commit(false, true);
            } catch (const EKELPAREngineError& e) {
                said = e.ErrorText;
            }
            EXPECT_TRUE(fault.Fired());
        }
        std::printf("commit: %s\n", said.c_str());
        EXPECT_FALSE(directory_->InTransaction());
        if (rollback_after) {
            std::string rolled = "ok";
            try {
                directory_->Rollback();
            } catch (const EKELPAREngineError& e) {
                rolled = e.ErrorText;
            }
            std::printf("rollback: %s\n", rolled.c_str());
            // rack's row stands: nothing was rolled back.
            EXPECT_NE(rolled.find("Nothing was rolled back"), std::string::npos) << rolled;
        }
        // Outside a transaction now: written at once, and the table is free.
        Add(r, "R2");
        EXPECT_EQ(AppendBeside(rack, "P1"), "0") << "the second process was held off rack";
        cursors_.clear();
        EXPECT_EQ(FreshRead({shelf, rack}), shelf + ": " + rack + ":P1,R1,R2, ");
        EXPECT_TRUE(FolderTablesSound(Folder()));
        // A later transaction on shelf alone that fails names no other table.
        TDataCursor& again = Open(shelf);
        directory_->StartTransaction();
        Add(again, "S2");
        said = "ok";
        {
            os::fault::TScopedFault fault(
                {.Kind = os::fault::Call::Write, .Nth = 1, .Error = EIO, .Sticky = true, .File = shelf + ".DAT"});
            try {
                directory_->Commit(true, true);
            } catch (const EKELPAREngineError& e) {
                said = e.ErrorText;
            }
        }
        std::printf("later commit: %s\n", said.c_str());
        EXPECT_EQ(said.find(rack), std::string::npos) << said;
        cursors_.clear();
        // R2 was acknowledged outside a transaction.
        EXPECT_NE(FreshRead({shelf, rack}).find("R2"), std::string::npos);
    }
}

TEST_F(IntermediateCommitTest, ARollbackAfterAFailedIntermediateCommitSaysNothingWasRolledBack) {
    FailIntermediate(true);
}

// The table committed before the failing one stays in its transaction (and
// holds its lock) while the directory says the transaction ended.
// Fails today: after the intermediate commit fails on shelf0 (rack0 committed
// first), InTransaction() is false, but rack0's table is still in its own
// transaction: a second process's append to rack0 is refused with 10249, the
// append of R2 (acknowledged, outside any transaction as the directory says)
// is not written (a fresh process reads rack0:R1), and a later transaction's
// failed commit on shelf0 rolls it back without a word, so R2 never stands.
// TDataDirectory::Commit rolls back only the failing table and those after
// it; TDataTable::Commit(false) left the tables before it in_transaction_
// with their transaction lock, and the directory's in_transaction_ = false
// does not end them.
TEST_F(IntermediateCommitTest, AFailedIntermediateCommitLeavesNoTableInItsTransaction) {
    FailIntermediate(false);
}

// Forked children beside an intermediate commit: the parent's transaction
// open at the fork is the parent's to end, whatever the child's stop does;
// a child's own transaction, committed in part and then stopped, is told as
// rolled back by the stop, and its intermediate commit stands.
TEST_F(IntermediateCommitTest, ForkedChildrenStopBesideIntermediateCommits) {
    ASSERT_NO_FATAL_FAILURE(MakeStock("stock", false));
    {
        TDataCursor& s = Open("stock");
        directory_->StartTransaction();
        Add(s, "S1");
        directory_->Commit(false, true);
        Add(s, "S2");
        EXPECT_EQ(RunInChild([&] {
                      StopEngine();
                      return 0;
                  }),
                  0);
        EXPECT_TRUE(directory_->InTransaction());
        directory_->Commit(true, true);
        cursors_.clear();
    }
    EXPECT_EQ(FreshRead({"stock"}), "stock:S1,S2, ");
    EXPECT_EQ(RunInChild([&] {
                  directory_->StartTransaction();
                  TDataCursor& c = Open("stock");
                  Add(c, "C1");
                  directory_->Commit(false, true);
                  Add(c, "C2");
                  StopEngine();
                  try {
                      directory_->Commit(true, true);
                  } catch (const EKELPAREngineError& e) {
                      std::printf("child: %s\n", e.ErrorText.c_str());
                      std::fflush(stdout);
                      return e.ErrorText.find("rolled back when the engine stopped") != std::string::npos ? 0 : 3;
                  }
                  return 2;
              }),
              0);
    EXPECT_EQ(FreshRead({"stock"}), "stock:C1,S1,S2, ");
    EXPECT_EQ(AppendBeside("stock", "P1"), "0");
    EXPECT_TRUE(FolderTablesSound(Folder()));
}

}  // namespace
}  // namespace kelpar::testing
