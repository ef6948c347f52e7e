// Every engine session alive in the process, however it was made: the engine
// stop reaches through it the tables still open in sessions their callers
// have not freed, so that they are written and closed before the file
// registry goes. Sessions the engine stop could not free because cursors
// still hold their tables are handed over here and freed once nothing holds
// them any more.
//
// The list's lock is a leaf (nothing is taken under it, and no session is
// made or freed under it) held over every fork after the engine's other
// locks (a session is made under the session lock), so a forked child finds
// the list whole; a child's list holds its parent's sessions too (each knows it
// was inherited). Making, freeing and stopping sessions are serialised by
// the caller (the component layer's session lock), so a session taken from
// the list stays while the stop works on it.
#pragma once

#include <vector>

namespace kelpar {

class TDataSession;

// Called by the session's constructor and destructor.
void RegisterSession(TDataSession* session);
void UnregisterSession(TDataSession* session);
// The sessions alive now.
std::vector<TDataSession*> RegisteredSessions();

// Takes a session that nobody else owns any more but whose tables cursors
// still hold; FreeReleasedSessions frees it once they are all closed.
void KeepUntilReleased(TDataSession* session);
// Frees the sessions handed over that no cursor holds any more (never one
// made by a process this one was forked from).
void FreeReleasedSessions();
// Whether any session handed over waits to be freed.
bool ReleasedSessionsKept();

}  // namespace kelpar
