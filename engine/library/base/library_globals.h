// The library's process-wide objects: the token pool, the bitmap pool, the
// character-map cache and the file registry. They exist from engine start to
// engine stop; the error context and the language list live for the whole
// process and are not among them.
//
// Starting and stopping them is held up by a fork in progress and holds a
// fork up (platform/fork_guard.h); the file registry, the pools and the
// cache are held over every fork as well.
#pragma once

namespace kelpar {

// Creates the objects in order: token pool, bitmap pool, character-map
// cache, file registry. Calling it again while they exist changes nothing.
void InitializeLibraryGlobals();
// Frees them in reverse order; the registry closes every file still open.
void FinalizeLibraryGlobals();
bool LibraryGlobalsInitialized();

}  // namespace kelpar
