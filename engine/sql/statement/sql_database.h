// What the SQL engine asks of the database a statement works on.
//
// A statement is given one opened database. The engine core's data
// directory and session answer these questions; the SQL layer reaches them
// only through this interface, so statements parse (and are tested) without
// a directory behind them. Binding and execution reach cursors and tables
// through the query runner (query_runner.h), not through this interface.
#pragma once

#include <cstdint>
#include <string>

namespace kelpar {

class TDataCursor;
class TQueryStatement;
class TRemoteLink;
class TReplyMessage;

// The server side of a database of a remote session: statements send their
// requests through it, and it opens the cursor over a SELECT's result.
class TRemoteSqlDatabase {
public:
    virtual ~TRemoteSqlDatabase() = default;
    virtual TRemoteLink& Link() = 0;
    // The server's handle of the database.
    virtual int32_t DirectoryHandle() const = 0;
    // Opens a cursor over the result the server made, described by the
    // execution's reply at its read position (with its field descriptors
    // when live); it has no server cursor of its own. The statement hands
    // it back to CloseRemoteResult.
    virtual TDataCursor* OpenRemoteResult(TReplyMessage& reply, bool live) = 0;
    virtual void CloseRemoteResult(TDataCursor* cursor) noexcept = 0;
};

// Rights asked of the session's rights hook, by statement kind.
enum class TSqlRight : uint8_t {
    Insert = 1,
    Update = 2,
    Delete = 3,
    Read = 4,  // SELECT, CREATE TABLE, CREATE INDEX
    Alter = 5,
    Drop = 6,  // DROP TABLE, DROP INDEX
};

class TSqlDatabase {
public:
    virtual ~TSqlDatabase() = default;

    // A directory lists its statements only in server mode; it is told of
    // every statement so that it can decide.
    virtual void RegisterStatement(TQueryStatement* statement) = 0;
    virtual void UnregisterStatement(TQueryStatement* statement) noexcept = 0;

    // The session runs inside a database server: names with a folder are
    // then taken relative to the server's databases, and rights are asked.
    virtual bool IsServerMode() const = 0;
    // The database's name (server mode) and its folder (local).
    virtual std::string DatabaseName() const = 0;
    virtual std::string Folder() const = 0;
    // The local in-memory database ("Memory"): it has no folder, so a table
    // named without one lives in memory, as if MEMORY were written.
    virtual bool IsMemoryDatabase() const { return false; }

    // The session's rights hook; raises the hook's error when the right is
    // refused. Asked only in server mode.
    virtual void CheckRights(TSqlRight right) = 0;

    // The session's number of progress steps (0: progress in one step).
    virtual int ProgressSteps() const = 0;

    // A database of a remote session answers its server side; a local one
    // nil. Statements of a remote database run on the server.
    virtual TRemoteSqlDatabase* Remote() { return nullptr; }
};

}  // namespace kelpar
