// Process-wide start and stop of the engine and its current session.
//
// StartEngine creates the library's globals (token pool, bitmap pool,
// character-map cache, file registry) and the engine's own default session,
// which the engine owns until StopEngine frees it. Other sessions come from
// CreateSession and belong to their caller, who frees them with FreeSession.
// No lock of its own: the component layer calls these under its session lock.
#pragma once

#include <cstdint>

#include "engine/core/session/data_session.h"

namespace kelpar {

// Nothing when started; else the library globals and the default session.
void StartEngine();
// Nothing unless started; else writes and closes every table this process
// still has open in any session (its transaction rolled back, its locks
// given back; see TDataSession::CloseTablesAtStop), frees the default
// session (never a session a caller created and made current; kept until
// its cursors are closed when they still hold its tables), clears the
// current session and frees the library globals. In a process forked after
// the session was made, it is let go instead of freed (what the child made
// in it is freed): see TDataSession::Inherited. A table that could not be
// written raises its error once the engine has stopped. Calls of other
// threads in progress on any session are waited for first, and new ones are
// refused (or, when they only let go, held) until the stop is done
// (session_calls.h).
void StopEngine();
bool EngineStarted();
// How many times this process started the engine: what a stop closed stays
// closed until the next start.
uint64_t EngineStarts();
// The current session; KELPAR_NOTINITIALIZED when the engine is not started.
TDataSession* GetCurrentSession();
// Makes a session current (the default one when nullptr); the caller keeps
// ownership of a session it created.
void SetCurrentSession(TDataSession* session);
// The session the engine made at start; nullptr when not started.
TDataSession* GetDefaultSession();
void CreateSession(TDataSession*& session, bool server_mode = false);
// Frees a session made by CreateSession (lets it go when inherited, as
// StopEngine does) and sets the reference to nullptr; nullptr is allowed.
// The engine's default session is never freed here.
void FreeSession(TDataSession*& session);

}  // namespace kelpar
