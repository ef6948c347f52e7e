/*
 * Starts the engine and opens a data directory named Exec over the given folder; StopTestEngine
 * closes the directory it returned, then stops the engine, in the reverse order.
 */
#include <string>

#include "engine/core/directory/data_directory.h"
#include "engine/core/session/data_session.h"
#include "engine/core/session/engine_state.h"

namespace kelpar::sqltest {

TDataDirectory* StartTestEngine(const std::string& folder) {
    StartEngine();
    return GetCurrentSession()->OpenDataDirectory("Exec", folder);
}

void StopTestEngine(TDataDirectory* directory) {
    GetCurrentSession()->CloseDataDirectory(directory);
    StopEngine();
}

}  // namespace kelpar::sqltest
