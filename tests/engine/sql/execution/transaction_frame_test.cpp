// The transaction frame of the statements that change rows: when it starts,
// commits and rolls back.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/sql/execution/transaction_frame.h"

namespace kelpar {
namespace {

class RecordingHost : public TTransactionHost {
public:
    bool InTransaction() const override { return inTransaction; }
    void StartTransaction() override {
        inTransaction = true;
        log.push_back("start");
    }
    void Commit(bool final, bool) override {
        log.push_back(final ? "commit" : "commit@" + std::to_string(rows));
        if (final) inTransaction = false;
    }
    void Rollback() override {
        inTransaction = false;
        log.push_back("rollback");
    }
    void EndAfterSaved(const std::string& stands, const std::string&) override {
        inTransaction = false;
        log.push_back("end: " + stands);
    }
    bool inTransaction = false;
    int rows = 0;
    std::vector<std::string> log;
};

// Commits of a statement over `rows` rows; -1: no COMMIT INTERVAL.
std::vector<std::string> Commits(RecordingHost& host, int32_t interval, uint32_t recordSize, int rows) {
    TTransactionFrame frame(host, interval, recordSize, false);
    frame.Begin();
    for (host.rows = 1; host.rows <= rows; ++host.rows) frame.RowDone();
    frame.End();
    return host.log;
}

TEST(TransactionFrame, CommitInterval) {
    EXPECT_EQ(DefaultCommitInterval(200), 163);
    EXPECT_EQ(DefaultCommitInterval(2), 8192);
    EXPECT_EQ(DefaultCommitInterval(40000), 0);
    using Log = std::vector<std::string>;
    {
        // A 200-byte record outside a transaction: every 163 rows.
        RecordingHost host;
        EXPECT_EQ(Commits(host, -1, 200, 400), (Log{"start", "commit@163", "commit@326", "commit"}));
    }
    {
        // A record over 32,768 bytes, or COMMIT INTERVAL 0: only the end.
        RecordingHost host;
        EXPECT_EQ(Commits(host, -1, 40000, 10), (Log{"start", "commit"}));
        RecordingHost zero;
        EXPECT_EQ(Commits(zero, 0, 200, 400), (Log{"start", "commit"}));
    }
    {
        // In the user's transaction: nothing, unless an interval is written.
        RecordingHost host;
        host.inTransaction = true;
        EXPECT_EQ(Commits(host, -1, 200, 400), Log{});
        RecordingHost given;
        given.inTransaction = true;
        EXPECT_EQ(Commits(given, 100, 200, 250), (Log{"commit@100", "commit@200"}));
    }
}

TEST(TransactionFrame, FailureRollsBackOnlyItsOwnTransaction) {
    RecordingHost own;
    try {
        TTransactionFrame frame(own, 2, 200, false);
        frame.Begin();
        frame.RowDone();
        frame.RowDone();
        throw std::runtime_error("row 3");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(own.log, (std::vector<std::string>{"start", "commit@0", "rollback"}));
    RecordingHost user;
    user.inTransaction = true;
    try {
        TTransactionFrame frame(user, -1, 200, false);
        frame.Begin();
        throw std::runtime_error("first row");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(user.log.empty());
    EXPECT_TRUE(user.inTransaction);
}

}  // namespace
}  // namespace kelpar
