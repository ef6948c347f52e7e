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

class TQueryStatement;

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

    // The session's rights hook; raises the hook's error when the right is
    // refused. Asked only in server mode.
    virtual void CheckRights(TSqlRight right) = 0;

    // The session's number of progress steps (0: progress in one step).
    virtual int ProgressSteps() const = 0;
};

}  // namespace kelpar
