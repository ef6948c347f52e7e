// The transaction of an INSERT ... SELECT, UPDATE or DELETE: started on the
// target's directory unless one is running, committed every commit
// interval rows (COMMIT INTERVAL n, else as many rows as fit 32,768 bytes,
// at most 8,192), committed at the end, and rolled back when the statement
// fails (only when the statement started it; rows committed at earlier
// intervals stay).
//
// An interval of 0 (COMMIT INTERVAL 0, or a record larger than 32,768
// bytes) means no intermediate commit.
//
// A statement that fails after rows of it were committed (by an interval,
// which inside a user's transaction commits the transaction's work before
// the statement too) is raised with its own code and a text that begins
// "Part of the change was saved: " and says how many of its rows stand,
// followed by what of the failing interval's commit stands, as that
// commit's own text told it. The rows not committed are rolled back, the
// user's transaction included (it was committed up to them), and every
// rollback after it says what it could not take back.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace kelpar {

class TDataDirectory;

// Min(32768 div record size, 8192); 0 for a record over 32,768 bytes.
int32_t DefaultCommitInterval(uint32_t recordSize);

// What the frame asks of the directory (a TDataDirectory in the engine).
class TTransactionHost {
public:
    virtual ~TTransactionHost() = default;
    virtual bool InTransaction() const = 0;
    virtual void StartTransaction() = 0;
    virtual void Commit(bool final, bool flush) = 0;
    virtual void Rollback() = 0;
    // Rolls back what is not committed and ends the transaction; until the
    // next one starts, every rollback raises with text saying that it took
    // none of it back.
    virtual void EndAfterSaved(const std::string& stands, const std::string& table) = 0;
};

class TDirectoryTransactions final : public TTransactionHost {
public:
    explicit TDirectoryTransactions(TDataDirectory& directory) : directory_(directory) {}
    bool InTransaction() const override;
    void StartTransaction() override;
    void Commit(bool final, bool flush) override;
    void Rollback() override;
    void EndAfterSaved(const std::string& stands, const std::string& table) override;

private:
    TDataDirectory& directory_;
};

class TTransactionFrame {
public:
    // interval: COMMIT INTERVAL n when given (-1 when not); recordSize: the
    // target's stored record size; afterCommit runs after each intermediate
    // commit (the target saves its change counters).
    TTransactionFrame(TTransactionHost& host, int32_t interval, uint32_t recordSize, bool flush,
                      std::function<void()> afterCommit = {});
    // Rolls back when Begin started a transaction that End did not finish.
    ~TTransactionFrame();
    TTransactionFrame(const TTransactionFrame&) = delete;
    TTransactionFrame& operator=(const TTransactionFrame&) = delete;

    void Begin();
    // One changed row; commits at a multiple of the interval.
    void RowDone();
    void End();
    // The statement's failure, as the caller is to get it: where rows of
    // the statement stand, with the text that says how many (see above).
    [[noreturn]] void Fail(std::exception_ptr failure);

    int32_t Count() const { return count_; }
    int32_t Interval() const { return interval_; }
    int32_t Commits() const { return commits_; }
    bool Started() const { return started_; }

private:
    void IntermediateCommit();

    TTransactionHost& host_;
    int32_t givenInterval_;
    uint32_t recordSize_;
    bool flush_;
    std::function<void()> afterCommit_;
    int32_t interval_ = 0;
    int32_t count_ = 0;
    // The rows that committed intervals hold; the rows a commit under way
    // writes (-1: none under way).
    int32_t committed_ = 0;
    int32_t committing_ = -1;
    bool finalCommit_ = false;
    int32_t commits_ = 0;
    bool inUserTransaction_ = false;
    bool started_ = false;
    bool ended_ = false;
};

}  // namespace kelpar
