// A data directory: one opened database of a session (a folder on disk, the
// in-memory database "Memory", or a database on a server). It owns the shared
// tables of its tables that are open, or closed but kept by a running
// transaction, finds or creates them as cursors open, create, rename and
// delete tables, makes temporary table names, answers whether a table
// exists, and is the unit of transactions: a transaction spans every table
// of the directory, started first to last and ended last to first.
//
// Table operations never raise on a conflict: they return 0 or a negated
// engine code (-11013 KELPAR_OSEACCES: the table is open in a way that
// refuses the request; -11010 KELPAR_OSENOENT: the table is not listed);
// the cursor raises it with the table name. Other failures (a missing or
// corrupt file) raise as engine errors and leave nothing listed.
//
// Table names are kept without a folder and without ".DAT"; a name and the
// in-memory flag identify at most one listed table (names compared case-blind).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/table/table_definition.h"
#include "platform/fork_stamp.h"

namespace kelpar {

class TDataSession;
class TDataTable;

// A cursor or SQL statement listed by a directory in server mode: the
// directory frees those still listed when it goes (each removes itself from
// the list in its destructor).
class TDirectoryObject {
public:
    virtual ~TDirectoryObject() = default;
};

// How a cursor asks for a table.
struct TTableOpenFlags {
    bool Exclusive = false;
    bool CloneOfExclusive = false;  // a clone of a cursor that holds the table exclusively
    bool InMemory = false;
    bool Temporary = false;
    bool QueryResult = false;
    bool QuerySource = false;
};

class TDataDirectory {
public:
    explicit TDataDirectory(TDataSession& session);
    // A local directory rolls back; then every table closes finally and is freed.
    ~TDataDirectory();
    TDataDirectory(const TDataDirectory&) = delete;
    TDataDirectory& operator=(const TDataDirectory&) = delete;

    TDataSession& Session() const { return session_; }
    bool IsRemote() const;
    int32_t RemoteHandle = 0;  // the server's handle; 0 for a local directory
    uint8_t Rights = 0;        // set only in server mode

    const std::string& DatabaseName() const { return database_name_; }
    // The folder as given, a relative one joined to the working folder when
    // the directory was opened (trimmed, "/" separators, trailing "/"); empty
    // when remote. Every file name of the directory's tables starts with it.
    const std::string& Path() const { return path_; }
    // The identity of a local directory (directory_identity.h).
    const std::string& ResolvedPath() const { return resolved_path_; }
    void SetIdentity(const std::string& database_name, const std::string& path, const std::string& resolved_path);

    int16_t RefCount() const { return ref_count_; }
    void AddRef();
    // One reference less, never below 0.
    void Release();

    // Server mode only: the directory's cursors and statements, freed (each
    // statement, then each cursor) when the directory goes; otherwise nothing.
    void AddCursor(TDirectoryObject* cursor);
    void RemoveCursor(TDirectoryObject* cursor);
    void AddStatement(TDirectoryObject* statement);
    void RemoveStatement(TDirectoryObject* statement);

    // Finds the listed table or opens it (OpenCount 1, joining a running
    // transaction). 0, or -11013 when the table or the request is exclusive
    // and the table is open (unless the request clones an exclusive cursor).
    // Other failures raise; a table that fails to open is not listed.
    int32_t OpenTable(const std::string& name, TDataTable*& table, const TTableOpenFlags& flags);
    // One use less; the table is freed at its last close outside a
    // transaction. -11010 when the table is not listed here.
    int32_t CloseTable(TDataTable* table, bool final);
    // Creates the three files of a table and leaves it open exclusively
    // (OpenCount 1); -11013 when the table is open.
    int32_t CreateTable(const std::string& name, bool in_memory, bool temporary,
                        const TTableDefinition& definition);
    // Renames the table's files (to the backup names .DBK/.IBK/.BBK with
    // to_backup); -11013 when the table is open.
    int32_t RenameTable(const std::string& name, const std::string& new_name, bool in_memory, bool to_backup);
    // Deletes the table's files; -11013 when the table is open.
    int32_t DeleteTable(const std::string& name, bool in_memory);
    // Whether the table's data file exists (file registry, or disk).
    bool TableExists(const std::string& name, bool in_memory) const;
    // A fresh table name ("<first five digits of the thread id><n>.DAT"),
    // reserved by creating its empty data file exclusively, so that no other
    // thread or process can take it. KELPAR_OSUNKNOWN after 65,535 clashes.
    // The caller creates the table under that name (CreateTable replaces
    // the empty file) or deletes the file.
    std::string GetTempTableName(bool in_memory) const;
    // The data file name of a table of this directory (".DAT" forced).
    std::string TableFileName(const std::string& name) const;

    // The listed table, or nullptr.
    TDataTable* FindTable(const std::string& name, bool in_memory) const;
    const std::vector<std::unique_ptr<TDataTable>>& Tables() const { return tables_; }

    // Made by a process this one was forked from (see TDataSession::Inherited).
    bool Inherited() const { return made_.Inherited(); }
    // In a process forked since, when this process went through the table
    // list: closes finally and frees the tables this process opened here;
    // the inherited ones are not touched.
    void FreeWhatThisProcessMade();
    // At the engine's stop (see TDataSession::CloseTablesAtStop): a
    // transaction of this process's is rolled back, and every table this
    // process opened here is written and closed as at its last close. A
    // table that cursors still use is taken off the list, closed, and freed
    // by the last of their CloseTable calls, which write nothing. The first
    // failure is kept in failure.
    void CloseTablesAtStop(std::exception_ptr& failure);
    bool HoldsStoppedTables() const { return !stopped_tables_.empty(); }
    // The next of the inherited directories whose tables this process went
    // through, as its session lists them (TDataSession::NoteTablesUsed).
    TDataDirectory* NextUsedHere() const { return next_used_here_; }

    // Transactions over every listed table.
    bool InTransaction() const { return in_transaction_; }
    // Nothing when running. Every table, first first, starts its
    // transaction; when one fails, those started roll back, the directory
    // stays outside a transaction and the failure is raised. Through a
    // directory the engine's stop closed, until the engine starts again,
    // this and Commit and Rollback raise KELPAR_NOTINITIALIZED
    // (kRolledBackAtStop when the stop rolled a transaction back).
    void StartTransaction();
    // Last to first: each table commits; a table whose last use has closed
    // is then closed finally and freed (when its transaction ended). A
    // commit that is not final, and goes through, keeps the directory in
    // its transaction: a table opened after it, and a statement run after
    // it, join the transaction, which a later Rollback takes back. A
    // final commit after the transaction ended with a failure that saved
    // part of it raises KELPAR_WRITEERR (kCommitAfterSavedCommit and that
    // failure's text). After the engine's stop rolled the transaction back,
    // Commit and Rollback raise KELPAR_NOTINITIALIZED (kRolledBackAtStop)
    // (kRolledBackAtStopAfterCommits where a commit that was not final had
    // gone through) until the next transaction starts. A commit that is not
    // final and fails ends the transaction: every table leaves it, those
    // committed before the failure keeping what they wrote; where nothing
    // of it stands its error says the transaction ended
    // (kCommitEndedTransaction when it had no text), and every Commit until
    // the next transaction raises KELPAR_WRITEERR (kCommitAfterSavedCommit
    // and that text). After an edit failed part way over a note written in
    // place (RefuseCommitsUntilRollback), KELPAR_WRITEERR
    // (kCommitAfterNoteOverwritten) until a Rollback.
    void Commit(bool final, bool flush);
    // Last to first: each table rolls back; one whose last use has closed is
    // closed finally and freed. Runs also outside a transaction. After a
    // final commit that failed with all or part of its change saved (its
    // error said so), every rollback until the next transaction raises
    // KELPAR_WRITEERR (kRollbackAfterSavedCommit and the commit's text):
    // nothing of that takes a rollback back.
    void Rollback();
    // A statement that failed after it committed part of its change: rolls
    // back what is not committed and ends the transaction, and every
    // rollback until the next transaction raises as after a failed final
    // commit, with stands as the commit's text.
    void EndAfterSaved(const std::string& stands, const std::string& table);
    // An edit of the table failed after it began overwriting a note in place:
    // every Commit (final or not) raises KELPAR_WRITEERR
    // (kCommitAfterNoteOverwritten) and changes nothing, until a Rollback,
    // which restores the note, or the next transaction.
    void RefuseCommitsUntilRollback(const std::string& table) noexcept;

private:
    friend class TDataSession;

    // Every call that goes through the table list comes here first.
    void UseTables();
    std::vector<std::unique_ptr<TDataTable>>::iterator Find(const TDataTable* table);
    void FreeTable(const TDataTable* table);
    // Tables whose last use closed during a transaction: closed and freed now.
    void CloseKeptTables();
    // A remote commit or rollback (request) failed with failure: the
    // client's transaction ends. Where the request may have run on the
    // server (its answer lost), every rollback until the next transaction
    // raises KELPAR_REMOTEUNKNOWN and sends nothing: it can take nothing
    // back for sure.
    void EndRemoteTransaction(std::exception_ptr failure, const char* request);
    // KELPAR_NOTINITIALIZED (kRolledBackAtStop) after the engine's stop
    // rolled the transaction back, until the next one starts.
    void RefuseIfRolledBackAtStop() const;
    const char* RolledBackAtStopText() const;
    // Every table still in the transaction leaves it (dropping what it
    // holds cached, releasing its locks); those whose last use has closed
    // are closed finally and freed.
    void EndTablesTransactions() noexcept;
    // KELPAR_NOTINITIALIZED when the engine's stop closed the tables and the
    // engine was not started again since (kRolledBackAtStop when it rolled
    // the transaction back).
    void RefuseIfStopped() const;

    TDataSession& session_;
    os::ForkStamp made_;
    // Renewed by every call that goes through the table list.
    os::ForkStamp tables_used_;
    TDataDirectory* next_used_here_ = nullptr;  // set by the session
    std::string database_name_;
    std::string path_;
    std::string resolved_path_;
    std::vector<std::unique_ptr<TDataTable>> tables_;
    // Closed by the engine's stop while cursors used them.
    std::vector<std::unique_ptr<TDataTable>> stopped_tables_;
    std::vector<TDirectoryObject*> cursors_;
    std::vector<TDirectoryObject*> statements_;
    int16_t ref_count_ = 0;
    bool in_transaction_ = false;
    // The process that started the running transaction: a forked child may
    // start one of its own through a directory it inherited.
    os::ForkStamp transaction_started_;
    // See EndRemoteTransaction: the text of the rollbacks that follow.
    std::string remote_unsure_;
    // The error text of the last final commit that failed with part or all
    // of its change saved, and its table (empty: none since the last start).
    std::string commit_stands_;
    std::string commit_stands_table_;
    // The error text of a commit that was not final, failed with nothing of
    // it saved and so ended the transaction, and its table (empty: none
    // since the last start).
    std::string commit_ended_;
    std::string commit_ended_table_;
    // An edit failed part way over a note written in place (its table, as
    // far as memory allowed to keep the name): only a rollback may end the
    // transaction.
    bool note_overwritten_ = false;
    std::string note_overwritten_table_;
    // The engine's stop rolled the running transaction back.
    bool rolled_back_at_stop_ = false;
    // A commit that was not final went through in the running (or, after
    // the stop, the rolled back) transaction: its work stands.
    bool committed_in_part_ = false;
    // The engine start (EngineStarts) whose stop closed the tables; 0: none.
    uint64_t stopped_in_ = 0;
};

}  // namespace kelpar
