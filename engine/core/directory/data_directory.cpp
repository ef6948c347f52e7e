#include "engine/core/directory/data_directory.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>

#include "engine/core/directory/temp_table_names.h"
#include "engine/core/remote/remote_link.h"
#include "engine/core/restructure/restructure_files.h"
#include "engine/core/restructure/table_file_moves.h"
#include "engine/files/names/table_name_lock.h"
#include "engine/core/session/data_session.h"
#include "engine/core/session/engine_state.h"
#include "engine/core/session/session_calls.h"
#include "engine/core/table/data_table.h"
#include "engine/library/base/errors.h"
#include "engine/library/files/path_helpers.h"
#include "platform/file_names.h"
#include "platform/file_system.h"

namespace kelpar {

namespace {

constexpr int32_t kTableInUse = -static_cast<int32_t>(KELPAR_OSEACCES);
constexpr int32_t kTableNotListed = -static_cast<int32_t>(KELPAR_OSENOENT);

}  // namespace

TDataDirectory::TDataDirectory(TDataSession& session) : session_(session) {}

TDataDirectory::~TDataDirectory() {
    if (!IsRemote()) {
        rolled_back_at_stop_ = false;
        stopped_in_ = 0;
        try {
            Rollback();
        } catch (...) {
            // A destructor cannot report; each table still closes below.
        }
    }
    // Statements, then cursors; each takes itself off its list as it goes
    // (whatever stays listed is taken off here).
    for (auto* list : {&statements_, &cursors_}) {
        while (!list->empty()) {
            TDirectoryObject* object = list->front();
            delete object;
            if (!list->empty() && list->front() == object) list->erase(list->begin());
        }
    }
    // First first; each table closes finally in its destructor.
    while (!tables_.empty()) {
        std::unique_ptr<TDataTable> table = std::move(tables_.front());
        tables_.erase(tables_.begin());
    }
    stopped_tables_.clear();
}

bool TDataDirectory::IsRemote() const { return session_.IsRemote(); }

void TDataDirectory::SetIdentity(const std::string& database_name, const std::string& path,
                                 const std::string& resolved_path) {
    database_name_ = database_name;
    path_ = path;
    resolved_path_ = resolved_path;
}

void TDataDirectory::AddRef() { ++ref_count_; }

void TDataDirectory::Release() {
    if (ref_count_ > 0) --ref_count_;
}

void TDataDirectory::AddCursor(TDirectoryObject* cursor) {
    if (session_.ServerMode()) cursors_.push_back(cursor);
}

void TDataDirectory::RemoveCursor(TDirectoryObject* cursor) { std::erase(cursors_, cursor); }

void TDataDirectory::AddStatement(TDirectoryObject* statement) {
    if (session_.ServerMode()) statements_.push_back(statement);
}

void TDataDirectory::RemoveStatement(TDirectoryObject* statement) { std::erase(statements_, statement); }

std::string TDataDirectory::TableFileName(const std::string& name) const try {
    // On Path, as the table object names its files: the memory namespace
    // compares names as written, so a name on ResolvedPath (links resolved)
    // would be another file there than the table's.
    return ForceExtension(path_ + TrimBlanks(name), kDataFileExtension, kDataFileExtension);
} catch (...) {
    LeaveFailedCall();
}

TDataTable* TDataDirectory::FindTable(const std::string& name, bool in_memory) const try {
    const std::string wanted = TrimBlanks(name);
    for (const auto& table : tables_) {
        if (table->InMemory() == in_memory && os::SameTextCaseBlind(TrimBlanks(table->Name()), wanted)) {
            return table.get();
        }
    }
    return nullptr;
} catch (...) {
    LeaveFailedCall();
}

void TDataDirectory::FreeWhatThisProcessMade() {
    // A list this process never went through may be one that a thread of
    // the parent left half changed.
    if (tables_used_.Inherited()) return;
    for (size_t i = 0; i < tables_.size();) {
        if (tables_[i]->Inherited()) {
            ++i;
            continue;
        }
        std::unique_ptr<TDataTable> table = std::move(tables_[i]);
        tables_.erase(tables_.begin() + static_cast<std::ptrdiff_t>(i));
        table.reset();  // closes finally
    }
    std::erase_if(stopped_tables_, [](const auto& table) { return !table->Inherited(); });
}

void TDataDirectory::CloseTablesAtStop(std::exception_ptr& failure) {
    // A remote table's state is on its server; a list this process never
    // went through holds nothing of its own (and may be half changed).
    if (IsRemote() || tables_used_.Inherited()) return;
    auto keep = [&failure] {
        if (!failure) failure = std::current_exception();
    };
    if (!Inherited()) {
        if (in_transaction_) {
            try {
                Rollback();
            } catch (...) {
                keep();
            }
            // Its caller's Commit or Rollback must not say it went otherwise.
            rolled_back_at_stop_ = true;
        }
        // Later transaction calls through it are refused until a new start.
        stopped_in_ = EngineStarts();
    } else {
        // The transaction is the parent's, unless this process started it
        // through the directory it inherited; what this process opened
        // joined it. The parent's tables are the parent's to roll back: what
        // this process cached in them is never written once the engine stops.
        for (const auto& table : tables_) {
            if (table->Inherited() || !table->InTransaction()) continue;
            try {
                table->Rollback();
            } catch (...) {
                keep();
            }
        }
        if (in_transaction_ && !transaction_started_.Inherited()) {
            in_transaction_ = false;
            rolled_back_at_stop_ = true;
        }
    }
    for (size_t i = 0; i < tables_.size();) {
        if (tables_[i]->Inherited()) {
            ++i;
            continue;
        }
        std::unique_ptr<TDataTable> table = std::move(tables_[i]);
        tables_.erase(tables_.begin() + static_cast<std::ptrdiff_t>(i));
        try {
            table->CloseAtStop();
        } catch (...) {
            keep();
        }
        if (table->OpenCount() > 0) stopped_tables_.push_back(std::move(table));
    }
}

void TDataDirectory::UseTables() {
    // The first time a forked child goes through the list of a directory it
    // inherited: the session learns of it, so that what the child makes
    // here goes with the session however the child reached this directory,
    // also when the session's own list is not the child's to go through.
    if (tables_used_.Inherited()) session_.NoteTablesUsed(*this);
    tables_used_.Renew();
}

std::vector<std::unique_ptr<TDataTable>>::iterator TDataDirectory::Find(const TDataTable* table) {
    return std::find_if(tables_.begin(), tables_.end(), [&](const auto& entry) { return entry.get() == table; });
}

void TDataDirectory::FreeTable(const TDataTable* table) {
    auto it = Find(table);
    if (it == tables_.end()) return;
    std::unique_ptr<TDataTable> owned = std::move(*it);
    tables_.erase(it);
}

int32_t TDataDirectory::OpenTable(const std::string& name, TDataTable*& table, const TTableOpenFlags& flags) try {
    TSessionCall call(session_);
    UseTables();
    table = nullptr;
    if (TDataTable* found = FindTable(name, flags.InMemory)) {
        if (found->OpenCount() > 0) {
            if ((found->Exclusive() || flags.Exclusive) && !flags.CloneOfExclusive) return kTableInUse;
            found->IncOpenCount();
            table = found;
            return 0;
        }
        // Kept by the running transaction. Its files stay open as they were
        // opened: a table open shared is never taken as exclusive. One open
        // exclusively becomes shared within this directory when asked so
        // (its files still keep other processes out), as it would be when
        // opened afresh, so that further shared opens join it.
        if (found->IsOpen()) {
            if (flags.Exclusive && !found->Exclusive()) return kTableInUse;
            if (!flags.Exclusive) found->SetExclusive(false);
        } else {
            found->SetExclusive(flags.Exclusive);
        }
        found->SetTemporary(flags.Temporary);
        found->SetQueryResult(flags.QueryResult);
        found->SetQuerySource(flags.QuerySource);
        found->Open();
        if (in_transaction_) found->StartTransaction();
        table = found;
        return 0;
    }
    auto created = std::make_unique<TDataTable>(*this);
    created->SetName(TrimBlanks(name));
    created->SetExclusive(flags.Exclusive);
    created->SetInMemory(flags.InMemory);
    created->SetTemporary(flags.Temporary);
    created->SetQueryResult(flags.QueryResult);
    created->SetQuerySource(flags.QuerySource);
    // A table that fails to open or to join the transaction is never listed
    // (its destructor closes what it opened).
    created->Open();
    if (in_transaction_) created->StartTransaction();
    tables_.push_back(std::move(created));
    table = tables_.back().get();
    return 0;
} catch (...) {
    LeaveFailedCall();
}

int32_t TDataDirectory::CloseTable(TDataTable* table, bool final) try {
    TSessionCall call(session_, TSessionCall::TMode::WaitForStop);
    UseTables();
    // Closed by the engine's stop: only its use ends, and the last one frees it.
    const auto stopped = std::find_if(stopped_tables_.begin(), stopped_tables_.end(),
                                      [&](const auto& entry) { return entry.get() == table; });
    if (stopped != stopped_tables_.end()) {
        table->Close(final);
        if (table->OpenCount() == 0) stopped_tables_.erase(stopped);
        return 0;
    }
    if (table == nullptr || Find(table) == tables_.end()) return kTableNotListed;
    std::exception_ptr failure;
    try {
        // A kept table (count 0) closes here once its transaction is over.
        if (table->OpenCount() > 0 || !table->InTransaction()) table->Close(final);
    } catch (...) {
        failure = std::current_exception();
    }
    if (table->OpenCount() == 0 && !table->InTransaction()) FreeTable(table);
    if (failure) std::rethrow_exception(failure);
    return 0;
} catch (...) {
    LeaveFailedCall();
}

int32_t TDataDirectory::CreateTable(const std::string& name, bool in_memory, bool temporary,
                                    const TTableDefinition& definition) try {
    TSessionCall call(session_);
    // Held before anything else: no other call moves, deletes or makes
    // files of this name while the new table's are made.
    std::optional<TTableNameLock> name_lock;
    if (!IsRemote()) name_lock.emplace(std::vector<std::string>{TableFileName(name)}, in_memory);
    UseTables();
    TDataTable* found = FindTable(name, in_memory);
    if (found != nullptr && (found->OpenCount() > 0 || found->IsOpen())) return kTableInUse;
    std::unique_ptr<TDataTable> created;
    TDataTable* table = found;
    if (table == nullptr) {
        created = std::make_unique<TDataTable>(*this);
        created->SetName(TrimBlanks(name));
        table = created.get();
    }
    table->SetExclusive(true);
    table->SetInMemory(in_memory);
    table->SetTemporary(temporary);
    if (!IsRemote() && !in_memory) {
        // What a cut delete left of an old table of the name (its index,
        // BLOB, journal or staged files) is never taken up by the new one;
        // an old table still there goes whole first (a journal of its sort
        // or staged files would otherwise be applied to the new table).
        const std::string data_name = TableFileName(name);
        SettleTableFiles(data_name);
        if (os::FileExists(os::ResolveName(data_name))) DeleteTableFiles(data_name);
        RemoveTableLeftovers(data_name);
        RemoveRestructureLeftovers(data_name);
    }
    table->CreateFiles(definition);
    // Listed only once its files exist.
    if (created) tables_.push_back(std::move(created));
    return 0;
} catch (...) {
    LeaveFailedCall();
}

int32_t TDataDirectory::RenameTable(const std::string& name, const std::string& new_name, bool in_memory,
                                    bool to_backup) try {
    TSessionCall call(session_);
    std::optional<TTableNameLock> name_lock;
    if (!IsRemote()) {
        // The target's name too: a rename and a create, delete or other
        // rename of the target never meet half way.
        std::vector<std::string> names{TableFileName(name)};
        if (!to_backup) {
            const std::string target = IsPathSpec(new_name) || in_memory ? new_name : path_ + new_name;
            names.push_back(ForceExtension(target, kDataFileExtension, kDataFileExtension));
        }
        name_lock.emplace(names, in_memory);
    }
    UseTables();
    TDataTable* found = FindTable(name, in_memory);
    if (found != nullptr) {
        if (found->OpenCount() > 0 || found->IsOpen()) return kTableInUse;
        found->RenameFiles(new_name, to_backup);
        return 0;
    }
    TDataTable table(*this);
    table.SetName(TrimBlanks(name));
    table.SetInMemory(in_memory);
    table.RenameFiles(new_name, to_backup);
    return 0;
} catch (...) {
    LeaveFailedCall();
}

int32_t TDataDirectory::DeleteTable(const std::string& name, bool in_memory) try {
    TSessionCall call(session_);
    std::optional<TTableNameLock> name_lock;
    if (!IsRemote()) name_lock.emplace(std::vector<std::string>{TableFileName(name)}, in_memory);
    UseTables();
    TDataTable* found = FindTable(name, in_memory);
    if (found != nullptr) {
        if (found->OpenCount() > 0 || found->IsOpen()) return kTableInUse;
        found->DeleteFiles();
        FreeTable(found);
        return 0;
    }
    TDataTable table(*this);
    table.SetName(TrimBlanks(name));
    table.SetInMemory(in_memory);
    table.DeleteFiles();
    return 0;
} catch (...) {
    LeaveFailedCall();
}

bool TDataDirectory::TableExists(const std::string& name, bool in_memory) const try {
    TSessionCall call(session_);
    if (IsRemote()) return session_.Requests().TableExists(RemoteHandle, TrimBlanks(name), in_memory);
    const std::string data_name = TableFileName(name);
    if (!in_memory && TableMoveJournalled(data_name)) {
        // A rename committed and not finished (a failure after its commit):
        // finished here as an opening would, so that the answer is the
        // committed one. One that cannot be finished now leaves the files
        // as they are, for the next call.
        try {
            SettleTableMoves(data_name);
        } catch (...) {
        }
    }
    return EngineFileExists(data_name, in_memory);
} catch (...) {
    LeaveFailedCall();
}

std::string TDataDirectory::GetTempTableName(bool in_memory) const try {
    TSessionCall call(session_);
    if (IsRemote()) {
        // The server's folder cannot be reserved from here: the first name
        // it does not know.
        const std::string prefix = TempNamePrefix();
        for (int n = 0; n < kMaxTempNameTries; ++n) {
            std::string candidate = prefix + std::to_string(n) + ".DAT";
            if (!TableExists(candidate, in_memory)) return candidate;
        }
        RaiseEngineError(KELPAR_OSUNKNOWN, {}, {}, database_name_);
    }
    return ReserveTempTableName(path_, in_memory);
} catch (...) {
    LeaveFailedCall();
}

void TDataDirectory::StartTransaction() try {
    TSessionCall call(session_);
    RefuseIfStopped();
    if (in_transaction_) return;
    commit_stands_.clear();
    commit_ended_.clear();
    rolled_back_at_stop_ = false;
    committed_in_part_ = false;
    note_overwritten_ = false;
    note_overwritten_table_.clear();
    if (IsRemote()) {
        session_.Requests().StartTransaction(RemoteHandle);
        remote_unsure_.clear();
    }
    size_t started = 0;
    try {
        for (const auto& table : tables_) {
            table->StartTransaction();
            ++started;
        }
    } catch (...) {
        // Those that started go back, last first; the caller learns of the
        // failure instead of working on without a transaction.
        for (size_t i = started; i-- > 0;) {
            try {
                tables_[i]->Rollback();
            } catch (...) {
            }
        }
        RethrowAsEngineError(database_name_);
    }
    in_transaction_ = true;
    transaction_started_.Renew();
} catch (...) {
    LeaveFailedCall();
}

namespace {

std::string NameList(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    return list;
}

// What a failing table's error text says of its own change: a text other
// than these (a refusal, a lock given up) comes before any write of it.
enum class TOwnStands { kNothing, kAll, kPart, kMaybe };

TOwnStands OwnStands(const std::string& text) {
    if (text.starts_with(kSavedButCleanUpFailed)) return TOwnStands::kAll;
    if (text.starts_with(kPartSavedPrefix)) return TOwnStands::kPart;
    if (text.starts_with(kPartMayBeSaved)) return TOwnStands::kMaybe;
    return TOwnStands::kNothing;
}

// The failure of a commit over several tables, its text telling of the whole
// transaction: the tables committed before the failing one stand whole, those
// after it were rolled back and keep nothing of it, and the failing table's
// own text says what of its change stands. Wherever some but not all of the
// transaction stands the text begins kPartSavedPrefix (kPartMayBeSaved where
// the failing table's part is not known). Where nothing of it stands the
// error keeps its text (with the tables rolled back named after a text of
// its own), and where all of it does it is left as it is. told gets what of
// the transaction stands, as the error's text (empty: nothing), and the
// failing table.
std::exception_ptr TellWholeTransaction(std::exception_ptr failure, const std::vector<std::string>& committed,
                                        const std::vector<std::string>& rolled_back,
                                        std::pair<std::string, std::string>& told) {
    try {
        std::rethrow_exception(failure);
    } catch (const EKELPAREngineError& e) {
        told = {e.ErrorText, e.ErrorTable};
        const TOwnStands own = OwnStands(e.ErrorText);
        const bool nothing_stands = own == TOwnStands::kNothing && committed.empty();
        if (nothing_stands) told.first.clear();
        std::string text;
        if (nothing_stands) {
            if (e.ErrorText.empty() || rolled_back.empty()) return failure;
            text = e.ErrorText;
        } else if (own == TOwnStands::kAll && rolled_back.empty()) {
            return failure;
        } else if (own == TOwnStands::kNothing) {
            // Its own text (a refusal) would push the tables named out of
            // the 255 characters an error's text holds.
            text = std::string(kPartSavedPrefix) + "nothing of this table's change stands";
        } else if (own == TOwnStands::kAll) {
            text = std::string(kPartSavedPrefix) + "this table's change stands whole";
        } else {
            text = e.ErrorText;
        }
        if (!committed.empty()) text += "; the tables committed before it stand whole (" + NameList(committed) + ")";
        if (!rolled_back.empty()) text += "; nothing of the tables after it stands (" + NameList(rolled_back) + ")";
        if (!nothing_stands) told.first = text;
        try {
            RaiseEngineError(e.ErrorCode, e.ErrorServer, e.ErrorUser, e.ErrorDatabase, e.ErrorTable, e.ErrorField,
                             e.ErrorIndex, text);
        } catch (...) {
            return std::current_exception();
        }
    } catch (...) {
    }
    return failure;
}

}  // namespace

void TDataDirectory::Commit(bool final, bool flush) try {
    TSessionCall call(session_);
    RefuseIfRolledBackAtStop();
    RefuseIfStopped();
    if (note_overwritten_) {
        RaiseEngineError(KELPAR_WRITEERR, {}, {}, database_name_, note_overwritten_table_, {}, {},
                         kCommitAfterNoteOverwritten);
    }
    if (IsRemote()) {
        try {
            session_.Requests().Commit(RemoteHandle, final, flush);
        } catch (...) {
            EndRemoteTransaction(std::current_exception(), "commit");
            throw;
        }
    }
    if (final && in_transaction_) {
        commit_stands_.clear();
    } else if (final && !commit_stands_.empty()) {
        // The transaction ended with the failure that saved part of it:
        // there is nothing left to commit, and success would say there was.
        RaiseEngineError(KELPAR_WRITEERR, {}, {}, database_name_, commit_stands_table_, {}, {},
                         kCommitAfterSavedCommit + commit_stands_);
    } else if (!in_transaction_ && !commit_ended_.empty()) {
        // So for one whose failure saved nothing and rolled it back.
        RaiseEngineError(KELPAR_WRITEERR, {}, {}, database_name_, commit_ended_table_, {}, {},
                         kCommitAfterSavedCommit + commit_ended_);
    }
    std::exception_ptr failure;
    // The tables of a commit (also an intermediate one, which rolls back
    // the tables after a failed one with the transaction's work in them)
    // committed before one failed, and those rolled back after it.
    std::vector<std::string> committed, rolled_back;
    for (size_t i = tables_.size(); i-- > 0;) {
        TDataTable* table = tables_[i].get();
        try {
            // A table the transaction only read (a statement's source), or a
            // statement's temporary result, is no part of what stands.
            const bool changing = table->InTransaction() && !table->IsRemote() && !table->Temporary() &&
                                  !table->QueryResult() && table->HasUnwrittenChanges();
            if (failure) {
                // A table before a failed one is not committed alone.
                if (changing) rolled_back.push_back(table->Name());
                table->Rollback();
            } else {
                table->Commit(final, flush);
                if (changing) committed.push_back(table->Name());
            }
        } catch (...) {
            if (!failure) {
                failure = AsEngineError(std::current_exception(), database_name_, table->Name());
                // What of it the files keep, which no rollback takes back;
                // asked now, before the table may be freed.
                if (!table->FailedFlushStands().empty()) {
                    commit_stands_ = table->FailedFlushStands();
                    commit_stands_table_ = table->Name();
                }
            }
            try {
                table->Rollback();
            } catch (...) {
            }
        }
        if (table->OpenCount() == 0) {
            try {
                CloseTable(table, true);
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
    }
    // A commit that is not final leaves the transaction running, unless it
    // failed: then tables of it were rolled back, and the transaction ends
    // in every table (those committed before the failure keep what they
    // wrote, and no longer hold off other writers).
    if (!final && !failure && in_transaction_) committed_in_part_ = true;
    if (!final && failure) EndTablesTransactions();
    if (final || failure) in_transaction_ = false;
    if (failure && (!committed.empty() || !rolled_back.empty())) {
        std::pair<std::string, std::string> told{commit_stands_, commit_stands_table_};
        failure = TellWholeTransaction(failure, committed, rolled_back, told);
        std::tie(commit_stands_, commit_stands_table_) = told;
    }
    if (failure && !final && commit_stands_.empty()) {
        // Nothing of it stands, yet the transaction ended with it: the
        // caller learns so, and no later Commit says it committed anything.
        failure = AsEngineError(failure, database_name_);
        try {
            std::rethrow_exception(failure);
        } catch (const EKELPAREngineError& e) {
            commit_ended_ = e.ErrorText.empty() ? kCommitEndedTransaction : e.ErrorText;
            commit_ended_table_ = e.ErrorTable;
            if (e.ErrorText.empty()) {
                RaiseEngineError(e.ErrorCode, e.ErrorServer, e.ErrorUser, e.ErrorDatabase, e.ErrorTable,
                                 e.ErrorField, e.ErrorIndex, kCommitEndedTransaction);
            }
        }
    }
    if (failure) std::rethrow_exception(AsEngineError(failure, database_name_));
} catch (...) {
    LeaveFailedCall();
}

void TDataDirectory::EndTablesTransactions() noexcept {
    for (size_t i = tables_.size(); i-- > 0;) {
        TDataTable* table = tables_[i].get();
        try {
            // Nothing is left cached: the commit wrote it, or the failure
            // took it back.
            if (table->InTransaction()) table->Rollback();
            if (table->OpenCount() == 0) CloseTable(table, true);
        } catch (...) {
        }
    }
}

const char* TDataDirectory::RolledBackAtStopText() const {
    return committed_in_part_ ? kRolledBackAtStopAfterCommits : kRolledBackAtStop;
}

void TDataDirectory::RefuseIfRolledBackAtStop() const {
    if (rolled_back_at_stop_) {
        RaiseEngineError(KELPAR_NOTINITIALIZED, {}, {}, database_name_, {}, {}, {}, RolledBackAtStopText());
    }
}

void TDataDirectory::RefuseIfStopped() const {
    if (stopped_in_ == 0 || stopped_in_ != EngineStarts()) return;
    RaiseEngineError(KELPAR_NOTINITIALIZED, {}, {}, database_name_, {}, {}, {},
                     rolled_back_at_stop_ ? RolledBackAtStopText() : kDirectoryStopped);
}

void TDataDirectory::Rollback() try {
    TSessionCall call(session_);
    RefuseIfRolledBackAtStop();
    RefuseIfStopped();
    if (IsRemote()) {
        if (!in_transaction_ && !remote_unsure_.empty()) {
            const TRemoteLink* link = session_.RemoteLink();
            RaiseEngineError(KELPAR_REMOTEUNKNOWN, link ? link->GetServerName() : std::string(), {}, database_name_,
                             {}, {}, {}, remote_unsure_);
        }
        try {
            session_.Requests().Rollback(RemoteHandle);
        } catch (...) {
            EndRemoteTransaction(std::current_exception(), "rollback");
            throw;
        }
    }
    std::exception_ptr failure;
    for (size_t i = tables_.size(); i-- > 0;) {
        TDataTable* table = tables_[i].get();
        try {
            table->Rollback();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        if (table->OpenCount() == 0) {
            try {
                CloseTable(table, true);
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
    }
    const bool was_in_transaction = in_transaction_;
    in_transaction_ = false;
    if (failure) std::rethrow_exception(AsEngineError(failure, database_name_));
    // Every table went back to the transaction's start, the note with it.
    note_overwritten_ = false;
    note_overwritten_table_.clear();
    // Outside a transaction there was nothing to take back but a failed
    // commit, and what it saved stays: success would say it was undone.
    if (!was_in_transaction && !commit_stands_.empty()) {
        RaiseEngineError(KELPAR_WRITEERR, {}, {}, database_name_, commit_stands_table_, {}, {},
                         kRollbackAfterSavedCommit + commit_stands_);
    }
} catch (...) {
    LeaveFailedCall();
}

void TDataDirectory::EndRemoteTransaction(std::exception_ptr failure, const char* request) {
    // The server ends its transaction with a commit or rollback it refused,
    // as a local one does; one that went out and got no answer may have
    // run. Either way the client's side of it ends here: the next
    // StartTransaction sends its request, and nothing runs in a transaction
    // the server no longer holds.
    for (size_t i = tables_.size(); i-- > 0;) {
        TDataTable* table = tables_[i].get();
        try {
            table->Rollback();
            if (table->OpenCount() == 0) CloseTable(table, true);
        } catch (...) {
        }
    }
    in_transaction_ = false;
    try {
        std::rethrow_exception(failure);
    } catch (const EKELPAREngineError& e) {
        if (e.ErrorCode == KELPAR_REMOTECONNECT || e.ErrorCode == KELPAR_REMOTECOMMLOST) {
            remote_unsure_ = std::string("Nothing was rolled back: the transaction's ") + request +
                             " went out to the server and may have run there, but its answer never came";
        }
    } catch (...) {
    }
}

void TDataDirectory::RefuseCommitsUntilRollback(const std::string& table) noexcept {
    if (!in_transaction_) return;
    note_overwritten_ = true;
    try {
        note_overwritten_table_ = table;
    } catch (...) {
        // The refusal holds without the name.
    }
}

void TDataDirectory::EndAfterSaved(const std::string& stands, const std::string& table) try {
    TSessionCall call(session_);
    // An earlier failed commit's text is not this statement's.
    commit_stands_.clear();
    std::exception_ptr failure;
    try {
        Rollback();
    } catch (...) {
        failure = std::current_exception();
    }
    commit_stands_ = stands;
    commit_stands_table_ = table;
    if (failure) std::rethrow_exception(failure);
} catch (...) {
    LeaveFailedCall();
}

}  // namespace kelpar
