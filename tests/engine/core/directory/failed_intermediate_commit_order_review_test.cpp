// A transaction over two tables whose intermediate commit fails on one of
// them after an earlier intermediate commit went through: every later call
// (another intermediate commit, a final commit, a rollback, the engine's
// stop, a new transaction) tells what stands, and a fresh process reads the
// same; the table that did not fail takes appends at once, and a second
// process writes the one that failed.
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

class FailedIntermediateOrderTest : public CommitCodesFixture {
protected:
    template <class F>
    static std::string Said(F&& call) {
        try {
            call();
        } catch (const EKELPAREngineError& e) {
            return e.ErrorText.empty() ? "error " + std::to_string(e.ErrorCode) : e.ErrorText;
        }
        return "ok";
    }
};

// What follows the failed intermediate commit.
enum class Then { kIntermediateThenRollback, kFinalThenRollback, kStopThenCommit };

struct Case {
    const char* name;
    bool fail_first;  // the failure on the table committed first (rack) or second (shelf)
    Then then;
};

TEST_F(FailedIntermediateOrderTest, EveryCallAfterAFailedIntermediateCommitSaysWhatStands) {
    const Case cases[] = {
        {"second fails, intermediate, rollback", false, Then::kIntermediateThenRollback},
        {"second fails, final, rollback", false, Then::kFinalThenRollback},
        {"second fails, stop, commit", false, Then::kStopThenCommit},
        {"first fails, intermediate, rollback", true, Then::kIntermediateThenRollback},
        {"first fails, stop, commit", true, Then::kStopThenCommit},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string shelf = "shelf" + std::to_string(n), rack = "rack" + std::to_string(n);
        ++n;
        ASSERT_NO_FATAL_FAILURE(MakeStock(shelf, false));
        ASSERT_NO_FATAL_FAILURE(MakeStock(rack, false));
        std::vector<std::string> told;
        {
            TDataCursor& s = Open(shelf);
            TDataCursor& r = Open(rack);
            directory_->StartTransaction();
            Add(s, "S1");
            Add(r, "R1");
            directory_->Commit(false, true);
            Add(s, "S2");
            Add(r, "R2");
            {
                os::fault::TScopedFault fault({.Kind = os::fault::Call::Write, .Nth = 1, .Error = EIO, .Sticky = true,
                                               .File = (k.fail_first ? rack : shelf) + ".DAT"});
                told.push_back(Said([&] { directory_->Commit(false, true); }));
                EXPECT_TRUE(fault.Fired());
            }
            EXPECT_FALSE(directory_->InTransaction());
            switch (k.then) {
            case Then::kIntermediateThenRollback:
                told.push_back(Said([&] { directory_->Commit(false, true); }));
                told.push_back(Said([&] { directory_->Rollback(); }));
                break;
            case Then::kFinalThenRollback:
                told.push_back(Said([&] { directory_->Commit(true, true); }));
                told.push_back(Said([&] { directory_->Rollback(); }));
                break;
            case Then::kStopThenCommit:
                break;
            }
            if (k.then != Then::kStopThenCommit) {
                // Outside the transaction now: an append through the cursor
                // of the table that did not fail is written at once (the
                // failed one waits for its repair, as its refusal says).
                told.push_back(Said([&] { Add(k.fail_first ? s : r, k.fail_first ? "S9" : "R9"); }));
            } else {
                // The cursors keep the directory for the calls after the stop.
                StopEngine();
                told.push_back(Said([&] { directory_->Commit(true, true); }));
                told.push_back(Said([&] { directory_->Rollback(); }));
            }
        }
        if (k.then == Then::kStopThenCommit) {
            cursors_.clear();
            StartEngine();
            session_ = GetCurrentSession();
            directory_ = OpenDirectory();
        }
        cursors_.clear();
        for (const std::string& t : told) std::printf("  %s\n", t.c_str());
        const std::string fresh = FreshRead({shelf, rack});
        std::printf("  fresh: %s\n", fresh.c_str());
        // The intermediate commit before the failure saved S1 and R1; rack,
        // committed first, also R2 when shelf failed.
        const bool nine = k.then != Then::kStopThenCommit;
        const std::string want = shelf + ":S1," + (nine && k.fail_first ? "S9," : "") + " " + rack + ":R1," +
                                 (k.fail_first ? "" : "R2,") + (nine && !k.fail_first ? "R9," : "") + " ";
        EXPECT_EQ(fresh, want);
        // The failure's text never says nothing of the transaction stands.
        EXPECT_EQ(told[0].find("none of its changes stand"), std::string::npos) << told[0];
        if (!k.fail_first) {
            EXPECT_NE(told[0].find(rack), std::string::npos) << told[0];
            if (k.then != Then::kStopThenCommit) {
                // Nothing is left to commit: a final commit's success would
                // say there was.
                if (k.then == Then::kFinalThenRollback) {
                    EXPECT_NE(told[1], "ok") << "the final commit went through";
                }
                EXPECT_NE(told[2].find("Nothing was rolled back"), std::string::npos) << told[2];
            }
        }
        if (k.then == Then::kStopThenCommit) {
            // The stop rolled nothing back: the transaction had ended.
            EXPECT_EQ(told[1].find("rolled back when the engine stopped"), std::string::npos) << told[1];
        }
        EXPECT_TRUE(FolderTablesSound(Folder()));
        // A second process writes the table that failed at once.
        const std::string failed = k.fail_first ? rack : shelf;
        EXPECT_EQ(RunInChild([&] {
                      FreshEngine();
                      session_ = GetCurrentSession();
                      directory_ = OpenDirectory();
                      const std::string said = Said([&] { Add(Open(failed), "P1"); });
                      cursors_.clear();
                      if (said != "ok") std::printf("  beside: %s\n", said.c_str());
                      return said == "ok" ? 0 : 1;
                  }),
                  0);
        EXPECT_NE(FreshRead({failed}).find("P1"), std::string::npos);
        // A new transaction starts clean, and its commit goes through.
        TDataCursor& s = Open(shelf);
        directory_->StartTransaction();
        Add(s, "S3");
        EXPECT_EQ(Said([&] { directory_->Commit(true, true); }), "ok");
        cursors_.clear();
        EXPECT_NE(FreshRead({shelf}).find("S3"), std::string::npos);
    }
}

}  // namespace
}  // namespace kelpar::testing
