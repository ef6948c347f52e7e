// What the benchmarks that run SQLite beside the engine share. SQLite is
// only a yardstick here: no engine code links it.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelpar::bench {

// A failed SQLite call ends the benchmark: its figures would mean nothing.
inline void CheckSqlite(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
}

// Opens the database file at path with synchronous writes off, as the
// comparisons run it.
inline sqlite3* OpenUnsyncedSqlite(const std::string& path) {
    sqlite3* db = nullptr;
    CheckSqlite(sqlite3_open(path.c_str(), &db), db);
    CheckSqlite(sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr), db);
    return db;
}

// One unsynced connection to the database file at path, closed with the
// object; failed calls end the benchmark.
class SqliteConnection {
public:
    explicit SqliteConnection(const std::string& path) : db_(OpenUnsyncedSqlite(path)) {}
    ~SqliteConnection() { sqlite3_close(db_); }
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    void Exec(const char* sql) { CheckSqlite(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_); }
    sqlite3_stmt* Prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        CheckSqlite(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr), db_);
        return statement;
    }
    sqlite3* db() const { return db_; }

private:
    sqlite3* db_;
};

}  // namespace kelpar::bench
