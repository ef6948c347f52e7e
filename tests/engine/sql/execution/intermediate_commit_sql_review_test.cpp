// Inside a user's transaction, after an intermediate commit, a statement
// fails part way on a key violation (with and without COMMIT INTERVAL): the
// transaction stays open, and the rollback after it takes back the
// statement's rows and the work after the intermediate commit, while what
// that commit saved stands; a fresh process reads the same.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "engine/core/cursor/data_cursor.h"
#include "engine/sql/execution/cursor_sql_fixture.h"
#include "support/child_process.h"
#include "support/field_builders.h"

namespace kelpar::sqltest {
namespace {

class IntermediateCommitSqlReview : public CursorSqlFixture {};

TEST_F(IntermediateCommitSqlReview, AStatementFailingAfterAnIntermediateCommitIsRolledBackWithTheWorkAfterIt) {
    for (const bool interval : {false, true}) {
        SCOPED_TRACE(interval ? "COMMIT INTERVAL 2" : "no interval");
        const std::string t = interval ? "books1" : "books0";
        TTableDefinition d = kelpar::testing::BookDefinition(false);
        d.Indexes.push_back(kelpar::testing::OneFieldIndex(d.Fields[0], true));
        ASSERT_EQ(directory_->CreateTable(t, false, false, d), 0);
        ASSERT_EQ(directory_->CloseTable(directory_->FindTable(t, false), true), 0);
        std::set<std::string> committed;
        for (int p = 0; p < 6; ++p) {
            ASSERT_EQ(Change("INSERT INTO " + t + " VALUES ('t" + std::to_string(p) + "', " + std::to_string(p) + ")"), 1);
            committed.insert("t" + std::to_string(p) + "/" + std::to_string(p));
        }
        directory_->StartTransaction();
        ASSERT_EQ(Change("UPDATE " + t + " SET Pages = 100 WHERE Title = 't0'"), 1);
        directory_->Commit(false, true);
        committed.erase("t0/0");
        committed.insert("t0/100");
        ASSERT_EQ(Change("INSERT INTO " + t + " VALUES ('n1', 7)"), 1);
        // The second row updated takes the first's title.
        const RaisedError e = Raised([&] {
            Change(std::string("UPDATE " + t + " SET Title = 'dup' WHERE Pages < 6") + (interval ? " COMMIT INTERVAL 2" : ""));
        });
        std::printf("statement: %u %s\n", e.code, e.message.c_str());
        EXPECT_NE(e.code, 0);
        EXPECT_TRUE(directory_->InTransaction());
        std::string said = "ok";
        try {
            directory_->Rollback();
        } catch (const EKELPAREngineError& x) {
            said = x.ErrorText;
        }
        std::printf("rollback: %s\n", said.c_str());
        EXPECT_EQ(said, "ok");
        EXPECT_EQ(BookRows(*directory_, t), committed);
        const std::string folder = Folder();
        const int fresh = kelpar::testing::RunInChild([&] {
            kelpar::testing::FreshEngine();
            TDataDirectory* directory = GetCurrentSession()->OpenDataDirectory("Fresh", folder);
            return BookRows(*directory, t) == committed ? 0 : 1;
        });
        EXPECT_EQ(fresh, 0);
    }
}

}  // namespace
}  // namespace kelpar::sqltest
