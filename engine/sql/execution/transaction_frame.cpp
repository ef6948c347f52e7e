#include "engine/sql/execution/transaction_frame.h"

#include <algorithm>

#include "engine/core/directory/data_directory.h"

namespace kelpar {

namespace {
constexpr uint32_t kCommitBytes = 32768;
constexpr int32_t kMaxCommitRows = 8192;
}  // namespace

int32_t DefaultCommitInterval(uint32_t recordSize) {
    if (recordSize == 0) return kMaxCommitRows;
    return std::min<int32_t>(static_cast<int32_t>(kCommitBytes / recordSize), kMaxCommitRows);
}

bool TDirectoryTransactions::InTransaction() const { return directory_.InTransaction(); }
void TDirectoryTransactions::StartTransaction() { directory_.StartTransaction(); }
void TDirectoryTransactions::Commit(bool final, bool flush) { directory_.Commit(final, flush); }
void TDirectoryTransactions::Rollback() { directory_.Rollback(); }

TTransactionFrame::TTransactionFrame(TTransactionHost& host, int32_t interval, uint32_t recordSize, bool flush,
                                     std::function<void()> afterCommit)
    : host_(host),
      givenInterval_(interval),
      recordSize_(recordSize),
      flush_(flush),
      afterCommit_(std::move(afterCommit)) {}

TTransactionFrame::~TTransactionFrame() {
    if (started_ && !ended_) {
        try {
            host_.Rollback();
        } catch (...) {
            // The statement's own error is the one that propagates.
        }
    }
}

void TTransactionFrame::Begin() {
    inUserTransaction_ = host_.InTransaction();
    if (givenInterval_ >= 0) interval_ = givenInterval_;
    else interval_ = inUserTransaction_ ? 0 : DefaultCommitInterval(recordSize_);
    if (!inUserTransaction_) {
        host_.StartTransaction();
        started_ = true;
    }
}

void TTransactionFrame::IntermediateCommit() {
    host_.Commit(false, flush_);
    ++commits_;
    if (afterCommit_) afterCommit_();
}

void TTransactionFrame::RowDone() {
    ++count_;
    // Interval 0: no divisor, so no commit before the end.
    if (interval_ > 0 && count_ % interval_ == 0) IntermediateCommit();
}

void TTransactionFrame::End() {
    if (started_ && !ended_) host_.Commit(true, flush_);
    ended_ = true;
}

}  // namespace kelpar
