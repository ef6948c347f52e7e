// Inside a user's transaction whose intermediate commit went through, a row
// added after it, then an UPDATE with COMMIT INTERVAL 2 meeting a failing
// disk at each of its writes: the statement's text, and the final Commit and
// Rollback after it (in both orders), tell what a fresh process reads; a
// statement of which no commit saved anything leaves the transaction to the
// user.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "engine/core/cursor/data_cursor.h"
#include "engine/sql/execution/cursor_sql_fixture.h"
#include "platform/fault_injection.h"
#include "support/child_process.h"
#include "support/field_builders.h"

namespace kelpar::sqltest {
namespace {

class IntervalAfterIntermediateReview : public CursorSqlFixture {
protected:
    void Run(int from, int to, bool sticky = true, bool intermediate = true);
    std::string Said(const std::function<void()>& call) {
        const RaisedError e = Raised(call);
        return e.code == 0 ? "ok" : std::to_string(e.code) + " " + e.message;
    }
};

void IntervalAfterIntermediateReview::Run(int from, int to, bool sticky, bool intermediate) {
    for (const bool commit_first : {false, true})
    for (int n = from; n <= to; ++n) {
        const std::string t = "books" + std::to_string(sticky) + std::to_string(intermediate) + std::to_string(commit_first) + std::to_string(n);
        SCOPED_TRACE(t + (commit_first ? ", commit then rollback" : ", rollback then commit"));
        TTableDefinition d = kelpar::testing::BookDefinition(false);
        ASSERT_EQ(directory_->CreateTable(t, false, false, d), 0);
        ASSERT_EQ(directory_->CloseTable(directory_->FindTable(t, false), true), 0);
        for (int p = 0; p < 7; ++p) {
            ASSERT_EQ(Change("INSERT INTO " + t + " VALUES ('t" + std::to_string(p) + "', " + std::to_string(p) + ")"), 1);
        }
        directory_->StartTransaction();
        ASSERT_EQ(Change("UPDATE " + t + " SET Pages = 100 WHERE Title = 't0'"), 1);
        if (intermediate) directory_->Commit(false, true);
        ASSERT_EQ(Change("INSERT INTO " + t + " VALUES ('n1', 7)"), 1);
        std::vector<std::string> told;
        bool fired = false;
        {
            os::fault::TScopedFault fault(
                {.Kind = os::fault::Call::Write, .Nth = n, .Error = EIO, .Sticky = sticky, .File = t + ".DAT"});
            told.push_back(Said([&] { Change("UPDATE " + t + " SET Pages = 50 WHERE Pages < 7 COMMIT INTERVAL 2"); }));
            fired = fault.Fired();
        }
        if (!fired) break;
        // A statement of which no commit saved anything leaves the user's
        // transaction to the user, or says that it ended with the failed
        // interval commit; then no Commit after it says ok.
        const bool nothing_saved = told[0].find("Part of the change was saved") == std::string::npos;
        const bool ended = nothing_saved && told[0].find("the transaction has ended") != std::string::npos;
        if (nothing_saved) {
            EXPECT_EQ(directory_->InTransaction(), !ended) << told[0];
        }
        if (commit_first) told.push_back(Said([&] { directory_->Commit(true, true); }));
        told.push_back(Said([&] { directory_->Rollback(); }));
        if (!commit_first) told.push_back(Said([&] { directory_->Commit(true, true); }));
        const std::string folder = Folder();
        std::set<std::string> fresh;
        const std::string out = folder + "fresh.txt";
        EXPECT_EQ(kelpar::testing::RunInChild([&] {
                      kelpar::testing::FreshEngine();
                      TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Fresh", folder);
                      std::FILE* f = std::fopen(out.c_str(), "w");
                      for (const std::string& r : BookRows(*directory, t)) std::fprintf(f, "%s\n", r.c_str());
                      std::fclose(f);
                      return 0;
                  }),
                  0);
        std::FILE* f = std::fopen(out.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char line[64];
        while (std::fgets(line, sizeof line, f) != nullptr) fresh.insert(std::string(line, std::strlen(line) - 1));
        std::fclose(f);
        std::remove(out.c_str());
        std::string rows;
        for (const std::string& r : fresh) rows += r + " ";
        std::printf("write %d:\n  statement: %s\n  then: %s\n  then: %s\n  fresh: %s\n", n, told[0].c_str(),
                    told[1].c_str(), told[2].c_str(), rows.c_str());
        EXPECT_EQ(fresh, BookRows(*directory_, t));
        if (ended) {
            const std::string& committed = commit_first ? told[1] : told[2];
            EXPECT_NE(committed.find("Nothing was committed"), std::string::npos) << committed;
            EXPECT_FALSE(fresh.contains("n1/7") || fresh.contains("n1/50")) << rows;
        }
        // What the intermediate commit saved stands.
        if (intermediate) {
            EXPECT_TRUE(fresh.contains("t0/100")) << rows;
        }
        int updated = 0;
        for (const std::string& r : fresh) updated += r.ends_with("/50");
        const bool saved_after = fresh.contains("n1/7") || fresh.contains("n1/50") || updated > 0;
        const std::string& statement = told[0];
        // Never both that the work before the statement stands and not.
        EXPECT_FALSE(statement.find("with the transaction's work before it") != std::string::npos &&
                     statement.find("nothing of the tables after it stands (" + t) != std::string::npos)
            << statement;
        if (statement.find("with the transaction's work before it") != std::string::npos) {
            EXPECT_TRUE(fresh.contains("n1/7") || fresh.contains("n1/50")) << rows;
        }
        // A rollback after work of this transaction was saved says nothing was rolled back.
        const std::string& rolled = commit_first ? told[2] : told[1];
        if (saved_after) {
            EXPECT_NE(rolled.find("Nothing was rolled back"), std::string::npos) << rolled;
            if (commit_first) {
                EXPECT_NE(told[1], "ok");
            }
        }
        // A final commit that says ok, before any rollback, leaves the
        // transaction's row added after the intermediate commit standing.
        if (commit_first && told[1] == "ok") {
            EXPECT_TRUE(fresh.contains("n1/7") || fresh.contains("n1/50")) << "the commit said ok: " << rows;
        }
    }
}

// The failing write comes after the first interval commit saved rows.
TEST_F(IntervalAfterIntermediateReview, EachCallAfterAFailedIntervalCommitSaysWhatStands) { Run(4, 8); }

// With the table's data file failing at its 1st, 2nd or 3rd write of the
// statement (on and on, or only once), the first interval commit, which would
// commit the transaction's row n1 with the statement's first rows, saves
// nothing; a commit that is not final and fails rolls its table back (n1 with
// it) and ends the transaction: the statement's error says so, the final
// Commit after it says nothing was committed, and a fresh process reads no n1
// (with or without the user's intermediate commit before the statement).
TEST_F(IntervalAfterIntermediateReview, AStatementWhoseFirstIntervalCommitSavedNothingSaysTheTransactionEnded) {
    Run(1, 3);
    // A write that fails once, the rest going through, too.
    Run(1, 3, false);
    // And without the intermediate commit before the statement.
    Run(1, 3, true, false);
}

}  // namespace
}  // namespace kelpar::sqltest
