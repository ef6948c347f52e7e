// Messages of the session and database components, raised as the database
// error ("%s" is filled by DatabaseErrorFmt).
#pragma once

namespace kelpar::messages {
inline constexpr const char* SInvalidSessionName = "Session name %s is not valid.";
inline constexpr const char* SSessionNameMissing = "Session name is missing.";
inline constexpr const char* SDuplicateSessionName = "Session name %s already exists.";
inline constexpr const char* SSessionActive = "Cannot perform this operation on an active session.";
inline constexpr const char* SAutoSessionActive = "Cannot perform this operation on the active auto-session.";
inline constexpr const char* SAutoSessionExclusive = "The active auto-session can be the only active session.";
inline constexpr const char* SAutoSessionExists = "This auto-session already exists.";
// Stopping the default session stops the engine, so it must stop last.
inline constexpr const char* SDefaultSessionInUse =
    "The default session cannot stop while other sessions are active.";

inline constexpr const char* SDatabaseOpen = "Cannot perform this operation on an open database.";
inline constexpr const char* SDatabaseNameMissing = "Database name is missing.";
inline constexpr const char* SInvalidDatabaseName = "Database name %s is not valid.";
inline constexpr const char* SDuplicateDatabaseName = "Database name %s already exists.";
}  // namespace kelpar::messages
