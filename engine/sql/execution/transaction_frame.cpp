#include "engine/sql/execution/transaction_frame.h"

#include <algorithm>

#include "engine/core/directory/data_directory.h"
#include "engine/core/table/data_table.h"
#include "engine/library/base/errors.h"

namespace kelpar {

namespace {
constexpr uint32_t kCommitBytes = 32768;
constexpr int32_t kMaxCommitRows = 8192;

// How the text of a statement that failed after rows of it were committed begins.
constexpr const char* kStatementPartSaved = "Part of the change was saved: ";

// What a failed commit's text says of the rows it was writing.
enum class TCommitStands { kNothing, kAll, kPart, kMaybe };

TCommitStands CommitStands(const std::string& text) {
    if (text.starts_with(kSavedButCleanUpFailed)) return TCommitStands::kAll;
    // A final commit's text over several tables: the statement changed only
    // its target, the failing table; the others are its sources.
    const std::string part = kPartSavedPrefix;
    if (text.starts_with(part + "this table's change stands whole")) return TCommitStands::kAll;
    if (text.starts_with(part + "nothing of this table's change stands")) return TCommitStands::kNothing;
    if (text.starts_with(kPartSavedPrefix)) return TCommitStands::kPart;
    if (text.starts_with(kPartMayBeSaved)) return TCommitStands::kMaybe;
    return TCommitStands::kNothing;
}

// What such a text asks of the caller: all after its first ": ".
std::string AfterColon(const std::string& text) {
    const size_t at = text.find(": ");
    return at == std::string::npos ? text : text.substr(at + 2);
}

// Where a commit's text names the transaction's other tables, that part of it.
std::string OtherTables(const std::string& text) {
    const size_t at = std::min(text.find("; the tables committed before it"), text.find("; nothing of the tables after it"));
    return at == std::string::npos ? std::string() : text.substr(at);
}

std::string Rows(int32_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }
}  // namespace

int32_t DefaultCommitInterval(uint32_t recordSize) {
    if (recordSize == 0) return kMaxCommitRows;
    return std::min<int32_t>(static_cast<int32_t>(kCommitBytes / recordSize), kMaxCommitRows);
}

bool TDirectoryTransactions::InTransaction() const { return directory_.InTransaction(); }
void TDirectoryTransactions::StartTransaction() { directory_.StartTransaction(); }
void TDirectoryTransactions::Commit(bool final, bool flush) { directory_.Commit(final, flush); }
void TDirectoryTransactions::Rollback() { directory_.Rollback(); }
void TDirectoryTransactions::EndAfterSaved(const std::string& stands, const std::string& table) {
    directory_.EndAfterSaved(stands, table);
}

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
    committing_ = count_;
    host_.Commit(false, flush_);
    committed_ = count_;
    committing_ = -1;
    ++commits_;
    if (afterCommit_) afterCommit_();
}

void TTransactionFrame::RowDone() {
    ++count_;
    // Interval 0: no divisor, so no commit before the end.
    if (interval_ > 0 && count_ % interval_ == 0) IntermediateCommit();
}

void TTransactionFrame::End() {
    if (started_ && !ended_) {
        committing_ = count_;
        finalCommit_ = true;
        host_.Commit(true, flush_);
        committing_ = -1;
    }
    ended_ = true;
}

void TTransactionFrame::Fail(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const EKELPAREngineError& e) {
        const bool inCommit = committing_ >= 0;
        const TCommitStands own = inCommit ? CommitStands(e.ErrorText) : TCommitStands::kNothing;
        // Nothing of the statement committed: its own rollback (or the
        // user's) takes it all back, or the one commit that failed told of
        // all of it.
        if (committed_ == 0 && (!inCommit || finalCommit_ || own == TCommitStands::kNothing)) {
            // An intermediate commit that committed other tables of the
            // user's transaction before it failed: its text tells of them,
            // and no rollback takes them back.
            if (inCommit && !finalCommit_ && e.ErrorText.starts_with(kPartSavedPrefix) &&
                e.ErrorText.find("; the tables committed before it") != std::string::npos) {
                ended_ = true;
                try {
                    host_.EndAfterSaved(e.ErrorText, e.ErrorTable);
                } catch (...) {
                }
            }
            throw;
        }
        // The last commit saved every row of the statement.
        if (finalCommit_ && own == TCommitStands::kAll) {
            ended_ = true;
            if (e.ErrorText.starts_with(kSavedButCleanUpFailed)) throw;
            try {
                host_.EndAfterSaved(kSavedButCleanUpFailed, e.ErrorTable);
            } catch (...) {
            }
            RaiseEngineError(e.ErrorCode, e.ErrorServer, e.ErrorUser, e.ErrorDatabase, e.ErrorTable, e.ErrorField,
                             e.ErrorIndex, kSavedButCleanUpFailed);
        }
        const int32_t standing = own == TCommitStands::kAll ? committing_ : committed_;
        std::string said = std::string(kStatementPartSaved) + Rows(standing) + " of the statement " +
                           (standing == 1 ? "stands" : "stand");
        // The first commit that ran through took the user's earlier work with
        // it. One that failed after the statement's table and rolled the
        // transaction's other tables back kept of it only what was in the
        // statement's table.
        if (inUserTransaction_ && standing > 0) {
            const bool othersRolledBack =
                committed_ == 0 && e.ErrorText.find("; nothing of the tables after it") != std::string::npos;
            said += othersRolledBack ? ", with the transaction's work before it in the statement's table"
                                     : ", with the transaction's work before it";
        }
        switch (own) {
            case TCommitStands::kNothing:
                said += "; nothing after them stands";
                // Why (a refusal, a lock), unless it is a commit's account of the other tables.
                if (!e.ErrorText.empty() && !e.ErrorText.starts_with(kPartSavedPrefix)) said += " (" + e.ErrorText + ")";
                said += OtherTables(e.ErrorText);
                break;
            case TCommitStands::kAll:
                said += "; a write after them failed";
                // The tables named would not fit beside what to do next.
                if (const std::string others = OtherTables(e.ErrorText); !others.empty()) {
                    said += others;
                } else {
                    said += ": ";
                    said += e.ErrorText.starts_with(kSavedButCleanUpFailed) ? AfterColon(e.ErrorText)
                                                                             : AfterColon(kSavedButCleanUpFailed);
                }
                break;
            case TCommitStands::kPart:
                said += "; of the commit that failed, " + e.ErrorText.substr(std::string(kPartSavedPrefix).size());
                break;
            case TCommitStands::kMaybe:
                said += "; of the commit that failed, part may have been saved: " + AfterColon(e.ErrorText);
                break;
        }
        // What was not committed goes back (in the user's transaction only
        // the statement's rows since its last commit are left there).
        ended_ = true;
        try {
            host_.EndAfterSaved(said, e.ErrorTable);
        } catch (...) {
            // The statement's own error is the one that propagates.
        }
        RaiseEngineError(e.ErrorCode, e.ErrorServer, e.ErrorUser, e.ErrorDatabase, e.ErrorTable, e.ErrorField,
                         e.ErrorIndex, said);
    }
}

}  // namespace kelpar
